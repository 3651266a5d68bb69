#include "PMProcessor.h"

#include "PMProduct.h"

#include "Diagnostics/PMDumper.h"
#include "Dsp/PMLogLine.h"

#include <cstring>
#include <iostream>
#include <thread>

std::atomic<int> PMAudioProcessor::ms_instanceNumber { 0 };
const char* const PMAudioProcessor::resampleSwitchText =
    "switch on \"Convert rates\" in the Setup group to convert it";

namespace
{
/** Holds the message manager lock unless the calling thread already runs (or holds) the message
    loop. On Linux, JUCE's VST3 wrapper runs the plug-in's message loop on a thread of its own
    until the host attaches its run loop, while the host calls state and set-up functions from
    its UI thread: without this the two would rebuild the engine at the same time. */
struct MessageThreadScope
{
    std::unique_ptr<juce::MessageManagerLock> lock;
    MessageThreadScope()
    {
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        if (mm != nullptr && ! mm->currentThreadHasLockedMessageManager())
            lock = std::make_unique<juce::MessageManagerLock>();
    }
};

/** Starts the chunk of the kept matrix after the state's XML. */
constexpr char sessionChunkMagic[4] = { 'P', 'M', 'S', 'M' };

constexpr const char* listenedParameters[] = { PM::ParameterIds::inputs, PM::ParameterIds::outputs, PM::ParameterIds::gain,
                                               PM::ParameterIds::mode, PM::ParameterIds::fftSize, PM::ParameterIds::zeroLatency };
} // namespace

PMAudioProcessor::BusesProperties PMAudioProcessor::buses()
{
    const auto set = PM::ChannelLayout::sixtyFourChannels();
    return BusesProperties().withInput ("Input64", set, true).withOutput ("Output64", set, true);
}

PMAudioProcessor::PMAudioProcessor()
    : juce::AudioProcessor (buses()), properties (*this), reloadRelay (std::make_unique<ReloadRelay> (*this))
{
    const juce::String root = juce::String (PM::productName) + "_" + juce::String (ms_instanceNumber.fetch_add (1)) + "_";
    const juce::String welcome = "This is " + juce::String (PM::productName) + " version " + PM::productVersion
                                 + " - Build of " + __DATE__ + " @ " + __TIME__;
    logger.reset (juce::FileLogger::createDateStampedLogger (PM::productName, root, ".log", welcome));
    std::cout << "Log file in '" << logger->getLogFile().getFullPathName() << "'" << std::endl;
    juce::Logger::writeToLog (juce::String (PM::productName) + ": creating the filtering engine");
    convolver.setLogger (logger);

    for (const auto* id : listenedParameters)
        properties.state.getParameter (id)->addListener (this);

    numChannelsChanged();
    properties.setSampleRate ((float) getSampleRate());
    convolver.setRateConversion (properties.resampleMatrices(), resampleSwitchText);
    convolver.create (properties);
    reportLatency();
    // Always running: it applies parameter changes that arrive on other threads, performs the
    // deferred reload of a restored state, and answers engine statuses. A timer is never
    // started from the audio thread (that would take a lock there).
    startTimer (100);
}

PMAudioProcessor::~PMAudioProcessor()
{
    const MessageThreadScope onMessageThread;  // no timer callback may be running meanwhile
    stopTimer();
    reloader.destroy();
    // Under the message manager lock: no watcher message is being handled, and those still
    // queued find their recipient gone.
    reloadRelay.reset();
    for (const auto* id : listenedParameters)
        properties.state.getParameter (id)->removeListener (this);
    logger.reset();
}

const juce::String PMAudioProcessor::getName() const
{
    return PM::productName;
}

bool PMAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return acceptsBusesLayout (layouts, juce::PluginHostType::getHostPath());
}

bool PMAudioProcessor::acceptsBusesLayout (const BusesLayout& layouts, const juce::String& hostPath)
{
    const int ins = layouts.getMainInputChannels();
    const int outs = layouts.getMainOutputChannels();
    constexpr int full = PM::ChannelLayout::maxChannels;
    // Ardour (up to 7.3) goes on passing 64 channels per bus after agreeing a smaller
    // arrangement with the plug-in, and JUCE's wrapper answers the mismatch with a blank buffer:
    // silence. Offered only the full buses, Ardour connects the track to them with its pin
    // mapping, which works in every version.
    const juce::File host (hostPath);
    if (host.getFileName().containsIgnoreCase ("ardour") || host.getParentDirectory().getFileName().containsIgnoreCase ("ardour"))
        return ins == full && outs == full;
    // By channel count, never by equality with one set: hosts may offer any arrangement.
    return ins >= 1 && ins <= full && outs >= 1 && outs <= full;
}

void PMAudioProcessor::numChannelsChanged()
{
    inputOrder = PM::ChannelLayout::hostToBufferOrder (getChannelLayoutOfBus (true, 0));
    outputOrder = PM::ChannelLayout::hostToBufferOrder (getChannelLayoutOfBus (false, 0));
}

void PMAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    const MessageThreadScope onMessageThread;
    // The engine's filters read matrix files at this rate (converting those at another).
    const bool rateChanged = sampleRate > 0.0 && (int) sampleRate != properties.sampleRate();
    properties.setSampleRate ((float) sampleRate);
    const bool blockChanged = samplesPerBlock > 0 && samplesPerBlock != properties.samplesPerBlock();
    if (blockChanged)
        properties.setSamplesPerBlock (samplesPerBlock);
    if (blockChanged || rateChanged)
    {
        // The matrix survives: losing it whenever the host changes its block length would
        // silence the plug-in until the user loads the file again. No mute: the host is not
        // playing, and the next stream (an offline render, say) starts from silence anyway.
        rebuildEngine (true, false);
    }
    if (rateChanged)
        followHostRate();
    reportLatency();
}

void PMAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int n = buffer.getNumSamples();
    if (convolver.activeFilter() == nullptr || isSuspended())
    {
        if (! buffer.hasBeenCleared())
            buffer.clear();
        return;
    }
    isProcessing = true;
    // A host's offline render waits for every part of the convolution, so that it stays exact
    // however long the workers take; live, the engine keeps the host's deadline instead.
    if (const bool nonRealtime = isNonRealtime(); convolver.isOffline() != nonRealtime)
        convolver.setOffline (nonRealtime);

    const int channels = buffer.getNumChannels();
    const int ins = juce::jmin (properties.inputs(), getTotalNumInputChannels(), PM::ChannelLayout::maxChannels);
    const int outs = juce::jmin (properties.outputs(), getTotalNumOutputChannels(), PM::ChannelLayout::maxChannels);
    updateParameters();

    for (int i = 0; i < ins; ++i)
    {
        const int ch = inputOrder[(size_t) i];
        inputPointers[(size_t) i] = ch < channels ? buffer.getReadPointer (ch) : nullptr;
    }
    for (int o = 0; o < outs; ++o)
    {
        const int ch = outputOrder[(size_t) o];
        outputPointers[(size_t) o] = ch < channels ? buffer.getWritePointer (ch) : nullptr;
    }
    convolver.process (inputPointers.data(), ins, outputPointers.data(), outs, (unsigned long) juce::jmax (n, 0));

    // Outputs the matrix does not drive are silent, not a copy of what came in on them.
    for (int o = outs; o < getTotalNumOutputChannels() && o < PM::ChannelLayout::maxChannels; ++o)
        if (outputOrder[(size_t) o] < channels)
            buffer.clear (outputOrder[(size_t) o], 0, n);

    if (engineStatus.load() == 0)
    {
        const auto report = convolver.takeNewStatus();
        // An offline render plays long blocks exactly in steps; answering them would rebuild
        // the engine in the middle of the render.
        if (report.code != 0 && ! (report.code == PM::Convolver::statusBlockTooLong && isNonRealtime()))
        {
            statusBlockLength = report.blockLength;
            statusEngine = engineIdentity();
            if (report.code == PM::Convolver::statusBlockTooLong)
                requestedFftSize = 2 * PM::PropertiesBase::roundUpToPowerOfTwo (report.blockLength);
            engineStatus = report.code;
        }
    }
    hasProcessed = true;
    isProcessing = false;
}

juce::AudioProcessorEditor* (*PMAudioProcessor::editorFactory) (PMAudioProcessor&) = nullptr;

juce::AudioProcessorEditor* PMAudioProcessor::createEditor()
{
    if (editorFactory != nullptr)
        return editorFactory (*this);
    return new juce::GenericAudioProcessorEditor (*this);
}

// ---------------------------------------------------------------------------------------------
void PMAudioProcessor::parameterValueChanged (int parameterIndex, float)
{
    // Lock-free test: true on the message thread and on a thread that holds its lock.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm != nullptr && mm->currentThreadHasLockedMessageManager())
    {
        if (! restoringState)
            react (parameterIndex);
    }
    else if (parameterIndex >= 0 && parameterIndex < 32)
        deferredReactions.fetch_or (1u << parameterIndex);  // the timer reacts on the message thread
}

void PMAudioProcessor::react (int index)
{
    switch (index)
    {
        case inputsIndex:
        case outputsIndex:
            log (index == inputsIndex ? "Requested new inputs -> " + juce::String (properties.inputs())
                                      : "Requested new outputs -> " + juce::String (properties.outputs()));
            updateConvolver (false);
            editorFlags.updateMatrixLayout = true;
            editorFlags.needsGuiUpdate = 1;
            break;

        case fftSizeIndex:
            log ("Requested new fftSize -> " + juce::String (properties.fftSize()));
            updateConvolver (true);
            break;

        case modeIndex:
        {
            if (enforceSquareOneToOne())
                return;  // the assignment to Multi has reacted in turn
            const auto m = properties.mode();
            applyModeToFilters();
            log ("New mode selected -> " + juce::String (PM::toInt (m)));
            editorFlags.updateForModeChange = true;
            break;
        }

        case zeroLatencyIndex:
        {
            const bool on = properties.zeroLatency();
            const int size = on ? 2 * properties.samplesPerBlock() : properties.fftSize();
            if (on == zeroLatencyActive)
                break;
            log ("Requested zeroLatency " + juce::String (on ? "on" : "off") + " (fftSize -> " + juce::String (size) + ")");
            updateConvolver (true);
            zeroLatencyActive = on;
            editorFlags.needsGuiUpdate = 1;
            break;
        }

        default:
        {
            auto* p = getParameters()[index];
            log ("Parameter " + juce::String (index) + " changed to " + juce::String (p != nullptr ? p->getValue() : 0.0f));
            break;
        }
    }
}

bool PMAudioProcessor::enforceSquareOneToOne()
{
    if (properties.mode() != PM::MatrixMode::oneToOne || properties.inputs() == properties.outputs())
        return false;
    // One-to-One needs a square matrix: fall back to Multi.
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (properties.state.getParameter (PM::ParameterIds::mode)))
        *choice = PM::toInt (PM::MatrixMode::multi);
    return true;
}

void PMAudioProcessor::applyModeToFilters()
{
    convolver.setMode (properties.mode());
}

int PMAudioProcessor::engineIdentity() const noexcept
{
    return convolver.engineId();
}

void PMAudioProcessor::waitWhileProcessing() const
{
    while (isProcessing.load())
        std::this_thread::sleep_for (std::chrono::microseconds (200));
}

void PMAudioProcessor::updateConvolver (bool keepMatrix)
{
    // Half a second of silence hides the new filters settling in a stream that goes on; an
    // offline render has no stream to protect and would lose its first half second.
    rebuildEngine (keepMatrix, ! isNonRealtime());
}

void PMAudioProcessor::rebuildEngine (bool keepMatrix, bool mute)
{
    waitWhileProcessing();
    if (isSuspended())
        return;
    suspendProcessing (true);
    try
    {
        if (keepMatrix)
            convolver.recreateKeepingMatrix (properties);
        else
            convolver.update (properties);
    }
    catch (const std::bad_alloc&)
    {
        log ("Not enough memory to build the filtering engine.");
        convolver.destroy();
    }
    convolver.setMutedSamplesCounter (mute ? (int) getSampleRate() / 2 : 0);
    unansweredFftSize = 0;
    suspendProcessing (false);
    reportLatency();
}

void PMAudioProcessor::updateParameters()
{
    convolver.setGain (juce::Decibels::decibelsToGain (properties.outputGainDb()));
}

void PMAudioProcessor::reportLatency()
{
    if (convolver.activeFilter() != nullptr)
        setLatencySamples (convolver.latency());
}

// ---------------------------------------------------------------------------------------------
int PMAudioProcessor::loadAndParseAudioFile (juce::String path, int measurement)
{
    if (measurement <= 0)
        measurement = path == properties.lastSelectedPath() ? properties.matrixMeasurement() : 1;
    const int r = convolver.setFilterMatrix (path, properties.inputs(), properties.outputs(), measurement);
    if (r > 0)
    {
        matrixFileLoaded (path, r, measurement);
        // The slot of the layout the file was read in: a diagonal file kept as the Multi path
        // would be read as a full matrix once the project is back in Multi mode.
        properties.setLastSelectedPath (properties.mode(), path);
        if (properties.autoreloadOn())
        {
            juce::File file (path);
            startReloader (file);
        }
    }
    else if (r == 0)
    {
        juce::String text = PM::MatrixReader::declaresShape (path) ? "Matrix file refused." : "Multichannel format unsupported.";
        // Where a user is looking, the alert also says what is wrong with the file.
        if (getActiveEditor() != nullptr)
            if (const auto why = loadFailureReason (path, measurement); why.isNotEmpty())
                text << "\n\n" << why;
        showAlert ("File Open Error...", text);
    }
    else
    {
        showAlert ("File Open Error...", "Cannot load new matrix. Filter change in progress.");
    }
    return r;
}

juce::String PMAudioProcessor::loadFailureReason (const juce::String& path, int measurement) const
{
    // Reads the file again the way the engine does, into a matrix of our own.
    try
    {
        PM::SquareArrayOfIrSpectrum probe;
        probe.create (properties.outputs(), properties.inputs(), 1, 2);
        juce::String why;
        auto options = readOptions();
        options.measurement = measurement;
        if (probe.loadFromFile (path, options, &why) == 0)
            return why;
    }
    catch (const std::bad_alloc&)
    {
        return "The file does not fit in memory.";
    }
    return {};
}

void PMAudioProcessor::startReloader (juce::File& file)
{
    log ("Starting filter reloader...");
    if (reloader.isThreadRunning())
        reloader.stop();
    // A configuration is read again when one of its sound files is rewritten, too.
    juce::Array<juce::File> files { file };
    if (origin.path == file.getFullPathName())
        for (const auto& source : origin.sources)
            if (juce::File::isAbsolutePath (source))
                files.addIfNotAlreadyThere (juce::File (source));
    reloader.create (files, properties.filterAutoreloadPeriod());
    reloader.setHandler (reloadRelay.get());
    reloader.start (-1);
}

void PMAudioProcessor::stopReloader()
{
    reloader.destroy();
}

bool PMAudioProcessor::dumpCurrentFilter()
{
    const auto* active = convolver.activeFilter();
    return active != nullptr && PM::dumpToFile (active->irMatrix(), "filter", "filt", false, -1, true);
}

void PMAudioProcessor::handleMessage (const juce::Message& message)
{
    const auto* change = dynamic_cast<const PM::FilterChangeMessage*> (&message);
    if (change == nullptr)
        return;
    auto* listener = dynamic_cast<PMReloadListener*> (getActiveEditor());
    if (listener != nullptr)
    {
        log ("Reloading filter...");
        listener->reloadStarted();
    }
    const int r = loadAndParseAudioFile (change->file.getFullPathName());
    if (r > 0)
        editorFlags.needsGuiUpdate = r;
    // The window may have closed while the file was read.
    listener = dynamic_cast<PMReloadListener*> (getActiveEditor());
    if (listener == nullptr)
        return;
    if (r > 0)
    {
        const auto* loaded = convolver.filterWithID (r);
        listener->reloadFinished (loaded != nullptr ? loaded->irLength() : -1);
        log ("Filter reloaded.");
    }
    else
    {
        listener->reloadFinished (-1);
        // The previous matrix keeps playing: show it again rather than the cleared cells.
        if (auto* active = convolver.activeFilter())
            editorFlags.needsGuiUpdate = active->id();
    }
}

// ---------------------------------------------------------------------------------------------
void PMAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const MessageThreadScope onMessageThread;
    const auto tree = properties.state.copyState();
    if (auto xml = tree.createXml())
        copyXmlToBinary (*xml, destData);
    // The kept matrix follows the XML as a chunk of its own: binary, and skipped by versions
    // that do not know it (they read the XML's length from its header).
    if (properties.embedMatrix() && ! sessionMatrix.isEmpty())
    {
        juce::MemoryOutputStream out (destData, true);
        out.write (sessionChunkMagic, 4);
        out.writeInt64 ((juce::int64) sessionMatrix.getSize());
        out.write (sessionMatrix.getData(), sessionMatrix.getSize());
    }
}

void PMAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const MessageThreadScope onMessageThread;
    std::unique_ptr<juce::XmlElement> xml;
    if (data != nullptr && sizeInBytes > 0)
        xml = getXmlFromBinary (data, sizeInBytes);
    restoredSessionMatrix.reset();
    if (xml != nullptr && xml->hasTagName (properties.state.state.getType()))
    {
        // The kept matrix's chunk after the XML, if any (its content is checked when decoded).
        const auto xmlBytes = (std::size_t) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4)) + 9;
        const auto* chunk = static_cast<const char*> (data) + xmlBytes;
        if ((std::size_t) sizeInBytes >= xmlBytes + 12 && std::memcmp (chunk, sessionChunkMagic, 4) == 0)
        {
            const auto declared = (std::uint64_t) juce::ByteOrder::littleEndianInt64 (chunk + 4);
            const auto present = (std::uint64_t) sizeInBytes - xmlBytes - 12;
            restoredSessionMatrix.replaceAll (chunk + 12, (std::size_t) std::min (declared, present));
            if (declared != present)
                log ("The matrix kept in the session is cut short or followed by other data ("
                     + juce::String ((juce::int64) present) + " of " + juce::String ((juce::int64) declared) + " bytes).");
        }
        {
            // The parameters arrive one by one, in no order that the rules between them could
            // rely on (MODE before OUTS, say): react to the whole state once it is in.
            const juce::ScopedValueSetter<bool> restoring (restoringState, true);
            properties.state.replaceState (properties.sanitisedState (juce::ValueTree::fromXml (*xml)));
        }
        enforceSquareOneToOne();
        convolver.setRateConversion (properties.resampleMatrices(), resampleSwitchText);
        updateConvolver (false);
        applyModeToFilters();
        log ("State restored: inputs " + juce::String (properties.inputs()) + ", outputs "
             + juce::String (properties.outputs()) + ", mode " + juce::String (PM::toInt (properties.mode())) + ", fftSize "
             + juce::String (properties.fftSize()) + ", zeroLatency " + (properties.zeroLatency() ? "on" : "off"));
        editorFlags.updateForModeChange = true;
    }
    else
    {
        log ("Saved state not recognised (" + juce::String (sizeInBytes) + " bytes); settings unchanged.");
    }
    sessionMatrix.reset();
    missingName.clear();
    if (properties.lastSelectedPath().isNotEmpty() || ! restoredSessionMatrix.isEmpty())
        reloadPending = true;
    zeroLatencyActive = properties.zeroLatency();
    editorFlags.needsGuiUpdate = 1;
    editorFlags.updateFileInfo = true;
    editorFlags.updateMatrixLayout = true;
}

void PMAudioProcessor::timerCallback()
{
    const unsigned deferred = deferredReactions.exchange (0);
    for (int index = 0; index < 32; ++index)
        if ((deferred & (1u << index)) != 0)
            react (index);

    if (hasProcessed.load() && reloadPending)
    {
        reloadPending = false;
        restoreMatrix();
        editorFlags.updateFileInfo = true;
    }

    const int status = engineStatus.load();
    if (status > 0)
    {
        statusSeen = true;
        // A report of an engine that has been rebuilt since says nothing about the present one.
        if (status == PM::Convolver::statusBlockTooLong && statusEngine.load() == engineIdentity())
            answerLongBlocks (statusBlockLength.load(), requestedFftSize.load());
        engineStatus = 0;  // the audio callback reports the engine's next new status
    }
}

void PMAudioProcessor::answerLongBlocks (int blockLength, int wantedFftSize)
{
    const auto* active = convolver.activeFilter();
    if (active == nullptr || blockLength <= active->halfSize())
        return;
    if (properties.zeroLatency())
    {
        // Zero latency means one host block of latency, whatever FFTSIZE says: follow the
        // blocks the host really sends, as if it had announced them.
        log ("Host blocks of " + juce::String (blockLength) + " samples; zero-latency engine rebuilt for them.");
        properties.setSamplesPerBlock (blockLength);
        updateConvolver (true);
        return;
    }
    if (! properties.setFftSize (wantedFftSize) && unansweredFftSize != wantedFftSize)
    {
        unansweredFftSize = wantedFftSize;
        log ("Host blocks need an FFT size of " + juce::String (wantedFftSize)
             + ", which the FFT size list does not offer; they are processed in steps of "
             + juce::String (active->halfSize()) + " samples.");
    }
}

// ---------------------------------------------------------------------------------------------
void PMAudioProcessor::log (const juce::String& line)
{
    PM::logLine (logger.get(), line);
}

void PMAudioProcessor::showAlert (const juce::String& title, const juce::String& text)
{
    log (title + " " + text);
    // Only where a user is looking: never from a hidden instance, a headless host or off the
    // message thread, and never modal.
    if (getActiveEditor() != nullptr && juce::MessageManager::existsAndIsCurrentThread())
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, text, "OK");
}
