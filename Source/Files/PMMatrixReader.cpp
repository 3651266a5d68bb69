/*
 * Reads a matrix file of one of three kinds into MatrixData: packed sound files, SOFA files and
 * convolver configurations. kindFor picks the kind by extension, falling back to sound files, and
 * each kind supplies a shape reader and a matrix reader through Format. readHeader checks the
 * options, reads the declared shape and a working-memory estimate, settles the rate, checks its
 * range and decides whether to convert. read always runs readHeader first, then the kind's matrix
 * reader. It then fills a missing rate, converts if needed, records fileRate and turns
 * std::bad_alloc into a problem. Packed sound files are cut into cells by layout, while shaped
 * files must match the requested shape exactly.
 */
#include "PMMatrixReader.h"

#include "Dsp/PMVectorDsp.h"
#include "Files/PMConvolverConfig.h"
#include "Files/PMResampler.h"
#include "Files/PMSofaFile.h"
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
    // This gives the shape and workingBytes from the header alone. readHeader calls it before any
    // sample is read.
    bool (*readShape) (const juce::String& path, const Options&, MatrixData::Shape&, std::uint64_t& workingBytes,
                       juce::String& problem);
    bool (*readMatrix) (const juce::String& path, const Options&, MatrixData&, juce::String& problem);
};

// --- Packed sound files: Multi, One-to-One (one- or multichannel form), a single cell ---------
struct PackedLayout
{
    // The length is frames per cell. channels is the file's channel count, which is also the
    // stride of its interleaved samples.
    std::uint64_t length = 0;
    int channels = 0;
};

// Multi: each output is a channel, and the inputs' cells lie end to end along it, so length is
// frames / inputs and the remainder is dropped. For example, 48001 frames with 2 inputs gives
// length 24000, and the last frame is ignored. Extra channels are unused.
bool packedLayout (const juce::String& path, const Options& options, const SoundFile& file, PackedLayout& result,
                   juce::String& problem)
{
    // A negative frame count is clamped to zero.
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
            // numIn is at least 1 here, because readHeader refuses fewer inputs for these layouts
            // before either reader runs.
            length = frames / (std::uint64_t) numIn;
            break;
        case Layout::oneToOne:
            // In the one-channel form the diagonal cells lie end to end, and the length is divided
            // by the inputs, not by the diagonal. In the multichannel form channel k is cell (k,
            // k) at full length.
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

// The cell layout is always 1 x 1, whatever inputs and outputs the options give.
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

// For example, 96000 frames of 8 channels gives 96000 x 8 x 4 = 3,072,000 bytes.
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
    // The whole file is read before the matrix is allocated, so both are in memory together.
    if (! file.readAllChecked (problem))
        return false;

    MatrixData m;
    m.shape = packedShape (options, layout.length, file.info.samplerate);
    m.allocate();
    const auto stride = (std::size_t) layout.channels;
    const auto length = (std::size_t) layout.length;
    // The source offset is start frame x stride + channel. With 4 channels and cells of 24000
    // frames, Multi cell (1, 1) starts at float 24000 x 4 + 1 = 96001.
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
    // The path is stored as it was given, not resolved.
    m.sources.add (path);
    out = std::move (m);
    return true;
}

// --- Files that declare their own shape: SOFA files, convolver configurations ---------------
juce::File fileOf (const juce::String& path)
{
    // A relative path is resolved against the current working directory, and an absolute path
    // stands as it is.
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

std::uint64_t sampleCount (const MatrixData::Shape& s)
{
    // Negative counts are clamped to zero, so a damaged shape gives no wrap-around.
    return (std::uint64_t) std::max (s.inputs, 0) * (std::uint64_t) std::max (s.outputs, 0) * s.length;
}

/** The file's matrix must be the caller's: a 2 x 4 file in a 4 x 4 set-up would leave cells
    that nobody chose, and a larger one would lose some. */
bool shapeFits (const juce::String& path, const Options& options, const MatrixData::Shape& shape, juce::String& problem)
{
    // Any shaped file is refused for the cell layout. Otherwise inputs and outputs must equal the
    // options exactly, and One-to-One also needs a square matrix.
    const auto name = fileOf (path).getFileName();
    const auto has = MatrixReader::describeShape (shape.inputs, shape.outputs);
    if (options.layout == Layout::cell)
    {
        problem = name + " holds a matrix of " + has + "; a cell takes a mono file.";
        return false;
    }
    if (shape.inputs != options.inputs || shape.outputs != options.outputs)
    {
        problem = name + " is a matrix of " + has + "; the matrix is set to "
                  + MatrixReader::describeShape (options.inputs, options.outputs) + ".";
        return false;
    }
    if (options.layout == Layout::oneToOne && shape.inputs != shape.outputs)
    {
        problem = name + " is a matrix of " + has + "; the One-to-One layout takes a square one.";
        return false;
    }
    return true;
}

/** One-to-One plays the diagonal alone: a matrix whose other cells carry signal would be heard
    as another matrix than the file describes, so it is refused rather than cut. */
bool keepDiagonal (const juce::String& path, MatrixData& m, juce::String& problem)
{
    // A cell counts as carrying signal if any sample compares unequal to 0.0f, so a NaN counts and
    // -0.0 does not.
    int carrying = 0;
    for (int o = 0; o < m.shape.outputs; ++o)
        for (int i = 0; i < m.shape.inputs; ++i)
            if (o != i)
            {
                const float* c = m.cell (o, i);
                if (std::any_of (c, c + m.shape.length, [] (float v) { return v != 0.0f; }))
                    ++carrying;
            }
    if (carrying > 0)
    {
        problem = fileOf (path).getFileName() + " has signal in " + juce::String (carrying)
                  + " cell(s) off the diagonal, which the One-to-One layout does not play: load it in Multi mode.";
        return false;
    }
    // shapeFits has already made the matrix square, so k < inputs walks the whole diagonal. For 3
    // x 3 that marks indices 0, 4 and 8.
    m.given.assign ((std::size_t) m.shape.inputs * (std::size_t) m.shape.outputs, false);
    for (int k = 0; k < m.shape.inputs; ++k)
        m.given[(std::size_t) k * (std::size_t) m.shape.inputs + (std::size_t) k] = true;
    return true;
}

bool sofaShape (const juce::String& path, const Options& options, MatrixData::Shape& shape, std::uint64_t& workingBytes,
                juce::String& problem)
{
    SofaFile::Info info;
    // options.measurement picks which measurement of the file forms the matrix.
    if (! SofaFile::readInfo (fileOf (path), info, problem, options.measurement)
        || ! shapeFits (path, options, info.shape, problem))
        return false;
    shape = info.shape;
    // The measurement arrives from the reading process whole before it becomes the matrix.
    workingBytes = sampleCount (shape) * 4;
    return true;
}

bool sofaMatrix (const juce::String& path, const Options& options, MatrixData& out, juce::String& problem)
{
    MatrixData m;
    // The shape is checked again on the matrix actually read, not only on the header that
    // readHeader saw.
    if (! SofaFile::read (fileOf (path), m, problem, options.measurement) || ! shapeFits (path, options, m.shape, problem))
        return false;
    if (options.layout == Layout::oneToOne && ! keepDiagonal (path, m, problem))
        return false;
    out = std::move (m);
    return true;
}

bool configurationShape (const juce::String& path, const Options& options, MatrixData::Shape& shape,
                         std::uint64_t& workingBytes, juce::String& problem)
{
    MatrixData::Shape s;
    // The configuration's shape is read without reading the sound files it names.
    if (! ConvolverConfig::readShape (fileOf (path), s, problem) || ! shapeFits (path, options, s, problem))
        return false;
    shape = s;
    // One sound file at a time is read whole while the cells are filled; at most a cell's worth
    // of each is kept, so the matrix's size bounds it in the usual case.
    workingBytes = sampleCount (s) * 4;
    return true;
}

bool configurationMatrix (const juce::String& path, const Options& options, MatrixData& out, juce::String& problem)
{
    MatrixData m;
    if (! ConvolverConfig::read (fileOf (path), m, problem) || ! shapeFits (path, options, m.shape, problem))
        return false;
    if (options.layout == Layout::oneToOne && ! keepDiagonal (path, m, problem))
        return false;
    out = std::move (m);
    return true;
}

// The kinds of matrix file, by extension; the sound files take whatever libsndfile opens.
struct KindOfFormat
{
    MatrixReader::Kind kind;
    Format format;
};

// The order matters: kindFor's fallback is the first entry without extensions, the sound-file
// entry.
const KindOfFormat formats[] = {
    { MatrixReader::Kind::sofa, { "sofa", sofaShape, sofaMatrix } },
    { MatrixReader::Kind::configuration, { "conf", configurationShape, configurationMatrix } },
    { MatrixReader::Kind::soundFile, { nullptr, soundFileShape, soundFileMatrix } },
};

// The extension is lowercased and its dot stripped, so "Room.SOFA" finds the SOFA entry. A path
// without an extension skips the first loop and gets the sound-file kind.
const KindOfFormat& kindFor (const juce::String& path)
{
    const auto extension = juce::File::createFileWithoutCheckingPath (path).getFileExtension().toLowerCase().trimCharactersAtStart (".");
    for (const auto& f : formats)
        if (f.format.extensions != nullptr && extension.isNotEmpty()
            && juce::StringArray::fromTokens (f.format.extensions, ";", "").contains (extension))
            return f;
    for (const auto& f : formats)
        if (f.format.extensions == nullptr)
            return f;
    return formats[0];
}

const Format& formatFor (const juce::String& path)
{
    return kindFor (path).format;
}
} // namespace

const char* const MatrixReader::shapedPatterns = "*.sofa;*.conf";

MatrixReader::Kind MatrixReader::kindOf (const juce::String& path)
{
    return kindFor (path).kind;
}

// A sound file's shape depends on the layout chosen, so only shaped kinds can answer here.
bool MatrixReader::declaredShape (const juce::String& path, int measurement, MatrixData::Shape& shape, juce::String& problem)
{
    switch (kindOf (path))
    {
        case Kind::sofa:
        {
            SofaFile::Info info;
            if (! SofaFile::readInfo (fileOf (path), info, problem, measurement))
                return false;
            shape = info.shape;
            return true;
        }
        case Kind::configuration:
            return ConvolverConfig::readShape (fileOf (path), shape, problem);
        case Kind::soundFile:
            break;
    }
    problem = path + " is a sound file: its layout says its shape.";
    return false;
}

// For example, (1, 4) gives "1 input x 4 outputs".
juce::String MatrixReader::describeShape (int inputs, int outputs)
{
    return juce::String (inputs) + (inputs == 1 ? " input x " : " inputs x ") + juce::String (outputs)
           + (outputs == 1 ? " output" : " outputs");
}

juce::String MatrixReader::hertz (double rate)
{
    return (rate == std::floor (rate) ? juce::String ((juce::int64) rate) : juce::String (rate, 3)) + " Hz";
}

// header is written only on success. h.file is the shape at the file's rate, and h.result is the
// shape after any conversion.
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
    // A configuration of diracs alone has no rate of its own: it plays at the caller's.
    if (h.file.sampleRate == 0.0 && kindOf (path) == Kind::configuration)
    {
        if (options.targetRate <= 0.0)
        {
            problem = fileOf (path).getFileName() + " reads no sound file, so it has no sample rate of its own: "
                      "name the rate it is for.";
            return false;
        }
        h.file.sampleRate = options.targetRate;
    }
    // A rate no sound card or measurement runs at is a damaged header, not a matrix.
    if (! (h.file.sampleRate >= Resampler::minRate && h.file.sampleRate <= Resampler::maxRate))
    {
        problem = "The file declares a sample rate of " + hertz (h.file.sampleRate) + "; matrix files are read from "
                  + hertz (Resampler::minRate) + " to " + hertz (Resampler::maxRate) + ".";
        return false;
    }
    h.result = h.file;
    // A target of 0 or less means no target, and the file's rate is kept. Converting adds the
    // matrix at the file's rate: for 4 x 4 cells of 96000 samples, that is 16 x 96000 x 4 =
    // 6,144,000 bytes.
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

// The header is checked first, so a bad shape or rate is refused before any samples are read.
// Allocation failures in reading or converting become a problem, and out stays as it was.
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
        // A rateless configuration comes back with 0, and it takes the rate readHeader settled,
        // which is the target rate.
        if (m.shape.sampleRate == 0.0)
            m.shape.sampleRate = header.file.sampleRate;
        if (header.converts && ! Resampler::convert (m, options.targetRate, m, problem))
            return false;
        // This is the header's rate, so for a rateless configuration it is the target rate.
        m.fileRate = header.file.sampleRate;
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
