#include <gtest/gtest.h>

#include <cmath>

#include "Core/CVeskel/VeskelEngine.h"
#include "engine/rack/Rack.h"
#include "tests/Core/CVeskel/VeskelTestSupport.h"
#include "tests/engine/rack/RackTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::veskel::testing;

namespace
{

constexpr double rate = 48000.0;

// 24 active bell bands spread over the range, as a rack edit would set
// them.
juce::Result setTwentyFourBands (Rack& rack, const juce::String& uuid)
{
    for (int n = 1; n <= 24; ++n)
    {
        const auto id = [n] (const char* key) { return "band." + juce::String (n) + "." + key; };
        const auto& d = registry::getParameterDescriptors ("c-veskel");
        const auto value = [&] (const char* key, double real) {
            const auto index = registry::findParameterIndex ("c-veskel", id (key));
            return d[(std::size_t) index].toNormalised (real);
        };
        for (const auto& [key, v] : { std::pair<const char*, float> { "enabled", 1.0f },
                                      { "frequency", value ("frequency", 30.0 * std::pow (1.33, n - 1)) },
                                      { "gain", value ("gain", n % 2 ? 3.0 : -3.0) } })
            if (const auto r = rack.setModuleParameter (uuid, id (key), v); r.failed())
                return r;
    }
    return juce::Result::ok();
}

TEST (VeskelInRack, TwentyFourBandsPlayInZeroLatencyAndChangesFadeIn)
{
    Rack rack;
    juce::String uuid;
    ASSERT_TRUE (rack.addModule ("c-veskel", &uuid).wasOk());
    ASSERT_TRUE (setTwentyFourBands (rack, uuid).wasOk());
    ASSERT_TRUE (rack.prepare (2, rate).wasOk());
    EXPECT_EQ (rack.latencySamples, 0);

    auto signal = orvik::testing::musicLike (rate, 9600, 2, 3);
    const auto input = signal;
    ASSERT_TRUE (orvik::testing::render (rack, signal, 64));
    EXPECT_GT (largestDifference (signal, input), 0.01f) << "the bands act";
    for (const auto& ch : signal)
        for (const auto x : ch)
            ASSERT_TRUE (std::isfinite (x));

    // A live edit of one band's gain: accepted, the latency stays, and the
    // change fades in over 20 ms instead of jumping.
    ASSERT_TRUE (rack.setModuleParameter (uuid, "band.12.gain", 0.9f).wasOk());
    auto more = orvik::testing::musicLike (rate, 4800, 2, 4);
    auto steady = more;
    ASSERT_TRUE (orvik::testing::render (rack, more, 64));
    EXPECT_EQ (rack.latencySamples, 0);
    Rack reference;
    juce::String other;
    ASSERT_TRUE (reference.addModule ("c-veskel", &other).wasOk());
    ASSERT_TRUE (setTwentyFourBands (reference, other).wasOk());
    ASSERT_TRUE (reference.prepare (2, rate).wasOk());
    auto warm = input;
    ASSERT_TRUE (orvik::testing::render (reference, warm, 64));
    ASSERT_TRUE (orvik::testing::render (reference, steady, 64));
    // The first sample after the edit is the old configuration's to within
    // 1/960 of the difference the edit makes.
    EXPECT_LT (std::fabs (more[0][0] - steady[0][0]), 0.01f);
    EXPECT_GT (largestDifference (more, steady), 0.01f) << "the edit is heard";
}

// A live edit that changes the plan (and so the latency) is refused while
// prepared, with the type id first; unprepared it is taken, and the next
// preparation reports the new latency.
TEST (VeskelInRack, PlanChangingEditsNeedAReprepare)
{
    const juce::String message = "c-veskel: this change alters the module latency; apply it with a re-prepare";
    const float linearPhase = 1.0f; // "phase.mode" Linear Phase

    Rack unprepared;
    juce::String uuid;
    ASSERT_TRUE (unprepared.addModule ("c-veskel", &uuid).wasOk());
    EXPECT_TRUE (unprepared.setModuleParameter (uuid, "phase.mode", linearPhase).wasOk());
    ASSERT_TRUE (unprepared.prepare (2, rate).wasOk());
    EXPECT_EQ (unprepared.latencySamples, 5120);

    Rack rack;
    ASSERT_TRUE (rack.addModule ("c-veskel", &uuid).wasOk());
    ASSERT_TRUE (rack.prepare (2, rate).wasOk());
    EXPECT_EQ (rack.latencySamples, 0);
    EXPECT_EQ (rack.setModuleParameter (uuid, "phase.mode", linearPhase).getErrorMessage(), message);
    EXPECT_EQ (rack.setModuleParameter (uuid, "character", 0.5f).getErrorMessage(), message) << "the character adds 3";
    EXPECT_EQ (rack.getModules()[0].values[338], 0.0f);
    // A band gain keeps the plan.
    EXPECT_TRUE (rack.setModuleParameter (uuid, "band.1.gain", 0.8f).wasOk());
    std::vector<std::vector<float>> signal { orvik::testing::sine (1000.0, rate, 1024, 0.5), orvik::testing::sine (1000.0, rate, 1024, 0.5) };
    EXPECT_TRUE (orvik::testing::render (rack, signal, 64));
    EXPECT_EQ (rack.latencySamples, 0);
}

// With a companion (Character Subtle), an edit of two bands and the output
// level switches instances: the new one starts from rest and is faded in
// after the 3 samples of latency, over 20 ms. A low resonant band needs
// longer than that to ring up, so its part of the output dips during the
// switch; this measures how far, and that the switch makes no step.
TEST (VeskelInRack, InstanceSwitchOnALowResonantBand)
{
    using namespace orvik::veskel;
    Settings s;
    s.character = 1;
    s.bands[0] = makeBand (bell, 60.0, 12.0, 8.0);
    auto next = s;
    next.bands[1] = makeBand (highShelf, 8000.0, 2.0);
    next.bands[2] = makeBand (bell, 3000.0, -2.0);
    next.outputLevel = -0.5;

    const int length = 48000, at = 24000;
    std::vector<std::vector<float>> tone { orvik::testing::sine (60.0, rate, length, 0.05), orvik::testing::sine (60.0, rate, length, 0.05) };
    const auto run = [&] (bool switching, const Settings& start) {
        Engine e;
        EXPECT_TRUE (e.preparePair (2, start, rate));
        auto x = tone;
        for (int i = 0; i < length; i += 64)
        {
            if (switching && i == at)
            {
                EXPECT_TRUE (e.updateConfiguration (next, false));
            }
            float* p[2] = { x[0].data() + i, x[1].data() + i };
            EXPECT_TRUE (e.process (p, 2, 64, nullptr, 0));
        }
        return x;
    };
    const auto switched = run (true, s);
    const auto ideal = run (false, next); // the new settings from the start, settled

    double worst = 0.0, worstStep = 0.0, steadyStep = 0.0;
    const double amplitude = 0.05 * std::pow (10.0, 12.0 / 20.0);
    int settledAt = at;
    for (int i = at; i < length; ++i)
        if (std::fabs ((double) switched[0][(std::size_t) i] - ideal[0][(std::size_t) i]) > 0.01 * amplitude)
            settledAt = i;
    for (int i = at; i < at + 9600; ++i)
    {
        worst = std::max (worst, std::fabs ((double) switched[0][(std::size_t) i] - ideal[0][(std::size_t) i]));
        worstStep = std::max (worstStep, std::fabs ((double) switched[0][(std::size_t) i] - switched[0][(std::size_t) i - 1]));
    }
    for (int i = at - 9600; i < at; ++i)
        steadyStep = std::max (steadyStep, std::fabs ((double) switched[0][(std::size_t) i] - switched[0][(std::size_t) i - 1]));
    RecordProperty ("largest deviation from the settled output, % of its amplitude", std::to_string (100.0 * worst / amplitude));
    RecordProperty ("largest sample step during the switch over the steady one", std::to_string (worstStep / steadyStep));
    std::cout << "switch on a 60 Hz Q 8 +12 dB bell: deviation " << 100.0 * worst / amplitude << " % of the tone, steps "
              << worstStep / steadyStep << " x the steady ones, within 1 % after " << (settledAt - at) / 48.0 << " ms\n";
    // No click: the output moves no faster than the tone itself does...
    EXPECT_LT (worstStep, 1.1 * steadyStep);
    // ...but the resonance, restarted from rest, is well short of its
    // settled level when the fade ends (the band's time constant is about
    // 42 ms, the fade 20 ms).
    EXPECT_GT (worst / amplitude, 0.3);
}

} // namespace
