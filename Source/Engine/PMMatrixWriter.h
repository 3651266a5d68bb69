#pragma once

// Writes a matrix of impulse responses as one tagged sound file in the Multi or One-to-One
// layout, the file the matrix loader reads back in one step: the core of the plug-in's Pack
// dialog and of pelmark-pack. Message thread (or a tool's main thread) only.

#include "PMIrSpectrum.h"

#include <juce_core/juce_core.h>

namespace PM
{
class MatrixWriter
{
public:
    static constexpr const char* softwareTag = "pelmarkmt";
    static constexpr const char* multiTag = "PmMulti";
    static constexpr const char* oneToOneTag = "Pm1To1";

    /** ".wav" for WAVEX, ".w64" for W64, ".caf" for CAF, empty for other types. */
    static juce::String extensionFor (int format);
    /** The destination rule: the extension is appended unless the path already contains it
        anywhere (case-insensitive), so "X.CAF" and "old.caf.backup" keep their names. */
    static juce::String withExtension (const juce::String& path, const juce::String& extension);

    /** The writing core. Writes outputs channels: Multi, inputs x length frames with cell (o, i)
        at [i x length, (i + 1) x length) of channel o; One-to-One, length frames with cell
        (k, k) in channel k for k below both counts and silence in the channels of outputs that
        have no input of their own. Only cells inside both the counts and the matrix are read;
        a cell shorter than length is padded with silence. The extension of format is appended
        to path as withExtension says, and path receives the name written. The file is written
        under a temporary name and renamed when complete (a WAV too large for its 32-bit sizes
        becomes RF64), so a failure leaves no partial file and an older file of that name as it
        was. False with the system's or the library's message in errorText. */
    static bool write (const SquareArrayOfIrSpectrum& matrix, int inputs, int outputs, unsigned long length,
                       int sampleRate, int mode, int format, juce::String& path, juce::String& errorText);
};
} // namespace PM
