// SOFA files and convolver configurations in the window: the list shows those whose shape is the
// channel counts' and hides the others, picking one loads it and the IR info names its format;
// the measurement selector appears for a SOFA file of several measurements, lists them, shows
// the positions of the chosen one and loads it; a bad file leaves the playing matrix playing.

#include "EditorHarness.h"

#include "Engine/PMEngineTypes.h"
#include "Files/SofaWriter.h"
#include "Plugin/PMPropertyIds.h"

using namespace PMTest;

namespace
{
double valueOf (size_t m, size_t r, size_t e, size_t n)
{
    return (0.8 - 0.2 * (double) m) * std::exp (-0.05 * (double) n) * std::cos (0.3 * (double) n + (double) (r + 2 * e));
}

void pick (PMAudioProcessorEditor& e, const juce::File& file)
{
    const int row = e.fileList->indexOf (file);
    ASSERT_GE (row, 0) << file.getFileName();
    e.fileList->selectRow (row);
    e.fileList->dispatchPendingMessages();
}

float playing (PMAudioProcessor& p, int o, int i, int n)
{
    return p.convolver.activeFilter()->irMatrix().cell (o, i)->timeData[(std::uint64_t) n];
}

void settle (EditorSession& s)
{
    for (int k = 0; k < 200 && s.processor->convolver.changeInProgress(); ++k)
        play (*s.processor, 4);
    s.tick();
}
} // namespace

TEST (MatrixFormatsEditor, ListsTheFilesWhoseShapeIsTheChannelCounts)
{
    TempFolder dir;
    ASSERT_TRUE (writeNetCdf (dir.path ("fits.sofa").toStdString(), makeSofa ("SingleRoomMIMOSRIR", 1, 2, 2, 64, valueOf)));
    ASSERT_TRUE (writeNetCdf (dir.path ("four.sofa").toStdString(), makeSofa ("GeneralFIR", 1, 4, 1, 64, valueOf)));
    dir.dir.getChildFile ("broken.sofa").replaceWithText ("not netCDF");
    writeIr (dir.dir.getChildFile ("a.wav"), 2, 200);
    dir.dir.getChildFile ("fits.conf").replaceWithText ("/convolver/new 2 2 64 200\n/impulse/read 1 1 1 0 0 0 1 a.wav\n"
                                                      "/impulse/read 2 2 1 0 0 0 2 a.wav\n");
    dir.dir.getChildFile ("wide.conf").replaceWithText ("/convolver/new 3 2 64 200\n/impulse/dirac 1 1 1 0\n");

    EditorSession s;
    auto& e = s.open (true);
    e.updateListBox (dir.dir);
    auto names = listedNames (e);
    names.sort (false);
    EXPECT_EQ (names, juce::StringArray ({ "a.wav", "fits.conf", "fits.sofa" }));
    EXPECT_TRUE (s.log().contains ("wide.conf' is a matrix of 3 inputs x 2 outputs")) << s.log();
    EXPECT_TRUE (s.log().contains ("broken.sofa: not a netCDF-4/HDF5 file")) << s.log();

    // Picked, a configuration plays and the IR info names its format; no measurement selector.
    pick (e, dir.dir.getChildFile ("fits.conf"));
    settle (s);
    EXPECT_EQ (s.processor->convolver.activeFilter()->filePath(), dir.path ("fits.conf"));
    EXPECT_EQ (e.fileInfoLabel->getText(), "configuration\n2 reads");
    EXPECT_EQ (e.fileFsText->getText(), " 48000");
    EXPECT_EQ (e.fileChannelsText->getText(), "2 x 2");
    EXPECT_FALSE (e.measurementLabel->isVisible());

    // Four outputs: the four-receiver file fits, the two-by-two ones no longer do.
    setCount (*s.processor, PM::ParameterIds::inputs, 1);
    setCount (*s.processor, PM::ParameterIds::outputs, 4);
    s.tick();
    e.updateListBox (dir.dir);
    EXPECT_EQ (listedNames (e), juce::StringArray ({ "four.sofa" }));
}

TEST (MatrixFormatsEditor, MeasurementSelectorListsShowsThePositionAndLoads)
{
    TempFolder dir;
    const auto sofa = dir.dir.getChildFile ("hrtf.sofa");
    ASSERT_TRUE (writeNetCdf (sofa.getFullPathName().toStdString(), makeSofa ("SimpleFreeFieldHRIR", 3, 2, 1, 64, valueOf)));
    auto damaged = makeSofa ("SimpleFreeFieldHRIR", 3, 2, 1, 64, valueOf);
    damaged.variable ("Data.IR")->values[70] = std::numeric_limits<double>::infinity();
    ASSERT_TRUE (writeNetCdf (dir.path ("damaged.sofa").toStdString(), damaged));
    ASSERT_TRUE (writeNetCdf (dir.path ("single.sofa").toStdString(), makeSofa ("SimpleFreeFieldHRIR", 1, 2, 1, 64, valueOf)));

    EditorSession s;
    setCount (*s.processor, PM::ParameterIds::inputs, 1);
    auto& e = s.open (true);
    s.tick();
    e.updateListBox (dir.dir);
    EXPECT_FALSE (e.measurementLabel->isVisible());

    pick (e, sofa);
    settle (s);
    ASSERT_TRUE (e.measurementLabel->isVisible() && e.measurementCombo->isVisible());
    EXPECT_LT (e.dirChooser->getRight(), e.measurementLabel->getX());
    ASSERT_EQ (e.measurementCombo->getNumItems(), 3);
    EXPECT_EQ (e.measurementCombo->getItemText (2), "3 of 3");
    EXPECT_EQ (e.measurementCombo->getText(), "1 of 3");
    EXPECT_EQ (e.positionLabel->getText(), juce::String::fromUTF8 ("source azimuth 0\xc2\xb0, elevation 0\xc2\xb0, distance 1.5 m\n"
                                                                   "listener x 0.5 m, y 0 m, z 1.25 m"));
    EXPECT_EQ (e.fileInfoLabel->getText(), "SOFA SimpleFreeFieldHRIR\nmeasurement 1 of 3");
    EXPECT_EQ (playing (*s.processor, 1, 0, 4), (float) valueOf (0, 1, 0, 4));

    // Choosing measurement 3 loads it (a live change) and shows where it was measured.
    e.measurementCombo->setSelectedId (3, juce::sendNotificationSync);
    settle (s);
    EXPECT_EQ (playing (*s.processor, 1, 0, 4), (float) valueOf (2, 1, 0, 4));
    EXPECT_EQ (s.processor->properties.matrixMeasurement(), 3);
    EXPECT_EQ (e.measurementCombo->getText(), "3 of 3");
    EXPECT_TRUE (e.positionLabel->getText().startsWith (juce::String::fromUTF8 ("source azimuth 20\xc2\xb0, elevation -2\xc2\xb0")))
        << e.positionLabel->getText();
    EXPECT_EQ (e.fileInfoLabel->getText(), "SOFA SimpleFreeFieldHRIR\nmeasurement 3 of 3");
    e.matrixView->updateView (0);
    EXPECT_EQ (e.matrixView->filterId, s.processor->convolver.activeFilter()->id());
    snapshot (e, "editor-sofa-measurement.png");

    // A typed number that is no measurement changes nothing.
    e.measurementCombo->setText ("9", juce::sendNotificationSync);
    settle (s);
    EXPECT_EQ (s.processor->properties.matrixMeasurement(), 3);
    EXPECT_EQ (e.measurementCombo->getText(), "3 of 3");

    // A damaged file is refused: measurement 3 goes on playing.
    pick (e, dir.dir.getChildFile ("damaged.sofa"));
    settle (s);
    closeAllAlerts();
    EXPECT_EQ (playing (*s.processor, 1, 0, 4), (float) valueOf (2, 1, 0, 4));
    EXPECT_TRUE (s.log().contains (dir.path ("damaged.sofa") + ": Data.IR holds a sample that is not a finite number")) << s.log();

    // One measurement: nothing to choose.
    pick (e, dir.dir.getChildFile ("single.sofa"));
    settle (s);
    EXPECT_FALSE (e.measurementLabel->isVisible());
}
