/*
 * Holds the saturation module's parameter table and turns a flat array of parameter values into a
 * Settings. The table's row order is the contract between the two functions: conversion picks each
 * value by its row number, so moving or inserting a row means renumbering the reads as well.
 */
#include "Core/CHeat/HeatParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::heat
{

ParameterSpan buildHeatParameterDescriptors()
{
    // Built on the first call and kept until the program ends, so the returned span stays valid
    // and later calls, including one per conversion, only hand out the same storage.
    static const auto list = [] {
        // clang-format off
        const std::vector<ParameterRecord> records = {
            { "style",              "Style",              "enum", 0.0,    3.0,     0.0,     4, 0, juce::StringArray { "WARM", "HOT", "CONSOLE", "IRON" } },
            { "drive",              "Drive",              "dB",   0.0,    24.0,    4.0,     0, 0, {} },
            { "tone",               "Tone",               "dB",   -6.0,   6.0,     0.0,     0, 0, {} },
            { "mix",                "Mix",                "%",    0.0,    100.0,   50.0,    0, 0, {} },
            { "output",             "Output",             "dB",   -24.0,  12.0,    0.0,     0, 0, {} },
            { "low-cut",            "Low Cut",            "Hz",   10.0,   500.0,   30.0,    0, 1, {} },
            { "high-cut",           "High Cut",           "Hz",   2000.0, 22000.0, 18000.0, 0, 1, {} },
            { "asymmetry",          "Asymmetry",          "%",    0.0,    100.0,   0.0,     0, 0, {} },
            { "bias",               "Bias",               "%",    0.0,    100.0,   0.0,     0, 0, {} },
            { "level-compensation", "Level Compensation", "enum", 0.0,    1.0,     1.0,     2, 0, juce::StringArray { "OFF", "ON" } },
        };
        // clang-format on
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

// values must follow the table's row order, one entry per row.
Settings convertHeatParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildHeatParameterDescriptors(), values);

    Settings s;
    // Row 0 is the four-way style choice; its order, WARM to IRON, fixes what each index 0 to 3
    // means.
    s.style = read.choice (0);
    s.drive = read.plain (1);
    s.tone = read.plain (2);
    s.mix = read.percent (3);
    s.output = read.plain (4);
    s.lowCut = read.plain (5);
    s.highCut = read.plain (6);
    s.asymmetry = read.percent (7);
    s.bias = read.percent (8);
    s.levelCompensation = read.on (9);
    // Bypass has no table row; it arrives as its own argument.
    s.bypass = bypass;
    return s;
}

} // namespace orvik::heat
