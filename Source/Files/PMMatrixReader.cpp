#include "PMMatrixReader.h"

#include "Dsp/PMVectorDsp.h"
#include "Files/PMResampler.h"
#include "Files/PMSoundFile.h"

#include <algorithm>
#include <cmath>

namespace PM
{
namespace
{
using Layout = MatrixReader::Layout;
using Options = MatrixReader::Options;

/** A kind of matrix file: its shape from the header, and its matrix at the file's own rate. The
    facade checks the rate and converts for every kind alike. workingBytes: memory the reading
    needs besides the matrix it returns. */
struct Format
{
    const char* extensions;  // lowercase, ";"-separated; nullptr: every file no other kind takes
    bool (*readShape) (const juce::String& path, const Options&, MatrixData::Shape&, std::uint64_t& workingBytes,
                       juce::String& problem);
    bool (*readMatrix) (const juce::String& path, const Options&, MatrixData&, juce::String& problem);
};

// --- Packed sound files: Multi, One-to-One (one- or multichannel form), a single cell ---------
struct PackedLayout
{
    std::uint64_t length = 0;
    int channels = 0;
};

bool packedLayout (const juce::String& path, const Options& options, const SoundFile& file, PackedLayout& result,
                   juce::String& problem)
{
    const auto frames = (std::uint64_t) std::max<std::int64_t> (file.info.frames, 0);
    const int channels = file.info.channels;
    const int numIn = options.inputs, numOut = options.outputs;
    const int diagonal = std::min (numIn, numOut);
    std::uint64_t length = 0;
    switch (options.layout)
    {
        case Layout::multi:
            if (channels < numOut)
            {
                problem = "The file has " + juce::String (channels) + " channel(s); the Multi layout needs one per output ("
                          + juce::String (numOut) + ").";
                return false;
            }
            length = frames / (std::uint64_t) numIn;
            break;
        case Layout::oneToOne:
            if (channels == 1)
            {
                length = frames / (std::uint64_t) numIn;
            }
            else
            {
                if (channels < diagonal)
                {
                    problem = "The file has " + juce::String (channels) + " channels; the One-to-One layout needs "
                              + juce::String (diagonal) + ".";
                    return false;
                }
                length = frames;
            }
            break;
        case Layout::cell:
            if (channels != 1)
            {
                problem = path + " has " + juce::String (channels) + " channels; a cell takes a mono file.";
                return false;
            }
            length = frames;
            break;
    }
    // An empty cell is a cell that passes nothing; an empty matrix file holds no matrix.
    if (length == 0 && options.layout != Layout::cell)
    {
        problem = "The file has " + juce::String ((juce::int64) frames) + " frame(s), too few for "
                  + juce::String (numIn) + " input(s).";
        return false;
    }
    result = { length, channels };
    return true;
}

MatrixData::Shape packedShape (const Options& options, std::uint64_t length, double rate)
{
    MatrixData::Shape shape;
    shape.inputs = options.layout == Layout::cell ? 1 : options.inputs;
    shape.outputs = options.layout == Layout::cell ? 1 : options.outputs;
    shape.length = length;
    shape.sampleRate = rate;
    return shape;
}

bool openSoundFile (const juce::String& path, SoundFile& file, juce::String& problem)
{
    if (file.open (path, SFM_READ) == nullptr)
    {
        problem = "Cannot open " + path + ": " + juce::String::fromUTF8 (file.errorText);
        return false;
    }
    return true;
}

bool soundFileShape (const juce::String& path, const Options& options, MatrixData::Shape& shape,
                     std::uint64_t& workingBytes, juce::String& problem)
{
    SoundFile file;
    PackedLayout layout;
    if (! openSoundFile (path, file, problem) || ! packedLayout (path, options, file, layout, problem))
        return false;
    shape = packedShape (options, layout.length, file.info.samplerate);
    // The whole file is read as interleaved floats before it is cut into cells.
    workingBytes = (std::uint64_t) std::max<std::int64_t> (file.info.frames, 0) * (std::uint64_t) layout.channels * 4;
    return true;
}

bool soundFileMatrix (const juce::String& path, const Options& options, MatrixData& out, juce::String& problem)
{
    SoundFile file;
    PackedLayout layout;
    if (! openSoundFile (path, file, problem) || ! packedLayout (path, options, file, layout, problem))
        return false;
    if (! file.readAllChecked (problem))
        return false;

    MatrixData m;
    m.shape = packedShape (options, layout.length, file.info.samplerate);
    m.allocate();
    const auto stride = (std::size_t) layout.channels;
    const auto length = (std::size_t) layout.length;
    auto copy = [&] (int o, int i, int channel, std::uint64_t start)
    {
        Dsp::stridedCopy (file.samples.data + start * stride + (std::size_t) channel, stride, m.cell (o, i), 1, length);
    };
    switch (options.layout)
    {
        case Layout::multi:
            m.description = "Multi layout";
            for (int o = 0; o < m.shape.outputs; ++o)
                for (int i = 0; i < m.shape.inputs; ++i)
                    copy (o, i, o, (std::uint64_t) i * layout.length);
            break;
        case Layout::oneToOne:
        {
            // Only the diagonal is given; the other cells keep what the matrix held before.
            const int diagonal = std::min (m.shape.inputs, m.shape.outputs);
            m.given.assign ((std::size_t) m.shape.inputs * (std::size_t) m.shape.outputs, false);
            m.description = layout.channels == 1 ? "One-to-One layout, one channel" : "One-to-One layout";
            for (int k = 0; k < diagonal; ++k)
            {
                m.given[(std::size_t) k * (std::size_t) m.shape.inputs + (std::size_t) k] = true;
                if (layout.channels == 1)
                    copy (k, k, 0, (std::uint64_t) k * layout.length);
                else
                    copy (k, k, k, 0);
            }
            break;
        }
        case Layout::cell:
            m.description = "mono file";
            copy (0, 0, 0, 0);
            break;
    }
    m.sources.add (path);
    out = std::move (m);
    return true;
}

// Readers of other kinds of matrix files plug in here, by extension, ahead of the sound files
// (which take whatever libsndfile opens).
const Format formats[] = {
    { nullptr, soundFileShape, soundFileMatrix },
};

const Format& formatFor (const juce::String& path)
{
    const auto extension = juce::File::createFileWithoutCheckingPath (path).getFileExtension().toLowerCase();
    for (const auto& f : formats)
        if (f.extensions != nullptr && extension.isNotEmpty()
            && juce::StringArray::fromTokens (f.extensions, ";", "").contains (extension))
            return f;
    for (const auto& f : formats)
        if (f.extensions == nullptr)
            return f;
    return formats[0];
}

std::uint64_t sampleCount (const MatrixData::Shape& s)
{
    return (std::uint64_t) std::max (s.inputs, 0) * (std::uint64_t) std::max (s.outputs, 0) * s.length;
}
} // namespace

juce::String MatrixReader::hertz (double rate)
{
    return (rate == std::floor (rate) ? juce::String ((juce::int64) rate) : juce::String (rate, 3)) + " Hz";
}

bool MatrixReader::readHeader (const juce::String& path, const Options& options, Header& header, juce::String& problem)
{
    if (options.layout != Layout::cell && (options.inputs < 1 || options.outputs < 1))
    {
        problem = "A matrix needs at least one input and one output.";
        return false;
    }
    Header h;
    std::uint64_t working = 0;
    if (! formatFor (path).readShape (path, options, h.file, working, problem))
        return false;
    // A rate no sound card or measurement runs at is a damaged header, not a matrix.
    if (! (h.file.sampleRate >= Resampler::minRate && h.file.sampleRate <= Resampler::maxRate))
    {
        problem = "The file declares a sample rate of " + hertz (h.file.sampleRate) + "; matrix files are read from "
                  + hertz (Resampler::minRate) + " to " + hertz (Resampler::maxRate) + ".";
        return false;
    }
    h.result = h.file;
    if (options.targetRate > 0.0 && options.targetRate != h.file.sampleRate)
    {
        if (! options.convertRate)
        {
            problem = "The file is sampled at " + hertz (h.file.sampleRate) + " and the matrix plays at "
                      + hertz (options.targetRate) + ": " + options.howToAllowConversion + ".";
            return false;
        }
        if (! Resampler::convertedShape (h.file, options.targetRate, h.result, problem))
            return false;
        h.converts = true;
        working += sampleCount (h.file) * 4;  // the matrix at the file's rate, while it is converted
    }
    h.workingBytes = working;
    header = h;
    return true;
}

bool MatrixReader::read (const juce::String& path, const Options& options, MatrixData& out, juce::String& problem)
{
    Header header;
    if (! readHeader (path, options, header, problem))
        return false;
    try
    {
        MatrixData m;
        if (! formatFor (path).readMatrix (path, options, m, problem))
            return false;
        if (header.converts && ! Resampler::convert (m, options.targetRate, m, problem))
            return false;
        out = std::move (m);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        problem = "Not enough memory to load " + path + ".";
        return false;
    }
}
} // namespace PM
