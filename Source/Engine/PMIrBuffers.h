#pragma once

// Impulse responses in the engine's form: each cell keeps its samples and the spectra of its
// uniform partitions; the matrix owns rows (outputs) x columns (inputs) cells. Everything here
// runs on the message thread, on the filter that is not playing; the audio thread and the
// workers only read the spectra of the playing filter's matrix.

#include "PMFftSpec.h"
#include "PMTypes.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace PM
{
class SoundFile;

/** One size of partition in a filter's partitioning. Level 0 holds partitions of N/2 and is
    computed at every partition boundary; a later level of size M is computed over M / (N/2)
    boundaries (its slices) and its results land in the output ring ahead of when they are
    heard, which is why it may only start far enough into the response. */
struct PartitionLevel
{
    int size = 0;        // M: samples per partition, a multiple of N/2
    int start = 0;       // first response sample the level covers
    int partitions = 0;  // P
    int slices = 1;      // M / (N/2): boundaries one cycle of the level is spread over
    /** Output-ring segment, counted from the current one at the boundary of the cycle's last
        slice, where the cycle's M output samples begin. */
    int firstSegment = 0;

    /** Slices over which the input windows of a cycle are transformed (the first half). */
    int transformSlices() const noexcept { return slices > 2 ? slices / 2 : 1; }
    /** The slice in which output o completes its sum, transforms it back and adds it to the
        output ring: spread over the slices after the input transforms, so that the inverse
        transforms of many outputs do not all fall on one boundary. */
    int finishingSlice (int o) const noexcept { return transformSlices() + o % (slices - transformSlices()); }
};

/** How a filter cuts its impulse responses: uniform partitions of N/2 for the first samples
    (they set the latency of N/2), then growing partitions for the rest of a long response, so
    that the products per sample grow with the logarithm of the length rather than linearly.
    The partitioning is a pure function of N/2, the response length and the matrix shape. */
class PartitionScheme
{
public:
    static constexpr int maxPartitionSize = 32768;

    int halfSize = 0;
    std::vector<PartitionLevel> levels;

    /** Partitions of N/2 only: ceil(length / (N/2)) of them (at least one). */
    static PartitionScheme uniform (int halfSize, std::uint64_t length);
    /** Partitions of growing sizes given as multiples of N/2 ({} = uniform), each level
        starting as early as its deadline allows. */
    static PartitionScheme withSizes (int halfSize, std::uint64_t length, const std::vector<int>& sizes);
    /** The partitioning with the least estimated work per sample for a matrix of products
        products (inputs x outputs, or outputs in One-to-One) and channels forward plus inverse
        transforms per boundary. */
    static PartitionScheme choose (int halfSize, std::uint64_t length, int products, int transforms);

    /** Estimated work per partition boundary, in complex multiply-adds. */
    double cost (int products, int transforms) const;
    int totalPartitions() const;
    int largestSize() const;
    /** Segments of N/2 the output ring needs: the current one and the farthest future any level
        adds into. */
    int outputSegments() const;
    /** Boundaries a filter must run before everything it plays was computed from its own
        matrix and input (nothing left from earlier). */
    int warmingBoundaries() const;
    juce::String describe() const;
    bool operator== (const PartitionScheme& other) const;
    bool operator!= (const PartitionScheme& other) const { return ! (*this == other); }
};

class IrSpectrum
{
public:
    int row = 0;
    int column = 0;
    juce::File file;
    ArrayOf<float> timeData;
    ArrayOfComplexVectors spectra;
    int partitions = 1;
    std::uint64_t partitionLength = 0;
    bool loaded = false;
    /** Spectra of the larger partitions (levels 1 .. of a filter's partitioning, see
        processLevels); spectra above then holds level 0, the partitions of N/2. */
    std::unique_ptr<ArrayOfComplexVectors[]> levelSpectra;
    int levelCount = 0;

    IrSpectrum (int r, int c) : row (r), column (c) {}
    ~IrSpectrum() = default;
    IrSpectrum (const IrSpectrum&) = delete;

    void destroy();
    /** The first info.frames samples of the file's block (a mono file: its whole channel). */
    void set (SoundFile& soundFile);
    void set (ArrayOf<float>& samples);
    void set (const float* samples, unsigned long n);
    /** Copies samples and file; spectra and partitioning are not copied. */
    void set (const IrSpectrum& other);
    IrSpectrum& operator= (const IrSpectrum& other) { set (other); return *this; }
    void makeDelta (unsigned long n, unsigned long position);
    void makeZero (unsigned long n);
    void setFilePath (const juce::String& p) { file = juce::File (p); }
    void setFilePath (const juce::File& f) { file = f; }

    /** Partition rule and zeroed spectra, no transform. */
    void alloc (int fftSize, int length);
    /** Cuts the samples into partitions of N/2 (scaled by gain) and transforms each. */
    void process (int length, FftSpec& fftSpec, float gain);
    void resize (FftSpec& fftSpec, float gain) { process (0, fftSpec, gain); }
    /** Cuts the samples by a partitioning: level 0 into spectra (N/2 each, transformed with
        ffts[0] of size N), level l into levelSpectra[l - 1] (M each, ffts[l] of size 2M).
        scratch holds at least twice the largest partition. */
    void processLevels (const PartitionScheme& scheme, FftSpec* ffts, float gain, float* scratch);
    /** Partition k of a level: spectra for level 0, levelSpectra above. Unchecked. */
    const ComplexVector& levelPartition (int level, int k) const noexcept
    {
        return level == 0 ? spectra.vectors[k] : levelSpectra[level - 1].vectors[k];
    }
    void clear();

    /** P = ceil(L / (N/2)) partitions of N/2 samples for L > 0; L = 0 keeps the partitioning. */
    void applyPartitionRule (std::uint64_t length, std::uint64_t fftSize);
};

class SquareArrayOfIrSpectrum
{
public:
    IrSpectrum** cells = nullptr;
    int rows = 0;
    int cols = 0;
    float minValue = 0.0f;
    float maxValue = 0.0f;
    float gain = 1.0f;

    SquareArrayOfIrSpectrum() = default;
    ~SquareArrayOfIrSpectrum() { destroy(); }
    SquareArrayOfIrSpectrum (const SquareArrayOfIrSpectrum&) = delete;

    void create (int numRows, int numCols, unsigned long length, unsigned long fftSize);
    void destroy();
    /** Pads every cell to the longest impulse response; returns that length (0: all empty). */
    std::uint64_t align();
    void process (int length, FftSpec& fftSpec, float processGain);
    /** Every cell by a partitioning (IrSpectrum::processLevels), with the gain stored. */
    void processLevels (const PartitionScheme& scheme, FftSpec* ffts, float processGain);
    void resize (FftSpec& fftSpec);
    void clear();
    /** Hands rows, cols, extremes, gain and cells to target (whose old cells are deleted). */
    void move (SquareArrayOfIrSpectrum& target);
    /** Copies the samples and files of the overlapping cells; length receives cell (0,0)'s length. */
    void copyTimeDomainDataTo (SquareArrayOfIrSpectrum& target, unsigned long* length);
    void findMaxMin();
    float absMax() const;
    float absMin() const;
    bool isFilled() const;

    IrSpectrum* cell (int r, int c) const { return cells[r * cols + c]; }
    int cellCount() const { return rows * cols; }
    /** Samples per cell after align(): the length of cell (0, 0), 0 without cells. */
    std::uint64_t length() const { return cells != nullptr ? cells[0]->timeData.length : 0; }
    int partitionCount() const { return cells != nullptr ? cells[0]->partitions : 0; }

    /** Reads a whole matrix file (Multi, or One-to-One in its one- or multichannel form) into
        the time data of the cells. Negative inputs/outputs mean the matrix's cols/rows.
        Returns the IR length written, or 0 with the reason in *error (the matrix is then
        unchanged unless a cell write itself failed). */
    unsigned long loadFromFile (const juce::String& path, bool multi, int inputs, int outputs,
                                juce::String* error = nullptr);

    /** Developer dump of the matrix (time or frequency domain, all rows or one) as a Matlab
        script (defined with the diagnostics). */
    bool dumpToFile (const char* name, const char* var, bool dft, int row, bool split) const;
};
} // namespace PM
