// pelmark-bench: drives the engine offline, block after block, on synthetic matrices and noise,
// and prints per workload the CPU seconds (all threads) and wall seconds per second of audio,
// and the peak memory.
// Before every call it sleeps in 20 us steps until the previous partition's workers are done,
// so the engine never spins and the CPU figure counts the convolution work itself.

#include "Dsp/PMFftSpec.h"
#include "ToolSupport.h"
#include "bench/Driver.h"
#include "bench/Live.h"


#include <cstdio>
#include <random>

namespace
{
// One benchmark case: the channel counts, the response length in samples, the block and the FFT
// size for the engine.
struct Workload
{
    std::string name;
    int inputs, outputs, irLength, block, fftSize;  // fftSize 0: zero latency
    double targetCpu;                                 // CPU s per audio s to stay under; 0: none
};

// The table that --workload picks from by name; "all" takes every entry in order.
const Workload standardWorkloads[] = {
    { "W1", 2, 2, 48000, 512, 1024, 0.0 },
    { "W2", 8, 8, 16384, 512, 1024, 0.16 },
    { "W3", 16, 16, 8192, 256, 0, 0.70 },
    { "W4", 32, 32, 4096, 512, 1024, 0.82 },
    { "W5", 64, 64, 2048, 1024, 2048, 0.86 },
    // Long room responses at a small block, the common case in auralisation.
    { "W6", 2, 2, 96000, 256, 0, 0.0 },
};

void usage()
{
    std::puts (
        "usage: pelmark-bench [--workload W1|...|W6|all] [--custom INxOUT,IR,BLOCK,FFT|zl]\n"
        "                     [--seconds S] [--rate HZ] [--threads N] [--setup-cost]\n"
        "Runs the convolution engine offline on a synthetic room-like matrix and noise, and prints,\n"
        "per workload, the CPU seconds used by all threads per second of audio, the wall seconds per\n"
        "second of audio, the real-time factor (audio seconds per wall second) and the peak resident\n"
        "memory while the workload was set up and run.\n"
        "Default: all standard workloads, 20 s of audio each. The standard workloads\n"
        "(inputs x outputs, impulse-response length in samples, block, FFT size):\n"
        "  W1   2 x 2,  48000 taps (1 s at 48 kHz), block 512,  FFT 1024\n"
        "  W2   8 x 8,  16384 taps, block 512,  FFT 1024\n"
        "  W3  16 x 16,  8192 taps, block 256,  zero latency (FFT 512)\n"
        "  W4  32 x 32,  4096 taps, block 512,  FFT 1024\n"
        "  W5  64 x 64,  2048 taps, block 1024, FFT 2048\n"
        "  W6   2 x 2,  96000 taps (2 s at 48 kHz), block 256, zero latency (FFT 512)\n"
        "  --custom 16x16,8192,256,zl   inputs x outputs (1-64), IR length, block (at most half the\n"
        "                               FFT size), FFT size (a power of two, 64 to 1048576) or zl\n"
        "                               (zero latency: FFT 2 x block)\n"
        "  --seconds S                  audio per workload (default 20)\n"
        "  --threads N                  worker threads per filter (default: one fewer than the\n"
        "                               cores, at least one, at most one per output)\n"
        "  --setup-cost                 also time the creation of 128 FFT set-ups of N = 8192\n"
        "  --live                       drive the engine live instead: one period at each deadline from\n"
        "                               a real-time thread (where the system allows it), and print the\n"
        "                               processing time per period as a share of the period (median,\n"
        "                               99th and 99.9th percentile, maximum) and the periods that missed\n"
        "                               their deadline; the workload gives the matrix\n"
        "  --period P                   live: the period in samples (default 256)\n"
        "  --fft N                      live: the FFT size (default 2 x the period: a latency of one period)\n"
        "  --load N                     live: N busy threads of normal priority beside the engine\n"
        "                               (a window repainting, a compiler)\n"
        "  --seconds S                  live: default 60\n"
        "  -h, --help                   this text\n"
        "pelmark-bench --driver ...     the offline test driver (see pelmark-bench --driver --help)");
}

/** A whole number in [lo, hi] and nothing else. */
bool parseField (const std::string& text, long lo, long hi, int& out)
{
    // Only digits are accepted, so there is no sign or space; the length cap bounds the digits
    // before std::stol and the range check.
    if (text.empty() || text.size() > 12 || text.find_first_not_of ("0123456789") != std::string::npos)
        return false;
    const long v = std::stol (text);
    if (v < lo || v > hi)
        return false;
    // The cast happens after the range check, so the value is already within [lo, hi].
    out = (int) v;
    return true;
}

/** INxOUT,IR,BLOCK,FFT|zl, every field checked; false with the reason in error. */
bool parseCustom (const std::string& text, Workload& w, std::string& error)
{
    std::vector<std::string> fields;
    // Splits at every comma and keeps empty fields, so "16x16,,256,zl" gives four fields with an
    // empty second one that parseField rejects; fields always has at least one entry.
    for (size_t start = 0;;)
    {
        const auto comma = text.find (',', start);
        fields.push_back (text.substr (start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    const auto x = fields[0].find ('x');
    int ins = 0, outs = 0, ir = 0, block = 0, fft = 0;
    // The first failing check sets error and the rest are skipped.
    if (fields.size() != 4 || x == std::string::npos)
        error = "--custom wants INxOUT,IR,BLOCK,FFT|zl, for example 16x16,8192,256,zl";
    else if (! parseField (fields[0].substr (0, x), 1, 64, ins) || ! parseField (fields[0].substr (x + 1), 1, 64, outs))
        error = "--custom: inputs and outputs must be whole numbers from 1 to 64, not '" + fields[0] + "'";
    else if (! parseField (fields[1], 1, 1 << 24, ir))
        error = "--custom: the IR length must be a whole number from 1 to 16777216, not '" + fields[1] + "'";
    else if (! parseField (fields[2], 1, 16384, block))
        error = "--custom: the block must be a whole number from 1 to 16384, not '" + fields[2] + "'";
    else if (fields[3] != "zl" && (! parseField (fields[3], 64, 1 << 20, fft) || (fft & (fft - 1)) != 0))
        error = "--custom: the FFT size must be a power of two from 64 to 1048576, or zl, not '" + fields[3] + "'";
    else if (fft != 0 && block > fft / 2)
        error = "--custom: the block " + std::to_string (block) + " is longer than half the FFT size " + std::to_string (fft)
                + ": the engine would mute every block";
    if (! error.empty())
        return false;
    // fftSize 0 marks zero latency and targetCpu 0 means no target.
    w = { "custom", ins, outs, ir, block, fft, 0.0 };
    return true;
}

/** The workload's matrix as a Multi file: room-like responses, reproducible. */
bool writeMatrix (const Workload& w, int rate, const juce::File& file)
{
    // Multi layout: output channel o holds the responses of inputs 0, 1, … one after another,
    // inputs × irLength samples in all.
    std::vector<std::vector<float>> channels ((size_t) w.outputs);
    for (int o = 0; o < w.outputs; ++o)
        for (int i = 0; i < w.inputs; ++i)
        {
            // With i below 64, the seed o·64 + i is distinct for every pair; o 1 and i 2 give 66.
            const auto ir = PMTools::roomImpulse ((size_t) w.irLength, rate, unsigned (o * 64 + i), 0.5, 0.002);
            channels[(size_t) o].insert (channels[(size_t) o].end(), ir.begin(), ir.end());
        }
    juce::String error;
    if (! PMTools::writeFloatWav (file.getFullPathName(), channels, rate, error))
    {
        std::fprintf (stderr, "pelmark-bench: error: %s\n", error.toRawUTF8());
        return false;
    }
    return true;
}

bool run (const Workload& w, double seconds, int rate)
{
    // Reset before anything of this workload is allocated; when the reset is not possible, the
    // figure printed is the whole process's peak, marked "(process)".
    const bool peakIsOwn = PMTools::resetPeakMemory();
    // The temporary file is deleted when tmp goes out of scope at the end of run.
    juce::TemporaryFile tmp (".wav");
    if (! writeMatrix (w, rate, tmp.getFile()))
        return false;

    PM::FixedProperties p;
    p.numInputs = w.inputs;
    p.numOutputs = w.outputs;
    p.fft = w.fftSize == 0 ? 1024 : w.fftSize;
    // A workload fftSize of 0 turns on the engine's zero-latency mode; the usage text gives its
    // FFT as twice the block.
    p.zeroLatencyOn = w.fftSize == 0;
    p.blockLength = w.block;
    p.rate = rate;
    auto logger = std::make_shared<PMTools::KeepingLogger>();
    PM::Convolver cv;
    cv.setLogger (logger);
    cv.setOffline (true);  // process() sleeps while it waits for the workers: CPU time is work
    if (! cv.create (p))
    {
        std::fprintf (stderr, "pelmark-bench: error: the engine cannot start its worker threads: the system refuses "
                              "new threads (a limit on threads or memory)\n");
        return false;
    }
    if (cv.setFilterMatrix (tmp.getFile().getFullPathName(), w.inputs, w.outputs) <= 0)
    {
        std::fprintf (stderr, "pelmark-bench: error: %s\n", logger->last().toRawUTF8());
        return false;
    }

    // Inputs and outputs share these buffers, so processOne refills the inputs before every call.
    const size_t channelsNeeded = (size_t) std::max (w.inputs, w.outputs);
    std::vector<std::vector<float>> buffers (channelsNeeded, std::vector<float> ((size_t) w.block));
    std::vector<float*> ptrs;
    for (auto& b : buffers)
        ptrs.push_back (b.data());
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    std::vector<float> noiseBlock ((size_t) w.block * 16);
    for (auto& v : noiseBlock)
        v = noise (rng);
    auto processOne = [&] (size_t k)
    {
        for (size_t c = 0; c < (size_t) w.inputs; ++c)
            std::copy_n (noiseBlock.begin() + (long) (((k + c) % 16) * (size_t) w.block), w.block, buffers[c].begin());
        cv.process (const_cast<const float**> (ptrs.data()), w.inputs, ptrs.data(), w.outputs, (unsigned long) w.block);
    };

    // Let the matrix change finish and the caches warm up before measuring.
    size_t k = 0;
    // k keeps counting through the warm-up, so the measured blocks continue the same noise
    // sequence.
    while (cv.changeInProgress())
        processOne (k++);
    for (int i = 0; i < 50; ++i)
        processOne (k++);

    // For example 20 s at 48000 Hz with block 512 gives 1875 blocks.
    const auto blocks = (size_t) std::ceil (seconds * rate / w.block);
    const double cpu0 = PMTools::processCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (size_t b = 0; b < blocks; ++b)
        processOne (k++);
    // Both clocks stop only after the last partitions' work is done, so that work is counted.
    cv.waitForWorkersIdle();
    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - wall0).count();
    const double cpu = PMTools::processCpuSeconds() - cpu0;
    // Audio length comes from the blocks actually run: 1875 × 512 / 48000 = 20 s, and it is never
    // shorter than --seconds because of the ceil.
    const double audio = double (blocks * (size_t) w.block) / rate;

    char fft[16];
    // Sixteen characters hold "zero-lat" or any FFT size up to 1048576.
    std::snprintf (fft, sizeof (fft), "%s", w.fftSize == 0 ? "zero-lat" : std::to_string (w.fftSize).c_str());
    std::printf ("%-6s %2dx%-2d IR %6d block %5d FFT %-8s  CPU %.3f s/s  wall %.3f s/s  real-time x%.1f",
                 w.name.c_str(), w.inputs, w.outputs, w.irLength, w.block, fft, cpu / audio, wall / audio, audio / wall);
    std::printf ("  peak %.1f MB%s", double (PMTools::peakMemoryBytes()) / 1.0e6, peakIsOwn ? "" : " (process)");
    // W1 and W6 have no target, so they print no verdict.
    if (w.targetCpu > 0)
        std::printf ("  (target CPU <= %.2f: %s)", w.targetCpu, cpu / audio <= w.targetCpu ? "met" : "MISSED");
    std::printf ("\n");
    std::fflush (stdout);
    // A nonzero engine status is reported but does not fail the run.
    if (cv.status() != 0)
        std::printf ("       engine status 0x%X during the run\n", cv.status());
    return true;
}

// The first FftSpec pays for making the plans; the 128 that follow are all kept alive in specs
// while they are timed.
void setupCost()
{
    const auto t0 = std::chrono::steady_clock::now();
    { PM::FftSpec first (8192, 0); }
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<PM::FftSpec>> specs;
    for (int i = 0; i < 128; ++i)
        specs.push_back (std::make_unique<PM::FftSpec> (8192, 0));
    const auto t2 = std::chrono::steady_clock::now();
    std::printf ("FFT set-up N=8192: first in the process (plans made) %.1f ms; 128 more set-ups %.2f ms\n",
                 1e3 * std::chrono::duration<double> (t1 - t0).count(), 1e3 * std::chrono::duration<double> (t2 - t1).count());
}
} // namespace

// A function-try-block: bad_alloc from parsing, matrix writing or any run ends the program with
// code 1.
int main (int argc, char** argv)
try
{
    // The driver is checked before parsing, so its own options are not rejected here.
    if (PMBench::wantsDriver (argc, argv))
        return PMBench::runDriver (argc, argv);
    PMTools::Arguments args;
    std::string error;
    // The first list holds options that take a value; the second holds flags that are only tested
    // for presence.
    if (! args.parse (argc, argv, { "workload", "custom", "seconds", "rate", "threads", "period", "fft", "load" },
                      { "help", "setup-cost", "live" }, error))
    {
        std::fprintf (stderr, "pelmark-bench: error: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (args.has ("help"))
    {
        usage();
        return 0;
    }
    const bool live = args.has ("live");
    // Seconds defaults to 60 with --live and 20 otherwise, as the usage text says.
    int seconds = live ? 60 : 20, rate = 48000, threads = 0, period = 256, fft = 0, load = 0;
    if (! args.getInt ("seconds", 1, 3600, seconds, error) || ! args.getInt ("rate", 8000, 384000, rate, error)
        || ! args.getInt ("threads", 1, 64, threads, error) || ! args.getInt ("period", 16, 8192, period, error)
        || ! args.getInt ("fft", 64, 1 << 20, fft, error) || ! args.getInt ("load", 0, 64, load, error))
    {
        std::fprintf (stderr, "pelmark-bench: error: %s\n", error.c_str());
        return 2;
    }
    // Set before any engine is created in this process, so it applies to every workload below.
    PM::FilterWorkersPool::ms_threadsPerPool = threads;
    std::vector<Workload> chosen;
    if (args.has ("custom"))
    {
        Workload w;
        if (! parseCustom (args.get ("custom"), w, error))
        {
            std::fprintf (stderr, "pelmark-bench: error: %s\n", error.c_str());
            return 2;
        }
        chosen.push_back (w);
    }
    // Without --workload the default is "all", unless --custom is given; then "" matches no
    // standard workload and only the custom one runs.
    const std::string which = args.get ("workload", args.has ("custom") ? "" : "all");
    for (const auto& w : standardWorkloads)
        if (which == "all" || which == w.name)
            chosen.push_back (w);
    if (chosen.empty())
    {
        std::fprintf (stderr, "pelmark-bench: error: no workload named '%s' (W1 to W6, or all)\n", which.c_str());
        return 2;
    }
    // Options that only make sense live are refused for an offline run instead of being ignored.
    if (! live && (args.has ("period") || args.has ("fft") || args.has ("load")))
    {
        std::fprintf (stderr, "pelmark-bench: error: --period, --fft and --load go with --live\n");
        return 2;
    }
    if (live)
    {
        // fft is 0 only when --fft is absent, since its minimum is 64; otherwise period 256 needs
        // a power of two of at least 512.
        if (fft != 0 && ((fft & (fft - 1)) != 0 || fft < 2 * period))
        {
            std::fprintf (stderr, "pelmark-bench: error: --fft must be a power of two of at least twice the period\n");
            return 2;
        }
        // Each workload's matrix goes to its own temporary file, which is removed at the end of
        // the iteration; the live run takes its period and FFT from --period and --fft, not from
        // the workload.
        for (const auto& w : chosen)
        {
            juce::TemporaryFile tmp (".wav");
            if (! writeMatrix (w, rate, tmp.getFile()))
                return 1;
            PMBench::LiveRun r;
            r.name = w.name;
            r.matrixPath = tmp.getFile().getFullPathName().toStdString();
            r.inputs = w.inputs;
            r.outputs = w.outputs;
            r.irLength = w.irLength;
            r.period = period;
            r.fftSize = fft;
            r.rate = rate;
            r.seconds = seconds;
            r.load = load;
            // The first live run that cannot be set up stops the series with code 1.
            if (! PMBench::runLive (r))
                return 1;
        }
        return 0;
    }
    // The set-up timing is printed before the workloads and only offline.
    if (args.has ("setup-cost"))
        setupCost();
    for (const auto& w : chosen)
    {
        // A run shorter than a few partitions would time nothing but the set-up.
        const int n = w.fftSize == 0 ? PM::PropertiesBase::roundUpToPowerOfTwo (2 * w.block) : w.fftSize;
        // 4·n samples are 8 partitions of n/2; with FFT 1048576 at 48000 Hz this needs about 87.4
        // s, so the default 20 s is refused.
        if ((double) seconds * rate < 4.0 * n)
        {
            std::fprintf (stderr, "pelmark-bench: error: %d s of audio hold fewer than 8 partitions of FFT %d: raise --seconds\n",
                          seconds, n);
            return 2;
        }
    }
    // Every workload passed the length check above before any runs, so a bad choice cannot stop a
    // series halfway.
    for (const auto& w : chosen)
        if (! run (w, seconds, rate))
            return 1;
    return 0;
}
catch (const std::bad_alloc&)
{
    // Running out of memory is reported as a failed run with code 1, not as bad usage.
    std::fprintf (stderr, "pelmark-bench: error: not enough memory for this workload\n");
    return 1;
}
