#pragma once

// The window's geometry in one place: the sizer scales the design layout (1024 x 850) to the
// window's size and hands out every widget's rectangle; the editor's resized() only applies them.
// Message thread only.

#include <juce_graphics/juce_graphics.h>

#include <utility>

namespace PM
{
/** A rectangle that can remember a position and a step, for laying out rows of widgets. */
class Rect
{
public:
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    juce::Point<std::int32_t> storedPosition;
    juce::Point<std::int32_t> step;

    Rect() = default;
    Rect (int x0, int y0, int w, int h) : x (x0), y (y0), width (w), height (h) {}
    /** Copies the geometry only; the stored position and step start at zero. */
    Rect (const Rect& other) : x (other.x), y (other.y), width (other.width), height (other.height) {}
    /** Assignment copies the geometry and keeps this rectangle's stored position and step. */
    Rect& operator= (const Rect& other);
    Rect& operator= (const juce::Rectangle<int>& r);

    void hold() { storedPosition = { x, y }; }
    juce::Point<std::int32_t> getStoredPosition() const { return storedPosition; }
    int getStoredX() const { return storedPosition.x; }
    int getStoredY() const { return storedPosition.y; }
    juce::Point<std::int32_t> getStep() const { return step; }

    void moveX (int dx) { x += dx; }
    void moveY (int dy) { y += dy; }
    void moveAndStoreX (int dx);
    void moveAndStoreY (int dy);
    int moveWithStoredX();
    int moveWithStoredY();

    juce::Rectangle<int> toRectangle() const { return { x, y, width, height }; }
    operator juce::Rectangle<int>() const { return toRectangle(); }
    bool operator== (const Rect& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
};

class Sizer
{
public:
    enum Widget
    {
        Gui,
        FileList,
        IrInfoGroup,
        SetupGroup,
        GainGroup,
        ModeGroup,
        GainSlider,
        DirChooser,
        Spectrum,
        Matrix,
        Version,
        Logo,
        Buttons,
        ModeSelector,
        FileInfo,
        Status,
        HostFs,
        FilesGroup,
        MeasurementRow,
        DirChooserBesideMeasurement
    };

    static constexpr int designWidth = 1024;
    static constexpr int designHeight = 850;

    float scaleX = 0.0f;
    float scaleY = 0.0f;
    Rect guiRect, fileListRect, spectrumRect, matrixRect, gainGroupRect;

    /** Scale factors from a window size (a factor <= 0 becomes 1), then setScalingFactor. */
    void setGuiSize (int width, int height);
    void setGuiSize (std::pair<int, int> size) { setGuiSize (size.first, size.second); }
    void setScalingFactor (float sx, float sy);
    /** The widget's rectangle; an unknown widget gives an empty rectangle at (0, 0). */
    Rect getBounds (int widget) const;

    /** How far below the IR info the gain group ends: the file list never grows so tall that
        the gain group would reach past this line above the status lines. */
    static int fileListHeightLimit (int guiHeight, float sy);
};
} // namespace PM
