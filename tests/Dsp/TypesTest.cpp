/*
 * Checks the container types that the DSP code uses: float arrays with cached extremes and
 * statistics, a flat row-by-column array, an index ring, thumbnail bins, and split real/imaginary
 * vectors and sets of them. Each test builds a container, writes through its data pointer or
 * indexer, then compares the whole buffer through the contents helper, so zeroing and layout are
 * checked element by element. The allocation test expects std::bad_alloc for sizes that cannot be
 * met, and expects the row array to be left empty afterwards.
 */
#include "Dsp/PMTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>

using namespace PM;

namespace
{
// Copies length elements starting at data into a std::vector, so a whole buffer compares in one
// EXPECT_EQ; a zero length gives an empty vector.
template <typename T>
std::vector<T> contents (const ArrayOf<T>& a)
{
    return std::vector<T> (a.data, a.data + a.length);
}
} // namespace

TEST (ArrayOf, SameSizeCreateKeepsBlockClearsDataKeepsExtremes)
{
    ArrayOf<float> a (8);
    for (int i = 0; i < 8; ++i)
        a[i] = float (i - 3);
    EXPECT_EQ (a.findMax(), 4.0f);
    EXPECT_EQ (a.findMin(), -3.0f);
    float* block = a.data;
    // Recreating at the same size reuses the block and zeroes it, but maxValue still holds 4 from
    // the earlier findMax. A different size (9) resets maxValue to 0.
    a.create (8);
    EXPECT_EQ (a.data, block);
    EXPECT_EQ (contents (a), std::vector<float> (8, 0.0f));
    EXPECT_EQ (a.maxValue, 4.0f);
    a.create (9);
    EXPECT_EQ (a.length, 9u);
    EXPECT_EQ (a.maxValue, 0.0f);
    EXPECT_EQ (contents (a), std::vector<float> (9, 0.0f));
}

TEST (ArrayOf, StatisticsAndExtremes)
{
    ArrayOf<float> a (3);
    a[0] = -3; a[1] = 1; a[2] = 2;
    EXPECT_EQ (a.findMax(), 2.0f);
    // findMax both returns the maximum and stores it in maxValue.
    EXPECT_EQ (a.maxValue, 2.0f);
    EXPECT_EQ (a.findMin(), -3.0f);
    a[0] = 1; a[1] = 2; a[2] = 3;
    EXPECT_FLOAT_EQ (a.mean(), 2.0f);
    // squareRms is the mean of the squares with no root: (1 + 4 + 9) / 3 = 14/3.
    EXPECT_FLOAT_EQ (a.squareRms(), 14.0f / 3.0f);
    ArrayOf<float> b (2);
    b[0] = 3; b[1] = 4;
    // rms of {3, 4} is sqrt((9 + 16) / 2) = sqrt(12.5); the free PMRms on the raw pointer must
    // agree.
    EXPECT_FLOAT_EQ (b.rms(), std::sqrt (12.5f));
    EXPECT_FLOAT_EQ (PMRms (b.data, 2), std::sqrt (12.5f));
    ArrayOf<float> z (4);
    // zeroCheck returns false for the freshly zeroed array and true for b, which holds non-zero
    // values.
    EXPECT_FALSE (zeroCheck (z.data, 4));
    EXPECT_TRUE (zeroCheck (b.data, 2));
}

TEST (ArrayOf, OverflowingSizesAreAllocationFailures)
{
    ArrayOf<float> a;
    // Half the unsigned long range of floats, and a 2^40 by 2^40 row array, are sizes that cannot
    // be allocated. Both must surface as std::bad_alloc, and the failed row array must keep a null
    // data pointer and zero rows.
    EXPECT_THROW (a.create (std::numeric_limits<unsigned long>::max() / 2), std::bad_alloc);
    ArrayOfArrays<float> aa;
    EXPECT_THROW (aa.create (1ul << 40, 1ul << 40), std::bad_alloc);
    EXPECT_EQ (aa.data, nullptr);
    EXPECT_EQ (aa.rows, 0u);
}

TEST (ArrayOfArrays, CreateZeroesRowsAndDestroyEmpties)
{
    ArrayOfArrays<float> a;
    a.create (2, 5);
    a.row (1)[4] = 7.0f;
    // Rows sit back to back in one block, so row 1, column 4 is flat index 1 * 5 + 4 = 9.
    EXPECT_EQ (a.data[9], 7.0f);
    a.create (2, 5);
    // A same-size create zeroes the earlier contents.
    EXPECT_EQ (a.data[9], 0.0f);
    a.destroy();
    EXPECT_EQ (a.data, nullptr);
    EXPECT_EQ (a.rows, 0u);
    EXPECT_EQ (a.length, 0u);
}

TEST (IndexCircularBuffer, RotationsAndResets)
{
    IndexCircularBuffer ring;
    ring.create (4);
    // A fresh ring holds the indices 0 to length - 1 in order.
    EXPECT_EQ (contents (ring), (std::vector<int> { 0, 1, 2, 3 }));
    ring.rotateLeft();
    EXPECT_EQ (contents (ring), (std::vector<int> { 1, 2, 3, 0 }));
    // reset(false) restores the ascending order. The right rotation then moves the last index to
    // the front.
    ring.reset (false);
    ring.rotateRight();
    EXPECT_EQ (contents (ring), (std::vector<int> { 3, 0, 1, 2 }));
    // reset(true) gives 0 followed by the other indices in descending order.
    ring.reset (true);
    EXPECT_EQ (contents (ring), (std::vector<int> { 0, 3, 2, 1 }));
    IndexCircularBuffer empty;
    // Rotating an empty ring is allowed and leaves its length at 0.
    empty.rotateLeft();
    empty.rotateRight();
    EXPECT_EQ (empty.length, 0u);
}

TEST (ThumbData, BinsTakeTheExtremeOfLargerMagnitude)
{
    ThumbData t;
    t.create (4);
    EXPECT_FALSE (t.valid);
    // Eight samples go into four bins, two per bin, and each bin keeps the sample of larger
    // magnitude with its sign: {0, -5} gives -5 and {1, 2} gives 2. For the equal magnitudes 3 and
    // -3, the bin holds -3.
    const float s[] = { 0, -5, 1, 2, 3, -3, 0.5f, 0 };
    t.set (s, 8, 1.0f);
    EXPECT_EQ (contents<float> (t), (std::vector<float> { -5, 2, -3, 0.5f }));
    // maxValue and minValue are taken over the bin values, so the raw sample 3 does not appear.
    EXPECT_EQ (t.maxValue, 2.0f);
    EXPECT_EQ (t.minValue, -5.0f);
    EXPECT_TRUE (t.valid);

    ThumbData wide;
    wide.create (8);
    for (int i = 0; i < 8; ++i)
        wide[i] = 9.0f;
    const float few[] = { 1, 2, 3, 4 };
    // With fewer samples (4) than bins (8), the first four bins each take one sample times the
    // gain 2, and bins 4 to 7 keep their old 9s.
    wide.set (few, 4, 2.0f);
    EXPECT_EQ (contents<float> (wide), (std::vector<float> { 2, 4, 6, 8, 9, 9, 9, 9 }));
    // reset clears valid and zeroes the bins.
    wide.reset();
    EXPECT_FALSE (wide.valid);
    EXPECT_EQ (wide[5], 0.0f);
}

TEST (ComplexVector, AppendCopyAndClear)
{
    ComplexVector a (4), b (3);
    for (int i = 0; i < 3; ++i)
    {
        b.real[i] = float (i + 1);
        b.imag[i] = float (-i - 1);
    }
    // Setting filled to 2 by hand makes append start at index 2. With capacity 4, only two of b's
    // three entries fit, so a.real[2] = b.real[0] = 1 and a.imag[3] = b.imag[1] = -2.
    a.filled = 2;
    a.append (b);
    EXPECT_EQ (a.filled, 4u);
    EXPECT_EQ (a.real[2], 1.0f);
    EXPECT_EQ (a.imag[3], -2.0f);
    a.append (nullptr, b.imag, 3);  // full: nothing more fits
    EXPECT_EQ (a.filled, 4u);

    ComplexVector c (2);
    // copyFrom into a capacity-2 vector takes only two of b's three entries and sets filled to 2.
    c.copyFrom (b);
    EXPECT_EQ (c.filled, 2u);
    EXPECT_EQ (c.real[1], 2.0f);
    c.clear();
    EXPECT_EQ (c.real[1], 0.0f);
    EXPECT_EQ (c.filled, 0u);
    // split returns pointers into the vector's own storage, so writes through the view change c.
    Dsp::SplitComplex view = c.split();
    EXPECT_EQ (view.realp, c.real);
    EXPECT_EQ (view.imagp, c.imag);
}

TEST (ArrayOfComplexVectors, CopyResamplesBetweenLengths)
{
    ArrayOfComplexVectors empty;
    // A set of zero vectors must get through create, count and clear.
    empty.create (0, 512);
    EXPECT_EQ (empty.count, 0u);
    empty.clear();

    ArrayOfComplexVectors longer, shorter;
    longer.create (2, 8);
    shorter.create (2, 4);
    for (int j = 0; j < 8; ++j)
        longer[1].real[j] = float (j);
    shorter.copyFrom (longer);  // decimate by 2
    // Decimating from 8 to 4 keeps every second entry, so index 3 takes the longer vector's index
    // 6, which is 6.
    EXPECT_EQ (shorter.realAt (1, 3), 6.0f);

    for (int j = 0; j < 4; ++j)
        shorter[0].imag[j] = float (j + 1);
    longer.copyFrom (shorter);  // spread by 2, scaled by 1/2
    // Spreading from 4 to 8 writes each entry into two neighbours, halved: index 3 (value 4) lands
    // at 6 and 7 as 2.
    EXPECT_EQ (longer.imagAt (0, 6), 2.0f);
    EXPECT_EQ (longer.imagAt (0, 7), 2.0f);

    ArrayOfComplexVectors same;
    same.create (3, 4);
    same = shorter;
    // After assigning shorter into the 3-by-4 set, vector 0, index 3 reads shorter's imaginary
    // value 4.
    EXPECT_EQ (same.imagAt (0, 3), 4.0f);
}
