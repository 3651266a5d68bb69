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
// audio thread; runUnit on the workers and on the audio thread when it helps them.

#include "Dsp/PMFftSpec.h"
#include "PMEngineTypes.h"
#include "PMIrSpectrum.h"
#include "PMStreamBuffers.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

namespace PM
{
class Convolver;
class FilterMT;
class PropertiesBase;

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

class Filter
{
public:
    int id = 1;
    int numInputs = 1;
    int numOutputs = 1;
    int irLength = 1024;
    int fftSize = 2048;
    int halfSize = 1024;
    std::atomic<int> samplesPerBlock { 512 };   // also recorded by the audio thread
    std::atomic<MatrixMode> mode { MatrixMode::multi };
    int sampleRate = 48000;
    float scale = 1.0f / 2048.0f;
    SquareArrayOfIrSpectrum irMatrix;
    juce::String filePath;
    FftSpec fft;
    InputDataBuffer* input = nullptr;
    /** The output ring: per output, the segment being played and those played 1, 2, ...
        boundaries later, into which the larger levels add ahead of time. */
    OutputDataBuffer output;
    juce::AudioBuffer<float> scratch;
    /** Partitions of the whole partitioning, all levels together. */
    int numPartitions = 1;
    std::atomic<float> outputGain { 1.0f };
    float workerGain = 1.0f;
    Convolver* convolver = nullptr;
    FilterMT* other = nullptr;
    int changeCountdown = 0;
    std::shared_ptr<juce::Logger> logger;

    PartitionScheme scheme;
    std::unique_ptr<FilterLevel[]> levels;
    /** One FFT set-up per level, for transforming the matrix (message thread). */
    std::unique_ptr<FftSpec[]> levelFfts;
    /** Boundaries this filter has run since it was built or began to warm up. */
    std::uint64_t boundaryCount = 0;

    Filter() = default;
    virtual ~Filter() = default;
    Filter (const Filter&) = delete;

    virtual void process (const float** inputs, int numIn, float** outputs, int numOut, int n) noexcept = 0;
    /** Aligns the matrix, chooses its partitioning and transforms it; rebuilds the delay lines
        and the output ring when the partitioning changed. True exactly then. */
    virtual bool alignAndStoreDFTs (float gain);
    virtual void update();
    virtual int threadsCount() const { return 1; }
    virtual void create (Convolver* owner, const PropertiesBase& properties, int filterId);
    virtual void destroy();

    /** Loads a whole matrix file into irMatrix (layout by mode), converted to sampleRate when
        the convolver allows it; 0 on failure (logged). */
    unsigned long loadFromFile (const juce::String& path, int inputs, int outputs);
    /** True when the configuration would build this filter again as it is. */
    bool isEqual (const PropertiesBase& properties) const;
    void resetFilterChangeCountdown() noexcept;

protected:
    /** Makes the delay lines, output ring and scratch match the partitioning. */
    virtual void rebuildProcessingState();
    void log (const juce::String& line) const;
};
} // namespace PM
