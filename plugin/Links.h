#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include <juce_core/juce_core.h>

namespace orvik
{

inline constexpr int maxLinkEntries = 64;

// One shared link value set. Writers (message side, under the registry's
// mutex) make the sequence odd, write, and make it even again; readers take
// values only between two equal even sequence readings.
struct LinkCell
{
    std::atomic<std::int32_t> users { 0 };
    std::atomic<std::int32_t> sequence { 0 };
    std::atomic<std::uint64_t> owner { 0 };
    std::array<std::atomic<float>, 3> values {};
};

// One linked module of a processor. Built on the message side while the
// audio thread is held out; the audio thread owns audioSeen.
struct LinkEntry
{
    std::int32_t moduleIndex = -1;
    std::array<std::int32_t, 3> parameterIndex { -1, -1, -1 };
    LinkCell* cell = nullptr;
    std::int32_t audioSeen = 0;
    std::int32_t messageSeen = 0;
    juce::String moduleUuid;
    std::array<juce::String, 3> parameterId;
    bool harmoniser = false;
    std::int32_t keySetIndex = -1;
};

} // namespace orvik
