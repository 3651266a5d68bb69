/*
 * Draws the spectrum panel. paint() fills and strokes a rounded outline with a notch in its top
 * edge, frames a plot inset 14 pixels, and draws a log-frequency grid with horizontal lines. The
 * shown waveform, if there is one, then draws its spectrum into the same plot. The frequency span
 * depends on the processor's sample rate, which is reached by casting the parent component to the
 * editor.
 */
#include "PMSpectrumView.h"

#include "PMEditor.h"
#include "PMMatrixView.h"

#include "Editor/PMPalette.h"

#include <cmath>

namespace PM
{
namespace
{
/** The sample rate the views compute frequencies with: the host's, or the usual rate before
    the host has said (the axes would have no span at 0 Hz). */
double viewSampleRate (const PMAudioProcessor* processor)
{
    const double fs = processor != nullptr ? processor->getSampleRate() : 0.0;
    // Any rate up to 20 Hz counts as unknown, including 0 when there is no processor.
    return fs > 20.0 ? fs : 48000.0;
}
} // namespace

SpectrumScope::SpectrumScope (const juce::String& name) : juce::Component (name) {}

double SpectrumScope::sampleRate() const
{
    // This is null when the scope has no parent or its parent is not the editor; the fallback rate
    // is used then.
    auto* editor = dynamic_cast<PMAudioProcessorEditor*> (getParentComponent());
    return viewSampleRate (editor != nullptr ? &editor->processor : nullptr);
}

void SpectrumScope::paint (juce::Graphics& g)
{
    const float W = (float) getWidth(), H = (float) getHeight();
    auto plot = juce::Rectangle<float> (14.0f, 14.0f, W - 28.0f, H - 28.0f);
    g.setColour (PM::SpectrumBackground.withAlpha (0.5f));
    // The path is rebuilt on every paint, so it follows size changes; the notch runs from x = 55
    // to x = 175 and is 10 pixels deep.
    outline.clear();
    outline.startNewSubPath (0.0f, 0.0f);
    outline.lineTo (0.0f, H);
    outline.lineTo (W, H);
    outline.lineTo (W, 0.0f);
    outline.lineTo (175.0f, 0.0f);
    outline.lineTo (165.0f, 10.0f);
    outline.lineTo (65.0f, 10.0f);
    outline.lineTo (55.0f, 0.0f);
    outline.closeSubPath();
    outline = outline.createPathWithRoundedCorners (10.0f);
    g.fillPath (outline);
    g.setColour (PM::SpectrumGrid);
    g.strokePath (outline, juce::PathStrokeType (1.0f));
    g.drawRect (plot, 1.0f);
    g.setFont (9.0f);
    drawAxis (g, plot);
    if (shownWaveForm != nullptr)
        shownWaveForm->drawSpectrum (g, plot);
}

void SpectrumScope::drawAxis (juce::Graphics& g, juce::Rectangle<float>& plot)
{
    const float x0 = plot.getX(), y0 = plot.getY(), w = plot.getWidth(), h = plot.getHeight();
    // Decades from 10 Hz up to Nyquist. At 48 kHz this is log10(2400), about 3.38, so 100 Hz lands
    // about 0.30 of the way across the plot.
    const double span = std::log10 (sampleRate() * 0.5 / 10.0);
    for (double d = 10.0;; d *= 10.0)
    {
        int lastX = 0;
        for (int i = 1; i <= 9; ++i)
        {
            const double f = d * i;
            const int x = (int) (std::log10 (f / 10.0) * w / span + x0);
            g.drawLine ((float) x, y0, (float) x, y0 + h, 1.0f);
            if (i == 1)
                g.drawFittedText (juce::String ((juce::int64) d), x, 1, 50, 12, juce::Justification::left, 1);
            lastX = x;
        }
        // Stops once the decade's last line no longer lies left of w; the d cap ends the loop if
        // that never happens.
        if (! (w > (float) lastX) || d > 1.0e9)
            break;
    }
    if (h >= 22.0f)
        for (int y = 22; (float) y <= h; y += 12)
        {
            g.drawLine (x0, (float) y, x0 + w, (float) y, 1.0f);
            g.drawFittedText (juce::String (y - 10), (int) (x0 + w + 1.0f), y, 12, 12, juce::Justification::centred, 1);
        }
}
} // namespace PM
