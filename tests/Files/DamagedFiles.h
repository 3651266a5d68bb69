#pragma once

// Small sound files damaged the way real ones are (cut short, sizes that lie, chunks after the
// data, a wrong channel count, absurd samples), made from sound ones by patching their bytes.

#include "TestUtils.h"

#include <cstring>
#include <limits>

namespace PMTest
{
enum class Damage
{
    cutInsideData,      // the copy stopped part-way through the samples
    oneByteShort,
    unknownDataSizeThenChunk,  // data size 0xFFFFFFFF and another chunk after the data
    w64ChunkAfterData,
    aiffFramesBeyondData,
    channelCountLie,    // header says 2 channels, frames hold one 16-bit sample
    hugeSample,         // 3e38: finite, but overflows any convolution
    infiniteSample,
    nanSample,
    wrongByteRate,      // harmless: the library reads the samples right
};

inline juce::MemoryBlock readBytes (const juce::String& path)
{
    juce::MemoryBlock m;
    juce::File (path).loadFileAsData (m);
    return m;
}

inline bool writeBytes (const juce::String& path, const juce::MemoryBlock& m)
{
    return juce::File (path).replaceWithData (m.getData(), m.getSize());
}

/** Offset of a RIFF chunk's 4-character id, or 0 when there is none. */
inline size_t findChunk (const juce::MemoryBlock& m, const char* id)
{
    const auto* b = static_cast<const char*> (m.getData());
    for (size_t k = 12; k + 8 <= m.getSize(); ++k)
        if (std::memcmp (b + k, id, 4) == 0)
            return k;
    return 0;
}

/** Writes a mono file of `frames` frames (channels of the sound version: see Damage) damaged
    as asked; the sound samples are randomSignal (frames, seed, 0.5). */
inline bool writeDamagedFile (const juce::String& path, Damage damage, size_t frames = 1000, unsigned seed = 3)
{
    auto x = randomSignal (frames, seed, 0.5f);
    switch (damage)
    {
        case Damage::hugeSample: x[frames / 2] = 3.0e38f; return writeSoundFile (path, { x });
        case Damage::infiniteSample: x[frames / 2] = std::numeric_limits<float>::infinity(); return writeSoundFile (path, { x });
        case Damage::nanSample: x[frames / 2] = std::numeric_limits<float>::quiet_NaN(); return writeSoundFile (path, { x });
        default: break;
    }
    const int format = damage == Damage::w64ChunkAfterData      ? SF_FORMAT_W64 | SF_FORMAT_FLOAT
                       : damage == Damage::aiffFramesBeyondData ? SF_FORMAT_AIFF | SF_FORMAT_PCM_16
                       : damage == Damage::channelCountLie || damage == Damage::wrongByteRate ? SF_FORMAT_WAV | SF_FORMAT_PCM_16
                                                                : SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    if (! writeSoundFile (path, { x }, 48000, format))
        return false;
    juce::MemoryBlock m = readBytes (path);
    auto* b = static_cast<unsigned char*> (m.getData());
    switch (damage)
    {
        case Damage::cutInsideData: m.setSize (findChunk (m, "data") + 8 + frames * 2); break;
        case Damage::oneByteShort: m.setSize (m.getSize() - 1); break;
        case Damage::unknownDataSizeThenChunk:
        {
            const size_t data = findChunk (m, "data");
            std::memset (b + data + 4, 0xFF, 4);
            const char chunk[] = "LIST\x10\0\0\0INFOISFT\x04\0\0\0abc";
            m.append (chunk, sizeof (chunk) - 1);
            break;
        }
        case Damage::w64ChunkAfterData:
        {
            const unsigned char junk[40] = { 'j', 'u', 'n', 'k', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 40 };
            m.append (junk, sizeof (junk));
            break;
        }
        case Damage::aiffFramesBeyondData:
        {
            const size_t comm = findChunk (m, "COMM");
            const std::uint32_t declared = (std::uint32_t) frames * 100;
            for (int k = 0; k < 4; ++k)
                b[comm + 10 + (size_t) k] = (unsigned char) (declared >> (24 - 8 * k));
            break;
        }
        case Damage::channelCountLie: b[findChunk (m, "fmt ") + 10] = 2; break;
        case Damage::wrongByteRate: b[findChunk (m, "fmt ") + 16] ^= 0x40; break;
        default: break;
    }
    return writeBytes (path, m);
}
} // namespace PMTest
