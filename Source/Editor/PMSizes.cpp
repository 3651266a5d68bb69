#include "PMSizes.h"

#include <algorithm>

namespace PM
{
Rect& Rect::operator= (const Rect& other)
{
    x = other.x;
    y = other.y;
    width = other.width;
    height = other.height;
    return *this;
}

Rect& Rect::operator= (const juce::Rectangle<int>& r)
{
    x = r.getX();
    y = r.getY();
    width = r.getWidth();
    height = r.getHeight();
    return *this;
}

void Rect::moveAndStoreX (int dx)
{
    step.x = dx;
    moveX (dx);
}

void Rect::moveAndStoreY (int dy)
{
    step.y = dy;
    moveY (dy);
}

int Rect::moveWithStoredX()
{
    moveX (step.x);
    return step.x;
}

int Rect::moveWithStoredY()
{
    moveY (step.y);
    return step.y;
}

void Sizer::setGuiSize (int width, int height)
{
    float sx = (float) width * (1.0f / 1024.0f);
    float sy = (float) height / 850.0f;
    if (sx <= 0.0f)
        sx = 1.0f;
    if (sy <= 0.0f)
        sy = 1.0f;
    setScalingFactor (sx, sy);
}

int Sizer::fileListHeightLimit (int guiHeight, float sy)
{
    // Below the list: 20 to the IR info, 271 more to the gain group, the gain group itself,
    // then at least 10 pixels above the status line (which starts 47 above the bottom edge).
    // At the design size and below the limit lies above what the list asks for.
    const int gainGroupHeight = (int) (150.0f * sy);
    return guiHeight - 47 - 10 - (100 + 20 + 271) - gainGroupHeight;
}

void Sizer::setScalingFactor (float sx, float sy)
{
    scaleX = sx;
    scaleY = sy;
    const int W = (int) (1024.0f * sx);
    const int H = (int) (850.0f * sy);
    guiRect.width = W;
    guiRect.height = H;

    spectrumRect = Rect (170, H - 140, W - 185, 125);
    matrixRect = Rect (170, 100, W - 185, H - 255);

    gainGroupRect.x = 15;
    gainGroupRect.width = 140;
    gainGroupRect.height = (int) (150.0f * sy);

    // The list grows faster than the window; capped so that the gain knob stays on screen.
    const int asked = (int) ((sy - 1.0f) * (float) (H - (int) (150.0f * sy)) + 200.0f);
    fileListRect = Rect (10, 100, 150, std::min (asked, fileListHeightLimit (H, sy)));
}

Rect Sizer::getBounds (int widget) const
{
    const int W = guiRect.width;
    const Rect& L = fileListRect;
    const Rect& S = spectrumRect;
    const Rect& M = matrixRect;
    switch (widget)
    {
        case Gui: return guiRect;
        case FileList: return fileListRect;
        case Spectrum: return spectrumRect;
        case Matrix: return matrixRect;
        case GainGroup: return gainGroupRect;
        case IrInfoGroup: return { 15, L.y + L.height + 5, 140, 200 };
        case SetupGroup: return { 15, 0, 140, 0 };
        case ModeGroup: return { W - 245, 21, 150, 45 };
        case GainSlider:
        {
            const int s = (int) (scaleY * 120.0f);
            return { (140 - s) / 2 + 15, 0, s, s };
        }
        case DirChooser: return { 15, 71, W - 110, 24 };
        case Version: return { 5, S.y + S.height - 9, 150, 9 };
        case Logo: return { (M.width - 220) / 2 + M.x, (M.height - 210) / 2 + M.y, 220, 210 };
        case Buttons: return { W - 90, 10, 75, 24 };
        case ModeSelector: return { W - 238, 36, 135, 24 };
        case FileInfo: return { 20, L.y + L.height + 20, 130, 18 };
        case Status: return { 5, S.y + S.height - 32, W, 9 };
        case HostFs: return { 5, S.y + S.height - 23, W, 9 };
        case FilesGroup: return { W - 400, 21, 150, 45 };
        // The measurement selector shares the directory chooser's row, at its right end.
        case MeasurementRow: return { W - 485, 71, 390, 24 };
        case DirChooserBesideMeasurement: return { 15, 71, W - 110 - 395, 24 };
        default: return {};
    }
}
} // namespace PM
