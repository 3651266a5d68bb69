// The benchmark dialog driven as a user would, without a person: confirm, run on its own thread
// while the window stays live and processing is suspended, cancel or finish with the report,
// and the ways it must not misbehave (editor or plug-in closed mid-run, two runs at once).

#include "Editor/PMBenchDialog.h"

#include "Plugin/PluginHarness.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <regex>

using namespace PMTest;

namespace
{
template <typename Predicate>
bool pumpUntil (Predicate done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        pump (5);
    }
    return true;
}

void click (PM::BenchmarkDialog& d, const juce::String& button)
{
    auto* b = d.findButton (button);
    ASSERT_NE (b, nullptr) << button.toStdString();
    b->triggerClick();   // delivered through the message loop, like a real click
}

/** What the host hears from the processor now: the largest absolute sample of the last of
    three blocks of a constant input (the first ones fill the engine's latency). */
float blockPeak (PMAudioProcessor& p)
{
    juce::AudioBuffer<float> buffer (64, 512);
    for (int b = 0; b < 3; ++b)
    {
        for (int c = 0; c < 64; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.5f, 512);
        processOne (p, buffer);
    }
    return buffer.getMagnitude (0, 512);
}

/** A processor playing a matrix, so that suspension and resumption can be heard. */
struct PlayingProcessor
{
    TempFolder tmp;
    std::unique_ptr<PMAudioProcessor> p = std::make_unique<PMAudioProcessor>();

    PlayingProcessor()
    {
        p->prepareToPlay (48000, 512);
        writeSoundFile (tmp.path ("m.wav"), { randomSignal (200, 1), randomSignal (200, 2) });
        p->loadAndParseAudioFile (tmp.path ("m.wav"));
        play (*p, 8);
    }
};
} // namespace

TEST (BenchmarkDialog, RunsToTheReportWhileTheWindowStaysLive)
{
    PlayingProcessor host;
    PMAudioProcessor& p = *host.p;
    ASSERT_GT (blockPeak (p), 0.0f);
    juce::Component editor;
    editor.setSize (800, 600);

    juce::Component::SafePointer<PM::BenchmarkDialog> d (PM::ShowBenchmarkDialog (p, editor, 1.0));
    ASSERT_NE (d.getComponent(), nullptr);
    EXPECT_EQ (d->getPhase(), PM::BenchmarkDialog::Phase::confirm);
    EXPECT_EQ (d->getWindow()->getName(), "Pelmark benchmark");
    EXPECT_NE (d->findButton ("Cancel"), nullptr);
    EXPECT_EQ (d->getBounds(), editor.getLocalBounds());
    EXPECT_TRUE (d->getWindow()->isVisible());
    EXPECT_EQ (d->getMessage(), PM::BenchmarkDialog::confirmText);
    EXPECT_TRUE (editor.getLocalBounds().contains (d->getWindow()->getBounds()));

    click (*d, "Start");
    ASSERT_TRUE (pumpUntil ([&] { return d->getPhase() == PM::BenchmarkDialog::Phase::running; }, 2000));
    EXPECT_TRUE (p.isSuspended());
    EXPECT_EQ (blockPeak (p), 0.0f);   // the host gets silence meanwhile

    // The message loop keeps running: the progress shown moves while the driver works.
    ASSERT_TRUE (pumpUntil ([&] { return d->getShownProgress() > 0.2; }, 10000));
    EXPECT_EQ (d->getPhase(), PM::BenchmarkDialog::Phase::running);

    ASSERT_TRUE (pumpUntil ([&] { return d->getPhase() == PM::BenchmarkDialog::Phase::report; }, 20000));
    EXPECT_FALSE (p.isSuspended());
    EXPECT_GT (blockPeak (p), 0.0f);
    EXPECT_FALSE (PM::BenchmarkRunner::isAnyRunning());
    EXPECT_EQ (d->getWindow()->getName(), "Pelmark Benchmark");

    const std::string report = d->getRunner().getReport().toStdString();
    const std::string threads = std::to_string (PM::FilterWorkersPool::workersFor (2));
    const std::regex expected (
        "Done\\.\nBenchmark results:\n\n"
        "Simulated time: 1 s \\(48000 samples\\)\n"
        "Audio blocks processed: 93\n"
        "Input channels: 2\n"
        "Ouput channels: 2\n"
        "Processing threads: " + threads + " \n\n"
        "- Average time for process function: [0-9.e+-]+ ms\n"
        "- Max\\. time for process function: [0-9.e+-]+ ms \\(block #[0-9]+\\)\n"
        "- Min\\. time for process function: [0-9.e+-]+ ms \\(block #[0-9]+\\)\n\n"
        "Maximum allowed time for current audio buffer size \\(512 samples\\) : 10\\.6667 ms\n"
        "# of blocks processed over target time: [0-9]+");
    EXPECT_TRUE (std::regex_match (report, expected)) << report;

    click (*d, "OK");
    EXPECT_TRUE (pumpUntil ([&] { return d == nullptr; }, 2000));
    EXPECT_EQ (editor.getNumChildComponents(), 0);
}

TEST (BenchmarkDialog, CancelBeforeOrDuringTheRunLeavesNothingBehind)
{
    PlayingProcessor host;
    PMAudioProcessor& p = *host.p;
    juce::Component editor;
    editor.setSize (800, 600);

    juce::Component::SafePointer<PM::BenchmarkDialog> d (PM::ShowBenchmarkDialog (p, editor));
    click (*d, "Cancel");
    ASSERT_TRUE (pumpUntil ([&] { return d == nullptr; }, 2000));
    EXPECT_FALSE (p.isSuspended());

    d = PM::ShowBenchmarkDialog (p, editor);   // 15 s of sine
    click (*d, "Start");
    ASSERT_TRUE (pumpUntil ([&] { return d->getShownProgress() > 0.02; }, 10000));
    const auto t0 = juce::Time::getMillisecondCounter();
    click (*d, "Cancel");
    ASSERT_TRUE (pumpUntil ([&] { return d == nullptr; }, 2000));
    EXPECT_LT (juce::Time::getMillisecondCounter() - t0, 1000u);
    EXPECT_FALSE (p.isSuspended());
    EXPECT_FALSE (PM::BenchmarkRunner::isAnyRunning());
    EXPECT_GT (blockPeak (p), 0.0f);
    EXPECT_EQ (editor.getNumChildComponents(), 0);
}

TEST (BenchmarkDialog, ClosingTheEditorOrThePluginMidRunStopsIt)
{
    for (const bool closePlugin : { false, true })
    {
        PlayingProcessor host;
        std::unique_ptr<juce::Component> editor (host.p->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->setSize (800, 600);
        juce::Component::SafePointer<PM::BenchmarkDialog> d (PM::ShowBenchmarkDialog (*host.p, *editor));
        click (*d, "Start");
        ASSERT_TRUE (pumpUntil ([&] { return d != nullptr && d->getShownProgress() > 0.01; }, 10000));

        const auto t0 = juce::Time::getMillisecondCounter();
        editor.reset();   // the host closes the window (first, also when it closes the plug-in)
        EXPECT_EQ (d.getComponent(), nullptr);
        EXPECT_LT (juce::Time::getMillisecondCounter() - t0, 1000u);
        EXPECT_FALSE (PM::BenchmarkRunner::isAnyRunning());
        EXPECT_FALSE (host.p->isSuspended());
        if (closePlugin)
            host.p.reset();
        else
            EXPECT_GT (blockPeak (*host.p), 0.0f);
        pump (20);
    }
}

TEST (BenchmarkDialog, NeverTwoDriversAtOnce)
{
    PlayingProcessor first, second;
    juce::Component editorA, editorB;
    editorA.setSize (800, 600);
    editorB.setSize (800, 600);

    juce::Component::SafePointer<PM::BenchmarkDialog> a (PM::ShowBenchmarkDialog (*first.p, editorA));
    EXPECT_EQ (PM::ShowBenchmarkDialog (*first.p, editorA), a.getComponent());   // the same dialog again
    click (*a, "Start");
    ASSERT_TRUE (pumpUntil ([&] { return a->getPhase() == PM::BenchmarkDialog::Phase::running; }, 2000));
    EXPECT_EQ (PM::ShowBenchmarkDialog (*first.p, editorA), a.getComponent());

    // A second instance's benchmark is refused with a message while the first runs.
    juce::Component::SafePointer<PM::BenchmarkDialog> b (PM::ShowBenchmarkDialog (*second.p, editorB));
    click (*b, "Start");
    ASSERT_TRUE (pumpUntil ([&] { return b->getPhase() == PM::BenchmarkDialog::Phase::refused; }, 2000));
    EXPECT_FALSE (second.p->isSuspended());
    juce::String why;
    EXPECT_FALSE (a->getRunner().start (1.0, why));
    EXPECT_EQ (why, "The benchmark is already running.");
    click (*b, "OK");
    click (*a, "Cancel");
    ASSERT_TRUE (pumpUntil ([&] { return a == nullptr && b == nullptr; }, 2000));

    // Nor while a matrix is being loaded into the processor's engine.
    PM::BenchmarkRunner runner (*second.p);
    second.p->convolver.changeState = PM::Convolver::loading;
    EXPECT_FALSE (runner.start (1.0, why));
    EXPECT_EQ (why, "A matrix is being loaded. Try again when it has finished.");
    EXPECT_FALSE (second.p->isSuspended());
    second.p->convolver.changeState = PM::Convolver::idle;
    EXPECT_TRUE (runner.start (0.1, why));
    EXPECT_TRUE (pumpUntil ([&] { return runner.getState() == PM::BenchmarkRunner::State::finished; }, 5000));
}

TEST (BenchmarkDialog, LeavesProcessingSuspendedByOthersSuspended)
{
    PlayingProcessor host;
    host.p->suspendProcessing (true);
    PM::BenchmarkRunner runner (*host.p);
    juce::String why;
    ASSERT_TRUE (runner.start (0.1, why));
    ASSERT_TRUE (pumpUntil ([&] { return runner.getState() == PM::BenchmarkRunner::State::finished; }, 5000));
    EXPECT_TRUE (host.p->isSuspended());
    host.p->suspendProcessing (false);
}
