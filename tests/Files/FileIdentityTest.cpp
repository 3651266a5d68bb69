// What identifies a matrix file: the samples decide (not the header bytes), the identity survives
// a trip through the saved state, and a moved file is found again only when its samples match.

#include "DamagedFiles.h"
#include "Files/PMFileIdentity.h"

#include <gtest/gtest.h>

using namespace PM;
using namespace PMTest;

namespace
{
// Values a 24-bit file holds exactly, so every format below reads back the same floats.
Channels matrixChannels()
{
    Channels c (2, std::vector<float> (300));
    for (size_t n = 0; n < 300; ++n)
    {
        c[0][n] = float ((int) (n * 7919 % 4001) - 2000) / 8388608.0f;
        c[1][n] = float ((int) (n * 104729 % 6007) - 3000) / 8388608.0f;
    }
    return c;
}

FileIdentity identityOf (const juce::String& path)
{
    FileIdentity id;
    juce::String problem;
    EXPECT_TRUE (FileIdentity::compute (juce::File (path), id, problem)) << problem;
    return id;
}
} // namespace

TEST (FileIdentity, TheSamplesDecideNotTheHeader)
{
    TempFolder tmp;
    const auto channels = matrixChannels();
    ASSERT_TRUE (writeSoundFile (tmp.path ("m.wav"), channels));
    const auto reference = identityOf (tmp.path ("m.wav"));
    EXPECT_TRUE (reference.isValid());
    EXPECT_EQ (reference.name, "m.wav");
    EXPECT_EQ (reference.size, juce::File (tmp.path ("m.wav")).getSize());

    auto changed = channels;
    changed[1][123] += 1.0f / 8388608.0f;
    Channels interleavedAsMono (1);
    for (size_t n = 0; n < 300; ++n)
        interleavedAsMono[0].insert (interleavedAsMono[0].end(), { channels[0][n], channels[1][n] });
    struct Case
    {
        const char* name;
        Channels samples;
        int rate, format;
        bool same;
    };
    const Case cases[] = {
        { "same.w64", channels, 48000, SF_FORMAT_W64 | SF_FORMAT_FLOAT, true },
        { "same24.wav", channels, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, true },
        { "same.caf", channels, 48000, SF_FORMAT_CAF | SF_FORMAT_FLOAT, true },
        { "oneSample.wav", changed, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, false },
        { "sameFloatsAsMono.wav", interleavedAsMono, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, false },
        { "otherRate.wav", channels, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, false },
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE (writeSoundFile (tmp.path (c.name), c.samples, c.rate, c.format));
        const auto id = identityOf (tmp.path (c.name));
        EXPECT_EQ (id.sameContent (reference), c.same) << c.name;
        EXPECT_NE (id, reference) << c.name << ": another name is another file";
    }

    // A damaged file has no identity: its samples cannot all be read.
    ASSERT_TRUE (writeDamagedFile (tmp.path ("cut.wav"), Damage::cutInsideData));
    FileIdentity id;
    juce::String problem;
    EXPECT_FALSE (FileIdentity::compute (juce::File (tmp.path ("cut.wav")), id, problem));
    EXPECT_TRUE (problem.isNotEmpty());
    EXPECT_FALSE (FileIdentity::compute (juce::File (tmp.path ("missing.wav")), id, problem));
    EXPECT_FALSE (id.isValid());
}

TEST (FileIdentity, TravelsThroughTheSavedStateAndRefusesMalformedAttributes)
{
    FileIdentity id;
    id.name = "room 1 (ä).wav";
    id.size = 5000000000;
    id.hash = juce::String::repeatedString ("0123456789abcdef", 4);

    juce::ValueTree state ("PARAMETERS");
    id.writeTo (state);
    const auto xml = state.createXml()->toString();
    const auto back = juce::ValueTree::fromXml (xml);
    FileIdentity read;
    juce::String problem;
    ASSERT_TRUE (FileIdentity::readFrom (back, read, problem)) << problem;
    EXPECT_EQ (read, id);

    struct Case
    {
        juce::Identifier attribute;
        const char* value;
        const char* says;
    };
    const Case cases[] = {
        { FileIdentity::nameId, "../../m.wav", "not a plain file name" },
        { FileIdentity::nameId, "", "not a plain file name" },
        { FileIdentity::sizeId, "-5", "not a whole number" },
        { FileIdentity::sizeId, "12abc", "not a whole number" },
        { FileIdentity::sizeId, "99999999999999999999999", "not a whole number" },
        { FileIdentity::hashId, "0123", "not 64 hex digits" },
        { FileIdentity::hashId, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg", "not 64 hex digits" },
    };
    for (const auto& c : cases)
    {
        auto tree = state.createCopy();
        tree.setProperty (c.attribute, c.value, nullptr);
        FileIdentity untouched = id;
        problem.clear();
        EXPECT_FALSE (FileIdentity::readFrom (tree, untouched, problem)) << c.value;
        EXPECT_TRUE (problem.contains (c.says)) << problem;
        EXPECT_EQ (untouched, id);
    }
    auto missing = state.createCopy();
    missing.removeProperty (FileIdentity::hashId, nullptr);
    EXPECT_FALSE (FileIdentity::readFrom (missing, read, problem));
    EXPECT_TRUE (problem.contains ("missing")) << problem;
}

TEST (FileIdentity, FindsAMovedFileOnlyWhereNameSizeAndSamplesMatch)
{
    TempFolder tmp;
    const auto channels = matrixChannels();
    ASSERT_TRUE (writeSoundFile (tmp.path ("m.wav"), channels));
    const auto id = identityOf (tmp.path ("m.wav"));

    // Candidates in order: a folder without it, one whose m.wav has another size (and is not
    // even a sound file: it is never hashed), one whose m.wav has the same size but one sample
    // changed, then the moved file, then another copy.
    juce::Array<juce::File> dirs;
    for (const auto* name : { "empty", "otherSize", "otherSamples", "moved", "copy" })
    {
        dirs.add (tmp.dir.getChildFile (name));
        dirs.getLast().createDirectory();
    }
    ASSERT_TRUE (dirs[1].getChildFile ("m.wav").replaceWithText ("not a sound file"));
    auto changed = channels;
    changed[0][10] = 0.25f;
    ASSERT_TRUE (writeSoundFile (dirs[2].getChildFile ("m.wav").getFullPathName(), changed));
    ASSERT_TRUE (juce::File (tmp.path ("m.wav")).copyFileTo (dirs[4].getChildFile ("m.wav")));
    ASSERT_TRUE (juce::File (tmp.path ("m.wav")).moveFileTo (dirs[3].getChildFile ("m.wav")));

    juce::StringArray why;
    EXPECT_EQ (FileIdentity::find (id, dirs, &why), dirs[3].getChildFile ("m.wav"));
    ASSERT_EQ (why.size(), 2) << why.joinIntoString ("\n");
    EXPECT_TRUE (why[0].contains ("bytes, not")) << why[0];
    EXPECT_TRUE (why[1].contains ("same name and size, but other samples")) << why[1];

    // Same name and size, other content, nowhere else: not found, and the reason says why.
    why.clear();
    EXPECT_EQ (FileIdentity::find (id, { dirs[0], dirs[1], dirs[2] }, &why), juce::File());
    EXPECT_TRUE (why.joinIntoString ("\n").contains ("other samples")) << why.joinIntoString ("\n");

    // A different name is not looked for at all.
    auto renamed = id;
    renamed.name = "n.wav";
    why.clear();
    EXPECT_EQ (FileIdentity::find (renamed, dirs, &why), juce::File());
    EXPECT_TRUE (why.isEmpty());
}

// A configuration is identified by its text and a SOFA file by its bytes (libsndfile reads
// neither): rewriting a sound file the configuration reads keeps its identity, editing its text
// does not, and a moved configuration is found by name and content.
TEST (FileIdentity, ConfigurationsAndSofaFilesAreIdentifiedByTheirBytes)
{
    TempFolder tmp;
    ASSERT_TRUE (writeSoundFile (tmp.path ("a.wav"), { randomSignal (50, 1) }));
    const auto conf = tmp.dir.getChildFile ("m.conf");
    conf.replaceWithText ("/convolver/new 1 1 64 50\n/impulse/read 1 1 1 0 0 0 1 a.wav\n");
    tmp.dir.getChildFile ("m.sofa").replaceWithText ("bytes of a SOFA file");

    FileIdentity first, again, sofa;
    juce::String problem;
    ASSERT_TRUE (FileIdentity::compute (conf, first, problem)) << problem;
    ASSERT_TRUE (FileIdentity::compute (tmp.dir.getChildFile ("m.sofa"), sofa, problem)) << problem;
    EXPECT_TRUE (first.isValid() && sofa.isValid());
    EXPECT_NE (first.hash, sofa.hash);
    ASSERT_TRUE (writeSoundFile (tmp.path ("a.wav"), { randomSignal (50, 2) }));
    ASSERT_TRUE (FileIdentity::compute (conf, again, problem)) << problem;
    EXPECT_EQ (again, first);

    const auto moved = tmp.dir.getChildFile ("moved");
    ASSERT_TRUE (moved.createDirectory());
    ASSERT_TRUE (conf.copyFileTo (moved.getChildFile ("m.conf")));
    EXPECT_EQ (FileIdentity::find (first, { moved }), moved.getChildFile ("m.conf"));
    conf.replaceWithText ("/convolver/new 1 1 64 50\n/impulse/read 1 1 0.5 0 0 0 1 a.wav\n");
    ASSERT_TRUE (FileIdentity::compute (conf, again, problem)) << problem;
    EXPECT_NE (again.hash, first.hash);
}
