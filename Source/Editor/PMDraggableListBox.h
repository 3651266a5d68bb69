#pragma once

// The IR file list: the suitable sound files of a directory, one per row, each row draggable
// onto the matrix cells with its full path as description. It is its own model, keeps the
// description lines of the last file it looked at, and broadcasts a change when the user picks
// a row. Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <map>

namespace PM
{
class DraggableListBox : public juce::ListBox,
                         public juce::ListBoxModel,
                         public juce::ChangeBroadcaster
{
public:
    juce::OwnedArray<juce::File> files;
    juce::StringArray info;
    /** A short note drawn at the end of a file's row ("48 kHz": it is converted when loaded),
        by full path. */
    std::map<juce::String, juce::String> marks;
    /** Description lines of files that are no sound files (set by the window); a file it gives
        no lines for is opened as a sound file. */
    std::function<juce::StringArray (const juce::File&)> describe;

    explicit DraggableListBox (const juce::String& name);
    ~DraggableListBox() override;

    void paint (juce::Graphics& g) override;
    juce::var getDragSourceDescription (const juce::SparseSet<int>& rows) override;
    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override;
    void selectedRowsChanged (int row) override;
    void listBoxItemDoubleClicked (int row, const juce::MouseEvent&) override;
    juce::String getTooltipForRow (int row) override;

    void emptyList();
    /** Selects the first row holding file and reads its description, without broadcasting a
        pick (the file is shown as playing, not chosen); the row, or -1. */
    int selectFile (const juce::File& file);
    void updateInfoLabel (int row);
    bool selectedFile (juce::File& file);
    int indexOf (const juce::File& file) const;

private:
    void rowPicked (int row);
    bool selectingFile = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DraggableListBox)
};
} // namespace PM
