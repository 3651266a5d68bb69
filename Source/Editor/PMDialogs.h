#pragma once

// The window's smaller pieces and dialogs: the channel-count combo box, a label of fitted
// lines, the message bubble, the credits window and the Pack dialog. Message thread.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class PMAudioProcessorEditor;

namespace PM
{
class Properties;

/** A combo box listing the channel counts 1 ... count; the selected item ID is the count. */
class IOComboBox : public juce::ComboBox
{
public:
    IOComboBox (const juce::String& name, int count, int isInput, Properties& properties);
    ~IOComboBox() override = default;
    void mouseDown (const juce::MouseEvent& e) override { juce::ComboBox::mouseDown (e); }
    void mouseUp (const juce::MouseEvent& e) override { juce::ComboBox::mouseUp (e); }

    /** "input" or "output": which count the box stands for (not shown). */
    const juce::String flavour;

private:
    Properties& properties;
};

/** A label whose lines (split at line feeds) are each kept on one line, narrowed down to
    minimumScale of their width when they are too long, instead of being broken up: JUCE's
    label narrows a single line only. */
class FittedLinesLabel : public juce::Label
{
public:
    FittedLinesLabel (const juce::String& name, const juce::String& text) : juce::Label (name, text) {}
    void paint (juce::Graphics& g) override;
    float minimumScale = 0.5f;
};

/** A transient bubble pointing at target; it deletes itself after `milliseconds` or at the
    first click. Returns it so that its owner can remove it early (it may be gone already). */
juce::Component::SafePointer<juce::Component> ShowBubbleComponent (juce::Component* target, const juce::String& text,
                                                                    int milliseconds);

/** The credits window: version, logo, a short statement. Asynchronous; returns at once. */
void ShowCreditsDialog (PMAudioProcessorEditor* editor);

/** The Pack dialog: asks for layout, file type and sample format, then for the destination,
    packs the playing matrix and reports the result. Asynchronous: returns 0 at once; `done`
    receives 1 when a file was written and 0 otherwise (not called once the window is gone). */
int ShowPackContentWindow (PMAudioProcessorEditor* editor, std::function<void (int)> done = nullptr);
} // namespace PM
