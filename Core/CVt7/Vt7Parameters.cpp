/*
 * Defines the compressor's parameter list and converts a block of host values into a Settings
 * object. The two halves are tied by position alone: the converter reads by index, and the reader
 * it uses is built on the same descriptor list. Inserting or moving a record therefore means
 * renumbering the reads, and parameterCount has to follow the length of the list.
 */
#include "Core/CVt7/Vt7Parameters.h"

#include <algorithm>
#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::vt7
{

// The returned span points into a function-local static, so it stays valid after the call and
// repeated calls share one list.
ParameterSpan buildVt7ParameterDescriptors()
{
    // The lambda runs on the first call only, and the language makes that initialisation safe when
    // several threads arrive together.
    static const auto list = [] {
        const juce::StringArray offOn { "Off", "On" };
        // clang-format off
        const std::vector<ParameterRecord> records = {
            { "threshold-l",   "Threshold L",     "%",    0.0,    100.0,   30.0,    0, 0, {} },
            { "attack-l",      "Attack L",        "%",    0.0,    100.0,   50.0,    0, 0, {} },
            { "release-l",     "Release L",       "%",    0.0,    100.0,   50.0,    0, 0, {} },
            { "knee-l",        "Harder/Softer L", "%",    0.0,    100.0,   50.0,    0, 0, {} },
            { "output-l",      "Output Gain L",   "dB",   0.0,    15.0,    0.0,     0, 0, {} },
            { "threshold-r",   "Threshold R",     "%",    0.0,    100.0,   30.0,    0, 0, {} },
            { "attack-r",      "Attack R",        "%",    0.0,    100.0,   50.0,    0, 0, {} },
            { "release-r",     "Release R",       "%",    0.0,    100.0,   50.0,    0, 0, {} },
            { "knee-r",        "Harder/Softer R", "%",    0.0,    100.0,   50.0,    0, 0, {} },
            { "output-r",      "Output Gain R",   "dB",   0.0,    15.0,    0.0,     0, 0, {} },
            { "detector-link", "Detector Link",   "enum", 0.0,    2.0,     1.0,     3, 0, { "Separate", "Link", "Link HPF" } },
            { "mono-link",     "Mono Link",       "enum", 0.0,    1.0,     0.0,     2, 0, offOn },
            { "in",            "In",              "enum", 0.0,    1.0,     1.0,     2, 0, { "OFF", "ON" } },
            { "input-trim",    "Input",           "dB",   -24.0,  12.0,    0.0,     0, 0, {} },
            { "output-trim",   "Output",          "dB",   -24.0,  12.0,    0.0,     0, 0, {} },
            { "in-filter",     "In Filter",       "enum", 0.0,    1.0,     0.0,     2, 0, offOn },
            { "in-hp",         "In HPF",          "Hz",   5.0,    1000.0,  5.0,     0, 1, {} },
            { "in-lp",         "In LPF",          "Hz",   1000.0, 20000.0, 20000.0, 0, 1, {} },
            { "out-filter",    "Out Filter",      "enum", 0.0,    1.0,     0.0,     2, 0, offOn },
            { "out-hp",        "Out HPF",         "Hz",   5.0,    1000.0,  5.0,     0, 1, {} },
            { "out-lp",        "Out LPF",         "Hz",   1000.0, 20000.0, 20000.0, 0, 1, {} },
            { "oversampling",  "Oversampling",    "enum", 0.0,    3.0,     1.0,     4, 0, { "1x", "2x", "4x", "8x" } },
            { "mix",           "Dry/Wet",         "%",    0.0,    100.0,   100.0,   0, 0, {} },
        };
        // clang-format on
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

// Reads indices 0 to 22 without looking at the count, so values must hold at least 23 entries.
Settings convertVt7Parameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildVt7ParameterDescriptors(), values);

    Settings s;
    s.thresholdL = read.plain (0);
    s.attackL = read.plain (1);
    s.releaseL = read.plain (2);
    s.kneeL = read.plain (3);
    s.outputL = read.plain (4);
    s.thresholdR = read.plain (5);
    s.attackR = read.plain (6);
    s.releaseR = read.plain (7);
    s.kneeR = read.plain (8);
    s.outputR = read.plain (9);
    // The choice index is stored as it is, so the order of the names in the record defines the
    // meaning: 2 is "Link HPF".
    s.detectorLink = read.choice (10);
    s.monoLink = read.on (11);
    s.in = read.on (12);
    s.inputTrim = read.plain (13);
    s.outputTrim = read.plain (14);
    s.inFilter = read.on (15);
    // The high-pass tops out at 1000 Hz, where the low-pass range begins, so the two corners can
    // meet but never cross.
    s.inHp = std::clamp (read.plain (16), 5.0f, 1000.0f);
    s.inLp = std::clamp (read.plain (17), 1000.0f, 20000.0f);
    s.outFilter = read.on (18);
    s.outHp = std::clamp (read.plain (19), 5.0f, 1000.0f);
    s.outLp = std::clamp (read.plain (20), 1000.0f, 20000.0f);
    s.oversampling = read.choice (21);
    // Settings keeps the mix as a share from 0 to 1, unlike the knobs above, which stay on their 0
    // to 100 scale.
    s.mix = read.percent (22);
    // Bypass has no record in the list; it comes from the caller as a separate argument.
    s.bypass = bypass;
    return s;
}

} // namespace orvik::vt7
