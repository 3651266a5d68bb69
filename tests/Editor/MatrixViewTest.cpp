// The matrix view: the grid's geometry, cell IDs and texts, the per-cell spectrum size, and
// building a Mono matrix by drops, through the calls JUCE's drag and drop makes. The matrix
// built that way must convolve exactly.

#include "EditorHarness.h"

#include "Editor/PMPalette.h"
#include "Engine/PMEngineTypes.h"
#include "Plugin/PMPropertyIds.h"

using namespace PMTest;
using DropDetails = juce::DragAndDropTarget::SourceDetails;

namespace
{
// Divides the mode's integer by 2, so mode integers 0, 1 and 2 become the normalised parameter
// values 0, 0.5 and 1.
void setMode (PMAudioProcessor& p, PM::MatrixMode mode)
{
    param (p, PM::ParameterIds::mode).setValueNotifyingHost ((float) PM::toInt (mode) / 2.0f);
}

/** Drags `source` (with its description) onto `target` the way JUCE's container does. */
bool drop (PM::WaveFormScope& target, const juce::var& description, juce::Component* source)
{
    // The drop point (5, 5) lies inside any cell. When the target is not interested, nothing else
    // is called and false comes back, so a test can tell a refusal at the interest stage from a
    // drop that was accepted and then failed.
    const DropDetails details (description, source, { 5, 5 });
    if (! target.isInterestedInDragSource (details))
        return false;
    // Enter comes before drop, as a real drag does. This lets the drop undo the drag-over state
    // that enter sets, which the refused-drop test checks afterwards.
    target.itemDragEnter (details);
    target.itemDropped (details);
    return true;
}

// Uses the list's own drag description for a one-row half-open range [row, row + 1). The cell
// therefore receives the same description a real drag from the list would send.
bool dropRow (PMAudioProcessorEditor& e, PM::WaveFormScope& target, const juce::File& file)
{
    juce::SparseSet<int> rows;
    rows.addRange ({ e.fileList->indexOf (file), e.fileList->indexOf (file) + 1 });
    return drop (target, e.fileList->getDragSourceDescription (rows), e.fileList.get());
}

// Copies the samples by value, so a cell can be compared before and after a drop even if the
// matrix changes underneath.
std::vector<float> samplesOf (const PM::IrSpectrum& ir)
{
    return std::vector<float> (ir.timeData.data, ir.timeData.data + ir.timeData.length);
}

// A random signal of amplitude 0.5 under an exp(-4 i / n) envelope. The last sample is scaled by
// about exp(-4), roughly 0.018, so each response fades out by its end.
std::vector<float> decay (int n, unsigned seed)
{
    auto v = randomSignal ((size_t) n, seed, 0.5f);
    for (int i = 0; i < n; ++i)
        v[(size_t) i] *= (float) std::exp (-4.0 * i / n);
    return v;
}

/** The window on screen at the design size, in `mode`, listing `dir`. */
PMAudioProcessorEditor& openListing (EditorSession& s, PM::MatrixMode mode, const juce::File& dir)
{
    // The listing is refreshed only after the tick, so that it is filtered for the mode just set.
    auto& e = s.open (true);
    e.setSize (1024, 850);
    setMode (*s.processor, mode);
    s.tick();
    e.updateListBox (dir);
    return e;
}

juce::String bubbleOn (juce::Component& c)
{
    // Takes the title of the newest bubble on the component, or an empty string when there is
    // none. A contains() check then fails cleanly instead of dereferencing nothing.
    auto found = bubbles (&c);
    return found.isEmpty() ? juce::String() : found.getLast()->getTitle();
}
} // namespace

TEST (MatrixView, GridGeometryAtTheDesignSize)
{
    PM::ArrayOfWaveFormScopes grid ("Matrix", nullptr, 2, 2, 3);
    grid.setBounds (170, 100, 839, 595);
    // Worked layout with a 3-pixel margin and gap. Each width is (839 - 3 * 3) / 2 = 415, so the
    // columns start at 3 and 3 + 415 + 3 = 421. Each height is (595 - 9) / 2 = 293, so the second
    // row starts at 299.
    const juce::Rectangle<int> expected[] = { { 3, 3, 415, 293 }, { 421, 3, 415, 293 }, { 3, 299, 415, 293 }, { 421, 299, 415, 293 } };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (grid.cells[i]->getBounds(), expected[i]) << i;
    // Component IDs are "cell<row>,<col>" with zero-based indices. Row 2 lies outside the 2 x 2
    // grid, so cell (2, 0) is null rather than clamped.
    EXPECT_EQ (grid.cell (1, 0)->getComponentID(), "cell1,0");
    EXPECT_EQ (grid.findChildWithID ("cell0,1"), grid.cell (0, 1));
    EXPECT_EQ (grid.cell (2, 0), nullptr);

    grid.updateLayout (1, 1);
    // With one cell, the margin applies only at the edges: 839 - 6 = 833 wide and 595 - 6 = 589
    // high.
    EXPECT_EQ (grid.cells[0]->getBounds(), juce::Rectangle<int> (3, 3, 833, 589));

    // At the largest window a single cell is over 1000 pixels wide and draws nothing.
    grid.setBounds (170, 100, 2457 - 185, 2040 - 255);
    auto* big = grid.cell (0, 0);
    ASSERT_GT (big->getWidth(), 1000);
    const auto image = big->createComponentSnapshot (big->getLocalBounds());
    // Samples the snapshot on a sparse 101 x 97 pixel lattice instead of every pixel. Any opaque
    // pixel fails.
    for (int y = 0; y < image.getHeight(); y += 97)
        for (int x = 0; x < image.getWidth(); x += 101)
            ASSERT_EQ (image.getPixelAt (x, y).getAlpha(), 0) << x << "," << y;
}

TEST (MatrixView, ResetTextsAndTitles)
{
    PM::ArrayOfWaveFormScopes grid ("Matrix", nullptr, 3, 3, 3);
    auto* middle = grid.cell (1, 1);
    EXPECT_EQ (middle->description, "IR cell");
    EXPECT_EQ (middle->waveForm->name, "IR");
    // Before reset the texts carry no coordinates. Reset appends one-based ones, so zero-based
    // cell (1, 1) becomes "(2,2)".
    grid.reset();
    EXPECT_EQ (middle->description, "IR cell\n(2,2)");
    EXPECT_EQ (middle->waveForm->name, "IR (2,2)");
    EXPECT_EQ (grid.cell (1, 2)->waveForm->name, "IR (2,3)");
    EXPECT_FALSE (middle->selected);
    grid.selectMainDiagonal (true);
    EXPECT_TRUE (middle->selected);
    EXPECT_FALSE (grid.cell (1, 2)->selected);
}

TEST (MatrixView, SpectrumSizeFollowsTheResponseLength)
{
    // These cases fit the smallest power of two not below twice the length. For example, 1500
    // doubles to 3000, which rounds up to 4096, and 1 doubles to 2.
    const struct { std::uint64_t length; std::int64_t fft; } cases[] = { { 1, 2 }, { 1000, 2048 }, { 1024, 2048 }, { 1500, 4096 } };
    for (const auto& c : cases)
        EXPECT_EQ (PM::WaveForm::fftSizeFor (c.length), c.fft) << c.length;

    // A one-sample response: one bin, no reading past it.
    EditorSession s;
    auto& e = s.open();
    e.setSize (1024, 850);
    auto* active = s.processor->convolver.activeFilter();
    const float one = 1.0f;
    // A single-sample response is the edge case. Its spectrum has one bin, and painting the
    // spectrum view must not read a second one.
    active->irMatrix.cell (0, 0)->set (&one, 1);
    e.matrixView->updateView (active->id);
    auto& wave = *e.matrixView->cell (0, 0)->waveForm;
    ASSERT_TRUE (wave.hasData);
    ASSERT_TRUE (wave.computeSpectrum());
    EXPECT_EQ (wave.binCount, 1u);
    e.showIRSpectrum (PM::Cell (0, 0));
    e.spectrumView->createComponentSnapshot (e.spectrumView->getLocalBounds());
}

TEST (MatrixView, MonoMatrixBuiltByDropsConvolvesExactly)
{
    TempFolder dir;
    // Three different lengths, so the cells must be aligned to the longest, 300. Cell (1, 1) is
    // not filled by a file.
    const auto h00 = decay (300, 1), h01 = decay (200, 2), h10 = decay (250, 3);
    ASSERT_TRUE (writeSoundFile (dir.path ("h00.wav"), { h00 }));
    ASSERT_TRUE (writeSoundFile (dir.path ("h01.wav"), { h01 }));
    ASSERT_TRUE (writeSoundFile (dir.path ("h10 waveform.wav"), { h10 }));  // the word must not matter

    EditorSession s;
    auto& e = openListing (s, PM::MatrixMode::mono, dir.dir);
    ASSERT_EQ (e.fileList->getNumRows(), 3);
    auto& grid = *e.matrixView;
    auto& convolver = s.processor->convolver;

    ASSERT_TRUE (dropRow (e, *grid.cell (0, 0), dir.dir.getChildFile ("h00.wav")));
    ASSERT_TRUE (dropRow (e, *grid.cell (0, 1), dir.dir.getChildFile ("h01.wav")));
    ASSERT_TRUE (dropRow (e, *grid.cell (1, 0), dir.dir.getChildFile ("h10 waveform.wav")));
    EXPECT_TRUE (grid.cell (1, 0)->loaded);
    EXPECT_EQ (e.irSizeText->getText(), "300");  // the aligned length
    // The cells show the matrix being built, not the one still playing.
    auto* built = convolver.filterWithID (grid.filterId);
    ASSERT_NE (built, nullptr);
    EXPECT_NE (built, convolver.activeFilter());
    grid.timerCallback();  // the deferred refresh
    grid.timerCallback();
    EXPECT_EQ (grid.cell (1, 0)->description, "h10 waveform.wav");
    EXPECT_TRUE (grid.cell (1, 0)->waveForm->hasData);

    // A cell onto another copies it and selects the destination; onto itself, nothing.
    ASSERT_EQ (grid.cell (0, 0)->waveForm->hasData, true);
    // Copying cell (0, 0) onto cell (1, 1) leaves h00 on both diagonal cells. The expected matrix
    // in the convolution check below relies on this.
    ASSERT_TRUE (drop (*grid.cell (1, 1), PM::WaveFormScope::cellDragDescription (0, 0), grid.cell (0, 0)));
    EXPECT_TRUE (grid.cell (1, 1)->selected);
    EXPECT_FALSE (grid.cell (0, 0)->selected);
    EXPECT_EQ (grid.cell (1, 1)->description, "h00.wav");  // refreshed at once
    // The built filter is looked up again after the copy. A drop of a cell onto itself must then
    // leave its samples identical.
    built = convolver.filterWithID (grid.filterId);
    const auto before = samplesOf (*built->irMatrix.cell (0, 0));
    ASSERT_TRUE (drop (*grid.cell (0, 0), PM::WaveFormScope::cellDragDescription (0, 0), grid.cell (0, 0)));
    EXPECT_EQ (samplesOf (*built->irMatrix.cell (0, 0)), before);

    // Let the host carry the change out, then compare with the direct convolution.
    for (int i = 0; i < 50 && convolver.changeInProgress(); ++i)
        play (*s.processor, 4);
    // At most 50 rounds of 4 blocks are allowed. If the change is still pending after that, the
    // comparison below would test the old filter, so the test stops here.
    ASSERT_FALSE (convolver.changeInProgress());
    EXPECT_EQ (convolver.activeFilter()->id, grid.filterId);

    // Six blocks of 512 samples give 3072 output samples. The filter's halfSize is taken as the
    // delay between input and output.
    const int n = 512, blocks = 6, latency = convolver.activeFilter()->halfSize;
    const auto x0 = randomSignal ((size_t) (n * blocks), 11), x1 = randomSignal ((size_t) (n * blocks), 12);
    Channels out (2, std::vector<float> ((size_t) (n * blocks)));
    // The buffer has 64 channels but is cleared each block, so only channels 0 and 1 carry input.
    juce::AudioBuffer<float> buffer (64, n);
    for (int b = 0; b < blocks; ++b)
    {
        buffer.clear();
        buffer.copyFrom (0, 0, x0.data() + b * n, n);
        buffer.copyFrom (1, 0, x1.data() + b * n, n);
        processOne (*s.processor, buffer);
        for (int o = 0; o < 2; ++o)
            std::copy (buffer.getReadPointer (o), buffer.getReadPointer (o) + n, out[(size_t) o].begin() + b * n);
    }
    // Indexed [output][input]: output 0 is x0 * h00 + x1 * h01, and output 1 is x0 * h10 + x1 *
    // h00.
    const std::vector<float>* h[2][2] = { { &h00, &h01 }, { &h10, &h00 } };
    for (int o = 0; o < 2; ++o)
    {
        const auto a = directConvolution (x0, *h[o][0]), c = directConvolution (x1, *h[o][1]);
        for (int k = latency; k < n * blocks; ++k)
        {
            const size_t j = (size_t) (k - latency);
            // Past the end of a direct convolution, the expected value counts that term as zero.
            // The processed output must equal four times the summed direct convolutions, within
            // 2e-4.
            const double want = 4.0 * ((j < a.size() ? a[j] : 0.0) + (j < c.size() ? c[j] : 0.0));
            ASSERT_NEAR (out[(size_t) o][(size_t) k], want, 2.0e-4) << "output " << o << " sample " << k;
        }
    }
}

TEST (MatrixView, RefusedDropsLeaveTheCellAndSayWhy)
{
    TempFolder dir;
    const auto good = dir.dir.getChildFile ("good.wav");
    ASSERT_TRUE (writeSoundFile (good.getFullPathName(), { decay (128, 4) }));
    const auto later = dir.dir.getChildFile ("later.wav");
    ASSERT_TRUE (writeSoundFile (later.getFullPathName(), { decay (128, 5) }));
    const auto stereo = writeIr (dir.dir.getChildFile ("stereo.wav"), 2, 128);

    EditorSession s;
    auto& e = openListing (s, PM::MatrixMode::multi, dir.dir);
    auto& grid = *e.matrixView;
    auto& convolver = s.processor->convolver;

    // Multi and One-to-One matrices are not built by drops, and no cell says otherwise.
    EXPECT_FALSE (dropRow (e, *grid.cell (0, 0), stereo));
    // In Multi mode a file dragged from outside is refused just as a list row is.
    EXPECT_FALSE (grid.cell (0, 0)->isInterestedInFileDrag ({ good.getFullPathName() }));

    setMode (*s.processor, PM::MatrixMode::mono);
    s.tick();
    e.updateListBox (dir.dir);
    // Of the three files, only the two mono ones are listed in Mono mode. The stereo file stays
    // out of the list but can still be offered as an outside file drag.
    ASSERT_EQ (e.fileList->getNumRows(), 2);
    EXPECT_TRUE (grid.cell (0, 0)->isInterestedInFileDrag ({ good.getFullPathName() }));
    EXPECT_FALSE (grid.cell (0, 0)->isInterestedInFileDrag ({ stereo.getFullPathName() }));
    ASSERT_TRUE (dropRow (e, *grid.cell (0, 0), good));
    const int shown = grid.filterId;

    // A listed file rewritten as stereo after the listing.
    writeIr (later, 2, 128);
    auto* target = grid.cell (0, 1);
    const auto cellBefore = samplesOf (*convolver.filterWithID (shown)->irMatrix.cell (0, 1));
    // The drop passes the interest check because the list entry predates the rewrite. Only loading
    // refuses it, so the cell, the grid's filter and its samples must all stay as they were.
    ASSERT_TRUE (dropRow (e, *target, later));
    EXPECT_FALSE (target->loaded);
    EXPECT_FALSE (target->dragOver);
    EXPECT_TRUE (bubbleOn (*target).contains ("2 channels")) << bubbleOn (*target);
    EXPECT_EQ (grid.filterId, shown);
    EXPECT_EQ (samplesOf (*convolver.filterWithID (shown)->irMatrix.cell (0, 1)), cellBefore);

    // A file of another rate, and one that is not a sound file.
    ASSERT_TRUE (writeSoundFile (later.getFullPathName(), { decay (128, 6) }, 44100));
    ASSERT_TRUE (dropRow (e, *target, later));
    EXPECT_TRUE (bubbleOn (*target).contains ("44100")) << bubbleOn (*target);
    later.replaceWithText ("no sound here");
    ASSERT_TRUE (dropRow (e, *target, later));
    EXPECT_TRUE (bubbleOn (*target).contains ("Cannot open")) << bubbleOn (*target);
    EXPECT_FALSE (target->loaded);

    // The engine refuses while a change it is carrying out does not move on (no audio).
    writeSoundFile (later.getFullPathName(), { decay (128, 7) });
    convolver.stalledAudioTimeoutMs = 30;
    // Forces the engine into its warming state and keeps the previous state for restoring. With
    // the timeout shortened to 30 ms, the stalled change is detected quickly without any audio
    // running.
    const int state = convolver.changeState.exchange (PM::Convolver::warming);
    ASSERT_TRUE (dropRow (e, *target, later));
    EXPECT_FALSE (target->loaded);
    EXPECT_TRUE (bubbleOn (*target).contains ("being changed")) << bubbleOn (*target);
    // A cell-to-cell copy is refused too while the change is stalled. The destination then stays
    // unselected.
    ASSERT_TRUE (drop (*target, PM::WaveFormScope::cellDragDescription (0, 0), grid.cell (0, 0)));
    EXPECT_FALSE (target->selected);
    convolver.changeState = state;
    EXPECT_TRUE (s.log().contains ("not changed"));

    // Accepted after all: the same cell now loads.
    ASSERT_TRUE (dropRow (e, *target, later));
    EXPECT_TRUE (target->loaded);
    // The bubbles are removed by hand so none outlive the editor session.
    for (auto* b : bubbles (&e))
        delete b;
}

TEST (MatrixView, PictureOfALoadedFourByFourMatrix)
{
    TempFolder dir;
    const int L = 2048;
    // Each channel is one output. The four inputs' responses sit side by side in it, input i
    // starting at sample i * L.
    Channels file (4, std::vector<float> ((size_t) (4 * L), 0.0f));
    for (int o = 0; o < 4; ++o)
        for (int i = 0; i < 4; ++i)
        {
            // Each cell a decaying oscillation of its own pitch and delay.
            const int delay = 40 * (o + i);
            for (int n = delay; n < L; ++n)
                file[(size_t) o][(size_t) (i * L + n)] = (float) (std::exp (-6.0 * (n - delay) / L)
                                                                   * std::sin (0.02 * (1 + o + 2 * i) * (n - delay)));
        }
    ASSERT_TRUE (writeSoundFile (dir.path ("room 4x4.wav"), file));

    EditorSession s;
    setCount (*s.processor, PM::ParameterIds::inputs, 4);
    setCount (*s.processor, PM::ParameterIds::outputs, 4);
    auto& e = s.open();
    e.setSize (1024, 850);
    s.tick();
    e.updateListBox (dir.dir);
    ASSERT_EQ (e.fileList->getNumRows(), 1);
    e.fileList->selectRow (0);
    e.fileList->dispatchPendingMessages();
    s.tick();
    ASSERT_EQ (e.matrixView->cols, 4);
    ASSERT_TRUE (e.matrixView->cell (1, 2)->waveForm->hasData);
    EXPECT_EQ (e.matrixView->cell (1, 2)->description, "room 4x4.wav");
    e.matrixView->selectCell (1, 2);
    e.showIRSpectrum (PM::Cell (1, 2));

    const auto image = e.createComponentSnapshot (e.getLocalBounds());
    juce::File (PM_PICTURE_DIR).createDirectory();
    auto png = juce::File (PM_PICTURE_DIR).getChildFile ("editor-4x4-selected.png");
    // The old picture is deleted first because a FileOutputStream on an existing file writes from
    // its end.
    png.deleteFile();
    juce::FileOutputStream out (png);
    juce::PNGImageFormat().writeImageToStream (image, out);

    // The selected cell is filled orange at half opacity; its neighbours are not.
    const auto selectedCell = e.matrixView->cell (1, 2)->getBoundsInParent() + e.matrixView->getPosition();
    const auto neighbour = e.matrixView->cell (1, 1)->getBoundsInParent() + e.matrixView->getPosition();
    const auto at = [&image] (juce::Rectangle<int> r) { return image.getPixelAt (r.getX() + 4, r.getBottom() - 4); };
    EXPECT_GT (at (selectedCell).getRed(), at (neighbour).getRed() + 60);
    // The spectrum strip carries the selected cell's title and a curve.
    EXPECT_EQ (e.spectrumView->shownWaveForm, e.matrixView->cell (1, 2)->waveForm.get());
    EXPECT_GT (e.spectrumView->shownWaveForm->binCount, 0u);
}

TEST (MatrixView, CellsOutsideASmallerMatrixShowAndReadNothing)
{
    EditorSession s;  // a 2 x 2 engine
    auto* active = s.processor->convolver.activeFilter();
    std::vector<float> ir (64, 0.25f);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            active->irMatrix.cell (r, c)->set (ir.data(), (unsigned long) ir.size());
    active->irMatrix.findMaxMin();

    // This grid is 3 x 3 against a 2 x 2 matrix, so every cell in row 2 or column 2 has no source.
    PM::ArrayOfWaveFormScopes grid ("Matrix", s.processor.get(), 3, 3, 3);
    grid.setBounds (0, 0, 300, 300);
    ASSERT_TRUE (grid.updateView (active->id));
    EXPECT_TRUE (grid.cell (1, 1)->waveForm->hasData);
    for (const auto& outside : { PM::Cell (2, 0), PM::Cell (0, 2), PM::Cell (2, 2) })
    {
        auto* cell = grid.cell (outside);
        EXPECT_FALSE (cell->waveForm->hasData);
        EXPECT_EQ (cell->sourceCell(), nullptr);
        EXPECT_TRUE (cell->description.isEmpty());
    }
    grid.createComponentSnapshot (grid.getLocalBounds());  // painting reads nothing outside either
}

TEST (MatrixView, SixtyFourSquaredAtTheSmallestWindow)
{
    EditorSession s;
    setCount (*s.processor, PM::ParameterIds::inputs, 64);
    setCount (*s.processor, PM::ParameterIds::outputs, 64);
    auto* active = s.processor->convolver.activeFilter();
    ASSERT_EQ (active->irMatrix.rows, 64);
    std::vector<float> ir (512);
    // Because 63 is odd, k never equals 63 - k, so the diagonal and anti-diagonal never write the
    // same cell.
    for (int k = 0; k < 64; ++k)
    {
        for (size_t n = 0; n < ir.size(); ++n)
            ir[n] = (float) std::sin (0.05 * (k + 1) * (double) n) * (float) std::exp (-0.01 * (double) n);
        active->irMatrix.cell (k, k)->set (ir.data(), (unsigned long) ir.size());
        active->irMatrix.cell (k, 63 - k)->makeZero (ir.size());  // all-zero responses too
    }
    active->irMatrix.findMaxMin();
    auto& e = s.open();
    s.tick();
    ASSERT_EQ (e.getWidth(), 819);
    ASSERT_EQ (e.matrixView->cols, 64);
    auto* cell = e.matrixView->cell (10, 10);
    EXPECT_GT (cell->getWidth(), 0);
    EXPECT_GT (cell->getHeight(), 0);
    EXPECT_TRUE (cell->waveForm->hasData);
    // 63 - 10 = 53, so this cell is on the all-zero anti-diagonal.
    e.showIRSpectrum (PM::Cell (10, 53));  // a silent cell
    const auto image = e.createComponentSnapshot (e.getLocalBounds());
    EXPECT_EQ (image.getWidth(), 819);
}
