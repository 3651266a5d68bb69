// What the tools decide before they render (output format, default FFT size) and how they
// take their options: every field is checked, nothing is guessed from a mistyped option.

#include "Tools/ToolRun.h"
#include "ToolSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace PMTest;

// The container by name or --format, the depth, and files too large for 32-bit RIFF sizes:
// a WAV becomes RF64 by itself, AIFF is refused rather than written with sizes that wrap.
TEST (ToolSupport, OutputFormatFollowsNameDepthAndSize)
{
    // Each frame of 64 float channels takes 64 × 4 = 256 bytes, so 0x100000000 / 256 = 16777216
    // frames is exactly 4 GiB of samples, the edge at which a 32-bit RIFF size no longer fits.
    const std::int64_t fourGiBOfFloats64 = (std::int64_t) 0x100000000ll / (64 * 4);  // frames of 64 float channels
    struct Case { const char* name; const char* container; const char* depth; int channels; std::int64_t frames;
                  int format; const char* error; };
    // A case with a null error expects that exact format flag. For example, 16-bit at the same
    // frame count needs only 2 GiB, so big.wav stays WAVEX while its float twin becomes RF64. The
    // defaults are float for WAV, W64 and CAF and 24-bit for FLAC.
    const Case cases[] = {
        { "a.wav", "", "", 2, 1000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, nullptr },
        { "a.WAV", "", "24", 4, 1000, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, nullptr },
        { "a.w64", "", "16", 2, 1000, SF_FORMAT_W64 | SF_FORMAT_PCM_16, nullptr },
        { "a.caf", "", "", 2, 1000, SF_FORMAT_CAF | SF_FORMAT_FLOAT, nullptr },
        { "a.aif", "", "24", 2, 1000, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, nullptr },
        { "a.flac", "", "", 2, 1000, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, nullptr },
        { "a.out", "w64", "", 2, 1000, SF_FORMAT_W64 | SF_FORMAT_FLOAT, nullptr },
        { "big.wav", "", "", 64, fourGiBOfFloats64 - 1000, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, nullptr },
        { "big.wav", "", "", 64, fourGiBOfFloats64, SF_FORMAT_RF64 | SF_FORMAT_FLOAT, nullptr },
        { "big.wav", "", "16", 64, fourGiBOfFloats64, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, nullptr },
        { "big.caf", "", "", 64, 4 * fourGiBOfFloats64, SF_FORMAT_CAF | SF_FORMAT_FLOAT, nullptr },
        { "big.aiff", "", "", 64, fourGiBOfFloats64, 0, "AIFF cannot hold" },
        { "a.flac", "", "float", 2, 1000, 0, "FLAC holds integer samples only" },
        { "a.flac", "", "16", 9, 1000, 0, "FLAC holds at most 8 channels" },
        { "a.mp3", "", "", 2, 1000, 0, "cannot tell the output format" },
        { "a.wav", "ogg", "", 2, 1000, 0, "--format must be" },
        { "a.wav", "", "32", 2, 1000, 0, "--depth must be" },
    };
    for (const auto& c : cases)
    {
        // Labels any failure with the case's name, container, depth and frame count, since the
        // table has repeated names.
        SCOPED_TRACE (juce::String (c.name) + " " + c.container + " " + c.depth + " " + juce::String (c.frames));
        PMTools::OutputFormat f;
        std::string error;
        const bool ok = PMTools::chooseOutputFormat (c.name, c.container, c.depth, c.channels, c.frames, f, error);
        // A call must succeed exactly when no error fragment is expected; on a mismatch the
        // returned message is printed.
        EXPECT_EQ (ok, c.error == nullptr) << error;
        // The format is compared only on success, and printed in hex. On refusal the message only
        // has to contain the expected fragment.
        if (ok)
            EXPECT_EQ (f.format, c.format) << std::hex << f.format;
        else
            EXPECT_NE (error.find (c.error), std::string::npos) << error;
    }
}

// The renderer's default FFT size depends on the matrix and the block only, and stays within
// what the engine takes with that block.
TEST (ToolSupport, DefaultFftSizeComesFromTheResponseLength)
{
    struct Case { std::int64_t irLength; int block; int fft; };
    // The table expects a power of two of at least twice the response length and twice the block.
    // For example, 1700 taps needs 3400, which rounds up to 4096. The size is capped at 65536
    // unless the block itself needs more, as with 65536 → 131072.
    const Case cases[] = {
        { 1, 512, 1024 }, { 100, 512, 1024 }, { 1700, 512, 4096 }, { 4096, 512, 8192 }, { 4097, 512, 16384 },
        { 20000, 512, 65536 }, { 96000, 512, 65536 }, { 10000000, 512, 65536 }, { 100, 4000, 8192 },
        { 100, 65536, 131072 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (PMTools::defaultRenderFftSize (c.irLength, c.block), c.fft) << c.irLength << " " << c.block;
}

TEST (ToolOptions, BenchAndDemoCheckEveryArgument)
{
    // Help must exit 0 and list the workloads; W1, W5 and W6 are checked with their shapes and tap
    // counts.
    const auto help = runShell (std::string (PM_BENCH_PATH) + " -h");
    EXPECT_EQ (help.exitCode, 0);
    for (const char* w : { "W1   2 x 2,  48000 taps", "W2", "W3", "W4", "W5  64 x 64", "W6   2 x 2,  96000 taps" })
        EXPECT_TRUE (help.says (w)) << w << "\n" << help.output;

    struct Case { std::string args; const char* says; };
    // Each entry pairs arguments with a fragment of the expected message. For example, 1000 taps
    // with FFT 1024 exceeds half the FFT size, which is 512.
    const Case refused[] = {
        { "--custom 2x2,1000,1024,1024", "longer than half the FFT size" },
        { "--custom 2x2,1000,1024junk,2048", "the block must be a whole number" },
        { "--custom 2x2,1000,512,1073741824", "the FFT size must be a power of two" },
        { "--custom 2x2,1000,512,1000", "the FFT size must be a power of two" },
        { "--custom 2x2,1000,512", "--custom wants INxOUT,IR,BLOCK,FFT|zl" },
        { "--custom 2x65,1000,512,1024", "inputs and outputs must be whole numbers from 1 to 64" },
        { "--custom 2x2,-5,512,1024", "the IR length must be" },
        { "--custom=2x2,100,512,1048576 --seconds 1", "raise --seconds" },
        { "--workload W9", "no workload named" },
        { "--seconds 0", "--seconds" },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.args);
        // The timeout bounds a run that would hang instead of refusing; timeout then exits with
        // 124, so the exit-code check fails.
        const auto r = runShell ("timeout 60 " + std::string (PM_BENCH_PATH) + " " + c.args);
        EXPECT_EQ (r.exitCode, 2) << r.output;
        EXPECT_TRUE (r.says (c.says)) << r.output;
        // A refusal must be a single line of output.
        EXPECT_EQ (r.lines(), 1) << r.output;
    }

    TempFolder tmp;
    // The demo runs inside a temporary folder so that anything it writes can be checked there.
    const auto inFolder = "cd " + quoted (tmp.dir.getFullPathName()) + " && " + PM_DEMO_PATH;
    const auto unknown = runShell (inFolder + " --foo");
    EXPECT_EQ (unknown.exitCode, 2) << unknown.output;
    EXPECT_TRUE (unknown.says ("unknown option --foo")) << unknown.output;
    // The unknown option must not have been taken as an output name.
    EXPECT_FALSE (tmp.dir.getChildFile ("--foo").exists());
    EXPECT_EQ (runShell (inFolder + " -h").exitCode, 0);
    // The demo argument makes the tool write its files under demo/ in the current folder.
    EXPECT_EQ (runShell (inFolder + " demo").exitCode, 0);
    EXPECT_TRUE (tmp.dir.getChildFile ("demo/demo-matrix.wav").existsAsFile());
}

// The long-response workload runs like the others and every row reports the peak memory.
TEST (ToolOptions, BenchRunsTheLongResponseWorkloadAndReportsPeakMemory)
{
    const auto r = runShell ("timeout 120 " + std::string (PM_BENCH_PATH) + " --workload W6 --seconds 1");
    ASSERT_EQ (r.exitCode, 0) << r.output;
    // The row is matched with its exact spacing, up to the CPU column.
    EXPECT_TRUE (r.says ("W6      2x2  IR  96000 block   256 FFT zero-lat  CPU ")) << r.output;
    const auto at = r.output.find ("peak ");
    ASSERT_NE (at, std::string::npos) << r.output;
    // atof reads the number that follows "peak "; it must exceed 1 MB, since at least the matrix
    // is held.
    EXPECT_GT (std::atof (r.output.c_str() + at + 5), 1.0) << r.output;  // MB: at least the matrix
    // A clean run prints no engine status line.
    EXPECT_FALSE (r.says ("engine status")) << r.output;
}
