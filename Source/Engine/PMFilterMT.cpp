#include "PMFilterMT.h"

#include <algorithm>

namespace PM
{
namespace
{
// Bins summed at a time over all products of a unit: the sums stay in the first-level cache
// while the input and matrix spectra stream past.
constexpr std::size_t binTile = 1024;

/** acc += the products a_j x b_j of the given pairs over bins [0, n), tile by tile. */
template <typename Pairs>
inline void sumProducts (ComplexVector& acc, std::size_t n, int count, Pairs pair) noexcept
{
    for (std::size_t from = 0; from < n; from += binTile)
    {
        const std::size_t len = std::min (binTile, n - from);
        for (int j = 0; j < count; ++j)
        {
            const ComplexVector* x = nullptr;
            const ComplexVector* h = nullptr;
            pair (j, x, h);
            const Dsp::ConstSplitComplex a (x->real + from, x->imag + from);
            const Dsp::ConstSplitComplex b (h->real + from, h->imag + from);
            const Dsp::SplitComplex c { acc.real + from, acc.imag + from };
            if (from == 0)
                Dsp::complexMultiplyAccumulate (a, b, c, len);  // bin 0 holds DC and Nyquist
            else
                Dsp::complexMultiplyAccumulatePlain (a, b, c, len);
        }
    }
}

inline std::uint64_t slotOf (std::uint64_t cycle, int k, int partitions) noexcept
{
    const auto p = (std::uint64_t) partitions;
    return (cycle % p + p - (std::uint64_t) k % p) % p;
}
} // namespace

FilterMT::~FilterMT()
{
    FilterMT::destroy();
}

void FilterMT::create (const FilterContext& context, const PropertiesBase& properties, int newId)
{
    ready = false;
    Filter::create (context, properties, newId);
    pool.create (this);
    startWorkers();
}

void FilterMT::startWorkers()
{
    ready = pool.start();
    if (! ready)
        log ("Filter " + juce::String (filterId) + ": cannot start its " + juce::String ((int) pool.workerCount())
             + " worker threads (the system refuses new threads: a thread or memory limit).");
}

void FilterMT::stopWorkers()
{
    ready = false;
    pool.exit();
}

void FilterMT::rebuildProcessingState()
{
    Filter::rebuildProcessingState();
    audioScratch.create (scheme);
    forwardJobs.reset (new ForwardJob[(size_t) inputCount * scheme.levels.size()]);
    forwardUnits = 0;
    dispatchBoundary = 0;
    outputStamps.reset (new std::atomic<std::uint64_t>[(size_t) std::max (outputCount, 1)]);
    for (int o = 0; o < std::max (outputCount, 1); ++o)
        outputStamps[o].store (0);
    dispatchStamp = 0;
    feedPointers.reset (new float*[(size_t) std::max (outputCount, 1)]);
    behind = pendingInRows = false;
    pendingEnd = 0;
}

bool FilterMT::alignAndStoreDFTs (float gain)
{
    const bool changed = Filter::alignAndStoreDFTs (gain);
    // A pool that failed to start before gets another try with the new matrix.
    if (changed || ! ready.load())
    {
        pool.update();
        startWorkers();
    }
    return changed;
}

void FilterMT::destroy()
{
    ready = false;
    pool.destroy();
    audioScratch.destroy();
    Filter::destroy();
}

void FilterMT::queueLog (LogQueue::Event event, std::int64_t value, std::int64_t limit) noexcept
{
    if (events != nullptr)
        events->push ({ event, filterId, value, limit });
}

bool FilterMT::offline() const noexcept
{
    return offlineSwitch != nullptr && offlineSwitch->load (std::memory_order_relaxed);
}

bool FilterMT::waitForWorkers (std::chrono::steady_clock::time_point deadline) noexcept
{
    const bool block = offline();
    bool ok = pool.helpAndWait (audioScratch, block, deadline);
    if (other != nullptr)
        ok = other->pool.helpAndWait (other->audioScratch, block, deadline) && ok;
    return ok;
}

void FilterMT::transformInput() noexcept
{
    const auto h = (std::size_t) halfLength;
    for (std::uint64_t ch = 0; ch < input->rows; ++ch)
    {
        float* row = input->row (ch);
        Dsp::fftForwardFromReal (fft.setup, row, input->spectra[(std::size_t) ch].split());
        Dsp::copy (row + h, row, h);
    }
    input->writePos = h;
}

void FilterMT::beginBoundary (std::uint64_t windowEnd) noexcept
{
    output.rotateLeftWriteBuffer (true);
    const std::uint64_t b = boundaryCount++;
    const int p0 = scheme.levels[0].partitions;
    const auto slot = (std::size_t) (b % (std::uint64_t) p0);
    FilterLevel& first = levels[0];
    for (int i = 0; i < inputCount; ++i)
        first.inputSpectra[(std::size_t) i * (std::size_t) p0 + slot].copyFrom (input->spectra[(std::size_t) i]);

    dispatchMode = matrixMode.load (std::memory_order_relaxed);
    forwardUnits = 0;
    for (int l = 1; l < (int) scheme.levels.size(); ++l)
    {
        const PartitionLevel& shape = scheme.levels[(size_t) l];
        const int phase = (int) (b % (std::uint64_t) shape.slices);
        levels[l].phase = phase;
        if (phase == 0)
            levels[l].cycleMode = dispatchMode;
        // The cycle's input windows are transformed over its first slices, a share each.
        const int a = shape.transformSlices();
        if (phase < a)
            for (int i = inputCount * phase / a; i < inputCount * (phase + 1) / a; ++i)
                forwardJobs[forwardUnits++] = { l, i };
    }
    dispatchBoundary = b;
    dispatchHistoryEnd = windowEnd;
    dispatchStamp = b + 1;
    workerGain = scale;
    pool.signalAndWait();
}

void FilterMT::runUnit (int u, UnitScratch& s) noexcept
{
    if (u < forwardUnits)
        runForwardUnit (u, s);
    else
        runOutputUnit (u - forwardUnits, s);
}

void FilterMT::runForwardUnit (int f, UnitScratch& s) noexcept
{
    const int l = forwardJobs[f].level;
    const int i = forwardJobs[f].input;
    const PartitionLevel& shape = scheme.levels[(size_t) l];
    // The window of the cycle, which ended at the cycle's first boundary: phase boundaries ago.
    const auto window = 2 * (std::uint64_t) shape.size;
    const auto since = (std::uint64_t) levels[l].phase * (std::uint64_t) halfLength;
    input->copyHistory ((std::uint64_t) i, dispatchHistoryEnd - since, s.real.data, window);
    const std::uint64_t cycle = dispatchBoundary / (std::uint64_t) shape.slices;
    const auto slot = (std::size_t) (cycle % (std::uint64_t) shape.partitions);
    Dsp::fftForwardFromReal (s.ffts[l].setup, s.real.data,
                             levels[l].inputSpectra[(std::size_t) i * (std::size_t) shape.partitions + slot].split());
}

void FilterMT::runOutputUnit (int o, UnitScratch& s) noexcept
{
    const std::uint64_t b = dispatchBoundary;
    // In One-to-One output o hears input o only, and nothing without such an input. The mode is
    // read per boundary for level 0 and per cycle for the larger levels, so that a change of mode
    // never mixes the two within one contribution.
    auto inputsOf = [this, o] (MatrixMode m, int& first, int& count)
    {
        const bool diagonal = m == MatrixMode::oneToOne;
        first = diagonal ? o : 0;
        count = diagonal ? (o < inputCount ? 1 : 0) : inputCount;
    };

    // Level 0: this boundary's N/2 output samples, from the last P0 input spectra.
    {
        const PartitionLevel& shape = scheme.levels[0];
        const auto h = (std::size_t) shape.size;
        const FilterLevel& level = levels[0];
        int firstInput = 0, ins = 0;
        inputsOf (dispatchMode, firstInput, ins);
        Dsp::clear (s.accumulator.real, h);
        Dsp::clear (s.accumulator.imag, h);
        sumProducts (s.accumulator, h, shape.partitions * ins, [&] (int j, const ComplexVector*& x, const ComplexVector*& ir)
        {
            const int k = j / ins;
            const int i = firstInput + j % ins;
            x = &level.inputSpectra[(std::size_t) i * (std::size_t) shape.partitions + slotOf (b, k, shape.partitions)];
            ir = &matrix.cell (o, i)->levelPartition (0, k);
        });
        Dsp::fftInverseToReal (s.ffts[0].setup, s.accumulator.split(), s.real.data);
        // Overlap-save: only the second half of the window is valid output.
        Dsp::scaleAccumulate (s.real.data + h, workerGain, output.getWriteBuffer ((unsigned long) o, 0), h);
    }

    // The larger levels: this boundary's slice of each one's cycle. Products with the older
    // input spectra (partitions 1 ..) may start at once; those with the cycle's own (partition
    // 0) wait until its input transforms are done, after the first slices.
    for (int l = 1; l < (int) scheme.levels.size(); ++l)
    {
        const PartitionLevel& shape = scheme.levels[(size_t) l];
        FilterLevel& level = levels[l];
        const int phase = level.phase;
        const int finish = shape.finishingSlice (o);
        if (phase > finish)
            continue;
        int firstInput = 0, ins = 0;
        inputsOf (level.cycleMode, firstInput, ins);
        const auto m = (std::size_t) shape.size;
        ComplexVector& acc = level.accumulators[(std::size_t) o];
        if (phase == 0)
            acc.clear();
        const std::uint64_t cycle = b / (std::uint64_t) shape.slices;
        auto sumChunk = [&] (int firstPartition, int partitions, int slicesFrom, int slicesTo)
        {
            if (phase < slicesFrom || phase > slicesTo)
                return;
            const int products = partitions * ins;
            const int span = slicesTo - slicesFrom + 1;
            const int from = (int) ((std::int64_t) products * (phase - slicesFrom) / span);
            const int to = (int) ((std::int64_t) products * (phase - slicesFrom + 1) / span);
            sumProducts (acc, m, to - from, [&] (int j, const ComplexVector*& x, const ComplexVector*& ir)
            {
                const int k = firstPartition + (from + j) / ins;
                const int i = firstInput + (from + j) % ins;
                x = &level.inputSpectra[(std::size_t) i * (std::size_t) shape.partitions + slotOf (cycle, k, shape.partitions)];
                ir = &matrix.cell (o, i)->levelPartition (l, k);
            });
        };
        sumChunk (1, shape.partitions - 1, 0, finish);
        sumChunk (0, 1, shape.transformSlices(), finish);
        if (phase == finish && ins > 0)
        {
            Dsp::fftInverseToReal (s.ffts[l].setup, acc.split(), s.real.data);
            const float g = 1.0f / float (2 * m);
            const auto h = (std::size_t) halfLength;
            // Finishing before the cycle's last slice puts the result that much further ahead.
            const int first = shape.firstSegment + shape.slices - 1 - finish;
            for (int seg = 0; seg < shape.slices; ++seg)
                Dsp::scaleAccumulate (s.real.data + m + (std::size_t) seg * h, g,
                                      output.getWriteBuffer ((unsigned long) o, (unsigned long) (first + seg)), h);
        }
    }
    // Published last: the audio thread reads this output's segment only once it sees the stamp.
    outputStamps[o].store (b + 1, std::memory_order_release);
}

void FilterMT::crossBoundary (std::uint64_t windowEnd, bool driveOther, bool otherWarming, BlockResult& result) noexcept
{
    transformInput();
    beginBoundary (windowEnd);
    // The other filter keeps step while it is warming up, and while the crossfade still reads
    // it (a fade that straddles a boundary).
    if (driveOther)
        other->beginBoundary (windowEnd);
    if (otherWarming)
        ++result.warmingBoundaries;
}

void FilterMT::catchUp (std::chrono::steady_clock::time_point deadline, bool driveOther, bool otherWarming,
                        BlockResult& result) noexcept
{
    const auto h = (std::uint64_t) halfLength;
    // Behind the oldest window the history keeps what the larger levels read (three of the
    // largest partitions); what it holds beyond that is how far input may wait.
    const auto kept = (std::int64_t) input->history.length - 3 * (std::int64_t) PartitionScheme::maxPartitionSize
                      - (std::int64_t) h;
    while (behind)
    {
        if (! dispatchDone() && ! waitForWorkers (deadline))
            return;
        const auto backlog = (std::int64_t) (input->written - pendingEnd);
        if (backlog > kept)
        {
            // Too far behind to catch up exactly: give up the oldest windows, keep time.
            const auto skipped = (std::uint64_t) (backlog - kept + (std::int64_t) h - 1) / h * h;
            pendingEnd += skipped;
            pendingInRows = false;
            result.inputDropped += skipped;
        }
        if (! pendingInRows)
            input->windowFromHistory (pendingEnd);
        pendingInRows = false;
        crossBoundary (pendingEnd, driveOther, otherWarming, result);
        if (input->written < pendingEnd + h)
        {
            // Caught up: the samples after this window go back into the rows.
            input->resumeFromHistory (pendingEnd);
            behind = false;
        }
        pendingEnd += h;
    }
}

BlockResult FilterMT::process (const float** inputs, int numIn, float** outputs, int numOut, int n,
                              const BlockStep& step) noexcept
{
    BlockResult result;
    if (n <= 0)
        return result;
    if ((int) output.rows < outputCount || (int) output.blockLength != n)
        samplesPerBlock = n;
    const Dsp::ScopedFlushDenormals flushDenormals;

    const float gain = step.gain;
    const int outs = std::min (numOut, outputCount);

    // A block longer than a partition is still convolved exactly: the loop below takes it in
    // steps of at most N/2, waiting for the workers between steps.
    bool fading = step.fading;
    std::uint64_t fadePosition = step.fadePosition;
    const auto fadeLength = (unsigned long) output.blockLength;
    const auto h = (unsigned long) halfLength;
    auto fadeOn = [&] (unsigned long m)
    {
        fadePosition += m;
        result.fadePlayed += m;
        // The fade is over: the other filter is no longer read, nor driven at later boundaries.
        if (fadePosition >= fadeLength)
            fading = false;
    };
    unsigned long done = 0;
    while (done < (unsigned long) n)
    {
        // Windows whose units the workers were late for go first, as far as the deadline allows.
        if (behind)
            catchUp (step.deadline, step.otherWarming || fading, step.otherWarming, result);
        if (behind)
        {
            // The segment of these samples is not computed yet: silence, and the input waits in
            // the history until the workers have caught up.
            const unsigned long chunk = (unsigned long) n - done;
            input->appendToHistory (inputs, (unsigned long) std::max (numIn, 0), done, chunk);
            Dsp::clearChannels (outputs, outs, done, chunk);
            result.lateSamples += chunk;
            result.lateOutputs = outs;
            if (fading)
                fadeOn (std::min (chunk, fadeLength - (unsigned long) fadePosition));
            done += chunk;
            break;
        }
        const bool complete = waitForWorkers (step.deadline);
        // Blocks that do not divide N/2 are cut at the partition boundary; input and output
        // advance together, so the position in the window is also the position in the segment.
        const auto pos = (unsigned long) (input->writePos - h);
        const unsigned long chunk = std::min ((unsigned long) n - done, h - pos);
        input->append (inputs, (unsigned long) std::max (numIn, 0), done, chunk);

        // An output whose unit still runs at the deadline is not read: it is silent for this
        // chunk, the others play; the late unit's segment plays from where the next call is.
        float** out = outputs;
        if (! complete)
        {
            int late = 0;
            for (int o = 0; o < outs; ++o)
            {
                const bool ready = outputReady (o) && (! fading || other->outputReady (o));
                feedPointers[o] = ready ? outputs[o] : nullptr;
                if (! ready && outputs[o] != nullptr)
                {
                    Dsp::clear (outputs[o] + done, chunk);
                    ++late;
                }
            }
            if (late > 0)
            {
                result.lateSamples += chunk;
                result.lateOutputs = std::max (result.lateOutputs, late);
            }
            out = feedPointers.get();
        }

        if (fading)
        {
            const unsigned long m = std::min (chunk, fadeLength - (unsigned long) fadePosition);
            output.crossfadeAndFeedOutput (out, (unsigned long) outs, done, pos, m, other->output,
                                           (unsigned long) fadePosition, gain);
            if (m < chunk)
                output.feedOutput (out, (unsigned long) outs, done + m, pos + m, chunk - m, gain);
            fadeOn (m);
        }
        else
        {
            output.feedOutput (out, (unsigned long) outs, done, pos, chunk, gain);
        }
        done += chunk;

        if (input->full)
        {
            const bool driveOther = step.otherWarming || fading;
            if (dispatchDone() || waitForWorkers (step.deadline))
            {
                crossBoundary (input->written, driveOther, step.otherWarming, result);
            }
            else if ((std::int64_t) input->history.length > 3 * (std::int64_t) PartitionScheme::maxPartitionSize + (std::int64_t) h)
            {
                // The workers are late for this boundary: its window waits in the rows, what
                // follows in the history, and the next calls catch up.
                behind = true;
                pendingInRows = true;
                pendingEnd = input->written;
            }
            else if (waitForWorkers (std::chrono::steady_clock::time_point::max()))
            {
                // No history to keep the input in meanwhile (FFT sizes of offline use): wait.
                crossBoundary (input->written, driveOther, step.otherWarming, result);
            }
            else
            {
                Dsp::clearChannels (outputs, numOut, done, (std::size_t) n - done);
                result.workersTimedOut = true;
                break;
            }
        }
    }
    // Channels the engine does not drive get silence rather than whatever the buffer held; only
    // now, since with buffers shared in place they may have been inputs of this block.
    if (numOut > outs)
        Dsp::clearChannels (outputs + outs, numOut - outs, 0, (std::size_t) n);
    return result;
}
} // namespace PM
