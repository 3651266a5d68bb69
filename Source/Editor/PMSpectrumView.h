#pragma once

// The spectrum view of the selected cell. Message thread.

#include <juce_gui_basics/juce_gui_basics.h>

namespace PM
{
class WaveForm;

/** The magnitude spectrum of the selected cell on a logarithmic frequency grid. */
class SpectrumScope : public juce::Component
{
public:
    juce::Path outline;
    WaveForm* shownWaveForm = nullptr;

    explicit SpectrumScope (const juce::String& name);
    ~SpectrumScope() override = default;
    void paint (juce::Graphics& g) override;
    void drawAxis (juce::Graphics& g, juce::Rectangle<float>& plot);

    /** The sample rate the axes are drawn for: the processor's, through the parent editor. */
    double sampleRate() const;
};
} // namespace PM
