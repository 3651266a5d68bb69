#pragma once

#include "PMCondVars.h"
#include "PMFilter.h"
#include "PMLogQueue.h"

namespace PM
{
/** The multi-threaded filter: per-output-channel work on the pool's workers. */
class FilterMT : public Filter
{
public:
    FilterWorkersPool pool;

    FilterMT() = default;
    ~FilterMT() override;

    void process (const float** inputs, int numIn, float** outputs, int numOut, int n) noexcept override;
    bool alignAndStoreDFTs (float gain) override;
    int threadsCount() const override { return (int) pool.workerCount; }
    void create (Convolver* owner, const PropertiesBase& properties, int filterId) override;
    void destroy() override;

    bool threadsStillBusy() const noexcept { return pool.isBusy(); }
    /** False when the pool could not start all its threads: such a filter is never played nor
        changed to (the convolver stays silent instead of waiting for missing workers). */
    bool workersReady() const noexcept { return ready.load (std::memory_order_acquire); }
    /** Stops the threads and marks the filter as not ready (control thread, audio suspended). */
    void stopWorkers();
    /** Queues a log event for the convolver's drain (audio or worker thread). */
    void convolverLog (LogQueue::Event event, std::int64_t value, std::int64_t limit) noexcept;

private:
    std::atomic<bool> ready { false };
    /** Starts the pool's threads and records whether every worker runs; logs when not. */
    void startWorkers();
    /** Spins until this pool and the other filter's pool are idle; false after about a second
        (a worker that never returns), so a broken pool cannot hang the host. */
    bool waitForWorkers() const noexcept;
    /** Transforms every input window and makes the newer half the older one. */
    void transformInput() noexcept;
    /** At a partition boundary: the other filter's step while a matrix change is in progress. */
    void driveIncomingFilter() noexcept;
};
} // namespace PM
