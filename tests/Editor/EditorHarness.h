#pragma once

// A processor with its window open, driven the way a user and a host drive them: the window's
// handlers are called as clicks, drops and timer ticks would call them, the message loop is
// pumped for what JUCE delivers asynchronously, and dialogs are answered through their buttons.

#include "Editor/PMEditor.h"
#include "Engine/EngineTestPeer.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include "Plugin/MessageLoop.h"
#include "Plugin/PluginHarness.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

namespace PMTest
{
/** Opens the window on a processor prepared at `rate` (not on screen unless asked). */
struct EditorSession
{
    std::unique_ptr<PMAudioProcessor> processor;
    std::unique_ptr<PMAudioProcessorEditor> editor;

    explicit EditorSession (double rate = 48000.0, bool prepare = true)
    {
        processor = std::make_unique<PMAudioProcessor>();
        if (prepare)
        {
            processor->setRateAndBufferSizeDetails (rate, 512);
            processor->prepareToPlay (rate, 512);
        }
    }

    ~EditorSession()
    {
        close();
        processor.reset();
        pump (5);
    }

    PMAudioProcessorEditor& open (bool onScreen = false)
    {
        editor.reset (static_cast<PMAudioProcessorEditor*> (processor->createEditorIfNeeded()));
        if (onScreen)
        {
            editor->setVisible (true);
            editor->addToDesktop (0);
        }
        return *editor;
    }

    void close()
    {
        editor.reset();  // tells the processor on its way out
    }

    /** One tick of the window's 250 ms timer. */
    void tick() { editor->timerCallback(); }

    juce::String log() const { return logText (*processor); }

    PMEditorFlags& flags() { return processor->editorFlags; }
};

/** The modal alert windows open now, most recent last. */
inline juce::Array<juce::AlertWindow*> openAlerts()
{
    juce::Array<juce::AlertWindow*> alerts;
    auto* mcm = juce::ModalComponentManager::getInstance();
    for (int i = mcm->getNumModalComponents(); --i >= 0;)
        if (auto* w = dynamic_cast<juce::AlertWindow*> (mcm->getModalComponent (i)))
            alerts.add (w);
    return alerts;
}

/** Presses the alert's button with that text, as a click would, and lets the callbacks run. */
inline void press (juce::AlertWindow& w, const juce::String& buttonText)
{
    for (auto* c : w.getChildren())
        if (auto* b = dynamic_cast<juce::TextButton*> (c))
            if (b->getButtonText() == buttonText)
            {
                b->triggerClick();
                pump (60);
                return;
            }
    ADD_FAILURE() << "no button " << buttonText;
}

inline void closeAllAlerts()
{
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    pump (30);
}

/** The bubbles on screen, as windows of their own or inside a component. */
inline juce::Array<juce::BubbleMessageComponent*> bubbles (juce::Component* inside = nullptr)
{
    juce::Array<juce::BubbleMessageComponent*> found;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* b = dynamic_cast<juce::BubbleMessageComponent*> (desktop.getComponent (i)))
            found.add (b);
    if (inside != nullptr)
        for (auto* c : inside->getChildren())
            if (auto* b = dynamic_cast<juce::BubbleMessageComponent*> (c))
                found.add (b);
    return found;
}

/** A mono, stereo or n-channel float WAV of `frames` frames at `rate` (a decaying impulse). */
inline juce::File writeIr (const juce::File& file, int channels, int frames, int rate = 48000,
                           int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT)
{
    Channels data ((size_t) channels, std::vector<float> ((size_t) frames, 0.0f));
    for (int c = 0; c < channels; ++c)
        for (int n = 0; n < frames; ++n)
            data[(size_t) c][(size_t) n] = (float) std::exp (-0.01 * n) * (n % 7 == c % 7 ? 1.0f : -0.3f);
    EXPECT_TRUE (writeSoundFile (file.getFullPathName(), data, rate, format));
    return file;
}

/** The window drawn into a PNG in the test pictures folder, to be looked at. */
inline juce::Image snapshot (juce::Component& e, const juce::String& name)
{
    auto image = e.createComponentSnapshot (e.getLocalBounds());
    const juce::File dir (PM_PICTURE_DIR);
    dir.createDirectory();
    auto file = dir.getChildFile (name);
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
    return image;
}

inline juce::StringArray listedNames (PMAudioProcessorEditor& e)
{
    juce::StringArray names;
    for (auto* f : e.fileList->files)
        names.add (f->getFileName());
    return names;
}
} // namespace PMTest
