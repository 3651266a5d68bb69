#pragma once

// The two buffers that carry audio through the partitioned convolution. The input buffer
// gathers host blocks into windows of N samples per input channel and holds their spectra, and
// keeps a longer history of every input for the windows of the larger partitions; the output
// buffer holds, per output channel, a ring of segments of N/2 samples: the segment being played
// and those played 1, 2, ... boundaries later, into which the larger partitions add ahead of
// time. create/destroy run on the message thread; playing, appending and rotating on the audio
// thread; workers read the history and add into segments.

#include "Dsp/PMTypes.h"

namespace PM
{
class InputDataBuffer : public ArrayOfArrays<float>
{
public:
    std::uint64_t writePos = 0;
    bool full = false;
    ArrayOfComplexVectors spectra;
    /** The last history.length samples of every input: stream sample t of channel c is at
        row c, position t mod history.length. Empty when no window is longer than N. */
    ArrayOfArrays<float> history;
    /** Samples appended per channel since the buffer was created. */
    std::uint64_t written = 0;

    InputDataBuffer() = default;
    InputDataBuffer (unsigned long channels, unsigned long windowLength) { create (channels, windowLength); }

    void clear() override;
    void create (unsigned long channels, unsigned long windowLength) override;
    /** Sizes the history for windows of up to length samples (0: none). */
    void createHistory (unsigned long length);
    /** Copies the n samples of channel that end just before stream sample end (n <= the
        history's length). */
    void copyHistory (std::uint64_t channel, std::uint64_t end, float* destination, std::uint64_t n) const noexcept;
    /** Appends n samples of every channel at writePos; sets full when the rows are complete. */
    void append (const float** input, unsigned long n) noexcept { append (input, rows, 0, n); }
    void append (const float** input, unsigned long offset, unsigned long n) noexcept { append (input, rows, offset, n); }
    /** As above, for a caller that has only numChannels channels (the rest, and null channels,
        are appended as silence). n is cut to what fits before the end of the rows. */
    void append (const float** input, unsigned long numChannels, unsigned long offset, unsigned long n) noexcept;
    void copy (int channel, unsigned long offset, float* destination, unsigned long n) const noexcept;

    /** While the windows wait for late workers: appends n samples of every channel to the
        history only (it must exist). */
    void appendToHistory (const float** input, unsigned long numChannels, unsigned long offset, unsigned long n) noexcept;
    /** Fills the rows with the window of the stream that ends just before sample end, from the
        history; the window is then complete (full). */
    void windowFromHistory (std::uint64_t end) noexcept;
    /** Puts the samples of the stream from `from` up to what was written after the first half
        of the rows (the newer half of the window begins there), from the history. */
    void resumeFromHistory (std::uint64_t from) noexcept;
};

class OutputDataBuffer : public ArrayOfArrays<float>
{
public:
    std::uint64_t partitionLength = 0;   // H
    std::uint64_t blockLength = 0;       // B: the crossfade length
    const std::uint64_t shortFadeLength = 32;
    std::uint64_t readPos = 0;
    IndexCircularBuffer segmentOrder;
    ArrayOf<float> crossfadeIn;
    ArrayOf<float> crossfadeOut;
    ArrayOf<float> shortFadeIn;
    ArrayOf<float> shortFadeOut;
    ArrayOf<float> mixBuffer;

    OutputDataBuffer() = default;
    ~OutputDataBuffer() override { OutputDataBuffer::destroy(); }

    void create (unsigned long channels, unsigned long partitions, unsigned long segmentLength, unsigned long block);
    void destroy() override;

    /** Start of the segment played k partitions from now, in row channel. Unchecked. */
    float* getWriteBuffer (unsigned long channel, unsigned long k) noexcept
    {
        return data + channel * length + (std::uint64_t) segmentOrder.data[k] * partitionLength;
    }
    const float* currentSegment (unsigned long channel) const noexcept
    {
        return data + channel * length + (std::uint64_t) segmentOrder.data[0] * partitionLength;
    }

    /** Plays one block of B samples at readPos into every channel. */
    void feedOutput (float** output, float gain) noexcept;
    /** Plays n samples from position pos of the current segment into channels [0, numChannels)
        of output at offset; readPos becomes pos + n (0 at the segment's end). */
    void feedOutput (float** output, unsigned long numChannels, unsigned long offset, unsigned long pos,
                     unsigned long n, float gain) noexcept;
    /** One block mixed from other (fading out, read at its readPos) to this buffer (fading in,
        read from the start of its current segment). */
    void crossfadeAndFeedOutput (float** output, OutputDataBuffer& other, float gain) noexcept;
    /** n samples of the crossfade, from fade position fadePos (of blockLength) and segment
        position pos in both buffers. Needs fadePos + n <= blockLength. */
    void crossfadeAndFeedOutput (float** output, unsigned long numChannels, unsigned long offset, unsigned long pos,
                                 unsigned long n, OutputDataBuffer& other, unsigned long fadePos, float gain) noexcept;
    void feedOutputWithSilence (float** output) noexcept;
    /** Advances the ring one partition; readPos 0; clearOldest zeroes the segment just played. */
    void rotateLeftWriteBuffer (bool clearOldest) noexcept;
    void applyShortFadeIn() noexcept;
    void applyShortFadeOut() noexcept;

private:
    void mix (float** output, unsigned long numChannels, unsigned long offset, unsigned long pos, unsigned long otherPos,
              unsigned long n, OutputDataBuffer& other, unsigned long fadePos, float gain) noexcept;
};
} // namespace PM
