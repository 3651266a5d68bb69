// pelmark-live: the matrix convolver as a headless JACK client, for a machine without a DAW.
// Ports NAME:in_1..in_I and NAME:out_1..out_O; the engine is built for the server's period (FFT
// 2 x period, latency one period, unless --fft says otherwise) before the matrix is read. The
// matrix is read again on SIGHUP and when the file is rewritten. SIGINT and SIGTERM end the
// client cleanly.
//
// Threads: JACK's process thread runs the engine and nothing else (no allocation, lock, print
// or wait); JACK's notification thread only sets atomics; the main thread does everything else:
// signals (taken with sigtimedwait: no handler runs anywhere), reloads, period changes, reports.

#include "Files/PMMatrixReader.h"
#include "LiveEngine.h"
#include "ToolSupport.h"

#include <jack/jack.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
// The text --help prints to standard output; every usage error below ends with "(see --help)" and
// exit code 2, while failures at run time use exit code 1.
const char* const usageText =
    "usage: pelmark-live --matrix FILE [options]\n"
    "Runs the matrix convolver as a JACK client: output o = sum over inputs i of input i convolved\n"
    "with cell (o, i) of the matrix, on ports NAME:in_1..in_I and NAME:out_1..out_O.\n"
    "  --mode multi|one-to-one   layout of the matrix file (default multi: one channel per output,\n"
    "                            each holding the inputs' IRs back to back; one-to-one: the diagonal)\n"
    "  --inputs I                inputs, 1-64 (default: as many as outputs, a square matrix)\n"
    "  --outputs O               outputs, 1-64 (default: the matrix file's channel count, or I for\n"
    "                            a single-channel one-to-one file)\n"
    "  A SOFA file (.sofa) or a convolver configuration (.conf) says its own inputs and outputs.\n"
    "  --measurement K           the measurement of a SOFA file to play, from 1 (default 1)\n"
    "  --fft N                   FFT size, a power of two; latency N/2 (default: 2 x the JACK\n"
    "                            period, latency one period; raised to that when smaller)\n"
    "  --zero-latency            FFT 2 x the period, latency one period (the default, said explicitly)\n"
    "  --gain DB                 output gain in dB (default 0: the plain convolution)\n"
    "  --name NAME               JACK client name (default pelmark-live)\n"
    "  --connect-inputs PORTS    connect in_1, in_2, ... to these output ports of other clients\n"
    "  --connect-outputs PORTS   connect out_1, out_2, ... to these input ports\n"
    "                            PORTS: comma-separated port names; an entry that names no port is\n"
    "                            a regular expression (as jack_lsp takes), e.g. 'system:capture_'\n"
    "                            expands to the matching ports in natural order\n"
    "  -h, --help                this text\n"
    "Prints 'running: I x O, FFT N, latency L samples' once playing. SIGHUP, or rewriting the\n"
    "matrix file, loads it again (crossfaded; a file that cannot be used leaves the playing matrix\n"
    "on). JACK xruns and engine overruns are reported on standard error. SIGINT and SIGTERM stop\n"
    "it. The JACK server is never started by this program: start one first, for example\n"
    "  jackd -d dummy -r 48000 -p 256     (no sound card needed)";

/** Errors: one line and an exit code; the client, if open, is closed by its owner first. */
int fail (int code, const std::string& message)
{
    // Returns the code so that a caller can write "return fail (...)". When main returns this way,
    // its Client is destroyed on the way out, so the JACK client is deactivated and closed after
    // the message has been printed.
    std::fprintf (stderr, "pelmark-live: error: %s\n", message.c_str());
    return code;
}

// Every status line goes to standard error with the program's prefix and is flushed at once. Only
// the "running:" line goes to standard output.
void say (const std::string& message)
{
    std::fprintf (stderr, "pelmark-live: %s\n", message.c_str());
    std::fflush (stderr);
}

// libjack reports its own failures on stderr; during start-up they would make a second line
// after ours, so they are kept and only the first one is offered in our message.
char jackLastError[512] = {};
// Stays false until the client is fully set up. Until then only the first libjack error is kept,
// in jackLastError, and later ones are dropped. Afterwards each error is printed as it comes.
std::atomic<bool> jackErrorsShown { false };
// libjack may call this on its own threads, as well as during jack_client_open on the main thread.
// snprintf cuts a long message to fit the 512-byte buffer.
extern "C" void onJackError (const char* message)
{
    if (jackErrorsShown.load())
        std::fprintf (stderr, "pelmark-live: JACK: %s\n", message);
    else if (jackLastError[0] == 0)
        std::snprintf (jackLastError, sizeof (jackLastError), "%s", message);
}
// libjack's informational messages are dropped entirely.
extern "C" void onJackInfo (const char*) {}

/** Everything JACK's threads share with the main thread. */
struct Client
{
    // Null until jack_client_open succeeds; the destructor looks at it to decide whether there is
    // anything to close.
    jack_client_t* jack = nullptr;
    // Created only after the client is open, so the JACK period and sample rate are known when it
    // is built.
    std::unique_ptr<PMTools::LiveEngine> engine;
    // Index k holds the port named in_{k+1} or out_{k+1}. The vectors are filled before activation
    // and never change afterwards, so the process thread only reads them.
    std::vector<jack_port_t*> inPorts, outPorts;
    // Arrays sized once before activation. onProcess refills them every period without allocating,
    // and they are the pointer arrays handed to the engine.
    std::unique_ptr<const float*[]> inBuffers;
    std::unique_ptr<float*[]> outBuffers;
    // Written by the buffer-size callback and read by the main loop, which rebuilds the engine
    // when this differs from the engine's period.
    std::atomic<int> announcedPeriod { 0 };
    // Counted by onXrun. The main loop reports the increase once per second, and the total when
    // the program stops.
    std::atomic<std::uint64_t> xruns { 0 };
    // Set by onShutdown after shutdownReason has been written. A main-thread load that sees true
    // therefore also sees the reason text.
    std::atomic<bool> serverGone { false };
    char shutdownReason[256] = {};

    // The destructor body runs before the members are destroyed. The engine is therefore still
    // alive while jack_deactivate waits for the process callback to stop.
    ~Client()
    {
        // Deactivated first: the process callback stops before the engine is destroyed.
        if (jack != nullptr)
        {
            jack_deactivate (jack);
            jack_client_close (jack);
        }
    }
};

// Runs once per JACK period on the process thread.
extern "C" int onProcess (jack_nframes_t n, void* arg)
{
    // The port buffers are fetched again every period, because JACK does not promise that a port
    // keeps the same buffer from one period to the next.
    auto& c = *static_cast<Client*> (arg);
    for (size_t i = 0; i < c.inPorts.size(); ++i)
        c.inBuffers[i] = static_cast<const float*> (jack_port_get_buffer (c.inPorts[i], n));
    for (size_t o = 0; o < c.outPorts.size(); ++o)
        c.outBuffers[o] = static_cast<float*> (jack_port_get_buffer (c.outPorts[o], n));
    // n is passed through unchanged. After a period change that has not yet been rebuilt, the
    // engine sees a length it was not built for and outputs silence.
    c.engine->process (c.inBuffers.get(), c.outBuffers.get(), (int) n);
    return 0;
}

// Called by JACK when the server's period changes.
extern "C" int onBufferSize (jack_nframes_t n, void* arg)
{
    // The main thread rebuilds; until then process() plays silence for the new length.
    static_cast<Client*> (arg)->announcedPeriod.store ((int) n);
    return 0;
}

// Only an atomic increment happens here; printing is left to the main thread.
extern "C" int onXrun (void* arg)
{
    static_cast<Client*> (arg)->xruns.fetch_add (1);
    return 0;
}

// The reason is copied before the flag is raised, so the main loop never reads a half-written
// reason.
extern "C" void onShutdown (jack_status_t, const char* reason, void* arg)
{
    auto& c = *static_cast<Client*> (arg);
    // An empty reason leaves shutdownReason empty, and the final error message then gives no
    // reason.
    std::snprintf (c.shutdownReason, sizeof (c.shutdownReason), "%s", reason != nullptr ? reason : "");
    c.serverGone.store (true);
}

// In capture mode, the latency already on the inputs is carried to the outputs. In playback mode,
// the latency downstream of the outputs is carried back to the inputs. In both cases the engine's
// delay is added.
extern "C" void onLatency (jack_latency_callback_mode_t mode, void* arg)
{
    // Every output carries every input one engine latency later.
    auto& c = *static_cast<Client*> (arg);
    // This is half the engine's FFT size: for example, an FFT of 512 gives a delay of 256 samples.
    const auto delay = (jack_nframes_t) c.engine->latency();
    const bool capture = mode == JackCaptureLatency;
    const auto& from = capture ? c.inPorts : c.outPorts;
    const auto& to = capture ? c.outPorts : c.inPorts;
    // The range starts inverted, so that the first port's range replaces it through min and max.
    // The loop then widens it to cover every port on the "from" side.
    jack_latency_range_t range { UINT32_MAX, 0 };
    for (auto* p : from)
    {
        jack_latency_range_t r;
        jack_port_get_latency_range (p, mode, &r);
        range.min = std::min (range.min, r.min);
        range.max = std::max (range.max, r.max);
    }
    // The range is still inverted only when the "from" side has no ports. It is then taken as
    // zero, so that the delay alone is announced.
    if (range.min > range.max)
        range.min = range.max = 0;
    // Example: input ranges {128, 256} and {64, 256} combine to {64, 256}. With a delay of 256,
    // every output then announces {320, 512}.
    range.min += delay;
    range.max += delay;
    for (auto* p : to)
        jack_port_set_latency_range (p, mode, &range);
}

/** "a10" after "a9": numbers inside names compare by value, as people count ports. */
bool naturalLess (const std::string& a, const std::string& b)
{
    // Two cursors are needed because digit runs of different lengths compare by value: "a007"
    // against "a7" moves i by 3 and j by 1.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size())
    {
        // The cast to unsigned char keeps std::isdigit defined for bytes above 127.
        if (std::isdigit ((unsigned char) a[i]) && std::isdigit ((unsigned char) b[j]))
        {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit ((unsigned char) a[ei]))
                ++ei;
            while (ej < b.size() && std::isdigit ((unsigned char) b[ej]))
                ++ej;
            // Each run of digits becomes a number. For example, "capture_9" against "capture_10"
            // compares 9 with 10, so the first comes first. strtoull saturates at ULLONG_MAX when
            // a run is longer than it can hold.
            const auto na = std::strtoull (a.substr (i, ei - i).c_str(), nullptr, 10);
            const auto nb = std::strtoull (b.substr (j, ej - j).c_str(), nullptr, 10);
            if (na != nb)
                return na < nb;
            // Equal values, such as "07" and "7", do not decide the order, so the comparison goes
            // on after both runs.
            i = ei;
            j = ej;
        }
        else if (a[i] != b[j])
        {
            // Other characters compare as bytes.
            return a[i] < b[j];
        }
        else
        {
            ++i;
            ++j;
        }
    }
    // When one name is a prefix of the other, the one with less left over comes first; for
    // example, "a" comes before "a1". Identical names give false, as a strict ordering for
    // std::sort requires.
    return a.size() - i < b.size() - j;
}

/** The other clients' ports a PORTS list names, in order: exact names, or regular expressions
    expanded to every matching audio port of the wanted direction (our own ports left out). */
bool resolvePorts (jack_client_t* jack, const std::string& list, unsigned long direction, const std::string& self,
                   std::vector<std::string>& out, std::string& error)
{
    // Used only to word the error messages.
    const char* const what = direction == JackPortIsOutput ? "output" : "input";
    size_t start = 0;
    // The test is "<=" so that the text after the last comma is still visited. An empty list still
    // makes one pass, finds an empty entry, and ends with the "empty" error.
    while (start <= list.size())
    {
        size_t end = list.find (',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string entry = list.substr (start, end - start);
        start = end + 1;
        // Trims spaces and tabs. An entry made only of blanks erases to nothing at this line, and
        // the next line then erases from 0, which leaves it empty, so it is skipped.
        entry.erase (0, entry.find_first_not_of (" \t"));
        entry.erase (entry.find_last_not_of (" \t") + 1);
        if (entry.empty())
            continue;
        // An exact port name is tried first, and only a name that matches no port is treated as a
        // pattern. A named port of the wrong direction is an error rather than a fallback to the
        // pattern.
        if (jack_port_t* port = jack_port_by_name (jack, entry.c_str()))
        {
            if ((jack_port_flags (port) & direction) == 0)
            {
                error = "the JACK port " + entry + " is not an " + what + " port";
                return false;
            }
            out.push_back (entry);
            continue;
        }
        std::vector<std::string> matches;
        // jack_get_ports takes the entry as a regular expression. Any port whose name begins with
        // "self:" is one of this client's own and is left out.
        if (const char** names = jack_get_ports (jack, entry.c_str(), JACK_DEFAULT_AUDIO_TYPE, direction))
        {
            for (const char** n = names; *n != nullptr; ++n)
                if (std::string (*n).rfind (self + ":", 0) != 0)
                    matches.emplace_back (*n);
            // The list returned by jack_get_ports is freed with jack_free once the names have been
            // copied.
            jack_free (names);
        }
        if (matches.empty())
        {
            error = "no JACK " + std::string (what) + " port is named or matches '" + entry + "' (jack_lsp lists them)";
            return false;
        }
        // Only the matches of one pattern are sorted. Entries keep the order the user gave, and
        // each entry's ports are appended after the ones found so far.
        std::sort (matches.begin(), matches.end(), naturalLess);
        out.insert (out.end(), matches.begin(), matches.end());
    }
    if (out.empty())
    {
        error = "the list of ports to connect is empty";
        return false;
    }
    return true;
}

bool connectAll (jack_client_t* jack, const std::vector<std::string>& from, const std::vector<std::string>& to,
                 std::string& error)
{
    // Ports are paired by position up to the shorter list; extra ports on either side stay
    // unconnected.
    for (size_t k = 0; k < std::min (from.size(), to.size()); ++k)
    {
        const int r = jack_connect (jack, from[k].c_str(), to[k].c_str());
        // An existing connection counts as success, so that a connection already present does not
        // stop the program.
        if (r != 0 && r != EEXIST)
        {
            error = "cannot connect " + from[k] + " to " + to[k];
            return false;
        }
    }
    return true;
}

/** What identifies one version of the matrix file: a rewrite changes at least one. */
struct FileStamp
{
    // A missing or unreadable file gives a stamp with all fields at their defaults. Two such
    // stamps compare equal, so a file that stays missing does not count as a change.
    bool exists = false;
    std::int64_t modifiedNs = 0, size = 0, inode = 0;
    bool operator== (const FileStamp& o) const
    {
        return exists == o.exists && modifiedNs == o.modifiedNs && size == o.size && inode == o.inode;
    }
    bool operator!= (const FileStamp& o) const { return ! (*this == o); }
};

FileStamp stampOf (const juce::File& file)
{
    struct stat st {};
    if (stat (file.getFullPathName().toRawUTF8(), &st) != 0)
        return {};
    // The modification time is folded into nanoseconds: 10 s and 5 ns become 10000000005. The
    // inode is included, so a file replaced by a rename counts as changed even if its time and
    // size match.
    return { true, (std::int64_t) st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec, (std::int64_t) st.st_size,
             (std::int64_t) st.st_ino };
}

/** True when the server has a client of that name (the server's refusal of a taken name does
    not always say so). */
bool nameTaken (const std::string& name)
{
    jack_status_t status {};
    // A second, short-lived client asks the server. If the server cannot be reached, the answer is
    // "not taken".
    jack_client_t* probe = jack_client_open ("pelmark-live-probe", JackNoStartServer, &status);
    if (probe == nullptr)
        return false;
    // A UUID exists only for a client that is connected under that name.
    char* uuid = jack_get_uuid_for_client_name (probe, name.c_str());
    const bool taken = uuid != nullptr;
    jack_free (uuid);
    jack_client_close (probe);
    return taken;
}

std::string hex (int code)
{
    // 16 bytes hold "0x", eight hex digits for any 32-bit value, and the terminating NUL.
    char text[16];
    std::snprintf (text, sizeof (text), "0x%x", code);
    return text;
}
} // namespace

int main (int argc, char** argv)
try
{
    // Signals are taken by the main thread alone, with sigtimedwait: blocked here, before any
    // thread starts, so that every thread (JACK's, the engine's) inherits the mask.
    sigset_t signals;
    sigemptyset (&signals);
    for (int s : { SIGINT, SIGTERM, SIGHUP })
        sigaddset (&signals, s);
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    // A write to a closed pipe or socket then fails with an error instead of ending the process.
    std::signal (SIGPIPE, SIG_IGN);

    // The first list names options that take a value and the second names flags, as --zero-latency
    // and --help are used below.
    PMTools::Arguments args;
    std::string error;
    if (! args.parse (argc, argv,
                      { "matrix", "mode", "inputs", "outputs", "fft", "gain", "name", "measurement", "connect-inputs",
                        "connect-outputs" },
                      { "zero-latency", "help" }, error))
        return fail (2, error + " (see --help)");
    // Checked before --matrix, so "--help" works on its own.
    if (args.has ("help"))
    {
        std::printf ("%s\n", usageText);
        return 0;
    }
    if (! args.has ("matrix"))
        return fail (2, "--matrix is required (see --help)");
    const std::string mode = args.get ("mode", "multi");
    if (mode != "multi" && mode != "one-to-one")
        return fail (2, "--mode must be multi or one-to-one, not '" + mode + "'");
    // --zero-latency leaves fft at 0, the period-following default, so its only conflict is with
    // an explicit --fft.
    if (args.has ("fft") && args.has ("zero-latency"))
        return fail (2, "--fft and --zero-latency exclude each other");
    int fft = 0, inputs = 0, outputs = 0, measurement = 1;
    double gainDb = 0.0;
    // Below, 0 for fft means "follow the period" and 0 for inputs or outputs means "not given".
    if (! args.getInt ("fft", 64, 1 << 20, fft, error) || ! args.getInt ("measurement", 1, 1000000, measurement, error)
        || ! args.getInt ("inputs", 1, 64, inputs, error)
        || ! args.getInt ("outputs", 1, 64, outputs, error) || ! args.getDecibels ("gain", -120.0, 60.0, gainDb, error))
        return fail (2, error);
    // Clearing the lowest set bit leaves 0 only for a power of two: 1024 & 1023 is 0, while 1536 &
    // 1535 is 1024, so 1536 is rejected.
    if (fft != 0 && (fft & (fft - 1)) != 0)
        return fail (2, "--fft must be a power of two");
    const std::string name = args.get ("name", "pelmark-live");
    // jack_client_name_size counts the terminating NUL, hence the -1. A ':' would run into the
    // client:port separator of the port names.
    const int nameLimit = jack_client_name_size() - 1;
    if (name.empty() || name.find (':') != std::string::npos || (int) name.size() > nameLimit)
        return fail (2, "--name must be 1 to " + std::to_string (nameLimit) + " characters without ':'");
    const bool oneToOne = mode == "one-to-one";

    // The matrix file: its header must match its data, and its counts must fit the layout.
    const juce::File matrixFile = PMTools::fileArgument (args.get ("matrix"));
    const std::string matrixPath = matrixFile.getFullPathName().toStdString();
    // The stamp is taken before the file is read, so a rewrite made during start-up differs from
    // it and is picked up by the main loop.
    FileStamp loadedStamp = stampOf (matrixFile);
    PMTools::MatrixShape shape;
    int matrixRate = 0;
    bool inputsGuessed = false;
    const auto kind = PM::MatrixReader::kindOf (matrixFile.getFullPathName());
    juce::String description;
    if (args.has ("measurement") && kind != PM::MatrixReader::Kind::sofa)
        return fail (2, "--measurement chooses a measurement of a SOFA file, and " + matrixFile.getFileName().toStdString()
                            + " is none");
    if (kind != PM::MatrixReader::Kind::soundFile)
    {
        // A SOFA file or configuration says its shape; the engine's reader checks the rest.
        PM::MatrixData::Shape declared;
        juce::String problem;
        if (! matrixFile.existsAsFile())
            return fail (1, "cannot open matrix file " + matrixPath + ": it does not exist");
        if (! PM::MatrixReader::declaredShape (matrixFile.getFullPathName(), measurement, declared, problem))
            return fail (1, "cannot use " + matrixPath + " as a matrix: " + problem.toStdString());
        // An explicit --inputs or --outputs overrides the count the file declares.
        shape.inputs = inputs != 0 ? inputs : declared.inputs;
        shape.outputs = outputs != 0 ? outputs : declared.outputs;
        shape.irLength = (std::int64_t) declared.length;
        matrixRate = (int) declared.sampleRate;  // 0: diracs alone, at JACK's rate
        description = kind == PM::MatrixReader::Kind::sofa ? "SOFA file" : "configuration";
    }
    else
    {
        PM::SoundFile matrix (matrixFile, SFM_READ);
        if (matrix.getFP() == nullptr)
            return fail (1, "cannot open matrix file " + matrixPath + ": " + matrix.errorText);
        juce::String problem;
        if (! matrix.checkHeader (problem))
            return fail (1, "cannot use " + matrixPath + " as a matrix: " + problem.toStdString());
        // Without a signal file to count them, the inputs default to a square matrix.
        const int channels = matrix.info.channels;
        // Only this case is reported as a guess, in the "matrix" line printed after start-up.
        inputsGuessed = inputs == 0 && ! oneToOne;
        if (inputs == 0)
            inputs = outputs != 0 ? outputs : oneToOne && channels == 1 ? 1 : channels;
        if (inputs > 64)
            return fail (1, "the matrix file has " + std::to_string (channels)
                                + " channels; the engine takes at most 64 inputs and outputs (--inputs and "
                                  "--outputs pick fewer)");
        if (! PMTools::decideMatrixShape (matrix.info, oneToOne, inputs, outputs, shape, error))
            return fail (1, error);
        matrixRate = matrix.info.samplerate;
    }

    // JACK: never started by us (JackNoStartServer), and our name or nothing.
    jack_set_error_function (onJackError);
    jack_set_info_function (onJackInfo);
    Client client;
    jack_status_t status {};
    // With JackUseExactName, a taken name makes the open fail instead of JACK choosing another
    // name.
    client.jack = jack_client_open (name.c_str(), (jack_options_t) (JackNoStartServer | JackUseExactName), &status);
    if (client.jack == nullptr)
    {
        // The probe runs only when a server answered, because otherwise it could not connect
        // anyway.
        if ((status & JackServerFailed) == 0 && nameTaken (name))
            return fail (1, "a JACK client named '" + name + "' is already running (--name chooses another)");
        if ((status & JackServerFailed) != 0)
        {
            const char* server = std::getenv ("JACK_DEFAULT_SERVER");
            return fail (1, std::string ("no JACK server") + (server != nullptr ? std::string (" '") + server + "'" : "")
                                + " is running: start one first (without a sound card: jackd -d dummy -r 48000 -p 256)");
        }
        // For any other failure, the status is shown in hex together with the first message
        // libjack reported, which was held back until now.
        return fail (1, "cannot open a JACK client (status " + hex ((int) status) + ")" + (jackLastError[0] != 0 ? ": " + std::string (jackLastError) : ""));
    }
    // The engine must be built for the server's current rate and period.
    const int rate = (int) jack_get_sample_rate (client.jack);
    const int period = (int) jack_get_buffer_size (client.jack);
    // Seeded with the period the engine is about to be built for, so the main loop sees no change
    // until JACK announces one.
    client.announcedPeriod = period;

    PMTools::LiveEngine::Settings settings;
    settings.matrix = matrixFile;
    settings.inputs = shape.inputs;
    settings.outputs = shape.outputs;
    settings.oneToOne = oneToOne;
    settings.measurement = measurement;
    settings.fft = fft;
    settings.gainDb = gainDb;
    // The engine is built and its matrix loaded before any port exists or the client is active, so
    // audio never reaches an engine that is not ready.
    client.engine = std::make_unique<PMTools::LiveEngine> (settings);
    if (! client.engine->start (period, rate, error))
        return fail (1, error);

    for (int i = 0; i < shape.inputs; ++i)
        client.inPorts.push_back (jack_port_register (client.jack, ("in_" + std::to_string (i + 1)).c_str(),
                                                      JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    for (int o = 0; o < shape.outputs; ++o)
        client.outPorts.push_back (jack_port_register (client.jack, ("out_" + std::to_string (o + 1)).c_str(),
                                                       JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    // jack_port_register returns null for a port the server refuses.
    if (std::count (client.inPorts.begin(), client.inPorts.end(), nullptr) > 0
        || std::count (client.outPorts.begin(), client.outPorts.end(), nullptr) > 0)
        return fail (1, "the JACK server refused to register the client's ports");
    client.inBuffers.reset (new const float*[(size_t) shape.inputs]);
    client.outBuffers.reset (new float*[(size_t) shape.outputs]);

    // Every callback receives the Client's address. The Client outlives activation because its
    // destructor deactivates the client before its members go.
    jack_set_process_callback (client.jack, onProcess, &client);
    jack_set_buffer_size_callback (client.jack, onBufferSize, &client);
    jack_set_xrun_callback (client.jack, onXrun, &client);
    jack_set_latency_callback (client.jack, onLatency, &client);
    jack_on_info_shutdown (client.jack, onShutdown, &client);
    if (jack_activate (client.jack) != 0)
        return fail (1, "the JACK server refused to activate the client");

    // Connections are made only once the client is active. For --connect-inputs, the other
    // clients' output ports are the sources feeding in_1, in_2, and so on; for --connect-outputs,
    // this client's ports are the sources.
    for (const auto& [option, ours, direction] :
         { std::tuple ("connect-inputs", &client.inPorts, (unsigned long) JackPortIsOutput),
           std::tuple ("connect-outputs", &client.outPorts, (unsigned long) JackPortIsInput) })
    {
        if (! args.has (option))
            continue;
        std::vector<std::string> others, mine;
        // name is passed so that patterns never match this client's own ports.
        if (! resolvePorts (client.jack, args.get (option), direction, name, others, error))
            return fail (1, "--" + std::string (option) + ": " + error);
        for (auto* p : *ours)
            mine.push_back (jack_port_name (p));
        const bool sources = direction == JackPortIsOutput;
        if (! connectAll (client.jack, sources ? others : mine, sources ? mine : others, error))
            return fail (1, "--" + std::string (option) + ": " + error);
    }

    // From here on, libjack errors are printed as they arrive instead of being held back.
    jackErrorsShown = true;
    say ("matrix " + matrixFile.getFileName().toStdString() + ": " + std::to_string (shape.inputs) + " input(s) x "
         + std::to_string (shape.outputs) + " output(s), "
         + (description.isNotEmpty() ? description.toStdString() + (oneToOne ? ", its diagonal" : "")
                                     : std::string (oneToOne ? "one-to-one" : "multi") + " layout")
         + ", responses of " + std::to_string (shape.irLength) + " samples"
         + (inputsGuessed ? " (a Multi file does not say its inputs: as many as outputs taken, --inputs gives another count)"
                          : ""));
    // A rate of 0 (a matrix of diracs alone) needs no conversion, so nothing is said about it.
    if (matrixRate != rate && matrixRate != 0)
        say ("the matrix is sampled at " + std::to_string (matrixRate) + " Hz: converted to JACK's " + std::to_string (rate)
             + " Hz");
    // fft holds the value given by --fft, and fftSize() the size actually used.
    if (client.engine->fftRaised())
        say ("warning: --fft " + std::to_string (fft) + " is shorter than two periods of " + std::to_string (period)
             + " samples: FFT " + std::to_string (client.engine->fftSize()));
    // The engine's buffers and the matrix stay in memory where the system allows it, so that no
    // period waits for a page that was swapped out. Only what exists now: a limit on locked memory
    // must never make a later matrix fail to load.
    if (mlockall (MCL_CURRENT) != 0)
        say ("note: memory not locked (" + std::string (std::strerror (errno))
             + "): the audio group's memlock limit in /etc/security/limits.d/audio.conf allows it");
    // The "running:" line is the one line on standard output, flushed at once, so that a program
    // reading the pipe sees it without waiting.
    std::printf ("running: %d x %d, FFT %d, latency %d samples\n", shape.inputs, shape.outputs,
                 client.engine->fftSize(), client.engine->latency());
    std::fflush (stdout);
    // Engine log lines are echoed to standard error only from this point on.
    client.engine->echoLogTo (stderr);

    // The main loop: signals, the file watch, period changes and reports, every 50 ms at most.
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto lastReport = started;
    std::uint64_t xrunsReported = 0, xrunsTotal = 0;
    // overrunCodes ORs together the engine's status codes over one report second. overrunSeconds
    // counts the seconds in which any overrun happened, and is printed when the program stops.
    int overrunCodes = 0, overrunSeconds = 0;
    FileStamp candidate = loadedStamp;
    auto candidateSince = started;
    std::string reloadReason;
    int exitCode = 0;
    for (;;)
    {
        // sigtimedwait waits at most 50 ms. On a timeout it returns -1, which matches no signal,
        // so every round still runs the checks below.
        const timespec wait { 0, 50 * 1000 * 1000 };
        siginfo_t info {};
        const int sig = sigtimedwait (&signals, &info, &wait);
        if (sig == SIGINT || sig == SIGTERM)
            break;
        // A SIGHUP reload happens in this same round, below.
        if (sig == SIGHUP)
            reloadReason = "SIGHUP";
        // Checked every round; a server that is gone ends the loop with exit code 1 and the reason
        // onShutdown stored.
        if (client.serverGone.load())
        {
            exitCode = fail (1, "the JACK server stopped" + (client.shutdownReason[0] != 0
                                                                 ? ": " + std::string (client.shutdownReason)
                                                                 : std::string()));
            break;
        }
        const auto now = Clock::now();

        // A rewrite is taken once the file has stayed the same for a second: a writer that
        // is still at it is not read half-way.
        const FileStamp stamp = stampOf (matrixFile);
        // The candidate follows the latest stamp, and each change restarts the one-second wait.
        // Example: writes at 0 s and 0.4 s leave the stamp unchanged from 0.4 s on, so the reload
        // starts in the first round after 1.4 s.
        if (stamp != candidate)
        {
            candidate = stamp;
            candidateSince = now;
        }
        else if (stamp != loadedStamp && now - candidateSince >= std::chrono::seconds (1) && reloadReason.empty())
        {
            reloadReason = "the file was rewritten";
        }
        if (! reloadReason.empty())
        {
            // The stamp is taken before the read. If the file is rewritten while it is being read,
            // the new stamp differs from loadedStamp and the file is read again later.
            const FileStamp before = stampOf (matrixFile);
            const int r = client.engine->reload (error);
            if (r != -1)  // -1: a change still fading in; tried again next time round
            {
                // Also set when the file could not be used, so a bad file is not retried every
                // second until it is rewritten.
                loadedStamp = before;
                candidate = before;
                if (r == 1)
                    say ("reloaded " + matrixPath + " (" + reloadReason + ")");
                else
                    say ("warning: " + error);
                reloadReason.clear();
            }
        }

        const int announced = client.announcedPeriod.load();
        if (announced != client.engine->period())
        {
            // A rebuild that fails ends the client, because the engine would otherwise stay gated
            // and play silence.
            if (! client.engine->changePeriod (announced, error))
            {
                exitCode = fail (1, error);
                break;
            }
            // The latency is half the FFT size, which can change with the period, so JACK is asked
            // to run the latency callbacks again.
            jack_recompute_total_latencies (client.jack);
            say ("JACK period now " + std::to_string (announced) + " samples: FFT " + std::to_string (client.engine->fftSize())
                 + ", latency " + std::to_string (client.engine->latency()) + " samples");
        }

        // Collected every round, so codes raised within the second are kept until the next report.
        overrunCodes |= client.engine->takeStatus();
        // Reports are made at most once per second, counting from start-up.
        if (now - lastReport >= std::chrono::seconds (1))
        {
            lastReport = now;
            xrunsTotal = client.xruns.load();
            if (xrunsTotal != xrunsReported)
                say (std::to_string (xrunsTotal - xrunsReported) + " JACK xrun(s)");
            // Only the increase since the last report is printed; the running total is kept in the
            // Client.
            xrunsReported = xrunsTotal;
            if (overrunCodes != 0)
            {
                ++overrunSeconds;
                say ("engine overrun (status " + hex (overrunCodes) + ")");
            }
            overrunCodes = 0;
        }
    }
    // The summary is printed only when the loop ended on SIGINT or SIGTERM; an error exit has
    // already printed its message.
    const double seconds = std::chrono::duration<double> (Clock::now() - started).count();
    if (exitCode == 0)
        say ("stopped after " + std::to_string ((long long) seconds) + " s: " + std::to_string (client.xruns.load())
             + " JACK xrun(s), engine overruns in " + std::to_string (overrunSeconds) + " second(s)");
    return exitCode;
}
catch (const std::bad_alloc&)
{
    // An allocation failure anywhere in main ends up here. The locals of main, including the
    // Client, are destroyed before this handler runs, so the JACK client is already closed.
    return fail (1, "not enough memory (a smaller --fft or fewer channels need less)");
}
