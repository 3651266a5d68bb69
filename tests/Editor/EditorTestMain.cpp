// main() for the window tests: a JUCE GUI session for the whole run (they need an X display:
// the test script runs them under xvfb-run), logs written to a temporary folder. Listing the
// tests needs no display.

#include "Editor/PMEditor.h"
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace PMTest
{
void ignoreXErrors();
}

int main (int argc, char** argv)
{
    PMAudioProcessorEditor::installAsProcessorsEditor();
    ::testing::InitGoogleTest (&argc, argv);
    if (::testing::GTEST_FLAG (list_tests))
        return RUN_ALL_TESTS();

    const auto logs = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("pmlogs", "");
    logs.createDirectory();
    setenv ("HOME", logs.getFullPathName().toRawUTF8(), 1);  // JUCE puts logs under ~/.config
    PMTest::ignoreXErrors();
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    }
    if (std::getenv ("PM_KEEP_TEST_LOGS") != nullptr)
        std::printf ("logs kept in %s\n", logs.getFullPathName().toRawUTF8());
    else
        logs.deleteRecursively();
    return result;
}
