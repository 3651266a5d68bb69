#include "PMConvolver.h"

#include "Files/PMSoundFile.h"
#include "Dsp/PMLogLine.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace PM
{
std::atomic<int> Convolver::ms_filterIdCounter { 400 };

/** Writes the audio path's queued events to the log, off the audio thread. */
class Convolver::LogDrain : public juce::Thread
{
public:
    explicit LogDrain (Convolver& c) : juce::Thread ("PMLogDrain"), owner (c) {}
    void run() override
    {
        while (! threadShouldExit())
        {
            wait (100);
            owner.drainLog();
        }
    }

private:
    Convolver& owner;
};

Convolver::Convolver() = default;

Convolver::~Convolver()
{
    destroy();
    if (drain != nullptr)
        drain->stopThread (2000);
    drainLog();
}

void Convolver::setLogger (std::shared_ptr<juce::Logger> newLogger)
{
    std::lock_guard<std::mutex> lock (loggerMutex);
    logger = std::move (newLogger);
}

std::shared_ptr<juce::Logger> Convolver::getLogger() const
{
    std::lock_guard<std::mutex> lock (loggerMutex);
    return logger;
}

void Convolver::log (const juce::String& line) const
{
    logLine (getLogger().get(), line);
}

bool Convolver::create (const PropertiesBase& properties)
{
    destroy();
    const int n = properties.engineFftSize();
    input.create ((unsigned long) properties.engineInputs(), (unsigned long) n);
    input.writePos = (std::uint64_t) n / 2;
    // A larger partition's window is twice its size and is transformed during the first half of
    // its cycle, while up to another half of it arrives: 2.5 times the largest partition.
    if (n / 2 < PartitionScheme::maxPartitionSize)
        input.createHistory (3 * (unsigned long) PartitionScheme::maxPartitionSize + (unsigned long) n / 2
                             + std::max ((unsigned long) FilterMT::lateBacklogSamples, (unsigned long) n));

    // A status describes the engine that raised it; the new one starts clean.
    statusWord = 0;
    statusCode = 0;
    longestBlockLogged = 0;
    lateBurst = false;
    // A change pending for the old pair would swap to an empty filter of the new one.
    change.reset();

    filters.reset (new FilterMT[2]);
    const FilterContext context { &input, &logQueue, &offline, &scheduling, &rateConversion, getLogger() };
    filters[0].create (context, properties, ms_filterIdCounter.fetch_add (1));
    filters[1].create (context, properties, ms_filterIdCounter.fetch_add (1));
    filters[0].other = &filters[1];
    filters[1].other = &filters[0];
    log ("Created new multi threaded filtering engine (FFT size: " + juce::String (n) + ").");

    if (drain == nullptr)
    {
        drain = std::make_unique<LogDrain> (*this);
        if (! drain->startThread())
            drain.reset();  // tried again by the next create; queued events wait until then
    }

    if (filters[0].workersReady() && filters[1].workersReady())
        return true;
    // Half an engine cannot carry out a matrix change: stop both and stay silent.
    filters[0].stopWorkers();
    filters[1].stopWorkers();
    log ("The filtering engine has no worker threads: it plays silence until it is rebuilt.");
    return false;
}

bool Convolver::recreateKeepingMatrix (const PropertiesBase& properties)
{
    if (filters == nullptr)
        return create (properties);
    waitForWorkersIdle();
    // The newest matrix: the one waiting to be faded in, if a change is under way.
    const auto state = change.state();
    const bool incomingIsNewest = state == MatrixChange::State::pending || state == MatrixChange::State::warming;
    FilterMT& source = incomingIsNewest ? *inactiveFilter() : *playingFilter();
    SquareArrayOfIrSpectrum kept;
    source.matrix.move (kept);
    const juce::String path = source.matrixPath;
    if (! create (properties))
        return false;
    FilterMT& active = *playingFilter();
    if (kept.rows == active.outputCount && kept.cols == active.inputCount)
    {
        kept.move (active.matrix);
        active.matrixPath = path;
        active.alignAndStoreDFTs (1.0f);
    }
    return workersRunning();
}

bool Convolver::update (const PropertiesBase& properties)
{
    if (filters == nullptr || ! activeFilter()->isEqual (properties))
        return create (properties);
    return workersRunning();
}

void Convolver::destroy()
{
    filters.reset();
}

void Convolver::process (const float** inputs, int numIn, float** outputs, int numOut, unsigned long n) noexcept
{
    processedSamples.fetch_add ((std::int64_t) n, std::memory_order_relaxed);
    if (processing.exchange (true, std::memory_order_acquire))
    {
        Dsp::clearChannels (outputs, numOut, 0, n);
        if (raiseStatus (statusOverrun, (int) std::min (n, (unsigned long) std::numeric_limits<int>::max())))
            logQueue.push ({ LogQueue::Event::overrun, 0, (std::int64_t) n, 0 });
        return;
    }
    if (! workersRunning() || n == 0 || n > (unsigned long) std::numeric_limits<int>::max())
    {
        Dsp::clearChannels (outputs, numOut, 0, n);
        processing.store (false, std::memory_order_release);
        return;
    }

    scheduling.observeCaller ((std::int64_t) n);
    prepareForSwap();

    FilterMT& active = *playingFilter();
    const int length = (int) n;
    // A block longer than a partition is still convolved exactly, in steps of at most N/2, but
    // the call is longer and less even: a real-time owner is told and may move to a larger FFT.
    if (length > active.halfSize())
    {
        raiseStatus (statusBlockTooLong, length);
        if (length > longestBlockLogged)
        {
            longestBlockLogged = length;
            logQueue.push ({ LogQueue::Event::blockTooLong, active.id(), length, active.halfSize() });
        }
    }

    BlockStep step;
    step.gain = active.outputGain.load (std::memory_order_relaxed);
    if (mutedCounter.load (std::memory_order_relaxed) > 0)
    {
        mutedCounter.fetch_sub (length, std::memory_order_relaxed);
        step.gain = 1.0e-6f;
    }
    // The state is read once: within the block only this thread moves it out of warming or fading.
    const auto state = change.state();
    step.fading = state == MatrixChange::State::fading;
    step.fadePosition = change.fadePosition();
    step.otherWarming = state == MatrixChange::State::warming;
    if (! isOffline() && scheduling.callerIsRealtime())
    {
        // Live (a real-time audio thread), late workers are waited for four fifths of the block's
        // time at most, so that the call returns before its block is due, whatever a worker is
        // held by. A caller of normal priority has no deadline the system would keep: it waits
        // for every unit, as an offline render does.
        const int rate = active.sampleRate() > 0 ? active.sampleRate() : 48000;
        step.deadline = std::chrono::steady_clock::now()
                        + std::chrono::nanoseconds ((std::int64_t) (0.8e9 * (double) length / rate));
    }

    const BlockResult result = active.process (inputs, numIn, outputs, numOut, length, step);

    if (step.fading)
        change.fadeAdvanced (result.fadePlayed, active.crossfadeLength());
    if (step.otherWarming)
        change.boundariesPassed (result.warmingBoundaries);
    if (result.workersTimedOut)
    {
        raiseStatus (statusOverrun, length);
        logQueue.push ({ LogQueue::Event::workersTimedOut, active.id(), length, 0 });
    }
    // A late worker costs some outputs a block: the status says so, the log once per burst.
    if (result.lateSamples > 0)
    {
        raiseStatus (statusOverrun, length);
        if (! lateBurst)
            logQueue.push ({ LogQueue::Event::workersLate, active.id(), length, result.lateOutputs });
    }
    lateBurst = result.lateSamples > 0;
    if (result.inputDropped > 0)
        logQueue.push ({ LogQueue::Event::inputDropped, active.id(), (std::int64_t) result.inputDropped, 0 });
    if (change.warmedUp())
        swap();
    processing.store (false, std::memory_order_release);
}

void Convolver::prepareForSwap() noexcept
{
    // The incoming filter starts its boundaries and level cycles afresh; the change counts down
    // as many boundaries as it needs before its output owes nothing to its earlier life (its
    // delay lines and every segment of its output ring renewed).
    FilterMT& incoming = *inactiveFilter();
    if (change.beginWarming ([&incoming] { return std::max (1, incoming.partitionScheme().warmingBoundaries()); }))
        incoming.boundaryCount = 0;
}

void Convolver::swap() noexcept
{
    change.swap();
}

bool Convolver::raiseStatus (int code, int blockLength) noexcept
{
    const std::uint64_t value = ((std::uint64_t) (std::uint32_t) code << 32) | (std::uint32_t) blockLength;
    std::uint64_t old = statusWord.load();
    bool news = true;
    do
    {
        news = (old & ~newsBit) != value;
        if (! news)
            break;
    } while (! statusWord.compare_exchange_weak (old, value | newsBit));
    statusCode.store (code);
    return news;
}

Convolver::StatusReport Convolver::takeNewStatus() noexcept
{
    std::uint64_t old = statusWord.load();
    do
    {
        if ((old & newsBit) == 0)
            return {};
    } while (! statusWord.compare_exchange_weak (old, old & ~newsBit));
    return { (int) ((old >> 32) & 0x7fffffffu), (int) (std::uint32_t) old };
}

void Convolver::setGain (float linearGain) noexcept
{
    if (filters == nullptr)
        return;
    filters[0].outputGain.store (linearGain, std::memory_order_relaxed);
    filters[1].outputGain.store (linearGain, std::memory_order_relaxed);
}

void Convolver::setMutedSamplesCounter (int samples) noexcept
{
    mutedCounter = samples >= 0 ? samples : (int) (input.length / 2);
}

void Convolver::setMode (MatrixMode mode) noexcept
{
    if (filters == nullptr)
        return;
    filters[0].matrixMode = mode;
    filters[1].matrixMode = mode;
}

bool Convolver::workersBusy() const noexcept
{
    return filters != nullptr && (filters[0].threadsStillBusy() || filters[1].threadsStillBusy());
}

void Convolver::waitForWorkersIdle (int pollMicroseconds) const
{
    while (workersBusy())
        std::this_thread::sleep_for (std::chrono::microseconds (pollMicroseconds));
}

bool Convolver::matrixFitsInMemory (std::uint64_t cells, std::uint64_t length, std::uint64_t fileBytes,
                                    juce::String& why) const
{
    std::uint64_t available = memoryLimitBytes;
    if (available == 0)
    {
        available = (std::uint64_t) juce::SystemStats::getMemorySizeInMegabytes() << 20;
        juce::StringArray lines;
        juce::File ("/proc/meminfo").readLines (lines);
        for (const auto& l : lines)
            if (l.startsWith ("MemAvailable:"))
                available = (std::uint64_t) l.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue() << 10;
    }
    // Samples (4 bytes each), the partition spectra (about twice as many floats) and the file.
    const long double needed = (long double) cells * (long double) length * 12.0L + (long double) fileBytes;
    if (needed <= (long double) available * 0.8L)
        return true;
    why = "The matrix needs about " + juce::String ((juce::int64) (needed / 1048576.0L)) + " MB of memory and only "
          + juce::String ((juce::int64) (available >> 20)) + " MB are available.";
    return false;
}

Convolver::Claim Convolver::claimInactiveFilter()
{
    using Clock = std::chrono::steady_clock;
    std::int64_t lastSamples = samplesProcessed();
    auto lastProgress = Clock::now();
    for (;;)
    {
        if (change.reclaim())
            return Claim::reclaimed;  // the audio thread had not started it: the filter is ours again
        if (change.claim())
        {
            // The crossfade just ended; the outgoing filter's last units may still be finishing.
            while (inactiveFilter()->threadsStillBusy())
                std::this_thread::sleep_for (std::chrono::microseconds (100));
            return Claim::fresh;
        }
        if (loadInProgress())
        {
            log ("Cannot load new matrix. Filter change in progress.");
            return Claim::refused;
        }

        // The audio thread is carrying a change out: wait for it, unless audio has stalled.
        const std::int64_t now = samplesProcessed();
        if (now != lastSamples)
        {
            lastSamples = now;
            lastProgress = Clock::now();
        }
        else if (Clock::now() - lastProgress > std::chrono::milliseconds (stalledAudioTimeoutMs))
        {
            log ("Cannot load new matrix. Filter change in progress.");
            return Claim::refused;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

void Convolver::releaseClaim (Claim claim)
{
    // A refused file never touched a matrix that was waiting: let that one go ahead.
    change.giveBack (claim == Claim::reclaimed);
}

int Convolver::setFilterMatrix (const juce::String& path, int inputs, int outputs, int measurement)
{
    const std::int64_t t0 = samplesProcessed();
    return setFilterMatrix ([&] (FilterMT& target)
    {
        juce::String why;
        if (! fitsInMemory (path, target, inputs, measurement, why))
        {
            log ("Cannot load matrix file " + path + ": " + why);
            return false;
        }
        if (target.loadFromFile (path, inputs, outputs, measurement) == 0)
            return false;
        target.alignAndStoreDFTs (1.0f);
        if (target.workersReady())
            log ("matrix loaded in " + juce::String (samplesProcessed() - t0) + "/1024 blocks from "
                 + juce::String (t0) + " sample");
        return true;
    });
}

int Convolver::setFilterMatrix (const std::function<bool (FilterMT& target)>& fill)
{
    if (! workersRunning())
    {
        log ("Cannot load a new matrix: the filtering engine has no worker threads.");
        return 0;
    }
    const Claim claim = claimInactiveFilter();
    if (claim == Claim::refused)
        return -1;

    FilterMT& target = *inactiveFilter();
    const juce::String previousPath = target.matrixPath;
    bool filled = false, failedPartWay = false;
    try
    {
        filled = fill (target);
    }
    catch (const std::bad_alloc&)
    {
        log ("Not enough memory to load the new matrix.");
        failedPartWay = true;
    }
    if (filled && ! target.workersReady())
    {
        log ("Cannot load the new matrix: the filter's worker threads cannot be started.");
        filled = false;
        failedPartWay = true;
    }
    if (! filled)
    {
        if (failedPartWay)
        {
            abandonClaim();
        }
        else
        {
            // The refused matrix never touched the one that was waiting: let it go ahead.
            if (claim == Claim::reclaimed)
                target.matrixPath = previousPath;
            releaseClaim (claim);
        }
        return 0;
    }
    change.publish();
    return target.id();
}

bool Convolver::fillPlayingFilter (const std::function<bool (FilterMT& target)>& fill)
{
    if (filters == nullptr)
        return false;
    waitForWorkersIdle();
    return fill (*playingFilter());
}

bool Convolver::fitsInMemory (const juce::String& path, const FilterMT& target, int inputs, int measurement,
                              juce::String& why) const
{
    MatrixReader::Options options;
    options.layout = target.mode() == MatrixMode::multi ? MatrixReader::Layout::multi : MatrixReader::Layout::oneToOne;
    options.inputs = std::max (inputs < 0 ? target.numInputs() : inputs, 1);
    options.outputs = target.numOutputs();
    options.targetRate = target.sampleRate();
    options.measurement = measurement;
    applyRatePolicy (options);
    MatrixReader::Header header;
    juce::String ignored;
    if (! MatrixReader::readHeader (path, options, header, ignored))
        return true;  // the loader reports what is wrong with the file
    // The length after conversion: a matrix converted to a higher rate grows.
    const std::uint64_t cells = (std::uint64_t) target.numInputs() * (std::uint64_t) target.numOutputs();
    const std::uint64_t read = (std::uint64_t) header.result.inputs * (std::uint64_t) header.result.outputs * header.result.length;
    return matrixFitsInMemory (cells, header.result.length, header.workingBytes + read * 4, why);
}

void Convolver::setRateConversion (bool convert, const juce::String& howToAllow)
{
    rateConversion.convert = convert;
    rateConversion.howToAllow = howToAllow;
}

int Convolver::setFilterMatrix (const MatrixData& data, const juce::String& source)
{
    return setFilterMatrix ([&] (FilterMT& target)
    {
        const auto& s = data.shape;
        juce::String why;
        if (! matrixFitsInMemory ((std::uint64_t) target.numInputs() * (std::uint64_t) target.numOutputs(), s.length, 0, why))
        {
            log ("Cannot load the matrix of " + source + ": " + why);
            return false;
        }
        if (target.matrix.setCells (data, juce::File::isAbsolutePath (source) ? juce::File (source) : juce::File(), &why) == 0)
        {
            log ("Cannot load the matrix of " + source + ": " + why);
            return false;
        }
        target.matrixPath = source;
        target.details = MatrixData();
        target.details.shape = data.shape;
        target.details.description = data.description;
        target.details.notes = data.notes;
        target.details.sources = data.sources;
        target.details.fileRate = data.fileRate;
        target.alignAndStoreDFTs (1.0f);
        return true;
    });
}

FilterMT* Convolver::beginCellEdit (Claim& claim)
{
    if (! workersRunning())
    {
        log ("Cannot edit the matrix: the filtering engine has no worker threads.");
        claim = Claim::refused;
        return nullptr;
    }
    claim = claimInactiveFilter();
    if (claim == Claim::refused)
        return nullptr;
    FilterMT* target = inactiveFilter();
    // A change the audio thread had not started already holds the earlier edits: build on it.
    if (claim == Claim::fresh)
    {
        playingFilter()->matrix.copyTimeDomainDataTo (target->matrix, nullptr);
        target->matrixPath = playingFilter()->matrixPath;
    }
    return target;
}

IrSpectrum* Convolver::finishCellEdit (FilterMT& target, IrSpectrum* cell)
{
    try
    {
        target.matrix.findMaxMin();
        target.alignAndStoreDFTs (1.0f);
    }
    catch (const std::bad_alloc&)
    {
        log ("Not enough memory to transform the matrix.");
        abandonClaim();
        return nullptr;
    }
    if (! target.workersReady())
    {
        log ("Cannot edit the matrix: the filter's worker threads cannot be started.");
        abandonClaim();
        return nullptr;
    }
    change.publish();
    return cell;
}

void Convolver::abandonClaim()
{
    // The inactive matrix was changed but not completed: it must not be played, even if it was
    // an earlier change waiting to be carried out.
    change.abandon();
}

IrSpectrum* Convolver::loadFilterMatrixItem (const juce::String& path, int row, int column)
{
    if (filters == nullptr)
        return nullptr;
    const FilterMT& shape = *inactiveFilter();
    if (row < 0 || column < 0 || row >= shape.matrix.rows || column >= shape.matrix.cols)
        return nullptr;

    // A cell at another rate is converted to the engine's, as a whole matrix would be.
    MatrixReader::Options options;
    options.layout = MatrixReader::Layout::cell;
    options.targetRate = shape.sampleRate();
    applyRatePolicy (options);
    MatrixReader::Header header;
    MatrixData file;
    juce::String problem, why;
    if (! MatrixReader::readHeader (path, options, header, why))
        problem = why.startsWith ("Cannot open") || why.startsWith (path) ? why : path + ": " + why;
    else if (! matrixFitsInMemory ((std::uint64_t) shape.matrix.cellCount(),
                                   std::max<std::uint64_t> (header.result.length, activeFilter()->irMatrix().length()),
                                   header.workingBytes + header.result.length * 4, why))
        problem = path + ": " + why;
    else if (! MatrixReader::read (path, options, file, why))
        problem = path + ": " + why;
    if (problem.isNotEmpty())
    {
        log (problem);
        return nullptr;
    }
    if (header.converts)
        log (path + ": converted from " + MatrixReader::hertz (header.file.sampleRate) + " to "
             + MatrixReader::hertz (header.result.sampleRate) + ".");

    Claim claim;
    FilterMT* editTarget = beginCellEdit (claim);
    if (editTarget == nullptr)
        return nullptr;
    IrSpectrum* cell = editTarget->matrix.cell (row, column);
    cell->set (file.cell (0, 0), (unsigned long) file.shape.length);
    cell->file = juce::File (path);
    return finishCellEdit (*editTarget, cell);
}

IrSpectrum* Convolver::copyFilterMatrixItem (int srcRow, int srcColumn, int dstRow, int dstColumn)
{
    if (filters == nullptr)
        return nullptr;
    const SquareArrayOfIrSpectrum& shape = inactiveFilter()->matrix;
    auto inside = [&shape] (int r, int c) { return r >= 0 && c >= 0 && r < shape.rows && c < shape.cols; };
    if (! inside (srcRow, srcColumn) || ! inside (dstRow, dstColumn))
        return nullptr;
    Claim claim;
    FilterMT* target = beginCellEdit (claim);
    if (target == nullptr)
        return nullptr;
    IrSpectrum* destination = target->matrix.cell (dstRow, dstColumn);
    destination->set (*target->matrix.cell (srcRow, srcColumn));
    return finishCellEdit (*target, destination);
}

const FilterMT* Convolver::filterWithID (int filterId) const
{
    if (filters == nullptr)
        return nullptr;
    for (int i = 0; i < 2; ++i)
        if (filters[i].id() == filterId)
            return &filters[i];
    return activeFilter();
}

const FilterMT* Convolver::filterAt (int index) const noexcept
{
    return filters != nullptr && (index == 0 || index == 1) ? &filters[index] : nullptr;
}

void Convolver::drainLog()
{
    const std::lock_guard<std::mutex> oneReader (drainMutex);
    if (const auto report = scheduling.takeReport(); report.isNotEmpty())
        log (report);
    LogQueue::Entry e;
    while (logQueue.pop (e))
    {
        juce::String line;
        switch (e.event)
        {
            case LogQueue::Event::workersStillBusy:
                line = "BAD! Still " + juce::String (e.value) + " thread(s) working...";
                break;
            case LogQueue::Event::overrun:
                line = "Audio call overrun: a block of " + juce::String (e.value)
                       + " samples arrived while the previous one was still being processed.";
                break;
            case LogQueue::Event::blockTooLong:
                line = "Host block of " + juce::String (e.value) + " samples is longer than half the FFT size ("
                       + juce::String (e.limit) + "); processed in steps of " + juce::String (e.limit) + " samples.";
                break;
            case LogQueue::Event::workersTimedOut:
                line = "Filter " + juce::String (e.filterId) + ": workers did not finish within a second; block of "
                       + juce::String (e.value) + " samples muted.";
                break;
            case LogQueue::Event::workersLate:
                line = "Filter " + juce::String (e.filterId) + ": the workers were late for a block of "
                       + juce::String (e.value) + " samples; " + juce::String (e.limit)
                       + " output(s) silent until they caught up (further late blocks in a row are not logged).";
                break;
            case LogQueue::Event::inputDropped:
                line = "Filter " + juce::String (e.filterId) + ": the workers fell too far behind; "
                       + juce::String (e.value) + " samples of input were given up to keep time.";
                break;
        }
        log (line);
    }
    if (const auto lost = logQueue.takeDropped())
        log (juce::String ((juce::int64) lost) + " audio-path log event(s) dropped.");
}
} // namespace PM
