/*
 * Implements the two stream buffers of the partitioned convolution. The input buffer appends host
 * blocks into rows of one window per channel, and with `written` as the running stream count it
 * also mirrors every sample into a circular history. `windowFromHistory` and `resumeFromHistory`
 * rebuild the rows from that history after `appendToHistory` has fed only the history for a while.
 * The output buffer keeps per channel a ring of segments ordered by `segmentOrder`. It plays
 * blocks out of the current segment and crossfades against another buffer, and
 * `rotateLeftWriteBuffer` must be called at each segment end to move the ring on.
 */
#include "PMStreamBuffers.h"

#include <algorithm>

namespace PM
{
void InputDataBuffer::clear()
{
    // `written` is left unchanged, so history positions stay tied to the stream count.
    ArrayOfArrays<float>::clear();
    history.clear();
    writePos = 0;
    full = false;
}

void InputDataBuffer::create (unsigned long channels, unsigned long windowLength)
{
    ArrayOfArrays<float>::create (channels, windowLength);
    // Each channel gets a spectrum of windowLength / 2 entries.
    spectra.create (channels, windowLength / 2);
    // Any old history is dropped, so `createHistory` must follow `create` when windows longer than
    // N are needed.
    history.destroy();
    written = 0;
}

void InputDataBuffer::createHistory (unsigned long historyLength)
{
    if (historyLength == 0)
        history.destroy();
    else
        history.create ((unsigned long) rows, historyLength);
    // Resetting `written` restarts the stream count, so stream sample t maps to history position t
    // mod historyLength from here on.
    written = 0;
}

void InputDataBuffer::copyHistory (std::uint64_t channel, std::uint64_t end, float* destination,
                                   std::uint64_t n) const noexcept
{
    // Before the first sample there was silence.
    const std::uint64_t before = n > end ? n - end : 0;
    // Samples before stream sample 0 come out as zeros: end 100 and n 256 give 156 zeros, then the
    // 100 samples written so far.
    Dsp::clear (destination, before);
    destination += before;
    n -= before;
    const std::uint64_t size = history.length;
    const float* r = history.row (channel);
    // The history must exist, since the position is taken modulo its length. With size 1024, end
    // 1100 and n 256, first is 844, head is 180, and the last 76 samples come from the start of
    // the row.
    const std::uint64_t first = (end - n) % size;
    const std::uint64_t head = std::min (n, size - first);
    Dsp::copy (r + first, destination, head);
    Dsp::copy (r, destination + head, n - head);
}

void InputDataBuffer::append (const float** input, unsigned long numChannels, unsigned long offset, unsigned long n) noexcept
{
    // Every append leaves `full` false unless this call completes the rows.
    full = false;
    if (writePos >= length)
        writePos = 0;
    // Samples beyond the end of the rows are not appended; the caller appends the rest in a later
    // call.
    n = (unsigned long) std::min<std::uint64_t> (n, length - writePos);
    const std::uint64_t size = history.length;
    // All channels share one history position, so the split into head and wrap-around is computed
    // once.
    const std::uint64_t at = size > 0 ? written % size : 0;
    const std::uint64_t head = size > 0 ? std::min<std::uint64_t> (n, size - at) : 0;
    for (std::uint64_t ch = 0; ch < rows; ++ch)
    {
        float* dst = row (ch) + writePos;
        if (ch < numChannels && input != nullptr && input[ch] != nullptr)
            Dsp::copy (input[ch] + offset, dst, n);
        else
            Dsp::clear (dst, n);
        if (size > 0)
        {
            float* h = history.row (ch);
            Dsp::copy (dst, h + at, head);
            Dsp::copy (dst + head, h, n - head);
        }
    }
    // `written` advances by the cut n, which keeps the history and the stream count in step.
    written += n;
    writePos += n;
    if (writePos >= length)
    {
        // Rows complete: writePos goes back to 0, so the next append starts a new window.
        full = true;
        writePos = 0;
    }
}

void InputDataBuffer::copy (int channel, unsigned long offset, float* destination, unsigned long n) const noexcept
{
    Dsp::copy (row ((std::uint64_t) channel) + offset, destination, n);
}

void InputDataBuffer::appendToHistory (const float** input, unsigned long numChannels, unsigned long offset,
                                       unsigned long n) noexcept
{
    const std::uint64_t size = history.length;
    if (size == 0)
        return;
    // n is cut to the history's length. The window rows are not touched, only the history and
    // `written`.
    n = (unsigned long) std::min<std::uint64_t> (n, size);
    const std::uint64_t at = written % size;
    const std::uint64_t head = std::min<std::uint64_t> (n, size - at);
    for (std::uint64_t ch = 0; ch < rows; ++ch)
    {
        float* h = history.row (ch);
        if (ch < numChannels && input != nullptr && input[ch] != nullptr)
        {
            Dsp::copy (input[ch] + offset, h + at, head);
            Dsp::copy (input[ch] + offset + head, h, n - head);
        }
        else
        {
            Dsp::clear (h + at, head);
            Dsp::clear (h, n - head);
        }
    }
    written += n;
}

void InputDataBuffer::windowFromHistory (std::uint64_t end) noexcept
{
    // Each row receives the length samples ending just before end, so the history must be at least
    // the window's length.
    for (std::uint64_t ch = 0; ch < rows; ++ch)
        copyHistory (ch, end, row (ch), length);
    writePos = 0;
    full = true;
}

void InputDataBuffer::resumeFromHistory (std::uint64_t from) noexcept
{
    // `from` must not exceed `written`. With length 1024 and 200 samples since from, they land at
    // 512..711 and writePos becomes 712, so 312 more samples complete the window.
    const std::uint64_t half = length / 2;
    const std::uint64_t n = std::min<std::uint64_t> (written - from, half);
    for (std::uint64_t ch = 0; ch < rows; ++ch)
        copyHistory (ch, from + n, row (ch) + half, n);
    writePos = half + n;
    full = false;
}

// ---------------------------------------------------------------------------------------------
void OutputDataBuffer::create (unsigned long channels, unsigned long partitions, unsigned long segmentLength,
                               unsigned long block)
{
    OutputDataBuffer::destroy();
    // Each row holds every segment of the ring back to back, partitions x segmentLength samples,
    // with the product checked against overflow.
    ArrayOfArrays<float>::create (channels, (unsigned long) detail::checkedProduct (partitions, segmentLength));
    readPos = 0;
    segmentOrder.create (partitions);
    crossfadeIn.create (block);
    crossfadeOut.create (block);
    mixBuffer.create (block);
    shortFadeIn.create ((unsigned long) shortFadeLength);
    shortFadeOut.create ((unsigned long) shortFadeLength);
    // With a zero block nothing is ramped.
    if (block != 0)
    {
        Dsp::ramp (0.0f, 1.0f, crossfadeIn.data, block);
        Dsp::ramp (1.0f, 0.0f, crossfadeOut.data, block);
        Dsp::ramp (0.0f, 1.0f, shortFadeIn.data, shortFadeLength);
        Dsp::ramp (1.0f, 0.0f, shortFadeOut.data, shortFadeLength);
    }
    partitionLength = segmentLength;
    blockLength = block;
}

void OutputDataBuffer::destroy()
{
    ArrayOfArrays<float>::destroy();
    partitionLength = 0;
    blockLength = 0;
    readPos = 0;
}

void OutputDataBuffer::feedOutput (float** output, float gain) noexcept
{
    feedOutput (output, (unsigned long) rows, 0, (unsigned long) readPos, (unsigned long) blockLength, gain);
}

void OutputDataBuffer::feedOutput (float** output, unsigned long numChannels, unsigned long offset, unsigned long pos,
                                   unsigned long n, float gain) noexcept
{
    const std::uint64_t channels = std::min<std::uint64_t> (rows, numChannels);
    for (std::uint64_t ch = 0; ch < channels; ++ch)
        if (output[ch] != nullptr)
            Dsp::scale (currentSegment ((unsigned long) ch) + pos, gain, output[ch] + offset, n);
    // readPos wraps to 0 at the segment's end, but the segment itself moves on only through
    // `rotateLeftWriteBuffer`.
    readPos = pos + n;
    if (readPos >= partitionLength)
        readPos = 0;
}

void OutputDataBuffer::crossfadeAndFeedOutput (float** output, OutputDataBuffer& other, float gain) noexcept
{
    // This buffer is read from the start of its current segment and the fade from position 0,
    // while other is read at its own readPos.
    mix (output, (unsigned long) rows, 0, 0, (unsigned long) other.readPos, (unsigned long) blockLength, other, 0, gain);
}

void OutputDataBuffer::crossfadeAndFeedOutput (float** output, unsigned long numChannels, unsigned long offset,
                                               unsigned long pos, unsigned long n, OutputDataBuffer& other,
                                               unsigned long fadePos, float gain) noexcept
{
    mix (output, numChannels, offset, pos, pos, n, other, fadePos, gain);
}

void OutputDataBuffer::mix (float** output, unsigned long numChannels, unsigned long offset, unsigned long pos,
                            unsigned long otherPos, unsigned long n, OutputDataBuffer& other, unsigned long fadePos,
                            float gain) noexcept
{
    const std::uint64_t channels = std::min<std::uint64_t> (rows, numChannels);
    // Sample-for-sample mixing needs other to have at least as many rows, the same segment length,
    // and all n samples inside its segment. The crossfade arrays and mixBuffer hold blockLength
    // samples, so fadePos + n must not exceed it.
    const bool otherMatches = other.rows >= rows && other.partitionLength == partitionLength
                              && otherPos + n <= other.partitionLength;
    for (std::uint64_t ch = 0; ch < channels; ++ch)
    {
        if (output[ch] == nullptr)
            continue;
        const float* incoming = currentSegment ((unsigned long) ch) + pos;
        if (otherMatches)
        {
            Dsp::multiplyMultiplyAdd (incoming, crossfadeIn.data + fadePos,
                                      other.currentSegment ((unsigned long) ch) + otherPos, crossfadeOut.data + fadePos,
                                      mixBuffer.data, n);
            Dsp::scale (mixBuffer.data, gain, output[ch] + offset, n);
        }
        else
        {
            // Two stages of different shapes cannot be mixed sample for sample: fade in alone.
            Dsp::multiply (incoming, crossfadeIn.data + fadePos, mixBuffer.data, n);
            Dsp::scale (mixBuffer.data, gain, output[ch] + offset, n);
        }
    }
    // Only this buffer's readPos moves; other's stays where it was.
    readPos = pos + n;
    if (readPos >= partitionLength)
        readPos = 0;
}

void OutputDataBuffer::feedOutputWithSilence (float** output) noexcept
{
    // readPos is left unchanged, so the segment's samples are neither played nor skipped.
    for (std::uint64_t ch = 0; ch < rows; ++ch)
        if (output[ch] != nullptr)
            Dsp::clear (output[ch], blockLength);
}

void OutputDataBuffer::rotateLeftWriteBuffer (bool clearOldest) noexcept
{
    // After the rotation the segment just played is last in the order, the farthest future one,
    // and clearOldest zeroes it before later levels add into it. With one segment there is no
    // rotation and that same segment is cleared.
    if (segmentOrder.length >= 2)
        segmentOrder.rotateLeft();
    readPos = 0;
    if (clearOldest && segmentOrder.length > 0)
        for (std::uint64_t ch = 0; ch < rows; ++ch)
            Dsp::clear (getWriteBuffer ((unsigned long) ch, (unsigned long) segmentOrder.length - 1), partitionLength);
}

void OutputDataBuffer::applyShortFadeIn() noexcept
{
    // The fade is cut to what is left of the segment: partitionLength 64 and readPos 48 give 16
    // samples.
    const std::uint64_t n = std::min (shortFadeLength, partitionLength - std::min (readPos, partitionLength));
    for (std::uint64_t ch = 0; ch < rows; ++ch)
    {
        float* p = getWriteBuffer ((unsigned long) ch, 0) + readPos;
        Dsp::multiply (p, shortFadeIn.data, p, n);
    }
}

void OutputDataBuffer::applyShortFadeOut() noexcept
{
    // Skipped unless a whole block fits before the segment's end and is at least 32 samples long.
    // With readPos 0 and a block of 128, samples 96..127 are faded.
    if (blockLength < shortFadeLength || readPos + blockLength > partitionLength)
        return;
    for (std::uint64_t ch = 0; ch < rows; ++ch)
    {
        float* p = getWriteBuffer ((unsigned long) ch, 0) + readPos + blockLength - shortFadeLength;
        Dsp::multiply (p, shortFadeOut.data, p, shortFadeLength);
    }
}
} // namespace PM
