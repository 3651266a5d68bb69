/*
 * Named colours shared by the editor's views. Each is an inline constant, so every file that
 * includes this header shares one definition, and the views pick colours by name when painting.
 */
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace PM
{
/** The window's palette (ARGB). */
inline const juce::Colour WindowBackground { 0xFF606060 };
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
// This has the same value as CellForeground but is a separate constant, so changing it recolours
// only the spectrum.
inline const juce::Colour SpectrumForeground { 0xFF42A2C8 };
// The spectrum view fills its outline with this at half alpha, so whatever lies behind the
// component shows through.
inline const juce::Colour SpectrumBackground { 0xFF253237 };
inline const juce::Colour SpectrumGrid { 0xFF8D989B };
inline const juce::Colour BubbleBackground { 0xFFADD8E6 };     // JUCE's lightblue
inline const juce::Colour BubbleBorder { 0xFF505050 };
} // namespace PM
