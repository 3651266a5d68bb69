// pelmark-pack: packs one mono impulse-response file per cell into one matrix file (Multi or
// One-to-One layout), the same tagged file the plug-in's Pack button writes; or converts a SOFA
// file or a convolver configuration into that file.

#include "Engine/PMMatrixWriter.h"
#include "Files/PMMatrixReader.h"
#include "ToolSupport.h"

#include <cstdio>
#include <map>

namespace
{
// Packs a matrix of impulse responses into one file, by one of two routes. With --from, packFrom
// reads a whole SOFA file or configuration through PM::MatrixReader into a PM::MatrixData, then
// fills a PM::SquareArrayOfIrSpectrum with setCells. Otherwise main maps each needed (out, in)
// pair to a file path, first from the pattern and then from the --cell options. It reads each cell
// as a one-cell matrix at the matrix's rate and stores it in the array. Both routes end in
// PM::MatrixWriter::write, with the longest response length and a container-plus-depth format.
// Exit code 2 marks a command-line mistake, 1 a file or data problem.
const char* const usageText =
    "usage: pelmark-pack --inputs I --outputs O --cells PATTERN --output FILE [options]\n"
    "       pelmark-pack --from MATRIX.sofa|MATRIX.conf [--measurement K] --output FILE [options]\n"
    "Packs one mono impulse-response file per cell into one matrix file that pelmark-render and\n"
    "the plug-in load in the same mode with the same counts. Cell (out, in) is the response from\n"
    "input `in` to output `out`, both counted from 1 as the plug-in's window shows them.\n"
    "  --inputs I, --outputs O   matrix size, 1 to 64 each\n"
    "  --cells PATTERN           path of every cell's file, with {out} and {in} replaced by the\n"
    "                            cell's numbers, for example room/ir_o{out}_i{in}.wav\n"
    "  --cell OUT,IN=FILE        one cell's file (repeatable; overrides the pattern for that cell)\n"
    "  --output FILE             the matrix file; .wav, .w64 or .caf is appended unless the name\n"
    "                            already contains it\n"
    "  --mode multi|one-to-one   multi (default): one channel per output, each holding its cells\n"
    "                            back to back; one-to-one: the diagonal only, channel k = cell (k, k)\n"
    "  --format wav|w64|caf      default wav\n"
    "  --depth float|24|16       default float\n"
    "  --rate HZ                 the matrix's sample rate (default: the first cell's); cells at\n"
    "                            another rate are converted to it (libsoxr, level kept)\n"
    "  --no-resample             refuse cells at another rate instead of converting them\n"
    "  --from FILE               a SOFA file or a convolver configuration (.conf) to convert: its\n"
    "                            emitters are the inputs and its receivers the outputs (one input for\n"
    "                            SOFA files without emitters); --inputs and --outputs, when given, must\n"
    "                            be its shape. The rate is the file's (converted with --rate)\n"
    "  --measurement K           which measurement of a SOFA file, from 1 (default 1)\n"
    "  -h, --help                this text\n"
    "Cells of different lengths are padded with silence to the longest. Every cell file must be\n"
    "mono and sound.";

// Prints the message and returns its code, so a caller can end with `return fail (...)`; below, 2
// marks a mistake in the options and 1 a file that cannot be used.
int fail (int code, const juce::String& message)
{
    std::fprintf (stderr, "pelmark-pack: error: %s\n", message.toRawUTF8());
    return code;
}

// Gives a cell's label, counted from 1, for every per-cell message.
juce::String cellName (int out, int in)
{
    return "cell (out " + juce::String (out) + ", in " + juce::String (in) + ")";
}

/** OUT,IN=FILE with OUT and IN counted from 1; false when malformed. */
bool parseCellOption (const std::string& text, int& out, int& in, std::string& file)
{
    // The comma must come before the '=' and at least one character must follow the '='. For
    // example "2,3=a.wav" gives comma 1 and equals 3, so o = "2", i = "3" and file = "a.wav";
    // "2=3,a" is refused because the comma comes after the '='.
    const auto comma = text.find (','), equals = text.find ('=');
    if (comma == std::string::npos || equals == std::string::npos || comma > equals || equals + 1 >= text.size())
        return false;
    const std::string o = text.substr (0, comma), i = text.substr (comma + 1, equals - comma - 1);
    // Each number must be one to three digits, so std::stoi cannot throw or overflow and signs are
    // refused; "0" passes here and is refused by main's range check.
    for (const auto* field : { &o, &i })
        if (field->empty() || field->size() > 3 || field->find_first_not_of ("0123456789") != std::string::npos)
            return false;
    out = std::stoi (o);
    in = std::stoi (i);
    file = text.substr (equals + 1);
    return true;
}
// Maps each --format name to its libsndfile container, which is OR'ed with the sample format from
// --depth to give the written file's format.
const std::map<std::string, int> containerTypes = { { "wav", SF_FORMAT_WAVEX }, { "w64", SF_FORMAT_W64 }, { "caf", SF_FORMAT_CAF } };

/** --from: a SOFA file or configuration read whole, at its rate or --rate, written packed. */
int packFrom (const PMTools::Arguments& args)
{
    // Collects the reason for a getInt failure, which is reported as it stands.
    std::string error;
    if (! args.has ("output"))
        return fail (2, "--output is required (see --help)");
    if (args.has ("cells") || args.has ("cell"))
        return fail (2, "--from takes the cells from its file: --cells and --cell do not go with it");
    // An inputs, outputs or rate value still 0 after getInt is treated below as not given;
    // measurement counts from 1.
    int inputs = 0, outputs = 0, rate = 0, measurement = 1;
    if (! args.getInt ("inputs", 1, 64, inputs, error) || ! args.getInt ("outputs", 1, 64, outputs, error)
        || ! args.getInt ("rate", 1000, 768000, rate, error) || ! args.getInt ("measurement", 1, 1000000, measurement, error))
        return fail (2, error);
    const std::string mode = args.get ("mode", "multi");
    if (mode != "multi" && mode != "one-to-one")
        return fail (2, "--mode must be multi or one-to-one, not '" + juce::String (mode) + "'");
    const bool multi = mode == "multi";
    const std::string type = args.get ("format", "wav"), depth = args.get ("depth", "float");
    if (containerTypes.count (type) == 0)
        return fail (2, "--format must be wav, w64 or caf, not '" + juce::String (type) + "'");
    const int sampleFormat = PMTools::sampleFormatForDepth (depth);
    if (sampleFormat == 0)
        return fail (2, "--depth must be float, 24 or 16, not '" + juce::String (depth) + "'");

    const juce::File from = PMTools::fileArgument (args.get ("from"));
    const auto path = from.getFullPathName();
    // Only declared-shape files are accepted here: a plain sound file has no cells to take, since
    // a plain matrix is packed from cell files.
    const auto kind = PM::MatrixReader::kindOf (path);
    if (kind == PM::MatrixReader::Kind::soundFile)
        return fail (2, "--from takes a SOFA file (.sofa) or a convolver configuration (.conf), not " + from.getFileName());
    if (args.has ("measurement") && kind != PM::MatrixReader::Kind::sofa)
        return fail (2, "--measurement chooses a measurement of a SOFA file, and " + from.getFileName() + " is none");
    if (! from.existsAsFile())
        return fail (1, "cannot open " + path + ": it does not exist");
    const juce::File outputFile = PMTools::fileArgument (args.get ("output"));
    // Checked before anything is read or written, so that the converted file cannot replace its
    // own source.
    if (PMTools::sameFile (outputFile, from))
        return fail (1, "the output " + outputFile.getFullPathName() + " is the file to convert: it would be overwritten");

    PM::MatrixData::Shape shape;
    juce::String problem;
    // Reads the file's declared counts and rate before any samples are read; they fill in the
    // counts not given and show whether the file has a rate of its own.
    if (! PM::MatrixReader::declaredShape (path, measurement, shape, problem))
        return fail (1, "cannot use " + path + ": " + problem);
    PM::MatrixReader::Options options;
    options.layout = multi ? PM::MatrixReader::Layout::multi : PM::MatrixReader::Layout::oneToOne;
    // Counts given on the command line are passed to the reader in place of the file's own; when
    // left at 0, the declared ones are used.
    options.inputs = inputs != 0 ? inputs : shape.inputs;
    options.outputs = outputs != 0 ? outputs : shape.outputs;
    options.measurement = measurement;
    options.targetRate = rate;
    // Conversion to --rate is allowed unless refused; the text tells the user how to allow it when
    // the reader refuses.
    options.convertRate = ! args.has ("no-resample");
    options.howToAllowConversion = "drop --no-resample to convert it";
    // A declared rate of 0 leaves nothing to write the file at, so --rate must supply one.
    if (shape.sampleRate == 0.0 && rate == 0)
        return fail (1, from.getFileName() + " reads no sound file, so it has no rate of its own: give it with --rate");
    PM::MatrixData data;
    if (! PM::MatrixReader::read (path, options, data, problem))
        return fail (1, "cannot use " + path + ": " + problem);
    for (const auto& note : data.notes)
        std::printf ("pelmark-pack: %s: %s\n", from.getFileName().toRawUTF8(), note.toRawUTF8());
    // The two rates differ only when the reader converted the samples; the user is told both.
    if (data.fileRate != data.shape.sampleRate)
        std::printf ("pelmark-pack: %s is sampled at %s: converted to %s\n", from.getFileName().toRawUTF8(),
                     PM::MatrixReader::hertz (data.fileRate).toRawUTF8(), PM::MatrixReader::hertz (data.shape.sampleRate).toRawUTF8());

    PM::SquareArrayOfIrSpectrum matrix;
    // The array has outputs as rows and inputs as columns, matching cell (out, in).
    matrix.create (data.shape.outputs, data.shape.inputs, 0, 64);
    // setCells returns the response length to write, or 0 with the reason in problem.
    const auto length = matrix.setCells (data, from, &problem);
    if (length == 0)
        return fail (1, "cannot pack " + path + ": " + problem);
    juce::String written = outputFile.getFullPathName(), why;
    // Layout code 1 is multi and 2 is one-to-one; the format is the container OR'ed with the
    // sample format.
    if (! PM::MatrixWriter::write (matrix, data.shape.inputs, data.shape.outputs, length, (int) data.shape.sampleRate,
                                   multi ? 1 : 2, containerTypes.at (type) | sampleFormat, written, why))
        return fail (1, "cannot write " + written + ": " + why);
    // The summary goes to stdout and errors go to stderr, so the two can be redirected apart.
    std::printf ("pelmark-pack: wrote %s from %s (%s; %s layout: %d output(s) x %d input(s), responses of %lu samples "
                 "at %d Hz, %s %s)\n",
                 written.toRawUTF8(), from.getFileName().toRawUTF8(), data.description.toRawUTF8(), multi ? "multi" : "one-to-one",
                 data.shape.outputs, data.shape.inputs, length, (int) data.shape.sampleRate, type.c_str(),
                 depth == "float" ? "32-bit float" : (depth + "-bit").c_str());
    return 0;
}
} // namespace

int main (int argc, char** argv)
try
{
    // Options not named in these two lists are refused by parse: the first list takes values and
    // the second holds flags.
    PMTools::Arguments args;
    std::string error;
    if (! args.parse (argc, argv,
                      { "inputs", "outputs", "cells", "cell", "output", "mode", "format", "depth", "rate", "from",
                        "measurement" },
                      { "help", "no-resample" }, error))
        return fail (2, juce::String (error) + " (see --help)");
    if (args.has ("help"))
    {
        std::puts (usageText);
        return 0;
    }
    // --from takes its own route. --measurement applies only there, so on the cell route it is
    // refused below rather than ignored.
    if (args.has ("from"))
        return packFrom (args);
    if (args.has ("measurement"))
        return fail (2, "--measurement chooses a measurement of the SOFA file named with --from");
    // All three counts and the output name have no defaults on the cell route.
    for (const char* required : { "inputs", "outputs", "output" })
        if (! args.has (required))
            return fail (2, juce::String ("--") + required + " is required (see --help)");
    if (! args.has ("cells") && ! args.has ("cell"))
        return fail (2, "name the cells' files with --cells PATTERN or --cell OUT,IN=FILE (see --help)");
    int inputs = 0, outputs = 0, rate = 0;
    if (! args.getInt ("inputs", 1, 64, inputs, error) || ! args.getInt ("outputs", 1, 64, outputs, error)
        || ! args.getInt ("rate", 1000, 768000, rate, error))
        return fail (2, error);
    const bool convert = ! args.has ("no-resample");
    const std::string mode = args.get ("mode", "multi");
    if (mode != "multi" && mode != "one-to-one")
        return fail (2, "--mode must be multi or one-to-one, not '" + juce::String (mode) + "'");
    const bool multi = mode == "multi";
    // One-to-one keeps only the diagonal, cell (k, k), so the matrix must be square.
    if (! multi && inputs != outputs)
        return fail (2, "the one-to-one layout needs as many inputs as outputs (" + juce::String (inputs) + " and "
                            + juce::String (outputs) + ")");
    const std::map<std::string, int> types = { { "wav", SF_FORMAT_WAVEX }, { "w64", SF_FORMAT_W64 }, { "caf", SF_FORMAT_CAF } };
    const std::string type = args.get ("format", "wav"), depth = args.get ("depth", "float");
    if (types.count (type) == 0)
        return fail (2, "--format must be wav, w64 or caf, not '" + juce::String (type) + "'");
    const int sampleFormat = PMTools::sampleFormatForDepth (depth);
    if (sampleFormat == 0)
        return fail (2, "--depth must be float, 24 or 16, not '" + juce::String (depth) + "'");

    // Which file each cell comes from: the pattern first, then the single cells.
    const std::string pattern = args.get ("cells");
    // Checks whether each placeholder appears anywhere in the pattern; replace substitutes every
    // occurrence.
    const bool namesOut = pattern.find ("{out}") != std::string::npos, namesIn = pattern.find ("{in}") != std::string::npos;
    // In multi, each cell needs its own path: {out} is needed unless there is one output, and {in}
    // unless there is one input. In one-to-one, out equals in, so either placeholder is enough,
    // and with one output neither is needed. For example, with 2 outputs and 1 input,
    // "ir{out}.wav" fits.
    const bool patternFits = multi ? (outputs == 1 || namesOut) && (inputs == 1 || namesIn) : outputs == 1 || namesOut || namesIn;
    // An empty pattern is allowed when only --cell options name the files.
    if (! pattern.empty() && ! patternFits)
        return fail (2, "--cells must name each cell with {out} and {in}, for example room/ir_o{out}_i{in}.wav");
    // In one-to-one only the diagonal cells are read; every other cell stays as created.
    auto needed = [multi] (int out, int in) { return multi || out == in; };
    std::map<std::pair<int, int>, juce::String> files;
    // The pattern fills the map first, so a later --cell for the same pair replaces that entry.
    for (int o = 1; o <= outputs; ++o)
        for (int i = 1; i <= inputs; ++i)
            if (needed (o, i) && ! pattern.empty())
                files[{ o, i }] = juce::String (pattern).replace ("{out}", juce::String (o)).replace ("{in}", juce::String (i));
    for (const auto& text : args.getAll ("cell"))
    {
        int o = 0, i = 0;
        std::string file;
        if (! parseCellOption (text, o, i, file))
            return fail (2, "--cell wants OUT,IN=FILE, not '" + juce::String (text) + "'");
        // Also refuses "0", which the parser lets through.
        if (o < 1 || o > outputs || i < 1 || i > inputs)
            return fail (2, "--cell " + juce::String (text) + ": the matrix has outputs 1-" + juce::String (outputs)
                                + " and inputs 1-" + juce::String (inputs));
        if (! needed (o, i))
            return fail (2, "--cell " + juce::String (text) + ": the one-to-one layout holds the diagonal only");
        files[{ o, i }] = juce::String (file);
    }

    const juce::File outputFile = PMTools::fileArgument (args.get ("output"));
    PM::SquareArrayOfIrSpectrum matrix;
    matrix.create (outputs, inputs, 0, 64);
    // Names where the matrix rate came from, for the mismatch message: "--rate" when it was given,
    // otherwise the first cell read.
    juce::String firstCell = rate > 0 ? juce::String ("--rate") : juce::String();
    // Tracks the longest cell; this is the response length handed to the writer.
    unsigned long length = 0;
    for (int o = 1; o <= outputs; ++o)
        for (int i = 1; i <= inputs; ++i)
        {
            if (! needed (o, i))
                continue;
            // A pair missing from the map means neither the pattern nor any --cell named that
            // cell.
            const auto found = files.find ({ o, i });
            if (found == files.end())
                return fail (1, cellName (o, i) + " has no file (give --cells or --cell " + juce::String (o) + ","
                                    + juce::String (i) + "=FILE)");
            const juce::File file = PMTools::fileArgument (found->second.toStdString());
            if (! file.existsAsFile())
                return fail (1, cellName (o, i) + ": " + file.getFullPathName() + " does not exist");
            // Each cell is compared with the output, since writing would otherwise destroy an
            // input.
            if (PMTools::sameFile (file, outputFile))
                return fail (1, "the output " + outputFile.getFullPathName() + " is the file of " + cellName (o, i)
                                    + ": it would be overwritten (choose another output)");
            // Opened only to check the channel count and rate; it is closed before the reader
            // opens the same path.
            PM::SoundFile sound (file, SFM_READ);
            if (sound.getFP() == nullptr)
                return fail (1, cellName (o, i) + ": cannot open " + file.getFullPathName() + ": "
                                    + juce::String (sound.errorText));
            if (! sound.isMono())
                return fail (1, cellName (o, i) + ": " + file.getFullPathName() + " is not mono ("
                                    + juce::String (sound.info.channels) + " channels)");
            // Without --rate, the first needed cell in output-major order sets the rate. For
            // example, if cell (1, 1) is at 48000 Hz and a later cell is at 44100 Hz, that cell is
            // converted by the reader below, or refused here with --no-resample.
            if (rate == 0)
            {
                rate = sound.info.samplerate;
                firstCell = cellName (o, i);
            }
            else if (sound.info.samplerate != rate && ! convert)
                return fail (1, cellName (o, i) + ": " + file.getFullPathName() + " is at "
                                    + juce::String (sound.info.samplerate) + " Hz, " + firstCell + " at "
                                    + juce::String (rate) + " Hz");
            sound.close();
            // A cell at another rate is converted to the matrix's (level and timing kept).
            PM::MatrixReader::Options options;
            // The cell layout reads one mono file as a one-by-one matrix, converted to targetRate
            // when its rate differs.
            options.layout = PM::MatrixReader::Layout::cell;
            options.targetRate = rate;
            PM::MatrixData cell;
            juce::String problem;
            if (! PM::MatrixReader::read (file.getFullPathName(), options, cell, problem))
                return fail (1, cellName (o, i) + ": " + file.getFullPathName() + ": " + problem);
            if (! cell.notes.isEmpty())
                std::printf ("pelmark-pack: %s: %s %s\n", cellName (o, i).toRawUTF8(), file.getFileName().toRawUTF8(),
                             cell.notes.joinIntoString ("; ").toRawUTF8());
            // The array is indexed from 0; the cell keeps its own length, and the cell's file is
            // recorded with it.
            matrix.cell (o - 1, i - 1)->set (cell.cell (0, 0), (unsigned long) cell.shape.length);
            matrix.cell (o - 1, i - 1)->file = file;
            // Cells of unequal length are allowed; only the longest is kept as the length to
            // write.
            length = std::max (length, (unsigned long) cell.shape.length);
        }
    // Zero only when every cell read holds no samples.
    if (length == 0)
        return fail (1, "every cell's file is empty: there is nothing to pack");

    juce::String path = outputFile.getFullPathName(), why;
    // The rate here is either --rate or the first cell's.
    if (! PM::MatrixWriter::write (matrix, inputs, outputs, length, rate, multi ? 1 : 2, types.at (type) | sampleFormat,
                             path, why))
        return fail (1, "cannot write " + path + ": " + why);
    // Depth "16" or "24" is shown as "16-bit" or "24-bit"; "float" is shown as 32-bit float.
    std::printf ("pelmark-pack: wrote %s (%s layout: %d output(s) x %d input(s), responses of %lu samples at %d Hz, "
                 "%s %s)\n",
                 path.toRawUTF8(), multi ? "multi" : "one-to-one", outputs, inputs, length, rate, type.c_str(),
                 depth == "float" ? "32-bit float" : (depth + "-bit").c_str());
    return 0;
}
catch (const std::bad_alloc&)
{
    // Thrown by any allocation above, most likely while holding the cells' samples.
    return fail (1, "not enough memory to hold the matrix");
}
