/*
 * Runs a timed benchmark on an engine separate from the processor's and shows it in an overlay
 * over the editor. benchmarkConfiguration takes the block length, rate and FFT size from the
 * processor, with fallbacks. BenchmarkRunner claims a process-wide flag, suspends the processor's
 * processing and runs the driver on its own thread. A 20 Hz message-thread timer polls that thread
 * and, once it is done, ends the run, resumes processing and reapplies any configuration that
 * changed meanwhile. BenchmarkDialog fills the editor and swaps Box panels through the confirm,
 * progress, refusal and report phases. It follows the editor's size and deletes itself
 * asynchronously when closed, or at once when the editor is deleted.
 */
#include "PMBenchDialog.h"

#include "Plugin/PMProcessor.h"

namespace PM
{
FixedProperties benchmarkConfiguration (PMAudioProcessor& processor)
{
    FixedProperties c;
    // The properties' block size wins, then the host's, then 256: properties 0 and host 512 give
    // 512.
    const int block = processor.properties.samplesPerBlock() > 0 ? processor.properties.samplesPerBlock()
                                                                 : processor.getBlockSize();
    c.blockLength = block > 0 ? block : 256;
    int rate = processor.properties.sampleRate();
    if (rate <= 0)
        rate = (int) processor.getSampleRate();
    // The same order applies to the rate, with 48000 as the last resort.
    c.rate = rate > 0 ? rate : 48000;
    // Half the FFT must hold a block, or the engine would mute every block it is given.
    c.fft = std::max (processor.properties.minimumFft(), PropertiesBase::roundUpToPowerOfTwo (2 * c.blockLength));
    // The FFT size is the larger of the minimum FFT and twice the block rounded to a power of two.
    // For example, a 300-sample block asks for 600, which rounds to 1024.
    return c;
}


// Shared by every runner in the process. It is set only through the compare-exchange in start and
// cleared by whichever runner holds it: on refusal, in finish or in the destructor.
std::atomic<bool> BenchmarkRunner::driverActive { false };

BenchmarkRunner::BenchmarkRunner (PMAudioProcessor& p) : juce::Thread ("PMBenchmark"), processor (p)
{
}

// The timer stops first so that it cannot call finish during destruction. The thread is joined
// before the driver is reset, and processing resumes last. holdsGuard keeps a runner that never
// claimed the flag from clearing another runner's claim.
BenchmarkRunner::~BenchmarkRunner()
{
    stopTimer();
    stopDriver();
    driver.reset();
    resumeProcessing();
    if (holdsGuard)
        driverActive = false;
}

bool BenchmarkRunner::start (double seconds, juce::String& why)
{
    if (state == State::running)
    {
        why = "The benchmark is already running.";
        return false;
    }
    bool expected = false;
    // The test and the set are one atomic step, so two dialogs cannot both pass here.
    if (! driverActive.compare_exchange_strong (expected, true))
    {
        why = "Another benchmark is running. Try again when it has finished.";
        return false;
    }
    holdsGuard = true;
    // A pending change simply waits for processing to resume; a load in progress would be
    // timed together with the benchmark.
    if (processor.convolver.changeState.load() == Convolver::loading)
    {
        // No run follows, so finish will never clear the flag; it is released here instead.
        driverActive = false;
        holdsGuard = false;
        why = "A matrix is being loaded. Try again when it has finished.";
        return false;
    }
    try
    {
        driver = std::make_unique<TestFilter> (benchmarkConfiguration (processor), processor.logger);
    }
    catch (const std::bad_alloc&)
    {
        driverActive = false;
        holdsGuard = false;
        why = "Not enough memory for the benchmark.";
        return false;
    }
    driver->setSinus (1000.0f, seconds);
    report.clear();
    cancelRequested = false;
    threadDone = false;
    // ms_progress is a static of TestFilter, so it is reset before the timer's first read;
    // otherwise it could show the previous run's value.
    TestFilter::ms_progress = 0.0;

    // Processing that someone else suspended stays suspended afterwards.
    suspended = ! processor.isSuspended();
    if (suspended)
        processor.suspendProcessing (true);
    state = State::running;
    // The worker thread runs the driver, and the timer is what notices threadDone and calls
    // finish.
    startThread();
    startTimerHz (20);
    return true;
}

// Only a request: state stays running until the timer sees the thread done and finish sets
// State::cancelled.
void BenchmarkRunner::cancel()
{
    if (state != State::running)
        return;
    cancelRequested = true;
    if (driver != nullptr)
        driver->stop();
}

double BenchmarkRunner::getProgress() const
{
    // idle and cancelled both read as 0, finished as 1.
    return state == State::running ? TestFilter::ms_progress.load() : (state == State::finished ? 1.0 : 0.0);
}

// Worker thread: threadDone is set only after driver->start has returned. If a cancel came before
// the thread got here, the driver is never started.
void BenchmarkRunner::run()
{
    if (! cancelRequested.load())
        driver->start();
    threadDone = true;
}

void BenchmarkRunner::timerCallback()
{
    // Repeated: a cancel that came before the run began must still end it.
    if (cancelRequested.load() && driver != nullptr)
        driver->stop();
    // By this point the thread has passed its last statement, so finish waits only briefly for it
    // to exit.
    if (threadDone.load())
    {
        finish();
        return;
    }
    if (onProgress)
        onProgress();
}

// The timer is stopped so that finish runs once, and the thread is joined before the driver is
// read. Processing is resumed before the callbacks, which therefore see it running. The flag is
// cleared only after the driver is gone, so no second driver can exist beside it.
void BenchmarkRunner::finish()
{
    stopTimer();
    waitForThreadToExit (-1);
    resumeProcessing();
    const bool cancelled = cancelRequested.load();
    if (! cancelled)
        report = benchmarkReport (*driver);
    driver.reset();   // its engine stops its workers
    driverActive = false;
    holdsGuard = false;
    state = cancelled ? State::cancelled : State::finished;
    if (onProgress)
        onProgress();
    if (onFinished)
        onFinished();
}

// Stops are repeated in 5 ms waits because a stop sent before the driver began its run would not
// end it.
void BenchmarkRunner::stopDriver()
{
    if (driver == nullptr)
        return;
    cancelRequested = true;
    while (isThreadRunning())
    {
        driver->stop();
        waitForThreadToExit (5);
    }
}

void BenchmarkRunner::resumeProcessing()
{
    if (! suspended)
        return;
    suspended = false;
    processor.suspendProcessing (false);
    // Configuration changes that arrived while processing was suspended were not applied.
    auto* active = processor.convolver.activeFilter();
    // No active filter, or one whose settings differ from the current properties, triggers a
    // rebuild of the convolver.
    if (active == nullptr || ! active->isEqual (processor.properties))
        processor.updateConvolver (true);
}

// ---------------------------------------------------------------------------------------------
class BenchmarkDialog::Box : public juce::Component
{
public:
    // The component name holds the title, which paint draws via getName. Keyboard focus is needed
    // for keyPressed to see the shortcuts.
    Box (const juce::String& title, const juce::String& text, juce::MessageBoxIconType iconType)
        : juce::Component (title), message (text), icon (iconType)
    {
        setComponentID ("BenchmarkBox");
        setWantsKeyboardFocus (true);
    }

    // The OwnedArray owns the button. A shortcut is recorded only when the key press is valid.
    juce::TextButton& addButton (const juce::String& text, std::function<void()> action, juce::KeyPress shortcut = {})
    {
        auto* b = buttons.add (new juce::TextButton (text));
        b->onClick = std::move (action);
        if (shortcut.isValid())
            shortcuts.add ({ shortcut, b });
        addAndMakeVisible (b);
        return *b;
    }

    // The bar reads `progress` by reference, so the variable must outlive the box; the dialog
    // passes its shownProgress member.
    void addProgressBar (double& progress)
    {
        progressBar = std::make_unique<juce::ProgressBar> (progress);
        addAndMakeVisible (*progressBar);
    }

    /** Sizes the box for its text and lays out its parts. */
    void layOut()
    {
        // Height follows from the text laid out at the fixed width. With 40 px of text and no bar:
        // 16+24+10+40+10+28+16 = 144, not under the 88 an icon needs. The width with an icon is
        // 72+520+32 = 624.
        layout.createLayout (text(), (float) textWidth);
        const int textHeight = (int) std::ceil (layout.getHeight());
        int h = margin + titleHeight + gap + textHeight + gap;
        if (progressBar != nullptr)
            h += barHeight + gap;
        h += buttonHeight + margin;
        setSize (iconSpace() + textWidth + 2 * margin, std::max (h, iconSize + 2 * margin));
    }

    void resized() override
    {
        const int left = margin + iconSpace();
        int y = getHeight() - margin - buttonHeight;
        int x = getWidth() - margin;
        // Buttons are placed right to left from the bottom-right corner, so the first one added
        // ends up leftmost. Each is at least 90 px wide.
        for (int i = buttons.size(); --i >= 0;)
        {
            auto* b = buttons[i];
            const int w = std::max (90, b->getBestWidthForHeight (buttonHeight) + 20);
            x -= w;
            b->setBounds (x, y, w, buttonHeight);
            x -= gap;
        }
        // The bar sits one gap above the button row, spanning the text column.
        if (progressBar != nullptr)
            progressBar->setBounds (left, y - gap - barHeight, textWidth, barHeight);
    }

    void paint (juce::Graphics& g) override
    {
        auto bounds = getLocalBounds().toFloat();
        g.setColour (findColour (juce::AlertWindow::backgroundColourId));
        g.fillRoundedRectangle (bounds, 4.0f);
        g.setColour (findColour (juce::AlertWindow::outlineColourId));
        g.drawRoundedRectangle (bounds.reduced (1.0f), 4.0f, 2.0f);
        paintIcon (g);

        const float left = (float) (margin + iconSpace());
        g.setColour (findColour (juce::AlertWindow::textColourId));
        g.setFont (juce::Font (18.0f, juce::Font::bold));
        g.drawText (getName(), juce::Rectangle<float> (left, (float) margin, (float) textWidth, (float) titleHeight),
                    juce::Justification::centredLeft);
        layout.draw (g, { left, (float) (margin + titleHeight + gap), (float) textWidth, layout.getHeight() });
    }

    // The first matching shortcut clicks its button. Other keys return false so that the parent
    // can handle them.
    bool keyPressed (const juce::KeyPress& key) override
    {
        for (const auto& s : shortcuts)
            if (s.first == key)
            {
                s.second->triggerClick();
                return true;
            }
        return false;
    }

    // Exact text match; the first button found wins.
    juce::Button* findButton (const juce::String& text) const
    {
        for (auto* b : buttons)
            if (b->getButtonText() == text)
                return b;
        return nullptr;
    }

    const juce::String message;

private:
    static constexpr int margin = 16, gap = 10, titleHeight = 24, buttonHeight = 28, barHeight = 20;
    static constexpr int textWidth = 520, iconSize = 56;

    // 56 + 16 = 72 px when there is an icon, 0 otherwise.
    int iconSpace() const { return icon != juce::MessageBoxIconType::NoIcon ? iconSize + margin : 0; }

    juce::AttributedString text() const
    {
        juce::AttributedString t;
        t.append (message, juce::Font (15.0f), findColour (juce::AlertWindow::textColourId));
        return t;
    }

    // A warning draws a rounded triangle with '!'. Every other icon draws a circle with 'i' for
    // InfoIcon and '?' otherwise.
    void paintIcon (juce::Graphics& g) const
    {
        if (icon == juce::MessageBoxIconType::NoIcon)
            return;
        const auto r = juce::Rectangle<float> ((float) margin, (float) margin, (float) iconSize, (float) iconSize);
        juce::Path shape;
        juce::juce_wchar mark = '!';
        juce::Colour colour (0x66ff2a00);
        if (icon == juce::MessageBoxIconType::WarningIcon)
        {
            shape.addTriangle (r.getCentreX(), r.getY(), r.getRight(), r.getBottom(), r.getX(), r.getBottom());
            shape = shape.createPathWithRoundedCorners (5.0f);
        }
        else
        {
            shape.addEllipse (r);
            mark = icon == juce::MessageBoxIconType::InfoIcon ? 'i' : '?';
            colour = juce::Colour (0xff00b0b9).withAlpha (0.4f);
        }
        g.setColour (colour);
        g.fillPath (shape);
        g.setColour (findColour (juce::AlertWindow::textColourId));
        g.setFont (juce::Font (r.getHeight() * 0.6f, juce::Font::bold));
        g.drawText (juce::String::charToString (mark), r.withTrimmedTop (r.getHeight() * 0.2f), juce::Justification::centred);
    }

    const juce::MessageBoxIconType icon;
    juce::TextLayout layout;
    juce::OwnedArray<juce::TextButton> buttons;
    juce::Array<std::pair<juce::KeyPress, juce::Button*>> shortcuts;
    std::unique_ptr<juce::ProgressBar> progressBar;
};

BenchmarkDialog::BenchmarkDialog (PMAudioProcessor& processor, double runSeconds)
    : runner (processor), seconds (runSeconds)
{
    setComponentID ("BenchmarkDialog");
    setInterceptsMouseClicks (true, true);
    // The callbacks capture this; the destructor clears them before the runner member is destroyed
    // after it.
    runner.onProgress = [this]
    {
        shownProgress = runner.getProgress();
    };
    runner.onFinished = [this]
    {
        // A finished run shows its report; a cancelled one closes the dialog.
        if (runner.getState() == BenchmarkRunner::State::finished)
            showReport();
        else
            close();
    };
}

BenchmarkDialog::~BenchmarkDialog()
{
    if (owner != nullptr)
        owner->removeComponentListener (this);
    runner.onProgress = nullptr;
    runner.onFinished = nullptr;
    // The boxes go before the base class takes the children away.
    window.reset();
    retired.reset();
}

// The listener lets the dialog follow the editor's size and notice its deletion.
void BenchmarkDialog::showOver (juce::Component& editor)
{
    owner = &editor;
    editor.addComponentListener (this);
    editor.addAndMakeVisible (this);
    setBounds (editor.getLocalBounds());
    showConfirm();
}

juce::Component* BenchmarkDialog::getWindow() const
{
    return window.get();
}

juce::String BenchmarkDialog::getMessage() const
{
    return window != nullptr ? window->message : juce::String();
}

void BenchmarkDialog::paint (juce::Graphics& g)
{
    // Dims the editor behind the box.
    g.fillAll (juce::Colours::black.withAlpha (0.45f));
}

void BenchmarkDialog::resized()
{
    if (window != nullptr)
        window->setCentrePosition (getLocalBounds().getCentre());
}

void BenchmarkDialog::componentMovedOrResized (juce::Component& c, bool, bool wasResized)
{
    if (wasResized && &c == owner.getComponent())
        setBounds (c.getLocalBounds());
}

void BenchmarkDialog::componentBeingDeleted (juce::Component& c)
{
    if (&c != owner.getComponent())
        return;
    c.removeComponentListener (this);
    owner = nullptr;
    // The runner's destructor runs as part of this delete.
    delete this;   // stops a run and resumes processing
}

BenchmarkDialog::Box& BenchmarkDialog::newWindow (const juce::String& title, const juce::String& text,
                                                  juce::MessageBoxIconType icon)
{
    // The box retired on the previous change is destroyed by this move. The new box stays hidden
    // until present.
    if (window != nullptr)
        window->setVisible (false);
    retired = std::move (window);
    window = std::make_unique<Box> (title, text, icon);
    addChildComponent (*window);
    return *window;
}

juce::Button* BenchmarkDialog::findButton (const juce::String& text) const
{
    return window != nullptr ? window->findButton (text) : nullptr;
}

void BenchmarkDialog::present()
{
    window->layOut();
    resized();
    window->setVisible (true);
    toFront (false);
    // Focus is grabbed only when the dialog is on screen, so that the box's keys reach keyPressed.
    if (isShowing())
        window->grabKeyboardFocus();
}

void BenchmarkDialog::showConfirm()
{
    auto& w = newWindow ("Pelmark benchmark", confirmText, juce::MessageBoxIconType::WarningIcon);
    w.addButton ("Start", [this] { startRun(); });
    w.addButton ("Cancel", [this] { close(); }, juce::KeyPress (juce::KeyPress::escapeKey));
    phase = Phase::confirm;
    present();
}

void BenchmarkDialog::startRun()
{
    juce::String why;
    if (! runner.start (seconds, why))
    {
        // A refusal replaces the confirmation box with the reason.
        showRefusal (why);
        return;
    }
    shownProgress = 0.0;
    auto& w = newWindow ("Pelmark benchmark",
                         "Measuring " + juce::String (seconds) + " s of audio. Processing is suspended meanwhile.",
                         juce::MessageBoxIconType::NoIcon);
    // onProgress updates shownProgress, which the bar reads.
    w.addProgressBar (shownProgress);
    // Cancel only asks the runner to stop; onFinished later closes the dialog.
    w.addButton ("Cancel", [this] { runner.cancel(); }, juce::KeyPress (juce::KeyPress::escapeKey));
    phase = Phase::running;
    present();
}

void BenchmarkDialog::showRefusal (const juce::String& why)
{
    auto& w = newWindow ("Pelmark benchmark", why, juce::MessageBoxIconType::WarningIcon);
    w.addButton ("OK", [this] { close(); }, juce::KeyPress (juce::KeyPress::returnKey));
    phase = Phase::refused;
    present();
}

void BenchmarkDialog::showReport()
{
    auto& w = newWindow ("Pelmark Benchmark", runner.getReport(), juce::MessageBoxIconType::InfoIcon);
    w.addButton ("OK", [this] { close(); }, juce::KeyPress (juce::KeyPress::returnKey));
    phase = Phase::report;
    present();
}

// While a run is still going, the asynchronous check skips the delete. finish then calls
// onFinished, which calls close again, and that second pass deletes the dialog.
void BenchmarkDialog::close()
{
    runner.cancel();
    phase = Phase::closed;
    setVisible (false);
    // Not now: this may be inside a click handler of one of our own buttons.
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<BenchmarkDialog> (this)]
    {
        if (safe != nullptr && safe->runner.getState() != BenchmarkRunner::State::running)
            delete safe.getComponent();
    });
}

BenchmarkDialog* ShowBenchmarkDialog (PMAudioProcessor& processor, juce::Component& editor, double seconds)
{
    // Dialogs that are closed but still awaiting their asynchronous deletion are ignored, so a
    // fresh one is made.
    for (auto* child : editor.getChildren())
        if (auto* existing = dynamic_cast<BenchmarkDialog*> (child))
            if (existing->getPhase() != BenchmarkDialog::Phase::closed)
            {
                existing->toFront (true);
                return existing;
            }
    auto* dialog = new BenchmarkDialog (processor, seconds);
    dialog->showOver (editor);
    return dialog;
}
} // namespace PM
