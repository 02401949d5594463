/*
 * Applies the last stage of the chain: an optional saturating character, then output gain, pan and
 * inversion on left and right or on mid and side. configure turns settings into targets, and
 * process moves the current gains towards them, by a one-pole smoother or by a timed ramp when the
 * overall gain changes. A change of character is cross-faded over the same length as a ramp. The
 * characters run their curves at twice the sample rate between half-band filters made of two
 * all-pass branches. prepare sets the coefficients and lengths process depends on, so it has to
 * run first. estimateAutoGainDb stands apart and derives a compensation gain from the bands'
 * analog curves.
 */
#include "Core/CVeskel/OutputStage.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Core/CVeskel/BandDesign.h"
#include "Core/CVeskel/FilterBank.h"
#include "Core/CVeskel/FilterSection.h"

namespace orvik::veskel
{
namespace
{

constexpr double pi = std::numbers::pi;

std::array<double, 6> computeHalfband() noexcept
{
    // An elliptic half-band design with its pass-band edge at 0.23 of the doubled rate, which is
    // 22080 Hz when the base rate is 48 kHz.
    const double t = std::tan (0.23 * pi);
    const double k = t * t;
    const double kp = std::pow (1.0 - k * k, 0.25);
    const double e = (1.0 - kp) / (2.0 * (1.0 + kp));
    const double e4 = e * e * e * e;
    // Power series for the elliptic nome q, here about 0.058. The sums below raise q to squares
    // and near-squares, so their terms vanish after the first few and the limit of 29 is ample.
    const double q = e * (1.0 + 2.0 * e4 + 15.0 * e4 * e4 + 150.0 * e4 * e4 * e4);
    std::array<double, 6> c {};
    for (int i = 1; i <= 6; ++i)
    {
        double num = 0.0, den = 0.5;
        for (int j = 0; j <= 29; ++j)
            num += (j % 2 == 0 ? 1.0 : -1.0) * std::pow (q, (double) (j * (j + 1))) * std::sin ((2 * j + 1) * i * pi / 13.0);
        for (int j = 1; j <= 29; ++j)
            den += (j % 2 == 0 ? 1.0 : -1.0) * std::pow (q, (double) (j * j)) * std::cos (2.0 * j * i * pi / 13.0);
        const double r = std::pow (q, 0.25) * num / den;
        const double w = r * r;
        const double x = std::sqrt ((1.0 - w / k) * (1.0 - k * w)) / (1.0 + w);
        // Coefficients at even indices belong to branch 0 and those at odd indices to branch 1, as
        // runBranch picks them.
        c[(std::size_t) (i - 1)] = (1.0 - x) / (1.0 + x);
    }
    return c;
}

// Keeps decaying filter memories out of the subnormal range, where arithmetic can be very slow. A
// NaN fails both comparisons and passes through unchanged.
double flush (double y) noexcept
{
    return (y < 1e-300 && y > -1e-300) ? 0.0 : y;
}

double runFirstOrder (const FirstOrderCoefficients& c, FirstOrderMemory& m, double x) noexcept
{
    // Input and output are stored separately, so scaling x1 and y1 by one factor rescales the
    // whole state. The ramp in process relies on this.
    const double y = c.b0 * x + c.b1 * m.x1 - c.a1 * m.y1;
    m.x1 = x;
    m.y1 = flush (y);
    return y;
}

// One branch of the half-band filter: three all-passes
// y = a (x - y[n-1]) + x[n-1].
double runBranch (const std::array<double, 6>& a, HalfbandMemory& m, int branch, double x) noexcept
{
    // Runs once per sample at the base rate, where one sample of delay equals two at the doubled
    // rate. That is why each branch needs only one stored input and output per all-pass.
    for (int s = 0; s < 3; ++s)
    {
        const double y = a[(std::size_t) (2 * s + branch)] * (x - m.y1[branch][s]) + m.x1[branch][s];
        m.x1[branch][s] = x;
        m.y1[branch][s] = flush (y);
        x = y;
    }
    return x;
}

// u / (1 + |u / scale|^8)^(1/8): a soft limit near +-scale.
double softLimit (double u, double scale) noexcept
{
    // Almost straight well below the limit: at half of scale the loss is about 0.05 percent, while
    // at scale itself the result is 0.917 of scale. Three square roots give the eighth root.
    const double r = u / scale;
    const double r2 = r * r, r4 = r2 * r2;
    return u / std::sqrt (std::sqrt (std::sqrt (1.0 + r4 * r4)));
}

FirstOrderCoefficients shelf (double f, double gainDb, double fs) noexcept
{
    // Gain g at DC, falling to 1 at half the sample rate; 4 dB gives g of about 1.585.
    const double k = std::tan (pi * f / fs), g = std::pow (10.0, gainDb / 20.0);
    return { (g * k + 1.0) / (k + 1.0), (g * k - 1.0) / (k + 1.0), (k - 1.0) / (k + 1.0) };
}

FirstOrderCoefficients inverseShelf (double f, double gainDb, double fs) noexcept
{
    // The exact reciprocal of shelf for the same arguments, so the pair cancels when nothing
    // between them changes the signal.
    const double k = std::tan (pi * f / fs), g = std::pow (10.0, gainDb / 20.0);
    return { (k + 1.0) / (g * k + 1.0), (k - 1.0) / (g * k + 1.0), (g * k - 1.0) / (g * k + 1.0) };
}

FirstOrderCoefficients dcBlocker (double f, double fs) noexcept
{
    // b0 and b1 cancel at DC, while the gain at half the sample rate is 1.
    const double k = std::tan (pi * f / fs);
    return { 1.0 / (k + 1.0), -1.0 / (k + 1.0), (k - 1.0) / (k + 1.0) };
}

} // namespace

const std::array<double, 6>& designHalfbandAllpass() noexcept
{
    // Computed on the first call only. prepare makes that call, so later ones from process just
    // read the table.
    static const std::array<double, 6> coefficients = computeHalfband();
    return coefficients;
}

void OutputStage::setTargets() noexcept
{
    const double c = autoGainDb;
    targetGain = std::pow (10.0, ((settings.autoGain ? c : 0.0) + settings.outputLevel) / 20.0);
    // The sign goes into the pair alone. targetGain stays positive, which the ramp needs because
    // it divides by it.
    const double h = settings.invert ? -targetGain : targetGain;
    const double p = std::clamp (settings.outputPan / 100.0, -1.0, 1.0);
    targetPair[0] = targetPair[1] = h;
    if (channels == 2)
    {
        // Pan only ever turns one side down: a value of 50 leaves channel 1 at h and halves
        // channel 0. With mid/side on, the same two gains act on mid and side.
        if (p > 0.0)
            targetPair[0] = h * (1.0 - p);
        if (p < 0.0)
            targetPair[1] = h * (1.0 + p);
    }
}

void OutputStage::prepare (double rate, int channelCount) noexcept
{
    (void) designHalfbandAllpass();
    sampleRate = rate;
    channels = channelCount;
    // One-pole step with a time constant of 10 ms: after 480 samples at 48 kHz a gain has covered
    // about 63 percent of its way.
    smoothing = 1.0 - std::exp (-1.0 / (0.01 * rate));
    rampLength = std::max (1, (int) std::ceil (0.02 * rate));
    subtleDc = dcBlocker (2.0, rate);
    subtlePre = shelf (150.0, 4.0, rate);
    subtleDe = inverseShelf (150.0, 4.0, rate);
    warmPre = shelf (150.0, 5.0, rate);
    warmDe = inverseShelf (150.0, 5.0, rate);
    warmShelf = shelf (212.0, 6.0, rate);
    warmDc = dcBlocker (5.0, rate);
    channelState[0] = channelState[1] = CharacterChannel {};
    characterFade = 0;
    // Both are set to the configured character, so the first block starts without a cross-fade.
    previousCharacter = currentCharacter = settings.character;
    setTargets();
    currentGain = targetGain;
    rampStartGain = targetGain;
    currentPair[0] = targetPair[0];
    currentPair[1] = targetPair[1];
    // -1 means no ramp is running and the smoother is in charge.
    rampPosition = -1;
    active = std::fabs (targetPair[0] - 1.0) > 1e-9 || std::fabs (targetPair[1] - 1.0) > 1e-9;
}

void OutputStage::configure (const OutputSettings& s, bool immediate, bool neutral, int delay, double compensationDb) noexcept
{
    // Taken before setTargets overwrites them, since the choice between ramp and smoother depends
    // on what changed.
    const double previousGain = targetGain;
    const double previousPair[2] { targetPair[0], targetPair[1] };
    settings = s;
    autoGainDb = std::isfinite (compensationDb) ? std::clamp (compensationDb, -36.0, 36.0) : 0.0;
    setTargets();

    // A ramp starts only when the overall gain moves and the caller gives a delay of zero or more.
    // A change of pan or polarity alone ends a running ramp and leaves the rest to the smoother; a
    // call that changes no target lets the ramp go on.
    if (! neutral && ! immediate && delay >= 0 && targetGain != previousGain)
    {
        rampStartGain = currentGain;
        // The starting pair is kept relative to the gain, so process can blend pan and polarity
        // apart from the gain curve.
        rampStartPair[0] = currentPair[0] / rampStartGain;
        rampStartPair[1] = currentPair[1] / rampStartGain;
        rampDelay = delay;
        rampPosition = 0;
    }
    else if (immediate || neutral || targetPair[0] != previousPair[0] || targetPair[1] != previousPair[1])
        rampPosition = -1;

    // Jumps straight to the end state: no fade, no ramp, and unity gains with character 0 when
    // neutral.
    if (immediate)
    {
        previousCharacter = currentCharacter = neutral ? 0 : settings.character;
        characterFade = 0;
        currentGain = neutral ? 1.0 : targetGain;
        currentPair[0] = neutral ? 1.0 : targetPair[0];
        currentPair[1] = neutral ? 1.0 : targetPair[1];
        rampPosition = -1;
    }
}

double OutputStage::character (int which, CharacterChannel& state, double x) noexcept
{
    const auto& a = designHalfbandAllpass();
    if (which == 1)
    {
        auto& c = state.subtle;
        const double y = runFirstOrder (subtlePre, c.pre, x);
        // The two branches give the two samples of the doubled rate. Each half-band filter has its
        // own memory, although all share one set of coefficients.
        const double u0 = runBranch (a, c.up, 0, y), u1 = runBranch (a, c.up, 1, y);
        // Offset so that the curve bends asymmetrically; the constant is the
        // curve's image of the offset, so silence stays silence.
        const auto s = [] (double u) { return softLimit (u + 0.14, 2.1) - 0.1399999999931718; };
        // On the way down, the odd sample belongs to the previous pair, so it is held back by one
        // base sample. The halving evens out the sum of two branches that each pass at full level.
        const double odd = c.previousOdd;
        c.previousOdd = s (u1);
        const double out = (runBranch (a, c.down, 0, s (u0)) + runBranch (a, c.down, 1, odd)) / 2.0;
        return runFirstOrder (subtleDc, c.dcBlocker, runFirstOrder (subtleDe, c.deEmphasis, out));
    }

    auto& c = state.warm;
    // Lows are lifted by 5 dB ahead of the curve and lowered again after it, so they reach the
    // limit sooner while the balance at low levels stays the same.
    const double y = runFirstOrder (warmPre, c.pre, 1.0654 * x);
    const double u0 = runBranch (a, c.up, 0, y), u1 = runBranch (a, c.up, 1, y);
    const double odd = c.previousOdd;
    c.previousOdd = softLimit (u1, 3.3);
    const double main = (runBranch (a, c.down, 0, softLimit (u0, 3.3)) + runBranch (a, c.down, 1, odd)) / 2.0;
    const double t = runFirstOrder (warmDe, c.deEmphasis, main);

    // A second path multiplies the signal by its own low-shelved copy.
    const double w0 = runBranch (a, c.upDry, 0, x), w1 = runBranch (a, c.upDry, 1, x);
    const double f = runFirstOrder (warmShelf, c.shelf, x);
    const double f0 = runBranch (a, c.upShelf, 0, f), f1 = runBranch (a, c.upShelf, 1, f);
    // The product is formed at the doubled rate because multiplying two signals creates sums of
    // their frequencies. Limiting both factors first keeps its size below 4.
    const double p0 = softLimit (w0, 2.0) * softLimit (f0, 2.0);
    const double p1 = softLimit (w1, 2.0) * softLimit (f1, 2.0);
    const double oddProduct = c.previousOddProduct;
    c.previousOddProduct = p1;
    const double m = (runBranch (a, c.downProduct, 0, p0) + runBranch (a, c.downProduct, 1, oddProduct)) / 2.0;
    // The product of a signal with its low-shelved copy carries a constant part, which this
    // blocker removes.
    return runFirstOrder (warmDc, c.dcBlocker, t + 0.08480584 * m);
}

bool OutputStage::passesThrough (bool neutral) const noexcept
{
    // The comparisons are exact on purpose: while a gain is still gliding towards its target,
    // skipping the block would make it jump.
    const double gain = neutral ? 1.0 : targetGain;
    const double left = neutral ? 1.0 : targetPair[0], right = neutral ? 1.0 : targetPair[1];
    return (rampPosition < 0 || neutral) && characterFade == 0 && currentCharacter == 0 && currentGain == gain
           && currentPair[0] == 1.0 && currentPair[1] == 1.0 && left == 1.0 && right == 1.0
           && ! (settings.midSide && channels == 2);
}

void OutputStage::process (float* const* ch, int sampleCount, bool neutral) noexcept
{
    const int requested = neutral ? 0 : settings.character;
    if (requested != currentCharacter)
    {
        // The fade counts down from its full length, so the first sample is entirely the old
        // character and the switch itself makes no step.
        previousCharacter = currentCharacter;
        currentCharacter = requested;
        characterFade = rampLength;
    }
    // Unity gains, Clean and left/right: every sample would come out as it
    // went in.
    if (passesThrough (neutral))
        return;

    const bool stereo = channels == 2;
    for (int i = 0; i < sampleCount; ++i)
    {
        if (rampPosition < 0 || neutral)
        {
            const double gain = neutral ? 1.0 : targetGain;
            currentGain += (gain - currentGain) * smoothing;
            currentPair[0] += ((neutral ? 1.0 : targetPair[0]) - currentPair[0]) * smoothing;
            currentPair[1] += ((neutral ? 1.0 : targetPair[1]) - currentPair[1]) * smoothing;
        }
        else
        {
            const int n = ++rampPosition;
            // A rise waits for the delay, while a fall starts at once. With a delay of 100 and a
            // ramp of 960 samples, a rise is complete at n = 1060 and a fall at n = 960.
            const int d = targetGain > rampStartGain ? rampDelay : 0;
            const double v = std::clamp ((double) (n - d) / rampLength, 0.0, 1.0);
            // The reciprocal of the gain moves in a straight line, not the gain itself: from 1 to
            // 0.5, halfway gives 1 / 1.5, or 0.667.
            const double g = 1.0 / (v / targetGain + (1.0 - v) / rampStartGain);
            if (g != currentGain)
            {
                // The DC blockers follow the gain so that their memories
                // meet the rescaled signal.
                const double r = currentGain / g;
                for (auto& c : channelState)
                {
                    c.subtle.dcBlocker.x1 *= r;
                    c.subtle.dcBlocker.y1 *= r;
                    c.warm.dcBlocker.x1 *= r;
                    c.warm.dcBlocker.y1 *= r;
                }
            }
            currentGain = g;
            currentPair[0] = g * (v * targetPair[0] / targetGain + (1.0 - v) * rampStartPair[0]);
            currentPair[1] = g * (v * targetPair[1] / targetGain + (1.0 - v) * rampStartPair[1]);
            // Lands on the exact targets, so the smoother takes over with no rounding remainder to
            // work off.
            if (n - d >= rampLength)
            {
                currentPair[0] = targetPair[0];
                currentPair[1] = targetPair[1];
                currentGain = targetGain;
                rampPosition = -1;
            }
        }

        double x[2] { ch[0][i], stereo ? (double) ch[1][i] : 0.0 };
        if (currentCharacter != 0 || characterFade > 0)
        {
            for (int c = 0; c < channels; ++c)
            {
                const double cur = currentCharacter == 0 ? x[c] : character (currentCharacter, channelState[c], x[c]);
                if (characterFade > 0)
                {
                    // Both characters can run on the same sample because each keeps its own filter
                    // memories within the channel's state.
                    const double prev = previousCharacter == 0 ? x[c] : character (previousCharacter, channelState[c], x[c]);
                    x[c] = cur + (prev - cur) * characterFade / rampLength;
                }
                else
                    x[c] = cur;
            }
            // Counted down once per frame, after all channels, so that left and right are blended
            // with the same weight.
            if (characterFade > 0)
                --characterFade;
        }

        if (stereo && settings.midSide)
        {
            // With the halves taken here, m + s gives back left and m - s gives back right when
            // both gains are 1.
            const double m = (x[0] + x[1]) / 2.0 * currentPair[0];
            const double s = (x[0] - x[1]) / 2.0 * currentPair[1];
            ch[0][i] = (float) (m + s);
            ch[1][i] = (float) (m - s);
        }
        else
        {
            ch[0][i] = (float) (x[0] * currentPair[0]);
            if (stereo)
                ch[1][i] = (float) (x[1] * currentPair[1]);
        }
    }
}

double estimateAutoGainDb (const Settings& settings, double sampleRate, int channels) noexcept
{
    constexpr int points = 64;
    // Held by name until the function returns, so it is alive during each designBandFilter call
    // below.
    const AnalogOnlyDesignScope curvesOnly;
    const Settings filter = applyGainScale (settings);
    ResponseMatrix m[points];
    double frequency[points];
    for (int i = 0; i < points; ++i)
    {
        m[i] = identityResponse();
        // Log-spaced midpoints between 40 Hz and 16 kHz; the first lies near 41.9 Hz and the last
        // near 15.3 kHz.
        frequency[i] = 40.0 * std::pow (400.0, (i + 0.5) / points);
    }
    BandDesign design;
    for (const auto& band : filter.bands)
    {
        designBandFilter (design, band, false, sampleRate, 0.0);
        if (design.count == 0)
            continue;
        // With one channel there is no side to place a band on, so each band counts as Stereo.
        const auto placement = channels == 1 ? (std::int32_t) stereo : band.placement;
        for (int i = 0; i < points; ++i)
            m[i] = applyPlacementResponse (placement, analogDesignResponse (design, frequency[i]), m[i]);
    }
    double sum = 0.0;
    // The sum of the first row is the left output when both inputs carry the same signal.
    for (int i = 0; i < points; ++i)
        sum += std::abs (m[i][0][0] + m[i][0][1]);
    const double mean = sum / points;
    // The mean is taken over magnitudes, not decibels: a mean of 2 gives about -6.02 dB. A mean of
    // zero has no logarithm and gives no compensation.
    return mean > 0.0 ? -20.0 * std::log10 (mean) : 0.0;
}

} // namespace orvik::veskel
