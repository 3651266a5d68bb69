// pelmark-live checked from outside, on a JACK server of the test's own (dummy backend): a
// client of the test plays noise into its inputs and another records its outputs, both on
// JACK's frame clock. What it plays must be the matrix convolution exactly, late by the latency
// it reports and no more (the graph runs player, convolver and recorder in one cycle); a
// rewritten file and SIGHUP bring in a new matrix, a new period a rebuilt engine with the same
// matrix; it stops on SIGTERM leaving no client. Bad input is one line and a non-zero exit.

#include "Engine/EngineHarness.h"
#include "Tools/JackHarness.h"
#include "Tools/ToolRun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

using namespace PMTest;

namespace
{
constexpr int rate = 48000;

/** The latency in the "running: I x O, FFT N, latency L samples" line; -1 when absent. */
int reportedLatency (const juce::String& text)
{
    const auto line = text.fromFirstOccurrenceOf ("running:", false, false).upToFirstOccurrenceOf ("\n", false, false);
    if (! line.contains ("latency"))
        return -1;
    return line.fromFirstOccurrenceOf ("latency", false, false).trim().getIntValue();
}

/** JACK's capture latency of a port: what the client declared for its outputs. */
int captureLatency (jack_client_t* client, const char* port)
{
    jack_port_t* p = jack_port_by_name (client, port);
    if (p == nullptr)
        return -1;
    jack_latency_range_t range {};
    jack_port_get_latency_range (p, JackCaptureLatency, &range);
    return range.min == range.max ? (int) range.min : -1;
}

/** Recorded frames [from, to) against the matrix convolution of the played signal, latency
    frames late; empty when they agree to float rounding, else the first difference. */
std::string compare (const PlayAndRecord& io, const Matrix& m, int latency, std::int64_t from, std::int64_t to)
{
    const auto ref = referenceOutput (m, io.x, false);
    for (size_t o = 0; o < io.recorded.size(); ++o)
    {
        double peak = 0.0;
        for (double v : ref[o])
            peak = std::max (peak, std::fabs (v));
        for (auto t = from; t < to; ++t)
        {
            const auto s = t - latency;
            const double want = s >= 0 && s < (std::int64_t) ref[o].size() ? ref[o][(size_t) s] : 0.0;
            const double got = io.recorded[o][(size_t) t];
            if (std::fabs (got - want) > 1e-5 * peak)
                return "output " + std::to_string (o + 1) + ", frame " + std::to_string (t) + " of ["
                       + std::to_string (from) + ", " + std::to_string (to) + "): " + std::to_string (got)
                       + " instead of " + std::to_string (want);
        }
    }
    return {};
}

/** A running pelmark-live with the test's player and recorder wired to it by its own options. */
struct LiveRun
{
    TempFolder& tmp;
    ChildProcess process;
    LiveRun (TempFolder& folder, const std::string& matrix, std::vector<std::string> extra = {})
        : tmp (folder), process (arguments (matrix, extra), juce::File (folder.path ("live.out")),
                                 juce::File (folder.path ("live.err")))
    {
    }
    static std::vector<std::string> arguments (const std::string& matrix, const std::vector<std::string>& extra)
    {
        std::vector<std::string> a { PM_LIVE_PATH, "--matrix", matrix, "--inputs", "2", "--connect-inputs", "pmplay:play_",
                                     "--connect-outputs", "pmrec:rec_" };
        a.insert (a.end(), extra.begin(), extra.end());
        return a;
    }
    std::string output() { return (process.stdoutText() + process.stderrText()).toStdString(); }
};
} // namespace

// The whole round: started on a matrix, fed noise, rewritten (renamed over, as a packer saves),
// rewritten in place behind the watcher's back and reloaded by SIGHUP, stopped by SIGTERM.
TEST (LiveTool, PlaysTheConvolutionAtItsLatencyAndReloadsWhenAsked)
{
    TempFolder tmp;
    JackServer server (tmp);
    ASSERT_TRUE (server.up()) << "no JACK server started: " << juce::File (tmp.path ("jackd.err")).loadFileAsString();

    const Matrix a = randomMatrix (3, 2, 300, 11), b = randomMatrix (3, 2, 300, 23), c = randomMatrix (3, 2, 300, 37);
    const auto path = tmp.path ("m.wav");
    ASSERT_TRUE (writeMultiFile (path, a));
    const size_t total = (size_t) rate * 12;
    const Channels x = { randomSignal (total, 1, 0.5f), randomSignal (total, 2, 0.5f) };
    PlayAndRecord io (server, x, 3, total);
    ASSERT_TRUE (io.ready());

    LiveRun live (tmp, path.toStdString());
    ASSERT_TRUE (live.process.waitFor ("running:", true, 20000)) << live.output();
    EXPECT_TRUE (live.process.stdoutText().startsWith ("running: 2 x 3, FFT 512, latency 256 samples"))
        << live.output();
    const int latency = reportedLatency (live.process.stdoutText());
    // What the client tells JACK is what it prints: one period (FFT 2 x 256).
    EXPECT_EQ (latency, 256);
    EXPECT_EQ (captureLatency (io.client(), "pelmark-live:out_1"), latency);
    for (const auto& [ours, theirs] : { std::pair ("pelmark-live:in_1", "pmplay:play_1"), std::pair ("pelmark-live:in_2", "pmplay:play_2"),
                                        std::pair ("pelmark-live:out_3", "pmrec:rec_3") })
        EXPECT_TRUE (jack_port_connected_to (jack_port_by_name (io.client(), ours), theirs)) << ours;

    io.start();
    ASSERT_TRUE (io.waitForPosition (rate, 10000));
    const auto rewritten = io.position();
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.new.wav"), b));
    ASSERT_EQ (std::rename (tmp.path ("m.new.wav").toRawUTF8(), path.toRawUTF8()), 0);
    ASSERT_TRUE (live.process.waitFor ("(the file was rewritten)", false, 10000)) << live.output();
    // Once reported, the new matrix fades in within a few periods.
    const auto bFrom = io.position() + rate / 4;
    ASSERT_TRUE (io.waitForPosition (bFrom + rate / 2, 10000));

    struct stat before {};
    ASSERT_EQ (stat (path.toRawUTF8(), &before), 0);
    const auto bTo = io.position();
    ASSERT_TRUE (writeMultiFile (path, c));
    const timespec times[2] = { before.st_atim, before.st_mtim };
    ASSERT_EQ (utimensat (AT_FDCWD, path.toRawUTF8(), times, 0), 0);
    live.process.signal (SIGHUP);
    ASSERT_TRUE (live.process.waitFor ("(SIGHUP)", false, 10000)) << live.output();
    const auto cFrom = io.position() + rate / 4;
    ASSERT_TRUE (io.waitForPosition (cFrom + rate / 2, 10000));
    const auto cTo = io.position();

    EXPECT_EQ (live.process.stop (SIGTERM, 5000), 0) << live.output();
    EXPECT_TRUE (portsMatching (io.client(), "^pelmark-live:").empty()) << "a client was left behind";
    EXPECT_TRUE (live.process.stderrText().contains ("stopped after")) << live.output();
    // Only one reload each: the in-place write kept the file's stamp, so the watcher left it.
    EXPECT_EQ (live.process.stderrText().indexOf ("rewritten"), live.process.stderrText().lastIndexOf ("rewritten"));
    EXPECT_EQ (io.missedCycles(), 0) << "the test's own clients missed JACK cycles: the comparison is void";

    EXPECT_EQ (compare (io, a, latency, 0, rewritten), "");
    EXPECT_EQ (compare (io, b, latency, bFrom, bTo), "");
    EXPECT_EQ (compare (io, c, latency, cFrom, cTo), "");
}

// A new JACK period rebuilds the engine for it (FFT 2 x 128, latency 128) with the same matrix:
// after the half second of muting that hides the rebuild, the convolution is exact again.
TEST (LiveTool, FollowsAPeriodChangeKeepingTheMatrix)
{
    TempFolder tmp;
    JackServer server (tmp);
    ASSERT_TRUE (server.up());
    const Matrix a = randomMatrix (2, 2, 500, 41);
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), a));
    const size_t total = (size_t) rate * 8;
    const Channels x = { randomSignal (total, 3, 0.5f), randomSignal (total, 4, 0.5f) };
    PlayAndRecord io (server, x, 2, total);
    ASSERT_TRUE (io.ready());
    LiveRun live (tmp, tmp.path ("m.wav").toStdString());
    ASSERT_TRUE (live.process.waitFor ("running:", true, 20000)) << live.output();
    const int before = reportedLatency (live.process.stdoutText());

    io.start();
    ASSERT_TRUE (io.waitForPosition (rate / 2, 10000));
    const auto changed = io.position();
    ASSERT_EQ (jack_set_buffer_size (io.client(), 128), 0);
    ASSERT_TRUE (live.process.waitFor ("period now 128 samples: FFT 256, latency 128 samples", false, 10000))
        << live.output();
    const auto from = io.position() + rate * 3 / 4;
    ASSERT_TRUE (io.waitForPosition (from + rate / 2, 10000));
    const auto to = io.position();
    EXPECT_EQ (live.process.stop (SIGTERM, 5000), 0) << live.output();

    EXPECT_EQ (compare (io, a, before, 0, changed), "");
    EXPECT_EQ (compare (io, a, 128, from, to), "");
    EXPECT_EQ (io.missedCycles(), 0);
}

// The server going away is an error the client reports and exits on, not a hang.
TEST (LiveTool, ReportsAServerThatStops)
{
    TempFolder tmp;
    auto server = std::make_unique<JackServer> (tmp);
    ASSERT_TRUE (server->up());
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), randomMatrix (2, 2, 64, 3)));
    ChildProcess live ({ PM_LIVE_PATH, "--matrix", tmp.path ("m.wav").toStdString() }, juce::File (tmp.path ("live.out")),
                       juce::File (tmp.path ("live.err")));
    ASSERT_TRUE (live.waitFor ("running:", true, 20000)) << live.stderrText();
    server.reset();
    ASSERT_TRUE (live.waitFor ("error: the JACK server stopped", false, 10000)) << live.stderrText();
    EXPECT_EQ (live.stop (0, 5000), 1) << live.stderrText();
}

// A configuration plays with the shape it declares (no --inputs needed).
TEST (LiveTool, PlaysAConfigurationWithItsOwnShape)
{
    TempFolder tmp;
    JackServer server (tmp);
    ASSERT_TRUE (server.up());
    ASSERT_TRUE (juce::File (tmp.path ("m.conf")).replaceWithText ("/convolver/new 3 2 64 32\n/impulse/dirac 3 2 0.5 4\n"));
    ChildProcess live ({ PM_LIVE_PATH, "--matrix", tmp.path ("m.conf").toStdString() }, juce::File (tmp.path ("live.out")),
                       juce::File (tmp.path ("live.err")));
    ASSERT_TRUE (live.waitFor ("running:", true, 20000)) << live.stderrText();
    EXPECT_TRUE (live.stdoutText().startsWith ("running: 3 x 2")) << live.stdoutText();
    EXPECT_TRUE (live.stderrText().contains ("3 input(s) x 2 output(s), configuration")) << live.stderrText();
    EXPECT_EQ (live.stop (SIGTERM, 5000), 0) << live.stderrText();
}

// Each refusal is one line that says what to change, with a non-zero exit, and leaves no
// client on the server (the port case fails after the client was already up).
TEST (LiveTool, BadInputIsOneLineAndANonZeroExit)
{
    TempFolder tmp;
    JackServer server (tmp);
    ASSERT_TRUE (server.up());
    jack_client_t* other = server.openClient ("taken");
    ASSERT_NE (other, nullptr);
    jack_port_register (other, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    ASSERT_EQ (jack_activate (other), 0);

    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), randomMatrix (2, 2, 64, 3)));
    ASSERT_TRUE (juce::File (tmp.path ("text.wav")).replaceWithText ("not a sound file"));
    ASSERT_TRUE (writeSoundFile (tmp.path ("wide.wav"), Channels (65, std::vector<float> (65, 0.1f))));
    ASSERT_TRUE (juce::File (tmp.path ("bad.conf")).replaceWithText ("/convolver/new 2 2 64 32\n/impulse/foo 1 1\n"));
    const std::string m = " --matrix " + quoted (tmp.path ("m.wav"));

    struct Case
    {
        std::string arguments;
        const char* says;
        int exitCode;
    };
    const Case cases[] = {
        { "JACK_DEFAULT_SERVER=pmtest_nosuchserver " PM_LIVE_PATH + m, "no JACK server 'pmtest_nosuchserver' is running", 1 },
        { PM_LIVE_PATH " --matrix " + quoted (tmp.path ("text.wav")), "cannot open matrix file", 1 },
        { PM_LIVE_PATH " --matrix " + quoted (tmp.path ("nothere.wav")), "cannot open matrix file", 1 },
        { PM_LIVE_PATH " --matrix " + quoted (tmp.path ("wide.wav")), "at most 64", 1 },
        { PM_LIVE_PATH " --matrix " + quoted (tmp.path ("bad.conf")), "bad.conf line 2: unknown command \"/impulse/foo\"", 1 },
        { PM_LIVE_PATH " --matrix " + quoted (tmp.path ("gone.sofa")), "gone.sofa: it does not exist", 1 },
        { PM_LIVE_PATH + m + " --measurement 2", "--measurement chooses a measurement of a SOFA file", 2 },
        { PM_LIVE_PATH + m + " --outputs 65", "--outputs must be a whole number from 1 to 64", 2 },
        { PM_LIVE_PATH + m + " --inputs 3", "not a multiple of the 3 inputs", 1 },
        { PM_LIVE_PATH + m + " --fft 1000", "--fft must be a power of two", 2 },
        { PM_LIVE_PATH + m + " --connect-inputs nosuch:out_1", "no JACK output port is named or matches 'nosuch:out_1'", 1 },
        { PM_LIVE_PATH + m + " --connect-inputs taken:in", "taken:in is not an output port", 1 },
        { PM_LIVE_PATH + m + " --name taken", "a JACK client named 'taken' is already running", 1 },
        { PM_LIVE_PATH + m + " --name a:b", "--name must be", 2 },
    };
    for (const auto& c : cases)
    {
        const PMTest::Run r = runShell (c.arguments);
        EXPECT_EQ (r.exitCode, c.exitCode) << c.arguments << "\n" << r.output;
        EXPECT_TRUE (r.says (c.says)) << c.arguments << "\n" << r.output;
        EXPECT_EQ (r.lines(), 1) << c.arguments << "\n" << r.output;
        EXPECT_TRUE (portsMatching (other, "^pelmark-live:").empty()) << c.arguments << ": a client was left behind";
    }
    jack_deactivate (other);
    jack_client_close (other);
}
