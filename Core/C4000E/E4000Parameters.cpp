/*
 * Declares the channel strip's 31 parameters and turns a flat array of their values into the
 * Settings the engine runs on. Both functions share one list: the converter reads by position in
 * it, while the engine's settings gate takes its ranges from it by identifier. Inserting or moving
 * a record therefore shifts what the converter reads, so its indices have to move with the list.
 */
#include "Core/C4000E/E4000Parameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::e4000
{

ParameterSpan buildE4000ParameterDescriptors()
{
    // Built on the first call and kept for later ones. That first call allocates, so it belongs on
    // the message side.
    static const auto list = [] {
        const juce::StringArray offOn { "OFF", "ON" };
        const std::vector<ParameterRecord> records = {
            { "input", "Input", "dB", -20.0, 20.0, 0.0, 0, 0, {} },
            { "revision", "Revision", "enum", 0.0, 1.0, 0.0, 2, 0, { "BROWN", "BLACK" } },
            { "filter-in", "Filter In", "enum", 0.0, 1.0, 1.0, 2, 0, offOn },
            { "high-pass", "High Pass", "Hz", 16.0, 350.0, 16.0, 0, 1, {} },
            { "low-pass", "Low Pass", "Hz", 3000.0, 22000.0, 22000.0, 0, 1, {} },
            { "eq-in", "EQ In", "enum", 0.0, 1.0, 1.0, 2, 0, offOn },
            { "hf-gain", "HF Gain", "dB", -15.0, 15.0, 0.0, 0, 0, {} },
            { "hf-frequency", "HF Frequency", "Hz", 1500.0, 16000.0, 8000.0, 0, 1, {} },
            { "hf-bell", "HF Bell", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "hmf-gain", "HMF Gain", "dB", -15.0, 15.0, 0.0, 0, 0, {} },
            { "hmf-frequency", "HMF Frequency", "Hz", 600.0, 7000.0, 3000.0, 0, 1, {} },
            { "hmf-q", "HMF Q", "", 0.5, 3.0, 1.5, 0, 1, {} },
            { "lmf-gain", "LMF Gain", "dB", -15.0, 15.0, 0.0, 0, 0, {} },
            { "lmf-frequency", "LMF Frequency", "Hz", 200.0, 2500.0, 1000.0, 0, 1, {} },
            { "lmf-q", "LMF Q", "", 0.5, 3.0, 1.5, 0, 1, {} },
            { "lf-gain", "LF Gain", "dB", -15.0, 15.0, 0.0, 0, 0, {} },
            { "lf-frequency", "LF Frequency", "Hz", 30.0, 450.0, 200.0, 0, 1, {} },
            { "lf-bell", "LF Bell", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "comp-enable", "Comp Enable", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "comp-threshold", "Comp Threshold", "dB", -20.0, 10.0, 0.0, 0, 0, {} },
            { "comp-ratio", "Comp Ratio", "", 1.0, 40.0, 4.0, 0, 1, {} },
            { "comp-release", "Comp Release", "s", 0.1, 4.0, 0.4, 0, 1, {} },
            { "fast-attack", "Fast Attack", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "gate-enable", "Gate Enable", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "gate-threshold", "Gate Threshold", "dB", -30.0, 10.0, -30.0, 0, 0, {} },
            { "gate-range", "Gate Range", "dB", 0.0, 40.0, 40.0, 0, 0, {} },
            { "gate-release", "Gate Release", "s", 0.1, 4.0, 0.4, 0, 1, {} },
            { "gate-mode", "Gate Mode", "enum", 0.0, 2.0, 0.0, 3, 0, { "EXPAND", "GATE 1", "GATE 2" } },
            { "routing", "Routing", "enum", 0.0, 3.0, 0.0, 4, 0,
              { "DYN > FILTERS > EQ", "FILTERS > DYN > EQ", "EQ > DYN > FILTERS", "FILTERS > EQ > DYN" } },
            { "sidechain-filters", "Sidechain Filters", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "output", "Output", "dB", -20.0, 20.0, 0.0, 0, 0, {} },
        };
        return registry::buildParameterDescriptors (records);
    }();
    // The span owns nothing; it stays valid after the return because the list is static.
    return { list.data(), list.size() };
}

// The length argument is not used: values needs 31 entries in list order, since indices 0 to 30
// are read below.
Settings convertE4000Parameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildE4000ParameterDescriptors(), values);
    Settings s;
    s.inputDb = read.plain (0);
    s.revision = read.choice (1);
    s.filterIn = read.on (2);
    s.highPassHz = read.plain (3);
    s.lowPassHz = read.plain (4);
    s.eqIn = read.on (5);
    s.hfGainDb = read.plain (6);
    s.hfFrequencyHz = read.plain (7);
    s.hfBell = read.on (8);
    s.hmfGainDb = read.plain (9);
    s.hmfFrequencyHz = read.plain (10);
    s.hmfQ = read.plain (11);
    s.lmfGainDb = read.plain (12);
    s.lmfFrequencyHz = read.plain (13);
    s.lmfQ = read.plain (14);
    s.lfGainDb = read.plain (15);
    s.lfFrequencyHz = read.plain (16);
    s.lfBell = read.on (17);
    s.compEnable = read.on (18);
    s.compThresholdDb = read.plain (19);
    s.compRatio = read.plain (20);
    s.compReleaseS = read.plain (21);
    s.fastAttack = read.on (22);
    s.gateEnable = read.on (23);
    // The engine offsets this before comparing: at the default of -30 dB, expansion starts below
    // -51.59 dB and the two gate modes close below -46.5 dB.
    s.gateThresholdDb = read.plain (24);
    s.gateRangeDb = read.plain (25);
    s.gateReleaseS = read.plain (26);
    s.gateMode = read.choice (27);
    // The engine compares this index with its routing constants, so the order of the labels in the
    // list has to match their values.
    s.routing = read.choice (28);
    // Moves both filters from the audio path to the detector, and only has an effect while
    // filterIn is on.
    s.sidechainFilters = read.on (29);
    s.outputDb = read.plain (30);
    // Bypass has no record in the list; it arrives separately and sets the target of the engine's
    // fade to the dry signal.
    s.bypass = bypass;
    return s;
}

} // namespace orvik::e4000
