// pelmark-render checked from outside: its output is the plain matrix convolution, its raw
// output the engine's (latency N/2, level 4), in the format and at the level asked for; bad
// input ends in a clear message and a non-zero exit code, and no render, failed or
// interrupted, damages a file or leaves a partial one behind.

#include "BandLimited.h"
#include "Engine/EngineHarness.h"
#include "Files/DamagedFiles.h"
#include "Files/PMResampler.h"
#include "Tools/ToolRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>

// environ is the process environment from POSIX; posix_spawn below hands it to the render so the
// child sees the test's own environment.
extern char** environ;

using namespace PMTest;

namespace
{
// Runs the render through the shell with the arguments after one space; paths must already be
// quoted.
Run render (const std::string& arguments)
{
    return runShell (std::string (PM_RENDER_PATH) + " " + arguments);
}

/** A matrix of 3 outputs x 2 inputs and a two-channel input, with their exact convolution. */
struct Fixture
{
    TempFolder tmp;
    // The three arguments give 3 outputs x 2 inputs and responses of 1700 samples.
    Matrix m = randomMatrix (3, 2, 1700, 5);
    // Both channels are 5000 samples long, with fixed seeds so every Fixture gets the same input.
    Channels x = { randomSignal (5000, 1, 0.5f), randomSignal (5000, 2, 0.5f) };
    // The exact convolution of x with m, one vector per output, each 5000 + 1700 − 1 = 6699
    // samples long.
    std::vector<std::vector<double>> ref;

    Fixture()
    {
        // The matrix is written once in the multi layout as m.wav. ref is computed from the same m
        // and x, so every render in a test is compared with the same numbers.
        writeMultiFile (tmp.path ("m.wav"), m);
        writeSoundFile (tmp.path ("in.wav"), x);
        ref = referenceOutput (m, x, false);
    }
    std::string q (const char* name) const { return quoted (tmp.path (name)); }
    // The common argument list: m.wav as the matrix, in.wav as the input, and the given name,
    // quoted, as the output.
    std::string files (const char* output) const
    {
        return "--matrix " + q ("m.wav") + " --input " + q ("in.wav") + " --output " + q (output);
    }
};

// Returns the largest absolute sample over every channel. This is the peak that --normalise must
// scale to the requested level.
double peakOf (const std::vector<std::vector<double>>& y)
{
    double p = 0;
    for (const auto& c : y)
        for (double v : c)
            p = std::max (p, std::fabs (v));
    return p;
}
} // namespace

// Block size, FFT size and zero-latency mode change how the engine partitions the work. The
// written result must still be the same full convolution, 5000 + 1700 − 1 samples long with no
// latency.
TEST (RenderTool, WritesThePlainMatrixConvolution)
{
    Fixture f;
    for (const std::string options : { "", "--block 300", "--fft=4096 --block=1024", "--zero-latency --block 128" })
    {
        SCOPED_TRACE (options);
        const auto r = render (f.files ("out.wav") + " " + options);
        ASSERT_EQ (r.exitCode, 0) << r.output;
        EXPECT_TRUE (r.says ("2 input(s) x 3 output(s), multi layout, responses of 1700 samples")) << r.output;
        EXPECT_TRUE (r.says ("pelmark-render: 0.140 s of audio in ") && r.says (" x real time")) << r.output;
        const auto y = readBack (f.tmp.path ("out.wav")).channels;
        ASSERT_EQ (y.size(), 3u);
        ASSERT_EQ (y[0].size(), 5000u + 1700u - 1u);
        for (size_t o = 0; o < 3; ++o)
            for (size_t t = 0; t < y[o].size(); ++t)
                ASSERT_NEAR (y[o][t], f.ref[o][t], 2e-4) << "output " << o << " sample " << t;
    }

    // With --raw the engine's own output is written. For N = 2048 that is a delay of N/2 = 1024
    // samples and a level of 4.
    const auto raw = render (f.files ("raw.wav") + " --raw --fft 2048");
    ASSERT_EQ (raw.exitCode, 0) << raw.output;
    const auto y = readBack (f.tmp.path ("raw.wav")).channels;
    // The length is 6699 + 1024 = 7723: the full convolution after the leading delay.
    ASSERT_EQ (y[1].size(), 5000u + 1700u - 1u + 1024u);
    for (size_t t = 0; t < 1024; ++t)
        ASSERT_NEAR (y[1][t], 0.0f, 1e-4);
    // The tolerance is 1e-3 rather than 2e-4 because every sample is four times larger.
    for (size_t t = 1024; t < y[1].size(); ++t)
        ASSERT_NEAR (y[1][t], 4.0 * f.ref[1][t - 1024], 1e-3) << t;
}

// A matrix at 48 kHz and an input at 44.1 kHz: the output is the convolution with the matrix
// converted to 44.1 kHz (checked against its ideal conversion, the same band-limited responses
// sampled at 44.1 kHz), with a one-line notice; --ignore-rate convolves with the raw taps.
TEST (RenderTool, MatrixAtAnotherRateIsConvertedToTheInputs)
{
    TempFolder tmp;
    // The cutoff is 0.44 × 44100 = 19404 Hz, below half of both rates, so the same band-limited
    // responses can be sampled exactly at 48 kHz and at 44.1 kHz.
    const double cutoff = 0.44 * 44100;
    // Builds each of the 2 x 2 cells from one description that varies with o and i, sampled at the
    // given rate and length.
    auto matrixAt = [&] (double rate, size_t length)
    {
        Matrix m (2, std::vector<std::vector<float>> (2));
        for (int o = 0; o < 2; ++o)
            for (int i = 0; i < 2; ++i)
                m[(size_t) o][(size_t) i] = toFloat (sampled ({ { 0.021 + 0.004 * o + 0.002 * i, 1.0 }, { 0.035, 0.3 * i - 0.4 } },
                                                              cutoff, rate, length));
        return m;
    };
    const auto file = matrixAt (48000, 2400);
    // The ideal converted matrix has the length the converter gives for 2400 samples going from
    // 48000 Hz to 44100 Hz (about 2205).
    const auto ideal = matrixAt (44100, (size_t) PM::Resampler::convertedLength (2400, 48000, 44100));
    const Channels x = { randomSignal (3000, 1, 0.5f), randomSignal (3000, 2, 0.5f) };
    ASSERT_TRUE (writeMultiFile (tmp.path ("m48.wav"), file, 48000));
    ASSERT_TRUE (writeSoundFile (tmp.path ("in44.wav"), x, 44100));
    const auto files = "--matrix " + quoted (tmp.path ("m48.wav")) + " --input " + quoted (tmp.path ("in44.wav")) + " --output ";

    const auto r = render (files + quoted (tmp.path ("out.wav")));
    ASSERT_EQ (r.exitCode, 0) << r.output;
    EXPECT_TRUE (r.says ("pelmark-render: the matrix is sampled at 48000 Hz: converted to the input's 44100 Hz")) << r.output;
    const auto converted = readBack (tmp.path ("out.wav"));
    EXPECT_EQ (converted.info.samplerate, 44100);
    const auto expected = referenceOutput (ideal, x, false);
    for (size_t o = 0; o < 2; ++o)
    {
        ASSERT_EQ (converted.channels[o].size(), expected[o].size());
        // The conversion only approximates the ideal, so each output is judged by its
        // signal-to-noise ratio (above 100 dB) rather than sample by sample.
        EXPECT_GT (snrDb (expected[o], converted.channels[o].data()), 100.0) << o;
    }

    // With --ignore-rate the 48 kHz taps are used unchanged, so the reference is the plain
    // convolution with the file's own samples.
    const auto raw = render (files + quoted (tmp.path ("raw.wav")) + " --ignore-rate");
    ASSERT_EQ (raw.exitCode, 0) << raw.output;
    EXPECT_TRUE (raw.says ("warning: the matrix is sampled at 48000 Hz and the input at 44100 Hz: its samples are used as they are"))
        << raw.output;
    const auto rawRef = referenceOutput (file, x, false);
    const auto y = readBack (tmp.path ("raw.wav")).channels;
    ASSERT_EQ (y[1].size(), rawRef[1].size());
    for (size_t t = 0; t < y[1].size(); ++t)
        ASSERT_NEAR (y[1][t], rawRef[1][t], 1e-5) << t;
}

// The same render twice gives the same file, byte for byte (a null test between two renders of
// the same thing comes out at zero).
TEST (RenderTool, TwoRendersOfTheSameThingAreTheSameFile)
{
    // --quiet keeps the output empty. Comparing whole files covers the header as well as the
    // samples, so nothing that changes from one run to the next may be written.
    Fixture f;
    for (const char* name : { "first.wav", "second.wav" })
        ASSERT_EQ (render (f.files (name) + " --quiet").exitCode, 0);
    EXPECT_TRUE (readBytes (f.tmp.path ("first.wav")) == readBytes (f.tmp.path ("second.wav")));
}

// The container comes from the name (or --format), the samples from --depth; integer formats
// are written at a level that fits (--gain), or clip with a warning; --normalise sets the peak.
TEST (RenderTool, WritesEachFormatAtItsDepthGainAndPeak)
{
    Fixture f;
    // gain is the factor expected between the written samples and ref. tolerance allows for each
    // depth's step: --gain -40 gives 0.01, +6 dB gives 10^0.3 ≈ 1.995, and --normalise -6 gives
    // 10^-0.3 ≈ 0.501 divided by the reference's peak.
    struct Case { const char* name; std::string options; int format; double gain; double tolerance; };
    const Case cases[] = {
        { "float.wav", "", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 1.0, 2e-4 },
        { "int24.w64", "--depth 24 --gain -40", SF_FORMAT_W64 | SF_FORMAT_PCM_24, 0.01, 1e-6 },
        { "int16.caf", "--depth=16 --gain=-40", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 0.01, 4e-5 },
        { "int24.aiff", "--depth 24 --gain -40", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 0.01, 1e-6 },
        { "default24.flac", "--gain -40", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 0.01, 1e-6 },
        { "named.data", "--format rf64 --gain 6", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, std::pow (10.0, 0.3), 4e-4 },
        { "peak.wav", "--normalise -6 --depth 16", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16,
          std::pow (10.0, -0.3) / peakOf (f.ref), 4e-5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto r = render (f.files (c.name) + " " + c.options);
        ASSERT_EQ (r.exitCode, 0) << r.output;
        // No case may clip. The -40 dB gain is what brings the integer formats under full scale.
        EXPECT_FALSE (r.says ("clipped")) << r.output;
        const auto back = readBack (f.tmp.path (c.name));
        EXPECT_EQ (back.info.format, c.format) << std::hex << back.info.format;
        ASSERT_EQ (back.channels.size(), 3u);
        double peak = 0;
        for (size_t o = 0; o < 3; ++o)
            for (size_t t = 0; t < back.channels[o].size(); ++t)
            {
                ASSERT_NEAR (back.channels[o][t], c.gain * f.ref[o][t], c.tolerance) << "output " << o << " sample " << t;
                peak = std::max (peak, (double) std::fabs (back.channels[o][t]));
            }
        // For peak.wav, the largest sample written must be 10^(−6/20) ≈ 0.501, within about one
        // 16-bit step.
        if (juce::String (c.name) == "peak.wav")
        {
            EXPECT_NEAR (peak, std::pow (10.0, -0.3), 4e-5);
        }
    }
    // None of these renders may leave a file that leftovers reports, the kind the interrupted
    // render below is caught with.
    EXPECT_EQ (leftovers (f.tmp.dir).size(), 0);

    // The convolution peaks far above full scale: 16-bit clips, and says so.
    const auto loud = render (f.files ("loud.wav") + " --depth 16");
    EXPECT_EQ (loud.exitCode, 0) << loud.output;
    EXPECT_TRUE (loud.says ("warning:") && loud.says ("sample(s) clipped")) << loud.output;
    for (const auto& channel : readBack (f.tmp.path ("loud.wav")).channels)
        for (float v : channel)
            ASSERT_LE (std::fabs (v), 1.0f);
}

// Bad options end with code 2, and unreadable or unsuitable files or output paths with code 1.
// Every case must print exactly one line.
TEST (RenderTool, BadOptionsAndFilesGiveOneLineAndAnExitCode)
{
    TempFolder tmp;
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), randomMatrix (2, 2, 100, 1)));
    ASSERT_TRUE (writeSoundFile (tmp.path ("mono.wav"), { randomSignal (100, 1) }));
    ASSERT_TRUE (writeSoundFile (tmp.path ("stereo.wav"), { randomSignal (100, 1), randomSignal (100, 2) }));
    ASSERT_TRUE (writeSoundFile (tmp.path ("rate.wav"), { randomSignal (100, 1), randomSignal (100, 2) }, 44100));
    // Rates no matrix is measured at: refused, never converted or used.
    ASSERT_TRUE (writeSoundFile (tmp.path ("slow.wav"), { randomSignal (100, 1), randomSignal (100, 2) }, 1));
    ASSERT_TRUE (writeSoundFile (tmp.path ("fast.wav"), { randomSignal (100, 1), randomSignal (100, 2) }, 10000000));
    // text.wav carries an audio name but holds text, so it cannot be opened as the matrix or as
    // the input.
    tmp.dir.getChildFile ("text.wav").replaceWithText ("not audio");
    const auto q = [&] (const char* name) { return quoted (tmp.path (name)); };
    const auto mOk = "--matrix " + q ("m.wav") + " --input " + q ("stereo.wav");
    const auto out = " --output " + q ("out.wav");

    struct Case { std::string args; int code; const char* says; };
    // "--fft 1024 --block 1024" is refused because a block may not exceed half the FFT size. A
    // .flac output refuses --depth float because FLAC stores only integers.
    const Case cases[] = {
        { "", 2, "--matrix is required" },
        { mOk + out + " --block 0", 2, "--block" },
        { mOk + out + " --fft 1000", 2, "power of two" },
        { mOk + out + " --fft 1024 --block 1024", 2, "longer than half" },
        { mOk + out + " --mode diagonal", 2, "--mode" },
        { mOk + out + " --gain loud", 2, "--gain must be a number" },
        { mOk + out + " --gain -6 --normalise -1", 2, "exclude each other" },
        { mOk + out + " --normalise 3", 2, "--normalise must be" },
        { mOk + out + " --depth 12", 2, "--depth must be 16, 24 or float" },
        { mOk + out + " --format mp3", 2, "--format must be" },
        { mOk + " --output " + q ("out.flac") + " --depth float", 2, "FLAC holds integer samples only" },
        { mOk + " --output " + q ("out.mp3"), 2, "cannot tell the output format" },
        { mOk + " --output " + q ("missing/out.wav"), 1, "No such file or directory" },
        { "--matrix " + q ("m.wav") + " --bogus", 2, "unknown option" },
        { "--matrix " + q ("m.wav") + " --quiet=yes", 2, "takes no value" },
        { "--matrix " + q ("missing.wav") + " --input " + q ("stereo.wav") + out, 1, "cannot open matrix file" },
        { "--matrix " + q ("text.wav") + " --input " + q ("stereo.wav") + out, 1, "cannot open matrix file" },
        { "--matrix " + q ("m.wav") + " --input " + q ("text.wav") + out, 1, "cannot open input file" },
        { "--matrix " + q ("m.wav") + " --input " + q ("mono.wav") + out + " --inputs 2", 1, "fewer than the 2 inputs" },
        { mOk + out + " --outputs 3", 1, "channel" },
        { "--matrix " + q ("m.wav") + " --input " + q ("rate.wav") + out + " --no-resample", 1, "--no-resample refuses" },
        { "--matrix " + q ("slow.wav") + " --input " + q ("stereo.wav") + out, 1, "from 1 Hz" },
        { "--matrix " + q ("slow.wav") + " --input " + q ("stereo.wav") + out + " --ignore-rate", 1, "sample rate of 1 Hz" },
        { "--matrix " + q ("fast.wav") + " --input " + q ("stereo.wav") + out, 1, "10000000 Hz" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        const auto r = render (c.args);
        EXPECT_EQ (r.exitCode, c.code) << r.output;
        EXPECT_TRUE (r.says (c.says)) << r.output;
        EXPECT_EQ (r.lines(), 1) << r.output;
    }
    // No refused case may have created out.wav.
    EXPECT_FALSE (tmp.dir.getChildFile ("out.wav").exists());
    EXPECT_EQ (render ("--help").exitCode, 0);
    EXPECT_EQ (render ("-h").exitCode, 0);
}

// Whatever the spelling (relative, a symbolic or a hard link), an output that is one of the
// inputs is refused and both inputs stay as they were.
TEST (RenderTool, NeverWritesOverItsInputs)
{
    Fixture f;
    const auto matrixBytes = readBytes (f.tmp.path ("m.wav"));
    const auto inputBytes = readBytes (f.tmp.path ("in.wav"));
    // A symbolic link and a hard link give the matrix and the input a second path. The hard link
    // has nothing to follow, so the render has to recognise the file itself, not its name.
    ASSERT_EQ (symlink (f.tmp.path ("m.wav").toRawUTF8(), f.tmp.path ("link-to-matrix.wav").toRawUTF8()), 0);
    ASSERT_EQ (link (f.tmp.path ("in.wav").toRawUTF8(), f.tmp.path ("hard-link-to-input.wav").toRawUTF8()), 0);
    // Running from inside the folder lets the output be spelled relatively (./in.wav,
    // ../folder/m.wav) while the inputs are m.wav and in.wav.
    const std::string inFolder = "cd " + quoted (f.tmp.dir.getFullPathName()) + " && " + PM_RENDER_PATH
                                 + " --matrix m.wav --input in.wav --output ";
    struct Case { std::string command; const char* says; };
    const Case cases[] = {
        { std::string (PM_RENDER_PATH) + " " + f.files ("in.wav"), "is the input file" },
        { std::string (PM_RENDER_PATH) + " " + f.files ("m.wav"), "is the matrix file" },
        { inFolder + "./in.wav", "is the input file" },
        { inFolder + "../" + f.tmp.dir.getFileName().toStdString() + "/m.wav", "is the matrix file" },
        { inFolder + "link-to-matrix.wav", "is the matrix file" },
        { inFolder + "hard-link-to-input.wav", "is the input file" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.command);
        const auto r = runShell (c.command);
        EXPECT_EQ (r.exitCode, 1) << r.output;
        EXPECT_TRUE (r.says (c.says)) << r.output;
        // Both inputs are compared after every case, so a refused render that still truncated a
        // file fails at the case that did it.
        EXPECT_EQ (readBytes (f.tmp.path ("m.wav")), matrixBytes);
        EXPECT_EQ (readBytes (f.tmp.path ("in.wav")), inputBytes);
    }
}

// A render that cannot finish (here a file-size limit makes the disk refuse more data) says
// why in the system's words, leaves nothing under the output name and no partial file, and
// an older file of that name survives.
TEST (RenderTool, AFailedRenderLeavesNoPartialFile)
{
    Fixture f;
    f.tmp.dir.getChildFile ("out.wav").replaceWithText ("an older render");
    // ulimit -f caps the size of any file the shell's children write. 40 blocks is far below the
    // roughly 80 kB of float samples the output needs (3 × 6699 × 4 bytes), so the write fails
    // with "File too large".
    const auto r = runShell ("ulimit -f 40 && " + std::string (PM_RENDER_PATH) + " " + f.files ("out.wav"));
    EXPECT_EQ (r.exitCode, 1) << r.output;
    EXPECT_TRUE (r.says ("error: cannot write") && r.says ("File too large")) << r.output;
    // The older file keeps its text, so the render must not replace or truncate the output name
    // until its new file is complete.
    EXPECT_EQ (f.tmp.dir.getChildFile ("out.wav").loadFileAsString(), "an older render");
    EXPECT_EQ (leftovers (f.tmp.dir).size(), 0);
}

// Interrupted (Ctrl-C) while writing: exit code 130, no output and no partial file. A render
// with tiny partitions is slow enough to be caught in the act.
TEST (RenderTool, AnInterruptedRenderLeavesNoFile)
{
    TempFolder tmp;
    // 20 s of two-channel input through 4096-tap responses at --fft 64 takes long enough that the
    // signal arrives while the render is still writing.
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), randomMatrix (2, 2, 4096, 8)));
    ASSERT_TRUE (writeSoundFile (tmp.path ("in.wav"), { randomSignal (48000 * 20, 1), randomSignal (48000 * 20, 2) }));
    const std::string logPath = tmp.path ("log.txt").toStdString();
    const std::vector<std::string> words = { PM_RENDER_PATH, "--matrix", tmp.path ("m.wav").toStdString(), "--input",
                                             tmp.path ("in.wav").toStdString(), "--output",
                                             tmp.path ("out.wav").toStdString(), "--fft", "64", "--block", "32" };
    // posix_spawn wants a null-terminated array of char*. The strings stay owned by words, which
    // outlives the call.
    std::vector<char*> argv;
    for (const auto& w : words)
        argv.push_back (const_cast<char*> (w.c_str()));
    argv.push_back (nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // The render's standard output goes to log.txt, and standard error is duplicated onto it, so
    // one log holds both.
    posix_spawn_file_actions_addopen (&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2 (&actions, 1, 2);
    pid_t pid = 0;
    // The render is spawned directly, not through a shell, so pid is the render itself and SIGINT
    // reaches it rather than a shell.
    ASSERT_EQ (posix_spawn (&pid, PM_RENDER_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy (&actions);

    const auto start = std::chrono::steady_clock::now();
    // Polls every 2 ms, for at most 30 s, until a partial file appears. That way the interrupt
    // lands while the output is being written.
    while (leftovers (tmp.dir).isEmpty() && std::chrono::steady_clock::now() - start < std::chrono::seconds (30))
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    ASSERT_FALSE (leftovers (tmp.dir).isEmpty()) << "the render never started writing";
    kill (pid, SIGINT);
    int status = 0;
    waitpid (pid, &status, 0);
    const auto log = juce::File (logPath).loadFileAsString();
    // The render has to catch SIGINT and exit by itself. Code 130 is 128 + SIGINT (2), the shell
    // convention for an interrupted program.
    ASSERT_TRUE (WIFEXITED (status)) << log;
    EXPECT_EQ (WEXITSTATUS (status), 130) << log;
    EXPECT_TRUE (log.contains ("interrupted")) << log;
    EXPECT_FALSE (tmp.dir.getChildFile ("out.wav").exists());
    EXPECT_EQ (leftovers (tmp.dir).size(), 0);
}

// Files the sound-file library would read as something else without a word (cut short, sizes
// that lie, a chunk read as samples, a wrong channel count) and samples no sound has are
// refused, as the matrix and as the input, with the reason and where the first bad sample is.
TEST (RenderTool, DamagedFilesAreRefusedAsMatrixAndAsInput)
{
    TempFolder tmp;
    ASSERT_TRUE (writeSoundFile (tmp.path ("ir.wav"), { randomSignal (256, 1, 0.5f) }));
    ASSERT_TRUE (writeSoundFile (tmp.path ("x.wav"), { randomSignal (2000, 2, 0.5f) }));
    struct Case { Damage damage; const char* asMatrix; const char* asInput; };
    const Case cases[] = {
        { Damage::cutInsideData, "cut short", "cut short" },
        { Damage::oneByteShort, "cut short", "cut short" },
        { Damage::unknownDataSizeThenChunk, "damaged", "damaged" },
        { Damage::w64ChunkAfterData, "damaged", "damaged" },
        { Damage::aiffFramesBeyondData, "damaged", "damaged" },
        { Damage::channelCountLie, "channel count or the frame size is wrong", "channel count or the frame size is wrong" },
        { Damage::hugeSample, "beyond +/-1e9", "beyond +/-1e9 (3e+38) at frame 500 of channel 1" },
        { Damage::infiniteSample, "not a finite number", "not a finite number (NaN or infinity) at frame 500 of channel 1" },
        { Damage::nanSample, "not a finite number", "not a finite number (NaN or infinity) at frame 500 of channel 1" },
    };
    for (const auto& c : cases)
    {
        // Each damage gets its own file, named by the number of its Damage value.
        const auto damaged = tmp.path ("damaged" + juce::String ((int) c.damage));
        ASSERT_TRUE (writeDamagedFile (damaged, c.damage));
        const auto out = " --output " + quoted (tmp.path ("out.wav"));
        const auto asMatrix = render ("--matrix " + quoted (damaged) + " --input " + quoted (tmp.path ("x.wav")) + out);
        EXPECT_EQ (asMatrix.exitCode, 1) << (int) c.damage << asMatrix.output;
        EXPECT_TRUE (asMatrix.says (c.asMatrix)) << (int) c.damage << asMatrix.output;
        // As the input, the message also locates the first bad sample, for example frame 500 of
        // channel 1.
        const auto asInput = render ("--matrix " + quoted (tmp.path ("ir.wav")) + " --input " + quoted (damaged) + out);
        EXPECT_EQ (asInput.exitCode, 1) << (int) c.damage << asInput.output;
        EXPECT_TRUE (asInput.says (c.asInput)) << (int) c.damage << asInput.output;
        EXPECT_FALSE (tmp.dir.getChildFile ("out.wav").exists());
    }
    EXPECT_EQ (leftovers (tmp.dir).size(), 0);
}

// Counts are checked against the files, never silently re-sliced or cut, and the tool says
// how it read the matrix.
TEST (RenderTool, ChannelCountsMustFitTheMatrixFile)
{
    TempFolder tmp;
    const auto q = [&] (const char* name) { return quoted (tmp.path (name)); };
    // In the multi layout each matrix channel is an output, split evenly among the inputs. 3001
    // frames cannot be split between 2 inputs, so the file is refused.
    ASSERT_TRUE (writeSoundFile (tmp.path ("m3001.wav"), { randomSignal (3001, 1), randomSignal (3001, 2) }));
    ASSERT_TRUE (writeSoundFile (tmp.path ("m2000.wav"), { randomSignal (2000, 1, 0.1f), randomSignal (2000, 2, 0.1f) }));
    ASSERT_TRUE (writeSoundFile (tmp.path ("x2.wav"), { randomSignal (500, 3), randomSignal (500, 4) }));
    ASSERT_TRUE (writeSoundFile (tmp.path ("x8.wav"), Channels (8, randomSignal (500, 5, 0.1f))));
    ASSERT_TRUE (writeSoundFile (tmp.path ("x65.wav"), Channels (65, randomSignal (100, 6, 0.1f))));
    ASSERT_TRUE (writeSoundFile (tmp.path ("m65.wav"), Channels (65, randomSignal (100, 7, 0.1f))));
    const auto out = " --output " + q ("out.wav");

    struct Case { std::string args; const char* says; };
    const Case refused[] = {
        { "--matrix " + q ("m3001.wav") + " --input " + q ("x2.wav"), "3001 frames, not a multiple of the 2 inputs" },
        { "--matrix " + q ("m2000.wav") + " --input " + q ("x65.wav"), "65 channels; the engine takes at most 64 inputs" },
        { "--matrix " + q ("m65.wav") + " --input " + q ("x2.wav"), "65 channels (outputs); the engine drives at most 64" },
        { "--matrix " + q ("m2000.wav") + " --input " + q ("x2.wav") + " --mode one-to-one --outputs 3", "as many inputs as outputs" },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.args);
        const auto r = render (c.args + out);
        EXPECT_EQ (r.exitCode, 1) << r.output;
        EXPECT_TRUE (r.says (c.says)) << r.output;
    }
    EXPECT_FALSE (tmp.dir.getChildFile ("out.wav").exists());

    // The number of inputs comes from --inputs or from the input file. With 8 inputs, 2000 frames
    // give 250 samples per response. With --inputs 2 they give 1000 samples (1000 / 48000 ≈ 0.021
    // s), and channels 3-8 go unused. In one-to-one mode each channel is one full 2000-sample
    // response.
    const Case read[] = {
        { "--matrix " + q ("m2000.wav") + " --input " + q ("x8.wav"),
          "8 input(s) x 2 output(s), multi layout, responses of 250 samples" },
        { "--matrix " + q ("m2000.wav") + " --input " + q ("x8.wav") + " --inputs 2",
          "2 input(s) x 2 output(s), multi layout, responses of 1000 samples (0.021 s at 48000 Hz) (input channels 3-8 unused)" },
        { "--matrix " + q ("m2000.wav") + " --input " + q ("x2.wav") + " --mode one-to-one",
          "2 input(s) x 2 output(s), one-to-one layout, responses of 2000 samples" },
        { "--matrix " + q ("m65.wav") + " --input " + q ("x2.wav") + " --outputs 64 --inputs 1",
          "1 input(s) x 64 output(s), multi layout, responses of 100 samples" },
    };
    for (const auto& c : read)
    {
        SCOPED_TRACE (c.args);
        const auto r = render (c.args + out);
        EXPECT_EQ (r.exitCode, 0) << r.output;
        EXPECT_TRUE (r.says (c.says)) << r.output;
    }
}

// When the system refuses threads (a thread or memory limit), the render ends with a clear
// error instead of waiting for ever.
TEST (RenderTool, ExitsWhenTheSystemRefusesThreads)
{
    Fixture f;
    // Preloads the library at PM_THREAD_BUDGET_PATH with the variable PM_TEST_THREAD_BUDGET set to
    // 1, so thread creation is refused in the render's process.
    const std::string limited = std::string ("LD_PRELOAD=") + PM_THREAD_BUDGET_PATH + " PM_TEST_THREAD_BUDGET=1 ";
    // timeout 60 turns a render that waits for ever into a finished command with a timeout exit
    // code, which fails the check for exit code 1 instead of hanging the test run.
    const auto r = runShell ("timeout 60 env " + limited + PM_RENDER_PATH + " " + f.files ("out.wav"));
    EXPECT_EQ (r.exitCode, 1) << r.output;
    EXPECT_TRUE (r.says ("the engine cannot start its worker threads")) << r.output;
    EXPECT_FALSE (f.tmp.dir.getChildFile ("out.wav").exists());

    // The benchmark runs under the same budget and must report the same failure.
    const auto bench = runShell ("timeout 60 env " + limited + PM_BENCH_PATH + " --workload W1 --seconds 1");
    EXPECT_EQ (bench.exitCode, 1) << bench.output;
    EXPECT_TRUE (bench.says ("cannot start its worker threads")) << bench.output;
}

// Progress is drawn only on a terminal: redirected, a long render writes no carriage returns;
// --quiet prints nothing at all when all goes well.
TEST (RenderTool, NoProgressBarOffATerminalAndNothingWhenQuiet)
{
    TempFolder tmp;
    // Heavy enough (16 x 16 responses of 8192 taps at N = 64, 12 s) to run well over a second.
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), randomMatrix (16, 16, 8192, 8)));
    Channels input;
    for (unsigned c = 0; c < 16; ++c)
        input.push_back (randomSignal (48000 * 12, c));
    ASSERT_TRUE (writeSoundFile (tmp.path ("in.wav"), input));
    const auto files = "--matrix " + quoted (tmp.path ("m.wav")) + " --input " + quoted (tmp.path ("in.wav"))
                       + " --output " + quoted (tmp.path ("out.wav")) + " --fft 64 --block 32";
    const auto start = std::chrono::steady_clock::now();
    // runShell captures the output, so the render's output is not a terminal and it must draw no
    // progress bar, which would show as carriage returns.
    const auto piped = render (files);
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ (piped.exitCode, 0) << piped.output;
    EXPECT_EQ (piped.output.find ('\r'), std::string::npos) << piped.output;
    // The render must have run for over 1.2 s. Otherwise the missing carriage returns would not
    // show that progress is suppressed.
    EXPECT_GT (seconds, 1.2) << "too short a render to have shown a bar";
    const auto quiet = render (files + " --quiet");
    EXPECT_EQ (quiet.exitCode, 0);
    // With --quiet, a successful render prints nothing at all, not even its summary.
    EXPECT_EQ (quiet.output, "");
}
