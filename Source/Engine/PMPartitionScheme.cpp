#include "PMPartitionScheme.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace PM
{
// ---------------------------------------------------------------------------------------------
namespace
{
std::int64_t roundUp (std::int64_t v, std::int64_t step)
{
    return (v + step - 1) / step * step;
}

// Relative cost of one real FFT of n samples (with its packing) against one complex
// multiply-add, measured on this engine's vector layer: about 0.5 n log2 n.
double fftCost (std::int64_t n)
{
    return 0.5 * double (n) * std::log2 (double (n));
}

// Bookkeeping per level and boundary (dispatch, cache misses on a new set of buffers).
constexpr double levelOverhead = 2000.0;
} // namespace

PartitionScheme PartitionScheme::uniform (int h, std::uint64_t length)
{
    return withSizes (h, length, {});
}

PartitionScheme PartitionScheme::withSizes (int h, std::uint64_t length, const std::vector<int>& sizes)
{
    PartitionScheme s;
    s.halfSize = h;
    s.levels.push_back ({ h, 0, 0, 1, 0 });
    const auto total = (std::int64_t) length;
    for (const int multiple : sizes)
    {
        const std::int64_t m = (std::int64_t) h * multiple;
        PartitionLevel& previous = s.levels.back();
        if (m <= previous.size)
            break;
        // The level's results for a block of M input samples are needed from S - M + N/2 samples
        // after the block is complete; computing them takes the M / (N/2) boundaries that follow.
        const std::int64_t earliest = 2 * m - 2 * (std::int64_t) h;
        const std::int64_t need = std::max<std::int64_t> (earliest - previous.start, previous.size);
        const std::int64_t start = previous.start + roundUp (need, previous.size);
        if (start >= total)
            break;
        previous.partitions = (int) ((start - previous.start) / previous.size);
        PartitionLevel next;
        next.size = (int) m;
        next.start = (int) start;
        next.slices = multiple;
        next.firstSegment = (int) (start / h) - 2 * multiple + 2;
        s.levels.push_back (next);
    }
    PartitionLevel& last = s.levels.back();
    const std::int64_t rest = std::max<std::int64_t> (total - last.start, 0);
    last.partitions = (int) std::max<std::int64_t> (1, (rest + last.size - 1) / last.size);
    return s;
}

double PartitionScheme::cost (int products, int transforms) const
{
    double c = 0.0;
    for (const auto& l : levels)
        c += (transforms * fftCost (2 * (std::int64_t) l.size) + double (products) * l.partitions * l.size) / l.slices
             + levelOverhead;
    return c;
}

PartitionScheme PartitionScheme::choose (int h, std::uint64_t length, int products, int transforms)
{
    PartitionScheme best = uniform (h, length);
    double bestCost = best.cost (products, transforms);
    std::vector<int> sizes;
    // Every chain of sizes growing 2, 4, 8 or 16 times per level, up to the largest partition.
    std::function<void (int)> explore = [&] (int multiple)
    {
        for (int step = 2; step <= 16; step *= 2)
        {
            const std::int64_t next = (std::int64_t) multiple * step;
            if (next * h > maxPartitionSize)
                break;
            sizes.push_back ((int) next);
            const PartitionScheme candidate = withSizes (h, length, sizes);
            const double c = candidate.cost (products, transforms);
            if (c < bestCost)
            {
                best = candidate;
                bestCost = c;
            }
            if ((int) candidate.levels.size() == (int) sizes.size() + 1)  // not cut short by the length
                explore ((int) next);
            sizes.pop_back();
        }
    };
    if (h > 0)
        explore (1);
    return best;
}

int PartitionScheme::totalPartitions() const
{
    int n = 0;
    for (const auto& l : levels)
        n += l.partitions;
    return n;
}

int PartitionScheme::largestSize() const
{
    return levels.empty() ? 0 : levels.back().size;
}

int PartitionScheme::outputSegments() const
{
    // An output that finishes its cycle f slices early adds f segments further ahead.
    int n = 1;
    for (size_t l = 1; l < levels.size(); ++l)
    {
        const auto& v = levels[l];
        n = std::max (n, v.firstSegment + 2 * v.slices - 1 - v.transformSlices());
    }
    return n;
}

int PartitionScheme::warmingBoundaries() const
{
    if (levels.empty())
        return 1;
    int delta = std::max (outputSegments() - 1, levels[0].partitions - 1);
    for (size_t l = 1; l < levels.size(); ++l)
    {
        const auto& v = levels[l];
        delta = std::max (delta, (v.partitions - 2) * v.slices + v.start / halfSize + 1);
    }
    return delta + 1;
}

juce::String PartitionScheme::describe() const
{
    juce::StringArray parts;
    for (const auto& l : levels)
        parts.add (juce::String (l.partitions) + " x " + juce::String (l.size));
    return parts.joinIntoString (", ");
}

bool PartitionScheme::operator== (const PartitionScheme& o) const
{
    if (halfSize != o.halfSize || levels.size() != o.levels.size())
        return false;
    for (size_t l = 0; l < levels.size(); ++l)
        if (levels[l].size != o.levels[l].size || levels[l].start != o.levels[l].start
            || levels[l].partitions != o.levels[l].partitions)
            return false;
    return true;
}
} // namespace PM
