// The matrix reader: the shape before the samples (converted when the rate differs), the matrix
// at the rate it plays at, refusals that say which setting allows a conversion, and rates no
// matrix is measured at.

#include "Files/PMMatrixReader.h"
#include "Files/PMResampler.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

using namespace PM;
using namespace PMTest;

namespace
{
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
    juce::File f (path);
    juce::MemoryBlock bytes;
    if (! f.loadFileAsData (bytes) || bytes.getSize() < 44)
        return false;
    for (int k = 0; k < 4; ++k)
        bytes[24 + k] = (char) ((rate >> (8 * k)) & 0xff);
    return f.replaceWithData (bytes.getData(), bytes.getSize());
}
} // namespace

TEST (MatrixReader, HeaderGivesTheShapeItWillReadAndTheMatrixFollows)
{
    TempFolder tmp;
    const auto a = randomSignal (1000, 1), b = randomSignal (1000, 2);
    ASSERT_TRUE (writeSoundFile (tmp.path ("m.wav"), { a, b }, 48000));

    MatrixReader::Header same, converted;
    juce::String problem;
    ASSERT_TRUE (MatrixReader::readHeader (tmp.path ("m.wav"), multi (2, 2, 48000), same, problem)) << problem;
    EXPECT_FALSE (same.converts);
    EXPECT_EQ (same.result.length, 500u);
    ASSERT_TRUE (MatrixReader::readHeader (tmp.path ("m.wav"), multi (2, 2, 96000), converted, problem)) << problem;
    EXPECT_TRUE (converted.converts);
    EXPECT_EQ (converted.file.length, 500u);
    EXPECT_EQ (converted.result.length, 1000u);
    EXPECT_EQ (converted.result.sampleRate, 96000.0);
    EXPECT_GT (converted.workingBytes, same.workingBytes);  // the unconverted matrix meanwhile

    MatrixData m;
    ASSERT_TRUE (MatrixReader::read (tmp.path ("m.wav"), multi (2, 2, 96000), m, problem)) << problem;
    EXPECT_EQ (m.shape.length, converted.result.length);
    EXPECT_EQ (m.shape.sampleRate, 96000.0);
    EXPECT_TRUE (m.notes.contains ("converted from 48000 Hz to 96000 Hz"));
    MatrixData raw;
    ASSERT_TRUE (MatrixReader::read (tmp.path ("m.wav"), multi (2, 2), raw, problem)) << problem;
    EXPECT_EQ (std::vector<float> (raw.cell (1, 1), raw.cell (1, 1) + 500), std::vector<float> (b.begin() + 500, b.end()));
    MatrixData expected;
    ASSERT_TRUE (Resampler::convert (raw, 96000, expected, problem));
    EXPECT_EQ (m.samples, expected.samples);
}

TEST (MatrixReader, RefusesRatesItMustNotUseWithAClearReason)
{
    TempFolder tmp;
    const auto ir = randomSignal (200, 3);
    for (const char* name : { "zero.wav", "one.wav", "ten-mhz.wav", "ok.wav" })
        ASSERT_TRUE (writeSoundFile (tmp.path (name), { ir }, 48000));
    ASSERT_TRUE (patchWavRate (tmp.path ("zero.wav"), 0));
    ASSERT_TRUE (patchWavRate (tmp.path ("one.wav"), 1));
    ASSERT_TRUE (patchWavRate (tmp.path ("ten-mhz.wav"), 10000000));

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
        m.shape.length = 7;
        juce::String problem;
        EXPECT_FALSE (MatrixReader::read (tmp.path (c.file), c.options, m, problem));
        EXPECT_TRUE (problem.isNotEmpty() && problem.contains (c.says)) << problem;
        EXPECT_EQ (m.shape.length, 7u);  // untouched
    }
}
