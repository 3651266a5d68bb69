#pragma once

// The one way tests reach the engine's insides: forcing a change state, and nothing else yet.

#include "Engine/PMMatrixChange.h"

namespace PM
{
struct EngineTestPeer
{
    static void forceState (MatrixChange& change, MatrixChange::State s) { change.current = s; }
};
} // namespace PM
