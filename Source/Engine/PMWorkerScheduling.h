#pragma once

// The scheduling of an engine's worker threads, relative to the thread that calls process.
// When the host's audio thread runs real-time (SCHED_FIFO or SCHED_RR, as JACK's and most
// hosts' audio threads do on Linux), the workers run real-time too, one priority step below it:
// otherwise anything of normal priority (a window repainting, a compiler) can delay the work the
// audio thread is about to wait for. The audio thread only looks at its own scheduling now and
// then and publishes what it finds; each worker applies a change to itself when it next wakes,
// so no system call that could block or allocate happens on the audio thread, and none on every
// block.

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

namespace PM
{
/** A thread's scheduling policy and real-time priority (Linux terms). */
struct Scheduling
{
    int policy = 0;    // SCHED_OTHER
    int priority = 0;  // 1..99 for the real-time policies, 0 otherwise

    bool isRealtime() const noexcept;
    bool operator== (const Scheduling& o) const noexcept { return policy == o.policy && priority == o.priority; }
    bool operator!= (const Scheduling& o) const noexcept { return ! (*this == o); }

    /** The calling thread's scheduling (two system calls). */
    static Scheduling ofCallingThread() noexcept;
    /** What the workers of a caller with this scheduling run at: the same real-time policy one
        step below it (never below the policy's minimum), or normal scheduling. */
    Scheduling forWorkers() const noexcept;
    /** Applies this scheduling to the calling thread; 0, or the system's error number. */
    int applyToCallingThread() const noexcept;
    /** "SCHED_FIFO priority 69", "normal scheduling". */
    juce::String describe() const;
};

/** One engine's wish for its workers' scheduling: published by the audio thread, followed by
    every worker, reported by the log drain. */
class WorkerScheduling
{
public:
    /** Samples between two looks at the caller's scheduling (two seconds at 48 kHz). A new
        calling thread is looked at at once, as far as it can be told apart without a system call
        (a thread that replaces one that has ended may have the same handle: it is seen at the
        next look). */
    static constexpr std::int64_t samplesBetweenLooks = 96000;

    /** Audio thread, once per block of n samples: cheap unless it is time to look at the
        caller again. */
    void observeCaller (std::int64_t n) noexcept;
    /** Worker thread, after each wake-up: applies the published scheduling if it changed since
        this worker (whose own record `applied` is) last applied one. */
    void follow (std::uint32_t& applied) noexcept;
    /** What the log should say about the workers' scheduling since the last call, or empty: a
        change that took effect, or a refusal (once per engine, with what to change). */
    juce::String takeReport();

    /** The scheduling the workers are asked to run at. */
    Scheduling wanted() const noexcept;
    /** The caller ran real-time when last looked at (audio thread). */
    bool callerIsRealtime() const noexcept { return lastSeen.isRealtime(); }

private:
    static std::uint64_t pack (Scheduling s, std::uint32_t generation) noexcept;

    // policy (8 bits) | priority (8 bits) | generation (32 bits)
    std::atomic<std::uint64_t> published { 0 };
    std::atomic<int> refusal { 0 };          // errno of the last refused change
    std::atomic<int> refusedPriority { 0 };
    std::atomic<std::uint32_t> appliedGeneration { 0 };
    std::uint32_t reportedGeneration = 0;    // log drain only
    bool refusalReported = false;            // log drain only
    // Audio thread only.
    std::int64_t samplesUntilLook = 0;
    std::uint64_t lastCaller = 0;
    Scheduling lastSeen;
};
} // namespace PM
