/*
 * TestFilter owns a Convolver and feeds it one block at a time with no host. Matrices go through
 * openMatrix, which checks and reads the file, and then fillTarget, which writes either the
 * playing filter or the inactive one. The input is either a sine or a signal file, and the output
 * can go to a results file. start() runs process() to the end. process() clears, fills and
 * processes one block at a time, times each engine call and writes the output. It can make one
 * switch to secondMatrixPath, and it leaves its statistics in public fields that benchmarkReport
 * formats. ms_progress is static, so every instance shares it.
 */
#include "PMTestDriver.h"

#include "Dsp/PMLogLine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <locale>
#include <sstream>
#include <thread>
#include <vector>

namespace PM
{
namespace
{
using Clock = std::chrono::steady_clock;
using TickToNanoseconds = std::ratio_divide<Clock::period, std::nano>;

/** A number as the standard streams write it: 6 significant digits, fixed or exponent. */
template <typename T>
juce::String num (T value)
{
    // The classic locale always writes '.' as the decimal point, whatever the global locale is.
    // The stream's default precision gives the 6 significant digits.
    std::ostringstream s;
    s.imbue (std::locale::classic());
    s << value;
    return juce::String (s.str());
}
} // namespace

// ---------------------------------------------------------------------------------------------
std::atomic<double> TestFilter::ms_progress { 0.0 };

TestFilter::TestFilter (const FixedProperties& c, std::shared_ptr<juce::Logger> l)
    : configuration (c), logger (std::move (l))
{
    // A block length of zero or less falls back to 256. blockSize is copied from the
    // configuration, so process's buffers and getSinus use the same length the engine was created
    // with.
    if (configuration.blockLength <= 0)
        configuration.blockLength = 256;
    blockSize = (std::size_t) configuration.blockLength;
    // The logger is set before create so that messages from creating the engine also reach it.
    engine.setLogger (logger);
    engine.create (configuration);
}

TestFilter::~TestFilter()
{
    // When the sine is the input, the signal file is not open here: setSinus closed it, or
    // loadSignal closed it or never opened it.
    if (! useSine)
        signalFile.close();
    engine.destroy();
}

void TestFilter::log (const juce::String& line) const
{
    logLine (logger.get(), line);
}

bool TestFilter::fail (const juce::String& line)
{
    // Trailing whitespace is trimmed, so loadSignal's message, which ends in "\n", is stored as
    // one line. Returning false lets a caller write "return fail (...)".
    lastError = line.trimEnd();
    log (line);
    return false;
}

// ---------------------------------------------------------------------------------------------
void TestFilter::printStartupMessage()
{
    const FilterMT& active = *engine.activeFilter();
    // With no open signal file, the report describes the sine: one channel per engine input, at
    // the configuration's rate, lasting sineLength samples.
    const bool fromFile = ! useSine && signalFile.getFP() != nullptr;
    const juce::String inputName = fromFile ? signalFile.path.getFileName() : "(sine, " + num (sineFrequency) + " Hz)";
    const int inputChannels = fromFile ? signalFile.info.channels : active.numInputs;
    const int inputRate = fromFile ? signalFile.info.samplerate : configuration.rate;
    // A negative frame count from the file is reported as 0.
    const auto inputLength = fromFile ? (std::uint64_t) std::max<sf_count_t> (signalFile.info.frames, 0) : sineLength;
    const bool toFile = resultsFile.getFP() != nullptr;

    log ("\nStarting Pelmark offline convolution"
         "\n-------------------------------------------------------------"
         "\nInput file: " + inputName
         + "\n  channels: " + juce::String (inputChannels)
         + "\n        fs: " + juce::String (inputRate) + " Hz"
         + "\n    length: " + juce::String ((juce::uint64) inputLength) + " samples\n"
         + "\nOutput file: " + (toFile ? resultsFile.path.getFileName() : juce::String ("(none)"))
         + "\n   channels: " + juce::String (toFile ? resultsFile.info.channels : 0)
         + "\n\nDoing " + juce::String (active.numInputs) + " x " + juce::String (active.numOutputs)
         + " convolution @ " + juce::String (inputRate) + "Hz.");
    log ("FFT size: " + juce::String (active.fftSize) + " samples\n"
         + " IR size: " + juce::String (active.irLength) + " samples\n"
         + " audio block size: " + juce::String ((juce::uint64) blockSize) + " samples\n"
         + "           slices: " + juce::String (active.numPartitions));
}

bool TestFilter::fillTarget (bool inactiveTarget, const std::function<bool (FilterMT&)>& fill)
{
    if (inactiveTarget)
    {
        // A negative result means a filter change is already in progress. Both zero and negative
        // results report failure.
        const int r = engine.setFilterMatrix (fill);
        if (r < 0)
            lastError = "Cannot load new matrix. Filter change in progress.";
        return r > 0;
    }
    // The playing matrix is rewritten only between runs. Waiting for the workers first keeps any
    // worker from reading cells while fill changes them.
    if (running.load())
        return fail ("The playing matrix cannot be replaced during a run.");
    engine.waitForWorkersIdle();
    try
    {
        return fill (*engine.activeFilter());
    }
    catch (const std::bad_alloc&)
    {
        // An allocation failure inside fill becomes a logged false instead of an exception.
        return fail ("Not enough memory to load the new matrix.");
    }
}

bool TestFilter::openMatrix (SoundFile& file, const juce::String& path, const FilterMT& shape)
{
    // A matrix file has one channel per output, and its frames hold each input's impulse response
    // one after another.
    if (file.open (path, SFM_READ) == nullptr)
        return fail ("Cannot open matrix file " + path + ": " + juce::String::fromUTF8 (file.errorText));
    const int channels = file.info.channels;
    if (channels != shape.numOutputs)
    {
        file.close();
        return fail ("Bad channels number: " + juce::String (channels) + " instead of " + juce::String (shape.numOutputs) + ".");
    }
    // With at least one frame per input, the IR length computed in loadFilters is at least 1.
    if (file.info.frames < shape.numInputs)
        return fail ("Matrix file " + path + " is too short: " + juce::String ((juce::int64) file.info.frames)
                     + " frames for " + juce::String (shape.numInputs) + " inputs.");
    if (juce::String why; ! file.readAllChecked (why))
        return fail ("Cannot load matrix file " + path + ": " + why);
    return true;
}

bool TestFilter::checkMatrixFile (const juce::String& path)
{
    SoundFile file;
    // The shape comes from the inactive filter because a second matrix is loaded there.
    return openMatrix (file, path, *engine.inactiveFilter());
}

bool TestFilter::loadFilters (const juce::String& path, bool inactiveTarget)
{
    SoundFile file;
    const FilterMT& shape = inactiveTarget ? *engine.inactiveFilter() : *engine.activeFilter();
    if (! openMatrix (file, path, shape))
        return false;
    const int numOutputs = shape.numOutputs, numInputs = shape.numInputs, channels = file.info.channels;
    // Integer division drops the leftover frames. Example: 6001 frames for 2 inputs gives 3000
    // samples per response, and the last frame is ignored.
    const auto length = (std::uint64_t) file.info.frames / (std::uint64_t) numInputs;

    return fillTarget (inactiveTarget, [&] (FilterMT& target)
    {
        SquareArrayOfIrSpectrum& m = target.irMatrix;
        std::vector<float> samples ((std::size_t) length);
        for (int o = 0; o < numOutputs; ++o)
        {
            for (int i = 0; i < numInputs; ++i)
            {
                // Input i starts at frame i × length and output o is channel o, so the copy reads
                // every channels-th float. Example: 2 channels, length 3000, i = 1, o = 1 starts
                // at float 3000 × 2 + 1 = 6001.
                const float* first = file.samples.data + ((std::uint64_t) i * length) * (std::uint64_t) channels + (std::uint64_t) o;
                Dsp::stridedCopy (first, (std::size_t) channels, samples.data(), 1, (std::size_t) length);
                IrSpectrum& cell = *m.cell (o, i);
                cell.set (samples.data(), (unsigned long) length);
                cell.setFilePath (file.path);
            }
            log ("Loaded row " + juce::String (o));
        }
        // The maxima have to be found before absMax reads the peak.
        m.findMaxMin();
        const float peak = m.absMax();
        if (peak <= 0.0f)
            log ("Matrix file " + path + " holds only zeros: loaded without normalisation (its output is silence).");
        target.filePath = path;
        // Scaling by 1/peak brings the largest magnitude to 1. Example: a peak of 0.25 gives a
        // factor of 4. An all-zero matrix keeps a factor of 1 so nothing is divided by zero.
        target.alignAndStoreDFTs (peak > 0.0f ? 1.0f / peak : 1.0f);
        return true;
    });
}

bool TestFilter::makeDeltaFilter (int length, int delay, bool inactiveTarget, bool diagonalOnly)
{
    // This rejects sizes that would wrap when they are cast to unsigned long below.
    if (length < 1 || delay < 0)
        return fail ("Cannot make a delta matrix of length " + juce::String (length) + " with delay " + juce::String (delay) + ".");
    return fillTarget (inactiveTarget, [&] (FilterMT& target)
    {
        SquareArrayOfIrSpectrum& m = target.irMatrix;
        for (int o = 0; o < m.rows; ++o)
        {
            for (int i = 0; i < m.cols; ++i)
            {
                IrSpectrum& cell = *m.cell (o, i);
                // Off-diagonal cells still get a zero response of the same length, so every cell
                // has equal length.
                if (! diagonalOnly || o == i)
                    cell.makeDelta ((unsigned long) length, (unsigned long) delay);
                else
                    cell.makeZero ((unsigned long) length);
                // An empty path replaces any file the cell came from before.
                cell.setFilePath (juce::File());
            }
            log ("Loaded row " + juce::String (o));
        }
        m.findMaxMin();
        target.filePath = {};
        target.alignAndStoreDFTs (1.0f);
        return true;
    });
}

bool TestFilter::makeIdentityDeltaFilter (int length, int delay, bool inactiveTarget)
{
    return makeDeltaFilter (length, delay, inactiveTarget, false);
}

bool TestFilter::makeDiagonalDeltaFilter (int length, int delay, bool inactiveTarget)
{
    return makeDeltaFilter (length, delay, inactiveTarget, true);
}

bool TestFilter::loadSignal (const juce::String& path)
{
    // Whatever happens below, a run never reads a file that is not open.
    useSine = true;
    if (signalFile.open (path, SFM_READ) == nullptr)
        return fail ("Cannot open signal file " + path + ": " + juce::String::fromUTF8 (signalFile.errorText));
    // The signal must have exactly one channel per input of the playing filter.
    const int expected = engine.activeFilter()->numInputs;
    if (signalFile.info.channels != expected)
    {
        const int channels = signalFile.info.channels;
        signalFile.close();
        return fail ("Bad channels number: " + juce::String (channels) + " instead of " + juce::String (expected) + ".\n");
    }
    // The file becomes the input only after both the open and the channel check have succeeded.
    useSine = false;
    return true;
}

void TestFilter::setSinus (float frequencyHz, double durationSeconds)
{
    sineFrequency = frequencyHz;
    // Example: 48000 Hz × 2.5 s gives 120000 samples. A NaN, infinite, negative or zero duration
    // gives 0, so process runs no block.
    const double samples = (double) configuration.rate * durationSeconds;
    sineLength = std::isfinite (samples) && samples > 0.0 ? (std::uint64_t) samples : 0;
    if (signalFile.getFP() != nullptr)
        signalFile.close();
    useSine = true;
}

void TestFilter::getSinus (float** channels, int numChannels)
{
    if (channels == nullptr || numChannels <= 0 || blockSize == 0)
        return;
    // a is the frequency in cycles per sample, so the phase grows by 2π·a per sample.
    const float a = sineFrequency / (float) configuration.rate;
    const float twoPi = 6.2831855f;
    for (std::size_t j = 0; j < blockSize; ++j)
        channels[0][j] = std::sin ((float) j * twoPi * a + sinePhase);
    for (int c = 1; c < numChannels; ++c)
        Dsp::copy (channels[0], channels[c], blockSize);
    // Kept within one turn: a phase that grows for minutes would lose the precision of a float.
    const double turn = 6.283185307179586;
    // Example: 1000 Hz at 48000 Hz with 256-sample blocks advances 5.333 turns per block. fmod
    // keeps only the 0.333 turn, about 2.094 rad.
    sinePhase = (float) std::fmod ((double) sinePhase + (double) a * (double) blockSize * turn, turn);
}

bool TestFilter::setResultsFile (const juce::String& path)
{
    // The relative path is resolved against the working directory before it is compared with the
    // open signal file's path.
    if (signalFile.getFP() != nullptr && juce::File::getCurrentWorkingDirectory().getChildFile (path) == signalFile.path)
        return fail ("The results file " + path + " is the signal file; it would be overwritten while it is read.");
    resultsFile.close();
    // The info is reset so that no field from an earlier open carries over into the new format.
    resultsFile.info = SF_INFO {};
    resultsFile.info.samplerate = configuration.rate;
    resultsFile.info.channels = engine.activeFilter()->numOutputs;
    resultsFile.info.format = SF_FORMAT_W64 | SF_FORMAT_FLOAT;
    if (resultsFile.open (path, SFM_WRITE) == nullptr)
        return fail ("Cannot open results file " + path + ": " + juce::String::fromUTF8 (resultsFile.errorText));
    return true;
}

// ---------------------------------------------------------------------------------------------
void TestFilter::start()
{
    // The call is synchronous. running is set before the loop so that stop() from another thread
    // can end it. ms_progress restarts at 0 for the display.
    ms_progress = 0.0;
    running = true;
    process();
    running = false;
}

void TestFilter::stop()
{
    running = false;
    // Progress jumps to 1 so that a display shows the run as finished.
    ms_progress = 1.0;
}

void TestFilter::process()
{
    const FilterMT& active = *engine.activeFilter();
    const int nIn = active.numInputs, nOut = active.numOutputs;
    // There is one blockSize buffer per channel, and the in and out vectors hold their pointers in
    // the form the engine takes.
    std::vector<std::vector<float>> inBuffers ((std::size_t) nIn, std::vector<float> (blockSize));
    std::vector<std::vector<float>> outBuffers ((std::size_t) nOut, std::vector<float> (blockSize));
    std::vector<float*> in, out;
    for (auto& b : inBuffers)
        in.push_back (b.data());
    for (auto& b : outBuffers)
        out.push_back (b.data());

    const bool fromFile = ! useSine && signalFile.getFP() != nullptr;
    if (fromFile)
    {
        // The files are read and written in blocks of blockSize frames, matching the engine's
        // block.
        signalFile.blockFrames = (std::int64_t) blockSize;
        signalFile.createSamplesBlock();
    }
    const bool toFile = resultsFile.getFP() != nullptr;
    if (toFile)
    {
        resultsFile.blockFrames = (std::int64_t) blockSize;
        resultsFile.createSamplesBlock();
    }

    printStartupMessage();

    // Without a sine length or an open file, total is 0 and the loop below is skipped.
    const std::uint64_t total = useSine ? sineLength
                                        : (fromFile ? (std::uint64_t) std::max<sf_count_t> (signalFile.info.frames, 0) : 0);
    // This is the real-time budget of one block. Example: 256 samples at 48000 Hz is 5.333 ms.
    const double targetMs = (double) blockSize * 1000.0 / (double) configuration.rate;
    double sum = 0.0;
    maximum = 0.0;
    // minimum starts high so that the first block's time replaces it.
    minimum = 1000000.0;
    maximumBlock = minimumBlock = 0;
    overTargetCount = 0;
    processed = 0;
    blocks = 0;
    resultsComplete = true;
    changeError.clear();
    std::uint64_t changeCounter = 0;
    bool changesAllowed = true;
    Benchmark timer;

    if (total > 0 && running.load())
    {
        do
        {
            // The last block may be short. Example: a total of 1000 with blocks of 256 gives 256,
            // 256, 256 and 232.
            const std::size_t length = (std::size_t) std::min<std::uint64_t> (blockSize, total - processed);
            // Clearing every buffer leaves zeros after the valid samples of a short final block,
            // while the engine still gets full blocks.
            for (auto* b : in)
                Dsp::clear (b, blockSize);
            for (auto* b : out)
                Dsp::clear (b, blockSize);

            if (useSine)
            {
                getSinus (in.data(), nIn);
            }
            else
            {
                const auto read = signalFile.readPCMSamples();
                // The read count is clamped to the range 0 to length, so a negative result from a
                // failed read deinterleaves nothing.
                signalFile.deinterleave (in.data(), (unsigned long) std::min<std::int64_t> (std::max<std::int64_t> (read, 0), (std::int64_t) length));
            }

            timer.Start();
            engine.process (const_cast<const float**> (in.data()), nIn, out.data(), nOut, (unsigned long) blockSize);
            timer.Stop();
            const double t = timer.GetTiming (Benchmark::milliseconds);

            if (sleepMilliseconds > 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (sleepMilliseconds));

            // Every write is a full block, so the file's length is total rounded up to a multiple
            // of blockSize, for example 1000 up to 1024. After the first failed write, no further
            // block is written.
            if (toFile && resultsComplete)
            {
                resultsFile.interleave (const_cast<const float**> (out.data()), (unsigned long) blockSize);
                if (resultsFile.writePCMSamples ((long) blockSize) != (std::int64_t) blockSize)
                {
                    resultsComplete = false;
                    fail ("Cannot write the results file " + resultsFile.path.getFullPathName() + ": "
                          + juce::String::fromUTF8 (sf_strerror (resultsFile.getFP())));
                }
            }

            // The extremes are compared here, before they are updated below, so blocks, the
            // 0-based index of this block, is recorded whenever it beats the previous extreme.
            if (t > maximum)
                maximumBlock = blocks;
            if (t < minimum)
                minimumBlock = blocks;
            if (t > targetMs)
                ++overTargetCount;
            processed += length;
            ms_progress = (double) processed / (double) total;

            // changeCounter adds up the samples processed. Once it passes 191999, a set second
            // path is loaded into the inactive filter. Example: with 256-sample blocks it reaches
            // 192000 after 750 blocks, and the load happens after the 751st.
            if (changesAllowed && changeCounter > 191999 && secondMatrixPath.isNotEmpty())
            {
                log ("Changing filter at sample " + juce::String ((juce::uint64) changeCounter) + " ("
                     + num ((double) changeCounter / (double) configuration.rate) + " s)");
                // Only a matrix that loaded completely is switched to; otherwise the first plays on.
                if (loadFilters (secondMatrixPath, true))
                {
                    log ("done.");
                }
                else
                {
                    changeError = lastError;
                    log ("Filter change failed: " + lastError);
                }
                // changesAllowed becomes false whether the load succeeded or not, so each run
                // attempts at most one change.
                changeCounter = 0;
                changesAllowed = false;
            }
            else if (changesAllowed && changeCounter <= 191999)
            {
                changeCounter += length;
            }

            sum += t;
            maximum = std::max (maximum, t);
            minimum = std::min (minimum, t);
            ++blocks;
        } while (processed < total && running.load());
    }

    // Without a single block there is no time to report, rather than 0 / 0.
    average = blocks > 0 ? sum / (double) blocks : 0.0;
    // Without a block, minimum would still hold its starting value.
    if (blocks == 0)
        minimum = 0.0;
    // The workers must finish with the buffers before they are freed and the files are closed.
    engine.waitForWorkersIdle();

    // Both files are closed, so each new run needs loadSignal and setResultsFile again. Otherwise
    // it falls back to the sine and writes no results.
    if (! useSine)
        signalFile.close();
    resultsFile.close();

    inputs = nIn;
    outputs = nOut;
    threads = engine.activeFilter()->threadsCount();

    log ("Convolution completed.");
    log ("Processed: " + juce::String ((juce::uint64) processed) + " samples\nAverage processing time: " + num (average)
         + " ms (max: " + num (maximum) + ", min: " + num (minimum) + ")");
}

// ---------------------------------------------------------------------------------------------
juce::String benchmarkReport (const TestFilter& run)
{
    // The report works only from the public results of the last run and that run's block length.
    // Simulated time is processed / rate.
    const int rate = run.getConfiguration().rate;
    const std::size_t block = run.blockSize;
    return "Done.\nBenchmark results:\n\n"
           "Simulated time: " + num ((float) run.processed / (float) rate) + " s (" + juce::String ((juce::uint64) run.processed)
           + " samples)\n"
           "Audio blocks processed: " + juce::String ((juce::uint64) (block > 0 ? run.processed / block : 0)) + "\n"
           "Input channels: " + juce::String (run.inputs) + "\n"
           "Ouput channels: " + juce::String (run.outputs) + "\n"
           "Processing threads: " + juce::String (run.threads) + " \n\n"
           "- Average time for process function: " + num (run.average) + " ms\n"
           "- Max. time for process function: " + num (run.maximum) + " ms (block #" + juce::String ((juce::uint64) run.maximumBlock) + ")\n"
           "- Min. time for process function: " + num (run.minimum) + " ms (block #" + juce::String ((juce::uint64) run.minimumBlock) + ")\n\n"
           "Maximum allowed time for current audio buffer size (" + juce::String ((juce::uint64) block) + " samples) : "
           + num ((double) block * 1000.0 / (double) rate) + " ms\n"
           "# of blocks processed over target time: " + juce::String (run.overTargetCount);
}
} // namespace PM
