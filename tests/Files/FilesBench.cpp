// Figures for the matrix-file building blocks, one job per run so that the process's own time
// is the figure: time it from outside (time pm_files_bench convert 64).
//   convert N:       an N x N matrix of 1 s responses from 48 kHz to 44.1 kHz
//   embed N:         encode and decode an N x N matrix of 0.25 s float responses at 48 kHz
//   write FILE MB:   writes a stereo float WAV file of about MB megabytes to hash
//   hash FILE:       the content hash of a sound file

#include "Files/PMEmbeddedMatrix.h"
#include "Files/PMFileIdentity.h"
#include "Files/PMResampler.h"
#include "TestUtils.h"

#include <iostream>

using namespace PM;

namespace
{
MatrixData noiseMatrix (int n, std::size_t length)
{
    MatrixData m;
    m.shape = { n, n, length, 48000.0 };
    m.allocate();
    const auto noise = PMTest::randomSignal (length, 1, 0.5f);
    for (int o = 0; o < n; ++o)
        for (int i = 0; i < n; ++i)
            for (std::size_t k = 0; k < length; ++k)
                m.cell (o, i)[k] = noise[(k + (std::size_t) (o * n + i) * 97) % length] * std::exp (-float (k) / 8000.0f);
    return m;
}
} // namespace

int main (int argc, char** argv)
{
    const juce::String job = argc > 1 ? argv[1] : "";
    const int size = argc > 2 ? std::atoi (argv[2]) : 16;
    const juce::String path = argc > 2 ? argv[2] : "";
    juce::String problem;
    if (job == "convert")
    {
        const auto m = noiseMatrix (size, 48000);
        MatrixData out;
        if (! Resampler::convert (m, 44100, out, problem))
            return std::cerr << problem << std::endl, 1;
        std::cout << "converted " << size << " x " << size << " cells of 48000 samples to " << out.shape.length
                  << " at 44100 Hz" << std::endl;
        return 0;
    }
    if (job == "write" && argc > 3)
    {
        const std::size_t frames = (std::size_t) std::atoi (argv[3]) * 1000000 / 8;
        return PMTest::writeSoundFile (path, { PMTest::randomSignal (frames, 1), PMTest::randomSignal (frames, 2) }) ? 0 : 1;
    }
    if (job == "hash")
    {
        FileIdentity id;
        if (! FileIdentity::compute (juce::File (juce::File::getCurrentWorkingDirectory().getChildFile (path)), id, problem))
            return std::cerr << problem << std::endl, 1;
        std::cout << "hashed " << id.size << " bytes: " << id.hash << std::endl;
        return 0;
    }
    if (job == "embed")
    {
        const auto m = noiseMatrix (size, 12000);
        EmbeddedMatrix embedded;
        embedded.maxEncodedBytes = std::size_t (1) << 31;
        juce::MemoryBlock block;
        MatrixData back;
        FileIdentity origin;
        if (! embedded.encode (m, {}, block, problem) || ! embedded.decode (block.getData(), block.getSize(), back, origin, problem))
            return std::cerr << problem << std::endl, 1;
        std::cout << "stored " << m.samples.size() * 4 << " bytes of floats in " << block.getSize() << " and read them back"
                  << std::endl;
        return 0;
    }
    std::cerr << "usage: pm_files_bench convert N | embed N | write FILE MB | hash FILE" << std::endl;
    return 2;
}
