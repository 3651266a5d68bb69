/*
 * Measures how long each period of convolution takes when the engine is driven like an audio
 * server. runLive builds a Convolver from the LiveRun and loads its matrix. It then starts
 * optional busy threads and one server thread. That thread asks for SCHED_FIFO and locked memory,
 * warms up at the period's pace, and times every period against absolute deadlines. After the
 * threads are joined, the sorted shares give the percentiles for the single report line. The line
 * also carries the late count, the real-time state of the worker threads read from /proc, and
 * selected engine log lines.
 */
#include "Live.h"

#include "ToolSupport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>

namespace PMBench
{
namespace
{
std::int64_t nowNs()
{
    timespec t {};
    clock_gettime (CLOCK_MONOTONIC, &t);
    // Monotonic nanoseconds in 64 bits, so wall-clock changes do not move the deadlines.
    return (std::int64_t) t.tv_sec * 1000000000 + t.tv_nsec;
}

void sleepUntil (std::int64_t ns)
{
    timespec t { (time_t) (ns / 1000000000), (long) (ns % 1000000000) };
    // The deadline is absolute, so repeating the sleep after a signal neither drifts nor shortens
    // it; clock_nanosleep returns the error number rather than setting errno.
    while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR)
    {
    }
}

/** Threads of this process whose name starts with prefix, and how many of them run real-time
    (from /proc, as a monitoring tool would see them). */
std::pair<int, int> realtimeThreads (const juce::String& prefix)
{
    int all = 0, realtime = 0;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
    {
        if (! task.getChildFile ("comm").loadFileAsString().startsWith (prefix))
            continue;
        ++all;
        // The tokens after the thread's name: the policy is the 40th.
        const auto stat = task.getChildFile ("stat").loadFileAsString();
        // Splitting after the last ')' keeps a thread name with spaces or parentheses from
        // shifting the fields; the size check skips a short or unreadable stat.
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");
        // Any policy other than SCHED_OTHER counts as real-time here.
        if (fields.size() > 39 && fields[39].getIntValue() != SCHED_OTHER)
            ++realtime;
    }
    return { all, realtime };
}

double percentile (const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0.0;
    // Nearest rank: k = ceil(p·n) − 1, capped at n − 1; for 1000 shares, p 0.99 gives index 989
    // and p 0.999 gives 998.
    const auto k = (size_t) std::min<double> ((double) sorted.size() - 1, std::ceil (p * (double) sorted.size()) - 1);
    return sorted[k];
}
} // namespace

bool runLive (const LiveRun& run)
{
    // Period 256 without --fft gives FFT 512.
    const int fft = run.fftSize > 0 ? run.fftSize : 2 * run.period;
    PM::FixedProperties p;
    p.numInputs = run.inputs;
    p.numOutputs = run.outputs;
    p.fft = fft;
    p.blockLength = run.period;
    p.rate = run.rate;
    auto logger = std::make_shared<PMTools::KeepingLogger>();
    PM::Convolver cv;
    cv.setLogger (logger);
    if (! cv.create (p))
    {
        std::fprintf (stderr, "pelmark-bench: error: the engine cannot start its worker threads\n");
        return false;
    }
    if (cv.setFilterMatrix (juce::String (run.matrixPath), run.inputs, run.outputs) <= 0)
    {
        std::fprintf (stderr, "pelmark-bench: error: %s\n", logger->last().toRawUTF8());
        return false;
    }

    const auto n = (size_t) run.period;
    const size_t channels = (size_t) std::max (run.inputs, run.outputs);
    // The same buffers serve as inputs and outputs, so there are max(inputs, outputs) of them and
    // each period refills the inputs.
    std::vector<std::vector<float>> buffers (channels, std::vector<float> (n));
    std::vector<float*> ptrs;
    for (auto& b : buffers)
        ptrs.push_back (b.data());
    // Fixed seed: every run feeds the same 16 blocks of noise.
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    std::vector<float> noiseBlock (n * 16);
    for (auto& v : noiseBlock)
        v = noise (rng);
    size_t block = 0;
    auto processOne = [&]
    {
        for (size_t c = 0; c < (size_t) run.inputs; ++c)
            std::copy_n (noiseBlock.begin() + (long) (((block + c) % 16) * n), n, buffers[c].begin());
        ++block;
        cv.process (const_cast<const float**> (ptrs.data()), run.inputs, ptrs.data(), run.outputs, (unsigned long) n);
    };

    // For example 60 s at 48000 Hz with period 256 gives 11250 periods.
    const auto periods = (size_t) std::ceil ((double) run.seconds * run.rate / (double) run.period);
    std::vector<double> shares (periods, 0.0);  // processing time / period, per period
    size_t late = 0, measured = 0;
    bool realtime = false, locked = false;
    std::pair<int, int> workers;

    std::atomic<bool> stop { false };
    std::vector<std::thread> load;
    for (int i = 0; i < run.load; ++i)
        load.emplace_back ([&stop]
        {
            // volatile keeps the busy loop from being optimised away; the stop flag needs no
            // ordering, hence relaxed loads.
            volatile std::uint64_t spin = 0;
            while (! stop.load (std::memory_order_relaxed))
                spin = spin + 1;
        });

    std::thread server ([&]
    {
        sched_param param {};
        param.sched_priority = run.priority;
        // When real-time is refused the run goes on at normal priority and the report says so.
        realtime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
        // What a live audio process does so that the first periods do not page-fault.
        locked = mlockall (MCL_CURRENT | MCL_FUTURE) == 0;
        // 256 samples at 48000 Hz gives 5333333 ns.
        const std::int64_t periodNs = (std::int64_t) std::llround (1.0e9 * run.period / run.rate);
        // The matrix fades in and the caches warm up, paced as the measurement will be.
        std::int64_t deadline = nowNs() + periodNs;
        // At least 200 paced periods, and more while the matrix change is still in progress.
        for (size_t k = 0; cv.changeInProgress() || k < 200; ++k)
        {
            sleepUntil (deadline);
            processOne();
            deadline += periodNs;
        }
        // A late warm-up must not make the first measured periods look late.
        deadline = std::max (deadline, nowNs());
        for (size_t k = 0; k < periods; ++k)
        {
            sleepUntil (deadline);
            const std::int64_t t0 = nowNs();
            processOne();
            const std::int64_t t1 = nowNs();
            shares[measured++] = double (t1 - t0) / double (periodNs);
            // A server needs this period's output by the start of the next one.
            deadline += periodNs;
            if (t1 > deadline)
            {
                ++late;
                // The periods missed meanwhile are gone, as after an xrun.
                deadline += periodNs * ((t1 - deadline) / periodNs + 1);
            }
        }
        // Read from inside the server thread, before the engine is torn down.
        workers = realtimeThreads ("PMFilterWorker");
        if (locked)
            munlockall();
    });
    // The server is joined first so that its results are complete, then the load threads stop,
    // then the workers go idle before the log is read.
    server.join();
    stop = true;
    for (auto& t : load)
        t.join();
    cv.waitForWorkersIdle();

    shares.resize (measured);
    std::sort (shares.begin(), shares.end());
    // The temporary string behind the priority text lives until the end of this printf, so its
    // c_str stays valid.
    std::printf ("live %s: %dx%d IR %d, period %d (%.2f ms), FFT %d, %d s, load %d: processing time median %.1f %%, "
                 "99th %.1f %%, 99.9th %.1f %%, max %.1f %% of the period; late periods %zu of %zu; audio thread %s%s, "
                 "workers %d/%d real-time\n",
                 run.name.c_str(), run.inputs, run.outputs, run.irLength, run.period, 1e3 * run.period / run.rate, fft,
                 run.seconds, run.load, 100 * percentile (shares, 0.5), 100 * percentile (shares, 0.99),
                 100 * percentile (shares, 0.999), 100 * (shares.empty() ? 0.0 : shares.back()), late, measured,
                 realtime ? ("SCHED_FIFO " + std::to_string (run.priority)).c_str() : "normal priority (real-time refused)",
                 locked ? "" : ", memory not locked", workers.second, workers.first);
    cv.drainLog();
    // Only engine lines about overruns, unfinished work or real-time scheduling are echoed under
    // the report.
    for (const auto& line : logger->lines())
        if (line.contains ("overrun") || line.contains ("did not finish") || line.contains ("real-time"))
            std::printf ("       %s\n", line.toRawUTF8());
    std::fflush (stdout);
    // Late periods do not make the run fail; only set-up failures return false.
    return true;
}
} // namespace PMBench
