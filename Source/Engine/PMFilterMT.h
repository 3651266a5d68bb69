#pragma once

#include "PMWorkerPool.h"
#include "PMFilter.h"
#include "PMLogQueue.h"
#include "PMWorkerScheduling.h"

namespace PM
{
/** The multi-threaded filter. At every partition boundary the audio thread transforms the
    input windows and hands the pool a set of units: one per output channel (its sums and
    inverse transforms for this boundary, including its share of the larger levels' slices) and
    one per input for every larger level whose cycle starts (the transform of that level's
    window). Units of one boundary are independent of each other; the workers take them from
    the pool's counter, and the audio thread takes what is left when it next needs the output. */
class FilterMT : public Filter
{
public:
    FilterWorkersPool pool;
    /** The audio thread's scratch, for the units it takes itself. */
    UnitScratch audioScratch;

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
    /** The scheduling the workers follow (null without a convolver). */
    WorkerScheduling* workerScheduling() const noexcept;
    /** True when the convolver runs offline: its waits spin briefly, then sleep (workers ask too). */
    bool offline() const noexcept;

    /** Runs unit u of the current boundary with a thread's scratch (worker or audio thread). */
    void runUnit (int u, UnitScratch& scratch) noexcept;
    /** Units of the current boundary: forward transforms first, then one per output. */
    int dispatchUnits() const noexcept { return forwardUnits + numOutputs; }

    /** Audio thread, at a partition boundary after the input windows were transformed: moves
        the output ring on, takes the new input spectra into the delay line and dispatches the
        boundary's units. */
    void beginBoundary() noexcept;

private:
    std::atomic<bool> ready { false };
    /** Starts the pool's threads and records whether every worker runs; logs when not. */
    void startWorkers();
    void rebuildProcessingState() override;
    /** Helps with and waits for the units of this pool and, during a change, the other's;
        false after about a second (a worker that never returns). */
    bool waitForWorkers() noexcept;
    /** Transforms every input window and makes the newer half the older one. */
    void transformInput() noexcept;
    void runOutputUnit (int o, UnitScratch& s) noexcept;
    void runForwardUnit (int f, UnitScratch& s) noexcept;

    // The boundary being computed (written by the audio thread before the dispatch).
    std::uint64_t dispatchBoundary = 0;
    std::uint64_t dispatchHistoryEnd = 0;
    int forwardUnits = 0;
    MatrixMode dispatchMode = MatrixMode::multi;
    /** The input-window transforms of this boundary: level and input of each. */
    struct ForwardJob
    {
        int level;
        int input;
    };
    std::unique_ptr<ForwardJob[]> forwardJobs;
};
} // namespace PM
