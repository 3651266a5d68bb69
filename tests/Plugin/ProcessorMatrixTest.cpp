// The processor's whole-file matrix: converted to the host's rate on load and when the host's
// rate changes, and a saved session that finds its matrix again by content (after a move, never
// a different file of the same name), keeps it in its own state when asked, and survives damaged
// state data.

#include "BandLimited.h"
#include "Engine/EngineHarness.h"
#include "Files/PMResampler.h"
#include "PluginHarness.h"
#include "Plugin/PMPropertyIds.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>

using namespace PMTest;

namespace
{
constexpr double fileRate = 48000.0, hostRate = 44100.0;
constexpr std::size_t irLength = 2400;  // 50 ms at 48 kHz
const double cutoff = 0.44 * hostRate;

/** Cell (o, i) of a 2 x 2 matrix: band-limited pulses at instants of its own. */
std::vector<Pulse> pulsesOf (int o, int i)
{
    return { { 0.021 + 0.003 * o + 0.001 * i, 1.0 }, { 0.03 + 0.002 * i, -0.5 + 0.2 * o } };
}

/** The matrix file at 48 kHz, and its ideal conversion: the same pulses sampled at 44.1 kHz. */
Matrix matrixAt (double rate, std::size_t length)
{
    Matrix m (2, std::vector<std::vector<float>> (2));
    for (int o = 0; o < 2; ++o)
        for (int i = 0; i < 2; ++i)
            m[(size_t) o][(size_t) i] = toFloat (sampled (pulsesOf (o, i), cutoff, rate, length));
    return m;
}

/** 1500 samples of noise on each of two inputs. */
Channels noiseInputs()
{
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    Channels in (2, std::vector<float> (1500));
    for (auto& channel : in)
        for (auto& v : channel)
            v = noise (rng);
    return in;
}

/** The noise inputs, then silence: the first `length` samples of the two outputs. */
Channels render (PMAudioProcessor& p, std::size_t length)
{
    const auto in = noiseInputs();
    Channels out (2);
    juce::AudioBuffer<float> buffer (64, 512);
    for (std::size_t done = 0; done < length; done += 512)
    {
        buffer.clear();
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 512; ++k)
                buffer.setSample (c, k, done + (size_t) k < 1500 ? in[(size_t) c][done + (size_t) k] : 0.0f);
        processOne (p, buffer);
        for (int c = 0; c < 2; ++c)
            out[(size_t) c].insert (out[(size_t) c].end(), buffer.getReadPointer (c), buffer.getReadPointer (c) + 512);
    }
    return out;
}

const PM::IrSpectrum& playing (PMAudioProcessor& p, int o, int i)
{
    return *p.convolver.activeFilter()->irMatrix().cell (o, i);
}

bool silent (PMAudioProcessor& p)
{
    const auto& m = p.convolver.activeFilter()->irMatrix();
    for (int c = 0; c < m.cellCount(); ++c)
        for (std::uint64_t k = 0; k < m.cells[c]->timeData.length; ++k)
            if (m.cells[c]->timeData[k] != 0.0f)
                return false;
    return true;
}
} // namespace

// The output of a 48 kHz matrix in a 44.1 kHz host is the convolution with the matrix converted
// to 44.1 kHz, checked against the ideal conversion (the same band-limited responses sampled
// at 44.1 kHz): the engine's latency (512) and level (4) taken out, within the converter's
// accuracy; and the gain at DC of every response is the file's.
TEST (ProcessorMatrix, MatrixAtAnotherRateIsConvertedToTheHosts)
{
    TempFolder tmp;
    ASSERT_TRUE (writeMultiFile (tmp.path ("m48.wav"), matrixAt (fileRate, irLength), (int) fileRate));
    auto p = processorAt (hostRate);
    ASSERT_GT (p->loadAndParseAudioFile (tmp.path ("m48.wav")), 0);
    settle (*p);

    const auto file = matrixAt (fileRate, irLength);
    const auto ideal = matrixAt (hostRate, (size_t) PM::Resampler::convertedLength (irLength, fileRate, hostRate));
    const auto got = render (*p, 512 * 12);
    const auto in = noiseInputs();
    for (int o = 0; o < 2; ++o)
    {
        std::vector<double> expected (got[0].size() - 512, 0.0);
        for (int i = 0; i < 2; ++i)
        {
            const auto y = directConvolution (in[(size_t) i], ideal[(size_t) o][(size_t) i]);
            for (size_t k = 0; k < y.size() && k < expected.size(); ++k)
                expected[k] += 4.0 * y[k];
        }
        const double snr = snrDb (expected, got[(size_t) o].data() + 512);
        std::cout << "[ figures  ] output " << o << " of a 48 kHz matrix at 44.1 kHz against the ideal conversion: SNR "
                  << snr << " dB" << std::endl;
        // The converter alone reaches about 150 dB; the engine's float FFTs bring it near 130.
        EXPECT_GT (snr, 110.0) << "output " << o;
        for (int i = 0; i < 2; ++i)
        {
            const auto& cell = playing (*p, o, i).timeData;
            double gain = 0.0, fileGain = 0.0;
            for (std::uint64_t k = 0; k < cell.length; ++k)
                gain += cell[k];
            for (float v : file[(size_t) o][(size_t) i])
                fileGain += v;
            EXPECT_NEAR (gain, fileGain, 1e-6) << o << "," << i;
        }
    }
    EXPECT_TRUE (p->matrixOrigin().converted());
    EXPECT_EQ (p->matrixOrigin().fileRate, fileRate);
    EXPECT_TRUE (logText (*p).contains ("m48.wav is sampled at 48000 Hz: converted to 44100 Hz."));

    // With conversion switched off the same file is refused, the converted matrix keeps playing
    // and the log names the setting.
    p->setResampleMatrices (false);
    const auto length = playing (*p, 0, 0).timeData.length;
    EXPECT_EQ (p->loadAndParseAudioFile (tmp.path ("m48.wav")), 0);
    EXPECT_EQ (playing (*p, 0, 0).timeData.length, length);
    EXPECT_TRUE (logText (*p).contains ("sampled at 48000 Hz and the matrix plays at 44100 Hz: switch on \"Convert rates\""));
    EXPECT_FALSE (p->properties.resampleMatrices());
}

// The host's rate changes mid-session: the playing matrix is read again from its file at the new
// rate; once the file is gone it stays as it was, and the log says so.
TEST (ProcessorMatrix, HostRateChangeConvertsThePlayingMatrixAgain)
{
    TempFolder tmp;
    ASSERT_TRUE (writeMultiFile (tmp.path ("m48.wav"), matrixAt (fileRate, irLength), (int) fileRate));
    auto p = processorAt (fileRate);
    ASSERT_GT (p->loadAndParseAudioFile (tmp.path ("m48.wav")), 0);
    settle (*p);
    EXPECT_EQ (playing (*p, 1, 0).timeData.length, irLength);
    EXPECT_FALSE (p->matrixOrigin().converted());

    p->setRateAndBufferSizeDetails (hostRate, 512);
    p->prepareToPlay (hostRate, 512);
    settle (*p);
    const auto converted = PM::Resampler::convertedLength (irLength, fileRate, hostRate);
    ASSERT_EQ (playing (*p, 1, 0).timeData.length, converted);
    EXPECT_GT (snrDb (sampled (pulsesOf (1, 0), cutoff, hostRate, converted), playing (*p, 1, 0).timeData.data), 120.0);
    EXPECT_EQ (p->matrixOrigin().playRate, hostRate);

    ASSERT_TRUE (juce::File (tmp.path ("m48.wav")).deleteFile());
    p->setRateAndBufferSizeDetails (96000.0, 512);
    p->prepareToPlay (96000.0, 512);
    settle (*p);
    EXPECT_EQ (playing (*p, 1, 0).timeData.length, converted);
    EXPECT_TRUE (logText (*p).contains ("is gone: the playing matrix stays as it was (44100 Hz)")) << logText (*p);
}

// A session names its matrix by path, name, size and content. Moved with its folder, the file is
// found under the list's directory; replaced by another file of the same name, it is refused and
// the plug-in plays silence until the user points at the right folder.
TEST (ProcessorMatrix, RestoreFindsTheMatrixByContentNeverByNameAlone)
{
    TempFolder tmp;
    const auto a = randomMatrix (2, 2, 900, 5), b = randomMatrix (2, 2, 900, 6);
    const juce::File home = tmp.dir.getChildFile ("old/project/room");
    ASSERT_TRUE (home.createDirectory());
    ASSERT_TRUE (writeMultiFile (home.getChildFile ("m.wav").getFullPathName(), a));
    auto first = processorAt (48000);
    ASSERT_GT (first->loadAndParseAudioFile (home.getChildFile ("m.wav").getFullPathName()), 0);
    const auto state = stateOf (*first);
    first.reset();

    // Moved: old/project/room -> new/project/room; the list shows new/project.
    const juce::File moved = tmp.dir.getChildFile ("new/project/room");
    ASSERT_TRUE (moved.getParentDirectory().createDirectory());
    ASSERT_TRUE (home.moveFileTo (moved));
    {
        auto p = restored (state, 48000, tmp.dir.getChildFile ("new/project"));
        EXPECT_EQ (p->convolver.activeFilter()->filePath(), moved.getChildFile ("m.wav").getFullPathName());
        EXPECT_EQ (playing (*p, 1, 1).timeData[100], a[1][1][100]);
        EXPECT_EQ (p->properties.lastSelectedPath(), moved.getChildFile ("m.wav").getFullPathName());
        EXPECT_TRUE (p->matrixNews().startsWith ("Matrix file m.wav found in " + moved.getFullPathName())) << p->matrixNews();
        EXPECT_TRUE (p->missingMatrixName().isEmpty());
    }

    // Back in place, but another matrix under the same name: silence, and the window's message.
    ASSERT_TRUE (moved.moveFileTo (home));
    ASSERT_TRUE (writeMultiFile (home.getChildFile ("m.wav").getFullPathName(), b));
    auto p = restored (state, 48000, tmp.dir);
    EXPECT_TRUE (silent (*p));
    EXPECT_EQ (p->missingMatrixName(), "m.wav");
    EXPECT_EQ (p->matrixNews(), "Matrix file not found: m.wav");
    EXPECT_TRUE (logText (*p).contains ("is not the matrix file this session used")) << logText (*p);

    // The user points at a folder: the wrong one is checked and refused, the right one loads.
    juce::String why;
    EXPECT_FALSE (p->relinkMatrix (home, why));
    EXPECT_TRUE (why.contains ("m.wav")) << why;
    EXPECT_TRUE (silent (*p));
    const juce::File elsewhere = tmp.dir.getChildFile ("elsewhere");
    ASSERT_TRUE (elsewhere.createDirectory());
    ASSERT_TRUE (writeMultiFile (elsewhere.getChildFile ("m.wav").getFullPathName(), a));
    EXPECT_TRUE (p->relinkMatrix (elsewhere, why)) << why;
    settle (*p);
    EXPECT_EQ (playing (*p, 0, 1).timeData[5], a[0][1][5]);
    EXPECT_TRUE (p->missingMatrixName().isEmpty());
}

// With "Keep the matrix in the session" the state carries the samples: restored on a machine
// without the file, at the same rate, the output is the same to the bit; at another rate the
// kept samples are converted. Off, the state stays small.
TEST (ProcessorMatrix, KeptMatrixRestoresBitIdenticallyWithoutItsFile)
{
    TempFolder tmp;
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), randomMatrix (2, 2, 3000, 8)));
    auto first = processorAt (48000);
    ASSERT_GT (first->loadAndParseAudioFile (tmp.path ("m.wav")), 0);
    const auto small = stateOf (*first);
    EXPECT_LT (small.getSize(), 4000u);
    first->setEmbedMatrix (true);
    EXPECT_GT (first->embeddedMatrixBytes(), 0u);
    const auto state = stateOf (*first);
    EXPECT_GT (state.getSize(), small.getSize() + 2 * 2 * 3000);
    first.reset();
    // The reference: the same restore, from the file.
    const auto reference = render (*restored (small, 48000), 512 * 10);
    ASSERT_GT (std::abs (reference[1][600]), 0.0f);

    ASSERT_TRUE (juce::File (tmp.path ("m.wav")).deleteFile());
    auto p = restored (state, 48000);
    EXPECT_EQ (render (*p, 512 * 10), reference);
    EXPECT_TRUE (p->matrixOrigin().fromSession);
    EXPECT_TRUE (p->matrixNews().startsWith ("Matrix m.wav restored from the session")) << p->matrixNews();
    // Saved again, the state still carries it.
    EXPECT_EQ (stateOf (*p).getSize(), state.getSize());

    auto other = restored (state, hostRate);
    EXPECT_EQ (playing (*other, 0, 0).timeData.length, PM::Resampler::convertedLength (3000, 48000, hostRate));
    EXPECT_TRUE (other->matrixNews().contains ("converted from 48000 Hz to 44100 Hz")) << other->matrixNews();
}

// Damaged kept data: the rest of the state restores, the window and log say what could not, the
// file (when there) is used instead, and never anything decoded from the damage.
TEST (ProcessorMatrix, DamagedKeptMatrixFallsBackToTheFile)
{
    TempFolder tmp;
    const auto a = randomMatrix (2, 2, 2000, 11);
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), a));
    ASSERT_TRUE (writeMultiFile (tmp.path ("wide.wav"), randomMatrix (2, 3, 2000, 12)));
    auto source = processorAt (48000);
    source->setEmbedMatrix (true);
    ASSERT_GT (source->loadAndParseAudioFile (tmp.path ("m.wav")), 0);
    const auto good = stateOf (*source);
    setCount (*source, "INS", 3);
    ASSERT_GT (source->loadAndParseAudioFile (tmp.path ("wide.wav")), 0);
    const auto wide = stateOf (*source);
    source.reset();

    const auto xmlBytes = (size_t) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (good.getData(), 4)) + 9;
    auto withChunk = [&] (const juce::MemoryBlock& from)
    {
        const auto fromXml = (size_t) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (from.getData(), 4)) + 9;
        juce::MemoryBlock m (good.getData(), xmlBytes);
        m.append (juce::addBytesToPointer (from.getData(), fromXml), from.getSize() - fromXml);
        return m;
    };
    juce::MemoryBlock truncated (good.getData(), good.getSize() - 500);
    juce::MemoryBlock flipped (good);
    static_cast<char*> (flipped.getData())[good.getSize() - 300] ^= 0x10;
    const struct { const char* name; juce::MemoryBlock state; const char* why; } cases[] = {
        { "truncated", truncated, "" },
        { "flipped", flipped, "" },
        { "wrong channel count", withChunk (wide), "it has 3 input(s) and 2 output(s), and the session 2 and 2" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto p = restored (c.state, 48000);
        EXPECT_TRUE (logText (*p).contains ("The matrix kept in the session cannot be used: ")) << logText (*p);
        EXPECT_TRUE (logText (*p).contains (c.why));
        EXPECT_EQ (p->properties.inputs(), 2);
        EXPECT_EQ (p->convolver.activeFilter()->filePath(), tmp.path ("m.wav"));
        EXPECT_EQ (playing (*p, 1, 0).timeData[7], a[1][0][7]);
    }
    ASSERT_TRUE (juce::File (tmp.path ("m.wav")).deleteFile());
    auto p = restored (flipped, 48000);
    EXPECT_TRUE (silent (*p));
    EXPECT_EQ (p->missingMatrixName(), "m.wav");
}

// A state saved before files were identified (the path alone) restores as it always did.
TEST (ProcessorMatrix, StateWithAPathOnlyStillRestores)
{
    TempFolder tmp;
    const auto a = randomMatrix (2, 2, 700, 21);
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), a));
    auto first = processorAt (48000);
    ASSERT_GT (first->loadAndParseAudioFile (tmp.path ("m.wav")), 0);
    auto xml = juce::AudioProcessor::getXmlFromBinary (stateOf (*first).getData(), (int) stateOf (*first).getSize());
    first.reset();
    ASSERT_NE (xml, nullptr);
    for (const auto* id : { "MatrixFileName", "MatrixFileSize", "MatrixFileHash", "MatrixFileMode", "ResampleMatrices",
                            "EmbedMatrix", "EmbedMatrixLimitMB" })
        xml->removeAttribute (id);
    juce::MemoryBlock old;
    juce::AudioProcessor::copyXmlToBinary (*xml, old);

    auto p = restored (old, 48000);
    EXPECT_EQ (p->convolver.activeFilter()->filePath(), tmp.path ("m.wav"));
    EXPECT_EQ (playing (*p, 0, 1).timeData[3], a[0][1][3]);
    EXPECT_TRUE (p->properties.resampleMatrices());
    EXPECT_FALSE (p->properties.embedMatrix());
}
