#pragma once

// Reads a matrix of impulse responses from a file into MatrixData, at the rate the caller plays
// it: the one place where files become matrices (the engine, the plug-in, the tools). Message
// thread or a tool's thread; never the audio thread.
//
// Two steps, so that nothing large is allocated before the caller has agreed to it:
//   readHeader - the file's shape and rate and the shape the matrix will have once read (and
//                converted, when the file's rate differs from the target rate); the caller runs
//                its memory check on that;
//   read       - the whole matrix, converted to the target rate when it differs (Resampler), or
//                refused when conversion is switched off.
// The reader is chosen by the file's extension (formats() in the .cpp); a sound file holds a
// packed matrix in the layout the caller names (Multi, One-to-One, or a single cell).

#include "Files/PMMatrixData.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace PM
{
class MatrixReader
{
public:
    enum class Layout
    {
        multi,     // one channel per output, the inputs' responses back to back
        oneToOne,  // the diagonal: one channel per output, or one channel holding them back to back
        cell       // one mono file: a 1 x 1 matrix (a cell of a Mono matrix)
    };

    struct Options
    {
        Layout layout = Layout::multi;
        int inputs = 1;
        int outputs = 1;
        /** The rate the matrix is played at; 0 keeps the file's rate. */
        double targetRate = 0.0;
        /** False: a file at another rate than targetRate is refused instead of converted. */
        bool convertRate = true;
        /** Ends the refusal when conversion is off: which setting switches it on. */
        juce::String howToAllowConversion = "rate conversion is switched off";
    };

    struct Header
    {
        MatrixData::Shape file;    // as the file gives it
        MatrixData::Shape result;  // as read will return it (converted when converts)
        bool converts = false;
        /** Bytes the reading needs besides the result's samples (the file's samples as read,
            and the unconverted matrix while it is converted). */
        std::uint64_t workingBytes = 0;
    };

    /** Shape, rate and what reading will need, from the file's header alone. False with the
        reason (the file cannot be opened, does not fit the layout, its rate is out of range, or
        conversion is needed and switched off). */
    static bool readHeader (const juce::String& path, const Options& options, Header& header, juce::String& problem);

    /** The whole matrix at options.targetRate (or the file's rate). On failure false with the
        reason and `out` untouched. Memory that cannot be had becomes a message too. */
    static bool read (const juce::String& path, const Options& options, MatrixData& out, juce::String& problem);

    /** "48000 Hz", "44100.5 Hz". */
    static juce::String hertz (double rate);
};
} // namespace PM
