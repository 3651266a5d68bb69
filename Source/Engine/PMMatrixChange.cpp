/*
 * Carries out the change transitions that assert their state or touch the fade and countdown. Each
 * is a compare-exchange from one expected state to the next, so a call from the wrong state moves
 * nothing and returns false, while the debug assertion flags it.
 */
#include "PMMatrixChange.h"

#include <juce_core/juce_core.h>

namespace PM
{
bool MatrixChange::publish() noexcept
{
    const bool moved = move (State::loading, State::pending);
    jassert (moved);
    return moved;
}

bool MatrixChange::abandon() noexcept
{
    const bool moved = move (State::loading, State::idle);
    jassert (moved);
    return moved;
}

bool MatrixChange::giveBack (bool wasPending) noexcept
{
    const bool moved = move (State::loading, wasPending ? State::pending : State::idle);
    jassert (moved);
    return moved;
}

void MatrixChange::reset() noexcept
{
    current.store (State::idle);
    fade = 0;
    countdown = 0;
}

void MatrixChange::boundariesPassed (int k) noexcept
{
    jassert (state() == State::warming);
    if (state() == State::warming)
        countdown -= k;
}

bool MatrixChange::swap() noexcept
{
    jassert (warmedUp());
    if (! warmedUp())
        return false;
    // The index first: whoever sees fading finds the new filter playing.
    active.store (active.load() ^ 1);
    // fade is cleared before the state turns fading, so fadePosition starts at 0.
    fade = 0;
    return move (State::warming, State::fading);
}

bool MatrixChange::fadeAdvanced (std::uint64_t n, std::uint64_t fadeLength) noexcept
{
    jassert (state() == State::fading);
    if (state() != State::fading)
        return false;
    // Example: with a fade length of 256 and blocks of 128, the second call ends the fade and
    // returns true.
    fade += n;
    if (fade < fadeLength)
        return false;
    fade = 0;
    const bool moved = move (State::fading, State::idle);
    jassert (moved);
    return moved;
}
} // namespace PM
