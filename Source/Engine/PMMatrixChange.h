#pragma once

// The matrix-change state machine of a convolver: which filter of the pair plays, and how far a
// change to the other one has come. It alone writes the state, the active index, the fade
// position and the warming countdown, each only through a named transition.
//
// The state is one atomic; each transition moves it from one state to the next:
//   idle    -> loading   claim      message thread claims the inactive filter for a load or an edit
//   pending -> loading   reclaim    message thread takes back a change the audio thread has not begun
//   loading -> pending   publish    message thread: the inactive filter holds a complete new matrix
//   loading -> idle      abandon    message thread: the load failed or left the matrix half-built
//   loading -> either    giveBack   message thread: a refused load; a change that was waiting waits again
//   pending -> warming   beginWarming  audio thread: the active filter starts driving the incoming one
//   warming -> fading    swap       audio thread: the incoming filter's output is complete; filters swapped
//   fading  -> idle      fadeAdvanced  audio thread: the one-block crossfade is over
//   any     -> idle      reset      create, with audio suspended
// The message thread writes the inactive filter only while it holds the loading state; the
// audio thread drives the inactive filter only in warming and reads it only in fading. The
// state's sequentially consistent exchanges publish the inactive filter from one thread to the
// other: publish hands it to the audio thread, fadeAdvanced (to idle) hands it back.
//
// claim, reclaim and beginWarming are attempts: false, and nothing moves, when the state is
// another one (the message thread polls them while the audio thread carries a change out; the
// audio thread tries beginWarming every block). The other transitions are only called from
// their state, which they assert.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace PM
{
class MatrixChange
{
public:
    enum class State : int { idle = 0, loading, pending, warming, fading };

    MatrixChange() = default;
    MatrixChange (const MatrixChange&) = delete;

    State state() const noexcept { return current.load(); }
    bool inProgress() const noexcept { return state() != State::idle; }
    /** The filter of the pair that plays (0 or 1); the other is the inactive filter. */
    std::size_t activeIndex() const noexcept { return active.load(); }

    // Message thread.
    [[nodiscard]] bool claim() noexcept { return move (State::idle, State::loading); }
    [[nodiscard]] bool reclaim() noexcept { return move (State::pending, State::loading); }
    bool publish() noexcept;
    bool abandon() noexcept;
    bool giveBack (bool wasPending) noexcept;
    /** Back to idle from anywhere, the fade and countdown cleared; the active index stays (the
        new pair is fresh either way). Only while the audio thread is not in process(). */
    void reset() noexcept;

    // Audio thread.
    /** pending -> warming. Only then, with the incoming filter the audio thread's to read,
        boundariesNeeded() gives the boundaries it must run before its output is complete. */
    template <typename BoundariesNeeded>
    [[nodiscard]] bool beginWarming (BoundariesNeeded boundariesNeeded) noexcept
    {
        if (! move (State::pending, State::warming))
            return false;
        countdown = boundariesNeeded();
        fade = 0;
        return true;
    }
    /** Warming: k more partition boundaries of the incoming filter have passed. */
    void boundariesPassed (int k) noexcept;
    /** Warming, and the countdown has run out: the next swap may happen. */
    bool warmedUp() const noexcept { return state() == State::warming && countdown <= 0; }
    /** warming -> fading once warmed up: flips the active index and starts the fade at 0. */
    bool swap() noexcept;
    /** Samples of the crossfade already played (audio thread, while fading). */
    std::uint64_t fadePosition() const noexcept { return fade; }
    /** Fading: n more samples of a fade of fadeLength were played; at its end -> idle. True when
        the fade ended. */
    bool fadeAdvanced (std::uint64_t n, std::uint64_t fadeLength) noexcept;

private:
    friend struct EngineTestPeer;

    bool move (State from, State to) noexcept { return current.compare_exchange_strong (from, to); }

    std::atomic<State> current { State::idle };
    std::atomic<std::size_t> active { 0 };
    std::uint64_t fade = 0;   // audio thread
    int countdown = 0;        // audio thread
};
} // namespace PM
