#pragma once

// The offline test driver. TestFilter runs an engine of its own without a host, block by block,
// on a signal file or a sine, times every block and can switch to a second matrix in the middle
// of the run. It is set up and destroyed on one thread (the message thread in the plug-in) and
// may run on another; only stop() and ms_progress are meant for other threads while it runs.

#include "Engine/PMConvolver.h"
#include "Files/PMSoundFile.h"
#include "PMStopwatch.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace PM
{
class TestFilter
{
public:
    /** The fraction of the current run already processed (0 to 1), for a progress display. */
    static std::atomic<double> ms_progress;

    /** An engine for the given configuration (block length = its samplesPerBlock(), 256 when it
        gives none); every message of the driver and its engine goes to logger. */
    TestFilter (const FixedProperties& configuration, std::shared_ptr<juce::Logger> logger);
    ~TestFilter();
    TestFilter (const TestFilter&) = delete;

    void printStartupMessage();
    /** Loads a Multi-layout matrix file into the active filter (target false, not while running)
        or into the inactive filter (target true, which then requests the switch to it as a
        whole-matrix load does), normalised to a peak of 1. */
    bool loadFilters (const juce::String& path, bool inactiveTarget);
    /** The checks loadFilters makes (opens, channels, length, readable samples), loading nothing:
        a second matrix can be refused before a run rather than in its middle. */
    bool checkMatrixFile (const juce::String& path);
    /** Every cell a unit impulse of `length` samples at `delay`. */
    bool makeIdentityDeltaFilter (int length, int delay, bool inactiveTarget);
    /** The diagonal cells a unit impulse, all others silent. */
    bool makeDiagonalDeltaFilter (int length, int delay, bool inactiveTarget);
    /** The run's input from a sound file with one channel per engine input; on failure the
        sine stays (or becomes) the input. */
    bool loadSignal (const juce::String& path);
    void setSinus (float frequencyHz, double durationSeconds);
    /** blockSize samples of the sine into each channel; advances the phase once. */
    void getSinus (float** channels, int numChannels);
    /** Float Wave64 at the configuration's rate (48 kHz unless configured otherwise) with one
        channel per engine output. */
    bool setResultsFile (const juce::String& path);
    /** Runs the whole loop before returning. */
    void start();
    /** From any thread: ends the loop after the current block. */
    void stop();
    void process();

    Convolver& getEngine() { return engine; }
    const FixedProperties& getConfiguration() const { return configuration; }
    bool isRunning() const { return running.load(); }

    std::size_t blockSize = 256;
    /** Pause after every block, leaving the workers time to finish (0 in tests). */
    int sleepMilliseconds = 15;
    juce::String secondMatrixPath;

    // Results of the last run.
    double average = 0.0, maximum = 0.0, minimum = 0.0;
    std::size_t maximumBlock = 0, minimumBlock = 0;
    std::size_t processed = 0;
    std::size_t blocks = 0;
    int inputs = 0, outputs = 0, threads = 0;
    int overTargetCount = 0;
    /** False when the results file could not take every block. */
    bool resultsComplete = true;
    /** Why the switch to the second matrix failed in the last run (empty when it did not). */
    juce::String changeError;
    /** Why the last failing operation failed, one line. */
    juce::String lastError;

private:
    /** Fills target's matrix, under the engine's claim when it is the inactive filter. */
    bool fillTarget (bool inactiveTarget, const std::function<bool (FilterMT&)>& fill);
    bool makeDeltaFilter (int length, int delay, bool inactiveTarget, bool diagonalOnly);
    /** Opens and reads a matrix file for a filter of shape's channel counts; logs why not. */
    bool openMatrix (SoundFile& file, const juce::String& path, const FilterMT& shape);
    bool fail (const juce::String& line);
    void log (const juce::String& line) const;

    FixedProperties configuration;
    SoundFile signalFile;
    SoundFile resultsFile;
    std::shared_ptr<juce::Logger> logger;
    Convolver engine;
    std::atomic<bool> running { false };
    bool useSine = true;
    float sineFrequency = 0.0f;
    float sinePhase = 0.0f;
    std::uint64_t sineLength = 0;
};

/** The benchmark dialog's report of a finished run, at the run's block length and rate. */
juce::String benchmarkReport (const TestFilter& run);
} // namespace PM
