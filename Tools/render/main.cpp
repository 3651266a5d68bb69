// pelmark-render: convolves a sound file with a matrix file offline through the real-time engine.
// By default the engine's latency (N/2 samples) and level (4) are removed, so the output is the
// plain matrix convolution: input length plus the impulse responses' tail. The output is written
// under a temporary name and renamed only when complete, so a failed render loses nothing.

#include "Files/PMMatrixReader.h"
#include "Files/PMResampler.h"
#include "ToolSupport.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace
{
// Renders a sound file through PM::Convolver offline. main first settles the matrix's shape, the
// input channel count and the rate conversion, then loads the matrix into the engine. While the
// load is still in progress it feeds silent blocks, and then it feeds the input one block at a
// time. It keeps feeding zeros until the full convolution length is out. Each block's output drops
// the latency frames unless --raw is given, is scaled to undo the engine's level, is checked for
// overflow and the peak, and is written through PMTools::AtomicSoundFile. With --normalise, the
// render goes first to a float W64 sibling file; copyScaled then writes it into the output at the
// scale the peak calls for. Exit codes are 2 for option mistakes, 1 for failures and 130 for an
// interrupt.
const char* const usageText =
    "usage: pelmark-render --matrix FILE --input FILE --output FILE [options]\n"
    "Convolves every input channel with the impulse-response matrix and writes the outputs\n"
    "(output o = sum over inputs i of input i convolved with cell (o, i)).\n"
    "  --mode multi|one-to-one   layout of the matrix file (default multi: one channel per output,\n"
    "                            each holding the inputs' IRs back to back; one-to-one: the diagonal)\n"
    "  A SOFA file (.sofa) or a convolver configuration (.conf) says its own shape: its emitters\n"
    "  (inputs) x receivers (outputs), or the /convolver/new line; with --mode one-to-one only its\n"
    "  diagonal is played, and cells off the diagonal must be silent.\n"
    "  --measurement K           the measurement of a SOFA file to use, from 1 (default 1)\n"
    "  --inputs I                input channels, 1-64 (default: the input file's channel count)\n"
    "  --outputs O               output channels, 1-64 (default: the matrix file's channel count,\n"
    "                            or I for a single-channel one-to-one file)\n"
    "  --format wav|rf64|w64|caf|aiff|flac\n"
    "                            output format (default: by the output name's extension; a WAV\n"
    "                            larger than 4 GiB is written as RF64)\n"
    "  --depth 16|24|float       output samples (default float; 24 for FLAC)\n"
    "  --gain DB                 output gain in dB (default 0)\n"
    "  --normalise DBFS          scale the render so that its peak is at DBFS (for example -1)\n"
    "  --fft N                   FFT size, a power of two from 64 (default: the fastest for the\n"
    "                            matrix, decided from its response length)\n"
    "  --zero-latency            FFT size 2 x block (rounded up to a power of two)\n"
    "  --block B                 block length fed to the engine (default 512)\n"
    "  --raw                     keep the engine's latency of N/2 samples and its level of 4\n"
    "  --ignore-rate             use the matrix's samples as they are when its sample rate is not the\n"
    "                            input's (by default they are converted to the input's rate)\n"
    "  --no-resample             refuse a matrix at another rate than the input's\n"
    "  --quiet                   print errors and warnings only\n"
    "  -h, --help                this text\n"
    "Options take their value as --name VALUE or --name=VALUE. Samples are named by frame\n"
    "(from 0) and channel (from 1). Refused: damaged or cut-short files, samples that are not\n"
    "finite or beyond +/-1e9, channel counts above 64, an output that is one of the inputs.";

// Prints the message and returns its code for `return fail (...)`: 2 for option mistakes, 1 for
// failures and 130 for an interrupt.
int fail (int code, const juce::String& message)
{
    std::fprintf (stderr, "pelmark-render: error: %s\n", message.toRawUTF8());
    return code;
}

// Unlike fail, this lets the render go on; warnings go to stderr even with --quiet.
void warn (const juce::String& message)
{
    std::fprintf (stderr, "pelmark-render: warning: %s\n", message.toRawUTF8());
}

/** The loudest output sample, and where it is. */
struct Peak
{
    // An absolute value after the level and gain are applied; it is scaled again after
    // normalising.
    float value = 0.0f;
    // Counted from 0 in the written output, after the latency is dropped.
    std::int64_t frame = 0;
    // Counted from 0; messages add 1.
    int channel = 0;
};

/** Copies a float W64 file into the output file, scaled by gain; counts samples that clip. */
bool copyScaled (const juce::File& from, PMTools::AtomicSoundFile& to, float gain, int block, bool integer,
                 std::int64_t& clipped, juce::String& error)
{
    // Reads back the first pass block by block and writes each block, scaled, in the output's
    // format. It returns true when a read yields nothing, which is the end of the file, and false
    // on an interrupt or a write error. Samples above 1 after scaling are counted only for integer
    // formats, which cannot hold them.
    PM::SoundFile in (from, SFM_READ);
    if (in.getFP() == nullptr)
    {
        error = "cannot read back the first pass: " + juce::String (in.errorText);
        return false;
    }
    in.blockFrames = block;
    in.createSamplesBlock();
    // Sets the output's block to the same frame count before its samples block is created, the
    // order main uses for its own target.
    to.file.info.frames = block;
    to.file.createSamplesBlock();
    for (;;)
    {
        if (PMTools::interrupted())
        {
            error = "interrupted";
            return false;
        }
        // The count is in frames, so the interleaved sample count is frames times channels.
        const std::int64_t got = in.readPCMSamples();
        if (got <= 0)
            return true;
        const auto n = (std::size_t) got * (std::size_t) in.info.channels;
        PM::Dsp::scale (in.samples.data, gain, to.file.samples.data, n);
        for (std::size_t k = 0; integer && k < n; ++k)
            clipped += std::fabs (to.file.samples.data[k]) > 1.0f ? 1 : 0;
        if (to.file.writePCMSamples ((long) got) != got)
        {
            error = "cannot write " + juce::String (to.writeError());
            return false;
        }
    }
}
} // namespace

int main (int argc, char** argv)
try
{
    // The start of the whole run, so the final timing includes reading and writing.
    const auto started = std::chrono::steady_clock::now();
    // Lets an interrupt set a flag that the loops below poll, so a render stops between blocks
    // instead of dying mid-write.
    PMTools::catchInterrupts();
    PMTools::Arguments args;
    std::string error;
    if (! args.parse (argc, argv,
                      { "matrix", "input", "output", "mode", "inputs", "outputs", "fft", "block", "format", "depth",
                        "gain", "normalise", "measurement" },
                      { "help", "zero-latency", "raw", "ignore-rate", "no-resample", "quiet" }, error))
        return fail (2, juce::String (error) + " (see --help)");
    if (args.has ("help"))
    {
        std::puts (usageText);
        return 0;
    }
    for (const char* required : { "matrix", "input", "output" })
        if (! args.has (required))
            return fail (2, juce::String ("--") + required + " is required (see --help)");
    const std::string mode = args.get ("mode", "multi");
    if (mode != "multi" && mode != "one-to-one")
        return fail (2, "--mode must be multi or one-to-one, not '" + juce::String (mode) + "'");
    // --zero-latency picks the FFT size itself, so an explicit size would conflict with it.
    if (args.has ("fft") && args.has ("zero-latency"))
        return fail (2, "--fft and --zero-latency exclude each other");
    // Normalising decides the scale from the peak, so a fixed gain has no meaning alongside it.
    if (args.has ("gain") && args.has ("normalise"))
        return fail (2, "--gain and --normalise exclude each other");

    // fft, inputs and outputs left at 0 mean "decide below".
    int block = 512, fft = 0, inputs = 0, outputs = 0, measurement = 1;
    double gainDb = 0.0, normaliseDb = 0.0;
    if (! args.getInt ("block", 1, 65536, block, error) || ! args.getInt ("fft", 64, 1 << 20, fft, error)
        || ! args.getInt ("inputs", 1, 64, inputs, error) || ! args.getInt ("outputs", 1, 64, outputs, error)
        || ! args.getInt ("measurement", 1, 1000000, measurement, error)
        || ! args.getDecibels ("gain", -120.0, 60.0, gainDb, error)
        || ! args.getDecibels ("normalise", -120.0, 0.0, normaliseDb, error))
        return fail (2, error);
    // A power of two has one bit set, so fft & (fft - 1) is 0: 1024 & 1023 = 0, but 1000 & 999 is
    // not.
    if (fft != 0 && (fft & (fft - 1)) != 0)
        return fail (2, "--fft must be a power of two");
    // A block may be at most half the FFT size, for example up to 512 with --fft 1024.
    if (fft != 0 && block > fft / 2)
        return fail (2, "--block " + juce::String (block) + " is longer than half of --fft " + juce::String (fft));
    const bool quiet = args.has ("quiet");
    const bool oneToOne = mode == "one-to-one";
    juce::String why;

    const juce::File matrixFile = PMTools::fileArgument (args.get ("matrix"));
    const juce::File inputFile = PMTools::fileArgument (args.get ("input"));
    const juce::File outputFile = PMTools::fileArgument (args.get ("output"));
    // The output is compared with both the input and the matrix before anything is opened for
    // writing.
    for (const auto& [file, what] : { std::pair (inputFile, "input"), std::pair (matrixFile, "matrix") })
        if (PMTools::sameFile (outputFile, file))
            return fail (1, "the output " + outputFile.getFullPathName() + " is the " + what
                                + " file: it would be overwritten (choose another output)");
    if (outputFile.isDirectory())
        return fail (1, "the output " + outputFile.getFullPathName() + " is a folder");

    // The matrix file: its header must match its data, and its counts must fit the layout. A
    // SOFA file or configuration declares its shape (and a measurement of a SOFA file).
    const auto kind = PM::MatrixReader::kindOf (matrixFile.getFullPathName());
    // SOFA files and configurations declare their shape; a plain sound file's shape is worked out
    // from its channel count and length.
    const bool declared = kind != PM::MatrixReader::Kind::soundFile;
    if (args.has ("measurement") && kind != PM::MatrixReader::Kind::sofa)
        return fail (2, "--measurement chooses a measurement of a SOFA file, and " + matrixFile.getFileName() + " is none");
    PM::SoundFile matrix;
    PM::MatrixData::Shape declaredShape;
    juce::String problem;
    if (declared)
    {
        if (! matrixFile.existsAsFile())
            return fail (1, "cannot open matrix file " + matrixFile.getFullPathName() + ": it does not exist");
        if (! PM::MatrixReader::declaredShape (matrixFile.getFullPathName(), measurement, declaredShape, problem))
            return fail (1, "cannot use " + matrixFile.getFullPathName() + " as a matrix: " + problem);
    }
    else
    {
        // A plain matrix file is opened only for its header, which must agree with its data.
        if (matrix.open (matrixFile, SFM_READ) == nullptr)
            return fail (1, "cannot open matrix file " + matrixFile.getFullPathName() + ": " + juce::String (matrix.errorText));
        if (! matrix.checkHeader (problem))
            return fail (1, "cannot use " + matrixFile.getFullPathName() + " as a matrix: " + problem);
    }
    PM::SoundFile in (inputFile, SFM_READ);
    if (in.getFP() == nullptr)
        return fail (1, "cannot open input file " + inputFile.getFullPathName() + ": " + juce::String (in.errorText));
    if (! in.checkHeader (problem))
        return fail (1, "cannot use " + inputFile.getFullPathName() + " as input: " + problem);
    // A configuration of diracs alone has no rate: it plays at the input's.
    const int fileRate = declared ? (declaredShape.sampleRate > 0 ? (int) declaredShape.sampleRate : in.info.samplerate)
                                  : matrix.info.samplerate;
    // A matrix at another rate is converted to the input's, unless its samples are wanted as
    // they are (--ignore-rate) or conversion is refused (--no-resample).
    const bool otherRate = fileRate != in.info.samplerate;
    // --ignore-rate keeps the matrix's samples as they are, so otherRate no longer leads to
    // conversion; --no-resample refuses only when conversion would be needed.
    const bool convertRate = otherRate && ! args.has ("ignore-rate");
    if (convertRate && args.has ("no-resample"))
        return fail (1, "the matrix is at " + juce::String (fileRate) + " Hz and the input at "
                            + juce::String (in.info.samplerate) + " Hz, and --no-resample refuses to convert it "
                            "(--ignore-rate renders with its samples as they are)");

    // Counts given on the command line win; the engine checks them against the file when it loads
    // it.
    if (declared)
    {
        // The file's shape it is, or nothing: the reader says both shapes when they differ.
        if (inputs == 0)
            inputs = declaredShape.inputs;
        if (outputs == 0)
            outputs = declaredShape.outputs;
    }
    // Checked only when --inputs is absent, because --inputs may pick the first 64 channels of a
    // wider file.
    if (inputs == 0 && in.info.channels > 64)
        return fail (1, "the input file has " + juce::String (in.info.channels)
                            + " channels; the engine takes at most 64 inputs (--inputs picks fewer)");
    if (inputs == 0)
        inputs = in.info.channels;
    // Extra input channels are allowed and left unused; too few cannot be padded.
    if (in.info.channels < inputs)
        return fail (1, "the input file has " + juce::String (in.info.channels) + " channel(s), fewer than the "
                            + juce::String (inputs) + " inputs");
    PMTools::MatrixShape shape;
    if (declared)
    {
        shape.inputs = inputs;
        shape.outputs = outputs;
        shape.irLength = (std::int64_t) declaredShape.length;
    }
    else if (! PMTools::decideMatrixShape (matrix.info, oneToOne, inputs, outputs, shape, error))
    {
        return fail (1, error);
    }
    // From here on, outputs is the matrix's settled count.
    outputs = shape.outputs;
    const bool singleChannelDiagonal = shape.singleChannelDiagonal;
    const int rate = in.info.samplerate, matrixRate = fileRate;
    juce::String rateProblem;
    // Refused before the output is opened, so a rate pair the resampler cannot handle leaves no
    // file behind.
    if (convertRate && ! PM::Resampler::checkRates (matrixRate, rate, rateProblem))
        return fail (1, "cannot convert the matrix from " + juce::String (matrixRate) + " Hz to the input's "
                            + juce::String (rate) + " Hz: " + rateProblem);
    // The response length after conversion; it sets the output length and the default FFT size.
    const auto irLength = convertRate ? (std::int64_t) PM::Resampler::convertedLength ((std::uint64_t) shape.irLength,
                                                                                        matrixRate, rate)
                                      : shape.irLength;
    // The header was needed only for the checks above; the engine opens the matrix by path itself.
    matrix.close();

    // With --zero-latency, fft stays 0 here and the configuration is given 1024.
    if (fft == 0 && ! args.has ("zero-latency"))
        fft = PMTools::defaultRenderFftSize (irLength, block);

    PM::FixedProperties config;
    config.numInputs = inputs;
    config.numOutputs = outputs;
    config.fft = fft == 0 ? 1024 : fft;
    config.zeroLatencyOn = args.has ("zero-latency");
    config.blockLength = block;
    // The engine converts a matrix at another rate than this one when it loads it.
    config.rate = convertRate ? rate : matrixRate;
    config.matrixMode = oneToOne ? PM::MatrixMode::oneToOne : PM::MatrixMode::multi;

    const bool raw = args.has ("raw");
    const std::int64_t inFrames = in.info.frames;
    // The full linear convolution is inFrames + irLength - 1 frames; --raw adds the engine's
    // latency of half its FFT size. For example, 48000 input frames and a 4800-sample response
    // give 52799 frames.
    const std::int64_t outFrames = inFrames + irLength - 1 + (raw ? config.engineFftSize() / 2 : 0);
    PMTools::OutputFormat format;
    // Gets the frame count too, since the format can depend on the output's size.
    if (! PMTools::chooseOutputFormat (outputFile.getFileName(), args.get ("format"), args.get ("depth"), outputs,
                                       outFrames, format, error))
        return fail (2, error);

    const bool normalise = args.has ("normalise");
    // Normalising needs the peak before the first sample is written: the render goes to a float
    // file beside the output first and is copied, scaled, into the output format afterwards.
    PMTools::AtomicSoundFile out, firstPass;
    // Writing goes to the first pass when normalising and straight to the output otherwise; out is
    // opened later in the first case.
    PMTools::AtomicSoundFile& target = normalise ? firstPass : out;
    out.file.info.samplerate = firstPass.file.info.samplerate = rate;
    out.file.info.channels = firstPass.file.info.channels = outputs;
    out.file.info.format = format.format;
    // Float keeps samples above 1 intact until the normalising scale is known.
    firstPass.file.info.format = SF_FORMAT_W64 | SF_FORMAT_FLOAT;
    if (! target.open (normalise ? outputFile.getSiblingFile (outputFile.getFileName() + ".pass1") : outputFile, why))
        return fail (1, why);

    // Keeps the engine's messages so a load failure can be reported from the last one.
    auto logger = std::make_shared<PMTools::KeepingLogger>();
    PM::Convolver engine;
    engine.setLogger (logger);
    engine.setOffline (true);  // process() sleeps while it waits for the workers: CPU time is work
    if (! engine.create (config))
        return fail (1, "the engine cannot start its worker threads: the system refuses new threads "
                        "(a limit on threads or memory, such as ulimit -u or ulimit -v)");
    engine.setRateConversion (! args.has ("no-resample"), "drop --no-resample to convert it");
    // Returns the loaded filter's ID; zero or less means the load failed.
    const int loaded = engine.setFilterMatrix (matrixFile.getFullPathName(), inputs, outputs, measurement);
    // Keeps only the logged text after its first ": ".
    if (loaded <= 0)
        return fail (1, "cannot use " + matrixFile.getFullPathName() + " as a matrix: "
                            + logger->last().fromFirstOccurrenceOf (": ", false, false));
    juce::String layoutText = juce::String (oneToOne ? (singleChannelDiagonal ? "one-to-one (one channel)" : "one-to-one") : "multi")
                              + " layout";
    // For declared files, the reader's description replaces the layout text and its notes become
    // warnings.
    if (const auto* filter = engine.filterWithID (loaded); filter != nullptr && declared)
    {
        const auto& details = filter->fileDetails();
        layoutText = details.description + (oneToOne ? ", its diagonal" : "");
        for (const auto& note : details.notes)
            warn (matrixFile.getFileName() + ": " + note);
    }

    if (convertRate && ! quiet)
        std::printf ("pelmark-render: the matrix is sampled at %d Hz: converted to the input's %d Hz "
                     "(--ignore-rate uses its samples as they are)\n",
                     matrixRate, rate);
    else if (otherRate && ! convertRate)
        warn ("the matrix is sampled at " + juce::String (matrixRate) + " Hz and the input at "
              + juce::String (rate) + " Hz: its samples are used as they are (--ignore-rate)");
    if (! quiet)
        std::printf ("pelmark-render: matrix %s: %d input(s) x %d output(s), %s, responses of %lld samples "
                     "(%.3f s at %d Hz)%s\n",
                     matrixFile.getFileName().toRawUTF8(), inputs, outputs, layoutText.toRawUTF8(),
                     (long long) irLength, double (irLength) / std::max (rate, 1), rate,
                     in.info.channels > inputs ? (" (input channels " + juce::String (inputs + 1) + "-"
                                                  + juce::String (in.info.channels) + " unused)").toRawUTF8()
                                               : "");

    // Buffers: one per channel the engine touches, processed in place as a host does.
    const auto channels = (size_t) std::max (inputs, outputs);
    std::vector<std::vector<float>> buffers (channels, std::vector<float> ((size_t) block, 0.0f));
    std::vector<float*> ptrs;
    for (auto& b : buffers)
        ptrs.push_back (b.data());
    auto runBlock = [&] (size_t n)
    {
        // The same pointer array serves as input and output, as a host's in-place buffers would.
        engine.process (const_cast<const float**> (ptrs.data()), inputs, ptrs.data(), outputs, (unsigned long) n);
    };
    // The matrix load may still be under way after setFilterMatrix; silent blocks are fed until it
    // ends. Their output is discarded and is not counted in engineTime, so the latency count below
    // starts at the first input block.
    while (engine.changeInProgress() && ! PMTools::interrupted())
    {
        for (auto& b : buffers)
            std::fill (b.begin(), b.end(), 0.0f);
        runBlock ((size_t) block);
    }

    // Half of the active filter's FFT size: the number of frames of latency dropped unless --raw
    // is given.
    const int half = engine.activeFilter()->halfSize();
    const std::int64_t skip = raw ? 0 : half;
    const float gain = (float) std::pow (10.0, gainDb / 20.0);
    // 0.25 undoes the engine's level of 4. When normalising, the gain is left out here because the
    // final scale replaces it.
    const float level = (raw ? 1.0f : 0.25f) * (normalise ? 1.0f : gain);

    target.file.info.frames = block;
    target.file.createSamplesBlock();
    in.blockFrames = block;
    in.createSamplesBlock();

    PMTools::ProgressBar progress (! quiet && PMTools::stderrIsTerminal());
    std::int64_t fed = 0, written = 0, engineTime = 0, clipped = 0;
    Peak peak;
    std::vector<const float*> outRows ((size_t) outputs);
    // After the input ends, zeros are fed (got = 0) until the response tails have been written.
    while (written < outFrames)
    {
        if (PMTools::interrupted())
            return fail (130, "interrupted: nothing written");
        const auto n = (size_t) block;
        std::int64_t got = 0;
        if (fed < inFrames)
        {
            got = in.readPCMSamples();
            // A read that yields nothing before the header's frame count is reached means the file
            // is shorter than it says.
            if (got <= 0)
                return fail (1, "the input file ends after " + juce::String (fed) + " of " + juce::String (inFrames)
                                    + " frames: it is cut short");
            std::int64_t frame = 0;
            int channel = 0;
            // Refuses samples that are not finite or are out of range, reporting the frame within
            // the whole file.
            if (! PM::SoundFile::checkSamples (in.samples.data, got, in.info.channels, frame, channel, problem))
                return fail (1, "the input file holds " + problem + " at frame " + juce::String (fed + frame)
                                    + " of channel " + juce::String (channel + 1));
        }
        // Deinterleaves only the first `inputs` channels; frames past the end of the input are
        // zero.
        for (size_t c = 0; c < (size_t) inputs; ++c)
            for (size_t k = 0; k < n; ++k)
                buffers[c][k] = (std::int64_t) k < got ? in.samples[k * (size_t) in.info.channels + c] : 0.0f;
        // Channels that serve only as outputs are cleared before each block.
        for (size_t c = (size_t) inputs; c < channels; ++c)
            std::fill (buffers[c].begin(), buffers[c].end(), 0.0f);
        runBlock (n);
        fed += got;

        // Output samples before `skip` are the engine's latency.
        const std::int64_t from = std::max<std::int64_t> (0, skip - engineTime);
        engineTime += (std::int64_t) n;
        if (from >= (std::int64_t) n)
            continue;
        // Stops exactly at outFrames, so the last block's surplus frames are not written.
        const auto count = (size_t) std::min<std::int64_t> ((std::int64_t) n - from, outFrames - written);
        for (size_t o = 0; o < (size_t) outputs; ++o)
        {
            float* y = buffers[o].data() + from;
            if (level != 1.0f)
                PM::Dsp::scale (y, level, y, count);
            for (size_t k = 0; k < count; ++k)
            {
                const float a = std::fabs (y[k]);
                // A non-finite output cannot be written meaningfully, so the render stops instead
                // of writing it.
                if (! std::isfinite (a))
                    return fail (1, "the render overflowed at frame " + juce::String (written + (std::int64_t) k)
                                        + " of output " + juce::String ((int) o + 1)
                                        + ": the input and the matrix are too loud for 32-bit floating point");
                if (a > peak.value)
                    peak = { a, written + (std::int64_t) k, (int) o };
                // Clipping is counted only for integer formats; when normalising, it is counted
                // after scaling in copyScaled.
                clipped += format.integer && ! normalise && a > 1.0f ? 1 : 0;
            }
            outRows[o] = y;
        }
        // Packs the output rows into the file's interleaved block before the write.
        target.file.interleave (outRows.data(), (unsigned long) count);
        if (target.file.writePCMSamples ((long) count) != (std::int64_t) count)
            return fail (1, "cannot write " + outputFile.getFullPathName() + ": " + target.writeError());
        written += (std::int64_t) count;
        progress.update (double (written) / double (std::max<std::int64_t> (outFrames, 1)));
    }
    progress.finish();
    // Waits for the worker threads so that the status covers the whole render.
    engine.waitForWorkersIdle();
    if (engine.status() != 0)
        return fail (1, "the engine reported status 0x" + juce::String::toHexString (engine.status()));

    if (normalise)
    {
        const juce::File pass1 = firstPass.temporary();
        firstPass.file.close();
        // The scale sets the peak to the target: -1 dBFS is about 0.891, so a peak of 2.0 gives a
        // scale of about 0.446. A silent render is copied unscaled.
        const float scale = peak.value > 0.0f ? (float) std::pow (10.0, normaliseDb / 20.0) / peak.value : 1.0f;
        if (peak.value == 0.0f)
            warn ("the render is silent: nothing to normalise");
        if (! out.open (outputFile, why))
            return fail (1, why);
        // Uses large blocks, since this pass runs no engine.
        if (! copyScaled (pass1, out, scale, 65536, format.integer, clipped, why))
            return fail (why == "interrupted" ? 130 : 1, why + (why == "interrupted" ? ": nothing written" : ""));
        // The first pass is removed only after the copy has fully succeeded; peak is rescaled so
        // the report matches the written file.
        firstPass.discard();
        peak.value *= scale;
    }
    // The output exists under its own name only from here on; every failure above leaves the
    // temporary file uncommitted.
    if (! out.commit (why))
        return fail (1, why);

    if (clipped > 0)
        warn (juce::String (clipped) + " sample(s) clipped: the peak is "
              + juce::String (20.0 * std::log10 (peak.value), 1) + " dBFS (at frame " + juce::String (peak.frame)
              + " of output " + juce::String (peak.channel + 1) + "); lower --gain or use --normalise");
    if (! quiet)
    {
        std::printf ("pelmark-render: wrote %s (%d channel(s), %lld frames at %d Hz, %s; FFT %d%s; peak %s dBFS)\n",
                     outputFile.getFullPathName().toRawUTF8(), outputs, (long long) written, rate,
                     format.description.toRawUTF8(), engine.activeFilter()->fftSize(), raw ? ", raw engine output" : "",
                     peak.value > 0.0f ? juce::String (20.0 * std::log10 (peak.value), 1).toRawUTF8() : "-inf");
        // The whole run, reading and writing included: what the render cost the user.
        const double audio = double (written) / std::max (rate, 1);
        const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        std::printf ("pelmark-render: %.3f s of audio in %.3f s (CPU %.3f s, all threads): %.1f x real time\n", audio,
                     wall, PMTools::processCpuSeconds(), audio / std::max (wall, 1e-9));
    }
    return 0;
}
catch (const std::bad_alloc&)
{
    // Thrown by any allocation above, such as the engine's buffers or the per-channel buffers.
    return fail (1, "not enough memory for this render (a smaller --fft or fewer channels need less)");
}
