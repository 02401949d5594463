/*
 * Defines the eleven parameters and converts a set of normalised values into Settings. The list is
 * built once and shared by the reader here, the engine's settings gate and the module row.
 * Position in the list is the contract between the two functions: the conversion picks values by
 * index, not by name.
 */
#include "Core/CVorrin/VorrinParameters.h"

#include <vector>

#include "Core/CVorrin/VorrinPresets.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::vorrin
{

ParameterSpan buildVorrinParameterDescriptors()
{
    static const auto list = [] {
        juce::StringArray presetLabels;
        // Labels come from the preset table, so their order is that of the preset index.
        for (const auto& preset : vorrinPresets)
            presetLabels.add (preset.label);
        // Inserting or moving a record shifts the indices used in convertVorrinParameters. The
        // preset's maximum of 35 must stay one below the number of presets.
        const std::vector<ParameterRecord> records = {
            { "c-xs", "C'XS", "%", 0.0, 100.0, 50.0, 0, 0, {} },
            { "mix", "Mix", "%", 0.0, 100.0, 35.0, 0, 0, {} },
            { "preset", "Preset", "enum", 0.0, 35.0, 0.0, presetCount, 0, presetLabels },
            { "timing", "Timing", "enum", 0.0, 1.0, 0.0, 2, 0, { "PRESET", "TEMPO" } },
            { "demon-mode", "Voice model", "enum", 0.0, 1.0, 0.0, 2, 0, { "Vorrin", "T-Wyvel" } },
            { "lower-pitch", "Lower pitch", "st", -12.0, 12.0, -12.0, 0, 0, {} },
            { "upper-pitch", "Upper pitch", "st", -12.0, 12.0, 12.0, 0, 0, {} },
            { "lower-level", "Lower level", "%", 0.0, 100.0, 35.0, 0, 0, {} },
            { "upper-level", "Upper level", "%", 0.0, 100.0, 50.0, 0, 0, {} },
            { "voice-width", "Voice width", "%", 0.0, 200.0, 100.0, 0, 0, {} },
            { "preserve-formants", "Formants", "enum", 0.0, 1.0, 0.0, 2, 0, { "Shift", "Preserve" } },
        };
        return registry::buildParameterDescriptors (records);
    }();
    // The span points into the static list, which lives until the program ends.
    return { list.data(), list.size() };
}

Settings convertVorrinParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildVorrinParameterDescriptors(), values);
    Settings s;
    s.preset = read.choice (2);
    s.xsAmount = read.percent (0);
    s.mix = read.percent (1);
    s.tempoSync = read.choice (3) == 1;
    s.bypass = bypass;
    s.wyvelModel = read.choice (4) == 1;
    s.preserveFormants = read.choice (10) == 1;
    s.lowerPitch = read.plain (5);
    s.upperPitch = read.plain (6);
    s.lowerLevel = read.percent (7);
    s.upperLevel = read.percent (8);
    s.voiceWidth = read.percent (9);
    return s;
}

} // namespace orvik::vorrin
