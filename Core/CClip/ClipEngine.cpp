/*
 * Clips audio in place at an oversampled rate. Settings are range-checked and stored, then reached
 * by ramps; each call runs in chunks of at most maxBlock samples, which are cleaned, copied into a
 * delayed dry line, raised in rate, driven, clipped and scaled, lowered again and faded against
 * the dry copy. Preparation must succeed before processing, since it sizes the buffers and ramps
 * for one channel count and factor. The curve drawn by transferCurve shares the knee with the
 * audio path but uses no ramps or slope averaging.
 */
#include "Core/CClip/ClipEngine.h"

#include <algorithm>
#include <cmath>

#include <juce_dsp/juce_dsp.h>

#include "Core/CClip/ClipParameters.h"

namespace orvik::clip
{
namespace
{

// The knee of a magnitude already normalised by the ceiling: linear up to
// t, flat from t + w, a parabola between.
float knee (float u, float shape) noexcept
{
    // Shape 0.5 gives t = 0.6 and w = 0.8, so the curve is flat from 1.4; u = 1 comes out as 1 -
    // 0.16 / 1.6 = 0.9.
    const float t = 1.0f - 0.8f * shape;
    const float w = 2.0f * (1.0f - t);
    if (u <= t)
        return u;
    // At shape 0 the knee has no width and this becomes a hard clip, with no division by w.
    if (w < 0.000001f || u >= t + w)
        return 1.0f;
    return u - (u - t) * (u - t) / (2.0f * w);
}

double cube (double x) noexcept { return x * x * x; }

// The B-spline-smoothed ramp max(x, 0), for the hard clip.
double smoothedRamp (double x, double s) noexcept
{
    // Beyond 1.5 s from the corner both terms are 0 and the plain ramp remains; at the corner
    // itself the result is (5.0625 - 0.1875) s / 24, about 0.203 s.
    const double r = std::fabs (x) / s;
    const double outer = std::max (1.5 - r, 0.0), inner = std::max (0.5 - r, 0.0);
    return std::max (x, 0.0) + s * (outer * cube (outer) - 3.0 * inner * cube (inner)) / 24.0;
}

// The B-spline-smoothed square ramp max(x, 0)^2, for the soft knee. Its
// right half follows from the left one, since max(x, 0)^2 = x^2 - max(-x, 0)^2
// and the window's variance is s^2 / 4.
double smoothedSquareRamp (double x, double s) noexcept
{
    const double r = std::fabs (x) / s;
    const double outer = std::max (1.5 - r, 0.0), inner = std::max (0.5 - r, 0.0);
    // At x = 0 the tail is 7.5 s^2 / 60 = s^2 / 8, and the right half gives s^2 / 4 - s^2 / 8, so
    // the halves meet.
    const double tail = s * s * (outer * outer * cube (outer) - 3.0 * inner * inner * cube (inner)) / 60.0;
    return x <= 0.0 ? tail : x * x + s * s / 4.0 - tail;
}

} // namespace

Engine::Engine() = default;
Engine::~Engine() = default;

Settings Engine::convertParameters (const float* values, bool bypass)
{
    const auto d = buildClipParameterDescriptors();
    Settings s;
    s.drive = (float) d[0].toPlain (values[0]);
    s.ceiling = (float) d[1].toPlain (values[1]);
    s.shape = values[2];
    s.output = (float) d[3].toPlain (values[3]);
    s.bypass = bypass;
    return s;
}

float Engine::staticCurve (float x, float ceiling, float shape) noexcept
{
    return std::copysign (ceiling * knee (std::fabs (x) / ceiling, shape), x);
}

float Engine::smoothedKnee (float a, float ceiling, float shape, double h, double s, double e) noexcept
{
    // With almost no slope the window shrinks to a point, and the smoothed ramps could not divide
    // by s.
    if (s < 0.0000001)
        return staticCurve (a, ceiling, shape);

    // Both forms start from the straight line h, take away what bends off at the positive corner
    // and add the mirror image at the negative one, which a wide window can reach across zero. The
    // soft form writes its parabola as the square ramp from 1 - e less the one from 1 + e, over 4
    // e; with e near 0 that division fails, so the hard form uses plain ramps.
    double y = 0.0;
    if (e < 0.000001)
        y = h - smoothedRamp (h - 1.0, s) + smoothedRamp (-1.0 - h, s);
    else
        y = h
            + (smoothedSquareRamp (h - 1.0 + e, s) - smoothedSquareRamp (h - 1.0 - e, s)
               - smoothedSquareRamp (-1.0 - h + e, s) + smoothedSquareRamp (-1.0 - h - e, s))
                  / (-4.0 * e);

    // A negative average has to be cut to 0 here, because copysign would drop its sign and return
    // its magnitude.
    y = std::clamp (y, 0.0, 1.0);
    return (float) std::copysign (y * (double) ceiling, (double) a);
}

void Engine::transferCurve (const Settings& s, float* levelsDb) noexcept
{
    const float ceiling = decibelsToGain (s.ceiling);
    for (int i = 0; i < transferPoints; ++i)
    {
        // The last point, i = 84, is -36 + 42 = 6 dB before drive.
        const float level = -36.0f + 0.5f * (float) i + s.drive;
        const float k = knee (decibelsToGain (level) / ceiling, s.shape);
        const float magnitude = std::fabs (k * ceiling);
        // A magnitude of 0 has no logarithm and takes the -100 dB floor. Output is added
        // afterwards, so it shifts the floor too.
        const float outDb = magnitude > 0.0f ? std::max (-100.0f, 20.0f * std::log10 (magnitude)) : -100.0f;
        levelsDb[i] = outDb + s.output;
    }
}

bool Engine::prepare (int newMaxBlock, int numChannels, int newFactor, double rate)
{
    // Refusals come before the first assignment, so an engine prepared earlier keeps its
    // configuration.
    if (numChannels < 1 || numChannels > 2 || newMaxBlock < 1 || newMaxBlock > 65536 || ! std::isfinite (rate)
        || rate < 44100.0 || rate > 192000.0)
        return false;
    int stages = 0;
    switch (newFactor)
    {
        case 1: stages = 0; break;
        case 2: stages = 1; break;
        case 4: stages = 2; break;
        case 8: stages = 3; break;
        default: return false;
    }

    sampleRate = rate;
    maxBlock = newMaxBlock;
    channels = numChannels;
    factor = newFactor;

    oversampler.prepare (numChannels, stages, maxBlock);
    latency = (int) std::lroundf (oversampler.getLatencyInSamples());

    for (int ch = 0; ch < 2; ++ch)
    {
        // One slot more than the latency lets the slot after the one just written hold the sample
        // from latency steps ago. With latency 3 there are 4 slots: after writing slot 3, slot 0
        // is 3 samples old. With latency 0 the single slot returns the current sample.
        dryLine[ch].assign ((std::size_t) latency + 1, 0.0f);
        dryBlock[ch].assign ((std::size_t) maxBlock, 0.0f);
    }
    // These four ramps step once per oversampled sample, hence the factor: at 48 kHz and 4x, 5 ms
    // is 960 steps, against 240 for the bypass fade at the base rate.
    const int parameterRamp = (int) std::floor (factor * rate * 0.005);
    driveRamp.length = ceilingRamp.length = shapeRamp.length = outputRamp.length = parameterRamp;
    bypassRamp.length = (int) std::floor (rate * 0.005);

    prepared = true;
    oversampler.reset();
    dryWriteIndex = 0;
    inputPeak = outputPeak = clipPeak = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        previousInput[ch] = inputBeforeThat[ch] = 0.0f;
    // Has to follow the length assignments above, since it hands those lengths to the ramps. The
    // stored settings survive preparation and are where the ramps land.
    jumpRamps();
    return true;
}

bool Engine::inRange (const Settings& s) noexcept
{
    const auto within = [] (float x, float low, float high) { return std::isfinite (x) && x >= low && x <= high; };
    return within (s.drive, 0.0f, 24.0f) && within (s.ceiling, -24.0f, 0.0f) && within (s.shape, 0.0f, 1.0f)
           && within (s.output, -24.0f, 24.0f);
}

void Engine::jumpRamps() noexcept
{
    driveRamp.reset (driveRamp.length, settings.drive);
    ceilingRamp.reset (ceilingRamp.length, settings.ceiling);
    shapeRamp.reset (shapeRamp.length, settings.shape);
    outputRamp.reset (outputRamp.length, settings.output);
    bypassRamp.reset (bypassRamp.length, settings.bypass ? 1.0f : 0.0f);
}

bool Engine::setSettings (const Settings& s, bool immediate) noexcept
{
    if (! inRange (s))
        return false;
    // The target is stored at once, ahead of the ramps, so a later prepare lands on it.
    settings = s;
    if (immediate)
    {
        jumpRamps();
        return true;
    }
    driveRamp.setTarget (s.drive);
    ceilingRamp.setTarget (s.ceiling);
    shapeRamp.setTarget (s.shape);
    outputRamp.setTarget (s.output);
    bypassRamp.setTarget (s.bypass ? 1.0f : 0.0f);
    return true;
}

bool Engine::process (float* const* io, int numChannels, int numSamples) noexcept
{
    if (io == nullptr || ! prepared || numSamples < 0 || numChannels != channels)
        return false;
    for (int ch = 0; ch < numChannels; ++ch)
        if (io[ch] == nullptr)
            return false;

    const juce::ScopedNoDenormals noDenormals;
    // Peaks cover one whole call, across its chunks; a refused call returns earlier and leaves the
    // previous ones standing.
    inputPeak = outputPeak = clipPeak = 0.0f;
    const int dryLength = latency + 1;

    for (int start = 0; start < numSamples; start += maxBlock)
    {
        const int n = std::min (maxBlock, numSamples - start);

        for (int i = 0; i < n; ++i)
        {
            const int readIndex = dryWriteIndex + 1 == dryLength ? 0 : dryWriteIndex + 1;
            for (int ch = 0; ch < numChannels; ++ch)
            {
                auto& sample = io[ch][start + i];
                // The cleaned value is also written back, because the oversampler reads its input
                // from io. A non-finite sample would otherwise linger in the filter histories.
                const float x = std::isfinite (sample) ? std::clamp (sample, -1000000.0f, 1000000.0f) : 0.0f;
                sample = x;
                inputPeak = std::max (inputPeak, std::fabs (x));
                dryLine[ch][(std::size_t) dryWriteIndex] = x;
                // Kept aside because the way down overwrites io before the bypass fade needs the
                // dry signal.
                dryBlock[ch][(std::size_t) i] = dryLine[ch][(std::size_t) readIndex];
            }
            dryWriteIndex = readIndex;
        }

        // In mono both entries point at the one channel, so io[1] is not read.
        float* const chunk[2] = { io[0] + start, io[numChannels - 1] + start };
        oversampler.processUp (chunk, n);

        const int upSamples = n * factor;
        float peak = clipPeak;
        const auto clipSample = [this, &peak] (float* p, int ch, float g, float c, float shape, float o) {
            const float x = *p;
            const float x1 = previousInput[ch], x2 = inputBeforeThat[ch];
            inputBeforeThat[ch] = x1;
            previousInput[ch] = x;
            // The slope is a three-point backward difference: inputs 0, 1, 4 give (0 + 12 - 4) / 2
            // = 4. The history holds samples before drive, so g scales the slope as well as the
            // sample.
            const float y = factor >= 4 ? transfer (g * x, (x2 + 3.0f * x - 4.0f * x1) * 0.5f * g, c, shape)
                                        : staticCurve (g * x, c, shape);
            // Measured before the output gain, so this peak shows the level at the clip stage.
            peak = std::max (peak, std::fabs (y));
            *p = o * y;
        };
        // While any ramp moves, all four advance once per oversampled sample and the channels
        // share that step; advancing them inside the channel loop would make stereo ramps finish
        // in half the time.
        if (driveRamp.isRamping() || ceilingRamp.isRamping() || shapeRamp.isRamping() || outputRamp.isRamping())
        {
            for (int j = 0; j < upSamples; ++j)
            {
                const float g = driveGain (driveRamp.next());
                const float c = ceilingGain (ceilingRamp.next());
                const float shape = shapeRamp.next();
                const float o = outputGain (outputRamp.next());
                for (int ch = 0; ch < numChannels; ++ch)
                    clipSample (oversampler.getOversampled (ch) + j, ch, g, c, shape, o);
            }
        }
        else
        {
            // Settled ramps give their targets at every sample: the gains
            // hold for the chunk, and each channel runs on its own.
            const float g = driveGain (driveRamp.next());
            const float c = ceilingGain (ceilingRamp.next());
            const float shape = shapeRamp.next();
            const float o = outputGain (outputRamp.next());
            for (int ch = 0; ch < numChannels; ++ch)
            {
                float* p = oversampler.getOversampled (ch);
                for (int j = 0; j < upSamples; ++j)
                    clipSample (p + j, ch, g, c, shape, o);
            }
        }
        clipPeak = peak;

        oversampler.processDown (chunk, n);

        for (int i = 0; i < n; ++i)
        {
            const float b = bypassRamp.next();
            for (int ch = 0; ch < numChannels; ++ch)
            {
                auto& sample = io[ch][start + i];
                const float dry = dryBlock[ch][(std::size_t) i];
                // Full bypass takes the dry sample directly, so a non-finite processed sample
                // cannot spoil it through the subtraction. The clipper runs on under bypass, which
                // keeps its filters and histories current for the fade back.
                float out = b >= 1.0f ? dry : (dry - sample) * b + sample;
                if (! std::isfinite (out))
                    out = 0.0f;
                outputPeak = std::max (outputPeak, std::fabs (out));
                sample = out;
            }
        }
    }
    return true;
}

} // namespace orvik::clip
