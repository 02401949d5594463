#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <juce_core/juce_core.h>

#include "engine/registry/TimingClamp.h"

namespace orvik::registry
{

// Lists longer than this are refused outright.
inline constexpr std::size_t maxParameterCount = 640;

// Full check of a stored value list with a user-facing message. channelMode
// 1 means the values will run on a mono rack; anything else is stereo.
juce::Result validateParameterValues (std::string_view typeId, const float* values, std::size_t count, int channelMode);

// The same test without a message. Audio-thread safe once the type's
// descriptor list exists: reads only, allocates nothing.
bool areParameterValuesValid (std::string_view typeId, const float* values, std::size_t count, int channelMode) noexcept;

// Rewrites a list stored under an older schema into the current one, in
// place. On failure the list may be partly rewritten and must be discarded.
juce::Result migrateParameterSchema (std::string_view typeId, int fromSchema, std::vector<float>& values,
                                     const juce::XmlElement* moduleElement);

// True when changing from the old to the new list cannot change the
// module's latency. A list too short for its type's rule answers false.
bool keepsLatency (std::string_view typeId, const float* oldValues, std::size_t oldCount, const float* newValues,
                   std::size_t newCount);

bool hasParameterDependentLatency (std::string_view typeId) noexcept;

// The types whose detector can follow an external key.
bool hasKeyDetector (std::string_view typeId) noexcept;

TimingReport getTimingReport (std::string_view typeId, const float* values, std::size_t count, double bpm);

} // namespace orvik::registry
