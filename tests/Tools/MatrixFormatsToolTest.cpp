// SOFA files and convolver configurations through the tools, as a user runs them: the render of
// each SOFA convention and of a configuration using every command is the direct convolution
// with the cells the file describes (whatever the axis order of Data.IR), pelmark-pack --from
// converts them into a packed file that renders the same, and every bad file is refused with its
// name and the reason (and, for a configuration, the line), leaving no output behind.

#include "Engine/EngineHarness.h"
#include "Files/SofaWriter.h"
#include "Tools/ToolRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace PMTest;

namespace
{
Run render (const std::string& arguments)
{
    return runShell (std::string (PM_RENDER_PATH) + " " + arguments);
}

Run pack (const std::string& arguments)
{
    return runShell (std::string (PM_PACK_PATH) + " " + arguments);
}

/** A response no two cells or measurements share: decaying, signed, different per axis. */
double response (size_t m, size_t r, size_t e, size_t n)
{
    return 0.6 * std::exp (-0.02 * (double) n) * std::sin (0.9 * (double) n + 1.3 * (double) r + 2.1 * (double) e + 0.7 * (double) m)
           + (n == 3 * e + r ? 0.5 : 0.0);
}

/** The output of a render, checked sample by sample against the direct convolution. */
void expectConvolution (const juce::String& path, const Matrix& cells, const Channels& x)
{
    const auto y = readBack (path).channels;
    const auto ref = referenceOutput (cells, x, false);
    ASSERT_EQ (y.size(), cells.size());
    for (size_t o = 0; o < y.size(); ++o)
    {
        ASSERT_EQ (y[o].size(), ref[o].size()) << "output " << o + 1;
        for (size_t t = 0; t < y[o].size(); ++t)
            ASSERT_NEAR (y[o][t], ref[o][t], 2e-4) << "output " << o + 1 << " sample " << t;
    }
}
} // namespace

// Each convention, measurement 2 of 3: receivers are the outputs, emitters the inputs (one input
// without emitters), a delay of whole samples moves its cells. MultiSpeakerBRIR keeps its
// samples after its emitters; read in the order of the others it would mix cells up.
TEST (MatrixFormatsTool, EachSofaConventionRendersAsTheConvolutionWithItsCells)
{
    TempFolder tmp;
    const size_t M = 3, R = 2, E = 3, N = 40;
    const char* const conventions[] = { "SimpleFreeFieldHRIR", "GeneralFIR", "GeneralFIR-E", "SingleRoomMIMOSRIR",
                                        "MultiSpeakerBRIR" };
    for (const std::string convention : conventions)
    {
        SCOPED_TRACE (convention);
        const size_t emitters = sofaAxes (convention).size() == 4 ? E : 1;
        auto file = makeSofa (convention, M, R, E, N, response);
        // Receiver 2 (of every emitter) arrives 5 samples late.
        auto& delay = file.variable ("Data.Delay")->values;
        for (size_t e = 0; e < emitters; ++e)
            delay[1 * emitters + e] = 5.0;
        const auto sofa = tmp.path (juce::String (convention) + ".sofa");
        ASSERT_TRUE (writeNetCdf (sofa.toStdString(), file));

        Matrix cells (R, std::vector<std::vector<float>> (emitters, std::vector<float> (N + 5, 0.0f)));
        for (size_t r = 0; r < R; ++r)
            for (size_t e = 0; e < emitters; ++e)
                for (size_t n = 0; n < N; ++n)
                    cells[r][e][n + (r == 1 ? 5 : 0)] = (float) response (1, r, e, n);
        Channels x;
        for (size_t e = 0; e < emitters; ++e)
            x.push_back (randomSignal (3000, 11 + (unsigned) e, 0.5f));
        ASSERT_TRUE (writeSoundFile (tmp.path ("in.wav"), x));

        const auto out = tmp.path ("out.wav");
        const auto r = render ("--matrix " + quoted (sofa) + " --measurement 2 --input " + quoted (tmp.path ("in.wav"))
                               + " --output " + quoted (out));
        ASSERT_EQ (r.exitCode, 0) << r.output;
        EXPECT_TRUE (r.says (std::to_string (emitters) + " input(s) x 2 output(s), SOFA " + convention
                             + ", measurement 2 of 3, responses of 45 samples"))
            << r.output;
        expectConvolution (out, cells, x);

        // Packed into the plug-in's own layout, it renders the same.
        const auto packed = tmp.path ("packed.wav");
        const auto p = pack ("--from " + quoted (sofa) + " --measurement 2 --output " + quoted (packed));
        ASSERT_EQ (p.exitCode, 0) << p.output;
        EXPECT_TRUE (p.says ("multi layout: 2 output(s) x " + std::to_string (emitters) + " input(s), responses of 45 samples at 48000 Hz"))
            << p.output;
        const auto again = render ("--matrix " + quoted (packed) + " --inputs " + std::to_string (emitters) + " --input "
                                   + quoted (tmp.path ("in.wav")) + " --output " + quoted (tmp.path ("again.wav")));
        ASSERT_EQ (again.exitCode, 0) << again.output;
        expectConvolution (tmp.path ("again.wav"), cells, x);
    }
}

// One configuration with every command: /cd (relative to the configuration's folder, then
// nested), reads with gain, delay, offset, length and channel, two reads summed into one cell,
// a dirac, copies (one of a copy), names (ignored). Rendered, and packed then rendered.
TEST (MatrixFormatsTool, AConfigurationWithEveryCommandRendersAsItsConvolution)
{
    TempFolder tmp;
    const auto irs = tmp.dir.getChildFile ("irs");
    ASSERT_TRUE (irs.getChildFile ("deep").createDirectory());
    const auto a0 = randomSignal (300, 1, 0.5f), a1 = randomSignal (300, 2, 0.5f), b = randomSignal (120, 3, 0.5f);
    ASSERT_TRUE (writeSoundFile (irs.getChildFile ("a.wav").getFullPathName(), { a0, a1 }));
    ASSERT_TRUE (writeSoundFile (irs.getChildFile ("deep").getChildFile ("b.wav").getFullPathName(), { b }));
    const auto conf = tmp.dir.getChildFile ("room.conf");
    conf.replaceWithText ("# 2 inputs, 3 outputs\n"
                          "/cd irs\n"
                          "/convolver/new 2 3 256 400\n"
                          "/input/name 1 left\n"
                          "/output/name 3 rear system:playback_3\n"
                          "/impulse/read 1 1 0.5 0 0 0 1 a.wav\n"
                          "/impulse/read 1 1 -2 7 10 50 2 a.wav\n"
                          "/impulse/read 2 2 1 100 0 0 1 deep/b.wav\n"
                          "/impulse/dirac 2 1 0.75 33\n"
                          "/impulse/copy 1 3 1 1\n"
                          "/impulse/copy 2 3 2 2\n"
                          "/impulse/copy 2 2 1 3\n");
    Matrix cells (3, std::vector<std::vector<float>> (2, std::vector<float> (400, 0.0f)));
    for (size_t n = 0; n < 300; ++n)
        cells[0][0][n] += 0.5f * a0[n];
    for (size_t n = 0; n < 50; ++n)
        cells[0][0][7 + n] += -2.0f * a1[10 + n];
    for (size_t n = 0; n < 120; ++n)
        cells[1][1][100 + n] = b[n];
    cells[0][1][33] = 0.75f;
    cells[2][0] = cells[0][0];
    cells[2][1] = cells[1][1];
    cells[1][1] = cells[2][0];  // input 2, output 2 from input 1, output 3: a copy of a copy
    const Channels x = { randomSignal (2500, 21, 0.5f), randomSignal (2500, 22, 0.5f) };
    ASSERT_TRUE (writeSoundFile (tmp.path ("in.wav"), x));

    const auto r = render ("--matrix " + quoted (conf.getFullPathName()) + " --input " + quoted (tmp.path ("in.wav"))
                           + " --output " + quoted (tmp.path ("out.wav")));
    ASSERT_EQ (r.exitCode, 0) << r.output;
    EXPECT_TRUE (r.says ("2 input(s) x 3 output(s), configuration, 3 reads, 3 copies, 1 dirac, responses of 400 samples"))
        << r.output;
    EXPECT_TRUE (r.says ("/input/name ignored (it does not change the matrix): line 4")) << r.output;
    expectConvolution (tmp.path ("out.wav"), cells, x);

    const auto p = pack ("--from " + quoted (conf.getFullPathName()) + " --output " + quoted (tmp.path ("packed.w64"))
                         + " --format w64");
    ASSERT_EQ (p.exitCode, 0) << p.output;
    const auto again = render ("--matrix " + quoted (tmp.path ("packed.w64")) + " --input " + quoted (tmp.path ("in.wav"))
                               + " --output " + quoted (tmp.path ("again.wav")));
    ASSERT_EQ (again.exitCode, 0) << again.output;
    expectConvolution (tmp.path ("again.wav"), cells, x);
}

// A configuration at 44.1 kHz rendered with a 48 kHz input is converted (or refused with
// --no-resample); diracs alone play at the input's rate; a square configuration with silent
// cells off the diagonal is a One-to-One matrix, one with signal there is refused in that mode.
TEST (MatrixFormatsTool, RatesAndTheOneToOneLayout)
{
    TempFolder tmp;
    ASSERT_TRUE (writeSoundFile (tmp.path ("ir44.wav"), { randomSignal (200, 5, 0.5f) }, 44100));
    tmp.dir.getChildFile ("at44.conf").replaceWithText ("/convolver/new 1 1 64 200\n/impulse/read 1 1 1 0 0 0 1 ir44.wav\n");
    tmp.dir.getChildFile ("diag.conf").replaceWithText ("/convolver/new 2 2 64 10\n/impulse/dirac 1 1 1 0\n/impulse/dirac 2 2 -0.5 3\n");
    tmp.dir.getChildFile ("full.conf").replaceWithText ("/convolver/new 2 2 64 10\n/impulse/dirac 1 1 1 0\n/impulse/dirac 2 1 1 2\n");
    const Channels x = { randomSignal (1000, 31, 0.5f), randomSignal (1000, 32, 0.5f) };
    ASSERT_TRUE (writeSoundFile (tmp.path ("in.wav"), x));
    ASSERT_TRUE (writeSoundFile (tmp.path ("mono.wav"), { x[0] }));
    auto files = [&] (const char* matrix, const char* input, const char* output)
    {
        return "--matrix " + quoted (tmp.path (matrix)) + " --input " + quoted (tmp.path (input)) + " --output "
               + quoted (tmp.path (output));
    };

    const auto converted = render (files ("at44.conf", "mono.wav", "c.wav"));
    ASSERT_EQ (converted.exitCode, 0) << converted.output;
    EXPECT_TRUE (converted.says ("the matrix is sampled at 44100 Hz: converted to the input's 48000 Hz")) << converted.output;
    const auto refused = render (files ("at44.conf", "mono.wav", "r.wav") + " --no-resample");
    EXPECT_EQ (refused.exitCode, 1);
    EXPECT_TRUE (refused.says ("the matrix is at 44100 Hz and the input at 48000 Hz")) << refused.output;
    EXPECT_FALSE (tmp.dir.getChildFile ("r.wav").exists());

    Matrix diagonal (2, std::vector<std::vector<float>> (2, std::vector<float> (10, 0.0f)));
    diagonal[0][0][0] = 1.0f;
    diagonal[1][1][3] = -0.5f;
    for (const char* mode : { "multi", "one-to-one" })
    {
        SCOPED_TRACE (mode);
        const auto r = render (files ("diag.conf", "in.wav", "d.wav") + " --mode " + mode);
        ASSERT_EQ (r.exitCode, 0) << r.output;
        expectConvolution (tmp.path ("d.wav"), diagonal, x);
    }
    const auto full = render (files ("full.conf", "in.wav", "f.wav") + " --mode one-to-one");
    EXPECT_EQ (full.exitCode, 1);
    EXPECT_TRUE (full.says ("full.conf has signal in 1 cell(s) off the diagonal, which the One-to-One layout does not play"))
        << full.output;
    const auto noRate = pack ("--from " + quoted (tmp.path ("diag.conf")) + " --output " + quoted (tmp.path ("p.wav")));
    EXPECT_EQ (noRate.exitCode, 1);
    EXPECT_TRUE (noRate.says ("diag.conf reads no sound file, so it has no rate of its own: give it with --rate")) << noRate.output;
    EXPECT_EQ (pack ("--from " + quoted (tmp.path ("diag.conf")) + " --rate 96000 --output " + quoted (tmp.path ("p.wav"))).exitCode, 0);
    EXPECT_EQ (readBack (tmp.path ("p.wav")).info.samplerate, 96000);
}

// Every bad file is refused by the render and by the packer with its name and the reason (for a
// configuration, its line), exit code 1, and no output file.
TEST (MatrixFormatsTool, BadFilesAreRefusedWithNameReasonAndLine)
{
    TempFolder tmp;
    ASSERT_TRUE (writeSoundFile (tmp.path ("in.wav"), { randomSignal (500, 1), randomSignal (500, 2) }));
    ASSERT_TRUE (writeSoundFile (tmp.path ("a.wav"), { randomSignal (100, 3), randomSignal (100, 4) }));
    static constexpr double nan = std::numeric_limits<double>::quiet_NaN();

    using Edit = std::function<void (PMTest::NcFile&)>;
    struct SofaCase
    {
        const char* name;
        const char* convention;
        Edit edit;
        const char* reason;
    };
    const SofaCase sofaCases[] = {
        { "dims.sofa", "GeneralFIR-E", [] (NcFile& f) { f.variable ("Data.IR")->dims = { "M", "R", "E", "N" }; }, "declares (M, R, N, E)" },
        { "noir.sofa", "GeneralFIR", [] (NcFile& f) { f.remove ("Data.IR"); }, "no variable Data.IR" },
        { "nan.sofa", "SingleRoomMIMOSRIR", [] (NcFile& f) { f.variable ("Data.IR")->values[3] = nan; }, "not a finite number" },
        { "rate0.sofa", "GeneralFIR", [] (NcFile& f) { f.variable ("Data.SamplingRate")->values = { 0.0 }; }, "a sampling rate of 0 Hz" },
        { "permeasurement.sofa", "GeneralFIR-E",
          [] (NcFile& f) { *f.variable ("Data.SamplingRate") = { "Data.SamplingRate", { "M" }, { 48000, 44100, 48000 }, { { "Units", "hertz" } } }; },
          "a sampling rate per measurement" },
        { "emitters65.sofa", "GeneralFIR-E",
          [] (NcFile& f) { f.setDim ("E", 65); f.variable ("Data.IR")->values.clear(); f.variable ("Data.Delay")->values.clear(); }, "at most 64" },
        { "notsofa.sofa", "GeneralFIR", [] (NcFile& f) { f.removeAttribute ("SOFAConventions"); }, "not a SOFA file" },
    };
    for (const auto& c : sofaCases)
    {
        auto f = makeSofa (c.convention, 3, 2, 2, 16, response);
        c.edit (f);
        ASSERT_TRUE (writeNetCdf (tmp.path (c.name).toStdString(), f)) << c.name;
    }
    juce::MemoryBlock valid;
    ASSERT_TRUE (writeNetCdf (tmp.path ("valid.sofa").toStdString(), makeSofa ("GeneralFIR-E", 3, 2, 2, 64, response)));
    ASSERT_TRUE (tmp.dir.getChildFile ("valid.sofa").loadFileAsData (valid));
    tmp.dir.getChildFile ("truncated.sofa").replaceWithData (valid.getData(), valid.getSize() / 2);

    const std::string head = "/convolver/new 2 2 64 100\n";
    struct ConfCase
    {
        const char* name;
        std::string text;
        const char* reason;  // after "NAME line N: "
        int line;
    };
    const ConfCase confCases[] = {
        { "unknown.conf", head + "/impulse/foo 1 1\n", "unknown command \"/impulse/foo\"", 2 },
        { "hilbert.conf", head + "/impulse/hilbert 1 1 1 0 16\n", "/impulse/hilbert (a synthesised Hilbert transformer) is not supported", 2 },
        { "channel.conf", head + "/impulse/read 1 1 1 0 0 0 3 a.wav\n", "channel 3 of \"a.wav\", which has 2 channels", 2 },
        { "cell.conf", head + "/impulse/dirac 3 1 1 0\n", "input 3 is outside 1..2", 2 },
        { "missing.conf", head + "/impulse/read 1 1 1 0 0 0 1 gone.wav\n", "cannot open \"gone.wav\": no such file", 2 },
        { "cd.conf", head + "/cd nowhere\n/impulse/dirac 1 1 1 0\n", "/cd to \"nowhere\", which is not an existing folder", 2 },
        { "longline.conf", head + "# " + std::string (2 << 20, 'x') + "\n", "the line is longer than 65536 bytes", 2 },
    };
    for (const auto& c : confCases)
        tmp.dir.getChildFile (c.name).replaceWithText (c.text);

    struct Expect
    {
        std::string name, reason;
    };
    std::vector<Expect> expects;
    for (const auto& c : sofaCases)
        expects.push_back ({ c.name, c.reason });
    expects.push_back ({ "truncated.sofa", "" });
    expects.push_back ({ "absent.sofa", "does not exist" });
    for (const auto& c : confCases)
        expects.push_back ({ c.name, "line " + std::to_string (c.line) + ": " + c.reason });

    for (const auto& e : expects)
    {
        SCOPED_TRACE (e.name);
        const auto path = tmp.path (e.name);
        const auto r = render ("--matrix " + quoted (path) + " --input " + quoted (tmp.path ("in.wav")) + " --output "
                               + quoted (tmp.path ("out.wav")));
        EXPECT_EQ (r.exitCode, 1) << r.output;
        EXPECT_TRUE (r.says (path.toStdString())) << r.output;
        EXPECT_TRUE (r.says (e.reason)) << r.output.substr (0, 500);
        EXPECT_LT (r.output.size(), 2000u);
        EXPECT_FALSE (tmp.dir.getChildFile ("out.wav").exists());

        const auto p = pack ("--from " + quoted (path) + " --output " + quoted (tmp.path ("packed.wav")));
        EXPECT_EQ (p.exitCode, 1) << p.output;
        EXPECT_TRUE (p.says (path.toStdString()) && p.says (e.reason)) << p.output.substr (0, 500);
        EXPECT_FALSE (tmp.dir.getChildFile ("packed.wav").exists());
    }

    // A measurement the file does not have, a shape other than the one asked for, an option
    // that does not go with the file.
    const auto past = render ("--matrix " + quoted (tmp.path ("valid.sofa")) + " --measurement 4 --input "
                              + quoted (tmp.path ("in.wav")) + " --output " + quoted (tmp.path ("out.wav")));
    EXPECT_EQ (past.exitCode, 1);
    EXPECT_TRUE (past.says ("measurement 4 is out of range: the file has 3")) << past.output;
    const auto shape = render ("--matrix " + quoted (tmp.path ("valid.sofa")) + " --outputs 4 --input "
                               + quoted (tmp.path ("in.wav")) + " --output " + quoted (tmp.path ("out.wav")));
    EXPECT_EQ (shape.exitCode, 1);
    EXPECT_TRUE (shape.says ("valid.sofa is a matrix of 2 inputs x 2 outputs; the matrix is set to 2 inputs x 4 outputs"))
        << shape.output;
    tmp.dir.getChildFile ("ok.conf").replaceWithText (head + "/impulse/dirac 1 1 1 0\n");
    const auto wrong = render ("--matrix " + quoted (tmp.path ("ok.conf")) + " --measurement 2 --input "
                               + quoted (tmp.path ("in.wav")) + " --output " + quoted (tmp.path ("out.wav")));
    EXPECT_EQ (wrong.exitCode, 2);
    EXPECT_TRUE (wrong.says ("--measurement chooses a measurement of a SOFA file")) << wrong.output;
}
