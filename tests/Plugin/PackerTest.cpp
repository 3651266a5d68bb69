// The packer writes a matrix as one tagged file that the loader reads back into the same cells
// (Multi and One-to-One), at the asked sample format, under the name the extension rule gives;
// the plug-in's playing matrix is what process() packs.

#include "Engine/EngineHarness.h"
#include "Plugin/PMPacker.h"
#include "Plugin/PMProcessor.h"
#include "Tools/ToolRun.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace PM;
using namespace PMTest;

namespace
{
/** A rows x cols matrix of random cells of `length` samples (cell (o, i) seeded apart). */
void fill (SquareArrayOfIrSpectrum& m, int rows, int cols, size_t length)
{
    m.create (rows, cols, 0, 64);
    for (int o = 0; o < rows; ++o)
        for (int i = 0; i < cols; ++i)
        {
            const auto v = randomSignal (length, unsigned (100 + o * 10 + i), 0.9f);
            m.cell (o, i)->set (v.data(), (unsigned long) v.size());
        }
}

std::vector<float> cellData (const SquareArrayOfIrSpectrum& m, int o, int i)
{
    const auto& t = m.cell (o, i)->timeData;
    return std::vector<float> (t.data, t.data + t.length);
}

std::vector<float> slice (const std::vector<float>& v, size_t from, size_t n)
{
    return std::vector<float> (v.begin() + (long) from, v.begin() + (long) (from + n));
}

juce::String tag (const juce::String& path, int id)
{
    SoundFile f (path, SFM_READ);
    return f.getFP() != nullptr ? juce::String (f.getTag (id)) : juce::String();
}
} // namespace

TEST (Packer, MultiRoundTripRestoresEveryCell)
{
    TempFolder tmp;
    SquareArrayOfIrSpectrum m;
    fill (m, 2, 2, 1024);
    juce::String path = tmp.path ("multi"), why;
    ASSERT_TRUE (MatrixWriter::write (m, 2, 2, 1024, 48000, 1, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, path, why)) << why;
    EXPECT_EQ (path, tmp.path ("multi.wav"));

    const auto back = readBack (path);
    EXPECT_EQ (back.info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
    EXPECT_EQ (back.info.samplerate, 48000);
    ASSERT_EQ (back.channels.size(), 2u);
    ASSERT_EQ (back.channels[0].size(), 2048u);
    EXPECT_EQ (slice (back.channels[0], 0, 1024), cellData (m, 0, 0));
    EXPECT_EQ (slice (back.channels[0], 1024, 1024), cellData (m, 0, 1));
    EXPECT_TRUE (tag (path, SF_STR_SOFTWARE).startsWith ("pelmarkmt"));  // the library appends its name
    EXPECT_EQ (tag (path, SF_STR_COMMENT), "PmMulti");

    SquareArrayOfIrSpectrum loaded;
    loaded.create (2, 2, 0, 1024);
    ASSERT_EQ (loaded.loadFromFile (path, true, 2, 2), 1024u);
    for (int o = 0; o < 2; ++o)
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ (cellData (loaded, o, i), cellData (m, o, i)) << o << i;
    EXPECT_EQ (tmp.dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);  // no temporary file left
}

// One-to-One: channel k is cell (k, k), nothing off the diagonal. With unequal counts only the
// cells on both sides are read; outputs without an input of their own are silent, as the engine
// plays them.
TEST (Packer, OneToOneHoldsTheDiagonalOnly)
{
    TempFolder tmp;
    SquareArrayOfIrSpectrum m;
    fill (m, 4, 4, 500);
    juce::String path = tmp.path ("diag.w64"), why;
    ASSERT_TRUE (MatrixWriter::write (m, 4, 4, 500, 44100, 2, SF_FORMAT_W64 | SF_FORMAT_FLOAT, path, why)) << why;
    EXPECT_EQ (path, tmp.path ("diag.w64"));
    auto back = readBack (path);
    ASSERT_EQ (back.channels.size(), 4u);
    ASSERT_EQ (back.info.frames, 500);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ (back.channels[(size_t) k], cellData (m, k, k)) << k;
    SquareArrayOfIrSpectrum loaded;
    loaded.create (4, 4, 0, 1024);
    ASSERT_EQ (loaded.loadFromFile (path, false, 4, 4), 500u);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ (cellData (loaded, k, k), cellData (m, k, k));
    EXPECT_FALSE (loaded.cell (0, 1)->loaded);

    SquareArrayOfIrSpectrum tall, wide;
    fill (tall, 3, 2, 300);
    fill (wide, 2, 3, 300);
    path = tmp.path ("tall.wav");
    ASSERT_TRUE (MatrixWriter::write (tall, 2, 3, 300, 48000, 2, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, path, why)) << why;
    EXPECT_EQ (tag (path, SF_STR_COMMENT), "Pm1To1");  // (W64 holds no text fields)
    back = readBack (path);
    ASSERT_EQ (back.channels.size(), 3u);
    EXPECT_EQ (back.channels[1], cellData (tall, 1, 1));
    EXPECT_EQ (back.channels[2], std::vector<float> (300, 0.0f));
    path = tmp.path ("wide.wav");
    ASSERT_TRUE (MatrixWriter::write (wide, 3, 2, 300, 48000, 2, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, path, why)) << why;
    back = readBack (path);
    ASSERT_EQ (back.channels.size(), 2u);
    EXPECT_EQ (back.channels[1], cellData (wide, 1, 1));
}

// The extension is appended unless the name contains it anywhere; the sample format is the one
// asked for, cells shorter than the length are padded with silence.
TEST (Packer, ExtensionRuleAndSampleFormats)
{
    TempFolder tmp;
    SquareArrayOfIrSpectrum m;
    fill (m, 2, 1, 200);
    m.cell (1, 0)->set (randomSignal (150, 7, 0.9f).data(), 150);
    struct Case { const char* name; int format; const char* written; double tolerance; };
    const Case cases[] = {
        { "plain", SF_FORMAT_CAF | SF_FORMAT_FLOAT, "plain.caf", 0.0 },
        { "LOUD.CAF", SF_FORMAT_CAF | SF_FORMAT_PCM_24, "LOUD.CAF", 1.0 / 8388608 },
        { "old.caf.backup", SF_FORMAT_CAF | SF_FORMAT_PCM_16, "old.caf.backup", 1.0 / 32768 },
        { "pack.wav", SF_FORMAT_W64 | SF_FORMAT_PCM_16, "pack.wav.w64", 1.0 / 32768 },
        { "pack", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, "pack.wav", 1.0 / 8388608 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String path = tmp.path (c.name), why;
        ASSERT_TRUE (MatrixWriter::write (m, 1, 2, 200, 48000, 1, c.format, path, why)) << why;
        EXPECT_EQ (path, tmp.path (c.written));
        const auto back = readBack (path);
        EXPECT_EQ (back.info.format, c.format) << std::hex << back.info.format;
        ASSERT_EQ (back.channels.size(), 2u);
        ASSERT_EQ (back.info.frames, 200);
        for (size_t t = 0; t < 200; ++t)
        {
            ASSERT_NEAR (back.channels[0][t], m.cell (0, 0)->timeData[t], c.tolerance) << t;
            ASSERT_NEAR (back.channels[1][t], t < 150 ? m.cell (1, 0)->timeData[t] : 0.0f, c.tolerance) << t;
        }
    }
    EXPECT_EQ (MatrixWriter::withExtension ("a.Wav", ".wav"), "a.Wav");
    EXPECT_EQ (MatrixWriter::extensionFor (SF_FORMAT_AIFF | SF_FORMAT_FLOAT), "");
}

// Nothing is written, and the reason given, when the destination cannot be written or the
// counts do not fit the matrix; an older file of the name survives a refused pack.
TEST (Packer, RefusedPacksWriteNothing)
{
    TempFolder tmp;
    SquareArrayOfIrSpectrum m;
    fill (m, 2, 2, 100);
    tmp.dir.getChildFile ("kept.wav").replaceWithText ("older");
    struct Case { juce::String path; int inputs, outputs, mode; unsigned long length; const char* says; };
    const Case cases[] = {
        { tmp.path ("missing/dir/m"), 2, 2, 1, 100, "No such file or directory" },
        { tmp.path ("kept.wav"), 3, 2, 1, 100, "cannot pack 2 outputs x 3 inputs" },
        { tmp.path ("kept.wav"), 2, 3, 2, 100, "cannot pack 3 outputs x 2 inputs" },
        { tmp.path ("kept.wav"), 2, 2, 0, 100, "Unknown matrix layout" },
        { tmp.path ("kept.wav"), 2, 2, 1, 0, "no impulse response" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.says);
        juce::String path = c.path, why;
        EXPECT_FALSE (MatrixWriter::write (m, c.inputs, c.outputs, c.length, 48000, c.mode, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT,
                                     path, why));
        EXPECT_TRUE (why.contains (c.says)) << why;
    }
    EXPECT_EQ (tmp.dir.getChildFile ("kept.wav").loadFileAsString(), "older");
    EXPECT_EQ (tmp.dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

// process() packs the plug-in's playing matrix at the processor's rate; a mode other than Multi
// and One-to-One, or an engine without a matrix, writes nothing.
TEST (Packer, ProcessPacksThePlayingMatrix)
{
    TempFolder tmp;
    const char* oldHome = std::getenv ("HOME");
    const std::string home = oldHome != nullptr ? oldHome : "";
    setenv ("HOME", tmp.path ("home").toRawUTF8(), 1);  // the processor's log goes there
    {
        juce::ScopedJuceInitialiser_GUI juce;
        PMAudioProcessor processor;
        PM::Packer packer (processor);
        EXPECT_FALSE (packer.process (juce::File (tmp.path ("empty")), 1, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT));
        EXPECT_TRUE (packer.errorText.contains ("nothing to pack")) << packer.errorText;

        const Matrix a = randomMatrix (2, 2, 700, 9);
        ASSERT_TRUE (writeMultiFile (tmp.path ("a.wav"), a, 44100));
        processor.setRateAndBufferSizeDetails (44100.0, 512);  // as a host does before prepareToPlay
        processor.prepareToPlay (44100.0, 512);
        ASSERT_GT (processor.convolver.setFilterMatrix (tmp.path ("a.wav"), 2, 2), 0);
        ASSERT_TRUE (settle (processor.convolver, 2, 2, 512));

        EXPECT_FALSE (packer.process (juce::File (tmp.path ("mono")), 0, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT));
        EXPECT_FALSE (tmp.dir.getChildFile ("mono.wav").exists());
        ASSERT_TRUE (packer.process (juce::File (tmp.path ("packed")), 1, SF_FORMAT_CAF | SF_FORMAT_FLOAT)) << packer.errorText;
        EXPECT_EQ (packer.extension, ".caf");
        EXPECT_EQ (packer.path, tmp.path ("packed.caf"));
        const auto back = readBack (packer.path);
        EXPECT_EQ (back.info.samplerate, 44100);
        ASSERT_EQ (back.channels.size(), 2u);
        EXPECT_EQ (slice (back.channels[1], 700, 700), a[1][1]);
    }
    setenv ("HOME", home.c_str(), 1);
}
