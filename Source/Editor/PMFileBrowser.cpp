// The window's IR file browser: the directory's matrix files that suit the mode, the channel
// counts and the host's rate, the information on the chosen file, and loading it; for a SOFA
// file, the measurement selector. Message thread.

#include "PMEditor.h"

#include "Engine/PMEngineTypes.h"
#include "Files/PMConvolverConfig.h"
#include "Files/PMMatrixReader.h"
#include "Files/PMSofaFile.h"
#include "Files/PMSoundFile.h"

namespace
{
/** What the header of a SOFA file or configuration says, as long as the file stays the same. */
struct ShapedFile
{
    // Together with size, the modification time decides whether a cached header still describes
    // the file on disk; either one changing makes shapedFile read the header again.
    juce::Time modified;
    juce::int64 size = -1;
    // False when the header could not be read; `problem` then holds the reason, and the entry is
    // cached like any other, so an unreadable file is not read again until it changes.
    bool readable = false;
    PM::MatrixData::Shape shape;
    // Stays 0 for configurations; the list's description shows the measurement count instead of
    // the shape only when this is above 0.
    int measurements = 0;  // SOFA files
    juce::String kind;     // "SOFA GeneralFIR-E", "configuration"
    juce::String problem;
};

/** Reading a SOFA header starts a process of its own and a configuration opens every sound file
    it names, so a folder's headers are read once and kept per path, modification time and size,
    for every window of the process (message thread only). */
const ShapedFile& shapedFile (const juce::File& file)
{
    // One cache shared by all calls in the process, keyed by full path.
    static std::map<juce::String, ShapedFile> known;
    const auto path = file.getFullPathName();
    const auto modified = file.getLastModificationTime();
    const auto size = file.getSize();
    // A hit needs the same path, modification time and size; otherwise the header is read again
    // and the entry replaced.
    if (auto it = known.find (path); it != known.end() && it->second.modified == modified && it->second.size == size)
        return it->second;
    // Once more than 4096 paths are known, the whole cache is dropped rather than trimmed, which
    // keeps its size bounded.
    if (known.size() > 4096)
        known.clear();
    ShapedFile s;
    s.modified = modified;
    s.size = size;
    // Any file that is not a SOFA file is read as a configuration, so callers are expected to pass
    // only files for which declaresShape holds.
    if (PM::MatrixReader::kindOf (path) == PM::MatrixReader::Kind::sofa)
    {
        PM::SofaFile::Info info;
        s.readable = PM::SofaFile::readInfo (file, info, s.problem);
        s.shape = info.shape;
        s.measurements = info.measurements;
        // The convention name follows the prefix, giving kinds such as "SOFA GeneralFIR-E" for the
        // list's first description line.
        s.kind = "SOFA " + info.convention;
    }
    else
    {
        s.readable = PM::ConvolverConfig::readShape (file, s.shape, s.problem);
        s.kind = "configuration";
    }
    // Stores the fresh entry under the path and returns a reference to the stored copy.
    return known[path] = s;
}

/** The positions of one measurement of a SOFA file, the last one asked for kept. */
juce::String positionsOf (const juce::File& file, int measurement)
{
    // A single-entry cache: repeated calls for the same file and measurement, as the selector
    // refreshes, skip the SOFA read.
    static juce::String lastKey, lastText;
    // The key joins path, modification time in milliseconds and measurement with "|", so a
    // rewritten file or another measurement misses the cache.
    const auto key = file.getFullPathName() + "|" + juce::String (file.getLastModificationTime().toMilliseconds()) + "|"
                     + juce::String (measurement);
    if (key == lastKey)
        return lastText;
    PM::SofaFile::Info info;
    juce::String error;
    juce::StringArray lines;
    // If the read fails, the result is an empty string, and that empty text is cached under the
    // key as well.
    if (PM::SofaFile::readInfo (file, info, error, measurement))
    {
        if (info.source.present)
            lines.add ("source " + info.source.describe());
        if (info.listener.present)
            lines.add ("listener " + info.listener.describe());
    }
    // The cache is updated in both cases, before returning.
    lastKey = key;
    lastText = lines.joinIntoString ("\n");
    return lastText;
}

bool isSofa (const juce::File& f)
{
    return PM::MatrixReader::kindOf (f.getFullPathName()) == PM::MatrixReader::Kind::sofa;
}
} // namespace

void PMAudioProcessorEditor::updateListBox (const juce::File& directory)
{
    // A change made through `properties` here persists in the plug-in's properties, not only in
    // this window.
    auto& properties = processor.properties;
    const auto m = properties.mode();
    // The description callback is installed only on the first call; later calls reuse it.
    if (fileList->describe == nullptr)
    {
        fileList->describe = [] (const juce::File& f)
        {
            juce::StringArray lines;
            // Sound files get no description lines, so the list shows them with nothing but their
            // name.
            if (! PM::MatrixReader::declaresShape (f.getFullPathName()))
                return lines;
            const auto& s = shapedFile (f);
            if (! s.readable)
                return lines;
            lines.add (s.kind);
            // SOFA files show their measurement count, configurations their inputs x outputs
            // shape.
            lines.add (s.measurements > 0 ? juce::String (s.measurements) + (s.measurements == 1 ? " measurement" : " measurements")
                                          : PM::MatrixReader::describeShape (s.shape.inputs, s.shape.outputs));
            lines.add ("samples: " + juce::String ((juce::int64) s.shape.length));
            // A sample rate of 0, as for a configuration of diracs only, is shown as "any".
            lines.add ("Fs: " + (s.shape.sampleRate > 0 ? juce::String ((int) s.shape.sampleRate) : juce::String ("any")));
            // Inputs x outputs in the Channels box.
            lines.add (juce::String (s.shape.inputs) + " x " + juce::String (s.shape.outputs));
            return lines;
        };
    }
    if (directory.exists())
    {
        // Only an existing directory is remembered as the processor's list directory.
        processor.listDirectory = directory;
        findAudioFilesInDirectory (directory.getFullPathName());
        const int fs = (int) processor.getSampleRate();
        const int outs = properties.outputs();
        std::vector<int> allowed;
        // The channel counts a sound file may have: mono needs 1, multi needs the output count,
        // and any other mode accepts either.
        if (m == PM::MatrixMode::mono)
            allowed = { 1 };
        else if (m == PM::MatrixMode::multi)
            allowed = { outs };
        else
            allowed = { outs, 1 };
        juce::String message;
        removeFilesWithoutTheseProperties (allowed, message);
        // An empty list after filtering gets a bubble, and, when the scan hid files, a status line
        // counting them by reason.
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
            // Example: 3 files with a wrong layout and 2 at a wrong rate give "No file listed: 5
            // hidden, 3 with another channel layout than ...; 2 at another rate than 48000 Hz".
            if (hiddenForLayout + hiddenForRate > 0)
            {
                juce::StringArray why;
                // In mono mode the text ends in "mono" with no "channel(s)", because the suffix
                // belongs to the non-mono branch of the choice.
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
        // Keeps the chooser's recent directories in the properties, so they appear again in later
        // sessions.
        properties.setDropDownList (dirChooser->getRecentlyUsedFilenames());
    }
    else
    {
        // A directory that no longer exists leaves the drop-down list, and the chooser goes back
        // to the last directory without sending a notification, so no new change callback starts.
        properties.removeFromDropDownList (directory.getFullPathName());
        dirChooser->setRecentlyUsedFilenames (properties.dropDownList());
        if (properties.lastDirectory().isNotEmpty())
            dirChooser->setCurrentFile (juce::File (properties.lastDirectory()), false, juce::dontSendNotification);
    }
    // Runs in both branches, so after a missing directory the list is refreshed as well.
    fileList->updateContent();
    // While a restored session's own file is missing, a file of that name here is not it.
    if (processor.missingMatrixName().isEmpty())
        fileList->selectFile (juce::File (properties.lastSelectedPath()));
    repaint();
}

// Fills fileList->files and scannedFormats, which removeFilesWithoutTheseProperties reads next; it
// is called just before that filtering.
bool PMAudioProcessorEditor::findAudioFilesInDirectory (const juce::String& path)
{
    const juce::File d (path);
    // Sound files in WAV, W64 or CAF format, plus the reader's own patterns for matrix files of
    // their own shape.
    const juce::WildcardFileFilter filter (juce::String ("*.wav;*.w64;*.caf;") + PM::MatrixReader::shapedPatterns, juce::String(),
                                           "matrix files");
    // For a path that is not a directory, the previous list and counters are kept unchanged.
    if (! d.isDirectory())
        return false;
    fileList->emptyList();
    scannedFormats.clear();
    // The hidden counters restart with each scan, and the filtering step adds to them.
    hiddenForLayout = hiddenForRate = 0;
    std::set<juce::String> listed;  // the duplicate check, without a linear search per file
    // Not recursive, files only; subdirectories are not listed.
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

// Besides answering, this records each file it could open in scannedFormats, which the rate
// filtering reads.
bool PMAudioProcessorEditor::audioFileChannelsMatchSetup (const juce::File& file)
{
    if (PM::MatrixReader::declaresShape (file.getFullPathName()))
    {
        // A matrix of its own shape: it must be the one the channel counts make.
        const auto& s = shapedFile (file);
        // The reason for an unreadable header goes only to the log; the file is not listed.
        if (! s.readable)
        {
            log ("Not listed: " + s.problem);
            return false;
        }
        // For a shaped file the output count stands in as its channel count, and the flag makes
        // the later channel check accept it at once.
        scannedFormats[file.getFullPathName()] = { s.shape.outputs, (int) s.shape.sampleRate, true };
        const int ins = processor.properties.inputs(), outs = processor.properties.outputs();
        const auto m = processor.properties.mode();
        // Mono mode never lists a shaped file; in other modes both its inputs and outputs must
        // equal the current setup.
        const bool fits = m != PM::MatrixMode::mono && s.shape.inputs == ins && s.shape.outputs == outs;
        if (! fits)
            log ("Wrong shape: current configuration requires " + PM::MatrixReader::describeShape (ins, outs)
                 + (m == PM::MatrixMode::mono ? " of mono files" : "") + " and file '" + file.getFullPathName()
                 + "' is a matrix of " + PM::MatrixReader::describeShape (s.shape.inputs, s.shape.outputs));
        return fits;
    }
    // Sound files are opened here only to read their channel count and rate.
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
        // Any other mode lists no sound file.
        default: return false;
    }
}

// Runs backwards over the rows so that removing one does not shift the rows still to be checked.
bool PMAudioProcessorEditor::removeFilesWithoutTheseProperties (const std::vector<int>& channelCounts, juce::String& message)
{
    const int fs = (int) processor.getSampleRate();
    const bool convert = processor.properties.resampleMatrices();
    auto& files = fileList->files;
    for (int row = files.size() - 1; row >= 0; --row)
    {
        // Copies the file, because removing the row can delete the object the list holds.
        const auto file = *files.getUnchecked (row);
        ScannedFormat format;
        if (auto known = scannedFormats.find (file.getFullPathName()); known != scannedFormats.end())
        {
            format = known->second;
        }
        else
        {
            // A file the scan did not record is opened again; if it still cannot be opened it
            // stays listed.
            PM::SoundFile sound (file, SFM_READ);
            if (sound.getFP() == nullptr)
                continue;
            format = { sound.info.channels, sound.info.samplerate };
        }
        // A configuration of diracs alone plays at any rate.
        if (format.declaresShape && format.sampleRate == 0)
            continue;
        bool matched = false;
        for (int count : channelCounts)
        {
            // A shaped file matches the first allowed count, since its shape was checked during
            // the scan.
            if (format.channels != count && ! format.declaresShape)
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
        // No allowed count matched: the file is removed and counted as a layout miss.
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
    // The formats are not kept past this filtering; the next scan gathers them again.
    scannedFormats.clear();
    return ! files.isEmpty();
}

void PMAudioProcessorEditor::loadFilter (const juce::File& file, int measurement)
{
    auto& properties = processor.properties;
    // The reloader is stopped before a new load, and its status line entry is popped.
    if (autoreloadButton->getToggleState())
    {
        processor.stopReloader();
        popStatusLabel();
    }
    const auto m = properties.mode();
    // In mono mode no whole-matrix file is loaded, but the reloader has already been stopped.
    if (m == PM::MatrixMode::mono)
        return;

    irSizeText->setEnabled (true);
    modeSelector->setEnabled (true);
    matrixView->reset();
    spectrumView->shownWaveForm = nullptr;

    // A result above 0 is the loaded filter's id; anything else means the load failed.
    const int r = processor.loadAndParseAudioFile (file.getFullPathName(), measurement);
    if (r > 0)
    {
        // The view and the flag both take the new id; the timer's update then redraws from it.
        matrixView->filterId = r;
        // The path is remembered under the current mode, so each mode keeps its own last
        // selection.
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

// With clear set, the four boxes show "0" and the label a single space.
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
    // Fewer than five description lines, as a sound file without a description would give, leave
    // the boxes as they were.
    if (info.size() < 5)
        return;
    // A file at another rate than the host's says what it is converted to (its own rate is in
    // the Fs box); its format then moves to the tooltip.
    const int rate = info[3].fromLastOccurrenceOf (":", false, false).trim().getIntValue();
    const int host = (int) processor.getSampleRate();
    const bool converts = rate > 0 && host > 0 && rate != host && processor.properties.resampleMatrices();
    juce::File selected;
    fileList->selectedFile (selected);
    const auto& origin = processor.matrixOrigin();
    if (PM::MatrixReader::declaresShape (selected.getFullPathName()))
    {
        // The format as the reader describes the playing file ("SOFA GeneralFIR-E, measurement
        // 3 of 12", "configuration, 10 reads"); before it plays, what its header says.
        const bool playing = origin.path == selected.getFullPathName() && origin.description.isNotEmpty();
        // The playing file's description is split at the first ", ": "SOFA GeneralFIR-E,
        // measurement 3 of 12" gives the head "SOFA GeneralFIR-E" and the rest "measurement 3 of
        // 12".
        const auto head = playing ? origin.description.upToFirstOccurrenceOf (", ", false, false) : info[0];
        const auto rest = playing ? origin.description.fromFirstOccurrenceOf (", ", false, false) : info[1];
        fileInfoLabel->setText (head + "\n" + (converts ? "converted to " + juce::String (host) + " Hz" : rest),
                                juce::dontSendNotification);
        fileInfoLabel->setTooltip ((playing ? origin.description : info[0] + ", " + info[1])
                                   + (converts ? ", " + juce::String (rate) + " Hz" : juce::String()));
        fileChannelsLabel->setTooltip ("inputs x outputs");
    }
    else
    {
        // For a sound file that gets converted, the label shows only the target rate, and its two
        // format lines move to the tooltip.
        fileInfoLabel->setText (converts ? "converted to\n" + juce::String (host) + " Hz" : info[0] + "\n" + info[1],
                                juce::dontSendNotification);
        fileInfoLabel->setTooltip (converts ? info[0] + ", " + info[1] + ", " + juce::String (rate) + " Hz" : juce::String());
        fileChannelsLabel->setTooltip (juce::String());
    }
    fileSizeText->setText (info[2].fromLastOccurrenceOf (":", false, false), juce::dontSendNotification);
    fileFsText->setText (info[3].fromLastOccurrenceOf (":", false, false), juce::dontSendNotification);
    // Keeps the text before the first "c": "2 channels" becomes "2 ", while "2 x 3", having no
    // "c", stays whole.
    fileChannelsText->setText (info[4].upToFirstOccurrenceOf ("c", false, false), juce::dontSendNotification);
}

// The packer of the Pack dialog packs this window's processor.

void PMAudioProcessorEditor::updateMeasurementSelector()
{
    juce::File file;
    // The selector can appear only outside mono mode, with a file selected, and only when that
    // file is a SOFA file.
    const bool sofa = processor.properties.mode() != PM::MatrixMode::mono && fileList->selectedFile (file) && isSofa (file);
    const ShapedFile* s = sofa ? &shapedFile (file) : nullptr;
    const int count = s != nullptr && s->readable ? s->measurements : 0;
    // A SOFA file with one measurement, or one whose header could not be read, hides the selector.
    const bool show = count > 1;
    // Visibility and the layout change only on a real change, so repeated calls do not call
    // resized again.
    if (show != measurementCombo->isVisible())
    {
        for (auto* c : { static_cast<juce::Component*> (measurementLabel.get()), static_cast<juce::Component*> (measurementCombo.get()),
                         static_cast<juce::Component*> (positionLabel.get()) })
            c->setVisible (show);
        resized();  // the directory chooser makes room for it, or takes its room back
    }
    if (! show)
    {
        // The remembered file is dropped when hidden, so showing the selector again rebuilds its
        // items.
        measurementFile.clear();
        measurementCount = 0;
        return;
    }
    // The items are rebuilt only for another file or count; otherwise only the selection is
    // refreshed.
    if (measurementFile != file.getFullPathName() || measurementCount != count)
    {
        measurementFile = file.getFullPathName();
        measurementCount = count;
        measurementCombo->clear (juce::dontSendNotification);
        // A menu of every measurement while it stays a menu; beyond, the number is typed.
        if (count <= maxListedMeasurements)
            for (int k = 1; k <= count; ++k)
                measurementCombo->addItem (juce::String (k) + " of " + juce::String (count), k);
    }
    const auto& origin = processor.matrixOrigin();
    // Shows the playing measurement when the playing file is this one; otherwise measurement 1.
    const int k = origin.path == measurementFile ? origin.measurement : 1;
    if (count <= maxListedMeasurements)
        measurementCombo->setSelectedId (k, juce::dontSendNotification);
    else
        measurementCombo->setText (juce::String (k) + " of " + juce::String (count), juce::dontSendNotification);
    const auto positions = positionsOf (file, k);
    positionLabel->setText (positions, juce::dontSendNotification);
    positionLabel->setTooltip (positions);
}

void PMAudioProcessorEditor::measurementChosen()
{
    juce::File file;
    // Ignored unless the selector still belongs to the selected file and lists at least two
    // measurements.
    if (! fileList->selectedFile (file) || file.getFullPathName() != measurementFile || measurementCount < 2)
        return;
    int k = measurementCombo->getSelectedId();
    // Id 0 means typed text that matches no item; its leading number is parsed, so "7 of 5000"
    // gives 7.
    if (k == 0)
        k = measurementCombo->getText().upToFirstOccurrenceOf (" ", false, false).trim().getIntValue();
    const auto& origin = processor.matrixOrigin();
    // 0 when another file is playing, so any valid measurement of this file then loads.
    const int playing = origin.path == measurementFile ? origin.measurement : 0;
    if (k < 1 || k > measurementCount)
    {
        pushOnStatusLabel ("No measurement " + measurementCombo->getText().trim() + ": the file has 1 to "
                           + juce::String (measurementCount) + ".");
        // After a bad number the selector goes back to the playing measurement.
        updateMeasurementSelector();
        return;
    }
    // Choosing the measurement already playing does not load the file again.
    if (k != playing)
    {
        loadFilter (file, k);
        updateFileInfo (false);
    }
    // Refreshes the selection and the positions for the measurement now playing.
    updateMeasurementSelector();
}
