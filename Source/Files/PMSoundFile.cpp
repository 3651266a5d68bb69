/*
 * Wraps one libsndfile handle together with its SF_INFO record and a single interleaved float
 * block, the three pieces of state every method here shares. open fills info and handle,
 * createSamplesBlock sizes the block from blockFrames (or info.frames when it is 0) times
 * info.channels, and the read, write and (de)interleave calls then move frames between the file,
 * that block and per-channel arrays. readAllChecked is the strict path: checkHeader on the
 * library's log, a fresh whole-file block, a frame count compared with the header, then
 * checkSamples on every value. close resets blockFrames, so each newly opened file is sized
 * afresh.
 */
#include "PMSoundFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace PM
{
SoundFile::SoundFile (const juce::String& filePath, int mode)
{
    open (filePath, mode);
}

SoundFile::SoundFile (const juce::File& file, int mode)
{
    open (file, mode);
}

SoundFile::~SoundFile()
{
    close();
}

SNDFILE* SoundFile::open (const char* filePath, int mode)
{
    // Closing first releases any previous handle and resets blockFrames to 0, so a reopened object
    // never keeps the old file's block length.
    close();
    // Only reads clear info; for SFM_WRITE libsndfile takes the sample rate, channel count and
    // format from info, so the caller fills it before opening.
    if (mode == SFM_READ)
        info = SF_INFO {};
    handle = sf_open (filePath, mode, &info);
    if (handle != nullptr)
    {
        if (mode == SFM_READ && (info.channels < 1 || info.frames < 0))
        {
            // A header the library accepts but that describes nothing readable.
            std::snprintf (errorText, sizeof (errorText), "%s [%d]", "Invalid sound file header", SF_ERR_MALFORMED_FILE);
            // The handle is closed and nulled so the object looks unopened; path keeps whatever
            // file was opened before.
            sf_close (handle);
            handle = nullptr;
            return nullptr;
        }
        // A relative path is resolved against the working directory at the moment of opening; an
        // absolute one passes through getChildFile as it is.
        path = juce::File (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (filePath)));
    }
    else
    {
        // With a null handle, sf_strerror and sf_error report the failure of the last sf_open.
        std::snprintf (errorText, sizeof (errorText), "%s [%d]", sf_strerror (nullptr), sf_error (nullptr));
    }
    return handle;
}

SNDFILE* SoundFile::open (const juce::String& filePath, int mode)
{
    return open (filePath.toRawUTF8(), mode);
}

SNDFILE* SoundFile::open (const juce::File& file, int mode)
{
    return open (file.getFullPathName().toRawUTF8(), mode);
}

SNDFILE* SoundFile::open (int mode)
{
    if (path == juce::File() || ! path.exists())
        return nullptr;
    // A local copy is needed because open assigns path again, which would leave a pointer into
    // path's own string dangling.
    const juce::String p = path.getFullPathName();
    return open (p.toRawUTF8(), mode);
}

int SoundFile::close()
{
    if (handle == nullptr)
        return 0;
    const int result = sf_close (handle);
    handle = nullptr;
    blockFrames = 0;
    return result;
}

void SoundFile::createSamplesBlock()
{
    // Without an explicit blockFrames, a file of 0 frames gets no block; no channels never gets
    // one.
    if ((info.frames == 0 && blockFrames == 0) || info.channels <= 0)
        return;
    samples.destroy();
    // A blockFrames of 0 means the whole file: 48000 frames of stereo give a block of 96000
    // floats.
    if (blockFrames == 0)
        blockFrames = info.frames;
    // A negative length is reported as an allocation failure, which readAllChecked turns into its
    // memory message.
    if (blockFrames < 0)
        throw std::bad_alloc();
    samples.create ((unsigned long) detail::checkedProduct ((std::size_t) blockFrames, (std::size_t) info.channels));
}

void SoundFile::createSamplesBlock (int channels)
{
    info.channels = channels;
    createSamplesBlock();
}

void SoundFile::deleteSamplesBlock()
{
    samples.destroy();
}

std::int64_t SoundFile::readPCMSamples()
{
    if (handle == nullptr)
        return 0;
    if (samples.data == nullptr)
        createSamplesBlock();
    if (samples.data == nullptr || blockFrames <= 0)
        return 0;
    // Never read more frames than the block holds, whatever blockFrames says.
    const std::int64_t capacity = (std::int64_t) (samples.length / (std::uint64_t) info.channels);
    return sf_readf_float (handle, samples.data, std::min (blockFrames, capacity));
}

bool SoundFile::readAllChecked (juce::String& problem)
{
    // The header is checked before any memory is allocated for the samples.
    if (! checkHeader (problem))
        return false;
    try
    {
        // Clearing the block and blockFrames makes createSamplesBlock size it for info.frames, the
        // whole file.
        samples.destroy();
        blockFrames = 0;
        createSamplesBlock();
        const std::int64_t read = readPCMSamples();
        // A header claiming 48000 frames over data holding 30000 reads 30000 and is refused as
        // truncated.
        if (read != info.frames)
        {
            problem = "The file is truncated: read " + juce::String ((juce::int64) read) + " of "
                      + juce::String ((juce::int64) info.frames) + " frames.";
            return false;
        }
        std::int64_t frame = 0;
        int channel = 0;
        juce::String what;
        if (! checkSamples (samples.data, read, info.channels, frame, channel, what))
        {
            // The frame stays counted from 0, while the channel is shown counted from 1.
            problem = "The file holds " + what + " at frame " + juce::String ((juce::int64) frame) + " of channel "
                      + juce::String (channel + 1) + ".";
            return false;
        }
    }
    catch (const std::bad_alloc&)
    {
        problem = "Not enough memory to read " + path.getFullPathName() + ".";
        return false;
    }
    return true;
}

bool SoundFile::checkHeader (juce::String& problem)
{
    if (handle == nullptr)
        return true;
    // Log text beyond 16383 bytes is dropped; forcing the last byte to 0 keeps the buffer
    // terminated.
    std::vector<char> text (16384, 0);
    sf_command (handle, SFC_GET_LOG_INFO, text.data(), (int) text.size());
    text.back() = 0;
    const auto lines = juce::StringArray::fromLines (juce::String::fromUTF8 (text.data()));

    // The byte rate is informative only: the library reads such a file right.
    for (const auto& line : lines)
        if ((line.contains ("(should be ") && ! line.trim().startsWith ("Bytes/sec"))
            || line.contains ("not equal to frame count"))
        {
            problem = "Its header does not match the file's length (\"" + line.trim()
                      + "\"): the file is cut short or damaged.";
            return false;
        }

    // The library sizes a frame from the channel count and sample width, ignoring the frame
    // size the header states; when the two disagree every sample lands in the wrong channel.
    const int sub = info.format & SF_FORMAT_SUBMASK;
    // Only these encodings have a frame of exactly channels times bytes per sample; compressed
    // ones declare larger blocks and are not compared.
    const bool plain = sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16
                       || sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32 || sub == SF_FORMAT_FLOAT
                       || sub == SF_FORMAT_DOUBLE;
    // A field missing from the log reads as 0, and a 0 skips the frame-size test.
    auto field = [&lines] (const char* name) -> int
    {
        for (const auto& line : lines)
            if (line.trim().startsWith (name) && line.contains (":"))
                return line.fromFirstOccurrenceOf (":", false, false).trim().getIntValue();
        return 0;
    };
    const int blockAlign = field ("Block Align"), bitWidth = field ("Bit Width");
    // Stereo 24-bit needs 2 x 3 = 6-byte frames, so a Block Align of 4 is refused; (bitWidth + 7)
    // / 8 rounds up, making 12-bit samples 2 bytes.
    if (plain && blockAlign > 0 && bitWidth > 0 && blockAlign != info.channels * ((bitWidth + 7) / 8))
    {
        problem = "Its header says " + juce::String (info.channels) + " channel(s) of " + juce::String (bitWidth)
                  + "-bit samples, but frames of " + juce::String (blockAlign)
                  + " bytes: the channel count or the frame size is wrong.";
        return false;
    }
    return true;
}

bool SoundFile::checkSamples (const float* interleaved, std::int64_t frames, int channels, std::int64_t& badFrame,
                              int& badChannel, juce::String& problem)
{
    if (interleaved == nullptr || channels <= 0 || frames <= 0)
        return true;
    const auto n = (std::size_t) frames * (std::size_t) channels;
    for (std::size_t k = 0; k < n; ++k)
    {
        const float v = interleaved[k];
        // Written so that NaN fails the test too.
        if (! (std::fabs (v) <= maxSampleMagnitude))
        {
            // Index k of an interleaved block is frame k / channels, channel k % channels: with 2
            // channels, k = 7 is frame 3, channel 1.
            badFrame = (std::int64_t) (k / (std::size_t) channels);
            badChannel = (int) (k % (std::size_t) channels);
            // A finite value here is merely too large, so its number is shown; NaN and infinity
            // get a fixed text.
            problem = std::isfinite (v) ? "a sample beyond +/-1e9 (" + juce::String (v) + ")"
                                        : juce::String ("a sample that is not a finite number (NaN or infinity)");
            return false;
        }
    }
    return true;
}

std::int64_t SoundFile::writePCMSamples (long frames)
{
    if (handle == nullptr || samples.data == nullptr || info.channels <= 0)
        return 0;
    const std::int64_t capacity = (std::int64_t) (samples.length / (std::uint64_t) info.channels);
    // A negative count writes blockFrames frames; either count is clamped to what the block holds.
    std::int64_t n = frames < 0 ? blockFrames : frames;
    n = std::min (n, capacity);
    return n > 0 ? sf_writef_float (handle, samples.data, n) : 0;
}

std::int64_t SoundFile::writePCMSamples (ArrayOf<float>& data)
{
    if (handle == nullptr || data.data == nullptr)
        return 0;
    return sf_writef_float (handle, data.data, (sf_count_t) data.length);
}

std::int64_t SoundFile::seekPCMSamples (SNDFILE* h, long frames, int whence)
{
    // Seeks the handle passed in, which need not be this object's.
    return sf_seek (h, frames, whence);
}

void SoundFile::interleave (const float** channels, unsigned long frames)
{
    // A negative channel count is treated as 0, so nothing is copied.
    const auto nch = (std::size_t) std::max (info.channels, 0);
    for (std::size_t k = 0; k < nch; ++k)
        Dsp::stridedCopy (channels[k], 1, samples.data + k, nch, frames);
}

void SoundFile::interleave (ArrayOfArrays<float>& data, unsigned long frames)
{
    const auto nch = (std::size_t) std::max (info.channels, 0);
    for (std::size_t k = 0; k < nch; ++k)
        Dsp::stridedCopy (data.row (k), 1, samples.data + k, nch, frames);
}

void SoundFile::deinterleave (float** channels, unsigned long frames)
{
    const auto nch = (std::size_t) std::max (info.channels, 0);
    for (std::size_t k = 0; k < nch; ++k)
        Dsp::stridedCopy (samples.data + k, nch, channels[k], 1, frames);
}

void SoundFile::deinterleave (float** channels)
{
    // Uses blockFrames, which is 0 after close, so nothing is copied then.
    deinterleave (channels, (unsigned long) blockFrames);
}

void SoundFile::deinterleave (ArrayOfArrays<float>& data)
{
    const auto nch = (std::size_t) std::max (info.channels, 0);
    for (std::size_t k = 0; k < nch; ++k)
        Dsp::stridedCopy (samples.data + k, nch, data.row (k), 1, (std::size_t) blockFrames);
}

int SoundFile::setTag (int id, const char* text)
{
    // -1 when no file is open.
    return handle != nullptr ? sf_set_string (handle, id, text) : -1;
}

const char* SoundFile::getTag (int id)
{
    return handle != nullptr ? sf_get_string (handle, id) : nullptr;
}

int SoundFile::getSndInfo (char* buffer, int command)
{
    return sf_command (handle, command, buffer, 8);
}

juce::String SoundFile::getTypeFormatDescription (int format, int command)
{
    SF_FORMAT_INFO formatInfo {};
    formatInfo.format = format;
    // A failed query or a format without a name gives an empty string.
    if (sf_command (nullptr, command, &formatInfo, sizeof (formatInfo)) != 0 || formatInfo.name == nullptr)
        return {};
    return juce::String::fromUTF8 (formatInfo.name);
}

juce::StringArray SoundFile::retrieveSoundFileInfo()
{
    juce::StringArray lines;
    // The type mask gives the container and the sub-mask the sample encoding, each described on
    // its own line.
    lines.add (getTypeFormatDescription (info.format & SF_FORMAT_TYPEMASK, SFC_GET_FORMAT_INFO));
    lines.add (getTypeFormatDescription (info.format & SF_FORMAT_SUBMASK, SFC_GET_FORMAT_INFO));
    lines.add ("samples: " + juce::String ((juce::int64) info.frames));
    lines.add ("Fs: " + juce::String (info.samplerate));
    if (info.channels == 1)
        lines.add ("mono");
    else if (info.channels == 2)
        lines.add ("stereo");
    else
        lines.add (juce::String (info.channels) + " channels");
    return lines;
}

bool SoundFile::getBitDepth (SNDFILE* h, int command, char* out)
{
    char log[2048] = {};
    sf_command (h, command, log, sizeof (log));
    log[sizeof (log) - 1] = 0;
    const char* found = std::strstr (log, "Bit Width");
    if (found == nullptr)
        return false;
    std::size_t n = 0;
    // At most 20 characters up to the line's end are copied, so out must hold 21 bytes with the
    // terminator.
    while (n < 20 && found[n] != 0 && found[n] != '\n')
        ++n;
    std::memcpy (out, found, n);
    out[n] = 0;
    return true;
}

int SoundFile::calculateSndDuration (char* out, int sampleRate, int frames)
{
    const float secondsF = sampleRate > 0 ? (float) frames / (float) sampleRate : 0.0f;
    // 96000 frames at 48000 Hz give 2 s; a rate of 0 or a result outside int range prints 0 s.
    const int seconds = secondsF > 0.0f && secondsF < 2.0e9f ? (int) secondsF : 0;
    // 3725 seconds print as 01:02:05.
    return std::snprintf (out, 32, "%02d:%02d:%02d", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

void SoundFile::Copy (const SoundFile& other)
{
    if (&other == this)
        return;
    path = other.path;
    // With no file open here, only the path is taken from other; otherwise other's path is opened
    // for reading and its samples copied.
    if (handle == nullptr)
        return;
    open (other.path.getFullPathName(), SFM_READ);
    createSamplesBlock();
    // Only as many floats as both blocks hold are copied.
    const std::uint64_t n = std::min (samples.length, other.samples.length);
    Dsp::copy (other.samples.data, samples.data, n);
}

SoundFile& SoundFile::operator= (const SoundFile& other)
{
    Copy (other);
    return *this;
}
} // namespace PM
