// Long responses: the partitioning into growing sizes, the engine's exactness with several
// partition sizes, matrix changes between short and long matrices, reproducibility, and
// matrices that do not fit in memory.

#include "EngineHarness.h"
#include "EngineTestPeer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace PM;
using namespace PMTest;

namespace
{
/** Repeats a pattern of block lengths. */
std::function<size_t()> blocks (std::vector<size_t> pattern)
{
    auto k = std::make_shared<size_t> (0);
    return [pattern, k] { return pattern[(*k)++ % pattern.size()]; };
}

Channels signals (int ins, size_t n, unsigned seed)
{
    Channels x;
    for (int i = 0; i < ins; ++i)
        x.push_back (randomSignal (n, seed + (unsigned) i));
    return x;
}
} // namespace

// Every partitioning chosen is one the engine can run on time: levels follow each other without
// gap or overlap, each starts late enough for its slices to finish before its results are heard,
// sizes grow by powers of two up to the largest, and the whole response is covered.
TEST (PartitionScheme, ChosenPartitioningsAreSound)
{
    for (const int h : { 32, 64, 512, 4096 })
        for (const std::uint64_t length : { 1ull, 64ull, 1025ull, 10000ull, 100000ull, 3000000ull })
            for (const auto& shape : { std::pair<int, int> { 1, 2 }, { 4, 8 }, { 256, 32 }, { 4096, 128 } })
            {
                const auto s = PartitionScheme::choose (h, length, shape.first, shape.second);
                SCOPED_TRACE ("h " + std::to_string (h) + " length " + std::to_string (length) + ": "
                              + s.describe().toStdString());
                ASSERT_FALSE (s.levels.empty());
                EXPECT_EQ (s.levels[0].size, h);
                EXPECT_EQ (s.levels[0].start, 0);
                std::uint64_t end = 0;
                for (size_t l = 0; l < s.levels.size(); ++l)
                {
                    const auto& v = s.levels[l];
                    EXPECT_GE (v.partitions, 1);
                    EXPECT_EQ ((std::uint64_t) v.start, end);
                    end = (std::uint64_t) v.start + (std::uint64_t) v.partitions * (std::uint64_t) v.size;
                    if (l == 0)
                        continue;
                    EXPECT_EQ (v.size % s.levels[l - 1].size, 0);
                    EXPECT_LE (v.size, PartitionScheme::maxPartitionSize);
                    EXPECT_EQ (v.slices, v.size / h);
                    EXPECT_GE (v.start, 2 * v.size - 2 * h);
                    EXPECT_GE (v.firstSegment, 0);
                    EXPECT_LE (v.firstSegment + v.slices, s.outputSegments());
                }
                EXPECT_GE (end, length);
                EXPECT_LT (end - s.levels.back().size, length);  // no partition beyond the response
                EXPECT_LE (s.cost (shape.first, shape.second),
                           PartitionScheme::uniform (h, length).cost (shape.first, shape.second));
            }

    // Short responses keep uniform partitions; long ones get growing ones, with far fewer products.
    EXPECT_EQ (PartitionScheme::choose (512, 1024, 4096, 128).levels.size(), 1u);
    const auto roomOfASecond = PartitionScheme::choose (512, 48000, 4, 4);
    EXPECT_GE (roomOfASecond.levels.size(), 2u);
    EXPECT_LT (roomOfASecond.totalPartitions(), 94 / 3);
    // The more products a matrix has, the more the transforms of extra levels pay off.
    EXPECT_GE (PartitionScheme::choose (512, 48000, 32 * 32, 64).levels.size(), 3u);
}

// With responses long enough for several partition sizes, the output is still exactly the
// matrix convolution, N/2 late and times 4, whatever the block lengths (changing from call to
// call across the boundaries), in Multi and One-to-One.
TEST (PartitionScheme, SeveralPartitionSizesMatchDirectConvolution)
{
    struct Case
    {
        const char* name;
        int fft, ins, outs, mode;
        size_t irLength, signalLength;
        std::vector<size_t> pattern;
    };
    const Case cases[] = {
        { "N128 2x2 multi", 128, 2, 2, 1, 6000, 3000, { 64, 17, 1, 40, 64, 3, 63 } },
        { "N256 2x2 one-to-one", 256, 2, 2, 2, 20000, 2500, { 128, 100, 28, 5 } },
        { "N1024 1x1 a second", 1024, 1, 1, 1, 48000, 1500, { 512, 300, 511 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const int h = c.fft / 2;
        const Matrix m = randomMatrix (c.outs, c.ins, c.irLength, 321);
        TempFolder tmp;
        ASSERT_TRUE (c.mode == 2 ? writeDiagonalFile (tmp.path ("m.wav"), m) : writeMultiFile (tmp.path ("m.wav"), m));
        Engine e (config (c.ins, c.outs, c.fft, (int) c.pattern[0], c.mode));
        ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("m.wav"), c.ins, c.outs), 0);
        ASSERT_TRUE (settle (e.cv, c.ins, c.outs, (size_t) h));
        ASSERT_GE (e.cv.activeFilter()->partitionScheme().levels.size(), 2u) << e.cv.activeFilter()->partitionScheme().describe();

        const Channels x = signals (c.ins, c.signalLength, 40);
        const auto ref = referenceOutput (m, x, c.mode == 2);
        const size_t total = c.signalLength + c.irLength + (size_t) h + 100;
        const auto y = runEngine (e.cv, x, c.outs, total, blocks (c.pattern));
        const double tol = 4.0 * 2e-6 * std::sqrt (double (c.irLength) * (c.mode == 2 ? 1 : c.ins));
        for (int o = 0; o < c.outs; ++o)
            for (size_t t = 0; t < total; ++t)
            {
                const double expected = t >= (size_t) h && t - (size_t) h < ref[(size_t) o].size()
                                            ? 4.0 * ref[(size_t) o][t - (size_t) h] : 0.0;
                ASSERT_NEAR (y[(size_t) o][t], expected, tol) << "output " << o << " sample " << t;
            }
    }
}

// Changes between a short and a long matrix, in both directions, with the larger partitions in
// flight: before the swap the old matrix, during the one-block crossfade the ramps, afterwards
// the full convolution with the new one, tails of the earlier input included; the filter that
// receives the new matrix had played a third one, none of which may be heard.
TEST (PartitionScheme, ChangesBetweenShortAndLongMatrices)
{
    for (const size_t block : { (size_t) 64, (size_t) 50 })
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        const int h = 64;
        const Matrix shortM = randomMatrix (2, 1, 300, 5), longM = randomMatrix (2, 1, 7000, 6);
        TempFolder tmp;
        ASSERT_TRUE (writeMultiFile (tmp.path ("short.wav"), shortM));
        ASSERT_TRUE (writeMultiFile (tmp.path ("long.wav"), longM));
        ASSERT_TRUE (writeMultiFile (tmp.path ("other.wav"), randomMatrix (2, 1, 6500, 7)));
        Engine e (config (1, 2, 128, (int) block));
        for (const char* first : { "other.wav", "short.wav" })
        {
            ASSERT_GT (e.cv.setFilterMatrix (tmp.path (first), 1, 2), 0);
            ASSERT_TRUE (settle (e.cv, 1, 2, block));
            runEngine (e.cv, { randomSignal (9000, 9) }, 2, 9000, [block] { return block; });
        }
        runEngine (e.cv, { {} }, 2, block * 20, [block] { return block; });  // the short matrix's tail dies away

        const size_t total = 30000;
        const Channels x = { randomSignal (total, 3) };
        const auto refShort = referenceOutput (shortM, x, false), refLong = referenceOutput (longM, x, false);
        using Ref = std::vector<std::vector<double>>;
        struct Change
        {
            size_t at;
            const char* file;
            const Ref* oldRef;
            const Ref* newRef;
            size_t swap = 0;
            std::vector<float> ramp = {};  // the incoming filter's crossfade ramp
        };
        std::vector<Change> changes = { { 3000, "long.wav", &refShort, &refLong }, { 17000, "short.wav", &refLong, &refShort } };

        Channels y (2, std::vector<float> (total));
        size_t t = 0;
        int awaited = 0;
        size_t next = 0;
        while (t < total)
        {
            if (next < changes.size() && t >= changes[next].at && awaited == 0)
            {
                awaited = e.cv.setFilterMatrix (tmp.path (changes[next].file), 1, 2);
                ASSERT_GT (awaited, 0);
            }
            const size_t n = std::min (block, total - t);
            const Channels slice = { std::vector<float> (x[0].begin() + (long) t, x[0].begin() + (long) (t + n)) };
            const auto out = runEngine (e.cv, slice, 2, n, [n] { return n; });
            for (size_t o = 0; o < 2; ++o)
                std::copy (out[o].begin(), out[o].end(), y[o].begin() + (long) t);
            t += n;
            if (awaited != 0 && e.cv.activeFilter()->id() == awaited)
            {
                const auto& r = EngineTestPeer::output (*e.cv.activeFilter()).crossfadeIn;
                changes[next].ramp.assign (r.data, r.data + r.length);
                changes[next++].swap = t;
                awaited = 0;
            }
        }
        ASSERT_EQ (next, changes.size());
        EXPECT_FALSE (e.cv.changeInProgress());

        const double tol = 4.0 * 2e-6 * std::sqrt (7000.0);
        for (size_t o = 0; o < 2; ++o)
            for (size_t k = (size_t) h; k < total; ++k)
            {
                const std::vector<std::vector<double>>* now = &refShort;
                double expected = 0;
                for (const auto& c : changes)
                    if (k >= c.swap)
                        now = c.newRef;
                expected = 4.0 * (*now)[o][k - (size_t) h];
                for (const auto& c : changes)
                    if (k >= c.swap && k < c.swap + c.ramp.size())
                    {
                        const double r = c.ramp[k - c.swap];
                        expected = 4.0 * (r * (*c.newRef)[o][k - (size_t) h] + (1.0 - r) * (*c.oldRef)[o][k - (size_t) h]);
                    }
                ASSERT_NEAR (y[o][k], expected, tol) << "output " << o << " sample " << k << " (swaps at "
                                                     << changes[0].swap << ", " << changes[1].swap << ")";
            }
    }
}

// The same input through the same matrix gives the same bits, whichever threads did which
// part of the work and however many there were.
TEST (PartitionScheme, RendersAreBitIdentical)
{
    TempFolder tmp;
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), randomMatrix (3, 2, 9000, 8)));
    const Channels x = signals (2, 20000, 1);
    std::vector<Channels> runs;
    for (const int threads : { 1, 3, 1 })
    {
        FilterWorkersPool::ms_threadsPerPool = threads;
        Engine e (config (2, 3, 256, 128));
        ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("m.wav"), 2, 3), 0);
        ASSERT_TRUE (settle (e.cv, 2, 3, 128));
        runs.push_back (runEngine (e.cv, x, 3, 30000, blocks ({ 128, 77, 51 })));
    }
    FilterWorkersPool::ms_threadsPerPool = 0;
    for (size_t r = 1; r < runs.size(); ++r)
        for (size_t o = 0; o < 3; ++o)
            EXPECT_EQ (std::memcmp (runs[r][o].data(), runs[0][o].data(), runs[0][o].size() * sizeof (float)), 0)
                << "run " << r << " output " << o;
}

// The largest partitions read input windows twice their size, transformed over the first
// slices of their cycle while new input keeps arriving: the whole window must still be there.
TEST (PartitionScheme, LargestPartitionsSeeTheirWholeWindow)
{
    const std::pair<size_t, float> echoes[] = { { 0, 1.0f }, { 300000, 0.5f }, { 1200000, -0.25f } };
    std::vector<float> ir (echoes[2].first + 1, 0.0f);
    for (const auto& e : echoes)
        ir[e.first] = e.second;
    TempFolder tmp;
    ASSERT_TRUE (writeSoundFile (tmp.path ("echoes.wav"), { ir }));
    Engine e (config (1, 1, 8192, 4096));
    e.cv.setOffline (true);
    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("echoes.wav"), 1, 1), 0);
    ASSERT_TRUE (settle (e.cv, 1, 1, 4096));
    ASSERT_EQ (e.cv.activeFilter()->partitionScheme().largestSize(), PartitionScheme::maxPartitionSize)
        << e.cv.activeFilter()->partitionScheme().describe();

    const Channels x = { randomSignal (250000, 12) };
    const size_t h = 4096, total = 250000 + 1200000 + 2 * h;
    const auto y = runEngine (e.cv, x, 1, total, [] { return (size_t) 4096; });
    for (size_t t = h; t < total; ++t)
    {
        double expected = 0;
        for (const auto& echo : echoes)
            if (t - h >= echo.first && t - h - echo.first < x[0].size())
                expected += 4.0 * echo.second * x[0][t - h - echo.first];
        ASSERT_NEAR (y[0][t], expected, 1e-4) << t;
    }
}

// A matrix that would not fit in memory is refused before anything is allocated, with the
// reason in the log, and the playing matrix keeps playing; a response of minutes in a 1 x 1
// matrix works, exactly.
TEST (PartitionScheme, HugeMatricesAreRefusedAndMinutesLongResponsesWork)
{
    TempFolder tmp;
    const Matrix small = { { { 0.5f } } };
    ASSERT_TRUE (writeMultiFile (tmp.path ("small.wav"), small));
    const size_t minutes = 2 * 60 * 48000;
    std::vector<float> longIr (minutes, 0.0f);
    longIr[0] = 0.5f;
    longIr[1000003] = 0.25f;
    longIr[minutes - 1] = 1.0f;
    ASSERT_TRUE (writeSoundFile (tmp.path ("long.wav"), { longIr }));
    longIr = {};

    Engine e (config (1, 1, 8192, 4096));
    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("small.wav"), 1, 1), 0);
    ASSERT_TRUE (settle (e.cv, 1, 1, 4096));
    const int playing = e.cv.activeFilter()->id();
    e.cv.setMemoryLimit (16u << 20);
    EXPECT_EQ (e.cv.setFilterMatrix (tmp.path ("long.wav"), 1, 1), 0);
    EXPECT_TRUE (e.log->contains ("MB of memory and only 16 MB are available"));
    EXPECT_FALSE (e.cv.changeInProgress());
    EXPECT_EQ (e.cv.activeFilter()->id(), playing);
    const std::int64_t firstImpulse = e.cv.samplesProcessed();
    const auto y0 = runEngine (e.cv, { { 1.0f } }, 1, 8192, [] { return (size_t) 4096; });
    EXPECT_NEAR (y0[0][4096], 2.0, 1e-6);

    e.cv.setMemoryLimit (0);
    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("long.wav"), 1, 1), 0);
    e.cv.setOffline (true);
    ASSERT_TRUE (settle (e.cv, 1, 1, 4096));
    const size_t total = minutes + 3 * 4096;
    // Both impulses are convolved: the one played with the small matrix lies earlier in the input.
    const std::int64_t earlier = e.cv.samplesProcessed() - firstImpulse;
    const auto y = runEngine (e.cv, { { 1.0f } }, 1, total, [] { return (size_t) 4096; });
    const std::int64_t h = 4096;
    const std::pair<std::int64_t, double> echoes[] = { { 0, 2.0 }, { 1000003, 1.0 }, { (std::int64_t) minutes - 1, 4.0 } };
    std::vector<double> expected (total, 0.0);
    for (const std::int64_t impulse : { -earlier, (std::int64_t) 0 })
        for (const auto& echo : echoes)
            if (const std::int64_t at = impulse + h + echo.first; at >= 0 && at < (std::int64_t) total)
                expected[(size_t) at] += echo.second;
    for (size_t t = 0; t < total; ++t)
        ASSERT_NEAR (y[0][t], expected[t], 1e-5) << t;
}
