// A matrix stored inside the saved state: floats come back bit for bit whichever way they were
// stored, a matrix too large for a session is refused, and damaged data of every kind is refused
// with a reason, leaving the caller's matrix as it was.

#include "Files/PMEmbeddedMatrix.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <limits>

using namespace PM;
using namespace PMTest;

namespace
{
using Codec = EmbeddedMatrix::Codec;

// Sets up a matrix with sample rate 44100 and fills every sample that allocate() made room for,
// passing each sample's flat index to `sample`. The shape takes inputs first, although this helper
// takes outputs first.
MatrixData matrix (int outputs, int inputs, std::size_t length, const std::function<float (std::size_t)>& sample)
{
    MatrixData m;
    m.shape = { inputs, outputs, length, 44100.0 };
    m.allocate();
    for (std::size_t k = 0; k < m.samples.size(); ++k)
        m.samples[k] = sample (k);
    return m;
}

/** A decaying noise-like room response in every cell, as float, or rounded to 24 bits. */
MatrixData room (bool to24Bits)
{
    // One noise value per sample of the 2 by 2 by 24000 matrix, from a fixed seed, so every run
    // builds the same room.
    const auto noise = randomSignal (2 * 2 * 24000, 11, 0.5f);
    return matrix (2, 2, 24000, [&] (std::size_t k) {
        // k % 24000 restarts the decay in each cell, with a time constant of 3000 samples. At k =
        // 3000 the noise is scaled by e^-1, about 0.37.
        const float x = noise[k] * std::exp (-float (k % 24000) / 3000.0f);
        // Rounding works in steps of 2^-23. For example, 0.1 times 8388608 is 838860.8, which
        // rounds to 838861, so 838861 / 8388608 is stored: a value a 24-bit file holds exactly.
        return to24Bits ? std::round (x * 8388608.0f) / 8388608.0f + 0.0f : x;  // + 0 turns a rounded -0 into 0, as a file gives it
    });
}

// Compares raw bytes rather than using ==, so NaN matches the same NaN, and -0.0 does not match
// +0.0. Both matter for a bit-for-bit round trip.
bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
}

// A fixed origin whose hash is 64 characters ("ab" 32 times), matching the 4 + 64 bytes the layout
// below counts for it.
FileIdentity someOrigin()
{
    FileIdentity id;
    id.name = "room.wav";
    id.size = 123456;
    id.hash = juce::String::repeatedString ("ab", 32);
    return id;
}

// Encodes with default limits. A failure is reported as a non-fatal expectation together with the
// problem text, so the calling test keeps running.
juce::MemoryBlock encoded (const MatrixData& m)
{
    juce::MemoryBlock block;
    juce::String problem;
    EXPECT_TRUE (EmbeddedMatrix().encode (m, someOrigin(), block, problem)) << problem;
    return block;
}

// Where the layout puts things for a matrix without given cells, description or notes, from
// someOrigin(): 40 bytes up to the sample rate, the given cells' count, the description, the
// notes' count, the origin (name, size, hash), the payload's size; then the hash and the payload.
constexpr std::size_t inputsOffset = 16, outputsOffset = 20, exponentOffset = 12;
// 40 + 4 + 4 + 4 + 12 + 8 + 68 + 8 = 148. The 32-byte hash sits at 148, so the payload starts at
// 180. The last 8 bytes before 148 hold the payload's size.
constexpr std::size_t hashAt = 40 + 4 + 4 + 4 + (4 + 8) + 8 + (4 + 64) + 8;
} // namespace

TEST (EmbeddedMatrix, RoundTripsFloatsBitForBit)
{
    struct Case
    {
        const char* what;
        MatrixData m;
        Codec codec;
    };
    // A -0.0 among otherwise 24-bit values is expected to push the encoder to float planes.
    // Infinity, NaN and a 25th significant bit do the same below.
    auto withNegativeZero = room (true);
    withNegativeZero.samples[777] = -0.0f;
    auto notFinite = room (false);
    notFinite.samples[5] = std::numeric_limits<float>::infinity();
    notFinite.samples[6] = std::numeric_limits<float>::quiet_NaN();
    // flac24 is expected only where every value is a 24-bit integer times one shared power of two,
    // as in the 2^-60, 2^20 and denormal cases.
    const Case cases[] = {
        { "24-bit room", room (true), Codec::flac24 },
        { "float room", room (false), Codec::floatPlanes },
        { "24-bit room with a -0.0", withNegativeZero, Codec::floatPlanes },
        { "16-bit values times 2^-60", matrix (1, 3, 500, [] (std::size_t k) { return std::ldexp (float ((int) (k * 37 % 65536) - 32768), -60); }), Codec::flac24 },
        { "large integers times 2^20", matrix (2, 1, 500, [] (std::size_t k) { return std::ldexp (float ((int) (k * 7919 % 16000000) - 8000000), 20); }), Codec::flac24 },
        { "the 24-bit extremes", matrix (1, 1, 4, [] (std::size_t k) { return k % 2 == 0 ? -1.0f : 8388607.0f / 8388608.0f; }), Codec::flac24 },
        { "denormals", matrix (1, 1, 300, [] (std::size_t k) { return std::ldexp (float (k), -149); }), Codec::flac24 },
        { "one bit more than 24", matrix (1, 1, 300, [] (std::size_t k) { return k == 7 ? 1.0f + std::ldexp (1.0f, -23) : std::ldexp (1.0f, -1); }), Codec::floatPlanes },
        { "silence", matrix (3, 2, 1000, [] (std::size_t) { return 0.0f; }), Codec::flac24 },
        { "infinity and NaN", notFinite, Codec::floatPlanes },
    };
    for (const auto& c : cases)
    {
        auto m = c.m;
        // Every cell is given except the first, and one note is empty. This checks that false
        // flags and empty strings survive the trip.
        m.given.assign ((std::size_t) (m.shape.inputs * m.shape.outputs), true);
        m.given[0] = false;
        m.description = "Multi file, 2 channels (ü)";
        m.notes = { "converted from 48000 Hz to 44100 Hz", "" };
        m.sources = { "/somewhere/room.wav" };

        const auto block = encoded (m);
        EXPECT_EQ (EmbeddedMatrix::codecOf (block), c.codec) << c.what;
        MatrixData back;
        FileIdentity origin;
        juce::String problem;
        ASSERT_TRUE (EmbeddedMatrix().decode (block.getData(), block.getSize(), back, origin, problem)) << c.what << ": " << problem;
        EXPECT_TRUE (sameBits (back.samples, m.samples)) << c.what;
        EXPECT_EQ (back.shape.inputs, m.shape.inputs);
        EXPECT_EQ (back.shape.outputs, m.shape.outputs);
        EXPECT_EQ (back.shape.length, m.shape.length);
        // 44100 is the rate matrix() sets.
        EXPECT_EQ (back.shape.sampleRate, 44100.0);
        EXPECT_EQ (back.given, m.given);
        EXPECT_EQ (back.description, m.description);
        EXPECT_EQ (back.notes, m.notes);
        // The sources are expected to be dropped by encoding; only the origin travels.
        EXPECT_TRUE (back.sources.isEmpty());
        EXPECT_EQ (origin, someOrigin());
        // Sizes are printed only for the two room cases, as a rough measure of compression.
        if (std::string (c.what).find ("room") != std::string::npos)
            std::cout << "[ figures  ] " << c.what << ": " << m.samples.size() * 4 << " bytes of floats stored in "
                      << block.getSize() << " bytes" << std::endl;
    }
}

TEST (EmbeddedMatrix, RefusesAMatrixOverTheLimit)
{
    // 2 by 2 by 24000 floats is 384000 bytes: over the 100000 limit, under the 400000 one.
    const auto m = room (false);
    EmbeddedMatrix small;
    small.maxEncodedBytes = 100000;
    // The block starts as "previous" to show that a refused encode leaves the caller's block
    // untouched.
    juce::MemoryBlock block ("previous", 8);
    juce::String problem;
    EXPECT_FALSE (small.encode (m, {}, block, problem));
    EXPECT_TRUE (problem.contains ("needs more than")) << problem;
    EXPECT_EQ (block, juce::MemoryBlock ("previous", 8));
    EXPECT_FALSE (small.encode (room (true), {}, block, problem)) << "the FLAC way is bounded too";

    EmbeddedMatrix enough;
    enough.maxEncodedBytes = 400000;
    EXPECT_TRUE (enough.encode (m, {}, block, problem)) << problem;

    // A block that would decode to more samples than allowed is refused before allocating.
    EmbeddedMatrix strict;
    // One sample fewer than the encoded matrix holds, so decoding must refuse.
    strict.maxDecodedSamples = m.samples.size() - 1;
    MatrixData back;
    FileIdentity origin;
    EXPECT_FALSE (strict.decode (block.getData(), block.getSize(), back, origin, problem));
    EXPECT_TRUE (problem.contains ("larger than")) << problem;
}

TEST (EmbeddedMatrix, RefusesDamagedDataWithAReason)
{
    // A stereo FLAC stream to put where the mono one belongs.
    TempFolder tmp;
    // 100 stereo frames as FLAC, later swapped in for a payload that must be a single channel.
    ASSERT_TRUE (writeSoundFile (tmp.path ("stereo.flac"), { std::vector<float> (100, 0.25f), std::vector<float> (100, 0.5f) },
                                 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_24));
    juce::MemoryBlock stereoFlac;
    ASSERT_TRUE (juce::File (tmp.path ("stereo.flac")).loadFileAsData (stereoFlac));

    // Every damage case runs against both codecs.
    for (const bool flac : { true, false })
    {
        // In the FLAC case each value is an integer from -100 to 99 over 256. For example, k = 1
        // gives -69 / 256, which is exact in 24 bits. The sine values are not.
        const auto m = matrix (2, 2, 100, [flac] (std::size_t k) {
            return flac ? float ((int) (k * 31 % 200) - 100) / 256.0f : std::sin (float (k) * 0.37f) * 0.3f;
        });
        const auto good = encoded (m);
        ASSERT_EQ (EmbeddedMatrix::codecOf (good), flac ? Codec::flac24 : Codec::floatPlanes);
        ASSERT_GT (good.getSize(), hashAt + 32);
        // The payload is whatever follows the header and the 32-byte hash.
        const auto payload = good.getSize() - hashAt - 32;
        // Checks that the layout constants are right before any damage relies on them.
        ASSERT_EQ (juce::ByteOrder::littleEndianInt64 (static_cast<const char*> (good.getData()) + hashAt - 8), (juce::int64) payload);

        auto bytes = [&] (std::size_t from, std::size_t to) {
            return juce::MemoryBlock (static_cast<const char*> (good.getData()) + from, to - from);
        };
        // XOR with 0x5a always changes the byte, whatever its value.
        auto flipped = [&] (std::size_t at) {
            auto b = good;
            static_cast<char*> (b.getData())[at] ^= 0x5a;
            return b;
        };
        // swapIfBigEndian stores the counts little-endian on any host. A shape of 4 by 1 keeps the
        // 2 by 2 cell count, so only the hash can catch it.
        auto withShape = [&] (int inputs, int outputs) {
            auto b = good;
            const auto i = juce::ByteOrder::swapIfBigEndian ((std::uint32_t) inputs);
            const auto o = juce::ByteOrder::swapIfBigEndian ((std::uint32_t) outputs);
            std::memcpy (static_cast<char*> (b.getData()) + inputsOffset, &i, 4);
            std::memcpy (static_cast<char*> (b.getData()) + outputsOffset, &o, 4);
            return b;
        };
        // Keeps good's header and hash but swaps in another payload and its size, so the sizes
        // agree and only the content is wrong.
        auto withPayload = [&] (const juce::MemoryBlock& p) {
            auto b = bytes (0, hashAt + 32);
            const auto size = juce::ByteOrder::swapIfBigEndian ((std::uint64_t) p.getSize());
            std::memcpy (static_cast<char*> (b.getData()) + hashAt - 8, &size, 8);
            b.append (p.getData(), p.getSize());
            return b;
        };
        // Built so its codec is the opposite one: sine values for the FLAC run, a constant 0.5 for
        // the float run.
        const auto other = encoded (matrix (2, 2, 100, [flac] (std::size_t k) { return flac ? std::sin (float (k)) : 0.5f; }));
        ASSERT_NE (EmbeddedMatrix::codecOf (other), EmbeddedMatrix::codecOf (good));
        const juce::MemoryBlock otherPayload (static_cast<const char*> (other.getData()) + hashAt + 32, other.getSize() - hashAt - 32);
        juce::MemoryBlock garbage (1000);
        juce::Random (5).fillBitsRandomly (garbage.getData(), garbage.getSize());
        auto magicThenGarbage = garbage;
        std::memcpy (magicThenGarbage.getData(), "PMXM", 4);
        auto trailing = good;
        trailing.append ("x", 1);
        auto brokenText = good;
        // 0xf0 opens a four-byte UTF-8 sequence that never finishes, since the name ends there.
        static_cast<unsigned char*> (brokenText.getData())[63] = 0xf0;  // the last byte of "room.wav"
        auto laterVersion = good;
        // Byte 4 is expected to hold the layout version.
        static_cast<char*> (laterVersion.getData())[4] = 2;

        struct Case
        {
            const char* what;
            juce::MemoryBlock data;
            const char* says;
        };
        // An empty `says` only asks for some non-empty reason.
        const Case cases[] = {
            { "empty", juce::MemoryBlock(), "not an embedded matrix" },
            { "garbage", garbage, "not an embedded matrix" },
            { "magic, then garbage", magicThenGarbage, "" },
            { "cut inside the header", bytes (0, 30), "cut short" },
            { "cut before the hash", bytes (0, hashAt + 10), "cut short" },
            { "cut inside the payload", bytes (0, hashAt + 32 + payload / 2), "cut short" },
            { "last byte missing", bytes (0, good.getSize() - 1), "cut short" },
            { "a byte after the end", trailing, "after its end" },
            { "flipped byte early in the payload", flipped (hashAt + 32 + 3), "damaged" },
            { "flipped byte late in the payload", flipped (good.getSize() - 2), "damaged" },
            { "flipped byte in the hash", flipped (hashAt + 5), "do not match the hash" },
            { "flipped byte in the origin's name", flipped (60), "do not match the hash" },
            { "flipped byte in the power of two", flipped (exponentOffset), "" },
            { "a name that is not UTF-8", brokenText, "not UTF-8" },
            { "three outputs instead of two", withShape (2, 3), "damaged" },
            { "another shape of the same size", withShape (4, 1), "do not match the hash" },
            { "no outputs", withShape (2, 0), "impossible shape" },
            { "65 outputs", withShape (2, 65), "impossible shape" },
            { "the other codec's payload", withPayload (otherPayload), "damaged" },
            { "stereo FLAC payload", withPayload (stereoFlac), flac ? "2 channels" : "damaged" },
            { "a later version", laterVersion, "version 2" },
        };
        // Each decode must fail, give its reason, and leave `back` and `origin` as they were
        // before the call.
        for (const auto& c : cases)
        {
            MatrixData back;
            back.description = "previous";
            FileIdentity origin;
            origin.name = "previous.wav";
            juce::String problem;
            EXPECT_FALSE (EmbeddedMatrix().decode (c.data.getData(), c.data.getSize(), back, origin, problem))
                << (flac ? "FLAC: " : "float: ") << c.what;
            EXPECT_TRUE (problem.isNotEmpty() && problem.contains (c.says)) << c.what << ": " << problem;
            EXPECT_EQ (back.description, "previous") << c.what;
            EXPECT_TRUE (back.samples.empty()) << c.what;
            EXPECT_EQ (origin.name, "previous.wav") << c.what;
        }
    }
}

// Invalid matrices must be refused before anything is written to the block.
TEST (EmbeddedMatrix, RefusesToEncodeWhatIsNotAMatrix)
{
    struct Case
    {
        const char* what;
        MatrixData m;
    };
    auto wrongSize = matrix (2, 2, 10, [] (std::size_t) { return 0.1f; });
    // One sample short of what the shape needs.
    wrongSize.samples.pop_back();
    // The first argument is outputs, so this gives 65 outputs and 1 input.
    auto tooWide = matrix (65, 1, 2, [] (std::size_t) { return 0.1f; });
    auto noRate = matrix (1, 1, 2, [] (std::size_t) { return 0.1f; });
    noRate.shape.sampleRate = 0.0;
    const Case cases[] = { { "empty", MatrixData() }, { "samples that do not fit the shape", wrongSize },
                           { "65 outputs", tooWide }, { "no sample rate", noRate } };
    for (const auto& c : cases)
    {
        juce::MemoryBlock block;
        juce::String problem;
        EXPECT_FALSE (EmbeddedMatrix().encode (c.m, {}, block, problem)) << c.what;
        EXPECT_TRUE (problem.isNotEmpty()) << c.what;
        // A refused encode must leave the block empty.
        EXPECT_EQ (block.getSize(), 0u) << c.what;
    }
}
