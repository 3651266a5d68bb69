/*
 * Provides the editor's small widgets and its asynchronous dialogs. FittedLinesLabel paints each
 * text line on its own row, IOComboBox lists counts as item IDs, and ShowBubbleComponent creates a
 * bubble that removes itself. The Credits and Pack dialogs are AlertWindows passed to the editor's
 * adoptDialog and run modally, with callbacks that hold SafePointers to the editor. The Pack flow
 * chains the options window, a FileChooser kept in the editor, a Packer and a result alert; `done`
 * reports the outcome unless the editor has gone.
 */
#include "PMDialogs.h"

#include "PMEditor.h"

#include "Editor/PMPalette.h"
#include "Engine/PMEngineTypes.h"
#include "Files/PMSoundFile.h"
#include "Plugin/PMPacker.h"
#include "Plugin/PMVersion.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace PM
{
void FittedLinesLabel::paint (juce::Graphics& g)
{
    g.fillAll (findColour (backgroundColourId));
    // While the label is edited, its text editor covers it, so only the background is painted.
    if (isBeingEdited())
        return;
    const auto font = getLookAndFeel().getLabelFont (*this);
    g.setFont (font);
    g.setColour (findColour (textColourId).withMultipliedAlpha (isEnabled() ? 1.0f : 0.5f));
    const auto lines = juce::StringArray::fromLines (getText());
    const int lineHeight = (int) std::ceil (font.getHeight());
    auto area = getBorderSize().subtractedFrom (getLocalBounds());
    const auto justification = getJustificationType();
    if (justification.testFlags (juce::Justification::verticallyCentred))
        area = area.withSizeKeepingCentre (area.getWidth(), std::min (area.getHeight(), lineHeight * lines.size()));
    for (const auto& line : lines)
        g.drawFittedText (line, area.removeFromTop (lineHeight), justification.getOnlyHorizontalFlags()
                                                                    | juce::Justification::verticallyCentred, 1, minimumScale);
}

IOComboBox::IOComboBox (const juce::String& name, int count, int isInput, Properties& props)
    : juce::ComboBox (name), flavour (isInput ? "input" : "output"), properties (props)
{
    // IDs start at 1 because JUCE combo boxes treat ID 0 as no selection, so each ID equals the
    // count it shows.
    for (int i = 1; i <= count; ++i)
        addItem (juce::String (i), i);
}

juce::Component::SafePointer<juce::Component> ShowBubbleComponent (juce::Component* target, const juce::String& text,
                                                                    int milliseconds)
{
    if (target == nullptr)
        return {};
    auto* bubble = new juce::BubbleMessageComponent (150);
    // Without semi-transparent windows, the bubble becomes a child of the target instead of a
    // desktop window.
    if (juce::Desktop::canUseSemiTransparentWindows())
    {
        bubble->setAlwaysOnTop (true);
        bubble->addToDesktop (0);
    }
    else
    {
        target->addChildComponent (bubble);
    }
    bubble->setColour (juce::BubbleComponent::backgroundColourId, PM::BubbleBackground);
    bubble->setColour (juce::BubbleComponent::outlineColourId, PM::BubbleBorder);
    bubble->setTitle (text);  // what screen readers (and the tests) read
    juce::AttributedString attributed;
    attributed.append (text);
    // The trailing flags remove the bubble on a mouse click and delete it after use.
    bubble->showAt (target, attributed, milliseconds, true, true);
    return bubble;
}

namespace
{
/** The credits alert with the logo above its buttons; it owns the logo component. */
class CreditsWindow : public juce::AlertWindow
{
public:
    explicit CreditsWindow (const juce::Image& logoImage)
        : juce::AlertWindow ("Pelmark",
                             Version::getLongString() + "\n\n"
                                 + "A real-time multichannel matrix convolver: up to 64 inputs by 64 outputs, every "
                                   "output the sum of the inputs convolved with the impulse responses of its row.",
                             juce::MessageBoxIconType::NoIcon)
    {
        logo.setImage (logoImage, juce::RectanglePlacement::centred);
        logo.setSize (logoImage.getWidth(), logoImage.getHeight());
        addCustomComponent (&logo);
    }
    // AlertWindow does not own custom components, so the logo is removed before the member itself
    // is destroyed.
    ~CreditsWindow() override { removeCustomComponent (0); }

private:
    juce::ImageComponent logo;
};
} // namespace

void ShowCreditsDialog (PMAudioProcessorEditor* editor)
{
    if (editor == nullptr)
        return;
    auto* w = new CreditsWindow (editor->logoImage);
    w->addButton ("OK", 1, juce::KeyPress (juce::KeyPress::returnKey));
    // The results are 1 for OK and 2 for Benchmark, and the window is deleted when dismissed.
    w->addButton ("Benchmark", 2);
    editor->adoptDialog (w);
    juce::Component::SafePointer<PMAudioProcessorEditor> safe (editor);
    w->enterModalState (true, juce::ModalCallbackFunction::create ([safe] (int result)
    {
        // Only while the window it belongs to is still open.
        if (safe != nullptr && result == 2)
            safe->doBenchmark();
    }), true);
}

// ---------------------------------------------------------------------------------------------
namespace
{
const juce::StringArray packModes { "IR Multi", "IR One-to-One" };
// packTypes must stay parallel to packTypeCodes, and packDepths to packDepthCodes; the chosen
// index picks from both.
const juce::StringArray packTypes { "WAV - Microsoft Waveform Audio Format", "W64 - RF64 Extended Audio Format",
                                    "CAF - Core Audio Format" };
const int packTypeCodes[] = { SF_FORMAT_WAVEX, SF_FORMAT_W64, SF_FORMAT_CAF };
const juce::StringArray packDepths { "32 bit Floating point", "24 bit Int", "16 bit Int" };
const int packDepthCodes[] = { SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16 };

void showPackResult (PMAudioProcessorEditor& editor, bool written, const juce::String& errorText)
{
    auto* w = new juce::AlertWindow ("Pelmark", written ? juce::String ("Success!") : "Error saving file: " + errorText,
                                     written ? juce::MessageBoxIconType::InfoIcon : juce::MessageBoxIconType::WarningIcon);
    w->addButton ("OK", 0, juce::KeyPress (juce::KeyPress::returnKey));
    // The alert deletes itself when dismissed.
    w->enterModalState (true, nullptr, true);
    editor.adoptDialog (w);
}

void askWhereToPack (PMAudioProcessorEditor& editor, int mode, int format, std::function<void (int)> done)
{
    juce::Component::SafePointer<PMAudioProcessorEditor> safe (&editor);
    // The chooser is stored in the editor so that it outlives this function while launchAsync
    // waits.
    editor.packChooser = std::make_unique<juce::FileChooser> ("Save IR pack as...", juce::File(), "*.wav;*.w64;*.caf", true);
    const int flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                      | juce::FileBrowserComponent::warnAboutOverwriting;
    editor.packChooser->launchAsync (flags, [safe, mode, format, done] (const juce::FileChooser& chooser)
    {
        if (safe == nullptr)
            return;
        const auto file = chooser.getResult();
        // An empty File means the user cancelled; this counts as nothing written.
        if (file == juce::File())
        {
            if (done)
                done (0);
            return;
        }
        Packer packer (safe.getComponent());
        const bool written = packer.process (file, mode, format);
        showPackResult (*safe, written, packer.errorText);
        if (done)
            done (written ? 1 : 0);
    });
}
} // namespace

int ShowPackContentWindow (PMAudioProcessorEditor* editor, std::function<void (int)> done)
{
    if (editor == nullptr)
        return 0;
    // The options window is parented to the editor and deleted when dismissed.
    auto* w = new juce::AlertWindow ("Pack Tool", "Save your IR matrix configuration as sound file.",
                                     juce::MessageBoxIconType::NoIcon, editor);
    w->addComboBox ("mode", packModes, "Mode:");
    w->addComboBox ("format", packTypes, "Format:");
    w->addComboBox ("depth", packDepths, "Bit depth:");
    w->addButton ("Save As", 1, juce::KeyPress (juce::KeyPress::returnKey));
    w->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    editor->adoptDialog (w);

    juce::Component::SafePointer<PMAudioProcessorEditor> safe (editor);
    juce::Component::SafePointer<juce::AlertWindow> window (w);
    w->enterModalState (true, juce::ModalCallbackFunction::create ([safe, window, done] (int result)
    {
        if (safe == nullptr)
            return;
        // 0 is Cancel or Escape; a window already gone is treated the same way.
        if (result == 0 || window == nullptr)
        {
            if (done)
                done (0);
            return;
        }
        // No selection counts as the first item.
        auto chosen = [&window] (const char* name, int count)
        {
            auto* box = window->getComboBoxComponent (name);
            return box != nullptr ? juce::jlimit (0, count - 1, box->getSelectedItemIndex()) : 0;
        };
        // The mode box index 1 picks one-to-one, and anything else picks multi.
        const int mode = toInt (chosen ("mode", 2) == 1 ? MatrixMode::oneToOne : MatrixMode::multi);
        // File type and sample format are OR-ed together: indices 1 and 2 give SF_FORMAT_W64 |
        // SF_FORMAT_PCM_16.
        const int format = packTypeCodes[chosen ("format", 3)] | packDepthCodes[chosen ("depth", 3)];
        askWhereToPack (*safe, mode, format, done);
    }), true);
    return 0;
}
} // namespace PM
