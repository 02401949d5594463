/*
 * Describes the eight controls in one ordered list and turns an array of normalised values into
 * engine settings. The two functions are joined by position alone: the reader is built on that
 * list, and each index in the converter is a row number counted from 0. Moving, adding or removing
 * a row means renumbering the converter with it.
 */
#include "Core/CCe1/Ce1Parameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::ce1
{

ParameterSpan buildCe1ParameterDescriptors()
{
    // Static because the returned span points into this list, which has to outlive the call.
    static const auto list = [] {
        const std::vector<ParameterRecord> records = {
            { "mode", "Mode", "enum", 0.0, 1.0, 0.0, 2, 0, { "CHORUS", "VIBRATO" } },
            { "chorus-intensity", "Chorus Intensity", "%", 0.0, 100.0, 40.0, 0, 0, {} },
            { "vibrato-rate", "Vibrato Rate", "%", 0.0, 100.0, 35.0, 0, 0, {} },
            { "vibrato-depth", "Vibrato Depth", "%", 0.0, 100.0, 30.0, 0, 0, {} },
            { "stereo-routing", "Stereo Routing", "enum", 0.0, 1.0, 0.0, 2, 0, { "DRY/WET", "MIX" } },
            { "mix", "Mix", "%", 0.0, 100.0, 50.0, 0, 0, {} },
            { "input-level", "Input Level", "enum", 0.0, 1.0, 0.0, 2, 0, { "LOW", "HIGH" } },
            { "dry-wet-blend", "Dry/Wet Blend", "%", 0.0, 100.0, 100.0, 0, 0, {} },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

Settings convertCe1Parameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildCe1ParameterDescriptors(), values);
    Settings s;
    s.vibrato = read.choice (0) == 1;
    s.chorusIntensity = read.percent (1);
    s.vibratoRate = read.percent (2);
    s.vibratoDepth = read.percent (3);
    s.dryWetRouting = read.choice (4) == 0;
    s.mix = read.percent (5);
    // Rows 6 and 7 fill these two fields in the opposite order to their declaration in Settings.
    s.highInputLevel = read.choice (6) == 1;
    s.dryWetBlend = read.percent (7);
    s.bypass = bypass;
    return s;
}

} // namespace orvik::ce1
