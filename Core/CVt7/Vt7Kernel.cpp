#include <algorithm>
#include <cmath>

#include "Core/CVt7/Vt7Engine.h"

namespace orvik::vt7
{
namespace
{

// ln 10 / 20: decibels to natural-log units.
constexpr double nepersPerDb = 0.11512925464970229;

} // namespace

void Engine::setModelCoefficients() noexcept
{
    const auto at = [this] (int index) { return onePoleCoefficient (model[(std::size_t) index], internalRate); };
    for (auto& k : kernel)
    {
        k.firstOutputHighPass.g = at (0);
        k.secondOutputHighPass.g = at (1);
        k.lowShelf.g = at (2);
        k.highShelf.g = at (4);
        k.slowLevel.g = at (6);
        k.middleLevel.g = at (50);
        k.linkHighPass.g = at (9);
        k.highSplit.g = at (61);
        k.highEnvelope1.g = at (62);
        k.highEnvelope2.g = at (62);
        k.squaredLevel.g = at (65);
    }
}

void Engine::applySide (KernelChannel& side, float threshold, float attack, float release, float knee, float outputDb) noexcept
{
    const auto m = mapSideKnobs (model, threshold, attack, release, knee, outputDb, internalRate);
    side.threshold.retarget ((float) m.thresholdDb);
    side.active.retarget (m.active);
    side.knee.retarget (m.knee);
    side.outputGain.retarget (m.outputGain);
    side.attackCoefficient = m.attackCoefficient;
    side.releaseCoefficient = m.releaseCoefficient;
    side.secondReleaseCoefficient = m.secondReleaseCoefficient;
    side.smoothingCoefficient = m.smoothingCoefficient;
}

double Engine::curveTerm (int entry, double level, double thresholdScaled, double active) const noexcept
{
    // a0..a5 of the entry; the term is the log of the shunt's attenuation at
    // this level, reaching a4 dB of attenuation when the detector is far
    // above the threshold.
    const double* a = model.data() + 19 + 6 * entry;
    const double s = std::exp ((a[2] * nepersPerDb + thresholdScaled + level) * a[0])
                     + std::exp ((a[3] * nepersPerDb + a[5] * thresholdScaled + level) * a[1]);
    return std::log (1.0 + s * active / (s / curveZ[(std::size_t) entry] + 1.0));
}

void Engine::processSample (float& left, float& right, double* reductionMax, double* sumsOfSquares) noexcept
{
    float* const io[2] = { &left, &right };
    float shunted[2], detector[2];

    const auto mf = [this] (int index) { return (float) model[(std::size_t) index]; };

    // Detector input: the signal the shunt acts on is the input plus a few
    // fitted level-dependent terms; the detector sees it after the previous
    // sub-sample's shunt gain.
    for (int ch = 0; ch < 2; ++ch)
    {
        auto& k = kernel[ch];
        const float x = *io[ch];
        const float lo = k.slowLevel.lowPass (x);
        const float mid = k.middleLevel.lowPass (x);
        const float r = std::fabs (lo) / mf (66);
        const float sat = r > 1e-6f ? 1.0f / (1.0f + std::pow (r, mf (67))) : 1.0f;
        const float ev = k.squaredLevel.lowPass (mf (7) * lo * lo * sat);
        const float e = x + ev + mf (51) * mid * std::fabs (mid) + mf (64) * sat * lo * lo * lo;
        shunted[ch] = e;
        const float d = e * k.shunt;
        const float dLow = k.linkHighPass.lowPass (d);
        float t = linkMode == 2 ? d - dLow : d;
        if (t < 0.0f)
            t = (1.0f - k.asymmetry) * mf (54) * (-t);
        detector[ch] = t;
    }
    if (linkMode != 0)
        detector[0] = detector[1] = std::max (detector[0], detector[1]);

    for (int ch = 0; ch < 2; ++ch)
    {
        auto& k = kernel[ch];
        const double t = detector[ch];
        if (t > k.envelope)
            k.envelope += (t - k.envelope) * k.attackCoefficient;
        else
            k.envelope -= k.envelope * k.releaseCoefficient;
        k.smoothed += (1.0 - model[70] * k.lastReduction) * (k.envelope - k.smoothed) * k.smoothingCoefficient;

        const double kn = k.knee.advance();
        const double theta = k.threshold.advance();
        const double act = k.active.advance();

        // The knee picks two neighbouring curve entries and their blend.
        const double p = 2.0 * kn;
        const int i = (int) p;
        const int s = i <= 0 ? 0 : 1;
        const double fr = p - s;

        double acc = 0.0;
        if (k.smoothed > 1e-9 && act > 0.0)
        {
            const double level = std::log (k.smoothed);
            const double thetaN = theta * nepersPerDb;
            if (fr < 1.0)
                acc += (1.0 - fr) * curveTerm (s, level, thetaN, act);
            if (fr > 0.0)
                acc += fr * curveTerm (s + 1, level, thetaN, act);
        }
        const double g = 1.0 - std::exp (-acc);

        if (g > k.held)
            k.held = g;
        else
            k.held -= (k.held - g) * k.secondReleaseCoefficient;

        // Part instant, part held reduction, weighted by the knee.
        const double beta = i == 0 ? model[73] + (model[72] - model[73]) * fr : model[72] + (model[74] - model[72]) * fr;
        const double y = k.held + (g - k.held) * beta;
        k.lastReduction = (float) y;
        reductionMax[ch] = std::max (reductionMax[ch], y);

        k.shunt = (float) (1.0 - y);
        float out = k.shunt * shunted[ch];

        // The shunt treats the two half-waves unequally by an amount that
        // grows with the reduction.
        double asymmetry = 0.0;
        if (y > 1e-9)
        {
            if (fr < 1.0)
                asymmetry += (1.0 - fr) * model[(std::size_t) (55 + s)] * std::pow (y, model[(std::size_t) (58 + s)]);
            if (fr > 0.0)
                asymmetry += fr * model[(std::size_t) (56 + s)] * std::pow (y, model[(std::size_t) (59 + s)]);
        }
        k.asymmetry = std::min ((float) asymmetry, 0.9f);

        out *= k.outputGain.advance();

        // A level-dependent bias from the high-frequency content.
        const float h = std::fabs (out - k.highSplit.lowPass (out));
        const float hp = h > 1e-9f ? std::pow (h, mf (63)) : 0.0f;
        const float hh = k.highEnvelope2.lowPass (k.highEnvelope1.lowPass (hp));
        out += hh * mf (8) / (hh * mf (52) + 1.0f);

        // The output transformer's tone.
        out -= k.firstOutputHighPass.lowPass (out);
        out -= k.secondOutputHighPass.lowPass (out);
        out += (mf (3) - 1.0f) * k.lowShelf.lowPass (out);
        out += (mf (5) - 1.0f) * (out - k.highShelf.lowPass (out));

        sumsOfSquares[ch] += (double) out * out;
        *io[ch] = out;
    }
}

} // namespace orvik::vt7
