#include "Core/CVoices/VoicesEngine.h"
#include "Core/CVoices/VoicesParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::voices
{

extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createVoicesAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertVoicesParameters, expectedCount,
                                                            moduleRow.entry.displayName);
}

// "c-voices", the ensemble. Its latency is the voice's look-ahead, which
// only the host's low-latency switch moves, never a parameter.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-voices", "C-Multa", true, "original-psola-ensemble",
               "layered ensemble with per-voice pitch and formant on the shared PSOLA voices", 1 },
    .core = true,
    .buildDescriptors = &buildVoicesParameterDescriptors,
    .createEngine = &createVoicesAdapter,
};

} // namespace orvik::voices
