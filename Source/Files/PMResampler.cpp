#include "PMResampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

namespace PM
{
namespace
{
constexpr std::size_t stepFrames = 16384;
const float zeros[stepFrames] = {};

juce::String hertz (double rate)
{
    return juce::String ((juce::int64) rate) + " Hz";
}

bool checkRate (double rate, juce::String& problem)
{
    if (! (rate >= Resampler::minRate && rate <= Resampler::maxRate))
    {
        problem = "The sample rate " + juce::String (rate) + " Hz is outside " + hertz (Resampler::minRate) + " to "
                  + hertz (Resampler::maxRate) + ".";
        return false;
    }
    if (rate != std::floor (rate))
    {
        problem = "The sample rate " + juce::String (rate, 3) + " Hz is not a whole number of hertz.";
        return false;
    }
    return true;
}
} // namespace

bool Resampler::checkRates (double in, double out, juce::String& problem)
{
    return checkRate (in, problem) && checkRate (out, problem);
}

std::uint64_t Resampler::convertedLength (std::uint64_t length, double in, double out)
{
    const auto a = (unsigned __int128) length * (unsigned __int128) (std::uint64_t) out;
    const auto b = (unsigned __int128) (std::uint64_t) in;
    const auto n = (a + b - 1) / b;
    return n > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : (std::uint64_t) n;
}

bool Resampler::convertedShape (const MatrixData::Shape& shape, double out, MatrixData::Shape& result,
                                juce::String& problem)
{
    if (! checkRates (shape.sampleRate, out, problem))
        return false;
    const auto length = convertedLength (shape.length, shape.sampleRate, out);
    const auto total = (unsigned __int128) (std::uint64_t) std::max (0, shape.inputs)
                       * (unsigned __int128) (std::uint64_t) std::max (0, shape.outputs) * length;
    if (total > std::numeric_limits<std::size_t>::max() / sizeof (float))
    {
        problem = "At " + hertz (out) + " the matrix would hold more samples than memory can address.";
        return false;
    }
    result = shape;
    result.length = length;
    result.sampleRate = out;
    return true;
}

bool Resampler::convert (const MatrixData& in, double out, MatrixData& result, juce::String& problem)
{
    const auto& s = in.shape;
    const auto cells = (std::size_t) std::max (0, s.inputs) * (std::size_t) std::max (0, s.outputs);
    if (s.inputs < 0 || s.outputs < 0 || in.samples.size() != cells * s.length
        || ! (in.given.empty() || in.given.size() == cells))
    {
        problem = "The matrix's samples do not match its shape.";
        return false;
    }
    MatrixData::Shape shape;
    if (! convertedShape (s, out, shape, problem))
        return false;
    if (s.sampleRate == out)
    {
        if (&result != &in)
            result = in;
        return true;
    }

    MatrixData converted;
    converted.shape = shape;
    converted.allocate();
    Resampler resampler;
    if (! resampler.prepare (s.sampleRate, out, problem))
        return false;
    for (int o = 0; o < s.outputs; ++o)
        for (int i = 0; i < s.inputs; ++i)
            if (in.isGiven (o, i) && ! resampler.convert (in.cell (o, i), s.length, converted.cell (o, i), problem))
                return false;

    converted.given = in.given;
    converted.description = in.description;
    converted.notes = in.notes;
    converted.notes.add ("converted from " + hertz (s.sampleRate) + " to " + hertz (out));
    converted.sources = in.sources;
    result = std::move (converted);
    return true;
}

Resampler::~Resampler()
{
    if (converter != nullptr)
        soxr_delete (converter);
}

bool Resampler::prepare (double in, double out, juce::String& problem)
{
    if (! checkRates (in, out, problem))
        return false;
    if (converter != nullptr)
        soxr_delete (converter);
    converter = nullptr;

    // Float responses in, double out: the ends are folded in double before rounding to float.
    auto io = soxr_io_spec (SOXR_FLOAT32_I, SOXR_FLOAT64_I);
    io.scale = in / out;  // a filter's level, not a waveform's (see the header)
    // A flat passband (no roll-off before its edge): with the default gentle roll-off the
    // error against an ideal conversion of content up to 18.5 kHz is 50 dB larger.
    auto quality = soxr_quality_spec (SOXR_VHQ | SOXR_LINEAR_PHASE, SOXR_ROLLOFF_NONE | SOXR_HI_PREC_CLOCK);
    auto runtime = soxr_runtime_spec (1);
    soxr_error_t error = nullptr;
    converter = soxr_create (in, out, 1, &error, &io, &quality, &runtime);
    if (converter == nullptr || error != nullptr)
    {
        problem = "The rate converter could not be made: " + juce::String (soxr_strerror (error)) + ".";
        if (converter != nullptr)
            soxr_delete (converter);
        converter = nullptr;
        return false;
    }
    inRate = in;
    outRate = out;
    // The filter rings for about 150 samples at the lower rate each side of an impulse; 1024
    // of them leave a wide margin. The zeros before a response are whole periods of the two
    // rates (160 samples at 48 kHz are 147 at 44.1 kHz), so that the output's grid stays on
    // the response's first sample; the converter's own start (whose first few samples are not
    // those of a response preceded by silence) then falls on them.
    const auto margin = (std::uint64_t) std::ceil (1024.0 * in / std::min (in, out));
    const auto common = std::gcd ((std::uint64_t) in, (std::uint64_t) out);
    const auto periodIn = (std::uint64_t) in / common, periodOut = (std::uint64_t) out / common;
    const auto periods = (margin + periodIn - 1) / periodIn;
    leadZeros = periods * periodIn;
    leadOutput = periods * periodOut;
    tailZeros = margin;
    block.assign (stepFrames, 0.0);
    return true;
}

bool Resampler::convert (const float* in, std::uint64_t length, float* out, juce::String& problem)
{
    if (converter == nullptr)
    {
        problem = "The rate converter is not prepared.";
        return false;
    }
    const auto n = convertedLength (length);
    if (n == 0)
        return true;
    if (const auto e = soxr_clear (converter))
    {
        problem = "The rate converter failed: " + juce::String (e) + ".";
        return false;
    }

    // Output k (counted from the response's first sample) lands in out[k]; everything up to
    // out[0] (the ringing before the response) is summed into `first`, everything from
    // out[n - 1] on (the ringing after it) into `last`, in double.
    std::uint64_t produced = 0;
    double first = 0.0, last = 0.0;
    auto take = [&] (std::size_t count)
    {
        for (std::size_t j = 0; j < count; ++j, ++produced)
        {
            const double y = block[j];
            if (produced <= leadOutput)
                first += y;
            else if (produced - leadOutput + 1 >= n)
                last += y;
            else
                out[produced - leadOutput] = (float) y;
        }
    };
    auto feed = [&] (const float* data, std::uint64_t count) -> bool
    {
        while (count > 0)
        {
            const auto step = (std::size_t) std::min<std::uint64_t> (count, stepFrames);
            std::size_t used = 0, made = 0;
            if (const auto e = soxr_process (converter, data, step, &used, block.data(), block.size(), &made))
            {
                problem = "The rate converter failed: " + juce::String (e) + ".";
                return false;
            }
            if (used == 0 && made == 0)
            {
                problem = "The rate converter stopped taking samples.";
                return false;
            }
            take (made);
            if (data != zeros)
                data += used;
            count -= used;
        }
        return true;
    };

    auto feedZeros = [&] (std::uint64_t count) -> bool
    {
        for (auto left = count; left > 0;)
        {
            const auto step = std::min<std::uint64_t> (left, stepFrames);
            if (! feed (zeros, step))
                return false;
            left -= step;
        }
        return true;
    };
    if (! feedZeros (leadZeros) || ! feed (in, length) || ! feedZeros (tailZeros))
        return false;
    for (;;)
    {
        std::size_t made = 0;
        if (const auto e = soxr_process (converter, nullptr, 0, nullptr, block.data(), block.size(), &made))
        {
            problem = "The rate converter failed: " + juce::String (e) + ".";
            return false;
        }
        if (made == 0)
            break;
        take (made);
    }

    for (auto k = std::max<std::uint64_t> (produced > leadOutput ? produced - leadOutput : 0, 1); k + 1 < n; ++k)
        out[k] = 0.0f;
    if (n == 1)
        out[0] = (float) (first + last);
    else
    {
        out[0] = (float) first;
        out[n - 1] = (float) last;
    }
    return true;
}
} // namespace PM
