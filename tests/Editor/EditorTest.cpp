// The window as a whole: its layout, controls and texts, the status line, the 250 ms refresh
// from the processor's flags, and its picture.

#include "EditorHarness.h"

#include "Editor/PMPalette.h"
#include "Engine/PMEngineTypes.h"
#include "Plugin/PMPropertyIds.h"

using namespace PMTest;

namespace
{
// Looks a child up by component ID. A missing ID records a failure naming that ID and returns an
// empty rectangle, so the caller's comparison fails too instead of dereferencing null.
juce::Rectangle<int> boundsOf (PMAudioProcessorEditor& e, const juce::String& id)
{
    auto* c = e.findChildWithID (id);
    EXPECT_NE (c, nullptr) << id;
    return c != nullptr ? c->getBounds() : juce::Rectangle<int>();
}

// The largest single difference over red, green and blue, ignoring alpha: (10, 20, 30) against
// (12, 25, 29) gives 5.
int channelDistance (juce::Colour a, juce::Colour b)
{
    return std::max ({ std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()),
                       std::abs (a.getBlue() - b.getBlue()) });
}
} // namespace

TEST (Editor, OpensAtTheSmallestSizeWithEveryControlInItsPlace)
{
    EditorSession s;
    auto& e = s.open();
    // A freshly opened window is 819 x 680; the table of positions below is checked only after
    // resizing to 1024 x 850.
    EXPECT_EQ (e.getWidth(), 819);
    EXPECT_EQ (e.getHeight(), 680);
    EXPECT_EQ (e.fileList->getHeight(), 88);
    EXPECT_EQ (e.gainGroup->getHeight(), 120);
    EXPECT_EQ (e.gainSlider->getWidth(), 96);

    e.setSize (1024, 850);
    const struct { const char* id; int x, y, w, h; } cases[] = {
        { "PackButton", 934, 10, 75, 24 },        { "ResetButton", 934, 39, 75, 24 },
        { "RescanButton", 934, 68, 75, 24 },      { "DirChooser", 15, 71, 914, 24 },
        { "ModeGroup", 779, 21, 150, 45 },        { "ModeSelector", 786, 36, 135, 24 },
        { "FilesGroup", 624, 21, 150, 45 },       { "ConvertRatesButton", 629, 34, 140, 15 },
        { "KeepMatrixButton", 629, 49, 140, 15 },
        { "IRsListBox", 10, 100, 150, 200 },      { "FileInfoLabel", 20, 320, 130, 36 },
        { "FileSizeLabel", 20, 358, 65, 18 },     { "FileSizeText", 80, 358, 65, 18 },
        { "FileFsText", 80, 378, 65, 18 },        { "FileChnlsText", 80, 398, 65, 18 },
        { "UserIrSamples", 80, 418, 65, 18 },     { "IrInfoGroup", 15, 305, 140, 146 },
        { "InputsCombo", 80, 471, 65, 18 },       { "OutputsCombo", 80, 491, 65, 18 },
        { "FftCombo", 80, 511, 65, 18 },          { "FftLabel", 20, 511, 65, 18 },
        { "ZeroLatencyButton", 20, 531, 100, 24 }, { "AutoreloadButton", 20, 556, 130, 24 },
        { "SetupGroup", 15, 456, 140, 130 },      { "GainGroup", 15, 591, 140, 150 },
        { "WetGainSlider", 25, 606, 120, 120 },   { "IRsTable", 170, 100, 839, 595 },
        { "SpectrumView", 170, 710, 839, 125 },   { "VersionLabel", 5, 826, 150, 9 },
        { "statusLabel", 5, 803, 1024, 9 },       { "hostFsLabel", 5, 812, 1024, 9 },
        { "CreditsButton", 0, 0, 400, 47 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (boundsOf (e, c.id), juce::Rectangle<int> (c.x, c.y, c.w, c.h)) << c.id;
    // The logo's top-left (479, 292) is also used by PictureAtTheDesignSize to map a window pixel
    // into the logo image.
    EXPECT_EQ (e.logoBounds().getPosition(), juce::Point<int> (479, 292));

    e.setSize (2457, 2040);  // the largest size: the knob is still reachable
    EXPECT_LE (e.gainGroup->getBottom(), e.getHeight());
    // At 2457 x 2040 the knob must end above the status line, and its group inside the window, so
    // it can still be reached.
    EXPECT_LE (e.gainSlider->getBottom(), e.statusLabel->getY());
}

TEST (Editor, ControlsCarryTheirNamesTextsAndParameters)
{
    EditorSession s;
    auto& e = s.open();
    const struct { const char* id; const char* name; } named[] = {
        { "ResetButton", "Reset" },     { "IRsListBox", "IrFileList" },    { "DirChooser", "dirchooser" },
        { "IrInfoGroup", "IrInfo" },    { "ModeSelector", "mode selector" }, { "InputsCombo", "combo inputs" },
        { "OutputsCombo", "combo outputs" }, { "FftCombo", "combo fft" }, { "WetGainSlider", "WetGain" },
        { "IRsTable", "Matrix" },       { "SpectrumView", "Spectrum" },    { "statusLabel", "FilterStatus" },
    };
    for (const auto& n : named)
        if (auto* c = e.findChildWithID (n.id))
            EXPECT_EQ (c->getName(), n.name) << n.id;
        else
            ADD_FAILURE() << n.id;

    EXPECT_EQ (e.packButton->getTooltip(), "Save your matrix as audio file");
    EXPECT_EQ (e.fileInfoLabel->getText(), "No IR loaded...");
    EXPECT_EQ (e.gainGroup->getText(), "Output Gain");
    EXPECT_EQ (e.modeSelector->getNumItems(), 3);
    EXPECT_EQ (e.modeSelector->getItemText (2), "One-to-One");
    EXPECT_EQ (e.modeSelector->getText(), "Multi");
    EXPECT_EQ (e.fftCombo->getItemText (0), "1024");
    EXPECT_EQ (e.inputsCombo->getNumItems(), 64);
    // Item IDs equal the channel count, so ID 12 reads "12", and the selected ID 2 below means two
    // inputs.
    EXPECT_EQ (e.inputsCombo->getItemText (e.inputsCombo->indexOfItemId (12)), "12");
    EXPECT_EQ (e.inputsCombo->getSelectedId(), 2);
    EXPECT_TRUE (e.gainSlider->getTextFromValue (0.0).endsWith (" dB"));
    EXPECT_TRUE (e.hostFsLabel->getText().startsWith ("Host Fs is 48000"));
    // Disabled while processing runs; OpeningStatusFollowsTheProcessor checks that it is enabled
    // when processing is suspended.
    EXPECT_FALSE (e.irSizeText->isEnabled());  // processing runs

    // The knob moves the gain parameter; the mode box moves MODE.
    e.gainSlider->setValue (6.0, juce::sendNotificationSync);
    // sendNotificationSync makes the slider's listener run before this check, so the parameter has
    // already moved.
    EXPECT_NEAR (s.processor->properties.outputGainDb(), 6.0f, 1.0e-3f);
    e.modeSelector->setSelectedItemIndex (0, juce::sendNotificationSync);
    // Index 0 of the mode box is mono, against "One-to-One" at index 2 and the default "Multi".
    EXPECT_EQ (s.processor->properties.mode(), PM::MatrixMode::mono);
}

TEST (Editor, StatusLineIsAStackThatKeepsItsBottom)
{
    EditorSession s;
    auto& e = s.open();
    ASSERT_EQ (e.statusStack.size(), 1u);
    EXPECT_EQ (e.statusLabel->getText(), "No filters loaded.");

    e.pushOnStatusLabel ("Filter loaded.");
    // The same text pushed twice is kept once: the base line plus one "Filter loaded." gives a
    // size of 2.
    e.pushOnStatusLabel ("Filter loaded.");
    EXPECT_EQ (e.statusStack.size(), 2u);
    e.pushOnStatusLabel ("Listening for filter change.");
    EXPECT_EQ (e.statusLabel->getText(), "Listening for filter change.");
    e.popStatusLabel();
    EXPECT_EQ (e.statusLabel->getText(), "Filter loaded.");
    e.popStatusLabel();
    // A third pop meets only the base entry, which stays, so the stack remains at size 1.
    e.popStatusLabel();
    EXPECT_EQ (e.statusStack.size(), 1u);
    EXPECT_EQ (e.statusLabel->getText(), "No filters loaded.");
}

TEST (Editor, OpeningStatusFollowsTheProcessor)
{
    {
        EditorSession s;
        // Suspended before opening, so the window's first status reads "Not processing.";
        // processing resumes before the session is torn down.
        s.processor->suspendProcessing (true);
        auto& e = s.open();
        EXPECT_EQ (e.statusLabel->getText(), "Not processing.");
        EXPECT_TRUE (e.irSizeText->isEnabled());
        s.processor->suspendProcessing (false);
    }
    {
        EditorSession s;
        // Autoreload is on before the window opens, so opening pushes the listening line over the
        // base entry, giving a stack of two.
        param (*s.processor, PM::ParameterIds::autoreload).setValueNotifyingHost (1.0f);
        auto& e = s.open();
        ASSERT_EQ (e.statusStack.size(), 2u);
        EXPECT_EQ (e.statusStack[0], "No filters loaded.");
        EXPECT_EQ (e.statusLabel->getText(), "Listening for filter change.");
        EXPECT_TRUE (openAlerts().isEmpty());  // opening never asks anything
        EXPECT_TRUE (e.autoreloadButton->getToggleState());
    }
}

TEST (Editor, ChoosingEightInputsRebuildsTheGridAtTheNextTick)
{
    EditorSession s;
    auto& e = s.open();
    e.setSize (1024, 850);
    s.tick();
    ASSERT_EQ (e.matrixView->cols, 2);

    e.inputsCombo->setSelectedId (8, juce::sendNotificationSync);
    EXPECT_TRUE (s.log().contains ("The number of input channels has been changed: 8"));
    EXPECT_EQ (s.processor->properties.inputs(), 8);
    EXPECT_TRUE (s.flags().updateMatrixLayout.load());
    // The processor has taken the change and raised updateMatrixLayout, but the grid keeps 2
    // columns until the next timer tick.
    EXPECT_EQ (e.matrixView->cols, 2);  // the processor has reacted; the window follows at its tick

    s.tick();
    EXPECT_EQ (e.matrixView->cols, 8);
    EXPECT_EQ (e.matrixView->rows, 2);
    EXPECT_NE (e.matrixView->cell (1, 7), nullptr);
    EXPECT_EQ (e.matrixView->cell (1, 7)->getComponentID(), "cell1,7");
    EXPECT_EQ (e.inputsCombo->getSelectedId(), 8);
    EXPECT_FALSE (s.flags().updateMatrixLayout.load());
    // One tick consumes both flags: the layout flag is cleared and needsGuiUpdate returns to 0.
    EXPECT_EQ (s.flags().needsGuiUpdate.load(), 0);
}

TEST (Editor, RefreshWaitsForAFilterWithCells)
{
    EditorSession s;
    auto& e = s.open();
    s.tick();
    auto* active = s.processor->convolver.activeFilter();
    ASSERT_NE (active, nullptr);
    auto& matrix = PM::EngineTestPeer::playingMatrix (s.processor->convolver);
    const int rows = matrix.rows, cols = matrix.cols;
    // Destroys the playing matrix's cells to mimic a filter that has no cells yet.
    matrix.destroy();

    s.flags().needsGuiUpdate = active->id();
    s.flags().updateFileInfo = true;
    s.flags().updateMatrixLayout = true;
    // Two ticks, to show that the refresh request survives more than one tick while there are no
    // cells.
    s.tick();
    s.tick();
    EXPECT_EQ (s.flags().needsGuiUpdate.load(), active->id());  // kept for the next tick
    EXPECT_TRUE (s.flags().updateFileInfo.load());
    // The layout request is consumed even without cells; only the refresh and file-info requests
    // wait.
    EXPECT_FALSE (s.flags().updateMatrixLayout.load());

    // Rebuilt with the earlier dimensions, and with the length and FFT size the active filter
    // reports; the next tick then completes the refresh.
    matrix.create (rows, cols, (unsigned long) active->irLength(), (unsigned long) active->fftSize());
    s.tick();
    EXPECT_EQ (s.flags().needsGuiUpdate.load(), 0);
    EXPECT_FALSE (s.flags().updateFileInfo.load());
    EXPECT_EQ (e.matrixView->filterId, active->id());
    EXPECT_EQ (e.irSizeText->getText(), juce::String (active->irLength()));
}

// Two instances in one host (one per loudspeaker array, say), both windows open, both restoring
// a project: each window must show its own matrix, whatever order the news arrives in.
TEST (Editor, TwoInstancesEachShowTheirOwnMatrix)
{
    TempFolder dir;
    const int lengths[] = { 300, 700 };
    juce::String paths[2];
    EditorSession sessions[2];
    for (int k = 0; k < 2; ++k)
    {
        // A two-channel file of 2 x L frames; irSizeText is expected to read L below, so 600
        // frames show as 300 and 1400 as 700.
        paths[k] = writeIr (dir.dir.getChildFile ("room" + juce::String (k) + ".wav"), 2, 2 * lengths[k]).getFullPathName();
        PMAudioProcessor source;
        source.properties.setLastSelectedPath (PM::MatrixMode::multi, paths[k]);
        // The state is made by a separate processor that knows only the last selected path; it is
        // restored after the window is open, as a host restoring a project would do.
        juce::MemoryBlock state;
        source.getStateInformation (state);
        sessions[k].open();
        sessions[k].processor->setStateInformation (state.getData(), (int) state.getSize());
        play (*sessions[k].processor, 1);
    }
    // Both processors reload their matrices before either window ticks.
    for (auto& s : sessions)
        s.processor->timerCallback();
    for (auto& s : sessions)
        s.tick();
    for (int k = 0; k < 2; ++k)
    {
        auto& s = sessions[k];
        auto& convolver = s.processor->convolver;
        const int shown = s.editor->matrixView->filterId;
        // The shown id must belong to one of this instance's two filter slots, never to the other
        // instance's.
        const bool ownFilter = shown == convolver.filterAt (0)->id() || shown == convolver.filterAt (1)->id();
        ASSERT_TRUE (ownFilter) << k;
        EXPECT_EQ (convolver.filterWithID (shown)->filePath(), paths[k]) << k;
        // The two lengths differ, so a window showing the other instance's matrix would fail here.
        EXPECT_EQ (s.editor->irSizeText->getText(), juce::String (lengths[k])) << k;
        EXPECT_EQ (s.flags().needsGuiUpdate.load(), 0) << k;
    }
}

TEST (Editor, PictureAtTheDesignSize)
{
    EditorSession s;
    auto& e = s.open();
    e.setSize (1024, 850);
    s.tick();
    const auto image = snapshot (e, "editor-1024x850.png");
    ASSERT_EQ (image.getWidth(), 1024);
    ASSERT_EQ (image.getHeight(), 850);

    // Window background where nothing else is drawn.
    EXPECT_LE (channelDistance (image.getPixelAt (600, 55), PM::WindowBackground), 1);
    // The file list's half-black frame: darker than the list just inside it.
    const auto frame = image.getPixelAt (10, 150), inside = image.getPixelAt (12, 150);
    // Inside red at least 60 above the frame and the frame about half of it: with inside at 200,
    // the frame must be about 100, within 3.
    EXPECT_GT (inside.getRed(), frame.getRed() + 60);
    EXPECT_NEAR (frame.getRed(), inside.getRed() / 2, 3);
    // The logo shows at half its opacity in the gap between the cells of the 2 x 2 grid.
    const int lx = 589, ly = 342;
    // Window pixel (589, 342) minus the logo origin (479, 292) is logo pixel (110, 50).
    const auto logoPixel = e.logoImage.getPixelAt (lx - 479, ly - 292);
    // A nearly opaque logo pixel makes the blend below differ clearly from the plain background.
    ASSERT_GT (logoPixel.getAlpha(), 200);
    const float a = logoPixel.getFloatAlpha() * 0.5f;
    // The background is mixed towards the logo's opaque colour by half the logo's alpha: an alpha
    // of 1.0 gives a colour halfway between the two.
    const auto expected = PM::WindowBackground.interpolatedWith (logoPixel.withAlpha (1.0f), a);
    EXPECT_LE (channelDistance (image.getPixelAt (lx, ly), expected), 2);
    // The same after many repaints.
    for (int i = 0; i < 5; ++i)
        e.createComponentSnapshot (e.getLocalBounds());
    // An unchanged pixel after five more repaints shows that the logo's half-opacity blend does
    // not build up from one paint to the next.
    EXPECT_EQ (e.createComponentSnapshot (e.getLocalBounds()).getPixelAt (lx, ly), image.getPixelAt (lx, ly));

    // Back to the smallest size; this picture is only saved for viewing, with nothing asserted.
    e.setSize (819, 680);
    s.tick();
    snapshot (e, "editor-819x680.png");
}
