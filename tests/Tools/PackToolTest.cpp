// pelmark-pack run as a program: one mono file per cell becomes a matrix file that renders
// through pelmark-render to the convolution with those cells; bad cells and arguments end in
// one clear line, a non-zero exit code and no file.

#include "Engine/EngineHarness.h"
#include "Files/DamagedFiles.h"
#include "Files/PMResampler.h"
#include "Tools/ToolRun.h"

#include <gtest/gtest.h>

using namespace PMTest;

namespace
{
// Runs the packer through the shell with the arguments after one space, so callers quote every
// path themselves; the Run gives back the exit code and the printed output.
Run pack (const std::string& arguments)
{
    return runShell (std::string (PM_PACK_PATH) + " " + arguments);
}

/** Writes cell (o, i) of m as ir_o{o+1}_i{i+1}.wav in folder. */
void writeCells (const TempFolder& tmp, const Matrix& m, int rate = 48000)
{
    // Names are 1-based. Cell (0, 1) of m becomes ir_o1_i2.wav, which is the name the pattern
    // ir_o{out}_i{in}.wav expands to. rate lets a test write every cell at another rate than 48000
    // Hz.
    for (size_t o = 0; o < m.size(); ++o)
        for (size_t i = 0; i < m[o].size(); ++i)
            writeSoundFile (tmp.path ("ir_o" + juce::String ((int) o + 1) + "_i" + juce::String ((int) i + 1) + ".wav"),
                            { m[o][i] }, rate);
}

/** The matrix as the engine aligns it: every cell padded with silence to the longest. */
Matrix padded (Matrix m)
{
    // This takes two passes: first it finds the longest cell, then it zero-pads every cell to that
    // length. For example, cells of 900, 1200 and 500 samples all become 1200 long. m is taken by
    // value, so the caller's cells keep their own lengths.
    size_t longest = 0;
    for (const auto& row : m)
        for (const auto& cell : row)
            longest = std::max (longest, cell.size());
    for (auto& row : m)
        for (auto& cell : row)
            cell.resize (longest, 0.0f);
    return m;
}

// Renders a fixed two-channel input of 3000 samples (seeds 21 and 22) through matrixName with the
// extra options. Every output sample must then match the reference convolution of m within 2e-4.
void expectRenderIsTheConvolution (const TempFolder& tmp, const std::string& matrixName, const std::string& options,
                                   const Matrix& m, bool oneToOne)
{
    const Channels x = { randomSignal (3000, 21, 0.5f), randomSignal (3000, 22, 0.5f) };
    ASSERT_TRUE (writeSoundFile (tmp.path ("x.wav"), x));
    // The output always goes to y.wav in the same folder, so each call overwrites the previous
    // result.
    const auto r = runShell (std::string (PM_RENDER_PATH) + " --matrix " + quoted (tmp.path (matrixName)) + " --input "
                             + quoted (tmp.path ("x.wav")) + " --output " + quoted (tmp.path ("y.wav")) + " " + options);
    ASSERT_EQ (r.exitCode, 0) << r.output;
    const auto ref = referenceOutput (m, x, oneToOne);
    const auto y = readBack (tmp.path ("y.wav")).channels;
    // There must be one output channel per row of m. Each channel must have the reference's length
    // before any sample is compared, so a padded or shortened render fails here.
    ASSERT_EQ (y.size(), m.size());
    for (size_t o = 0; o < y.size(); ++o)
    {
        ASSERT_EQ (y[o].size(), ref[o].size());
        for (size_t t = 0; t < y[o].size(); ++t)
            ASSERT_NEAR (y[o][t], ref[o][t], 2e-4) << "output " << o << " sample " << t;
    }
}
} // namespace

// Cells of 900, 1200 and 500 samples pack to 1200 samples each, and padded (m) gives the reference
// the same zero tails. The output is named without an extension, but matrix.wav is read back, so
// the packer must add .wav and write float WAVE_FORMAT_EXTENSIBLE by default.
TEST (PackTool, PackedMultiMatrixRendersToTheConvolutionOfItsCells)
{
    TempFolder tmp;
    Matrix m = randomMatrix (3, 2, 900, 40);
    // The extra 300 samples are 0.25, not silence, so a packer that dropped them would change the
    // render.
    m[0][1].resize (1200, 0.25f);  // cells of different lengths
    m[2][0].resize (500);
    writeCells (tmp, m);
    const auto r = pack ("--inputs 2 --outputs 3 --cells " + quoted (tmp.path ("ir_o{out}_i{in}.wav")) + " --output "
                         + quoted (tmp.path ("matrix")));
    ASSERT_EQ (r.exitCode, 0) << r.output;
    EXPECT_TRUE (r.says ("multi layout: 3 output(s) x 2 input(s), responses of 1200 samples at 48000 Hz")) << r.output;
    EXPECT_EQ (readBack (tmp.path ("matrix.wav")).info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
    expectRenderIsTheConvolution (tmp, "matrix.wav", "", padded (m), false);
}

// Only the diagonal is given, once as "--cell 1,1=" and once as "--cell=2,2=", so both spellings
// of the option are accepted.
TEST (PackTool, PackedDiagonalRendersInOneToOneMode)
{
    TempFolder tmp;
    const Matrix m = randomMatrix (2, 2, 640, 50);
    writeSoundFile (tmp.path ("left.wav"), { m[0][0] });
    writeSoundFile (tmp.path ("right.wav"), { m[1][1] });
    const auto r = pack ("--inputs 2 --outputs 2 --mode one-to-one --format caf --cell 1,1=" + quoted (tmp.path ("left.wav"))
                         + " --cell=2,2=" + quoted (tmp.path ("right.wav")) + " --output " + quoted (tmp.path ("diag")));
    ASSERT_EQ (r.exitCode, 0) << r.output;
    const auto back = readBack (tmp.path ("diag.caf"));
    EXPECT_EQ (back.info.format, SF_FORMAT_CAF | SF_FORMAT_FLOAT);
    // In one-to-one layout the file holds one channel per diagonal cell: two here.
    EXPECT_EQ (back.info.channels, 2);
    expectRenderIsTheConvolution (tmp, "diag.caf", "--mode one-to-one", m, true);
}

// Cells at another rate than the first cell's (or --rate) are converted to it, each with a
// notice; the packed cell is the conversion of its file.
TEST (PackTool, CellsAtAnotherRateAreConverted)
{
    TempFolder tmp;
    const Matrix m = randomMatrix (2, 2, 800, 70);
    writeCells (tmp, m);
    ASSERT_TRUE (writeSoundFile (tmp.path ("slow.wav"), { m[1][0] }, 44100));
    const auto cells = " --cells " + quoted (tmp.path ("ir_o{out}_i{in}.wav"));
    // Wraps one cell as a 1 x 1 matrix at rate from and converts it with PM::Resampler. The
    // packer's cells are compared with this result for exact equality, not within a tolerance.
    auto convertedCell = [] (const std::vector<float>& cell, double from, double to)
    {
        PM::MatrixData in, out;
        in.shape = { 1, 1, cell.size(), from };
        in.samples = cell;
        juce::String problem;
        EXPECT_TRUE (PM::Resampler::convert (in, to, out, problem)) << problem;
        return out.samples;
    };

    // The --cell 2,1 given after --cells replaces the pattern's file for that cell with the 44100
    // Hz copy. Cell (out 1, in 1) is at 48000 Hz, so 48000 Hz becomes the target rate.
    const auto r = pack ("--inputs 2 --outputs 2" + cells + " --cell 2,1=" + quoted (tmp.path ("slow.wav")) + " --output "
                         + quoted (tmp.path ("mixed.wav")));
    ASSERT_EQ (r.exitCode, 0) << r.output;
    EXPECT_TRUE (r.says ("pelmark-pack: cell (out 2, in 1): slow.wav converted from 44100 Hz to 48000 Hz")) << r.output;
    const auto mixed = readBack (tmp.path ("mixed.wav"));
    const auto slow = convertedCell (m[1][0], 44100, 48000);
    // Each channel of the multi layout holds one output's cells end to end, input 1 first. Half of
    // channel 1 (output 2) is therefore one cell's length, and its first half is cell (out 2, in
    // 1).
    const auto length = mixed.channels[1].size() / 2;
    // 800 samples at 44100 Hz become about 800 × 48000 / 44100 ≈ 871. That is longer than the
    // other cells, so this cell sets the padded length.
    ASSERT_EQ (length, slow.size());  // the longest cell
    EXPECT_EQ (std::vector<float> (mixed.channels[1].begin(), mixed.channels[1].begin() + (long) length), slow);

    // With --rate 44100 every 48 kHz cell is converted down, and all of them convert to the same
    // length.
    const auto all = pack ("--inputs 2 --outputs 2 --rate 44100" + cells + " --output " + quoted (tmp.path ("at44.wav")));
    ASSERT_EQ (all.exitCode, 0) << all.output;
    const auto at44 = readBack (tmp.path ("at44.wav"));
    EXPECT_EQ (at44.info.samplerate, 44100);
    const auto cell = convertedCell (m[0][1], 48000, 44100);
    // Cell (out 1, in 2) is the second half of channel 0, starting at one converted cell's length.
    EXPECT_EQ (std::vector<float> (at44.channels[0].begin() + (long) cell.size(), at44.channels[0].end()), cell);
}

// Usage errors end with code 2, and problems with a cell file or the output with code 1. Every
// case must print exactly one line.
TEST (PackTool, BadCellsAndArgumentsGiveOneLineAndNoFile)
{
    TempFolder tmp;
    const Matrix m = randomMatrix (2, 2, 100, 60);
    writeCells (tmp, m);
    ASSERT_TRUE (writeSoundFile (tmp.path ("stereo.wav"), { m[0][0], m[0][1] }));
    ASSERT_TRUE (writeSoundFile (tmp.path ("slow.wav"), { m[0][0] }, 44100));
    ASSERT_TRUE (writeDamagedFile (tmp.path ("cut.wav"), Damage::cutInsideData));
    const auto cells = " --cells " + quoted (tmp.path ("ir_o{out}_i{in}.wav"));
    const auto out = " --output " + quoted (tmp.path ("packed.wav"));
    const std::string both = " --inputs 2 --outputs 2";

    struct Case { std::string args; int code; const char* says; };
    const Case cases[] = {
        { both + out, 2, "--cells PATTERN or --cell" },
        { both + cells, 2, "--output is required" },
        { "--inputs 65 --outputs 2" + cells + out, 2, "--inputs must be a whole number from 1 to 64" },
        { "--inputs 2 --outputs 0" + cells + out, 2, "--outputs must be a whole number from 1 to 64" },
        { "--inputs 3 --outputs 2" + cells + out, 1, "cell (out 1, in 3): " },
        { both + " --cells " + quoted (tmp.path ("ir_o{out}.wav")) + out, 2, "must name each cell with {out} and {in}" },
        { both + cells + " --cell 1,2=" + quoted (tmp.path ("stereo.wav")) + out, 1, "cell (out 1, in 2): " },
        { both + cells + " --cell 2,1=" + quoted (tmp.path ("slow.wav")) + out + " --no-resample", 1,
          "is at 44100 Hz, cell (out 1, in 1) at 48000 Hz" },
        { both + cells + out + " --rate 10", 2, "--rate must be a whole number from 1000 to 768000" },
        { both + cells + " --cell 2,2=" + quoted (tmp.path ("cut.wav")) + out, 1, "cut short" },
        { both + cells + " --cell 3,1=x.wav" + out, 2, "the matrix has outputs 1-2 and inputs 1-2" },
        { both + cells + " --cell 1-1=x.wav" + out, 2, "--cell wants OUT,IN=FILE" },
        { both + " --mode one-to-one --cell 1,1=a.wav --cell 1,2=b.wav" + out, 2, "holds the diagonal only" },
        { "--inputs 2 --outputs 3 --mode one-to-one" + cells + out, 2, "as many inputs as outputs" },
        { both + cells + " --format aiff" + out, 2, "--format must be wav, w64 or caf" },
        { both + cells + " --depth 32" + out, 2, "--depth must be float, 24 or 16" },
        { both + cells + " --output " + quoted (tmp.path ("no/such/folder/m.wav")), 1, "No such file or directory" },
        { both + cells + " --output " + quoted (tmp.path ("ir_o1_i1.wav")), 1, "is the file of cell (out 1, in 1)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        const auto r = pack (c.args);
        EXPECT_EQ (r.exitCode, c.code) << r.output;
        EXPECT_TRUE (r.says (c.says)) << r.output;
        EXPECT_EQ (r.lines(), 1) << r.output;
    }
    // The stereo cell's one line, checked above only for its cell name, must also give the channel
    // count.
    EXPECT_TRUE (pack (both + " --cells " + quoted (tmp.path ("ir_o{out}_i{in}.wav")) + " --cell 1,2=" + quoted (tmp.path ("stereo.wav")) + out)
                     .says ("is not mono (2 channels)"));
    // None of the cases above may have created packed.wav.
    EXPECT_FALSE (tmp.dir.getChildFile ("packed.wav").exists());
    // The pattern .* matches only names that start with a dot, so this checks that no hidden file
    // is left in the folder.
    EXPECT_EQ (tmp.dir.findChildFiles (juce::File::findFiles, false, ".*").size(), 0);
    EXPECT_EQ (pack ("-h").exitCode, 0);
}
