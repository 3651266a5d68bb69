#pragma once

// One matrix of impulse responses in partitioned form, convolving host blocks with it:
// overlap-save with a delay line of input spectra. At every partition boundary (N/2 new input
// samples) each input window is transformed once; every output then sums, over the inputs and
// the partitions of N/2, the products of the delayed input spectra with the matrix's partition
// spectra, and one inverse transform per output gives its next N/2 samples. The later parts of
// a long response go into larger partitions (levels), computed in slices over the following
// boundaries and added into the output ring ahead of when they are heard.
//
// Filter holds the data and the single-threaded operations; FilterMT (the one concrete filter)
// adds the worker pool and the block processing. create/update/alignAndStoreDFTs/loadFromFile/
// destroy run on the message thread on a filter whose workers are idle; process runs on the
// audio thread; runUnit on the workers and on the audio thread when it helps them. The layers
// above only read a filter (through the convolver's const pointers); the convolver writes it.

#include "Dsp/PMFftSpec.h"
#include "Files/PMMatrixReader.h"
#include "PMEngineTypes.h"
#include "PMIrSpectrum.h"
#include "PMLogQueue.h"
#include "PMStreamBuffers.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace PM
{
class FilterMT;
class PropertiesBase;
class WorkerScheduling;

/** What one thread needs to run a filter's units: an FFT set-up per partition size, the sum
    of one output's level-0 products and a real buffer for one window. Owned by each worker and
    by the filter (for the audio thread); built on the message thread with the partitioning. */
struct UnitScratch
{
    std::unique_ptr<FftSpec[]> ffts;
    int fftCount = 0;
    ComplexVector accumulator;
    ArrayOf<float> real;

    void create (const PartitionScheme& scheme);
    void destroy();
};

/** The per-level state of a filter: the delay line of input spectra (input i, slot s is vector
    i x partitions + s; a slot per partition of the level), and for the larger levels each
    output's sum over the slices of a cycle. phase is the level's slice at the current boundary,
    cycleMode the matrix mode the current cycle was started in. */
struct FilterLevel
{
    ArrayOfComplexVectors inputSpectra;
    ArrayOfComplexVectors accumulators;
    int phase = 0;
    MatrixMode cycleMode = MatrixMode::multi;
};

/** What a filter shares with the convolver that owns it: the input buffer both filters read,
    the queue for the audio path's log events, the offline switch, the scheduling its workers
    follow and the logger. */
/** Whether matrix files at another rate than the engine's are converted to it or refused, and
    which setting a refusal names. The convolver owns it; its filters read it (message thread). */
struct RateConversion
{
    bool convert = true;
    juce::String howToAllow = "rate conversion is switched off";

    void applyTo (MatrixReader::Options& options) const
    {
        options.convertRate = convert;
        options.howToAllowConversion = howToAllow;
    }
};

struct FilterContext
{
    InputDataBuffer* input = nullptr;
    LogQueue* events = nullptr;
    const std::atomic<bool>* offline = nullptr;
    WorkerScheduling* scheduling = nullptr;
    const RateConversion* rates = nullptr;
    std::shared_ptr<juce::Logger> logger;
};

/** What the convolver tells the playing filter for one block (audio thread). */
struct BlockStep
{
    /** Crossfade from the other filter's output to this one's, from fadePosition on. */
    bool fading = false;
    std::uint64_t fadePosition = 0;
    /** The other filter is warming up: it keeps step at every boundary of the block. While
        fading it keeps step too, at the boundaries before the fade ends. */
    bool otherWarming = false;
    /** The output gain, the mute included. */
    float gain = 1.0f;
    /** When the block is due (real time): the audio thread waits for late workers until then
        at most. max(): wait as long as it takes (offline). */
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

/** What happened in one block, for the convolver to move its state on. */
struct BlockResult
{
    /** Samples of the crossfade played in this block. */
    std::uint64_t fadePlayed = 0;
    /** Partition boundaries crossed while the other filter was warming up. */
    int warmingBoundaries = 0;
    /** The workers did not finish within a second: the rest of the block is silent. */
    bool workersTimedOut = false;
    /** Samples of this block in which some outputs were silent because their units were not
        done by the deadline, and the most outputs silent at once. */
    std::uint64_t lateSamples = 0;
    int lateOutputs = 0;
    /** The workers fell so far behind that input had to be given up (samples). */
    std::uint64_t inputDropped = 0;
};

class Filter
{
public:
    Filter() = default;
    virtual ~Filter() = default;
    Filter (const Filter&) = delete;

    /** One host block (audio thread): plays the output, advancing the change as step says. */
    virtual BlockResult process (const float** inputs, int numIn, float** outputs, int numOut, int n,
                                 const BlockStep& step) noexcept = 0;
    /** Aligns the matrix, chooses its partitioning and transforms it; rebuilds the delay lines
        and the output ring when the partitioning changed. True exactly then. */
    virtual bool alignAndStoreDFTs (float gain);
    virtual void update();
    virtual int threadsCount() const { return 1; }
    virtual void create (const FilterContext& context, const PropertiesBase& properties, int filterId);
    virtual void destroy();

    /** Loads a whole matrix file into irMatrix (layout by mode; for a SOFA file its measurement,
        from 1); 0 on failure (logged). */
    unsigned long loadFromFile (const juce::String& path, int inputs, int outputs, int measurement = 1);
    /** True when the configuration would build this filter again as it is. */
    bool isEqual (const PropertiesBase& properties) const;

    int id() const noexcept { return filterId; }
    int numInputs() const noexcept { return inputCount; }
    int numOutputs() const noexcept { return outputCount; }
    /** Samples per impulse response of the matrix (after alignment). */
    int irLength() const noexcept { return responseLength; }
    int fftSize() const noexcept { return fftLength; }
    int halfSize() const noexcept { return halfLength; }
    int sampleRate() const noexcept { return rate; }
    MatrixMode mode() const noexcept { return matrixMode.load(); }
    const SquareArrayOfIrSpectrum& irMatrix() const noexcept { return matrix; }
    const juce::String& filePath() const noexcept { return matrixPath; }
    /** How the matrix's file was read (shape and rate as read, description, notes, the files it
        came from), without samples; empty for a matrix that no file gave whole. */
    const MatrixData& fileDetails() const noexcept { return details; }
    const PartitionScheme& partitionScheme() const noexcept { return scheme; }
    /** Partitions of the whole partitioning, all levels together. */
    int numPartitions() const noexcept { return partitionCount; }

    /** For a loader that holds this filter (under the convolver's claim, or a filter of its own):
        the matrix to write, and the file it came from. alignAndStoreDFTs then transforms it. */
    SquareArrayOfIrSpectrum& editableMatrix() noexcept { return matrix; }
    void setFilePath (const juce::String& newPath) { matrixPath = newPath; }

protected:
    /** Makes the delay lines, output ring and scratch match the partitioning. */
    virtual void rebuildProcessingState();
    void log (const juce::String& line) const;

    int filterId = 1;
    int inputCount = 1;
    int outputCount = 1;
    int responseLength = 1024;
    int fftLength = 2048;
    int halfLength = 1024;
    std::atomic<int> samplesPerBlock { 512 };   // also recorded by the audio thread
    std::atomic<MatrixMode> matrixMode { MatrixMode::multi };
    int rate = 48000;
    float scale = 1.0f / 2048.0f;
    SquareArrayOfIrSpectrum matrix;
    juce::String matrixPath;
    MatrixData details;
    FftSpec fft;
    InputDataBuffer* input = nullptr;
    /** The output ring: per output, the segment being played and those played 1, 2, ...
        boundaries later, into which the larger levels add ahead of time. */
    OutputDataBuffer output;
    juce::AudioBuffer<float> scratch;
    int partitionCount = 1;
    std::atomic<float> outputGain { 1.0f };
    float workerGain = 1.0f;
    FilterMT* other = nullptr;
    LogQueue* events = nullptr;
    const std::atomic<bool>* offlineSwitch = nullptr;
    WorkerScheduling* scheduling = nullptr;
    const RateConversion* rates = nullptr;
    std::shared_ptr<juce::Logger> logger;

    PartitionScheme scheme;
    std::unique_ptr<FilterLevel[]> levels;
    /** One FFT set-up per level, for transforming the matrix (message thread). */
    std::unique_ptr<FftSpec[]> levelFfts;
    /** Boundaries this filter has run since it was built or began to warm up. */
    std::uint64_t boundaryCount = 0;

private:
    friend class Convolver;
    friend struct EngineTestPeer;
};
} // namespace PM
