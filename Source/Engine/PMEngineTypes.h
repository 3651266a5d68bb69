#pragma once

// The engine's words for the layers above: how a matrix is laid out and what went wrong on the
// audio path. The numbers are those of the MODE choice, the saved state and the log: they never
// change.

namespace PM
{
/** The matrix mode, the MODE choice index. Mono and Multi are full matrices (a Multi file holds
    one; Mono cells come one file each); One-to-One is the diagonal only. */
enum class MatrixMode : int
{
    mono = 0,
    multi = 1,
    oneToOne = 2
};

/** Codes of the engine's status. */
enum class EngineStatus : int
{
    none = 0,
    overrun = 0x5001,        // an audio call arrived while the previous one was running
    blockTooLong = 0x5002,   // a host block longer than half the FFT size
    badSampleRate = 0x5003,  // in the window's alert table; nothing raises it
    testMessage = 0x8000     // in the window's alert table; nothing raises it
};

constexpr int toInt (MatrixMode m) noexcept { return static_cast<int> (m); }
constexpr int toInt (EngineStatus s) noexcept { return static_cast<int> (s); }
/** A stored or chosen mode number; anything unknown reads as Multi, the default. */
constexpr MatrixMode matrixModeFrom (int value) noexcept
{
    return value == 0 ? MatrixMode::mono : (value == 2 ? MatrixMode::oneToOne : MatrixMode::multi);
}
} // namespace PM
