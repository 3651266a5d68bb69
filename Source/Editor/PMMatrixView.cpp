/*
 * Draws the matrix view's cells and passes edits dropped on them to the convolution engine.
 * ArrayOfWaveFormScopes creates the cells in row-major order and lays them out. After each resize
 * it waits on a 250 ms timer until its bounds stop changing, then points every cell at the
 * displayed filter's matrix through updateView. Each WaveFormScope checks its position against
 * that matrix in sourceCell before reading it, and owns a WaveForm that turns the response into a
 * thumbnail and, only when first drawn, a magnitude spectrum. A dropped cell, file-list row or
 * mono file is checked and handed to the engine; on success the grid switches to the filter that
 * took the edit.
 */
#include "PMMatrixView.h"

#include "PMDialogs.h"
#include "PMDraggableListBox.h"
#include "PMEditor.h"

#include "Dsp/PMLogLine.h"
#include "Editor/PMPalette.h"
#include "Engine/PMEngineTypes.h"
#include "Files/PMSoundFile.h"

#include <cmath>

namespace PM
{
namespace
{
/** The sample rate the views compute frequencies with: the host's, or the usual rate before
    the host has said (the axes would have no span at 0 Hz). */
double viewSampleRate (const PMAudioProcessor* processor)
{
    const double fs = processor != nullptr ? processor->getSampleRate() : 0.0;
    return fs > 20.0 ? fs : 48000.0;
}
} // namespace

// ---------------------------------------------------------------------------------------------
std::int64_t WaveForm::fftSizeFor (std::uint64_t length)
{
    // An empty response gets size 0, which computeSpectrum refuses (it needs at least 2).
    if (length == 0)
        return 0;
    // k is log2 of the length rounded to the nearest integer, and the size is twice that power, so
    // it always exceeds the length. For example, 1000 samples gives log2 9.97, so k = 10 and the
    // size is 2048. 1500 samples gives log2 10.55, so k = 11 and the size is 4096.
    const int k = (int) (std::log ((double) length) / std::log (2.0) + 0.5);
    return (std::int64_t) 1 << (k + 1);
}

void WaveForm::setPixelLength (int pixels)
{
    // Non-positive widths are ignored, so the thumbnail keeps its last size.
    if (pixels <= 0)
        return;
    pixelLength = pixels;
    thumb.create ((unsigned long) pixels);
}

void WaveForm::refresh (int pixels)
{
    if (pixels > 0)
        setPixelLength (pixels);
    const IrSpectrum* ir = owner != nullptr ? owner->sourceCell() : nullptr;
    if (ir == nullptr)
    {
        hasData = false;
        return;
    }
    // The peak comes from the whole data source, not this cell. A non-finite value reads as 0,
    // which drawWaveForm treats as silence.
    const float p = owner->dataSource->absMax();
    peak = std::isfinite (p) ? p : 0.0f;
    // With no width yet, hasData keeps its previous value and the FFT size is not recomputed.
    if (pixelLength == 0)
        return;
    fftSize = fftSizeFor (ir->timeData.length);
    fftSizeAsDouble = (double) fftSize;
    thumb.valid = false;
    // The spectrum itself is computed when it is first drawn: only the selected cell's is ever
    // shown, and keeping one per cell would cost a 64 x 64 matrix of long responses gigabytes.
    magnitudes.destroy();
    frequencies.destroy();
    // Set here so drawSpectrum knows the bin count before any magnitudes exist.
    binCount = (std::size_t) (fftSize / 2);
    hasData = true;
}

bool WaveForm::computeSpectrum()
{
    const IrSpectrum* ir = owner != nullptr ? owner->sourceCell() : nullptr;
    if (ir == nullptr || fftSize < 2)
        return false;
    // A setup whose size differs from the request counts as failure, and no transform is run.
    fft.create ((int) fftSize, 0);
    if (fft.size != (int) fftSize)
        return false;
    ArrayOf<float> buffer ((unsigned long) fftSize);
    // The copy is capped at the FFT size, though fftSizeFor always makes that size larger than the
    // response.
    const auto length = std::min<std::uint64_t> (ir->timeData.length, (std::uint64_t) fftSize);
    std::copy (ir->timeData.data, ir->timeData.data + length, buffer.data);
    spectrum.create ((unsigned long) (fftSize / 2));
    Dsp::fftForwardFromReal (fft.setup, buffer.data, spectrum.split());
    storeAbsoluteValues();
    // Only the magnitudes stay.
    spectrum.destroy();
    fft.destroy();
    return true;
}

void WaveForm::releaseSpectrum()
{
    magnitudes.destroy();
    frequencies.destroy();
}

void WaveForm::storeAbsoluteValues()
{
    // Half the FFT size: with 4096 points there are 2048 bins.
    const auto n = (std::size_t) (fftSize / 2);
    binCount = n;
    magnitudes.create ((unsigned long) n);
    frequencies.create ((unsigned long) n);
    // The arrays are allocated before this check, so a short or missing spectrum still leaves
    // zero-filled-length arrays of size n rather than none.
    if (n == 0 || spectrum.length < n)
        return;
    // Bin 0 is read before complexAbs overwrites the magnitudes; the first and last magnitudes are
    // then set from its real and imaginary parts.
    const float dc = spectrum.real[0];
    const float nyq = spectrum.imag[0];
    Dsp::complexAbs (spectrum.split(), magnitudes.data, n);
    magnitudes[0] = dc * dc;
    magnitudes[n - 1] = nyq * nyq;
    magnitudes.findMax();
    magnitudes.findMin();
    const double fs = viewSampleRate (owner != nullptr ? owner->processor : nullptr);
    frequencies[0] = 0.0f;
    // Bin spacing is fs / fftSize: at 48000 Hz and 4096 points each bin is 11.72 Hz, so bin 3 is
    // 35.16 Hz.
    for (std::size_t k = 1; k < n; ++k)
        frequencies[k] = (float) ((double) k * (fs / fftSizeAsDouble));
}

void WaveForm::drawWaveForm (juce::Graphics& g, juce::Rectangle<float>& r)
{
    // The thumbnail must already hold one value per pixel; setPixelLength sizes it.
    if (pixelLength <= 0 || thumb.length < (std::uint64_t) pixelLength)
        return;
    if (! thumb.valid)
    {
        const IrSpectrum* ir = owner != nullptr ? owner->sourceCell() : nullptr;
        if (ir == nullptr)
            return;
        // A matrix of silence has no peak: its waveform is the flat middle line.
        thumb.set (ir->timeData.data, (unsigned long) ir->timeData.length, peak > 0.0f ? 0.9f / peak : 0.0f);
    }
    const float half = r.getHeight() * 0.5f;
    juce::Path path;
    // A value of 1 maps to the top edge, 0 to the middle line and -1 to the bottom. With a height
    // of 80, a value of 0.5 lands 20 px below the top.
    path.startNewSubPath (r.getX(), r.getY() + (1.0f - thumb[0]) * half);
    for (int i = 0; i <= pixelLength - 2; ++i)
        path.lineTo (r.getX() + (float) i, r.getY() + (1.0f - thumb[(std::size_t) i]) * half);
    g.strokePath (path, juce::PathStrokeType (1.0f));
}

void WaveForm::drawSpectrum (juce::Graphics& g, juce::Rectangle<float>& plot)
{
    // The magnitudes are computed lazily on the first draw after refresh or releaseSpectrum freed
    // them.
    if (hasData && magnitudes.length == 0)
        computeSpectrum();
    const std::size_t n = std::min<std::size_t> (binCount, (std::size_t) magnitudes.length);
    if (frequencies.length == 0 || magnitudes.length == 0 || n < 2)
        return;
    const float x0 = plot.getX(), y0 = plot.getY(), w = plot.getWidth(), h = plot.getHeight();
    const double fs = viewSampleRate (owner != nullptr ? owner->processor : nullptr);
    // The x axis is logarithmic from 10 Hz to Nyquist. At 48000 Hz the span is log10(2400), about
    // 3.38 decades.
    const float span = (float) std::log10 (fs * 0.5 / 10.0);
    const float M = magnitudes.maxValue;
    // Levels are drawn relative to the loudest bin. Zero magnitudes read as -200 dB, and any level
    // more than 96 dB down is clamped to 96.
    const float ref = M > 0.0f ? 20.0f * std::log10 (M) : -200.0f;
    auto levelOf = [] (float magnitude) { return magnitude > 0.0f ? 20.0f * std::log10 (magnitude) : -200.0f; };

    std::size_t k0 = 1;
    // k0 is the first bin above 10 Hz. At 0.73 Hz per bin (65536 points, 48000 Hz) k0 is 14, since
    // 14 x 0.73 = 10.25.
    while (k0 < n - 1 && frequencies[k0] <= 10.0f)
        ++k0;
    // The number of bins that share one pixel. For example, 2048 bins on a 400 px plot gives 5.
    // When there are fewer bins than pixels the quotient is 0, and steps of 2 are used instead.
    int step = (int) ((float) (n - k0 + 1) / w);
    if (step <= 0)
        step = 2;

    juce::Path path;
    path.startNewSubPath (x0, y0 + h);
    path.lineTo (x0, std::min (96.0f, ref - levelOf (magnitudes[k0 - 1])) * h / 96.0f + y0);
    float x = 0.0f;
    // Each step draws only its largest bin, so narrow peaks survive the decimation.
    for (std::size_t j = k0; j < n - k0; j += (std::size_t) step)
    {
        const std::size_t end = std::min (n, j + (std::size_t) step);
        std::size_t kmax = j;
        for (std::size_t k = j + 1; k < end; ++k)
            if (magnitudes[k] > magnitudes[kmax])
                kmax = k;
        x = 14.0f + w * std::log10 (frequencies[kmax] / 10.0f) / span;
        path.lineTo (x, std::min (96.0f, ref - levelOf (magnitudes[kmax])) + y0);
    }
    // The path is closed down to the bottom edge so that fillPath shades the area under the curve.
    path.lineTo (x, y0 + 1.0f + h);
    path.closeSubPath();
    g.strokePath (path, juce::PathStrokeType (2.0f));
    g.setColour (PM::SpectrumForeground.withAlpha (0.75f));
    g.fillPath (path);
    g.setColour (PM::SpectrumForeground);
    g.drawText (name, juce::Rectangle<int> (65, 0, 100, 18), juce::Justification::centredTop, true);
}

// ---------------------------------------------------------------------------------------------
WaveFormScope::WaveFormScope (int r, int c, ArrayOfWaveFormScopes* owner, PMAudioProcessor* audioProcessor)
    : Cell (r, c), processor (audioProcessor), grid (owner), waveForm (std::make_unique<WaveForm> (this))
{
}

WaveFormScope::~WaveFormScope() = default;

PMAudioProcessorEditor* WaveFormScope::getEditor() const
{
    return grid != nullptr ? grid->getAudioProcessorEditor() : nullptr;
}

bool WaveFormScope::sourceCellExists() const
{
    // This runs the same position and matrix checks as sourceCell, but it holds even when the
    // cell's response is empty.
    return dataSource != nullptr && grid != nullptr && dataSource == grid->displayedMatrix() && dataSource->cells != nullptr
           && row < dataSource->rows && column < dataSource->cols;
}

const IrSpectrum* WaveFormScope::sourceCell() const
{
    // The cell reads only the matrix the grid currently displays, so a pointer left over from an
    // earlier filter yields null.
    if (dataSource == nullptr || grid == nullptr || dataSource != grid->displayedMatrix())
        return nullptr;
    if (dataSource->cells == nullptr || row >= dataSource->rows || column >= dataSource->cols)
        return nullptr;
    const IrSpectrum* ir = dataSource->cell (row, column);
    if (ir == nullptr || ir->timeData.data == nullptr || ir->timeData.length == 0)
        return nullptr;
    return ir;
}

void WaveFormScope::setDataSource (SquareArrayOfIrSpectrum* matrix)
{
    dataSource = matrix;
    description.clear();
    if (matrix != nullptr && matrix->cells != nullptr && row < matrix->rows && column < matrix->cols)
        description = matrix->cell (row, column)->file.getFileName();
    // The refresh must come before the check below, because that check reads hasData.
    waveForm->refresh (getWidth());
    // A cell nothing was ever loaded into reads as an empty cell, with its position.
    if (description.isEmpty() && ! waveForm->hasData && sourceCellExists())
    {
        description = "IR cell";
        updateMessage();
    }
}

void WaveFormScope::reset()
{
    waveForm->hasData = false;
    // The magnitude arrays are freed as well, so a cleared cell holds no spectrum memory.
    waveForm->releaseSpectrum();
    loaded = false;
    selected = false;
    description = "IR cell";
    updateMessage();
}

void WaveFormScope::updateMessage()
{
    // Positions are shown 1-based: row 0, column 2 reads "(1,3)". The text is appended, so the
    // shown callers set description first.
    const auto position = "(" + juce::String (row + 1) + "," + juce::String (column + 1) + ")";
    description += "\n" + position;
    waveForm->name = "IR " + position;
}

void WaveFormScope::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    // A cell wider or taller than 1000 px draws nothing at all.
    if (w > 1000 || h > 1000)
        return;
    auto r = getLocalBounds().toFloat();
    g.drawRect (getLocalBounds(), 1);
    const auto fill = isEnabled() ? (selected ? PM::CellSelected : PM::CellBackground) : juce::Colours::floralwhite;
    g.setColour (fill.withAlpha (0.5f));
    g.fillRect (r);
    // There are three looks: a thick border while a drag hovers, the waveform and name once loaded
    // or holding data, and otherwise the description centred.
    if (dragOver)
    {
        g.setColour (PM::CellHoverBorder);
        g.drawRect (getLocalBounds(), 3);
    }
    else if (loaded || waveForm->hasData)
    {
        g.setColour (PM::CellForeground);
        // The waveform is drawn only while the cell has a matrix with cells.
        if (dataSource != nullptr && dataSource->cells != nullptr)
            waveForm->drawWaveForm (g, r);
        if (w > 100)
            g.drawFittedText (description, 10, 0, w - 10, h, juce::Justification::topLeft, 1);
        if (hovered)
        {
            g.setColour (PM::CellHoverBackground);
            g.drawRect (getLocalBounds(), 2);
        }
        return;
    }
    g.setColour (PM::CellForeground);
    g.setFont (w < 100 ? 6.0f : 12.0f);
    g.drawFittedText (description, 10, 0, w, h, juce::Justification::centred, 1);
}

void WaveFormScope::mouseEnter (const juce::MouseEvent&)
{
    hovered = true;
    repaint();
}

void WaveFormScope::mouseExit (const juce::MouseEvent&)
{
    hovered = false;
    repaint();
}

void WaveFormScope::mouseDown (const juce::MouseEvent&)
{
    // Clicking an empty or already selected cell does nothing.
    if (selected || ! waveForm->hasData)
        return;
    grid->selectCell (*this);
}

void WaveFormScope::mouseDrag (const juce::MouseEvent&)
{
    // The flag allows one startDragging per gesture; mouseUp and itemDropped clear it.
    if (dragStarted)
        return;
    if (waveForm->hasData)
        if (auto* container = juce::DragAndDropContainer::findParentDragContainerFor (this))
            container->startDragging (cellDragDescription (row, column), this, juce::ScaledImage(), false);
    dragStarted = true;
}

void WaveFormScope::mouseUp (const juce::MouseEvent&)
{
    dragStarted = false;
    // Releasing the mouse shows this cell's spectrum in the editor, after a drag as well as after
    // a click.
    if (waveForm->hasData)
        if (auto* editor = getEditor())
            editor->showIRSpectrum (*this);
}

WaveFormScope::DragKind WaveFormScope::dragKind (const SourceDetails& details) const
{
    // Told apart by where the drag comes from, never by its text: a row's text is a file's
    // path, and a path may hold any word, "waveform" included.
    auto* source = details.sourceComponent.get();
    if (auto* sourceCell = dynamic_cast<WaveFormScope*> (source))
        return sourceCell->grid == grid ? DragKind::cell : DragKind::none;
    if (dynamic_cast<DraggableListBox*> (source) != nullptr)
        return DragKind::listRow;
    return DragKind::none;
}

bool WaveFormScope::acceptsDrops() const
{
    auto* active = processor != nullptr ? processor->convolver.activeFilter() : nullptr;
    // Drops are taken only when the engine's active filter is in mono mode; with no processor or
    // no active filter, every drop is refused.
    return active != nullptr && active->mode.load() == MatrixMode::mono;
}

bool WaveFormScope::isInterestedInDragSource (const SourceDetails& details)
{
    return acceptsDrops() && dragKind (details) != DragKind::none;
}

void WaveFormScope::itemDragEnter (const SourceDetails&)
{
    dragOver = true;
    // loaded is cleared so that paint shows the hover border, and the old value is kept so an exit
    // or a refused drop can restore it.
    loadedBeforeDrag = loaded;
    loaded = false;
    repaint();
}

void WaveFormScope::itemDragExit (const SourceDetails&)
{
    dragOver = false;
    loaded = loadedBeforeDrag;  // passing over a cell changes nothing
    repaint();
}

void WaveFormScope::itemDropped (const SourceDetails& details)
{
    const auto text = details.description.toString();
    Edit result = Edit::refused;
    switch (dragKind (details))
    {
        case DragKind::cell: result = draggingIsWaveform (text); break;
        case DragKind::listRow: result = draggingIsListBoxRow (text); break;
        case DragKind::none: break;
    }
    dragOver = false;
    dragStarted = false;
    // A refused or empty drop leaves the cell as it was.
    loaded = result == Edit::done ? true : loadedBeforeDrag;
    repaint();
}

bool WaveFormScope::isInterestedInFileDrag (const juce::StringArray& files)
{
    if (files.isEmpty() || ! acceptsDrops())
        return false;
    // Only the first file is opened; the cell shows interest only when it is readable and mono.
    SoundFile sound (files[0], SFM_READ);
    return sound.getFP() != nullptr && sound.isMono();
}

void WaveFormScope::filesDropped (const juce::StringArray& files, int, int)
{
    // A file the cell showed it would take is taken, as a row of the file list would be.
    if (! files.isEmpty() && draggingIsListBoxRow (files[0]) == Edit::done)
        loaded = true;
    repaint();
}

void WaveFormScope::refuse (const juce::String& why)
{
    // The log uses the same 1-based position as the cell's label. The bubble stays for 5000 ms and
    // the editor takes ownership of it.
    if (processor != nullptr)
        logLine (processor->logger.get(), "Cell (" + juce::String (row + 1) + "," + juce::String (column + 1) + ") not changed: " + why);
    if (auto* editor = getEditor())
        editor->adoptDialog (ShowBubbleComponent (this, why, 5000).getComponent());
}

int WaveFormScope::filterHolding (const IrSpectrum* edited) const
{
    // This requires a non-null processor; the shown callers check it before editing.
    auto& convolver = processor->convolver;
    if (convolver.filters == nullptr || edited == nullptr)
        return 0;
    // Only the first two filters are searched. They are matched by pointer identity with the
    // edited response, and 0 means neither holds it.
    for (int i = 0; i < 2; ++i)
    {
        const auto& m = convolver.filters[i].irMatrix;
        if (m.cells != nullptr && row < m.rows && column < m.cols && m.cell (row, column) == edited)
            return convolver.filters[i].id;
    }
    return 0;
}

juce::String WaveFormScope::refusalReason() const
{
    if (processor != nullptr && processor->convolver.changeInProgress())
        return "The matrix is being changed; try again in a moment.";
    return "The engine refused the change (see the log).";
}

bool WaveFormScope::editAccepted (const IrSpectrum* edited)
{
    // The engine returns null for an edit it refused.
    if (edited == nullptr)
    {
        refuse (refusalReason());
        return false;
    }
    if (auto* editor = getEditor())
        editor->setIrLength ((size_t) edited->timeData.length);
    // The cells show the matrix being built: the filter that took the edit.
    grid->filterId = filterHolding (edited);
    return true;
}

WaveFormScope::Edit WaveFormScope::draggingIsWaveform (const juce::String& text)
{
    // The text parsed here comes from cellDragDescription. For example, "waveform 2 5" is row 2,
    // column 5, both 0-based.
    const auto tokens = juce::StringArray::fromTokens (text, " ", "");
    if (tokens.size() != 3 || tokens[0] != "waveform")
        return Edit::refused;
    const Cell source (tokens[1].getIntValue(), tokens[2].getIntValue());
    if (source == static_cast<const Cell&> (*this))
        return Edit::unchanged;
    if (processor == nullptr)
        return Edit::refused;
    if (! editAccepted (processor->convolver.copyFilterMatrixItem (source, *this)))
        return Edit::refused;
    // Every cell is refreshed from the filterId that editAccepted just set.
    grid->updateView (0);
    grid->selectCell (*this);
    return Edit::done;
}

WaveFormScope::Edit WaveFormScope::draggingIsListBoxRow (const juce::String& path)
{
    // The thumbnail is sized before loading, so the new response has pixels to draw into.
    if (getWidth() > 0)
        waveForm->setPixelLength (getWidth());
    if (processor == nullptr)
        return Edit::refused;

    // Checked here first so that the user is told what is wrong with the file.
    const juce::File file (path);
    const auto name = file.getFileName();
    SoundFile sound (file, SFM_READ);
    juce::String problem;
    // A host rate of 0 (not yet known) skips the sample-rate check.
    const int hostRate = (int) processor->getSampleRate();
    if (sound.getFP() == nullptr)
        problem = "Cannot open " + name + ": " + juce::String::fromUTF8 (sound.errorText);
    else if (! sound.isMono())
        problem = name + " has " + juce::String (sound.info.channels) + " channels; a cell takes a mono file.";
    else if (hostRate > 0 && ! sound.samplerateIs (hostRate))
        problem = name + " was sampled at " + juce::String (sound.info.samplerate) + " Hz; the host runs at "
                  + juce::String (hostRate) + " Hz.";
    else if (juce::String why; ! sound.readAllChecked (why))
        problem = name + ": " + why;
    // The file is closed before the engine opens the same path.
    sound.close();
    if (problem.isNotEmpty())
    {
        refuse (problem);
        return Edit::refused;
    }

    if (! editAccepted (processor->convolver.loadFilterMatrixItem (path, *this)))
        return Edit::refused;
    grid->startTimer (250);  // the deferred refresh shows the new response
    return Edit::done;
}

juce::String WaveFormScope::cellDragDescription (int row, int column)
{
    // The counterpart of draggingIsWaveform's parser: three space-separated tokens with 0-based
    // indices.
    return "waveform " + juce::String (row) + " " + juce::String (column);
}

// ---------------------------------------------------------------------------------------------
ArrayOfWaveFormScopes::ArrayOfWaveFormScopes (const juce::String& name, PMAudioProcessor* audioProcessor)
    : juce::Component (name), processor (audioProcessor)
{
}

ArrayOfWaveFormScopes::ArrayOfWaveFormScopes (const juce::String& name, PMAudioProcessor* audioProcessor, int numRows,
                                              int numCols, int cellGap)
    : ArrayOfWaveFormScopes (name, audioProcessor)
{
    create (numRows, numCols, cellGap);
}

ArrayOfWaveFormScopes::~ArrayOfWaveFormScopes()
{
    // The timer stops before the cells go, so timerCallback cannot refresh deleted cells.
    stopTimer();
    destroy();
}

void ArrayOfWaveFormScopes::create (int numRows, int numCols, int cellGap)
{
    // Negative counts become 0, which creates no cells; resized then lays nothing out.
    rows = std::max (0, numRows);
    cols = std::max (0, numCols);
    gap = cellGap;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
        {
            // Each cell is both owned by cells and a child component, at index r * cols + c.
            auto* cell = cells.add (new WaveFormScope (r, c, this, processor));
            cell->setComponentID ("cell" + juce::String (r) + "," + juce::String (c));
            addAndMakeVisible (cell);
        }
    // Lay the new cells out at once rather than at the next resize.
    sizeNudge = -sizeNudge;
    resized();
}

void ArrayOfWaveFormScopes::updateLayout (int numRows, int numCols)
{
    destroy();
    // The gap is fixed at 3 px here, whatever create was given before.
    create (numRows, numCols, 3);
}

void ArrayOfWaveFormScopes::destroy()
{
    // Children are detached before the array deletes them, so the component tree never holds a
    // deleted cell.
    removeAllChildren();
    cells.clear();
}

WaveFormScope* ArrayOfWaveFormScopes::cell (int row, int col) const
{
    if (row < 0 || col < 0 || row >= rows || col >= cols)
        return nullptr;
    // Row-major indexing: with 4 columns, cell (2,1) is entry 9.
    return cells[row * cols + col];
}

SquareArrayOfIrSpectrum* ArrayOfWaveFormScopes::displayedMatrix() const
{
    if (processor == nullptr)
        return nullptr;
    auto* f = processor->convolver.filterWithID (filterId);
    if (f == nullptr || f->irMatrix.cells == nullptr)
        return nullptr;
    return &f->irMatrix;
}

bool ArrayOfWaveFormScopes::updateView (int id)
{
    // Ids of 0 or less keep the current filterId.
    if (id > 0)
        filterId = id;
    if (processor == nullptr)
        return false;
    auto* f = processor->convolver.filterWithID (filterId);
    if (f == nullptr || f->irMatrix.cells == nullptr)
        return false;
    // The id is taken from the filter found, so a lookup that resolves a default pins the view to
    // that concrete filter.
    filterId = f->id;
    for (auto* c : cells)
        c->setDataSource (&f->irMatrix);
    return true;
}

void ArrayOfWaveFormScopes::reset()
{
    for (auto* c : cells)
        c->reset();
    repaint();
}

void ArrayOfWaveFormScopes::selectCell (int row, int col)
{
    for (auto* c : cells)
    {
        // Exactly one cell ends up selected, or none when (row, col) is outside the grid.
        c->selected = c->row == row && c->column == col;
        c->repaint();
    }
}

void ArrayOfWaveFormScopes::selectMainDiagonal (bool on)
{
    for (auto* c : cells)
        c->selected = on && c->row == c->column;
}

PMAudioProcessorEditor* ArrayOfWaveFormScopes::getAudioProcessorEditor() const
{
    // This is null when the grid is not a direct child of the editor.
    return dynamic_cast<PMAudioProcessorEditor*> (getParentComponent());
}

void ArrayOfWaveFormScopes::paint (juce::Graphics& g)
{
    g.setColour (PM::CellArrayBackground);
    g.drawRect (getLocalBounds(), 1);
}

void ArrayOfWaveFormScopes::resized()
{
    if (rows > 0 && cols > 0)
    {
        const int W = getWidth(), H = getHeight();
        // Worked layout: W = 403, 4 columns and a 3 px gap give a pitch of 100, cells 97 wide and
        // 397 px in all, with a 3 px margin. The cells then sit at x = 3, 103, 203 and 303.
        const int pitchX = (W - gap) / cols;
        const int pitchY = (H - gap) / rows;
        const int cellW = pitchX - gap;
        const int cellH = pitchY - gap;
        const int marginX = (W - (cellW * cols + (cols - 1) * gap)) / 2;
        const int marginY = (H - (cellH * rows + (rows - 1) * gap)) / 2;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                cells[r * cols + c]->setBounds (marginX + c * pitchX, marginY + r * pitchY, cellW, cellH);
    }
    // Every resize arms the deferred refresh unless it is already pending.
    if (! isTimerRunning())
        startTimer (250);
}

void ArrayOfWaveFormScopes::timerCallback()
{
    // The cells are refreshed only once two ticks 250 ms apart see the same bounds, so a resize in
    // progress never triggers updateView.
    if (getBounds() == lastBounds)
    {
        stopTimer();
        updateView (0);
        repaint();
    }
    lastBounds = getBounds();
}
} // namespace PM
