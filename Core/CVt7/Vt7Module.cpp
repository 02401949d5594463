/*
 * Describes the compressor to the rack as one constant row, which carries the descriptor builder
 * and the engine factory. The factory in turn reads its display name from that row.
 */
#include "Core/CVt7/Vt7Engine.h"
#include "Core/CVt7/Vt7Parameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::vt7
{

// Without extern, a const at namespace scope would have internal linkage and other source files
// could not refer to it.
extern const registry::ModuleRow moduleRow;

namespace
{

// This is the id of parameter 21 in the descriptor list and has to stay spelled the same.
constexpr std::string_view latencyParameters[] = { "oversampling" };

} // namespace

std::unique_ptr<ModuleEngine> createVt7Adapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertVt7Parameters, expectedCount,
                                                             moduleRow.entry.displayName);
}

// "c-vt-7", the valve compressor.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-vt-7", "C-Kelvane", true, "reference-fitted-tube-compressor",
               "stereo valve compressor with a feedback shunt element", 1 },
    .core = true,
    .buildDescriptors = &buildVt7ParameterDescriptors,
    .createEngine = &createVt7Adapter,
    .latencyParameters = latencyParameters,
    .reinstallsForLatency = true,
    // Its own oversampling makes the rack's 2x the exception.
    .buildQuality = "1x",
};

} // namespace orvik::vt7
