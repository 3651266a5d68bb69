#pragma once

// The identifiers of the plug-in's parameters and of the persistent properties kept in its
// state tree (saved with the host's project: never change their text).

#include <juce_core/juce_core.h>

namespace PM
{
namespace PropertyIds
{
inline const juce::Identifier monoLastPath { "MonoLastPath" };
inline const juce::Identifier multiLastPath { "MultiLastPath" };
inline const juce::Identifier oneToOneLastPath { "OneToOneLastPath" };
inline const juce::Identifier dropDownList { "DropDownList" };
inline const juce::Identifier guiSize { "GuiSize" };
inline const juce::Identifier samplesPerBlock { "SamplesPerBlock" };
inline const juce::Identifier sampleRate { "SampleRate" };
inline const juce::Identifier filterAutoreloadPeriod { "FilterAutoreloadPeriod" };
/** Matrix files at another rate than the host's are converted (on, the default) or refused. */
inline const juce::Identifier resampleMatrices { "ResampleMatrices" };
/** The matrix's samples are kept in the saved state (off by default), up to a size in MB. */
inline const juce::Identifier embedMatrix { "EmbedMatrix" };
inline const juce::Identifier embedMatrixLimitMB { "EmbedMatrixLimitMB" };
/** The measurement of the last SOFA file loaded, from 1 (1 for every other kind of file). */
inline const juce::Identifier matrixMeasurement { "MatrixMeasurement" };
/** The layout (mode) the file identity beside the last paths was taken in. */
inline const juce::Identifier matrixFileMode { "MatrixFileMode" };
} // namespace PropertyIds

namespace ParameterIds
{
constexpr const char* inputs = "INS";
constexpr const char* outputs = "OUTS";
constexpr const char* gain = "WGAIN";
constexpr const char* fftSize = "FFTSIZE";
constexpr const char* mode = "MODE";
constexpr const char* zeroLatency = "ZeroLatency";
constexpr const char* autoreload = "FilterAutoreload";
} // namespace ParameterIds
} // namespace PM
