#include "Core/CVt7/Vt7Parameters.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/CVt7/Vt7Engine.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::vt7
{

ParameterSpan buildVt7ParameterDescriptors()
{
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

Settings convertVt7Parameters (const float* values, std::size_t, bool bypass)
{
    const auto d = buildVt7ParameterDescriptors();
    const auto plain = [&] (std::size_t i) { return (float) d[i].toPlain (values[i]); };
    const auto index = [&] (std::size_t i) {
        const float x = (float) (d[i].steps - 1) * values[i];
        // NaN, and values too large to round into an int, stay out of range
        // instead of wrapping into it, so the engine refuses them.
        return std::fabs (x) < 1e9f ? (int) std::lround (x) : -1;
    };
    const auto on = [&] (std::size_t i) { return index (i) == 1; };

    Settings s;
    s.thresholdL = plain (0);
    s.attackL = plain (1);
    s.releaseL = plain (2);
    s.kneeL = plain (3);
    s.outputL = plain (4);
    s.thresholdR = plain (5);
    s.attackR = plain (6);
    s.releaseR = plain (7);
    s.kneeR = plain (8);
    s.outputR = plain (9);
    s.detectorLink = index (10);
    s.monoLink = on (11);
    s.in = on (12);
    s.inputTrim = plain (13);
    s.outputTrim = plain (14);
    s.inFilter = on (15);
    s.inHp = std::clamp (plain (16), 5.0f, 1000.0f);
    s.inLp = std::clamp (plain (17), 1000.0f, 20000.0f);
    s.outFilter = on (18);
    s.outHp = std::clamp (plain (19), 5.0f, 1000.0f);
    s.outLp = std::clamp (plain (20), 1000.0f, 20000.0f);
    s.oversampling = index (21);
    s.mix = plain (22) * 0.01f;
    s.bypass = bypass;
    return s;
}

std::unique_ptr<ModuleEngine> createVt7Adapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertVt7Parameters, expectedCount, "C-Kelvane");
}

} // namespace orvik::vt7
