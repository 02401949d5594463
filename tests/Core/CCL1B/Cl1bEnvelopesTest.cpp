#include <gtest/gtest.h>

#include "Core/CCL1B/Cl1bEnvelopes.h"
#include "tests/support/Signals.h"

using namespace orvik::cl1b;

namespace
{

// The vector path must give exactly what the plain slew law gives, over
// starts near and far from the target in both directions.
TEST (Cl1bEnvelopes, SubStepPathsAgreeExactly)
{
    orvik::testing::Rng rng (17);
    for (int i = 0; i < 20000; ++i)
    {
        const EnvelopeCoefficients k { rng.uniform (1e-6, 0.09), rng.uniform (1e-7, 0.09), rng.uniform (1e-6, 0.09),
                                       rng.uniform (1e-7, 0.09) };
        EnvelopePair a { rng.uniform (0.0, 40.0), rng.uniform (0.0, 40.0) };
        if (i % 5 == 0)
            a.manual = a.fixed; // equal envelopes: the larger of the two is either
        auto b = a;
        const double previous = rng.uniform (0.0, 40.0);
        const double target = i % 7 == 0 ? previous : rng.uniform (0.0, 40.0);

        const auto scalar = runSubStepsScalar (a, previous, target, k);
        const auto chosen = runSubSteps (b, previous, target, k);
        ASSERT_EQ (a.fixed, b.fixed) << i;
        ASSERT_EQ (a.manual, b.manual) << i;
        ASSERT_EQ (scalar.fixed, chosen.fixed) << i;
        ASSERT_EQ (scalar.manual, chosen.manual) << i;
        ASSERT_EQ (scalar.slower, chosen.slower) << i;
    }
}

TEST (Cl1bEnvelopes, SlewIsExponentialNearAndLinearFar)
{
    // 0.5 dB away: a fraction of the distance; 10 dB away: a fixed step.
    EXPECT_DOUBLE_EQ (slewEnvelope (0.0, 0.5, 0.1, 0.2), 0.05);
    EXPECT_DOUBLE_EQ (slewEnvelope (0.0, 10.0, 0.1, 0.2), 0.1);
    EXPECT_DOUBLE_EQ (slewEnvelope (1.0, 0.5, 0.1, 0.2), 0.9);
    EXPECT_DOUBLE_EQ (slewEnvelope (20.0, 0.0, 0.1, 0.2), 19.8);
}

} // namespace
