/*
 * Tests a sound-file wrapper over libsndfile's modes and format codes: reading, writing, error
 * handling and a checked read that rejects damaged files. A file is opened either by the
 * constructor or by open, and info then holds frames, channels and rate. createSamplesBlock sizes
 * samples to frames times channels, readPCMSamples fills it interleaved, and deinterleave splits
 * it into one row per channel. For writing, info is filled before open, frames is set afterwards,
 * and interleave comes before writePCMSamples. The test files are written by helpers into a
 * temporary folder.
 */
#include "Files/PMSoundFile.h"
#include "DamagedFiles.h"

#include <gtest/gtest.h>

using namespace PM;

TEST (SoundFile, ReadsAndDeinterleavesChannels)
{
    PMTest::TempFolder tmp;
    const auto path = tmp.path ("stereo.wav");
    ASSERT_TRUE (PMTest::writeSoundFile (path, { { 1, 2, 3 }, { -1, -2, -3 } }));

    SoundFile f (path, SFM_READ);
    ASSERT_NE (f.getFP(), nullptr);
    EXPECT_EQ (f.path.getFullPathName(), path);
    // Sizes the interleaved block from the opened info: 3 frames times 2 channels.
    f.createSamplesBlock();
    EXPECT_EQ (f.readPCMSamples(), 3);
    ArrayOfArrays<float> rows;
    rows.create (2, 3);
    f.deinterleave (rows);
    EXPECT_EQ (std::vector<float> (rows.row (0), rows.row (0) + 3), (std::vector<float> { 1, 2, 3 }));
    EXPECT_EQ (std::vector<float> (rows.row (1), rows.row (1) + 3), (std::vector<float> { -1, -2, -3 }));
    const auto lines = f.retrieveSoundFileInfo();
    // The info text has five lines: the format, then (at index 2) the sample count, the rate, and
    // a channel description that reads "stereo" for two channels.
    ASSERT_EQ (lines.size(), 5);
    EXPECT_TRUE (lines[0].containsIgnoreCase ("WAV")) << lines[0];
    EXPECT_EQ (lines[2], "samples: 3");
    EXPECT_EQ (lines[3], "Fs: 48000");
    EXPECT_EQ (lines[4], "stereo");
}

TEST (SoundFile, WritesInterleavedBlockWithTags)
{
    PMTest::TempFolder tmp;
    const auto path = tmp.path ("six.wav");
    {
        SoundFile out;
        out.info.samplerate = 44100;
        out.info.channels = 6;
        out.info.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
        ASSERT_NE (out.open (path, SFM_WRITE), nullptr);
        EXPECT_EQ (out.setTag (SF_STR_SOFTWARE, "pelmarkmt"), 0);
        // frames is set only after open, and before createSamplesBlock, which allocates 100 frames
        // times 6 channels, or 600 floats.
        out.info.frames = 100;
        out.createSamplesBlock();
        EXPECT_EQ (out.samples.length, 600u);
        ArrayOfArrays<float> rows;
        rows.create (6, 100);
        for (int c = 0; c < 6; ++c)
            rows.row ((size_t) c)[10] = float (c + 1);
        // Channel c carries c + 1 at sample 10, so channel 5 lands at interleaved index 10 * 6 + 5
        // = 65, which the read-back below checks.
        out.interleave (rows, 100);
        EXPECT_EQ (out.writePCMSamples (-1), 100);
    }
    SoundFile in (path, SFM_READ);
    ASSERT_NE (in.getFP(), nullptr);
    EXPECT_EQ (in.info.frames, 100);
    EXPECT_TRUE (juce::String (in.getTag (SF_STR_SOFTWARE)).startsWith ("pelmarkmt"));  // the library appends its name
    EXPECT_EQ (in.retrieveSoundFileInfo()[4], "6 channels");
    in.readPCMSamples();
    EXPECT_EQ (in.samples[10 * 6 + 5], 6.0f);
}

TEST (SoundFile, MonoBlockIsTheChannel)
{
    PMTest::TempFolder tmp;
    const auto path = tmp.path ("mono.wav");
    ASSERT_TRUE (PMTest::writeSoundFile (path, { { 0.5f, -0.5f, 0.25f } }));
    SoundFile f (juce::File (path), SFM_READ);
    ASSERT_TRUE (f.isMono());
    EXPECT_TRUE (f.samplerateIs (48000));
    // No createSamplesBlock call precedes this read.
    EXPECT_EQ (f.readPCMSamples(), 3);  // sizes the block itself
    EXPECT_EQ (f.samples[2], 0.25f);
    EXPECT_EQ (f.retrieveSoundFileInfo()[4], "mono");
}

// Files that are not sound files at all, or are cut short, open as null with the library's
// message; nothing is read and nothing crashes.
TEST (SoundFile, BadFilesOpenAsNullWithMessage)
{
    PMTest::TempFolder tmp;
    const auto good = tmp.path ("good.wav");
    ASSERT_TRUE (PMTest::writeSoundFile (good, { PMTest::randomSignal (1000, 3) }));
    juce::MemoryBlock bytes;
    ASSERT_TRUE (juce::File (good).loadFileAsData (bytes));

    tmp.dir.getChildFile ("x.wav").replaceWithText ("this is not audio at all\n");
    // Only the first 20 bytes of a valid file, so the header itself is incomplete.
    tmp.dir.getChildFile ("header.wav").replaceWithData (bytes.getData(), 20);
    tmp.dir.getChildFile ("empty.wav").create();
    tmp.dir.getChildFile ("folder.wav").createDirectory();

    // missing.wav is never created and folder.wav is a directory; each case must fail the same
    // way.
    for (const char* name : { "missing.wav", "x.wav", "header.wav", "empty.wav", "folder.wav" })
    {
        SCOPED_TRACE (name);
        SoundFile f;
        EXPECT_EQ (f.open (tmp.path (name), SFM_READ), nullptr);
        const juce::String text (f.errorText);
        EXPECT_TRUE (text.isNotEmpty());
        // The message must end with a bracketed part after a space.
        EXPECT_TRUE (text.matchesWildcard ("* [*]", false)) << text;
        // After a failed open, reading and writing return 0, and createSamplesBlock leaves the
        // block null.
        EXPECT_EQ (f.readPCMSamples(), 0);
        EXPECT_EQ (f.writePCMSamples (-1), 0);
        f.createSamplesBlock();
        EXPECT_EQ (f.samples.data, nullptr);
    }

    // Cut inside the sample data: the header is whole, so it opens with the frames that exist.
    tmp.dir.getChildFile ("cut.wav").replaceWithData (bytes.getData(), bytes.getSize() - 400);
    SoundFile cut (tmp.path ("cut.wav"), SFM_READ);
    ASSERT_NE (cut.getFP(), nullptr);
    EXPECT_LT (cut.info.frames, 1000);
    EXPECT_EQ (cut.readPCMSamples(), cut.info.frames);
}

TEST (SoundFile, ZeroFramesAllocateNothingAndOpenWithoutPathKeepsFile)
{
    PMTest::TempFolder tmp;
    const auto path = tmp.path ("zero.wav");
    // One channel with no samples gives a file with zero frames.
    ASSERT_TRUE (PMTest::writeSoundFile (path, { {} }));
    SoundFile f (path, SFM_READ);
    ASSERT_NE (f.getFP(), nullptr);
    EXPECT_EQ (f.info.frames, 0);
    f.createSamplesBlock();
    // Zero frames allocate nothing, so the block stays null.
    EXPECT_EQ (f.samples.data, nullptr);
    EXPECT_EQ (f.readPCMSamples(), 0);

    SoundFile g;
    // open without a path must fail rather than use an empty name.
    EXPECT_EQ (g.open (SFM_READ), nullptr);  // no path set
    g.setFilePath (tmp.path ("missing.wav"));
    EXPECT_EQ (g.open (SFM_READ), nullptr);

    SoundFile sized;
    sized.info.frames = 100;
    // The channel argument overrides info.channels: 100 frames times 4 gives 400 floats, all zero.
    sized.createSamplesBlock (4);
    EXPECT_EQ (sized.info.channels, 4);
    EXPECT_EQ (sized.samples.length, 400u);
    EXPECT_EQ (sized.samples[399], 0.0f);
}

TEST (SoundFile, DurationText)
{
    char out[32];
    // 96000 samples at 48000 Hz is 2 s; 3,700,000 at 1000 Hz is 3700 s, or 1 h 1 min 40 s; a rate
    // of 0 must still give zeros.
    SoundFile::calculateSndDuration (out, 48000, 96000);
    EXPECT_STREQ (out, "00:00:02");
    SoundFile::calculateSndDuration (out, 1000, 3700 * 1000);
    EXPECT_STREQ (out, "01:01:40");
    SoundFile::calculateSndDuration (out, 0, 5);
    EXPECT_STREQ (out, "00:00:00");
}

// Files whose header does not match their data, or whose samples are absurd, are refused with
// the reason (the library alone would read them as something else, silently); sound files of
// every sample format pass.
TEST (SoundFile, ReadAllCheckedRefusesDamagedFilesAndNamesTheFault)
{
    using PMTest::Damage;
    PMTest::TempFolder tmp;
    struct Case { Damage damage; const char* says; };
    const Case cases[] = {
        { Damage::cutInsideData, "cut short" },
        { Damage::oneByteShort, "cut short" },
        { Damage::unknownDataSizeThenChunk, "cut short or damaged" },
        { Damage::w64ChunkAfterData, "damaged" },
        { Damage::aiffFramesBeyondData, "damaged" },
        { Damage::channelCountLie, "says 2 channel(s) of 16-bit samples, but frames of 2 bytes" },
        { Damage::hugeSample, "beyond +/-1e9 (3e+38) at frame 500 of channel 1" },
        { Damage::infiniteSample, "not a finite number (NaN or infinity) at frame 500" },
        { Damage::nanSample, "NaN" },
    };
    for (const auto& c : cases)
    {
        // Each damage kind gets its own file, named by its enum value.
        const auto path = tmp.path ("damaged" + juce::String ((int) c.damage));
        ASSERT_TRUE (PMTest::writeDamagedFile (path, c.damage));
        SoundFile f (path, SFM_READ);
        ASSERT_NE (f.getFP(), nullptr) << (int) c.damage;
        juce::String why;
        EXPECT_FALSE (f.readAllChecked (why)) << (int) c.damage;
        // why must contain the expected phrase, which names the fault and, for bad samples, the
        // frame and channel.
        EXPECT_TRUE (why.contains (c.says)) << (int) c.damage << ": " << why;
    }

    {
        const auto path = tmp.path ("byterate.wav");
        // A wrong byte rate in the header is tolerated: the read passes and all 1000 frames
        // remain.
        ASSERT_TRUE (PMTest::writeDamagedFile (path, Damage::wrongByteRate));
        SoundFile f (path, SFM_READ);
        juce::String why;
        EXPECT_TRUE (f.readAllChecked (why)) << why;
        EXPECT_EQ (f.info.frames, 1000);
    }
    const auto signal = PMTest::randomSignal (999, 4, 0.9f);
    // Nine container and sample-format pairs, each holding the same three channels of 999 frames,
    // must all pass the checked read.
    for (const int format : { SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_WAV | SF_FORMAT_PCM_24, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT,
                              SF_FORMAT_W64 | SF_FORMAT_PCM_32, SF_FORMAT_CAF | SF_FORMAT_FLOAT, SF_FORMAT_AIFF | SF_FORMAT_PCM_24,
                              SF_FORMAT_WAV | SF_FORMAT_PCM_U8, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, SF_FORMAT_FLAC | SF_FORMAT_PCM_16 })
    {
        // Naming the path by the format's hex code gives each format its own file.
        const auto path = tmp.path ("sound" + juce::String::toHexString (format));
        ASSERT_TRUE (PMTest::writeSoundFile (path, { signal, signal, signal }, 48000, format));
        SoundFile f (path, SFM_READ);
        juce::String why;
        EXPECT_TRUE (f.readAllChecked (why)) << std::hex << format << ": " << why;
        EXPECT_EQ (f.info.frames, 999);
    }
}
