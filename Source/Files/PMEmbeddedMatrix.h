#pragma once

// A matrix's samples stored inside the plug-in's saved state, compressed without loss, so that
// a session plays the same matrix even where its file is gone. Message thread (or a tool's).
//
// Floats must come back bit for bit, and FLAC holds integers of at most 24 bits. A matrix read
// from a 16- or 24-bit file (the usual measured response) is exactly such integers times one
// power of two: it is stored as 24-bit FLAC (libsndfile, in memory through its virtual I/O) with
// that power of two, which FLAC compresses best. Any other matrix (float samples with more
// precision or range than 24 bits, a -0.0, a NaN) is stored as its 32-bit floats, split into
// four byte planes (all first bytes, then all second bytes ...) and deflated with zlib: the
// sign-and-exponent planes of a response compress well once they are not interleaved with the
// noise-like low mantissa bytes. Both ways are exact; the choice is made per matrix from its
// samples.
//
// Layout (little-endian): "PMXM", version, codec, power of two, inputs, outputs, length, sample
// rate, the given cells, description, notes, the identity of the file it came from, the payload's
// size, then a SHA-256 of everything before it and of the samples, then the payload. Decoding
// checks all of it (the hash over the decoded samples) and either gives the whole matrix or
// false with the reason and nothing else: truncated, damaged or foreign data never turns into
// samples.

#include "Files/PMFileIdentity.h"
#include "Files/PMMatrixData.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace PM
{
class EmbeddedMatrix
{
public:
    enum class Codec
    {
        none = 0,
        flac24 = 1,      // integers of up to 24 bits times a power of two
        floatPlanes = 2  // 32-bit floats in byte planes, deflated
    };

    static constexpr std::uint32_t version = 1;

    /** Encoded data beyond this is refused (the host keeps the whole state in memory and in
        its project file). */
    std::size_t maxEncodedBytes = 32u * 1024u * 1024u;
    /** A decoded matrix beyond this many samples is refused before anything is allocated
        (default 2^28 floats, 1 GiB), so a small block cannot demand any amount of memory. */
    std::uint64_t maxDecodedSamples = std::uint64_t (1) << 28;

    /** Encodes matrix (shape, rate, given cells, samples, description, notes) and origin, the
        identity of the file it came from (may be empty), into out. False with the reason, out
        untouched, for an empty or inconsistent matrix or one whose encoding exceeds
        maxEncodedBytes. Throws std::bad_alloc. */
    bool encode (const MatrixData& matrix, const FileIdentity& origin, juce::MemoryBlock& out,
                 juce::String& problem) const;

    /** Decodes what encode made. On success matrix and origin are replaced (the matrix has no
        sources: paths from another machine mean nothing here); otherwise both are untouched and
        problem says what is wrong. Throws std::bad_alloc. */
    bool decode (const void* data, std::size_t size, MatrixData& matrix, FileIdentity& origin,
                 juce::String& problem) const;

    /** The codec an encoded block declares, or none when it is not one. */
    static Codec codecOf (const juce::MemoryBlock& encoded);
};
} // namespace PM
