/*
 * Holds the names the rest of the plug-in agrees on: juce::Identifier keys for the persistent
 * properties, plain string parameter IDs, opaque ARGB colours for the interface, and the
 * MatrixMode numbering. Nothing here has behaviour; each value is a constant that other code must
 * read identically, so changing a string or number alters what saved state and hosts see.
 */
#pragma once

// Constants shared across the subsystems: product identity, the identifiers of the persistent
// properties kept in the plug-in's state tree, and the window's palette.

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

namespace PM
{
constexpr const char* productName = "pelmarkmt";
constexpr const char* productVersion = "6.297.0";

namespace PropertyIds
{
// The three last-path keys have names that parallel the three MatrixMode values.
inline const juce::Identifier monoLastPath { "MonoLastPath" };
inline const juce::Identifier multiLastPath { "MultiLastPath" };
inline const juce::Identifier oneToOneLastPath { "OneToOneLastPath" };
inline const juce::Identifier dropDownList { "DropDownList" };
inline const juce::Identifier guiSize { "GuiSize" };
inline const juce::Identifier samplesPerBlock { "SamplesPerBlock" };
inline const juce::Identifier sampleRate { "SampleRate" };
inline const juce::Identifier filterAutoreloadPeriod { "FilterAutoreloadPeriod" };
} // namespace PropertyIds

namespace ParameterIds
{
// Plain C strings rather than Identifiers; hosts know parameters by their ID strings, so these act
// as stable keys.
constexpr const char* inputs = "INS";
constexpr const char* outputs = "OUTS";
constexpr const char* gain = "WGAIN";
constexpr const char* fftSize = "FFTSIZE";
constexpr const char* mode = "MODE";
constexpr const char* zeroLatency = "ZeroLatency";
constexpr const char* autoreload = "FilterAutoreload";
} // namespace ParameterIds

/** The window's palette (ARGB). */
inline const juce::Colour WindowBackground { 0xFF606060 };
// Every colour has alpha 0xFF, so each one is fully opaque.
inline const juce::Colour TextColor { 0xFFF0F0F0 };
inline const juce::Colour ListBoxBackground { 0xFF263238 };
inline const juce::Colour ListBoxForeground { 0xFFF0F0F0 };
inline const juce::Colour ListBoxSelectedBackground { 0xFF808080 };
inline const juce::Colour ListBoxSelectedForeground { 0xFFF0F0F0 };
inline const juce::Colour CellArrayBackground { 0xFF808080 };
inline const juce::Colour CellBackground { 0xFF253237 };
inline const juce::Colour CellForeground { 0xFF42A2C8 };
inline const juce::Colour CellSelected { 0xFFF7A000 };
inline const juce::Colour CellHoverBorder { 0xFF90EE90 };      // JUCE's lightgreen
inline const juce::Colour CellHoverBackground { 0xFFADD8E6 };  // JUCE's lightblue
inline const juce::Colour SpectrumForeground { 0xFF42A2C8 };
inline const juce::Colour SpectrumBackground { 0xFF253237 };
inline const juce::Colour SpectrumGrid { 0xFF8D989B };
inline const juce::Colour BubbleBackground { 0xFFADD8E6 };     // JUCE's lightblue
inline const juce::Colour BubbleBorder { 0xFF505050 };

/** Matrix modes: the MODE choice index. */
enum MatrixMode
{
    // The values are fixed explicitly because they are the MODE choice index; reordering would
    // change what a stored index selects.
    modeMono = 0,
    modeMulti = 1,
    modeOneToOne = 2
};
} // namespace PM
