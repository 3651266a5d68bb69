/*
 * Turns impulse responses into the frequency-domain partitions a convolver uses, both for one cell
 * and for a whole output-by-input matrix of cells. An IrSpectrum first receives samples through
 * set, makeDelta or makeZero, which size timeData and mark the cell loaded. process or
 * processLevels then slices timeData into partitions, applies the gain and forward-transforms each
 * slice into spectra and, for schemes with several levels, into levelSpectra.
 * SquareArrayOfIrSpectrum owns a row-major array of cell pointers and creates and frees the cells
 * together. It pads the cells to one length with align and runs each per-cell step over all cells,
 * recording the gain used.
 */
#include "PMIrSpectrum.h"

#include "Files/PMSoundFile.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace PM
{
// Frees the samples and both spectrum sets and marks the cell unloaded. partitions and
// partitionLength keep their values, so a later process with length 0 reuses them.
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
    // A negative frame count from the file counts as 0, and the copy never reads past the samples
    // block. For example, frames 48000 with a block of 44100 copies 44100.
    const auto frames = (std::uint64_t) std::max<std::int64_t> (soundFile.info.frames, 0);
    const std::uint64_t n = std::min (frames, soundFile.samples.length);
    set (soundFile.samples.data, (unsigned long) n);
    // The pointer overload leaves file untouched, so the path is set here.
    file = soundFile.path;
}

void IrSpectrum::set (ArrayOf<float>& samples)
{
    set (samples.data, (unsigned long) samples.length);
}

void IrSpectrum::set (const float* samples, unsigned long n)
{
    // With a null source or n of 0, only the size changes, and the cell still counts as loaded.
    timeData.create (n);
    if (n > 0 && samples != nullptr)
        Dsp::copy (samples, timeData.data, n);
    loaded = true;
}

void IrSpectrum::set (const IrSpectrum& other)
{
    // Copying from itself would resize timeData before reading from it.
    if (&other == this)
        return;
    set (other.timeData.data, (unsigned long) other.timeData.length);
    file = other.file;
}

void IrSpectrum::makeDelta (unsigned long n, unsigned long position)
{
    // A position at or beyond n leaves n samples with no unit sample set.
    timeData.create (n);
    if (position < n)
        timeData.data[position] = 1.0f;
    loaded = true;
}

void IrSpectrum::makeZero (unsigned long n)
{
    timeData.create (n);
    loaded = true;
}

// Example: length 1000 with fftSize 512 gives h 256 and partitions ceil(1000 / 256) = 4. An
// fftSize below 2 gives h 0, partitionLength 0 and one partition.
void IrSpectrum::applyPartitionRule (std::uint64_t length, std::uint64_t fftSize)
{
    // Length 0 keeps the previous partitioning; resize relies on this to re-transform with a new
    // FFT size without knowing the length.
    if (length == 0)
        return;
    const std::uint64_t h = fftSize / 2;
    partitionLength = h;
    partitions = h > 0 ? (int) ((length + h - 1) / h) : 1;
}

// Negative arguments are clamped to 0. fftSize 512 and length 1000 create 4 spectra vectors sized
// 256, none transformed.
void IrSpectrum::alloc (int fftSize, int length)
{
    applyPartitionRule ((std::uint64_t) std::max (length, 0), (std::uint64_t) std::max (fftSize, 0));
    spectra.create ((unsigned long) partitions, (unsigned long) (std::max (fftSize, 0) / 2));
}

// Spectra are always recreated and any level spectra dropped. Then, for a loaded cell with an FFT
// setup, partition i takes up to step samples from i * partitionLength, zero-padded to n and
// scaled by the gain, and transforms them into spectra[i].
void IrSpectrum::process (int length, FftSpec& fftSpec, float processGain)
{
    const std::uint64_t n = (std::uint64_t) std::max (fftSpec.size, 0);
    const std::uint64_t h = n / 2;
    applyPartitionRule ((std::uint64_t) std::max (length, 0), n);
    spectra.create ((unsigned long) partitions, (unsigned long) h);
    levelSpectra.reset();
    levelCount = 0;
    // An unloaded cell or a missing setup still leaves spectra sized for this FFT, just not
    // transformed.
    if (! loaded || fftSpec.setup == nullptr || h == 0)
        return;

    std::vector<float> scratch (n);
    // A partitioning kept from another FFT size must not copy more than half this one.
    const std::uint64_t step = std::min (partitionLength, h);
    for (int i = 0; i < partitions; ++i)
    {
        // Zeroing on every pass makes the second half of the FFT input padding, and keeps a tail
        // partition past the samples all zero.
        std::fill (scratch.begin(), scratch.end(), 0.0f);
        const std::uint64_t start = (std::uint64_t) i * partitionLength;
        // A partition that starts past the samples transforms zeros only.
        if (start < timeData.length)
        {
            const std::uint64_t count = std::min (step, timeData.length - start);
            // A gain of exactly 1 copies without multiplying.
            if (processGain == 1.0f)
                Dsp::copy (timeData.data + start, scratch.data(), count);
            else
                Dsp::scale (timeData.data + start, processGain, scratch.data(), count);
        }
        Dsp::fftForwardFromReal (fftSpec.setup, scratch.data(), spectra[(std::size_t) i].split());
    }
}

// Level 0 goes into spectra and sets partitions; levels 1 and up go into a newly allocated
// levelSpectra of count - 1 entries. Partition k of level l takes level.size samples from
// level.start + k * size, zero-padded to 2 * size in scratch, scaled by the gain and transformed
// with ffts[l]. A one-level scheme leaves levelSpectra null.
void IrSpectrum::processLevels (const PartitionScheme& scheme, FftSpec* ffts, float processGain, float* scratch)
{
    const int count = (int) scheme.levels.size();
    levelSpectra.reset (count > 1 ? new ArrayOfComplexVectors[(size_t) count - 1] : nullptr);
    levelCount = count - 1;
    // partitionLength takes the scheme's halfSize, so a later process with length 0 partitions by
    // that.
    partitionLength = (std::uint64_t) scheme.halfSize;
    for (int l = 0; l < count; ++l)
    {
        const PartitionLevel& level = scheme.levels[(size_t) l];
        const auto m = (std::uint64_t) level.size;
        ArrayOfComplexVectors& target = l == 0 ? spectra : levelSpectra[l - 1];
        target.create ((unsigned long) level.partitions, (unsigned long) m);
        if (l == 0)
            partitions = level.partitions;
        // The target is still created at its size for an unloaded cell or a level without a setup;
        // only the transform is skipped.
        if (! loaded || ffts[l].setup == nullptr)
            continue;
        for (int k = 0; k < level.partitions; ++k)
        {
            // scratch needs 2 * m floats; the matrix sizes it from the scheme's largest level.
            Dsp::clear (scratch, 2 * m);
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

// Sizes, partitioning and the loaded flag stay. Only the contents of the samples and of every
// spectrum level are cleared.
void IrSpectrum::clear()
{
    Dsp::clear (timeData.data, timeData.length);
    spectra.clear();
    for (int l = 0; l < levelCount; ++l)
        levelSpectra[l].clear();
}

// ---------------------------------------------------------------------------------------------
void SquareArrayOfIrSpectrum::create (int numRows, int numCols, unsigned long length, unsigned long fftSize)
{
    // Old cells are freed first, so a non-positive count leaves an empty matrix.
    destroy();
    if (numRows <= 0 || numCols <= 0)
        return;
    const std::size_t count = detail::checkedProduct ((std::size_t) numRows, (std::size_t) numCols);
    // The trailing () sets every pointer to null, so destroy after a partial fill deletes only the
    // cells made.
    cells = new IrSpectrum*[count]();
    // rows and cols are set before the cells are built, so destroy in the catch walks the whole
    // array.
    rows = numRows;
    cols = numCols;
    try
    {
        for (int r = 0; r < numRows; ++r)
            for (int c = 0; c < numCols; ++c)
            {
                auto* cell = new IrSpectrum (r, c);
                cells[r * numCols + c] = cell;
                // Each cell starts with spectra sized for fftSize and length, but with no samples
                // and not loaded.
                cell->alloc ((int) fftSize, (int) length);
            }
    }
    catch (...)
    {
        // A failure frees every cell built so far and rethrows, leaving the matrix empty.
        destroy();
        throw;
    }
    gain = 1.0f;
}

// minValue, maxValue and gain are left as they are.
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

// Example: with cells of 1000 and 600 samples, the second gets a new 1000-sample buffer with its
// 600 samples copied to the start.
std::uint64_t SquareArrayOfIrSpectrum::align()
{
    std::uint64_t longest = 0;
    for (int i = 0; i < cellCount(); ++i)
        longest = std::max (longest, cells[i]->timeData.length);
    if (longest == 0)
        return 0;
    for (int i = 0; i < cellCount(); ++i)
    {
        IrSpectrum& c = *cells[i];
        if (c.timeData.length < longest)
        {
            ArrayOf<float> padded (longest);
            Dsp::copy (c.timeData.data, padded.data, c.timeData.length);
            // Swapping buffer and length puts the old buffer into padded, which goes out of scope
            // at the end of the block.
            std::swap (c.timeData.data, padded.data);
            std::swap (c.timeData.length, padded.length);
            // The cell's cached extremes are reset to 0 rather than recomputed.
            c.timeData.maxValue = 0.0f;
            c.timeData.minValue = 0.0f;
        }
    }
    return longest;
}

void SquareArrayOfIrSpectrum::process (int length, FftSpec& fftSpec, float processGain)
{
    // The gain is stored so resize can re-transform with it later.
    gain = processGain;
    for (int i = 0; i < cellCount(); ++i)
        cells[i]->process (length, fftSpec, processGain);
}

void SquareArrayOfIrSpectrum::processLevels (const PartitionScheme& scheme, FftSpec* ffts, float processGain)
{
    gain = processGain;
    // One scratch buffer of twice the largest partition, at least 2 floats, serves all cells in
    // turn.
    std::vector<float> scratch (2 * (std::size_t) std::max (scheme.largestSize(), 1));
    for (int i = 0; i < cellCount(); ++i)
        cells[i]->processLevels (scheme, ffts, processGain, scratch.data());
}

// Length 0 lets each cell keep its partitioning while the spectra are rebuilt for the new FFT
// size.
void SquareArrayOfIrSpectrum::resize (FftSpec& fftSpec)
{
    for (int i = 0; i < cellCount(); ++i)
        cells[i]->process (0, fftSpec, gain);
}

void SquareArrayOfIrSpectrum::clear()
{
    for (int i = 0; i < cellCount(); ++i)
        cells[i]->clear();
}

// target frees its own cells and takes this cell array, so the two never own the same cells. This
// matrix is left empty with its extremes and gain unchanged.
void SquareArrayOfIrSpectrum::move (SquareArrayOfIrSpectrum& target)
{
    if (&target == this)
        return;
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

// Only cells inside both shapes are copied; for example, 2x4 into 3x2 copies a 2x2 block. The
// target's spectra are not touched, and length reports this matrix's cell (0, 0), not the
// target's.
void SquareArrayOfIrSpectrum::copyTimeDomainDataTo (SquareArrayOfIrSpectrum& target, unsigned long* length)
{
    if (&target == this)
        return;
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

// Starting from ±1e12 lets any sample replace the extremes. With no non-empty cell they stay at
// 1e12 and -1e12.
void SquareArrayOfIrSpectrum::findMaxMin()
{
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

// Example: max 0.5 and min -0.8 give 0.8 here and 0.5 from absMin.
float SquareArrayOfIrSpectrum::absMax() const
{
    return std::max (std::fabs (maxValue), std::fabs (minValue));
}

float SquareArrayOfIrSpectrum::absMin() const
{
    return std::min (std::fabs (maxValue), std::fabs (minValue));
}

// A matrix without cells counts as filled.
bool SquareArrayOfIrSpectrum::isFilled() const
{
    for (int i = 0; i < cellCount(); ++i)
        if (! cells[i]->loaded)
            return false;
    return true;
}
} // namespace PM
