/*
 * Defines the doubler's 17 parameters and turns a block of their values into a Settings. The two
 * functions are tied by position alone: a row's place in the table is the index the converter
 * reads, so inserting or moving a row means renumbering the reads after it.
 */
#include "Core/CDoubler/DoublerParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::doubler
{

ParameterSpan buildDoublerParameterDescriptors()
{
    // A function-local static: the first call builds the list under the language's initialisation
    // lock, later calls only find it ready.
    static const auto list = [] {
        const std::vector<ParameterRecord> records = {
            { "amount", "Amount", "%", 0.0, 100.0, 40.0, 0, 0, {} },
            { "detune", "Detune", "ct", 0.0, 50.0, 8.0, 0, 0, {} },
            { "delay", "Delay", "ms", 0.0, 60.0, 20.0, 0, 0, {} },
            { "width", "Width", "%", 0.0, 100.0, 100.0, 0, 0, {} },
            { "mix", "Mix", "%", 0.0, 100.0, 40.0, 0, 0, {} },
            { "mod-rate", "Mod Rate", "Hz", 0.05, 5.0, 0.5, 0, 1, {} },
            { "mod-depth", "Mod Depth", "%", 0.0, 100.0, 10.0, 0, 0, {} },
            { "low-cut", "Low Cut", "Hz", 20.0, 1000.0, 80.0, 0, 1, {} },
            { "high-cut", "High Cut", "Hz", 2000.0, 20000.0, 12000.0, 0, 1, {} },
            { "voice.1.timing", "Voice 1 Timing", "ms", 0.0, 60.0, 0.0, 0, 0, {} },
            { "voice.1.detune", "Voice 1 Detune", "ct", -50.0, 50.0, 0.0, 0, 0, {} },
            { "voice.1.gain", "Voice 1 Gain", "dB", -24.0, 6.0, 0.0, 0, 0, {} },
            { "voice.1.pan", "Voice 1 Pan", "%", -100.0, 100.0, -100.0, 0, 0, {} },
            { "voice.2.timing", "Voice 2 Timing", "ms", 0.0, 60.0, 10.0, 0, 0, {} },
            { "voice.2.detune", "Voice 2 Detune", "ct", -50.0, 50.0, 0.0, 0, 0, {} },
            { "voice.2.gain", "Voice 2 Gain", "dB", -24.0, 6.0, 0.0, 0, 0, {} },
            { "voice.2.pan", "Voice 2 Pan", "%", -100.0, 100.0, 100.0, 0, 0, {} },
        };
        return registry::buildParameterDescriptors (records);
    }();
    // The span points into the static list, which is not changed after it is built, so callers may
    // keep it.
    return { list.data(), list.size() };
}

Settings convertDoublerParameters (const float* values, std::size_t, bool bypass)
{
    // The count goes unused and the reads go up to index 16, so values must hold 17 entries.
    const registry::SettingsReader read (buildDoublerParameterDescriptors(), values);
    Settings s;
    // Percent rows become fractions: the default of 40 % arrives as 0.4, matching the default in
    // Settings.
    s.amount = read.percent (0);
    s.detune = read.plain (1);
    s.delay = read.plain (2);
    s.width = read.percent (3);
    s.mix = read.percent (4);
    s.modRate = read.plain (5);
    s.modDepth = read.percent (6);
    s.lowCut = read.plain (7);
    s.highCut = read.plain (8);
    s.voice1Timing = read.plain (9);
    s.voice1Detune = read.plain (10);
    s.voice1Gain = read.plain (11);
    // The sign survives, so -100..100 % becomes -1..1 and voice 1's default lands on -1.
    s.voice1Pan = read.percent (12);
    s.voice2Timing = read.plain (13);
    s.voice2Detune = read.plain (14);
    s.voice2Gain = read.plain (15);
    s.voice2Pan = read.percent (16);
    // Bypass has no row in the table; it comes from the caller.
    s.bypass = bypass;
    return s;
}

} // namespace orvik::doubler
