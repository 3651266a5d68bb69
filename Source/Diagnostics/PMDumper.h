#pragma once

// Developer dumps of the engine's numbers for Octave and Matlab: VectorDumper writes one float
// vector, as a Matlab assignment or a mono WAV file, on a thread of its own ("PMDumper"); the
// spectrum and matrix writers (dumpToFile of a ComplexVector, an ArrayOfComplexVectors or a
// SquareArrayOfIrSpectrum) write synchronously on the calling thread.
// Failures are reported on standard error and leave no file behind where none could be opened.

#include "Dsp/PMTypes.h"

#include <juce_core/juce_core.h>

namespace PM
{
class SquareArrayOfIrSpectrum;

/** "dump" in the user's home directory: where the writers put their files. It is not created:
    a developer who wants dumps makes it, and nobody else finds a folder appearing at home. */
juce::File dumpDirectory();

class VectorDumper : public juce::Thread
{
public:
    VectorDumper();
    VectorDumper (const char* name, const float* values, unsigned long n);
    VectorDumper (const char* name, ArrayOf<float>& values);
    /** Waits for a write in progress, so that no dump is cut short. */
    ~VectorDumper() override;

    void run() override;

    void setPrefix (const char* directory);
    void setPrefix (const juce::String& directory);
    /** Ignored while the thread runs. A name whose extension ends in "wav" selects a WAV dump. */
    void setFile (const char* name, bool absolute);
    void setFile (const juce::String& name, bool absolute);
    void setFile (const juce::File& target);
    void setFileAndVarName (const char* name, const char* var, bool absolute);
    void setFileAndVarName (const juce::String& name, const juce::String& var, bool absolute);
    void setFileAndVarName (const juce::File& target, const juce::String& var);
    /** Ignored while the thread runs. */
    void setData (const float* values, unsigned long n);
    void setData (ArrayOf<float>& values);

    /** Starts the writer unless it is already running. */
    void start();

    bool writeMatlabTextFile();
    bool writeWavFile();

    const juce::File& getFile() const { return file; }
    int getMode() const { return mode; }
    const juce::String& getPrefix() const { return prefix; }
    juce::String getVarName() const;
    const ArrayOf<float>& getData() const { return data; }

private:
    ArrayOf<float> data;
    juce::File file;
    int mode = 1;   // 1: WAV file, 0: Matlab text
    juce::String prefix;
    juce::String varName { "dumpedVector" };
    juce::CriticalSection varNameLock;   // the name may change while the writer reads it
};

/** An Octave text file (<var>.mat) of the vector as a complex column. */
bool dumpToFile (const ComplexVector& v, const char* name, const char* var);
/** The vectors as an Octave complex matrix (<var>.mat), or split into one Matlab assignment per
    vector (<name>.m). */
bool dumpToFile (const ArrayOfComplexVectors& a, const char* name, const char* var, bool split);
/** A Matlab script (<name>.m) of the matrix's cells, time or frequency domain (the first
    partition's spectrum), all rows (row < 0) or one; only the split form is written. */
bool dumpToFile (const SquareArrayOfIrSpectrum& m, const char* name, const char* var, bool dft, int row, bool split);
} // namespace PM
