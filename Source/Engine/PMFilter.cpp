/*
 * Holds one convolution filter's state: create() sets sizes and channel counts from the
 * properties, builds a matrix and a uniform partition scheme, then rebuildProcessingState()
 * allocates per-level spectra, FFT specs and the output buffer to match that scheme. A matrix read
 * by loadFromFile() is passed through alignAndStoreDFTs(), which picks a partitioning for its
 * aligned length, rebuilds the processing state only when the scheme changes, and writes the
 * spectra. UnitScratch allocates a per-level FFT spec set and buffers sized from the same scheme.
 */
#include "PMFilter.h"

#include "Dsp/PMLogLine.h"
#include "PMPropertiesBase.h"

#include <algorithm>

namespace PM
{
void UnitScratch::create (const PartitionScheme& scheme)
{
    destroy();
    fftCount = (int) scheme.levels.size();
    // At least one spec is allocated, so the array is never zero-length when the scheme has no
    // levels.
    ffts.reset (new FftSpec[(size_t) std::max (fftCount, 1)]);
    for (int l = 0; l < fftCount; ++l)
        ffts[l].create (2 * scheme.levels[(size_t) l].size, 0);
    accumulator.create ((unsigned long) std::max (scheme.halfSize, 1));
    real.create (2 * (unsigned long) std::max (scheme.largestSize(), 1));
}

void UnitScratch::destroy()
{
    ffts.reset();
    fftCount = 0;
    accumulator.destroy();
    real.destroy();
}

// ---------------------------------------------------------------------------------------------
void Filter::create (const FilterContext& context, const PropertiesBase& properties, int newId)
{
    filterId = newId;
    logger = context.logger;
    events = context.events;
    offlineSwitch = context.offline;
    scheduling = context.scheduling;
    rates = context.rates;
    inputCount = properties.engineInputs();
    outputCount = properties.engineOutputs();
    matrixMode = properties.mode();
    // A block size of 0 or less falls back to 512.
    samplesPerBlock = properties.samplesPerBlock() > 0 ? properties.samplesPerBlock() : 512;
    fftLength = properties.engineFftSize();
    halfLength = fftLength / 2;
    scale = 1.0f / (float) fftLength;
    // A response length of at least the FFT size is kept from before; a shorter one becomes half
    // the FFT size, e.g. 512 for an FFT of 1024.
    if (responseLength < fftLength)
        responseLength = halfLength;
    update();
    matrix.create (outputCount, inputCount, (unsigned long) responseLength, (unsigned long) fftLength);
    rate = properties.sampleRate();
    input = context.input;
    // An empty matrix needs no more than the partitions of N/2 that its length gives.
    scheme = PartitionScheme::uniform (halfLength, (std::uint64_t) responseLength);
    rebuildProcessingState();
}

void Filter::update()
{
    halfLength = fftLength / 2;
    if (scratch.getNumChannels() != outputCount || scratch.getNumSamples() != fftLength)
        scratch.setSize (outputCount, fftLength);
    fft.create (fftLength, 0);
}

void Filter::rebuildProcessingState()
{
    // partitionCount is at least 1, even for a scheme with no partitions.
    partitionCount = std::max (1, scheme.totalPartitions());
    const int count = (int) scheme.levels.size();
    levels.reset (new FilterLevel[(size_t) count]);
    levelFfts.reset (new FftSpec[(size_t) count]);
    for (int l = 0; l < count; ++l)
    {
        const PartitionLevel& shape = scheme.levels[(size_t) l];
        // One row per input per partition: 2 inputs and 4 partitions give 8 rows of the level's
        // size, the product checked for overflow.
        levels[l].inputSpectra.create ((unsigned long) detail::checkedProduct ((size_t) inputCount, (size_t) shape.partitions),
                                       (unsigned long) shape.size);
        // Level 0 gets no accumulator; only levels above it do.
        if (l > 0)
            levels[l].accumulators.create ((unsigned long) outputCount, (unsigned long) shape.size);
        levelFfts[l].create (2 * shape.size, 0);
    }
    output.create ((unsigned long) outputCount, (unsigned long) scheme.outputSegments(), (unsigned long) halfLength,
                   (unsigned long) std::max (1, samplesPerBlock.load()));
    // Counting starts over, since every buffer was just reallocated.
    boundaryCount = 0;
}

bool Filter::alignAndStoreDFTs (float gain)
{
    responseLength = (int) matrix.align();
    if (matrix.cells == nullptr)
        matrix.create (outputCount, inputCount, (unsigned long) responseLength, (unsigned long) fftLength);
    // The partitioning is chosen for Multi's full matrix of products; One-to-One, which needs
    // only the diagonal, then does less work than planned, never more.
    const PartitionScheme chosen = PartitionScheme::choose (halfLength, (std::uint64_t) std::max (responseLength, 1),
                                                            inputCount * outputCount, inputCount + outputCount);
    // The state is rebuilt only when the chosen scheme differs, because rebuilding reallocates
    // every buffer and resets boundaryCount.
    const bool changed = chosen != scheme;
    if (changed)
    {
        scheme = chosen;
        rebuildProcessingState();
    }
    // Spectra are written after any rebuild, so they are made with the FFTs of the scheme now in
    // force.
    matrix.processLevels (scheme, levelFfts.get(), gain);
    return changed;
}

void Filter::destroy()
{
    output.destroy();
    fft.destroy();
    levels.reset();
    levelFfts.reset();
}

unsigned long Filter::loadFromFile (const juce::String& path, int inputs, int outputs, int measurement)
{
    juce::String why;
    MatrixReader::Options options;
    options.layout = matrixMode.load() == MatrixMode::multi ? MatrixReader::Layout::multi : MatrixReader::Layout::oneToOne;
    options.inputs = inputs;
    options.outputs = outputs;
    options.measurement = measurement;
    // Responses at another rate are converted to the rate the engine plays at (0: not known yet).
    options.targetRate = rate;
    if (rates != nullptr)
        rates->applyTo (options);
    MatrixData read;
    const unsigned long length = matrix.loadFromFile (path, options, &why, &read);
    // The path and details are replaced only on success; a failed load clears the path but leaves
    // the previous details.
    matrixPath = length != 0 ? path : juce::String();
    if (length != 0)
        details = std::move (read);
    if (length == 0)
        log ("Cannot load matrix file " + path + ": " + why);
    return length;
}

bool Filter::isEqual (const PropertiesBase& properties) const
{
    // Only block size, channel counts and FFT size are compared; sample rate and mode are not.
    return properties.samplesPerBlock() == samplesPerBlock.load()
           && properties.engineInputs() == inputCount
           && properties.engineOutputs() == outputCount
           && properties.engineFftSize() == fftLength;
}

void Filter::log (const juce::String& line) const
{
    if (logger != nullptr)
        logLine (logger.get(), line);
}
} // namespace PM
