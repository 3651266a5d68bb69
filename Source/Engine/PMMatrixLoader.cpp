// The matrix loader: a whole matrix file (Multi, or One-to-One in its one- or multichannel
// form) into the cells of a matrix. Message thread (or a tool's thread).

#include "PMIrSpectrum.h"

#include "Files/PMSoundFile.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace PM
{
unsigned long SquareArrayOfIrSpectrum::loadFromFile (const juce::String& path, bool multi, int inputs, int outputs,
                                                     juce::String* error)
{
    auto fail = [error] (const juce::String& why) -> unsigned long
    {
        if (error != nullptr)
            *error = why;
        return 0;
    };

    const int numIn = inputs < 0 ? cols : inputs;
    const int numOut = outputs < 0 ? rows : outputs;
    if (numIn < 1 || numOut < 1 || numIn > cols || numOut > rows)
        return fail ("The matrix has " + juce::String (rows) + " x " + juce::String (cols)
                     + " cells; cannot load " + juce::String (numOut) + " outputs x " + juce::String (numIn) + " inputs.");

    SoundFile soundFile;
    if (soundFile.open (path, SFM_READ) == nullptr)
        return fail ("Cannot open " + path + ": " + juce::String::fromUTF8 (soundFile.errorText));

    const std::uint64_t frames = (std::uint64_t) soundFile.info.frames;
    const int channels = soundFile.info.channels;
    const int diagonal = std::min (numIn, numOut);
    std::uint64_t irLength = 0;
    if (multi)
    {
        if (channels < numOut)
            return fail ("The file has " + juce::String (channels) + " channel(s); the Multi layout needs one per output ("
                         + juce::String (numOut) + ").");
        irLength = frames / (std::uint64_t) numIn;
    }
    else if (channels == 1)
    {
        irLength = frames / (std::uint64_t) numIn;
    }
    else
    {
        if (channels < diagonal)
            return fail ("The file has " + juce::String (channels) + " channels; the One-to-One layout needs "
                         + juce::String (diagonal) + ".");
        irLength = frames;
    }
    if (irLength == 0)
        return fail ("The file has " + juce::String ((juce::int64) frames) + " frame(s), too few for "
                     + juce::String (numIn) + " input(s).");

    juce::String problem;
    if (! soundFile.readAllChecked (problem))
        return fail (problem);
    try
    {
        minValue = 1.0e12f;
        maxValue = -1.0e12f;
        const juce::File source (juce::File::getCurrentWorkingDirectory().getChildFile (path));
        const auto stride = (std::size_t) channels;
        auto writeCell = [&] (int r, int c, int channel, std::uint64_t start)
        {
            IrSpectrum& target = *cell (r, c);
            target.file = source;
            if (target.timeData.length != irLength)
                target.timeData.create ((unsigned long) irLength);
            Dsp::stridedCopy (soundFile.samples.data + start * stride + (std::size_t) channel, stride,
                              target.timeData.data, 1, (std::size_t) irLength);
            target.loaded = true;
            maxValue = std::max (maxValue, target.timeData.findMax());
            minValue = std::min (minValue, target.timeData.findMin());
        };

        if (multi)
        {
            for (int o = 0; o < numOut; ++o)
                for (int i = 0; i < numIn; ++i)
                    writeCell (o, i, o, (std::uint64_t) i * irLength);
        }
        else if (channels == 1)
        {
            for (int k = 0; k < diagonal; ++k)
                writeCell (k, k, 0, (std::uint64_t) k * irLength);
        }
        else
        {
            for (int k = 0; k < diagonal; ++k)
                writeCell (k, k, k, 0);
        }
    }
    catch (const std::bad_alloc&)
    {
        return fail ("Not enough memory to load " + path + ".");
    }
    return (unsigned long) irLength;
}
} // namespace PM
