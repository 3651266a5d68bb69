/*
 * Helpers shared by the command-line tools. Arguments::parse fills a map from option name to every
 * value given, and the get, getAll, getInt and getDecibels accessors only read that map, so they
 * need parse to have run first. The checks (decideMatrixShape, chooseOutputFormat and the argument
 * readers) return false and fill a one-line message for the user instead of throwing. A signal
 * handler only raises a flag that interrupted() reads; the progress bar, CPU time and peak memory
 * come from steady_clock, getrusage and Linux's /proc. AtomicSoundFile needs open before any
 * write, then commit or discard, which the destructor also calls.
 */
#include "ToolSupport.h"

#include "Files/PMSoundFile.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

namespace PMTools
{
// Parsing stops at the first bad argument, and the values stored before it stay in the map. Each
// name collects its values in order, so a repeated option appends rather than replaces:
// "--block=512" stores "512" under "block", and "--block 512" does the same by taking the next
// argument.
bool Arguments::parse (int argc, char** argv, const std::vector<std::string>& valueOptions,
                       const std::vector<std::string>& flagOptions, std::string& error)
{
    auto isIn = [] (const std::vector<std::string>& list, const std::string& s)
    { return std::find (list.begin(), list.end(), s) != list.end(); };
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "-h" && isIn (flagOptions, "help"))
        {
            values["help"].push_back ("1");
            continue;
        }
        // The prefix test with rfind at position 0 rejects bare words such as "in.wav" and
        // single-dash options other than -h.
        if (a.rfind ("--", 0) != 0)
        {
            error = "unexpected argument '" + a + "'";
            return false;
        }
        const auto equals = a.find ('=');
        // The name is the text between "--" and "=", or everything after "--". For "--depth=24",
        // '=' sits at index 7, so substr (2, 5) gives "depth".
        const std::string name = a.substr (2, equals == std::string::npos ? std::string::npos : equals - 2);
        // A flag stores "1" only so that has() becomes true; "--flag=value" is refused in the next
        // branch.
        if (isIn (flagOptions, name) && equals == std::string::npos)
        {
            values[name].push_back ("1");
        }
        else if (isIn (flagOptions, name))
        {
            error = "option --" + name + " takes no value";
            return false;
        }
        else if (isIn (valueOptions, name))
        {
            // "--name=" stores an empty value, which getInt and getDecibels then reject.
            if (equals != std::string::npos)
            {
                values[name].push_back (a.substr (equals + 1));
            }
            else if (i + 1 >= argc)
            {
                error = "option --" + name + " needs a value";
                return false;
            }
            else
            {
                // The separate form takes the next argument whatever it looks like, even if it
                // starts with "--".
                values[name].push_back (argv[++i]);
            }
        }
        else
        {
            error = "unknown option --" + name;
            return false;
        }
    }
    return true;
}

std::string Arguments::get (const std::string& name, const std::string& fallback) const
{
    const auto it = values.find (name);
    // A map entry is only created by a push_back, so back() always finds a value.
    return it != values.end() ? it->second.back() : fallback;
}

std::vector<std::string> Arguments::getAll (const std::string& name) const
{
    const auto it = values.find (name);
    return it != values.end() ? it->second : std::vector<std::string>();
}

bool Arguments::getInt (const std::string& name, int lo, int hi, int& out, std::string& error) const
{
    // An absent option succeeds and leaves out untouched, so the caller's default stands.
    if (! has (name))
        return true;
    const std::string text = get (name);
    char* end = nullptr;
    const long v = std::strtol (text.c_str(), &end, 10);
    // Trailing text stops strtol early, so "12k" leaves end on 'k' and is refused. The range test
    // is done on the long before narrowing, so the cast below cannot overflow.
    if (text.empty() || end == nullptr || *end != 0 || v < lo || v > hi)
    {
        error = "--" + name + " must be a whole number from " + std::to_string (lo) + " to " + std::to_string (hi)
                + ", not '" + text + "'";
        return false;
    }
    out = (int) v;
    return true;
}

bool Arguments::getDecibels (const std::string& name, double lo, double hi, double& out, std::string& error) const
{
    if (! has (name))
        return true;
    const std::string text = get (name);
    char* end = nullptr;
    const double v = std::strtod (text.c_str(), &end);
    // isfinite turns away "inf" and "nan", which strtod would accept; "-6dB" fails on its trailing
    // text.
    if (text.empty() || end == nullptr || *end != 0 || ! std::isfinite (v) || v < lo || v > hi)
    {
        error = "--" + name + " must be a number of dB from " + juce::String (lo).toStdString() + " to "
                + juce::String (hi).toStdString() + ", not '" + text + "'";
        return false;
    }
    out = v;
    return true;
}

// Every sample comes from one mt19937 seeded with seed, so the same arguments give the same
// response. The order of the random draws is part of the result: adding or moving a draw changes
// every sample after it.
std::vector<float> roomImpulse (size_t length, int sampleRate, unsigned seed, double rt60Seconds, double delaySeconds)
{
    std::vector<float> ir (length, 0.0f);
    if (length == 0)
        return ir;
    std::mt19937 rng (seed);
    std::normal_distribution<float> noise (0.0f, 1.0f);
    std::uniform_real_distribution<double> uniform (0.0, 1.0);
    // The clamp keeps the direct sound inside the buffer when the delay runs past its end. At
    // 48000 Hz, a delay of 0.01 s puts it at sample 480.
    const auto delay = std::min (length - 1, (size_t) (delaySeconds * sampleRate));
    ir[delay] = 0.8f;
    // Early reflections: a handful of sparse taps within 40 ms after the direct sound.
    for (int k = 0; k < 8; ++k)
    {
        // Taps may land on the same sample or past the end; those past the end are skipped. Their
        // size falls from 0.4 for k = 0 to 0.4 × 0.3 = 0.12 for k = 7, with a random sign.
        const auto t = delay + (size_t) (uniform (rng) * 0.04 * sampleRate);
        if (t < length)
            ir[t] += (float) ((uniform (rng) < 0.5 ? -1.0 : 1.0) * 0.4 * (1.0 - k / 10.0));
    }
    // Late reverberation: noise decaying by 60 dB over rt60.
    const double decayPerSample = std::log (1000.0) / std::max (1.0, rt60Seconds * sampleRate);
    // The tail starts at the direct sound and is added on top of it and of the reflections.
    for (size_t t = delay; t < length; ++t)
        ir[t] += 0.12f * noise (rng) * (float) std::exp (-decayPerSample * double (t - delay));
    return ir;
}

void KeepingLogger::logMessage (const juce::String& message)
{
    // The lock orders concurrent logMessage calls with last() and lines().
    std::lock_guard<std::mutex> lock (mutex);
    kept.add (message);
}

juce::String KeepingLogger::last() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return kept.isEmpty() ? juce::String() : kept[kept.size() - 1];
}

juce::StringArray KeepingLogger::lines() const
{
    std::lock_guard<std::mutex> lock (mutex);
    // Returns a copy taken under the lock, so the caller can read it while logging goes on.
    return kept;
}

// Nothing is drawn in the first second, and redraws are limited to one per 100 ms. The leading \r
// rewrites the same terminal line, and shown tells finish that a bar is on screen.
void ProgressBar::update (double fraction)
{
    if (! enabled)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start < std::chrono::seconds (1) || now - lastDraw < std::chrono::milliseconds (100))
        return;
    lastDraw = now;
    shown = true;
    const int width = 40;
    // The fraction is clamped to 0 .. 1 for the bar's length: 0.5 gives 20 '#' and 20 '.'.
    const int filled = (int) std::lround (std::clamp (fraction, 0.0, 1.0) * width);
    std::fprintf (stderr, "\r[%s%s] %3d%%", std::string ((size_t) filled, '#').c_str(),
                  std::string ((size_t) (width - filled), '.').c_str(), (int) std::lround (fraction * 100.0));
    std::fflush (stderr);
}

void ProgressBar::finish()
{
    // Jobs that never drew a bar print nothing here. Otherwise the bar is completed to 100% and
    // the line is ended.
    if (shown)
    {
        std::fprintf (stderr, "\r[%s] 100%%\n", std::string (40, '#').c_str());
        std::fflush (stderr);
    }
}

bool stderrIsTerminal()
{
    return isatty (STDERR_FILENO) == 1;
}

double processCpuSeconds()
{
    rusage u {};
    getrusage (RUSAGE_SELF, &u);
    // Adds user and system time, whole seconds plus microseconds; the result grows over the
    // process's life.
    return double (u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Fails where /proc is missing or not writable. The result also needs fclose to succeed, because
// that is when the buffered "5" is actually written.
bool resetPeakMemory()
{
    // Linux: writing 5 to clear_refs resets the peak resident size (VmHWM).
    FILE* f = std::fopen ("/proc/self/clear_refs", "w");
    if (f == nullptr)
        return false;
    const bool ok = std::fputs ("5", f) >= 0;
    return std::fclose (f) == 0 && ok;
}

// VmHWM (in kB) is read first because clear_refs resets it. The fallback is ru_maxrss, the
// lifetime peak, taken as kilobytes.
std::int64_t peakMemoryBytes()
{
    if (FILE* f = std::fopen ("/proc/self/status", "r"))
    {
        char line[256];
        long long kb = -1;
        while (std::fgets (line, sizeof (line), f) != nullptr)
            if (std::sscanf (line, "VmHWM: %lld kB", &kb) == 1)
                break;
        std::fclose (f);
        if (kb >= 0)
            return (std::int64_t) kb * 1024;
    }
    rusage u {};
    getrusage (RUSAGE_SELF, &u);
    return (std::int64_t) u.ru_maxrss * 1024;
}

namespace
{
// volatile sig_atomic_t is the type a handler may portably write, and the handler does nothing but
// set it.
volatile std::sig_atomic_t interruptFlag = 0;
extern "C" void onInterrupt (int)
{
    interruptFlag = 1;
}
} // namespace

void catchInterrupts()
{
    // sa_flags stays zero, so SA_RESTART is not set: a blocking system call hit by one of these
    // signals may return early with EINTR.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset (&action.sa_mask);
    for (int s : { SIGINT, SIGTERM, SIGHUP })
        sigaction (s, &action, nullptr);
    // With SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of ending the
    // process.
    std::signal (SIGXFSZ, SIG_IGN);
}

bool interrupted()
{
    return interruptFlag != 0;
}

bool sameFile (const juce::File& a, const juce::File& b)
{
    struct stat sa {}, sb {};
    // Files are compared by device and inode. If either path does not exist, the result is false,
    // even for two identical paths.
    if (stat (a.getFullPathName().toRawUTF8(), &sa) != 0 || stat (b.getFullPathName().toRawUTF8(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int defaultRenderFftSize (std::int64_t irLength, int block)
{
    // A first partition as long as the response (N = 2 L) costs the fewest operations per sample;
    // past 65536 the transforms outgrow the caches and gain nothing (measured on 2 x 2 to
    // 32 x 32 matrices of 4096 to 96000 samples, with the engine's growing partitions).
    const int cap = 65536;
    // The size is at least 1024 and at least twice the block, rounded up by roundUpToPowerOfTwo.
    // When the block is above 32768, this floor exceeds the cap and wins.
    const int smallest = std::max (1024, PM::PropertiesBase::roundUpToPowerOfTwo (2 * std::max (block, 1)));
    const auto wanted = (int) std::min<std::int64_t> (2 * std::max<std::int64_t> (irLength, 1), cap);
    // A response of 3000 samples with block 256 wants 6000, rounded up to 8192. A response of
    // 100000 is held to 65536. A 1000-sample response with block 8192 gets the floor, 16384.
    return std::max (smallest, std::min (cap, PM::PropertiesBase::roundUpToPowerOfTwo (wanted)));
}

// The checks run in a fixed order, and each error names the first one that fails: the channel cap,
// then defaulting the outputs, equal counts for one-to-one, enough channels, then the frames
// splitting evenly and the response being non-empty.
bool decideMatrixShape (const SF_INFO& matrix, bool oneToOne, int inputs, int outputs, MatrixShape& shape,
                        std::string& error)
{
    auto s = [] (std::int64_t v) { return std::to_string (v); };
    const bool singleChannelDiagonal = oneToOne && matrix.channels == 1;
    // The 64-channel cap applies only when the outputs are taken from the file; an explicit
    // --outputs skips it.
    if (outputs == 0 && ! singleChannelDiagonal && matrix.channels > 64)
    {
        error = "the matrix file has " + s (matrix.channels)
                + " channels (outputs); the engine drives at most 64 (--outputs picks fewer)";
        return false;
    }
    if (outputs == 0)
        outputs = singleChannelDiagonal ? inputs : matrix.channels;
    if (oneToOne && inputs != outputs)
    {
        error = "the one-to-one layout needs as many inputs as outputs (" + s (inputs) + " and " + s (outputs) + ")";
        return false;
    }
    if (! singleChannelDiagonal && matrix.channels < outputs)
    {
        error = "the matrix file has " + s (matrix.channels) + " channel(s), fewer than the " + s (outputs) + " outputs";
        return false;
    }
    const auto frames = (std::int64_t) matrix.frames;
    // Multi files and single-channel diagonals hold each input's responses back to back, so their
    // frames are divided among the inputs. A Multi file of 96000 frames with 2 inputs gives
    // 48000-sample responses, while 96001 frames is refused. A multi-channel one-to-one file uses
    // its whole length.
    const bool sliced = ! oneToOne || singleChannelDiagonal;
    if (sliced && frames % inputs != 0)
    {
        error = "the matrix file has " + s (frames) + " frames, not a multiple of the " + s (inputs)
                + " inputs whose responses it holds back to back: it is cut short, "
                  "or the matrix has another number of inputs (--inputs)";
        return false;
    }
    const std::int64_t irLength = sliced ? frames / inputs : frames;
    if (irLength == 0)
    {
        error = "the matrix file holds no impulse response (" + s (frames) + " frames)";
        return false;
    }
    shape = { inputs, outputs, irLength, singleChannelDiagonal };
    return true;
}

int sampleFormatForDepth (const std::string& depth)
{
    // The 0 for anything else is the signal that callers check to report a bad --depth.
    return depth == "16" ? SF_FORMAT_PCM_16 : depth == "24" ? SF_FORMAT_PCM_24 : depth == "float" ? SF_FORMAT_FLOAT : 0;
}

bool chooseOutputFormat (const juce::String& fileName, const std::string& container, const std::string& depth,
                         int channels, std::int64_t frames, OutputFormat& out, std::string& error)
{
    std::string type = container;
    if (type.empty())
    {
        const auto ext = juce::File (fileName).getFileExtension().toLowerCase();
        // The extension is lowercased first, so ".WAV" and ".Aiff" are recognised.
        type = ext == ".wav" || ext == ".wave" ? "wav"
               : ext == ".rf64"                ? "rf64"
               : ext == ".w64"                 ? "w64"
               : ext == ".caf"                 ? "caf"
               : ext == ".aif" || ext == ".aiff" || ext == ".aifc" ? "aiff"
               : ext == ".flac"                ? "flac"
                                               : "";
        if (type.empty())
        {
            error = "cannot tell the output format from the name '" + juce::File (fileName).getFileName().toStdString()
                    + "': end it in .wav, .w64, .caf, .aiff or .flac, or give --format";
            return false;
        }
    }
    // The default is 24-bit for FLAC and float for every other container.
    const std::string bits = depth.empty() ? (type == "flac" ? "24" : "float") : depth;
    const int sub = sampleFormatForDepth (bits);
    if (sub == 0)
    {
        error = "--depth must be 16, 24 or float, not '" + bits + "'";
        return false;
    }
    static const std::map<std::string, int> containers = { { "wav", SF_FORMAT_WAV }, { "rf64", SF_FORMAT_RF64 },
                                                           { "w64", SF_FORMAT_W64 }, { "caf", SF_FORMAT_CAF },
                                                           { "aiff", SF_FORMAT_AIFF }, { "flac", SF_FORMAT_FLAC } };
    if (containers.count (type) == 0)
    {
        error = "--format must be wav, rf64, w64, caf, aiff or flac, not '" + type + "'";
        return false;
    }
    // Data bytes are frames × channels × bytes per sample: 600 million stereo float frames are
    // 4.8e9 bytes.
    const std::int64_t bytes = frames * channels * (sub == SF_FORMAT_PCM_16 ? 2 : sub == SF_FORMAT_PCM_24 ? 3 : 4);
    // RIFF and AIFF sizes are 32-bit; leave room for the header and chunks beside the data.
    const bool beyond32Bit = bytes > 0xFFFFFFFFll - 65536;
    int major = containers.at (type);
    if (type == "wav")
        major = beyond32Bit ? SF_FORMAT_RF64 : channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV;
    if (type == "aiff" && beyond32Bit)
    {
        error = "AIFF cannot hold " + std::to_string (bytes) + " bytes of samples: write .wav (RF64), .w64 or .caf";
        return false;
    }
    if (type == "flac" && sub == SF_FORMAT_FLOAT)
    {
        error = "FLAC holds integer samples only: use --depth 24 or 16";
        return false;
    }
    if (type == "flac" && channels > 8)
    {
        error = "FLAC holds at most 8 channels, not " + std::to_string (channels) + ": write .wav, .w64 or .caf";
        return false;
    }
    SF_INFO probe {};
    // The rate is fixed because only the pairing of container, sample format and channel count is
    // being checked; sf_format_check returns non-zero when libsndfile can write that pairing.
    probe.samplerate = 48000;
    probe.channels = channels;
    probe.format = major | sub;
    if (sf_format_check (&probe) == 0)
    {
        error = "this system's sound-file library cannot write " + type + " with " + bits + "-bit samples";
        return false;
    }
    out.format = major | sub;
    out.integer = sub != SF_FORMAT_FLOAT;
    // For example "wav, 24-bit", or "flac, 24-bit" when no depth is given.
    out.description = juce::String (major == SF_FORMAT_RF64 && type == "wav" ? "rf64 (the data passes 4 GiB)" : type)
                      + ", " + (bits == "float" ? juce::String ("32-bit float") : juce::String (bits) + "-bit");
    return true;
}

bool AtomicSoundFile::open (const juce::File& destination, juce::String& error)
{
    target = destination;
    // The temporary file sits in the destination's directory, so the rename stays on one file
    // system. "out.wav" in process 4242 becomes "out.wav.4242.partial". The caller sets file.info
    // before calling open.
    temp = destination.getSiblingFile (destination.getFileName() + "." + juce::String ((int) getpid()) + ".partial");
    if (file.open (temp, SFM_WRITE) == nullptr)
    {
        error = "cannot write " + destination.getFullPathName() + ": " + juce::String::fromUTF8 (file.errorText);
        // Clearing temp means a later discard deletes nothing this object did not create.
        temp = juce::File();
        return false;
    }
    // Integer formats clip values beyond full scale instead of wrapping them round.
    sf_command (file.getFP(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The peak chunk carries the time of writing: without it two renders of the same thing
    // are the same file, byte for byte.
    sf_command (file.getFP(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return true;
}

juce::String AtomicSoundFile::writeError() const
{
    const int code = sf_error (file.getFP());
    // The library's error takes precedence; when it reports none, errno is used, for example EFBIG
    // after a size limit.
    return code != SF_ERR_NO_ERROR ? juce::String::fromUTF8 (sf_strerror (file.getFP()))
                                   : juce::String::fromUTF8 (std::strerror (errno));
}

bool AtomicSoundFile::commit (juce::String& error)
{
    // A commit without a successful open, or a second commit, ends here.
    if (file.getFP() == nullptr || temp == juce::File())
    {
        error = "nothing to write";
        return false;
    }
    // Closing completes the header before the rename, so the destination only ever appears
    // complete. A non-zero code is turned into text by sf_error_number.
    const int closed = file.close();
    if (closed != 0)
    {
        error = "cannot complete " + target.getFullPathName() + ": " + juce::String::fromUTF8 (sf_error_number (closed));
        discard();
        return false;
    }
    // On POSIX, rename replaces an existing destination in one step.
    if (std::rename (temp.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        error = "cannot rename the finished file to " + target.getFullPathName() + ": "
                + juce::String::fromUTF8 (std::strerror (errno));
        discard();
        return false;
    }
    // With temp cleared, the destructor's discard no longer deletes anything, since the file now
    // lives under target.
    temp = juce::File();
    return true;
}

void AtomicSoundFile::discard()
{
    file.close();
    // Once temp is cleared, calling discard again deletes nothing.
    if (temp != juce::File())
        temp.deleteFile();
    temp = juce::File();
}

bool writeFloatWav (const juce::String& path, const std::vector<std::vector<float>>& channels, int sampleRate,
                    juce::String& error)
{
    // The frame count comes from the first channel. Every channel is read for that many frames,
    // and with no channels the file has zero frames.
    PM::SoundFile out;
    out.info.samplerate = sampleRate;
    out.info.channels = (int) channels.size();
    out.info.format = (channels.size() > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_FLOAT;
    if (out.open (path, SFM_WRITE) == nullptr)
    {
        error = "cannot write " + path + ": " + juce::String::fromUTF8 (out.errorText);
        return false;
    }
    const size_t frames = channels.empty() ? 0 : channels[0].size();
    // The frame count goes into info after opening and before the sample block is created and
    // filled.
    out.info.frames = (sf_count_t) frames;
    out.createSamplesBlock();
    std::vector<const float*> rows;
    for (const auto& c : channels)
        rows.push_back (c.data());
    if (frames > 0)
        out.interleave (rows.data(), (unsigned long) frames);
    // Success requires the write to report exactly the number of frames interleaved.
    if (out.writePCMSamples (-1) != (std::int64_t) frames)
    {
        error = "cannot write all samples to " + path;
        return false;
    }
    return true;
}

juce::File fileArgument (const std::string& path)
{
    // getChildFile resolves a relative path against the working directory and keeps an absolute
    // path as given.
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path.c_str()));
}
} // namespace PMTools
