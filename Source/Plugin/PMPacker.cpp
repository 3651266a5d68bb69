/*
 * Packs the processor's playing matrix into one file: process records the destination and format,
 * then dispatches by mode to pack. pack refuses, with a reason in errorText, when no engine runs,
 * no cell is loaded or the rate is unknown, and otherwise hands the matrix to MatrixWriter.
 */
#include "PMPacker.h"

#include "PMProcessor.h"

#include <algorithm>

namespace PM
{
bool Packer::process (const juce::File& file, int mode, int newFormat)
{
    path = file.getFullPathName();
    format = newFormat;
    // When the format names no extension, the one from an earlier call stays in use.
    if (const auto e = MatrixWriter::extensionFor (format); e.isNotEmpty())
        extension = e;
    if (mode == toInt (MatrixMode::multi))
        return packMultiMode();
    if (mode == toInt (MatrixMode::oneToOne))
        return pack1To1Mode();
    // Any mode other than Multi or One-to-One writes nothing.
    return false;
}

bool Packer::packMultiMode()
{
    return pack (toInt (MatrixMode::multi));
}

bool Packer::pack1To1Mode()
{
    return pack (toInt (MatrixMode::oneToOne));
}

bool Packer::pack (int mode)
{
    const FilterMT* playing = processor != nullptr ? processor->convolver.activeFilter() : nullptr;
    if (playing == nullptr)
    {
        errorText = "The filtering engine is not running.";
        return false;
    }
    const SquareArrayOfIrSpectrum& matrix = playing->irMatrix;
    bool anyLoaded = false;
    // One loaded cell is enough to pack the matrix.
    for (int c = 0; c < matrix.cellCount(); ++c)
        anyLoaded = anyLoaded || matrix.cells[c]->loaded;
    if (! anyLoaded)
    {
        errorText = "No matrix is loaded: there is nothing to pack.";
        return false;
    }
    // The host's rate; before the host has announced one, the one the configuration last had.
    const int rate = processor->getSampleRate() > 0.0 ? (int) processor->getSampleRate() : processor->properties.sampleRate();
    if (rate <= 0)
    {
        errorText = "The sample rate is not known yet: start audio first.";
        return false;
    }
    juce::String destination = extension.isNotEmpty() ? MatrixWriter::withExtension (path, extension) : path;
    // A negative response length is written as 0.
    const bool written = MatrixWriter::write (matrix, playing->numInputs, playing->numOutputs,
                                (unsigned long) std::max (playing->irLength, 0), rate, mode, format, destination,
                                errorText);
    // The path becomes the name actually used, even when writing failed.
    path = destination;
    return written;
}

} // namespace PM
