#pragma once

// The plug-in's window: the setup controls bound to the parameters, the IR file browser, the
// matrix and spectrum views, the status line and the dialogs. It lives only while the host shows
// it; every call runs on the message thread. It reads the processor and its engine there and
// changes them only through the processor's operations and the parameters. A 250 ms timer
// brings it up to date with the flags the processor raises.

#include "PMDraggableListBox.h"
#include "PMDialogs.h"
#include "PMMatrixView.h"
#include "PMSpectrumView.h"
#include "PMSizes.h"

#include "Plugin/PMProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <vector>

class PMAudioProcessorEditor : public juce::AudioProcessorEditor,
                               public juce::DragAndDropContainer,
                               public juce::Button::Listener,
                               public juce::ComboBox::Listener,
                               public juce::TextEditor::Listener,
                               public juce::ChangeListener,
                               public juce::FilenameComponentListener,
                               public juce::Timer,
                               public PMReloadListener
{
public:
    /** Makes this window the one every PMAudioProcessor creates (PMAudioProcessor::editorFactory). */
    static void installAsProcessorsEditor();

    PMAudioProcessorEditor (PMAudioProcessor& p, juce::AudioProcessorValueTreeState& state);
    ~PMAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void paintOverChildren (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void buttonClicked (juce::Button* button) override;
    void comboBoxChanged (juce::ComboBox* box) override;
    void filenameComponentChanged (juce::FilenameComponent* chooser) override;
    void textEditorReturnKeyPressed (juce::TextEditor&) override {}
    void textEditorFocusLost (juce::TextEditor&) override {}
    void textEditorTextChanged (juce::TextEditor&) override {}
    void textEditorEscapeKeyPressed (juce::TextEditor&) override {}

    /** Applies the four flags its processor raises (PMEditorFlags). */
    void update();
    void pushOnStatusLabel (const juce::String& text);
    void pushOnStatusLabel (const char* text) { pushOnStatusLabel (juce::String (text)); }
    void popStatusLabel();
    void updateMatrixLayout (int inputs, int outputs);
    void updateForModeChange();
    void clearAllCellsContent();
    void setIrLength (size_t length);
    void showIRSpectrum (const PM::Cell& cell);
    void reloadStarted() override;
    void reloadFinished (int loadedIrLength) override;

    // The IR file browser.
    void updateListBox (const juce::File& directory);
    void updateFileInfo (bool clear);
    /** Loads a whole matrix file; measurement as PMAudioProcessor::loadAndParseAudioFile. */
    void loadFilter (const juce::File& file, int measurement = 0);
    /** Shows the measurement selector while the selected file is a SOFA file of more than one
        measurement, with the playing measurement chosen and its positions. */
    void updateMeasurementSelector();
    /** The measurement the selector names (typed or picked): loads it. */
    void measurementChosen();
    bool findAudioFilesInDirectory (const juce::String& path);
    bool removeFilesWithoutTheseProperties (const std::vector<int>& channelCounts, juce::String& message);
    bool audioFileChannelsMatchSetup (const juce::File& file);

    // Dialogs. They are asynchronous: what follows a dialog runs in its callback, and nothing
    // happens there once the window is gone.
    void showErrorMessage (int code);
    /** Asks for the largest matrix kept in the session, in MB; `then` receives it (1 .. 1024),
        or -1 when the user cancelled or entered a bad value. */
    void showKeepMatrixDialog (std::function<void (int)> then);
    /** Asks for the auto-reload polling period; `then` receives the period stored (>= 100), or
        -1 when the user cancelled or entered a bad value. */
    void showAutoreloadDialog (std::function<void (int)> then);
    /** Asks for one line of text (OK / Cancel); `answered` runs while the window is open, with
        the text, or with nullptr when the user cancelled. */
    void askForText (const juce::String& message, const juce::String& field, const juce::String& value,
                     const juce::String& hint,
                     std::function<void (PMAudioProcessorEditor&, const juce::String*)> answered);
    /** Keeps a dialog or bubble of this window so that it closes with the window. */
    void adoptDialog (juce::Component* dialog);
    /** A bubble pointing at the directory chooser; held until the chooser is on screen. */
    void showBubble (const juce::String& text, int milliseconds = 5000);

    /** The benchmark dialog over this window (the credits window's "Benchmark"). */
    void doBenchmark();

    /** The engine status this window has already reported (0 when none). */
    int reportedStatus() const { return lastReportedStatus; }
    /** The rectangle the logo is drawn in (half opacity, behind the matrix view). */
    juce::Rectangle<int> logoBounds() const { return sizer.getBounds (PM::Sizer::Logo); }

    PMAudioProcessor& processor;
    /** The processor's news for this window (processor.editorFlags). */
    PMEditorFlags& flags;
    juce::AudioProcessorValueTreeState& valueTreeState;
    juce::Image bannerImage;
    juce::Image logoImage;
    std::unique_ptr<juce::TextButton> resetButton;
    std::unique_ptr<juce::TextButton> packButton;
    std::unique_ptr<juce::TextButton> rescanButton;
    std::unique_ptr<juce::ImageButton> creditsButton;
    std::unique_ptr<PM::DraggableListBox> fileList;
    std::unique_ptr<juce::FilenameComponent> dirChooser;
    std::unique_ptr<juce::GroupComponent> irInfoGroup;
    std::unique_ptr<PM::FittedLinesLabel> fileInfoLabel;
    std::unique_ptr<juce::Label> fileSizeLabel;
    std::unique_ptr<juce::Label> fileFsLabel;
    std::unique_ptr<juce::Label> fileChannelsLabel;
    std::unique_ptr<juce::Label> irSizeLabel;
    std::unique_ptr<juce::TextEditor> fileSizeText;
    std::unique_ptr<juce::TextEditor> fileFsText;
    std::unique_ptr<juce::TextEditor> fileChannelsText;
    std::unique_ptr<juce::TextEditor> irSizeText;
    std::unique_ptr<juce::GroupComponent> modeGroup;
    std::unique_ptr<juce::ComboBox> modeSelector;
    std::unique_ptr<juce::GroupComponent> filesGroup;
    std::unique_ptr<juce::ToggleButton> convertRatesButton;
    std::unique_ptr<juce::ToggleButton> keepMatrixButton;
    std::unique_ptr<juce::Label> measurementLabel;
    std::unique_ptr<juce::ComboBox> measurementCombo;
    std::unique_ptr<PM::FittedLinesLabel> positionLabel;
    std::unique_ptr<juce::GroupComponent> setupGroup;
    std::unique_ptr<juce::Label> inputsLabel;
    std::unique_ptr<juce::Label> outputsLabel;
    std::unique_ptr<juce::Label> fftLabel;
    std::unique_ptr<PM::IOComboBox> inputsCombo;
    std::unique_ptr<PM::IOComboBox> outputsCombo;
    std::unique_ptr<juce::ComboBox> fftCombo;
    std::unique_ptr<juce::ToggleButton> zeroLatencyButton;
    std::unique_ptr<juce::ToggleButton> autoreloadButton;
    std::unique_ptr<juce::GroupComponent> gainGroup;
    std::unique_ptr<juce::Slider> gainSlider;
    std::unique_ptr<PM::ArrayOfWaveFormScopes> matrixView;
    std::unique_ptr<PM::SpectrumScope> spectrumView;
    std::unique_ptr<juce::Label> versionLabel;
    std::unique_ptr<juce::Label> statusLabel;
    std::unique_ptr<juce::Label> hostFsLabel;
    std::unique_ptr<juce::TooltipWindow> tooltipWindow;
    PM::Cell selectedCell;
    std::vector<juce::String> statusStack;
    PM::Sizer sizer;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> gainAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> zeroLatencyAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> autoreloadAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> modeAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> fftAttachment;
    /** The Pack dialog's destination chooser, while it is open. */
    std::unique_ptr<juce::FileChooser> packChooser;

private:
    void autoreloadSwitched();
    void keepMatrixSwitched();
    /** The status line and the bubble for the processor's news about the matrix. */
    void showMatrixNews();
    int currentStatus() const;
    const PM::FilterMT* activeFilter() const { return processor.convolver.activeFilter(); }
    void log (const juce::String& line) const;

    struct ScannedFormat
    {
        int channels = 0;
        int sampleRate = 0;
        bool declaresShape = false;  // a SOFA file or configuration, its shape checked already
    };
    /** Measurement counts up to this are listed in the selector's menu; beyond, typed. */
    static constexpr int maxListedMeasurements = 4096;
    /** The file the measurement selector lists, and its measurement count. */
    juce::String measurementFile;
    int measurementCount = 0;
    std::map<juce::String, ScannedFormat> scannedFormats;
    int lastReportedStatus = 0;
    int lastMatrixNews = 0;
    bool askingKeepLimit = false;
    /** Files the last scan hid, and why, for the status line when the list is empty. */
    int hiddenForLayout = 0, hiddenForRate = 0;
    juce::Component::SafePointer<juce::Component> errorAlert;
    juce::String pendingBubble;
    int pendingBubbleMs = 0;
    std::vector<juce::Component::SafePointer<juce::Component>> dialogs;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PMAudioProcessorEditor)
};
