// Figures for the window, printed (never asserted): how long the file list takes to list a
// directory of 2,000 sound files and one of 50 SOFA files (their headers read the first time,
// then kept), and how long the matrix view takes to refresh and to draw a
// 64 x 64 matrix of 4096-sample responses. Run it under a display (xvfb-run) from the build
// tree:  pm_editor_bench [files]

#include "Editor/PMEditor.h"
#include "Engine/EngineTestPeer.h"

#include "Editor/PMPalette.h"
#include "Engine/PMEngineTypes.h"
#include "Plugin/PMPropertyIds.h"
#include "Files/SofaWriter.h"
#include "TestUtils.h"


#include <chrono>
#include <cstdio>

namespace
{
// Starts steady_clock before the call and reads it again right after, so clock changes can't skew
// the figure; the result is in milliseconds as a double, so sub-millisecond times show as
// fractions.
double millisecondsOf (const std::function<void()>& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - t0).count();
}

// Fills a temporary folder with count two-channel WAVs that all hold one 4096-sample response. It
// then opens the window on a processor prepared at 48 kHz with 512-sample blocks and times
// updateListBox three times. The row count is printed beside each time, so a listing that dropped
// files shows up next to its figure.
void listingFigure (int count)
{
    PMTest::TempFolder dir;
    std::vector<float> ir (4096);
    for (size_t i = 0; i < ir.size(); ++i)
        ir[i] = (float) std::exp (-0.002 * (double) i) * (i % 2 ? 0.5f : -0.5f);
    for (int i = 0; i < count; ++i)
        PMTest::writeSoundFile (dir.path ("ir " + juce::String (i).paddedLeft ('0', 4) + ".wav"), { ir, ir });

    PMAudioProcessor processor;
    processor.setRateAndBufferSizeDetails (48000.0, 512);
    processor.prepareToPlay (48000.0, 512);
    // createEditorIfNeeded returns the base editor type; the cast relies on main having installed
    // PMAudioProcessorEditor before any processor exists. The unique_ptr owns the window from here
    // on.
    std::unique_ptr<PMAudioProcessorEditor> editor (static_cast<PMAudioProcessorEditor*> (processor.createEditorIfNeeded()));

    for (int run = 0; run < 3; ++run)
    {
        // The first run meets the files for the first time; runs 2 and 3 show the cost of a
        // repeated listing of the same folder.
        const double ms = millisecondsOf ([&] { editor->updateListBox (dir.dir); });
        std::printf ("listing %d stereo WAV files (Multi, 2 outputs), run %d: %.1f ms, %d rows\n", count, run + 1, ms,
                     editor->fileList->getNumRows());
    }
    // Closes the window while the processor is still alive.
    editor.reset();
}
void sofaListingFigure (int count)
{
    // One SOFA file is built and written, then copied, so every listed file has the same header to
    // read.
    PMTest::TempFolder dir;
    // A measured set of the usual size: 2 receivers, 256 samples, 1000 measurements.
    auto hrir = [] (size_t m, size_t r, size_t, size_t n) { return std::exp (-0.02 * (double) n) * std::sin (0.1 * (double) (n + m + r)); };
    const auto file = PMTest::makeSofa ("SimpleFreeFieldHRIR", 1000, 2, 1, 256, hrir);
    PMTest::writeNetCdf (dir.path ("set.sofa").toStdString(), file);
    // Starts at 1 because set.sofa itself is the first file, giving count files in all; the copies
    // are named "set 001.sofa" and so on.
    for (int i = 1; i < count; ++i)
        dir.dir.getChildFile ("set.sofa").copyFileTo (dir.dir.getChildFile ("set " + juce::String (i).paddedLeft ('0', 3) + ".sofa"));

    PMAudioProcessor processor;
    processor.setRateAndBufferSizeDetails (48000.0, 512);
    processor.prepareToPlay (48000.0, 512);
    // Normalised 0 is the bottom of the inputs range; the trailing note gives the layout that
    // results as 1 input by 2 outputs.
    processor.properties.state.getParameter (PM::ParameterIds::inputs)->setValueNotifyingHost (0.0f);  // 1 x 2
    std::unique_ptr<PMAudioProcessorEditor> editor (static_cast<PMAudioProcessorEditor*> (processor.createEditorIfNeeded()));
    for (int run = 0; run < 3; ++run)
    {
        const double ms = millisecondsOf ([&] { editor->updateListBox (dir.dir); });
        // Only the first run is labelled as reading headers; later runs are labelled as using kept
        // headers.
        std::printf ("listing %d SOFA files of 1000 measurements (1 x 2), run %d%s: %.1f ms, %d rows\n", count, run + 1,
                     run == 0 ? " (headers read)" : " (headers kept)", ms, editor->fileList->getNumRows());
    }
    editor.reset();
}

void gridFigures()
{
    PMAudioProcessor processor;
    processor.setRateAndBufferSizeDetails (48000.0, 512);
    processor.prepareToPlay (48000.0, 512);
    // Normalised 1.0 is the top of each range, 64 channels by the note, so the matrix is 64 x 64.
    for (const char* id : { PM::ParameterIds::inputs, PM::ParameterIds::outputs })
        processor.properties.state.getParameter (id)->setValueNotifyingHost (1.0f);  // 64
    // The id of this filter is what updateView is asked to show in the timed runs.
    const auto* active = processor.convolver.activeFilter();
    // The cells of the playing matrix are filled directly through the test peer, with no file
    // loading, so only the window's work is timed.
    auto& matrix = PM::EngineTestPeer::playingMatrix (processor.convolver);
    const int L = 4096;
    std::vector<float> ir ((size_t) L);
    for (int o = 0; o < matrix.rows; ++o)
        for (int i = 0; i < matrix.cols; ++i)
        {
            for (int n = 0; n < L; ++n)
                ir[(size_t) n] = (float) (std::exp (-5.0 * n / L) * std::sin (0.01 * (1 + o + i) * n));
            // One buffer is reused for all 4096 cells and refilled before each set call.
            matrix.cell (o, i)->set (ir.data(), (unsigned long) L);
        }
    // Called once, after every cell is filled, so it runs over the whole matrix rather than a
    // partial one.
    matrix.findMaxMin();

    std::unique_ptr<PMAudioProcessorEditor> editor (static_cast<PMAudioProcessorEditor*> (processor.createEditorIfNeeded()));
    // The design size, then one timer tick, so the grid is laid out and sized before anything is
    // measured or printed.
    editor->setSize (1024, 850);
    editor->timerCallback();
    auto& grid = *editor->matrixView;
    std::printf ("grid: %d x %d cells of %d x %d pixels, responses of %d samples\n", grid.rows, grid.cols,
                 grid.cell (0, 0)->getWidth(), grid.cell (0, 0)->getHeight(), L);
    for (int run = 0; run < 3; ++run)
    {
        const double refresh = millisecondsOf ([&] { grid.updateView (active->id()); });
        // Two snapshots of the same window in a row: the printed labels call the first the one
        // that computes thumbnails and the second the one that reuses them.
        const double first = millisecondsOf ([&] { editor->createComponentSnapshot (editor->getLocalBounds()); });
        const double again = millisecondsOf ([&] { editor->createComponentSnapshot (editor->getLocalBounds()); });
        std::printf ("run %d: updateView on all %d cells %.1f ms; repaint of the window %.1f ms "
                     "(thumbnails computed), %.1f ms (thumbnails kept)\n",
                     run + 1, grid.rows * grid.cols, refresh, first, again);
    }
    // Times a click on one cell as a whole: the spectrum is computed for cell (10, 20) and only
    // the spectrum view is drawn.
    const double spectrum = millisecondsOf ([&]
    {
        editor->showIRSpectrum (PM::Cell (10, 20));
        editor->spectrumView->createComponentSnapshot (editor->spectrumView->getLocalBounds());
    });
    std::printf ("a click on a cell: its spectrum computed and drawn %.1f ms\n", spectrum);
    editor.reset();
}
} // namespace

namespace PMTest
{
void ignoreXErrors();
}

int main (int argc, char** argv)
{
    // Must run before any processor creates its window, because every createEditorIfNeeded result
    // in this file is cast to PMAudioProcessorEditor.
    PMAudioProcessorEditor::installAsProcessorsEditor();
    const auto logs = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("pmlogs", "");
    logs.createDirectory();
    // HOME is pointed at a fresh temporary folder, so files written under the home directory
    // during the run land there and are removed with it after the GUI session ends.
    setenv ("HOME", logs.getFullPathName().toRawUTF8(), 1);
    PMTest::ignoreXErrors();
    {
        // The GUI initialiser is scoped so JUCE shuts down before the log folder is deleted below.
        juce::ScopedJuceInitialiser_GUI juce;
        // An optional first argument sets the number of WAV files, 2000 by default; atoi returns 0
        // for text that is not a number, and then no files are written.
        listingFigure (argc > 1 ? std::atoi (argv[1]) : 2000);
        sofaListingFigure (50);
        gridFigures();
    }
    logs.deleteRecursively();
    return 0;
}
