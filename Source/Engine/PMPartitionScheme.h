#pragma once

// How a filter cuts its impulse responses into partitions: a pure function of N/2, the response
// length and the matrix shape. Message thread (chosen when a matrix is transformed).

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace PM
{
/** One size of partition in a filter's partitioning. Level 0 holds partitions of N/2 and is
    computed at every partition boundary; a later level of size M is computed over M / (N/2)
    boundaries (its slices) and its results land in the output ring ahead of when they are
    heard, which is why it may only start far enough into the response. */
struct PartitionLevel
{
    int size = 0;        // M: samples per partition, a multiple of N/2
    int start = 0;       // first response sample the level covers
    int partitions = 0;  // P
    int slices = 1;      // M / (N/2): boundaries one cycle of the level is spread over
    /** Output-ring segment, counted from the current one at the boundary of the cycle's last
        slice, where the cycle's M output samples begin. */
    int firstSegment = 0;

    /** Slices over which the input windows of a cycle are transformed (the first half). */
    int transformSlices() const noexcept { return slices > 2 ? slices / 2 : 1; }
    /** The slice in which output o completes its sum, transforms it back and adds it to the
        output ring: spread over the slices after the input transforms, so that the inverse
        transforms of many outputs do not all fall on one boundary. */
    int finishingSlice (int o) const noexcept { return transformSlices() + o % (slices - transformSlices()); }
};

/** How a filter cuts its impulse responses: uniform partitions of N/2 for the first samples
    (they set the latency of N/2), then growing partitions for the rest of a long response, so
    that the products per sample grow with the logarithm of the length rather than linearly.
    The partitioning is a pure function of N/2, the response length and the matrix shape. */
class PartitionScheme
{
public:
    static constexpr int maxPartitionSize = 32768;

    int halfSize = 0;
    std::vector<PartitionLevel> levels;

    /** Partitions of N/2 only: ceil(length / (N/2)) of them (at least one). */
    static PartitionScheme uniform (int halfSize, std::uint64_t length);
    /** Partitions of growing sizes given as multiples of N/2 ({} = uniform), each level
        starting as early as its deadline allows. */
    static PartitionScheme withSizes (int halfSize, std::uint64_t length, const std::vector<int>& sizes);
    /** The partitioning with the least estimated work per sample for a matrix of products
        products (inputs x outputs, or outputs in One-to-One) and channels forward plus inverse
        transforms per boundary. */
    static PartitionScheme choose (int halfSize, std::uint64_t length, int products, int transforms);

    /** Estimated work per partition boundary, in complex multiply-adds. */
    double cost (int products, int transforms) const;
    int totalPartitions() const;
    int largestSize() const;
    /** Segments of N/2 the output ring needs: the current one and the farthest future any level
        adds into. */
    int outputSegments() const;
    /** Boundaries a filter must run before everything it plays was computed from its own
        matrix and input (nothing left from earlier). */
    int warmingBoundaries() const;
    juce::String describe() const;
    bool operator== (const PartitionScheme& other) const;
    bool operator!= (const PartitionScheme& other) const { return ! (*this == other); }
};
} // namespace PM
