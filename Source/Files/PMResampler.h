#pragma once

// Converts the impulse responses of a matrix from one sample rate to another: offline, once,
// before the matrix enters the engine (message thread or a tool's thread, never the audio
// thread). One object converts any number of responses between one pair of rates; every
// response goes through the same converter from the same state, so the relative timing of the
// cells is exact, and the same input gives the same bits on every run (one thread, no choices
// made by timing).
//
// The converter is libsoxr's very-high-quality linear-phase filter (28-bit precision, computed
// in double precision), with a flat passband up to 91.3 % of the lower of the two Nyquist
// frequencies (20.1 kHz between 44.1 and 48 kHz) and a stopband from that Nyquist frequency on,
// so nothing aliases. Against an ideal band-limited conversion the error is at the level of the
// float samples themselves (about -150 dB, see tests/Files/ResamplerTest.cpp).
//
// Level: an impulse response is a sampled filter, not a waveform. A signal resampler keeps a
// waveform's amplitude, which for a response multiplies the sum of its taps (its gain at DC) by
// outRate / inRate: a 48 kHz response taken to 96 kHz would play 6 dB louder. Here every
// response is also scaled by inRate / outRate, so a signal at the new rate convolved with the
// converted response has the level it had at the old rate, at DC and across the passband.
//
// Timing and length: the filter's delay is compensated (a peak at t seconds stays at t seconds)
// and a response of n samples becomes ceil(n x outRate / inRate) samples, the same span of time.
// The band-limited response reaches a little before the first sample and after the last one
// (the filter's ringing around an onset at the very first sample, or around a cut at the very
// end); those parts are added to the first and the last sample instead of being dropped, so the
// gain at DC stays exact even then and a one-sample identity matrix stays one.
//
// Rates are whole numbers of hertz from 1000 to 768000 Hz; others are refused with a message.
// Memory that cannot be had throws std::bad_alloc, which callers turn into a message.

#include "Files/PMMatrixData.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

struct soxr;

namespace PM
{
class Resampler
{
public:
    static constexpr double minRate = 1000.0;
    static constexpr double maxRate = 768000.0;

    /** True when both rates are whole numbers of hertz from minRate to maxRate; otherwise false
        with the reason in problem. */
    static bool checkRates (double inRate, double outRate, juce::String& problem);

    /** ceil (length x outRate / inRate), computed exactly; 0 for 0. Rates as checkRates accepts. */
    static std::uint64_t convertedLength (std::uint64_t length, double inRate, double outRate);

    /** The shape a conversion to outRate would give (only the length and the rate change),
        without converting, so that a caller can check the memory first. False with the reason
        for rates that are refused or a result too large to address. */
    static bool convertedShape (const MatrixData::Shape& shape, double outRate, MatrixData::Shape& result,
                                juce::String& problem);

    /** Converts every cell of `in` to outRate into `out`, which may be `in` itself; it is
        replaced only on success. A note "converted from A Hz to B Hz" is added to the notes;
        shape, given cells, description and sources carry over. A matrix already at outRate is
        copied unchanged. False with the reason, and `out` untouched, for refused rates or a
        matrix whose samples do not match its shape. Throws std::bad_alloc. */
    static bool convert (const MatrixData& in, double outRate, MatrixData& out, juce::String& problem);

    Resampler() = default;
    ~Resampler();
    Resampler (const Resampler&) = delete;
    Resampler& operator= (const Resampler&) = delete;

    /** Sets the converter up for one pair of rates. False with the reason for refused rates or
        a converter the library cannot make. */
    bool prepare (double inRate, double outRate, juce::String& problem);

    /** Converts one response of `length` samples into `out`, which holds
        convertedLength (length) samples. False with the library's message if it fails. */
    bool convert (const float* in, std::uint64_t length, float* out, juce::String& problem);

    std::uint64_t convertedLength (std::uint64_t length) const { return convertedLength (length, inRate, outRate); }

private:
    soxr* converter = nullptr;
    double inRate = 0.0, outRate = 0.0;
    std::uint64_t leadZeros = 0;   // input zeros fed before a response, whole periods of both rates
    std::uint64_t leadOutput = 0;  // the output samples they make
    std::uint64_t tailZeros = 0;   // input zeros fed after a response so that its ringing comes out
    std::vector<double> block;    // output of one step
};
} // namespace PM
