// The Pack dialog, answered through its buttons: cancelling either dialog writes nothing; a
// chosen name gets its type's extension and the playing matrix; an existing file is only
// overwritten after the user agrees.

#include "EditorHarness.h"

#include "Editor/PMPalette.h"
#include "Engine/PMEngineTypes.h"
#include "Plugin/PMPropertyIds.h"

#include <atomic>
#include <thread>

using namespace PMTest;

namespace
{
// Depth-first search over the whole subtree: each child is tested before its own children, so the
// first match in child order wins; returns nullptr when nothing of that type is inside.
template <typename ComponentType>
ComponentType* findInside (juce::Component& parent)
{
    for (auto* c : parent.getChildren())
    {
        if (auto* found = dynamic_cast<ComponentType*> (c))
            return found;
        if (auto* deeper = findInside<ComponentType> (*c))
            return deeper;
    }
    return nullptr;
}

juce::FileChooserDialogBox* openFileChooser()
{
    auto* mcm = juce::ModalComponentManager::getInstance();
    // Walks the modal stack from the highest index down, so when several modal windows are open
    // the most recently entered file chooser is the one returned.
    for (int i = mcm->getNumModalComponents(); --i >= 0;)
        if (auto* box = dynamic_cast<juce::FileChooserDialogBox*> (mcm->getModalComponent (i)))
            return box;
    return nullptr;
}

void pressButton (juce::Component& parent, const juce::String& text)
{
    // Wrapped in std::function because the lambda calls itself. Only TextButtons whose text
    // matches exactly are found, and the search is depth-first like findInside.
    std::function<juce::Button* (juce::Component&)> find = [&] (juce::Component& c) -> juce::Button*
    {
        for (auto* child : c.getChildren())
        {
            if (auto* b = dynamic_cast<juce::TextButton*> (child); b != nullptr && b->getButtonText() == text)
                return b;
            if (auto* deeper = find (*child))
                return deeper;
        }
        return nullptr;
    };
    if (auto* b = find (parent))
    {
        // triggerClick acts through the message loop, so the pump that follows is what lets the
        // click and any modal callbacks it starts actually run before the caller checks results.
        b->triggerClick();
        pump (80);
    }
    else
    {
        // A missing button records a failure but lets the test go on, so later checks still report
        // what state the dialog was left in.
        ADD_FAILURE() << "no button " << text;
    }
}

// A temp folder holding a two-channel IR, an editor opened on it, and the last value passed to the
// pack dialog's completion callback.
struct PackSession
{
    TempFolder dir;
    EditorSession s;
    PMAudioProcessorEditor* e = nullptr;
    // -1 means the callback has not fired; the tests expect 1 after a successful save and 0 after
    // a cancel or failed write.
    int result = -1;

    PackSession()
    {
        // Two channels of 512 frames; the Save test checks the packed file for exactly these
        // numbers.
        writeIr (dir.dir.getChildFile ("room.wav"), 2, 2 * 256);
        e = &s.open (true);
        e->setSize (1024, 850);
        e->loadFilter (dir.dir.getChildFile ("room.wav"));
        // Plays blocks of 4 samples, at most 40 times, until the pending matrix change completes,
        // so room.wav is the active filter before any test packs it.
        for (int i = 0; i < 40 && s.processor->convolver.changeInProgress(); ++i)
            play (*s.processor, 4);
    }

    /** Opens the Pack dialog, picks the items, presses "Save As"; the file chooser, or null. */
    juce::FileChooserDialogBox* saveAs (int type, int depth)
    {
        // Cleared on each call so a result left over from an earlier dialog cannot satisfy a later
        // check.
        result = -1;
        PM::ShowPackContentWindow (e, [this] (int r) { result = r; });
        auto alerts = openAlerts();
        // Anything other than exactly one alert window means the Pack dialog did not open as
        // expected; the caller sees null.
        if (alerts.size() != 1)
            return nullptr;
        alerts[0]->getComboBoxComponent ("format")->setSelectedItemIndex (type);
        alerts[0]->getComboBoxComponent ("depth")->setSelectedItemIndex (depth);
        press (*alerts[0], "Save As");
        // Null here, with no alerts left open, is how the tests tell that a native desktop chooser
        // was used and skip.
        return openFileChooser();
    }

    /** The chooser's file browser, showing the session's folder; null if it has none. */
    juce::FileBrowserComponent* browse (juce::FileChooserDialogBox& chooser) const
    {
        auto* browser = findInside<juce::FileBrowserComponent> (chooser);
        if (browser != nullptr)
            browser->setRoot (dir.dir);
        return browser;
    }

    juce::StringArray written() const
    {
        juce::StringArray names;
        // Non-recursive, and the source IR is left out, so an empty result means the pack wrote no
        // file.
        for (const auto& f : dir.dir.findChildFiles (juce::File::findFiles, false))
            if (f.getFileName() != "room.wav")
                names.add (f.getFileName());
        return names;
    }
};
} // namespace

TEST (PackDialog, OffersItsChoicesAndCancelWritesNothing)
{
    PackSession p;
    p.e->packButton->triggerClick();
    pump (40);
    auto alerts = openAlerts();
    ASSERT_EQ (alerts.size(), 1);
    auto* w = alerts[0];
    EXPECT_EQ (w->getName(), "Pack Tool");
    EXPECT_TRUE (w->getDescription().contains ("Save your IR matrix configuration as sound file."));
    EXPECT_EQ (w->getComboBoxComponent ("mode")->getItemText (1), "IR One-to-One");
    EXPECT_EQ (w->getComboBoxComponent ("format")->getText(), "WAV - Microsoft Waveform Audio Format");
    EXPECT_EQ (w->getComboBoxComponent ("depth")->getItemText (2), "16 bit Int");
    // Cancel on the first dialog must close it without ever opening the file chooser.
    press (*w, "Cancel");
    EXPECT_TRUE (openAlerts().isEmpty());
    EXPECT_EQ (openFileChooser(), nullptr);
    EXPECT_TRUE (p.written().isEmpty());
}

TEST (PackDialog, SavesThePlayingMatrixAndAsksBeforeOverwriting)
{
    PackSession p;
    auto* chooser = p.saveAs (2, 1);  // CAF, 24-bit
    if (chooser == nullptr && openAlerts().isEmpty())
        GTEST_SKIP() << "a desktop file dialog is installed; the window's own chooser is not used";
    ASSERT_NE (chooser, nullptr);
    EXPECT_EQ (chooser->getName(), "Save IR pack as...");

    // Cancelled destination: nothing written, and the result says so.
    pressButton (*chooser, "Cancel");
    // The completion callback fires with 0 when the destination is cancelled, not only when the
    // first dialog is.
    EXPECT_EQ (p.result, 0);
    EXPECT_TRUE (p.written().isEmpty());

    // A name without extension gets .caf and the playing matrix in the Multi layout.
    chooser = p.saveAs (2, 1);
    ASSERT_NE (chooser, nullptr);
    auto* browser = p.browse (*chooser);
    ASSERT_NE (browser, nullptr);
    browser->setFileName ("pack");
    pressButton (*chooser, "Save");
    EXPECT_EQ (p.result, 1);
    ASSERT_EQ (openAlerts().size(), 1);
    EXPECT_TRUE (openAlerts()[0]->getDescription().contains ("Success!"));
    press (*openAlerts()[0], "OK");
    const auto packed = p.dir.dir.getChildFile ("pack.caf");
    ASSERT_TRUE (packed.existsAsFile());
    PM::SoundFile f (packed, SFM_READ);
    ASSERT_NE (f.getFP(), nullptr);
    EXPECT_EQ (f.info.channels, 2);
    EXPECT_EQ (f.info.frames, 2 * 256);
    // Combo index 2 of "format" and index 1 of "depth", as chosen by saveAs, must yield CAF with
    // 24-bit PCM.
    EXPECT_EQ (f.info.format, SF_FORMAT_CAF | SF_FORMAT_PCM_24);
    f.close();

    // The same name again: the chooser warns; declining keeps the file as it was.
    const auto size = packed.getSize();
    const auto modified = packed.getLastModificationTime();
    // A different depth this time, so an overwrite would be likely to change the file's size.
    chooser = p.saveAs (2, 0);
    ASSERT_NE (chooser, nullptr);
    browser = p.browse (*chooser);
    ASSERT_NE (browser, nullptr);
    browser->setFileName ("pack.caf");
    pressButton (*chooser, "Save");
    auto alerts = openAlerts();
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts[0]->getName(), "File already exists");
    // The overwrite warning is dismissed first and the chooser stays open, so the chooser also has
    // to be cancelled for the callback to report 0.
    pressButton (*alerts[0], "Cancel");
    pressButton (*chooser, "Cancel");
    EXPECT_EQ (p.result, 0);
    EXPECT_EQ (packed.getSize(), size);
    EXPECT_EQ (packed.getLastModificationTime(), modified);
    EXPECT_EQ (p.written(), juce::StringArray ("pack.caf"));
}

TEST (PackDialog, AFailedPackSaysWhy)
{
    PackSession p;
    auto* chooser = p.saveAs (0, 0);
    if (chooser == nullptr && openAlerts().isEmpty())
        GTEST_SKIP() << "a desktop file dialog is installed";
    ASSERT_NE (chooser, nullptr);
    auto* browser = p.browse (*chooser);
    ASSERT_NE (browser, nullptr);
    // A name inside a folder that does not exist.
    browser->setFileName (p.dir.dir.getChildFile ("missing").getChildFile ("pack").getFullPathName());
    pressButton (*chooser, "Save");
    EXPECT_EQ (p.result, 0);
    auto alerts = openAlerts();
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_TRUE (alerts[0]->getDescription().contains ("Error saving file: ")) << alerts[0]->getDescription();
    press (*alerts[0], "OK");
    EXPECT_TRUE (p.written().isEmpty());
    // A failed pack must leave the playing filter as it was.
    EXPECT_EQ (p.s.processor->convolver.activeFilter()->filePath, p.dir.dir.getChildFile ("room.wav").getFullPathName());
}

TEST (PackDialog, PacksThePlayingMatrixWhileAudioRunsAndAnEditWaits)
{
    PackSession p;
    const auto room = p.dir.dir.getChildFile ("room.wav");
    const auto cellFile = p.dir.dir.getChildFile ("cell.wav");
    writeIr (cellFile, 1, 100);
    // Parameter value 0 selects Mono; the tick lets the processor take it up before the drop.
    p.s.processor->properties.state.getParameter (PM::ParameterIds::mode)->setValueNotifyingHost (0.0f);  // Mono
    p.s.tick();
    p.e->updateListBox (p.dir.dir);
    // A Mono edit waits in the inactive filter while the room matrix plays.
    juce::SparseSet<int> rows;
    // A half-open range covering just the one row that shows cell.wav.
    rows.addRange ({ p.e->fileList->indexOf (cellFile), p.e->fileList->indexOf (cellFile) + 1 });
    const juce::DragAndDropTarget::SourceDetails details (p.e->fileList->getDragSourceDescription (rows), p.e->fileList.get(), {});
    auto* cell = p.e->matrixView->cell (1, 1);
    ASSERT_TRUE (cell->isInterestedInDragSource (details));
    cell->itemDropped (details);
    // The drop only queues the edit in the inactive filter; room.wav keeps playing, which is the
    // state the pack must read from.
    ASSERT_TRUE (p.s.processor->convolver.changeInProgress());
    ASSERT_EQ (p.s.processor->convolver.activeFilter()->filePath, room.getFullPathName());

    auto* chooser = p.saveAs (0, 0);
    if (chooser == nullptr && openAlerts().isEmpty())
        GTEST_SKIP() << "a desktop file dialog is installed";
    ASSERT_NE (chooser, nullptr);
    auto* browser = p.browse (*chooser);
    ASSERT_NE (browser, nullptr);
    browser->setFileName ("packed");

    std::atomic<bool> stop { false };
    // Stands in for a host: it processes 512-sample blocks on another thread, with pauses of 300
    // microseconds, for the whole time the save runs, so packing reads the matrix while audio is
    // running.
    std::thread host ([&]
    {
        juce::AudioBuffer<float> buffer (64, 512);
        while (! stop.load())
        {
            buffer.clear();
            processOne (*p.s.processor, buffer);
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });
    pressButton (*chooser, "Save");
    // Stopped and joined before any checks, so the thread never outlives the session it uses.
    stop = true;
    host.join();
    EXPECT_EQ (p.result, 1);
    closeAllAlerts();
    PM::SoundFile packed (p.dir.dir.getChildFile ("packed.wav"), SFM_READ);
    ASSERT_NE (packed.getFP(), nullptr);
    // Two channels means the packed file holds the two-channel room matrix that was playing, not
    // the queued one-channel Mono edit.
    EXPECT_EQ (packed.info.channels, 2);
}
