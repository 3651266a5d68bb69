/*
 * Parses a line-based text configuration that declares a matrix of inputs by outputs and fills its
 * cells from sound files, diracs and copies of other cells. A Parser reads the file through a
 * LineReader, splits each line into tokens and dispatches each command. It stops at the first bad
 * line with an error that names the file and line, and collects notes for things it accepts but
 * adjusts. ConvolverConfig::read runs it twice: first without samples to check the whole file and
 * learn the shape, then with samples to allocate and fill the matrix.
 */
#include "PMConvolverConfig.h"

#include "PMSoundFile.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace PM
{
namespace
{
/** A token as a message quotes it: short, and without control characters (a terminal would
    obey them). */
juce::String quote (const juce::String& token)
{
    // At most 40 characters are copied. Anything not printable below 0xa0 becomes '?', and
    // characters from 0xa0 up are kept as they are.
    juce::String out;
    for (auto p = token.getCharPointer(); ! p.isEmpty() && out.length() < 40;)
    {
        const auto c = p.getAndAdvance();
        out += juce::CharacterFunctions::isPrintable (c) || c >= 0xa0 ? c : (juce::juce_wchar) '?';
    }
    // The closing quote gains "..." only when the token was cut, so a token of exactly 40
    // characters is shown whole.
    return "\"" + out + (token.length() > 40 ? "...\"" : "\"");
}

juce::String plural (int n, const char* word)
{
    // Example: plural (1, "read") gives "1 read", plural (3, "read") gives "3 reads".
    return juce::String (n) + " " + word + (n == 1 ? "" : "s");
}

/** Reads lines of at most maxLineLength bytes; a longer line is reported, never held whole. */
class LineReader
{
public:
    explicit LineReader (juce::InputStream& s) : in (s), buffer (65536) {}

    enum class Result { line, end, tooLong };

    // Returns the line without its newline. A last line with no trailing newline still comes back
    // as a line; `consumed` tells that case apart from the plain end of input, which returns end
    // with the line empty.
    Result next (std::string& line)
    {
        line.clear();
        bool consumed = false;
        for (;;)
        {
            if (pos == end)
            {
                // Once the stream has returned nothing, it is not read again, so every later call
                // returns end at once.
                const int n = atEnd ? 0 : in.read (buffer.data(), (int) buffer.size());
                if (n <= 0)
                {
                    atEnd = true;
                    return consumed ? Result::line : Result::end;
                }
                pos = 0;
                end = (std::size_t) n;
            }
            consumed = true;
            const char* start = buffer.data() + pos;
            const auto* newline = static_cast<const char*> (std::memchr (start, '\n', end - pos));
            const std::size_t take = newline != nullptr ? (std::size_t) (newline - start) : end - pos;
            // Checked before appending, so the held line never exceeds maxLineLength; a line of
            // exactly that length is accepted. On tooLong the rest of the line stays unread.
            if (line.size() + take > (std::size_t) ConvolverConfig::maxLineLength)
                return Result::tooLong;
            line.append (start, take);
            pos += take;
            if (newline != nullptr)
            {
                // Steps over the newline itself so the next call starts on the following line.
                ++pos;
                return Result::line;
            }
        }
    }

private:
    juce::InputStream& in;
    std::vector<char> buffer;
    std::size_t pos = 0, end = 0;
    bool atEnd = false;
};

struct Token
{
    juce::String text;
    // restOfLine uses this index to take everything after the token, spaces included.
    int end = 0;  // character index just past the token
};

/** Whitespace-separated tokens; a '#' at the start of a token starts a comment. */
std::vector<Token> tokenise (const juce::String& line)
{
    std::vector<Token> tokens;
    const int n = line.length();
    int i = 0;
    while (i < n)
    {
        while (i < n && juce::CharacterFunctions::isWhitespace (line[i]))
            ++i;
        // A '#' counts only at the start of a token: "a#b" is one token, while "a #b" ends the
        // tokens after "a".
        if (i >= n || line[i] == '#')
            break;
        const int start = i;
        while (i < n && ! juce::CharacterFunctions::isWhitespace (line[i]))
            ++i;
        // substring (start, i) excludes index i, so `end` is the first whitespace character after
        // the token, or the line's length.
        tokens.push_back ({ line.substring (start, i), i });
    }
    return tokens;
}

/** The rest of the line after token `after`, up to a comment, trimmed: a file or folder name. */
juce::String restOfLine (const juce::String& line, const Token& after)
{
    auto rest = line.substring (after.end);
    // A '#' inside a name such as "take#2.wav" stays part of the name; only a '#' at the start of
    // the rest or after whitespace starts a comment.
    for (int i = 0; i < rest.length(); ++i)
        if (rest[i] == '#' && (i == 0 || juce::CharacterFunctions::isWhitespace (rest[i - 1])))
        {
            rest = rest.substring (0, i);
            break;
        }
    return rest.trim();
}

/** Empty when f is a regular file with data, otherwise why it cannot be read. Devices and pipes
    may block forever, and files of system interfaces (/proc) say 0 bytes and may never end. */
juce::String whyUnreadable (const juce::File& f)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes.
    if (::stat (f.getFullPathName().toRawUTF8(), &st) != 0)
        return "no such file";
    if (! S_ISREG (st.st_mode))
        return "not a regular file";
    if (st.st_size == 0)
        return "the file is empty";
    return {};
}

bool isFolder (const juce::File& f)
{
    struct stat st {};
    return ::stat (f.getFullPathName().toRawUTF8(), &st) == 0 && S_ISDIR (st.st_mode);
}

class Parser
{
public:
    Parser (const juce::File& f, bool samples) : file (f), withSamples (samples), folder (f.getParentDirectory()) {}

    juce::String error;
    MatrixData m;

    bool run()
    {
        const auto path = file.getFullPathName();
        struct stat st {};
        // The same checks as whyUnreadable, plus a size limit, run before the stream is opened, so
        // a device, a pipe or a huge file is refused without being read.
        if (path.isEmpty() || ::stat (path.toRawUTF8(), &st) != 0)
            return failFile ("the file does not exist");
        if (! S_ISREG (st.st_mode))
            return failFile ("not a regular file");
        if (st.st_size == 0)
            return failFile ("the file is empty");
        if ((std::int64_t) st.st_size > ConvolverConfig::maxFileSize)
            return failFile ("the file is " + juce::String ((juce::int64) st.st_size)
                             + " bytes long, far more than a configuration needs");
        juce::FileInputStream stream (file);
        if (! stream.openedOk())
            return failFile ("cannot open the file (" + stream.getStatus().getErrorMessage() + ")");
        // The configuration itself is the first entry of the sources; every sound file read is
        // added after it, once each.
        m.sources.add (path);

        LineReader lines (stream);
        std::string raw;
        for (;;)
        {
            const auto result = lines.next (raw);
            if (result == LineReader::Result::end)
                break;
            // Counted before the tooLong check so that error names the line that is too long;
            // blank lines are counted too, so numbers match the file.
            ++lineNumber;
            if (result == LineReader::Result::tooLong)
                return fail ("the line is longer than " + juce::String (ConvolverConfig::maxLineLength) + " bytes");
            // Strips a CR left by CRLF line ends before the NUL and UTF-8 checks.
            if (! raw.empty() && raw.back() == '\r')
                raw.pop_back();
            if (raw.find ('\0') != std::string::npos)
                return fail ("the line holds a NUL byte: this is not a text file");
            if (! juce::CharPointer_UTF8::isValidString (raw.data(), (int) raw.size()))
                return fail ("the line is not UTF-8 text");
            const auto line = juce::String::fromUTF8 (raw.data(), (int) raw.size());
            const auto tokens = tokenise (line);
            // Lines that hold only whitespace or a comment are neither commands nor counted
            // against maxCommands.
            if (tokens.empty())
                continue;
            if (++commands > ConvolverConfig::maxCommands)
                return fail ("more than " + juce::String (ConvolverConfig::maxCommands) + " commands");
            if (! command (line, tokens))
                return false;
        }

        // Both checks run only after the whole file parsed without error, so these messages name
        // the file and no line.
        if (declaredOn == 0)
            return failFile ("no /convolver/new: the file declares no matrix");
        if (! anyCellWritten())
            return failFile ("no command puts anything into a cell: the matrix would be silent");
        finish();
        return true;
    }

private:
    juce::File file;
    bool withSamples;
    juce::File folder;
    int lineNumber = 0, commands = 0, declaredOn = 0;
    int reads = 0, copies = 0, diracs = 0;
    std::vector<bool> written;
    juce::String rateSource;
    juce::StringArray ignoredCommands;
    std::vector<juce::Array<int>> ignoredLines;
    std::unique_ptr<SoundFile> sound;  // the last sound file opened: reads of one file come in runs
    bool soundRead = false;

    bool fail (const juce::String& why)
    {
        error = file.getFullPathName() + " line " + juce::String (lineNumber) + ": " + why;
        return false;
    }

    bool failFile (const juce::String& why)
    {
        error = file.getFullPathName() + ": " + why;
        return false;
    }

    bool command (const juce::String& line, const std::vector<Token>& tokens)
    {
        const auto& name = tokens[0].text;
        const int args = (int) tokens.size() - 1;
        if (name == "/cd")
            return changeFolder (line, tokens);
        if (name == "/convolver/new")
            return declare (tokens, args);
        // /cd and /convolver/new are accepted before any declaration; every other known command
        // needs one. An unknown name is reported as unknown even before /convolver/new.
        const bool known = name == "/impulse/read" || name == "/impulse/dirac" || name == "/impulse/copy"
                           || name == "/input/name" || name == "/output/name";
        if (name == "/impulse/hilbert")
            return fail ("/impulse/hilbert (a synthesised Hilbert transformer) is not supported");
        if (! known)
            return fail ("unknown command " + quote (name));
        if (declaredOn == 0)
            return fail (name + " before /convolver/new");
        if (name == "/impulse/read")
            return readImpulse (line, tokens, args);
        if (name == "/impulse/dirac")
            return dirac (tokens, args);
        if (name == "/impulse/copy")
            return copy (tokens, args);
        // /input/name and /output/name come here: only their line numbers are kept for a note.
        ignore (name);
        return true;
    }

    // --- arguments ---------------------------------------------------------------------------

    /** Reads the whole token as a number, a leading '+' allowed as the JACK convolvers allow it:
        std::errc() when it is one, result_out_of_range, or invalid_argument for anything else. */
    template <typename T>
    static std::errc parse (const Token& t, T& v)
    {
        const auto s = t.text.toStdString();
        const char* b = s.data();
        const char* e = b + s.size();
        // A single leading '+' is skipped unless a '-' follows, so "+5" reads as 5. "+-5" keeps
        // its '+', and std::from_chars, which takes no '+', rejects it. A lone "+" leaves nothing
        // to parse and is invalid.
        if (b != e && *b == '+' && (e - b < 2 || b[1] != '-'))
            ++b;
        const auto [p, ec] = std::from_chars (b, e, v);
        // The whole token must be consumed: "12abc" parses 12 but is invalid_argument because
        // characters remain.
        return ec != std::errc() ? ec : p != e ? std::errc::invalid_argument : std::errc();
    }

    bool integer (const Token& t, const char* what, std::int64_t& v)
    {
        const auto ec = parse (t, v);
        // Values beyond plus or minus 2^53 are rejected just like values from_chars cannot hold:
        // 9007199254740993 is out of range, 9007199254740992 is not.
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && (v > (std::int64_t) 1 << 53 || v < -((std::int64_t) 1 << 53))))
            return fail (juce::String (what) + " " + quote (t.text) + " is out of range");
        if (ec != std::errc())
            return fail (juce::String (what) + " " + quote (t.text) + " is not a whole number");
        return true;
    }

    bool number (const Token& t, const char* what, double& v)
    {
        // from_chars accepts "inf" and "nan" for doubles; isfinite turns those into the same error
        // as a token that is not a number.
        if (parse (t, v) != std::errc() || ! std::isfinite (v))
            return fail (juce::String (what) + " " + quote (t.text) + " is not a finite number");
        return true;
    }

    bool nonNegative (const Token& t, const char* what, std::int64_t& v)
    {
        if (! integer (t, what, v))
            return false;
        if (v < 0)
            return fail (juce::String (what) + " " + juce::String ((juce::int64) v) + " is negative");
        return true;
    }

    /** in/out pair counted from 1 inside the declared matrix. */
    bool cellIndex (const Token& inToken, const Token& outToken, int& in, int& out)
    {
        std::int64_t i = 0, o = 0;
        if (! integer (inToken, "input", i) || ! integer (outToken, "output", o))
            return false;
        // Range checks run on the 64-bit values before the casts, so the casts to int never
        // overflow.
        if (i < 1 || i > m.shape.inputs)
            return fail ("input " + juce::String ((juce::int64) i) + " is outside 1.." + juce::String (m.shape.inputs));
        if (o < 1 || o > m.shape.outputs)
            return fail ("output " + juce::String ((juce::int64) o) + " is outside 1.." + juce::String (m.shape.outputs));
        in = (int) i - 1;
        // Example: in a 4 x 4 matrix, tokens "2" and "3" give in = 1 and out = 2.
        out = (int) o - 1;
        return true;
    }

    bool argumentCount (const juce::String& name, int args, int wanted, const char* form)
    {
        if (args != wanted)
            return fail (name + " takes " + juce::String (wanted) + " arguments (" + form + "), not " + juce::String (args));
        return true;
    }

    /** "~" and "~/..." are the home folder, as a shell reads them; relative names start at folder. */
    bool resolve (const juce::String& name, juce::File& result)
    {
        // "~" alone becomes the home folder itself, because substring (2) of a one-character
        // string is empty; "~/ir/a.wav" becomes ir/a.wav under the home folder.
        if (name == "~" || name.startsWith ("~/"))
            result = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (name.substring (2));
        else if (name.startsWith ("~"))
            return fail (quote (name) + ": only ~ and ~/ stand for the home folder here; give the path in full");
        else if (juce::File::isAbsolutePath (name))
            result = juce::File (name);
        else
            result = folder.getChildFile (name);
        return true;
    }

    // --- commands ----------------------------------------------------------------------------

    bool changeFolder (const juce::String& line, const std::vector<Token>& tokens)
    {
        // The folder name is the rest of the line, so names with spaces need no quoting.
        const auto name = restOfLine (line, tokens[0]);
        if (name.isEmpty())
            return fail ("/cd needs a folder");
        juce::File target;
        if (! resolve (name, target))
            return false;
        if (! isFolder (target))
            return fail ("/cd to " + quote (name) + ", which is not an existing folder");
        // Changes only how later relative names resolve; files already opened keep their paths.
        folder = target;
        return true;
    }

    bool declare (const std::vector<Token>& t, int args)
    {
        if (declaredOn != 0)
            return fail ("a second /convolver/new (the first is on line " + juce::String (declaredOn) + ")");
        if (args != 4 && args != 5)
            return fail ("/convolver/new takes 4 or 5 arguments (inputs outputs partition maxlen [density]), not "
                         + juce::String (args));
        std::int64_t ins = 0, outs = 0, partition = 0, maxlen = 0;
        double density = 0.0;
        if (! integer (t[1], "inputs", ins) || ! integer (t[2], "outputs", outs) || ! integer (t[3], "partition", partition)
            || ! integer (t[4], "maxlen", maxlen) || (args == 5 && ! number (t[5], "density", density)))
            return false;
        // Both counts are at most maxChannels, so ins * outs in the assignment of `written` cannot
        // overflow.
        if (ins < 1 || ins > ConvolverConfig::maxChannels || outs < 1 || outs > ConvolverConfig::maxChannels)
            return fail (juce::String ((juce::int64) ins) + " inputs x " + juce::String ((juce::int64) outs)
                         + " outputs; a matrix has 1 to " + juce::String (ConvolverConfig::maxChannels) + " of each");
        if (partition < 1)
            return fail ("partition " + juce::String ((juce::int64) partition) + " is not a positive size");
        if (maxlen < 1 || maxlen > ConvolverConfig::maxLength)
            return fail ("maxlen " + juce::String ((juce::int64) maxlen) + " is outside 1.."
                         + juce::String ((juce::int64) ConvolverConfig::maxLength));
        // Doubles as the "declared" flag, since line numbers start at 1; the next /convolver/new
        // names this line in its error.
        declaredOn = lineNumber;
        m.shape.inputs = (int) ins;
        m.shape.outputs = (int) outs;
        m.shape.length = (std::uint64_t) maxlen;
        written.assign ((std::size_t) (ins * outs), false);
        // Only the second pass allocates the matrix; the first pass keeps just the shape and the
        // `written` flags.
        if (withSamples)
            m.allocate();
        return true;
    }

    bool readImpulse (const juce::String& line, const std::vector<Token>& t, int args)
    {
        // At least 8, not exactly 8: the file name is the rest of the line after the channel
        // token, so a name with spaces spans several tokens.
        if (args < 8)
            return fail ("/impulse/read takes 8 arguments (in out gain delay offset length channel file), not "
                         + juce::String (args));
        int in = 0, out = 0;
        double gain = 0.0;
        std::int64_t delay = 0, offset = 0, length = 0, channel = 0;
        if (! cellIndex (t[1], t[2], in, out) || ! number (t[3], "gain", gain) || ! nonNegative (t[4], "delay", delay)
            || ! nonNegative (t[5], "offset", offset) || ! nonNegative (t[6], "length", length)
            || ! integer (t[7], "channel", channel))
            return false;
        // An empty name reaches openSound, which reports it.
        const auto name = restOfLine (line, t[7]);
        juce::File source;
        if (! resolve (name, source) || ! openSound (source, name))
            return false;
        const auto& info = sound->info;
        // Channels count from 1, like inputs and outputs.
        if (channel < 1 || channel > info.channels)
            return fail ("channel " + juce::String ((juce::int64) channel) + " of " + quote (name) + ", which has "
                         + plural (info.channels, "channel"));
        if (offset >= (std::int64_t) info.frames)
            return fail ("offset " + juce::String ((juce::int64) offset) + " is at or beyond the end of " + quote (name)
                         + " (" + juce::String ((juce::int64) info.frames) + " frames)");
        ++reads;
        if (! m.sources.contains (source.getFullPathName()))
            m.sources.add (source.getFullPathName());

        const std::int64_t available = (std::int64_t) info.frames - offset;
        // Length 0 means all frames after offset. Example: 48000 frames, offset 1000: length 0
        // reads 47000, and length 50000 also reads 47000 and adds a note.
        std::int64_t count = length == 0 ? available : std::min (length, available);
        if (length > available)
            note (quote (name) + " has " + juce::String ((juce::int64) available) + " frames after offset "
                  + juce::String ((juce::int64) offset) + "; read those of the " + juce::String ((juce::int64) length)
                  + " asked");
        const auto maxlen = (std::int64_t) m.shape.length;
        // A read that lands wholly past maxlen is accepted with a note but does not mark the cell
        // as written, so it cannot on its own satisfy the "no cell written" check.
        if (delay >= maxlen)
        {
            note ("delay " + juce::String ((juce::int64) delay) + " is at or beyond maxlen ("
                  + juce::String ((juce::int64) maxlen) + "): nothing of " + quote (name) + " is used");
            return true;
        }
        if (delay + count > maxlen)
        {
            note (quote (name) + " cut at maxlen (" + juce::String ((juce::int64) maxlen) + "): the last "
                  + juce::String ((juce::int64) (delay + count - maxlen)) + " samples dropped");
            // Example: maxlen 65536, delay 100, count 70000 gives count 65436, and the note names
            // 4564 dropped samples.
            count = maxlen - delay;
        }
        // Set in both passes, so the shape-only pass already knows whether any cell gets data.
        written[index (out, in)] = true;
        if (! withSamples)
            return true;
        // The sample data is read once per opened file, and only in the pass with samples; a run
        // of reads from the same file reuses it.
        if (! soundRead)
        {
            juce::String problem;
            if (! sound->readAllChecked (problem))
                return fail (quote (name) + ": " + problem);
            soundRead = true;
        }
        const auto stride = (std::size_t) info.channels;
        // Samples are interleaved: frame f of channel c sits at f * channels + (c - 1).
        const float* from = sound->samples.data + (std::size_t) offset * stride + (std::size_t) (channel - 1);
        float* to = m.cell (out, in) + delay;
        for (std::int64_t j = 0; j < count; ++j)
            to[j] += (float) (gain * (double) from[(std::size_t) j * stride]);
        // Only the range this read touched is checked, which covers every sample it changed.
        return checkCell (out, in, (std::size_t) delay, (std::size_t) count);
    }

    bool dirac (const std::vector<Token>& t, int args)
    {
        if (! argumentCount ("/impulse/dirac", args, 4, "in out gain delay"))
            return false;
        int in = 0, out = 0;
        double gain = 0.0;
        std::int64_t delay = 0;
        if (! cellIndex (t[1], t[2], in, out) || ! number (t[3], "gain", gain) || ! nonNegative (t[4], "delay", delay))
            return false;
        // Counted before the delay check, so a dirac dropped for its delay still counts in the
        // description.
        ++diracs;
        if (delay >= (std::int64_t) m.shape.length)
        {
            note ("delay " + juce::String ((juce::int64) delay) + " is at or beyond maxlen ("
                  + juce::String ((juce::int64) m.shape.length) + "): the dirac is dropped");
            return true;
        }
        written[index (out, in)] = true;
        if (! withSamples)
            return true;
        // Adds to what the cell already holds, like a read.
        m.cell (out, in)[delay] += (float) gain;
        return checkCell (out, in, (std::size_t) delay, 1);
    }

    bool copy (const std::vector<Token>& t, int args)
    {
        if (! argumentCount ("/impulse/copy", args, 4, "in out from-in from-out"))
            return false;
        int in = 0, out = 0, in0 = 0, out0 = 0;
        if (! cellIndex (t[1], t[2], in, out) || ! cellIndex (t[3], t[4], in0, out0))
            return false;
        ++copies;
        // A copy of a cell nothing has filled yet is most likely a slip, but harmless: say so.
        if (! written[index (out0, in0)])
            note ("copies output " + juce::String (out0 + 1) + ", input " + juce::String (in0 + 1)
                  + ", which is empty so far");
        // The target takes the source's flag, so copying an empty cell marks the target empty as
        // well; in the sample pass its samples are overwritten in full by the source's.
        written[index (out, in)] = written[index (out0, in0)];
        // Copying a cell onto itself changes nothing and skips memcpy, whose buffers must not
        // overlap.
        if (withSamples && (in != in0 || out != out0))
            std::memcpy (m.cell (out, in), m.cell (out0, in0), m.shape.length * sizeof (float));
        return true;
    }

    void ignore (const juce::String& name)
    {
        // Line numbers are grouped by command name, in the order the names first appear.
        int k = ignoredCommands.indexOf (name);
        if (k < 0)
        {
            ignoredCommands.add (name);
            ignoredLines.emplace_back();
            k = ignoredCommands.size() - 1;
        }
        ignoredLines[(std::size_t) k].add (lineNumber);
    }

    // --- helpers -----------------------------------------------------------------------------

    void note (const juce::String& text)
    {
        // Notes beyond 200 are dropped without a word; the notes for ignored commands added by
        // finish are not capped.
        if (m.notes.size() < 200)
            m.notes.add ("line " + juce::String (lineNumber) + ": " + text);
    }

    std::size_t index (int out, int in) const
    {
        // Cells are laid out by output, then input: in a matrix with 3 inputs, output 1 and input
        // 2 (0-based) is index 5.
        return (std::size_t) out * (std::size_t) m.shape.inputs + (std::size_t) in;
    }

    bool anyCellWritten() const
    {
        for (bool w : written)
            if (w)
                return true;
        return false;
    }

    /** Opens the sound file (reusing the last one) and checks that its rate is the matrix's. */
    bool openSound (const juce::File& source, const juce::String& name)
    {
        if (name.isEmpty())
            return fail ("/impulse/read needs a file name");
        // The same resolved path reuses the open file and its samples, which were already
        // rate-checked when first opened.
        if (sound != nullptr && sound->path == source)
            return true;
        const auto why = whyUnreadable (source);
        if (why.isNotEmpty())
            return fail ("cannot open " + quote (name) + ": " + why);
        sound = std::make_unique<SoundFile>();
        // A new file has not had its samples read yet, whatever the previous file had.
        soundRead = false;
        if (sound->open (source, SFM_READ) == nullptr)
        {
            const juce::String why = juce::String::fromUTF8 (sound->errorText);
            sound.reset();
            return fail ("cannot open " + quote (name) + " as a sound file: " + why);
        }
        sound->path = source;
        const int rate = sound->info.samplerate;
        if (rate < 1000 || rate > 768000)
            return fail (quote (name) + " is at " + juce::String (rate) + " Hz, outside 1000..768000 Hz");
        // The first file opened sets the matrix's rate; each later file must match it exactly.
        if (m.shape.sampleRate == 0.0)
        {
            m.shape.sampleRate = rate;
            rateSource = name;
        }
        else if (m.shape.sampleRate != rate)
            return fail (quote (name) + " is at " + juce::String (rate) + " Hz, " + quote (rateSource) + " at "
                         + juce::String ((int) m.shape.sampleRate) + " Hz: all files must share one rate");
        return true;
    }

    bool checkCell (int out, int in, std::size_t from, std::size_t count)
    {
        const float* c = m.cell (out, in);
        for (std::size_t j = from; j < from + count; ++j)
            if (! (std::abs (c[j]) <= SoundFile::maxSampleMagnitude))
                return fail ("output " + juce::String (out + 1) + ", input " + juce::String (in + 1) + " gets a sample "
                             + (std::isfinite (c[j]) ? "beyond +/-1e9" : "that is not a finite number")
                             + " at " + juce::String ((juce::int64) j));
        return true;
    }

    void finish()
    {
        for (std::size_t k = 0; k < ignoredLines.size(); ++k)
        {
            juce::StringArray numbers;
            const auto& lines = ignoredLines[k];
            // At most 20 line numbers are listed, then "...".
            for (int j = 0; j < lines.size() && j < 20; ++j)
                numbers.add (juce::String (lines[j]));
            if (lines.size() > 20)
                numbers.add ("...");
            m.notes.add (ignoredCommands[(int) k] + " ignored (it does not change the matrix): line"
                         + (lines.size() == 1 ? " " : "s ") + numbers.joinIntoString (", "));
        }
        // Example: 3 reads, 1 copy and 2 diracs give "configuration, 3 reads, 1 copy, 2 diracs";
        // the count of reads is always shown, even when it is 0.
        m.description = "configuration, " + plural (reads, "read");
        if (copies > 0)
            m.description << ", " << juce::String (copies) << (copies == 1 ? " copy" : " copies");
        if (diracs > 0)
            m.description << ", " << plural (diracs, "dirac");
    }
};
} // namespace

bool ConvolverConfig::readShape (const juce::File& file, MatrixData::Shape& shape, juce::String& error)
{
    // The pass without samples reads sound file headers for channels, frames and rate, but no
    // sample data, and allocates no matrix.
    Parser parser (file, false);
    if (! parser.run())
    {
        error = parser.error;
        return false;
    }
    shape = parser.m.shape;
    return true;
}

bool ConvolverConfig::read (const juce::File& file, MatrixData& out, juce::String& error)
{
    // The whole file is checked before the matrix is allocated: a bad line far down must not
    // cost the memory of the matrix first.
    MatrixData::Shape shape;
    if (! readShape (file, shape, error))
        return false;
    // The second pass parses the whole file again and opens every sound file again, this time
    // reading and mixing the samples.
    Parser parser (file, true);
    if (! parser.run())
    {
        error = parser.error;
        return false;
    }
    // out is changed only when both passes succeed; on any error it keeps what it held.
    out = std::move (parser.m);
    return true;
}
} // namespace PM
