#pragma once

// What the live tests need around a JACK client: a JACK server of the test's own (dummy
// backend, a unique server name, so that nothing else on the machine is touched), programs run
// against it and stopped whatever happens, and two clients in the test process: one plays a
// known signal, the other records, both stamped with JACK's frame clock.
//
// Every process started here is stopped by its object's destructor and told to stop when the
// test process dies (PR_SET_PDEATHSIG), so a failing test leaves no JACK server or client behind.

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace PMTest
{
/** A program started with its output in two files; stopped (TERM, then KILL) with the object. */
class ChildProcess
{
public:
    ChildProcess (const std::vector<std::string>& argv, const juce::File& outFile, const juce::File& errFile)
        : out (outFile), err (errFile)
    {
        // Everything the child needs is made before fork(): the test process has threads.
        const std::string outPath = out.getFullPathName().toStdString(), errPath = err.getFullPathName().toStdString();
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back (const_cast<char*> (a.c_str()));
        args.push_back (nullptr);
        sigset_t none;
        sigemptyset (&none);
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0)
        {
            // TERM, not KILL: a JACK server killed outright keeps its slot in JACK's registry
            // of servers (eight at most) until a server of the same name starts again.
            prctl (PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit (127);
            const int o = open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2 (o, 1);
            dup2 (e, 2);
            // Signals the test process blocks are the child's own again.
            sigprocmask (SIG_SETMASK, &none, nullptr);
            execvp (args[0], args.data());
            _exit (127);
        }
    }
    ~ChildProcess() { stop (SIGTERM, 5000); }

    bool running()
    {
        if (pid <= 0 || exited)
            return false;
        int status = 0;
        if (waitpid (pid, &status, WNOHANG) == pid)
        {
            exited = true;
            exitStatus = status;
            return false;
        }
        return true;
    }
    /** Sends sig and waits up to ms for the exit (then kills); the exit code, -1 if killed.
        sig 0 sends nothing: waits for an exit of the program's own. */
    int stop (int sig, int ms)
    {
        if (running())
        {
            if (sig != 0)
                kill (pid, sig);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
            while (running() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            if (running())
            {
                kill (pid, SIGKILL);
                waitpid (pid, &exitStatus, 0);
                exited = true;
                killed = true;
            }
        }
        return exited && ! killed && WIFEXITED (exitStatus) ? WEXITSTATUS (exitStatus) : -1;
    }
    void signal (int sig) const
    {
        if (pid > 0 && ! exited)
            kill (pid, sig);
    }
    juce::String stdoutText() const { return out.loadFileAsString(); }
    juce::String stderrText() const { return err.loadFileAsString(); }
    /** Waits until the standard output or error holds text; false on exit or time-out. */
    bool waitFor (const juce::String& text, bool onStdout, int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
        while (std::chrono::steady_clock::now() < until)
        {
            if ((onStdout ? stdoutText() : stderrText()).contains (text))
                return true;
            if (! running())
                return (onStdout ? stdoutText() : stderrText()).contains (text);
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        return false;
    }

private:
    juce::File out, err;
    pid_t pid = -1;
    bool exited = false, killed = false;
    int exitStatus = 0;
};

/** A JACK server on the dummy backend (no sound card) under a name of its own, real-time when
    the system allows it. JACK_DEFAULT_SERVER names it for the programs the test starts. The
    name comes from the running test, the same in every run: should a server ever be killed
    outright, the next run of that test takes its slot in JACK's registry back. */
class JackServer
{
public:
    /** channels: the dummy backend's capture and playback ports (0: its default, 2). */
    explicit JackServer (const TempFolder& tmp, int period = 256, int rate = 48000, int channels = 0)
        : name (serverName())
    {
        // libjack's own complaints (the probes below, before the server is up) are not the test's.
        jack_set_error_function ([] (const char*) {});
        jack_set_info_function ([] (const char*) {});
        setenv ("JACK_DEFAULT_SERVER", name.c_str(), 1);
        // Real-time where allowed; where the system refuses it, jackd may exit or never answer.
        for (const bool realtime : { true, false })
        {
            // Synchronous: a cycle ends when the whole graph has run, so a late client delays
            // the next cycle instead of finding its upstream clients already a cycle ahead.
            std::vector<std::string> argv { "jackd", "-n", name, "-S", "-t", "2000" };
            if (realtime)
                argv.push_back ("-R");
            for (const char* a : { "-d", "dummy", "-r" })
                argv.push_back (a);
            argv.push_back (std::to_string (rate));
            argv.push_back ("-p");
            argv.push_back (std::to_string (period));
            if (channels > 0)
                for (const char* a : { "-C", "-P" })
                {
                    argv.push_back (a);
                    argv.push_back (std::to_string (channels));
                }
            process = std::make_unique<ChildProcess> (argv, juce::File (tmp.path ("jackd.out")),
                                                      juce::File (tmp.path ("jackd.err")));
            if (waitUntilUp())
                return;
            process.reset();
        }
    }
    ~JackServer()
    {
        process.reset();
        unsetenv ("JACK_DEFAULT_SERVER");
    }
    bool up() const { return process != nullptr; }
    /** What jackd printed. */
    juce::String log() const { return process != nullptr ? process->stdoutText() + process->stderrText() : juce::String(); }
    /** A client of this server (the caller closes it); null when it cannot be opened. */
    jack_client_t* openClient (const std::string& clientName) const
    {
        jack_status_t status {};
        return jack_client_open (clientName.c_str(),
                                 (jack_options_t) (JackNoStartServer | JackServerName | JackUseExactName), &status,
                                 name.c_str());
    }

    const std::string name;

private:
    static std::string serverName()
    {
        static int count = 0;
        std::string n = "pm";
        if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info())
            n += std::string (test->test_suite_name()) + test->name();
        n = n.substr (0, 40);
        for (auto& c : n)
            if (! std::isalnum ((unsigned char) c))
                c = '_';
        return n + "_" + std::to_string (count++);
    }
    bool waitUntilUp()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        while (std::chrono::steady_clock::now() < until && process->running())
        {
            if (jack_client_t* probe = openClient ("pmprobe"))
            {
                jack_client_close (probe);
                return true;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
        return false;
    }
    std::unique_ptr<ChildProcess> process;
};

/** Names of the server's ports that match a regular expression (empty: all). */
inline std::vector<std::string> portsMatching (jack_client_t* client, const std::string& pattern)
{
    std::vector<std::string> names;
    if (const char** list = jack_get_ports (client, pattern.empty() ? nullptr : pattern.c_str(), nullptr, 0))
    {
        for (const char** n = list; *n != nullptr; ++n)
            names.emplace_back (*n);
        jack_free (list);
    }
    return names;
}

/** Two clients of the test process: "pmplay" plays a signal on ports play_1..play_I from the
    first cycle after start(), "pmrec" records ports rec_1..rec_O. The player counts the frames
    it has played and sends the count along on a port of its own ("stamp", every sample of a
    cycle one more than the number of the cycle's first frame, 0 before the start) straight to the
    recorder, which stores each cycle where the stamp says. So recorded frame k is what left the
    graph in the cycle in which the player played frame k, whatever JACK's clock says of a late
    cycle; a gap in the stamps counts as a missed cycle. */
class PlayAndRecord
{
public:
    PlayAndRecord (const JackServer& server, const Channels& signal, int outputs, std::size_t capacity)
        : x (signal), recorded ((std::size_t) outputs, std::vector<float> (capacity, 0.0f))
    {
        player = server.openClient ("pmplay");
        recorder = server.openClient ("pmrec");
        if (player == nullptr || recorder == nullptr)
            return;
        for (std::size_t i = 0; i < x.size(); ++i)
            playPorts.push_back (jack_port_register (player, ("play_" + std::to_string (i + 1)).c_str(),
                                                     JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
        for (int o = 0; o < outputs; ++o)
            recPorts.push_back (jack_port_register (recorder, ("rec_" + std::to_string (o + 1)).c_str(),
                                                    JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        stampOut = jack_port_register (player, "stamp", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        stampIn = jack_port_register (recorder, "stamp", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback (player, onPlay, this);
        jack_set_process_callback (recorder, onRecord, this);
        ok = jack_activate (player) == 0 && jack_activate (recorder) == 0
             && jack_connect (player, "pmplay:stamp", "pmrec:stamp") == 0;
    }
    ~PlayAndRecord()
    {
        for (auto* c : { recorder, player })
            if (c != nullptr)
            {
                jack_deactivate (c);
                jack_client_close (c);
            }
    }
    bool ready() const { return ok; }
    void start() { armed = true; }
    /** Frames recorded so far (since the signal's first sample). */
    std::int64_t position() const { return recordedUpTo.load(); }
    bool waitForPosition (std::int64_t frames, int ms) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
        while (position() < frames && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        return position() >= frames;
    }
    int missedCycles() const { return missed.load(); }
    jack_client_t* client() const { return recorder; }

    const Channels& x;
    Channels recorded;

private:
    static int onPlay (jack_nframes_t n, void* arg)
    {
        auto& self = *static_cast<PlayAndRecord*> (arg);
        const bool playing = self.armed.load();
        const std::int64_t from = self.played;
        for (std::size_t i = 0; i < self.playPorts.size(); ++i)
        {
            auto* out = static_cast<float*> (jack_port_get_buffer (self.playPorts[i], n));
            const auto& s = self.x[i];
            for (jack_nframes_t k = 0; k < n; ++k)
            {
                const auto t = from + (std::int64_t) k;
                out[k] = playing && t < (std::int64_t) s.size() ? s[(std::size_t) t] : 0.0f;
            }
        }
        auto* stamp = static_cast<float*> (jack_port_get_buffer (self.stampOut, n));
        std::fill (stamp, stamp + n, playing ? (float) (from + 1) : 0.0f);
        if (playing)
            self.played += n;
        return 0;
    }
    static int onRecord (jack_nframes_t n, void* arg)
    {
        auto& self = *static_cast<PlayAndRecord*> (arg);
        // 0: the player has not started, or is not connected yet (an input port alone is silent).
        const float stamp = static_cast<const float*> (jack_port_get_buffer (self.stampIn, n))[0];
        if (stamp < 1.0f)
            return 0;
        const auto offset = (std::int64_t) stamp - 1;
        if (offset != self.recordedUpTo.load())
            self.missed.fetch_add (1);
        for (std::size_t o = 0; o < self.recPorts.size(); ++o)
        {
            const auto* in = static_cast<const float*> (jack_port_get_buffer (self.recPorts[o], n));
            auto& r = self.recorded[o];
            for (jack_nframes_t k = 0; k < n; ++k)
                if (offset + (std::int64_t) k < (std::int64_t) r.size())
                    r[(std::size_t) (offset + k)] = in[k];
        }
        self.recordedUpTo.store (offset + (std::int64_t) n);
        return 0;
    }

    jack_client_t* player = nullptr;
    jack_client_t* recorder = nullptr;
    std::vector<jack_port_t*> playPorts, recPorts;
    jack_port_t* stampOut = nullptr;
    jack_port_t* stampIn = nullptr;
    bool ok = false;
    std::atomic<bool> armed { false };
    std::int64_t played = 0;
    std::atomic<std::int64_t> recordedUpTo { 0 };
    std::atomic<int> missed { 0 };
};
} // namespace PMTest
