/*
 * Reads one measurement of a SOFA file (netCDF-4/HDF5) into a MatrixData, with the netCDF library
 * run in a forked child process. In the child, Reader opens the file, checks its convention and
 * the axes of Data.IR, reads the rate, the delays and the positions, then streams the samples one
 * receiver and one stretch at a time. childMain turns these into tagged records through
 * PipeWriter. In the parent, readIsolated parses them with PipeReader: first an info record, then
 * the sample records, then 'D'; an 'E' or 'A' record may stand in for any of them. It allocates
 * the matrix from the info's shape, copies each sample record into its cell at the delayed offset,
 * and turns a child that dies, stalls or sends malformed records into a message.
 * SofaFile::readInfo asks for the info alone, and SofaFile::read also asks for the samples and
 * adds a description, notes and the source.
 */
#include "PMSofaFile.h"

#include "PMSoundFile.h"

#include <fcntl.h>
#include <netcdf.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace PM
{
namespace
{
/** The axes of Data.IR as each convention declares them, by dimension name. */
struct Convention
{
    // The convention's name exactly as the SOFAConventions attribute must spell it; open compares
    // case-sensitively.
    const char* name;
    // One letter per dimension of Data.IR, in file order; inspect requires the dimension names to
    // be exactly these letters.
    const char* axes;
};

// Whether a convention contains 'E' decides if the file has an emitter axis; "MREN" alone changes
// how readSamples indexes its buffer.
constexpr Convention conventions[] = {
    { "SimpleFreeFieldHRIR", "MRN" },
    { "GeneralFIR", "MRN" },
    { "GeneralFIR-E", "MRNE" },
    { "SingleRoomMIMOSRIR", "MRNE" },
    { "MultiSpeakerBRIR", "MREN" },  // deprecated, emitters before samples
};

/** Text attributes longer than this are not what SOFA puts in its attributes. */
constexpr std::size_t maxAttributeLength = 4096;

// Values below 0.0005 print as "0", so -0 and tiny noise do too. Values from 1e9 on, and NaN, go
// through %.6g. Everything else gets three decimals with trailing zeros and the point trimmed:
// 12.500 gives "12.5" and 90.000 gives "90".
juce::String formatNumber (double v)
{
    if (std::abs (v) < 0.0005)
        return "0";
    if (! (std::abs (v) < 1.0e9))
    {
        char text[32] = {};
        std::snprintf (text, sizeof (text), "%.6g", v);
        return text;
    }
    auto s = juce::String (v, 3);
    if (s.containsChar ('.'))
        s = s.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
    return s;
}

/** Text from the file: UTF-8 when it is valid UTF-8, otherwise every byte beyond ASCII becomes
    '?' (JUCE's decoder trusts lead bytes and would read past the end of damaged text). */
juce::String fileText (const char* data, std::size_t length)
{
    // Capped at 1 MiB so that the length fits the int the JUCE calls take.
    const int n = (int) std::min<std::size_t> (length, 1u << 20);
    if (juce::CharPointer_UTF8::isValidString (data, n))
        return juce::String::fromUTF8 (data, n);
    // Fallback for invalid UTF-8: the bytes are kept one for one, with every byte of 0x80 or more
    // replaced.
    std::string ascii (data, (std::size_t) n);
    for (auto& c : ascii)
        if ((unsigned char) c >= 0x80)
            c = '?';
    return juce::String (ascii.c_str());
}

/** Text from the file as a message may quote it: on one line, without control characters, short. */
juce::String printable (const juce::String& text, int maxLength = 40)
{
    // Stops after maxLength characters, so a long text costs no more than the characters kept; a
    // 50-character text with the default gives 40 characters followed by "...".
    juce::String out;
    for (auto p = text.getCharPointer(); ! p.isEmpty() && out.length() < maxLength;)
    {
        const auto c = p.getAndAdvance();
        // Control characters and other unprintable code points below 0xa0 become '?'; everything
        // from 0xa0 on is kept as it is.
        out += juce::CharacterFunctions::isPrintable (c) || c >= 0xa0 ? c : (juce::juce_wchar) '?';
    }
    return text.length() > maxLength ? out + "..." : out;
}

// Dimension names come from the file, so each one is cleaned; at most six are listed, and more are
// shown as "...".
juce::String listAxes (const std::vector<std::string>& names)
{
    juce::StringArray parts;
    for (std::size_t a = 0; a < names.size() && a < 6; ++a)
        parts.add (printable (fileText (names[a].data(), names[a].size())));
    if (names.size() > 6)
        parts.add ("...");
    return "(" + parts.joinIntoString (", ") + ")";
}

// The convention's axis letters, one per item: "MRN" gives "(M, R, N)".
juce::String listAxes (const char* axes)
{
    juce::StringArray parts;
    for (const char* a = axes; *a != 0; ++a)
        parts.add (juce::String::charToString ((juce::juce_wchar) *a));
    return "(" + parts.joinIntoString (", ") + ")";
}

// The types nc_get_vara_double can convert to double; NC_CHAR and NC_STRING are refused wherever
// numbers are read.
bool isNumeric (nc_type t)
{
    switch (t)
    {
        case NC_BYTE: case NC_SHORT: case NC_INT: case NC_FLOAT: case NC_DOUBLE:
        case NC_UBYTE: case NC_USHORT: case NC_UINT: case NC_INT64: case NC_UINT64:
            return true;
        default:
            return false;
    }
}

/** One open SOFA file and what has been learnt about it. */
class Reader
{
public:
    // ncid stays -1 until nc_open succeeds; the destructor closes only a handle that was opened,
    // and deleting the copy operations keeps it closed only once.
    explicit Reader (const juce::File& f) : file (f) {}
    ~Reader()
    {
        if (ncid >= 0)
            nc_close (ncid);
    }
    Reader (const Reader&) = delete;
    Reader& operator= (const Reader&) = delete;

    // Set by fail to "path: reason"; it is valid after any step has returned false.
    juce::String error;
    SofaFile::Info info;

    // Must come first: it sets ncid and convention, which inspect and every read use.
    bool open()
    {
        const auto path = file.getFullPathName();
        struct stat st {};
        if (path.isEmpty() || ::stat (path.toRawUTF8(), &st) != 0)
            return fail ("the file does not exist");
        if (! S_ISREG (st.st_mode))
            return fail ("not a regular file");
        // Files of system interfaces (/proc) say 0 bytes and may never end or block.
        if (st.st_size == 0)
            return fail ("the file is empty");
        // The stat checks come before this call, so a path that is missing, a device or a
        // zero-length system file never reaches the library.
        const int status = nc_open (path.toRawUTF8(), NC_NOWRITE, &ncid);
        if (status != NC_NOERR)
        {
            // Reset so that the destructor does not close a handle that was never opened.
            ncid = -1;
            return fail ("not a netCDF-4/HDF5 file, or a damaged one (" + juce::String (nc_strerror (status)) + ")");
        }
        juce::String name;
        // The global attribute decides the convention; a numeric or over-long attribute counts as
        // missing.
        if (! textAttribute (NC_GLOBAL, "SOFAConventions", name))
            return fail ("not a SOFA file: no SOFAConventions text attribute");
        for (const auto& c : conventions)
            if (name == c.name)
                convention = &c;
        if (convention == nullptr)
        {
            juce::StringArray known;
            for (const auto& c : conventions)
                known.add (c.name);
            // The name is quoted through printable, so a damaged attribute cannot put control
            // characters or a very long text into the message.
            return fail ("SOFA convention \"" + printable (name) + "\" is not one this reader knows ("
                         + known.joinIntoString (", ") + ")");
        }
        info.convention = convention->name;
        return true;
    }

    /** Checks the structure and reads rate, delays and positions of one measurement. */
    bool inspect (int measurement)
    {
        // Needs open to have succeeded, since it reads convention. The order of checks matters:
        // the axes are validated before any length is taken from them.
        if (! findVariable ("Data.IR", ir))
            return false;
        const auto axes = juce::String (convention->axes);
        // Both the count and the names of the dimensions must match: GeneralFIR needs exactly (M,
        // R, N), and a file with (M, N, R) is refused.
        if (ir.dims.size() != (std::size_t) axes.length())
            return fail ("Data.IR has " + juce::String ((int) ir.dims.size()) + " dimension(s) " + listAxes (ir.dims)
                         + "; SOFA " + info.convention + " declares " + listAxes (convention->axes));
        for (int a = 0; a < axes.length(); ++a)
            if (ir.dims[(std::size_t) a] != std::string (1, (char) axes[a]))
                return fail ("Data.IR's dimensions are " + listAxes (ir.dims) + "; SOFA " + info.convention
                             + " declares " + listAxes (convention->axes));
        if (! isNumeric (ir.type))
            return fail ("Data.IR does not hold numbers");
        // A missing axis gives 0 from Variable::length; E is asked for only when the convention
        // has it, otherwise there is one emitter.
        M = ir.length ('M');
        R = ir.length ('R');
        N = ir.length ('N');
        E = axes.containsChar ('E') ? ir.length ('E') : 1;
        // Every size is checked against SofaFile's limits before readSamples sizes any buffer from
        // them.
        if (M == 0)
            return fail ("no measurements (M = 0)");
        if (M > SofaFile::maxMeasurements)
            return fail (juce::String ((juce::int64) M) + " measurements, more than any measured set has");
        if (R == 0 || E == 0)
            return fail ("no " + juce::String (R == 0 ? "receivers (R" : "emitters (E") + " = 0)");
        if (R > (std::size_t) SofaFile::maxChannels || E > (std::size_t) SofaFile::maxChannels)
            return fail (juce::String ((juce::int64) R) + " receivers x " + juce::String ((juce::int64) E)
                         + " emitters; a matrix has at most " + juce::String (SofaFile::maxChannels) + " of each");
        if (N == 0)
            return fail ("the responses have no samples (N = 0)");
        if (N > SofaFile::maxLength)
            return fail ("responses of " + juce::String ((juce::int64) N) + " samples, more than "
                         + juce::String ((juce::int64) SofaFile::maxLength));
        // measurement counts from 1; k is the 0-based index into the M axis, which readDelays,
        // readPosition and readSamples use.
        if (measurement < 1 || (std::size_t) measurement > M)
            return fail ("measurement " + juce::String (measurement) + " is out of range: the file has "
                         + juce::String ((juce::int64) M));
        k = (std::size_t) measurement - 1;
        info.measurement = measurement;
        info.measurements = (int) M;

        // readDelays relies on k, R, E and N, all set above; maxDelay comes from it and is needed
        // for the length below.
        if (! readRate() || ! readDelays())
            return false;
        if (! readPosition ("SourcePosition", info.source) || ! readPosition ("ListenerPosition", info.listener))
            return false;

        // Emitters become the matrix's inputs and receivers its outputs. The length grows by the
        // largest delay so that every shifted cell fits: N = 256 with a largest delay of 10 gives
        // 266.
        info.shape.inputs = (int) E;
        info.shape.outputs = (int) R;
        info.shape.length = N + (std::uint64_t) maxDelay;
        return true;
    }

    /** Receives the samples of one cell from `start`, delays applied; false stops the reading. */
    using Sink = std::function<bool (std::size_t receiver, std::size_t emitter, std::uint64_t start,
                                     const float* samples, std::size_t count)>;

    /** Reads the samples of the inspected measurement, a stretch of every cell at a time. */
    bool readSamples (const Sink& sink)
    {
        // Must follow inspect. With MREN, netCDF returns each emitter's samples contiguously; with
        // the other conventions samples come first and emitters interleave.
        const bool emittersFirst = juce::String (convention->axes) == "MREN";
        // Holds one read to at most 262144 doubles (2 MiB) whatever the emitter count: E = 2 gives
        // stretches of 131072 samples. The max keeps a stretch at least one sample long.
        const std::size_t chunk = std::max<std::size_t> (1, 262144 / E);
        std::vector<double> buffer (std::min (chunk, N) * E);
        std::vector<float> cellChunk (std::min (chunk, N));
        for (std::size_t r = 0; r < R; ++r)
            for (std::size_t n0 = 0; n0 < N; n0 += chunk)
            {
                const std::size_t cn = std::min (chunk, N - n0);
                // Four slots are enough, because inspect has matched the dimensions to at most
                // four axis letters.
                std::size_t start[4] = {}, count[4] = {};
                for (std::size_t a = 0; a < ir.dims.size(); ++a)
                {
                    switch (ir.dims[a][0])
                    {
                        case 'M': start[a] = k; count[a] = 1; break;
                        case 'R': start[a] = r; count[a] = 1; break;
                        case 'N': start[a] = n0; count[a] = cn; break;
                        // After inspect the only letter left is E, so the default takes every
                        // emitter.
                        default: start[a] = 0; count[a] = E; break;
                    }
                }
                // One hyperslab: measurement k, receiver r, samples n0 to n0 + cn and all
                // emitters, converted to double by the library.
                const int status = nc_get_vara_double (ncid, ir.id, start, count, buffer.data());
                if (status != NC_NOERR)
                    return fail ("cannot read Data.IR (" + juce::String (nc_strerror (status)) + ")");
                for (std::size_t e = 0; e < E; ++e)
                {
                    for (std::size_t n = 0; n < cn; ++n)
                    {
                        // For MRNE the buffer is sample-major (n * E + e); for MREN it is
                        // emitter-major (e * cn + n). With MRN, E is 1 and both give n.
                        const double v = buffer[emittersFirst ? e * cn + n : n * E + e];
                        // Written so that NaN fails the test too.
                        if (! (std::abs (v) <= (double) SoundFile::maxSampleMagnitude))
                            return fail ("Data.IR holds "
                                         + juce::String (std::isfinite (v) ? "a sample beyond +/-1e9"
                                                                           : "a sample that is not a finite number (NaN or infinity)")
                                         + " at receiver " + juce::String ((int) r + 1) + ", emitter "
                                         + juce::String ((int) e + 1) + ", sample " + juce::String ((juce::int64) (n0 + n)));
                        // Narrowed to float only after the range check, so the value always fits.
                        cellChunk[n] = (float) v;
                    }
                    // Each cell's stretch starts at its own rounded delay plus n0, so the response
                    // is shifted within the matrix's longer length; a sink that returns false
                    // stops the whole reading.
                    if (! sink (r, e, (std::uint64_t) delays[r * E + e] + n0, cellChunk.data(), cn))
                        return fail ("the reading was stopped");
                }
            }
        return true;
    }

private:
    // dims and lengths are parallel, in the variable's file order.
    struct Variable
    {
        int id = -1;
        nc_type type = 0;
        std::vector<std::string> dims;
        std::vector<std::size_t> lengths;

        // Returns 0 for an axis the variable lacks; inspect treats 0 as an empty axis.
        std::size_t length (char axis) const
        {
            for (std::size_t a = 0; a < dims.size(); ++a)
                if (dims[a] == std::string (1, axis))
                    return lengths[a];
            return 0;
        }
    };

    juce::File file;
    int ncid = -1;
    const Convention* convention = nullptr;
    Variable ir;
    std::size_t M = 0, R = 0, N = 0, E = 0, k = 0;
    // Index r * E + e; filled by readDelays and read by readSamples.
    std::vector<long long> delays;  // receiver-major, R x E
    long long maxDelay = 0;

    // Returns false so that callers can write "return fail (...)" and stop at the first problem.
    bool fail (const juce::String& why)
    {
        error = file.getFullPathName() + ": " + why;
        return false;
    }

    // ndims is bounded before the vector is sized, so a damaged count cannot make it huge.
    bool findVariable (const char* name, Variable& v)
    {
        if (nc_inq_varid (ncid, name, &v.id) != NC_NOERR)
            return fail ("no variable " + juce::String (name));
        int ndims = 0;
        if (nc_inq_var (ncid, v.id, nullptr, &v.type, &ndims, nullptr, nullptr) != NC_NOERR || ndims < 0
            || ndims > NC_MAX_VAR_DIMS)
            return fail ("cannot read the variable " + juce::String (name));
        std::vector<int> ids ((std::size_t) ndims);
        if (ndims > 0 && nc_inq_vardimid (ncid, v.id, ids.data()) != NC_NOERR)
            return fail ("cannot read the dimensions of " + juce::String (name));
        for (int id : ids)
        {
            // NC_MAX_NAME + 1 zeroed bytes, so the name stays terminated.
            char dimName[NC_MAX_NAME + 1] = {};
            std::size_t len = 0;
            if (nc_inq_dim (ncid, id, dimName, &len) != NC_NOERR)
                return fail ("cannot read the dimensions of " + juce::String (name));
            // The singleton dimension I is 1 by definition.
            if (std::strcmp (dimName, "I") == 0 && len != 1)
                return fail ("the dimension I of " + juce::String (name) + " is " + juce::String ((juce::int64) len)
                             + ", not 1");
            // Dimension names are stored raw; they go through fileText only when quoted in a
            // message.
            v.dims.emplace_back (dimName);
            v.lengths.push_back (len);
        }
        return true;
    }

    /** A text attribute (netCDF char array or string), trimmed; false when missing or not text. */
    bool textAttribute (int varid, const char* name, juce::String& out)
    {
        // Both netCDF text forms are accepted; any other type, or a length over
        // maxAttributeLength, counts as missing.
        nc_type type = 0;
        std::size_t len = 0;
        if (nc_inq_att (ncid, varid, name, &type, &len) != NC_NOERR)
            return false;
        if (type == NC_CHAR)
        {
            if (len > maxAttributeLength)
                return false;
            // One byte more than the attribute, zeroed, so the text is terminated; strnlen then
            // cuts it at the first NUL, which drops NUL padding.
            std::vector<char> text (len + 1, 0);
            if (len > 0 && nc_get_att_text (ncid, varid, name, text.data()) != NC_NOERR)
                return false;
            out = fileText (text.data(), ::strnlen (text.data(), len)).trim();
            return true;
        }
        if (type == NC_STRING)
        {
            if (len == 0 || len > maxAttributeLength)
                return false;
            // Only the first string of a string array is used, but all len strings are freed.
            std::vector<char*> strings (len, nullptr);
            if (nc_get_att_string (ncid, varid, name, strings.data()) != NC_NOERR)
                return false;
            out = strings[0] != nullptr ? fileText (strings[0], ::strnlen (strings[0], maxAttributeLength)).trim()
                                        : juce::String();
            nc_free_string (len, strings.data());
            return true;
        }
        return false;
    }

    // SOFA variables per measurement start with M, shared ones with I; readPosition uses this to
    // pick row k or row 0.
    bool firstAxisIsMeasurement (const Variable& v, const char* name)
    {
        if (v.dims.empty() || (v.dims[0] != "I" && v.dims[0] != "M"))
            return fail (juce::String (name) + "'s dimensions are " + listAxes (v.dims) + "; its first must be I or M");
        return true;
    }

    // Accepts (I) or (M). Every value must equal the first, so a file with one rate per
    // measurement is refused. The file is read in blocks of 4096 values so that a huge M costs
    // little memory.
    bool readRate()
    {
        Variable rate;
        if (! findVariable ("Data.SamplingRate", rate))
            return false;
        if (rate.dims.size() != 1 || (rate.dims[0] != "I" && rate.dims[0] != "M"))
            return fail ("Data.SamplingRate's dimensions are " + listAxes (rate.dims) + "; SOFA declares (I) or (M)");
        if (! isNumeric (rate.type))
            return fail ("Data.SamplingRate does not hold numbers");
        juce::String units;
        if (! textAttribute (rate.id, "Units", units))
            return fail ("Data.SamplingRate has no Units");
        if (! units.equalsIgnoreCase ("hertz") && ! units.equalsIgnoreCase ("hz"))
            return fail ("Data.SamplingRate is in \"" + printable (units) + "\", not hertz");

        const std::size_t count = rate.lengths[0];
        double first = 0.0;
        const std::size_t block = 4096;
        std::vector<double> values (std::min (block, count));
        for (std::size_t s = 0; s < count; s += block)
        {
            const std::size_t n = std::min (block, count - s);
            // For a 1-D variable, s and n serve directly as the start and count arrays.
            const int status = nc_get_vara_double (ncid, rate.id, &s, &n, values.data());
            if (status != NC_NOERR)
                return fail ("cannot read Data.SamplingRate (" + juce::String (nc_strerror (status)) + ")");
            if (s == 0)
                first = values[0];
            for (std::size_t j = 0; j < n; ++j)
                if (values[j] != first && ! (std::isnan (values[j]) && std::isnan (first)))
                    return fail ("a sampling rate per measurement (" + formatNumber (first) + " and "
                                 + formatNumber (values[j]) + " Hz); a matrix needs one rate for the whole file");
        }
        if (! (first >= SofaFile::minSampleRate && first <= SofaFile::maxSampleRate))
            return fail ("a sampling rate of " + (std::isfinite (first) ? formatNumber (first) : juce::String ("NaN"))
                         + " Hz, outside " + formatNumber (SofaFile::minSampleRate) + " to "
                         + formatNumber (SofaFile::maxSampleRate) + " Hz");
        info.shape.sampleRate = first;
        return true;
    }

    // A (., R) delay applies to every emitter of a receiver, a (., R, E) delay to one cell; both
    // become per-cell whole-sample delays.
    bool readDelays()
    {
        Variable delay;
        if (! findVariable ("Data.Delay", delay))
            return false;
        const bool withEmitters = juce::String (convention->axes).containsChar ('E');
        // [I R] or [M R]; with emitters also [I R E] or [M R E] (one delay per receiver applies
        // to every emitter).
        const bool shaped = (delay.dims.size() == 2 || (withEmitters && delay.dims.size() == 3))
                            && (delay.dims[0] == "I" || delay.dims[0] == "M") && delay.dims[1] == "R"
                            && (delay.dims.size() == 2 || delay.dims[2] == "E");
        if (! shaped)
            return fail ("Data.Delay's dimensions are " + listAxes (delay.dims) + "; SOFA " + info.convention
                         + " declares " + (withEmitters ? "(I, R, E) or (M, R, E)" : "(I, R) or (M, R)"));
        if (delay.lengths[1] != R || (delay.dims.size() == 3 && delay.lengths[2] != E))
            return fail ("Data.Delay's receivers or emitters do not match Data.IR's");
        if (! isNumeric (delay.type))
            return fail ("Data.Delay does not hold numbers");
        const std::size_t perReceiver = delay.dims.size() == 3 ? E : 1;
        // Row k for a per-measurement delay (M); row 0 for a shared one (I).
        std::size_t start[3] = { delay.dims[0] == "M" ? k : 0, 0, 0 };
        std::size_t count[3] = { 1, R, perReceiver };
        std::vector<double> values (R * perReceiver);
        const int status = nc_get_vara_double (ncid, delay.id, start, count, values.data());
        if (status != NC_NOERR)
            return fail ("cannot read Data.Delay (" + juce::String (nc_strerror (status)) + ")");

        delays.assign (R * E, 0);
        bool fractional = false;
        for (std::size_t r = 0; r < R; ++r)
            for (std::size_t e = 0; e < E; ++e)
            {
                // With one delay per receiver the same value fills every emitter's slot.
                const double d = values[r * perReceiver + (perReceiver == 1 ? 0 : e)];
                // The bound keeps N plus any delay within maxLength, so the shape inspect builds
                // cannot exceed it; the negated form also refuses NaN.
                if (! (d >= 0.0 && d <= (double) (SofaFile::maxLength - N)))
                    return fail ("Data.Delay holds " + (std::isfinite (d) ? formatNumber (d) : juce::String ("NaN or infinity"))
                                 + " for receiver " + juce::String ((int) r + 1) + ", emitter " + juce::String ((int) e + 1)
                                 + "; delays must be 0 or more, and the response at most "
                                 + juce::String ((juce::int64) SofaFile::maxLength) + " samples long");
                // std::round sends halves away from zero, so 2.5 becomes 3 and 2.4 becomes 2; the
                // note is added once however many delays were rounded.
                const double rounded = std::round (d);
                fractional = fractional || rounded != d;
                delays[r * E + e] = (long long) rounded;
                maxDelay = std::max (maxDelay, (long long) rounded);
            }
        if (fractional)
            info.notes.add ("fractional delays rounded to whole samples");
        return true;
    }

    // A missing variable leaves position as it was and is not an error; a variable that is present
    // but has the wrong shape or type is.
    bool readPosition (const char* name, SofaFile::Position& position)
    {
        int id = -1;
        if (nc_inq_varid (ncid, name, &id) != NC_NOERR)
            return true;  // optional
        Variable v;
        if (! findVariable (name, v))
            return false;
        if (v.dims.size() != 2 || ! firstAxisIsMeasurement (v, name) || v.dims[1] != "C" || v.lengths[1] != 3)
            return fail (juce::String (name) + "'s dimensions are " + listAxes (v.dims) + "; SOFA declares (I, C) or (M, C) with C = 3");
        if (! isNumeric (v.type))
            return fail (juce::String (name) + " does not hold numbers");
        std::size_t start[2] = { v.dims[0] == "M" ? k : 0, 0 };
        std::size_t count[2] = { 1, 3 };
        const int status = nc_get_vara_double (ncid, v.id, start, count, position.values);
        if (status != NC_NOERR)
            return fail ("cannot read " + juce::String (name) + " (" + juce::String (nc_strerror (status)) + ")");
        // Type and Units are optional; their results are ignored, and a missing one leaves the
        // text empty.
        textAttribute (v.id, "Type", position.type);
        textAttribute (v.id, "Units", position.units);
        // present is false when any coordinate is not finite; describe then prints nothing, and a
        // note says so.
        position.present = std::isfinite (position.values[0]) && std::isfinite (position.values[1])
                           && std::isfinite (position.values[2]);
        if (! position.present)
            info.notes.add (juce::String (name) + " of measurement " + juce::String (info.measurement)
                            + " is not a finite number");
        return true;
    }
};

/** "degree" -> "°", "metre" -> " m"; other units are written out after a space. */
juce::String unitSuffix (const juce::String& unit)
{
    // Matched case-insensitively by prefix, so "degrees" and "meters" are caught; any other unit
    // is quoted after a space, cut to 20 characters.
    const auto u = unit.trim().toLowerCase();
    if (u.isEmpty())
        return {};
    if (u.startsWith ("deg"))
        return juce::String::fromUTF8 ("\xc2\xb0");
    if (u == "m" || u.startsWith ("metre") || u.startsWith ("meter"))
        return " m";
    return " " + printable (unit.trim(), 20);
}

// --- The library in a child process -------------------------------------------------------------
//
// HDF5 1.10 crashes on some damaged files (it follows corrupt heap addresses) and may loop on
// others. Each reading therefore runs the library in a forked child that streams its findings
// through a pipe: a child that dies or stalls costs a message, never the program. The child
// touches nothing but the library, the pipe and its own memory, and ends with _exit.

/** Records of the pipe: E error text, A out of memory, I info, S samples of a cell, D done. */
class PipeWriter
{
public:
    // Collects records in a 64 KiB buffer so that small fields do not each cost a system call.
    // Fields are written in host byte order, which is safe only because the reader is the same
    // program in the parent.
    explicit PipeWriter (int f) : fd (f) { buffer.reserve (capacity); }

    bool bytes (const void* data, std::size_t n)
    {
        const char* p = static_cast<const char*> (data);
        // A flush comes first whenever the data would overflow the buffer, so bytes leave in the
        // order they were given, even when a large block is sent directly.
        if (buffer.size() + n > capacity && ! flush())
            return false;
        if (n > capacity)
            return send (p, n);
        buffer.insert (buffer.end(), p, p + n);
        return true;
    }
    bool flush()
    {
        const bool ok = send (buffer.data(), buffer.size());
        buffer.clear();
        return ok;
    }
    template <typename T>
    bool value (T v)
    {
        return bytes (&v, sizeof (v));
    }
    // A uint32 byte count followed by the UTF-8 bytes, with no terminator; PipeReader::text
    // expects exactly this.
    bool text (const juce::String& t)
    {
        const auto* utf8 = t.toRawUTF8();
        const auto n = (std::uint32_t) std::strlen (utf8);
        return value (n) && bytes (utf8, n);
    }
    bool position (const SofaFile::Position& p)
    {
        return value ((std::uint8_t) p.present) && bytes (p.values, sizeof (p.values)) && text (p.type) && text (p.units);
    }
    // The field order must match PipeReader::info exactly; a mismatch shows up only as a broken
    // read.
    bool info (const SofaFile::Info& i)
    {
        bool ok = value ('I') && text (i.convention) && value (i.measurement) && value (i.measurements)
                  && value (i.shape.inputs) && value (i.shape.outputs) && value (i.shape.length)
                  && value (i.shape.sampleRate) && position (i.source) && position (i.listener)
                  && value ((std::uint32_t) i.notes.size());
        for (const auto& n : i.notes)
            ok = ok && text (n);
        return ok;
    }

private:
    static constexpr std::size_t capacity = 65536;
    int fd;
    std::vector<char> buffer;

    // Loops over partial writes and retries after EINTR; any other failure, including a parent
    // that has gone, ends the child's sending.
    bool send (const char* p, std::size_t n)
    {
        while (n > 0)
        {
            const ssize_t w = ::write (fd, p, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            p += w;
            n -= (std::size_t) w;
        }
        return true;
    }
};

class PipeReader
{
public:
    /** A child that sends nothing for this long is stuck. */
    static constexpr int stallMilliseconds = 30000;

    // Reads the child's records through a 64 KiB buffer; pos and end mark the unread part.
    explicit PipeReader (int f) : fd (f), buffer (65536) {}
    bool stalled = false;

    // Refills as often as needed, so a field may span two reads from the pipe.
    bool bytes (void* data, std::size_t n)
    {
        char* p = static_cast<char*> (data);
        while (n > 0)
        {
            if (pos == end && ! fill())
                return false;
            const std::size_t take = std::min (n, end - pos);
            std::memcpy (p, buffer.data() + pos, take);
            pos += take;
            p += take;
            n -= take;
        }
        return true;
    }
    template <typename T>
    bool value (T& v)
    {
        return bytes (&v, sizeof (v));
    }
    // Lengths over 1 MiB are refused before anything is allocated, and the text goes through
    // fileText, so bytes that are not UTF-8 become '?'.
    bool text (juce::String& t)
    {
        std::uint32_t n = 0;
        if (! value (n) || n > 1u << 20)
            return false;
        std::vector<char> utf8 (n + 1, 0);
        if (! bytes (utf8.data(), n))
            return false;
        t = fileText (utf8.data(), n);
        return true;
    }
    bool position (SofaFile::Position& p)
    {
        std::uint8_t present = 0;
        if (! value (present) || ! bytes (p.values, sizeof (p.values)) || ! text (p.type) || ! text (p.units))
            return false;
        p.present = present != 0;
        return true;
    }
    // Reads the fields in PipeWriter::info's order; 1000 notes or more count as a broken stream.
    bool info (SofaFile::Info& i)
    {
        std::uint32_t notes = 0;
        if (! (text (i.convention) && value (i.measurement) && value (i.measurements) && value (i.shape.inputs)
               && value (i.shape.outputs) && value (i.shape.length) && value (i.shape.sampleRate)
               && position (i.source) && position (i.listener) && value (notes) && notes < 1000))
            return false;
        for (std::uint32_t k = 0; k < notes; ++k)
        {
            juce::String n;
            if (! text (n))
                return false;
            i.notes.add (n);
        }
        return true;
    }

private:
    int fd;
    std::vector<char> buffer;
    std::size_t pos = 0, end = 0;

    // Waits at most stallMilliseconds for data. A timeout sets stalled; end of file (the child has
    // exited) and errors return false without it.
    bool fill()
    {
        for (;;)
        {
            pollfd pfd { fd, POLLIN, 0 };
            const int ready = ::poll (&pfd, 1, stallMilliseconds);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                stalled = true;
            if (ready <= 0)
                return false;
            const ssize_t r = ::read (fd, buffer.data(), buffer.size());
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            pos = 0;
            end = (std::size_t) r;
            return true;
        }
    }
};

/** What the library may allocate in the child: caches and one stretch of samples. */
constexpr rlim_t childMemoryBudget = rlim_t (1) << 30;

/** This process's virtual memory in bytes (0 when unknown). */
rlim_t virtualMemorySize()
{
    // The first field of statm is the total program size in pages; multiplied by the page size it
    // gives bytes.
    const int fd = ::open ("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[64] = {};
    const ssize_t n = ::read (fd, text, sizeof (text) - 1);
    ::close (fd);
    if (n <= 0)
        return 0;
    return (rlim_t) std::strtoull (text, nullptr, 10) * (rlim_t) ::sysconf (_SC_PAGESIZE);
}

// Runs only in the forked child and never returns. Signals and limits are set before the library
// is first called, so they cover everything it does.
[[noreturn]] void childMain (int fd, const juce::File& file, int measurement, bool withSamples)
{
    // A crash here must end this process quietly: no host crash handler, no core dump.
    for (int sig : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
        ::signal (sig, SIG_DFL);
    const rlimit noCore { 0, 0 };
    ::setrlimit (RLIMIT_CORE, &noCore);
    // A damaged header can make the library allocate and fill gigabytes (a classic netCDF file
    // of 4 kB declaring 33 million attributes took 9 GB and 30 s); the samples go to the parent,
    // so the child needs little memory beyond what it inherited.
    if (const auto inherited = virtualMemorySize(); inherited > 0)
    {
        // The address space is limited to what the child inherited plus childMemoryBudget; when
        // the size is unknown, no limit is set.
        const rlimit budget { inherited + childMemoryBudget, inherited + childMemoryBudget };
        ::setrlimit (RLIMIT_AS, &budget);
    }
    PipeWriter out (fd);
    try
    {
        Reader reader (file);
        if (! reader.open() || ! reader.inspect (measurement))
        {
            // A refusal is sent as 'E' plus the reason with exit status 0, so the parent reports
            // the reason rather than a failure. && skips the rest once a write fails.
            out.value ('E') && out.text (reader.error) && out.flush();
            ::_exit (0);
        }
        // A failed write exits with 1, which the parent reports as an exit status.
        if (! out.info (reader.info))
            ::_exit (1);
        if (withSamples)
        {
            // Each stretch becomes one 'S' record: receiver and emitter as uint32, start and count
            // as uint64, then count floats.
            const bool ok = reader.readSamples ([&out] (std::size_t r, std::size_t e, std::uint64_t start,
                                                        const float* samples, std::size_t count)
            {
                return out.value ('S') && out.value ((std::uint32_t) r) && out.value ((std::uint32_t) e)
                       && out.value (start) && out.value ((std::uint64_t) count)
                       && out.bytes (samples, count * sizeof (float));
            });
            if (! ok)
            {
                out.value ('E') && out.text (reader.error) && out.flush();
                ::_exit (0);
            }
        }
        // The flush is needed: the last records may still sit in the buffer, and _exit would
        // discard them.
        out.value ('D') && out.flush();
    }
    catch (const std::bad_alloc&)
    {
        // Running out of memory under the address-space limit becomes 'A', which the parent
        // rethrows as std::bad_alloc.
        out.value ('A') && out.flush();
    }
    ::_exit (0);
}

/** Kills (unless it finished) and reaps the child; closes the pipe. */
struct Child
{
    // finished marks a child that has sent its final record; end only reaps such a child and kills
    // any other first.
    pid_t pid = -1;
    int fd = -1;
    bool finished = false;
    int status = 0;

    ~Child() { end(); }

    void end()
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
        if (pid <= 0)
            return;
        if (! finished)
            ::kill (pid, SIGKILL);
        // Retried after EINTR; status is left for broken to interpret.
        while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        pid = -1;
    }
};

/** Reads info (and the samples into m, unless it is null) through a child process. */
bool readIsolated (const juce::File& file, int measurement, SofaFile::Info& info, MatrixData* m, juce::String& error)
{
    const auto name = file.getFullPathName();
    int fds[2] = { -1, -1 };
    // O_CLOEXEC keeps these descriptors out of any program the process later executes.
    if (::pipe2 (fds, O_CLOEXEC) != 0)
    {
        error = name + ": cannot start reading (" + juce::String (std::strerror (errno)) + ")";
        return false;
    }
    Child child;
    child.fd = fds[0];
    // The child closes its copy of the read end and continues only in childMain.
    child.pid = ::fork();
    if (child.pid == 0)
    {
        ::close (fds[0]);
        childMain (fds[1], file, measurement, m != nullptr);
    }
    ::close (fds[1]);
    if (child.pid < 0)
    {
        error = name + ": cannot start reading (" + juce::String (std::strerror (errno)) + ")";
        return false;
    }

    PipeReader in (child.fd);
    // Ends and reaps the child first, so that its status is known. The stall is checked first
    // because a killed child would otherwise look like one that died by a signal.
    auto broken = [&]
    {
        const bool stalled = in.stalled;
        child.end();
        if (stalled)
            error = name + ": the netCDF/HDF5 library made no progress reading it for "
                    + juce::String (PipeReader::stallMilliseconds / 1000) + " s; the file is damaged";
        else if (WIFSIGNALED (child.status))
            error = name + ": the file is damaged: the netCDF/HDF5 library failed on it (signal "
                    + juce::String (WTERMSIG (child.status)) + ")";
        else if (WIFEXITED (child.status) && WEXITSTATUS (child.status) != 0)
            error = name + ": the file is damaged: the netCDF/HDF5 library failed on it (exit status "
                    + juce::String (WEXITSTATUS (child.status)) + ")";
        else
            error = name + ": the reading stopped without a result";
        return false;
    };

    // In place of any record the child may send its refusal ('E', with the reason) or say that it
    // ran out of memory ('A'): either ends the read.
    auto endedByChild = [&] (char t) -> bool
    {
        if (t == 'A')
        {
            child.finished = true;
            throw std::bad_alloc();
        }
        juce::String why;
        if (! in.text (why))
            return broken();
        child.finished = true;
        error = why;
        return false;
    };

    // The first record must be the info; 'E' or 'A' may replace it, and anything else is broken.
    char tag = 0;
    if (! in.value (tag))
        return broken();
    if (tag == 'E' || tag == 'A')
        return endedByChild (tag);
    if (tag != 'I' || ! in.info (info))
        return broken();

    if (m != nullptr)
    {
        // The buffer is sized from the child's validated shape before any samples arrive; each 'S'
        // record is then checked against the same shape.
        m->shape = info.shape;
        m->allocate();  // std::bad_alloc goes to the caller; the child is killed on the way
    }
    for (;;)
    {
        if (! in.value (tag))
            return broken();
        if (tag == 'D')
        {
            child.finished = true;
            return true;
        }
        if (tag == 'E' || tag == 'A')
            return endedByChild (tag);
        std::uint32_t r = 0, e = 0;
        std::uint64_t start = 0, count = 0;
        // Only 'S' may come between the info and 'D', and only when samples were asked for. start
        // + count <= length is tested as count > length - start, which cannot overflow.
        if (tag != 'S' || m == nullptr || ! in.value (r) || ! in.value (e) || ! in.value (start) || ! in.value (count)
            || r >= (std::uint32_t) info.shape.outputs || e >= (std::uint32_t) info.shape.inputs
            || start > info.shape.length || count > info.shape.length - start)
            return broken();
        // The floats are read straight into the cell at start, so a delayed response lands at its
        // offset without a copy.
        if (! in.bytes (m->cell ((int) r, (int) e) + start, (std::size_t) count * sizeof (float)))
            return broken();
    }
}
} // namespace

// Units are a comma-separated list, one per coordinate; when there are fewer, the last is reused,
// and when there are none the fallback applies. Cartesian 1, 0, 2.5 with Units "metre" gives "x 1
// m, y 0 m, z 2.5 m"; the type is matched without regard to case.
juce::String SofaFile::Position::describe() const
{
    if (! present)
        return {};
    juce::StringArray parts;
    parts.addTokens (units, ",", "");
    parts.trim();
    auto unit = [&parts] (int j, const char* fallback)
    {
        if (parts.isEmpty())
            return unitSuffix (fallback);
        return unitSuffix (parts[juce::jmin (j, parts.size() - 1)]);
    };
    const auto t = type.trim().toLowerCase();
    if (t == "spherical")
        return "azimuth " + formatNumber (values[0]) + unit (0, "degree") + ", elevation " + formatNumber (values[1])
               + unit (1, "degree") + ", distance " + formatNumber (values[2]) + unit (2, "metre");
    if (t == "cartesian")
        return "x " + formatNumber (values[0]) + unit (0, "metre") + ", y " + formatNumber (values[1]) + unit (1, "metre")
               + ", z " + formatNumber (values[2]) + unit (2, "metre");
    // Other types print the raw numbers, followed by the type and units quoted through printable.
    return formatNumber (values[0]) + ", " + formatNumber (values[1]) + ", " + formatNumber (values[2]) + " ("
           + (type.isEmpty() ? juce::String ("no type") : printable (type))
           + (units.isEmpty() ? juce::String() : ", " + printable (units)) + ")";
}

// Reads into a local Info, so info is changed only on success; no samples are transferred.
bool SofaFile::readInfo (const juce::File& file, Info& info, juce::String& error, int measurement)
{
    Info found;
    if (! readIsolated (file, measurement, found, nullptr, error))
        return false;
    info = found;
    return true;
}

// out and info are written only on success; std::bad_alloc from allocating the matrix or from the
// child's 'A' record passes to the caller.
bool SofaFile::read (const juce::File& file, MatrixData& out, juce::String& error, int measurement, Info* info)
{
    Info found;
    MatrixData m;
    if (! readIsolated (file, measurement, found, &m, error))
        return false;
    m.description = "SOFA " + found.convention + ", measurement " + juce::String (found.measurement) + " of "
                    + juce::String (found.measurements);
    m.notes = found.notes;
    m.sources.add (file.getFullPathName());
    out = std::move (m);
    if (info != nullptr)
        *info = found;
    return true;
}
} // namespace PM
