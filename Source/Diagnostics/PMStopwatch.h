#pragma once

// The diagnostics' stopwatch on the monotonic clock, any thread (one object per thread), and a
// developer routine that times the vector library.

#include <cstdint>

namespace PM
{
class Benchmark
{
public:
    enum Unit
    {
        seconds = 0,
        milliseconds = 1,
        microseconds = 2,
        nanoseconds = 3   // so is any other index
    };

    Benchmark();

    /** Clears the elapsed time and notes the clock; returns the reading. */
    std::uint64_t Start();
    /** Ticks since the last Start() (since the clock's origin without one). */
    std::uint64_t Stop();
    double GetTiming (int unit) const;
    /** "Elapsed time: %.3f " and the unit's symbol on a line of its own, to standard output. */
    void PrintTiming (int unit) const;

    /** The clock's reading in ticks. */
    static std::uint64_t now();

private:
    std::uint32_t numerator = 1;   // ns = ticks x numerator / denominator
    std::uint32_t denominator = 1;
    std::uint64_t start = 0;
    std::uint64_t elapsed = 0;
};

/** Developer routine: times the vector library against a plain loop on windowed buffers of
    512 to 262144 samples and prints the timings to standard output. */
void BenchFunction();
} // namespace PM
