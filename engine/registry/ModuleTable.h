#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <juce_core/juce_core.h>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterDescriptor.h"
#include "engine/registry/TimingClamp.h"

namespace orvik
{
class ModuleEngine;
}

namespace orvik::registry
{

// The meter floats beyond the peaks and the gain reduction that the rack
// keeps for a type (MeterSnapshot), and its loudness meter.
namespace meters
{
inline constexpr unsigned truePeak = 1u << 0;          // float 8, maximum
inline constexpr unsigned loudness = 1u << 1;          // the rack's loudness meter on the module's output
inline constexpr unsigned tapeRecord = 1u << 2;        // floats 9 (maximum) and 10 (latest)
inline constexpr unsigned sibilance = 1u << 3;         // float 7, maximum while not bypassed
inline constexpr unsigned compressorAndGate = 1u << 4; // floats 5 and 6, maxima while not bypassed
inline constexpr unsigned punchAndLevel = 1u << 5;     // floats 11 and 12, maxima while not bypassed
} // namespace meters

// How a type takes part in the processor's parameter links.
struct LinkRole
{
    enum Kind
    {
        none,
        group, // console group links: the group number is lroundf (4 x "group")
        key    // key links between pitch-correction and harmoniser modules
    };
    Kind kind = none;
    // The switch parameter: the module links while its value is >= 0.5.
    const char* condition = nullptr;
    // The three linked parameters, in link order.
    const char* ids[3] {};
    // Key values in the harmoniser's form (three scales, a linked note set),
    // which the links convert to and from the pitch-correction form.
    bool harmoniserForm = false;
};

// The declaration of one module type: every fact the framework and the
// plug-in layer read of it. Each type's own folder under Core/ defines its
// row; a hook left null means the type does not have that part (yet).
struct ModuleRow
{
    ModuleCatalogueEntry entry;
    bool core = false; // its engine is a CoreAdapter around a plain DSP engine

    ParameterSpan (*buildDescriptors)() = nullptr;

    // A new engine in its default, unprepared state. expectedCount is the
    // descriptor count; moduleElement is the preserved "Module" element
    // (may be null; read only by types that keep a resource in it).
    std::unique_ptr<ModuleEngine> (*createEngine) (std::size_t expectedCount, const juce::XmlElement* moduleElement) = nullptr;

    // The engine follows an external key (ModuleEngine::hasKeyDetector).
    bool keyDetector = false;

    // The parameters whose change can move the latency, by id.
    std::span<const std::string_view> latencyParameters {};
    // Types whose latency follows a derived processing plan rather than
    // single values compare two whole lists here instead.
    bool (*sameLatencyPlan) (const float* oldValues, std::size_t oldCount, const float* newValues, std::size_t newCount) = nullptr;

    // Rewrites, in place, a list stored under any schema from 1 up to (not
    // including) the catalogue's current one.
    juce::Result (*migrateSchema) (int fromSchema, std::vector<float>& values, const juce::XmlElement* moduleElement) = nullptr;

    // A check of the whole list beyond range and grid. channelMode 1 is
    // mono, 2 stereo.
    bool (*checkValues) (const float* values, std::size_t count, int channelMode) = nullptr;

    // Tempo-synced times the module clamps at this tempo.
    TimingReport (*timingReport) (const float* values, std::size_t count, double bpm) = nullptr;

    unsigned meters = 0; // meters:: flags

    // The preserved "Module" element a new module of the type starts with.
    std::unique_ptr<juce::XmlElement> (*makeDefaultModuleElement)() = nullptr;

    // Plug-in layer.
    // Switches off, in values, what cannot play on a mono bus; with old
    // values given, only what was already on in the same place there.
    // Returns how many parts it switched off.
    int (*switchOffForMono) (std::vector<float>& values, const std::vector<float>* oldValues) = nullptr;
    // Parameters in the list that host automation slots never drive.
    std::span<const std::string_view> unboundParameters {};
    LinkRole link {};
    // Its single-module build re-installs the module for an automated
    // latency change instead of refusing it.
    bool reinstallsForLatency = false;
    // The quality its single-module build plays a document without one at;
    // empty: the rack's own default.
    std::string_view buildQuality {};
};

// Every built-in type, in catalogue order. The table lives with the modules
// (Core/ModuleTable.cpp); the framework reaches it only through here.
// Constant data: lock-free from any thread.
std::span<const ModuleRow* const> moduleRows() noexcept;

// The row of a type (a test binary's own row first), or null. Lock-free.
const ModuleRow* findModuleRow (std::string_view typeId) noexcept;

// The built-in row of a type, whatever a test binary puts in its place.
const ModuleRow* findBuiltInModuleRow (std::string_view typeId) noexcept;

// True for exactly the built-in core types.
bool isCoreModule (std::string_view typeId) noexcept;

namespace detail
{
// Test binaries link their own definition to add fake types (or stand-ins
// for real ones); everything else gets the one that answers null.
const ModuleRow* findTestModuleRow (std::string_view typeId) noexcept;
} // namespace detail

} // namespace orvik::registry
