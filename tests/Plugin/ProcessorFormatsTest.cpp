// SOFA files and convolver configurations in the processor: the chosen measurement plays, is
// saved with the state and comes back with it; a bad file leaves the playing matrix playing;
// auto-reload follows the sound files a configuration reads; a moved folder with its
// configuration and sound files is found again by the configuration's content.

#include "Engine/EngineHarness.h"
#include "Files/SofaWriter.h"
#include "PluginHarness.h"

#include <gtest/gtest.h>

using namespace PMTest;

namespace
{
double valueOf (size_t m, size_t r, size_t e, size_t n)
{
    return 0.5 / (double) (n + 1) + 0.1 * (double) m + 0.01 * (double) r + 0.001 * (double) e;
}

float playing (PMAudioProcessor& p, int o, int i, int n)
{
    return p.convolver.activeFilter()->irMatrix().cell (o, i)->timeData[(std::uint64_t) n];
}
} // namespace

TEST (ProcessorFormats, TheChosenSofaMeasurementPlaysAndComesBackWithTheState)
{
    TempFolder tmp;
    const auto sofa = tmp.path ("room.sofa");
    ASSERT_TRUE (writeNetCdf (sofa.toStdString(), makeSofa ("GeneralFIR-E", 3, 2, 2, 16, valueOf)));
    auto bad = makeSofa ("GeneralFIR-E", 3, 2, 2, 16, valueOf);
    bad.variable ("Data.IR")->values[5] = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE (writeNetCdf (tmp.path ("bad.sofa").toStdString(), bad));
    ASSERT_TRUE (writeNetCdf (tmp.path ("other.sofa").toStdString(), makeSofa ("GeneralFIR-E", 3, 2, 2, 16, valueOf)));

    auto p = processorAt (48000);
    ASSERT_GT (p->loadAndParseAudioFile (sofa, 2), 0);
    settle (*p);
    EXPECT_EQ (playing (*p, 1, 0, 3), (float) valueOf (1, 1, 0, 3));
    EXPECT_EQ (p->matrixOrigin().description, "SOFA GeneralFIR-E, measurement 2 of 3");
    EXPECT_EQ (p->matrixOrigin().measurement, 2);

    // Loaded again without a measurement (a reload), the same file keeps its measurement.
    ASSERT_GT (p->loadAndParseAudioFile (sofa), 0);
    settle (*p);
    EXPECT_EQ (p->matrixOrigin().measurement, 2);

    // A broken file is refused, named with its reason, and measurement 2 goes on playing.
    EXPECT_EQ (p->loadAndParseAudioFile (tmp.path ("bad.sofa")), 0);
    settle (*p);
    EXPECT_EQ (playing (*p, 1, 0, 3), (float) valueOf (1, 1, 0, 3));
    EXPECT_TRUE (logText (*p).contains (tmp.path ("bad.sofa") + ": Data.IR holds a sample that is not a finite number")) << logText (*p);
    EXPECT_EQ (p->properties.matrixMeasurement(), 2);

    // The state keeps the measurement; a restored session plays it, not the first.
    const auto state = stateOf (*p);
    auto q = restored (state, 48000);
    EXPECT_EQ (q->matrixOrigin().path, sofa);
    EXPECT_EQ (q->matrixOrigin().measurement, 2);
    EXPECT_EQ (playing (*q, 1, 1, 5), (float) valueOf (1, 1, 1, 5));

    // Another file starts at its first measurement.
    ASSERT_GT (q->loadAndParseAudioFile (tmp.path ("other.sofa")), 0);
    settle (*q);
    EXPECT_EQ (q->matrixOrigin().measurement, 1);
    EXPECT_EQ (playing (*q, 1, 1, 5), (float) valueOf (0, 1, 1, 5));
}

TEST (ProcessorFormats, AConfigurationReloadsWhenASoundFileItReadsIsRewritten)
{
    TempFolder tmp;
    const auto irs = tmp.dir.getChildFile ("irs");
    ASSERT_TRUE (irs.createDirectory());
    const auto wav = irs.getChildFile ("a.wav");
    ASSERT_TRUE (writeSoundFile (wav.getFullPathName(), { randomSignal (300, 1, 0.5f) }));
    const auto conf = tmp.dir.getChildFile ("m.conf");
    conf.replaceWithText ("/cd irs\n/convolver/new 2 2 256 300\n/impulse/read 1 1 1 0 0 0 1 a.wav\n/impulse/copy 2 2 1 1\n");

    auto p = processorAt (48000);
    p->properties.setFilterAutoreloadPeriod (50);
    param (*p, "FilterAutoreload").setValueNotifyingHost (1.0f);
    ASSERT_GT (p->loadAndParseAudioFile (conf.getFullPathName()), 0);
    settle (*p);
    EXPECT_EQ (p->reloader.watched, juce::Array<juce::File> ({ conf, wav }));

    const auto next = randomSignal (300, 2, 0.5f);
    ASSERT_TRUE (writeSoundFile (wav.getFullPathName(), { next }));
    wav.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (5));
    const auto start = juce::Time::getMillisecondCounter();
    while (occurrences (logText (*p), "matrix loaded in") < 2 && juce::Time::getMillisecondCounter() - start < 5000)
        play (*p, 8);
    settle (*p);
    EXPECT_EQ (occurrences (logText (*p), "matrix loaded in"), 2);
    EXPECT_EQ (playing (*p, 1, 1, 7), next[7]);
    p->stopReloader();

    // The folder moves as a whole: the session finds the configuration by its content in the
    // list's directory, and its relative paths find the sound files beside it.
    const auto state = stateOf (*p);
    p.reset();
    const auto moved = tmp.dir.getChildFile ("archive").getChildFile ("project");
    ASSERT_TRUE (moved.createDirectory());
    ASSERT_TRUE (irs.moveFileTo (moved.getChildFile ("irs")));
    ASSERT_TRUE (conf.moveFileTo (moved.getChildFile ("m.conf")));
    auto q = restored (state, 48000, moved);
    EXPECT_EQ (q->matrixOrigin().path, moved.getChildFile ("m.conf").getFullPathName());
    EXPECT_EQ (playing (*q, 1, 1, 7), next[7]);
}
