// The processor's whole-file matrix and where it comes from: files read at the host's rate, the
// identity that lets a saved session find its file again after a move (by name and content,
// never by name alone), and the copy of the matrix a session may keep of its own. Message thread.

#include "PMProcessor.h"

#include "Dsp/PMLogLine.h"
#include "Files/PMEmbeddedMatrix.h"
#include "Files/PMResampler.h"

namespace
{
juce::String hertz (double rate)
{
    return PM::MatrixReader::hertz (rate);
}

/** A session's kept matrix decodes up to this size, whatever limit it was saved under. */
constexpr std::size_t largestKeptMatrix = (std::size_t) 1024 << 20;
} // namespace

// Builds reader options from the current properties, with the host rate as target; the convolver's
// rate policy sees the filled options last, so whatever it changes overrides the values taken from
// properties.
PM::MatrixReader::Options PMAudioProcessor::readOptions() const
{
    PM::MatrixReader::Options options;
    // As the engine reads it: the Multi layout in Multi mode, the diagonal otherwise.
    options.layout = properties.mode() == PM::MatrixMode::multi ? PM::MatrixReader::Layout::multi
                                                                 : PM::MatrixReader::Layout::oneToOne;
    options.inputs = properties.inputs();
    options.outputs = properties.outputs();
    options.targetRate = properties.sampleRate();
    options.measurement = properties.matrixMeasurement();
    convolver.applyRatePolicy (options);
    return options;
}

// Unlike log, also keeps the line as the latest news, raises newsCount and flags the editor's file
// info, so the count changes even when the same text is told twice.
void PMAudioProcessor::tell (const juce::String& line)
{
    log (line);
    news = line;
    ++newsCount;
    editorFlags.updateFileInfo = true;
}

// Records where a freshly loaded file came from in origin, takes its identity for the current mode
// and, when embedding is on, re-encodes the kept matrix from it.
void PMAudioProcessor::matrixFileLoaded (const juce::String& path, int filterId, int measurement)
{
    juce::String why;
    origin = {};
    origin.path = path;
    origin.playRate = properties.sampleRate();
    origin.measurement = measurement;
    // Only SOFA files keep their measurement index; every other kind stores 1.
    properties.setMatrixMeasurement (PM::MatrixReader::kindOf (path) == PM::MatrixReader::Kind::sofa ? measurement : 1);
    // Details are copied only when the filter with this id exists and was read from this same
    // path; otherwise fileRate, description and sources keep origin's defaults.
    if (const auto* loaded = convolver.filterWithID (filterId); loaded != nullptr && loaded->filePath() == path)
    {
        const auto& details = loaded->fileDetails();
        origin.fileRate = details.fileRate;
        origin.description = details.description;
        origin.sources = details.sources;
        for (const auto& note : details.notes)
            log (juce::File (path).getFileName() + ": " + note);
    }
    editorFlags.updateFileInfo = true;
    const auto name = juce::File (path).getFileName();
    if (origin.converted())
        tell ("Matrix file " + name + " is sampled at " + hertz (origin.fileRate) + ": converted to "
              + hertz (origin.playRate) + ".");
    // A loaded file ends any missing state, so relinkMatrix then answers that nothing is missing.
    missingName.clear();

    PM::FileIdentity id;
    // A failed identity is only logged; the load itself stands.
    if (PM::FileIdentity::compute (juce::File (path), id, why))
        properties.setMatrixFileIdentity (properties.mode(), id);
    else
        log ("The identity of " + path + " cannot be taken: " + why);

    // Cleared before encoding, so a failed encode leaves no bytes of the previous file to be
    // saved.
    sessionMatrix.reset();
    if (properties.embedMatrix())
        encodeSessionMatrix (path);
}

bool PMAudioProcessor::encodeSessionMatrix (const juce::String& path)
{
    // The samples as the file holds them, at its own rate: a restore converts them to its host's.
    auto options = readOptions();
    options.targetRate = 0.0;
    PM::MatrixData matrix;
    PM::FileIdentity id;
    juce::String why;
    // The identity stored for the current mode is encoded along with the samples; its return value
    // is not checked, so id stays default when none is stored.
    properties.matrixFileIdentity (properties.mode(), id);
    PM::EmbeddedMatrix codec;
    // The limit is in megabytes, shifted to bytes: 32 becomes 33554432.
    codec.maxEncodedBytes = (std::size_t) properties.embedMatrixLimitMB() << 20;
    juce::MemoryBlock encoded;
    // Reading and encoding can both run out of memory; either way the session keeps only the path
    // and identity.
    try
    {
        if (! PM::MatrixReader::read (path, options, matrix, why) || ! codec.encode (matrix, id, encoded, why))
        {
            tell ("The matrix is not kept in the session: " + why + " The session keeps the file's path and identity.");
            return false;
        }
    }
    catch (const std::bad_alloc&)
    {
        tell ("The matrix is not kept in the session: not enough memory to encode it.");
        return false;
    }
    // Only a complete encode replaces the kept matrix.
    sessionMatrix = std::move (encoded);
    log ("The matrix is kept in the session (" + juce::String ((juce::int64) sessionMatrix.getSize()) + " bytes).");
    return true;
}

void PMAudioProcessor::setResampleMatrices (bool on)
{
    properties.setResampleMatrices (on);
    // resampleSwitchText is the same text loadMatrixData puts in a refusal, so the message names
    // the switch that controls it.
    convolver.setRateConversion (on, resampleSwitchText);
    log (on ? "Matrix files at another rate are converted to the host's rate."
            : "Matrix files at another rate than the host's are refused.");
}

void PMAudioProcessor::setEmbedMatrix (bool on)
{
    properties.setEmbedMatrix (on);
    if (! on)
    {
        sessionMatrix.reset();
        log ("The matrix is no longer kept in the session.");
        return;
    }
    // Encodes only when nothing is kept yet, the playing matrix did not come from the session, and
    // its file still exists to be read.
    if (sessionMatrix.isEmpty() && ! origin.fromSession && juce::File (origin.path).existsAsFile())
        encodeSessionMatrix (origin.path);
}

// ---------------------------------------------------------------------------------------------
int PMAudioProcessor::loadMatrixData (PM::MatrixData data, const juce::String& source, juce::String& why)
{
    const double host = properties.sampleRate();
    // Exact comparison: a 44100 Hz matrix under a 48000 Hz host is converted, or refused when
    // resampling is off.
    if (host > 0.0 && data.shape.sampleRate != host)
    {
        if (! properties.resampleMatrices())
        {
            why = "it is sampled at " + hertz (data.shape.sampleRate) + " and the host runs at " + hertz (host) + ": "
                  + resampleSwitchText + ".";
            return 0;
        }
        // The memory check covers the converted matrix before it is made.
        PM::MatrixData::Shape converted;
        // The channel-pair count is multiplied in 64 bits; up to 64 × 64 pairs are possible.
        if (! PM::Resampler::convertedShape (data.shape, host, converted, why)
            || ! convolver.matrixFitsInMemory ((std::uint64_t) properties.inputs() * (std::uint64_t) properties.outputs(),
                                               converted.length, (std::uint64_t) data.samples.size() * 8, why))
            return 0;
        try
        {
            // Converts in place: data is both source and result.
            if (! PM::Resampler::convert (data, host, data, why))
                return 0;
        }
        catch (const std::bad_alloc&)
        {
            why = "not enough memory to convert it.";
            return 0;
        }
    }
    const int r = convolver.setFilterMatrix (data, source);
    if (r == 0)
        why = "the engine cannot take it (see the log).";
    else if (r < 0)
        why = "a matrix change is in progress.";
    return r;
}

// Decodes restoredSessionMatrix under the largest allowed limit, requires the session's channel
// counts, and loads it through loadMatrixData so it is converted to the host rate.
bool PMAudioProcessor::loadSessionMatrix (juce::String& why)
{
    PM::EmbeddedMatrix codec;
    codec.maxEncodedBytes = largestKeptMatrix;
    PM::MatrixData matrix;
    PM::FileIdentity from;
    try
    {
        if (! codec.decode (restoredSessionMatrix.getData(), restoredSessionMatrix.getSize(), matrix, from, why))
            return false;
    }
    catch (const std::bad_alloc&)
    {
        why = "not enough memory to decode it.";
        return false;
    }
    // Its channel counts are the session's: anything else was not saved by this session.
    if (matrix.shape.inputs != properties.inputs() || matrix.shape.outputs != properties.outputs())
    {
        why = "it has " + juce::String (matrix.shape.inputs) + " input(s) and " + juce::String (matrix.shape.outputs)
              + " output(s), and the session " + juce::String (properties.inputs()) + " and "
              + juce::String (properties.outputs()) + ".";
        return false;
    }
    const auto path = properties.lastSelectedPath();
    // Only an absolute last path becomes the source; a relative one leaves it empty.
    const auto source = juce::File::isAbsolutePath (path) ? path : juce::String();
    // Read before the matrix is moved into loadMatrixData.
    const double fileRate = matrix.shape.sampleRate;
    const int r = loadMatrixData (std::move (matrix), source, why);
    if (r <= 0)
        return false;
    origin = {};
    origin.path = source;
    origin.fileRate = fileRate;
    // With no host rate yet, the matrix plays at its own rate.
    origin.playRate = properties.sampleRate() > 0 ? properties.sampleRate() : fileRate;
    origin.fromSession = true;
    missingName.clear();
    // Copied, because callers reset restoredSessionMatrix afterwards.
    sessionMatrix = restoredSessionMatrix;  // kept for the next save
    if (from.isValid())
        properties.setMatrixFileIdentity (properties.mode(), from);
    tell ("Matrix " + (from.isValid() ? from.name + " " : juce::String()) + "restored from the session"
          + (origin.converted() ? ", converted from " + hertz (origin.fileRate) + " to " + hertz (origin.playRate) : juce::String())
          + ".");
    editorFlags.needsGuiUpdate = r;
    return true;
}

// Tries in order: the matrix kept in the session, the last path if its identity matches, a search
// of nearby folders for the same identity; failing all of them, silence.
void PMAudioProcessor::restoreMatrix()
{
    const auto path = properties.lastSelectedPath();
    if (! restoredSessionMatrix.isEmpty())
    {
        juce::String why;
        const bool restored = loadSessionMatrix (why);
        restoredSessionMatrix.reset();
        if (restored)
            return;
        tell ("The matrix kept in the session cannot be used: " + why
              + (path.isNotEmpty() ? " Looking for its file instead." : juce::String()));
        // A failed kept matrix with no path to fall back on plays silence, not whatever was loaded
        // before.
        if (path.isEmpty())
        {
            playSilence();
            return;
        }
    }
    if (path.isEmpty())
        return;

    PM::FileIdentity id;
    const juce::File file (path);
    // No identity for this mode, or one naming another file: the path is loaded as it is.
    if (! properties.matrixFileIdentity (properties.mode(), id) || id.name != file.getFileName())
    {
        // A state saved before files were identified: its path is all there is.
        editorFlags.needsGuiUpdate = loadAndParseAudioFile (path);
        return;
    }
    if (file.existsAsFile())
    {
        PM::FileIdentity there;
        juce::String why;
        if (PM::FileIdentity::compute (file, there, why) && there == id)
        {
            editorFlags.needsGuiUpdate = loadAndParseAudioFile (path);
            return;
        }
        // why stays empty when the identity was taken but does not match, hence the default text.
        log (path + " is not the matrix file this session used: "
             + (why.isNotEmpty() ? why : juce::String ("its content differs.")));
    }
    juce::StringArray reasons;
    const auto found = PM::FileIdentity::find (id, relinkDirectories (path), &reasons);
    if (found != juce::File())
    {
        tell ("Matrix file " + id.name + " found in " + found.getParentDirectory().getFullPathName() + " (the session had it in "
              + file.getParentDirectory().getFullPathName() + ").");
        loadFoundFile (found.getFullPathName());
        return;
    }
    for (const auto& r : reasons)
        log (r);
    // Never another matrix: silence until the file is found.
    playSilence();
    missingIdentity = id;
    missingName = id.name;
    missingLastPath = path;
    tell ("Matrix file not found: " + id.name);
}

// Passes the stored measurement so a SOFA file found again plays the same measurement; the GUI
// flag is set only on success.
int PMAudioProcessor::loadFoundFile (const juce::String& path)
{
    // The same matrix found again (elsewhere, or for another rate): its measurement too.
    const int r = loadAndParseAudioFile (path, properties.matrixMeasurement());
    if (r > 0)
        editorFlags.needsGuiUpdate = r;
    return r;
}

// Loads a one-sample matrix at the session's channel counts and host rate, and clears origin
// whatever the convolver answers, so followHostRate then has nothing to follow.
void PMAudioProcessor::playSilence()
{
    PM::MatrixData silence;
    silence.shape.inputs = properties.inputs();
    silence.shape.outputs = properties.outputs();
    silence.shape.length = 1;
    silence.shape.sampleRate = properties.sampleRate();
    silence.allocate();
    const int r = convolver.setFilterMatrix (silence, juce::String());
    origin = {};
    if (r > 0)
        editorFlags.needsGuiUpdate = r;
}

// Lists existing folders, without duplicates, where a moved file may be: its last folder first,
// then under each base. For /a/b/room/irs/x.wav the tail is b, room, irs, giving base/b/room/irs,
// base/room/irs, base/irs, then base itself.
juce::Array<juce::File> PMAudioProcessor::relinkDirectories (const juce::String& lastPath) const
{
    juce::Array<juce::File> directories;
    auto add = [&directories] (const juce::File& d)
    {
        if (d.isDirectory() && ! directories.contains (d))
            directories.add (d);
    };
    if (! juce::File::isAbsolutePath (lastPath))
        return directories;
    const juce::File was = juce::File (lastPath).getParentDirectory();
    add (was);
    // The folder may have moved with its parents: its last names (room/irs, irs) under each
    // folder the user keeps matrices in (the recent directories, the list's directory).
    juce::StringArray tail;
    // Stops at the root, whose parent is itself, or after three names.
    for (auto d = was; d.getParentDirectory() != d && tail.size() < 3; d = d.getParentDirectory())
        tail.insert (0, d.getFileName());
    juce::Array<juce::File> bases;
    for (const auto& recent : properties.dropDownList())
        if (juce::File::isAbsolutePath (recent))
            bases.add (juce::File (recent));
    if (listDirectory != juce::File())
        bases.add (listDirectory);
    for (const auto& base : bases)
    {
        for (int k = 0; k < tail.size(); ++k)
        {
            juce::StringArray part (tail);
            part.removeRange (0, k);
            add (base.getChildFile (part.joinIntoString ("/")));
        }
        add (base);
    }
    return directories;
}

// Searches only the given folder for the identity restoreMatrix recorded; missingName is cleared
// once the file is found, before the load whose result is returned.
bool PMAudioProcessor::relinkMatrix (const juce::File& directory, juce::String& why)
{
    if (missingName.isEmpty())
    {
        why = "No matrix file is missing.";
        return false;
    }
    juce::StringArray reasons;
    const auto found = PM::FileIdentity::find (missingIdentity, { directory }, &reasons);
    if (found == juce::File())
    {
        why = reasons.isEmpty() ? missingName + " is not in " + directory.getFullPathName() + "."
                                : reasons.joinIntoString (" ");
        log ("Matrix file not found: " + why);
        return false;
    }
    tell ("Matrix file " + missingName + " found in " + directory.getFullPathName() + ".");
    missingName.clear();
    return loadFoundFile (found.getFullPathName()) > 0;
}

// Keeps the playing matrix at the host's rate after that rate changes: nothing to do when nothing
// was loaded or the rate already matches; otherwise re-decode the kept bytes, re-read the file, or
// leave the matrix as it is.
void PMAudioProcessor::followHostRate()
{
    const double host = properties.sampleRate();
    if (origin.path.isEmpty() && ! origin.fromSession)
        return;
    // A zero playRate with a file already at the host rate only needs the rate recorded.
    if (origin.playRate == host || (origin.playRate == 0.0 && origin.fileRate == host))
    {
        origin.playRate = host;
        return;
    }
    if (origin.fromSession && ! sessionMatrix.isEmpty())
    {
        // The bytes kept for saving are decoded again at the new host rate through the same path
        // as a restore.
        restoredSessionMatrix = sessionMatrix;
        juce::String why;
        if (! loadSessionMatrix (why))
            tell ("The host now runs at " + hertz (host) + " and the matrix kept in the session cannot follow: " + why);
        restoredSessionMatrix.reset();
        return;
    }
    if (juce::File (origin.path).existsAsFile())
    {
        log ("The host now runs at " + hertz (host) + ": the matrix is read again from " + origin.path + ".");
        // A 44100 Hz file converted for a 48000 Hz host is read again here when the host moves
        // back to 44100, then without conversion.
        loadFoundFile (origin.path);
        return;
    }
    tell ("The host now runs at " + hertz (host) + " and the matrix file " + origin.path
          + " is gone: the playing matrix stays as it was (" + hertz (origin.playRate > 0 ? origin.playRate : origin.fileRate) + ").");
}
