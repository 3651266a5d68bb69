// The window's dialogs, answered through their buttons: the auto-reload period, the engine
// status alerts (reported once), the credits window, and what the Autoreload toggle does with
// the answer.

#include "EditorHarness.h"

#include "Editor/PMBenchDialog.h"
#include "Editor/PMPalette.h"
#include "Engine/PMEngineTypes.h"
#include "Plugin/PMPropertyIds.h"

using namespace PMTest;

namespace
{
/** Opens the period dialog, types `text`, presses `button`; returns what the editor was told. */
int answerPeriodDialog (PMAudioProcessorEditor& e, const juce::String& text, const juce::String& button = "OK")
{
    // -100 is none of the answers the tests expect, so a dialog that never calls back shows up as
    // a mismatch.
    int result = -100;
    e.showAutoreloadDialog ([&result] (int r) { result = r; });
    auto alerts = openAlerts();
    // Reports the failure and returns, because gtest ASSERT macros cannot be used in a function
    // that returns a value.
    if (alerts.size() != 1)
    {
        ADD_FAILURE() << "expected the period dialog";
        return result;
    }
    auto* w = alerts[0];
    EXPECT_EQ (w->getName(), "Pelmark");
    EXPECT_TRUE (w->getDescription().contains ("Select timeout for autoreload module"));
    auto* field = w->getTextEditor ("AutoreloadTimeout");
    if (field == nullptr)
    {
        ADD_FAILURE() << "no AutoreloadTimeout field";
        return result;
    }
    field->setText (text);
    // The callers read the result right after this press, so the button must deliver the callback
    // before press returns.
    press (*w, button);
    return result;
}
} // namespace

TEST (Dialogs, AutoreloadPeriodAcceptsOneHundredAndUp)
{
    EditorSession s;
    auto& e = s.open (true);
    auto& props = s.processor->properties;

    // A fresh instance offers 1000.
    e.showAutoreloadDialog ([] (int) {});
    // A fresh instance shows 1000 in the field; Cancel closes the dialog without storing anything.
    ASSERT_EQ (openAlerts().size(), 1);
    EXPECT_EQ (openAlerts()[0]->getTextEditorContents ("AutoreloadTimeout"), "1000");
    press (*openAlerts()[0], "Cancel");

    // 100 is the lowest accepted period, and a trailing unit as in "250ms" is accepted. 99, an
    // empty field or letters answer -1, leave 250 stored and raise a second alert that must be
    // dismissed.
    const struct { const char* typed; int result; int stored; } cases[] = {
        { "100", 100, 100 }, { "250ms", 250, 250 }, { "99", -1, 250 }, { "", -1, 250 }, { "abc", -1, 250 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (answerPeriodDialog (e, c.typed), c.result) << c.typed;
        EXPECT_EQ (props.filterAutoreloadPeriod(), c.stored) << c.typed;
        auto alerts = openAlerts();
        if (c.result < 0)
        {
            ASSERT_EQ (alerts.size(), 1) << c.typed;
            EXPECT_TRUE (alerts[0]->getDescription().contains ("Bad timeout value. Must be > 100 ms.")) << c.typed;
            press (*alerts[0], "OK");
        }
        // No alert may stay open before the next case starts.
        EXPECT_TRUE (openAlerts().isEmpty()) << c.typed;
    }
    // Cancel answers -1 even with a valid value typed, and the stored period stays 250.
    EXPECT_EQ (answerPeriodDialog (e, "500", "Cancel"), -1);
    EXPECT_EQ (props.filterAutoreloadPeriod(), 250);
}

TEST (Dialogs, AutoreloadToggleAsksThenStartsTheWatcher)
{
    TempFolder dir;
    // Writes one IR file into the temporary folder, so the list has a row to select and load.
    const auto room = writeIr (dir.dir.getChildFile ("room.wav"), 2, 256);
    EditorSession s;
    auto& e = s.open (true);
    auto& autoreload = param (*s.processor, PM::ParameterIds::autoreload);
    e.updateListBox (dir.dir);
    e.fileList->selectRow (0);
    // The selection loads through queued messages, which must be dispatched before the status
    // label changes.
    e.fileList->dispatchPendingMessages();
    ASSERT_EQ (e.statusLabel->getText(), "Filter loaded.");

    // Cancelled: the toggle and the parameter go back off, nothing is watched.
    e.autoreloadButton->triggerClick();
    // Runs the message loop so that the dialog opened by the click appears.
    pump (40);
    ASSERT_EQ (openAlerts().size(), 1);
    press (*openAlerts()[0], "Cancel");
    EXPECT_FALSE (e.autoreloadButton->getToggleState());
    EXPECT_LT (autoreload.getValue(), 0.5f);
    EXPECT_FALSE (s.processor->reloader.isThreadRunning());
    EXPECT_EQ (e.statusLabel->getText(), "Filter loaded.");

    // Accepted with a row selected: the watcher runs on that file.
    e.autoreloadButton->triggerClick();
    pump (40);
    ASSERT_EQ (openAlerts().size(), 1);
    // 200 passes the ≥ 100 rule and becomes the reloader's poll period; the watched file is the
    // selected row.
    openAlerts()[0]->getTextEditor ("AutoreloadTimeout")->setText ("200");
    press (*openAlerts()[0], "OK");
    EXPECT_TRUE (e.autoreloadButton->getToggleState());
    EXPECT_GE (autoreload.getValue(), 0.5f);
    EXPECT_TRUE (s.processor->reloader.isThreadRunning());
    EXPECT_EQ (s.processor->reloader.file, room);
    EXPECT_EQ (s.processor->reloader.pollPeriod.load(), 200);
    EXPECT_EQ (e.statusLabel->getText(), "Listening for filter change.");
    EXPECT_TRUE (s.log().contains ("Starting reloader"));

    // Off again: the watcher stops and the status goes back.
    e.autoreloadButton->triggerClick();
    pump (40);
    EXPECT_FALSE (s.processor->reloader.isThreadRunning());
    EXPECT_EQ (e.statusLabel->getText(), "Filter loaded.");
    EXPECT_TRUE (s.log().contains ("Stopping reloader"));

    // Switched on by the host (a restored project): nothing is asked.
    autoreload.setValueNotifyingHost (1.0f);
    pump (40);
    EXPECT_TRUE (e.autoreloadButton->getToggleState());
    EXPECT_TRUE (openAlerts().isEmpty());
}

TEST (Dialogs, EngineStatusesAreReportedOnce)
{
    EditorSession s;
    auto& e = s.open (true);
    const juce::String xruns = "Xruns detected. A lot.";

    // Status 20481 must open one alert and log its text once, however many ticks see it. After OK,
    // further ticks with the same status add nothing.
    s.processor->engineStatus = 20481;
    for (int i = 0; i < 6; ++i)
        s.tick();
    EXPECT_EQ (openAlerts().size(), 1);
    EXPECT_EQ (occurrences (s.log(), xruns), 1);
    EXPECT_EQ (openAlerts()[0]->getName(), "Pelmark");
    press (*openAlerts()[0], "OK");
    for (int i = 0; i < 4; ++i)
        s.tick();
    EXPECT_TRUE (openAlerts().isEmpty());  // the same status, already reported
    EXPECT_EQ (occurrences (s.log(), xruns), 1);

    // Cleared and raised again: news again.
    s.processor->engineStatus = 0;
    // One tick at status 0 is enough for the same code to count as new again.
    s.tick();
    s.processor->engineStatus = 20481;
    s.tick();
    EXPECT_EQ (openAlerts().size(), 1);
    EXPECT_EQ (occurrences (s.log(), xruns), 2);
    closeAllAlerts();
    s.processor->engineStatus = 0;

    // Too-long blocks are only logged, both texts in order; unknown codes do nothing.
    e.showErrorMessage (20482);
    e.showErrorMessage (20483);
    // 12345 has no message and must not open an alert.
    e.showErrorMessage (12345);
    EXPECT_TRUE (openAlerts().isEmpty());
    const auto log = s.log();
    // indexOf returns -1 when the text is absent, so first ≥ 0 checks that it is present and
    // second > first checks the order.
    const int first = log.indexOf ("Audio buffer is too large.");
    const int second = log.indexOf ("Trying to set the fft size to a more convenient value...");
    EXPECT_GE (first, 0);
    EXPECT_GT (second, first);
    EXPECT_TRUE (log.contains ("Bad sample rate detected."));

    // 32768 is shown as an alert rather than only logged.
    e.showErrorMessage (32768);
    ASSERT_EQ (openAlerts().size(), 1);
    EXPECT_TRUE (openAlerts()[0]->getDescription().contains ("Test error message"));
    closeAllAlerts();
}

TEST (Dialogs, CreditsWindowClosesOrOpensTheBenchmark)
{
    EditorSession s;
    auto& e = s.open (true);
    // Counts the editor's direct children that are BenchmarkDialog instances.
    auto benchmarkDialogs = [&e]
    {
        int n = 0;
        for (auto* c : e.getChildren())
            n += dynamic_cast<PM::BenchmarkDialog*> (c) != nullptr ? 1 : 0;
        return n;
    };
    e.creditsButton->triggerClick();
    pump (40);
    ASSERT_EQ (openAlerts().size(), 1);
    auto* w = openAlerts()[0];
    EXPECT_EQ (w->getName(), "Pelmark");
    EXPECT_TRUE (w->getDescription().contains ("build "));
    // The credits alert has two buttons: OK only closes it, and Benchmark opens the benchmark
    // dialog.
    EXPECT_EQ (w->getNumButtons(), 2);
    press (*w, "OK");
    EXPECT_TRUE (openAlerts().isEmpty());
    EXPECT_EQ (benchmarkDialogs(), 0);

    e.creditsButton->triggerClick();
    pump (40);
    ASSERT_EQ (openAlerts().size(), 1);
    press (*openAlerts()[0], "Benchmark");
    EXPECT_TRUE (openAlerts().isEmpty());
    EXPECT_EQ (benchmarkDialogs(), 1);  // asks before it suspends anything
    EXPECT_FALSE (s.processor->isSuspended());
}

// "Keep in session" asks for the largest size kept; a size from 1 to 1024 MB switches it on and
// keeps the playing matrix at once, anything else (or Cancel) leaves it off.
TEST (Dialogs, KeepInSessionAsksForTheLargestSize)
{
    TempFolder dir;
    const auto m = writeIr (dir.dir.getChildFile ("m.wav"), 2, 4000);
    EditorSession s;
    auto& e = s.open (true);
    // A matrix must be loaded so that switching keeping on has something to embed; the load must
    // return a positive value.
    ASSERT_GT (s.processor->loadAndParseAudioFile (m.getFullPathName()), 0);
    // 0 and 2000 lie outside 1 to 1024, "5 MB" is refused although "250ms" passes in the period
    // dialog, and Cancel refuses a valid 5. Only 5 with OK switches keeping on with a 5 MB limit;
    // every refusal keeps the default 32.
    const struct { const char* typed; const char* button; bool on; int limit; } cases[] = {
        { "0", "OK", false, 32 }, { "2000", "OK", false, 32 }, { "5 MB", "OK", false, 32 },
        { "5", "Cancel", false, 32 }, { "5", "OK", true, 5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.typed) + " " + c.button);
        // Turning the toggle off silently before each click makes every click a switch-on, so the
        // question is asked each time.
        e.keepMatrixButton->setToggleState (false, juce::dontSendNotification);
        e.keepMatrixButton->triggerClick();
        pump (30);
        auto alerts = openAlerts();
        ASSERT_EQ (alerts.size(), 1);
        EXPECT_EQ (alerts[0]->getTextEditorContents ("KeepMatrixLimit"), "32");
        alerts[0]->getTextEditor ("KeepMatrixLimit")->setText (c.typed);
        press (*alerts[0], c.button);
        s.tick();
        EXPECT_EQ (s.processor->properties.embedMatrix(), c.on);
        EXPECT_EQ (e.keepMatrixButton->getToggleState(), c.on);
        EXPECT_EQ (s.processor->properties.embedMatrixLimitMB(), c.limit);
        EXPECT_EQ (s.processor->embeddedMatrixBytes() > 0, c.on);
    }
    e.keepMatrixButton->triggerClick();  // off again: nothing kept
    pump (30);
    EXPECT_FALSE (s.processor->properties.embedMatrix());
    EXPECT_EQ (s.processor->embeddedMatrixBytes(), 0u);
}
