#pragma once

// pelmark-bench --driver: the offline test driver as a command-line program.

namespace PMBench
{
/** True when the arguments ask for the driver (--driver anywhere among them). */
bool wantsDriver (int argc, char** argv);
/** Runs the driver; the program's exit code: 0 done, 1 a file or the run failed, 2 bad usage. */
int runDriver (int argc, char** argv);
} // namespace PMBench
