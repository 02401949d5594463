/*
 * Holds the reverb's control list, the conversion from normalised values to settings, and the
 * check that settings must pass before the engine applies them. The converter finds its values by
 * list position, whereas the check finds its ranges by key. A change to the list therefore has to
 * keep both in step.
 */
#include "Core/C224/Reverb224Parameters.h"

#include <vector>

#include "Core/C224/Reverb224Program.h"
#include "Core/SyncDivisions.h"
#include "engine/SettingsGate.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::reverb224
{

ParameterSpan buildReverb224ParameterDescriptors()
{
    // Built on the first call and kept; the returned span points into it.
    static const auto list = [] {
        juce::StringArray programs;
        // The labels come from the program table in its order, so a choice index is also the table
        // index. The record below expects exactly nine of them, 0 to 8.
        for (const auto& program : reverb224Programs)
            programs.add (program.name);
        // clang-format off
        const std::vector<ParameterRecord> records = {
            { "program",       "Program",      "enum",     0.0,    8.0,     5.0,     9,  0, programs },
            { "decay",         "Decay",        "s",        0.3,    70.0,    2.2,     0,  1, {} },
            { "pre-delay",     "Pre-Delay",    "ms",       0.0,    300.0,   0.0,     0,  0, {} },
            { "bass",          "Bass",         "s",        0.3,    70.0,    3.0,     0,  1, {} },
            { "treble-decay",  "Treble Decay", "Hz",       100.0,  10900.0, 6600.0,  0,  1, {} },
            { "mix",           "Mix",          "%",        0.0,    100.0,   25.0,    0,  0, {} },
            { "crossover",     "Crossover",    "Hz",       100.0,  10900.0, 540.0,   0,  1, {} },
            { "diffusion",     "Diffusion",    "position", 1.0,    63.0,    28.0,    0,  0, {} },
            { "size",          "Size",         "position", 0.0,    71.0,    23.0,    0,  0, {} },
            { "modulation",    "Modulation",   "%",        0.0,    100.0,   10.0,    0,  0, {} },
            { "sync",          "Sync",         "enum",     0.0,    1.0,     0.0,     2,  0, juce::StringArray { "OFF", "ON" } },
            { "sync-division", "Beat",         "enum",     0.0,    17.0,    10.0,    18, 0, syncDivisionChoices() },
            { "sync-target",   "Sync Target",  "enum",     0.0,    1.0,     0.0,     2,  0, juce::StringArray { "Predelay", "Decay" } },
            { "wet-low-cut",   "Wet Low Cut",  "Hz",       20.0,   2000.0,  20.0,    0,  1, {} },
            { "wet-high-cut",  "Wet High Cut", "Hz",       1000.0, 20000.0, 20000.0, 0,  1, {} },
        };
        // clang-format on
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

namespace
{

// The controls' lowest decay time, as the converter rounds it.
constexpr float lowestControlSeconds = 0.3f;

// Lifts the bottom of the control's range to the least decay the engine takes, so that turning the
// knob fully down is not refused. 0.3 becomes the minimum and 2.2 stays as it is. A value under
// 0.3 is outside the control's range and passes unchanged, for validateSettings to refuse.
float raisedDecay (float seconds) noexcept
{
    return seconds >= lowestControlSeconds && seconds < minimumDecaySeconds ? minimumDecaySeconds : seconds;
}

} // namespace

// Does not check the count, so all 15 values must be there.
Settings convertReverb224Parameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildReverb224ParameterDescriptors(), values);

    Settings s;
    s.program = read.choice (0);
    // Both decay times need the lift, as validateSettings holds each of them to the engine's
    // minimum.
    s.decay = raisedDecay (read.plain (1));
    s.bass = raisedDecay (read.plain (3));
    s.crossover = read.plain (6);
    s.trebleDecay = read.plain (4);
    s.size = read.plain (8);
    s.preDelay = read.plain (2);
    s.diffusion = read.plain (7);
    s.modulation = read.percent (9);
    s.mix = read.percent (5);
    s.wetLowCut = read.plain (13);
    s.wetHighCut = read.plain (14);
    const bool sync = read.on (10);
    const bool toDecay = read.choice (12) == 1;
    // At most one of the two flags is set: with sync on, the target decides which, and with sync
    // off both are false.
    s.syncPreDelay = sync && ! toDecay;
    s.syncDecay = sync && toDecay;
    // The list has a single division, so both fields receive it, and the flags above decide which
    // one counts.
    s.preDelayDivision = read.choice (11);
    s.decayDivision = read.choice (11);
    s.bypass = bypass;
    return s;
}

namespace
{
using Gate = SettingsGate<Settings>;

// The ranges from the list, read when the library loads, so that the first
// check on the audio thread finds them built.
const Gate gate (buildReverb224ParameterDescriptors(),
                 { Gate::choice ("program", &Settings::program), Gate::plain ("decay", &Settings::decay),
                   Gate::plain ("bass", &Settings::bass), Gate::plain ("crossover", &Settings::crossover),
                   Gate::plain ("treble-decay", &Settings::trebleDecay), Gate::plain ("size", &Settings::size),
                   Gate::plain ("pre-delay", &Settings::preDelay), Gate::plain ("diffusion", &Settings::diffusion),
                   Gate::percent ("modulation", &Settings::modulation), Gate::percent ("mix", &Settings::mix),
                   Gate::plain ("wet-low-cut", &Settings::wetLowCut), Gate::plain ("wet-high-cut", &Settings::wetHighCut),
                   Gate::choice ("sync-division", &Settings::preDelayDivision),
                   Gate::choice ("sync-division", &Settings::decayDivision) });
} // namespace

// The gate alone would let a decay of 0.3 through, as the control's range starts there; the two
// comparisons hold it to the engine's higher minimum. Settings from the converter have already
// been raised, so this bound matters for settings filled in some other way.
bool validateSettings (const Settings& s) noexcept
{
    // The decay times' lower bound is the engine's, above the controls'.
    return gate.accepts (s) && s.decay >= minimumDecaySeconds && s.bass >= minimumDecaySeconds;
}

} // namespace orvik::reverb224
