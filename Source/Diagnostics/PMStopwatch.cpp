/*
 * Benchmark times intervals on the steady clock. Start notes a reading and clears the last result,
 * Stop stores the ticks since that reading, and GetTiming turns those ticks into nanoseconds
 * through the clock period's ratio, taken in the constructor, and then into the requested unit.
 * PrintTiming writes one result to standard output. BenchFunction reuses one Benchmark to compare
 * the vector calls with a plain loop at ten buffer sizes.
 */
#include "PMStopwatch.h"

#include "Dsp/PMTypes.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <ratio>
#include <vector>

namespace PM
{
namespace
{
using Clock = std::chrono::steady_clock;
using TickToNanoseconds = std::ratio_divide<Clock::period, std::nano>;
} // namespace

Benchmark::Benchmark()
    : numerator ((std::uint32_t) TickToNanoseconds::num), denominator ((std::uint32_t) TickToNanoseconds::den)
{
}

std::uint64_t Benchmark::now()
{
    return (std::uint64_t) Clock::now().time_since_epoch().count();
}

std::uint64_t Benchmark::Start()
{
    elapsed = 0;
    start = now();
    return start;
}

std::uint64_t Benchmark::Stop()
{
    elapsed = now() - start;
    return elapsed;
}

double Benchmark::GetTiming (int unit) const
{
    // Example: 2,500,000 ticks with a ratio of 1/1 give 2.5e6 ns, which milliseconds turns into
    // 2.5.
    const double ns = (double) elapsed * (double) numerator / (double) denominator;
    switch (unit)
    {
        case seconds:      return ns / 1e9;
        case milliseconds: return ns / 1e6;
        case microseconds: return ns / 1e3;
        default:           return ns;
    }
}

void Benchmark::PrintTiming (int unit) const
{
    static const char* const symbols[] = { "s", "ms", "us", "ns" };
    std::printf ("Elapsed time: %.3f ", GetTiming (unit));
    // Index 3 ("ns") stands for nanoseconds and for every unit outside 0 to 2, the same as
    // GetTiming's default.
    std::printf ("%s\n", symbols[unit >= 0 && unit <= 2 ? unit : 3]);
    std::fflush (stdout);
}

void BenchFunction()
{
    Benchmark timer;
    for (int k = 0; k < 10; ++k)
    {
        // The sizes are 512 << k: 512, 1024 and so on up to 262144 at k = 9.
        const std::size_t n = (std::size_t) 512 << k;
        std::vector<float> buffer (n, 1.0f), window (n);
        Dsp::hannWindow (window.data(), n);

        timer.Start();
        Dsp::multiply (buffer.data(), window.data(), buffer.data(), n);
        Dsp::scale (buffer.data(), 0.5f, buffer.data(), n);
        timer.Stop();
        std::cout << "benchmark vDSP (" << n << "): " << timer.GetTiming (Benchmark::milliseconds) << " ms\n";

        timer.Start();
        for (std::size_t i = 0; i < n; ++i)
            buffer[i] = window[i] / (float) n * 0.5f * buffer[i];
        timer.Stop();
        std::cout << "benchmark 'for' (" << n << "): " << timer.GetTiming (Benchmark::milliseconds) << " ms\n\n";
    }
    std::cout.flush();
}
} // namespace PM
