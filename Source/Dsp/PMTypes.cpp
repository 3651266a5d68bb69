/*
 * Holds the storage helpers and the containers built on them. Blocks are zeroed and 64-byte
 * aligned, with overflow checks that throw std::bad_alloc. ArrayOf caches its float and int maxima
 * and minima. ComplexVector keeps its real and imaginary parts in separate arrays, and a fill
 * count that grows with each append. ArrayOfComplexVectors owns a set of vectors and copies
 * between sets of different lengths by decimating or by repeating values. ThumbData reduces
 * samples to peak bins, IndexCircularBuffer rotates an index order, and two RMS helpers follow.
 */
#include "PMTypes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace PM
{
namespace detail
{
constexpr std::size_t blockAlignment = 64;

std::size_t checkedProduct (std::size_t a, std::size_t b)
{
    // Dividing SIZE_MAX by a catches a product that would wrap, before it is multiplied.
    if (a != 0 && b > SIZE_MAX / a)
        throw std::bad_alloc();
    return a * b;
}

void* allocateZeroed (std::size_t n, std::size_t elementSize)
{
    if (n == 0)
        return nullptr;
    std::size_t bytes = checkedProduct (n, elementSize);
    // aligned_alloc wants a multiple of the alignment
    if (bytes > SIZE_MAX - blockAlignment)
        throw std::bad_alloc();
    bytes = (bytes + blockAlignment - 1) / blockAlignment * blockAlignment;
    void* p = std::aligned_alloc (blockAlignment, bytes);
    if (p == nullptr)
        throw std::bad_alloc();
    // The whole rounded size is zeroed, the padding included.
    std::memset (p, 0, bytes);
    return p;
}

void release (void* p) noexcept
{
    // std::free releases memory from std::aligned_alloc and does nothing on null.
    std::free (p);
}

void zero (void* p, std::size_t bytes) noexcept
{
    if (p != nullptr && bytes > 0)
        std::memset (p, 0, bytes);
}
} // namespace detail

// ---------------------------------------------------------------------------------------------
template <>
float ArrayOf<float>::findMax() noexcept
{
    // An empty array yields 0 without calling the vector library on a zero length.
    maxValue = length > 0 ? Dsp::maxValue (data, length) : 0.0f;
    return maxValue;
}

template <>
float ArrayOf<float>::findMin() noexcept
{
    minValue = length > 0 ? Dsp::minValue (data, length) : 0.0f;
    return minValue;
}

template <>
float ArrayOf<float>::mean() const noexcept { return Dsp::mean (data, length); }
template <>
float ArrayOf<float>::rms() const noexcept { return Dsp::rms (data, length); }
template <>
float ArrayOf<float>::squareRms() const noexcept { return Dsp::meanSquare (data, length); }

template <>
int ArrayOf<int>::findMax() noexcept
{
    // A scalar loop is used for int. An empty array yields 0.
    int m = length > 0 ? data[0] : 0;
    for (std::uint64_t i = 1; i < length; ++i)
        m = data[i] > m ? data[i] : m;
    maxValue = m;
    return m;
}

template <>
int ArrayOf<int>::findMin() noexcept
{
    int m = length > 0 ? data[0] : 0;
    for (std::uint64_t i = 1; i < length; ++i)
        m = data[i] < m ? data[i] : m;
    minValue = m;
    return m;
}

// ---------------------------------------------------------------------------------------------
void ComplexVector::create (unsigned long n)
{
    destroy();
    // A zero n leaves both pointers null and the length 0.
    real = static_cast<float*> (detail::allocateZeroed (n, sizeof (float)));
    try
    {
        imag = static_cast<float*> (detail::allocateZeroed (n, sizeof (float)));
    }
    catch (...)
    {
        // If the second allocation throws, destroy frees the first block and clears the fields
        // before the exception is rethrown.
        destroy();
        throw;
    }
    length = n;
    filled = 0;
}

void ComplexVector::destroy() noexcept
{
    detail::release (real);
    detail::release (imag);
    real = imag = nullptr;
    length = filled = 0;
}

void ComplexVector::clear() noexcept
{
    Dsp::clear (real, length);
    Dsp::clear (imag, length);
    filled = 0;
}

void ComplexVector::copyFrom (const ComplexVector& other) noexcept
{
    // Only the shorter length is copied, and filled then marks how much is valid.
    const std::uint64_t k = length < other.length ? length : other.length;
    Dsp::copy (other.real, real, k);
    Dsp::copy (other.imag, imag, k);
    filled = k;
}

void ComplexVector::append (const ComplexVector& other) noexcept
{
    append (other.real, other.imag, (unsigned long) other.length);
}

void ComplexVector::append (const float* re, const float* im, unsigned long n) noexcept
{
    // append never writes beyond the capacity. Example: length 8 with 6 filled takes 2 of 5
    // offered values. A null part is skipped, but filled still advances.
    const std::uint64_t room = length - filled;
    const std::uint64_t k = n < room ? n : room;
    if (re != nullptr)
        Dsp::copy (re, real + filled, k);
    if (im != nullptr)
        Dsp::copy (im, imag + filled, k);
    filled += k;
}

// ---------------------------------------------------------------------------------------------
void ArrayOfComplexVectors::create (unsigned long numVectors, unsigned long vectorLength)
{
    destroy();
    if (numVectors == 0)
        return;
    vectors = new ComplexVector[numVectors];
    count = numVectors;
    try
    {
        // If any vector fails to allocate, destroy drops the whole array and resets count to 0
        // before the exception is rethrown.
        for (unsigned long i = 0; i < numVectors; ++i)
            vectors[i].create (vectorLength);
    }
    catch (...)
    {
        destroy();
        throw;
    }
}

void ArrayOfComplexVectors::clear() noexcept
{
    for (std::uint64_t i = 0; i < count; ++i)
        vectors[i].clear();
}

void ArrayOfComplexVectors::destroy() noexcept
{
    delete[] vectors;
    vectors = nullptr;
    count = 0;
}

void ArrayOfComplexVectors::copyFrom (const ArrayOfComplexVectors& other) noexcept
{
    const std::uint64_t n = count < other.count ? count : other.count;
    if (n == 0)
        return;
    // The lengths are read from the first vector of each array and then applied to every vector.
    const std::uint64_t ls = vectors[0].length;
    const std::uint64_t lo = other.vectors[0].length;
    for (std::uint64_t v = 0; v < n; ++v)
    {
        ComplexVector& dst = vectors[v];
        const ComplexVector& src = other.vectors[v];
        if (ls == lo)
        {
            dst.copyFrom (src);
        }
        else if (lo > ls && ls > 0)
        {
            // Decimation. Example: source 1024 and destination 256 give r = 4, so dst[j] =
            // src[4j].
            const std::uint64_t r = lo / ls;
            for (std::uint64_t j = 0; j < ls; ++j)
            {
                dst.real[j] = src.real[j * r];
                dst.imag[j] = src.imag[j * r];
            }
        }
        else if (lo > 0)
        {
            // Expansion. Example: source 256 and destination 1024 give r = 4, so each source value
            // fills 4 slots, each scaled by 1/4.
            const std::uint64_t r = ls / lo;
            const float k = 1.0f / float (r);
            for (std::uint64_t j = 0; j < lo; ++j)
                for (std::uint64_t m = 0; m < r; ++m)
                {
                    dst.real[j * r + m] = src.real[j] * k;
                    dst.imag[j * r + m] = src.imag[j] * k;
                }
        }
    }
}

ArrayOfComplexVectors& ArrayOfComplexVectors::operator= (const ArrayOfComplexVectors& other) noexcept
{
    // Copies element by element over the shorter count, with no reallocation. count and each
    // vector's length stay as they were.
    const std::uint64_t n = count < other.count ? count : other.count;
    for (std::uint64_t v = 0; v < n; ++v)
        vectors[v].copyFrom (other.vectors[v]);
    return *this;
}

// ---------------------------------------------------------------------------------------------
void ThumbData::create (unsigned long bins)
{
    ArrayOf<float>::create (bins);
    valid = false;
}

void ThumbData::reset() noexcept
{
    Dsp::clear (data, length);
    valid = false;
}

void ThumbData::set (const float* samples, unsigned long n, float scaleFactor) noexcept
{
    const std::uint64_t bins = length;
    if (bins < n)
    {
        if (bins == 0)
            return;
        // Each bin covers w = n / bins samples and keeps the sign of whichever extreme has the
        // larger magnitude, the minimum on a tie. Example: 1005 samples in 100 bins gives w = 10,
        // and the last 5 samples are ignored.
        const std::uint64_t w = n / bins;
        for (std::uint64_t j = 0; j < bins; ++j)
        {
            const float hi = Dsp::maxValue (samples + j * w, w);
            const float lo = Dsp::minValue (samples + j * w, w);
            data[j] = scaleFactor * (std::fabs (lo) < std::fabs (hi) ? hi : lo);
        }
    }
    else
    {
        // With n ≤ bins, the samples are copied scaled. Bins beyond n keep their earlier contents.
        Dsp::scale (samples, scaleFactor, data, n);
    }
    // The cached maximum and minimum are taken over all bins.
    findMax();
    findMin();
    valid = true;
}

// ---------------------------------------------------------------------------------------------
void IndexCircularBuffer::create (unsigned long n)
{
    ArrayOf<int>::create (n);
    reset (false);
}

void IndexCircularBuffer::reset (bool reversed) noexcept
{
    const std::uint64_t n = length;
    // The reversed order keeps 0 first and counts down. Example, n = 4: reversed gives 0, 3, 2, 1,
    // and forward gives 0, 1, 2, 3.
    for (std::uint64_t i = 0; i < n; ++i)
        data[i] = (reversed && i > 0) ? int (n - i) : int (i);
}

void IndexCircularBuffer::rotateLeft() noexcept
{
    if (length < 2)
        return;
    const int first = data[0];
    // memmove is used because the source and destination ranges overlap.
    std::memmove (data, data + 1, (length - 1) * sizeof (int));
    data[length - 1] = first;
}

void IndexCircularBuffer::rotateRight() noexcept
{
    if (length < 2)
        return;
    const int last = data[length - 1];
    std::memmove (data + 1, data, (length - 1) * sizeof (int));
    data[0] = last;
}

// ---------------------------------------------------------------------------------------------
float PMRms (float* p, unsigned long n)
{
    return Dsp::rms (p, n);
}

bool zeroCheck (float* p, unsigned long n)
{
    // Only an RMS of exactly 0 counts as silence. It prints a note and returns false.
    if (Dsp::rms (p, n) == 0.0f)
    {
        std::printf ("Null output\n");
        return false;
    }
    return true;
}
} // namespace PM
