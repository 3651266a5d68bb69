// The rate converter against an independent reference: responses made of band-limited pulses at
// known instants, sampled directly at both rates in double precision, so that the ideal
// conversion of the one is exactly the other. Also level, timing, length, the matrix's
// metadata, refusals and determinism.

#include "Files/PMResampler.h"
#include "BandLimited.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <random>

using namespace PM;
using namespace PMTest;

namespace
{
double sum (const float* x, std::uint64_t n)
{
    double s = 0.0;
    for (std::uint64_t k = 0; k < n; ++k)
        s += x[k];
    return s;
}

MatrixData matrixOf (double rate, const std::vector<std::vector<float>>& cells, int inputs)
{
    MatrixData m;
    m.shape.inputs = inputs;
    m.shape.outputs = (int) cells.size() / inputs;
    m.shape.length = cells[0].size();
    m.shape.sampleRate = rate;
    m.allocate();
    for (std::size_t c = 0; c < cells.size(); ++c)
        std::copy (cells[c].begin(), cells[c].end(), m.samples.begin() + (std::ptrdiff_t) (c * m.shape.length));
    return m;
}
} // namespace

TEST (Resampler, MatchesAnIdealConversionOfAnImpulseAndARoom)
{
    // A band-limited impulse at 50 ms and a noise-like room (600 pulses at random instants,
    // decaying 60 dB in 0.7 s), both with content up to 0.44 x the lower rate.
    std::mt19937 rng (7);
    std::uniform_real_distribution<double> when (0.025, 0.225);
    std::normal_distribution<double> level;
    std::vector<Pulse> room;
    for (int k = 0; k < 600; ++k)
    {
        const double t = when (rng);
        room.push_back ({ t, level (rng) * std::exp (-t / 0.1) });
    }
    const std::vector<Pulse> impulse { { 0.05, 1.0 } };

    const double pairs[][2] = { { 48000, 44100 }, { 44100, 48000 }, { 96000, 48000 }, { 48000, 96000 } };
    for (const auto& pair : pairs)
    {
        const double in = pair[0], out = pair[1], cutoff = 0.44 * std::min (in, out);
        const std::size_t length = (std::size_t) (0.25 * in);
        const auto outLength = (std::size_t) Resampler::convertedLength (length, in, out);
        const auto m = matrixOf (in, { toFloat (sampled (impulse, cutoff, in, length)), toFloat (sampled (room, cutoff, in, length)) }, 2);

        MatrixData converted;
        juce::String problem;
        ASSERT_TRUE (Resampler::convert (m, out, converted, problem)) << problem;
        ASSERT_EQ (converted.shape.length, outLength);

        const double impulseSnr = snrDb (sampled (impulse, cutoff, out, outLength), converted.cell (0, 0));
        const double roomSnr = snrDb (sampled (room, cutoff, out, outLength), converted.cell (0, 1));
        const double dcError = sum (converted.cell (0, 0), outLength) - sum (m.cell (0, 0), length);
        std::cout << "[ figures  ] " << in << " -> " << out << " Hz: impulse SNR " << impulseSnr << " dB, room SNR "
                  << roomSnr << " dB, DC gain error " << dcError << std::endl;
        // The library reaches about 150 dB (float samples); 120 leaves room and still fails a
        // filter with a passband roll-off (97 dB) or a level or timing error.
        EXPECT_GT (impulseSnr, 120.0) << in << " -> " << out;
        EXPECT_GT (roomSnr, 120.0) << in << " -> " << out;
        EXPECT_LT (std::abs (dcError), 1e-6) << in << " -> " << out;
    }
}

TEST (Resampler, KeepsTheLevelTimeAndSpanOfImpulses)
{
    // A unit impulse at the first sample, at 200 ms, at the last sample, and a one-sample
    // identity: the sum of taps stays 1 (the ringing beyond the ends is folded in), the peak of
    // the one at 200 ms stays at 200 ms, the span stays the same.
    const double pairs[][2] = { { 48000, 44100 }, { 44100, 48000 }, { 96000, 48000 }, { 48000, 96000 },
                                { 768000, 1000 }, { 1000, 768000 }, { 44100, 44101 } };
    for (const auto& pair : pairs)
    {
        const double in = pair[0], out = pair[1];
        const std::uint64_t length = (std::uint64_t) (0.4 * in);
        const std::uint64_t middle = (std::uint64_t) (0.2 * in);
        for (const std::uint64_t position : { std::uint64_t (0), middle, length - 1 })
        {
            std::vector<float> x (length, 0.0f);
            x[position] = 1.0f;
            Resampler r;
            juce::String problem;
            ASSERT_TRUE (r.prepare (in, out, problem)) << problem;
            const auto n = r.convertedLength (length);
            EXPECT_EQ (n, (std::uint64_t) std::ceil ((double) length * out / in - 1e-9));
            std::vector<float> y (n);
            ASSERT_TRUE (r.convert (x.data(), length, y.data(), problem)) << problem;
            EXPECT_NEAR (sum (y.data(), n), 1.0, 1e-6) << in << " -> " << out << " impulse at " << position;
            if (position == middle)
            {
                const auto peak = std::max_element (y.begin(), y.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); });
                EXPECT_EQ ((double) (peak - y.begin()), std::round (0.2 * out)) << in << " -> " << out;
            }
        }

        const float identity = 1.0f;
        Resampler r;
        juce::String problem;
        ASSERT_TRUE (r.prepare (in, out, problem));
        std::vector<float> y (r.convertedLength (1));
        ASSERT_TRUE (r.convert (&identity, 1, y.data(), problem));
        EXPECT_NEAR (sum (y.data(), y.size()), 1.0, 1e-6) << in << " -> " << out;
        if (out <= in)
        {
            EXPECT_EQ (y, std::vector<float> { 1.0f }) << in << " -> " << out;
        }
    }
}

TEST (Resampler, ConvertsAMatrixWithItsMetadataTheSameWayEveryTime)
{
    // Cell (0, 1) is cell (0, 0) 160 samples later (147 at 44.1 kHz): its conversion must be the
    // same response 147 samples later. Equal cells convert to equal bits, and so does a second run.
    auto a = PMTest::randomSignal (4800, 3, 0.5f);
    std::fill (a.end() - 200, a.end(), 0.0f);
    std::vector<float> b (4800, 0.0f), c (4800, 0.0f);
    std::copy (a.begin(), a.end() - 160, b.begin() + 160);
    c[0] = -2.0f;
    auto m = matrixOf (48000, { a, b, c, c, a, c }, 2);
    m.given = { true, true, true, true, true, false };
    m.description = "test matrix";
    m.notes = { "first note" };
    m.sources = { "/x/m.wav" };

    MatrixData::Shape shape;
    juce::String problem;
    ASSERT_TRUE (Resampler::convertedShape (m.shape, 44100, shape, problem)) << problem;
    EXPECT_EQ (shape.length, 4410u);
    EXPECT_EQ (shape.sampleRate, 44100.0);
    EXPECT_EQ (shape.inputs, 2);
    EXPECT_EQ (shape.outputs, 3);

    MatrixData first, second;
    ASSERT_TRUE (Resampler::convert (m, 44100, first, problem)) << problem;
    ASSERT_TRUE (Resampler::convert (m, 44100, second, problem)) << problem;
    EXPECT_EQ (first.shape.length, shape.length);
    EXPECT_EQ (first.shape.sampleRate, 44100.0);
    EXPECT_EQ (std::memcmp (first.samples.data(), second.samples.data(), first.samples.size() * sizeof (float)), 0);
    // The first sample of (0, 0) holds the folded ringing from before the start, the last of
    // (0, 1) the ringing after the end.
    for (std::size_t k = 1; k + 147 < 4409; ++k)
        ASSERT_NEAR (first.cell (0, 1)[k + 147], first.cell (0, 0)[k], 1e-6) << "sample " << k;
    EXPECT_EQ (std::memcmp (first.cell (1, 0), first.cell (1, 1), 4410 * sizeof (float)), 0);
    EXPECT_EQ (std::memcmp (first.cell (2, 0), first.cell (0, 0), 4410 * sizeof (float)), 0);
    EXPECT_NEAR (sum (first.cell (1, 0), 4410), -2.0, 1e-6);
    EXPECT_TRUE (std::all_of (first.cell (2, 1), first.cell (2, 1) + 4410, [] (float x) { return x == 0.0f; }))
        << "a cell the file does not give stays silent";
    EXPECT_EQ (first.given, m.given);
    EXPECT_EQ (first.description, "test matrix");
    EXPECT_EQ (first.sources, m.sources);
    EXPECT_EQ (first.notes, (juce::StringArray { "first note", "converted from 48000 Hz to 44100 Hz" }));

    // In place, and a matrix already at the rate stays as it is.
    auto inPlace = m;
    ASSERT_TRUE (Resampler::convert (inPlace, 44100, inPlace, problem)) << problem;
    EXPECT_EQ (inPlace.samples, first.samples);
    MatrixData same;
    ASSERT_TRUE (Resampler::convert (m, 48000, same, problem));
    EXPECT_EQ (same.samples, m.samples);
    EXPECT_EQ (same.notes, m.notes);
}

TEST (Resampler, RefusesAbsurdRatesAndInconsistentMatrices)
{
    const auto m = matrixOf (48000, { std::vector<float> (100, 0.5f) }, 1);
    struct Case
    {
        double in, out;
        const char* says;
    };
    const Case cases[] = {
        { 48000, 0, "outside 1000 Hz to 768000 Hz" },     { 48000, 1, "outside" },        { 48000, 999, "outside" },
        { 48000, 768001, "outside" },  { 48000, 1e7, "outside" },   { 48000, -44100, "outside" },
        { 48000, std::nan (""), "outside" }, { 0, 48000, "outside" }, { 48000, 44100.5, "not a whole number" },
    };
    for (const auto& c : cases)
    {
        auto in = m;
        in.shape.sampleRate = c.in;
        MatrixData out;
        out.description = "untouched";
        juce::String problem;
        MatrixData::Shape shape;
        EXPECT_FALSE (Resampler::convertedShape (in.shape, c.out, shape, problem)) << c.in << " -> " << c.out;
        problem.clear();
        EXPECT_FALSE (Resampler::convert (in, c.out, out, problem)) << c.in << " -> " << c.out;
        EXPECT_TRUE (problem.contains (c.says)) << problem;
        EXPECT_EQ (out.description, "untouched");
        Resampler r;
        EXPECT_FALSE (r.prepare (c.in, c.out, problem));
    }

    auto broken = m;
    broken.samples.resize (99);
    MatrixData out;
    juce::String problem;
    EXPECT_FALSE (Resampler::convert (broken, 44100, out, problem));
    EXPECT_TRUE (problem.contains ("do not match its shape")) << problem;

    // A shape whose conversion could never be addressed is refused before any allocation.
    MatrixData::Shape huge { 64, 64, std::uint64_t (1) << 50, 1000.0 }, result;
    EXPECT_FALSE (Resampler::convertedShape (huge, 768000, result, problem));
    EXPECT_TRUE (problem.contains ("more samples than memory")) << problem;
}
