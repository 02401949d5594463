#pragma once

#include <cstdint>

namespace orvik::e4000
{

// The channel strip's controls as real values, in parameter order, then the
// module bypass.
struct Settings
{
    float inputDb = 0.0f;           // -20..20
    std::int32_t revision = 0;      // 0 "BROWN", 1 "BLACK"
    bool filterIn = true;           // high-pass and low-pass in use
    float highPassHz = 16.0f;       // 16..350; below 17.5 the high-pass is flat
    float lowPassHz = 22000.0f;     // 3000..22000; above 21000 the low-pass is flat
    bool eqIn = true;               // equaliser in use
    float hfGainDb = 0.0f;          // -15..15
    float hfFrequencyHz = 8000.0f;  // 1500..16000
    bool hfBell = false;            // bell instead of shelf
    float hmfGainDb = 0.0f;         // -15..15
    float hmfFrequencyHz = 3000.0f; // 600..7000
    float hmfQ = 1.5f;              // 0.5..3
    float lmfGainDb = 0.0f;         // -15..15
    float lmfFrequencyHz = 1000.0f; // 200..2500
    float lmfQ = 1.5f;              // 0.5..3
    float lfGainDb = 0.0f;          // -15..15
    float lfFrequencyHz = 200.0f;   // 30..450
    bool lfBell = false;            // bell instead of shelf
    bool compEnable = false;
    float compThresholdDb = 0.0f;   // -20..10
    float compRatio = 4.0f;         // 1..40
    float compReleaseS = 0.4f;      // 0.1..4
    bool fastAttack = false;
    bool gateEnable = false;
    float gateThresholdDb = -30.0f; // -30..10
    float gateRangeDb = 40.0f;      // 0..40
    float gateReleaseS = 0.4f;      // 0.1..4
    std::int32_t gateMode = 0;      // 0 "EXPAND", 1 "GATE 1", 2 "GATE 2"
    std::int32_t routing = 0;       // the section order, as the choice list
    bool sidechainFilters = false;  // the filters move to the detector
    float outputDb = 0.0f;          // -20..20
    bool bypass = false;

    // Every field equal, floats compared exactly.
    bool operator== (const Settings&) const = default;
};

// Gate modes and section orders, as their choice indices.
enum GateMode
{
    expand = 0,
    gate1 = 1,
    gate2 = 2
};

enum Routing
{
    dynFiltersEq = 0, // "DYN > FILTERS > EQ"
    filtersDynEq = 1, // "FILTERS > DYN > EQ"
    eqDynFilters = 2, // "EQ > DYN > FILTERS"
    filtersEqDyn = 3  // "FILTERS > EQ > DYN"
};

} // namespace orvik::e4000
