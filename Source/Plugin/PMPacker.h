#pragma once

// Packs the plug-in's playing matrix into one tagged sound file (Engine/PMMatrixWriter), so that a
// matrix assembled cell by cell can be loaded again in one step: the window's Pack dialog.
// Message thread only.

#include "Engine/PMMatrixWriter.h"

#include <juce_core/juce_core.h>

class PMAudioProcessor;

namespace PM
{
class Packer
{
public:
    PMAudioProcessor* processor = nullptr;
    juce::String path, extension, errorText;
    int format = 0;

    /** processor = the window's processor (any editor with a public member `processor`, the
        PMAudioProcessor it shows). */
    template <typename Editor>
    explicit Packer (Editor* editor) : processor (&editor->processor)
    {
    }
    explicit Packer (PMAudioProcessor& owner) : processor (&owner) {}

    /** Packs the playing matrix into file: mode 1 Multi, 2 One-to-One, anything else writes
        nothing and returns false. format is a libsndfile major type | sample format. */
    bool process (const juce::File& file, int mode, int format);
    bool packMultiMode();
    bool pack1To1Mode();

private:
    bool pack (int mode);
};
} // namespace PM
