/*
 * The plugin's editor window: it builds the controls, binds the gain, zero latency, autoreload,
 * mode and FFT controls to parameters through attachments, lists the files of a chosen directory,
 * and shows the loaded matrix as waveforms and one cell's spectrum. The processor tells the editor
 * what changed by raising `editorFlags` and broadcasting; both the broadcast and a 250 ms timer
 * run update(), which acts on the raised flags and clears them. Picking a row in the file list
 * broadcasts from the list, which loads that file as the filter. Dialogs and bubbles are created
 * with new, kept through adoptDialog and deleted with the editor. The status line is a stack:
 * reloads and the watcher push text and pop it again, so the status beneath comes back.
 */
#include "PMEditor.h"

#include "PMBenchDialog.h"
#include "Dsp/PMLogLine.h"
#include "Files/PMSoundFile.h"
#include "PMBinaryData.h"
#include "Editor/PMPalette.h"
#include "Engine/PMEngineTypes.h"
#include "Plugin/PMPropertyIds.h"
#include "Plugin/PMVersion.h"

#include <set>

namespace
{
// The engine's status codes as plain ints, so that they can be case labels in showErrorMessage's
// switch.
constexpr int statusOverrun = PM::toInt (PM::EngineStatus::overrun);
constexpr int statusBlockTooLong = PM::toInt (PM::EngineStatus::blockTooLong);
constexpr int statusBadSampleRate = PM::toInt (PM::EngineStatus::badSampleRate);
constexpr int statusTestMessage = PM::toInt (PM::EngineStatus::testMessage);

// Returns a reference, so callers can pass the parameter on directly; the ID must name a parameter
// of state, which only debug builds check.
juce::RangedAudioParameter& parameter (juce::AudioProcessorValueTreeState& state, const char* id)
{
    auto* p = state.getParameter (id);
    jassert (p != nullptr);
    return *p;
}

void assign (juce::RangedAudioParameter& p, float plainValue)
{
    p.setValueNotifyingHost (p.convertTo0to1 (plainValue));
}
} // namespace

// After this, each editor the processor asks for is a new one bound to that processor and to its
// own value tree state.
void PMAudioProcessorEditor::installAsProcessorsEditor()
{
    PMAudioProcessor::editorFactory = [] (PMAudioProcessor& p) -> juce::AudioProcessorEditor*
    {
        return new PMAudioProcessorEditor (p, p.properties.state);
    };
}

// Listeners are added only after the attachments and the initial selections, and the editor joins
// the processor's and the list's broadcasts last, so that the setup steps below do not run the
// editor's own callbacks.
PMAudioProcessorEditor::PMAudioProcessorEditor (PMAudioProcessor& p, juce::AudioProcessorValueTreeState& state)
    : juce::AudioProcessorEditor (&p), processor (p), flags (p.editorFlags), valueTreeState (state)
{
    auto& properties = processor.properties;
    bannerImage = juce::ImageCache::getFromMemory (Pelmark_gfx::pelmark_png, Pelmark_gfx::pelmark_pngSize);
    logoImage = juce::ImageCache::getFromMemory (Pelmark_gfx::pelmarklogo_png, Pelmark_gfx::pelmarklogo_pngSize);
    // The design size: resized() scales every layout rectangle by the window's size against 1024 x
    // 850; the stored size replaces it further down.
    sizer.setGuiSize (1024, 850);

    // Each button gets a component ID, and buttonClicked tells the buttons apart by that ID alone.
    auto textButton = [this] (const char* text, const char* id, const char* tooltip)
    {
        auto b = std::make_unique<juce::TextButton> (text);
        b->setTooltip (tooltip);
        addChildAndSetID (b.get(), id);
        return b;
    };
    resetButton = textButton ("Reset", "ResetButton", "empty your matrix");
    packButton = textButton ("Pack", "PackButton", "Save your matrix as audio file");
    rescanButton = textButton ("Rescan", "RescanButton", "Rescan current directory for filters");

    creditsButton = std::make_unique<juce::ImageButton> ("Credits");
    creditsButton->setTooltip ("Show credits");
    // One banner image serves all three states: 90% opacity normally, full when hovered, 70% under
    // a silver overlay when pressed; the button takes the image's size, and 0.5 is the alpha below
    // which clicks miss it.
    creditsButton->setImages (true, true, true,
                              bannerImage, 0.9f, juce::Colours::transparentBlack,
                              bannerImage, 1.0f, juce::Colours::transparentBlack,
                              bannerImage, 0.7f, juce::Colours::silver,
                              0.5f);
    creditsButton->setTopLeftPosition (0, 0);
    addChildAndSetID (creditsButton.get(), "CreditsButton");

    // The list is its own model; the rows a user picks reach the editor through
    // changeListenerCallback once it registers further down.
    fileList = std::make_unique<PM::DraggableListBox> ("IrFileList");
    fileList->setMinimumContentWidth (100);
    fileList->setRowHeight (14);
    addChildAndSetID (fileList.get(), "IRsListBox");

    // A directory chooser (the second true) whose text can be typed in; the wildcard only filters
    // what its browser shows.
    dirChooser = std::make_unique<juce::FilenameComponent> (
        "dirchooser", juce::File::getSpecialLocation (juce::File::userDocumentsDirectory), true, true, false,
        "*.wav;*.aiff;*.aif", juce::String(), "(choose a path containing audio files)");
    dirChooser->setBrowseButtonText ("...");
    dirChooser->setRecentlyUsedFilenames (properties.dropDownList());
    // The notification is asynchronous, so it arrives after the editor has become the chooser's
    // listener, and filenameComponentChanged then fills the list.
    if (properties.lastDirectory().isNotEmpty())
        dirChooser->setCurrentFile (juce::File (properties.lastDirectory()), false, juce::sendNotificationAsync);
    addChildAndSetID (dirChooser.get(), "DirChooser");

    irInfoGroup = std::make_unique<juce::GroupComponent> ("IrInfo", "IR info");
    addChildAndSetID (irInfoGroup.get(), "IrInfoGroup");
    fileInfoLabel = std::make_unique<PM::FittedLinesLabel> ("IR properties", "No IR loaded...");
    fileInfoLabel->setJustificationType (juce::Justification::topLeft);
    addChildAndSetID (fileInfoLabel.get(), "FileInfoLabel");

    auto label = [this] (const char* name, const char* id, const char* text)
    {
        auto l = std::make_unique<juce::Label> (name, text);
        addChildAndSetID (l.get(), id);
        return l;
    };
    // Read-only fields, right-aligned, for the numbers of the file shown.
    auto infoText = [this] (const char* name, const char* id)
    {
        auto t = std::make_unique<juce::TextEditor> (name);
        t->setReadOnly (true);
        t->setJustification (juce::Justification::centredRight);
        addChildAndSetID (t.get(), id);
        return t;
    };
    fileSizeLabel = label ("FileSizeL", "FileSizeLabel", "Samples:");
    fileFsLabel = label ("FileFsL", "FileFsLabel", "Fs [Hz]:");
    fileChannelsLabel = label ("FileChnlsL", "FileChnlsLabel", "Channels:");
    irSizeLabel = label ("IrLenL", "IrSizeLabel", "IR size:");
    fileSizeText = infoText ("FileSizeT", "FileSizeText");
    fileFsText = infoText ("FileFsT", "FileFsText");
    fileChannelsText = infoText ("FileChnlsT", "FileChnlsText");
    irSizeText = infoText ("IrLenT", "UserIrSamples");
    // At most 10 characters, digits only; while the field is empty, the active filter's IR length
    // shows in it as placeholder text.
    irSizeText->setInputRestrictions (10, "0123456789");
    if (auto* active = activeFilter())
        irSizeText->setTextToShowWhenEmpty (juce::String (active->irLength()), juce::Colours::white);

    modeGroup = std::make_unique<juce::GroupComponent> ("mode group", "Mode");
    addChildAndSetID (modeGroup.get(), "ModeGroup");
    modeSelector = std::make_unique<juce::ComboBox> ("mode selector");
    // The items are the mode parameter's choices, numbered from 2000: choice 0 gets ID 2000,
    // choice 1 gets ID 2001.
    if (auto* mode = dynamic_cast<juce::AudioParameterChoice*> (&parameter (valueTreeState, PM::ParameterIds::mode)))
        modeSelector->addItemList (mode->choices, 2000);
    addChildAndSetID (modeSelector.get(), "ModeSelector");

    filesGroup = std::make_unique<juce::GroupComponent> ("files group", "Matrix files");
    addChildAndSetID (filesGroup.get(), "FilesGroup");
    convertRatesButton = std::make_unique<juce::ToggleButton> ("Convert rates");
    convertRatesButton->setTooltip ("Convert matrix files at another sample rate to the host's when they are loaded "
                                    "(off: such files are refused)");
    // These two toggles start from the stored properties without a notification; they have no
    // attachment, so timerCallback keeps them in step afterwards.
    convertRatesButton->setToggleState (properties.resampleMatrices(), juce::dontSendNotification);
    addChildAndSetID (convertRatesButton.get(), "ConvertRatesButton");
    keepMatrixButton = std::make_unique<juce::ToggleButton> ("Keep in session");
    keepMatrixButton->setTooltip ("Keep the matrix in the session: its samples are saved with the project, so that it "
                                  "plays without its file");
    keepMatrixButton->setToggleState (properties.embedMatrix(), juce::dontSendNotification);
    addChildAndSetID (keepMatrixButton.get(), "KeepMatrixButton");

    // Shown only while a SOFA file of several measurements is selected in the list.
    measurementLabel = std::make_unique<juce::Label> ("measurement label", "Measurement:");
    measurementLabel->setJustificationType (juce::Justification::centredRight);
    addChildAndSetID (measurementLabel.get(), "MeasurementLabel");
    measurementCombo = std::make_unique<juce::ComboBox> ("measurement selector");
    measurementCombo->setTooltip ("The measurement of the SOFA file to play (type a number to go to it)");
    measurementCombo->setEditableText (true);
    addChildAndSetID (measurementCombo.get(), "MeasurementCombo");
    positionLabel = std::make_unique<PM::FittedLinesLabel> ("measurement position", juce::String());
    positionLabel->setJustificationType (juce::Justification::centredLeft);
    positionLabel->minimumScale = 0.7f;
    addChildAndSetID (positionLabel.get(), "PositionLabel");
    // The measurement row starts hidden; once it is shown, resized() narrows the directory chooser
    // to make room for it.
    for (auto* c : { static_cast<juce::Component*> (measurementLabel.get()), static_cast<juce::Component*> (measurementCombo.get()),
                     static_cast<juce::Component*> (positionLabel.get()) })
        c->setVisible (false);

    setupGroup = std::make_unique<juce::GroupComponent> ("setup group", "Setup");
    addChildAndSetID (setupGroup.get(), "SetupGroup");
    inputsLabel = label ("pInpLabel", "InputLabel", "INs: ");
    outputsLabel = label ("pOutLabel", "OutputLabel", "OUTs: ");
    fftLabel = label ("pFFTLabel", "FftLabel", "FFT: ");
    // The item IDs are channel counts: the stored count selects its item further down, and
    // comboBoxChanged sends the selected ID to the parameter as the count.
    inputsCombo = std::make_unique<PM::IOComboBox> ("combo inputs", 64, 1, properties);
    addChildAndSetID (inputsCombo.get(), "InputsCombo");
    outputsCombo = std::make_unique<PM::IOComboBox> ("combo outputs", 64, 0, properties);
    addChildAndSetID (outputsCombo.get(), "OutputsCombo");
    fftCombo = std::make_unique<juce::ComboBox> ("combo fft");
    // FFT sizes are numbered from 1000 in the order of the parameter's choices.
    if (auto* fft = dynamic_cast<juce::AudioParameterChoice*> (&parameter (valueTreeState, PM::ParameterIds::fftSize)))
        fftCombo->addItemList (fft->choices, 1000);
    addChildAndSetID (fftCombo.get(), "FftCombo");

    zeroLatencyButton = std::make_unique<juce::ToggleButton> ("Zero Latency");
    zeroLatencyButton->setTooltip ("enable zero latency");
    addChildAndSetID (zeroLatencyButton.get(), "ZeroLatencyButton");
    autoreloadButton = std::make_unique<juce::ToggleButton> ("Autoreload");
    autoreloadButton->setTooltip ("Check for current filter file modification time and if newer reload it (only in Multi mode)");
    addChildAndSetID (autoreloadButton.get(), "AutoreloadButton");

    // The group's title is the gain parameter's name, cut to 64 characters.
    gainGroup = std::make_unique<juce::GroupComponent> ("output gain", parameter (valueTreeState, PM::ParameterIds::gain).getName (64));
    addChildAndSetID (gainGroup.get(), "GainGroup");
    gainSlider = std::make_unique<juce::Slider> ("WetGain");
    gainSlider->setSliderStyle (juce::Slider::RotaryVerticalDrag);
    gainSlider->setTextBoxStyle (juce::Slider::TextBoxBelow, false, 80, 20);
    // A double-click puts the gain back to 0 dB.
    gainSlider->setDoubleClickReturnValue (true, 0.0);
    gainSlider->setTextValueSuffix (" dB");
    addChildAndSetID (gainSlider.get(), "WetGainSlider");

    // The matrix view is laid out as outputs by inputs, from the stored counts.
    matrixView = std::make_unique<PM::ArrayOfWaveFormScopes> ("Matrix", &processor, properties.outputs(), properties.inputs(), 3);
    if (auto* active = activeFilter())
        matrixView->filterId = active->id();
    addChildAndSetID (matrixView.get(), "IRsTable");
    spectrumView = std::make_unique<PM::SpectrumScope> ("Spectrum");
    addChildAndSetID (spectrumView.get(), "SpectrumView");

    versionLabel = label ("Version", "VersionLabel", PM::Version::getLongString().toRawUTF8());
    statusLabel = label ("FilterStatus", "statusLabel", "No filter loaded");
    // Shows the rate known now; timerCallback rewrites this text whenever the host's rate changes.
    hostFsLabel = label ("HostFsL", "hostFsLabel", ("Host Fs is " + juce::String (processor.getSampleRate()) + " Hz").toRawUTF8());
    // One 10-pixel font for the three footer labels and the position label.
    auto smallFont = versionLabel->getFont();
    smallFont.setHeight (10.0f);
    for (juce::Label* l : { versionLabel.get(), statusLabel.get(), hostFsLabel.get(), static_cast<juce::Label*> (positionLabel.get()) })
        l->setFont (smallFont);

    // Tooltips appear after 700 ms.
    tooltipWindow = std::make_unique<juce::TooltipWindow> (nullptr, 700);
    tooltipWindow->setColour (juce::TooltipWindow::textColourId, juce::Colours::white);

    // The attachments bring the controls to the parameters' values; the editor listens to the
    // buttons only after that, so that opening the window never acts like a click.
    gainAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (valueTreeState, PM::ParameterIds::gain, *gainSlider);
    zeroLatencyAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (valueTreeState, PM::ParameterIds::zeroLatency, *zeroLatencyButton);
    autoreloadAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (valueTreeState, PM::ParameterIds::autoreload, *autoreloadButton);
    modeAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (valueTreeState, PM::ParameterIds::mode, *modeSelector);
    fftAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (valueTreeState, PM::ParameterIds::fftSize, *fftCombo);
    // The attachment shows the parameter's full-precision number; a tenth of a dB is enough.
    gainSlider->textFromValueFunction = [] (double v) { return juce::String (v, 1); };
    // Applies the one-decimal text right away: a gain of -6.02 dB reads "-6.0 dB".
    gainSlider->updateText();

    // These four buttons are told apart by component ID in buttonClicked.
    for (auto* b : { static_cast<juce::Button*> (creditsButton.get()), static_cast<juce::Button*> (packButton.get()),
                     static_cast<juce::Button*> (resetButton.get()), static_cast<juce::Button*> (rescanButton.get()) })
        b->addListener (this);
    // Registered after its attachment: the editor hears a click before the attachment has passed
    // it to the parameter, which tells a user's click from a change made by the host.
    autoreloadButton->addListener (this);
    convertRatesButton->addListener (this);
    keepMatrixButton->addListener (this);
    inputsCombo->addListener (this);
    outputsCombo->addListener (this);
    measurementCombo->addListener (this);
    dirChooser->addListener (this);

    // Set without a notification, so that opening the window sends no channel change back to the
    // parameters.
    inputsCombo->setSelectedId (properties.inputs(), juce::dontSendNotification);
    outputsCombo->setSelectedId (properties.outputs(), juce::dontSendNotification);

    // The IR size may be typed in only while processing is suspended.
    if (! processor.isSuspended())
        irSizeText->setEnabled (false);
    if (auto* active = activeFilter())
        matrixView->selectMainDiagonal (active->mode() == PM::MatrixMode::oneToOne);

    // Host resizing stays off; the corner resizer changes the size.
    setResizable (false, true);
    sizer.setGuiSize (properties.guiSize());
    setResizable (false, true);
    // The limits are 80% and 240% of the 1024 x 850 design: 850 x 0.8 = 680 and 850 x 2.4 = 2040,
    // and the widths are rounded from 1024 x 0.8 and 1024 x 2.4.
    setResizeLimits (819, 680, 2457, 2040);

    // A suspended processor gives "Not processing." at once; otherwise the last directory is
    // listed, and "Filter loaded." shows only when its last selected file is in the list and the
    // active filter was loaded from that same path.
    juce::String status = "No filters loaded.";
    if (processor.isSuspended())
    {
        status = "Not processing.";
    }
    else if (juce::File (properties.lastDirectory()).isDirectory())
    {
        updateListBox (juce::File (properties.lastDirectory()));
        const int row = fileList->selectFile (juce::File (properties.lastSelectedPath()));
        auto* active = activeFilter();
        if (row >= 0 && active != nullptr && active->filePath() == properties.lastSelectedPath())
        {
            matrixView->updateView (active->id());
            updateFileInfo (false);
            status = "Filter loaded.";
        }
    }
    pushOnStatusLabel (status);
    // Pushed on top of the load status, so that stopping the reloader pops back to it.
    if (properties.autoreloadOn())
        pushOnStatusLabel ("Listening for filter change.");

    // A selection made above must not reach the editor: it would load the playing file again.
    fileList->dispatchPendingMessages();
    // Registered only after the pending messages were flushed.
    processor.addChangeListener (this);
    fileList->addChangeListener (this);

    // Requests a full refresh on the first tick; update() takes this value as a filter ID, so the
    // filter with ID 1 is looked up.
    flags.needsGuiUpdate = 1;
    // The timer polls the engine status, the processor's flags and the stored settings every 250
    // ms.
    startTimer (250);
}

PMAudioProcessorEditor::~PMAudioProcessorEditor()
{
    // The timer and broadcasts are stopped first, so that no callback reaches an editor whose
    // members are being destroyed.
    stopTimer();
    processor.removeChangeListener (this);
    fileList->removeChangeListener (this);
    // Dialogs and bubbles of this window close with it; their callbacks see the editor gone.
    for (auto& d : dialogs)
        delete d.getComponent();
    dialogs.clear();
    // The spectrum view holds a pointer to a matrix cell's waveform; it is cleared before the
    // children go.
    spectrumView->shownWaveForm = nullptr;
    // The attachments go before the controls they bind (members are destroyed in reverse order).
    fftAttachment.reset();
    modeAttachment.reset();
    autoreloadAttachment.reset();
    zeroLatencyAttachment.reset();
    gainAttachment.reset();
}

// ---------------------------------------------------------------------------------------------
void PMAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (PM::WindowBackground);
    g.setColour (PM::TextColor);
    // The logo is drawn at half opacity at the sizer's logo rectangle.
    const auto logo = sizer.getBounds (PM::Sizer::Logo);
    g.setOpacity (0.5f);
    g.drawImageAt (logoImage, logo.x, logo.y);
}

void PMAudioProcessorEditor::paintOverChildren (juce::Graphics& g)
{
    g.setColour (juce::Colours::black.withAlpha (0.5f));
    // Drawn over the children, so that the list's own painting does not cover the 1-pixel frame
    // around it.
    g.drawRect (fileList->getBounds(), 1);
}

void PMAudioProcessorEditor::resized()
{
    using W = PM::Sizer;
    // A 1536 x 1275 window gives 1.5 both ways, and every rectangle from the sizer scales with it;
    // the left column's controls use fixed pixel offsets from the scaled FileInfo top, so only
    // their vertical start moves.
    sizer.setScalingFactor ((float) getWidth() * (1.0f / 1024.0f), (float) getHeight() / 850.0f);

    PM::Rect r = sizer.getBounds (W::Buttons);
    packButton->setBounds (r);
    r.moveAndStoreY (29);
    resetButton->setBounds (r);
    r.moveWithStoredY();
    rescanButton->setBounds (r);

    // While the measurement row is shown, the chooser takes its narrower rectangle beside it.
    const bool measurementShown = measurementCombo->isVisible();
    dirChooser->setBounds (sizer.getBounds (measurementShown ? W::DirChooserBesideMeasurement : W::DirChooser));
    const auto row = sizer.getBounds (W::MeasurementRow);
    // The measurement row: label 85 px, combo 90 px, then after a 5 px gap the position text fills
    // the rest, 2 px taller on each side.
    measurementLabel->setBounds (row.x, row.y, 85, row.height);
    measurementCombo->setBounds (row.x + 85, row.y, 90, row.height);
    positionLabel->setBounds (row.x + 180, row.y - 2, row.width - 180, row.height + 4);
    modeGroup->setBounds (sizer.getBounds (W::ModeGroup));
    modeSelector->setBounds (sizer.getBounds (W::ModeSelector));
    const auto files = sizer.getBounds (W::FilesGroup);
    filesGroup->setBounds (files);
    // Below the group's title, one row each.
    convertRatesButton->setBounds (files.x + 5, files.y + 13, files.width - 10, 15);
    keepMatrixButton->setBounds (files.x + 5, files.y + 28, files.width - 10, 15);
    fileList->setBounds (sizer.getBounds (W::FileList));

    // The left column hangs from yI: the info rows sit at yI+38, +58, +78 and +98, and the setup
    // rows at yI+151, +171 and +191.
    const int yI = sizer.getBounds (W::FileInfo).y;
    fileInfoLabel->setBounds (20, yI, 130, 36);
    const std::pair<juce::Label*, juce::Component*> infoRows[] = { { fileSizeLabel.get(), fileSizeText.get() },
                                                                   { fileFsLabel.get(), fileFsText.get() },
                                                                   { fileChannelsLabel.get(), fileChannelsText.get() },
                                                                   { irSizeLabel.get(), irSizeText.get() } };
    int y = yI + 38;
    for (auto& [l, t] : infoRows)
    {
        l->setBounds (20, y, 65, 18);
        t->setBounds (80, y, 65, 18);
        y += 20;
    }
    const auto info = sizer.getBounds (W::IrInfoGroup);
    // The group ends 15 px below the last info row's bottom: yI+98+18 is yI+116, so the group
    // reaches yI+131.
    irInfoGroup->setBounds (info.x, info.y, info.width, (yI + 98 + 18 + 15) - info.y);

    const std::pair<juce::Label*, juce::Component*> setupRows[] = { { inputsLabel.get(), inputsCombo.get() },
                                                                    { outputsLabel.get(), outputsCombo.get() },
                                                                    { fftLabel.get(), fftCombo.get() } };
    y = yI + 151;
    for (auto& [l, c] : setupRows)
    {
        l->setBounds (20, y, 65, 18);
        c->setBounds (80, y, 65, 18);
        y += 20;
    }
    zeroLatencyButton->setBounds (20, yI + 211, 100, 24);
    autoreloadButton->setBounds (20, yI + 236, 130, 24);
    // The setup group spans yI+136 to yI+266, and the gain group starts 5 px below it at yI+271.
    setupGroup->setBounds (15, yI + 136, 140, 130);

    auto gain = sizer.getBounds (W::GainGroup);
    gain.y = yI + 271;
    gainGroup->setBounds (gain);
    auto knob = sizer.getBounds (W::GainSlider);
    knob.y = yI + 286;
    gainSlider->setBounds (knob);

    matrixView->setBounds (sizer.getBounds (W::Matrix));
    spectrumView->setBounds (sizer.getBounds (W::Spectrum));
    versionLabel->setBounds (sizer.getBounds (W::Version));
    statusLabel->setBounds (sizer.getBounds (W::Status));
    hostFsLabel->setBounds (sizer.getBounds (W::HostFs));
}

// ---------------------------------------------------------------------------------------------
void PMAudioProcessorEditor::pushOnStatusLabel (const juce::String& text)
{
    // The same text as the one on top is not pushed again, so news repeated at each tick does not
    // grow the stack.
    if (! statusStack.empty() && statusStack.back() == text)
        return;
    statusStack.push_back (text);
    statusLabel->setText (text, juce::dontSendNotification);
}

void PMAudioProcessorEditor::popStatusLabel()
{
    // The bottom entry is never popped, so the label always keeps the status set when the window
    // opened.
    if (statusStack.size() <= 1)
        return;
    statusStack.pop_back();
    statusLabel->setText (statusStack.back(), juce::dontSendNotification);
}

int PMAudioProcessorEditor::currentStatus() const
{
    // The audio callback hands the engine's status over to the processor, which keeps it until
    // the configuration changes; a status the callback has not taken yet is still in the engine.
    const int latched = processor.latchedStatus();
    // Zero in the latch means nothing is latched, and the engine's current status is read instead.
    return latched != 0 ? latched : processor.convolver.status();
}

void PMAudioProcessorEditor::timerCallback()
{
    update();

    const int status = currentStatus();
    // Only positive codes are errors, and each is shown once while it lasts: overrun on two ticks
    // in a row shows one message; overrun, then 0, then overrun again shows two.
    if (status > 0 && status != lastReportedStatus)
    {
        lastReportedStatus = status;
        showErrorMessage (status);
    }
    else if (status <= 0)
    {
        lastReportedStatus = 0;  // a later status is news again
    }

    showMatrixNews();
    // The settings follow a restored state (the toggles are not attached to parameters).
    convertRatesButton->setToggleState (processor.properties.resampleMatrices(), juce::dontSendNotification);
    // While the keep-matrix dialog is open, the toggle stays as the user set it; embedding is off
    // until the answer comes, so the timer would otherwise switch it back.
    if (! askingKeepLimit)
        keepMatrixButton->setToggleState (processor.properties.embedMatrix(), juce::dontSendNotification);

    // A bubble asked for while the window was not yet on screen is shown here once the chooser is
    // showing.
    if (pendingBubble.isNotEmpty() && dirChooser->isShowing())
    {
        adoptDialog (PM::ShowBubbleComponent (dirChooser.get(), pendingBubble, pendingBubbleMs).getComponent());
        pendingBubble.clear();
    }

    const auto hostFs = "Host Fs is " + juce::String (processor.getSampleRate()) + " Hz";
    // Compared first, so the label is not reset and repainted at every tick.
    if (hostFsLabel->getText() != hostFs)
        hostFsLabel->setText (hostFs, juce::dontSendNotification);
}

void PMAudioProcessorEditor::update()
{
    auto& properties = processor.properties;
    // Layout and mode changes are handled before the filter refresh, which then redraws the matrix
    // in its new shape.
    if (flags.updateMatrixLayout.load())
        updateMatrixLayout (0, 0);
    if (flags.updateForModeChange.load())
        updateForModeChange();

    // The flag holds the ID of the filter to show; 0 means no refresh is asked for.
    const int id = flags.needsGuiUpdate.load();
    if (id > 0)
    {
        auto* f = processor.convolver.filterWithID (id);
        if (f != nullptr)
        {
            irSizeText->setText (juce::String (f->irLength()), juce::sendNotification);
            irSizeText->setEnabled (processor.isSuspended());
            matrixView->filterId = f->id();
        }
        const auto m = properties.mode();
        if (f == nullptr || ! matrixView->updateView (0))
        {
            // Nothing to show yet: try again at the next tick.
            flags.updateForModeChange = false;
            // needsGuiUpdate and updateFileInfo stay raised for the retry, while the layout and
            // mode work already done is not repeated.
            flags.updateMatrixLayout = false;
            return;
        }
        matrixView->selectMainDiagonal (m == PM::MatrixMode::oneToOne);
        dirChooser->setRecentlyUsedFilenames (properties.dropDownList());
        // The asynchronous notification refills the list from this directory on a later message.
        if (properties.lastDirectory().isNotEmpty())
            dirChooser->setCurrentFile (juce::File (properties.lastDirectory()), false, juce::sendNotificationAsync);
        // The FFT size cannot be chosen while zero latency is on.
        fftCombo->setEnabled (! properties.zeroLatency());
        inputsCombo->setSelectedId (properties.inputs(), juce::dontSendNotification);
        outputsCombo->setSelectedId (properties.outputs(), juce::dontSendNotification);
        repaint();
    }
    if (flags.updateFileInfo.load())
    {
        updateFileInfo (false);
        updateMeasurementSelector();
    }

    // All flags are cleared here, whether or not their work was done.
    flags.needsGuiUpdate = 0;
    flags.updateFileInfo = false;
    flags.updateMatrixLayout = false;
    flags.updateForModeChange = false;
}

void PMAudioProcessorEditor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &processor)
    {
        update();
    }
    else if (source == fileList.get())
    {
        // A broadcast from the list means a user picked a row (selectFile does not broadcast), so
        // the picked file is loaded as the filter.
        updateFileInfo (false);
        juce::File f;
        if (fileList->selectedFile (f))
            loadFilter (f);
        updateMeasurementSelector();
    }
}

void PMAudioProcessorEditor::filenameComponentChanged (juce::FilenameComponent* chooser)
{
    // An empty chooser names no directory (JUCE would read it as the process's working folder).
    if (chooser->getCurrentFileText().trim().isEmpty())
        return;
    // A restored session waiting for its matrix file: the folder chosen is searched first (the
    // file is taken only if its content is the session's).
    if (processor.missingMatrixName().isNotEmpty() && chooser->getCurrentFile().isDirectory())
    {
        juce::String why;
        // relinkMatrix's reason, if any, goes on the bubble's second line.
        if (! processor.relinkMatrix (chooser->getCurrentFile(), why))
            showBubble ("Matrix file not found: " + processor.missingMatrixName() + "\n" + why, 10000);
    }
    // The list is refilled whether or not a matrix file was looked for.
    updateListBox (chooser->getCurrentFile());
}

void PMAudioProcessorEditor::buttonClicked (juce::Button* button)
{
    const auto id = button->getComponentID();
    if (id == "ResetButton")
    {
        // Reset unlocks the IR size and the mode, clears the matrix and the spectrum, and drops
        // the list's selection without loading anything.
        irSizeText->setEnabled (true);
        modeSelector->setEnabled (true);
        matrixView->reset();
        spectrumView->shownWaveForm = nullptr;
        fileList->deselectAllRows();
    }
    else if (id == "RescanButton")
    {
        updateListBox (dirChooser->getCurrentFile());
    }
    else if (id == "CreditsButton")
    {
        PM::ShowCreditsDialog (this);
    }
    else if (id == "PackButton")
    {
        PM::ShowPackContentWindow (this);
    }
    else if (id == "AutoreloadButton")
    {
        autoreloadSwitched();
    }
    else if (id == "ConvertRatesButton")
    {
        processor.setResampleMatrices (convertRatesButton->getToggleState());
        // The list is built again under the new setting.
        updateListBox (dirChooser->getCurrentFile());
    }
    else if (id == "KeepMatrixButton")
    {
        keepMatrixSwitched();
    }
    repaint();
}

void PMAudioProcessorEditor::autoreloadSwitched()
{
    auto& autoreload = parameter (valueTreeState, PM::ParameterIds::autoreload);
    if (! autoreloadButton->getToggleState())
    {
        log ("Stopping reloader");
        processor.stopReloader();
        popStatusLabel();
        return;
    }
    // Switched on by the host or by a restored state (the parameter is on already): nothing to
    // ask; the processor starts the watcher with its next load.
    if (autoreload.getValue() >= 0.5f)
        return;

    // The dialog can outlive the editor; the callback reaches it only through this pointer.
    juce::Component::SafePointer<PMAudioProcessorEditor> safe (this);
    showAutoreloadDialog ([safe] (int r)
    {
        auto* editor = safe.getComponent();
        if (editor == nullptr)
            return;
        if (r < 1)
        {
            // Back off, and the parameter with it, so that no later load starts a watcher.
            editor->autoreloadButton->removeListener (editor);
            assign (parameter (editor->valueTreeState, PM::ParameterIds::autoreload), 0.0f);
            editor->autoreloadButton->setToggleState (false, juce::dontSendNotification);
            editor->autoreloadButton->addListener (editor);
            return;
        }
        juce::File f;
        // The watcher follows the file selected in the list; with no selection none starts, though
        // the toggle and the parameter stay on.
        if (editor->fileList->selectedFile (f))
        {
            editor->log ("Starting reloader");
            editor->processor.startReloader (f);
            editor->pushOnStatusLabel ("Listening for filter change.");
        }
    });
}

void PMAudioProcessorEditor::keepMatrixSwitched()
{
    if (! keepMatrixButton->getToggleState())
    {
        // Switching off acts at once; switching on waits for a size limit from the dialog.
        processor.setEmbedMatrix (false);
        return;
    }
    juce::Component::SafePointer<PMAudioProcessorEditor> safe (this);
    askingKeepLimit = true;
    showKeepMatrixDialog ([safe] (int megabytes)
    {
        auto* editor = safe.getComponent();
        if (editor == nullptr)
            return;
        editor->askingKeepLimit = false;
        if (megabytes < 1)
        {
            // Cancelled or an invalid answer: the toggle goes back off, and embedding, never
            // switched on, stays off.
            editor->keepMatrixButton->setToggleState (false, juce::dontSendNotification);
            return;
        }
        editor->processor.properties.setEmbedMatrixLimitMB (megabytes);
        editor->processor.setEmbedMatrix (true);
        // Bytes shown as MB with one decimal: 3145728 bytes read "3.0 MB".
        if (editor->processor.embeddedMatrixBytes() > 0)
            editor->pushOnStatusLabel ("The matrix is kept in the session ("
                                       + juce::String ((double) editor->processor.embeddedMatrixBytes() / 1048576.0, 1)
                                       + " MB).");
    });
}

void PMAudioProcessorEditor::showMatrixNews()
{
    // The processor counts its news; each new count pushes its text once, and a missing matrix
    // file adds a bubble.
    if (processor.matrixNewsCount() == lastMatrixNews)
        return;
    lastMatrixNews = processor.matrixNewsCount();
    pushOnStatusLabel (processor.matrixNews());
    if (processor.missingMatrixName().isNotEmpty())
        showBubble ("Matrix file not found: " + processor.missingMatrixName()
                    + "\nChoose the folder that holds it above: the file is checked by its content.", 10000);
}

void PMAudioProcessorEditor::comboBoxChanged (juce::ComboBox* box)
{
    const auto id = box->getComponentID();
    if (id == "MeasurementCombo")
    {
        measurementChosen();
        return;
    }
    const bool inputs = id == "InputsCombo";
    if (! inputs && id != "OutputsCombo")
        return;
    // Zero means no item is selected, which typed text also gives, and nothing is sent.
    const int n = box->getSelectedId();
    if (n < 1)
        return;
    log (juce::String (inputs ? "The number of input channels has been changed: " : "The number of output channels has been changed: ")
         + juce::String (n));
    // The selected ID is the channel count (see the combos' items).
    assign (parameter (valueTreeState, inputs ? PM::ParameterIds::inputs : PM::ParameterIds::outputs), (float) n);
}

void PMAudioProcessorEditor::updateMatrixLayout (int inputs, int outputs)
{
    // A zero for either count means "use the stored counts" for both.
    if (inputs == 0 || outputs == 0)
    {
        inputs = processor.properties.inputs();
        outputs = processor.properties.outputs();
    }
    spectrumView->shownWaveForm = nullptr;
    selectedCell = PM::Cell (0, 0);
    // The view takes outputs first, then inputs.
    matrixView->updateLayout (outputs, inputs);

    auto d = dirChooser->getCurrentFile();
    // If the chooser holds a file, its folder is used: "/a/b/c.wav" becomes "/a/b"; the chooser is
    // set without a notification, and the list is refilled directly below.
    if (! d.isDirectory())
    {
        const auto path = d.getFullPathName();
        d = juce::File (path.upToLastOccurrenceOf (juce::File::getSeparatorString(), false, false));
        dirChooser->setCurrentFile (d, false, juce::dontSendNotification);
    }
    updateListBox (d);
    updateFileInfo (true);
}

void PMAudioProcessorEditor::updateForModeChange()
{
    const auto m = processor.properties.mode();
    clearAllCellsContent();
    // Only one-to-one mode selects the main diagonal.
    matrixView->selectMainDiagonal (m == PM::MatrixMode::oneToOne);
    fileList->emptyList();
    fileList->deselectAllRows();
    updateListBox (dirChooser->getCurrentFile());
    // Autoreload exists only in multi mode; any other mode also turns its parameter off, so no
    // watcher starts with a later load.
    autoreloadButton->setEnabled (m == PM::MatrixMode::multi);
    if (m != PM::MatrixMode::multi)
        assign (parameter (valueTreeState, PM::ParameterIds::autoreload), 0.0f);
}

void PMAudioProcessorEditor::clearAllCellsContent()
{
    irSizeText->setEnabled (true);
    modeSelector->setEnabled (true);
    matrixView->reset();
    spectrumView->shownWaveForm = nullptr;
}

void PMAudioProcessorEditor::reloadStarted()
{
    // Pushed here and popped by reloadFinished, so the status from before the reload comes back.
    pushOnStatusLabel ("Reloading filter...");
    clearAllCellsContent();
}

void PMAudioProcessorEditor::reloadFinished (int loadedIrLength)
{
    popStatusLabel();
    // A negative length leaves the IR size field as it was.
    if (loadedIrLength >= 0)
        setIrLength ((size_t) loadedIrLength);
}

void PMAudioProcessorEditor::setIrLength (size_t length)
{
    irSizeText->setText (juce::String ((juce::uint64) length), juce::sendNotification);
}

void PMAudioProcessorEditor::showIRSpectrum (const PM::Cell& cell)
{
    // The previous cell loses its highlight unless it is the same cell clicked again.
    if (! (cell == selectedCell))
        if (auto* previous = matrixView->cell (selectedCell))
            previous->selected = false;
    if (auto* c = matrixView->cell (cell))
    {
        // One spectrum is kept at a time: the one shown.
        if (spectrumView->shownWaveForm != nullptr && spectrumView->shownWaveForm != c->waveForm.get())
            spectrumView->shownWaveForm->releaseSpectrum();
        spectrumView->shownWaveForm = c->waveForm.get();
        c->selected = true;
    }
    // Kept even when no cell exists at that position, so the next call deselects from here.
    selectedCell = cell;
    repaint();
}

// ---------------------------------------------------------------------------------------------
void PMAudioProcessorEditor::showBubble (const juce::String& text, int milliseconds)
{
    if (dirChooser->isShowing())
    {
        // Kept among the dialogs, so that an open bubble is deleted with the editor.
        adoptDialog (PM::ShowBubbleComponent (dirChooser.get(), text, milliseconds).getComponent());
        return;
    }
    // Not on screen yet (the window is being opened): the timer shows it once it is.
    pendingBubble = text;
    pendingBubbleMs = milliseconds;
}

void PMAudioProcessorEditor::adoptDialog (juce::Component* dialog)
{
    // SafePointers of dialogs that closed themselves read null; they are pruned at each call, so
    // the list does not keep growing.
    dialogs.erase (std::remove_if (dialogs.begin(), dialogs.end(), [] (auto& d) { return d == nullptr; }), dialogs.end());
    // A null dialog, such as a bubble that was not made, is not kept.
    if (dialog != nullptr)
        dialogs.emplace_back (dialog);
}

void PMAudioProcessorEditor::showErrorMessage (int code)
{
    juce::String text;
    bool alert = true;
    switch (code)
    {
        case statusOverrun:
            text = "Xruns detected. A lot. Choose a larger audio buffer in order to give more time for computations "
                   "or maybe your computer is definetely too slow.";
            break;
        // For a block that is too long, the explanation and the note about the FFT size are both
        // only logged; a bad sample rate is only logged too.
        case statusBlockTooLong:
            text = "Audio buffer is too large. This implementation of the partitioned convolution algorithm requires "
                   "an audio buffer length <= N/2, where N is the length of FFT.\n";
            log (text);
            text = "Trying to set the fft size to a more convenient value...";
            alert = false;
            break;
        case statusBadSampleRate:
            text = "Bad sample rate detected.";
            alert = false;
            break;
        case statusTestMessage:
            text = "Test error message";
            break;
        // Any other code is neither logged nor shown.
        default:
            return;
    }
    log (text);
    // One alert at a time: a status raised again while its alert is open is only logged.
    if (! alert || errorAlert != nullptr)
        return;
    auto* w = new juce::AlertWindow ("Pelmark", text, juce::MessageBoxIconType::WarningIcon);
    w->addButton ("OK", 0, juce::KeyPress (juce::KeyPress::returnKey));
    // The alert deletes itself when dismissed.
    w->enterModalState (true, nullptr, true);
    errorAlert = w;
    adoptDialog (w);
}

void PMAudioProcessorEditor::askForText (const juce::String& message, const juce::String& field, const juce::String& value,
                                         const juce::String& hint,
                                         std::function<void (PMAudioProcessorEditor&, const juce::String*)> answered)
{
    // Calls answered with null on Cancel, or when the window is gone, and otherwise with the
    // field's text; nothing runs if the editor closed first.
    auto* w = new juce::AlertWindow ("Pelmark", message, juce::MessageBoxIconType::QuestionIcon);
    w->addTextEditor (field, value, hint, false);
    w->addButton ("OK", 1, juce::KeyPress (juce::KeyPress::returnKey));
    w->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    adoptDialog (w);

    juce::Component::SafePointer<PMAudioProcessorEditor> safe (this);
    juce::Component::SafePointer<juce::AlertWindow> window (w);
    // The window deletes itself after this callback, so the text is read inside it.
    w->enterModalState (true, juce::ModalCallbackFunction::create ([safe, window, field, answered] (int result)
    {
        auto* editor = safe.getComponent();
        if (editor == nullptr)
            return;
        if (result == 0 || window == nullptr)
        {
            answered (*editor, nullptr);
            return;
        }
        const auto text = window->getTextEditorContents (field);
        answered (*editor, &text);
    }), true);
}

void PMAudioProcessorEditor::showKeepMatrixDialog (std::function<void (int)> then)
{
    askForText ("Keep matrices up to this size in the session (MB, compressed)", "KeepMatrixLimit",
                juce::String (processor.properties.embedMatrixLimitMB()), "size in MB",
                [then] (PMAudioProcessorEditor&, const juce::String* answer)
    {
        const auto text = answer != nullptr ? answer->trim() : juce::String();
        const int v = text.getIntValue();
        // Only whole numbers from 1 to 1024 pass: " 50 " gives 50, while "50MB", "0" and "2000"
        // give -1, as Cancel does.
        then (answer != nullptr && text.containsOnly ("0123456789") && v >= 1 && v <= 1024 ? v : -1);
    });
}

void PMAudioProcessorEditor::showAutoreloadDialog (std::function<void (int)> then)
{
    askForText ("Select timeout for autoreload module", "AutoreloadTimeout",
                juce::String (processor.properties.filterAutoreloadPeriod()), "timeout in ms",
                [then] (PMAudioProcessorEditor& editor, const juce::String* answer)
    {
        if (answer == nullptr)
        {
            then (-1);
            return;
        }
        // Text that is not a number gives 0 here and gets the warning, as 50 does; 250 is stored
        // as the period and passed on.
        const int v = answer->getIntValue();
        if (v >= 100)
        {
            editor.processor.properties.setFilterAutoreloadPeriod (v);
            then (v);
            return;
        }
        auto* warning = new juce::AlertWindow ("Pelmark", "Bad timeout value. Must be > 100 ms.", juce::MessageBoxIconType::WarningIcon);
        warning->addButton ("OK", 0, juce::KeyPress (juce::KeyPress::returnKey));
        warning->enterModalState (true, nullptr, true);
        editor.adoptDialog (warning);
        then (-1);
    });
}

void PMAudioProcessorEditor::doBenchmark()
{
    PM::ShowBenchmarkDialog (processor, *this, 15.0);
}

void PMAudioProcessorEditor::log (const juce::String& line) const
{
    // Lines go to the processor's logger.
    PM::logLine (processor.logger.get(), line);
}
