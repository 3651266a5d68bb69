/*
 * Reads the calling thread's scheduling, derives the workers' scheduling one real-time step below
 * it, and hands that from the audio thread to the workers through one 64-bit atomic word that
 * packs policy, priority and a generation. observeCaller publishes a new generation only when the
 * derived scheduling differs from the published one. follow applies each new generation once per
 * worker and records a refusal or a success. takeReport, for a single reader, turns those records
 * into log text.
 */
#include "PMWorkerScheduling.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__linux__)
 #include <pthread.h>
 #include <sched.h>
#endif

namespace PM
{
bool Scheduling::isRealtime() const noexcept
{
#if defined(__linux__)
    return policy == SCHED_FIFO || policy == SCHED_RR;
#else
    return false;
#endif
}

Scheduling Scheduling::ofCallingThread() noexcept
{
    Scheduling s;
#if defined(__linux__)
    sched_param param {};
    const int policy = sched_getscheduler (0);
    // Both calls take pid 0, the calling thread; if either fails, the default normal scheduling is
    // returned.
    if (policy >= 0 && sched_getparam (0, &param) == 0)
    {
        // SCHED_RESET_ON_FORK may be or-ed in by the host; it says nothing about the priority.
        s.policy = policy & ~SCHED_RESET_ON_FORK;
        s.priority = param.sched_priority;
    }
#endif
    return s;
}

Scheduling Scheduling::forWorkers() const noexcept
{
    if (! isRealtime())
        return {};
#if defined(__linux__)
    const int lowest = sched_get_priority_min (policy);
    // Example: SCHED_FIFO priority 70 gives SCHED_FIFO 69 for the workers; a caller already at the
    // policy's minimum priority gives workers the same priority as itself, because std::max keeps
    // them from going lower.
    return { policy, std::max (lowest, priority - 1) };
#else
    return {};
#endif
}

int Scheduling::applyToCallingThread() const noexcept
{
#if defined(__linux__)
    sched_param param {};
    // A scheduling that is not real-time is applied as SCHED_OTHER with priority 0, the only
    // priority that policy accepts.
    param.sched_priority = isRealtime() ? priority : 0;
    // Through pthread, so that the thread library's own record of the thread stays true.
    return pthread_setschedparam (pthread_self(), isRealtime() ? policy : SCHED_OTHER, &param);
#else
    return 0;
#endif
}

juce::String Scheduling::describe() const
{
#if defined(__linux__)
    if (isRealtime())
        return juce::String (policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR") + " priority " + juce::String (priority);
#endif
    return "normal scheduling";
}

// ---------------------------------------------------------------------------------------------
std::uint64_t WorkerScheduling::pack (Scheduling s, std::uint32_t generation) noexcept
{
    // Each field is cut to its low 8 bits, which holds real-time priorities of 1..99. Example:
    // policy 1, priority 69 and generation 5 pack as (1 << 40) | (69 << 32) | 5.
    return ((std::uint64_t) (std::uint8_t) s.policy << 40) | ((std::uint64_t) (std::uint8_t) s.priority << 32) | generation;
}

Scheduling WorkerScheduling::wanted() const noexcept
{
    const auto p = published.load (std::memory_order_acquire);
    return { (int) ((p >> 40) & 0xff), (int) ((p >> 32) & 0xff) };
}

void WorkerScheduling::observeCaller (std::int64_t n) noexcept
{
    // pthread_self reads a register: no system call. A host may call from another thread (an
    // offline render, a new audio device).
    const auto caller = (std::uint64_t) pthread_self();
    // The countdown runs only while the same thread keeps calling; a different handle looks at
    // once. Since the countdown starts at zero, the first call looks.
    if (caller == lastCaller && (samplesUntilLook -= n) > 0)
        return;
    lastCaller = caller;
    samplesUntilLook = samplesBetweenLooks;
    const Scheduling now = Scheduling::ofCallingThread();
    if (now == lastSeen)
        return;
    lastSeen = now;
    const Scheduling forWorkers = now.forWorkers();
    const auto old = published.load (std::memory_order_relaxed);
    // The caller's scheduling can change while the derived one stays the same, for example two
    // priorities that both clamp to the minimum; then no new generation is published.
    if (forWorkers == wanted())
        return;
    // The new generation is the low 32 bits of the old word plus one, wrapping at 2^32; only the
    // change of this number tells workers there is something to apply.
    published.store (pack (forWorkers, (std::uint32_t) old + 1), std::memory_order_release);
}

void WorkerScheduling::follow (std::uint32_t& applied) noexcept
{
    const auto p = published.load (std::memory_order_acquire);
    const auto generation = (std::uint32_t) p;
    // Each worker keeps its own applied generation; published starts at generation 0, so nothing
    // is applied before the first publication.
    if (generation == applied)
        return;
    // Recorded before the attempt, so a refused change is not retried on later wake-ups; only a
    // newer publication tries again.
    applied = generation;
    const Scheduling s { (int) ((p >> 40) & 0xff), (int) ((p >> 32) & 0xff) };
    if (const int error = s.applyToCallingThread(); error != 0)
    {
        refusedPriority.store (s.priority, std::memory_order_relaxed);
        refusal.store (error, std::memory_order_release);
        return;
    }
    // Only a successful change moves appliedGeneration, which is what takeReport reports; with
    // several workers it holds the generation of whichever stored last.
    appliedGeneration.store (generation, std::memory_order_release);
}

juce::String WorkerScheduling::takeReport()
{
    // A refusal is reported once for the life of this object; later calls fall through to the
    // generation check.
    if (const int error = refusal.load (std::memory_order_acquire); error != 0 && ! refusalReported)
    {
        refusalReported = true;
        return "The audio thread runs real-time, but the system refuses real-time scheduling for the engine's "
               "worker threads (priority " + juce::String (refusedPriority.load()) + ": "
               + juce::String::fromUTF8 (std::strerror (error))
               + "); they run at normal priority and may miss deadlines under load. To allow it, give the user a "
                 "real-time priority limit: on Debian add the user to the audio group (adduser USER audio; "
                 "/etc/security/limits.d/audio.conf allows rtprio 95) and log in again.";
    }
    const auto generation = appliedGeneration.load (std::memory_order_acquire);
    // Empty when no new generation has been applied since the last call.
    if (generation == reportedGeneration)
        return {};
    reportedGeneration = generation;
    const Scheduling s = wanted();
    // The text follows the scheduling wanted now, which may already be newer than the generation
    // just reported.
    if (s.isRealtime())
        return "Worker threads run real-time (" + s.describe() + "), one step below the audio thread.";
    return "Worker threads run at normal priority again (the audio thread is not real-time).";
}
} // namespace PM
