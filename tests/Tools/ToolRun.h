#pragma once

// Running the command-line tools as a user would: a shell command line, its exit code and what
// it printed; reading back what they wrote.

#include "TestUtils.h"

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace PMTest
{
struct Run
{
    int exitCode;
    std::string output;  // stdout and stderr
    int lines() const { return (int) std::count (output.begin(), output.end(), '\n'); }
    bool says (const std::string& text) const { return output.find (text) != std::string::npos; }
};

/** Runs a shell command line with stderr joined to stdout. */
inline Run runShell (const std::string& commandLine)
{
    Run r { -1, {} };
    if (FILE* p = popen (("(" + commandLine + ") 2>&1").c_str(), "r"))
    {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread (buffer, 1, sizeof (buffer), p)) > 0)
            r.output.append (buffer, n);
        const int status = pclose (p);
        r.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }
    return r;
}

inline std::string quoted (const juce::String& path)
{
    return "'" + path.replaceCharacters ("'", "_").toStdString() + "'";
}

struct ReadBack
{
    SF_INFO info {};
    Channels channels;
};

inline ReadBack readBack (const juce::String& path)
{
    ReadBack r;
    SNDFILE* f = sf_open (path.toRawUTF8(), SFM_READ, &r.info);
    if (f == nullptr)
        return r;
    std::vector<float> block ((size_t) (r.info.frames * r.info.channels));
    sf_readf_float (f, block.data(), r.info.frames);
    sf_close (f);
    r.channels.assign ((size_t) r.info.channels, std::vector<float> ((size_t) r.info.frames));
    for (size_t c = 0; c < r.channels.size(); ++c)
        for (size_t t = 0; t < (size_t) r.info.frames; ++t)
            r.channels[c][t] = block[t * r.channels.size() + c];
    return r;
}

/** Every file in the folder that a render may have left half-written. */
inline juce::Array<juce::File> leftovers (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFiles, false, "*.partial");
}
} // namespace PMTest
