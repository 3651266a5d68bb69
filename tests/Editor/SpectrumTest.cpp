// The spectrum view: where its frequency and level grid stand, a curve for a real response and
// for silence, and the title.

#include "EditorHarness.h"

#include "Editor/PMPalette.h"
#include "Engine/PMEngineTypes.h"
#include "Plugin/PMPropertyIds.h"

using namespace PMTest;

namespace
{
/** How far a pixel is from the panel's fill towards the grid colour, 0 … 1. */
float gridness (const juce::Image& image, int x, int y)
{
    const auto p = image.getPixelAt (x, y);
    const auto fill = image.getPixelAt (40, 100);  // plot area, away from every line
    const float d = std::abs ((float) p.getGreen() - (float) fill.getGreen());
    const float full = std::abs ((float) PM::SpectrumGrid.getGreen() - (float) fill.getGreen());
    return full > 0.0f ? d / full : 0.0f;
}
} // namespace

TEST (Spectrum, GridStandsWhereTheDesignSays)
{
    PM::SpectrumScope view ("Spectrum");  // no editor: drawn for 48 kHz
    view.setSize (839, 125);
    const auto image = view.createComponentSnapshot (view.getLocalBounds());
    const int yMid = 100;  // between two level lines
    // 10 Hz, 100 Hz, 1 kHz, 10 kHz and 20 kHz: a one-pixel line centred on the left edge of x.
    for (int x : { 253, 493, 733, 806 })
    {
        EXPECT_GT (gridness (image, x - 1, yMid) + gridness (image, x, yMid), 0.6f) << x;
        EXPECT_LT (gridness (image, x + 2, yMid), 0.2f) << x;
        EXPECT_LT (gridness (image, x - 3, yMid), 0.2f) << x;
    }
    // Level lines at y = 22 … 94, none at 106.
    for (int y = 22; y <= 94; y += 12)
        EXPECT_GT (gridness (image, 40, y - 1) + gridness (image, 40, y), 0.6f) << y;
    EXPECT_LT (gridness (image, 40, 104), 0.2f);
}

TEST (Spectrum, CurvesOfARealCellAndOfSilence)
{
    EditorSession s;
    auto& e = s.open();
    e.setSize (1024, 850);
    auto* active = s.processor->convolver.activeFilter();
    std::vector<float> ir (1000, 0.0f);
    ir[0] = 1.0f;
    ir[1] = -0.5f;
    active->irMatrix.cell (0, 0)->set (ir.data(), (unsigned long) ir.size());
    const std::vector<float> silence (1000, 0.0f);
    active->irMatrix.cell (0, 1)->set (silence.data(), (unsigned long) silence.size());
    active->irMatrix.findMaxMin();
    e.matrixView->updateView (active->id);
    e.matrixView->reset();
    e.matrixView->updateView (active->id);

    const juce::Rectangle<int> area (14, 14, 811, 97);
    auto& view = *e.spectrumView;
    const auto empty = view.createComponentSnapshot (view.getLocalBounds());

    // Silence: every level is -200 against a reference of -200, so the curve lies on the top
    // edge and fills the plot; nothing is divided by zero.
    e.showIRSpectrum (PM::Cell (0, 1));
    EXPECT_TRUE (e.matrixView->cell (0, 1)->selected);
    const auto silent = view.createComponentSnapshot (view.getLocalBounds());
    const auto fill = silent.getPixelAt (400, 100);
    EXPECT_GT (fill.getBlue(), empty.getPixelAt (400, 100).getBlue() + 40);  // filled with the curve colour

    // A high-pass response: the curve starts low on the left and reaches the top edge right.
    e.showIRSpectrum (PM::Cell (0, 0));
    EXPECT_FALSE (e.matrixView->cell (0, 1)->selected);
    const auto real = view.createComponentSnapshot (view.getLocalBounds());
    const auto topRight = real.getPixelAt (area.getRight() - 20, area.getY() + 3);
    const auto topLeft = real.getPixelAt (area.getX() + 30, area.getY() + 3);
    EXPECT_GT (topRight.getBlue(), topLeft.getBlue() + 40);
    // The title is the cell's name after a reset.
    EXPECT_EQ (e.matrixView->cell (0, 0)->waveForm->name, "IR (1,1)");

    // Reset: panel and axes only.
    e.resetButton->triggerClick();
    pump (30);
    EXPECT_EQ (view.shownWaveForm, nullptr);
    const auto cleared = view.createComponentSnapshot (view.getLocalBounds());
    EXPECT_EQ (cleared.getPixelAt (400, 100), empty.getPixelAt (400, 100));
}
