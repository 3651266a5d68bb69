// The stopwatch: unit conversion, what Start and Stop measure, and the printed form.

#include "Diagnostics/PMStopwatch.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <thread>

// The 20 ms sleep puts the reading at or above 2e7 ns, and the 2 s ceiling only catches a wild
// clock. Units 0 to 3 divide the nanoseconds by 1e9, 1e6, 1e3 and 1, so 25e6 ns reads as 25 in
// unit 1; the out-of-range units -1 and 7 fall back to plain nanoseconds.
TEST (Benchmark, UnitsDivideTheNanoseconds)
{
    PM::Benchmark b;
    b.Start();
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    b.Stop();
    const double ns = b.GetTiming (PM::Benchmark::nanoseconds);
    EXPECT_GE (ns, 20e6);
    EXPECT_LT (ns, 2e9);
    struct Case { int unit; double divisor; };
    const Case cases[] = { { 0, 1e9 }, { 1, 1e6 }, { 2, 1e3 }, { 3, 1.0 }, { -1, 1.0 }, { 7, 1.0 } };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (b.GetTiming (c.unit), ns / c.divisor) << "unit " << c.unit;
}

TEST (Benchmark, StartClearsAndStopWithoutStartCountsFromTheClocksOrigin)
{
    PM::Benchmark b;
    // A Benchmark that has never been started or stopped reads zero.
    EXPECT_EQ (b.GetTiming (PM::Benchmark::nanoseconds), 0.0);

    const auto before = PM::Benchmark::now();
    // With no Start, the start point is the clock's origin, so Stop returns the raw clock reading,
    // bracketed by the two now() calls.
    const auto ticks = b.Stop();
    const auto after = PM::Benchmark::now();
    EXPECT_GE (ticks, before);
    EXPECT_LE (ticks, after);

    // Start returns its own clock reading and clears the stored timing, so GetTiming reads 0 until
    // the next Stop.
    const auto reading = b.Start();
    EXPECT_GE (reading, after);
    EXPECT_EQ (b.GetTiming (PM::Benchmark::seconds), 0.0);   // between Start and Stop
    // This Stop measures only from the last Start, which is far less than the raw reading taken
    // from the origin.
    EXPECT_LT (b.Stop(), ticks);
}

TEST (Benchmark, PrintTimingWritesValueAndUnit)
{
    PM::Benchmark b;
    b.Start();
    b.Stop();
    struct Case { int unit; const char* symbol; };
    // Unit 9 is out of range and prints with the nanosecond symbol.
    const Case cases[] = { { 0, "s" }, { 1, "ms" }, { 2, "us" }, { 3, "ns" }, { 9, "ns" } };
    for (const auto& c : cases)
    {
        testing::internal::CaptureStdout();
        b.PrintTiming (c.unit);
        const std::string out = testing::internal::GetCapturedStdout();
        char expected[64];
        // The expected line uses the same format and the same GetTiming value, so the comparison
        // is exact whatever time was measured.
        std::snprintf (expected, sizeof (expected), "Elapsed time: %.3f %s\n", b.GetTiming (c.unit), c.symbol);
        EXPECT_EQ (out, expected);
    }
}

TEST (Benchmark, BenchFunctionPrintsEverySize)
{
    testing::internal::CaptureStdout();
    PM::BenchFunction();
    const juce::String out = testing::internal::GetCapturedStdout();
    for (int k = 0; k < 10; ++k)
    {
        // 512 << k for k from 0 to 9 covers sizes 512 up to 262144.
        const juce::String n (512 << k);
        EXPECT_TRUE (out.contains ("benchmark vDSP (" + n + "): ")) << n;
        EXPECT_TRUE (out.contains ("benchmark 'for' (" + n + "): ")) << n;
    }
    // The last result line ends in " ms", followed by one blank line.
    EXPECT_TRUE (out.endsWith (" ms\n\n"));
}
