#pragma once

// The worker pool of one filter: a few threads, woken once per partition boundary by the audio
// thread, that take the boundary's units from a shared counter. The dispatch allocates nothing
// and takes no lock: a generation counter with a futex wake tells parked workers that work is
// there, so a wake-up can be neither lost (a worker that has not parked yet sees the new
// generation) nor invented (a spurious return from the wait finds the generation unchanged and
// waits again). Units are claimed from the counter by whoever comes first, the audio thread
// included when it needs the results, so nobody spins while work is still unclaimed. Control
// operations (create, update, start, exit, destroy) run on the message thread while the owner
// filter is not processing.

#include "PMFilter.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace PM
{
class FilterMT;
class FilterWorkersPool;

/** The workers' wake-up point: waiters sleep until the generation moves on. */
class ConditionVariable
{
public:
    ConditionVariable() = default;
    ConditionVariable (const ConditionVariable&) = delete;

    std::uint32_t generation() const noexcept { return gen.load (std::memory_order_acquire); }
    /** Blocks while the generation equals seen; returns the generation it then finds. With
        spinFirst it polls for a short while before it sleeps (offline, where the next dispatch
        comes within microseconds). */
    std::uint32_t waitWhile (std::uint32_t seen, bool spinFirst = false) noexcept;
    /** Moves the generation on and wakes up to count waiters (all by default). Lock-free; one
        system call at most. */
    void broadcast (int count = 0x7fffffff) noexcept;

private:
    std::atomic<std::uint32_t> gen { 0 };
    std::atomic<int> sleepers { 0 };
};

/** One worker thread of a pool; its loop parks, then runs units until none is left. */
class FilterWorker : public juce::Thread
{
public:
    using Job = void (FilterWorker::*) ();

    static std::atomic<int> ms_nWorkerId;

    FilterWorker();
    explicit FilterWorker (FilterMT* owner);
    ~FilterWorker() override;

    void create (FilterMT* owner);
    void update();
    void destroy();
    void run() override;

    /** The job of a filter whose responses fit one partition of N/2, and of every other one:
        both take units from the pool until none is left. */
    void singlePartitionBlockMult();
    void multiPartitionBlockMult();

private:
    void readOwner();
    void runUnits() noexcept;

    FilterMT* filter = nullptr;
    FilterWorkersPool* pool = nullptr;
    int numInputs = 0;
    int fftSize = 0;
    int halfSize = 0;
    int numPartitions = 0;
    /** The worker's FFT set-ups and buffers, one set per partition size of its filter. */
    UnitScratch scratch;
    Job job = nullptr;
};

class FilterWorkersPool
{
public:
    /** Worker threads per pool: 0 chooses by the machine (see workersFor). */
    static std::atomic<int> ms_threadsPerPool;

    FilterWorkersPool() = default;
    ~FilterWorkersPool() { destroy(); }
    FilterWorkersPool (const FilterWorkersPool&) = delete;

    /** Threads for a filter with this many outputs: one fewer than the machine's cores (the
        audio thread takes units too), at least one, never more than there are outputs. */
    static int workersFor (int outputs);

    void create (FilterMT* filter);
    /** Stops the threads and makes the workers match the owner's configuration. */
    void update();
    /** Starts every worker and returns once all of them run; false (and no thread left
        running) when the system refuses a thread. */
    bool start();
    /** The dispatch, audio thread: hands the owner's units of this boundary to the workers
        unless the last dispatch is unfinished (then a log event is queued and this boundary is
        skipped). Never blocks. */
    void signalAndWait() noexcept;
    /** Stops every worker thread; workers finish the unit they are in first. */
    void exit();
    void stop() { exit(); }
    void destroy();

    std::size_t workerCount() const noexcept { return numWorkers; }
    bool isBusy() const noexcept { return busyCount.load (std::memory_order_acquire) > 0; }

    /** Takes the next unit of the current dispatch; -1 when none is left. */
    int getChannelToProcess() noexcept;
    /** Marks one taken unit as finished. */
    void notify() noexcept;
    /** Runs units that nobody has taken yet with the given scratch, then waits for those
        others are running: spinning on the audio thread until the deadline at most (false when
        units still run then), or sleeping until the last one finishes when block is true
        (offline use). */
    bool helpAndWait (UnitScratch& scratch, bool block, std::chrono::steady_clock::time_point deadline) noexcept;

private:
    friend class FilterWorker;
    friend struct EngineTestPeer;

    // Worker-side steps of the protocol.
    void passBadge() noexcept { startedCount.fetch_add (1); }

    /** Tests only: called by a worker (never the audio thread) before each unit it takes, to
        hold a worker as a preempted one would be held. */
    static std::atomic<void (*) (int unit)> workerUnitHook;

    FilterMT* owner = nullptr;
    std::uint64_t created = 0;
    std::size_t numWorkers = 0;
    FilterWorker* workers = nullptr;
    std::atomic<int> startedCount { 0 };
    std::atomic<int> waitingCount { 0 };
    /** Units of the current dispatch not yet finished. */
    std::atomic<int> busyCount { 0 };
    ConditionVariable condition;
    /** Units of the current dispatch not yet taken. */
    std::atomic<int> channelCounter { 0 };
    std::atomic<int> idleWaiters { 0 };
};
} // namespace PM
