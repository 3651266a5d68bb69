#pragma once

// What identifies a matrix file, so that a saved session can find its matrix again after the
// files have moved: the file's name, its size in bytes and a hash of its content. Message thread
// or a tool's thread (hashing reads the whole file).
//
// The content hash is SHA-256 over the channel count, the frame count and the sample rate,
// then every sample as a 32-bit float (little-endian, interleaved as the file holds them): the
// samples as the loader sees them, not the file's bytes. A file rewritten with another header
// or sample format that reads as the same floats is the same matrix; one sample changed, or the
// same floats taken as another number of channels or at another rate, is another matrix.
// SHA-256: a fixed standard that will still compute the same value when a session saved today is
// opened years from now, with no accidental collisions to fear, and already in JUCE. The file is
// hashed as it streams through, a block of frames at a time, so a file of several GB is never
// held in memory.

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>
#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <functional>

namespace PM
{
struct FileIdentity
{
    juce::String name;       // the file's name with its extension, no folder
    std::int64_t size = -1;  // bytes
    juce::String hash;       // 64 lowercase hex digits

    /** A name without folders, a size and a well-formed hash. */
    bool isValid() const;
    /** Same name, size and content. */
    bool operator== (const FileIdentity& other) const;
    bool operator!= (const FileIdentity& other) const { return ! operator== (other); }
    /** Same samples, shape and rate, whatever the names, sizes or headers. */
    bool sameContent (const FileIdentity& other) const;

    /** Reads file through libsndfile. False with the reason when it cannot be opened, its
        header does not match its length, or it is shorter than its header says. */
    static bool compute (const juce::File& file, FileIdentity& result, juce::String& problem);
    /** The content hash alone (see above), in the same terms. Files that declare their own
        shape (SOFA files, convolver configurations) are hashed by their bytes instead: a
        configuration's identity is its text, not the sound files it reads. */
    static bool computeHash (const juce::File& file, juce::String& hash, juce::String& problem);
    /** SHA-256 over a fixed prefix and the file's bytes as they stream through. */
    static bool computeByteHash (const juce::File& file, juce::String& hash, juce::String& problem);

    /** Stores the identity as the string attributes MatrixFileName, MatrixFileSize and
        MatrixFileHash of tree (also what an XmlElement's attributes hold after a ValueTree is
        turned into XML). */
    void writeTo (juce::ValueTree& tree) const;
    /** Reads what writeTo stored. False with the reason, and result untouched, when an
        attribute is missing or malformed (a name with a folder in it, a size that is not a whole
        number, a hash that is not 64 hex digits). */
    static bool readFrom (const juce::ValueTree& tree, FileIdentity& result, juce::String& problem);

    /** The first file named id.name directly in one of directories (in their order) whose size
        and content hash match; the hash is computed only for files of that name and size, and a
        mismatch is never overlooked. An empty File when none matches; `why` then says, file by
        file, why each candidate of that name was passed over. */
    static juce::File find (const FileIdentity& id, const juce::Array<juce::File>& directories,
                            juce::StringArray* why = nullptr);

    /** SHA-256 over prefix, then floats as little-endian bytes pulled from next, which fills up
        to n floats and returns how many it gave (0 ends). Shared with the embedded matrix. */
    static juce::SHA256 digest (const juce::MemoryBlock& prefix, const std::function<std::size_t (float*, std::size_t)>& next);

    static const juce::Identifier nameId, sizeId, hashId;
};
} // namespace PM
