/*
 * Writes a matrix of impulse responses to a sound file through libsndfile, one channel per output.
 * In the multi layout, the responses of the inputs follow one another in time, each length frames
 * long. In one-to-one, only the diagonal cells are written, one per channel. The file goes to a
 * hidden temporary beside the target in slices taken straight from the cells, and replaces the
 * target only after it closes without error.
 */
#include "PMMatrixWriter.h"

#include "PMEngineTypes.h"

#include "Files/PMSoundFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace PM
{
namespace
{
/** The message for a failed open: the system's for a system error, else the library's. */
juce::String openFailure (const SoundFile& file, int savedErrno)
{
    // The errno saved right after the open is used, since later calls may change it; the library's
    // global error decides which text applies.
    if (sf_error (nullptr) == SF_ERR_SYSTEM && savedErrno != 0)
        return juce::String::fromUTF8 (std::strerror (savedErrno));
    return juce::String::fromUTF8 (file.errorText);
}
} // namespace

// Only the type bits count, so every subtype of a type gets the same extension; other types get
// none.
juce::String MatrixWriter::extensionFor (int format)
{
    switch (format & SF_FORMAT_TYPEMASK)
    {
        case SF_FORMAT_WAVEX: return ".wav";
        case SF_FORMAT_W64: return ".w64";
        case SF_FORMAT_CAF: return ".caf";
        default: return {};
    }
}

juce::String MatrixWriter::withExtension (const juce::String& path, const juce::String& extension)
{
    // A path containing the extension anywhere, in any case, is kept: "ir.WAV" stays, "ir" becomes
    // "ir.wav".
    return path.containsIgnoreCase (extension) ? path : path + extension;
}

bool MatrixWriter::write (const SquareArrayOfIrSpectrum& matrix, int inputs, int outputs, unsigned long length,
                    int sampleRate, int mode, int format, juce::String& path, juce::String& errorText)
{
    const bool multi = mode == toInt (MatrixMode::multi);
    if (! multi && mode != toInt (MatrixMode::oneToOne))
    {
        errorText = "Unknown matrix layout " + juce::String (mode) + ".";
        return false;
    }
    if (inputs < 1 || outputs < 1 || inputs > matrix.cols || outputs > matrix.rows)
    {
        errorText = "The matrix has " + juce::String (matrix.rows) + " x " + juce::String (matrix.cols)
                    + " cells; cannot pack " + juce::String (outputs) + " outputs x " + juce::String (inputs) + " inputs.";
        return false;
    }
    if (length == 0)
    {
        errorText = "The matrix holds no impulse response.";
        return false;
    }
    // The extension is added before the target is resolved, so the path returned carries it.
    if (const auto e = extensionFor (format); e.isNotEmpty())
        path = withExtension (path, e);

    // Example: length 1000 with 4 inputs gives 4000 frames in multi layout and 1000 in one-to-one.
    const auto frames = (std::uint64_t) length * (multi ? (std::uint64_t) inputs : 1u);
    // RIFF sizes are 32-bit: a WAV that would not fit is written as RF64 instead of wrapping.
    const int sub = format & SF_FORMAT_SUBMASK;
    // Subtypes other than 16- and 24-bit PCM are counted as 4 bytes. For example, 4000 frames x 8
    // outputs x 4 bytes stays far below the limit.
    const std::uint64_t bytesPerSample = sub == SF_FORMAT_PCM_16 ? 2 : sub == SF_FORMAT_PCM_24 ? 3 : 4;
    int fileFormat = format;
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX && frames * (std::uint64_t) outputs * bytesPerSample > 0xFFFF0000ull)
        fileFormat = SF_FORMAT_RF64 | sub;

    const juce::File target = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    // The hidden temporary keeps an existing target intact until the whole write succeeds.
    juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);
    SoundFile out;
    out.info.samplerate = sampleRate;
    out.info.channels = outputs;
    out.info.format = fileFormat;
    // errno is cleared so a stale value is never reported for this open.
    errno = 0;
    if (out.open (temporary.getFile(), SFM_WRITE) == nullptr)
    {
        errorText = openFailure (out, errno);
        return false;
    }
    out.setTag (SF_STR_SOFTWARE, softwareTag);
    out.setTag (SF_STR_COMMENT, multi ? multiTag : oneToOneTag);
    // Integer formats clip values beyond full scale instead of wrapping them round.
    sf_command (out.getFP(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

    // Written in slices, interleaved straight from the cells: no second copy of the matrix.
    const std::uint64_t slice = std::min<std::uint64_t> (frames, 65536);
    // The samples block holds one slice of interleaved frames for all outputs and is reused for
    // each slice.
    out.blockFrames = (std::int64_t) slice;
    out.createSamplesBlock();
    const auto stride = (std::size_t) outputs;
    const int diagonal = std::min (inputs, outputs);
    for (std::uint64_t start = 0; start < frames; start += slice)
    {
        const std::uint64_t n = std::min (slice, frames - start);
        // Clearing per slice keeps silent any channel or frame no cell reaches: off-diagonal
        // channels, or frames past a short cell.
        Dsp::clear (out.samples.data, out.samples.length);
        // Copies cell (o, i) samples [from, from + count) to frames [to, to + count) of channel o.
        auto copyCell = [&] (int o, int i, std::uint64_t from, std::uint64_t to, std::uint64_t count)
        {
            const ArrayOf<float>& t = matrix.cell (o, i)->timeData;
            // A cell shorter than the start contributes nothing; one ending inside the range fills
            // only its own samples.
            if (from >= t.length)
                return;
            Dsp::stridedCopy (t.data + from, 1, out.samples.data + to * stride + (std::size_t) o, stride,
                              (std::size_t) std::min<std::uint64_t> (count, t.length - from));
        };
        if (multi)
        {
            // Frame f lies in input f / length at position f % length, and each step runs to the
            // end of that response or of the slice. Example: with length 1000, frames 0-999 come
            // from input 0 and frames 1000-1999 from input 1.
            for (std::uint64_t f = start; f < start + n;)
            {
                const auto i = (int) (f / length);
                const std::uint64_t pos = f % length;
                const std::uint64_t count = std::min (length - pos, start + n - f);
                for (int o = 0; o < outputs; ++o)
                    copyCell (o, i, pos, f - start, count);
                f += count;
            }
        }
        else
        {
            // Channel k gets cell (k, k); channels beyond the smaller of inputs and outputs stay
            // silent.
            for (int k = 0; k < diagonal; ++k)
                copyCell (k, k, start, 0, n);
        }
        // A short write returns at once, so the temporary never replaces the target.
        if (out.writePCMSamples ((long) n) != (std::int64_t) n)
        {
            errorText = juce::String::fromUTF8 (sf_strerror (out.getFP()));
            return false;
        }
    }
    // A failure on close is reported too, and it keeps the target as it was.
    if (const int closed = out.close(); closed != 0)
    {
        errorText = juce::String::fromUTF8 (sf_error_number (closed));
        return false;
    }
    if (! temporary.overwriteTargetFileWithTemporary())
    {
        errorText = "Cannot replace " + target.getFullPathName() + ".";
        return false;
    }
    // path receives the full path only after the target has been replaced.
    path = target.getFullPathName();
    return true;
}
} // namespace PM
