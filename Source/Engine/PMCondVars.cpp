/*
 * Implements the worker pool's wake-up and dispatch. ConditionVariable pairs a generation counter
 * with a sleeper count: waiters park on the counter, and broadcast bumps it, making a wake call
 * only when someone may be asleep. Each FilterWorker copies its sizes and buffer pointers from the
 * owning FilterMT, then loops: it counts itself waiting, sleeps until the generation moves, claims
 * output channels from the shared counter, convolves them and decrements busyCount. The pool
 * builds or refreshes the workers, start() returns once every thread has read its baseline
 * generation, signalAndWait() arms busyCount and the channel counter before broadcasting, and
 * exit() wakes the workers so they can stop.
 */
#include "PMCondVars.h"

#include "PMFilterMT.h"

#include <thread>

#if defined(__linux__)
 #include <climits>
 #include <linux/futex.h>
 #include <sys/syscall.h>
 #include <unistd.h>
#endif

namespace PM
{
// ---------------------------------------------------------------------------------------------
std::uint32_t ConditionVariable::waitWhile (std::uint32_t seen) noexcept
{
    std::uint32_t now = gen.load (std::memory_order_acquire);
    while (now == seen)
    {
        // The count rises before sleeping, in seq_cst order with broadcast's increment and load.
        // Either broadcast sees a sleeper and wakes it, or the futex check sees the new generation
        // and returns at once.
        sleepers.fetch_add (1, std::memory_order_seq_cst);
#if defined(__linux__)
        // Sleeps only if the generation still equals seen, atomically with the check.
        syscall (SYS_futex, reinterpret_cast<std::uint32_t*> (&gen), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
        gen.wait (seen, std::memory_order_acquire);
#endif
        sleepers.fetch_sub (1, std::memory_order_seq_cst);
        now = gen.load (std::memory_order_acquire);
    }
    return now;
}

void ConditionVariable::broadcast() noexcept
{
    gen.fetch_add (1, std::memory_order_seq_cst);
    if (sleepers.load (std::memory_order_seq_cst) > 0)
    {
#if defined(__linux__)
        // INT_MAX wakes every thread parked on gen.
        syscall (SYS_futex, reinterpret_cast<std::uint32_t*> (&gen), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
        gen.notify_all();
#endif
    }
}

// ---------------------------------------------------------------------------------------------
std::atomic<int> FilterWorker::ms_nWorkerId { 0 };

// Each worker gets a distinct thread name from the process-wide counter.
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
    // Clears any earlier owner first, so create can rebind a worker that was already set up.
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
    numInputs = filter->numInputs;
    fftSize = filter->fftSize;
    halfSize = filter->halfSize;
    numPartitions = filter->numPartitions;
    irMatrix = &filter->irMatrix;
    output = &filter->output;
    scratch = &filter->scratch;
    scratchChannels = scratch->getArrayOfWritePointers();
    accumulator.create ((unsigned long) halfSize);
    product.create ((unsigned long) halfSize);
    fft.create (fftSize, 0);
    // The job is chosen once per configuration; a single partition skips the loop over k.
    job = numPartitions == 1 ? &FilterWorker::singlePartitionBlockMult : &FilterWorker::multiPartitionBlockMult;
}

void FilterWorker::destroy()
{
    fft.destroy();
    filter = nullptr;
    pool = nullptr;
    numInputs = fftSize = halfSize = numPartitions = 0;
    irMatrix = nullptr;
    output = nullptr;
    scratch = nullptr;
    scratchChannels = nullptr;
    gain = 1.0f;
    job = nullptr;
}

void FilterWorker::run()
{
    // The baseline is read before passBadge, so once start() has counted this worker, any later
    // broadcast differs from seen.
    std::uint32_t seen = pool->condition.generation();
    pool->passBadge();
    for (;;)
    {
        pool->waitingCount.fetch_add (1);
        seen = pool->condition.waitWhile (seen);
        if (threadShouldExit())
            break;
        (this->*job) (scratchChannels);
        // Each worker decrements busyCount once per wake-up, so the count is back at 0 when all
        // workerCount workers have finished.
        pool->notify();
    }
}

void FilterWorker::accumulateChannel (int o, int k, float* scratchRow) noexcept
{
    const std::size_t h = (std::size_t) halfSize;
    const auto& inputSpectra = filter->input->spectra;
    if (filter->mode.load (std::memory_order_relaxed) == 2)
    {
        // One-to-One: output o hears input o only; without such an input it stays silent.
        if (o >= numInputs)
            return;
        Dsp::complexMultiply (inputSpectra[(std::size_t) o].split(), irMatrix->cell (o, o)->spectra[(std::size_t) k].split(),
                              accumulator.split(), h);
    }
    else
    {
        // Sum over the inputs in the frequency domain: one inverse transform per channel.
        Dsp::clear (accumulator.real, h);
        Dsp::clear (accumulator.imag, h);
        for (int i = 0; i < numInputs; ++i)
            Dsp::complexMultiplyAccumulate (inputSpectra[(std::size_t) i].split(),
                                            irMatrix->cell (o, i)->spectra[(std::size_t) k].split(),
                                            accumulator.split(), h);
    }
    // Writes into the scratch row of output o; each o goes to one worker only, so no two workers
    // share a row.
    Dsp::fftInverseToReal (fft.setup, accumulator.split(), scratchRow);
    // Overlap-save: only the second half of the window is valid output.
    Dsp::scaleAccumulate (scratchRow + h, gain, output->getWriteBuffer ((unsigned long) o, (unsigned long) k), h);
}

void FilterWorker::singlePartitionBlockMult (float* const* channels)
{
    // With 3 outputs the counter hands out 2, 1, 0 and then −1, which ends the loop.
    for (int o = pool->getChannelToProcess(); o >= 0; o = pool->getChannelToProcess())
        accumulateChannel (o, 0, channels[o]);
}

void FilterWorker::multiPartitionBlockMult (float* const* channels)
{
    // Every partition of a channel stays with the worker that claimed that channel.
    for (int o = pool->getChannelToProcess(); o >= 0; o = pool->getChannelToProcess())
        for (int k = 0; k < numPartitions; ++k)
            accumulateChannel (o, k, channels[o]);
}

// ---------------------------------------------------------------------------------------------
void FilterWorkersPool::create (FilterMT* filter)
{
    owner = filter;
    update();
}

void FilterWorkersPool::update()
{
    exit();
    // A negative output count becomes 0, which leaves the pool without workers.
    const auto n = (std::size_t) std::max (owner->numOutputs, 0);
    channelCounter.store ((int) n);
    // For the same count on an array that is already built, only the copied fields are refreshed.
    if (n == workerCount && created == 1)
    {
        for (std::size_t w = 0; w < workerCount; ++w)
            workers[w].update();
        return;
    }
    delete[] workers;
    workers = nullptr;
    workerCount = 0;
    created = 1;
    if (n == 0)
        return;
    // new[] uses the default constructor, so each worker is bound to the owner afterwards.
    workers = new FilterWorker[n];
    workerCount = n;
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
    // Stops at the first thread the system refuses; started counts the threads that are running.
    while (started < workerCount && workers[started].startThread (juce::Thread::Priority::highest))
        ++started;
    // Every started worker reads the wake-up generation before it counts itself; only then can
    // an exit broadcast reach it.
    int expected = (int) started;
    // Succeeds only when startedCount equals started, for example 4 of 4 badges, and resets it to
    // 0 in the same step; a spurious failure just retries.
    while (! startedCount.compare_exchange_weak (expected, 0))
    {
        expected = (int) started;
        std::this_thread::yield();
    }
    if (started == workerCount)
        return true;
    exit();
    return false;
}

void FilterWorkersPool::signalAndWait() noexcept
{
    int expected = 0;
    // Goes from 0 to workerCount only when the previous dispatch has drained; otherwise expected
    // holds the workers still busy, and that number is logged.
    if (! busyCount.compare_exchange_strong (expected, (int) workerCount))
    {
        owner->convolverLog (LogQueue::Event::workersStillBusy, expected, 0);
        return;
    }
    // Gain and the channel counter are stored before the seq_cst generation bump that wakes the
    // workers.
    const float workerGain = owner->workerGain;
    for (std::size_t w = 0; w < workerCount; ++w)
        workers[w].gain = workerGain;
    waitingCount.store (0);
    channelCounter.store (owner->numOutputs);
    condition.broadcast();
}

void FilterWorkersPool::exit()
{
    if (workers == nullptr)
        return;
    for (std::size_t w = 0; w < workerCount; ++w)
        workers[w].signalThreadShouldExit();
    condition.broadcast();
    for (std::size_t w = 0; w < workerCount; ++w)
        workers[w].waitForThreadToExit (5000);
}

void FilterWorkersPool::destroy()
{
    if (workers == nullptr)
        return;
    exit();
    delete[] workers;
    workers = nullptr;
    workerCount = 0;
    // Setting created back to 0 makes the next update() rebuild the array.
    created = 0;
}
} // namespace PM
