// Host buffers laid out as a DAW lays them out, under the sanitizers: every channel its own heap
// block of exactly the block length (an overrun of even one sample is a heap error, not a write
// into the next channel of one shared allocation), unconnected pins sharing one silent and one
// scratch buffer, an output that is also an input, blocks as long as or longer than half the
// FFT size, and the worker threads running. First the built bundle through the plain VST3
// interfaces, with Ardour's arrangement of an ordinary insert (64-channel buses, 2 input and 4
// output pins connected); then the processor in-process with the same buffers.

#include "Engine/EngineHarness.h"
#include "MessageLoop.h"
#include "PluginHarness.h"
#include "RawVst3Host.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace PMTest;

namespace
{
constexpr int busChannels = 64;

/** Separate heap blocks of exactly n floats: one per connected pin, one silent block shared by
    the unconnected inputs and one scratch block shared by the unconnected outputs. */
struct HostBuffers
{
    std::vector<std::unique_ptr<float[]>> blocks;
    std::vector<float*> ins, outs;

    HostBuffers (int n, int connectedIns, int connectedOuts, bool inPlace)
    {
        auto block = [&]
        {
            blocks.emplace_back (new float[(size_t) n]());
            return blocks.back().get();
        };
        float* silent = block();
        float* scratch = block();
        for (int c = 0; c < busChannels; ++c)
            ins.push_back (c < connectedIns ? block() : silent);
        for (int c = 0; c < busChannels; ++c)
            outs.push_back (c >= connectedOuts ? scratch : (inPlace && c < connectedIns ? ins[(size_t) c] : block()));
    }
};

/** The plug-in's own state: 2 inputs, 4 outputs, Multi, the FFT size, the matrix file. */
juce::MemoryBlock stateFor (const juce::String& matrixPath, int fftSize)
{
    PMAudioProcessor p;
    setCount (p, "INS", 2);
    setCount (p, "OUTS", 4);
    p.properties.setFftSize (fftSize);
    p.properties.setLastSelectedPath (PM::MatrixMode::multi, matrixPath);
    juce::MemoryBlock state;
    p.getStateInformation (state);
    return state;
}

/** Plays x through `play` in blocks of n (silence after its end) and returns 4 outputs. */
template <typename Play>
Channels record (const Channels& x, size_t total, int n, HostBuffers& b, Play&& play)
{
    Channels y (4, std::vector<float> (total, 0.0f));
    for (size_t t = 0; t < total; t += (size_t) n)
    {
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < n; ++k)
                b.ins[(size_t) c][k] = t + (size_t) k < x[(size_t) c].size() ? x[(size_t) c][t + (size_t) k] : 0.0f;
        play();
        for (int o = 0; o < 4; ++o)
            for (int k = 0; k < n && t + (size_t) k < total; ++k)
                y[(size_t) o][t + (size_t) k] = b.outs[(size_t) o][k];
    }
    return y;
}

void expectConvolution (const Channels& y, const Matrix& m, const Channels& x, size_t latency)
{
    const auto ref = referenceOutput (m, x, false);
    for (size_t o = 0; o < y.size(); ++o)
        for (size_t t = latency; t < y[o].size(); ++t)
        {
            const size_t s = t - latency;
            ASSERT_NEAR (y[o][t], s < ref[o].size() ? 4.0 * ref[o][s] : 0.0, 1e-3) << "output " << o << " sample " << t;
        }
}

struct LayoutCase
{
    int fftSize;
    int block;
    bool inPlace;
    /** Offline (an export, a bounce): blocks longer than half the FFT size are processed in steps
        for the whole run; in real time the plug-in would move to a larger FFT size instead. */
    bool offline;
};
const LayoutCase layoutCases[] = {
    { 2048, 1024, false, false },  // the block is half the FFT size
    { 1024, 1024, false, true },   // longer than half: processed in steps
    { 1024, 1024, true, true },
    { 2048, 333, true, false },    // blocks that do not divide the partition
};
} // namespace

// Ardour's ordinary 2-in/4-out insert of a plug-in with 64-channel buses: the bundle convolves
// exactly and touches no byte outside the host's blocks.
TEST (HostBuffers, VstProcessWithArdourPinLayoutConvolvesExactly)
{
    TempFolder tmp;
    const Matrix m = randomMatrix (4, 2, 2500, 7);
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), m));
    for (const auto& c : layoutCases)
    {
        SCOPED_TRACE ("FFT " + std::to_string (c.fftSize) + ", block " + std::to_string (c.block)
                      + (c.inPlace ? ", in place" : "") + (c.offline ? ", offline" : ""));
        RawVst3Host host (juce::File (PM_BUNDLE_PATH));
        ASSERT_TRUE (host.ok());
        ASSERT_TRUE (host.setState (stateFor (tmp.path ("m.wav"), c.fftSize)));
        ASSERT_TRUE (host.start (48000, c.block, c.offline));
        HostBuffers b (c.block, 2, 4, c.inPlace);
        // The restored matrix loads on the plug-in's own message thread once audio runs; the
        // rebuild after the restore mutes for half a second.
        for (int i = 0; i < 120; ++i)
        {
            for (int ch = 0; ch < 2; ++ch)
                std::fill (b.ins[(size_t) ch], b.ins[(size_t) ch] + c.block, 0.0f);
            ASSERT_EQ (host.process (b.ins, b.outs, c.block), Steinberg::kResultOk);
            std::this_thread::sleep_for (std::chrono::milliseconds (8));
        }
        const Channels x = { randomSignal (6000, 1, 0.5f), randomSignal (6000, 2, 0.5f) };
        const auto y = record (x, 12000, c.block, b, [&] { host.process (b.ins, b.outs, c.block); });
        expectConvolution (y, m, x, (size_t) c.fftSize / 2);
        // Every block the unconnected outputs got was silence, and the shared silent input stayed silent.
        for (int k = 0; k < c.block; ++k)
        {
            ASSERT_EQ (b.outs[63][k], 0.0f);
            ASSERT_EQ (b.ins[63][k], 0.0f);
        }
        host.unload();
    }
}

// The processor itself with the same separate blocks (JUCE hands it one buffer whose channels are
// inputs and outputs at once): what the engine writes stays inside each channel's block.
TEST (HostBuffers, ProcessBlockWritesOnlyInsideEachChannel)
{
    TempFolder tmp;
    const Matrix m = randomMatrix (4, 2, 2500, 9);
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), m));
    for (const auto& c : layoutCases)
    {
        SCOPED_TRACE ("FFT " + std::to_string (c.fftSize) + ", block " + std::to_string (c.block));
        PMAudioProcessor p;
        p.setNonRealtime (c.offline);
        const auto state = stateFor (tmp.path ("m.wav"), c.fftSize);
        p.setStateInformation (state.getData(), (int) state.getSize());
        p.setRateAndBufferSizeDetails (48000, c.block);
        p.prepareToPlay (48000, c.block);
        // In place, as JUCE calls processBlock: channel k's input is channel k's output.
        HostBuffers b (c.block, 2, 4, true);
        std::vector<float*> channels (b.outs);
        for (int ch = 0; ch < 2; ++ch)
            channels[(size_t) ch] = b.ins[(size_t) ch];
        juce::AudioBuffer<float> buffer (channels.data(), busChannels, c.block);
        juce::MidiBuffer midi;
        auto playOne = [&] { const juce::ScopedLock lock (p.getCallbackLock()); p.processBlock (buffer, midi); };
        for (int i = 0; i < 4; ++i)
            playOne();
        pump (300);  // the deferred reload of the restored matrix
        for (int i = 0; i < 160; ++i)
        {
            for (int ch = 0; ch < 4; ++ch)
                std::fill (channels[(size_t) ch], channels[(size_t) ch] + c.block, 0.0f);
            playOne();
        }
        ASSERT_EQ (p.convolver.activeFilter()->filePath, tmp.path ("m.wav"));
        b.outs = channels;
        b.ins = channels;
        const Channels x = { randomSignal (6000, 3, 0.5f), randomSignal (6000, 4, 0.5f) };
        const auto y = record (x, 12000, c.block, b, playOne);
        expectConvolution (y, m, x, (size_t) c.fftSize / 2);
    }
}

// What a DAW does between takes: stop, set up processing for another longest block, start again;
// deactivate and activate with the same set-up. The matrix stays and the convolution stays exact
// through each.
TEST (HostLifecycle, ReprepareWithOtherBlockSizesKeepsConvolvingExactly)
{
    TempFolder tmp;
    const Matrix m = randomMatrix (4, 2, 1800, 11);
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), m));
    RawVst3Host host (juce::File (PM_BUNDLE_PATH));
    ASSERT_TRUE (host.ok());
    ASSERT_TRUE (host.setState (stateFor (tmp.path ("m.wav"), 2048)));
    const Channels x = { randomSignal (5000, 5, 0.5f), randomSignal (5000, 6, 0.5f) };
    for (const int block : { 512, 1024, 256, 256, 700 })
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        host.stop();
        ASSERT_TRUE (host.start (48000, block));
        HostBuffers b (block, 2, 4, false);
        // Silence until the engine has settled (the restored matrix, the rebuild's muting).
        for (int i = 0; i < 30 + 24000 / block; ++i)
        {
            for (int ch = 0; ch < 2; ++ch)
                std::fill (b.ins[(size_t) ch], b.ins[(size_t) ch] + block, 0.0f);
            ASSERT_EQ (host.process (b.ins, b.outs, block), Steinberg::kResultOk);
            if (i < 30)
                std::this_thread::sleep_for (std::chrono::milliseconds (8));
        }
        const auto y = record (x, 9000, block, b, [&] { host.process (b.ins, b.outs, block); });
        expectConvolution (y, m, x, 1024);
    }
}

// The host closes the instance while it is still reading a large matrix on its own message
// thread (a project closed right after it was opened): no crash, nothing left running.
TEST (HostLifecycle, ClosingWhileAMatrixLoads)
{
    TempFolder tmp;
    const Matrix m = randomMatrix (8, 8, 96000, 13);
    ASSERT_TRUE (writeMultiFile (tmp.path ("big.wav"), m));
    for (const int delayMs : { 0, 40, 110, 160 })
    {
        SCOPED_TRACE ("closed " + std::to_string (delayMs) + " ms after the first block");
        RawVst3Host host (juce::File (PM_BUNDLE_PATH));
        ASSERT_TRUE (host.ok());
        PMAudioProcessor p;
        setCount (p, "INS", 8);
        setCount (p, "OUTS", 8);
        p.properties.setLastSelectedPath (PM::MatrixMode::multi, tmp.path ("big.wav"));
        juce::MemoryBlock state;
        p.getStateInformation (state);
        ASSERT_TRUE (host.setState (state));
        ASSERT_TRUE (host.start (48000, 512));
        HostBuffers b (512, 8, 8, false);
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) delayMs;
        do
            host.process (b.ins, b.outs, 512);
        while (juce::Time::getMillisecondCounter() < end);
        host.unload();
    }
}
