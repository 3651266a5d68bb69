// The window's IR file browser: the directory's matrix files that suit the mode, the channel
// counts and the host's rate, the information on the chosen file, and loading it. Message thread.

#include "PMEditor.h"

#include "Engine/PMEngineTypes.h"
#include "Files/PMSoundFile.h"

void PMAudioProcessorEditor::updateListBox (const juce::File& directory)
{
    auto& properties = processor.properties;
    const auto m = properties.mode();
    if (directory.exists())
    {
        processor.listDirectory = directory;
        findAudioFilesInDirectory (directory.getFullPathName());
        const int fs = (int) processor.getSampleRate();
        const int outs = properties.outputs();
        std::vector<int> allowed;
        if (m == PM::MatrixMode::mono)
            allowed = { 1 };
        else if (m == PM::MatrixMode::multi)
            allowed = { outs };
        else
            allowed = { outs, 1 };
        juce::String message;
        removeFilesWithoutTheseProperties (allowed, message);
        if (fileList->files.isEmpty())
        {
            // With conversion on, any rate will do.
            const juce::String rate = properties.resampleMatrices() ? juce::String() : " and fs = " + juce::String (fs) + " Hz";
            juce::String text;
            if (m == PM::MatrixMode::mono)
                text = "No suitable mono files found.\nAudio files must be mono" + rate + ".\n";
            else if (m == PM::MatrixMode::multi)
                text = "No suitable multichannel files found.\nAudio files must have " + juce::String (outs)
                       + " channels" + rate + ".\n";
            else
                text = "No suitable files found.\nAudio files must have one or " + juce::String (outs) + " channels" + rate
                       + ".\n";
            showBubble (text, 5000);
            if (hiddenForLayout + hiddenForRate > 0)
            {
                juce::StringArray why;
                if (hiddenForLayout > 0)
                    why.add (juce::String (hiddenForLayout) + " with another channel layout than "
                             + (m == PM::MatrixMode::mono ? juce::String ("mono")
                                                          : (m == PM::MatrixMode::multi ? juce::String (outs)
                                                                                        : "1 or " + juce::String (outs))
                                                                + " channel(s)"));
                if (hiddenForRate > 0)
                    why.add (juce::String (hiddenForRate) + " at another rate than " + juce::String (fs) + " Hz"
                             + (properties.resampleMatrices() ? juce::String() : " (Convert rates is off)"));
                pushOnStatusLabel ("No file listed: " + juce::String (hiddenForLayout + hiddenForRate) + " hidden, "
                                   + why.joinIntoString ("; ") + ".");
            }
        }
        properties.setDropDownList (dirChooser->getRecentlyUsedFilenames());
    }
    else
    {
        properties.removeFromDropDownList (directory.getFullPathName());
        dirChooser->setRecentlyUsedFilenames (properties.dropDownList());
        if (properties.lastDirectory().isNotEmpty())
            dirChooser->setCurrentFile (juce::File (properties.lastDirectory()), false, juce::dontSendNotification);
    }
    fileList->updateContent();
    // While a restored session's own file is missing, a file of that name here is not it.
    if (processor.missingMatrixName().isEmpty())
        fileList->selectFile (juce::File (properties.lastSelectedPath()));
    repaint();
}

bool PMAudioProcessorEditor::findAudioFilesInDirectory (const juce::String& path)
{
    const juce::File d (path);
    const juce::WildcardFileFilter filter ("*.wav;*.w64;*.caf", juce::String(), "audio files");
    if (! d.isDirectory())
        return false;
    fileList->emptyList();
    scannedFormats.clear();
    hiddenForLayout = hiddenForRate = 0;
    std::set<juce::String> listed;  // the duplicate check, without a linear search per file
    for (const auto& entry : juce::RangedDirectoryIterator (d, false, "*", juce::File::findFiles))
    {
        const auto& f = entry.getFile();
        if (! filter.isFileSuitable (f))
            continue;
        if (! audioFileChannelsMatchSetup (f))
            hiddenForLayout += scannedFormats.count (f.getFullPathName()) > 0 ? 1 : 0;  // opened, wrong layout
        else if (listed.insert (f.getFullPathName()).second)
            fileList->files.add (new juce::File (f));
    }
    return true;
}

bool PMAudioProcessorEditor::audioFileChannelsMatchSetup (const juce::File& file)
{
    PM::SoundFile sound (file, SFM_READ);
    if (sound.getFP() == nullptr)
        return false;
    const int ch = sound.info.channels;
    // Kept for the rate check that follows the listing: each file is opened once per scan.
    scannedFormats[file.getFullPathName()] = { ch, sound.info.samplerate };
    const int n = processor.properties.outputs();
    switch (processor.properties.mode())
    {
        case PM::MatrixMode::mono: return ch == 1;
        case PM::MatrixMode::multi: return ch == n;
        case PM::MatrixMode::oneToOne: return ch == 1 || ch == n;
        default: return false;
    }
}

bool PMAudioProcessorEditor::removeFilesWithoutTheseProperties (const std::vector<int>& channelCounts, juce::String& message)
{
    const int fs = (int) processor.getSampleRate();
    const bool convert = processor.properties.resampleMatrices();
    auto& files = fileList->files;
    for (int row = files.size() - 1; row >= 0; --row)
    {
        const auto file = *files.getUnchecked (row);
        ScannedFormat format;
        if (auto known = scannedFormats.find (file.getFullPathName()); known != scannedFormats.end())
        {
            format = known->second;
        }
        else
        {
            PM::SoundFile sound (file, SFM_READ);
            if (sound.getFP() == nullptr)
                continue;
            format = { sound.info.channels, sound.info.samplerate };
        }
        bool matched = false;
        for (int count : channelCounts)
        {
            if (format.channels != count)
                continue;
            matched = true;
            // Loadable at another rate (converted when loaded): listed with its rate.
            if (format.sampleRate != fs && convert && format.sampleRate >= 1000 && format.sampleRate <= 768000 && fs > 0)
            {
                fileList->marks[file.getFullPathName()] = format.sampleRate % 1000 == 0
                                                             ? juce::String (format.sampleRate / 1000) + " kHz"
                                                             : juce::String (format.sampleRate / 1000.0, 1) + " kHz";
            }
            else if (format.sampleRate != fs)
            {
                ++hiddenForRate;
                message = "Bad samplerate: current configuration requires " + juce::String (fs) + " Hz and file '"
                          + file.getFullPathName() + "'" + " was sampled at " + juce::String (format.sampleRate) + " Hz.";
                log (message);
                files.remove (row);
            }
            break;
        }
        if (! matched)
        {
            juce::StringArray counts;
            for (int count : channelCounts)
                counts.add (juce::String (count));
            message = "Wrong number of channel: current configuration requires " + counts.joinIntoString (", ")
                      + " channel(s) and file '" + file.getFullPathName() + "'" + " has " + juce::String (format.channels);
            log (message);
            files.remove (row);
            ++hiddenForLayout;
        }
    }
    scannedFormats.clear();
    return ! files.isEmpty();
}

void PMAudioProcessorEditor::loadFilter (const juce::File& file)
{
    auto& properties = processor.properties;
    if (autoreloadButton->getToggleState())
    {
        processor.stopReloader();
        popStatusLabel();
    }
    const auto m = properties.mode();
    if (m == PM::MatrixMode::mono)
        return;

    irSizeText->setEnabled (true);
    modeSelector->setEnabled (true);
    matrixView->reset();
    spectrumView->shownWaveForm = nullptr;

    const int r = processor.loadAndParseAudioFile (file.getFullPathName());
    if (r > 0)
    {
        matrixView->filterId = r;
        properties.setLastSelectedPath (m, file.getFullPathName());
        if (auto* loaded = processor.convolver.filterWithID (r))
            irSizeText->setText (juce::String (loaded->irLength()), juce::sendNotification);
        flags.needsGuiUpdate = r;
        pushOnStatusLabel ("Filter loaded.");
        return;
    }
    // The processor has told the user; the previous matrix keeps playing, so show it again.
    if (auto* active = activeFilter())
        flags.needsGuiUpdate = active->id();
}

void PMAudioProcessorEditor::updateFileInfo (bool clear)
{
    if (clear)
    {
        fileInfoLabel->setText (" ", juce::dontSendNotification);
        for (auto* t : { fileSizeText.get(), fileFsText.get(), fileChannelsText.get(), irSizeText.get() })
            t->setText ("0", juce::dontSendNotification);
        return;
    }
    const auto& info = fileList->info;
    if (info.size() < 5)
        return;
    // A file at another rate than the host's says what it is converted to (its own rate is in
    // the Fs box); its format then moves to the tooltip.
    const int rate = info[3].fromLastOccurrenceOf (":", false, false).trim().getIntValue();
    const int host = (int) processor.getSampleRate();
    const bool converts = rate > 0 && host > 0 && rate != host && processor.properties.resampleMatrices();
    fileInfoLabel->setText (converts ? "converted to\n" + juce::String (host) + " Hz" : info[0] + "\n" + info[1],
                            juce::dontSendNotification);
    fileInfoLabel->setTooltip (converts ? info[0] + ", " + info[1] + ", " + juce::String (rate) + " Hz" : juce::String());
    fileSizeText->setText (info[2].fromLastOccurrenceOf (":", false, false), juce::dontSendNotification);
    fileFsText->setText (info[3].fromLastOccurrenceOf (":", false, false), juce::dontSendNotification);
    fileChannelsText->setText (info[4].upToFirstOccurrenceOf ("c", false, false), juce::dontSendNotification);
}

// The packer of the Pack dialog packs this window's processor.
