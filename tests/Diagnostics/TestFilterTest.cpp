// The offline test driver: block arithmetic of a run, the sine, the output against a direct
// convolution (identity, and the switch to a second matrix in the middle of a run), the results
// file, and the inputs it must refuse with a log line.

#include "Diagnostics/PMTestDriver.h"
#include "Editor/PMBenchDialog.h"

#include "Engine/EngineHarness.h"
#include "Plugin/PluginHarness.h"
#include "ResultsFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

using namespace PMTest;

namespace
{
// Counts whole log entries equal to line, so a multi-line entry must match in full to be counted
// once.
int count (const CaptureLogger& log, const juce::String& line)
{
    const auto lines = log.all();
    return (int) std::count (lines.begin(), lines.end(), line);
}

// Joined with newlines so that searches can span several entries.
juce::String text (const CaptureLogger& log)
{
    return log.all().joinIntoString ("\n");
}

// The FFT is fixed at 1024, which gives the 512-sample latency used throughout; the block defaults
// to 256.
PM::FixedProperties configuration (int inputs, int outputs, int block = 256)
{
    PM::FixedProperties c;
    c.numInputs = inputs;
    c.numOutputs = outputs;
    c.blockLength = block;
    c.fft = 1024;
    return c;
}

struct Driver
{
    std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
    PM::TestFilter filter;

    explicit Driver (int inputs = 2, int outputs = 2) : filter (configuration (inputs, outputs), log)
    {
        // Removes the driver's pause between blocks so that runs finish quickly; the stop test
        // keeps the default.
        filter.sleepMilliseconds = 0;
    }
};

// The file holds interleaved frames, so sample n of channel k is at n x channels + k; a file that
// cannot be opened gives no channels.
Channels readChannels (const juce::String& path)
{
    SF_INFO info {};
    SNDFILE* f = sf_open (path.toRawUTF8(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    std::vector<float> block ((size_t) (info.frames * info.channels));
    sf_readf_float (f, block.data(), info.frames);
    sf_close (f);
    Channels c ((size_t) info.channels, std::vector<float> ((size_t) info.frames));
    for (size_t n = 0; n < (size_t) info.frames; ++n)
        for (size_t k = 0; k < c.size(); ++k)
            c[k][n] = block[n * c.size() + k];
    return c;
}

std::vector<float> delta (size_t length, size_t at, float gain = 1.0f)
{
    // A single impulse of gain at index at; at must be less than length.
    std::vector<float> v (length, 0.0f);
    v[at] = gain;
    return v;
}

/** The engine's output for matrix h: 4 x the matrix convolution, half an FFT late. */
Channels expectedOutput (const Channels& x, const Matrix& h, size_t latency)
{
    // Output samples before latency stay zero, and the reference is cut at the input's length, so
    // a tail of the convolution running past the signal is ignored.
    const auto reference = referenceOutput (h, x, false);
    Channels y (h.size(), std::vector<float> (x[0].size(), 0.0f));
    for (size_t o = 0; o < h.size(); ++o)
        for (size_t n = latency; n < y[o].size(); ++n)
            y[o][n] = float (4.0 * reference[o][n - latency]);
    return y;
}

// Compares [from, to) with a tolerance of 1e-4 and reports only the first mismatch, so one fault
// does not flood the log.
void expectClose (const Channels& actual, const Channels& expected, size_t from, size_t to, const char* what)
{
    for (size_t o = 0; o < expected.size(); ++o)
        for (size_t n = from; n < to; ++n)
            if (std::abs (actual[o][n] - expected[o][n]) > 1e-4f)
            {
                ADD_FAILURE() << what << ": output " << o << " sample " << n << " is " << actual[o][n] << ", expected "
                              << expected[o][n];
                return;
            }
}

constexpr size_t latency = 512;   // half the FFT of 1024
} // namespace

TEST (TestFilter, FifteenSecondSineIs2813BlocksOf256WithAShortLastOne)
{
    TempFolder tmp;
    Driver d (2, 3);
    // 15 s at 48 kHz is 720000 samples; 720000 / 256 = 2812.5, which gives the block count checked
    // below.
    d.filter.setSinus (1000.0f, 15.0);
    ASSERT_TRUE (d.filter.setResultsFile (tmp.path ("r.w64")));
    d.filter.start();

    EXPECT_EQ (d.filter.processed, 720000u);
    EXPECT_EQ (d.filter.blocks, 2813u);   // 2812 of 256 and one of 128
    // ms_progress belongs to the class, not to this filter, and reaches exactly 1.0 when a run
    // completes.
    EXPECT_EQ (PM::TestFilter::ms_progress.load(), 1.0);
    EXPECT_EQ (d.filter.inputs, 2);
    EXPECT_EQ (d.filter.outputs, 3);
    // The thread count comes from the worker pool's rule for three outputs.
    EXPECT_EQ (d.filter.threads, PM::FilterWorkersPool::workersFor (3));
    EXPECT_LE (d.filter.minimum, d.filter.average);
    EXPECT_LE (d.filter.average, d.filter.maximum);
    // Block numbers of the extremes count from zero, so they stay below the block count.
    EXPECT_LT (d.filter.maximumBlock, 2813u);
    EXPECT_LT (d.filter.minimumBlock, 2813u);
    EXPECT_EQ (count (*d.log, "Convolution completed."), 1);
    EXPECT_TRUE (text (*d.log).contains ("Processed: 720000 samples\nAverage processing time: "));

    // The short last block is padded, so the file holds 720128 frames.
    expectResultsFile (tmp.path ("r.w64"), 3, 2813 * 256);   // every block written whole
}

TEST (TestFilter, SineIsTheSameOnEveryChannelAndAdvancesOncePerBlock)
{
    Driver d;
    d.filter.setSinus (1000.0f, 1.0);
    // b starts as 7s to prove that every channel is overwritten.
    std::vector<float> a (256), b (256, 7.0f);
    float* channels[] = { a.data(), b.data() };
    d.filter.getSinus (channels, 2);
    EXPECT_EQ (a, b);
    // w is the phase step per sample: 2 pi x 1000 / 48000.
    const double w = 2.0 * juce::MathConstants<double>::pi * 1000.0 / 48000.0;
    for (size_t j = 0; j < 256; j += 17)
        EXPECT_NEAR (a[j], std::sin (w * double (j)), 1e-4);

    d.filter.getSinus (channels, 0);   // no channels: the phase stays
    d.filter.getSinus (channels, 2);
    EXPECT_EQ (a, b);
    // The second full block continues the phase: its sample j is sin (w x (256 + j)).
    for (size_t j = 0; j < 256; j += 17)
        EXPECT_NEAR (a[j], std::sin (w * double (256 + j)), 1e-4);
}

TEST (TestFilter, DeltaMatricesAtTheEngineLevel)
{
    TempFolder tmp;
    const Channels x = { randomSignal (8192, 1, 0.5f), randomSignal (8192, 2, 0.5f) };
    ASSERT_TRUE (writeSoundFile (tmp.path ("s.wav"), x));

    struct Case { bool diagonal; Matrix h; };
    // The first case puts impulses only on the diagonal; the second puts one in every cell, so
    // each output is the sum of both inputs.
    const Case cases[] = {
        { true, { { delta (1024, 0), std::vector<float> (1024) }, { std::vector<float> (1024), delta (1024, 0) } } },
        { false, { { delta (1024, 0), delta (1024, 0) }, { delta (1024, 0), delta (1024, 0) } } },
    };
    for (const auto& c : cases)
    {
        Driver d;
        ASSERT_TRUE (c.diagonal ? d.filter.makeDiagonalDeltaFilter (1024, 0, false)
                                : d.filter.makeIdentityDeltaFilter (1024, 0, false));
        // Each row of the matrix is loaded and logged once.
        EXPECT_EQ (count (*d.log, "Loaded row 0"), 1);
        EXPECT_EQ (count (*d.log, "Loaded row 1"), 1);
        ASSERT_TRUE (d.filter.loadSignal (tmp.path ("s.wav")));
        ASSERT_TRUE (d.filter.setResultsFile (tmp.path ("r.w64")));
        d.filter.start();
        EXPECT_EQ (d.filter.processed, 8192u);

        const auto y = readChannels (tmp.path ("r.w64"));
        ASSERT_EQ (y.size(), 2u);
        // The whole run is compared, including the 512 silent samples of latency at the start.
        expectClose (y, expectedOutput (x, c.h, latency), 0, 8192, c.diagonal ? "diagonal" : "every cell");
    }
}

TEST (TestFilter, StartupMessageDescribesTheRun)
{
    TempFolder tmp;
    ASSERT_TRUE (writeSoundFile (tmp.path ("s.wav"), { randomSignal (1000, 3), randomSignal (1000, 4) }));
    Driver d;
    ASSERT_TRUE (d.filter.makeDiagonalDeltaFilter (1024, 0, false));
    ASSERT_TRUE (d.filter.loadSignal (tmp.path ("s.wav")));
    ASSERT_TRUE (d.filter.setResultsFile (tmp.path ("r.w64")));
    d.filter.start();
    // The header must be a single log entry, since count matches the whole text; the file names
    // appear without their folder.
    EXPECT_EQ (count (*d.log, "\nStarting Pelmark offline convolution"
                             "\n-------------------------------------------------------------"
                             "\nInput file: s.wav\n  channels: 2\n        fs: 48000 Hz\n    length: 1000 samples\n"
                             "\nOutput file: r.w64\n   channels: 2\n\nDoing 2 x 2 convolution @ 48000Hz."),
               1)
        << text (*d.log);
    EXPECT_EQ (count (*d.log, "FFT size: 1024 samples\n IR size: 1024 samples\n audio block size: 256 samples\n"
                             "           slices: 2"),
               1);
}

TEST (TestFilter, SwitchesToTheSecondMatrixOnceAfter192000Samples)
{
    TempFolder tmp;
    const size_t L = 64;
    // Responses of 64 samples; the second matrix mixes the channels with delays and gains, so any
    // sample taken from the wrong matrix shows up.
    const Matrix first = { { delta (L, 0), std::vector<float> (L) }, { std::vector<float> (L), delta (L, 0) } };
    const Matrix second = { { delta (L, 0, 0.25f), delta (L, 5) }, { delta (L, 7, -0.5f), delta (L, 3, 0.75f) } };
    ASSERT_TRUE (writeMultiFile (tmp.path ("a.wav"), first));
    ASSERT_TRUE (writeMultiFile (tmp.path ("b.wav"), second));
    const Channels x = { randomSignal (240000, 5, 0.5f), randomSignal (240000, 6, 0.5f) };
    ASSERT_TRUE (writeSoundFile (tmp.path ("s.wav"), x));

    Driver d;
    ASSERT_TRUE (d.filter.loadFilters (tmp.path ("a.wav"), false));
    // Setting this path makes the run switch to that matrix partway through.
    d.filter.secondMatrixPath = tmp.path ("b.wav");
    ASSERT_TRUE (d.filter.loadSignal (tmp.path ("s.wav")));
    ASSERT_TRUE (d.filter.setResultsFile (tmp.path ("r.w64")));
    d.filter.start();

    // 192000 = 750 x 256, exactly 4 s, so the request falls on a block boundary.
    EXPECT_EQ (count (*d.log, "Changing filter at sample 192000 (4 s)"), 1) << text (*d.log);
    EXPECT_EQ (count (*d.log, "done."), 1);
    // The first and last positions are the same, so the change is logged only once.
    EXPECT_EQ (text (*d.log).indexOf ("Changing filter"), text (*d.log).lastIndexOf ("Changing filter"));

    const auto y = readChannels (tmp.path ("r.w64"));
    ASSERT_EQ (y.size(), 2u);
    // Requested after the block that starts at sample 192000: the next block warms the second
    // matrix up (its responses fit one partition), the one after crossfades to it.
    expectClose (y, expectedOutput (x, first, latency), 0, 192512, "before the change");
    // Samples 192512 to 192767 form the crossfade block and are left out of both comparisons.
    expectClose (y, expectedOutput (x, second, latency), 192768, 240000, "after the change");
    // After the switch, the active filter is the one loaded from the second file.
    EXPECT_EQ (d.filter.getEngine().activeFilter()->filePath, tmp.path ("b.wav"));
}

TEST (TestFilter, FailedSecondMatrixKeepsTheFirstPlaying)
{
    TempFolder tmp;
    const Channels x = { randomSignal (200000, 8, 0.5f), randomSignal (200000, 9, 0.5f) };
    ASSERT_TRUE (writeSoundFile (tmp.path ("s.wav"), x));
    Driver d;
    ASSERT_TRUE (d.filter.makeDiagonalDeltaFilter (64, 0, false));
    d.filter.secondMatrixPath = tmp.path ("missing.wav");
    ASSERT_TRUE (d.filter.loadSignal (tmp.path ("s.wav")));
    ASSERT_TRUE (d.filter.setResultsFile (tmp.path ("r.w64")));
    d.filter.start();
    // A failed change logs its reason and never reports "done."; the first matrix plays for the
    // whole run.
    EXPECT_EQ (count (*d.log, "done."), 0);
    EXPECT_TRUE (text (*d.log).contains ("Filter change failed: Cannot open matrix file"));
    const Matrix identity = { { delta (64, 0), std::vector<float> (64) }, { std::vector<float> (64), delta (64, 0) } };
    expectClose (readChannels (tmp.path ("r.w64")), expectedOutput (x, identity, latency), 0, 200000, "first matrix");
}

TEST (TestFilter, RefusesBadFilesWithALogLine)
{
    TempFolder tmp;
    ASSERT_TRUE (writeSoundFile (tmp.path ("three.wav"), { randomSignal (600, 1), randomSignal (600, 2), randomSignal (600, 3) }));
    // One frame per channel, too short to be taken as a matrix.
    ASSERT_TRUE (writeSoundFile (tmp.path ("short.wav"), { { 0.5f }, { 0.5f } }));
    ASSERT_TRUE (juce::File (tmp.path ("text.wav")).replaceWithText ("not a sound file"));

    struct Case { const char* what; std::function<bool (PM::TestFilter&)> call; const char* logged; };
    // Each case runs on a fresh driver; the refusal must be the last log entry and must not leave
    // the engine in the middle of a change. Nothing can be created under /proc, which makes the
    // results case fail.
    const Case cases[] = {
        { "signal with 3 channels", [&] (PM::TestFilter& f) { return f.loadSignal (tmp.path ("three.wav")); }, "Bad channels number: 3 instead of 2.\n" },
        { "matrix with 3 channels", [&] (PM::TestFilter& f) { return f.loadFilters (tmp.path ("three.wav"), false); }, "Bad channels number: 3 instead of 2." },
        { "matrix into the inactive filter", [&] (PM::TestFilter& f) { return f.loadFilters (tmp.path ("three.wav"), true); }, "Bad channels number: 3 instead of 2." },
        { "missing signal", [&] (PM::TestFilter& f) { return f.loadSignal (tmp.path ("none.wav")); }, "Cannot open signal file " },
        { "unreadable signal", [&] (PM::TestFilter& f) { return f.loadSignal (tmp.path ("text.wav")); }, "Cannot open signal file " },
        { "missing matrix", [&] (PM::TestFilter& f) { return f.loadFilters (tmp.path ("none.wav"), false); }, "Cannot open matrix file " },
        { "matrix shorter than its inputs", [&] (PM::TestFilter& f) { return f.loadFilters (tmp.path ("short.wav"), false); }, "Matrix file " },
        { "results in a read-only folder", [&] (PM::TestFilter& f) { return f.setResultsFile ("/proc/r.w64"); }, "Cannot open results file " },
        { "empty delta matrix", [&] (PM::TestFilter& f) { return f.makeIdentityDeltaFilter (0, 0, false); }, "Cannot make a delta matrix" },
    };
    for (const auto& c : cases)
    {
        Driver d;
        EXPECT_FALSE (c.call (d.filter)) << c.what;
        EXPECT_TRUE (d.log->all().strings.getLast().startsWith (c.logged)) << c.what << ": " << text (*d.log);
        EXPECT_FALSE (d.filter.getEngine().changeInProgress()) << c.what;
    }
    // The refused results file must not have been created.
    EXPECT_FALSE (juce::File ("/proc/r.w64").exists());
}

TEST (TestFilter, RefusedSignalLeavesTheSineAsTheInput)
{
    TempFolder tmp;
    Driver d;
    d.filter.setSinus (1000.0f, 0.1);
    // The failed load leaves the sine as the input, so 0.1 s gives 4800 samples.
    EXPECT_FALSE (d.filter.loadSignal (tmp.path ("none.wav")));
    d.filter.start();
    EXPECT_EQ (d.filter.processed, 4800u);
    EXPECT_TRUE (text (*d.log).contains ("\nInput file: (sine, 1000 Hz)\n"));
}

TEST (TestFilter, RunWithoutBlocksReportsZeros)
{
    Driver d;
    // With a duration of zero no block runs, and the statistics print as zeros instead of dividing
    // by a block count of zero.
    d.filter.setSinus (1000.0f, 0.0);
    d.filter.start();
    EXPECT_EQ (d.filter.blocks, 0u);
    EXPECT_EQ (count (*d.log, "Processed: 0 samples\nAverage processing time: 0 ms (max: 0, min: 0)"), 1);
}

TEST (TestFilter, AllZeroMatrixPlaysSilence)
{
    TempFolder tmp;
    const std::vector<float> zeros (100, 0.0f);
    ASSERT_TRUE (writeMultiFile (tmp.path ("z.wav"), { { zeros, zeros }, { zeros, zeros } }));
    Driver d;
    // An all-zero matrix is accepted with a warning in the log, not refused.
    ASSERT_TRUE (d.filter.loadFilters (tmp.path ("z.wav"), false));
    EXPECT_TRUE (text (*d.log).contains ("holds only zeros"));
    d.filter.setSinus (440.0f, 0.5);
    ASSERT_TRUE (d.filter.setResultsFile (tmp.path ("r.w64")));
    d.filter.start();
    for (const auto& ch : readChannels (tmp.path ("r.w64")))
        for (float v : ch)
            ASSERT_EQ (v, 0.0f);
}

TEST (TestFilter, StopFromAnotherThreadEndsTheRunAfterTheCurrentBlock)
{
    // No logger, and the default pause per block, so the 15 s run takes long enough to be stopped
    // midway.
    PM::TestFilter filter (configuration (2, 2), nullptr);   // with its 15 ms pause per block
    filter.setSinus (1000.0f, 15.0);
    std::thread stopper ([&]
    {
        // ms_progress is shared by the class and may still hold 1.0 from an earlier run, so
        // isRunning is checked as well before the stopper waits its 100 ms.
        while (PM::TestFilter::ms_progress.load() == 0.0 || ! filter.isRunning())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        filter.stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    filter.start();
    stopper.join();
    EXPECT_LT (std::chrono::steady_clock::now() - t0, std::chrono::seconds (5));
    EXPECT_GT (filter.processed, 0u);
    EXPECT_LT (filter.processed, 720000u);
    // The stop takes effect between blocks, so only whole 256-sample blocks are counted.
    EXPECT_EQ (filter.processed % 256, 0u);
    EXPECT_FALSE (filter.isRunning());
}

TEST (TestFilter, ForTheProcessorRunsAtItsBlockAndRateAndAddsNoParameters)
{
    PMAudioProcessor p;
    p.prepareToPlay (44100, 1024);
    const int parameters = p.getParameters().size();
    const int created = occurrences (logText (p), "Created new multi threaded filtering engine");

    // The configuration takes its rate and block from the processor's prepareToPlay call, and the
    // driver logs to the processor's logger, whose count of engine creations goes up by exactly
    // one.
    PM::TestFilter driver (PM::benchmarkConfiguration (p), p.logger);
    // Building the driver must not add parameters to the processor.
    EXPECT_EQ (p.getParameters().size(), parameters);
    EXPECT_EQ (driver.blockSize, 1024u);
    EXPECT_EQ (driver.getConfiguration().rate, 44100);
    EXPECT_EQ (driver.getEngine().activeFilter()->fftSize, 2048);   // half of it holds a block
    EXPECT_EQ (driver.getEngine().activeFilter()->numInputs, 2);
    EXPECT_EQ (driver.getEngine().activeFilter()->numOutputs, 2);
    EXPECT_EQ (occurrences (logText (p), "Created new multi threaded filtering engine"), created + 1);   // the processor's log
}
