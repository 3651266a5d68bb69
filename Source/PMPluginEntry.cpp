// The entry the plug-in wrapper calls for every new instance: the top of the product, where the
// processor meets its window.

#include "Editor/PMEditor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    PMAudioProcessorEditor::installAsProcessorsEditor();
    return new PMAudioProcessor();
}
