#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "Core/C2MixBus/TwoBusEngine.h"
#include "tests/Core/C2MixBus/TwoBusReference.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::twobus;

namespace
{

using Values = std::array<float, numEngineParameters>;

Values engineDefaults()
{
    Values v {};
    for (int i = 0; i < numEngineParameters; ++i)
        v[(std::size_t) i] = engineParameters[i].defaultNormalised;
    return v;
}

// A run that visits every path of the stages: model changes within and
// across the families and to and from "Off", hot passages that lift the
// envelopes past 1 (designs 1, 12 and the tape at their base-rate blends),
// width and 3D with a moving delay, a bypass fade and the tape switched off.
struct Event
{
    int block;
    int entry;
    float value;
};

const Event events[] = {
    { 0, entry::widthEnable, 1.0f }, { 0, entry::width, 0.25f },       { 0, entry::threeDEnable, 1.0f },
    { 0, entry::threeD, 0.5f },      { 0, entry::delay, 0.3f },        { 30, entry::texture, 0.7f },
    { 50, entry::mode, 0.0f },       { 70, entry::inGain, 0.75f },     { 90, entry::mode, 0.5f },
    { 105, entry::texture, 0.0f },   { 105, entry::mode, 0.0f },       { 106, entry::inGain, 0.8f },
    { 130, entry::masterBypass, 1.0f }, { 140, entry::masterBypass, 0.0f }, { 140, entry::delay, 0.9f },
    { 140, entry::width, 0.9f },     { 150, entry::blend, 0.8f },      { 160, entry::tapeEnable, 0.0f },
    { 170, entry::mode, 1.0f },      { 170, entry::tapeEnable, 1.0f }, { 185, entry::outGain, 0.3f },
};
constexpr int runBlocks = 200;

struct Run
{
    double largest = 0.0; // relative to the larger of 1 and the reference sample
    double peakDifference = 0.0;
};

// Engine and reference side by side on the same blocks (block lengths from
// blockLength), from the same values; the largest output difference.
template <typename BlockLength>
Run compare (double rate, int channels, float osRatio, BlockLength blockLength)
{
    auto engine = std::make_unique<Engine>();
    auto plain = std::make_unique<reference::PlainEngine>();
    engine->prepare (rate);
    plain->prepare (rate);

    int total = 0;
    for (int b = 0; b < runBlocks; ++b)
        total += blockLength (b);
    auto signal = orvik::testing::musicLike (rate, total, channels, 17);
    for (auto& ch : signal)
        for (auto& x : ch)
            x *= 1.6f; // up to about -2 dBFS
    auto expected = signal;

    Values values = engineDefaults();
    values[entry::osRatio] = osRatio;
    Run run;
    for (int b = 0, start = 0; b < runBlocks; start += blockLength (b), ++b)
    {
        for (const auto& e : events)
            if (e.block == b)
                values[(std::size_t) e.entry] = e.value;
        const int n = blockLength (b);
        float* a[2] = { signal[0].data() + start, channels > 1 ? signal[1].data() + start : nullptr };
        float* r[2] = { expected[0].data() + start, channels > 1 ? expected[1].data() + start : nullptr };
        engine->process (a, channels, n, values.data(), false);
        plain->process (r, channels, n, values.data());
        run.peakDifference = std::max ({ run.peakDifference, (double) std::fabs (engine->getHeldInputPeak() - plain->heldIn),
                                         (double) std::fabs (engine->getHeldStagePeak() - plain->heldStage),
                                         (double) std::fabs (engine->getPunchPeak() - plain->punch),
                                         (double) std::fabs (engine->getLevelPeak() - plain->level) });
    }
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < total; ++i)
        {
            const double a = signal[(std::size_t) ch][(std::size_t) i], r = expected[(std::size_t) ch][(std::size_t) i];
            run.largest = std::max (run.largest, std::fabs (a - r) / std::max (1.0, std::fabs (r)));
        }
    return run;
}

// The engine sums each bank's modes four lanes at a time and the
// quadrature filter's taps likewise, so its doubles may differ from the
// plain sums in their last bits; measured, the float outputs agree exactly
// on these runs, and the bound allows two float ulps (of samples above 1,
// of 1 below) for another compiler's rounding of the sums. A slip in the
// algorithm shows far above it: the memory section's 0.05 made 0.0505 moves
// the 48 kHz outputs by 7e-5 to 2e-4.
constexpr double tolerance = 2.4e-7;

TEST (TwoBusReference, EngineFollowsThePlainFormAtEveryRate)
{
    for (const double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
        for (const int channels : { 1, 2 })
        {
            const auto run = compare (rate, channels, 0.0f, [] (int) { return 64; });
            EXPECT_LE (run.largest, tolerance) << rate << " Hz, " << channels << " ch";
            EXPECT_LE (run.peakDifference, 1e-6) << rate << " Hz, " << channels << " ch: meters";
        }
}

TEST (TwoBusReference, OversampledPathFollowsThePlainForm)
{
    // 2x at 48 kHz runs at 96 kHz without its base-rate blends; 4x at 44.1
    // kHz is above 96 kHz, where the designs, tape and models included, take
    // the over-rate envelope rows and plain memories; 16x is the longest
    // interpolator.
    struct Case
    {
        double rate;
        float osRatio;
    };
    for (const Case c : { Case { 48000.0, 0.25f }, Case { 44100.0, 0.5f }, Case { 96000.0, 1.0f } })
        for (const int channels : { 1, 2 })
        {
            const auto run = compare (c.rate, channels, c.osRatio, [] (int b) { return b < 60 ? 16 : 1; });
            EXPECT_LE (run.largest, tolerance) << c.rate << " Hz, ratio " << c.osRatio << ", " << channels << " ch";
        }
}

TEST (TwoBusReference, BlockLengthsOtherThanTheChunkFollowThePlainForm)
{
    // Blocks longer than the engine's 64-frame stretches, and odd ones.
    const auto run = compare (48000.0, 2, 0.0f, [] (int b) { return b % 3 == 0 ? 150 : b % 3 == 1 ? 1 : 37; });
    EXPECT_LE (run.largest, tolerance);
}

} // namespace
