#include "EngineTestPeer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace PM;
using State = MatrixChange::State;

namespace
{
const State allStates[] = { State::idle, State::loading, State::pending, State::warming, State::fading };

const char* nameOf (State s)
{
    switch (s)
    {
        case State::idle: return "idle";
        case State::loading: return "loading";
        case State::pending: return "pending";
        case State::warming: return "warming";
        case State::fading: return "fading";
    }
    return "?";
}
} // namespace

// Every transition moves only from its own state, to its own state; from any other it refuses
// and leaves everything as it was (the audio and message threads rely on that to take turns).
TEST (MatrixChange, EachTransitionMovesOnlyFromItsState)
{
    struct Transition
    {
        const char* name;
        State from, to;
        std::function<bool (MatrixChange&)> run;
    };
    const Transition transitions[] = {
        { "claim", State::idle, State::loading, [] (MatrixChange& c) { return c.claim(); } },
        { "reclaim", State::pending, State::loading, [] (MatrixChange& c) { return c.reclaim(); } },
        { "publish", State::loading, State::pending, [] (MatrixChange& c) { return c.publish(); } },
        { "abandon", State::loading, State::idle, [] (MatrixChange& c) { return c.abandon(); } },
        { "giveBack pending", State::loading, State::pending, [] (MatrixChange& c) { return c.giveBack (true); } },
        { "giveBack idle", State::loading, State::idle, [] (MatrixChange& c) { return c.giveBack (false); } },
        { "beginWarming", State::pending, State::warming, [] (MatrixChange& c) { return c.beginWarming ([] { return 0; }); } },
        { "swap", State::warming, State::fading, [] (MatrixChange& c) { return c.swap(); } },
        { "fadeAdvanced to the end", State::fading, State::idle, [] (MatrixChange& c) { return c.fadeAdvanced (64, 64); } },
    };
    for (const auto& t : transitions)
        for (const State start : allStates)
        {
            SCOPED_TRACE (std::string (t.name) + " from " + nameOf (start));
            MatrixChange change;
            EngineTestPeer::forceState (change, start);
            const bool moved = t.run (change);
            EXPECT_EQ (moved, start == t.from);
            EXPECT_EQ (nameOf (change.state()), nameOf (moved ? t.to : start));
            EXPECT_EQ (change.activeIndex(), moved && t.to == State::fading ? 1u : 0u);
        }
}

// A whole change on the audio side: the incoming filter is asked for its warming boundaries only
// once the change is the audio thread's; the swap waits for the countdown, flips the playing
// filter and starts the fade; the fade ends after exactly its length, in any steps.
TEST (MatrixChange, WarmingCountsDownSwapsAndFadesOnce)
{
    MatrixChange change;
    int asked = 0;
    auto boundaries = [&asked] { ++asked; return 3; };
    EXPECT_FALSE (change.beginWarming (boundaries));  // idle: nothing to warm, the filter not ours
    ASSERT_TRUE (change.claim());
    EXPECT_FALSE (change.beginWarming (boundaries));  // loading: the message thread writes it
    EXPECT_EQ (asked, 0);
    ASSERT_TRUE (change.publish());
    ASSERT_TRUE (change.beginWarming (boundaries));
    EXPECT_EQ (asked, 1);

    change.boundariesPassed (2);
    EXPECT_FALSE (change.warmedUp());
    EXPECT_FALSE (change.swap());
    EXPECT_EQ (change.activeIndex(), 0u);
    change.boundariesPassed (2);  // a long block may pass the count
    EXPECT_TRUE (change.warmedUp());
    ASSERT_TRUE (change.swap());
    EXPECT_EQ (change.activeIndex(), 1u);
    EXPECT_EQ (change.fadePosition(), 0u);
    EXPECT_FALSE (change.swap());

    EXPECT_FALSE (change.fadeAdvanced (40, 100));
    EXPECT_EQ (change.fadePosition(), 40u);
    EXPECT_FALSE (change.fadeAdvanced (0, 100));  // a block cut short before it played anything
    EXPECT_TRUE (change.fadeAdvanced (60, 100));
    EXPECT_EQ (nameOf (change.state()), nameOf (State::idle));
    EXPECT_EQ (change.fadePosition(), 0u);
    EXPECT_FALSE (change.fadeAdvanced (100, 100));
    EXPECT_EQ (change.activeIndex(), 1u);

    // A rebuild drops whatever was under way; the index stays, the next change counts afresh.
    ASSERT_TRUE (change.claim());
    ASSERT_TRUE (change.publish());
    ASSERT_TRUE (change.beginWarming (boundaries));
    change.reset();
    EXPECT_FALSE (change.inProgress());
    EXPECT_EQ (change.activeIndex(), 1u);
    EXPECT_FALSE (change.warmedUp());
}
