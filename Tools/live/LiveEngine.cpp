#include "LiveEngine.h"

#include "Dsp/PMVectorDsp.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace PMTools
{
/** Keeps the engine's last line (the reason a matrix was refused) and, once the client runs,
    shows its lines on a stream. Called from the main thread and the engine's log thread. */
class LiveEngine::Logger : public juce::Logger
{
public:
    void logMessage (const juce::String& message) override
    {
        std::lock_guard<std::mutex> lock (mutex);
        last = message;
        if (echo != nullptr)
        {
            std::fprintf (echo, "pelmark-live: %s\n", message.toRawUTF8());
            std::fflush (echo);
        }
    }
    juce::String lastLine() const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return last;
    }
    void setEcho (FILE* stream)
    {
        std::lock_guard<std::mutex> lock (mutex);
        echo = stream;
    }

private:
    mutable std::mutex mutex;
    juce::String last;
    FILE* echo = nullptr;
};

LiveEngine::LiveEngine (const Settings& s) : settings (s), logger (std::make_shared<Logger>())
{
    engine.setLogger (logger);
}

LiveEngine::~LiveEngine() = default;

void LiveEngine::echoLogTo (FILE* stream)
{
    logger->setEcho (stream);
}

juce::String LiveEngine::lastLogLine() const
{
    return logger->lastLine();
}

bool LiveEngine::build (int period, bool keepMatrix, std::string& error)
{
    PM::FixedProperties config;
    config.numInputs = settings.inputs;
    config.numOutputs = settings.outputs;
    config.blockLength = period;
    config.rate = rate;
    config.matrixMode = settings.oneToOne ? PM::MatrixMode::oneToOne : PM::MatrixMode::multi;
    if (settings.fft == 0)
    {
        // One period of latency: the engine's zero-latency setting, FFT = 2 x period.
        config.zeroLatencyOn = true;
    }
    else
    {
        // Blocks longer than half the FFT would be processed in steps; the smallest FFT that
        // takes a whole period at once is 2 x period.
        const int fitting = 2 * PM::PropertiesBase::roundUpToPowerOfTwo (period);
        config.fft = std::max (settings.fft, fitting);
        raised = config.fft != settings.fft;
    }

    // Shut the gate: wait for a process() call under way to leave (it never waits itself).
    for (int open = 0; ! gate.compare_exchange_weak (open, 2); open = 0)
        if (open == 2)
            break;
        else
            std::this_thread::sleep_for (std::chrono::microseconds (100));

    bool built = false;
    try
    {
        built = keepMatrix ? engine.recreateKeepingMatrix (config) : engine.create (config);
    }
    catch (const std::bad_alloc&)
    {
        engine.destroy();
        error = "not enough memory for the engine (a smaller --fft or fewer channels need less)";
        return false;
    }
    if (! built)
    {
        error = "the engine cannot start its worker threads: the system refuses new threads "
                "(a limit on threads or memory, such as ulimit -u or ulimit -v)";
        return false;
    }
    // The engine's level is 4 x the convolution; the client plays the convolution itself.
    engine.setGain ((float) (0.25 * std::pow (10.0, settings.gainDb / 20.0)));
    builtPeriod = period;
    builtFft = config.engineFftSize();
    return true;
}

bool LiveEngine::start (int period, int sampleRate, std::string& error)
{
    rate = sampleRate;
    if (! build (period, false, error))
        return false;
    const juce::String path = settings.matrix.getFullPathName();
    if (engine.setFilterMatrix (path, settings.inputs, settings.outputs, settings.measurement) <= 0)
    {
        error = ("cannot use " + path + " as a matrix: " + lastLogLine().fromFirstOccurrenceOf (": ", false, false))
                    .toStdString();
        return false;
    }
    // Play silence through until the matrix is in: the stream then starts from silence with
    // the full matrix, instead of warming and crossfading during the first periods heard.
    const auto channels = (size_t) std::max (settings.inputs, settings.outputs);
    std::vector<std::vector<float>> blocks (channels, std::vector<float> ((size_t) period, 0.0f));
    std::vector<float*> outs;
    std::vector<const float*> ins;
    for (auto& b : blocks)
    {
        outs.push_back (b.data());
        ins.push_back (b.data());
    }
    engine.setOffline (true);
    for (int guard = 0; engine.changeInProgress() && engine.workersRunning() && guard < 1 << 20; ++guard)
    {
        for (auto& b : blocks)
            std::fill (b.begin(), b.end(), 0.0f);
        engine.process (ins.data(), settings.inputs, outs.data(), settings.outputs, (unsigned long) period);
    }
    engine.waitForWorkersIdle();
    engine.setOffline (false);
    engine.takeStatusCode();  // the warm-up's, not the stream's
    gate = 0;
    return true;
}

int LiveEngine::reload (std::string& error)
{
    const juce::String path = settings.matrix.getFullPathName();
    const int r = engine.setFilterMatrix (path, settings.inputs, settings.outputs, settings.measurement);
    if (r == 0)
        error = ("cannot use " + path + " as a matrix: " + lastLogLine().fromFirstOccurrenceOf (": ", false, false)
                 + " (the previous matrix goes on playing)")
                    .toStdString();
    return r > 0 ? 1 : r;
}

bool LiveEngine::changePeriod (int period, std::string& error)
{
    if (! build (period, true, error))
        return false;
    // As the plug-in does after a rebuild in a running stream: half a second of silence hides
    // the new engine filling its delay lines.
    engine.setMutedSamplesCounter (rate / 2);
    gate = 0;
    return true;
}

void LiveEngine::process (const float** inputs, float** outputs, int n) noexcept
{
    int open = 0;
    if (! gate.compare_exchange_strong (open, 1, std::memory_order_acquire))
    {
        PM::Dsp::clearChannels (outputs, settings.outputs, 0, (unsigned long) std::max (n, 0));
        return;
    }
    if (n == builtPeriod.load (std::memory_order_relaxed))
        engine.process (inputs, settings.inputs, outputs, settings.outputs, (unsigned long) n);
    else
        PM::Dsp::clearChannels (outputs, settings.outputs, 0, (unsigned long) std::max (n, 0));
    gate.store (0, std::memory_order_release);
}

int LiveEngine::takeStatus() noexcept
{
    return engine.takeStatusCode();
}
} // namespace PMTools
