/*
 * Implements the packed real FFT and the vector loops on single-precision FFTW. Plans are made
 * lazily, once per size, in a process-wide table under a mutex and shared by every FftSetup. Each
 * setup owns aligned scratch buffers, so executing needs neither a lock nor allocation. A forward
 * transform runs r2c into the setup's complex buffer, then doubles and repacks the bins into N/2
 * split elements with Nyquist in imag[0]; an inverse unpacks into that buffer and runs c2r. The
 * other functions are plain loops, some cloned for AVX2/FMA, plus an RAII guard over the SSE
 * control register.
 */
#include "PMVectorDsp.h"

#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#if defined(__SSE__) || defined(__x86_64__)
 #include <xmmintrin.h>
#endif

// The hot loops get an AVX2/FMA version chosen at load time where the CPU has it; the build
// itself stays portable to any x86-64.
#if defined(__x86_64__) && defined(__GNUC__) && ! defined(__clang__) && ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__)
 #define PM_HOT_LOOP __attribute__ ((target_clones ("arch=x86-64-v3", "default")))
#else
 #define PM_HOT_LOOP
#endif

namespace PM
{
namespace Dsp
{
namespace
{
// Bounds the plan table: 25 slots indexed by log2n, and the largest N, 1 << 24, still fits the int
// that FFTW planning takes.
constexpr unsigned long maxLog2n = 24;

// One pair of plans per size for the whole process. FFTW's planner is not thread-safe, so plans
// are made under a mutex, once, and never destroyed; executing a plan on other arrays of the same
// alignment is thread-safe and allocates nothing.
struct SizePlans
{
    fftwf_plan forward = nullptr;  // r2c, out of place
    fftwf_plan inverse = nullptr;  // c2r, out of place
    // FFTW's new-array execute calls require arrays with the same alignment as the planning
    // arrays; hasPlanAlignment compares against this value.
    int alignment = 0;             // fftwf_alignment_of the arrays they were made on
};

std::mutex plannerMutex;
// Entries are filled on first use and never freed, so the pointers plansFor hands out stay valid
// for the whole process.
SizePlans plansBySize[maxLog2n + 1];

// Returns the shared plans for 2^log2n, planning them on the first request. Returns null when the
// planning buffers or plans cannot be made. Every call takes the lock, so only createFftSetup
// should reach it.
const SizePlans* plansFor (unsigned long log2n)
{
    std::lock_guard<std::mutex> lock (plannerMutex);
    SizePlans& p = plansBySize[log2n];
    if (p.forward == nullptr)
    {
        const int n = 1 << log2n;
        // These arrays exist only for planning and are freed below; transforms later run on each
        // setup's own buffers through the new-array interface.
        auto* real = fftwf_alloc_real ((size_t) n);
        auto* freq = fftwf_alloc_complex ((size_t) n / 2 + 1);
        if (real == nullptr || freq == nullptr)
        {
            fftwf_free (real);
            fftwf_free (freq);
            return nullptr;
        }
        // FFTW_ESTIMATE, not a timed planner: the plan (and so every rounding of every output
        // sample) must be the same in every run and every process, so that two renders of the
        // same thing null to zero. Timed planning made a different choice per process.
        p.forward = fftwf_plan_dft_r2c_1d (n, real, freq, FFTW_ESTIMATE);
        p.inverse = fftwf_plan_dft_c2r_1d (n, freq, real, FFTW_ESTIMATE);
        // fftwf_alloc memory has FFTW's preferred alignment, so buffers from the same allocator
        // later match this value.
        p.alignment = fftwf_alignment_of (real);
        fftwf_free (real);
        fftwf_free (freq);
        if (p.forward == nullptr || p.inverse == nullptr)
            return nullptr;
    }
    return &p;
}
} // namespace

// Pairs the shared, read-only plans with private real and complex scratch buffers. Two setups of
// one size can therefore transform at the same time without touching each other's data.
struct FftSetup
{
    std::size_t n = 0;
    const SizePlans* plans = nullptr;
    float* real = nullptr;          // N samples
    fftwf_complex* freq = nullptr;  // N/2 + 1 bins
};

// Bad sizes and planning failures give null, but a buffer allocation failure throws bad_alloc.
// Buffers start zeroed.
FftSetup* createFftSetup (unsigned long log2n)
{
    if (log2n < 1 || log2n > maxLog2n)
        return nullptr;
    const SizePlans* plans = plansFor (log2n);
    if (plans == nullptr)
        return nullptr;
    auto* s = new FftSetup();
    s->n = std::size_t (1) << log2n;
    s->plans = plans;
    s->real = fftwf_alloc_real (s->n);
    s->freq = fftwf_alloc_complex (s->n / 2 + 1);
    if (s->real == nullptr || s->freq == nullptr)
    {
        // Releases whichever buffer was obtained before throwing, so nothing leaks on the failure
        // path.
        destroyFftSetup (s);
        throw std::bad_alloc();
    }
    std::memset (s->real, 0, s->n * sizeof (float));
    std::memset (s->freq, 0, (s->n / 2 + 1) * sizeof (fftwf_complex));
    return s;
}

void destroyFftSetup (FftSetup* s)
{
    if (s == nullptr)
        return;
    fftwf_free (s->real);
    fftwf_free (s->freq);
    delete s;
}

namespace
{
// r2c of s->real (or x when its alignment allows) into s->freq, then packed and doubled into z.
void forwardToPacked (FftSetup* s, const float* x, SplitComplex z) noexcept
{
    // The const_cast only satisfies FFTW's non-const signature; an out-of-place r2c leaves its
    // input intact, so x is unchanged.
    const std::size_t h = s->n / 2;
    fftwf_execute_dft_r2c (s->plans->forward, const_cast<float*> (x), s->freq);
    const fftwf_complex* f = s->freq;
    float* __restrict re = z.realp;
    float* __restrict im = z.imagp;
    // Bins 0 and N/2 of a real signal are purely real, so only their real parts are kept and
    // packed together into element 0. For N = 8 (h = 4), element 0 = (2 Re f0, 2 Re f4) and
    // elements 1..3 = 2 f1..2 f3.
    const float dc = 2.0f * f[0][0];
    const float nyquist = 2.0f * f[h][0];
    for (std::size_t k = 1; k < h; ++k)
    {
        re[k] = 2.0f * f[k][0];
        im[k] = 2.0f * f[k][1];
    }
    re[0] = dc;
    im[0] = nyquist;
}

// Unpacks z into s->freq as the N/2 + 1 bins of a Hermitian spectrum and runs the c2r transform
// into out (which must have the planning alignment).
void packedToReal (FftSetup* s, ConstSplitComplex z, float* out) noexcept
{
    const std::size_t h = s->n / 2;
    fftwf_complex* f = s->freq;
    const float* __restrict re = z.realp;
    const float* __restrict im = z.imagp;
    for (std::size_t k = 1; k < h; ++k)
    {
        f[k][0] = re[k];
        f[k][1] = im[k];
    }
    f[0][0] = re[0];
    f[0][1] = 0.0f;
    // Zeroes the imaginary parts of DC and Nyquist so the c2r input is a valid Hermitian
    // half-spectrum.
    f[h][0] = im[0];
    f[h][1] = 0.0f;
    // c2r overwrites its complex input by default; because that input is the private s->freq, the
    // caller's z survives, as fftInverseToReal promises.
    fftwf_execute_dft_c2r (s->plans->inverse, f, out);
}

bool hasPlanAlignment (const FftSetup* s, const float* p) noexcept
{
    return fftwf_alignment_of (const_cast<float*> (p)) == s->plans->alignment;
}
} // namespace

// Interleaves z into the scratch real buffer, then transforms it back into z. z must hold N/2
// elements.
void fftForwardInPlace (FftSetup* s, SplitComplex z) noexcept
{
    splitToReal (z, s->real, s->n / 2);
    forwardToPacked (s, s->real, z);
}

void fftInverseInPlace (FftSetup* s, SplitComplex z) noexcept
{
    packedToReal (s, z, s->real);
    realToSplit (s->real, z, s->n / 2);
}

// An aligned x goes straight to FFTW; otherwise it is first copied into the setup's buffer, which
// always has the plan's alignment.
void fftForwardFromReal (FftSetup* s, const float* x, SplitComplex z) noexcept
{
    if (hasPlanAlignment (s, x))
    {
        forwardToPacked (s, x, z);
    }
    else
    {
        std::memcpy (s->real, x, s->n * sizeof (float));
        forwardToPacked (s, s->real, z);
    }
}

// The same alignment choice on the output side: a misaligned x receives a copy of the result
// instead of being written by FFTW.
void fftInverseToReal (FftSetup* s, ConstSplitComplex z, float* x) noexcept
{
    if (hasPlanAlignment (s, x))
    {
        packedToReal (s, z, x);
    }
    else
    {
        packedToReal (s, z, s->real);
        std::memcpy (x, s->real, s->n * sizeof (float));
    }
}

// For halfN = 2, x = [x0, x1, x2, x3] gives re = [x0, x2] and im = [x1, x3]; splitToReal reverses
// it.
void realToSplit (const float* x, SplitComplex z, std::size_t halfN) noexcept
{
    float* __restrict re = z.realp;
    float* __restrict im = z.imagp;
    for (std::size_t k = 0; k < halfN; ++k)
    {
        re[k] = x[2 * k];
        im[k] = x[2 * k + 1];
    }
}

void splitToReal (ConstSplitComplex z, float* x, std::size_t halfN) noexcept
{
    const float* __restrict re = z.realp;
    const float* __restrict im = z.imagp;
    for (std::size_t k = 0; k < halfN; ++k)
    {
        x[2 * k] = re[k];
        x[2 * k + 1] = im[k];
    }
}

PM_HOT_LOOP void complexMultiply (ConstSplitComplex a, ConstSplitComplex b, SplitComplex out, std::size_t n) noexcept
{
    if (n == 0)
        return;
    // Bin 0 is saved before the loop because out may alias a or b and the loop overwrites element
    // 0. The loop's complex product there is replaced: a0 = (2, 3), b0 = (5, 7) gives (10, 21),
    // not (-11, 29).
    const float dc = a.realp[0] * b.realp[0];
    const float nyquist = a.imagp[0] * b.imagp[0];
    // out may alias a or b element for element, which a plain loop handles; no __restrict here.
    for (std::size_t k = 0; k < n; ++k)
    {
        const float ar = a.realp[k], ai = a.imagp[k], br = b.realp[k], bi = b.imagp[k];
        out.realp[k] = ar * br - ai * bi;
        out.imagp[k] = ar * bi + ai * br;
    }
    out.realp[0] = dc;
    out.imagp[0] = nyquist;
}

PM_HOT_LOOP void complexMultiplyAccumulate (ConstSplitComplex a, ConstSplitComplex b, SplitComplex acc, std::size_t n) noexcept
{
    if (n == 0)
        return;
    const float* __restrict ar = a.realp;
    const float* __restrict ai = a.imagp;
    const float* __restrict br = b.realp;
    const float* __restrict bi = b.imagp;
    float* __restrict cr = acc.realp;
    float* __restrict ci = acc.imagp;
    // Reads acc's bin 0 before the loop adds the mixed complex product into it, then restores the
    // two separate real sums.
    const float dc = cr[0] + ar[0] * br[0];
    const float nyquist = ci[0] + ai[0] * bi[0];
    for (std::size_t k = 0; k < n; ++k)
    {
        cr[k] += ar[k] * br[k] - ai[k] * bi[k];
        ci[k] += ar[k] * bi[k] + ai[k] * br[k];
    }
    cr[0] = dc;
    ci[0] = nyquist;
}

// Applies no bin-0 rule, so a span starting at element 0 would mix DC and Nyquist.
PM_HOT_LOOP void complexMultiplyAccumulatePlain (ConstSplitComplex a, ConstSplitComplex b, SplitComplex acc,
                                                 std::size_t n) noexcept
{
    const float* __restrict ar = a.realp;
    const float* __restrict ai = a.imagp;
    const float* __restrict br = b.realp;
    const float* __restrict bi = b.imagp;
    float* __restrict cr = acc.realp;
    float* __restrict ci = acc.imagp;
    for (std::size_t k = 0; k < n; ++k)
    {
        cr[k] += ar[k] * br[k] - ai[k] * bi[k];
        ci[k] += ar[k] * bi[k] + ai[k] * br[k];
    }
}

void complexAdd (ConstSplitComplex a, ConstSplitComplex b, SplitComplex out, std::size_t n) noexcept
{
    for (std::size_t k = 0; k < n; ++k)
    {
        out.realp[k] = a.realp[k] + b.realp[k];
        out.imagp[k] = a.imagp[k] + b.imagp[k];
    }
}

void complexAbs (ConstSplitComplex z, float* out, std::size_t n) noexcept
{
    for (std::size_t k = 0; k < n; ++k)
        out[k] = std::sqrt (z.realp[k] * z.realp[k] + z.imagp[k] * z.imagp[k]);
}

void scale (const float* x, float s, float* y, std::size_t n) noexcept
{
    for (std::size_t k = 0; k < n; ++k)
        y[k] = x[k] * s;
}

void multiply (const float* x, const float* w, float* y, std::size_t n) noexcept
{
    for (std::size_t k = 0; k < n; ++k)
        y[k] = x[k] * w[k];
}

PM_HOT_LOOP void scaleAccumulate (const float* __restrict x, float s, float* __restrict y, std::size_t n) noexcept
{
    for (std::size_t k = 0; k < n; ++k)
        y[k] += x[k] * s;
}

void multiplyMultiplyAdd (const float* x, const float* w, const float* u, const float* v, float* y, std::size_t n) noexcept
{
    for (std::size_t k = 0; k < n; ++k)
        y[k] = x[k] * w[k] + u[k] * v[k];
}

void stridedCopy (const float* x, std::size_t xStride, float* y, std::size_t yStride, std::size_t n) noexcept
{
    for (std::size_t k = 0; k < n; ++k)
        y[k * yStride] = x[k * xStride];
}

void ramp (float a, float b, float* y, std::size_t n) noexcept
{
    if (n == 0)
        return;
    if (n == 1)
    {
        y[0] = a;
        return;
    }
    // The step is computed in double to keep rounding small over long ramps, and the last sample
    // is forced to b. a = 0, b = 1, n = 5 gives 0, 0.25, 0.5, 0.75, 1.
    const double step = (double (b) - double (a)) / double (n - 1);
    for (std::size_t k = 0; k < n; ++k)
        y[k] = float (double (a) + double (k) * step);
    y[n - 1] = b;
}

void hannWindow (float* y, std::size_t n) noexcept
{
    const double twoPi = 6.283185307179586476925286766559;
    for (std::size_t k = 0; k < n; ++k)
        y[k] = float (0.5 * (1.0 - std::cos (twoPi * double (k) / double (n))));
}

float maxValue (const float* x, std::size_t n) noexcept
{
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < n; ++k)
        m = x[k] > m ? x[k] : m;
    return m;
}

float minValue (const float* x, std::size_t n) noexcept
{
    float m = std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < n; ++k)
        m = x[k] < m ? x[k] : m;
    return m;
}

float mean (const float* x, std::size_t n) noexcept
{
    if (n == 0)
        return 0.0f;
    double sum = 0.0;
    // Accumulates in double so long buffers lose less precision before the single division.
    for (std::size_t k = 0; k < n; ++k)
        sum += x[k];
    return float (sum / double (n));
}

float meanSquare (const float* x, std::size_t n) noexcept
{
    if (n == 0)
        return 0.0f;
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        sum += double (x[k]) * double (x[k]);
    return float (sum / double (n));
}

float rms (const float* x, std::size_t n) noexcept
{
    return std::sqrt (meanSquare (x, n));
}

void clear (float* y, std::size_t n) noexcept
{
    if (n > 0)
        std::memset (y, 0, n * sizeof (float));
}

void clearChannels (float* const* channels, int numChannels, std::size_t offset, std::size_t n) noexcept
{
    // The same offset and count apply to every channel, so each non-null channel must hold offset
    // + n samples.
    for (int ch = 0; ch < numChannels; ++ch)
        if (channels[ch] != nullptr)
            clear (channels[ch] + offset, n);
}

void copy (const float* x, float* y, std::size_t n) noexcept
{
    // memmove, not memcpy, so overlapping source and destination ranges are allowed.
    if (n > 0)
        std::memmove (y, x, n * sizeof (float));
}

std::size_t countNonFinite (const float* x, std::size_t n) noexcept
{
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k)
        count += std::isfinite (x[k]) ? 0 : 1;
    return count;
}

ScopedFlushDenormals::ScopedFlushDenormals() noexcept
{
#if defined(__SSE__) || defined(__x86_64__)
    // MXCSR is per thread, so the guard affects only the constructing thread and must be destroyed
    // on that thread to restore the saved value.
    saved = _mm_getcsr();
    _mm_setcsr (saved | 0x8040u);  // flush-to-zero and denormals-are-zero
#endif
}

ScopedFlushDenormals::~ScopedFlushDenormals()
{
#if defined(__SSE__) || defined(__x86_64__)
    _mm_setcsr (saved);
#endif
}
} // namespace Dsp
} // namespace PM
