// SOFA files of every supported convention, written here through the netCDF library, read back
// into the cells they describe (axis orders, delays, the chosen measurement, positions); files
// that break their convention are refused with the file's name and the reason.

#include "Files/PMSofaFile.h"
#include "Files/SofaWriter.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace PM;
using namespace PMTest;

namespace
{
/** A value no two (measurement, receiver, emitter, sample) share, exact in single precision. */
double code (size_t m, size_t r, size_t e, size_t n)
{
    // For example, measurement 2, receiver 1, emitter 2, sample 4 gives 2124. Values stay unique
    // while r, e and n are below 10, and stay small enough to be exact as floats.
    return 1000.0 * (double) m + 100.0 * (double) r + 10.0 * (double) e + (double) n;
}

// The conventions the reader supports, each written and read back by the tests below.
const char* const allConventions[] = { "SimpleFreeFieldHRIR", "GeneralFIR", "GeneralFIR-E", "SingleRoomMIMOSRIR",
                                       "MultiSpeakerBRIR" };

bool hasEmitters (const std::string& convention)
{
    // Conventions whose axes list has four entries carry an emitter axis E. The others are read as
    // a single input.
    return sofaAxes (convention).size() == 4;
}
} // namespace

TEST (SofaFile, EachConventionGivesTheCellsOfTheChosenMeasurement)
{
    TempFolder tmp;
    // Three measurements, 2 receivers and 5 samples. The 3 emitters are used only by conventions
    // that have an E axis.
    const size_t M = 3, R = 2, E = 3, N = 5;
    for (const std::string convention : allConventions)
    {
        SCOPED_TRACE (convention);
        const size_t emitters = hasEmitters (convention) ? E : 1;
        const auto path = tmp.path (juce::String (convention) + ".sofa");
        ASSERT_TRUE (writeNetCdf (path.toStdString(), makeSofa (convention, M, R, E, N, code)));

        SofaFile::Info info;
        juce::String error;
        // The last argument is the measurement, numbered from 1. It does not change
        // info.measurements, which counts all of them.
        ASSERT_TRUE (SofaFile::readInfo (juce::File (path), info, error, 2)) << error;
        EXPECT_EQ (info.convention, juce::String (convention));
        EXPECT_EQ (info.measurements, 3);
        EXPECT_EQ (info.shape.inputs, (int) emitters);
        EXPECT_EQ (info.shape.outputs, (int) R);
        EXPECT_EQ (info.shape.length, N);
        EXPECT_EQ (info.shape.sampleRate, 48000.0);
        // The positions checked here are the ones makeSofa writes for every convention.
        EXPECT_EQ (info.source.describe(), juce::String::fromUTF8 ("azimuth 10\xc2\xb0, elevation -1\xc2\xb0, distance 1.5 m"));
        EXPECT_EQ (info.listener.describe(), "x 0.5 m, y 0 m, z 1.25 m");

        MatrixData m;
        // Measurement 2 is index 1 in code, as the loop below expects.
        ASSERT_TRUE (SofaFile::read (juce::File (path), m, error, 2)) << error;
        EXPECT_EQ (m.shape.inputs, info.shape.inputs);
        EXPECT_EQ (m.shape.outputs, info.shape.outputs);
        EXPECT_EQ (m.shape.length, info.shape.length);
        EXPECT_EQ (m.description, "SOFA " + juce::String (convention) + ", measurement 2 of 3");
        EXPECT_TRUE (m.notes.isEmpty()) << m.notes.joinIntoString ("; ");
        // sources holds just the path of the file read.
        EXPECT_EQ (m.sources, juce::StringArray (path));
        // Receivers become outputs and emitters become inputs, so cell (r, e) is receiver r driven
        // by emitter e.
        for (size_t r = 0; r < R; ++r)
            for (size_t e = 0; e < emitters; ++e)
                for (size_t n = 0; n < N; ++n)
                    ASSERT_EQ (m.cell ((int) r, (int) e)[n], (float) code (1, r, e, n))
                        << "output " << r << " input " << e << " sample " << n;
    }
}

// Delays of every declared shape become whole-sample shifts of their cells; the cells grow by
// the largest delay, and rounding a fractional delay is said.
TEST (SofaFile, DelaysShiftCellsByWholeSamples)
{
    // values lie over dims in row-major order. The M axis has 2 entries, and measurement 2 is
    // read.
    struct Case
    {
        const char* convention;
        std::vector<std::string> dims;
        std::vector<double> values;    // over dims, M = 2
        std::vector<int> expected;     // per (receiver, emitter) of measurement 2
        // Whether the read must add the note about fractional delays being rounded.
        bool rounded;
    };
    // The GeneralFIR row of measurement 2 is {2, 0.4}, giving shifts 2 and 0 with a rounding note.
    // SingleRoomMIMOSRIR gives each receiver's delay {4, 1} to both emitters: {4, 4, 1, 1}. In
    // MultiSpeakerBRIR, 1.5 becomes 2 and 2.5 becomes 3. The I-dimensioned delays apply to every
    // measurement as written.
    const Case cases[] = {
        { "GeneralFIR", { "M", "R" }, { 0, 0, 2, 0.4 }, { 2, 0 }, true },
        { "SimpleFreeFieldHRIR", { "I", "R" }, { 1, 3 }, { 1, 3 }, false },
        { "GeneralFIR-E", { "I", "R", "E" }, { 0, 1, 3, 2 }, { 0, 1, 3, 2 }, false },
        { "SingleRoomMIMOSRIR", { "M", "R" }, { 0, 0, 4, 1 }, { 4, 4, 1, 1 }, false },
        { "MultiSpeakerBRIR", { "M", "R", "E" }, { 9, 9, 9, 9, 1.5, 0, 0, 2.5 }, { 2, 0, 0, 3 }, true },
    };
    TempFolder tmp;
    const size_t M = 2, R = 2, N = 4;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.convention);
        const size_t E = hasEmitters (c.convention) ? 2 : 1;
        // The file is built as usual, and then its Data.Delay is replaced by the case's own shape
        // and values.
        auto f = makeSofa (c.convention, M, R, E, N, code);
        *f.variable ("Data.Delay") = { "Data.Delay", c.dims, c.values, {} };
        const auto path = tmp.path (juce::String (c.convention) + ".sofa");
        ASSERT_TRUE (writeNetCdf (path.toStdString(), f));

        MatrixData m;
        juce::String error;
        ASSERT_TRUE (SofaFile::read (juce::File (path), m, error, 2)) << error;
        const int maxDelay = *std::max_element (c.expected.begin(), c.expected.end());
        // Cells grow by the largest delay, so that every shifted response fits.
        // SingleRoomMIMOSRIR, for example, gives 4 + 4 = 8 samples.
        ASSERT_EQ (m.shape.length, N + (size_t) maxDelay);
        for (size_t r = 0; r < R; ++r)
            for (size_t e = 0; e < E; ++e)
            {
                std::vector<float> want (N + (size_t) maxDelay, 0.0f);
                // expected is indexed receiver-major. The wanted cell has d silent samples, then
                // the response, then silence up to the common length.
                const int d = c.expected[r * E + e];
                for (size_t n = 0; n < N; ++n)
                    want[(size_t) d + n] = (float) code (1, r, e, n);
                const float* got = m.cell ((int) r, (int) e);
                EXPECT_EQ (std::vector<float> (got, got + m.shape.length), want) << "receiver " << r << " emitter " << e;
            }
        // The note appears exactly when some delay of the chosen measurement was not whole.
        EXPECT_EQ (m.notes.contains ("fractional delays rounded to whole samples"), c.rounded);

        SofaFile::Info info;
        ASSERT_TRUE (SofaFile::readInfo (juce::File (path), info, error, 2)) << error;
        // readInfo must predict the grown length, so that a header and the full read agree.
        EXPECT_EQ (info.shape.length, m.shape.length);
    }
}

TEST (SofaFile, OneRateRepeatedPerMeasurementIsOneRate)
{
    TempFolder tmp;
    // Three measurements, 2 receivers, one emitter and 4 samples. The rate is then given once per
    // measurement, all three equal.
    auto f = makeSofa ("GeneralFIR", 3, 2, 1, 4, code);
    *f.variable ("Data.SamplingRate") = { "Data.SamplingRate", { "M" }, { 44100, 44100, 44100 }, { { "Units", "hertz" } } };
    ASSERT_TRUE (writeNetCdf (tmp.path ("f.sofa").toStdString(), f));
    MatrixData m;
    juce::String error;
    // Measurement 3 is index 2 in code.
    ASSERT_TRUE (SofaFile::read (tmp.dir.getChildFile ("f.sofa"), m, error, 3)) << error;
    EXPECT_EQ (m.shape.sampleRate, 44100.0);
    EXPECT_EQ (m.cell (1, 0)[3], (float) code (2, 1, 0, 3));
}

TEST (SofaFile, RefusesFilesThatBreakTheirConventionNamingFileAndReason)
{
    TempFolder tmp;
    using Edit = std::function<void (NcFile&)>;
    // Returns an edit that replaces Data.SamplingRate with the given dimensions and values. An
    // empty units string leaves the Units attribute out altogether.
    auto rate = [] (std::vector<std::string> dims, std::vector<double> values, std::string units) -> Edit
    {
        return [=] (NcFile& f)
        {
            NcVariable v { "Data.SamplingRate", dims, values, {} };
            if (! units.empty())
                v.attributes.push_back ({ "Units", units });
            *f.variable ("Data.SamplingRate") = v;
        };
    };
    // Overwrites one entry of the flat Data.IR values. Sample values are only checked when the
    // samples are read, which is why these cases have infoToo false.
    auto irSample = [] (double value) -> Edit { return [=] (NcFile& f) { f.variable ("Data.IR")->values[7] = value; }; };
    static constexpr double nan = std::numeric_limits<double>::quiet_NaN();

    struct Case
    {
        const char* what;
        const char* convention;
        Edit edit;
        int measurement;
        const char* reason;
        bool infoToo;  // false: only reading the samples finds it
    };
    // Text from the file reaches the message with bytes that are not valid UTF-8, and control
    // characters, each shown as '?'. For example, "A\x1b[2J\nB" appears as "A?[2J?B", so a message
    // cannot carry escapes or line breaks.
    const Case cases[] = {
        { "no SOFAConventions", "GeneralFIR", [] (NcFile& f) { f.removeAttribute ("SOFAConventions"); }, 1, "not a SOFA file", true },
        { "unknown convention", "GeneralFIR", [] (NcFile& f) { f.setAttribute ("SOFAConventions", "GeneralTF"); }, 1, "not one this reader knows", true },
        { "convention not in UTF-8", "GeneralFIR", [] (NcFile& f) { f.setAttribute ("SOFAConventions", "General\xff\xc3"); }, 1, "\"General??\" is not one", true },
        { "convention with control characters", "GeneralFIR", [] (NcFile& f) { f.setAttribute ("SOFAConventions", "A\x1b[2J\nB"); }, 1, "\"A?[2J?B\" is not one", true },
        { "no Data.IR", "GeneralFIR", [] (NcFile& f) { f.remove ("Data.IR"); }, 1, "no variable Data.IR", true },
        { "IR axes of MultiSpeakerBRIR", "GeneralFIR-E", [] (NcFile& f) { f.variable ("Data.IR")->dims = { "M", "R", "E", "N" }; }, 1, "declares (M, R, N, E)", true },
        { "IR axes of GeneralFIR-E", "MultiSpeakerBRIR", [] (NcFile& f) { f.variable ("Data.IR")->dims = { "M", "R", "N", "E" }; }, 1, "declares (M, R, E, N)", true },
        { "4-D IR in a 3-D convention", "SimpleFreeFieldHRIR", [] (NcFile& f) { f.variable ("Data.IR")->dims = { "M", "R", "N", "E" }; }, 1, "4 dimension(s)", true },
        { "IR of text", "GeneralFIR", [] (NcFile& f) { auto* v = f.variable ("Data.IR"); v->type = NC_CHAR; v->values.clear(); }, 1, "does not hold numbers", true },
        { "no rate", "GeneralFIR", [] (NcFile& f) { f.remove ("Data.SamplingRate"); }, 1, "no variable Data.SamplingRate", true },
        { "rate without units", "GeneralFIR", rate ({ "I" }, { 48000 }, ""), 1, "no Units", true },
        { "rate in kilohertz", "GeneralFIR", rate ({ "I" }, { 48 }, "kilohertz"), 1, "not hertz", true },
        { "rate 0", "GeneralFIR", rate ({ "I" }, { 0 }, "hertz"), 1, "a sampling rate of 0 Hz", true },
        { "rate 10 MHz", "GeneralFIR", rate ({ "I" }, { 1e7 }, "hertz"), 1, "outside 1000 to 768000 Hz", true },
        { "rate NaN", "GeneralFIR", rate ({ "I" }, { nan }, "hertz"), 1, "a sampling rate of NaN", true },
        { "rate per measurement", "GeneralFIR-E", rate ({ "M" }, { 48000, 44100, 48000 }, "hertz"), 1, "a sampling rate per measurement", true },
        { "rate over receivers", "GeneralFIR", rate ({ "R" }, { 48000, 48000 }, "hertz"), 1, "Data.SamplingRate's dimensions are (R); SOFA declares (I) or (M)", true },
        { "no delay", "GeneralFIR", [] (NcFile& f) { f.remove ("Data.Delay"); }, 1, "no variable Data.Delay", true },
        { "delay axes swapped", "GeneralFIR", [] (NcFile& f) { f.variable ("Data.Delay")->dims = { "R", "I" }; }, 1, "Data.Delay's dimensions are (R, I)", true },
        { "delay with emitters in a 3-D convention", "GeneralFIR",
          [] (NcFile& f) { *f.variable ("Data.Delay") = { "Data.Delay", { "I", "R", "E" }, { 0, 0 }, {} }; }, 1, "declares (I, R) or (M, R)", true },
        { "negative delay", "GeneralFIR-E", [] (NcFile& f) { f.variable ("Data.Delay")->values[1] = -1; }, 1, "Data.Delay holds -1", true },
        { "NaN delay", "MultiSpeakerBRIR", [] (NcFile& f) { f.variable ("Data.Delay")->values[0] = nan; }, 1, "Data.Delay holds NaN", true },
        { "absurd delay", "GeneralFIR", [] (NcFile& f) { f.variable ("Data.Delay")->values[0] = 1e300; }, 1, "Data.Delay holds 1e+300 for receiver 1", true },
        { "NaN sample", "SingleRoomMIMOSRIR", irSample (nan), 1, "not a finite number", false },
        { "huge sample", "GeneralFIR", irSample (2e9), 1, "beyond +/-1e9", false },
        { "65 receivers", "GeneralFIR", [] (NcFile& f) { f.setDim ("R", 65); f.variable ("Data.IR")->values.clear(); f.variable ("Data.Delay")->values.assign (65, 0.0); }, 1, "at most 64", true },
        { "65 emitters", "GeneralFIR-E", [] (NcFile& f) { f.setDim ("E", 65); f.variable ("Data.IR")->values.clear(); f.variable ("Data.Delay")->values.clear(); }, 1, "at most 64", true },
        { "no measurements", "GeneralFIR", [] (NcFile& f) { f.setDim ("M", 0); for (auto& v : f.variables) v.values.clear(); }, 1, "M = 0", true },
        { "no samples", "GeneralFIR", [] (NcFile& f) { f.setDim ("N", 0); f.variable ("Data.IR")->values.clear(); }, 1, "N = 0", true },
        { "I of 2", "GeneralFIR", [] (NcFile& f) { f.setDim ("I", 2); }, 1, "the dimension I of", true },
        { "position of 2 coordinates", "GeneralFIR",
          [] (NcFile& f) { f.setDim ("C2", 2); *f.variable ("ListenerPosition") = { "ListenerPosition", { "I", "C2" }, { 0, 0 }, {} }; }, 1, "ListenerPosition's dimensions are (I, C2)", true },
        { "measurement past the end", "GeneralFIR", [] (NcFile&) {}, 4, "measurement 4 is out of range: the file has 3", true },
        { "measurement 0", "GeneralFIR", [] (NcFile&) {}, 0, "measurement 0 is out of range", true },
    };
    // Numbers the files so that each case writes its own.
    int k = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Every case starts from 3 measurements, 2 receivers, 2 emitters and 4 samples, then
        // applies its edit.
        auto f = makeSofa (c.convention, 3, 2, 2, 4, code);
        c.edit (f);
        const auto path = tmp.path ("case" + juce::String (k++) + ".sofa");
        ASSERT_TRUE (writeNetCdf (path.toStdString(), f));

        MatrixData m;
        m.description = "untouched";
        juce::String error;
        // A refusal names the path first and leaves the matrix as it was: its description is
        // unchanged and it has no samples.
        EXPECT_FALSE (SofaFile::read (juce::File (path), m, error, c.measurement));
        EXPECT_TRUE (error.startsWith (path + ": ")) << error;
        EXPECT_TRUE (error.contains (c.reason)) << error;
        EXPECT_FALSE (error.containsAnyOf ("\n\r\x1b")) << error;
        EXPECT_EQ (m.description, "untouched");
        EXPECT_TRUE (m.samples.empty());

        SofaFile::Info info;
        juce::String infoError;
        // readInfo fails exactly when infoToo is set, and then it must report the same message as
        // read.
        EXPECT_EQ (SofaFile::readInfo (juce::File (path), info, infoError, c.measurement), ! c.infoToo);
        if (c.infoToo)
        {
            EXPECT_EQ (infoError, error);
        }
    }
}

// What is not a netCDF-4 file at all, or no longer one, is refused without a crash.
TEST (SofaFile, RefusesWhatIsNoReadableFile)
{
    TempFolder tmp;
    // A valid file whose bytes are cut or damaged below to make the unreadable cases.
    const auto valid = tmp.path ("valid.sofa");
    ASSERT_TRUE (writeNetCdf (valid.toStdString(), makeSofa ("GeneralFIR", 3, 2, 1, 64, code)));
    juce::MemoryBlock bytes;
    ASSERT_TRUE (juce::File (valid).loadFileAsData (bytes));

    tmp.dir.getChildFile ("text.sofa").replaceWithText ("SOFAConventions GeneralFIR\n");
    tmp.dir.getChildFile ("empty.sofa").create();
    tmp.dir.getChildFile ("folder.sofa").createDirectory();
    // The first half of a valid file, and then its first 600 bytes.
    juce::MemoryBlock half (bytes.getData(), bytes.getSize() / 2);
    tmp.dir.getChildFile ("half.sofa").replaceWithData (half.getData(), half.getSize());
    juce::MemoryBlock head (bytes.getData(), 600);
    tmp.dir.getChildFile ("head.sofa").replaceWithData (head.getData(), head.getSize());
    juce::MemoryBlock garbage (bytes);
    // Every seventh byte from 512 onward gets (i x 31) truncated to a char. The first 512 bytes
    // stay as written.
    for (size_t i = 512; i < garbage.getSize(); i += 7)
        garbage[i] = (char) (i * 31);
    tmp.dir.getChildFile ("garbage.sofa").replaceWithData (garbage.getData(), garbage.getSize());

    struct Case { const char* name; const char* reason; };
    // An empty reason accepts any message, as long as it starts with the path.
    const Case cases[] = {
        { "missing.sofa", "does not exist" },
        { "folder.sofa", "not a regular file" },
        { "text.sofa", "not a netCDF-4/HDF5 file" },
        { "empty.sofa", "the file is empty" },
        { "half.sofa", "" },
        { "head.sofa", "" },
        { "garbage.sofa", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto path = tmp.path (c.name);
        MatrixData m;
        juce::String error;
        // No measurement is passed, so the reader's default is used.
        EXPECT_FALSE (SofaFile::read (juce::File (path), m, error));
        EXPECT_TRUE (error.startsWith (path + ": ")) << error;
        EXPECT_TRUE (error.contains (c.reason)) << error;
    }
}

// HDF5 follows the sizes in a damaged global heap (where netCDF keeps the dimension lists)
// beyond its buffers: with Debian 12's HDF5, a huge size in most of these objects crashes the
// library. The reading runs it in a child process, so each such file costs a message only.
TEST (SofaFile, SurvivesTheLibraryCrashingOnADamagedHeap)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's handler for the crash waits in the forked child until the reader gives
    // up on it (30 s per file); the release and AddressSanitizer runs cover this.
    GTEST_SKIP() << "crashes in a forked child stall under ThreadSanitizer";
#endif
    TempFolder tmp;
    const auto path = tmp.path ("heap.sofa");
    ASSERT_TRUE (writeNetCdf (path.toStdString(), makeSofa ("GeneralFIR-E", 3, 2, 2, 4, code)));
    juce::MemoryBlock valid;
    ASSERT_TRUE (juce::File (path).loadFileAsData (valid));
    const auto* v = static_cast<const char*> (valid.getData());
    // The signature that begins a global heap collection.
    const auto heap = std::string (v, valid.getSize()).find ("GCOL");
    ASSERT_NE (heap, std::string::npos);

    // Objects from byte 16 of the collection: index (2), count (2), reserved (4), size (8), data.
    std::uint64_t heapSize = 0;
    // The collection's size sits 8 bytes after its signature and is read as a host integer.
    std::memcpy (&heapSize, v + heap + 8, 8);
    int damaged = 0;
    // Walks the heap's objects until the collection or the file ends. An object with index 0 is
    // free space and ends the walk.
    for (size_t p = heap + 16; p + 16 <= heap + heapSize && p + 16 <= valid.getSize();)
    {
        std::uint16_t index = 0;
        std::uint64_t size = 0;
        std::memcpy (&index, v + p, 2);
        std::memcpy (&size, v + p + 8, 8);
        if (index == 0)
            break;
        // Each object is damaged alone, in a fresh copy of the valid bytes, by giving its size
        // field a huge value.
        juce::MemoryBlock bytes (valid);
        const std::uint64_t huge = 0x7ff0000000000008ull;
        bytes.copyFrom (&huge, (int) (p + 8), 8);
        ASSERT_TRUE (juce::File (path).replaceWithData (bytes.getData(), bytes.getSize()));
        ++damaged;
        // Steps over the 16-byte object header and the original size rounded up to a multiple of
        // 8. A size of 13, for example, moves 32 bytes.
        p += 16 + ((size + 7) & ~std::uint64_t (7));

        SCOPED_TRACE (index);
        MatrixData m;
        juce::String error;
        // A read may still succeed. What matters is that the test process survives, and that a
        // failure names the file.
        if (! SofaFile::read (juce::File (path), m, error))
        {
            EXPECT_TRUE (error.startsWith (path + ": ")) << error;
        }
    }
    // More than ten objects must have been damaged, so the walk really found the heap.
    EXPECT_GT (damaged, 10);
}

// A classic netCDF file of a few kB whose attribute count says 33 million made the library
// allocate and fill 9 GB for half a minute. The library's process has a memory budget: it
// fails at once, for want of memory.
TEST (SofaFile, ADamagedCountCannotTakeGigabytes)
{
    TempFolder tmp;
    // One measurement, 3 receivers and 148 samples. Format 0 writes the classic netCDF form.
    auto f = makeSofa ("GeneralFIR", 1, 3, 1, 148, code);
    f.format = 0;
    const auto path = tmp.path ("classic.sofa");
    ASSERT_TRUE (writeNetCdf (path.toStdString(), f));
    juce::MemoryBlock bytes;
    ASSERT_TRUE (juce::File (path).loadFileAsData (bytes));
    // The attribute list of Data.SamplingRate: NC_ATTRIBUTE, 1 attribute, the name "Units".
    const std::string unitsList ("\0\0\0\x0c\0\0\0\x01\0\0\0\x05Units", 17);
    // The count is stored big-endian, just before the name.
    const auto at = std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()).find (unitsList);
    ASSERT_NE (at, std::string::npos);
    // Byte 4 is the count's highest byte, so 1 becomes 0x02000001 (33554433) attributes.
    static_cast<char*> (bytes.getData())[at + 4] = 0x02;  // 0x02000001 attributes
    ASSERT_TRUE (juce::File (path).replaceWithData (bytes.getData(), bytes.getSize()));

    SofaFile::Info info;
    juce::String error;
    // Only the header is read, and it must fail.
    EXPECT_FALSE (SofaFile::readInfo (juce::File (path), info, error));
    EXPECT_TRUE (error.startsWith (path + ": ")) << error;
    // The library reports the failed allocation, or (under a sanitizer, which ends the process
    // on it) its process ends; unbounded, it ended with "Invalid argument" after the 9 GB.
    EXPECT_TRUE (error.contains ("Memory allocation") || error.contains ("the netCDF/HDF5 library failed on it")) << error;
}

// Attribute text is bytes from the file: damaged UTF-8 must not lead a decoder past its end.
TEST (SofaFile, AttributesThatAreNotUtf8AreReadSafely)
{
    TempFolder tmp;
    auto f = makeSofa ("GeneralFIR", 1, 2, 1, 4, code);
    // The Units text starts with a lone lead byte and ends with a cut-off multibyte sequence.
    f.variable ("SourcePosition")->attributes = { { "Type", "spherical" }, { "Units", "\xc3" "degree, degree, metre\xe2\x82" } };
    const auto path = tmp.path ("units.sofa");
    ASSERT_TRUE (writeNetCdf (path.toStdString(), f));
    SofaFile::Info info;
    juce::String error;
    ASSERT_TRUE (SofaFile::readInfo (juce::File (path), info, error)) << error;
    // The damaged azimuth unit is shown as written, with '?' for the bad byte. Elevation and
    // distance still read as degrees and metres.
    EXPECT_EQ (info.source.describe(), juce::String::fromUTF8 ("azimuth 0 ?degree, elevation 0\xc2\xb0, distance 1.5 m"));
}

TEST (SofaFile, PositionsReadAsTheirTypeAndUnitsSay)
{
    // The three coordinates, the Type and Units attributes, and the text that describe must
    // produce.
    struct Case { double values[3]; const char* type; const char* units; const char* text; };
    // Spherical positions with no units read as degrees and metres. Cartesian accepts "metre" once
    // or "meter" for each axis. Any other type prints the raw values followed by the type.
    const Case cases[] = {
        { { 30, 0, 1.5 }, "spherical", "degree, degree, metre", "azimuth 30\xc2\xb0, elevation 0\xc2\xb0, distance 1.5 m" },
        { { -90, 12.5, 2 }, "spherical", "", "azimuth -90\xc2\xb0, elevation 12.5\xc2\xb0, distance 2 m" },
        { { 1, -2, 0.25 }, "cartesian", "metre", "x 1 m, y -2 m, z 0.25 m" },
        { { 1, 2, 3 }, "cartesian", "meter, meter, meter", "x 1 m, y 2 m, z 3 m" },
        { { 1, 2, 3 }, "spherical harmonics", "", "1, 2, 3 (spherical harmonics)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        // A Position filled directly with no file involved, so that only describe is under test.
        SofaFile::Position p;
        p.present = true;
        std::copy (c.values, c.values + 3, p.values);
        p.type = c.type;
        p.units = c.units;
        EXPECT_EQ (p.describe(), juce::String::fromUTF8 (c.text));
    }
}
