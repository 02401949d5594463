#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <juce_core/juce_core.h>

#include "engine/registry/ParameterDescriptor.h"
#include "engine/registry/TimingClamp.h"

namespace orvik
{
class ModuleEngine;
}

namespace orvik::registry
{

// What the framework reaches of one module type. Every hook is null until
// the type's module exists; a type without a descriptor builder has no
// parameters, and one without a factory has no engine.
struct ModuleRow
{
    std::string_view typeId;
    bool core; // its engine is a CoreAdapter around a plain DSP engine

    ParameterSpan (*buildDescriptors)();

    // A new engine in its default, unprepared state. expectedCount is the
    // descriptor count; moduleElement is the preserved "Module" element
    // (may be null; only the convolution module reads it).
    std::unique_ptr<ModuleEngine> (*createEngine) (std::size_t expectedCount, const juce::XmlElement* moduleElement);

    // A check of the whole list beyond range and grid, for the types that
    // have one. channelMode 1 is mono, anything else stereo.
    bool (*checkValues) (const float* values, std::size_t count, int channelMode);

    // Types whose latency follows a derived processing plan rather than one
    // value compare their two lists here.
    bool (*sameLatencyPlan) (const float* oldValues, std::size_t oldCount, const float* newValues, std::size_t newCount);

    // Tempo-synced times the module clamps at this tempo.
    TimingReport (*timingReport) (const float* values, std::size_t count, double bpm);
};

// The row of a type, or null. Lock-free after static initialisation.
const ModuleRow* findModuleRow (std::string_view typeId) noexcept;

// True for exactly the 27 core types.
bool isCoreModule (std::string_view typeId) noexcept;

namespace detail
{
// Test binaries link their own definition to add fake types (or stand-ins
// for real ones); everything else gets the one that answers null.
const ModuleRow* findTestModuleRow (std::string_view typeId) noexcept;
} // namespace detail

} // namespace orvik::registry
