#pragma once

// pelmark-bench --live: the engine driven as an audio server drives it, one period at each
// deadline, from a real-time thread where the system allows one; what counts is the time each
// period's processing takes, not the average CPU.

#include <string>

namespace PMBench
{
struct LiveRun
{
    std::string name;        // the workload's name, for the report line
    std::string matrixPath;  // a Multi matrix file of outputs channels
    int inputs = 2;
    int outputs = 2;
    int irLength = 0;
    int period = 256;
    int fftSize = 0;         // 0: twice the period (a latency of one period)
    int rate = 48000;
    int seconds = 60;
    int load = 0;            // busy threads of normal priority beside the engine
    int priority = 70;       // of the thread that plays the audio server, when real-time is allowed
};

/** Runs one live measurement and prints its report line; false (with the reason on standard
    error) when the engine or the matrix cannot be set up. */
bool runLive (const LiveRun& run);
} // namespace PMBench
