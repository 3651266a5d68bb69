// The matrix loader: a whole matrix file, read by the matrix reader (layout, rate conversion),
// into the cells of a matrix. Message thread (or a tool's thread).

#include "PMIrSpectrum.h"

#include <algorithm>

namespace PM
{
// Builds reader options from the layout flag and counts, leaves the rest at their defaults, and
// loads without details.
unsigned long SquareArrayOfIrSpectrum::loadFromFile (const juce::String& path, bool multi, int inputs, int outputs,
                                                     juce::String* error)
{
    MatrixReader::Options options;
    options.layout = multi ? MatrixReader::Layout::multi : MatrixReader::Layout::oneToOne;
    options.inputs = inputs;
    options.outputs = outputs;
    return loadFromFile (path, options, error);
}

unsigned long SquareArrayOfIrSpectrum::loadFromFile (const juce::String& path, MatrixReader::Options options,
                                                     juce::String* error, MatrixData* details)
{
    // Negative counts stand for the whole matrix. A count of 0, or one larger than the matrix, is
    // refused before the file is opened; a 2x4 matrix, for example, refuses 3 outputs.
    const int numIn = options.inputs < 0 ? cols : options.inputs;
    const int numOut = options.outputs < 0 ? rows : options.outputs;
    if (numIn < 1 || numOut < 1 || numIn > cols || numOut > rows)
    {
        if (error != nullptr)
            *error = "The matrix has " + juce::String (rows) + " x " + juce::String (cols) + " cells; cannot load "
                     + juce::String (numOut) + " outputs x " + juce::String (numIn) + " inputs.";
        return 0;
    }
    // The resolved counts go to the reader, so it reads exactly this shape.
    options.inputs = numIn;
    options.outputs = numOut;
    MatrixData data;
    juce::String problem;
    if (! MatrixReader::read (path, options, data, problem))
    {
        if (error != nullptr)
            *error = problem;
        return 0;
    }
    // A relative path is resolved against the current working directory, so the cells store an
    // absolute file.
    const auto length = setCells (data, juce::File::getCurrentWorkingDirectory().getChildFile (path), error);
    if (length != 0 && details != nullptr)
    {
        details->shape = data.shape;
        details->description = data.description;
        details->notes = data.notes;
        details->sources = data.sources;
        details->fileRate = data.fileRate;
        // details receives the description of the file but no samples or given flags, so no second
        // copy of the matrix is kept.
        details->samples.clear();
        details->given.clear();
    }
    return length;
}

// The shape must fit and data must hold exactly inputs * outputs * length samples; a refusal here
// changes no cell.
unsigned long SquareArrayOfIrSpectrum::setCells (const MatrixData& data, const juce::File& source, juce::String* error)
{
    const auto& s = data.shape;
    if (s.inputs < 1 || s.outputs < 1 || s.inputs > cols || s.outputs > rows || s.length == 0
        || data.samples.size() != (std::size_t) s.inputs * (std::size_t) s.outputs * (std::size_t) s.length)
    {
        if (error != nullptr)
            *error = "The matrix has " + juce::String (rows) + " x " + juce::String (cols) + " cells; cannot load "
                     + juce::String (s.outputs) + " outputs x " + juce::String (s.inputs) + " inputs of "
                     + juce::String ((juce::int64) s.length) + " samples.";
        return 0;
    }
    try
    {
        // The extremes are recomputed only from the cells written by this call.
        minValue = 1.0e12f;
        maxValue = -1.0e12f;
        for (int o = 0; o < s.outputs; ++o)
        {
            for (int i = 0; i < s.inputs; ++i)
            {
                // Cells the data does not give keep their old samples, file and loaded flag.
                if (! data.isGiven (o, i))
                    continue;
                IrSpectrum& target = *cell (o, i);
                target.file = source;
                // A cell already of the right length is overwritten in place instead of
                // reallocated.
                if (target.timeData.length != s.length)
                    target.timeData.create ((unsigned long) s.length);
                std::copy (data.cell (o, i), data.cell (o, i) + s.length, target.timeData.data);
                target.loaded = true;
                maxValue = std::max (maxValue, target.timeData.findMax());
                minValue = std::min (minValue, target.timeData.findMin());
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        if (error != nullptr)
            *error = "Not enough memory to load " + source.getFullPathName() + ".";
        return 0;
    }
    return (unsigned long) s.length;
}
} // namespace PM
