#pragma once

#include <array>

#include "Core/CEqp1a/Eqp1aSettings.h"
#include "engine/dsp/BiquadDesign.h"

namespace orvik::eqp1a
{

// Knob positions 0, 0.3125, ..., 10 (33 points) to internal control values
// 0..8.
using KnobMap = std::array<double, 33>;

// The six analog sections of one channel, in processing order.
inline constexpr int numSections = 6;
using NetworkSections = std::array<AnalogSection, numSections>;

// The level of a section at f Hz, in dB (s = j f).
double sectionLevel (const AnalogSection& section, double frequencyHz) noexcept;

// The runtime look-up of a knob map: linear between its 33 points, the knob
// held to 0..10 (NaN gives the map's first point).
double mapKnob (const KnobMap& map, double knob) noexcept;

// The passive inductor-capacitor network as fitted tables of analog
// sections, interpolated coefficient by coefficient (geometrically where
// both ends are positive) by internal control values 0..8, and the knob maps
// that make each control's top position reach a fixed level. Nothing in it
// depends on the sample rate, so one instance serves every engine.
class PassiveNetwork
{
public:
    // Writes the tables and fits the four knob maps from them.
    PassiveNetwork() noexcept { buildNetworkTables(); }

    void buildNetworkTables() noexcept;

    // Look-ups; boost, atten and u are internal values (0..8), bandwidth the
    // knob (0..10), frequencyIndex the "High Frequency" choice, k 0 or 1.
    AnalogSection lowBoostSection (double u) const noexcept;
    AnalogSection lowAttenSection (double boost, double atten) const noexcept;
    AnalogSection referenceHighBoostSection (double boost, double bandwidth) const noexcept;
    AnalogSection highBoostSection (int frequencyIndex, double boost, double bandwidth) const noexcept;
    AnalogSection highAttenSection (int k, double boost, double atten) const noexcept;

    // Audio thread (a settings change): the six sections of the settings'
    // network. Pure: the same settings give the same bits.
    NetworkSections networkSections (const Settings& settings) const noexcept;

    KnobMap lowBoostMap {}, lowAttenMap {}, highBoostMap {}, highAttenMap {};

private:
    void fitLowBoost() noexcept;
    void fitLowAtten() noexcept;
    void fitHighBoost() noexcept;
    void fitHighAtten() noexcept;

    AnalogSection lowBoostTable[9] {};
    AnalogSection lowAttenGrid[5][5] {};       // [boost / 2][atten / 2]
    AnalogSection highBoostReference[5][3] {}; // [boost / 2][bandwidth / 5], the "8 KCS" centre
    AnalogSection highAttenGrids[2][3][3] {};  // [k][boost / 4][atten / 4]
    AnalogSection fullBoost[numHighFrequencies][2] {}; // [centre][bandwidth 0, 10]; the reference row unused
    AnalogSection outputSection {};

    // Per "Low Frequency" choice: the low boost's scale d, and the low
    // attenuation's scales e (no boost) and z (full boost).
    struct LowFrequencyRow
    {
        double d, e, z;
    };
    LowFrequencyRow lowFrequencyRows[numLowFrequencies] {};
    double attenFrequencyScales[numAttenFrequencies] {};
};

// The network every engine reads, built on first use (thread-safe) and kept
// for the life of the process.
const PassiveNetwork& passiveNetwork();

} // namespace orvik::eqp1a
