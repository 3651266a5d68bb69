#pragma once

// The engine's facade: a pair of filters sharing one input buffer. A new or edited matrix is
// built in the inactive filter on the message thread and marked pending; the audio thread runs
// the incoming filter beside the active one until its output holds the full convolution, swaps
// the two, and crossfades over one block. Also carries the audio path's status code, the mute
// counter and the output gain.
//
// Threads: process/prepareForSwap/swap on the audio thread; create/update/destroy on the message
// thread with audio suspended; matrix loads and cell edits on the message thread while audio
// runs (they wait for a change in progress to finish, and are refused if audio has stalled).
//
// A matrix change is one state in one atomic (changeState), moved only by moveChange:
//   idle    -> loading   message thread claims the inactive filter for a load or an edit
//   pending -> loading   message thread takes back a change the audio thread has not begun
//   loading -> pending   message thread: the inactive filter holds a complete new matrix
//   loading -> idle      message thread: the load failed (nothing was pending)
//   pending -> warming   audio thread: the active filter starts driving the incoming one
//   warming -> fading    audio thread: the incoming filter's output is complete; filters swapped
//   fading  -> idle      audio thread: the one-block crossfade is over
// The message thread writes the inactive filter only while it holds the loading state; the
// audio thread drives the inactive filter only in warming and reads it only in fading.

#include "PMEngineTypes.h"
#include "PMFilterMT.h"
#include "PMLogQueue.h"
#include "PMPropertiesBase.h"
#include "PMWorkerScheduling.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace PM
{
class Convolver
{
public:
    static constexpr int statusOverrun = toInt (EngineStatus::overrun);
    static constexpr int statusBlockTooLong = toInt (EngineStatus::blockTooLong);
    static constexpr int statusBadSampleRate = toInt (EngineStatus::badSampleRate);

    static std::atomic<int> ms_filterIdCounter;

    enum ChangeState : int { idle = 0, loading, pending, warming, fading };

    /** A failure of the audio path and the length of the block that raised it. */
    struct StatusReport
    {
        int code = 0;
        int blockLength = 0;
    };

    std::unique_ptr<FilterMT[]> filters;
    std::atomic<std::size_t> activeIndex { 0 };
    std::atomic<bool> processing { false };
    std::atomic<int> changeState { idle };
    std::atomic<int> mutedSamples { 0 };
    /** Code of the last failure of the audio path in this engine; cleared by create(). */
    std::atomic<int> status { 0 };
    std::atomic<std::int64_t> samplesProcessed { 0 };
    InputDataBuffer input;
    LogQueue logQueue;
    /** Samples of the crossfade already played (audio thread). */
    std::uint64_t fadePosition = 0;
    /** Offline use (tools, tests): waits for the workers sleep instead of spinning, so that no
        CPU time is spent that is not work. Never set it for a real-time host. */
    std::atomic<bool> offline { false };
    /** The longest too-long block logged since create(): each length is logged once at most,
        and hosts that alternate block lengths do not flood the log (audio thread). */
    int longestBlockLogged = 0;

    Convolver();
    virtual ~Convolver();
    Convolver (const Convolver&) = delete;

    void setLogger (std::shared_ptr<juce::Logger> newLogger);
    std::shared_ptr<juce::Logger> getLogger() const;

    /** Builds a new filter pair. False when the system refuses the worker threads (a thread or
        memory limit): logged, and the engine then plays silence and refuses matrices. */
    bool create (const PropertiesBase& properties);
    /** create() that carries the newest matrix (the one waiting to be faded in, if a change is
        under way) over into the new active filter, transformed for the new FFT size. Message
        thread, audio suspended. */
    bool recreateKeepingMatrix (const PropertiesBase& properties);
    bool update (const PropertiesBase& properties);
    void destroy();

    /** One host block, audio thread. Channels beyond numIn are silent inputs; only numOut
        outputs are written. */
    void process (const float** inputs, int numIn, float** outputs, int numOut, unsigned long n) noexcept;

    /** Audio path: records a failure of this engine. True when it is news: a code or block
        length other than the one recorded last. */
    bool raiseStatus (int code, int blockLength) noexcept;
    /** The failure recorded since the last call, once; code 0 when there is nothing new. Lets
        the owner answer each failure once and with the block length that caused it. */
    StatusReport takeNewStatus() noexcept;

    void setGain (float linearGain) noexcept;
    void setMutedSamplesCounter (int samples) noexcept;

    /** Loads a whole matrix file into the inactive filter and requests the change. Returns the
        filter's id, 0 when the file cannot be loaded, -1 when refused (a change in progress). */
    int setFilterMatrix (const juce::String& path, int inputs, int outputs);
    /** The same whole-matrix load for a caller that builds the matrix itself (the offline test
        driver): claims the inactive filter as above, lets fill write it (matrix, path, spectra)
        and requests the change when fill returns true. fill must leave the filter as it found
        it when it fails. Returns the filter's id, 0 when fill failed, -1 when refused. */
    int setFilterMatrix (const std::function<bool (FilterMT& target)>& fill);
    /** Loads a matrix read elsewhere (a session's own copy, say) into the inactive filter and
        requests the change; source names its file. Its rate is the caller's business. Returns
        the filter's id, 0 when it does not fit the engine or memory, -1 when refused. */
    int setFilterMatrix (const MatrixData& data, const juce::String& source);
    /** Loads one mono file into cell (row, column) of the next matrix; null on failure. */
    IrSpectrum* loadFilterMatrixItem (const juce::String& path, int row, int column);
    IrSpectrum* loadFilterMatrixItem (const juce::String& path, const Cell& cell)
    {
        return loadFilterMatrixItem (path, cell.row, cell.column);
    }
    /** The destination cell takes the source cell's impulse response; null when refused. */
    IrSpectrum* copyFilterMatrixItem (int srcRow, int srcColumn, int dstRow, int dstColumn);
    IrSpectrum* copyFilterMatrixItem (const Cell& src, const Cell& dst)
    {
        return copyFilterMatrixItem (src.row, src.column, dst.row, dst.column);
    }

    /** Whether matrix files at another rate than the configuration's are converted to it (the
        default) or refused; howToAllow ends the refusal's message (which setting to change).
        Message thread. */
    void setRateConversion (bool convert, const juce::String& howToAllow);
    bool convertsRates() const { return rateConversion; }
    /** Puts the conversion policy into a reader's options. */
    void applyRatePolicy (MatrixReader::Options& options) const;

    FilterMT* filterWithID (int filterId);
    const FilterMT* filterWithID (int filterId) const;
    FilterMT* activeFilter() const noexcept { return filters ? &filters[activeIndex.load()] : nullptr; }
    FilterMT* inactiveFilter() const noexcept { return filters ? &filters[activeIndex.load() ^ 1] : nullptr; }

    void prepareForSwap() noexcept;
    void swap() noexcept;
    /** The one place the change state moves: from -> to if it is from; false otherwise. */
    bool moveChange (int from, int to) noexcept { return changeState.compare_exchange_strong (from, to); }
    /** Marks the (claimed, complete) inactive filter as the next matrix: loading -> pending. */
    void requestChange();
    virtual bool checkSampleRate (int) { return true; }

    /** True when the playing filter has all its worker threads: otherwise process() is silent. */
    bool workersRunning() const noexcept { return filters != nullptr && activeFilter()->workersReady(); }
    /** True while a matrix is being loaded or a change is pending or being carried out. */
    bool changeInProgress() const noexcept { return changeState.load() != idle; }
    /** True while any worker of either filter is still on its last job. */
    bool workersBusy() const noexcept;
    /** Offline drivers only (never the audio thread): sleeps until no worker is busy. */
    void waitForWorkersIdle (int pollMicroseconds = 20) const;
    /** Bytes of memory a matrix may take at most when it is loaded (0: what the system reports
        as available). A matrix that would need more is refused before anything is allocated. */
    std::uint64_t memoryLimitBytes = 0;
    /** Refuses (false, reason in why) a new matrix of cells responses of length samples, with
        the file read needing fileBytes on top, when it would not fit in memory. */
    bool matrixFitsInMemory (std::uint64_t cells, std::uint64_t length, std::uint64_t fileBytes, juce::String& why) const;
    /** Writes the queued audio-path events to the log (done by the drain thread every 100 ms). */
    void drainLog();
    void log (const juce::String& line) const;

    /** The scheduling the workers follow: the caller's, one step below, when it is real-time. */
    WorkerScheduling& workerScheduling() noexcept { return scheduling; }

    /** How long a load or edit waits for audio to move on before it refuses (ms). */
    int stalledAudioTimeoutMs = 500;

private:
    enum class Claim { fresh, reclaimed, refused };
    /** Takes the inactive filter for the message thread: waits while a change is carried out,
        takes back a change the audio thread has not started, refuses when audio has stalled. */
    Claim claimInactiveFilter();
    /** Claims the inactive filter for a cell edit and gives it the matrix to edit; null if refused. */
    FilterMT* beginCellEdit (Claim& claim);
    IrSpectrum* finishCellEdit (FilterMT& target, IrSpectrum* cell);
    /** Gives a claim back untouched: a change that was waiting waits again. */
    void releaseClaim (Claim claim);
    /** Gives back a claim whose matrix was left half-built: nothing is pending afterwards. */
    void abandonClaim();
    bool fitsInMemory (const juce::String& path, const FilterMT& target, int inputs, juce::String& why) const;

    bool rateConversion = true;
    juce::String rateConversionSwitch = "rate conversion is switched off";

    /** code << 32 | block length, plus newsBit while the owner has not taken it. */
    std::atomic<std::uint64_t> statusWord { 0 };
    static constexpr std::uint64_t newsBit = std::uint64_t (1) << 63;

    WorkerScheduling scheduling;

    class LogDrain;
    std::unique_ptr<LogDrain> drain;
    mutable std::mutex loggerMutex;
    std::shared_ptr<juce::Logger> logger;
};
} // namespace PM
