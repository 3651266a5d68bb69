#pragma once

// Responses whose ideal conversion to another rate is known exactly: band-limited pulses at
// given instants, sampled directly at any rate in double precision. The reference that rate
// conversions are checked against.

#include <algorithm>
#include <cmath>
#include <vector>

namespace PMTest
{
inline double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 200 && term > 1e-17 * sum; ++k)
    {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

/** A pulse whose spectrum is flat to just below cutoff and nil from just above it (a sinc under
    a Kaiser window of +-20 ms, sidelobes about -150 dB), with an area of 1. */
struct Pulse
{
    double time, amplitude;
};
constexpr double pulseHalfWidth = 0.02, pulseBeta = 16.0;

inline double pulse (double t, double cutoff)
{
    if (std::abs (t) >= pulseHalfWidth)
        return 0.0;
    const double x = 2.0 * cutoff * t;
    const double sinc = x == 0.0 ? 1.0 : std::sin (M_PI * x) / (M_PI * x);
    const double r = t / pulseHalfWidth;
    return 2.0 * cutoff * sinc * besselI0 (pulseBeta * std::sqrt (1.0 - r * r)) / besselI0 (pulseBeta);
}

/** The continuous response sampled at rate as a filter: h[m] = h(m / rate) / rate, so that its
    gain is the same at every rate. */
inline std::vector<double> sampled (const std::vector<Pulse>& pulses, double cutoff, double rate, std::size_t length)
{
    std::vector<double> h (length, 0.0);
    for (const auto& p : pulses)
    {
        const auto a = (long) std::max (0.0, std::floor ((p.time - pulseHalfWidth) * rate));
        const auto b = (long) std::min ((double) length - 1.0, std::ceil ((p.time + pulseHalfWidth) * rate));
        for (long m = a; m <= b; ++m)
            h[(std::size_t) m] += p.amplitude * pulse ((double) m / rate - p.time, cutoff) / rate;
    }
    return h;
}

inline std::vector<float> toFloat (const std::vector<double>& v)
{
    return std::vector<float> (v.begin(), v.end());
}

/** Signal-to-error ratio of y against reference, in dB. */
template <typename Sample>
double snrDb (const std::vector<double>& reference, const Sample* y)
{
    double signal = 0.0, error = 0.0;
    for (std::size_t k = 0; k < reference.size(); ++k)
    {
        signal += reference[k] * reference[k];
        error += (reference[k] - (double) y[k]) * (reference[k] - (double) y[k]);
    }
    return 10.0 * std::log10 (signal / error);
}
} // namespace PMTest
