#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <ebur128.h>

#include "engine/rack/Rack.h"
#include "tests/engine/rack/RackTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik;

namespace
{

// The rack measures the loudness of what the limiter puts out: with the
// default drive of +5 dB and nothing reaching the ceiling, 5 LU above its
// input, and what libebur128 reads on the rack's output, at every rate the
// meter's coefficients are worked out for.
TEST (LimiterInRack, LoudnessMeterReadsTheModuleOutput)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        Rack rack;
        juce::String uuid;
        ASSERT_TRUE (rack.addModule ("c-limiter", &uuid).wasOk());
        ASSERT_TRUE (rack.prepare (2, rate).wasOk());

        const int length = (int) (4.0 * rate);
        const auto tone = orvik::testing::sine (997.0, rate, length, 0.1);
        std::vector<std::vector<float>> signal { tone, tone };
        ASSERT_TRUE (orvik::testing::render (rack, signal, 512));
        const auto meters = rack.readModuleMeters (uuid);

        auto* reference = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_S);
        std::vector<float> interleaved ((std::size_t) length * 2);
        for (std::size_t i = 0; i < (std::size_t) length; ++i)
        {
            interleaved[2 * i] = signal[0][i];
            interleaved[2 * i + 1] = signal[1][i];
        }
        ebur128_add_frames_float (reference, interleaved.data(), (size_t) length);
        double integrated = 0.0, shortTerm = 0.0;
        ebur128_loudness_global (reference, &integrated);
        ebur128_loudness_shortterm (reference, &shortTerm);
        ebur128_destroy (&reference);

        // The rack's output is the module's output, so the two meters read
        // the same samples; the readings near -15 LUFS are floats, rounded
        // by at most 4.8e-7 (measured: at most 3.4e-7).
        EXPECT_NEAR (meters.integratedLufs, integrated, 5e-7);
        EXPECT_NEAR (meters.shortTermLufs, shortTerm, 5e-7);
        // A -20 dBFS tone on both channels reads about -20 LUFS at the input.
        EXPECT_NEAR (meters.shortTermLufs, -20.0 + 5.0, 0.2);
        EXPECT_NEAR (meters.truePeak, 0.1f * std::pow (10.0f, 5.0f / 20.0f), 1e-3f) << "float 8 reaches the module meters";
    }
}

} // namespace
