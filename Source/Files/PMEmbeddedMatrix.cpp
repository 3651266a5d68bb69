/*
 * Stores a MatrixData as one self-contained byte block and reads it back with full checks. encode
 * picks a codec: when every sample is a 24-bit integer times one shared power of two, a mono FLAC
 * stream written through libsndfile into memory; otherwise the raw float bits, split into four
 * byte planes and gzipped. The block is a little-endian header (magic, version, codec, exponent,
 * shape, given flags, texts, origin), a 32-byte digest over that header and the samples, then the
 * payload. decode checks bounds and limits before allocating, decodes, recomputes the digest, and
 * writes its outputs only after all of this passes.
 */
#include "PMEmbeddedMatrix.h"

#include <sndfile.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace PM
{
namespace
{
// Every encoded block opens with these four bytes; decode and codecOf refuse anything else.
constexpr char magic[4] = { 'P', 'M', 'X', 'M' };
// Length of the digest stored between the header and the payload, copied from the digest's raw
// data.
constexpr std::size_t hashBytes = 32;
// Samples converted per step by each codec, so the temporary buffers hold at most 65536 ints or
// bytes.
constexpr std::size_t chunk = 65536;
// Bounds inputs and outputs on both encode and decode, matching the 64 x 64 limit in encode's
// message.
constexpr int maxChannels = 64;
// 24-bit integers times 2^e stay finite floats for e up to 104; below -149 nothing is left.
constexpr int minExponent = -149, maxExponent = 104;

/** A file in memory for libsndfile's virtual I/O: growing, up to a limit, when writing. */
struct MemoryFile
{
    // In writing mode, the block written to and read from; data is used for reading only when grow
    // is null.
    juce::MemoryBlock* grow = nullptr;
    const char* data = nullptr;
    // size is the fixed length when reading, or the furthest byte written; seek may move position
    // past it, and then read returns 0.
    sf_count_t size = 0, position = 0;
    // A write ending past limit writes nothing and sets overLimit, which encodeFlac checks after
    // every call.
    std::uint64_t limit = 0;
    bool overLimit = false;

    // libsndfile hands back the user pointer given to sf_open_virtual, which must be this
    // MemoryFile.
    static MemoryFile& of (void* self) { return *static_cast<MemoryFile*> (self); }

    static sf_count_t length (void* self) { return of (self).size; }
    static sf_count_t tell (void* self) { return of (self).position; }
    // The base follows whence (start, current position or end); a result before 0 is refused, e.g.
    // size 100 with SEEK_END and offset -120 returns -1.
    static sf_count_t seek (sf_count_t offset, int whence, void* self)
    {
        auto& f = of (self);
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f.position : f.size;
        if (offset < -base || offset > LLONG_MAX / 2)
            return -1;
        f.position = base + offset;
        return f.position;
    }
    // Copies at most the bytes left: size 10, position 8, count 5 copies 2; at or past the end it
    // returns 0.
    static sf_count_t read (void* into, sf_count_t count, void* self)
    {
        auto& f = of (self);
        if (count <= 0 || f.position >= f.size)
            return 0;
        const auto n = std::min (count, f.size - f.position);
        const char* from = f.grow != nullptr ? static_cast<const char*> (f.grow->getData()) : f.data;
        std::memcpy (into, from + f.position, (std::size_t) n);
        f.position += n;
        return n;
    }
    // Writes only in growing mode; capacity at least doubles, so the block may end up larger than
    // size, which encodeFlac trims afterwards.
    static sf_count_t write (const void* from, sf_count_t count, void* self)
    {
        auto& f = of (self);
        if (f.grow == nullptr || count <= 0)
            return 0;
        const auto end = f.position + count;
        if ((std::uint64_t) end > f.limit)
        {
            f.overLimit = true;
            return 0;
        }
        // setSize with zero-fill, so a gap left by seeking past the end reads back as zeros.
        if ((std::size_t) end > f.grow->getSize())
            f.grow->setSize (std::max ((std::size_t) end, f.grow->getSize() * 2), true);
        std::memcpy (static_cast<char*> (f.grow->getData()) + f.position, from, (std::size_t) count);
        f.position = end;
        f.size = std::max (f.size, end);
        return count;
    }

    // Callbacks in SF_VIRTUAL_IO's order: file length, seek, read, write, tell.
    SF_VIRTUAL_IO io() const { return { length, seek, read, write, tell }; }
};

// memcpy keeps the exact bit pattern, including the sign of zero and NaN payloads.
std::uint32_t bitsOf (float x)
{
    std::uint32_t b;
    std::memcpy (&b, &x, sizeof b);
    return b;
}

float floatOf (std::uint32_t b)
{
    float x;
    std::memcpy (&x, &b, sizeof x);
    return x;
}

/** The power of two e such that every sample is an integer of at most 24 bits (two's
    complement) times 2^e. False when there is none, or a sample is -0.0, infinite or NaN,
    which integers cannot carry. */
bool commonScale (const std::vector<float>& samples, int& e)
{
    // The lowest set bit over all samples, as a power of two; INT_MAX while only zeros have been
    // seen.
    int lowest = INT_MAX;
    for (const float x : samples)
    {
        const auto bits = bitsOf (x);
        // A zero magnitude: +0.0 fits any scale and is skipped, while -0.0 has no integer form.
        if ((bits & 0x7fffffffu) == 0)
        {
            if (bits != 0)
                return false;
            continue;
        }
        const int exponent = int ((bits >> 23) & 0xffu);
        // Exponent field all ones means infinity or NaN.
        if (exponent == 0xff)
            return false;
        const auto mantissa = bits & 0x7fffffu;
        // Normal floats are (mantissa | 2^23) times 2^(exponent-150), subnormals mantissa times
        // 2^-149. For 0.75 the exponent is 126 and the full mantissa 0xC00000 has 22 trailing
        // zeros, giving 2^-2, since 0.75 is 3 x 2^-2.
        const int lsb = exponent == 0 ? -149 + __builtin_ctz (mantissa) : exponent - 150 + __builtin_ctz (mantissa | 0x800000u);
        lowest = std::min (lowest, lsb);
    }
    // All zeros give e = 0.
    e = lowest == INT_MAX ? 0 : lowest;
    if (e > maxExponent)
        return false;
    // Every sample over 2^e is now an integer; this pass checks that it fits 24 bits. With 1.0 and
    // 2^-30 together, e = -30 and 1.0 becomes 2^30, so the floats are stored as planes instead.
    for (const float x : samples)
    {
        const double k = std::ldexp ((double) x, -e);
        if (k > 8388607.0 || k < -8388608.0)
            return false;
    }
    return true;
}

juce::String megabytes (std::uint64_t bytes)
{
    return juce::File::descriptionOfSizeInBytes ((juce::int64) bytes);
}

/** False when the library cannot write the stream, with overLimit set when it would pass limit. */
bool encodeFlac (const std::vector<float>& samples, int e, std::uint64_t limit, juce::MemoryBlock& payload, bool& overLimit)
{
    // The payload grows through the MemoryFile, refused once it would pass limit.
    MemoryFile file;
    file.grow = &payload;
    file.limit = limit;
    auto io = file.io();
    SF_INFO info {};
    info.samplerate = 48000;  // the real rate is in the header; FLAC's own field has limits of its own
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    SNDFILE* handle = sf_open_virtual (&io, SFM_WRITE, &info, &file);
    if (handle == nullptr)
        return false;
    // libsndfile's int samples carry 24-bit ones in their top three bytes.
    std::vector<int> block (chunk);
    bool ok = true;
    for (std::size_t done = 0; done < samples.size() && ok;)
    {
        const auto n = std::min (chunk, samples.size() - done);
        for (std::size_t k = 0; k < n; ++k)
            block[k] = (int) std::ldexp ((double) samples[done + k], -e) * 256;
        // Stops at the first short write or once the limit was passed.
        ok = sf_writef_int (handle, block.data(), (sf_count_t) n) == (sf_count_t) n && ! file.overLimit;
        done += n;
    }
    // Closing flushes the stream's last bytes, which can also pass the limit, so overLimit is read
    // only after it.
    ok = sf_close (handle) == 0 && ok && ! file.overLimit;
    overLimit = file.overLimit;
    if (! ok)
        return false;
    // Drops the spare capacity left by doubling, keeping only the bytes written.
    payload.setSize ((std::size_t) file.size);
    return true;
}

// samples must already hold the expected count; the stream must match it exactly.
bool decodeFlac (const char* data, std::size_t size, int e, std::vector<float>& samples, juce::String& problem)
{
    MemoryFile file;
    file.data = data;
    file.size = (sf_count_t) size;
    auto io = file.io();
    SF_INFO info {};
    SNDFILE* handle = sf_open_virtual (&io, SFM_READ, &info, &file);
    if (handle == nullptr)
    {
        problem = "its samples are not a FLAC stream (" + juce::String::fromUTF8 (sf_strerror (nullptr)) + ").";
        return false;
    }
    // Closes the handle on every return after a successful open.
    struct Closer
    {
        SNDFILE* h;
        ~Closer() { sf_close (h); }
    } closer { handle };
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC)
    {
        problem = "its samples are not a FLAC stream.";
        return false;
    }
    if (info.channels != 1)
    {
        problem = "its FLAC stream has " + juce::String (info.channels) + " channels instead of 1.";
        return false;
    }
    if ((std::uint64_t) info.frames != samples.size())
    {
        problem = "its FLAC stream holds " + juce::String ((juce::int64) info.frames) + " samples, but the matrix has "
                  + juce::String ((juce::int64) samples.size()) + ".";
        return false;
    }
    std::vector<int> block (chunk);
    for (std::size_t done = 0; done < samples.size();)
    {
        const auto n = std::min (chunk, samples.size() - done);
        if (sf_readf_int (handle, block.data(), (sf_count_t) n) != (sf_count_t) n)
        {
            problem = "its FLAC stream ends after " + juce::String ((juce::int64) done) + " of "
                      + juce::String ((juce::int64) samples.size()) + " samples.";
            return false;
        }
        for (std::size_t k = 0; k < n; ++k)
            samples[done + k] = (float) std::ldexp ((double) (block[k] / 256), e);
        done += n;
    }
    return true;
}

// Writes byte 0 of every sample, then byte 1, and so on, so similar bytes sit together for gzip at
// level 9. The size is checked after each write to give up early.
bool encodePlanes (const std::vector<float>& samples, std::uint64_t limit, juce::MemoryBlock& payload)
{
    juce::MemoryOutputStream out;
    {
        juce::GZIPCompressorOutputStream zip (out, 9);
        std::vector<std::uint8_t> plane (chunk);
        for (int b = 0; b < 4; ++b)
            for (std::size_t done = 0; done < samples.size();)
            {
                const auto n = std::min (chunk, samples.size() - done);
                for (std::size_t k = 0; k < n; ++k)
                    plane[k] = std::uint8_t (bitsOf (samples[done + k]) >> (8 * b));
                zip.write (plane.data(), n);
                if (out.getDataSize() > limit)
                    return false;
                done += n;
            }
        // The compressor may still emit data when flushed and destroyed, so the size is checked
        // again once it is gone.
        zip.flush();
    }
    if (out.getDataSize() > limit)
        return false;
    payload = out.getMemoryBlock();
    return true;
}

// Reverses encodePlanes: four passes OR byte b of each sample into place, then the stream must end
// exactly there.
bool decodePlanes (const char* data, std::size_t size, std::vector<float>& samples, juce::String& problem)
{
    juce::MemoryInputStream in (data, size, false);
    juce::GZIPDecompressorInputStream zip (in);
    // Starts at zero so that ORing the four planes builds each full pattern.
    std::vector<std::uint32_t> bits (samples.size(), 0);
    std::vector<std::uint8_t> plane (chunk);
    for (int b = 0; b < 4; ++b)
        for (std::size_t done = 0; done < samples.size();)
        {
            const auto n = std::min (chunk, samples.size() - done);
            if (zip.read (plane.data(), (int) n) != (int) n)
            {
                problem = "its compressed samples are damaged or cut short.";
                return false;
            }
            for (std::size_t k = 0; k < n; ++k)
                bits[done + k] |= std::uint32_t (plane[k]) << (8 * b);
            done += n;
        }
    std::uint8_t extra = 0;
    // Any byte after the last plane means the stream holds more than the shape.
    if (zip.read (&extra, 1) != 0)
    {
        problem = "its compressed samples hold more than the matrix.";
        return false;
    }
    for (std::size_t k = 0; k < bits.size(); ++k)
        samples[k] = floatOf (bits[k]);
    return true;
}

// A 32-bit byte count followed by the UTF-8 bytes without a terminator, as Reader::text reads it.
void writeText (juce::MemoryOutputStream& out, const juce::String& text)
{
    const auto bytes = text.getNumBytesAsUTF8();
    out.writeInt ((int) bytes);
    out.write (text.toRawUTF8(), bytes);
}

/** Reads little-endian fields with bounds checks; the first failure sticks. */
struct Reader
{
    const std::uint8_t* data;
    std::size_t size, position = 0;
    bool failed = false, badText = false;

    // Compares with the room left as size - position, which cannot overflow; once failed, every
    // later call fails and reads return 0 or empty.
    bool has (std::size_t n)
    {
        if (failed || n > size - position)
            failed = true;
        return ! failed;
    }
    std::uint32_t u32()
    {
        if (! has (4))
            return 0;
        const auto v = juce::ByteOrder::littleEndianInt (data + position);
        position += 4;
        return v;
    }
    std::int32_t i32() { return (std::int32_t) u32(); }
    std::uint64_t u64()
    {
        if (! has (8))
            return 0;
        const auto v = juce::ByteOrder::littleEndianInt64 (data + position);
        position += 8;
        return v;
    }
    double f64()
    {
        const auto bits = u64();
        double v;
        std::memcpy (&v, &bits, sizeof v);
        return v;
    }
    // Invalid UTF-8 returns empty and sets badText, yet the position still moves on, so parsing
    // continues and decode reports it afterwards.
    juce::String text()
    {
        const auto n = u32();
        if (! has (n))
            return {};
        const auto* text = reinterpret_cast<const char*> (data + position);
        position += n;
        // JUCE's conversion trusts its input and may read past a broken sequence at the end.
        if (n > 0 && ! juce::CharPointer_UTF8::isValidString (text, (int) n))
        {
            badText = true;
            return {};
        }
        return juce::String::fromUTF8 (text, (int) n);
    }
};
} // namespace

// Checks the shape, encodes the payload, builds the header, checks the total size, then digests
// and assembles; out is only assigned on success.
bool EmbeddedMatrix::encode (const MatrixData& matrix, const FileIdentity& origin, juce::MemoryBlock& out,
                             juce::String& problem) const
{
    const auto& s = matrix.shape;
    if (s.inputs < 1 || s.outputs < 1 || s.inputs > maxChannels || s.outputs > maxChannels || s.length == 0)
    {
        problem = "An empty matrix, or one of more than 64 x 64 cells, is not stored.";
        return false;
    }
    const auto cells = (std::size_t) s.inputs * (std::size_t) s.outputs;
    // The samples must be exactly cells x length, e.g. 2 x 3 cells of 100 samples need 600; given
    // is empty or holds one flag per cell.
    if (matrix.samples.size() / cells != s.length || matrix.samples.size() % cells != 0
        || ! (matrix.given.empty() || matrix.given.size() == cells))
    {
        problem = "The matrix's samples do not match its shape.";
        return false;
    }
    if (! (std::isfinite (s.sampleRate) && s.sampleRate > 0.0))
    {
        problem = "The matrix has no valid sample rate.";
        return false;
    }

    int exponent = 0;
    // FLAC only when commonScale finds a shared power of two.
    auto codec = commonScale (matrix.samples, exponent) ? Codec::flac24 : Codec::floatPlanes;
    juce::MemoryBlock payload;
    bool fits = true;
    if (codec == Codec::flac24)
    {
        bool overLimit = false;
        if (! encodeFlac (matrix.samples, exponent, maxEncodedBytes, payload, overLimit))
        {
            // Only passing the limit makes the matrix not fit; any other FLAC failure falls back
            // to planes below.
            fits = ! overLimit;
            // Where the library cannot write FLAC, the floats are stored all the same.
            codec = overLimit ? codec : Codec::floatPlanes;
            payload.reset();
        }
    }
    if (codec == Codec::floatPlanes)
    {
        // Planes carry exact bits, so no scale is stored.
        exponent = 0;
        fits = encodePlanes (matrix.samples, maxEncodedBytes, payload);
    }

    // The field order here must match decode's reads; codecOf expects the codec at byte 8, after
    // magic and version.
    juce::MemoryOutputStream header;
    header.write (magic, sizeof magic);
    header.writeInt ((int) version);
    header.writeInt ((int) codec);
    header.writeInt (exponent);
    header.writeInt (s.inputs);
    header.writeInt (s.outputs);
    header.writeInt64 ((juce::int64) s.length);
    header.writeDouble (s.sampleRate);
    header.writeInt ((int) matrix.given.size());
    for (const bool g : matrix.given)
        header.writeByte (g ? 1 : 0);
    writeText (header, matrix.description);
    header.writeInt (matrix.notes.size());
    for (const auto& note : matrix.notes)
        writeText (header, note);
    writeText (header, origin.name);
    header.writeInt64 (origin.size);
    writeText (header, origin.hash);
    header.writeInt64 ((juce::int64) payload.getSize());

    // Checked before hashing, so nothing is digested for a matrix that would be refused.
    const auto total = (std::uint64_t) header.getDataSize() + hashBytes + payload.getSize();
    if (! fits || total > maxEncodedBytes)
    {
        problem = "The matrix (" + juce::String (s.outputs) + " x " + juce::String (s.inputs) + " cells of "
                  + juce::String ((juce::int64) s.length) + " samples) needs more than " + megabytes (maxEncodedBytes)
                  + " when compressed, the most a session may hold.";
        return false;
    }

    const auto prefix = header.getMemoryBlock();
    std::size_t given = 0;
    // The digest covers the header prefix and the float samples themselves, not the payload, so
    // decode can compare it after decoding either codec. The callback hands over up to room
    // samples per call.
    const auto sha = FileIdentity::digest (prefix, [&] (float* into, std::size_t room) {
        const auto n = std::min (room, matrix.samples.size() - given);
        std::copy_n (matrix.samples.data() + given, n, into);
        given += n;
        return n;
    });
    // Layout: header, digest, payload.
    juce::MemoryBlock result (prefix);
    result.append (sha.getRawData().getData(), hashBytes);
    result.append (payload.getData(), payload.getSize());
    out = std::move (result);
    return true;
}

bool EmbeddedMatrix::decode (const void* data, std::size_t size, MatrixData& matrix, FileIdentity& origin,
                             juce::String& problem) const
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    // Null, too short or wrong magic.
    if (bytes == nullptr || size < sizeof magic || std::memcmp (bytes, magic, sizeof magic) != 0)
    {
        problem = "The data is not an embedded matrix.";
        return false;
    }
    // Reading starts right after the magic.
    Reader r { bytes, size, sizeof magic };
    const auto cutShort = [&] {
        problem = "The embedded matrix is cut short (" + juce::String ((juce::int64) size) + " bytes).";
        return false;
    };

    const auto v = r.u32();
    if (r.failed)
        return cutShort();
    if (v != version)
    {
        problem = "The embedded matrix has version " + juce::String (v) + "; this program reads version "
                  + juce::String (version) + ".";
        return false;
    }
    // Cast before it is checked; unknown values are refused once the shape fields have been read.
    const auto codec = (Codec) r.u32();
    const int exponent = r.i32();
    MatrixData m;
    m.shape.inputs = r.i32();
    m.shape.outputs = r.i32();
    m.shape.length = r.u64();
    m.shape.sampleRate = r.f64();
    if (r.failed)
        return cutShort();
    if (codec != Codec::flac24 && codec != Codec::floatPlanes)
    {
        problem = "The embedded matrix uses an unknown encoding (" + juce::String ((int) codec) + ").";
        return false;
    }
    const auto& s = m.shape;
    // Bounding the exponent keeps decodeFlac's ldexp finite.
    if (s.inputs < 1 || s.outputs < 1 || s.inputs > maxChannels || s.outputs > maxChannels || s.length == 0
        || ! (std::isfinite (s.sampleRate) && s.sampleRate > 0.0) || exponent < minExponent || exponent > maxExponent)
    {
        problem = "The embedded matrix declares an impossible shape (" + juce::String (s.outputs) + " x "
                  + juce::String (s.inputs) + " cells of " + juce::String ((juce::int64) s.length) + " samples at "
                  + juce::String (s.sampleRate) + " Hz).";
        return false;
    }
    const auto cells = (std::uint64_t) s.inputs * (std::uint64_t) s.outputs;
    // Divides instead of multiplying, so cells x length cannot overflow, and refuses before the
    // resize below allocates.
    if (s.length > maxDecodedSamples / cells)
    {
        problem = "The embedded matrix (" + juce::String (s.outputs) + " x " + juce::String (s.inputs) + " cells of "
                  + juce::String ((juce::int64) s.length) + " samples) is larger than the "
                  + juce::String ((juce::int64) maxDecodedSamples) + " samples allowed.";
        return false;
    }

    const auto givenCount = r.u32();
    // Zero flags or exactly one per cell, as encode writes them.
    if (givenCount != 0 && givenCount != cells)
    {
        problem = "The embedded matrix's list of given cells does not fit its shape.";
        return false;
    }
    if (! r.has (givenCount))
        return cutShort();
    for (std::uint32_t k = 0; k < givenCount; ++k)
        m.given.push_back (bytes[r.position + k] != 0);
    r.position += givenCount;
    m.description = r.text();
    const auto notes = r.u32();
    // The loop stops at the first failure, so a huge count over short data ends at once.
    for (std::uint32_t k = 0; k < notes && ! r.failed; ++k)
        m.notes.add (r.text());
    FileIdentity from;
    from.name = r.text();
    from.size = (std::int64_t) r.u64();
    from.hash = r.text();
    const auto payloadSize = r.u64();
    // The header ends here; the digest follows directly.
    const auto hashAt = r.position;
    // A cut-short header takes precedence over bad text.
    if (r.badText && ! r.failed)
    {
        problem = "The embedded matrix is damaged: a text in its header is not UTF-8.";
        return false;
    }
    // Subtractions are ordered so none can wrap: the room for the digest is checked before the
    // payload size.
    if (r.failed || size - hashAt < hashBytes || payloadSize > size - hashAt - hashBytes)
        return cutShort();
    // The payload must end exactly at size: size 1000, header 200 and payload 700 leave 68 extra
    // bytes and are refused.
    if (payloadSize < size - hashAt - hashBytes)
    {
        const auto extra = (juce::int64) (size - hashAt - hashBytes - payloadSize);
        problem = "The embedded matrix has " + juce::String (extra) + (extra == 1 ? " byte" : " bytes") + " after its end.";
        return false;
    }

    // The decoders fill this vector in place, checking its size against the stream.
    m.samples.resize ((std::size_t) (cells * s.length));
    const auto* payload = reinterpret_cast<const char*> (bytes + hashAt + hashBytes);
    const bool decoded = codec == Codec::flac24 ? decodeFlac (payload, (std::size_t) payloadSize, exponent, m.samples, problem)
                                                : decodePlanes (payload, (std::size_t) payloadSize, m.samples, problem);
    if (! decoded)
    {
        // Prefixes the decoder's own reason.
        problem = "The embedded matrix is damaged: " + problem;
        return false;
    }

    std::size_t given = 0;
    // Recomputes the digest over the header bytes as read and the decoded samples; a change to
    // either fails the comparison.
    const auto sha = FileIdentity::digest (juce::MemoryBlock (bytes, hashAt), [&] (float* into, std::size_t room) {
        const auto n = std::min (room, m.samples.size() - given);
        std::copy_n (m.samples.data() + given, n, into);
        given += n;
        return n;
    });
    if (std::memcmp (sha.getRawData().getData(), bytes + hashAt, hashBytes) != 0)
    {
        problem = "The embedded matrix is damaged: its samples or its header do not match the hash stored with them.";
        return false;
    }
    // The outputs are written only after every check has passed.
    matrix = std::move (m);
    origin = from;
    return true;
}

// Looks only at the magic and the 32-bit codec field at byte 8, hence the 12-byte minimum; 1 is
// flac24, 2 floatPlanes, and the version is not checked.
EmbeddedMatrix::Codec EmbeddedMatrix::codecOf (const juce::MemoryBlock& encoded)
{
    if (encoded.getSize() < 12 || std::memcmp (encoded.getData(), magic, sizeof magic) != 0)
        return Codec::none;
    const auto c = juce::ByteOrder::littleEndianInt (static_cast<const char*> (encoded.getData()) + 8);
    return c == 1 ? Codec::flac24 : c == 2 ? Codec::floatPlanes : Codec::none;
}
} // namespace PM
