#pragma once

// The one way tests reach the engine's insides: forcing a change state, standing in for an
// audio call in progress, writing the playing matrix directly, and reading the buffers, the
// output ring and the worker pool. Everything else goes through the engine's own operations.

#include "Engine/PMConvolver.h"

namespace PM
{
struct EngineTestPeer
{
    // The change state machine.
    static void forceState (MatrixChange& change, MatrixChange::State s) { change.current = s; }
    static MatrixChange::State state (const Convolver& cv) { return cv.change.state(); }
    /** Puts the state where a test needs it; returns the state it was in. */
    static MatrixChange::State forceState (Convolver& cv, MatrixChange::State s) { return cv.change.current.exchange (s); }

    /** An audio call inside the engine (another thread's, as the engine sees it). */
    static void setProcessing (Convolver& cv, bool inside) { cv.processing = inside; }
    static bool processing (const Convolver& cv) { return cv.processing.load(); }

    static const FilterMT* inactiveFilter (Convolver& cv) { return cv.inactiveFilter(); }
    static FilterMT& playing (Convolver& cv) { return *cv.playingFilter(); }
    /** The playing matrix, written in place (a test that shows a matrix without a change). */
    static SquareArrayOfIrSpectrum& playingMatrix (Convolver& cv) { return cv.playingFilter()->matrix; }
    static const InputDataBuffer& input (const Convolver& cv) { return cv.input; }

    static const OutputDataBuffer& output (const FilterMT& f) { return f.output; }
    static float outputGain (const FilterMT& f) { return f.outputGain.load(); }
    static FilterWorkersPool& pool (FilterMT& f) { return f.pool; }
    /** The output count of a filter built without a convolver (a pool on its own). */
    static void setOutputs (FilterMT& f, int outputs) { f.outputCount = outputs; }

    // The worker pool's counters and threads.
    static std::atomic<int>& busyCount (FilterWorkersPool& p) { return p.busyCount; }
    static const FilterWorker& worker (const FilterWorkersPool& p, std::size_t w) { return p.workers[w]; }
    /** Called by a worker before each unit it takes (null: none): holds it as a preempted
        worker would be held. */
    static void setWorkerUnitHook (void (*hook) (int)) { FilterWorkersPool::workerUnitHook = hook; }
};
} // namespace PM
