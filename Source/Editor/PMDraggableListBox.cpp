/*
 * A list box that is its own model, listing the files in `files` with an optional mark per path
 * drawn beside the name. A row picked by the user fills `info` and broadcasts a change message.
 * selectFile highlights a file without broadcasting, through the selectingFile flag. The info text
 * comes from the `describe` callback, or, when that yields nothing, from reading the sound file.
 * Drags carry the full path of the selected row.
 */
#include "PMDraggableListBox.h"

#include "Files/PMSoundFile.h"
#include "Editor/PMPalette.h"
#include "Engine/PMEngineTypes.h"
#include "Plugin/PMPropertyIds.h"

namespace PM
{
DraggableListBox::DraggableListBox (const juce::String& name) : juce::ListBox (name, nullptr)
{
    setModel (this);
    // Transparent, so that paint() below is what shows behind the rows.
    setColour (juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    setMultipleSelectionEnabled (false);
    setTooltip ("Matrices list");
}

DraggableListBox::~DraggableListBox()
{
    setModel (nullptr);
}

void DraggableListBox::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::white.withAlpha (0.7f));
}

juce::var DraggableListBox::getDragSourceDescription (const juce::SparseSet<int>& rows)
{
    // An empty list, or a row outside the list, gives an empty path, because OwnedArray's
    // operator[] returns null out of range.
    if (files.isEmpty())
        return juce::var (juce::String());
    const int row = rows.isEmpty() ? 0 : rows[0];
    if (auto* f = files[row])
        return juce::var (f->getFullPathName());
    return juce::var (juce::String());
}

int DraggableListBox::getNumRows()
{
    return files.size();
}

void DraggableListBox::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected)
{
    auto* f = files[row];
    if (f == nullptr)
        return;
    if (selected)
    {
        g.fillAll (PM::ListBoxSelectedBackground);
        g.setColour (PM::ListBoxSelectedForeground);
    }
    else
    {
        g.setColour (PM::ListBoxForeground);
    }
    g.setFont ((float) height * 0.7f);
    int nameWidth = width - 4;
    // The mark is drawn right-aligned and the name column shrinks by it. In a 200 px row, a 40 px
    // mark takes 44 px and leaves the name 196 − 48 = 148 px.
    if (auto mark = marks.find (f->getFullPathName()); mark != marks.end())
    {
        const int markWidth = g.getCurrentFont().getStringWidth (mark->second) + 4;
        g.drawText (mark->second, width - markWidth - 2, 0, markWidth, height, juce::Justification::centredRight, false);
        nameWidth -= markWidth + 4;
    }
    g.drawText (f->getFileName(), 4, 0, nameWidth, height, juce::Justification::centredLeft, true);
}

// The single path for user picks: by selection change or by double click.
void DraggableListBox::rowPicked (int row)
{
    if (files.isEmpty())
        return;
    updateInfoLabel (row);
    sendChangeMessage();
}

void DraggableListBox::selectedRowsChanged (int row)
{
    if (! selectingFile)
        rowPicked (row);
}

void DraggableListBox::listBoxItemDoubleClicked (int row, const juce::MouseEvent&)
{
    rowPicked (row);
}

juce::String DraggableListBox::getTooltipForRow (int row)
{
    if (auto* f = files[row])
    {
        if (auto mark = marks.find (f->getFullPathName()); mark != marks.end())
            return f->getFileName() + " (" + mark->second + ", converted to the host's rate when loaded)";
        return f->getFileName();
    }
    return {};
}

void DraggableListBox::emptyList()
{
    files.clear();
    marks.clear();
}

int DraggableListBox::selectFile (const juce::File& file)
{
    const int row = indexOf (file);
    if (row >= 0)
    {
        updateInfoLabel (row);
        // Showing which file plays is no pick: a broadcast would have the editor load it again.
        const juce::ScopedValueSetter<bool> quiet (selectingFile, true);
        selectRow (row, false, true);
    }
    return row;
}

void DraggableListBox::updateInfoLabel (int row)
{
    if (row < 0)
        return;
    info.clear();
    auto* f = files[row];
    if (f == nullptr)
        return;
    // A non-empty description from `describe` wins; otherwise the file is opened and read.
    if (describe != nullptr)
    {
        info = describe (*f);
        if (! info.isEmpty())
            return;
    }
    SoundFile sound (*f, SFM_READ);
    if (sound.getFP() != nullptr)
        info = sound.retrieveSoundFileInfo();
}

bool DraggableListBox::selectedFile (juce::File& file)
{
    // No selection is row -1, which yields false and an empty File.
    const int row = getSelectedRow();
    if (auto* f = files[row])
    {
        file = *f;
        return true;
    }
    file = juce::File();
    return false;
}

int DraggableListBox::indexOf (const juce::File& file) const
{
    const auto path = file.getFullPathName();
    // Linear search matching full path strings exactly.
    for (int i = 0; i < files.size(); ++i)
        if (files.getUnchecked (i)->getFullPathName() == path)
            return i;
    return -1;
}
} // namespace PM
