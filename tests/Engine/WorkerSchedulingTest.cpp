// The workers' scheduling follows the thread that calls process: real-time one step below a
// real-time caller, normal again after a normal one; where the system refuses real-time
// scheduling the workers stay normal and the log says so once, with what to change. The refusal
// is made in a child process that gives up the right to real-time scheduling after its own
// thread has become real-time (as a user without the audio group's limits would have it).

#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

using namespace PMTest;

namespace
{
struct ThreadScheduling
{
    int policy;
    int priority;
};

/** The scheduling of every engine worker of this process, as /proc shows it. */
std::vector<ThreadScheduling> workerScheduling()
{
    std::vector<ThreadScheduling> found;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
    {
        if (! task.getChildFile ("comm").loadFileAsString().startsWith ("PMFilterWorker"))
            continue;
        const auto stat = task.getChildFile ("stat").loadFileAsString().fromLastOccurrenceOf (")", false, false);
        const auto f = juce::StringArray::fromTokens (stat, " ", "");
        // The tokens after the name: the priority is the 39th, the policy the 40th.
        if (f.size() > 39)
            found.push_back ({ f[39].getIntValue(), f[38].getIntValue() });
    }
    return found;
}

/** Blocks of silence through the engine: the workers wake at every partition boundary. */
void play (Engine& e, int blocks)
{
    std::vector<std::vector<float>> buffers (2, std::vector<float> (256));
    std::vector<float*> ptrs { buffers[0].data(), buffers[1].data() };
    for (int b = 0; b < blocks; ++b)
        e.cv.process (const_cast<const float**> (ptrs.data()), 2, ptrs.data(), 2, 256);
}

/** Workers take a change up when they next run, which on a loaded machine may be a while after
    the audio thread asked: waits up to two seconds for all of them to show the policy. */
bool workersReach (int policy)
{
    for (int i = 0; i < 200; ++i)
    {
        const auto workers = workerScheduling();
        if (! workers.empty() && std::all_of (workers.begin(), workers.end(), [policy] (auto w) { return w.policy == policy; }))
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return false;
}

int occurrences (const juce::StringArray& lines, const juce::String& text)
{
    int n = 0;
    for (const auto& l : lines)
        n += l.contains (text) ? 1 : 0;
    return n;
}
} // namespace

TEST (WorkerScheduling, FollowsARealtimeCallerOneStepBelowAndBack)
{
    // A worker applies a change when it next wakes, before it runs anything; matrix changes
    // wake both filters' workers, so that all of them can be checked.
    TempFolder tmp;
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), randomMatrix (2, 2, 600, 1)));
    Engine e (config (2, 2, 512, 256));
    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("m.wav"), 2, 2), 0);
    bool permitted = false;
    std::thread audio ([&]
    {
        if (! (permitted = becomeRealtime (30)))
            return;
        play (e, 40);
    });
    audio.join();
    if (! permitted)
        GTEST_SKIP() << "this user may not use real-time scheduling; the refusal test covers this machine";
    EXPECT_TRUE (workersReach (SCHED_FIFO));
    e.cv.drainLog();
    for (const auto& w : workerScheduling())
        EXPECT_EQ (w.priority, 29);
    EXPECT_EQ (occurrences (e.log->all(), "Worker threads run real-time (SCHED_FIFO priority 29)"), 1);

    // A rebuilt engine's new workers take the scheduling up without waiting for a change.
    e.cv.create (config (2, 2, 1024, 256));
    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("m.wav"), 2, 2), 0);
    std::thread again ([&] { becomeRealtime (30); play (e, 40); });
    again.join();
    EXPECT_TRUE (workersReach (SCHED_FIFO));

    // An offline render from a normal thread: the workers are normal again (within the two
    // seconds of audio between looks: the new thread may have the old one's handle).
    std::thread render ([&] { play (e, 400); });
    render.join();
    ASSERT_GT (e.cv.setFilterMatrix (tmp.path ("m.wav"), 2, 2), 0);
    std::thread more ([&] { play (e, 40); });
    more.join();
    EXPECT_TRUE (workersReach (SCHED_OTHER));
    e.cv.drainLog();

    EXPECT_EQ (occurrences (e.log->all(), "Worker threads run at normal priority again"), 1);
}

TEST (WorkerScheduling, RefusedRealtimeLeavesWorkersNormalAndIsLoggedOnce)
{
    const pid_t child = fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        // The caller becomes real-time while it may, then the process loses the right to it.
        if (! becomeRealtime (30))
            _exit (77);
        const rlimit none { 0, 0 };
        setrlimit (RLIMIT_RTPRIO, &none);
        if (geteuid() == 0 && setresuid (65534, 65534, 65534) != 0)
            _exit (78);
        Engine e (config (2, 2, 512, 256));
        // Both filters' workers wake (a matrix change), and have time to try.
        e.cv.setFilterMatrix ([] (PM::FilterMT&) { return true; });
        for (int k = 0; k < 20; ++k)
        {
            play (e, 10);
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            e.cv.drainLog();
        }
        const auto lines = e.log->all();
        bool ok = occurrences (lines, "the system refuses real-time scheduling for the engine's worker threads") == 1
                  && occurrences (lines, "audio group") == 1 && occurrences (lines, "run real-time (") == 0;
        for (const auto& w : workerScheduling())
            ok = ok && w.policy == SCHED_OTHER;
        if (! ok)
            for (const auto& l : lines)
                fprintf (stderr, "log: %s\n", l.toRawUTF8());
        _exit (ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ (waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status));
    if (WEXITSTATUS (status) == 77)
        GTEST_SKIP() << "this user may not use real-time scheduling at all";
    EXPECT_EQ (WEXITSTATUS (status), 0);
}
