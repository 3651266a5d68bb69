/*
 * Builds the partitionings a filter may cut its impulse responses by, picks the one with the least
 * estimated work, and turns response samples into partition spectra. PartitionScheme::withSizes
 * lays out the levels, cost scores a scheme, and choose searches chains of growing sizes for the
 * cheapest. IrSpectrum holds one cell's samples and spectra, and SquareArrayOfIrSpectrum owns a
 * rows x cols grid of such cells. The matrix loads a file into the cells' time data and pads them
 * to one length with align. It then transforms every cell with process (uniform) or processLevels
 * (a scheme).
 */
#include "PMIrBuffers.h"

#include "Files/PMSoundFile.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace PM
{
// ---------------------------------------------------------------------------------------------
namespace
{
// Rounds v up to the next multiple of step, which must be positive: roundUp (1536, 256) = 1536 and
// roundUp (1537, 256) = 1792.
std::int64_t roundUp (std::int64_t v, std::int64_t step)
{
    return (v + step - 1) / step * step;
}

// Relative cost of one real FFT of n samples (with its packing) against one complex
// multiply-add, measured on this engine's vector layer: about 0.5 n log2 n.
double fftCost (std::int64_t n)
{
    // For n = 8 this gives 0.5 * 8 * 3 = 12.
    return 0.5 * double (n) * std::log2 (double (n));
}

// Bookkeeping per level and boundary (dispatch, cache misses on a new set of buffers).
constexpr double levelOverhead = 2000.0;
} // namespace

PartitionScheme PartitionScheme::uniform (int h, std::uint64_t length)
{
    return withSizes (h, length, {});
}

PartitionScheme PartitionScheme::withSizes (int h, std::uint64_t length, const std::vector<int>& sizes)
{
    PartitionScheme s;
    s.halfSize = h;
    // Fields in order size, start, partitions, slices, firstSegment. Level 0 starts with no
    // partitions; they are set once the next level's start is known, or by the last-level step
    // below.
    s.levels.push_back ({ h, 0, 0, 1, 0 });
    const auto total = (std::int64_t) length;
    for (const int multiple : sizes)
    {
        const std::int64_t m = (std::int64_t) h * multiple;
        PartitionLevel& previous = s.levels.back();
        // Sizes must grow strictly: the first multiple not larger than the previous level ends the
        // chain, and every later size is ignored.
        if (m <= previous.size)
            break;
        // The level's results for a block of M input samples are needed from S - M + N/2 samples
        // after the block is complete; computing them takes the M / (N/2) boundaries that follow.
        const std::int64_t earliest = 2 * m - 2 * (std::int64_t) h;
        const std::int64_t need = std::max<std::int64_t> (earliest - previous.start, previous.size);
        const std::int64_t start = previous.start + roundUp (need, previous.size);
        // A level that would begin at or past the end of the response is not added. The previous
        // level becomes the last and takes the rest.
        if (start >= total)
            break;
        previous.partitions = (int) ((start - previous.start) / previous.size);
        PartitionLevel next;
        next.size = (int) m;
        next.start = (int) start;
        next.slices = multiple;
        next.firstSegment = (int) (start / h) - 2 * multiple + 2;
        s.levels.push_back (next);
    }
    PartitionLevel& last = s.levels.back();
    // The last level covers the remainder, with at least one partition even for an empty response.
    // With total 10000, start 1536 and size 1024, the rest is 8464, which gives 9 partitions.
    const std::int64_t rest = std::max<std::int64_t> (total - last.start, 0);
    last.partitions = (int) std::max<std::int64_t> (1, (rest + last.size - 1) / last.size);
    return s;
}

// Per level, the transforms of size 2M and the P x M multiply-adds of every product are spread
// over its slices boundaries. A fixed overhead is added for each level, so an extra level must
// save more than 2000 to pay off.
double PartitionScheme::cost (int products, int transforms) const
{
    double c = 0.0;
    for (const auto& l : levels)
        c += (transforms * fftCost (2 * (std::int64_t) l.size) + double (products) * l.partitions * l.size) / l.slices
             + levelOverhead;
    return c;
}

PartitionScheme PartitionScheme::choose (int h, std::uint64_t length, int products, int transforms)
{
    PartitionScheme best = uniform (h, length);
    double bestCost = best.cost (products, transforms);
    std::vector<int> sizes;
    // Every chain of sizes growing 2, 4, 8 or 16 times per level, up to the largest partition.
    std::function<void (int)> explore = [&] (int multiple)
    {
        for (int step = 2; step <= 16; step *= 2)
        {
            const std::int64_t next = (std::int64_t) multiple * step;
            if (next * h > maxPartitionSize)
                break;
            sizes.push_back ((int) next);
            const PartitionScheme candidate = withSizes (h, length, sizes);
            const double c = candidate.cost (products, transforms);
            if (c < bestCost)
            {
                best = candidate;
                bestCost = c;
            }
            // When withSizes dropped a size, every longer chain built on it gives the same scheme,
            // so the search does not go deeper.
            if ((int) candidate.levels.size() == (int) sizes.size() + 1)  // not cut short by the length
                explore ((int) next);
            sizes.pop_back();
        }
    };
    // Without a positive half size only the uniform scheme is returned.
    if (h > 0)
        explore (1);
    return best;
}

int PartitionScheme::totalPartitions() const
{
    int n = 0;
    for (const auto& l : levels)
        n += l.partitions;
    return n;
}

int PartitionScheme::largestSize() const
{
    return levels.empty() ? 0 : levels.back().size;
}

int PartitionScheme::outputSegments() const
{
    // An output that finishes its cycle f slices early adds f segments further ahead.
    int n = 1;
    for (size_t l = 1; l < levels.size(); ++l)
    {
        const auto& v = levels[l];
        // For slices 4 and firstSegment 0, transformSlices is 2, so this level reaches segment 0 +
        // 8 - 1 - 2 = 5 and the ring needs 6 segments.
        n = std::max (n, v.firstSegment + 2 * v.slices - 1 - v.transformSlices());
    }
    return n;
}

int PartitionScheme::warmingBoundaries() const
{
    if (levels.empty())
        return 1;
    // The count is the largest of three spans, plus one: the ring's future segments, the reach of
    // level 0's partitions, and for each larger level its partitions' span in boundaries after its
    // start.
    int delta = std::max (outputSegments() - 1, levels[0].partitions - 1);
    for (size_t l = 1; l < levels.size(); ++l)
    {
        const auto& v = levels[l];
        delta = std::max (delta, (v.partitions - 2) * v.slices + v.start / halfSize + 1);
    }
    return delta + 1;
}

juce::String PartitionScheme::describe() const
{
    juce::StringArray parts;
    for (const auto& l : levels)
        parts.add (juce::String (l.partitions) + " x " + juce::String (l.size));
    return parts.joinIntoString (", ");
}

bool PartitionScheme::operator== (const PartitionScheme& o) const
{
    // Only halfSize and each level's size, start and partitions are compared; slices and
    // firstSegment are not.
    if (halfSize != o.halfSize || levels.size() != o.levels.size())
        return false;
    for (size_t l = 0; l < levels.size(); ++l)
        if (levels[l].size != o.levels[l].size || levels[l].start != o.levels[l].start
            || levels[l].partitions != o.levels[l].partitions)
            return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
void IrSpectrum::destroy()
{
    spectra.destroy();
    levelSpectra.reset();
    levelCount = 0;
    timeData.destroy();
    loaded = false;
}

void IrSpectrum::set (SoundFile& soundFile)
{
    // A negative frame count counts as zero, and the copy never exceeds the samples actually held.
    const auto frames = (std::uint64_t) std::max<std::int64_t> (soundFile.info.frames, 0);
    const std::uint64_t n = std::min (frames, soundFile.samples.length);
    set (soundFile.samples.data, (unsigned long) n);
    file = soundFile.path;
}

void IrSpectrum::set (ArrayOf<float>& samples)
{
    set (samples.data, (unsigned long) samples.length);
}

void IrSpectrum::set (const float* samples, unsigned long n)
{
    timeData.create (n);
    // Without samples nothing is copied, yet the cell is still marked loaded.
    if (n > 0 && samples != nullptr)
        Dsp::copy (samples, timeData.data, n);
    loaded = true;
}

void IrSpectrum::set (const IrSpectrum& other)
{
    // Guards against copying a cell from itself, which would recreate timeData from its own
    // buffer.
    if (&other == this)
        return;
    set (other.timeData.data, (unsigned long) other.timeData.length);
    file = other.file;
}

void IrSpectrum::makeDelta (unsigned long n, unsigned long position)
{
    timeData.create (n);
    // A position at or past n writes no impulse.
    if (position < n)
        timeData.data[position] = 1.0f;
    loaded = true;
}

void IrSpectrum::makeZero (unsigned long n)
{
    timeData.create (n);
    loaded = true;
}

void IrSpectrum::applyPartitionRule (std::uint64_t length, std::uint64_t fftSize)
{
    // A length of 0 keeps the current partitioning. resize relies on this to re-transform the same
    // partitions at a new FFT size.
    if (length == 0)
        return;
    const std::uint64_t h = fftSize / 2;
    partitionLength = h;
    // Example: length 1000 and fftSize 512 give h = 256 and 4 partitions. A zero FFT size leaves
    // one partition.
    partitions = h > 0 ? (int) ((length + h - 1) / h) : 1;
}

void IrSpectrum::alloc (int fftSize, int length)
{
    applyPartitionRule ((std::uint64_t) std::max (length, 0), (std::uint64_t) std::max (fftSize, 0));
    spectra.create ((unsigned long) partitions, (unsigned long) (std::max (fftSize, 0) / 2));
}

void IrSpectrum::process (int length, FftSpec& fftSpec, float processGain)
{
    const std::uint64_t n = (std::uint64_t) std::max (fftSpec.size, 0);
    const std::uint64_t h = n / 2;
    applyPartitionRule ((std::uint64_t) std::max (length, 0), n);
    spectra.create ((unsigned long) partitions, (unsigned long) h);
    levelSpectra.reset();
    levelCount = 0;
    // The spectra are still allocated here, so an unloaded cell or a missing FFT setup leaves
    // zeroed spectra of the right shape.
    if (! loaded || fftSpec.setup == nullptr || h == 0)
        return;

    std::vector<float> scratch (n);
    // A partitioning kept from another FFT size must not copy more than half this one.
    const std::uint64_t step = std::min (partitionLength, h);
    for (int i = 0; i < partitions; ++i)
    {
        // Clearing each time keeps the upper half zero, so each partition is zero-padded to the
        // full transform size.
        std::fill (scratch.begin(), scratch.end(), 0.0f);
        const std::uint64_t start = (std::uint64_t) i * partitionLength;
        if (start < timeData.length)
        {
            const std::uint64_t count = std::min (step, timeData.length - start);
            if (processGain == 1.0f)
                Dsp::copy (timeData.data + start, scratch.data(), count);
            else
                Dsp::scale (timeData.data + start, processGain, scratch.data(), count);
        }
        Dsp::fftForwardFromReal (fftSpec.setup, scratch.data(), spectra[(std::size_t) i].split());
    }
}

void IrSpectrum::processLevels (const PartitionScheme& scheme, FftSpec* ffts, float processGain, float* scratch)
{
    const int count = (int) scheme.levels.size();
    // Level 0 goes into spectra, so only count - 1 arrays are allocated; a one-level scheme leaves
    // levelSpectra null.
    levelSpectra.reset (count > 1 ? new ArrayOfComplexVectors[(size_t) count - 1] : nullptr);
    levelCount = count - 1;
    partitionLength = (std::uint64_t) scheme.halfSize;
    for (int l = 0; l < count; ++l)
    {
        const PartitionLevel& level = scheme.levels[(size_t) l];
        const auto m = (std::uint64_t) level.size;
        ArrayOfComplexVectors& target = l == 0 ? spectra : levelSpectra[l - 1];
        target.create ((unsigned long) level.partitions, (unsigned long) m);
        if (l == 0)
            partitions = level.partitions;
        // The target is created before this check, so a skipped level still has zeroed spectra of
        // the scheme's shape.
        if (! loaded || ffts[l].setup == nullptr)
            continue;
        for (int k = 0; k < level.partitions; ++k)
        {
            // The caller's scratch must hold 2M floats for the largest level; the matrix allocates
            // twice largestSize, at least 2.
            Dsp::clear (scratch, 2 * m);
            // Example: a level starting at 1536 with M = 1024 reads partition 2 from sample 3584.
            const std::uint64_t from = (std::uint64_t) level.start + (std::uint64_t) k * m;
            if (from < timeData.length)
            {
                const std::uint64_t n = std::min (m, timeData.length - from);
                if (processGain == 1.0f)
                    Dsp::copy (timeData.data + from, scratch, n);
                else
                    Dsp::scale (timeData.data + from, processGain, scratch, n);
            }
            Dsp::fftForwardFromReal (ffts[l].setup, scratch, target[(std::size_t) k].split());
        }
    }
}

void IrSpectrum::clear()
{
    // Zeroes samples and spectra in place, keeping every buffer and the partitioning.
    Dsp::clear (timeData.data, timeData.length);
    spectra.clear();
    for (int l = 0; l < levelCount; ++l)
        levelSpectra[l].clear();
}

// ---------------------------------------------------------------------------------------------
void SquareArrayOfIrSpectrum::create (int numRows, int numCols, unsigned long length, unsigned long fftSize)
{
    // Any old cells are released first; non-positive dimensions leave an empty matrix.
    destroy();
    if (numRows <= 0 || numCols <= 0)
        return;
    const std::size_t count = detail::checkedProduct ((std::size_t) numRows, (std::size_t) numCols);
    // The cell pointers start null, so destroy in the catch below can delete a partly built grid,
    // since deleting null does nothing.
    cells = new IrSpectrum*[count]();
    rows = numRows;
    cols = numCols;
    try
    {
        for (int r = 0; r < numRows; ++r)
            for (int c = 0; c < numCols; ++c)
            {
                auto* cell = new IrSpectrum (r, c);
                cells[r * numCols + c] = cell;
                cell->alloc ((int) fftSize, (int) length);
            }
    }
    catch (...)
    {
        destroy();
        throw;
    }
    // The gain is reset only when every cell was built.
    gain = 1.0f;
}

void SquareArrayOfIrSpectrum::destroy()
{
    if (cells != nullptr)
    {
        for (int i = 0; i < rows * cols; ++i)
            delete cells[i];
        delete[] cells;
    }
    cells = nullptr;
    rows = 0;
    cols = 0;
}

std::uint64_t SquareArrayOfIrSpectrum::align()
{
    std::uint64_t longest = 0;
    for (int i = 0; i < cellCount(); ++i)
        longest = std::max (longest, cells[i]->timeData.length);
    if (longest == 0)
        return 0;
    // A shorter cell is copied into a new buffer of the longest length. The swap leaves the old
    // buffer in padded, which is released at the end of the block. The cell's extremes are reset
    // to zero.
    for (int i = 0; i < cellCount(); ++i)
    {
        IrSpectrum& c = *cells[i];
        if (c.timeData.length < longest)
        {
            ArrayOf<float> padded (longest);
            Dsp::copy (c.timeData.data, padded.data, c.timeData.length);
            std::swap (c.timeData.data, padded.data);
            std::swap (c.timeData.length, padded.length);
            c.timeData.maxValue = 0.0f;
            c.timeData.minValue = 0.0f;
        }
    }
    return longest;
}

void SquareArrayOfIrSpectrum::process (int length, FftSpec& fftSpec, float processGain)
{
    gain = processGain;
    for (int i = 0; i < cellCount(); ++i)
        cells[i]->process (length, fftSpec, processGain);
}

void SquareArrayOfIrSpectrum::processLevels (const PartitionScheme& scheme, FftSpec* ffts, float processGain)
{
    gain = processGain;
    // One scratch buffer serves every cell in turn.
    std::vector<float> scratch (2 * (std::size_t) std::max (scheme.largestSize(), 1));
    for (int i = 0; i < cellCount(); ++i)
        cells[i]->processLevels (scheme, ffts, processGain, scratch.data());
}

void SquareArrayOfIrSpectrum::resize (FftSpec& fftSpec)
{
    // Re-transforms every cell with its kept partitioning and the stored gain.
    for (int i = 0; i < cellCount(); ++i)
        cells[i]->process (0, fftSpec, gain);
}

void SquareArrayOfIrSpectrum::clear()
{
    for (int i = 0; i < cellCount(); ++i)
        cells[i]->clear();
}

void SquareArrayOfIrSpectrum::move (SquareArrayOfIrSpectrum& target)
{
    if (&target == this)
        return;
    // The target's old cells are deleted first. This matrix is left empty, with its extremes and
    // gain unchanged.
    target.destroy();
    target.cells = cells;
    target.rows = rows;
    target.cols = cols;
    target.minValue = minValue;
    target.maxValue = maxValue;
    target.gain = gain;
    cells = nullptr;
    rows = 0;
    cols = 0;
}

void SquareArrayOfIrSpectrum::copyTimeDomainDataTo (SquareArrayOfIrSpectrum& target, unsigned long* length)
{
    if (&target == this)
        return;
    // Only cells that exist in both matrices are copied; spectra are not.
    const int r = std::min (rows, target.rows);
    const int c = std::min (cols, target.cols);
    for (int i = 0; i < r; ++i)
        for (int k = 0; k < c; ++k)
        {
            const IrSpectrum& src = *cell (i, k);
            IrSpectrum& dst = *target.cell (i, k);
            dst.set (src.timeData.data, (unsigned long) src.timeData.length);
            dst.file = src.file;
        }
    if (length != nullptr)
        *length = (unsigned long) (cells != nullptr ? cells[0]->timeData.length : 0);
    target.gain = gain;
}

void SquareArrayOfIrSpectrum::findMaxMin()
{
    // These bounds stay in place when every cell is empty, and absMax then reports 1e12.
    minValue = 1.0e12f;
    maxValue = -1.0e12f;
    for (int i = 0; i < cellCount(); ++i)
    {
        ArrayOf<float>& t = cells[i]->timeData;
        if (t.length == 0)
            continue;
        maxValue = std::max (maxValue, t.findMax());
        minValue = std::min (minValue, t.findMin());
    }
}

float SquareArrayOfIrSpectrum::absMax() const
{
    return std::max (std::fabs (maxValue), std::fabs (minValue));
}

float SquareArrayOfIrSpectrum::absMin() const
{
    return std::min (std::fabs (maxValue), std::fabs (minValue));
}

bool SquareArrayOfIrSpectrum::isFilled() const
{
    for (int i = 0; i < cellCount(); ++i)
        if (! cells[i]->loaded)
            return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
unsigned long SquareArrayOfIrSpectrum::loadFromFile (const juce::String& path, bool multi, int inputs, int outputs,
                                                     juce::String* error)
{
    auto fail = [error] (const juce::String& why) -> unsigned long
    {
        if (error != nullptr)
            *error = why;
        return 0;
    };

    // The requested shape must fit inside the matrix; cells outside it keep their data.
    const int numIn = inputs < 0 ? cols : inputs;
    const int numOut = outputs < 0 ? rows : outputs;
    if (numIn < 1 || numOut < 1 || numIn > cols || numOut > rows)
        return fail ("The matrix has " + juce::String (rows) + " x " + juce::String (cols)
                     + " cells; cannot load " + juce::String (numOut) + " outputs x " + juce::String (numIn) + " inputs.");

    SoundFile soundFile;
    if (soundFile.open (path, SFM_READ) == nullptr)
        return fail ("Cannot open " + path + ": " + juce::String::fromUTF8 (soundFile.errorText));

    const std::uint64_t frames = (std::uint64_t) soundFile.info.frames;
    const int channels = soundFile.info.channels;
    const int diagonal = std::min (numIn, numOut);
    std::uint64_t irLength = 0;
    // Multi: one channel per output holding numIn responses back to back. For example, 48000
    // frames and 2 inputs give 24000 samples each. Mono One-to-One splits its one channel the same
    // way; a multichannel One-to-One file gives each diagonal cell its whole channel.
    if (multi)
    {
        if (channels < numOut)
            return fail ("The file has " + juce::String (channels) + " channel(s); the Multi layout needs one per output ("
                         + juce::String (numOut) + ").");
        irLength = frames / (std::uint64_t) numIn;
    }
    else if (channels == 1)
    {
        irLength = frames / (std::uint64_t) numIn;
    }
    else
    {
        if (channels < diagonal)
            return fail ("The file has " + juce::String (channels) + " channels; the One-to-One layout needs "
                         + juce::String (diagonal) + ".");
        irLength = frames;
    }
    // Fewer frames than inputs fail here, before any sample is read or any cell changed.
    if (irLength == 0)
        return fail ("The file has " + juce::String ((juce::int64) frames) + " frame(s), too few for "
                     + juce::String (numIn) + " input(s).");

    juce::String problem;
    if (! soundFile.readAllChecked (problem))
        return fail (problem);
    try
    {
        minValue = 1.0e12f;
        maxValue = -1.0e12f;
        const juce::File source (juce::File::getCurrentWorkingDirectory().getChildFile (path));
        const auto stride = (std::size_t) channels;
        // Samples are interleaved: frame start of channel ch sits at start * channels + ch. A
        // cell's buffer is reallocated only when its length differs.
        auto writeCell = [&] (int r, int c, int channel, std::uint64_t start)
        {
            IrSpectrum& target = *cell (r, c);
            target.file = source;
            if (target.timeData.length != irLength)
                target.timeData.create ((unsigned long) irLength);
            Dsp::stridedCopy (soundFile.samples.data + start * stride + (std::size_t) channel, stride,
                              target.timeData.data, 1, (std::size_t) irLength);
            target.loaded = true;
            maxValue = std::max (maxValue, target.timeData.findMax());
            minValue = std::min (minValue, target.timeData.findMin());
        };

        if (multi)
        {
            for (int o = 0; o < numOut; ++o)
                for (int i = 0; i < numIn; ++i)
                    writeCell (o, i, o, (std::uint64_t) i * irLength);
        }
        else if (channels == 1)
        {
            for (int k = 0; k < diagonal; ++k)
                writeCell (k, k, 0, (std::uint64_t) k * irLength);
        }
        else
        {
            for (int k = 0; k < diagonal; ++k)
                writeCell (k, k, k, 0);
        }
    }
    catch (const std::bad_alloc&)
    {
        return fail ("Not enough memory to load " + path + ".");
    }
    return (unsigned long) irLength;
}
} // namespace PM
