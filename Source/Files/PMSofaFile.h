#pragma once

// Reads one measurement of a SOFA file (AES69: netCDF-4 on HDF5) as a matrix of impulse
// responses: SimpleFreeFieldHRIR and GeneralFIR give 1 input x R receivers, GeneralFIR-E,
// SingleRoomMIMOSRIR and MultiSpeakerBRIR give E emitters (inputs) x R receivers (outputs).
// The axes of Data.IR are taken from their dimension names and checked against the order the
// file's convention declares. Message thread or a tool's thread; never the audio thread.

#include "PMMatrixData.h"

#include <juce_core/juce_core.h>

namespace PM
{
class SofaFile
{
public:
    /** Sampling rates outside this range (in Hz) are refused: no measured response is sampled
        slower than 1 kHz, and nothing plays faster than 768 kHz. */
    static constexpr double minSampleRate = 1000.0;
    static constexpr double maxSampleRate = 768000.0;
    /** The most emitters or receivers a matrix can have. */
    static constexpr int maxChannels = 64;
    /** More measurements than any measured set has; a larger count is a damaged file. */
    static constexpr std::uint64_t maxMeasurements = 1000000;
    /** The longest cell, delays included (about 12 minutes at 48 kHz). */
    static constexpr std::uint64_t maxLength = std::uint64_t (1) << 25;

    /** A source or listener position as the file gives it for one measurement. */
    struct Position
    {
        bool present = false;
        double values[3] = {};
        /** The variable's Type and Units attributes ("spherical", "degree, degree, metre"). */
        juce::String type, units;

        /** "azimuth 30°, elevation 0°, distance 1.5 m", "x 1 m, y 0 m, z 0 m", or the values with
            their type and units when the type is neither spherical nor cartesian. */
        juce::String describe() const;
    };

    /** What the file says about one measurement, without its samples. */
    struct Info
    {
        juce::String convention;
        int measurement = 0;      // from 1
        int measurements = 0;     // M
        MatrixData::Shape shape;  // emitters x receivers, N plus the largest delay
        Position source, listener;
        /** What a user should know (fractional delays rounded, a position that is not a number). */
        juce::StringArray notes;
    };

    /** Reads the shape, the measurement count and the positions of measurement `measurement`
        (from 1), checking the whole structure but reading no samples. False with a one-line
        reason naming the file. */
    static bool readInfo (const juce::File& file, Info& info, juce::String& error, int measurement = 1);

    /** Reads measurement `measurement` (from 1) whole into out, delays applied as whole samples,
        and what readInfo gives into info when it is not null. On failure returns false with a
        one-line reason naming the file, and out is unchanged. Throws std::bad_alloc only when
        the matrix does not fit in memory. The netCDF/HDF5 library runs in a child process for
        each call (it crashes on some damaged files): Linux only. */
    static bool read (const juce::File& file, MatrixData& out, juce::String& error, int measurement = 1,
                      Info* info = nullptr);
};
} // namespace PM
