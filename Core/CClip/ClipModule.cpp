/*
 * Publishes the clipper as a constant table row whose function pointers give its parameter list
 * and a new adapter.
 */
#include "Core/CClip/ClipEngineAdapter.h"
#include "Core/CClip/ClipParameters.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::clip
{

// Both arguments go unused: the adapter checks counts against its own valueCount of 4.
std::unique_ptr<ModuleEngine> createClipAdapter (std::size_t, const juce::XmlElement*)
{
    return std::make_unique<ClipEngineAdapter>();
}

// "c-clip", the static clipper, with its own adapter.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-clip", "C-Shearn", true, "original-static-clip",
               "static transfer curve behind a fixed internal 4x FIR oversampler; no true-peak claim", 1 },
    .core = false,
    .buildDescriptors = &buildClipParameterDescriptors,
    .createEngine = &createClipAdapter,
};

} // namespace orvik::clip
