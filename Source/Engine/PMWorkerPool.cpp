#include "PMWorkerPool.h"

#include "PMFilterMT.h"

#include <algorithm>
#include <chrono>
#include <thread>

#if defined(__linux__)
 #include <climits>
 #include <linux/futex.h>
 #include <sys/prctl.h>
 #include <sys/syscall.h>
 #include <unistd.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
 #include <immintrin.h>
#endif

namespace PM
{
namespace
{
inline void cpuRelax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

/** Polls done() for up to 100 us. Offline, where nothing else needs the core, a wait for work
    that is about to come is cheaper spun than slept: sleeping and being woken costs two trips
    through the scheduler, which on virtual machines outweighs short units of work. */
template <typename Done>
bool spinBriefly (Done done) noexcept
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds (100);
    for (unsigned i = 1;; ++i)
    {
        if (done())
            return true;
        cpuRelax();
        if ((i & 63u) == 0 && std::chrono::steady_clock::now() > end)
            return false;
    }
}

#if defined(__linux__)
inline void futexWait (void* address, std::uint32_t expected) noexcept
{
    syscall (SYS_futex, address, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

inline void futexWake (void* address, int count) noexcept
{
    syscall (SYS_futex, address, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
#endif
} // namespace

// ---------------------------------------------------------------------------------------------
std::uint32_t ConditionVariable::waitWhile (std::uint32_t seen, bool spinFirst) noexcept
{
    std::uint32_t now = gen.load (std::memory_order_acquire);
    if (spinFirst && now == seen)
        spinBriefly ([&] { return (now = gen.load (std::memory_order_acquire)) != seen; });
    while (now == seen)
    {
        sleepers.fetch_add (1, std::memory_order_seq_cst);
#if defined(__linux__)
        // Sleeps only if the generation still equals seen, atomically with the check.
        futexWait (&gen, seen);
#else
        gen.wait (seen, std::memory_order_acquire);
#endif
        sleepers.fetch_sub (1, std::memory_order_seq_cst);
        now = gen.load (std::memory_order_acquire);
    }
    return now;
}

void ConditionVariable::broadcast (int count) noexcept
{
    gen.fetch_add (1, std::memory_order_seq_cst);
    if (count > 0 && sleepers.load (std::memory_order_seq_cst) > 0)
    {
#if defined(__linux__)
        futexWake (&gen, count);
#else
        gen.notify_all();
#endif
    }
}

// ---------------------------------------------------------------------------------------------
std::atomic<int> FilterWorker::ms_nWorkerId { 0 };

FilterWorker::FilterWorker() : juce::Thread ("PMFilterWorker_" + juce::String (ms_nWorkerId.fetch_add (1)))
{
}

FilterWorker::FilterWorker (FilterMT* owner) : FilterWorker()
{
    create (owner);
}

FilterWorker::~FilterWorker()
{
    stopThread (5000);
}

void FilterWorker::create (FilterMT* owner)
{
    destroy();
    filter = owner;
    pool = &owner->pool;
    readOwner();
}

void FilterWorker::update()
{
    readOwner();
}

void FilterWorker::readOwner()
{
    numInputs = filter->numInputs();
    fftSize = filter->fftSize();
    halfSize = filter->halfSize();
    numPartitions = filter->numPartitions();
    scratch.create (filter->partitionScheme());
    job = numPartitions == 1 ? &FilterWorker::singlePartitionBlockMult : &FilterWorker::multiPartitionBlockMult;
}

void FilterWorker::destroy()
{
    scratch.destroy();
    filter = nullptr;
    pool = nullptr;
    numInputs = fftSize = halfSize = numPartitions = 0;
    job = nullptr;
}

void FilterWorker::run()
{
#if defined(__linux__)
    // The system keeps 15 characters of a thread's name, too few for "PMFilterWorker_12", so
    // JUCE's name never reaches it: give monitoring tools (and the real-time test) the family name.
    prctl (PR_SET_NAME, "PMFilterWorker");
#endif
    const Dsp::ScopedFlushDenormals flushDenormals;
    {
        // The stack the units run on is touched now rather than in the first periods, where a
        // page fault would cost a real-time deadline.
        volatile char stack[64 * 1024];
        for (std::size_t i = 0; i < sizeof (stack); i += 1024)
            stack[i] = 0;
    }
    WorkerScheduling* scheduling = filter->workerScheduling();
    std::uint32_t appliedScheduling = 0;
    if (scheduling != nullptr)
        scheduling->follow (appliedScheduling);
    std::uint32_t seen = pool->condition.generation();
    pool->passBadge();
    for (;;)
    {
        pool->waitingCount.fetch_add (1);
        seen = pool->condition.waitWhile (seen, filter->offline());
        if (threadShouldExit())
            break;
        // Cheap unless the audio thread's scheduling changed (then one system call, here).
        if (scheduling != nullptr)
            scheduling->follow (appliedScheduling);
        (this->*job)();
    }
}

void FilterWorker::runUnits() noexcept
{
    for (int u = pool->getChannelToProcess(); u >= 0; u = pool->getChannelToProcess())
    {
        if (auto* hook = FilterWorkersPool::workerUnitHook.load (std::memory_order_relaxed))
            hook (u);
        filter->runUnit (u, scratch);
        pool->notify();
    }
}

void FilterWorker::singlePartitionBlockMult()
{
    runUnits();
}

void FilterWorker::multiPartitionBlockMult()
{
    runUnits();
}

// ---------------------------------------------------------------------------------------------
std::atomic<int> FilterWorkersPool::ms_threadsPerPool { 0 };
std::atomic<void (*) (int)> FilterWorkersPool::workerUnitHook { nullptr };

int FilterWorkersPool::workersFor (int outputs)
{
    if (outputs <= 0)
        return 0;
    int n = ms_threadsPerPool.load();
    if (n <= 0)
        n = (int) std::thread::hardware_concurrency() - 1;
    return std::clamp (n, 1, outputs);
}

void FilterWorkersPool::create (FilterMT* filter)
{
    owner = filter;
    update();
}

void FilterWorkersPool::update()
{
    exit();
    const auto n = (std::size_t) workersFor (owner->numOutputs());
    channelCounter.store (0);
    if (n == numWorkers && created == 1)
    {
        for (std::size_t w = 0; w < numWorkers; ++w)
            workers[w].update();
        return;
    }
    delete[] workers;
    workers = nullptr;
    numWorkers = 0;
    created = 1;
    if (n == 0)
        return;
    workers = new FilterWorker[n];
    numWorkers = n;
    for (std::size_t w = 0; w < n; ++w)
        workers[w].create (owner);
}

bool FilterWorkersPool::start()
{
    waitingCount.store (0);
    startedCount.store (0);
    // A dispatch that an earlier exit() cut short may have left counts behind.
    busyCount.store (0);
    channelCounter.store (0);
    std::size_t started = 0;
    auto startOne = [] (FilterWorker& w)
    {
        if (w.startThread (juce::Thread::Priority::highest))
            return true;
        // A thread of the previous run that has not quite ended yet (a loaded machine) keeps
        // its handle, and the thread library refuses to start it again: give it time, once.
        return w.isThreadRunning() && w.waitForThreadToExit (10000) && w.startThread (juce::Thread::Priority::highest);
    };
    while (started < numWorkers && startOne (workers[started]))
        ++started;
    // Every started worker reads the wake-up generation before it counts itself; only then can
    // an exit broadcast reach it.
    int expected = (int) started;
    while (! startedCount.compare_exchange_weak (expected, 0))
    {
        expected = (int) started;
        std::this_thread::yield();
    }
    if (started == numWorkers)
        return true;
    // A thread or memory limit: never wait for a thread that does not exist, and leave none of
    // the others running for a filter that cannot work.
    exit();
    return false;
}

void FilterWorkersPool::signalAndWait() noexcept
{
    const int units = owner->dispatchUnits();
    int expected = 0;
    if (! busyCount.compare_exchange_strong (expected, units))
    {
        owner->queueLog (LogQueue::Event::workersStillBusy, expected, 0);
        return;
    }
    waitingCount.store (0);
    // Publishes the owner's plan of this boundary to whoever takes a unit.
    channelCounter.store (units, std::memory_order_release);
    condition.broadcast (std::min (units, (int) numWorkers));
}

int FilterWorkersPool::getChannelToProcess() noexcept
{
    int v = channelCounter.load (std::memory_order_acquire);
    while (v > 0 && ! channelCounter.compare_exchange_weak (v, v - 1, std::memory_order_acq_rel))
    {
    }
    return v - 1;
}

void FilterWorkersPool::notify() noexcept
{
    if (busyCount.fetch_sub (1, std::memory_order_seq_cst) == 1 && idleWaiters.load (std::memory_order_seq_cst) > 0)
    {
#if defined(__linux__)
        futexWake (&busyCount, INT_MAX);
#else
        busyCount.notify_all();
#endif
    }
}

bool FilterWorkersPool::helpAndWait (UnitScratch& scratch, bool block, std::chrono::steady_clock::time_point deadline) noexcept
{
    if (busyCount.load (std::memory_order_acquire) == 0)
        return true;
    for (int u = getChannelToProcess(); u >= 0; u = getChannelToProcess())
    {
        owner->runUnit (u, scratch);
        notify();
    }
    if (block)
    {
        spinBriefly ([this] { return ! isBusy(); });
        for (int v = busyCount.load (std::memory_order_seq_cst); v != 0; v = busyCount.load (std::memory_order_seq_cst))
        {
            idleWaiters.fetch_add (1, std::memory_order_seq_cst);
#if defined(__linux__)
            futexWait (&busyCount, (std::uint32_t) v);
#else
            busyCount.wait (v);
#endif
            idleWaiters.fetch_sub (1, std::memory_order_seq_cst);
        }
        return true;
    }
    // Only units already running remain: their end is near, so spin, but give the core away now
    // and then in case a worker shares it, and give up at the deadline (a second at most).
    deadline = std::min (deadline, std::chrono::steady_clock::now() + std::chrono::seconds (1));
    for (unsigned i = 1; isBusy(); ++i)
    {
        cpuRelax();
        if ((i & 63u) == 0)
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return ! isBusy();
            if ((i & 1023u) == 0)
                std::this_thread::yield();
        }
    }
    return true;
}

void FilterWorkersPool::exit()
{
    if (workers == nullptr)
        return;
    for (std::size_t w = 0; w < numWorkers; ++w)
        workers[w].signalThreadShouldExit();
    condition.broadcast();
    for (std::size_t w = 0; w < numWorkers; ++w)
        workers[w].waitForThreadToExit (5000);
}

void FilterWorkersPool::destroy()
{
    if (workers == nullptr)
        return;
    exit();
    delete[] workers;
    workers = nullptr;
    numWorkers = 0;
    created = 0;
}
} // namespace PM
