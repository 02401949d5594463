#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include <juce_core/juce_core.h>

namespace orvik
{

// The wet-level trace the reverbs' "display" commands answer: the audio
// thread pushes one peak per entry; the message thread reads the newest
// 1280 entries as 128 values, each the largest of ten, oldest first.
// Entries are atomics and the write count is released after each entry, so
// a reading takes no lock and at worst straddles one write.
class PeakTraceRing
{
public:
    static constexpr int ringSize = 2048;
    static constexpr int values = 128;
    static constexpr int entriesPerValue = 10;
    static constexpr int entriesPerDisplay = values * entriesPerValue; // 1280

    // Message side, with the audio thread held out.
    void clear() noexcept
    {
        for (auto& entry : ring)
            entry.store (0.0f, std::memory_order_relaxed);
        writes.store (0, std::memory_order_release);
    }

    // Audio thread.
    void push (float peak) noexcept
    {
        const auto w = writes.load (std::memory_order_relaxed);
        ring[w & (ringSize - 1)].store (peak, std::memory_order_relaxed);
        writes.store (w + 1, std::memory_order_release);
    }

    // Message thread: entries not written since the last clear read as 0.
    juce::Array<juce::var> read() const
    {
        // The count wraps at 2^32, a multiple of the ring.
        const std::uint32_t first = writes.load (std::memory_order_acquire) - (std::uint32_t) entriesPerDisplay;
        juce::Array<juce::var> trace;
        trace.ensureStorageAllocated (values);
        for (int j = 0; j < values; ++j)
        {
            float largest = 0.0f;
            for (int k = 0; k < entriesPerValue; ++k)
            {
                const auto index = (first + (std::uint32_t) (j * entriesPerValue + k)) & (std::uint32_t) (ringSize - 1);
                const float entry = ring[index].load (std::memory_order_relaxed);
                largest = entry > largest ? entry : largest;
            }
            trace.add (largest);
        }
        return trace;
    }

private:
    std::array<std::atomic<float>, ringSize> ring {};
    std::atomic<std::uint32_t> writes { 0 };
};

} // namespace orvik
