// The matrix reader: the shape before the samples (converted when the rate differs), the matrix
// at the rate it plays at, refusals that say which setting allows a conversion, and rates no
// matrix is measured at.

#include "Files/PMMatrixReader.h"
#include "Files/PMResampler.h"
#include "Files/SofaWriter.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

using namespace PM;
using namespace PMTest;

namespace
{
// Builds options for reading a multichannel file as a matrix of the given inputs and outputs. A
// targetRate of 0, the default here, is what the tests pass when the file's own rate is to be
// kept.
MatrixReader::Options multi (int inputs, int outputs, double targetRate = 0.0)
{
    MatrixReader::Options o;
    o.inputs = inputs;
    o.outputs = outputs;
    o.targetRate = targetRate;
    return o;
}

/** Writes the rate field of a canonical WAV header (byte 24) as any number, as a damaged or
    foreign writer might. */
bool patchWavRate (const juce::String& path, std::uint32_t rate)
{
    // The whole file is loaded. Anything shorter than the 44-byte canonical header is refused
    // before byte 24 is touched.
    juce::File f (path);
    juce::MemoryBlock bytes;
    if (! f.loadFileAsData (bytes) || bytes.getSize() < 44)
        return false;
    // The rate is written little-endian, lowest byte first. For example, 48000 (0x0000BB80)
    // becomes the bytes 0x80, 0xBB, 0, 0 at positions 24 to 27.
    for (int k = 0; k < 4; ++k)
        bytes[24 + k] = (char) ((rate >> (8 * k)) & 0xff);
    return f.replaceWithData (bytes.getData(), bytes.getSize());
}
} // namespace

TEST (MatrixReader, HeaderGivesTheShapeItWillReadAndTheMatrixFollows)
{
    TempFolder tmp;
    // Two channels of 1000 frames at 48 kHz read as a 2 x 2 matrix, so each cell holds 500
    // samples. The check below shows that cell (1, 1) is the second half of channel b.
    const auto a = randomSignal (1000, 1), b = randomSignal (1000, 2);
    ASSERT_TRUE (writeSoundFile (tmp.path ("m.wav"), { a, b }, 48000));

    MatrixReader::Header same, converted;
    juce::String problem;
    ASSERT_TRUE (MatrixReader::readHeader (tmp.path ("m.wav"), multi (2, 2, 48000), same, problem)) << problem;
    // When the target rate equals the file's rate, nothing is converted and the result keeps the
    // file's 500 samples.
    EXPECT_FALSE (same.converts);
    EXPECT_EQ (same.result.length, 500u);
    // At twice the rate, the length doubles: 500 x 96000 / 48000 = 1000.
    ASSERT_TRUE (MatrixReader::readHeader (tmp.path ("m.wav"), multi (2, 2, 96000), converted, problem)) << problem;
    EXPECT_TRUE (converted.converts);
    EXPECT_EQ (converted.file.length, 500u);
    EXPECT_EQ (converted.result.length, 1000u);
    EXPECT_EQ (converted.result.sampleRate, 96000.0);
    EXPECT_GT (converted.workingBytes, same.workingBytes);  // the unconverted matrix meanwhile

    MatrixData m;
    // A read that converts must match, bit for bit, an explicit Resampler::convert of the
    // unconverted read. It must also record the conversion in notes.
    ASSERT_TRUE (MatrixReader::read (tmp.path ("m.wav"), multi (2, 2, 96000), m, problem)) << problem;
    EXPECT_EQ (m.shape.length, converted.result.length);
    EXPECT_EQ (m.shape.sampleRate, 96000.0);
    EXPECT_TRUE (m.notes.contains ("converted from 48000 Hz to 96000 Hz"));
    MatrixData raw;
    ASSERT_TRUE (MatrixReader::read (tmp.path ("m.wav"), multi (2, 2), raw, problem)) << problem;
    // With no target rate, cell (1, 1) is exactly samples 500 to 999 of b.
    EXPECT_EQ (std::vector<float> (raw.cell (1, 1), raw.cell (1, 1) + 500), std::vector<float> (b.begin() + 500, b.end()));
    MatrixData expected;
    ASSERT_TRUE (Resampler::convert (raw, 96000, expected, problem));
    EXPECT_EQ (m.samples, expected.samples);
}

TEST (MatrixReader, RefusesRatesItMustNotUseWithAClearReason)
{
    TempFolder tmp;
    // One mono 200-sample response is written four times. Three copies then get a rate the reader
    // must refuse.
    const auto ir = randomSignal (200, 3);
    for (const char* name : { "zero.wav", "one.wav", "ten-mhz.wav", "ok.wav" })
        ASSERT_TRUE (writeSoundFile (tmp.path (name), { ir }, 48000));
    ASSERT_TRUE (patchWavRate (tmp.path ("zero.wav"), 0));
    ASSERT_TRUE (patchWavRate (tmp.path ("one.wav"), 1));
    ASSERT_TRUE (patchWavRate (tmp.path ("ten-mhz.wav"), 10000000));

    // Options for reading a single mono cell. The howToAllowConversion text is appended to a
    // refusal that a conversion would avoid, as the ok.wav case expects.
    auto cell = [] (double target, bool convert)
    {
        MatrixReader::Options o;
        o.layout = MatrixReader::Layout::cell;
        o.targetRate = target;
        o.convertRate = convert;
        o.howToAllowConversion = "switch on Convert rates";
        return o;
    };
    struct Case { const char* file; MatrixReader::Options options; const char* says; };
    // zero.wav expects the empty text, so any message passes, as long as it is not empty.
    const Case cases[] = {
        { "zero.wav", cell (0, true), "" },  // libsndfile may refuse it first; refused either way
        { "one.wav", cell (0, true), "declares a sample rate of 1 Hz" },
        { "one.wav", cell (48000, true), "declares a sample rate of 1 Hz" },
        { "ten-mhz.wav", cell (48000, true), "10000000 Hz" },
        { "ok.wav", cell (44100, false), "sampled at 48000 Hz and the matrix plays at 44100 Hz: switch on Convert rates." },
        { "ok.wav", cell (5, true), "outside 1000 Hz to 768000 Hz" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        MatrixData m;
        // The length 7 is a marker: a refused read must leave the output's shape as it was.
        m.shape.length = 7;
        juce::String problem;
        EXPECT_FALSE (MatrixReader::read (tmp.path (c.file), c.options, m, problem));
        // Requiring a non-empty problem is what gives the zero.wav case its meaning.
        EXPECT_TRUE (problem.isNotEmpty() && problem.contains (c.says)) << problem;
        EXPECT_EQ (m.shape.length, 7u);  // untouched
    }
}

// SOFA files and configurations declare their shape: it must be the one asked for (both shapes
// named otherwise), the measurement is an option, One-to-One takes a square matrix whose cells
// off the diagonal are silent, and diracs alone take the rate they are played at.
TEST (MatrixReader, FilesThatDeclareTheirShapeMustBeTheMatrixAskedFor)
{
    TempFolder tmp;
    const auto sofa = tmp.path ("room.sofa");
    // Each value is unique to its measurement, receiver, emitter and sample. The measurement
    // enters as m + 1, so the zero-based index 2, which is measurement 3, contributes 0.3.
    auto value = [] (size_t m, size_t r, size_t e, size_t n) { return 0.1 * (double) (m + 1) + 0.01 * (double) r + 0.001 * (double) e + (double) n; };
    // The file holds 3 measurements of 2 receivers x 2 emitters with 4 samples each, and is read
    // as 2 inputs x 2 outputs.
    ASSERT_TRUE (writeNetCdf (sofa.toStdString(), makeSofa ("SingleRoomMIMOSRIR", 3, 2, 2, 4, value)));
    // A configuration with one dirac on each diagonal cell. The later check shows that the second
    // one puts -1 at sample 2 of cell (1, 1).
    tmp.dir.getChildFile ("diag.conf").replaceWithText ("/convolver/new 2 2 64 8\n/impulse/dirac 1 1 1 0\n/impulse/dirac 2 2 -1 2\n");
    const auto diag = tmp.path ("diag.conf");

    juce::String problem;
    MatrixData m;
    auto options = multi (2, 2);
    // Measurement numbers start at 1, so 3 is the last of the three.
    options.measurement = 3;
    ASSERT_TRUE (MatrixReader::read (sofa, options, m, problem)) << problem;
    EXPECT_EQ (m.description, "SOFA SingleRoomMIMOSRIR, measurement 3 of 3");
    // Cell (1, 0) is receiver 1 and emitter 0. Measurement 3 is index 2 in value.
    EXPECT_EQ (m.cell (1, 0)[2], (float) value (2, 1, 0, 2));
    // fileRate keeps the rate the file declares, here the 48000 that makeSofa writes.
    EXPECT_EQ (m.fileRate, 48000.0);

    struct Refusal
    {
        juce::String path;
        MatrixReader::Options options;
        const char* reason;
    };
    // A single-cell layout asks for a mono file, which the two-emitter SOFA file cannot be.
    auto cellOptions = multi (1, 1);
    cellOptions.layout = MatrixReader::Layout::cell;
    // One past the 3 measurements written.
    auto past = multi (2, 2);
    past.measurement = 4;
    const Refusal refusals[] = {
        { sofa, multi (2, 3), "room.sofa is a matrix of 2 inputs x 2 outputs; the matrix is set to 2 inputs x 3 outputs." },
        { diag, multi (1, 2, 48000), "diag.conf is a matrix of 2 inputs x 2 outputs; the matrix is set to 1 input x 2 outputs." },
        { sofa, cellOptions, "room.sofa holds a matrix of 2 inputs x 2 outputs; a cell takes a mono file." },
        { sofa, past, "measurement 4 is out of range: the file has 3" },
        { diag, multi (2, 2), "diag.conf reads no sound file, so it has no sample rate of its own" },
    };
    for (const auto& r : refusals)
    {
        SCOPED_TRACE (r.reason);
        MatrixReader::Header header;
        // Only the header is read, so each refusal must already come from readHeader.
        EXPECT_FALSE (MatrixReader::readHeader (r.path, r.options, header, problem));
        EXPECT_TRUE (problem.contains (r.reason)) << problem;
    }

    // The diagonal of a configuration whose other cells are silent; signal there is refused.
    auto oneToOne = multi (2, 2, 44100);
    // One-to-One on the configuration: diracs carry no rate of their own, so the matrix takes the
    // 44100 Hz it is played at. Only the diagonal cells are given.
    oneToOne.layout = MatrixReader::Layout::oneToOne;
    ASSERT_TRUE (MatrixReader::read (diag, oneToOne, m, problem)) << problem;
    EXPECT_EQ (m.shape.sampleRate, 44100.0);
    EXPECT_TRUE (m.isGiven (1, 1));
    EXPECT_FALSE (m.isGiven (0, 1));
    EXPECT_EQ (m.cell (1, 1)[2], -1.0f);
    // The SOFA file's values are non-zero in every cell, so One-to-One refuses it and counts the
    // two off-diagonal cells.
    EXPECT_FALSE (MatrixReader::read (sofa, oneToOne, m, problem));
    EXPECT_TRUE (problem.contains ("room.sofa has signal in 2 cell(s) off the diagonal")) << problem;
}
