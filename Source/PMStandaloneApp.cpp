// The standalone app: JUCE's standalone window around the plug-in, with what live use needs on
// top of it. Under JACK, where the user wires every port, input is live from the start; for
// other devices (a sound card whose microphone can hear its own speakers) the feedback guard
// stays, and each kind of device keeps its own choice. The settings (the plug-in's state:
// channel counts, matrix; the device) are written as soon as they change, so that a Ctrl-C or
// a kill loses nothing, and SIGINT and SIGTERM end the app as its close button does: state
// saved, JACK left cleanly. Message thread throughout; the signal handler only writes a byte
// to a pipe that the message loop watches.

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

namespace
{
int quitPipe[2] = { -1, -1 };

extern "C" void onQuitSignal (int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = write (quitPipe[1], &byte, 1);
}

class PMStandaloneApp : public juce::JUCEApplication,
                        private juce::Timer,
                        private juce::ChangeListener,
                        private juce::Value::Listener
{
public:
    PMStandaloneApp()
    {
        // The settings file the app has always used: ~/.config/pelmarkmt.settings.
        juce::PropertiesFile::Options options;
        options.applicationName = getApplicationName();
        options.filenameSuffix = ".settings";
        options.osxLibrarySubFolder = "Application Support";
        options.folderName = "~/.config";
        appProperties.setStorageParameters (options);
    }

    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String&) override
    {
        catchQuitSignals();
        // JUCE's holder opens the device, restores the plug-in's state and starts playing.
        mainWindow = std::make_unique<juce::StandaloneFilterWindow> (
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
            appProperties.getUserSettings(), false);
        auto& holder = *mainWindow->pluginHolder;
        holder.deviceManager.addChangeListener (this);
        holder.getMuteInputValue().addListener (this);
        applyInputGuard();
        saveDeviceState();
        saveStateIfChanged();
        startTimer (500);
        mainWindow->setVisible (true);
    }

    void shutdown() override
    {
        stopTimer();
        if (mainWindow != nullptr)
        {
            saveStateIfChanged();
            mainWindow->pluginHolder->deviceManager.removeChangeListener (this);
            mainWindow->pluginHolder->getMuteInputValue().removeListener (this);
        }
        // The holder closes the device (JACK: the client leaves the server) and saves it.
        mainWindow = nullptr;
        appProperties.saveIfNeeded();
        if (quitPipe[0] >= 0)
            juce::LinuxEventLoop::unregisterFdCallback (quitPipe[0]);
    }

    void systemRequestedQuit() override
    {
        if (mainWindow != nullptr)
            mainWindow->pluginHolder->savePluginState();
        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay (100, []
            {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit();
            });
        }
        else
        {
            quit();
        }
    }

private:
    void catchQuitSignals()
    {
        if (pipe (quitPipe) != 0)
            return;
        for (int fd : quitPipe)
            fcntl (fd, F_SETFD, FD_CLOEXEC);
        fcntl (quitPipe[1], F_SETFL, O_NONBLOCK);
        juce::LinuxEventLoop::registerFdCallback (quitPipe[0], [this] (int fd)
        {
            char bytes[16];
            [[maybe_unused]] const auto n = read (fd, bytes, sizeof (bytes));
            systemRequestedQuit();
        });
        // Replaces JUCE's own SIGINT handler, which quits without saving the plug-in's state.
        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset (&action.sa_mask);
        for (int s : { SIGINT, SIGTERM })
            sigaction (s, &action, nullptr);
    }

    juce::PropertySet* settings() { return appProperties.getUserSettings(); }

    /** The feedback guard per kind of device: off under JACK, on for the others, unless the
        user chose otherwise for that kind. */
    void applyInputGuard()
    {
        const auto type = mainWindow->pluginHolder->deviceManager.getCurrentAudioDeviceType();
        if (type == guardedType)
            return;
        guardedType = type;
        const juce::ScopedValueSetter<bool> applying (applyingGuard, true);
        mainWindow->pluginHolder->getMuteInputValue() = settings()->getBoolValue (muteKey (type), type != "JACK");
    }
    static juce::String muteKey (const juce::String& type) { return "muteInput_" + type.removeCharacters (" /"); }

    void valueChanged (juce::Value& value) override
    {
        // The user's own choice in the settings dialog, kept for this kind of device.
        if (! applyingGuard && guardedType.isNotEmpty())
        {
            settings()->setValue (muteKey (guardedType), (bool) value.getValue());
            appProperties.saveIfNeeded();
        }
    }

    void changeListenerCallback (juce::ChangeBroadcaster*) override
    {
        // Another device, rate, buffer size or channel choice.
        applyInputGuard();
        saveDeviceState();
    }

    void saveDeviceState()
    {
        mainWindow->pluginHolder->saveAudioDeviceState();
        appProperties.saveIfNeeded();
    }

    void timerCallback() override { saveStateIfChanged(); }

    /** Writes the plug-in's state to the settings file when it differs from what was written. */
    void saveStateIfChanged()
    {
        auto* processor = mainWindow->getAudioProcessor();
        if (processor == nullptr)
            return;
        juce::MemoryBlock state;
        processor->getStateInformation (state);
        if (state == lastSavedState)
            return;
        lastSavedState = state;
        settings()->setValue ("filterState", state.toBase64Encoding());
        appProperties.saveIfNeeded();
    }

    juce::ApplicationProperties appProperties;
    std::unique_ptr<juce::StandaloneFilterWindow> mainWindow;
    juce::MemoryBlock lastSavedState;
    juce::String guardedType;
    bool applyingGuard = false;
};
} // namespace

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new PMStandaloneApp();
}
