// The standalone app on a JACK server of the test's own (dummy backend, 4 capture and 4
// playback ports), as a user runs it: its client is "pelmarkmt"; the settings are on disk
// while it runs, so a kill loses nothing; with a matrix in its settings it builds the engine for
// JACK's period, reads the matrix once, and plays what comes in on its inputs (no feedback
// guard under JACK); SIGTERM ends it cleanly, settings kept and no client left on the server.
// Needs a display (scripts/test.sh runs the tests under xvfb-run).

#include "Engine/EngineHarness.h"
#include "Plugin/PMProcessor.h"
#include "Tools/JackHarness.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace PMTest;

namespace
{
constexpr int rate = 48000;

juce::File settingsFile (const TempFolder& home)
{
    return home.dir.getChildFile (".config/pelmarkmt.settings");
}

/** The plug-in's state kept in the settings file, as XML; null when there is none. */
std::unique_ptr<juce::XmlElement> savedPluginState (const TempFolder& home)
{
    const auto settings = juce::XmlDocument::parse (settingsFile (home));
    if (settings == nullptr)
        return nullptr;
    for (auto* value : settings->getChildIterator())
        if (value->getStringAttribute ("name") == "filterState")
        {
            juce::MemoryBlock blob;
            if (! blob.fromBase64Encoding (value->getStringAttribute ("val")) || blob.getSize() <= 8)
                return nullptr;
            // The plug-in's packing: a magic number, the text's length, the XML text.
            return juce::XmlDocument::parse (juce::String::fromUTF8 ((const char*) blob.getData() + 8, (int) blob.getSize() - 8));
        }
    return nullptr;
}

float parameter (const juce::XmlElement& state, const char* id)
{
    for (auto* p : state.getChildWithTagNameIterator ("PARAM"))
        if (p->getStringAttribute ("id") == id)
            return (float) p->getDoubleAttribute ("value");
    return -1.0f;
}

bool waitUntil (const std::function<bool()>& condition, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return true;
}

/** The state a user leaves after choosing 3 inputs, 4 outputs and a Multi matrix file. */
juce::String userState (const juce::String& matrixPath)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    PMAudioProcessor p;
    for (const auto& [id, value] : { std::pair (PM::ParameterIds::inputs, 3.0f), std::pair (PM::ParameterIds::outputs, 4.0f) })
    {
        auto* parameter = p.properties.state.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }
    p.properties.setLastSelectedPath (PM::MatrixMode::multi, matrixPath);
    juce::MemoryBlock state;
    p.getStateInformation (state);
    return state.toBase64Encoding();
}

int count (const juce::String& text, const juce::String& what)
{
    int n = 0;
    for (int at = text.indexOf (what); at >= 0; at = text.indexOf (at + 1, what))
        ++n;
    return n;
}
} // namespace

TEST (StandaloneApp, OnJackItIsPelmarkmtSavesAsItGoesAndLeavesCleanly)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display (run under xvfb-run)";
    TempFolder home, tmp;
    setenv ("HOME", home.dir.getFullPathName().toRawUTF8(), 1);
    JackServer server (tmp, 256, rate, 4);
    ASSERT_TRUE (server.up()) << server.log();
    jack_client_t* observer = server.openClient ("pmobserver");
    ASSERT_NE (observer, nullptr);
    auto appPorts = [&] { return portsMatching (observer, "^pelmarkmt:"); };

    // First start, no settings: JACK is the device, the client is pelmarkmt with a port per
    // dummy port, and the settings are on disk while it runs (a kill -9 cannot be caught).
    {
        ChildProcess app ({ PM_STANDALONE_PATH }, juce::File (tmp.path ("app1.out")), juce::File (tmp.path ("app1.err")));
        EXPECT_TRUE (waitUntil ([&] { return appPorts().size() == 8; }, 20000))
            << "ports: " << appPorts().size() << "\n" << app.stdoutText() << app.stderrText();
        EXPECT_EQ (appPorts().front(), "pelmarkmt:in_1");
        EXPECT_TRUE (waitUntil ([&] { return savedPluginState (home) != nullptr; }, 5000))
            << settingsFile (home).loadFileAsString();
        EXPECT_EQ (app.stop (SIGINT, 10000), 0) << app.stdoutText() << app.stderrText();
        EXPECT_TRUE (appPorts().empty()) << "a client was left behind";
    }

    // The user's choices in the settings, as the app itself would have saved them.
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), randomMatrix (4, 3, 400, 9)));
    const auto state = userState (tmp.path ("m.wav"));
    home.dir.getChildFile (".config/pelmarkmt").deleteRecursively();  // the logs of that processor
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "pelmarkmt";
        options.filenameSuffix = ".settings";
        options.folderName = "~/.config";
        juce::PropertiesFile settings (options);
        settings.setValue ("filterState", state);
        ASSERT_TRUE (settings.save());
    }

    const size_t total = (size_t) rate * 4;
    const Channels x = { randomSignal (total, 1, 0.25f), randomSignal (total, 2, 0.25f), randomSignal (total, 3, 0.25f) };
    PlayAndRecord io (server, x, 4, total);
    ASSERT_TRUE (io.ready());
    ChildProcess app ({ PM_STANDALONE_PATH }, juce::File (tmp.path ("app2.out")), juce::File (tmp.path ("app2.err")));
    ASSERT_TRUE (waitUntil ([&] { return appPorts().size() == 8; }, 20000)) << app.stdoutText() << app.stderrText();
    for (int k = 1; k <= 4; ++k)
    {
        const auto n = std::to_string (k);
        if (k <= 3)
        {
            EXPECT_EQ (jack_connect (observer, ("pmplay:play_" + n).c_str(), ("pelmarkmt:in_" + n).c_str()), 0);
        }
        EXPECT_EQ (jack_connect (observer, ("pelmarkmt:out_" + n).c_str(), ("pmrec:rec_" + n).c_str()), 0);
    }
    const auto logs = [&]
    {
        juce::String text;
        for (const auto& f : home.dir.getChildFile (".config/pelmarkmt").findChildFiles (juce::File::findFiles, false, "*.log"))
            text << f.loadFileAsString();
        return text;
    };
    ASSERT_TRUE (waitUntil ([&] { return logs().contains ("matrix loaded"); }, 10000)) << logs();
    std::this_thread::sleep_for (std::chrono::milliseconds (300));  // the new matrix fades in

    io.start();
    ASSERT_TRUE (io.waitForPosition (rate * 2, 10000));
    const auto played = io.position();

    EXPECT_EQ (app.stop (SIGTERM, 10000), 0) << app.stdoutText() << app.stderrText();
    EXPECT_TRUE (appPorts().empty()) << "a client was left behind";
    EXPECT_FALSE (server.log().contains ("ClientNotify fails")) << server.log();

    // Read once, into an engine already built for JACK's period (256: nothing rebuilt after).
    const auto log = logs();
    EXPECT_EQ (count (log, "matrix loaded"), 1) << log;
    EXPECT_EQ (log.fromLastOccurrenceOf ("matrix loaded", false, false).indexOf ("Created new"), -1) << log;

    // Input is live: the outputs are the engine's (4 x the convolution, half an FFT of 1024 late).
    auto m = randomMatrix (4, 3, 400, 9);
    for (auto& row : m)
        for (auto& ir : row)
            for (auto& v : ir)
                v *= 4.0f;
    const auto ref = referenceOutput (m, x, false);
    double worst = 0.0, peak = 0.0;
    for (size_t o = 0; o < 4; ++o)
        for (std::int64_t t = 512; t < played; ++t)
        {
            worst = std::max (worst, std::fabs (io.recorded[o][(size_t) t] - ref[o][(size_t) (t - 512)]));
            peak = std::max (peak, std::fabs (ref[o][(size_t) (t - 512)]));
        }
    EXPECT_LT (worst, 1e-5 * peak) << "the app's outputs are not its inputs' convolution, 512 samples late";
    EXPECT_EQ (io.missedCycles(), 0);

    // Its settings survive the signal: channel counts and matrix.
    const auto saved = savedPluginState (home);
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (parameter (*saved, PM::ParameterIds::inputs), 3.0f);
    EXPECT_EQ (parameter (*saved, PM::ParameterIds::outputs), 4.0f);
    EXPECT_TRUE (saved->toString().contains (tmp.path ("m.wav"))) << saved->toString();

    jack_client_close (observer);
}
