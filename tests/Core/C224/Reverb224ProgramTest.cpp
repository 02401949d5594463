/*
 * Checks how a settings struct and a tempo turn into the delay network parameters of the nine
 * reverb programs. Each test fills a Settings, passes it to programParameters or
 * decaySecondsInForce and compares the result with numbers worked out apart from the code under
 * test. The first test pins down every program at the control defaults, the second moves controls
 * and tempo away from them, and the third follows the decay time alone. The tests share no state,
 * so a changed program table or control law shows up in the rows that depend on it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Core/C224/Reverb224Program.h"

using namespace orvik;
using namespace orvik::reverb224;

namespace
{

// The controls at their parameter defaults (modulation 10 %).
Settings controlDefaults()
{
    // Starting point for the two network tests, which then set the program and whatever a case
    // changes. The expected numbers rest on these values, such as a modulation depth of 0.05 from
    // 0.1 x 0.5, so another default here shifts rows in both tables.
    Settings s;
    s.modulation = 0.1f;
    s.mix = 0.25f;
    return s;
}

// Each program's delay network at the controls' defaults (Decay 2.2 s, Bass
// 3 s, Size 23, Diffusion 28, Modulation 10 %, no pre-delay), worked out by
// hand from the program table: size = size scale, diffusion = diffusion
// scale x 27 / 62 (held to 1), modulation = base + 0.05 (held to 1), decays
// = decay scale x (3, 2.2, 1.1) s, pre-delay = the program's offset.
TEST (Reverb224Program, NineProgramsAtTheControlDefaults)
{
    struct Row
    {
        const char* name;
        double size, diffusion, modulation, tap, early, diffuse, late, low, mid, high, preDelayMs;
    };
    // The default diffusion of 28 becomes (28 - 1) / 62 = 0.4355, so that a control of 1 gives 0
    // and 63 gives 1. Vocal Plate then expects 1.2 x 0.4355 = 0.5226.
    const double d = 27.0 / 62.0;
    // clang-format off
    const Row rows[] = {
        { "Small Hall B",     1.0,  d,        0.05, 0.6, 0.441,  0.0,    0.2791, 3.0,   2.2,   1.1,    8.0 },
        { "Vocal Plate",      0.55, 1.2 * d,  0.05, 0.8, 0.0,    0.3086, 0.4377, 3.0,   2.2,   1.1,    2.0 },
        { "Large Hall B",     1.6,  0.9 * d,  0.05, 0.6, 0.4605, 0.0,    0.2908, 3.0,   2.2,   1.1,    8.0 },
        { "Chamber",          0.8,  d,        0.05, 0.4, 0.144,  0.0,    0.3885, 3.0,   2.2,   1.1,   10.0 },
        { "Percussion Plate", 0.5,  1.25 * d, 0.05, 0.8, 0.0,    0.2228, 0.4227, 3.0,   2.2,   1.1,    2.0 },
        { "Small Hall A",     1.0,  d,        0.05, 0.6, 0.4871, 0.0,    0.3015, 3.0,   2.2,   1.1,    8.0 },
        { "Room A",           0.45, 0.9 * d,  0.05, 0.7, 0.4659, 0.0,    0.3003, 3.0,   2.2,   1.1,    8.0 },
        { "Constant Plate",   0.6,  1.2 * d,  0.05, 0.8, 0.0,    0.2856, 0.5013, 3.0,   2.2,   1.1,   12.0 },
        { "Chorus",           0.5,  d,        1.0,  0.9, 0.0,    0.168,  0.56,   0.135, 0.099, 0.0495, 2.0 },
    };
    // clang-format on
    ASSERT_EQ (std::size (rows), (std::size_t) programCount);
    // The assertion above ends the test when the row count is off, because program indexes both
    // rows and reverb224Programs here. Rows have to stand in program order; the name check tells a
    // swapped row from a wrong number.
    for (int program = 0; program < programCount; ++program)
    {
        const auto& r = rows[program];
        auto s = controlDefaults();
        s.program = program;
        const auto p = programParameters (s, 120.0);
        EXPECT_STREQ (reverb224Programs[(std::size_t) program].name, r.name);
        // The controls are floats: 2.2 s and 0.1 arrive to about 1e-7.
        const double e = 1e-6;
        EXPECT_NEAR (p.size, r.size, e) << r.name;
        EXPECT_NEAR (p.diffusion, r.diffusion, e) << r.name;
        EXPECT_NEAR (p.modulationDepth, r.modulation, e) << r.name;
        // The four levels are expected bit for bit, since no control enters into them and there is
        // no float rounding to allow for.
        EXPECT_EQ (p.tapLevel, r.tap) << r.name;
        EXPECT_EQ (p.earlyLevel, r.early) << r.name;
        EXPECT_EQ (p.diffuseLevel, r.diffuse) << r.name;
        EXPECT_EQ (p.lateLevel, r.late) << r.name;
        EXPECT_NEAR (p.decayLowSeconds, r.low, e) << r.name;
        EXPECT_NEAR (p.decayMidSeconds, r.mid, e) << r.name;
        EXPECT_NEAR (p.decayHighSeconds, r.high, e) << r.name;
        EXPECT_EQ (p.preDelayMs, r.preDelayMs) << r.name;
        // Twice the low decay, plus the pre-delay in seconds, plus 0.25 s: Large Hall B gives 6 +
        // 0.008 + 0.25 = 6.258 s, Chorus 0.27 + 0.002 + 0.25 = 0.522 s.
        EXPECT_NEAR (tailEstimateSeconds (p), 2.0 * r.low + 0.001 * r.preDelayMs + 0.25, e) << r.name;

        // What no control moves.
        EXPECT_EQ (p.crossoverLowHz, 540.0);
        EXPECT_EQ (p.crossoverHighHz, 6600.0);
        EXPECT_EQ (p.dampingHz, 24000.0);
        EXPECT_EQ (p.shimmerAmount, 0.0);
        EXPECT_EQ (p.shimmerRatio, 2.0);
        EXPECT_EQ (p.shimmerLowCutHz, 20.0);
        EXPECT_EQ (p.inputLowCutHz, 20.0);
        EXPECT_EQ (p.inputHighCutHz, 20000.0);
        EXPECT_EQ (p.loopLowCutHz, 0.0);
        EXPECT_FALSE (p.freeze);
        EXPECT_FALSE (p.freezeDamping);
        EXPECT_EQ (p.diffuserCount, 4);
    }
}

// How the controls and the tempo move the network, program by program.
TEST (Reverb224Program, ControlsAndTempoMoveTheNetwork)
{
    // A case alters the defaults of one program and reads back a single field; the rest of the
    // network is not looked at. std::function gives the lambdas, each of a type of its own, a
    // common type that fits in one array.
    struct Case
    {
        const char* name;
        int program;
        double bpm;
        std::function<void (Settings&)> change;
        std::function<double (const DelayNetworkParameters&)> field;
        double expected;
    };
    const auto size = [] (const DelayNetworkParameters& p) { return p.size; };
    // A synced pre-delay replaces the control, is held to 300 ms and only then gains the program's
    // offset: a sixteenth at 120 BPM is 125 ms, so Small Hall A expects 125 + 8 = 133, and the
    // long division on the Vocal Plate 300 + 2 = 302.
    const auto preDelay = [] (const DelayNetworkParameters& p) { return p.preDelayMs; };
    // Sync sets the mid decay and carries low and high along in proportion: bass 6 s over decay 4
    // s is a ratio of 1.5, so a bar of 2 s at 120 BPM gives a low decay of 3 s.
    const auto low = [] (const DelayNetworkParameters& p) { return p.decayLowSeconds; };
    const auto mid = [] (const DelayNetworkParameters& p) { return p.decayMidSeconds; };
    const auto high = [] (const DelayNetworkParameters& p) { return p.decayHighSeconds; };
    const auto modulation = [] (const DelayNetworkParameters& p) { return p.modulationDepth; };
    const auto diffusion = [] (const DelayNetworkParameters& p) { return p.diffusion; };
    // The size control pivots at 23 and is steeper above it: 71 gives 1 + 48 x 0.8 / 71 = 1.541,
    // times 1.6 = 2.465 for the large hall, while 0 gives 1 - 23 x 0.35 / 71 = 0.887, times 0.45 =
    // 0.399 for the room. The limits apply after the program's scale: -60 on the percussion plate
    // comes to 0.591 x 0.5 = 0.295 and is raised to 0.3.
    const Case cases[] = {
        { "large hall at size 71", 2, 120.0, [] (Settings& s) { s.size = 71.0f; }, size, (48.0 * 0.8 / 71.0 + 1.0) * 1.6 },
        { "room at size 0", 6, 120.0, [] (Settings& s) { s.size = 0.0f; }, size, (1.0 - 23.0 * 0.35 / 71.0) * 0.45 },
        { "size held to 3", 2, 120.0, [] (Settings& s) { s.size = 500.0f; }, size, 3.0 },
        { "size held to 0.3", 4, 120.0, [] (Settings& s) { s.size = -60.0f; }, size, 0.3 },
        { "percussion plate diffusion held to 1", 4, 120.0, [] (Settings& s) { s.diffusion = 63.0f; }, diffusion, 1.0 },
        { "diffusion 1 is none", 0, 120.0, [] (Settings& s) { s.diffusion = 1.0f; }, diffusion, 0.0 },
        { "modulation control halves", 5, 120.0, [] (Settings& s) { s.modulation = 1.0f; }, modulation, 0.5 },
        { "chorus modulates fully at 0", 8, 120.0, [] (Settings& s) { s.modulation = 0.0f; }, modulation, 1.0 },
        { "chorus scales the decay", 8, 120.0, [] (Settings& s) { s.decay = 10.0f; }, mid, 0.45 },
        { "pre-delay adds the offset", 3, 120.0, [] (Settings& s) { s.preDelay = 50.0f; }, preDelay, 60.0 },
        { "synced pre-delay 1/16 ignores the control", 5, 120.0,
          [] (Settings& s) { s.preDelay = 50.0f; s.syncPreDelay = true; s.preDelayDivision = 4; }, preDelay, 133.0 },
        { "synced pre-delay held to 300 ms", 1, 120.0,
          [] (Settings& s) { s.syncPreDelay = true; s.preDelayDivision = 10; }, preDelay, 302.0 },
        { "synced pre-delay at the fallback tempo", 7, 10.0,
          [] (Settings& s) { s.syncPreDelay = true; s.preDelayDivision = 7; }, preDelay, 12.0 + 0.5 * 60000.0 / 140.0 },
        { "synced decay 1 bar", 5, 120.0, [] (Settings& s) { s.syncDecay = true; s.decayDivision = 15; }, mid, 2.0 },
        { "synced decay keeps bass over decay", 5, 120.0,
          [] (Settings& s) { s.syncDecay = true; s.decayDivision = 15; s.decay = 4.0f; s.bass = 6.0f; }, low, 3.0 },
        { "synced decay halves the treble decay", 5, 120.0,
          [] (Settings& s) { s.syncDecay = true; s.decayDivision = 15; }, high, 1.0 },
        { "synced decay raised to 0.6 s", 5, 120.0, [] (Settings& s) { s.syncDecay = true; s.decayDivision = 0; }, mid, 0.6 },
        { "synced decay 4 bars at 20 BPM", 5, 20.0, [] (Settings& s) { s.syncDecay = true; s.decayDivision = 17; }, mid, 48.0 },
        { "a division beyond the table is 4 bars", 5, 20.0,
          [] (Settings& s) { s.syncDecay = true; s.decayDivision = 40; s.decay = 70.0f; }, mid, 48.0 },
        { "synced pre-delay leaves the decay", 5, 120.0,
          [] (Settings& s) { s.syncPreDelay = true; s.decayDivision = 0; }, mid, 2.2 },
    };
    for (const auto& c : cases)
    {
        auto s = controlDefaults();
        s.program = c.program;
        c.change (s);
        const auto p = programParameters (s, c.bpm);
        // Float controls: about 1e-7 relative.
        EXPECT_NEAR (c.field (p), c.expected, 1e-6 * std::max (1.0, c.expected)) << c.name;
    }
}

// The decay control counts unless decay sync is on; then the division's length at the given tempo
// takes over, raised to 0.6 s where it is shorter.
TEST (Reverb224Program, DecayInForceFollowsTheSyncedDivision)
{
    struct Case
    {
        bool syncDecay, syncPreDelay;
        int division;
        double bpm, expected;
    };
    // Division 13 is two beats, and 1000 BPM is outside the accepted tempos, so 140 BPM stands in:
    // 2 x 60 / 140 = 0.857 s. Division 17 is sixteen beats, 16 x 60 / 20 = 48 s, which also shows
    // that 20 BPM itself is accepted.
    const Case cases[] = { { false, false, 15, 120.0, 2.2 }, { true, false, 15, 120.0, 2.0 },
                           { true, false, 0, 120.0, 0.6 },   { true, false, 17, 20.0, 48.0 },
                           { true, false, 13, 1000.0, 2.0 * 60.0 / 140.0 }, { false, true, 15, 120.0, 2.2 } };
    for (const auto& c : cases)
    {
        Settings s;
        s.syncDecay = c.syncDecay;
        s.syncPreDelay = c.syncPreDelay;
        // Both targets get the same division, so mixing them up would give 2.0 s in the last row,
        // where only the pre-delay is synced, instead of 2.2 s.
        s.decayDivision = s.preDelayDivision = c.division;
        EXPECT_NEAR (decaySecondsInForce (s, c.bpm), c.expected, 1e-6) << c.division << " at " << c.bpm;
    }
}

} // namespace
