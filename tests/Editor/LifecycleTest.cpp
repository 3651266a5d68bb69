// Opening and closing the window while a host thread plays and matrices change, and closing it
// with its dialogs still open: nothing may crash, leak or race (the sanitizer runs cover this).

#include "EditorHarness.h"

#include "Editor/PMPalette.h"
#include "Engine/PMEngineTypes.h"
#include "Plugin/PMPropertyIds.h"

#include <atomic>
#include <thread>

using namespace PMTest;

TEST (EditorLifecycle, OpenAndCloseWhileAudioRunsAndMatricesLoad)
{
    TempFolder dir;
    writeIr (dir.dir.getChildFile ("a.wav"), 2, 2 * 700);
    writeIr (dir.dir.getChildFile ("b.wav"), 2, 2 * 300);
    EditorSession s;
    s.processor->properties.setLastSelectedPath (PM::MatrixMode::multi, dir.dir.getChildFile ("a.wav").getFullPathName());

    std::atomic<bool> stop { false };
    std::thread host ([&]
    {
        juce::AudioBuffer<float> buffer (64, 512);
        while (! stop.load())
        {
            buffer.clear();
            buffer.setSample (0, 0, 1.0f);
            processOne (*s.processor, buffer);
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });

    for (int round = 0; round < 25; ++round)
    {
        auto& e = s.open (round % 2 == 0);
        ASSERT_EQ (e.fileList->getNumRows(), 2);
        e.fileList->selectRow (round % 2);
        e.fileList->dispatchPendingMessages();
        s.tick();
        pump (round % 3 == 0 ? 0 : 8);
        if (round % 5 == 4)
        {
            // Leave dialogs and a bubble open: they close with the window.
            e.showAutoreloadDialog ([] (int) { FAIL() << "answered after the window closed"; });
            e.showBubble ("bubble", 5000);
            s.processor->engineStatus = 20481;
            s.tick();
            s.processor->engineStatus = 0;
        }
        s.close();
        pump (round % 4 == 0 ? 0 : 5);
    }
    stop = true;
    host.join();
    pump (50);
    EXPECT_TRUE (openAlerts().isEmpty());
    EXPECT_TRUE (bubbles().isEmpty());
}
