#include "PMFilter.h"

#include "PMConvolver.h"
#include "Dsp/PMLogLine.h"
#include "PMPropertiesBase.h"

#include <algorithm>

namespace PM
{
void UnitScratch::create (const PartitionScheme& scheme)
{
    destroy();
    fftCount = (int) scheme.levels.size();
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
void Filter::create (Convolver* owner, const PropertiesBase& properties, int filterId)
{
    convolver = owner;
    id = filterId;
    logger = owner != nullptr ? owner->getLogger() : nullptr;
    numInputs = properties.engineInputs();
    numOutputs = properties.engineOutputs();
    mode = properties.mode();
    samplesPerBlock = properties.samplesPerBlock() > 0 ? properties.samplesPerBlock() : 512;
    fftSize = properties.engineFftSize();
    halfSize = fftSize / 2;
    scale = 1.0f / (float) fftSize;
    if (irLength < fftSize)
        irLength = halfSize;
    update();
    irMatrix.create (numOutputs, numInputs, (unsigned long) irLength, (unsigned long) fftSize);
    sampleRate = properties.sampleRate();
    input = owner != nullptr ? &owner->input : nullptr;
    // An empty matrix needs no more than the partitions of N/2 that its length gives.
    scheme = PartitionScheme::uniform (halfSize, (std::uint64_t) irLength);
    rebuildProcessingState();
    resetFilterChangeCountdown();
}

void Filter::update()
{
    halfSize = fftSize / 2;
    if (scratch.getNumChannels() != numOutputs || scratch.getNumSamples() != fftSize)
        scratch.setSize (numOutputs, fftSize);
    fft.create (fftSize, 0);
}

void Filter::rebuildProcessingState()
{
    numPartitions = std::max (1, scheme.totalPartitions());
    const int count = (int) scheme.levels.size();
    levels.reset (new FilterLevel[(size_t) count]);
    levelFfts.reset (new FftSpec[(size_t) count]);
    for (int l = 0; l < count; ++l)
    {
        const PartitionLevel& shape = scheme.levels[(size_t) l];
        levels[l].inputSpectra.create ((unsigned long) detail::checkedProduct ((size_t) numInputs, (size_t) shape.partitions),
                                       (unsigned long) shape.size);
        if (l > 0)
            levels[l].accumulators.create ((unsigned long) numOutputs, (unsigned long) shape.size);
        levelFfts[l].create (2 * shape.size, 0);
    }
    output.create ((unsigned long) numOutputs, (unsigned long) scheme.outputSegments(), (unsigned long) halfSize,
                   (unsigned long) std::max (1, samplesPerBlock.load()));
    boundaryCount = 0;
}

bool Filter::alignAndStoreDFTs (float gain)
{
    irLength = (int) irMatrix.align();
    if (irMatrix.cells == nullptr)
        irMatrix.create (numOutputs, numInputs, (unsigned long) irLength, (unsigned long) fftSize);
    // The partitioning is chosen for Multi's full matrix of products; One-to-One, which needs
    // only the diagonal, then does less work than planned, never more.
    const PartitionScheme chosen = PartitionScheme::choose (halfSize, (std::uint64_t) std::max (irLength, 1),
                                                            numInputs * numOutputs, numInputs + numOutputs);
    const bool changed = chosen != scheme;
    if (changed)
    {
        scheme = chosen;
        rebuildProcessingState();
    }
    irMatrix.processLevels (scheme, levelFfts.get(), gain);
    resetFilterChangeCountdown();
    return changed;
}

void Filter::destroy()
{
    output.destroy();
    fft.destroy();
    levels.reset();
    levelFfts.reset();
}

unsigned long Filter::loadFromFile (const juce::String& path, int inputs, int outputs)
{
    juce::String why;
    MatrixReader::Options options;
    options.layout = mode.load() == MatrixMode::multi ? MatrixReader::Layout::multi : MatrixReader::Layout::oneToOne;
    options.inputs = inputs;
    options.outputs = outputs;
    // Responses at another rate are converted to the rate the engine plays at (0: not known yet).
    options.targetRate = sampleRate;
    if (convolver != nullptr)
        convolver->applyRatePolicy (options);
    const unsigned long length = irMatrix.loadFromFile (path, options, &why);
    filePath = length != 0 ? path : juce::String();
    if (length == 0)
        log ("Cannot load matrix file " + path + ": " + why);
    return length;
}

bool Filter::isEqual (const PropertiesBase& properties) const
{
    return properties.samplesPerBlock() == samplesPerBlock.load()
           && properties.engineInputs() == numInputs
           && properties.engineOutputs() == numOutputs
           && properties.engineFftSize() == fftSize;
}

void Filter::resetFilterChangeCountdown() noexcept
{
    changeCountdown = scheme.warmingBoundaries();
}

void Filter::log (const juce::String& line) const
{
    if (logger != nullptr)
        logLine (logger.get(), line);
}
} // namespace PM
