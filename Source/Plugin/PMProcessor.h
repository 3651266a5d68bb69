#pragma once

// The object the host creates for each plug-in instance: owns the configuration, the engine,
// the matrix file watcher and the instance's log. processBlock runs on the audio thread and only
// reads parameter values, calls the engine and sets atomics; everything that rebuilds the engine
// or touches files runs on the message thread (parameter changes arriving on another thread are
// handed to the message thread through the processor's 100 ms timer).

#include "Engine/PMConvolver.h"
#include "PMChannelLayout.h"
#include "PMFilterReloader.h"
#include "PMProperties.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>

/** What an instance's window must refresh at its next tick: raised by the processor (and by the
    window itself), read and cleared by the window's timer. Each instance has its own, so that two
    instances in one host never clear each other's news. */
struct PMEditorFlags
{
    /** 0: nothing to do; otherwise the id of the filter to show. */
    std::atomic<int> needsGuiUpdate { 0 };
    std::atomic<bool> updateFileInfo { false };
    std::atomic<bool> updateMatrixLayout { false };
    std::atomic<bool> updateForModeChange { false };
};

/** What a processor tells its window besides the flags, on the message thread: the automatic
    reload of the matrix file. The window implements it, so the processor never needs the window's
    type. */
class PMReloadListener
{
public:
    virtual ~PMReloadListener() = default;
    /** A rewritten matrix file is about to be read again. */
    virtual void reloadStarted() = 0;
    /** The reload is over: loadedIrLength is the new matrix's response length, or -1 when there
        is none (the file could not be loaded, and the previous matrix keeps playing). */
    virtual void reloadFinished (int loadedIrLength) = 0;
};

class PMAudioProcessor : public juce::AudioProcessor,
                         public juce::ChangeBroadcaster,
                         public juce::MessageListener,
                         public juce::AudioProcessorParameter::Listener,
                         public juce::Timer
{
public:
    /** Parameter indices, in the order the parameters are created. */
    enum ParameterIndex
    {
        inputsIndex = 0,
        outputsIndex,
        gainIndex,
        fftSizeIndex,
        modeIndex,
        zeroLatencyIndex,
        autoreloadIndex
    };

    PMAudioProcessor();
    ~PMAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override {}
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    /** The layout rule for a host run from hostPath: any counts from 1 to 64, except in hosts
        that need the full 64-channel buses. */
    static bool acceptsBusesLayout (const BusesLayout& layouts, const juce::String& hostPath);
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    void timerCallback() override;
    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int, bool) override {}
    void handleMessage (const juce::Message& message) override;
    void numChannelsChanged() override;

    /** Loads a whole matrix file into the engine: the new filter's id, 0 when the file cannot be
        used, -1 when a matrix change in progress refused it. measurement: which one of a SOFA
        file (from 1); 0 keeps the measurement saved for the last file when path is that file,
        and takes the first otherwise. The measurement used is saved with the state. */
    int loadAndParseAudioFile (juce::String path, int measurement = 0);
    /** Rebuilds the engine for the current configuration with processing suspended, keeping
        the newest matrix if asked (FFT size, zero latency, block length) or not (channel counts). */
    void updateConvolver (bool keepMatrix);
    void updateParameters();
    void startReloader (juce::File& file);
    void stopReloader();
    /** Developer dump of the playing matrix (time domain) to filter.m in the dump folder;
        false when nothing was written. */
    bool dumpCurrentFilter();

    /** Where the playing whole-file matrix came from, for the window's IR info. */
    struct MatrixOrigin
    {
        juce::String path;         // its file (which may be gone since)
        double fileRate = 0.0;     // the rate of the responses as stored
        double playRate = 0.0;     // the rate they play at (0: before the host announced one)
        bool fromSession = false;  // restored from the samples kept in the saved state
        juce::String description;  // how it was read ("SOFA GeneralFIR-E, measurement 3 of 12")
        int measurement = 1;       // of a SOFA file, from 1
        /** The files it was read from, the matrix file first (a configuration's sound files
            follow): what auto-reload watches. */
        juce::StringArray sources;
        bool converted() const { return fileRate > 0.0 && playRate > 0.0 && fileRate != playRate; }
    };
    const MatrixOrigin& matrixOrigin() const { return origin; }
    /** The name of the matrix file a restored session could not find (empty when none): the
        engine plays silence until it is found (relinkMatrix). */
    const juce::String& missingMatrixName() const { return missingName; }
    /** Looks for the missing matrix file (same name and content) in directory and loads it
        from there. False with the reason when it is not there. Message thread. */
    bool relinkMatrix (const juce::File& directory, juce::String& why);
    /** The last thing about the matrix a user should read (a conversion, a relink, a refusal);
        the window shows it on its status line when matrixNewsCount moves. */
    juce::String matrixNews() const { return news; }
    int matrixNewsCount() const { return newsCount; }
    /** Converting matrices to the host's rate (on) or refusing them; saved with the session. */
    void setResampleMatrices (bool on);
    /** Keeping the playing matrix's samples in the saved state; saved with the session. */
    void setEmbedMatrix (bool on);
    /** Bytes of the matrix kept for the saved state (0: none). */
    std::size_t embeddedMatrixBytes() const { return sessionMatrix.getSize(); }
    /** The directory the window lists, where a restored session also looks for its matrix. */
    juce::File listDirectory;
    /** How the refusal names the setting that would allow a conversion. */
    static const char* const resampleSwitchText;

    /** The instance's log file. */
    juce::File getLogFile() const { return logger != nullptr ? logger->getLogFile() : juce::File(); }
    /** The engine status latched by the audio callback (0 when none). */
    int latchedStatus() const { return engineStatus.load(); }

    static std::atomic<int> ms_instanceNumber;
    /** Makes the window of an instance; set by whoever links the window (the plug-in's entry
        point, the window's tests). Without it an instance gets JUCE's generic editor. */
    static juce::AudioProcessorEditor* (*editorFactory) (PMAudioProcessor&);

    PM::Properties properties;
    PMEditorFlags editorFlags;
    std::atomic<bool> hasProcessed { false };
    std::atomic<bool> isProcessing { false };
    bool reloadPending = false;
    bool zeroLatencyActive = false;
    std::atomic<int> engineStatus { 0 };
    std::atomic<int> requestedFftSize { 0 };
    bool statusSeen = false;
    PM::FilterReloader reloader;
    PM::Convolver convolver;
    std::shared_ptr<juce::FileLogger> logger;

private:
    static BusesProperties buses();
    void react (int parameterIndex);
    void waitWhileProcessing() const;
    /** updateConvolver, with the half second of muting after it only if asked. */
    void rebuildEngine (bool keepMatrix, bool mute);
    void reportLatency();
    void log (const juce::String& line);
    /** Why the engine could not load a matrix file (empty when it now can). */
    juce::String loadFailureReason (const juce::String& path, int measurement) const;
    void showAlert (const juce::String& title, const juce::String& text);

    // The playing matrix's sources: rate, identity, the session's copy (PMProcessorMatrix.cpp).
    /** After a whole file was loaded: where it came from, its identity, the session's copy. */
    void matrixFileLoaded (const juce::String& path, int filterId, int measurement);
    /** The matrix of a restored state: its kept samples, else its file checked by content. */
    void restoreMatrix();
    /** Loads a matrix read elsewhere at the host's rate (converted when it differs). */
    int loadMatrixData (PM::MatrixData data, const juce::String& source, juce::String& why);
    /** The session's own copy, decoded and loaded; false with the reason. */
    bool loadSessionMatrix (juce::String& why);
    int loadFoundFile (const juce::String& path);
    void playSilence();
    /** After the host's rate changed: the playing matrix again from its file (or its copy). */
    void followHostRate();
    bool encodeSessionMatrix (const juce::String& path);
    juce::Array<juce::File> relinkDirectories (const juce::String& lastPath) const;
    void tell (const juce::String& line);
    /** How the engine reads a whole file now (layout, counts, the host's rate, the policy). */
    PM::MatrixReader::Options readOptions() const;

    MatrixOrigin origin;
    /** The playing matrix encoded for the saved state (EmbeddedMatrix), when kept. */
    juce::MemoryBlock sessionMatrix;
    /** A state's kept matrix waiting for the deferred restore. */
    juce::MemoryBlock restoredSessionMatrix;
    PM::FileIdentity missingIdentity;
    juce::String missingName, missingLastPath;
    juce::String news;
    int newsCount = 0;

    /** One-to-One needs INS = OUTS: otherwise sets MODE to Multi and returns true. */
    bool enforceSquareOneToOne();
    void applyModeToFilters();
    /** Names the engine now built; a status latched from another engine is stale. */
    int engineIdentity() const noexcept;
    /** The real-time answer to blocks longer than N/2: a larger FFT size, or in zero-latency
        mode an engine built for those blocks. */
    void answerLongBlocks (int blockLength, int wantedFftSize);

    /** Receives the watcher's messages for the processor and dies at the start of its
        destruction: a message still queued then is dropped instead of reaching a processor whose
        members are being destroyed on the host's thread. */
    struct ReloadRelay : public juce::MessageListener
    {
        explicit ReloadRelay (PMAudioProcessor& p) : owner (p) {}
        void handleMessage (const juce::Message& message) override { owner.handleMessage (message); }
        PMAudioProcessor& owner;
    };
    std::unique_ptr<ReloadRelay> reloadRelay;

    std::atomic<unsigned> deferredReactions { 0 };
    std::atomic<int> statusBlockLength { 0 };
    std::atomic<int> statusEngine { 0 };
    int unansweredFftSize = 0;
    bool restoringState = false;
    std::array<int, PM::ChannelLayout::maxChannels> inputOrder {};
    std::array<int, PM::ChannelLayout::maxChannels> outputOrder {};
    std::array<const float*, PM::ChannelLayout::maxChannels> inputPointers {};
    std::array<float*, PM::ChannelLayout::maxChannels> outputPointers {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PMAudioProcessor)
};
