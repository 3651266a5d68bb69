// pelmark-bench --driver run as a user runs it: the log and statistics on standard output, the
// results file, and one-line errors with non-zero exit codes for bad files and arguments.

#include "Engine/EngineHarness.h"
#include "ResultsFile.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace PMTest;

namespace
{
// Exit code and both output streams of one program run; the code stays -1 unless the process
// exited normally.
struct ProgramRun
{
    int code = -1;
    juce::String out, err;
};

ProgramRun runDriver (const TempFolder& tmp, const juce::String& arguments)
{
    const juce::String outFile = tmp.path ("stdout.txt"), errFile = tmp.path ("stderr.txt");
    // The command changes into the temporary folder, so relative file names in the arguments
    // resolve there, and it redirects standard output and error into files that are read back
    // afterwards.
    const juce::String command = juce::String ("cd ") + tmp.dir.getFullPathName().quoted() + " && " + PM_BENCH_PATH
                                 + " --driver " + arguments + " >" + outFile.quoted() + " 2>" + errFile.quoted();
    ProgramRun r;
    const int status = std::system (command.toRawUTF8());
    // A process killed by a signal gives -1, which matches no expected code.
    r.code = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    r.out = juce::File (outFile).loadFileAsString();
    r.err = juce::File (errFile).loadFileAsString();
    return r;
}

// A 2 x 2 matrix with a unit impulse at delay on both diagonal cells and zeros in the cross cells;
// delay must be less than length.
Matrix diagonal (size_t length, size_t delay)
{
    Matrix m (2, std::vector<std::vector<float>> (2, std::vector<float> (length, 0.0f)));
    m[0][0][delay] = 1.0f;
    m[1][1][delay] = 1.0f;
    return m;
}
} // namespace

TEST (DriverProgram, ConvolvesASignalAndSwitchesMatrices)
{
    TempFolder tmp;
    ASSERT_TRUE (writeMultiFile (tmp.path ("a.wav"), diagonal (32, 0)));
    ASSERT_TRUE (writeMultiFile (tmp.path ("b.wav"), diagonal (32, 9)));
    // 240000 samples is 5 s at 48 kHz, long enough to reach the 4 s matrix switch.
    const Channels x = { randomSignal (240000, 1, 0.5f), randomSignal (240000, 2, 0.5f) };
    ASSERT_TRUE (writeSoundFile (tmp.path ("s.wav"), x));

    // Blocks of 4096 keep the run (and its 15 ms pauses) short.
    const ProgramRun r = runDriver (tmp, "--matrix a.wav --second-matrix b.wav --signal s.wav --results r.w64 --block 4096");
    EXPECT_EQ (r.code, 0) << r.err;
    EXPECT_EQ (r.err, "");
    EXPECT_TRUE (r.out.contains ("\nStarting Pelmark offline convolution\n")) << r.out;
    EXPECT_TRUE (r.out.contains (" audio block size: 4096 samples\n"));
    // The switch lands on the first block start at or after 192000 samples: 47 x 4096 = 192512,
    // which is 4.01067 s at 48 kHz.
    EXPECT_TRUE (r.out.contains ("Changing filter at sample 192512 (4.01067 s)\nLoaded row 0\nLoaded row 1\ndone.\n")) << r.out;
    EXPECT_TRUE (r.out.contains ("Convolution completed.\nProcessed: 240000 samples\nAverage processing time: "));

    // 240000 / 4096 is 58.6, so 59 blocks are written whole: 59 x 4096 = 241664 frames.
    expectResultsFile (tmp.path ("r.w64"), 2, 59 * 4096);
}

TEST (DriverProgram, SineRun)
{
    TempFolder tmp;
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), randomMatrix (3, 1, 100, 4)));
    // One input and three outputs, with a block of 1024 and an FFT twice that size; 1 s at 48 kHz
    // is 48000 samples.
    const ProgramRun r = runDriver (tmp, "--matrix m.wav --inputs 1 --outputs 3 --sine 1000 --seconds 1 --block 1024");
    EXPECT_EQ (r.code, 0) << r.err;
    EXPECT_TRUE (r.out.contains ("\nDoing 1 x 3 convolution @ 48000Hz.\n")) << r.out;
    EXPECT_TRUE (r.out.contains ("FFT size: 2048 samples\n"));
    EXPECT_TRUE (r.out.contains ("Processed: 48000 samples\n"));
}

TEST (DriverProgram, BadInputGetsOneLineAndAnExitCode)
{
    TempFolder tmp;
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), diagonal (16, 0)));
    ASSERT_TRUE (writeSoundFile (tmp.path ("s.wav"), { randomSignal (1000, 1), randomSignal (1000, 2) }));
    ASSERT_TRUE (writeSoundFile (tmp.path ("three.wav"), { randomSignal (90, 1), randomSignal (90, 2), randomSignal (90, 3) }));
    ASSERT_TRUE (juce::File (tmp.path ("text.wav")).replaceWithText ("not a sound file"));

    struct Case { const char* arguments; int code; const char* says; };
    // Argument errors (missing, conflicting, out-of-range or unknown options, or a results path
    // naming an input file) exit with 2; files that cannot be opened or have the wrong channel
    // count exit with 1. Matching is on a fragment, so wording around it may vary.
    const Case cases[] = {
        { "--signal s.wav", 2, "--matrix" },
        { "--matrix m.wav", 2, "--signal" },
        { "--matrix m.wav --signal s.wav --sine 100 --seconds 1", 2, "--signal" },
        { "--matrix m.wav --sine 100", 2, "--seconds" },
        { "--matrix m.wav --sine 0 --seconds 1", 2, "--sine" },
        { "--matrix m.wav --signal s.wav --block 0", 2, "--block" },
        { "--matrix m.wav --signal s.wav --inputs 65", 2, "--inputs" },
        { "--matrix m.wav --signal s.wav --bogus 1", 2, "--bogus" },
        { "--matrix m.wav --signal s.wav --results s.wav", 2, "input files" },
        { "--matrix none.wav --signal s.wav", 1, "Cannot open matrix file" },
        { "--matrix text.wav --signal s.wav", 1, "Cannot open matrix file" },
        { "--matrix three.wav --signal s.wav", 1, "Bad channels number: 3 instead of 2." },
        { "--matrix m.wav --second-matrix three.wav --signal s.wav", 1, "second matrix: Bad channels number: 3 instead of 2." },
        { "--matrix m.wav --second-matrix none.wav --signal s.wav", 1, "second matrix: Cannot open matrix file" },
        { "--matrix m.wav --signal none.wav", 1, "Cannot open signal file" },
        { "--matrix m.wav --signal text.wav", 1, "Cannot open signal file" },
        { "--matrix m.wav --signal three.wav", 1, "Bad channels number: 3 instead of 2." },
        { "--matrix m.wav --signal s.wav --results missing/r.w64", 1, "Cannot open results file" },
    };
    for (const auto& c : cases)
    {
        const ProgramRun r = runDriver (tmp, c.arguments);
        EXPECT_EQ (r.code, c.code) << c.arguments;
        // Each error begins with the program name and "error:", so it is recognisable on standard
        // error.
        EXPECT_TRUE (r.err.startsWith ("pelmark-bench: error: ")) << c.arguments << ": " << r.err;
        EXPECT_TRUE (r.err.contains (c.says)) << c.arguments << ": " << r.err;
        // One line: the only newline is the last character.
        EXPECT_EQ (r.err.indexOfChar ('\n'), r.err.length() - 1) << c.arguments << ": one line, not " << r.err;
        // No case may go on to run the convolution.
        EXPECT_FALSE (r.out.contains ("Convolution completed.")) << c.arguments;
    }
    // A results path inside a missing folder must fail without creating that folder.
    EXPECT_FALSE (juce::File (tmp.path ("missing")).exists());
}
