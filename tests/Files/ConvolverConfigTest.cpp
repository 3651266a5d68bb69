// Convolver configuration files read into the matrix their commands describe (summed reads,
// channel, offset, length, delay and gain, copies, diracs, relative and nested /cd), what is
// cut or ignored noted with its line, and everything else refused with "FILE line N: reason".

#include "Files/PMConvolverConfig.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>

using namespace PM;
using namespace PMTest;

namespace
{
// Builds n samples start, start + step, start + 2·step and so on; ramp (20, -1, -0.5) gives -1,
// -1.5 … -10.5, so each sample is distinct and a shifted or misplaced read shows up in the
// comparison.
std::vector<float> ramp (size_t n, float start, float step = 1.0f)
{
    std::vector<float> v (n);
    for (size_t i = 0; i < n; ++i)
        v[i] = start + step * (float) i;
    return v;
}

// Copies all m.shape.length samples of cell (o, i) so that a whole cell compares against a
// reference with one EXPECT_EQ.
std::vector<float> cellOf (const MatrixData& m, int o, int i)
{
    const float* c = m.cell (o, i);
    return std::vector<float> (c, c + m.shape.length);
}

/** Adds gain x source[from, from + n) into cell at delay: the reference for one read. */
void addInto (std::vector<float>& cell, const std::vector<float>& source, size_t from, size_t n, float gain, size_t delay)
{
    // The bound on delay + j drops whatever falls past the cell's end, as a read cut at maxlen
    // would; delay 39 with n = 1 in a 40-sample cell writes only cell[39]. The caller keeps from +
    // n within source.
    for (size_t j = 0; j < n && delay + j < cell.size(); ++j)
        cell[delay + j] += gain * source[from + j];
}
} // namespace

TEST (ConvolverConfig, EveryCommandGivesTheMatrixItDescribes)
{
    // Sound files sit in conf/irs, conf/irs/deep and a separate folder, so the configuration
    // reaches them by a relative /cd, a nested relative /cd and an absolute /cd.
    TempFolder tmp;
    const auto conf = tmp.dir.getChildFile ("conf");
    const auto irs = conf.getChildFile ("irs");
    const auto deep = irs.getChildFile ("deep");
    const auto elsewhere = tmp.dir.getChildFile ("elsewhere");
    ASSERT_TRUE (deep.createDirectory());
    ASSERT_TRUE (elsewhere.createDirectory());
    // a.wav has two channels: aL is 1..20 and aR is -1, -1.5 … -10.5.
    const auto aL = ramp (20, 1.0f), aR = ramp (20, -1.0f, -0.5f), b = ramp (12, 100.0f), c = ramp (8, 0.5f, 0.25f);
    ASSERT_TRUE (writeSoundFile (irs.getChildFile ("a.wav").getFullPathName(), { aL, aR }));
    ASSERT_TRUE (writeSoundFile (deep.getChildFile ("b.wav").getFullPathName(), { b }));
    ASSERT_TRUE (writeSoundFile (elsewhere.getChildFile ("c.wav").getFullPathName(), { c }));

    const auto file = conf.getChildFile ("matrix.conf");
    file.replaceWithText ("# a matrix of 3 inputs and 2 outputs\n"
                          "\n"
                          "/cd irs                 # relative to the configuration's folder\n"
                          "/convolver/new  3  2  256  40  1.0\n"
                          "/input/name  1  in.L\n"
                          "/output/name 1  out.L  system:playback_1\n"
                          "/impulse/read 1 1 0.5  0  0  0  1  a.wav\n"
                          "/impulse/read 1 1 2    3  4  5  2  a.wav   # adds into the same cell\n"
                          "/cd deep\n"
                          "/impulse/read 2 1 1   10  0  0  1  b.wav\n"
                          "/impulse/dirac 3 2 0.25 7\n"
                          "/impulse/dirac 3 2 -1   7\n"
                          "/impulse/copy 1 2 1 1\n"
                          "/impulse/copy 2 2 1 2   # a copy of a copy\n"
                          "/impulse/read 1 1 1 39 0 0 1 b.wav   # after the copies: they keep the cell as it was\n"
                          "\t/cd " + elsewhere.getFullPathName() + "\n"
                          "/impulse/read 3 1 -1 0 2 3 1 c.wav\n");

    // The read arguments are input, output, gain, delay, offset, length, channel and file, and
    // copy names the target input and output and then the source input and output. For example, "1
    // 1 2 3 4 5 2 a.wav" adds 2 × aR[4..8] at delay 3 into output 1, input 1.
    std::vector<std::vector<float>> want (6, std::vector<float> (40, 0.0f));  // [o * 3 + i]
    addInto (want[0], aL, 0, 20, 0.5f, 0);
    addInto (want[0], aR, 4, 5, 2.0f, 3);
    addInto (want[1], b, 0, 12, 1.0f, 10);
    // The two diracs on input 3, output 2 sum: 0.25 + (-1) = -0.75 at sample 7.
    want[5][7] = 0.25f - 1.0f;
    want[3] = want[0];  // output 2, input 1
    want[4] = want[3];  // output 2, input 2
    // b.wav has 12 frames but only 1 fits at delay 39 in maxlen 40; the other 11 are the ones the
    // note reports.
    addInto (want[0], b, 0, 1, 1.0f, 39);
    addInto (want[2], c, 2, 3, -1.0f, 0);

    MatrixData m;
    juce::String error;
    ASSERT_TRUE (ConvolverConfig::read (file, m, error)) << error;
    EXPECT_EQ (m.shape.inputs, 3);
    EXPECT_EQ (m.shape.outputs, 2);
    EXPECT_EQ (m.shape.length, 40u);
    // The rate comes from the sound files read; a matrix of diracs alone gets 0, as the second
    // test shows.
    EXPECT_EQ (m.shape.sampleRate, 48000.0);
    for (int o = 0; o < 2; ++o)
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_EQ (cellOf (m, o, i), want[(size_t) (o * 3 + i)]) << "output " << o + 1 << ", input " << i + 1;
            // Every cell of this matrix is the target of at least one read, copy or dirac.
            EXPECT_TRUE (m.isGiven (o, i));
        }
    EXPECT_EQ (m.description, "configuration, 5 reads, 2 copies, 2 diracs");
    // The configuration comes first, then each sound file by absolute path, once, in the order
    // first used. b.wav is read twice but listed once.
    EXPECT_EQ (m.sources, juce::StringArray (file.getFullPathName(), irs.getChildFile ("a.wav").getFullPathName(),
                                             deep.getChildFile ("b.wav").getFullPathName(),
                                             elsewhere.getChildFile ("c.wav").getFullPathName()));
    EXPECT_TRUE (m.notes.contains ("/input/name ignored (it does not change the matrix): line 5")) << m.notes.joinIntoString ("|");
    EXPECT_TRUE (m.notes.contains ("/output/name ignored (it does not change the matrix): line 6")) << m.notes.joinIntoString ("|");
    EXPECT_TRUE (m.notes.contains ("line 15: \"b.wav\" cut at maxlen (40): the last 11 samples dropped"))
        << m.notes.joinIntoString ("|");
    // Exactly three notes: comments, blank lines and /cd commands add none.
    EXPECT_EQ (m.notes.size(), 3);

    MatrixData::Shape shape;
    // readShape reports the same shape as a full read.
    ASSERT_TRUE (ConvolverConfig::readShape (file, shape, error)) << error;
    EXPECT_EQ (shape.inputs, 3);
    EXPECT_EQ (shape.outputs, 2);
    EXPECT_EQ (shape.length, 40u);
    EXPECT_EQ (shape.sampleRate, 48000.0);
}

// What a jconvolver would read without complaint but a user should hear of: a length past the
// file's end, a delay past maxlen, a copy of an empty cell. Diracs alone fit any rate.
TEST (ConvolverConfig, NotesWhatItShortensOrFindsEmpty)
{
    TempFolder tmp;
    const auto a = ramp (10, 1.0f);
    ASSERT_TRUE (writeSoundFile (tmp.path ("a.wav"), { a }));
    const auto file = tmp.dir.getChildFile ("n.conf");
    file.replaceWithText ("/convolver/new 2 2 64 16\n"
                          "/impulse/read 1 1 1 0 6 100 1 a.wav\n"
                          "/impulse/read 2 1 1 16 0 0 1 a.wav\n"
                          "/impulse/copy 2 2 2 1\n");
    MatrixData m;
    juce::String error;
    ASSERT_TRUE (ConvolverConfig::read (file, m, error)) << error;
    EXPECT_EQ (m.notes, juce::StringArray ("line 2: \"a.wav\" has 4 frames after offset 6; read those of the 100 asked",
                                             "line 3: delay 16 is at or beyond maxlen (16): nothing of \"a.wav\" is used",
                                             "line 4: copies output 1, input 2, which is empty so far"))
        << m.notes.joinIntoString ("|");
    std::vector<float> want (16, 0.0f);
    // Samples 7, 8, 9 and 10 of a land at positions 0..3.
    addInto (want, a, 6, 4, 1.0f, 0);
    EXPECT_EQ (cellOf (m, 0, 0), want);
    EXPECT_EQ (cellOf (m, 0, 1), std::vector<float> (16, 0.0f));
    EXPECT_EQ (cellOf (m, 1, 1), std::vector<float> (16, 0.0f));

    // Reading into the same m again replaces its shape, samples and sources entirely.
    file.replaceWithText ("/convolver/new 1 1 64 8\n/impulse/dirac 1 1 0.5 2\n");
    ASSERT_TRUE (ConvolverConfig::read (file, m, error)) << error;
    EXPECT_EQ (m.shape.sampleRate, 0.0);
    EXPECT_EQ (cellOf (m, 0, 0), std::vector<float> ({ 0, 0, 0.5f, 0, 0, 0, 0, 0 }));
    EXPECT_EQ (m.sources, juce::StringArray (file.getFullPathName()));
}

TEST (ConvolverConfig, RefusesWithTheLineAndTheReason)
{
    TempFolder tmp;
    auto nan = ramp (16, 0.0f);
    // One NaN at index 5, which only decoding the samples reveals.
    nan[5] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE (writeSoundFile (tmp.path ("a.wav"), { ramp (16, 0.0f, 0.01f), ramp (16, 0.0f, -0.01f) }));
    ASSERT_TRUE (writeSoundFile (tmp.path ("r44.wav"), { ramp (16, 0.0f) }, 44100));
    ASSERT_TRUE (writeSoundFile (tmp.path ("nan.wav"), { nan }));
    ASSERT_TRUE (writeSoundFile (tmp.path ("long.wav"), { ramp (4000, 0.0f, 0.0001f) }));
    juce::MemoryBlock longBytes;
    ASSERT_TRUE (tmp.dir.getChildFile ("long.wav").loadFileAsData (longBytes));
    // The last 1000 bytes of long.wav are dropped, so the header promises more data than the file
    // holds.
    tmp.dir.getChildFile ("cut.wav").replaceWithData (longBytes.getData(), longBytes.getSize() - 1000);
    tmp.dir.getChildFile ("text.wav").replaceWithText ("not a sound");
    tmp.dir.getChildFile ("empty.wav").create();
    tmp.dir.getChildFile ("sub").createDirectory();
    ASSERT_EQ (::mkfifo (tmp.path ("pipe.wav").toRawUTF8(), 0600), 0);  // opening it would wait forever

    // Two inputs, two outputs, partition 64, maxlen 32; the optional fifth argument, density, is
    // left out.
    const std::string head = "/convolver/new 2 2 64 32\n";
    const std::string longLine = head + "# " + std::string (70000, 'x') + "\n/impulse/dirac 1 1 1 0\n";
    std::string manyCommands = head;
    // With the header this makes maxCommands + 1 commands, so the refusal falls on the last line.
    for (int k = 0; k < ConvolverConfig::maxCommands; ++k)
        manyCommands += "/input/name 1 in\n";
    // The NUL sits inside a command line, in the middle of the text file.
    const std::string withNul = head + "/impulse/dirac 1 1 1 0" + std::string (1, '\0') + "\n";

    struct Case
    {
        std::string text;
        int line;  // 0: the file as a whole
        const char* reason;
        // readShape does not decode samples, so for these cases it succeeds where read fails.
        bool shapeToo = true;  // false: only reading the samples finds it
    };
    const Case cases[] = {
        { head + "/impulse/foo 1 1\n", 2, "unknown command \"/impulse/foo\"" },
        { head + "impulse/read 1 1 1 0 0 0 1 a.wav\n", 2, "unknown command" },
        { head + "/impulse/hilbert 1 1 1 0 16\n", 2, "not supported" },
        { head + "/impulse/\x1b[2J 1\n", 2, "unknown command \"/impulse/?[2J\"" },  // no terminal escape reaches a message
        { "/impulse/dirac 1 1 1 0\n" + head, 1, "/impulse/dirac before /convolver/new" },
        { "/output/name 1 out\n" + head, 1, "before /convolver/new" },
        { head + "/impulse/dirac 1 1 1 0\n" + head, 3, "a second /convolver/new (the first is on line 1)" },
        { "/convolver/new 2 2 64\n", 1, "takes 4 or 5 arguments" },
        { "/convolver/new 2 2 64 32 1 7\n", 1, "takes 4 or 5 arguments" },
        { "/convolver/new 65 2 64 32\n", 1, "1 to 64" },
        { "/convolver/new 2 0 64 32\n", 1, "1 to 64" },
        { "/convolver/new 2 2 64 0\n", 1, "maxlen 0 is outside" },
        { "/convolver/new 2 2 64 999999999999\n", 1, "maxlen 999999999999 is outside" },
        { "/convolver/new 64 64 64 33554432\n/impulse/foo\n", 2, "unknown command" },  // before 512 GiB are asked for
        { "/convolver/new 2 2 0 32\n", 1, "partition 0" },
        { "/convolver/new 2 2 64 32 dense\n", 1, "density \"dense\" is not a finite number" },
        { head + "/impulse/dirac 1 1 1\n", 2, "takes 4 arguments" },
        { head + "/impulse/dirac 1 1 1 0 0\n", 2, "takes 4 arguments" },
        { head + "/impulse/copy 1 1 1\n", 2, "takes 4 arguments" },
        { head + "/impulse/read 1 1 1 0 0 0 1\n", 2, "takes 8 arguments" },
        { head + "/impulse/dirac 1 1 x 0\n", 2, "gain \"x\" is not a finite number" },
        { head + "/impulse/dirac 1 1 nan 0\n", 2, "gain \"nan\" is not a finite number" },
        { head + "/impulse/dirac 1 1 1e999 0\n", 2, "not a finite number" },
        { head + "/impulse/dirac 1.5 1 1 0\n", 2, "input \"1.5\" is not a whole number" },
        { head + "/impulse/dirac 1 1 1 +-3\n", 2, "not a whole number" },
        { head + "/impulse/dirac 3 1 1 0\n", 2, "input 3 is outside 1..2" },
        { head + "/impulse/dirac 0 1 1 0\n", 2, "input 0 is outside 1..2" },
        { head + "/impulse/dirac 1 3 1 0\n", 2, "output 3 is outside 1..2" },
        { head + "/impulse/copy 1 1 1 9\n", 2, "output 9 is outside 1..2" },
        { head + "/impulse/dirac 1 1 1 -1\n", 2, "delay -1 is negative" },
        { head + "/impulse/dirac 1 1 1 99999999999999999999\n", 2, "delay \"99999999999999999999\" is out of range" },
        { head + "/impulse/read 1 1 1 0 -2 0 1 a.wav\n", 2, "offset -2 is negative" },
        { head + "/impulse/read 1 1 1 0 0 -5 1 a.wav\n", 2, "length -5 is negative" },
        { head + "/impulse/read 1 1 1 0 0 0 3 a.wav\n", 2, "channel 3 of \"a.wav\", which has 2 channels" },
        { head + "/impulse/read 1 1 1 0 0 0 0 a.wav\n", 2, "channel 0 of \"a.wav\"" },
        { head + "/impulse/read 1 1 1 0 16 0 1 a.wav\n", 2, "offset 16 is at or beyond the end of \"a.wav\" (16 frames)" },
        { head + "/impulse/read 1 1 1 0 0 0 1 missing.wav\n", 2, "cannot open \"missing.wav\": no such file" },
        { head + "/impulse/read 1 1 1 0 0 0 1 sub\n", 2, "cannot open \"sub\": not a regular file" },
        { head + "/impulse/read 1 1 1 0 0 0 1 pipe.wav\n", 2, "cannot open \"pipe.wav\": not a regular file" },
        { head + "/impulse/read 1 1 1 0 0 0 1 text.wav\n", 2, "cannot open \"text.wav\" as a sound file" },
        { head + "/impulse/read 1 1 1 0 0 0 1 /proc/self/status\n", 2, "\"/proc/self/status\": the file is empty" },
        { head + "/impulse/read 1 1 1 0 0 0 1 empty.wav\n", 2, "\"empty.wav\": the file is empty" },
        { head + "/impulse/read 1 1 1 0 0 0 1 a.wav\n/impulse/read 2 1 1 0 0 0 1 r44.wav\n", 3,
          "\"r44.wav\" is at 44100 Hz, \"a.wav\" at 48000 Hz: all files must share one rate" },
        { head + "/impulse/read 1 1 1 0 0 0 1 nan.wav\n", 2, "\"nan.wav\": The file holds a sample that is not a finite number", false },
        { head + "/impulse/read 1 1 1 0 0 0 1 cut.wav\n", 2, "\"cut.wav\": Its header does not match", false },
        { head + "/impulse/read 1 1 1e12 0 0 0 1 a.wav\n", 2, "output 1, input 1 gets a sample beyond +/-1e9 at 1", false },
        { head + "/impulse/dirac 2 2 6e8 1\n/impulse/dirac 2 2 6e8 1\n", 3, "output 2, input 2 gets a sample beyond +/-1e9 at 1", false },
        { head + "/cd nowhere\n", 2, "/cd to \"nowhere\", which is not an existing folder" },
        { head + "/cd a.wav\n", 2, "which is not an existing folder" },
        { head + "/cd\n", 2, "/cd needs a folder" },
        { head + "/cd ~nobody/irs\n", 2, "only ~ and ~/ stand for the home folder" },
        { longLine, 2, "the line is longer than 65536 bytes" },
        { manyCommands, ConvolverConfig::maxCommands + 1, "more than 65536 commands" },
        { withNul, 2, "NUL byte" },
        { head + "/impulse/dirac 1 1 1 0 # \xff\xfe\n", 2, "not UTF-8 text" },
        { "# nothing but a comment\n", 0, "no /convolver/new" },
        { head + "/input/name 1 in\n", 0, "the matrix would be silent" },
        { head + "/impulse/dirac 1 1 1 40\n", 0, "the matrix would be silent" },
    };
    int k = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text.substr (0, 200));
        // Each case writes its own file, so no case can read another's text.
        const auto file = tmp.dir.getChildFile ("case" + juce::String (k++) + ".conf");
        {
            juce::FileOutputStream out (file);
            ASSERT_TRUE (out.openedOk());
            // Emptying the stream before the write leaves exactly the case's bytes. Writing them
            // raw keeps the NUL and the 0xff 0xfe bytes as they are.
            out.setPosition (0);
            out.truncate();
            out.write (c.text.data(), c.text.size());
        }
        const auto prefix = file.getFullPathName() + (c.line > 0 ? " line " + juce::String (c.line) + ": " : juce::String (": "));

        MatrixData m;
        m.description = "untouched";
        juce::String error;
        EXPECT_FALSE (ConvolverConfig::read (file, m, error));
        // Every refusal is one short line with no newline, carriage return or escape byte, and the
        // description check shows a failed read leaves m as it was.
        EXPECT_TRUE (error.startsWith (prefix)) << error.substring (0, 300);
        EXPECT_TRUE (error.contains (c.reason)) << error.substring (0, 300);
        EXPECT_LT (error.length(), 400);
        EXPECT_FALSE (error.containsAnyOf ("\n\r\x1b")) << error;
        EXPECT_EQ (m.description, "untouched");

        MatrixData::Shape shape;
        juce::String shapeError;
        // Where the shape alone shows the fault, readShape must fail with the very same message as
        // read.
        EXPECT_EQ (ConvolverConfig::readShape (file, shape, shapeError), ! c.shapeToo);
        if (c.shapeToo)
        {
            EXPECT_EQ (shapeError, error);
        }
    }

    // The file itself.
    juce::String error;
    MatrixData m;
    // Faults of the file itself (missing, a folder, a FIFO) are refused before anything is parsed,
    // so the pipe is never opened and nothing waits on it.
    EXPECT_FALSE (ConvolverConfig::read (tmp.dir.getChildFile ("none.conf"), m, error));
    EXPECT_EQ (error, tmp.path ("none.conf") + ": the file does not exist");
    EXPECT_FALSE (ConvolverConfig::read (tmp.dir.getChildFile ("sub"), m, error));
    EXPECT_EQ (error, tmp.path ("sub") + ": not a regular file");
    EXPECT_FALSE (ConvolverConfig::read (tmp.dir.getChildFile ("pipe.wav"), m, error));
    EXPECT_EQ (error, tmp.path ("pipe.wav") + ": not a regular file");
}
