/*
 * Builds the plugin's parameter layout and wraps the AudioProcessorValueTreeState holding both the
 * parameters and plain properties on its state tree. The FFT size choices depend on the block size
 * seen at construction, so that size is fixed for the instance's life. Getters read properties
 * with defaults and clamp values an old or damaged state could carry; setters write without undo.
 * Per-mode last paths, the matrix file identity tagged with its mode, and the recent list live in
 * the same tree, and sanitisedState prepares a restored tree by dropping unreadable parameter
 * values and carrying over this instance's block size and sample rate.
 */
#include "PMProperties.h"

#include "PMCustomParameters.h"

namespace PM
{
namespace
{
// A non-positive block size counts as 512.
int blockOrDefault (int block)
{
    return block > 0 ? block : 512;
}
} // namespace

// Doubles from twice the block up to the first size of at least 8192, so there is always one
// entry: block 512 gives 1024, 2048, 4096, 8192; block 8192 gives only 16384.
juce::StringArray Properties::fftSizeChoices (int blockSize)
{
    juce::StringArray choices;
    for (long long size = 2LL * blockOrDefault (blockSize);; size *= 2)
    {
        choices.add (juce::String (size));
        if (size >= 8192)
            break;
    }
    return choices;
}

// Mode defaults to index 1, Multi; the FFT choice defaults to index 0, the smallest size.
juce::AudioProcessorValueTreeState::ParameterLayout Properties::createParameters (int blockSize)
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<NoAutoParameterInt> (juce::ParameterID { ParameterIds::inputs, 1 }, "Inputs", 1, 64, 2,
                                                      juce::AudioParameterIntAttributes().withLabel ("Ins:")));
    layout.add (std::make_unique<NoAutoParameterInt> (juce::ParameterID { ParameterIds::outputs, 1 }, "Outputs", 1, 64, 2,
                                                      juce::AudioParameterIntAttributes().withLabel ("Outs:")));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ParameterIds::gain, 1 }, "Output Gain",
                                                             juce::NormalisableRange<float> (-24.0f, 24.0f), 0.0f));
    layout.add (std::make_unique<NoAutoParameterChoice> (juce::ParameterID { ParameterIds::fftSize, 1 }, "FFT:",
                                                         fftSizeChoices (blockSize), 0));
    layout.add (std::make_unique<NoAutoParameterChoice> (juce::ParameterID { ParameterIds::mode, 1 }, "Mode",
                                                         juce::StringArray { "Mono", "Multi", "One-to-One" }, 1));
    layout.add (std::make_unique<NoAutoParameterBool> (juce::ParameterID { ParameterIds::zeroLatency, 1 },
                                                       "Enables zero-latency", false));
    layout.add (std::make_unique<NoAutoParameterBool> (juce::ParameterID { ParameterIds::autoreload, 1 },
                                                       "Autoreload current matrix", false));
    return layout;
}

// state is built from blockSizeAtConstruction, so that member must be declared before state:
// members are initialised in declaration order, not in the order of this list.
Properties::Properties (juce::AudioProcessor& processor)
    : blockSizeAtConstruction (processor.getBlockSize()),
      state (processor, nullptr, "PARAMETERS", createParameters (blockSizeAtConstruction))
{
    // Equal to the first FFT choice.
    minimumFftSize = 2 * blockOrDefault (blockSizeAtConstruction);
    inputsParameter = state.getParameter (ParameterIds::inputs);
    outputsParameter = state.getParameter (ParameterIds::outputs);
    outputGainParameter = state.getParameter (ParameterIds::gain);
    fftSizeParameter = state.getParameter (ParameterIds::fftSize);
    modeParameter = state.getParameter (ParameterIds::mode);
    zeroLatencyParameter = state.getParameter (ParameterIds::zeroLatency);
    autoreloadParameter = state.getParameter (ParameterIds::autoreload);
}

int Properties::samplesPerBlock() const
{
    const int block = state.state.getProperty (PropertyIds::samplesPerBlock, 512);
    return block;
}

// Stored as a float by setSampleRate and returned truncated: 44100.0 gives 44100. A non-finite
// value gives 0, which loadMatrixData treats as no host rate.
int Properties::sampleRate() const
{
    const double rate = state.state.getProperty (PropertyIds::sampleRate, 48000.0);
    return std::isfinite (rate) ? (int) rate : 0;
}

MatrixMode Properties::mode() const
{
    // Denormalises the choice, rounds to the nearest index and maps it to a mode.
    return matrixModeFrom (juce::roundToInt (modeParameter->convertFrom0to1 (modeParameter->getValue())));
}

bool Properties::zeroLatency() const
{
    return zeroLatencyParameter->getValue() >= 0.5f;
}

float Properties::outputGainDb() const
{
    return outputGainParameter->convertFrom0to1 (outputGainParameter->getValue());
}

bool Properties::autoreloadOn() const
{
    return autoreloadParameter->getValue() >= 0.5f;
}

void Properties::setSamplesPerBlock (int samples)
{
    state.state.setProperty (PropertyIds::samplesPerBlock, samples, nullptr);
}

void Properties::setSampleRate (float rate)
{
    state.state.setProperty (PropertyIds::sampleRate, rate, nullptr);
}

namespace
{
// Gives nullptr for a value outside the three modes, which the callers treat as no path.
const juce::Identifier* lastPathSlot (MatrixMode forMode)
{
    switch (forMode)
    {
        case MatrixMode::mono: return &PropertyIds::monoLastPath;
        case MatrixMode::multi: return &PropertyIds::multiLastPath;
        case MatrixMode::oneToOne: return &PropertyIds::oneToOneLastPath;
    }
    return nullptr;
}
} // namespace

juce::String Properties::lastSelectedPath() const
{
    const auto* slot = lastPathSlot (mode());
    return slot != nullptr ? state.state.getProperty (*slot, juce::String()).toString() : juce::String();
}

void Properties::setLastSelectedPath (MatrixMode forMode, const juce::String& path)
{
    if (const auto* slot = lastPathSlot (forMode))
        state.state.setProperty (*slot, path, nullptr);
}

// Cuts at the last separator: /m/irs/x.wav gives /m/irs. A path without a separator is returned
// whole.
juce::String Properties::lastDirectory() const
{
    const auto path = lastSelectedPath();
    const int cut = path.lastIndexOfChar (juce::File::getSeparatorChar());
    return cut >= 0 ? path.substring (0, cut) : path;
}

// Width in the high 16 bits, height in the low 16.
std::pair<int, int> Properties::guiSize() const
{
    const int packed = state.state.getProperty (PropertyIds::guiSize, 67109714);
    return { packed >> 16, packed & 0xFFFF };
}

// Accepts 10 to 3600000 ms; anything else, including negatives, gives 1000.
int Properties::filterAutoreloadPeriod() const
{
    const int period = state.state.getProperty (PropertyIds::filterAutoreloadPeriod, 1000);
    // A period from a damaged state must not make the watcher spin or sleep for ever.
    return juce::isPositiveAndBelow (period, 3600001) && period >= 10 ? period : 1000;
}

void Properties::setFilterAutoreloadPeriod (int milliseconds)
{
    state.state.setProperty (PropertyIds::filterAutoreloadPeriod, milliseconds, nullptr);
}

juce::StringArray Properties::dropDownList() const
{
    const auto text = state.state.getProperty (PropertyIds::dropDownList, juce::String()).toString();
    if (text.isEmpty())
        return {};
    return juce::StringArray::fromLines (text);
}

// Lists of fewer than two entries leave the stored text untouched.
void Properties::setDropDownList (const juce::StringArray& list)
{
    juce::String text;
    if (arrayToString (list, text) > 0)
        state.state.setProperty (PropertyIds::dropDownList, text, nullptr);
}

// Removal is case-sensitive. Unlike setDropDownList, the result is always written, so removing one
// of two entries stores an empty list.
void Properties::removeFromDropDownList (const juce::String& entry)
{
    auto list = dropDownList();
    if (list.isEmpty())
        return;
    list.removeString (entry, false);
    juce::String text;
    arrayToString (list, text);
    state.state.setProperty (PropertyIds::dropDownList, text, nullptr);
}

// Joins one entry per line and returns the entry count minus one; fewer than two entries give 0
// and empty text.
int Properties::arrayToString (const juce::StringArray& list, juce::String& out)
{
    out = {};
    if (list.size() < 2)
        return 0;
    out = list.joinIntoString ("\n");
    return list.size() - 1;
}

bool Properties::resampleMatrices() const
{
    return state.state.getProperty (PropertyIds::resampleMatrices, true);
}

void Properties::setResampleMatrices (bool on)
{
    state.state.setProperty (PropertyIds::resampleMatrices, on, nullptr);
}

bool Properties::embedMatrix() const
{
    return state.state.getProperty (PropertyIds::embedMatrix, false);
}

void Properties::setEmbedMatrix (bool on)
{
    state.state.setProperty (PropertyIds::embedMatrix, on, nullptr);
}

// Clamped to 1 to 1024 both when read and when written.
int Properties::embedMatrixLimitMB() const
{
    const int mb = state.state.getProperty (PropertyIds::embedMatrixLimitMB, 32);
    return juce::jlimit (1, 1024, mb);
}

void Properties::setEmbedMatrixLimitMB (int megabytes)
{
    state.state.setProperty (PropertyIds::embedMatrixLimitMB, juce::jlimit (1, 1024, megabytes), nullptr);
}

int Properties::matrixMeasurement() const
{
    const int k = state.state.getProperty (PropertyIds::matrixMeasurement, 1);
    return k >= 1 ? k : 1;
}

void Properties::setMatrixMeasurement (int measurement)
{
    state.state.setProperty (PropertyIds::matrixMeasurement, juce::jmax (measurement, 1), nullptr);
}

// An identity counts only for the mode it was saved under; a tree without the mode tag reads -1.
bool Properties::matrixFileIdentity (MatrixMode forMode, FileIdentity& id) const
{
    juce::String ignored;
    const int mode = state.state.getProperty (PropertyIds::matrixFileMode, -1);
    return mode == toInt (forMode) && FileIdentity::readFrom (state.state, id, ignored);
}

void Properties::setMatrixFileIdentity (MatrixMode forMode, const FileIdentity& id)
{
    id.writeTo (state.state);
    state.state.setProperty (PropertyIds::matrixFileMode, toInt (forMode), nullptr);
}

// Works on a copy. Drops parameter entries whose value is absent, non-finite or text with
// characters other than digits, signs, points and exponents; block size and sample rate come from
// the current state, or are removed when it has none.
juce::ValueTree Properties::sanitisedState (const juce::ValueTree& restored) const
{
    juce::ValueTree tree = restored.createCopy();
    // Walks backwards so a removal does not shift the children still to visit.
    for (int i = tree.getNumChildren(); --i >= 0;)
    {
        auto child = tree.getChild (i);
        if (! child.hasType ("PARAM"))
            continue;
        const auto& value = child.getProperty ("value");
        const double v = value;
        if (! child.hasProperty ("value") || ! std::isfinite (v)
            || (value.isString() && ! value.toString().trim().containsOnly ("0123456789+-.eE")))
            tree.removeChild (i, nullptr);
    }
    for (const auto* id : { &PropertyIds::samplesPerBlock, &PropertyIds::sampleRate })
    {
        if (state.state.hasProperty (*id))
            tree.setProperty (*id, state.state.getProperty (*id), nullptr);
        else
            tree.removeProperty (*id, nullptr);
    }
    return tree;
}
} // namespace PM
