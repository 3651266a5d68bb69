#pragma once

// The driver's results file: float Wave64 at 48 kHz with the engine's output channels.

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <sndfile.h>

namespace PMTest
{
inline void expectResultsFile (const juce::String& path, int channels, sf_count_t frames)
{
    SF_INFO info {};
    SNDFILE* f = sf_open (path.toRawUTF8(), SFM_READ, &info);
    ASSERT_NE (f, nullptr) << path;
    sf_close (f);
    EXPECT_EQ (info.format, SF_FORMAT_W64 | SF_FORMAT_FLOAT);
    EXPECT_EQ (info.samplerate, 48000);
    EXPECT_EQ (info.channels, channels);
    EXPECT_EQ (info.frames, frames);
}
} // namespace PMTest
