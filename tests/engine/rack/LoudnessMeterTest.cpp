/*
 * Feeds synthetic signals to a loudness meter and checks the integrated and short-term readings it
 * publishes. The tests go from known values (silence, a sine of known level) through the moments
 * when readings first appear and the gating of quiet parts to a comparison with libebur128.
 * Signals reach the meter through one helper in 64-sample pieces, so readings build up across many
 * calls. The meter keeps its state between calls, and several tests rely on that by feeding one
 * meter in stages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ebur128.h>

#include "engine/rack/LoudnessMeter.h"
#include "engine/rack/Rack.h"
#include "tests/support/Signals.h"

using namespace orvik;

namespace
{

// All channels need the length of the first one, which sets how far the loop runs. A length that
// 64 does not divide ends in a shorter piece: 100 samples go in as 64 and then 36.
void feed (LoudnessMeter& meter, const std::vector<std::vector<float>>& signal)
{
    const int length = (int) signal[0].size();
    for (int start = 0; start < length; start += 64)
    {
        const int n = std::min (64, length - start);
        // A mono signal passes a null second pointer together with a channel count of 1.
        const float* channels[2] = { signal[0].data() + start, signal.size() > 1 ? signal[1].data() + start : nullptr };
        Rack::feedLoudnessMeter (meter, channels, (int) signal.size(), n);
    }
}

TEST (LoudnessMeter, SilenceStaysAtMinusInfinityAndBlockLengths)
{
    // A sub-block is a tenth of a second, so 44100 / 10 gives 4410 samples.
    EXPECT_EQ (loudnessBlockLength (44100.0), 4410);
    EXPECT_EQ (loudnessBlockLength (48000.0), 4800);
    LoudnessMeter meter (48000.0);
    // Five seconds make 50 sub-blocks, enough to fill both windows, so the infinities come from
    // the silence and not from a lack of data.
    feed (meter, std::vector<std::vector<float>> (2, std::vector<float> (48000 * 5, 0.0f)));
    EXPECT_TRUE (std::isinf (meter.integratedLufs.load()) && meter.integratedLufs.load() < 0);
    EXPECT_TRUE (std::isinf (meter.shortTermLufs.load()) && meter.shortTermLufs.load() < 0);
}

TEST (LoudnessMeter, SineReadsItsTabledLoudness)
{
    // The peak amplitude is 10^(-20/20) = 0.1, so the mean square is 0.1² / 2 = 0.005, or about
    // -23 dB for one channel.
    const auto sine = orvik::testing::sine (997.0, 48000.0, 48000 * 4, std::pow (10.0, -20.0 / 20.0));
    const std::vector<float> silence (sine.size(), 0.0f);

    LoudnessMeter one (48000.0);
    feed (one, { sine, silence });
    EXPECT_NEAR (one.integratedLufs.load(), -23.0f, 0.1f);
    EXPECT_NEAR (one.shortTermLufs.load(), -23.0f, 0.1f);

    LoudnessMeter both (48000.0);
    feed (both, { sine, sine });
    // Channel powers add up: the same sine in both doubles the sum, which raises the reading by 3
    // dB from -23 to -20.
    EXPECT_NEAR (both.integratedLufs.load(), -20.0f, 0.1f);
}

TEST (LoudnessMeter, ValuesAppearWhenTheirWindowsFill)
{
    LoudnessMeter meter (48000.0);
    const auto sine = orvik::testing::sine (997.0, 48000.0, 4800 * 3, 0.1);
    feed (meter, { sine });
    EXPECT_TRUE (std::isinf (meter.integratedLufs.load())) << "3 sub-blocks are not a gating block";
    // This is the fourth sub-block, the one that completes the first gating block. The short-term
    // window needs 30, and 3 + 1 + 26 reaches exactly that after the last feed.
    feed (meter, { orvik::testing::sine (997.0, 48000.0, 4800, 0.1) });
    EXPECT_TRUE (std::isfinite (meter.integratedLufs.load()));
    EXPECT_TRUE (std::isinf (meter.shortTermLufs.load()));
    feed (meter, { orvik::testing::sine (997.0, 48000.0, 4800 * 26, 0.1) });
    EXPECT_TRUE (std::isfinite (meter.shortTermLufs.load())) << "30 sub-blocks";
}

TEST (LoudnessMeter, QuietPassagesFallBelowTheRelativeGate)
{
    LoudnessMeter meter (48000.0);
    feed (meter, { orvik::testing::sine (997.0, 48000.0, 48000 * 5, 0.5) });
    const float loud = meter.integratedLufs.load();
    // The passage is 30 dB quieter but four times as long. Averaged without a gate it would pull
    // the reading down by about 7 LU, since (5 + 20 * 0.001) / 25 is close to 0.2, far outside the
    // 0.2 tolerance.
    feed (meter, { orvik::testing::sine (997.0, 48000.0, 48000 * 20, 0.5 * std::pow (10.0, -30.0 / 20.0)) });
    EXPECT_NEAR (meter.integratedLufs.load(), loud, 0.2f);
}

struct Reference
{
    double integrated = 0.0, shortTerm = 0.0;
};

// libebur128 on the same planar stereo signal.
Reference referenceLoudness (const std::vector<std::vector<float>>& signal, double rate)
{
    const auto length = signal[0].size();
    auto* state = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_S);
    // The library takes frames with the channels side by side, so sample i of the left channel
    // goes to 2i and that of the right to 2i + 1.
    std::vector<float> interleaved (length * 2);
    for (std::size_t i = 0; i < length; ++i)
    {
        interleaved[2 * i] = signal[0][i];
        interleaved[2 * i + 1] = signal[1][i];
    }
    ebur128_add_frames_float (state, interleaved.data(), length);
    Reference r;
    ebur128_loudness_global (state, &r.integrated);
    ebur128_loudness_shortterm (state, &r.shortTerm);
    ebur128_destroy (&state);
    return r;
}

// An independent implementation on the same signals, at four rates, since
// the coefficients depend on the rate. Both run the same filters and gates
// in double precision, so what is left is the meter's single-precision
// result: these readings lie between -10 and -17 LUFS, where rounding to a
// float moves a value by at most 9.5e-7 (half a step above 16). Measured:
// at most 8.3e-7 LU. A coefficient off by 1e-3 relative moves the readings
// by 0.002 LU or more.
TEST (LoudnessMeter, AgreesWithLibebur128)
{
    constexpr double tolerance = 1e-6;
    for (const double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        struct Case
        {
            const char* name;
            std::vector<std::vector<float>> signal;
        };
        const int length = (int) rate * 8;
        std::vector<Case> cases;
        cases.push_back ({ "noise", { orvik::testing::whiteNoise (length, 0.3, 1), orvik::testing::whiteNoise (length, 0.2, 2) } });
        cases.push_back ({ "music", orvik::testing::musicLike (rate, length, 2, 5) });
        auto dynamic = orvik::testing::musicLike (rate, length, 2, 6);
        for (auto& ch : dynamic)
            for (int i = 0; i < length; ++i)
                ch[(std::size_t) i] *= (i / (int) rate) % 4 == 3 ? 0.02f : 1.0f;
        // Seconds 3 and 7 of the eight are scaled by 0.02, about -34 dB. The last one lies inside
        // the final three-second window, so the short-term reading covers a quiet part as well.
        cases.push_back ({ "music with quiet bars", dynamic });
        // Tones low and high in the band, where the two K-weighting stages act.
        const auto low = orvik::testing::sine (60.0, rate, length, 0.4), high = orvik::testing::sine (9000.0, rate, length, 0.2);
        cases.push_back ({ "60 Hz and 9 kHz", { low, high } });

        for (const auto& c : cases)
        {
            LoudnessMeter meter (rate);
            feed (meter, c.signal);
            const auto reference = referenceLoudness (c.signal, rate);
            EXPECT_NEAR (meter.integratedLufs.load(), reference.integrated, tolerance) << c.name << " at " << rate;
            EXPECT_NEAR (meter.shortTermLufs.load(), reference.shortTerm, tolerance) << c.name << " at " << rate;
        }
    }
}

} // namespace
