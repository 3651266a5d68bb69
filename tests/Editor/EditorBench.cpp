// Figures for the window, printed (never asserted): how long the file list takes to list a
// directory of 2,000 sound files. Run it under a display (xvfb-run) from the build tree:
//   pm_editor_bench [files]

#include "Editor/PMEditor.h"

#include "TestUtils.h"


#include <chrono>
#include <cstdio>

namespace
{
double millisecondsOf (const std::function<void()>& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - t0).count();
}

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
    std::unique_ptr<PMAudioProcessorEditor> editor (static_cast<PMAudioProcessorEditor*> (processor.createEditorIfNeeded()));

    for (int run = 0; run < 3; ++run)
    {
        const double ms = millisecondsOf ([&] { editor->updateListBox (dir.dir); });
        std::printf ("listing %d stereo WAV files (Multi, 2 outputs), run %d: %.1f ms, %d rows\n", count, run + 1, ms,
                     editor->fileList->getNumRows());
    }
    editor.reset();
}
} // namespace

namespace PMTest
{
void ignoreXErrors();
}

int main (int argc, char** argv)
{
    const auto logs = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("pmlogs", "");
    logs.createDirectory();
    setenv ("HOME", logs.getFullPathName().toRawUTF8(), 1);
    PMTest::ignoreXErrors();
    {
        juce::ScopedJuceInitialiser_GUI juce;
        listingFigure (argc > 1 ? std::atoi (argv[1]) : 2000);
    }
    logs.deleteRecursively();
    return 0;
}
