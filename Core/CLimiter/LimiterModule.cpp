/*
 * Makes the limiter available through the module table: its row joins the descriptor builder, the
 * factory and the meter flags, and the factory wraps the engine in an adapter given the converter
 * and the row's display name.
 */
#include "Core/CLimiter/LimiterEngine.h"
#include "Core/CLimiter/LimiterParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::limiter
{

// Declared ahead because the factory reads the row defined below it; without extern a
// namespace-scope const would have internal linkage.
extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createLimiterAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertLimiterParameters, expectedCount,
                                                             moduleRow.entry.displayName);
}

// "c-limiter", the true-peak limiter.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-limiter", "C-Ceilo", true, "original-true-peak-limiter",
               "clean mastering limiter with 8-point reconstructed true-peak detection and fixed latency", 1 },
    .core = true,
    .buildDescriptors = &buildLimiterParameterDescriptors,
    .createEngine = &createLimiterAdapter,
    .meters = registry::meters::truePeak | registry::meters::loudness,
};

} // namespace orvik::limiter
