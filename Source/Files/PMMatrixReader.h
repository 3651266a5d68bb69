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
// The reader is chosen by the file's extension (formats[] in the .cpp): a sound file holds a
// packed matrix in the layout the caller names (Multi, One-to-One, or a single cell); a SOFA
// file (".sofa") and a convolver configuration (".conf") declare their own shape, which must be
// the caller's inputs x outputs. In the One-to-One layout such a matrix is taken when it is
// square and its cells off the diagonal are silent (only its diagonal is then given).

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
        /** SOFA files: the measurement to read, counted from 1. */
        int measurement = 1;
    };

    /** The kinds of matrix file, by extension. */
    enum class Kind
    {
        soundFile,
        sofa,
        configuration
    };
    static Kind kindOf (const juce::String& path);
    /** True for the kinds that declare their own shape (SOFA, configurations). */
    static bool declaresShape (const juce::String& path) { return kindOf (path) != Kind::soundFile; }
    /** The shape a SOFA file (at measurement, from 1) or a configuration declares, for a caller
        that takes the matrix as the file makes it (the tools); its rate is 0 for a
        configuration of diracs alone. False with the reason, or for a sound file. */
    static bool declaredShape (const juce::String& path, int measurement, MatrixData::Shape& shape, juce::String& problem);
    /** The extensions of the kinds that declare their shape, as a wildcard list. */
    static const char* const shapedPatterns;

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

    /** "2 inputs x 4 outputs". */
    static juce::String describeShape (int inputs, int outputs);

    /** "48000 Hz", "44100.5 Hz". */
    static juce::String hertz (double rate);
};
} // namespace PM
