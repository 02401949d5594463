/*
 * Checks how CoreAdapter hands a tempo to the engine it wraps. Two recording engines differ only
 * in whether setTempo takes the force flag; each is wrapped in an adapter and sent the same calls,
 * and the recorded calls are then compared with the expected tempos.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/CoreAdapter.h"

namespace orvik
{
namespace
{

struct NoSettings
{
};

// An engine whose tempo slot takes the rack's force flag with the tempo.
struct ForcedTempoEngine
{
    struct Call
    {
        bool force;
        double bpm;
    };
    std::vector<Call> calls;

    bool prepare (int, bool, double) { return true; }
    bool setSettings (const NoSettings&, bool) { return true; }
    bool process (float* const*, int, int) { return true; }
    void fillMeters (MeterSnapshot&) const {}
    void setTempo (bool force, double bpm) { calls.push_back ({ force, bpm }); }
};

// One that takes the tempo alone, as the engines before it do.
struct PlainTempoEngine
{
    std::vector<double> calls;

    bool prepare (int, bool, double) { return true; }
    bool setSettings (const NoSettings&, bool) { return true; }
    bool process (float* const*, int, int) { return true; }
    void fillMeters (MeterSnapshot&) const {}
    void setTempo (double bpm) { calls.push_back (bpm); }
};

NoSettings convert (const float*, std::size_t, bool)
{
    return {};
}

TEST (CoreAdapterTempo, ForceFlagReachesAnEngineThatTakesIt)
{
    struct Case
    {
        bool force;
        double bpm, applied;
    };
    // 20 and 999 must arrive unchanged, while 1000 and NaN must both arrive as 140. The flag has
    // to survive a replaced tempo too: { true, 1000 } is recorded as { true, 140 }.
    const Case cases[] = { { true, 120.0, 120.0 }, { false, 121.5, 121.5 }, { true, 1000.0, 140.0 },
                           { false, std::numeric_limits<double>::quiet_NaN(), 140.0 }, { false, 20.0, 20.0 },
                           { true, 999.0, 999.0 } };
    CoreAdapter<ForcedTempoEngine, NoSettings> forced (&convert, 0, "Forced");
    CoreAdapter<PlainTempoEngine, NoSettings> plain (&convert, 0, "Plain");
    // Both adapters are driven through the same two-argument base call, so the plain one has to
    // drop the flag itself.
    ModuleEngine& forcedSlot = forced;
    ModuleEngine& plainSlot = plain;
    for (const auto& c : cases)
    {
        forcedSlot.setTempo (c.force, c.bpm);
        plainSlot.setTempo (c.force, c.bpm);
    }
    // A replaced tempo still counts as a call. These must stop the test on a mismatch, since the
    // loop below indexes the recorded calls by case.
    ASSERT_EQ (forced.engine.calls.size(), std::size (cases));
    ASSERT_EQ (plain.engine.calls.size(), std::size (cases));
    for (std::size_t i = 0; i < std::size (cases); ++i)
    {
        EXPECT_EQ (forced.engine.calls[i].force, cases[i].force) << i;
        EXPECT_EQ (forced.engine.calls[i].bpm, cases[i].applied) << i;
        EXPECT_EQ (plain.engine.calls[i], cases[i].applied) << i;
    }
}

} // namespace
} // namespace orvik
