#include "EngineHarness.h"
#include "EngineTestPeer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

using namespace PM;
using namespace PMTest;

namespace
{
double maxAbs (const std::vector<float>& v, size_t from, size_t to)
{
    double m = 0;
    for (size_t t = from; t < to && t < v.size(); ++t)
        m = std::max (m, (double) std::fabs (v[t]));
    return m;
}
} // namespace

// A matrix change while audio runs: before the swap the old matrix is heard, during the one-block
// crossfade the ramps mix old and new, and afterwards the full convolution with the new matrix,
// including the tail of everything played before the change.
TEST (ConvolverChange, CrossfadesFromOldToNewMatrix)
{
    for (const int block : { 512, 256, 300, 1500 })
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        const int h = 512;
        // Equal lengths: nothing rebuilds the incoming output stage, so only clearing it keeps old tails out.
        const Matrix a = randomMatrix (2, 2, 2600, 11), b = randomMatrix (2, 2, 2600, 12);
        TempFolder tmp;
        ASSERT_TRUE (writeMultiFile (tmp.path ("a.wav"), a));
        ASSERT_TRUE (writeMultiFile (tmp.path ("b.wav"), b));
        Engine e (config (2, 2, 1024, block));
        // A first matrix heard with noise leaves its tail in the filter that B will be loaded into.
        ASSERT_TRUE (writeMultiFile (tmp.path ("d.wav"), randomMatrix (2, 2, 2600, 13)));
        ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("d.wav"), 2, 2), 0);
        ASSERT_TRUE (settle (e.cv, 2, 2, (size_t) block));
        const auto noise = (size_t) block * 10;
        runEngine (e.cv, { randomSignal (noise, 7), randomSignal (noise, 8) }, 2, noise, [block] { return (size_t) block; });
        ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("a.wav"), 2, 2), 0);
        ASSERT_TRUE (settle (e.cv, 2, 2, (size_t) block));

        const size_t total = 20000;
        Channels x = { randomSignal (total, 3), randomSignal (total, 4) };
        const auto refA = referenceOutput (a, x, false), refB = referenceOutput (b, x, false);

        // Request the change after 6000 samples and note where the swap happens.
        size_t t = 0, swapAt = 0;
        int bId = 0;
        const int oldId = e.cv.activeFilter()->id();
        Channels y (2, std::vector<float> (total));
        while (t < total)
        {
            if (t >= 6000 && bId == 0)
            {
                bId = e.cv.setFilterMatrix (tmp.path ("b.wav"), 2, 2);
                ASSERT_GT (bId, 0);
                ASSERT_NE (bId, oldId);
            }
            const size_t n = std::min ((size_t) block, total - t);
            Channels slice = { std::vector<float> (x[0].begin() + (long) t, x[0].begin() + (long) (t + n)),
                               std::vector<float> (x[1].begin() + (long) t, x[1].begin() + (long) (t + n)) };
            const auto out = runEngine (e.cv, slice, 2, n, [n] { return n; });
            for (size_t o = 0; o < 2; ++o)
                std::copy (out[o].begin(), out[o].end(), y[o].begin() + (long) t);
            t += n;
            if (swapAt == 0 && e.cv.activeFilter()->id() == bId)
                swapAt = t;
        }
        ASSERT_GT (swapAt, 6000u);
        // The incoming filter ran one partition per 512 samples, as many as B has (6).
        EXPECT_GE (swapAt - 6000, (size_t) 5 * h);
        EXPECT_FALSE (e.cv.changeInProgress());

        const auto& ramp = EngineTestPeer::output (*e.cv.activeFilter()).crossfadeIn;
        const size_t fade = ramp.length;
        EXPECT_EQ (fade, (size_t) block);
        const double tol = 4.0 * 2e-6 * std::sqrt (2.0 * 2600);
        for (size_t o = 0; o < 2; ++o)
            for (size_t k = (size_t) h; k < total; ++k)
            {
                const double va = 4.0 * refA[o][k - (size_t) h], vb = 4.0 * refB[o][k - (size_t) h];
                double expected = k < swapAt ? va : vb;
                if (k >= swapAt && k < swapAt + fade)
                    expected = ramp[k - swapAt] * vb + (1.0 - ramp[k - swapAt]) * va;
                ASSERT_NEAR (y[o][k], expected, tol + 1e-6 * std::fabs (va - vb))
                    << "output " << o << " sample " << k << " (swap at " << swapAt << ")";
            }
    }
}

// A crossfade lasts one block of the length the incoming filter last played: when the host's
// blocks are now shorter it runs over several of them; when they are longer it ends in the
// middle of one, which goes on with the new matrix alone, across later partition boundaries
// when the block is longer than N/2.
TEST (ConvolverChange, FadeOfAnotherLengthThanTheBlocks)
{
    struct Case { int built; size_t played; };
    for (const Case c : { Case { 512, 100 }, Case { 256, 700 }, Case { 64, 1500 } })
    {
        SCOPED_TRACE ("fade " + std::to_string (c.built) + ", blocks of " + std::to_string (c.played));
        const size_t h = 512, block = c.played;
        const Matrix a = randomMatrix (2, 2, 1800, 21), b = randomMatrix (2, 2, 2300, 22);
        TempFolder tmp;
        ASSERT_TRUE (writeMultiFile (tmp.path ("a.wav"), a));
        ASSERT_TRUE (writeMultiFile (tmp.path ("b.wav"), b));
        Engine e (config (2, 2, 1024, c.built));
        ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("a.wav"), 2, 2), 0);
        ASSERT_TRUE (settle (e.cv, 2, 2, (size_t) c.built));

        const size_t total = 16000;
        const Channels x = { randomSignal (total, 5), randomSignal (total, 6) };
        const auto refA = referenceOutput (a, x, false), refB = referenceOutput (b, x, false);
        Channels y (2, std::vector<float> (total));
        size_t t = 0, swapAt = 0;
        int bId = 0;
        while (t < total)
        {
            if (t >= 5000 && bId == 0)
            {
                bId = e.cv.setFilterMatrix (tmp.path ("b.wav"), 2, 2);
                ASSERT_GT (bId, 0);
            }
            const size_t n = std::min (block, total - t);
            const Channels slice = { std::vector<float> (x[0].begin() + (long) t, x[0].begin() + (long) (t + n)),
                                     std::vector<float> (x[1].begin() + (long) t, x[1].begin() + (long) (t + n)) };
            const auto out = runEngine (e.cv, slice, 2, n, [n] { return n; });
            for (size_t o = 0; o < 2; ++o)
                std::copy (out[o].begin(), out[o].end(), y[o].begin() + (long) t);
            t += n;
            if (swapAt == 0 && bId != 0 && e.cv.activeFilter()->id() == bId)
                swapAt = t;
        }
        ASSERT_GT (swapAt, 0u);
        EXPECT_FALSE (e.cv.changeInProgress());
        const auto& ramp = EngineTestPeer::output (*e.cv.activeFilter()).crossfadeIn;
        ASSERT_EQ (ramp.length, (size_t) c.built);
        for (size_t o = 0; o < 2; ++o)
            for (size_t k = h; k < total; ++k)
            {
                const double va = 4.0 * refA[o][k - h], vb = 4.0 * refB[o][k - h];
                double expected = k < swapAt ? va : vb;
                if (k >= swapAt && k < swapAt + ramp.length)
                    expected = ramp[k - swapAt] * vb + (1.0 - ramp[k - swapAt]) * va;
                ASSERT_NEAR (y[o][k], expected, 1e-3 + 1e-6 * std::fabs (va - vb))
                    << "output " << o << " sample " << k << " (swap at " << swapAt << ")";
            }
    }
}

// A load requested while the previous change is still being carried out waits for it, then
// goes ahead; the result is the last matrix, never a mix of half-built filters.
TEST (ConvolverChange, LoadDuringChangeWaitsForItThenApplies)
{
    const Matrix a = randomMatrix (1, 1, 900, 1), b = randomMatrix (1, 1, 4000, 2), c = randomMatrix (1, 1, 1200, 3);
    TempFolder tmp;
    ASSERT_TRUE (writeMultiFile (tmp.path ("a.wav"), a));
    ASSERT_TRUE (writeMultiFile (tmp.path ("b.wav"), b));
    ASSERT_TRUE (writeMultiFile (tmp.path ("c.wav"), c));
    Engine e (config (1, 1, 1024, 128));
    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("a.wav"), 1, 1), 0);
    ASSERT_TRUE (settle (e.cv, 1, 1, 128));

    const int bId = e.cv.setFilterMatrix (tmp.path ("b.wav"), 1, 1);
    ASSERT_GT (bId, 0);
    Channels silence = { {} };
    runEngine (e.cv, silence, 1, 1024, [] { return (size_t) 128; });  // now warming: 8 partitions to go
    ASSERT_TRUE (e.cv.changeInProgress());
    ASSERT_EQ (EngineTestPeer::state (e.cv), MatrixChange::State::warming);

    auto load = std::async (std::launch::async, [&] { return e.cv.setFilterMatrix (tmp.path ("c.wav"), 1, 1); });
    int cId = 0;
    bool sawB = false;
    for (int i = 0; i < 20000 && cId == 0; ++i)
    {
        runEngine (e.cv, silence, 1, 128, [] { return (size_t) 128; });
        sawB = sawB || e.cv.activeFilter()->id() == bId;
        if (load.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready)
            cId = load.get();
    }
    ASSERT_GT (cId, 0);
    EXPECT_TRUE (sawB);
    ASSERT_TRUE (settle (e.cv, 1, 1, 128));
    EXPECT_EQ (e.cv.activeFilter()->id(), cId);

    Channels x = { randomSignal (3000, 5) };
    const auto ref = referenceOutput (c, x, false);
    const auto y = runEngine (e.cv, x, 1, 5000, [] { return (size_t) 128; });
    for (size_t t = 512; t < 5000; ++t)
        ASSERT_NEAR (y[0][t], t - 512 < ref[0].size() ? 4.0 * ref[0][t - 512] : 0.0, 1e-3) << t;
}

// Edits made before the audio thread has taken up the previous one build on it; a refused file
// leaves the waiting change in place; with audio stalled in the middle of a change a new load
// is refused with a clear log line instead of hanging.
TEST (ConvolverChange, PendingEditsAccumulateAndStalledAudioRefuses)
{
    TempFolder tmp;
    ASSERT_TRUE (writeSoundFile (tmp.path ("one.wav"), { { 1.0f } }));
    ASSERT_TRUE (writeSoundFile (tmp.path ("half.wav"), { { 0.0f, 0.5f } }));
    Engine e (config (2, 1, 1024, 512));
    ASSERT_NE (e.cv.loadFilterMatrixItem (tmp.path ("one.wav"), 0, 0), nullptr);
    ASSERT_NE (e.cv.loadFilterMatrixItem (tmp.path ("half.wav"), Cell (0, 1)), nullptr);  // builds on the first
    EXPECT_EQ (e.cv.setFilterMatrix (tmp.path ("missing.wav"), 2, 1), 0);
    EXPECT_EQ (EngineTestPeer::state (e.cv), MatrixChange::State::pending);  // the edits still wait
    ASSERT_TRUE (settle (e.cv, 2, 1, 512));
    const auto* m = &e.cv.activeFilter()->irMatrix();
    EXPECT_EQ (m->cell (0, 0)->timeData[0], 1.0f);
    EXPECT_EQ (m->cell (0, 1)->timeData[1], 0.5f);

    ASSERT_NE (e.cv.copyFilterMatrixItem (Cell (0, 1), Cell (0, 0)), nullptr);
    ASSERT_TRUE (settle (e.cv, 2, 1, 512));
    EXPECT_EQ (e.cv.activeFilter()->irMatrix().cell (0, 0)->timeData[1], 0.5f);

    // A long matrix takes ten partitions to warm up; audio stops after the first.
    ASSERT_TRUE (writeMultiFile (tmp.path ("big.wav"), randomMatrix (1, 2, 5000, 9)));
    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("big.wav"), 2, 1), 0);
    runEngine (e.cv, { {}, {} }, 1, 512, [] { return (size_t) 512; });
    ASSERT_EQ (EngineTestPeer::state (e.cv), MatrixChange::State::warming);
    e.cv.setStalledAudioTimeout (50);
    EXPECT_EQ (e.cv.setFilterMatrix (tmp.path ("big.wav"), 2, 1), -1);
    EXPECT_EQ (e.cv.loadFilterMatrixItem (tmp.path ("one.wav"), 0, 0), nullptr);
    EXPECT_TRUE (e.log->contains ("Cannot load new matrix. Filter change in progress."));
    ASSERT_TRUE (settle (e.cv, 2, 1, 512));
    EXPECT_GT (e.cv.setFilterMatrix (tmp.path ("big.wav"), 2, 1), 0);
}

TEST (ConvolverChange, SecondWholeMatrixLoadIsRefusedWhileOneIsLoading)
{
    TempFolder tmp;
    ASSERT_TRUE (writeMultiFile (tmp.path ("a.wav"), randomMatrix (2, 2, 100, 1)));
    Engine e (config (2, 2, 1024, 512));
    EngineTestPeer::forceState (e.cv, MatrixChange::State::loading);
    EXPECT_EQ (e.cv.setFilterMatrix (tmp.path ("a.wav"), 2, 2), -1);
    EXPECT_TRUE (e.log->contains ("Cannot load new matrix. Filter change in progress."));
    EngineTestPeer::forceState (e.cv, MatrixChange::State::idle);
    EXPECT_EQ (e.cv.setFilterMatrix (tmp.path ("nothing.wav"), 2, 2), 0);
    EXPECT_TRUE (e.log->contains ("Cannot load matrix file"));
    const int id = e.cv.setFilterMatrix (tmp.path ("a.wav"), 2, 2);
    EXPECT_EQ (id, EngineTestPeer::inactiveFilter (e.cv)->id());
    EXPECT_TRUE (e.log->contains ("matrix loaded in "));
    ASSERT_TRUE (settle (e.cv, 2, 2, 512));
    EXPECT_EQ (e.cv.filterWithID (id), e.cv.activeFilter());
}

// Bad matrix files leave the playing matrix playing.
TEST (ConvolverChange, BadFilesKeepThePreviousMatrixPlaying)
{
    TempFolder tmp;
    const Matrix a = randomMatrix (2, 2, 300, 4);
    ASSERT_TRUE (writeMultiFile (tmp.path ("a.wav"), a));
    tmp.dir.getChildFile ("text.wav").replaceWithText ("not audio");
    ASSERT_TRUE (writeSoundFile (tmp.path ("mono.wav"), { randomSignal (600, 1) }));
    auto nan = randomSignal (600, 2);
    nan[10] = std::nanf ("");
    ASSERT_TRUE (writeSoundFile (tmp.path ("nan.wav"), { nan, nan }));
    Engine e (config (2, 2, 1024, 512));
    const int id = e.cv.setFilterMatrix (tmp.path ("a.wav"), 2, 2);
    ASSERT_TRUE (settle (e.cv, 2, 2, 512));
    ASSERT_TRUE (writeSoundFile (tmp.path ("nanmono.wav"), { nan }));
    for (const char* bad : { "text.wav", "mono.wav", "nan.wav", "missing.wav" })
        EXPECT_EQ (e.cv.setFilterMatrix (tmp.path (bad), 2, 2), 0) << bad;
    for (const char* bad : { "text.wav", "nan.wav", "nanmono.wav", "missing.wav" })  // a cell takes a mono file
        EXPECT_EQ (e.cv.loadFilterMatrixItem (tmp.path (bad), 0, 0), nullptr) << bad;
    EXPECT_FALSE (e.cv.changeInProgress());
    EXPECT_EQ (e.cv.activeFilter()->id(), id);
    EXPECT_EQ (e.log->all().size() >= 8, true);
    Channels x = { randomSignal (1000, 1), randomSignal (1000, 2) };
    const auto ref = referenceOutput (a, x, false);
    const auto y = runEngine (e.cv, x, 2, 2000, [] { return (size_t) 512; });
    for (size_t t = 512; t < 2000; ++t)
        ASSERT_NEAR (y[1][t], t - 512 < ref[1].size() ? 4.0 * ref[1][t - 512] : 0.0, 1e-3);
}

// A block longer than N/2 is convolved (its exactness is checked with the reference) and
// reported once per block length with that length; the report belongs to the engine that raised
// it, so a rebuild starts clean. An overrun gives silence and its own code.
TEST (ConvolverStatus, LongBlocksAreReportedWithTheirLengthAndOverrunsSilenced)
{
    TempFolder tmp;
    ASSERT_TRUE (writeSoundFile (tmp.path ("delta.wav"), { { 1.0f } }));
    Engine e (config (1, 1, 1024, 512));
    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("delta.wav"), 1, 1), 0);
    ASSERT_TRUE (settle (e.cv, 1, 1, 512));
    std::vector<float> buf (4096, 1.0f);
    float* ch[] = { buf.data() };
    auto run = [&] (unsigned long n)
    {
        std::fill (buf.begin(), buf.end(), 1.0f);
        e.cv.process (const_cast<const float**> (ch), 1, ch, 1, n);
    };

    struct Step { unsigned long block; int code; int reportedLength; };
    const Step steps[] = {
        { 513, Convolver::statusBlockTooLong, 513 },
        { 513, Convolver::statusBlockTooLong, 0 },      // the same again: not news
        { 256, Convolver::statusBlockTooLong, 0 },      // a fitting block leaves the code for readers
        { 2048, Convolver::statusBlockTooLong, 2048 },  // a different length is news
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.block);
        run (s.block);
        EXPECT_EQ (e.cv.status(), s.code);
        const auto report = e.cv.takeNewStatus();
        EXPECT_EQ (report.blockLength, s.reportedLength);
        EXPECT_EQ (report.code, s.reportedLength != 0 ? s.code : 0);
        EXPECT_NEAR (buf[s.block - 1], 4.0, 1e-4);  // steady output of the unit impulse, not silence
    }
    e.cv.drainLog();
    int linesFor513 = 0;
    for (const auto& line : e.log->all())
        linesFor513 += line.contains ("Host block of 513 samples is longer than half the FFT size (512)") ? 1 : 0;
    EXPECT_EQ (linesFor513, 1);
    EXPECT_TRUE (e.log->contains ("Host block of 2048 samples is longer than half the FFT size (512); processed in steps"));

    run (2048);
    e.cv.create (config (1, 1, 4096, 512));
    EXPECT_EQ (e.cv.status(), 0);
    EXPECT_EQ (e.cv.takeNewStatus().code, 0);
    run (2048);
    EXPECT_EQ (e.cv.status(), 0);

    EngineTestPeer::setProcessing (e.cv, true);  // another call is inside the engine
    run (256);
    EXPECT_EQ (e.cv.status(), Convolver::statusOverrun);
    EXPECT_EQ (maxAbs (buf, 0, 256), 0.0);
    EXPECT_TRUE (EngineTestPeer::processing (e.cv));  // still the other call's
    EngineTestPeer::setProcessing (e.cv, false);
    const auto report = e.cv.takeNewStatus();
    EXPECT_EQ (report.code, Convolver::statusOverrun);
    EXPECT_EQ (report.blockLength, 256);
}

TEST (ConvolverStatus, MuteCounterGainAndFilterIds)
{
    TempFolder tmp;
    ASSERT_TRUE (writeSoundFile (tmp.path ("delta.wav"), { { 1.0f } }));
    Engine e (config (1, 1, 1024, 512));
    const int first = e.cv.filterAt (0)->id();
    EXPECT_EQ (e.cv.filterAt (1)->id(), first + 1);
    e.cv.create (config (1, 1, 1024, 512));
    EXPECT_EQ (e.cv.filterAt (0)->id(), first + 2);
    EXPECT_EQ (e.cv.filterAt (1)->id(), first + 3);
    EXPECT_EQ (e.cv.filterWithID (first), e.cv.activeFilter());
    EXPECT_GE (first, 400);

    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("delta.wav"), 1, 1), 0);
    ASSERT_TRUE (settle (e.cv, 1, 1, 512));
    Channels ones = { std::vector<float> (512 * 6, 1.0f) };
    runEngine (e.cv, ones, 1, 1024, [] { return (size_t) 512; });  // steady output of 4

    e.cv.setMutedSamplesCounter (1500);
    const int expectedCounter[] = { 988, 476, -36 };
    for (int b = 0; b < 4; ++b)
    {
        const auto y = runEngine (e.cv, ones, 1, 512, [] { return (size_t) 512; });
        if (b < 3)
        {
            EXPECT_EQ (e.cv.mutedSamples(), expectedCounter[b]);
            EXPECT_NEAR (y[0][100], 4e-6, 1e-9);
        }
        else
        {
            EXPECT_NEAR (y[0][100], 4.0, 1e-5);
        }
    }
    e.cv.setGain (0.5f);
    EXPECT_NEAR (runEngine (e.cv, ones, 1, 512, [] { return (size_t) 512; })[0][7], 2.0, 1e-5);
    e.cv.create (config (1, 1, 2048, 512));
    e.cv.setMutedSamplesCounter (-1);
    EXPECT_EQ (e.cv.mutedSamples(), 1024);
    e.cv.setMutedSamplesCounter (0);
    EXPECT_EQ (e.cv.mutedSamples(), 0);
}

// One-to-One mode hears only the diagonal of a full matrix; a matrix of zero-length responses
// plays silence; inputs the host does not supply count as silence and outputs it did not ask
// for are not written.
TEST (ConvolverModes, DiagonalOnlyZeroLengthMatrixAndMissingChannels)
{
    TempFolder tmp;
    const Matrix m = randomMatrix (2, 2, 400, 8);
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), m));
    Engine e (config (2, 2, 1024, 512));
    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("m.wav"), 2, 2), 0);
    ASSERT_TRUE (settle (e.cv, 2, 2, 512));
    e.cv.setMode (PM::MatrixMode::oneToOne);
    Channels x = { randomSignal (1000, 1), randomSignal (1000, 2) };
    auto ref = referenceOutput (m, x, true);
    auto y = runEngine (e.cv, x, 2, 2000, [] { return (size_t) 512; });
    for (size_t o = 0; o < 2; ++o)
        for (size_t t = 512; t < 2000; ++t)
            ASSERT_NEAR (y[o][t], t - 512 < ref[o].size() ? 4.0 * ref[o][t - 512] : 0.0, 1e-3);

    // Only input 0 supplied and only output 0 requested.
    e.cv.setMode (PM::MatrixMode::multi);
    Channels onlyFirst = { x[0] };
    ref = referenceOutput (m, onlyFirst, false);
    y = runEngine (e.cv, onlyFirst, 1, 2000, [] { return (size_t) 512; });
    for (size_t t = 1024; t < 2000; ++t)
        ASSERT_NEAR (y[0][t], t - 512 < ref[0].size() ? 4.0 * ref[0][t - 512] : 0.0, 1e-3);

    ASSERT_TRUE (writeSoundFile (tmp.path ("empty.wav"), { {} }));
    Engine z (config (1, 1, 1024, 512));
    ASSERT_NE (z.cv.loadFilterMatrixItem (tmp.path ("empty.wav"), 0, 0), nullptr);
    ASSERT_TRUE (settle (z.cv, 1, 1, 512));
    EXPECT_EQ (z.cv.activeFilter()->irLength(), 0);
    const auto silent = runEngine (z.cv, { randomSignal (3000, 1) }, 1, 3000, [] { return (size_t) 512; });
    EXPECT_EQ (maxAbs (silent[0], 0, 3000), 0.0);
}

// Many small partitions through a pool of four workers: every dispatch wakes every worker, no
// wake-up is lost (the audio thread would wait for ever) and every channel is done once.
TEST (ConvolverWorkers, ThousandsOfDispatchesStayExact)
{
    TempFolder tmp;
    const Matrix m = randomMatrix (4, 1, 100, 21);
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), m));
    Engine e (config (1, 4, 64, 32));
    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("m.wav"), 1, 4), 0);
    ASSERT_TRUE (settle (e.cv, 1, 4, 32));
    Channels x = { randomSignal (160000, 4) };
    const auto ref = referenceOutput (m, x, false);
    const auto y = runEngine (e.cv, x, 4, 160000, [] { return (size_t) 32; });
    EXPECT_EQ (e.cv.status(), 0);
    for (size_t o = 0; o < 4; ++o)
        for (size_t t = 32; t < 160000; ++t)
            ASSERT_NEAR (y[o][t], 4.0 * ref[o][t - 32], 1e-4) << o << " " << t;
    e.cv.drainLog();
    EXPECT_FALSE (e.log->contains ("BAD!"));
}

// Live (a real-time audio thread) the audio thread waits for a late worker until the block is
// nearly due, no longer: the outputs whose units are not done are silent meanwhile, the input waits, and once
// the worker is back the engine catches up and every output is exact again.
namespace
{
std::atomic<int> holdsLeft { 0 };
void holdOneWorkerUnit (int)
{
    if (holdsLeft.fetch_sub (1) > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
}
} // namespace

TEST (ConvolverWorkers, ALateWorkerCostsSomeOutputsABlockNeverTheDeadline)
{
    TempFolder tmp;
    const Matrix m = randomMatrix (4, 2, 1500, 23);
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), m));
    Engine e (config (2, 4, 512, 256));
    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("m.wav"), 2, 4), 0);
    ASSERT_TRUE (settle (e.cv, 2, 4, 256));
    e.cv.takeNewStatus();

    const size_t total = 48000, block = 256;
    const Channels x = { randomSignal (total, 5, 0.5f), randomSignal (total, 6, 0.5f) };
    const auto ref = referenceOutput (m, x, false);
    size_t blocks = 0;
    Channels y;
    EngineTestPeer::setWorkerUnitHook (holdOneWorkerUnit);
    const bool realtime = onRealtimeThread ([&]
    {
        // Paced as a host calls: one block each 5.3 ms.
        auto due = std::chrono::steady_clock::now();
        y = runEngine (e.cv, Channels { x }, 4, total, [&]
        {
            std::this_thread::sleep_until (due);
            due += std::chrono::microseconds (5333);
            if (++blocks == 40)
                holdsLeft = 1;  // the next unit a worker takes holds it for 200 ms
            return block;
        });
    });
    EngineTestPeer::setWorkerUnitHook (nullptr);
    if (! realtime)
        GTEST_SKIP() << "real-time scheduling is not allowed here: the engine then waits for every unit";
    e.cv.drainLog();

    // Every sample is either the convolution or, while the worker was held, silence.
    size_t silenced = 0, lastSilenced = 0;
    for (size_t o = 0; o < 4; ++o)
        for (size_t t = block; t < total; ++t)
        {
            const double expected = 4.0 * ref[o][t - block];
            if (std::fabs (y[o][t] - expected) <= 1e-3)
                continue;
            ASSERT_EQ (y[o][t], 0.0f) << "output " << o << " sample " << t << ": neither the convolution nor silence";
            ++silenced;
            lastSilenced = std::max (lastSilenced, t);
        }
    EXPECT_GT (silenced, 0u);                       // the hold had an effect
    EXPECT_LT (lastSilenced, total * 3 / 4);         // and the engine caught up long before the end
    EXPECT_EQ (e.cv.takeNewStatus().code, Convolver::statusOverrun);
    EXPECT_TRUE (e.log->contains ("the workers were late for a block of 256 samples"));
    EXPECT_FALSE (e.log->contains ("samples of input were given up"));
}

// Live, the call returns by the block's deadline however long a worker is held.
TEST (ConvolverWorkers, CallsReturnInTimeWhileAWorkerIsHeld)
{
    Engine e (config (2, 4, 512, 256));
    std::vector<std::vector<float>> buffers (4, std::vector<float> (256, 0.1f));
    std::vector<float*> ptrs;
    for (auto& b : buffers)
        ptrs.push_back (b.data());
    for (int k = 0; k < 20; ++k)
        e.cv.process (const_cast<const float**> (ptrs.data()), 2, ptrs.data(), 4, 256);
    EngineTestPeer::setWorkerUnitHook (holdOneWorkerUnit);
    holdsLeft = 1;
    double longest = 0.0;
    const bool realtime = onRealtimeThread ([&]
    {
        const auto begin = std::chrono::steady_clock::now();
        auto due = begin;
        // A block lasts 5.3 ms at 48 kHz, and comes at that pace; the hold lasts 200 ms.
        while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds (400))
        {
            std::this_thread::sleep_until (due);
            due += std::chrono::microseconds (5333);
            const auto t0 = std::chrono::steady_clock::now();
            e.cv.process (const_cast<const float**> (ptrs.data()), 2, ptrs.data(), 4, 256);
            longest = std::max (longest, std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - t0).count());
        }
    });
    EngineTestPeer::setWorkerUnitHook (nullptr);
    if (! realtime)
        GTEST_SKIP() << "real-time scheduling is not allowed here";
    EXPECT_EQ (holdsLeft.load() <= 0, true);  // a worker was held
    EXPECT_LT (longest, 60.0);                 // never the 200 ms of the hold (4.3 ms when the machine is free)
}

TEST (ConvolverWorkers, DispatchWhileBusyIsLoggedAndSkipped)
{
    Engine e (config (1, 2, 1024, 512));
    FilterWorkersPool& pool = EngineTestPeer::pool (EngineTestPeer::playing (e.cv));
    ASSERT_GE (pool.workerCount(), 1u);
    EngineTestPeer::busyCount (pool) = 1;
    pool.signalAndWait();
    EXPECT_EQ (EngineTestPeer::busyCount (pool).load(), 1);
    e.cv.drainLog();
    EXPECT_TRUE (e.log->contains ("BAD! Still 1 thread(s) working..."));
    EngineTestPeer::busyCount (pool) = 0;
}

// Threads per pool: one fewer than the cores (the audio thread takes units too), at least one,
// never more than the outputs; a fixed count can be asked for.
TEST (ConvolverWorkers, PoolSizeFollowsTheMachineAndTheOutputs)
{
    const int cores = (int) std::thread::hardware_concurrency();
    EXPECT_EQ (FilterWorkersPool::workersFor (64), std::max (1, cores - 1));
    EXPECT_EQ (FilterWorkersPool::workersFor (1), 1);
    EXPECT_EQ (FilterWorkersPool::workersFor (0), 0);
    FilterWorkersPool::ms_threadsPerPool = 3;
    EXPECT_EQ (FilterWorkersPool::workersFor (64), 3);
    EXPECT_EQ (FilterWorkersPool::workersFor (2), 2);
    Engine e (config (2, 8, 1024, 512));
    EXPECT_EQ (e.cv.activeFilter()->threadsCount(), 3);
    FilterWorkersPool::ms_threadsPerPool = 0;
}

TEST (ConvolverWorkers, PoolUpdateKeepsOrRenewsWorkers)
{
    FilterWorkersPool::ms_threadsPerPool = 64;  // one per output, to see the count change
    FilterMT f;
    FilterWorkersPool& pool = EngineTestPeer::pool (f);
    EngineTestPeer::setOutputs (f, 2);
    pool.create (&f);
    ASSERT_EQ (pool.workerCount(), 2u);
    const juce::String name = EngineTestPeer::worker (pool, 1).getThreadName();
    pool.update();
    EXPECT_EQ (EngineTestPeer::worker (pool, 1).getThreadName(), name);
    EngineTestPeer::setOutputs (f, 3);
    pool.update();
    ASSERT_EQ (pool.workerCount(), 3u);
    EXPECT_NE (EngineTestPeer::worker (pool, 1).getThreadName(), name);
    EXPECT_GT (EngineTestPeer::worker (pool, 0).getThreadName().fromLastOccurrenceOf ("_", false, false).getIntValue(),
               name.fromLastOccurrenceOf ("_", false, false).getIntValue());

    FilterMT none;
    FilterWorkersPool& nonePool = EngineTestPeer::pool (none);
    EngineTestPeer::setOutputs (none, 0);
    nonePool.create (&none);
    nonePool.start();
    nonePool.signalAndWait();
    EXPECT_EQ (EngineTestPeer::busyCount (nonePool).load(), 0);
    FilterWorkersPool::ms_threadsPerPool = 0;
}

// Buffers shared in place: an output channel beyond the matrix rows is also an input of the
// block; it is read first and silenced afterwards.
TEST (ConvolverModes, ExtraOutputsAreSilencedAfterTheirInputIsRead)
{
    TempFolder tmp;
    const Matrix m = { { { 1.0f }, { 2.0f } } };  // one output: input 0 + 2 x input 1
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), m));
    Engine e (config (2, 1, 1024, 512));
    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("m.wav"), 2, 1), 0);
    ASSERT_TRUE (settle (e.cv, 2, 1, 512));
    Channels x = { randomSignal (1024, 1), randomSignal (1024, 2) };
    const auto y = runEngine (e.cv, x, 2, 2048, [] { return (size_t) 512; });
    for (size_t t = 512; t < 1536; ++t)
        ASSERT_NEAR (y[0][t], 4.0 * (x[0][t - 512] + 2.0 * x[1][t - 512]), 1e-4) << t;
    EXPECT_EQ (maxAbs (y[1], 0, 2048), 0.0);
}
