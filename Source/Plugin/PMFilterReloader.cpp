/*
 * Runs a background thread that polls the modification times of a set of files and, when any
 * differs, waits for the writer to settle and posts a FilterChangeMessage for the first file to
 * the handler. create records the files and their times, start launches the thread only once a
 * handler is set, and stop signals the thread and blocks until run returns. The thread and its
 * callers share pollPeriod and handler, read through load(), plus the ready and finished flags.
 */
#include "PMFilterReloader.h"

namespace PM
{
FilterReloader::FilterReloader() : juce::Thread ("PMFilterReloader")
{
}

FilterReloader::FilterReloader (juce::File fileToWatch, int period) : FilterReloader()
{
    create (fileToWatch, period);
}

FilterReloader::FilterReloader (juce::String path, int period) : FilterReloader()
{
    create (path, period);
}

FilterReloader::~FilterReloader()
{
    // destroy stops the thread only when a handler is set, so stop follows to end it in every
    // case.
    destroy();
    stop();
}

bool FilterReloader::create (juce::File fileToWatch, int period)
{
    return create (juce::Array<juce::File> { fileToWatch }, period);
}

bool FilterReloader::create (const juce::Array<juce::File>& filesToWatch, int period)
{
    ready = false;
    // A period of 0 or less keeps the previous one.
    if (period > 0)
        pollPeriod = period;
    // Only the first file must exist; it is the one named in every message.
    if (filesToWatch.isEmpty() || ! filesToWatch.getFirst().existsAsFile())
        return false;
    file = filesToWatch.getFirst();
    lastModified = file.getLastModificationTime();
    watched.clear();
    watchedTimes.clear();
    for (const auto& f : filesToWatch)
    {
        // Duplicates are skipped so watched and watchedTimes stay parallel: {a, b, a} watches a
        // and b.
        if (watched.contains (f))
            continue;
        watched.add (f);
        watchedTimes.add (f.getLastModificationTime());
    }
    ready = true;
    return true;
}

bool FilterReloader::set (juce::File fileToWatch)
{
    if (handler.load() != nullptr)
        destroy();
    ready = false;
    // The period is reset to 1000 ms, and create gets 0 so that reset stays.
    pollPeriod = 1000;
    return create (fileToWatch, 0);
}

void FilterReloader::start (int period)
{
    // Without a handler there is nobody to notify, so the thread is not started.
    ready = handler.load() != nullptr;
    if (! ready)
        return;
    if (period > 0)
        pollPeriod = period;
    if (! isThreadRunning())
        startThread();
}

void FilterReloader::stop()
{
    signalThreadShouldExit();
    notify();
    // Polls every 5 ms until run has returned, so the caller blocks until then.
    while (isThreadRunning())
        juce::Thread::sleep (5);
}

void FilterReloader::destroy()
{
    if (handler.load() == nullptr)
        return;
    stop();
    // The handler is cleared only after the thread has stopped, so run cannot post to it
    // afterwards.
    handler = nullptr;
    ready = false;
    finished = true;
}

void FilterReloader::run()
{
    finished = false;
    while (! threadShouldExit())
    {
        // wait() rather than sleep(): a stop request ends the wait at once.
        wait (std::max (1, pollPeriod.load()));
        if (threadShouldExit())
            break;
        bool changed = false;
        for (int k = 0; k < watched.size(); ++k)
            changed = changed || watched.getReference (k).getLastModificationTime() != watchedTimes[k];
        if (changed)
        {
            // Let the writer finish the file before it is read.
            wait (settleDelay);
            if (threadShouldExit())
                break;
            // All times are refreshed after the settle delay, so several writes inside it yield
            // one message.
            for (int k = 0; k < watched.size(); ++k)
                watchedTimes.set (k, watched.getReference (k).getLastModificationTime());
            lastModified = file.getLastModificationTime();
            if (auto* h = handler.load())
                h->postMessage (new FilterChangeMessage (file));
        }
    }
    finished = true;
}
} // namespace PM
