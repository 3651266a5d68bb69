#pragma once

// Reads the configuration files of the JACK convolvers (".conf") as a matrix of impulse
// responses. A file declares the matrix with /convolver/new and fills its cells with
// /impulse/read (a stretch of one channel of a sound file, scaled and delayed; reads into one
// cell add up), /impulse/dirac and /impulse/copy; /cd sets the folder of later file names.
// Port names and connections (/input/name, /output/name) have no bearing on the matrix: they
// are listed in the notes and ignored. Anything else refuses the file with its line number.
// Any thread; the sound files are read through PM::SoundFile.

#include "PMMatrixData.h"

#include <juce_core/juce_core.h>

namespace PM
{
class ConvolverConfig
{
public:
    /** Longer lines are refused without being held whole: no command needs them. */
    static constexpr int maxLineLength = 65536;
    /** More commands than a full 64 x 64 matrix of summed reads needs. */
    static constexpr int maxCommands = 65536;
    /** Larger files are refused before they are read. */
    static constexpr std::int64_t maxFileSize = std::int64_t (64) << 20;
    /** The longest maxlen accepted (about 12 minutes at 48 kHz). */
    static constexpr std::int64_t maxLength = std::int64_t (1) << 25;
    static constexpr int maxChannels = 64;

    /** Reads the shape: the declared inputs, outputs and maxlen, and the sound files' common
        rate from their headers (0 when the file reads no sound file: diracs fit any rate).
        Checks every command, file and range as read() does, but reads no samples. False with a
        one-line reason "FILE line N: ...". */
    static bool readShape (const juce::File& file, MatrixData::Shape& shape, juce::String& error);

    /** Reads the whole matrix: every cell maxlen samples long, every cell given. On failure
        returns false with a one-line reason "FILE line N: ..." and out is unchanged. Throws
        std::bad_alloc only when the matrix does not fit in memory. */
    static bool read (const juce::File& file, MatrixData& out, juce::String& error);
};
} // namespace PM
