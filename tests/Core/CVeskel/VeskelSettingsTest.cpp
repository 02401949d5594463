/*
 * Checks the path from a normalised parameter list to the Settings structure, and the rules that
 * decide whether such settings are accepted. The tests write real values, choices and switches
 * into a list at computed positions, convert it, and compare the fields; validation is tested on
 * Settings directly and again through the registry. Conversion does not refuse anything itself: a
 * NaN choice becomes an index out of range, which is left for validation to reject. The last test
 * runs conversion, validation and the plan comparison under a realtime check, since they are
 * called on the audio thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/CVeskel/ProcessingPlan.h"
#include "Core/CVeskel/VeskelParameters.h"
#include "Core/CVeskel/VeskelSettings.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"
#include "tests/support/RealtimeCheck.h"

using namespace orvik;
using namespace orvik::veskel;

namespace
{

// Returns a list of its own to each caller, so a test can change values without affecting another.
std::vector<float> defaults()
{
    return registry::getDefaultParameterValues ("c-veskel");
}

// A value list written in real units, through the descriptors.
struct Values
{
    std::vector<float> v = defaults();
    // A view of the shared descriptors; only the values in v belong to this object.
    ParameterSpan d = buildVeskelParameterDescriptors();

    void set (std::size_t i, double plain) { v[i] = d[i].toNormalised (plain); }
    // For parameters with at least two steps only, as a continuous one has steps 0 and would
    // divide by -1. Choice 3 of the five resolutions is stored as 3 / 4 = 0.75.
    void choose (std::size_t i, int index) { v[i] = (float) index / (float) (d[i].steps - 1); }
    // Also fits enums with two choices, whose second choice sits at 1 just like a switch that is
    // on.
    void on (std::size_t i, bool flag = true) { v[i] = flag ? 1.0f : 0.0f; }
    // The conversion gets a bare pointer without a length, so v has to keep its full 542 values.
    Settings convert (bool bypass = false) const { return convertVeskelParameters (v.data(), bypass); }
};

// Position of member k in the group of band b, both counted from 0: enabled, shape, placement,
// frequency, gain, q, slope. bandAt (4, 2) is 30, the placement of band 5. A k past the end of the
// group would land in the next band without notice.
std::size_t bandAt (int b, int k) { return 7u * (std::size_t) b + (std::size_t) k; }
// Members: dynamic, threshold, range.
std::size_t dynamicsAt (int b, int k) { return 168u + 3u * (std::size_t) b + (std::size_t) k; }
// Members: spectral, density, brickwall, flatTilt.
std::size_t spectralAt (int b, int k) { return 242u + 4u * (std::size_t) b + (std::size_t) k; }
// Members: attack, release, auto threshold, external side chain, free side chain filter, and the
// filter's low and high ends.
std::size_t detectorAt (int b, int k) { return 340u + 7u * (std::size_t) b + (std::size_t) k; }

TEST (VeskelSettings, DefaultsConvertToTheDefaultSettings)
{
    const auto values = defaults();
    const auto s = convertVeskelParameters (values.data(), false);
    const Settings expected;
    for (int b = 0; b < 24; ++b)
    {
        SCOPED_TRACE (b);
        const auto& band = s.bands[(std::size_t) b];
        EXPECT_FALSE (band.active);
        EXPECT_EQ (band.shape, bell);
        EXPECT_EQ (band.placement, stereo);
        // The log-law defaults come back through a float: within a few ulps.
        EXPECT_NEAR (band.frequency, 1000.0, 1000.0 * 1e-6);
        EXPECT_NEAR (band.q, 1.0, 1e-6);
        EXPECT_EQ (band.slope, 12.0); // snapped to the multiple of 6
        // Exact, because a normalised 0.5 has no rounding in a float, and the same goes for the
        // density. The threshold and the range are stored as 0.6 and 0.4, which a float can only
        // approximate, so they get a tolerance.
        EXPECT_EQ (band.gain, 0.0);
        EXPECT_NEAR (band.threshold, -24.0, 1e-5);
        EXPECT_NEAR (band.range, -6.0, 1e-5);
        EXPECT_EQ (band.density, 50.0);
        // The two side chain limits default to the ends of their ranges, which have to read back
        // exactly even on the logarithmic law.
        EXPECT_EQ (band.sidechainLow, 10.0);
        EXPECT_EQ (band.sidechainHigh, 20000.0);
        EXPECT_FALSE (band.audition || band.dynamic || band.spectral || band.brickwall || band.rackCurve);
    }
    EXPECT_NEAR (s.attackMs, 3.8, 1e-5);
    EXPECT_NEAR (s.releaseMs, 270.0, 1e-3);
    EXPECT_EQ (s.resolution, 1);
    // Choice 0 is "Off" and bands count from 0 in Settings, so the stored choice is lowered by one
    // and off becomes -1.
    EXPECT_EQ (s.soloBand, -1);
    EXPECT_EQ (s.gainScale, 100.0);
    EXPECT_EQ (s.phaseMode, 0);
    EXPECT_EQ (s.bypass, 0);
    // The module bypass is no entry of the list; it comes in as the second argument and is passed
    // on as 0 or 1.
    EXPECT_EQ (convertVeskelParameters (values.data(), true).bypass, 1);
    // Passes for mono as well, since no band is active and the default placement is Stereo.
    EXPECT_TRUE (validateVeskelSettings (s, 1));
    EXPECT_TRUE (validateVeskelSettings (s, 2));
    EXPECT_TRUE (validateVeskelSettings (expected, 1));
}

// Every field set to a value of its own, different from its default and
// from its neighbours', then read back.
TEST (VeskelSettings, EveryFieldReadsItsOwnPosition)
{
    Values x;
    for (int b = 0; b < 24; ++b)
    {
        // Works together with the bypass switches set at the end of this loop. Each bypassed band
        // (b = 1, 7, 13, 19) is enabled here, so it can only turn out inactive through its bypass.
        x.on (bandAt (b, 0), b % 3 != 2);
        // Runs through shapes 1 to 8 and leaves out 0, the default, which would also appear if the
        // position were never read.
        x.choose (bandAt (b, 1), 1 + b % 8);
        x.choose (bandAt (b, 2), 1 + b % 4);
        x.set (bandAt (b, 3), 20.0 + 500.0 * b);
        x.set (bandAt (b, 4), -23.0 + 1.5 * b);
        x.set (bandAt (b, 5), 0.1 + 0.7 * b);
        x.set (bandAt (b, 6), 7.5 + 3.5 * b);
        // Dynamic is on for even bands and spectral for odd ones, so exchanging the two positions
        // would fail on every band.
        x.on (dynamicsAt (b, 0), b % 2 == 0);
        x.set (dynamicsAt (b, 1), -59.0 + 2.0 * b);
        x.set (dynamicsAt (b, 2), 29.0 - 2.25 * b);
        x.on (spectralAt (b, 0), b % 2 == 1);
        x.set (spectralAt (b, 1), 1.0 + 4.0 * b);
        // Member 3, the flat tilt, stays off: it would turn the Tilt Shelf bands into another
        // shape and upset the check of the shapes.
        x.on (spectralAt (b, 2), b % 4 == 0);
        x.set (detectorAt (b, 0), 99.0 - 4.0 * b);
        x.set (detectorAt (b, 1), 2.0 + 3.0 * b);
        x.on (detectorAt (b, 2), b % 3 == 0);
        x.on (detectorAt (b, 3), b % 5 == 0);
        x.on (detectorAt (b, 4), b % 2 == 0);
        x.set (detectorAt (b, 5), 11.0 + 31.0 * b);
        x.set (detectorAt (b, 6), 19000.0 - 700.0 * b);
        x.on (index::bypassBase + (std::size_t) b, b % 6 == 1);
    }
    x.set (index::attackMs, 12.5);
    x.set (index::releaseMs, 900.0);
    x.choose (index::phaseMode, 2);
    x.choose (index::resolution, 3);
    // Choice 7 is band 7, which is index 6 in Settings; solo choice 13 becomes index 12 in the
    // same way.
    x.choose (index::audition, 7);
    x.choose (index::character, 2);
    x.set (index::gainScale, 150.0);
    x.set (index::outputLevel, -7.25);
    x.set (index::outputPan, 35.0);
    x.on (index::outputPanMode);
    x.on (index::outputInvert);
    x.on (index::autoGain);
    x.choose (index::solo, 13);
    x.on (index::curveModel);

    const auto s = x.convert (true);
    // A real value comes back from a float normalised value, rounded to
    // half a float step (below 6e-8 of the range, or of the log range);
    // twice that is the tolerance.
    const auto near = [&] (std::size_t i, double got, double want) {
        const auto& d = x.d[i];
        // An error in the normalised value is scaled by the slope of the law, which on the
        // logarithmic one is the value x ln (maximum / minimum). For 20 Hz in 10 to 30000 this
        // allows about 1.9e-5 Hz, for 11520 Hz about 0.011 Hz.
        const double span = d.law == 1 ? std::fabs (want) * std::log (d.maximum / d.minimum) : d.maximum - d.minimum;
        return std::fabs (got - want) <= 1.2e-7 * span;
    };
    for (int b = 0; b < 24; ++b)
    {
        SCOPED_TRACE (b);
        const auto& band = s.bands[(std::size_t) b];
        // Active combines two positions: enabled and not bypassed. Band index 2 is off by its
        // switch, index 1 by its bypass.
        EXPECT_EQ (band.active, b % 3 != 2 && b % 6 != 1);
        EXPECT_EQ (band.shape, 1 + b % 8);
        EXPECT_EQ (band.placement, 1 + b % 4);
        EXPECT_TRUE (near (bandAt (b, 3), band.frequency, 20.0 + 500.0 * b)) << band.frequency;
        EXPECT_TRUE (near (bandAt (b, 4), band.gain, -23.0 + 1.5 * b)) << band.gain;
        EXPECT_TRUE (near (bandAt (b, 5), band.q, 0.1 + 0.7 * b)) << band.q;
        EXPECT_TRUE (near (bandAt (b, 6), band.slope, 7.5 + 3.5 * b)) << band.slope;
        EXPECT_EQ (band.dynamic, b % 2 == 0);
        EXPECT_TRUE (near (dynamicsAt (b, 1), band.threshold, -59.0 + 2.0 * b));
        EXPECT_TRUE (near (dynamicsAt (b, 2), band.range, 29.0 - 2.25 * b));
        EXPECT_EQ (band.spectral, b % 2 == 1);
        EXPECT_TRUE (near (spectralAt (b, 1), band.density, 1.0 + 4.0 * b));
        EXPECT_EQ (band.brickwall, b % 4 == 0);
        EXPECT_TRUE (near (detectorAt (b, 0), band.attack, 99.0 - 4.0 * b));
        EXPECT_TRUE (near (detectorAt (b, 1), band.release, 2.0 + 3.0 * b));
        EXPECT_EQ (band.autoThreshold, b % 3 == 0);
        EXPECT_EQ (band.externalSidechain, b % 5 == 0);
        EXPECT_EQ (band.freeSidechainFilter, b % 2 == 0);
        EXPECT_TRUE (near (detectorAt (b, 5), band.sidechainLow, 11.0 + 31.0 * b));
        EXPECT_TRUE (near (detectorAt (b, 6), band.sidechainHigh, 19000.0 - 700.0 * b));
        // The audition is one choice in the list but a flag on each band in Settings, so the other
        // 23 bands must stay unmarked.
        EXPECT_EQ (band.audition, b == 6);
        // The curve model is likewise a single parameter that is copied to each band.
        EXPECT_TRUE (band.rackCurve);
    }
    EXPECT_TRUE (near (index::attackMs, s.attackMs, 12.5));
    EXPECT_TRUE (near (index::releaseMs, s.releaseMs, 900.0));
    EXPECT_EQ (s.phaseMode, 2);
    EXPECT_EQ (s.resolution, 3);
    EXPECT_EQ (s.character, 2);
    EXPECT_TRUE (near (index::gainScale, s.gainScale, 150.0));
    EXPECT_TRUE (near (index::outputLevel, s.outputLevel, -7.25));
    EXPECT_TRUE (near (index::outputPan, s.outputPan, 35.0));
    EXPECT_TRUE (s.midSide && s.invert && s.autoGain);
    EXPECT_EQ (s.soloBand, 12);
    EXPECT_EQ (s.bypass, 1);
}

TEST (VeskelSettings, SwitchesChoicesAndSlopesReadAsDescribed)
{
    struct Case
    {
        const char* what;
        std::size_t index;
        float value;
        // What it means depends on the position: a flag, a shape, a zero-based solo band, or the
        // one-based number of the auditioned band.
        int expected; // the field read back, see below
    };
    const auto read = [] (const Case& c) {
        Values x;
        // Band 5 is made a Tilt Shelf first because the flat tilt switch acts on that shape alone;
        // the row's own value is written afterwards.
        x.choose (bandAt (4, 1), tiltShelf);
        // Written raw, past the helpers, so that a row can hold half steps and NaN.
        x.v[c.index] = c.value;
        const auto s = x.convert();
        const auto& band = s.bands[4];
        if (c.index == bandAt (4, 0))
            return (int) band.active;
        if (c.index == spectralAt (4, 3))
            return (int) band.shape;
        if (c.index == index::audition)
        {
            // Adds up the one-based numbers of the marked bands, which gives 0 when none is marked
            // and 24 when only the last one is.
            int marked = 0;
            for (int b = 0; b < 24; ++b)
                marked += s.bands[(std::size_t) b].audition ? (b + 1) : 0;
            return marked;
        }
        if (c.index == index::solo)
            return s.soloBand;
        if (c.index == index::resolution)
            return s.resolution;
        // No row expects this value, so a row with a position that is not handled above fails
        // instead of passing by chance.
        return -100;
    };
    // A stored 3 / 24 is choice 3 of the 25 audition choices. Solo is lowered by one after
    // rounding, so 1 / 24 gives band index 0, and the -1 that stands for NaN becomes -2, which
    // stays distinct from -1 for off.
    const Case cases[] = {
        // On strictly above the middle, unlike the upper grid point rule.
        { "enabled at 0.5", bandAt (4, 0), 0.5f, 0 },
        { "enabled just above 0.5", bandAt (4, 0), 0.50001f, 1 },
        { "enabled at 0.7", bandAt (4, 0), 0.7f, 1 },
        { "flat tilt on a Tilt Shelf", spectralAt (4, 3), 1.0f, flatTilt },
        { "flat tilt off", spectralAt (4, 3), 0.0f, tiltShelf },
        { "audition off", index::audition, 0.0f, 0 },
        { "audition band 24", index::audition, 1.0f, 24 },
        { "audition band 3", index::audition, 3.0f / 24.0f, 3 },
        { "solo off", index::solo, 0.0f, -1 },
        { "solo band 1", index::solo, 1.0f / 24.0f, 0 },
        { "solo band 24", index::solo, 1.0f, 23 },
        // Halves round away from zero: 4 x 0.375 = 1.5 is index 2.
        { "resolution at a half step", index::resolution, 0.375f, 2 },
        // A NaN is no index at all, so the check can refuse it.
        { "resolution NaN", index::resolution, std::numeric_limits<float>::quiet_NaN(), -1 },
        { "solo NaN", index::solo, std::numeric_limits<float>::quiet_NaN(), -2 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (read (c), c.expected) << c.what;

    // flatTilt changes nothing on any other shape.
    Values bellBand;
    // Band 3 keeps its default Bell shape here.
    bellBand.on (spectralAt (2, 3));
    EXPECT_EQ (bellBand.convert().bands[2].shape, bell);

    // A bypassed band is not active even when enabled.
    Values bypassed;
    bypassed.on (bandAt (0, 0));
    // The bypass switches follow the band order, so the base position itself belongs to band 1.
    bypassed.on (index::bypassBase);
    EXPECT_FALSE (bypassed.convert().bands[0].active);
}

TEST (VeskelSettings, SlopesWithinAThousandthOfAMultipleOfSixSnap)
{
    // Rows come on both sides of the limit: 23.9995 is 0.0005 from 24 and snaps, while 47.998 is
    // 0.002 from 48 and has to stay.
    struct Case
    {
        double plain;
        double expected;
    };
    // Written through the linear law and read back as a float, a slope
    // lands within about 1e-5 of what was set.
    const Case cases[] = { { 23.9995, 24.0 }, { 24.0004, 24.0 }, { 23.99, 23.99 }, { 6.0, 6.0 },
                           { 96.0, 96.0 },    { 89.9992, 90.0 }, { 45.0, 45.0 },   { 47.998, 47.998 } };
    for (const auto& c : cases)
    {
        Values x;
        x.set (bandAt (0, 6), c.plain);
        const auto slope = x.convert().bands[0].slope;
        // A multiple of 6 must come back exactly, since snapping removes the rounding of the
        // float. Other slopes keep that rounding; their tolerance of 2e-5 is far below the
        // snapping distance, so a wrong snap would still be noticed.
        if (std::fmod (c.expected, 6.0) == 0.0)
        {
            EXPECT_EQ (slope, c.expected) << c.plain;
        }
        else
        {
            EXPECT_NEAR (slope, c.expected, 2e-5) << c.plain;
        }
    }
}

TEST (VeskelSettings, ValidationRefusesEachFieldOutOfRange)
{
    struct Case
    {
        const char* what;
        // A plain function pointer, to which only lambdas without captures convert.
        void (*change) (Settings&);
        // Expected verdict for one channel. It differs from the stereo one only where an active
        // band has a placement other than Stereo.
        bool mono;
        bool stereo;
    };
    // Has to be constexpr: lambdas without captures can read a local variable only if it is a
    // constant.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Limits belong to the valid range, so an attack of 0.5 passes and 0.49 does not. Inactive
    // bands have their ranges checked too; only the mono placement rule looks at whether a band is
    // active. Shape 9 passes although the list offers choices 0 to 8, because the conversion makes
    // it from a Tilt Shelf with flat tilt. The side chain limits are each checked alone, so code
    // that uses them cannot rely on low being below high.
    const Case cases[] = {
        { "defaults", [] (Settings&) {}, true, true },
        { "active Left band", [] (Settings& s) { s.bands[4].active = true; s.bands[4].placement = left; }, false, true },
        { "active Side band", [] (Settings& s) { s.bands[23].active = true; s.bands[23].placement = side; }, false, true },
        { "inactive Mid band", [] (Settings& s) { s.bands[4].placement = mid; }, true, true },
        { "attack NaN", [] (Settings& s) { s.attackMs = nan; }, false, false },
        { "attack 0.5", [] (Settings& s) { s.attackMs = 0.5; }, true, true },
        { "attack below", [] (Settings& s) { s.attackMs = 0.49; }, false, false },
        { "release above", [] (Settings& s) { s.releaseMs = 5000.1; }, false, false },
        { "phase mode -1", [] (Settings& s) { s.phaseMode = -1; }, false, false },
        { "phase mode 3", [] (Settings& s) { s.phaseMode = 3; }, false, false },
        { "resolution 5", [] (Settings& s) { s.resolution = 5; }, false, false },
        { "solo -2", [] (Settings& s) { s.soloBand = -2; }, false, false },
        { "solo 23", [] (Settings& s) { s.soloBand = 23; }, true, true },
        { "solo 24", [] (Settings& s) { s.soloBand = 24; }, false, false },
        { "gain scale 200", [] (Settings& s) { s.gainScale = 200.0; }, true, true },
        { "gain scale above", [] (Settings& s) { s.gainScale = 200.5; }, false, false },
        { "character 3", [] (Settings& s) { s.character = 3; }, false, false },
        { "level -36", [] (Settings& s) { s.outputLevel = -36.0; }, true, true },
        { "level above", [] (Settings& s) { s.outputLevel = 36.01; }, false, false },
        { "pan NaN", [] (Settings& s) { s.outputPan = nan; }, false, false },
        { "threshold above 0", [] (Settings& s) { s.bands[7].threshold = 0.5; }, false, false },
        { "range -30", [] (Settings& s) { s.bands[7].range = -30.0; }, true, true },
        { "range below", [] (Settings& s) { s.bands[7].range = -30.5; }, false, false },
        { "density above", [] (Settings& s) { s.bands[7].density = 101.0; }, false, false },
        { "attack percent below", [] (Settings& s) { s.bands[7].attack = -1.0; }, false, false },
        { "release percent NaN", [] (Settings& s) { s.bands[7].release = nan; }, false, false },
        { "side chain low below", [] (Settings& s) { s.bands[7].sidechainLow = 9.0; }, false, false },
        { "side chain high above", [] (Settings& s) { s.bands[7].sidechainHigh = 20001.0; }, false, false },
        { "side chain crossed", [] (Settings& s) { s.bands[7].sidechainLow = 15000.0; s.bands[7].sidechainHigh = 20.0; }, true, true },
        { "shape 9", [] (Settings& s) { s.bands[7].shape = flatTilt; }, true, true },
        { "shape 10", [] (Settings& s) { s.bands[7].shape = 10; }, false, false },
        { "shape -1", [] (Settings& s) { s.bands[7].shape = -1; }, false, false },
        { "placement 5", [] (Settings& s) { s.bands[7].placement = 5; }, false, false },
        { "frequency above", [] (Settings& s) { s.bands[7].frequency = 30001.0; }, false, false },
        { "gain above", [] (Settings& s) { s.bands[7].gain = 30.1; }, false, false },
        { "q below", [] (Settings& s) { s.bands[7].q = 0.049; }, false, false },
        { "slope below", [] (Settings& s) { s.bands[7].slope = 5.9; }, false, false },
        { "slope 96 on an inactive band", [] (Settings& s) { s.bands[7].slope = 96.0; }, true, true },
        { "slope out of range on an inactive band", [] (Settings& s) { s.bands[7].slope = 97.0; }, false, false },
    };
    for (const auto& c : cases)
    {
        // Each row starts from fresh defaults, so its one change alone decides the verdict.
        Settings s;
        c.change (s);
        EXPECT_EQ (validateVeskelSettings (s, 1), c.mono) << c.what << " (mono)";
        EXPECT_EQ (validateVeskelSettings (s, 2), c.stereo) << c.what << " (stereo)";
        EXPECT_EQ (validateVeskelSettings (s, 0), c.stereo) << c.what << " (mode 0 is stereo)";
    }
}

// The registry's checks reach the equaliser's own test.
TEST (VeskelSettings, RegistryRefusesMonoPlacementsWithItsMessage)
{
    Values x;
    x.on (bandAt (4, 0));
    x.choose (bandAt (4, 2), left);
    // The last argument is the channel mode: the same list passes for stereo and for mode 0, and
    // is refused only for mono.
    EXPECT_TRUE (registry::validateParameterValues ("c-veskel", x.v.data(), x.v.size(), 2).wasOk());
    EXPECT_TRUE (registry::validateParameterValues ("c-veskel", x.v.data(), x.v.size(), 0).wasOk());
    EXPECT_EQ (registry::validateParameterValues ("c-veskel", x.v.data(), x.v.size(), 1).getErrorMessage(),
               "C-Veskel: enabled mono bands require Stereo placement");
    // Gives the verdict without a message; this is the form used on the audio thread, as in the
    // last test.
    EXPECT_FALSE (registry::areParameterValuesValid ("c-veskel", x.v.data(), x.v.size(), 1));

    // Clears the band's active flag in the conversion, and with it the reason for the refusal.
    x.on (index::bypassBase + 4); // the same band bypassed plays nothing off-centre
    EXPECT_TRUE (registry::validateParameterValues ("c-veskel", x.v.data(), x.v.size(), 1).wasOk());

    const auto d = defaults();
    // The buffer still holds all 542 values; only the count passed in is one short. The registry's
    // message and the module's own check must both react to that count.
    EXPECT_EQ (registry::validateParameterValues ("c-veskel", d.data(), 541, 2).getErrorMessage(),
               "Module parameter count does not match its descriptor");
    EXPECT_FALSE (checkVeskelValues (d.data(), 541, 2));
    EXPECT_TRUE (checkVeskelValues (d.data(), 542, 1));
}

// Conversion, validation and the plan comparison run on the audio thread
// (the rack's automation and live edits).
TEST (VeskelSettings, AudioThreadPathsAllocateNothing)
{
    // Built before the checked part, because their vectors allocate.
    Values a, b;
    b.on (bandAt (3, 0));
    b.choose (bandAt (3, 2), mid);
    b.set (bandAt (3, 4), 6.0);
    // Takes the results out of the checked part, so that no test assertion has to run inside it.
    bool answers[4] {};
    const auto verdict = orvik::testing::runRealtimeChecked (
        [] { registry::getParameterDescriptors ("c-veskel"); },
        [&] {
            const auto s = convertVeskelParameters (b.v.data(), true);
            answers[0] = validateVeskelSettings (s, 1);
            answers[1] = registry::areParameterValuesValid ("c-veskel", b.v.data(), b.v.size(), 2);
            answers[2] = registry::keepsLatency ("c-veskel", a.v.data(), a.v.size(), b.v.data(), b.v.size());
            answers[3] = deriveVeskelProcessingPlan (s, 96000.0).latency == 0;
        });
    // Without a working checker the test is reported as skipped, not as passed.
    if (! verdict.available)
        GTEST_SKIP() << verdict.detail;
    EXPECT_TRUE (verdict.clean) << verdict.detail;
}

} // namespace
