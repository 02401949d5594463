#include "Core/CAir/AirEngine.h"

#include <algorithm>
#include <cmath>

namespace orvik::air
{
namespace
{

// Fitted constants, mid band first, high band second. The compressors are
// RMS: the threshold is a linear level and the gain above it follows
// (level / threshold)^exponent with exponent -(1 - 1 / ratio), ratios
// 3.9300691 and 7.3458682.
constexpr double cornerHz[] = { 3033.8919, 9824.0051 };
constexpr float damping[] = { 1.5793307f, 1.3028032f }; // 1 / Q, Q 0.63317961 and 0.76757567
constexpr double threshold[] = { 0.031576202, 0.0093818291 };
constexpr double gainExponent[] = { -0.7455515476814389, -0.8638690522653265 };
constexpr double attackSeconds[] = { 0.0005, 0.003 };
constexpr double releaseSeconds[] = { 0.144, 0.166 };

// How much of the band is added and the output gain (dB), at 25, 50, 75 and
// 100 % of the band's control; 0 % adds nothing at 0 dB.
constexpr float amountTable[][4] = {
    { 0.76623403f, 1.4681427f, 2.3081605f, 3.3717637f },
    { 1.9243703f, 3.9589093f, 6.5335529f, 9.833184f },
};
constexpr float gainTableDb[][4] = {
    { 0.83538232f, 1.0655577f, 1.0626373f, 0.84859917f },
    { 1.1034421f, 1.5581985f, 1.8065086f, 1.9448566f },
};

constexpr double inverseThresholdSquared[] = { 1.0 / (threshold[0] * threshold[0]), 1.0 / (threshold[1] * threshold[1]) };
constexpr double powerRatioToDb = 4.3429448190325182; // 10 / ln(10)

constexpr double detectorSeconds = 0.001;

// Piecewise linear through (0, 0) and the four table points.
float interpolate (const float (&table)[4], float control) noexcept
{
    const float x = std::clamp (4.0f * control, 0.0f, 4.0f);
    const int i = std::min ((int) x, 3);
    const float f = x - (float) i;
    if (i == 0)
        return table[0] * f;
    return table[i - 1] + (table[i] - table[i - 1]) * f;
}

double onePole (double seconds, double sampleRate) noexcept
{
    return 1.0 - std::exp (-1.0 / (seconds * sampleRate));
}

} // namespace

bool Engine::prepare (int channels, bool, double sampleRate)
{
    if (! isSupportedConfiguration (channels, sampleRate))
        return false;

    rate = sampleRate;
    numChannels = channels;
    for (auto& channel : bands)
        for (int b = 0; b < numBands; ++b)
            channel[b].filter.design (cornerHz[b], rate, damping[b]);

    detectorCoefficient = onePole (detectorSeconds, rate);
    for (int b = 0; b < numBands; ++b)
    {
        attackCoefficient[b] = onePole (attackSeconds[b], rate);
        releaseCoefficient[b] = onePole (releaseSeconds[b], rate);
    }
    const int parameterRamp = std::max (1, (int) std::lround (0.03 * rate));
    for (auto* ramp : { &amount[0], &amount[1], &makeupGain, &trimGain })
        ramp->reset (parameterRamp, ramp->target);
    bypassMix.reset (std::max (1, (int) std::lround (0.01 * rate)), bypassMix.target);

    prepared = true;
    settings = Settings { 0.0f, 0.0f, false, 0.0f, false };
    computeTargets (settings);
    for (int ch = 0; ch < 2; ++ch)
        clearChannel (ch);
    for (auto& channel : bands)
        for (auto& band : channel)
            band.gainDb = 0.0;
    for (auto* ramp : { &amount[0], &amount[1], &makeupGain, &trimGain, &bypassMix })
        jumpToTarget (*ramp);
    inputPeak = outputPeak = 0.0f;
    return true;
}

void Engine::computeTargets (const Settings& next)
{
    const float controls[numBands] = { next.midAir, next.highAir };
    float makeupDb = 0.0f;
    for (int b = 0; b < numBands; ++b)
    {
        amount[b].setTarget (interpolate (amountTable[b], controls[b]));
        makeupDb += interpolate (gainTableDb[b], controls[b]);
    }
    makeupGain.setTarget (decibelsToGain (makeupDb));
    trimGain.setTarget (decibelsToGain (next.trim));
    bypassMix.setTarget (next.bypass ? 1.0f : 0.0f);
}

bool Engine::setSettings (const Settings& next, bool immediate)
{
    if (! prepared)
        return false;
    if (! (next == settings))
    {
        computeTargets (next);
        settings = next;
    }
    if (immediate)
        for (auto* ramp : { &amount[0], &amount[1], &makeupGain, &trimGain, &bypassMix })
            jumpToTarget (*ramp);
    return true;
}

void Engine::clearChannel (int channel) noexcept
{
    for (auto& band : bands[channel])
    {
        band.filter.clear();
        band.meanSquare = 0.0;
    }
}

bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;

    inputPeak = outputPeak = 0.0f;
    for (int i = 0; i < numSamples; ++i)
    {
        const double bandAmount[numBands] = { amount[0].next(), amount[1].next() };
        const double makeup = makeupGain.next();
        const double trim = trimGain.next();
        const float b = bypassMix.next();

        for (int ch = 0; ch < channelCount; ++ch)
        {
            const float x = sanitiseInput (channels[ch][i]);
            inputPeak = std::max (inputPeak, std::fabs (x));

            double sum = x;
            for (int k = 0; k < numBands; ++k)
            {
                auto& band = bands[ch][k];
                const float hp = band.filter.highPass (x);

                // Above the threshold, 20 log10 ((level / threshold)^exponent)
                // with level = sqrt (meanSquare) equals the exponent times
                // 10 log10 (meanSquare / threshold^2): no square root, no
                // power, and one natural logarithm.
                band.meanSquare += (2.0 * hp * hp - band.meanSquare) * detectorCoefficient;
                const double ratio = band.meanSquare * inverseThresholdSquared[k];
                const double targetDb = ratio > 1.0 ? gainExponent[k] * powerRatioToDb * std::log (ratio) : 0.0;
                band.gainDb += (targetDb - band.gainDb)
                               * (band.gainDb > targetDb ? attackCoefficient[k] : releaseCoefficient[k]);

                // A band that is not mixed in adds nothing; its detector
                // still runs so it is ready when the band comes up.
                if (bandAmount[k] != 0.0)
                    sum += bandAmount[k] * decibelsToGain ((float) band.gainDb) * hp;
            }
            const float wet = (float) (sum * makeup * trim);

            float out = b <= 0.0f ? wet : b >= 1.0f ? x : wet + (x - wet) * b;
            if (! std::isfinite (out))
            {
                // The smoothed gains stay: they are bounded and pick up again.
                clearChannel (ch);
                out = 0.0f;
            }
            outputPeak = std::max (outputPeak, std::fabs (out));
            channels[ch][i] = out;
        }
    }
    return true;
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
}

} // namespace orvik::air
