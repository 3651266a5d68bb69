// The window's geometry: the sizer's rectangles at the design size, at the smallest and the
// largest size the resize limits allow, and the layout row helper.

#include "Editor/PMSizes.h"

#include <gtest/gtest.h>

using PM::Rect;
using PM::Sizer;

namespace
{
Sizer sized (int w, int h)
{
    Sizer s;
    s.setGuiSize (w, h);
    return s;
}

void expectRect (const Rect& r, int x, int y, int w, int h, const char* what)
{
    EXPECT_EQ (r.x, x) << what;
    EXPECT_EQ (r.y, y) << what;
    EXPECT_EQ (r.width, w) << what;
    EXPECT_EQ (r.height, h) << what;
}
} // namespace

TEST (Sizer, DesignSizeRectangles)
{
    const auto s = sized (1024, 850);
    EXPECT_FLOAT_EQ (s.scaleX, 1.0f);
    EXPECT_FLOAT_EQ (s.scaleY, 1.0f);
    const struct { int widget; int x, y, w, h; const char* name; } cases[] = {
        { Sizer::Gui, 0, 0, 1024, 850, "Gui" },
        { Sizer::FileList, 10, 100, 150, 200, "FileList" },
        { Sizer::IrInfoGroup, 15, 305, 140, 200, "IrInfoGroup" },
        { Sizer::SetupGroup, 15, 0, 140, 0, "SetupGroup" },
        { Sizer::GainGroup, 15, 0, 140, 150, "GainGroup" },
        { Sizer::ModeGroup, 779, 21, 150, 45, "ModeGroup" },
        { Sizer::GainSlider, 25, 0, 120, 120, "GainSlider" },
        { Sizer::DirChooser, 15, 71, 914, 24, "DirChooser" },
        { Sizer::Spectrum, 170, 710, 839, 125, "Spectrum" },
        { Sizer::Matrix, 170, 100, 839, 595, "Matrix" },
        { Sizer::Version, 5, 826, 150, 9, "Version" },
        { Sizer::Logo, 479, 292, 220, 210, "Logo" },
        { Sizer::Buttons, 934, 10, 75, 24, "Buttons" },
        { Sizer::ModeSelector, 786, 36, 135, 24, "ModeSelector" },
        { Sizer::FileInfo, 20, 320, 130, 18, "FileInfo" },
        { Sizer::Status, 5, 803, 1024, 9, "Status" },
        { Sizer::HostFs, 5, 812, 1024, 9, "HostFs" },
        { 99, 0, 0, 0, 0, "unknown widget" },
    };
    for (const auto& c : cases)
        expectRect (s.getBounds (c.widget), c.x, c.y, c.w, c.h, c.name);
}

TEST (Sizer, SmallestWindowScalesListGainGroupAndKnob)
{
    const auto s = sized (819, 680);
    EXPECT_EQ (s.getBounds (Sizer::FileList).height, 88);
    EXPECT_EQ (s.getBounds (Sizer::GainGroup).height, 120);
    EXPECT_EQ (s.getBounds (Sizer::GainSlider).width, 96);
    EXPECT_EQ (s.getBounds (Sizer::GainSlider).x, (140 - 96) / 2 + 15);
    expectRect (s.getBounds (Sizer::Matrix), 170, 100, 819 - 185, 680 - 255, "Matrix");
}

TEST (Sizer, ZeroSizeFallsBackToDesignScale)
{
    const auto s = sized (0, -5);
    EXPECT_FLOAT_EQ (s.scaleX, 1.0f);
    EXPECT_FLOAT_EQ (s.scaleY, 1.0f);
}

TEST (Sizer, GainGroupStaysInsideTheWindowAtEverySize)
{
    // The list grows faster than the window; without a limit the gain group leaves the window
    // from about 1.39 times the design height. Its bottom: IR info top + 271 + its height.
    for (int h = 680; h <= 2040; h += 17)
        for (int w : { 819, 1024, 2457 })
        {
            const auto s = sized (w, h);
            const int yI = s.getBounds (Sizer::FileInfo).y;
            const int bottom = yI + 271 + s.getBounds (Sizer::GainGroup).height;
            const int statusTop = s.getBounds (Sizer::Status).y;
            EXPECT_LT (bottom, statusTop) << w << " x " << h;
            EXPECT_GE (s.getBounds (Sizer::FileList).height, 88) << w << " x " << h;
        }
    // At the design size and below the list is exactly as the design asks.
    for (int h = 680; h <= 850; ++h)
    {
        const auto s = sized (1024, h);
        const float sy = (float) h / 850.0f;
        const int H = (int) (850.0f * sy);
        EXPECT_EQ (s.getBounds (Sizer::FileList).height, (int) ((sy - 1.0f) * (float) (H - (int) (150.0f * sy)) + 200.0f)) << h;
    }
}

TEST (Rect, StepsAndAssignmentKeepStoredValues)
{
    Rect r (934, 10, 75, 24);
    r.moveAndStoreY (29);
    EXPECT_EQ (r.y, 39);
    EXPECT_EQ (r.moveWithStoredY(), 29);
    EXPECT_EQ (r.y, 68);
    r.hold();
    r = Rect (1, 2, 3, 4);  // geometry only
    EXPECT_EQ (r.getStep().y, 29);
    EXPECT_EQ (r.getStoredY(), 68);
    r = juce::Rectangle<int> (5, 6, 7, 8);
    EXPECT_EQ (r.toRectangle(), juce::Rectangle<int> (5, 6, 7, 8));
    EXPECT_EQ (r.getStoredX(), 934);
    const Rect copy (r);
    EXPECT_EQ (copy.getStep().y, 0);  // a copy starts with no stored values
}
