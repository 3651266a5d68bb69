// pelmark-bench --driver: convolves a signal file or a sine with a matrix file offline, block by
// block through the real-time engine, optionally switching to a second matrix after 192000
// samples, and prints the driver's log and timing statistics on standard output. Errors are
// one line on standard error with a non-zero exit code.

#include "bench/Driver.h"

#include "Diagnostics/PMTestDriver.h"
#include "ToolSupport.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

namespace PMBench
{
namespace
{
/** The driver's and the engine's messages, as they come, on standard output. */
class StdoutLogger : public juce::Logger
{
public:
    void logMessage (const juce::String& message) override
    {
        // The lock keeps concurrent messages from interleaving within a line. Flushing makes each
        // line appear at once, even when standard output is a pipe or a file.
        const std::lock_guard<std::mutex> lock (mutex);
        std::printf ("%s\n", message.toRawUTF8());
        std::fflush (stdout);
    }

private:
    std::mutex mutex;
};

void usage()
{
    std::puts (
        "usage: pelmark-bench --driver --matrix M.wav [--second-matrix M2.wav]\n"
        "                     (--signal S.wav | --sine HZ --seconds T) [--results OUT.w64]\n"
        "                     [--block B] [--inputs I --outputs O]\n"
        "Runs the offline test driver: the signal (one channel per input) or a sine on every input\n"
        "goes through the real-time engine in blocks of B samples (default 256, with a 15 ms pause\n"
        "after each), convolved with the Multi-layout matrix M (one channel per output, the inputs'\n"
        "responses back to back), normalised to a peak of 1. With --second-matrix the engine switches\n"
        "to M2 once 192000 samples have been processed. Prints the log and the timing statistics;\n"
        "--results writes the engine's output (4 x the convolution, half an FFT late) as float Wave64.\n"
        "  --inputs I --outputs O   the matrix size (1 to 64 each, default 2 x 2)\n"
        "The FFT size is 1024, or twice the block when that is larger; the rate is the signal's\n"
        "(48000 Hz for the sine).");
}

int error (const juce::String& text, int code)
{
    // Line breaks become spaces and the text is trimmed, so the error stays on one line. Returning
    // the code lets callers write return error (...).
    std::fprintf (stderr, "pelmark-bench: error: %s\n", text.replace ("\n", " ").trim().toRawUTF8());
    return code;
}

/** The option's value as a number in [lo, hi]; false when it is not one. */
bool getNumber (const PMTools::Arguments& args, const std::string& name, double lo, double hi, double& out)
{
    // An absent option reads as empty text and fails, so callers test has() first. The checks
    // match getDecibels, but with no message.
    const std::string text = args.get (name);
    char* end = nullptr;
    const double v = std::strtod (text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != 0 || ! std::isfinite (v) || v < lo || v > hi)
        return false;
    out = v;
    return true;
}
} // namespace

bool wantsDriver (int argc, char** argv)
{
    // --driver is accepted anywhere on the command line, not only first.
    for (int i = 1; i < argc; ++i)
        if (std::string (argv[i]) == "--driver")
            return true;
    return false;
}

int runDriver (int argc, char** argv)
{
    PMTools::Arguments args;
    std::string problem;
    // "driver" is listed as a flag so that the argument that chose this mode parses without error.
    // Usage errors exit with 2, while load and run failures below exit with 1.
    if (! args.parse (argc, argv, { "matrix", "second-matrix", "signal", "sine", "seconds", "results", "block", "inputs", "outputs" },
                      { "driver", "help" }, problem))
        return error (problem + " (see --driver --help)", 2);
    if (args.has ("help"))
    {
        usage();
        return 0;
    }

    // These defaults stand when an option is absent, because getInt leaves its output untouched
    // then.
    int block = 256, inputs = 2, outputs = 2;
    if (! args.getInt ("block", 16, 8192, block, problem) || ! args.getInt ("inputs", 1, 64, inputs, problem)
        || ! args.getInt ("outputs", 1, 64, outputs, problem))
        return error (problem, 2);
    if (! args.has ("matrix"))
        return error ("--matrix M.wav is required (see --driver --help)", 2);
    // Exactly one source is required: both given, or neither, makes the two has() results equal.
    if (args.has ("signal") == args.has ("sine"))
        return error ("give either --signal S.wav or --sine HZ --seconds T", 2);
    if (args.has ("sine") != args.has ("seconds"))
        return error ("--sine HZ and --seconds T go together", 2);
    double frequency = 0.0, seconds = 0.0;
    // The lower bound of 1e-3 shuts out zero and negative values.
    if (args.has ("sine") && ! getNumber (args, "sine", 1e-3, 24000.0, frequency))
        return error ("--sine wants a frequency in Hz above 0 and up to 24000", 2);
    if (args.has ("seconds") && ! getNumber (args, "seconds", 1e-3, 86400.0, seconds))
        return error ("--seconds wants a duration above 0 and up to 86400", 2);

    const juce::File matrix = PMTools::fileArgument (args.get ("matrix"));
    const juce::File secondMatrix = args.has ("second-matrix") ? PMTools::fileArgument (args.get ("second-matrix")) : juce::File();
    const juce::File signal = args.has ("signal") ? PMTools::fileArgument (args.get ("signal")) : juce::File();
    const juce::File results = args.has ("results") ? PMTools::fileArgument (args.get ("results")) : juce::File();
    // Files are compared by full path, so a results file must not name any of the input files
    // directly.
    if (results != juce::File() && (results == matrix || results == secondMatrix || results == signal))
        return error ("the results file " + results.getFullPathName() + " is one of the input files", 2);

    PM::FixedProperties configuration;
    configuration.numInputs = inputs;
    configuration.numOutputs = outputs;
    configuration.blockLength = block;
    // A block of 256 gives 2 × 256 = 512, which is raised to 1024; a block of 1024 gives 2048.
    configuration.fft = std::max (1024, PM::PropertiesBase::roundUpToPowerOfTwo (2 * block));
    if (signal != juce::File())
    {
        // The run, its statistics and the results file take the signal's rate.
        PM::SoundFile probe (signal, SFM_READ);
        // If the signal cannot be opened, the configuration keeps its default rate here, and
        // loadSignal reports the error below.
        if (probe.getFP() != nullptr && probe.info.samplerate > 0)
            configuration.rate = probe.info.samplerate;
    }

    PM::TestFilter driver (configuration, std::make_shared<StdoutLogger>());
    if (! driver.loadFilters (matrix.getFullPathName(), false))
        return error (driver.lastError, 1);
    if (secondMatrix != juce::File())
    {
        // The second matrix is checked before the run starts, so a bad file fails at once rather
        // than after 192000 samples.
        if (! driver.checkMatrixFile (secondMatrix.getFullPathName()))
            return error ("second matrix: " + driver.lastError, 1);
        driver.secondMatrixPath = secondMatrix.getFullPathName();
    }
    if (signal != juce::File())
    {
        if (! driver.loadSignal (signal.getFullPathName()))
            return error (driver.lastError, 1);
    }
    else
    {
        driver.setSinus ((float) frequency, seconds);
    }
    if (results != juce::File() && ! driver.setResultsFile (results.getFullPathName()))
        return error (driver.lastError, 1);

    // start runs the whole job. The outcome is then read from resultsComplete and changeError, in
    // that order.
    driver.start();
    if (! driver.resultsComplete)
        return error (driver.lastError, 1);
    if (driver.changeError.isNotEmpty())
        return error ("the second matrix was not switched to: " + driver.changeError, 1);
    return 0;
}
} // namespace PMBench
