#pragma once

// The engine's facade: a pair of filters sharing one input buffer. A new or edited matrix is
// built in the inactive filter on the message thread and marked pending; the audio thread runs
// the incoming filter beside the active one until its output holds the full convolution, swaps
// the two, and crossfades over one block (MatrixChange holds that state machine). Also carries
// the audio path's status code, the mute counter and the output gain.
//
// Threads: process on the audio thread; create/recreateKeepingMatrix/update/destroy on the
// message thread with audio suspended; matrix loads and cell edits on the message thread while
// audio runs (they wait for a change in progress to finish, and are refused if audio has
// stalled). The layers above read the filters only through const pointers; everything they may
// change goes through an operation here.

#include "PMEngineTypes.h"
#include "PMFilterMT.h"
#include "PMLogQueue.h"
#include "PMMatrixChange.h"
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

    /** A failure of the audio path and the length of the block that raised it. */
    struct StatusReport
    {
        int code = 0;
        int blockLength = 0;
    };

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

    /** Code of the last failure of the audio path in this engine (0: none); cleared by create(). */
    int status() const noexcept { return statusCode.load(); }
    /** The failure recorded since the last call, once; code 0 when there is nothing new. Lets
        the owner answer each failure once and with the block length that caused it. */
    StatusReport takeNewStatus() noexcept;
    /** The code of the last failure raised since create() or the last call (0: none), and
        status() back to 0: for an owner that counts failures as they happen. */
    int takeStatusCode() noexcept { return statusCode.exchange (0); }

    void setGain (float linearGain) noexcept;
    /** Samples to play muted from now (negative: half the FFT size). */
    void setMutedSamplesCounter (int samples) noexcept;
    /** Samples still to be played muted (counts below 0 by the last block's excess). */
    int mutedSamples() const noexcept { return mutedCounter.load (std::memory_order_relaxed); }
    /** The matrix mode of both filters: how the next file is read, and whether the playing
        matrix is heard whole or as its diagonal. */
    void setMode (MatrixMode mode) noexcept;
    /** Offline use (tools, tests): waits for the workers sleep instead of spinning, so that no
        CPU time is spent that is not work. Never set it for a real-time host. */
    void setOffline (bool isOfflineEngine) noexcept { offline.store (isOfflineEngine); }
    bool isOffline() const noexcept { return offline.load(); }
    /** Bytes of memory a matrix may take at most when it is loaded (0: what the system reports
        as available). A matrix that would need more is refused before anything is allocated. */
    void setMemoryLimit (std::uint64_t bytes) noexcept { memoryLimitBytes = bytes; }
    /** How long a load or edit waits for audio to move on before it refuses (ms). */
    void setStalledAudioTimeout (int milliseconds) noexcept { stalledAudioTimeoutMs = milliseconds; }

    /** Loads a whole matrix file into the inactive filter and requests the change (measurement:
        which one of a SOFA file, from 1). Returns the filter's id, 0 when the file cannot be
        loaded, -1 when refused (a change in progress). */
    int setFilterMatrix (const juce::String& path, int inputs, int outputs, int measurement = 1);
    /** The same whole-matrix load for a caller that builds the matrix itself (the offline test
        driver): claims the inactive filter as above, lets fill write it (matrix, path, spectra)
        and requests the change when fill returns true. fill must leave the filter as it found
        it when it fails. Returns the filter's id, 0 when fill failed, -1 when refused. */
    int setFilterMatrix (const std::function<bool (FilterMT& target)>& fill);
    /** Offline drivers only, never while process() runs: lets fill write the playing filter in
        place (its matrix before a run). The result of fill; false without filters. */
    bool fillPlayingFilter (const std::function<bool (FilterMT& target)>& fill);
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
    bool convertsRates() const { return rateConversion.convert; }
    /** Puts the conversion policy into a reader's options. */
    void applyRatePolicy (MatrixReader::Options& options) const { rateConversion.applyTo (options); }

    /** The filter of the pair with this id; the playing filter when neither has it (null
        without filters). */
    const FilterMT* filterWithID (int filterId) const;
    /** The playing filter; null without filters. */
    const FilterMT* activeFilter() const noexcept { return filters ? &filters[change.activeIndex()] : nullptr; }
    /** Filter 0 or 1 of the pair; null without filters. */
    const FilterMT* filterAt (int index) const noexcept;
    /** Names the filter pair now built (0 without one): ids are unique in the process and the
        pair is only replaced by create, so a status raised by another pair can be told apart. */
    int engineId() const noexcept { return filters ? filters[0].id() : 0; }
    /** The latency of the playing filter: half its FFT size (0 without filters). */
    int latency() const noexcept { return filters ? activeFilter()->halfSize() : 0; }
    /** Samples passed to process() since construction. */
    std::int64_t samplesProcessed() const noexcept { return processedSamples.load(); }

    virtual bool checkSampleRate (int) { return true; }

    /** True when the playing filter has all its worker threads: otherwise process() is silent. */
    bool workersRunning() const noexcept { return filters != nullptr && activeFilter()->workersReady(); }
    /** True while a matrix is being loaded or a change is pending or being carried out. */
    bool changeInProgress() const noexcept { return change.inProgress(); }
    /** True while the message thread loads or edits a matrix (the loading state). */
    bool loadInProgress() const noexcept { return change.state() == MatrixChange::State::loading; }
    /** True while any worker of either filter is still on its last job. */
    bool workersBusy() const noexcept;
    /** Offline drivers only (never the audio thread): sleeps until no worker is busy. */
    void waitForWorkersIdle (int pollMicroseconds = 20) const;
    /** Refuses (false, reason in why) a new matrix of cells responses of length samples, with
        the file read needing fileBytes on top, when it would not fit in memory. */
    bool matrixFitsInMemory (std::uint64_t cells, std::uint64_t length, std::uint64_t fileBytes, juce::String& why) const;
    /** Writes the queued audio-path events to the log (done by the drain thread every 100 ms;
        any other thread may call it too, to have them now). */
    void drainLog();
    void log (const juce::String& line) const;

private:
    friend struct EngineTestPeer;

    static std::atomic<int> ms_filterIdCounter;

    enum class Claim { fresh, reclaimed, refused };
    // The pair for writing (the public reads above are const).
    FilterMT* playingFilter() noexcept { return filters ? &filters[change.activeIndex()] : nullptr; }
    FilterMT* inactiveFilter() noexcept { return filters ? &filters[change.activeIndex() ^ 1] : nullptr; }

    /** Audio thread: pending -> warming if a change waits, the incoming filter starting its
        boundaries afresh. */
    void prepareForSwap() noexcept;
    /** Audio thread: warming -> fading, the incoming filter now playing. */
    void swap() noexcept;
    /** Audio path: records a failure of this engine. True when it is news: a code or block
        length other than the one recorded last. */
    bool raiseStatus (int code, int blockLength) noexcept;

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
    bool fitsInMemory (const juce::String& path, const FilterMT& target, int inputs, int measurement,
                       juce::String& why) const;

    std::unique_ptr<FilterMT[]> filters;
    MatrixChange change;
    std::atomic<bool> processing { false };
    std::atomic<int> mutedCounter { 0 };
    std::atomic<int> statusCode { 0 };
    std::atomic<std::int64_t> processedSamples { 0 };
    InputDataBuffer input;
    LogQueue logQueue;
    std::atomic<bool> offline { false };
    /** The longest too-long block logged since create(): each length is logged once at most,
        and hosts that alternate block lengths do not flood the log (audio thread). */
    int longestBlockLogged = 0;
    /** The last block had outputs silent because of late workers (audio thread). */
    bool lateBurst = false;
    std::uint64_t memoryLimitBytes = 0;
    int stalledAudioTimeoutMs = 500;
    RateConversion rateConversion;

    /** code << 32 | block length, plus newsBit while the owner has not taken it. */
    std::atomic<std::uint64_t> statusWord { 0 };
    static constexpr std::uint64_t newsBit = std::uint64_t (1) << 63;

    WorkerScheduling scheduling;

    class LogDrain;
    std::unique_ptr<LogDrain> drain;
    /** The queue and the scheduling report have one reader at a time. */
    std::mutex drainMutex;
    mutable std::mutex loggerMutex;
    std::shared_ptr<juce::Logger> logger;
};
} // namespace PM
