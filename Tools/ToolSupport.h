#pragma once

// What the command-line tools share: argument parsing, synthetic room-like impulse responses,
// a logger that keeps the engine's messages for error reports, a progress bar, interrupt
// handling, output formats and file output that never leaves a partial file behind.

#include "Engine/PMConvolver.h"
#include "Files/PMSoundFile.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <map>
#include <string>
#include <vector>

namespace PMTools
{
/** --name value, --name=value and --flag arguments (-h is --help); anything else is an error. */
class Arguments
{
public:
    /** valueOptions take a value, flagOptions do not. Returns false with error set. */
    bool parse (int argc, char** argv, const std::vector<std::string>& valueOptions,
                const std::vector<std::string>& flagOptions, std::string& error);
    bool has (const std::string& name) const { return values.count (name) > 0; }
    /** The option's last value (an option given twice takes the later one). */
    std::string get (const std::string& name, const std::string& fallback = {}) const;
    /** Every value of an option that may be repeated, in order. */
    std::vector<std::string> getAll (const std::string& name) const;
    /** The option's value as an int in [lo, hi]; false with error set when it is not one. */
    bool getInt (const std::string& name, int lo, int hi, int& out, std::string& error) const;
    /** The option's value as a number of dB in [lo, hi]; false with error set when it is not one. */
    bool getDecibels (const std::string& name, double lo, double hi, double& out, std::string& error) const;

private:
    std::map<std::string, std::vector<std::string>> values;
};

/** An exponentially decaying noise tail after a direct sound and a few early reflections:
    enough like a room to hear, and reproducible from the seed. */
std::vector<float> roomImpulse (size_t length, int sampleRate, unsigned seed, double rt60Seconds, double delaySeconds);

/** Keeps the engine's log lines so that a tool can print why something failed. */
class KeepingLogger : public juce::Logger
{
public:
    void logMessage (const juce::String& message) override;
    juce::String last() const;
    juce::StringArray lines() const;

private:
    mutable std::mutex mutex;
    juce::StringArray kept;
};

/** A progress bar on stderr, shown only once the job has taken more than a second, and only
    when enabled (by the tools: stderr is a terminal and --quiet was not given). */
class ProgressBar
{
public:
    explicit ProgressBar (bool enabled) : enabled (enabled) {}
    void update (double fraction);
    void finish();

private:
    bool enabled;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDraw {};
    bool shown = false;
};

bool stderrIsTerminal();

/** CPU seconds (user + system) of all the process's threads so far. */
double processCpuSeconds();
/** Starts a new measure of the peak resident memory; false where the system keeps only the
    process's lifetime peak (then peakMemoryBytes reports that). */
bool resetPeakMemory();
/** The largest resident memory of the process since the last reset, in bytes. */
std::int64_t peakMemoryBytes();

/** Ctrl-C, SIGTERM and SIGHUP only raise a flag that long loops poll, so that a tool can clean
    up; SIGXFSZ is ignored, so a file-size limit becomes a write error with its own message. */
void catchInterrupts();
bool interrupted();

/** True when both paths name one existing file, however spelt (links, relative paths). */
bool sameFile (const juce::File& a, const juce::File& b);

/** The FFT size pelmark-render uses when none is given: offline the latency is removed anyway,
    so the size that renders the matrix fastest. Decided from the matrix alone (never by
    timing), so that renders are reproducible. */
int defaultRenderFftSize (std::int64_t irLength, int block);

/** How a matrix file is read for a number of inputs: one-to-one or Multi layout, outputs (0
    on entry: the file's channel count, or the inputs for a single-channel one-to-one file) and
    the length of each response. Checks the counts against the file and the layout; false with
    error set (a message for the user that names the option to change). */
struct MatrixShape
{
    int inputs = 0;
    int outputs = 0;
    std::int64_t irLength = 0;
    /** A one-to-one file of one channel holding the diagonal's responses back to back. */
    bool singleChannelDiagonal = false;
};
bool decideMatrixShape (const SF_INFO& matrix, bool oneToOne, int inputs, int outputs, MatrixShape& shape,
                        std::string& error);

/** The libsndfile sample format for --depth 16, 24 or float; 0 for anything else. */
int sampleFormatForDepth (const std::string& depth);

/** Sound-file format for an output. */
struct OutputFormat
{
    int format = 0;         // libsndfile major type | sample format
    bool integer = false;   // integer samples: values beyond full scale clip
    juce::String description;
};

/** The format of an output: container by name (wav, rf64, w64, caf, aiff, flac) or, when
    container is empty, by the file name's extension; depth "16", "24" or "float" (empty: float,
    24 for FLAC, which holds no float). A WAV whose data would pass 4 GiB becomes RF64, and a
    container that cannot hold the data is refused. False with error set. */
bool chooseOutputFormat (const juce::String& fileName, const std::string& container, const std::string& depth,
                         int channels, std::int64_t frames, OutputFormat& out, std::string& error);

/** A sound file written under a temporary name beside its destination and renamed over it
    only by commit(), once complete: a render that fails or is interrupted leaves no partial
    file under the destination's name (and an older file there untouched). */
class AtomicSoundFile
{
public:
    PM::SoundFile file;

    ~AtomicSoundFile() { discard(); }
    /** Opens the temporary file for writing with file.info's rate, channels and format. */
    bool open (const juce::File& destination, juce::String& error);
    /** The library's or the system's message for the last failed write. */
    juce::String writeError() const;
    /** Closes the file (completing its header) and renames it over the destination. */
    bool commit (juce::String& error);
    /** Closes and deletes the temporary file (nothing when committed). */
    void discard();
    juce::File temporary() const { return temp; }

private:
    juce::File target, temp;
};

/** Writes equally long channels as a 32-bit float WAV (WAVEX above two channels). */
bool writeFloatWav (const juce::String& path, const std::vector<std::vector<float>>& channels, int sampleRate,
                    juce::String& error);

/** A path given on the command line, relative to the working directory. */
juce::File fileArgument (const std::string& path);
} // namespace PMTools
