#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "Core/CClip/ClipOversampler.h"
#include "engine/dsp/LinearRamp.h"

namespace orvik::clip
{

struct Settings
{
    float drive = 0.0f;    // dB
    float ceiling = -1.0f; // dBFS at the nonlinear stage
    float shape = 0.5f;    // 0 hard clip .. 1 widest knee
    float output = 0.0f;   // dB
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

// A static clipper: drive, a soft-knee or hard clip at the ceiling, output
// gain, run oversampled. At 4x and above the clip curve is averaged over
// each sample's local slope, which keeps the clipped waveform's aliasing
// down; a dry path delayed by the oversampler's latency feeds the bypass
// fade.
class Engine
{
public:
    Engine();
    ~Engine();

    Engine (const Engine&) = delete;
    Engine& operator= (const Engine&) = delete;

    // The four normalised values to settings: drive, ceiling and output
    // through their descriptors, shape as it stands. Any thread; allocates
    // nothing once the list exists.
    static Settings convertParameters (const float* values, bool bypass);

    // Message side: builds the oversampler (factor 1, 2, 4 or 8) and sizes
    // every buffer for maxBlock (1..65536) samples, then resets.
    bool prepare (int maxBlock, int numChannels, int factor, double sampleRate);

    // Ramped (audio thread) or immediate; refuses out-of-range settings
    // without changing anything.
    bool setSettings (const Settings& settings, bool immediate) noexcept;

    // Audio thread, in place.
    bool process (float* const* channels, int numChannels, int numSamples) noexcept;

    int getLatencySamples() const noexcept { return latency; }
    float getInputPeak() const noexcept { return inputPeak; }
    float getOutputPeak() const noexcept { return outputPeak; }
    float getClipPeak() const noexcept { return clipPeak; }

    // The static curve of one sample: x clipped at the linear ceiling with
    // the knee of the shape.
    static float staticCurve (float x, float ceiling, float shape) noexcept;

    // The static curve averaged over a quadratic B-spline window whose
    // half-width is 1.5 times the local slope. Most samples leave through
    // the two window tests, so those are inline.
    static float transfer (float a, float slope, float ceiling, float shape) noexcept
    {
        const double c = ceiling;
        const double h = std::fabs ((double) a) / c;
        const double s = std::fabs ((double) slope) / c;
        const double e = 0.8 * (double) shape;
        if (1.0 - e >= h + 1.5 * s)
            return a; // the window lies in the linear part
        if (h - 1.5 * s >= 1.0 + e)
            return std::copysign (ceiling, a); // the window lies in the flat part
        return smoothedKnee (a, ceiling, shape, h, s, e);
    }

    // What the editor draws: output levels in dB for input levels from -36
    // to +6 dBFS in 0.5 dB steps.
    static constexpr int transferPoints = 85;
    static void transferCurve (const Settings& settings, float* levelsDb) noexcept;

private:
    // The window straddles a corner of the curve: h and s are the sample's
    // magnitude and slope over the ceiling, e the knee's half-width.
    static float smoothedKnee (float a, float ceiling, float shape, double h, double s, double e) noexcept;

    // 0 at -100 dB and below, so a fully closed gain is exactly silent.
    static float decibelsToGain (float dB) noexcept { return dB <= -100.0f ? 0.0f : std::exp (dB * 0.115129255f); }

    // A dB value's linear factor, recomputed only when the value moved.
    struct GainCache
    {
        float decibels = 0.0f;
        float gain = 1.0f;
        float operator() (float dB) noexcept
        {
            if (dB != decibels)
            {
                decibels = dB;
                gain = decibelsToGain (dB);
            }
            return gain;
        }
    };

    static bool inRange (const Settings& s) noexcept;
    void jumpRamps() noexcept;

    float previousInput[2] {};
    float inputBeforeThat[2] {};
    Settings settings;
    double sampleRate = 48000.0;
    int maxBlock = 0;
    int channels = 0;
    int factor = 4;
    int latency = 0;
    int dryWriteIndex = 0;
    bool prepared = false;
    float inputPeak = 0.0f, outputPeak = 0.0f, clipPeak = 0.0f;

    Oversampler oversampler;
    std::vector<float> dryLine[2];
    std::vector<float> dryBlock[2];

    // At the oversampled rate, except the bypass fade at the base rate.
    LinearRamp driveRamp, ceilingRamp, shapeRamp, outputRamp, bypassRamp;
    GainCache driveGain, ceilingGain, outputGain;
};

} // namespace orvik::clip
