#pragma once

// The matrix view: a grid of cells, each drawing one impulse response of a filter's matrix, that
// take mono files and other cells dropped on them as edits of the matrix. Message thread; the
// view reads the engine's matrices there, where the engine also changes them.

#include "Dsp/PMFftSpec.h"
#include "Dsp/PMTypes.h"
#include "Engine/PMIrSpectrum.h"

#include <juce_gui_basics/juce_gui_basics.h>

class PMAudioProcessor;
class PMAudioProcessorEditor;

namespace PM
{
class ArrayOfWaveFormScopes;
class WaveFormScope;

/** The data of one cell: a thumbnail of its impulse response and its magnitude spectrum. */
class WaveForm
{
public:
    int pixelLength = 0;
    bool hasData = false;
    std::size_t binCount = 0;
    float peak = 0.0f;
    ThumbData thumb;
    juce::String name { "IR" };
    ArrayOf<float> magnitudes;
    ArrayOf<float> frequencies;
    ComplexVector spectrum;
    FftSpec fft;
    std::int64_t fftSize = 0;
    double fftSizeAsDouble = 0.0;
    WaveFormScope* owner = nullptr;

    explicit WaveForm (WaveFormScope* cellOwner) : owner (cellOwner) {}

    /** Recomputes the spectrum (and marks the thumbnail stale) from the owner's matrix cell. */
    void refresh (int pixels);
    void setPixelLength (int pixels);
    void storeAbsoluteValues();
    /** The transform and magnitudes of the cell's impulse response; false when it has none. */
    bool computeSpectrum();
    /** Frees the magnitudes (the next drawSpectrum computes them again). */
    void releaseSpectrum();
    void drawWaveForm (juce::Graphics& g, juce::Rectangle<float>& r);
    void drawSpectrum (juce::Graphics& g, juce::Rectangle<float>& plot);

    /** The FFT size the spectrum of an impulse response of `length` samples uses. */
    static std::int64_t fftSizeFor (std::uint64_t length);
};

/** One cell of the matrix view: the impulse response at (row, column) of the displayed matrix. */
class WaveFormScope : public juce::Component,
                      public Cell,
                      public juce::DragAndDropTarget,
                      public juce::FileDragAndDropTarget
{
public:
    PMAudioProcessor* processor = nullptr;
    ArrayOfWaveFormScopes* grid = nullptr;
    SquareArrayOfIrSpectrum* dataSource = nullptr;
    bool dragOver = false;
    bool dragStarted = false;
    bool loaded = false;
    bool hovered = false;
    bool selected = false;
    juce::String description { "IR cell" };
    std::unique_ptr<WaveForm> waveForm;

    WaveFormScope (int row, int col, ArrayOfWaveFormScopes* owner, PMAudioProcessor* audioProcessor);
    ~WaveFormScope() override;

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics& g) override;
    bool isInterestedInDragSource (const SourceDetails& details) override;
    void itemDragEnter (const SourceDetails& details) override;
    void itemDragMove (const SourceDetails&) override {}
    void itemDragExit (const SourceDetails& details) override;
    void itemDropped (const SourceDetails& details) override;
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    void setDataSource (SquareArrayOfIrSpectrum* matrix);
    void reset();
    void updateMessage();
    PMAudioProcessorEditor* getEditor() const;

    /** The impulse response this cell shows, or null when its matrix is gone, smaller than the
        grid or empty at this position: a cell never reads outside the matrix it was given. */
    const IrSpectrum* sourceCell() const;
    /** True when the displayed matrix has a cell at this cell's position. */
    bool sourceCellExists() const;

    /** What a drop did: changed the matrix, changed nothing (a cell onto itself), or was refused
        (the user is told why and the cell stays as it was). */
    enum class Edit
    {
        done,
        unchanged,
        refused
    };
    Edit draggingIsWaveform (const juce::String& description);
    Edit draggingIsListBoxRow (const juce::String& path);

    /** What dragging the cell (row, column) carries: "waveform", row and column. */
    static juce::String cellDragDescription (int row, int column);

private:
    enum class DragKind
    {
        none,
        listRow,
        cell
    };
    DragKind dragKind (const SourceDetails& details) const;
    /** Only a Mono matrix is built cell by cell. */
    bool acceptsDrops() const;
    void refuse (const juce::String& why);
    /** After an engine edit: false (and the user told) when it was refused. */
    bool editAccepted (const IrSpectrum* edited);
    juce::String refusalReason() const;
    /** The id of the engine filter whose matrix holds `edited` at this cell's position. */
    int filterHolding (const IrSpectrum* edited) const;

    bool loadedBeforeDrag = false;
};

/** The matrix view: rows (outputs) x columns (inputs) cells showing one filter's matrix. */
class ArrayOfWaveFormScopes : public juce::Component, public juce::Timer
{
public:
    PMAudioProcessor* processor = nullptr;
    int cols = 0;
    int rows = 0;
    int gap = 0;
    int filterId = 0;
    int sizeNudge = 1;
    juce::Rectangle<int> lastBounds;
    /** The cells in row-major order (also the grid's children). */
    juce::OwnedArray<WaveFormScope> cells;

    ArrayOfWaveFormScopes (const juce::String& name, PMAudioProcessor* audioProcessor);
    ArrayOfWaveFormScopes (const juce::String& name, PMAudioProcessor* audioProcessor, int numRows, int numCols, int cellGap);
    ~ArrayOfWaveFormScopes() override;

    void create (int numRows, int numCols, int cellGap);
    void updateLayout (int numRows, int numCols);
    void destroy();
    WaveFormScope* cell (int row, int col) const;
    WaveFormScope* cell (const Cell& c) const { return cell (c.row, c.column); }
    /** Refreshes every cell from the matrix of the filter `id` (the current one for id <= 0);
        false when that filter has no matrix to show. */
    bool updateView (int id);
    void reset();
    void selectCell (int row, int col);
    void selectCell (const Cell& c) { selectCell (c.row, c.column); }
    void selectMainDiagonal (bool on);
    PMAudioProcessorEditor* getAudioProcessorEditor() const;

    /** The matrix of the displayed filter, or null (no engine, or no cells). */
    SquareArrayOfIrSpectrum* displayedMatrix() const;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;
};
} // namespace PM
