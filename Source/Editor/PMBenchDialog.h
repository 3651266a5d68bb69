#pragma once

// The plug-in's benchmark: a 1000 Hz sine run through a driver engine of its own while the
// plug-in's processing is suspended.
//
// BenchmarkRunner runs the driver on a thread of its own so that the host's window stays
// responsive; everything else (start, cancel, the callbacks, destruction) is on the message
// thread. One driver runs in the process at a time.
// BenchmarkDialog is the window part: a confirmation, a progress box with a Cancel button and
// the report, drawn as alert boxes inside the editor (a plug-in's window is the host's, so no
// window of our own is opened). It lives as long as the editor at most; closing the editor
// (or the plug-in, which closes the editor first) stops a run and resumes processing.

#include "Diagnostics/PMTestDriver.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>

class PMAudioProcessor;

namespace PM
{
/** The plug-in's default engine (2 x 2, the first FFT size choice, Multi) at the processor's
    block length and sample rate, so that the benchmark's report, which names them, describes
    the run. */
FixedProperties benchmarkConfiguration (PMAudioProcessor& processor);

class BenchmarkRunner : private juce::Thread, private juce::Timer
{
public:
    enum class State
    {
        idle,
        running,
        finished,
        cancelled
    };

    explicit BenchmarkRunner (PMAudioProcessor& processor);
    /** Stops a run in progress and resumes the processor's processing. */
    ~BenchmarkRunner() override;

    /** Suspends the processor's processing and starts a run of `seconds` of sine. False, with
        the reason in `why`, when a driver already runs in this process or a matrix is being
        loaded into the processor's engine. */
    bool start (double seconds, juce::String& why);
    /** Ends the run after the current block; onFinished follows with State::cancelled. */
    void cancel();

    State getState() const { return state; }
    /** The fraction of the run done, as the driver reports it. */
    double getProgress() const;
    /** The report of the last finished run. */
    const juce::String& getReport() const { return report; }

    /** Message thread: about 20 times a second while running, then once when the run ends
        (processing is already resumed then). */
    std::function<void()> onProgress;
    std::function<void()> onFinished;

    /** True while any runner of the process has a driver. */
    static bool isAnyRunning() { return driverActive.load(); }

private:
    void run() override;
    void timerCallback() override;
    void finish();
    void stopDriver();
    void resumeProcessing();

    static std::atomic<bool> driverActive;

    PMAudioProcessor& processor;
    std::unique_ptr<TestFilter> driver;
    State state = State::idle;
    bool holdsGuard = false;
    bool suspended = false;   // by this runner
    std::atomic<bool> cancelRequested { false };
    std::atomic<bool> threadDone { false };
    juce::String report;
};

class BenchmarkDialog;
BenchmarkDialog* ShowBenchmarkDialog (PMAudioProcessor& processor, juce::Component& editor, double seconds = 15.0);

class BenchmarkDialog : public juce::Component, private juce::ComponentListener
{
public:
    enum class Phase
    {
        closed,
        confirm,
        running,
        report,
        refused
    };

    static constexpr const char* confirmText =
        "This function tries to measure the calculation timings of this machine.\n"
        "It will interrupt current filtering for some time.";

    ~BenchmarkDialog() override;

    /** One box of the dialog: an alert-style panel with a title, an icon, a text, optionally a
        progress bar, and buttons. */
    class Box;

    Phase getPhase() const { return phase; }
    /** The box shown now (its name is its title), or null. */
    juce::Component* getWindow() const;
    juce::String getMessage() const;
    /** The button of the current box with this text, or null. */
    juce::Button* findButton (const juce::String& text) const;
    BenchmarkRunner& getRunner() { return runner; }
    double getShownProgress() const { return shownProgress; }

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    friend BenchmarkDialog* ShowBenchmarkDialog (PMAudioProcessor&, juce::Component&, double);
    /** seconds: the length of the sine (15 in the plug-in). Made by ShowBenchmarkDialog only:
        the dialog deletes itself when it is closed or when the editor goes. */
    BenchmarkDialog (PMAudioProcessor& processor, double seconds);
    /** Shows the confirmation over `editor`, filling it. */
    void showOver (juce::Component& editor);

    void componentMovedOrResized (juce::Component&, bool, bool) override;
    void componentBeingDeleted (juce::Component&) override;

    void showConfirm();
    void startRun();
    void showRefusal (const juce::String& why);
    void showReport();
    void close();
    /** Replaces the current box; the old one is kept until the next change, since it may be
        inside its own button's click handler. */
    Box& newWindow (const juce::String& title, const juce::String& text, juce::MessageBoxIconType icon);
    /** Sizes, centres and shows the new box. */
    void present();

    BenchmarkRunner runner;
    double seconds;
    Phase phase = Phase::closed;
    double shownProgress = 0.0;
    std::unique_ptr<Box> window, retired;
    juce::Component::SafePointer<juce::Component> owner;
};

/** The credits window's "Benchmark" button: the dialog over the editor, or the one already
    there brought to the front. The editor owns nothing: the dialog goes with it. */
BenchmarkDialog* ShowBenchmarkDialog (PMAudioProcessor& processor, juce::Component& editor, double seconds);
} // namespace PM
