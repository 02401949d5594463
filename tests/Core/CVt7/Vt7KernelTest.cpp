/*
 * Checks the engine's block-based kernel against a plain scalar one by feeding both the same
 * stereo signal, already at the eightfold rate, so no resampling takes part. The reference holds
 * its filters, envelopes and ramps per channel and advances them one sub-sample at a time; its
 * reduction feeds back into the detector of the following sub-sample. Settings reach both kernels
 * at the same block boundaries: first at once, then ramped half-way through. The test then
 * compares output samples, the largest reduction per base sample and the sums of squares.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "Core/CVt7/Vt7Engine.h"
#include "tests/support/Signals.h"

// The kernel runs its stages as block passes with both channels side by
// side and its own exponentials, logarithms and powers. This reference is
// the straightforward sub-sample-by-sub-sample kernel with the library's
// functions; on music-like input the two agree to float rounding.

using namespace orvik::vt7;

namespace
{

constexpr double baseRate = 48000.0;
constexpr int factor = 8;
constexpr double internalRate = baseRate * factor;
// ln(10) / 20, so a decibel value times this is the natural logarithm of the amplitude ratio: 20
// dB gives 2.302585, and its exponential is 10.
constexpr double nepersPerDb = 0.11512925464970229;

// Everything one channel remembers between sub-samples. Sharing an instance between channels would
// mix their filter histories.
struct ReferenceSide
{
    OnePole slowLevel, middleLevel, squaredLevel, linkHighPass, highSplit, highEnvelope1, highEnvelope2,
        firstOutputHighPass, secondOutputHighPass, lowShelf, highShelf;
    // Results of the previous sub-sample that the next one reads, which closes the feedback loop
    // with a delay of one. A shunt of 1 means no reduction, so the first sub-sample reaches the
    // detector at full level.
    float asymmetry = 0.0f, lastReduction = 0.0f, shunt = 1.0f;
    double envelope = 0.0, smoothed = 0.0, held = 0.0;
    double attackCoefficient = 0.0, releaseCoefficient = 0.0, secondReleaseCoefficient = 0.0, smoothingCoefficient = 0.0;
    Ramp outputGain, threshold, knee, active;
};

struct ReferenceKernel
{
    const std::array<double, modelSize>& m = modelTable;
    ReferenceSide side[2];
    int linkMode = 1;

    float mf (int i) const { return (float) m[(std::size_t) i]; }

    ReferenceKernel()
    {
        // Ramps last 20 ms counted in sub-samples: 0.02 * 384000 = 7680. They advance once per
        // sub-sample, so a length counted at the base rate would end eight times too early.
        const int length = std::max (1, (int) std::lround (0.02 * internalRate));
        for (auto& s : side)
        {
            const auto g = [] (int index) { return onePoleCoefficient (modelTable[(std::size_t) index], internalRate); };
            s.firstOutputHighPass.g = g (0);
            s.secondOutputHighPass.g = g (1);
            s.lowShelf.g = g (2);
            s.highShelf.g = g (4);
            s.slowLevel.g = g (6);
            s.middleLevel.g = g (50);
            s.linkHighPass.g = g (9);
            s.highSplit.g = g (61);
            // The two envelope filters run in series with the same corner and so can share a
            // coefficient, but their states stay separate.
            s.highEnvelope1.g = s.highEnvelope2.g = g (62);
            s.squaredLevel.g = g (65);
            s.outputGain.reset (1.0f, length);
            s.threshold.reset (0.0f, length);
            s.knee.reset (0.5f, length);
            s.active.reset (0.0f, length);
        }
    }

    // The model half of the engine's parameter update.
    void apply (const Settings& st)
    {
        // Either kind of link makes the right side take the left knobs, so in the linked cases
        // below only the left knobs have an effect.
        const bool followLeft = st.detectorLink != 0 || st.monoLink;
        for (int ch = 0; ch < 2; ++ch)
        {
            const bool left = ch == 0 || followLeft;
            const auto map = mapSideKnobs (m, left ? st.thresholdL : st.thresholdR, left ? st.attackL : st.attackR,
                                           left ? st.releaseL : st.releaseR, left ? st.kneeL : st.kneeR,
                                           left ? st.outputL : st.outputR, internalRate);
            auto& s = side[ch];
            // The four values read inside the gain path glide to their targets, while the
            // coefficients and the link mode below switch at once. The comparison after the
            // half-way change relies on the engine doing the same.
            s.threshold.retarget ((float) map.thresholdDb);
            s.active.retarget (map.active);
            s.knee.retarget (map.knee);
            s.outputGain.retarget (map.outputGain);
            s.attackCoefficient = map.attackCoefficient;
            s.releaseCoefficient = map.releaseCoefficient;
            s.secondReleaseCoefficient = map.secondReleaseCoefficient;
            s.smoothingCoefficient = map.smoothingCoefficient;
        }
        linkMode = st.detectorLink;
    }

    // Ends the ramps after the first apply(), to match the engine's setSettings() call with true;
    // without it the reference would still be gliding from its constructor values while the engine
    // had arrived.
    void finish()
    {
        for (auto& s : side)
            for (auto* r : { &s.outputGain, &s.threshold, &s.knee, &s.active })
                r->finish();
    }

    // Sums two exponentials of the log level, each a power law of the detector level with its own
    // slope and dB offset. An entry owns six consecutive table values from 19 on, so entry 2
    // starts at 31. In the second term the threshold is scaled by a[5]; a[4] is left to
    // inverseZ().
    double curveLevel (int entry, double level, double thetaN) const
    {
        const double* a = m.data() + 19 + 6 * entry;
        return std::exp ((a[2] * nepersPerDb + thetaN + level) * a[0])
               + std::exp ((a[3] * nepersPerDb + a[5] * thetaN + level) * a[1]);
    }
    // Sets the ceiling of a curve: with active at 1 and a growing level, the ratio in step() tends
    // to 1 + 1 / inverseZ, which is the table's dB value as a plain factor. An entry of about 6.02
    // dB gives 1 / (2 - 1) = 1 and a ratio limit of 2. A 0 dB entry would divide by zero.
    double inverseZ (int entry) const { return 1.0 / (std::exp (m[(std::size_t) (23 + 6 * entry)] * nepersPerDb) - 1.0); }

    // One sub-sample of both channels; returns each side's reduction Y.
    std::array<double, 2> step (float& left, float& right)
    {
        float* io[2] = { &left, &right };
        float shunted[2];
        double detector[2];
        // Both detectors must be finished before any gain is computed, because linking takes the
        // larger of the two. That is why the channels are walked in two loops.
        for (int ch = 0; ch < 2; ++ch)
        {
            auto& k = side[ch];
            const float x = *io[ch];
            const float lo = k.slowLevel.lowPass (x);
            const float mid = k.middleLevel.lowPass (x);
            const float r = std::fabs (lo) / mf (66);
            // Falls from 1 towards 0 as the low band grows and tames the squared and cubic terms
            // below. Near silence the power is skipped and the factor is exactly 1.
            const float sat = r > 1e-6f ? 1.0f / (1.0f + std::pow (r, mf (67))) : 1.0f;
            const float ev = k.squaredLevel.lowPass (mf (7) * lo * lo * sat);
            const float e = x + ev + mf (51) * mid * std::fabs (mid) + mf (64) * sat * lo * lo * lo;
            shunted[ch] = e;
            // The detector listens behind the shunt, using the gain left by the previous
            // sub-sample, as this one's gain depends on the detector itself.
            const float d = e * k.shunt;
            // The low-pass runs in every link mode, so its state is current when mode 2 starts to
            // subtract it, which turns it into a high-pass.
            const float dLow = k.linkHighPass.lowPass (d);
            float t = linkMode == 2 ? d - dLow : d;
            if (t < 0.0f)
                t = (1.0f - k.asymmetry) * mf (54) * (-t);
            // Negative halves were flipped and scaled above, and the 0.9 cap on the asymmetry
            // leaves at least a tenth of that scale.
            detector[ch] = t;
        }
        if (linkMode != 0)
            detector[0] = detector[1] = std::max (detector[0], detector[1]);

        std::array<double, 2> reduction {};
        for (int ch = 0; ch < 2; ++ch)
        {
            auto& k = side[ch];
            const double t = detector[ch];
            // Attack moves towards the detector value, but release decays towards zero whatever
            // the input is: from 1.0 with a coefficient of 0.01 the next value is 0.99, whether
            // the detector reads 0.5 or 0.
            k.envelope = t > k.envelope ? k.envelope + (t - k.envelope) * k.attackCoefficient
                                        : k.envelope - k.envelope * k.releaseCoefficient;
            // The previous reduction scales the smoothing speed, a second feedback path besides
            // the shunt.
            k.smoothed += (1.0 - m[70] * k.lastReduction) * (k.envelope - k.smoothed) * k.smoothingCoefficient;
            const double kn = k.knee.advance();
            const double theta = k.threshold.advance();
            const double act = k.active.advance();
            // Splits the knee into a curve pair and a blend. A knee of 0.3 gives p = 0.6, so
            // curves 0 and 1 at fr = 0.6; 0.8 gives p = 1.6, so curves 1 and 2 at 0.6. A knee of 1
            // keeps s at 1 with fr = 1, which avoids reading a fourth curve.
            const double p = 2.0 * kn;
            const int whole = (int) p;
            const int s = whole <= 0 ? 0 : 1;
            const double fr = p - s;

            double g = 0.0;
            // Keeps the logarithm away from zero and skips the curves while the threshold is off;
            // g is then 0 and the held reduction simply decays.
            if (k.smoothed > 1e-9 && act > 0.0)
            {
                const double level = std::log (k.smoothed);
                const double thetaN = theta * nepersPerDb;
                const auto ratio = [&] (int entry) {
                    const double sl = curveLevel (entry, level, thetaN);
                    return 1.0 + sl * act / (sl * inverseZ (entry) + 1.0);
                };
                // Equals 1 - 1 / ratio(entry) in closed form, without a round trip through
                // logarithm and exponential.
                const auto reductionAt = [&] (int entry) {
                    const double sl = curveLevel (entry, level, thetaN);
                    return sl * act / (1.0 + sl * (inverseZ (entry) + act));
                };
                // Between curves the logarithms of the ratios are blended, not the reductions:
                // ratios of 2 and 8 at fr = 0.5 give 4, hence g = 0.75.
                if (fr == 0.0)
                    g = reductionAt (s);
                else if (fr == 1.0)
                    g = reductionAt (s + 1);
                else
                    g = 1.0 - std::exp (-((1.0 - fr) * std::log (ratio (s)) + fr * std::log (ratio (s + 1))));
            }
            // Follows a rising g at once and falls back with the second release. While g rises,
            // held equals g and beta has no effect, so beta shapes the release only.
            k.held = g > k.held ? g : k.held - (k.held - g) * k.secondReleaseCoefficient;
            // Runs from m[73] at knee 0 through m[72] at 0.5 to m[74] at 1, without a jump where
            // the pair changes.
            const double beta = whole == 0 ? m[73] + (m[72] - m[73]) * fr : m[72] + (m[74] - m[72]) * fr;
            const double y = k.held + (g - k.held) * beta;
            k.lastReduction = (float) y;
            k.shunt = (float) (1.0 - y);
            reduction[(std::size_t) ch] = y;

            // Computed from this reduction but used by the next sub-sample's detector, with the
            // same curve pair and blend as the gain.
            float asymmetry = 0.0f;
            if (y > 1e-9)
            {
                const float yf = (float) y, frf = (float) fr;
                if (frf < 1.0f)
                    asymmetry += (1.0f - frf) * mf (55 + s) * std::pow (yf, mf (58 + s));
                if (frf > 0.0f)
                    asymmetry += frf * mf (56 + s) * std::pow (yf, mf (59 + s));
            }
            k.asymmetry = std::min (asymmetry, 0.9f);

            float out = k.shunt * shunted[ch] * k.outputGain.advance();
            // What the low-pass leaves over is the high band; its rectified power, smoothed twice,
            // adds an offset that levels off as it grows.
            const float h = std::fabs (out - k.highSplit.lowPass (out));
            const float hp = h > 1e-9f ? std::pow (h, mf (63)) : 0.0f;
            const float hh = k.highEnvelope2.lowPass (k.highEnvelope1.lowPass (hp));
            out += hh * mf (8) / (hh * mf (52) + 1.0f);
            out -= k.firstOutputHighPass.lowPass (out);
            out -= k.secondOutputHighPass.lowPass (out);
            // Adding (gain - 1) times a band gives that band the table's gain, and a gain of 1
            // changes nothing. Each stage reads the output of the one before, so the order
            // matters.
            out += (mf (3) - 1.0f) * k.lowShelf.lowPass (out);
            out += (mf (5) - 1.0f) * (out - k.highShelf.lowPass (out));
            *io[ch] = out;
        }
        return reduction;
    }
};

struct Case
{
    const char* name;
    Settings first, second; // the second is applied (ramped) half-way
};

// Builds settings from the defaults plus the listed knobs. Nothing carries over from a case's
// first settings to its second: "hot, linked" drops thresholdL from 80 back to its default as it
// raises the knee.
Settings with (std::initializer_list<std::pair<float Settings::*, float>> knobs, int link = 1)
{
    Settings s;
    s.oversampling = 3;
    s.detectorLink = link;
    for (const auto& [field, value] : knobs)
        s.*field = value;
    return s;
}

TEST (Vt7Kernel, BlockPassesMatchTheSubSampleKernelOnMusic)
{
    const Case cases[] = {
        { "defaults", with ({}), with ({}) },
        { "hot, linked", with ({ { &Settings::thresholdL, 80.0f } }), with ({ { &Settings::kneeL, 100.0f } }) },
        { "knee blends, link hpf", with ({ { &Settings::thresholdL, 70.0f }, { &Settings::kneeL, 30.0f } }, 2),
          with ({ { &Settings::kneeL, 80.0f }, { &Settings::attackL, 5.0f } }, 2) },
        { "separate sides",
          with ({ { &Settings::thresholdL, 90.0f }, { &Settings::thresholdR, 40.0f }, { &Settings::kneeR, 0.0f } }, 0),
          with ({ { &Settings::thresholdL, 0.0f }, { &Settings::outputR, 6.0f }, { &Settings::releaseR, 90.0f } }, 0) },
    };
    constexpr int blocks = 120, count = maxChainBlock, subSamples = count * factor;
    const auto input = orvik::testing::musicLike (internalRate, blocks * subSamples, 2, 11);

    for (const auto& c : cases)
    {
        Engine engine;
        ASSERT_TRUE (engine.prepare (2, false, baseRate));
        ASSERT_TRUE (engine.setSettings (c.first, true));
        // Oversampling index 3 has to mean the factor of 8 used here, or the two kernels would run
        // with different coefficients.
        ASSERT_EQ (engine.getEffectiveMode(), 3);
        ReferenceKernel reference;
        reference.apply (c.first);
        reference.finish();

        std::vector<float> fast[2], exact[2];
        double worstOutput = 0.0, worstReduction = 0.0, worstSumRatio = 0.0, peak = 0.0;
        for (int b = 0; b < blocks; ++b)
        {
            if (b == blocks / 2)
            {
                ASSERT_TRUE (engine.setSettings (c.second, false));
                reference.apply (c.second);
            }
            std::array<float, subSamples> l, r;
            // A hot input, so the shunt works hard.
            for (int i = 0; i < subSamples; ++i)
            {
                l[(std::size_t) i] = 3.0f * input[0][(std::size_t) (b * subSamples + i)];
                r[(std::size_t) i] = 3.0f * input[1][(std::size_t) (b * subSamples + i)];
            }
            // Copied before the engine runs, since it overwrites l and r with its output.
            std::array<float, subSamples> refL = l, refR = r;
            std::array<double, maxChainBlock> reduction[2], sums[2];
            engine.processSubSamples (l.data(), r.data(), count, factor, reduction, sums);

            for (int base = 0; base < count; ++base)
            {
                // The engine reports one reduction and one sum per base sample, so the reference
                // gathers its eight sub-samples first: base 3 covers 24 to 31.
                double largest[2] = {}, sum[2] = {};
                for (int i = base * factor; i < (base + 1) * factor; ++i)
                {
                    const auto y = reference.step (refL[(std::size_t) i], refR[(std::size_t) i]);
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        largest[ch] = std::max (largest[ch], y[(std::size_t) ch]);
                        const double out = ch == 0 ? refL[(std::size_t) i] : refR[(std::size_t) i];
                        sum[ch] += out * out;
                        const double got = ch == 0 ? l[(std::size_t) i] : r[(std::size_t) i];
                        worstOutput = std::max (worstOutput, std::fabs (got - out));
                        peak = std::max (peak, std::fabs (out));
                    }
                }
                for (int ch = 0; ch < 2; ++ch)
                {
                    worstReduction = std::max (worstReduction, std::fabs (reduction[ch][(std::size_t) base] - largest[ch]));
                    // The error is relative, so silent stretches are left out to avoid dividing by
                    // zero.
                    if (sum[ch] > 0.0)
                        worstSumRatio = std::max (worstSumRatio, std::fabs (sums[ch][(std::size_t) base] / sum[ch] - 1.0));
                }
            }
        }
        // A power an ulp off feeds back through the shunt, but stays within
        // a few ulps of a signal peaking above 0.5; the double-precision
        // gain computer agrees to 1e-12.
        EXPECT_GT (peak, 0.5) << c.name;
        EXPECT_LT (worstOutput, 1e-6) << c.name;
        EXPECT_LT (worstReduction, 1e-12) << c.name;
        EXPECT_LT (worstSumRatio, 1e-6) << c.name;
    }
}

} // namespace
