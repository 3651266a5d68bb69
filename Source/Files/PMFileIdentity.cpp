/*
 * Computes, stores, reads back and searches by the identity of a matrix file: its name, its size
 * in bytes and a SHA-256 hash. For a sound file the hash covers a shape prefix (channel count,
 * frame count, rate) and then every sample as a little-endian float. FloatByteStream lets
 * juce::SHA256 pull those samples a block at a time from a callback. Files that declare their own
 * shape are hashed by their bytes, behind a separate text prefix. compute builds a whole identity,
 * writeTo and readFrom keep it as three string properties of a ValueTree, and find matches
 * candidates by name, then size, then hash.
 */
#include "PMFileIdentity.h"

#include "Files/PMMatrixReader.h"
#include "Files/PMSoundFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace PM
{
const juce::Identifier FileIdentity::nameId ("MatrixFileName");
const juce::Identifier FileIdentity::sizeId ("MatrixFileSize");
const juce::Identifier FileIdentity::hashId ("MatrixFileHash");

namespace
{
/** Serves a prefix of bytes, then floats pulled in blocks as little-endian bytes: what the
    hash reads, without the whole sequence ever being in memory. */
class FloatByteStream : public juce::InputStream
{
public:
    // Both prefix and source are held by reference, so they must outlive the stream. The buffer
    // takes 8192 floats (32 KiB) per refill.
    FloatByteStream (const juce::MemoryBlock& prefixBytes, const std::function<std::size_t (float*, std::size_t)>& source)
        : prefix (prefixBytes), next (source), floats (8192)
    {
    }

    // The length is unknown and there is no seeking: the stream can only be read once, front to
    // back.
    juce::int64 getTotalLength() override { return -1; }
    // The stream is exhausted only when the prefix has been served, the source has returned 0, and
    // the last block has been copied out.
    bool isExhausted() override { return prefixUsed == prefix.getSize() && ended && used == available; }
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64) override { return false; }

    // A single call may span the end of the prefix and several refills. For example, with a
    // 20-byte prefix and wanted 64, it gives 20 prefix bytes, refills, then 44 float bytes. It
    // returns fewer than wanted only after the source has ended.
    int read (void* destination, int wanted) override
    {
        auto* d = static_cast<char*> (destination);
        int given = 0;
        while (given < wanted)
        {
            if (prefixUsed < prefix.getSize())
            {
                const auto n = std::min<std::size_t> ((std::size_t) (wanted - given), prefix.getSize() - prefixUsed);
                std::memcpy (d + given, static_cast<const char*> (prefix.getData()) + prefixUsed, n);
                prefixUsed += n;
                given += (int) n;
                continue;
            }
            if (used == available)
            {
                // Once ended is set, the source is never asked again after it has returned 0.
                if (ended || ! refill())
                    break;
                continue;
            }
            const auto n = std::min<std::size_t> ((std::size_t) (wanted - given), available - used);
            std::memcpy (d + given, reinterpret_cast<const char*> (floats.data()) + used, n);
            used += n;
            given += (int) n;
        }
        position += given;
        return given;
    }

private:
    bool refill()
    {
        // The count is clamped to the buffer's size, so a callback that claims more than it was
        // given room for cannot push available past the buffer.
        const auto count = std::min (next (floats.data(), floats.size()), floats.size());
        if (count == 0)
        {
            ended = true;
            return false;
        }
        for (std::size_t k = 0; k < count; ++k)
            floats[k] = juce::ByteOrder::swapIfBigEndian (floats[k]);
        available = count * sizeof (float);
        used = 0;
        return true;
    }

    const juce::MemoryBlock& prefix;
    const std::function<std::size_t (float*, std::size_t)>& next;
    std::vector<float> floats;
    std::size_t prefixUsed = 0, available = 0, used = 0;
    juce::int64 position = 0;
    bool ended = false;
};

// Only lowercase digits are accepted, which is why readFrom and the hash computations lowercase
// before checking.
bool isHexHash (const juce::String& s)
{
    return s.length() == 64 && s.containsOnly ("0123456789abcdef");
}

// This refuses folders, "." and ".." and NUL, so directory.getChildFile (name) in find stays
// directly inside that directory.
bool isPlainName (const juce::String& s)
{
    return s.isNotEmpty() && s != "." && s != ".." && ! s.containsAnyOf ("/\\") && ! s.containsChar (0);
}
} // namespace

juce::SHA256 FileIdentity::digest (const juce::MemoryBlock& prefix, const std::function<std::size_t (float*, std::size_t)>& next)
{
    FloatByteStream stream (prefix, next);
    return juce::SHA256 (stream);
}

bool FileIdentity::isValid() const
{
    return isPlainName (name) && size >= 0 && isHexHash (hash);
}

bool FileIdentity::operator== (const FileIdentity& other) const
{
    return name == other.name && size == other.size && hash == other.hash;
}

// Two identities with empty or malformed hashes never count as the same content, even though their
// hash strings are equal.
bool FileIdentity::sameContent (const FileIdentity& other) const
{
    return isHexHash (hash) && hash == other.hash;
}

// Files whose kind declares its shape go to the byte hash. Every other file is read as samples
// through libsndfile.
bool FileIdentity::computeHash (const juce::File& file, juce::String& hash, juce::String& problem)
{
    if (MatrixReader::declaresShape (file.getFullPathName()))
        return computeByteHash (file, hash, problem);
    SoundFile sound (file, SFM_READ);
    if (sound.getFP() == nullptr)
    {
        problem = "Cannot open " + file.getFullPathName() + ": " + juce::String::fromUTF8 (sound.errorText);
        return false;
    }
    if (! sound.checkHeader (problem))
        return false;
    const int channels = sound.info.channels;
    const auto frames = (std::int64_t) sound.info.frames;
    // A negative frame count is refused here as well, with the same message.
    if (channels <= 0 || frames < 0)
    {
        problem = file.getFileName() + " has no channels.";
        return false;
    }

    // The prefix is 20 bytes: a 4-byte int, an 8-byte int64 and an 8-byte double, all
    // little-endian as JUCE's streams write them. The same floats read with another channel count
    // or rate therefore hash differently.
    juce::MemoryOutputStream shape;
    shape.writeInt (channels);
    shape.writeInt64 (frames);
    shape.writeDouble ((double) sound.info.samplerate);

    // Whole frames per pull, so that a short read is a short file and not a split frame.
    std::int64_t read = 0;
    bool failed = false;
    // Each pull asks for whole frames that fit in room, capped at the frames left. With room 8192
    // and 6 channels, that is 1365 frames (8190 floats), and the last 2 slots stay unused. A short
    // or failing read sets failed, and a negative count adds nothing to read.
    const std::function<std::size_t (float*, std::size_t)> next = [&] (float* into, std::size_t room) -> std::size_t
    {
        const auto want = std::min<std::int64_t> ((std::int64_t) (room / (std::size_t) channels), frames - read);
        if (want <= 0)
            return 0;
        const auto got = (std::int64_t) sf_readf_float (sound.getFP(), into, (sf_count_t) want);
        if (got != want)
            failed = true;
        read += std::max<std::int64_t> (got, 0);
        return got > 0 ? (std::size_t) got * (std::size_t) channels : 0;
    };
    const auto sha = digest (shape.getMemoryBlock(), next);
    // On failure hash is left untouched. Only a complete read produces a hash.
    if (failed || read != frames)
    {
        problem = file.getFileName() + " is shorter than its header says: read " + juce::String ((juce::int64) read)
                  + " of " + juce::String ((juce::int64) frames) + " frames.";
        return false;
    }
    // The digest is normalised to 64 lowercase digits with no separators, the form isHexHash
    // accepts.
    hash = sha.toHexString().removeCharacters (" ").toLowerCase();
    return true;
}

bool FileIdentity::computeByteHash (const juce::File& file, juce::String& hash, juce::String& problem)
{
    juce::FileInputStream in (file);
    if (! in.openedOk())
    {
        problem = "Cannot open " + file.getFullPathName() + ": " + in.getStatus().getErrorMessage();
        return false;
    }
    // A prefix of its own, so that these hashes never meet the hashes of samples.
    juce::MemoryBlock prefix ("file bytes:", 11);
        // Joined serves first until it is exhausted, then second. A single read may take the tail
        // of one and the head of the other, and a negative count from second is treated as 0.
        struct Joined : public juce::InputStream
    {
        Joined (juce::InputStream& a, juce::InputStream& b) : first (a), second (b) {}
        juce::int64 getTotalLength() override { return -1; }
        bool isExhausted() override { return first.isExhausted() && second.isExhausted(); }
        juce::int64 getPosition() override { return position; }
        bool setPosition (juce::int64) override { return false; }
        int read (void* into, int wanted) override
        {
            int got = first.isExhausted() ? 0 : first.read (into, wanted);
            if (got < wanted)
                got += std::max (0, second.read (static_cast<char*> (into) + got, wanted - got));
            position += got;
            return got;
        }
        juce::InputStream& first;
        juce::InputStream& second;
        juce::int64 position = 0;
    };
    juce::MemoryInputStream head (prefix, false);
    Joined joined (head, in);
    hash = juce::SHA256 (joined).toHexString().removeCharacters (" ").toLowerCase();
    return true;
}

// name and size are taken before the existence check, but result is assigned only when the hash
// succeeds, so a failure leaves it as it was.
bool FileIdentity::compute (const juce::File& file, FileIdentity& result, juce::String& problem)
{
    FileIdentity id;
    id.name = file.getFileName();
    id.size = file.getSize();
    if (! file.existsAsFile())
    {
        problem = file.getFullPathName() + " does not exist.";
        return false;
    }
    if (! computeHash (file, id.hash, problem))
        return false;
    result = id;
    return true;
}

// All three are stored as strings, the size in decimal, which readFrom parses back.
void FileIdentity::writeTo (juce::ValueTree& tree) const
{
    tree.setProperty (nameId, name, nullptr);
    tree.setProperty (sizeId, juce::String ((juce::int64) size), nullptr);
    tree.setProperty (hashId, hash, nullptr);
}

// The size and the hash are trimmed and the hash is lowercased before they are checked, but the
// name is taken exactly as stored.
bool FileIdentity::readFrom (const juce::ValueTree& tree, FileIdentity& result, juce::String& problem)
{
    if (! tree.hasProperty (nameId) || ! tree.hasProperty (sizeId) || ! tree.hasProperty (hashId))
    {
        problem = "The matrix file's identity is missing.";
        return false;
    }
    FileIdentity id;
    id.name = tree[nameId].toString();
    const auto size = tree[sizeId].toString().trim();
    id.hash = tree[hashId].toString().trim().toLowerCase();
    if (! isPlainName (id.name))
    {
        problem = "The matrix file's name \"" + id.name + "\" is not a plain file name.";
        return false;
    }
    // Digits only means there is no sign. At most 18 digits keeps the value below 10^18, inside
    // int64's range of about 9.22 x 10^18, so getLargeIntValue cannot overflow.
    if (size.isEmpty() || size.length() > 18 || ! size.containsOnly ("0123456789"))
    {
        problem = "The matrix file's size \"" + size + "\" is not a whole number of bytes.";
        return false;
    }
    id.size = size.getLargeIntValue();
    if (! isHexHash (id.hash))
    {
        problem = "The matrix file's hash \"" + id.hash + "\" is not 64 hex digits.";
        return false;
    }
    result = id;
    return true;
}

// The cheap checks come first: existence, then size, and the hash is computed only for a candidate
// whose size matches. Directories are tried in order, and the first full match wins.
juce::File FileIdentity::find (const FileIdentity& id, const juce::Array<juce::File>& directories, juce::StringArray* why)
{
    if (! id.isValid())
    {
        if (why != nullptr)
            why->add ("The identity to look for is incomplete.");
        return {};
    }
    for (const auto& directory : directories)
    {
        // isValid has already guaranteed a plain name, so the candidate lies directly in
        // directory.
        const auto candidate = directory.getChildFile (id.name);
        if (! candidate.existsAsFile())
            continue;
        const auto size = candidate.getSize();
        if (size != id.size)
        {
            if (why != nullptr)
                why->add (candidate.getFullPathName() + ": " + juce::String ((juce::int64) size) + " bytes, not "
                          + juce::String ((juce::int64) id.size) + ".");
            continue;
        }
        juce::String hash, problem;
        if (! computeHash (candidate, hash, problem))
        {
            if (why != nullptr)
                why->add (candidate.getFullPathName() + ": " + problem);
            continue;
        }
        // Both hashes are lowercase here: the one computed here always is, and isValid required it
        // of id.hash.
        if (hash != id.hash)
        {
            if (why != nullptr)
                why->add (candidate.getFullPathName() + ": same name and size, but other samples.");
            continue;
        }
        return candidate;
    }
    return {};
}
} // namespace PM
