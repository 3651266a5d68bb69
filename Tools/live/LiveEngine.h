#pragma once

// The engine as pelmark-live drives it from a JACK client: built for the server's period before
// the matrix is read, loaded again while audio runs (crossfaded), rebuilt for a new period
// keeping the matrix. All of the live client's use of the engine is here.
//
// Threads: process() on the JACK process thread only; everything else on the main thread.
// A rebuild closes a gate that process() passes with one atomic exchange, so the audio thread
// never waits: while the gate is shut it outputs silence.

#include "Engine/PMConvolver.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace PMTools
{
class LiveEngine
{
public:
    struct Settings
    {
        juce::File matrix;
        int inputs = 1;
        int outputs = 1;
        bool oneToOne = false;
        /** The measurement of a SOFA file, from 1. */
        int measurement = 1;
        /** FFT size asked for; 0 follows the period: 2 x period, latency one period. */
        int fft = 0;
        double gainDb = 0.0;
    };

    explicit LiveEngine (const Settings& settings);
    ~LiveEngine();

    /** Builds the engine for blocks of period samples and loads the matrix into it, so that the
        first period played is already the full convolution. Before audio starts. False with
        error set (a matrix that cannot be used, threads refused). */
    bool start (int period, int sampleRate, std::string& error);
    /** Reads the matrix file again; the new matrix fades in over one block while audio runs.
        1 loaded, 0 the file cannot be used (error set; the playing matrix goes on), -1 a
        change still in progress (try again shortly). */
    int reload (std::string& error);
    /** Rebuilds for a new period, keeping the matrix; the gate is shut meanwhile. */
    bool changePeriod (int period, std::string& error);

    /** One JACK period (audio thread): never allocates, locks or waits. Silence while the gate
        is shut or when n is not the period the engine was built for. */
    void process (const float** inputs, float** outputs, int n) noexcept;

    int period() const noexcept { return builtPeriod.load(); }
    int fftSize() const noexcept { return builtFft.load(); }
    /** Samples from an input to the output that carries it: half the FFT size. */
    int latency() const noexcept { return builtFft.load() / 2; }
    /** True when --fft was raised to fit the period (the fft asked for is shorter than 2 periods). */
    bool fftRaised() const noexcept { return raised; }

    /** The engine's failure codes raised since the last call (0: none); main thread. */
    int takeStatus() noexcept;

    /** Where the engine's log lines go once the client runs (null: kept only). */
    void echoLogTo (FILE* stream);

private:
    class Logger;
    bool build (int period, bool keepMatrix, std::string& error);
    juce::String lastLogLine() const;

    Settings settings;
    int rate = 48000;
    bool raised = false;
    std::shared_ptr<Logger> logger;
    PM::Convolver engine;
    // 0 open, 1 inside process(), 2 shut (a rebuild on the main thread).
    std::atomic<int> gate { 2 };
    std::atomic<int> builtPeriod { 0 };
    std::atomic<int> builtFft { 0 };
};
} // namespace PMTools
