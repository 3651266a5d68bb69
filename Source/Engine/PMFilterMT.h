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
    the pool's counter, and the audio thread takes what is left when it next needs the output.
    The filter knows nothing of the convolver's change: process is told each block's step and
    reports back what happened. */
class FilterMT : public Filter
{
public:
    /** Samples of input that may wait for late workers beyond the window (in the input history):
        about a third of a second at 48 kHz. */
    static constexpr int lateBacklogSamples = 16384;

    FilterMT() = default;
    ~FilterMT() override;

    BlockResult process (const float** inputs, int numIn, float** outputs, int numOut, int n,
                         const BlockStep& step) noexcept override;
    bool alignAndStoreDFTs (float gain) override;
    int threadsCount() const override { return (int) pool.workerCount(); }
    void create (const FilterContext& context, const PropertiesBase& properties, int filterId) override;
    void destroy() override;

    bool threadsStillBusy() const noexcept { return pool.isBusy(); }
    /** False when the pool could not start all its threads: such a filter is never played nor
        changed to (the convolver stays silent instead of waiting for missing workers). */
    bool workersReady() const noexcept { return ready.load (std::memory_order_acquire); }
    /** Samples of the crossfade into this filter: one block as the filter last saw it. */
    std::uint64_t crossfadeLength() const noexcept { return output.blockLength; }

private:
    friend class Convolver;
    friend class FilterWorker;
    friend class FilterWorkersPool;
    friend struct EngineTestPeer;

    /** Stops the threads and marks the filter as not ready (control thread, audio suspended). */
    void stopWorkers();
    /** Queues a log event for the convolver's drain (audio or worker thread). */
    void queueLog (LogQueue::Event event, std::int64_t value, std::int64_t limit) noexcept;
    /** The scheduling the workers follow (null without a convolver). */
    WorkerScheduling* workerScheduling() const noexcept { return scheduling; }
    /** True when the convolver runs offline: its waits spin briefly, then sleep (workers ask too). */
    bool offline() const noexcept;

    /** Runs unit u of the current boundary with a thread's scratch (worker or audio thread). */
    void runUnit (int u, UnitScratch& scratch) noexcept;
    /** Units of the current boundary: forward transforms first, then one per output. */
    int dispatchUnits() const noexcept { return forwardUnits + outputCount; }

    /** Audio thread, at a partition boundary after the input windows were transformed: moves
        the output ring on, takes the new input spectra into the delay line and dispatches the
        boundary's units. */
    void beginBoundary (std::uint64_t windowEnd) noexcept;

    /** Starts the pool's threads and records whether every worker runs; logs when not. */
    void startWorkers();
    void rebuildProcessingState() override;
    /** Helps with and waits for the units of this pool and, during a change, the other's,
        until the deadline (offline: until they are done); false when units still run then. */
    bool waitForWorkers (std::chrono::steady_clock::time_point deadline) noexcept;
    /** No unit of this pool's or the other's last dispatch is still running. */
    bool dispatchDone() const noexcept { return ! pool.isBusy() && (other == nullptr || ! other->pool.isBusy()); }
    /** Output o's unit of the last dispatch has finished (its segment may be read). */
    bool outputReady (int o) const noexcept
    {
        return outputStamps[o].load (std::memory_order_acquire) == dispatchStamp;
    }
    /** A partition boundary of the window that ends at stream sample windowEnd: transforms it
        and dispatches its units (and the other filter's, when driveOther). */
    void crossBoundary (std::uint64_t windowEnd, bool driveOther, bool otherWarming, BlockResult& result) noexcept;
    /** Runs the boundaries the workers were late for, oldest first, as far as their units let it
        before the deadline. */
    void catchUp (std::chrono::steady_clock::time_point deadline, bool driveOther, bool otherWarming,
                  BlockResult& result) noexcept;
    /** Transforms every input window and makes the newer half the older one. */
    void transformInput() noexcept;
    void runOutputUnit (int o, UnitScratch& s) noexcept;
    void runForwardUnit (int f, UnitScratch& s) noexcept;

    FilterWorkersPool pool;
    /** The audio thread's scratch, for the units it takes itself. */
    UnitScratch audioScratch;
    std::atomic<bool> ready { false };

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

    /** Per output, the stamp (boundary + 1) of its last finished unit; dispatchStamp is the
        stamp of the last dispatch. A worker writes its output's stamp, the audio thread reads. */
    std::unique_ptr<std::atomic<std::uint64_t>[]> outputStamps;
    std::uint64_t dispatchStamp = 0;
    /** The host's output pointers with late outputs left out (audio thread). */
    std::unique_ptr<float*[]> feedPointers;
    /** Complete windows wait for late workers: the oldest ends at pendingEnd, and the rows hold
        it when pendingInRows; later input waits in the history (audio thread). */
    bool behind = false;
    bool pendingInRows = false;
    std::uint64_t pendingEnd = 0;
};
} // namespace PM
