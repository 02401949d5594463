/*
 * Defines the de-esser's parameter list and turns a normalised value list into Settings. The two
 * halves are tied by position alone: each index read in the conversion is the place of a record in
 * the list, so inserting or moving a record means renumbering the reads, and the schema migration,
 * which also addresses values by index.
 */
#include "Core/CDeEsser/DeEsserParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::deesser
{

ParameterSpan buildDeEsserParameterDescriptors()
{
    // Built by the first call and kept for the life of the program, so the returned span stays
    // valid. Later calls only hand it out again.
    static const auto list = [] {
        const juce::StringArray offOn { "OFF", "ON" };
        const std::vector<ParameterRecord> records = {
            { "sensitivity", "Sensitivity", "%", 0.0, 100.0, 50.0, 0, 0, {} },
            { "smoothing", "Smoothing", "ms", 0.0, 50.0, 25.0, 0, 0, {} },
            { "tonal", "Tonal", "dB", -96.0, 12.0, 0.0, 0, 0, {} },
            { "sibilance", "Sibilance", "dB", -96.0, 12.0, 0.0, 0, 0, {} },
            { "tonal-solo", "Tonal Solo", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "sibilance-solo", "Sibilance Solo", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "mix", "Mix", "%", 0.0, 100.0, 100.0, 0, 0, {} },
            { "output", "Output", "dB", -24.0, 24.0, 0.0, 0, 0, {} },
            { "band-mode", "Band Mode", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "WIDE", "SPLIT" } },
            { "frequency", "Frequency", "Hz", 2000.0, 16000.0, 6000.0, 0, 1, {} },
            { "detector-low", "Detector Low", "Hz", 500.0, 6500.0, 5600.0, 0, 1, {} },
            { "detector-high", "Detector High", "Hz", 7000.0, 20000.0, 20000.0, 0, 1, {} },
            { "detector-attack", "Detector Attack", "ms", 0.0, 50.0, 0.0, 0, 0, {} },
            { "detector-release", "Detector Release", "ms", 0.0, 500.0, 0.0, 0, 0, {} },
            { "detector-audition", "Detector Audition", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

// The count is not checked here: v must hold a value for every record, as indices 0 to 14 are
// read.
Settings convertDeEsserParameters (const float* v, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildDeEsserParameterDescriptors(), v);

    Settings s;
    s.sensitivity = read.plain (0);
    s.smoothing = read.plain (1);
    s.tonal = read.plain (2);
    s.sibilance = read.plain (3);
    s.tonalSolo = read.on (4);
    s.sibilanceSolo = read.on (5);
    s.mix = read.plain (6);
    s.output = read.plain (7);
    s.split = read.on (8);
    s.frequency = read.plain (9);
    s.detectorLow = read.plain (10);
    s.detectorHigh = read.plain (11);
    s.detectorAttack = read.plain (12);
    s.detectorRelease = read.plain (13);
    s.detectorAudition = read.on (14);
    // Bypass is not in the parameter list; it arrives separately from the caller.
    s.bypass = bypass;
    return s;
}

} // namespace orvik::deesser
