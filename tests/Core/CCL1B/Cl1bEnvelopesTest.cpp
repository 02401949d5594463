/*
 * Checks the envelope kernels for bit-exact agreement with the plain slew law, then pins the law
 * itself with values worked by hand. The first test gives the same random envelopes, targets and
 * coefficients to the scalar, one-channel and two-channel paths and compares end states and sums.
 * The second carries envelopes and last targets from call to call while a run of frames is cut
 * into pieces of different lengths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "Core/CCL1B/Cl1bEnvelopes.h"
#include "tests/support/Signals.h"

using namespace orvik::cl1b;

namespace
{

// The one- and two-channel paths must give exactly what the plain slew law
// gives, over starts near and far from the target in both directions.
TEST (Cl1bEnvelopes, SubStepPathsAgreeExactly)
{
    orvik::testing::Rng rng (17);
    const auto randomPair = [&] (int i) {
        EnvelopePair p { rng.uniform (0.0, 40.0), rng.uniform (0.0, 40.0) };
        if (i % 5 == 0)
            p.manual = p.fixed; // equal envelopes: the larger of the two is either
        return p;
    };
    for (int i = 0; i < 20000; ++i)
    {
        const EnvelopeCoefficients k { rng.uniform (1e-6, 0.09), rng.uniform (1e-7, 0.09), rng.uniform (1e-6, 0.09),
                                       rng.uniform (1e-7, 0.09) };
        // Channel 0 starts with equal envelopes at i = 0, 5, 10 and channel 1 at i = 4, 9, 14, so
        // the tie is tried in both lanes.
        EnvelopePair reference[2] = { randomPair (i), randomPair (i + 1) };
        const double previous[2] = { rng.uniform (0.0, 40.0), rng.uniform (0.0, 40.0) };
        // Every seventh round channel 0 has a target that does not move at all, the zero-length
        // case of the interpolation.
        const double target[2] = { i % 7 == 0 ? previous[0] : rng.uniform (0.0, 40.0), rng.uniform (0.0, 40.0) };

        // The copies must be taken before the scalar loop, which advances reference in place to
        // the expected end state.
        EnvelopePair single = reference[0];
        EnvelopePair both[2] = { reference[0], reference[1] };
        SubStepSums expected[2];
        for (int c = 0; c < 2; ++c)
            expected[c] = runSubStepsScalar (reference[c], previous[c], target[c], k);
        const auto one = runSubSteps (single, previous[0], target[0], k);
        SubStepSums two[2];
        runSubSteps (both, previous, target, k, two);

        // The last tuple member picks the reference channel: the one-channel path was started from
        // channel 0, so it is held against that one.
        for (const auto& [env, sums, c] : { std::tuple { single, one, 0 }, std::tuple { both[0], two[0], 0 },
                                            std::tuple { both[1], two[1], 1 } })
        {
            ASSERT_EQ (env.fixed, reference[c].fixed) << i;
            ASSERT_EQ (env.manual, reference[c].manual) << i;
            ASSERT_EQ (sums.fixed, expected[c].fixed) << i;
            ASSERT_EQ (sums.manual, expected[c].manual) << i;
            ASSERT_EQ (sums.slower, expected[c].slower) << i;
        }
    }
}

// A run of frames, whole or in pieces, must step exactly as the plain slew
// law frame by frame, each frame starting from the previous frame's target.
TEST (Cl1bEnvelopes, RunsOfFramesAgreeWithFrameByFrame)
{
    orvik::testing::Rng rng (29);
    const EnvelopeCoefficients k { 0.04, 0.003, 0.002, 0.0001 };
    constexpr int frames = 300;
    // Interleaved by frame, channel c of frame f at 2 * f + c. Frames 0 to 24 of each 50 are loud
    // and 25 to 49 near zero, which drives the envelopes both up and down.
    std::vector<double> targets (2 * frames);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c)
            targets[(std::size_t) (2 * f + c)] = f % 50 < 25 ? rng.uniform (0.0, 30.0) : rng.uniform (0.0, 0.5);

    // Frame by frame with the scalar law.
    EnvelopePair reference[2] {};
    double previous[2] {};
    std::vector<SubStepSums> expected (2 * frames);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c)
        {
            const double target = targets[(std::size_t) (2 * f + c)];
            expected[(std::size_t) (2 * f + c)] = runSubStepsScalar (reference[c], previous[c], target, k);
            previous[c] = target;
        }

    // 300 frames go through as one call, as 300 single frames, as 42 sevens and a six, and as four
    // 64s and a 44.
    for (const int piece : { frames, 1, 7, 64 })
    {
        EnvelopePair env[2] {};
        double last[2] {};
        int done = 0;
        while (done < frames)
        {
            const int n = std::min (piece, frames - done);
            // The callback counts frames from the start of the piece, so done + i is the frame in
            // the whole run.
            runSubStepFrames<2> (env, last, targets.data() + 2 * done, n, k,
                                 [&] (int i, const EnvelopeLanes4& sum, const EnvelopeLanes4& slower) {
                                     for (int c = 0; c < 2; ++c)
                                     {
                                         const auto& want = expected[(std::size_t) (2 * (done + i) + c)];
                                         // Channel c has its fixed sum in lane 2 * c and its
                                         // manual sum in the lane after it.
                                         ASSERT_EQ (sum[2 * c], want.fixed) << done + i;
                                         ASSERT_EQ (sum[2 * c + 1], want.manual) << done + i;
                                         ASSERT_EQ (slower[2 * c], want.slower) << done + i;
                                     }
                                 });
            done += n;
        }
        for (int c = 0; c < 2; ++c)
        {
            EXPECT_EQ (env[c].fixed, reference[c].fixed) << piece;
            EXPECT_EQ (env[c].manual, reference[c].manual) << piece;
            EXPECT_EQ (last[c], previous[c]) << piece;
        }
    }
}

// The third argument is the coefficient for rising and the fourth for falling. Near the target the
// step is coefficient times distance: 0.1 * 0.5 = 0.05 up, 0.2 * 0.5 = 0.1 down from 1.0. Far away
// it is the coefficient alone, so 20.0 falls by 0.2 to 19.8.
TEST (Cl1bEnvelopes, SlewIsExponentialNearAndLinearFar)
{
    // 0.5 dB away: a fraction of the distance; 10 dB away: a fixed step.
    EXPECT_DOUBLE_EQ (slewEnvelope (0.0, 0.5, 0.1, 0.2), 0.05);
    EXPECT_DOUBLE_EQ (slewEnvelope (0.0, 10.0, 0.1, 0.2), 0.1);
    EXPECT_DOUBLE_EQ (slewEnvelope (1.0, 0.5, 0.1, 0.2), 0.9);
    EXPECT_DOUBLE_EQ (slewEnvelope (20.0, 0.0, 0.1, 0.2), 19.8);
}

} // namespace
