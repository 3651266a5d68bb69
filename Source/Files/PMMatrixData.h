#pragma once

// A whole matrix of impulse responses as a file gave it, before it enters the engine: the
// common result of every matrix reader (packed sound files, SOFA files, convolver
// configurations) and what a rate conversion works on. Message thread or a tool's thread.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace PM
{
struct MatrixData
{
    /** Shape and rate as the file declares them; known before the samples are read, so that a
        caller can refuse a matrix that would not fit in memory before anything is allocated. */
    struct Shape
    {
        int inputs = 0;
        int outputs = 0;
        std::uint64_t length = 0;  // samples per cell
        /** 0 when the file gives no rate: a configuration of diracs alone fits any rate. */
        double sampleRate = 0.0;
    };

    Shape shape;
    /** Cell (o, i) holds shape.length samples from index (o x inputs + i) x length. */
    std::vector<float> samples;
    /** Which cells the file gives (a One-to-One file gives only the diagonal); empty means all. */
    std::vector<bool> given;
    /** How the file was read, for the window and the log ("SOFA GeneralFIR-E, measurement 3 of 12"). */
    juce::String description;
    /** What a user should know about the reading (a fractional delay rounded, a line ignored). */
    juce::StringArray notes;
    /** Every file the matrix was read from (the file itself first), for watching them. */
    juce::StringArray sources;
    /** The rate the file gives, before any conversion (0: not read from a file). */
    double fileRate = 0.0;

    float* cell (int o, int i) noexcept
    {
        return samples.data() + ((std::size_t) o * (std::size_t) shape.inputs + (std::size_t) i) * shape.length;
    }
    const float* cell (int o, int i) const noexcept
    {
        return samples.data() + ((std::size_t) o * (std::size_t) shape.inputs + (std::size_t) i) * shape.length;
    }
    bool isGiven (int o, int i) const noexcept
    {
        return given.empty() || given[(std::size_t) o * (std::size_t) shape.inputs + (std::size_t) i];
    }
    /** Sizes the samples for the shape, all zero (throws std::bad_alloc when they do not fit). */
    void allocate()
    {
        samples.assign ((std::size_t) shape.inputs * (std::size_t) shape.outputs * (std::size_t) shape.length, 0.0f);
    }
};
} // namespace PM
