// The IR file browser: which files of a directory are listed for the mode and the host's rate,
// what the IR info shows, what picking a row does, and directories that are not there.

#include "EditorHarness.h"

#include "Editor/PMPalette.h"
#include "Engine/PMEngineTypes.h"
#include "Plugin/PMPropertyIds.h"

using namespace PMTest;

namespace
{
void setMode (PMAudioProcessor& p, PM::MatrixMode mode)
{
    param (p, PM::ParameterIds::mode).setValueNotifyingHost ((float) PM::toInt (mode) / 2.0f);
}

juce::String bubbleText (PMAudioProcessorEditor& e)
{
    auto found = bubbles (e.dirChooser.get());
    return found.isEmpty() ? juce::String() : found.getLast()->getTitle();
}

void removeBubbles (PMAudioProcessorEditor& e)
{
    for (auto* b : bubbles (e.dirChooser.get()))
        delete b;
}
} // namespace

TEST (FileBrowser, ListsOnlySuitableFilesOfTheMode)
{
    TempFolder dir;
    writeIr (dir.dir.getChildFile ("mono.wav"), 1, 256);
    writeIr (dir.dir.getChildFile ("mono.aiff"), 1, 256, 48000, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    dir.dir.getChildFile ("notes.txt").replaceWithText ("not a sound");
    writeIr (dir.dir.getChildFile ("stereo.wav"), 2, 256);
    writeIr (dir.dir.getChildFile ("four.w64"), 4, 256, 48000, SF_FORMAT_W64 | SF_FORMAT_FLOAT);
    writeIr (dir.dir.getChildFile ("two.caf"), 2, 512, 48000, SF_FORMAT_CAF | SF_FORMAT_FLOAT);

    EditorSession s;
    auto& e = s.open (true);
    setMode (*s.processor, PM::MatrixMode::mono);
    s.tick();
    e.updateListBox (dir.dir);
    EXPECT_EQ (listedNames (e), juce::StringArray ({ "mono.wav" }));  // AIFF and text are not listed

    setMode (*s.processor, PM::MatrixMode::multi);
    s.tick();
    e.updateListBox (dir.dir);
    auto multi = listedNames (e);
    multi.sort (false);
    EXPECT_EQ (multi, juce::StringArray ({ "stereo.wav", "two.caf" }));  // exactly OUTS = 2 channels

    setCount (*s.processor, PM::ParameterIds::inputs, 4);
    setCount (*s.processor, PM::ParameterIds::outputs, 4);
    setMode (*s.processor, PM::MatrixMode::oneToOne);
    ASSERT_EQ (s.processor->properties.mode(), PM::MatrixMode::oneToOne);
    s.tick();
    e.updateListBox (dir.dir);
    auto oneToOne = listedNames (e);
    oneToOne.sort (false);
    EXPECT_EQ (oneToOne, juce::StringArray ({ "four.w64", "mono.wav" }));  // one or OUTS channels, not two

    removeBubbles (e);
    e.updateListBox (dir.dir);  // a second scan lists nothing twice
    EXPECT_EQ (e.fileList->getNumRows(), 2);
    EXPECT_TRUE (bubbles (e.dirChooser.get()).isEmpty());
}

// At a host rate of 44.1 kHz a 48 kHz file is listed (it is converted when loaded) with its
// rate at the end of its row, and its info says what it is converted to. With "Convert rates"
// off it is refused as before: logged, the bubble names the rate, and the status line says how
// many files were hidden and why.
TEST (FileBrowser, FilesAtAnotherRateAreListedAndMarked)
{
    TempFolder dir;
    const auto wav = writeIr (dir.dir.getChildFile ("mono.wav"), 1, 256);
    writeIr (dir.dir.getChildFile ("mono.aiff"), 1, 256, 48000, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    writeIr (dir.dir.getChildFile ("stereo.wav"), 2, 256, 44100);

    EditorSession s (44100.0);
    auto& e = s.open (true);
    setMode (*s.processor, PM::MatrixMode::mono);
    s.tick();
    removeBubbles (e);
    e.updateListBox (dir.dir);
    // A directory chooser that names the directory keeps it in the stored list.
    EXPECT_EQ (s.processor->properties.dropDownList(), e.dirChooser->getRecentlyUsedFilenames());
    e.dirChooser->setCurrentFile (dir.dir, true, juce::sendNotificationSync);
    ASSERT_EQ (listedNames (e), juce::StringArray ({ "mono.wav" }));
    EXPECT_EQ (e.fileList->marks[wav.getFullPathName()], "48 kHz");
    EXPECT_TRUE (e.fileList->getTooltipForRow (0).contains ("converted to the host's rate"));
    e.fileList->updateInfoLabel (0);
    e.updateFileInfo (false);
    EXPECT_EQ (e.fileFsText->getText(), " 48000");
    EXPECT_EQ (e.fileInfoLabel->getText(), "converted to\n44100 Hz");
    EXPECT_TRUE (bubbles (e.dirChooser.get()).isEmpty());
    e.setSize (1024, 850);
    snapshot (e, "editor-list-at-44100.png");

    e.convertRatesButton->triggerClick();
    pump (20);
    EXPECT_FALSE (s.processor->properties.resampleMatrices());
    EXPECT_EQ (e.fileList->getNumRows(), 0);
    EXPECT_TRUE (s.log().contains ("Bad samplerate: current configuration requires 44100 Hz and file '" + wav.getFullPathName()
                                   + "' was sampled at 48000 Hz."));
    EXPECT_EQ (bubbleText (e), "No suitable mono files found.\nAudio files must be mono and fs = 44100 Hz.\n");
    EXPECT_EQ (e.statusLabel->getText(), "No file listed: 2 hidden, 1 with another channel layout than mono; 1 at another "
                                         "rate than 44100 Hz (Convert rates is off).");
    removeBubbles (e);
}

TEST (FileBrowser, EmptyResultNamesWhatTheModeNeeds)
{
    TempFolder dir;
    EditorSession s;
    auto& e = s.open (true);
    e.updateListBox (dir.dir);
    EXPECT_EQ (bubbleText (e), "No suitable multichannel files found.\nAudio files must have 2 channels.\n");
    removeBubbles (e);
}

TEST (FileBrowser, InfoShowsTheSelectedFile)
{
    TempFolder dir;
    writeIr (dir.dir.getChildFile ("stereo.wav"), 2, 44100, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EditorSession s;
    auto& e = s.open();
    e.updateListBox (dir.dir);
    ASSERT_EQ (e.fileList->getNumRows(), 1);
    e.fileList->updateInfoLabel (0);
    e.updateFileInfo (false);
    EXPECT_EQ (e.fileSizeText->getText(), " 44100");
    EXPECT_EQ (e.fileFsText->getText(), " 48000");
    EXPECT_EQ (e.fileChannelsText->getText(), "stereo");
    EXPECT_TRUE (e.fileInfoLabel->getText().contains ("\n"));
    EXPECT_EQ (e.fileList->getTooltipForRow (0), "stereo.wav");
    EXPECT_EQ (e.fileList->getDragSourceDescription ({}).toString(), dir.dir.getChildFile ("stereo.wav").getFullPathName());

    e.updateFileInfo (true);
    for (auto* t : { e.fileSizeText.get(), e.fileFsText.get(), e.fileChannelsText.get(), e.irSizeText.get() })
        EXPECT_EQ (t->getText(), "0");
    EXPECT_EQ (e.fileInfoLabel->getText(), " ");
}

TEST (FileBrowser, PickingARowLoadsWholeMatricesOnly)
{
    TempFolder dir;
    const auto multi = writeIr (dir.dir.getChildFile ("room.wav"), 2, 2 * 300);
    const auto mono = writeIr (dir.dir.getChildFile ("cell.wav"), 1, 300);
    EditorSession s;
    auto& e = s.open();
    auto& props = s.processor->properties;

    // Multi: picking the row loads the file into the engine and the window follows.
    e.updateListBox (dir.dir);
    ASSERT_EQ (e.fileList->getNumRows(), 1);
    e.fileList->selectRow (0);
    e.fileList->dispatchPendingMessages();
    const int id = e.matrixView->filterId;
    auto* loaded = s.processor->convolver.filterWithID (id);
    ASSERT_NE (loaded, nullptr);
    EXPECT_EQ (loaded->filePath(), multi.getFullPathName());
    EXPECT_EQ (s.flags().needsGuiUpdate.load(), id);
    EXPECT_EQ (e.statusLabel->getText(), "Filter loaded.");
    EXPECT_EQ (props.lastSelectedPath(), multi.getFullPathName());
    EXPECT_EQ (e.irSizeText->getText(), "300");
    s.tick();
    e.matrixView->updateView (0);
    EXPECT_EQ (e.matrixView->cell (1, 1)->description, "room.wav");
    EXPECT_TRUE (e.matrixView->cell (1, 1)->waveForm->hasData || e.matrixView->cell (1, 1)->getWidth() == 0);

    // One-to-One with a mono file holding the diagonal back to back.
    setCount (*s.processor, PM::ParameterIds::outputs, 2);
    setMode (*s.processor, PM::MatrixMode::oneToOne);
    ASSERT_EQ (props.mode(), PM::MatrixMode::oneToOne);
    s.tick();
    writeIr (dir.dir.getChildFile ("diagonal.wav"), 1, 2 * 200);
    e.updateListBox (dir.dir);
    const int row = e.fileList->indexOf (dir.dir.getChildFile ("diagonal.wav"));
    ASSERT_GE (row, 0);
    e.fileList->selectRow (row);
    e.fileList->dispatchPendingMessages();
    ASSERT_NE (s.processor->convolver.filterWithID (e.matrixView->filterId), nullptr);
    EXPECT_EQ (s.processor->convolver.filterWithID (e.matrixView->filterId)->filePath(),
               dir.dir.getChildFile ("diagonal.wav").getFullPathName());

    // Mono: the row's info shows, nothing is loaded.
    setMode (*s.processor, PM::MatrixMode::mono);
    s.tick();
    e.updateListBox (dir.dir);
    const int before = e.matrixView->filterId;
    const auto pending = PM::EngineTestPeer::state (s.processor->convolver);
    const int monoRow = e.fileList->indexOf (mono);
    ASSERT_GE (monoRow, 0);
    e.fileList->selectRow (monoRow);
    e.fileList->dispatchPendingMessages();
    EXPECT_EQ (e.matrixView->filterId, before);
    EXPECT_EQ (PM::EngineTestPeer::state (s.processor->convolver), pending);
    EXPECT_EQ (e.fileSizeText->getText(), " 300");
    EXPECT_EQ (e.fileChannelsText->getText(), "mono");
}

TEST (FileBrowser, AMatrixThatFailsToLoadLeavesThePlayingOneAndSaysWhy)
{
    TempFolder dir;
    const auto good = writeIr (dir.dir.getChildFile ("good.wav"), 2, 2 * 128);
    Channels bad (2, std::vector<float> (256, 0.1f));
    bad[1][17] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE (writeSoundFile (dir.path ("bad.wav"), bad));

    EditorSession s;
    auto& e = s.open (true);
    e.updateListBox (dir.dir);
    ASSERT_EQ (e.fileList->getNumRows(), 2);
    e.loadFilter (good);
    // Let a host carry the change out, so that "good" is the playing matrix.
    for (int i = 0; i < 50 && s.processor->convolver.changeInProgress(); ++i)
        play (*s.processor, 4);
    ASSERT_FALSE (s.processor->convolver.changeInProgress());
    auto* active = s.processor->convolver.activeFilter();
    ASSERT_EQ (active->filePath(), good.getFullPathName());
    const int playing = active->id();

    e.fileList->selectRow (e.fileList->indexOf (dir.dir.getChildFile ("bad.wav")));
    e.fileList->dispatchPendingMessages();
    pump (50);
    EXPECT_EQ (s.processor->convolver.activeFilter()->id(), playing);
    EXPECT_EQ (s.processor->convolver.activeFilter()->filePath(), good.getFullPathName());
    EXPECT_EQ (s.flags().needsGuiUpdate.load(), playing);  // the cells show it again
    auto alerts = openAlerts();
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts[0]->getName(), "File Open Error...");
    EXPECT_TRUE (alerts[0]->getDescription().contains ("Multichannel format unsupported."));
    EXPECT_TRUE (alerts[0]->getDescription().containsIgnoreCase ("finite")) << alerts[0]->getDescription();
    closeAllAlerts();
    s.tick();
    EXPECT_EQ (e.matrixView->cell (0, 0)->description, "good.wav");
    removeBubbles (e);
}

TEST (FileBrowser, MissingDirectoryIsDroppedFromTheRecentList)
{
    TempFolder a, b, c;
    writeIr (a.dir.getChildFile ("room.wav"), 2, 256);
    EditorSession s;
    auto& props = s.processor->properties;
    props.setLastSelectedPath (PM::MatrixMode::multi, a.dir.getChildFile ("room.wav").getFullPathName());
    props.setDropDownList ({ a.dir.getFullPathName(), b.dir.getFullPathName(), c.dir.getFullPathName() });
    auto& e = s.open();
    EXPECT_EQ (e.fileList->getNumRows(), 1);  // listed at opening

    const auto gone = b.dir;
    gone.deleteRecursively();
    e.dirChooser->setCurrentFile (gone, false, juce::sendNotificationSync);
    EXPECT_EQ (props.dropDownList(), juce::StringArray (a.dir.getFullPathName(), c.dir.getFullPathName()));
    EXPECT_EQ (e.dirChooser->getRecentlyUsedFilenames(), props.dropDownList());
    EXPECT_EQ (e.dirChooser->getCurrentFile(), a.dir);
    EXPECT_EQ (e.fileList->getNumRows(), 1);  // the list keeps its entries

    // The listed directory vanishes too: Rescan keeps the window whole.
    a.dir.deleteRecursively();
    e.rescanButton->triggerClick();
    pump (30);
    EXPECT_EQ (e.fileList->getNumRows(), 1);
    e.fileList->deselectAllRows();
    e.fileList->selectRow (0);
    e.fileList->dispatchPendingMessages();  // loading the vanished file fails and says so
    pump (30);
    EXPECT_EQ (openAlerts().size(), 1);
    closeAllAlerts();
}

TEST (FileBrowser, HundredsOfOddFilesListWithoutTrouble)
{
    TempFolder dir;
    juce::Random random (7);
    juce::StringArray good;
    for (int i = 0; i < 120; ++i)
    {
        const auto name = (i % 3 == 0 ? "room ir " : i % 3 == 1 ? juce::String::fromUTF8 ("Raum-\xc3\xa4\xc3\xb6\xc3\xbc-") : "r")
                          + juce::String (i) + ".wav";
        writeIr (dir.dir.getChildFile (name), 1, 64 + i);
        good.add (name);
    }
    for (int i = 0; i < 60; ++i)
        writeIr (dir.dir.getChildFile ("stereo" + juce::String (i) + ".wav"), 2, 64);
    for (int i = 0; i < 60; ++i)
    {
        juce::MemoryBlock junk ((size_t) random.nextInt ({ 1, 4000 }));
        random.fillBitsRandomly (junk.getData(), junk.getSize());
        dir.dir.getChildFile ("broken" + juce::String (i) + (i % 2 ? ".wav" : ".caf")).replaceWithData (junk.getData(), junk.getSize());
    }
    for (int i = 0; i < 60; ++i)
    {
        // A real header cut off at a random point.
        const auto f = writeIr (dir.dir.getChildFile ("cut" + juce::String (i) + ".wav"), 1, 500);
        juce::MemoryBlock data;
        f.loadFileAsData (data);
        f.replaceWithData (data.getData(), (size_t) random.nextInt ({ 0, (int) data.getSize() }));
    }
    for (int i = 0; i < 20; ++i)
        dir.dir.getChildFile ("text" + juce::String (i) + ".w64").replaceWithText ("text");
    dir.dir.getChildFile ("folder.wav").createDirectory();

    EditorSession s;
    auto& e = s.open();
    setMode (*s.processor, PM::MatrixMode::mono);
    s.tick();
    e.updateListBox (dir.dir);
    const auto listed = listedNames (e);
    for (const auto& name : good)
        EXPECT_TRUE (listed.contains (name)) << name;
    for (const auto& name : listed)
    {
        EXPECT_FALSE (name.startsWith ("broken") || name.startsWith ("stereo") || name.startsWith ("text")) << name;
        PM::SoundFile f (dir.dir.getChildFile (name), SFM_READ);
        EXPECT_TRUE (f.getFP() != nullptr && f.isMono() && f.samplerateIs (48000)) << name;
    }
    for (int row = 0; row < e.fileList->getNumRows(); row += 7)
    {
        e.fileList->selectRow (row);
        e.fileList->dispatchPendingMessages();
    }
    EXPECT_TRUE (openAlerts().isEmpty());  // Mono: picking rows reads info only
}

// A restored session whose matrix file is not found (here: another file of the same name in its
// place) plays silence and says so in the window; the file of that name in the list is not
// selected (which would load it). Pointing the directory chooser at the right folder loads it.
TEST (FileBrowser, MissingMatrixIsShownAndFoundThroughTheDirectoryChooser)
{
    TempFolder dir;
    const auto place = dir.dir.getChildFile ("place"), other = dir.dir.getChildFile ("other");
    ASSERT_TRUE (place.createDirectory() && other.createDirectory());
    const auto m = writeIr (place.getChildFile ("m.wav"), 2, 600);
    juce::MemoryBlock state;
    {
        EditorSession first;
        ASSERT_GT (first.processor->loadAndParseAudioFile (m.getFullPathName()), 0);
        first.processor->getStateInformation (state);
    }
    ASSERT_TRUE (m.moveFileTo (other.getChildFile ("m.wav")));
    writeIr (place.getChildFile ("m.wav"), 2, 500);  // same name, other matrix

    EditorSession s;
    auto& e = s.open (true);
    s.processor->setStateInformation (state.getData(), (int) state.getSize());
    play (*s.processor, 4);
    pump (150);
    s.tick();
    EXPECT_EQ (s.processor->missingMatrixName(), "m.wav");
    EXPECT_EQ (e.statusLabel->getText(), "Matrix file not found: m.wav");
    EXPECT_TRUE (bubbleText (e).startsWith ("Matrix file not found: m.wav\n")) << bubbleText (e);
    e.setSize (1024, 850);
    snapshot (e, "editor-matrix-not-found.png");
    removeBubbles (e);
    e.dirChooser->setCurrentFile (place, true, juce::sendNotificationSync);
    pump (20);
    EXPECT_FALSE (e.fileList->isRowSelected (0));
    EXPECT_EQ (s.processor->missingMatrixName(), "m.wav");
    removeBubbles (e);

    e.dirChooser->setCurrentFile (other, true, juce::sendNotificationSync);
    pump (20);
    s.tick();
    EXPECT_TRUE (s.processor->missingMatrixName().isEmpty());
    EXPECT_EQ (s.processor->properties.lastSelectedPath(), other.getChildFile ("m.wav").getFullPathName());
    EXPECT_TRUE (e.statusLabel->getText().startsWith ("Matrix file m.wav found in " + other.getFullPathName()))
        << e.statusLabel->getText();
    removeBubbles (e);
}

// A refresh of the list (a restored state, a mode change, a rescan) shows the playing file
// selected without loading it again: a second load would fade the same matrix in anew.
TEST (FileBrowser, RelistingShowsThePlayingFileWithoutLoadingItAgain)
{
    TempFolder dir;
    const auto good = writeIr (dir.dir.getChildFile ("good.wav"), 2, 2 * 128);
    EditorSession s;
    auto& e = s.open (true);
    e.updateListBox (dir.dir);
    e.loadFilter (good);
    for (int i = 0; i < 50 && s.processor->convolver.changeInProgress(); ++i)
        play (*s.processor, 4);
    ASSERT_FALSE (s.processor->convolver.changeInProgress());
    const int playing = s.processor->convolver.activeFilter()->id();

    e.dirChooser->setCurrentFile (dir.dir, false, juce::dontSendNotification);
    // What a restored state asks of the window.
    s.flags().updateForModeChange = true;
    s.flags().updateMatrixLayout = true;
    s.flags().updateFileInfo = true;
    s.flags().needsGuiUpdate = 1;
    for (int i = 0; i < 3; ++i)
    {
        s.tick();
        e.fileList->dispatchPendingMessages();
        pump (50);
    }
    EXPECT_EQ (e.fileList->getSelectedRow(), e.fileList->indexOf (good));
    EXPECT_FALSE (s.processor->convolver.changeInProgress());
    EXPECT_EQ (s.processor->convolver.activeFilter()->id(), playing);
    EXPECT_EQ (logText (*s.processor).indexOf ("matrix loaded"), logText (*s.processor).lastIndexOf ("matrix loaded"));
}
