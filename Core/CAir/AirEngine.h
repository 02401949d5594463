#pragma once

#include "Core/CAir/AirSettings.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/StateVariableFilter.h"

namespace orvik::air
{

// An enhancer that adds two high-passed copies of the signal back to it
// (around 3 kHz and 10 kHz), each through its own fast RMS compressor, so
// quiet air is lifted more than loud air. No latency and no oversampling:
// the bands are linear filters and the compressors only scale them.
class Engine
{
public:
    static constexpr int numBands = 2;

    // Message side. 1 or 2 channels, finite 44100..192000 Hz. Clears all
    // state and lands every ramp on the targets of all-zero settings.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    bool isPrepared() const noexcept { return prepared; }
    const Settings& getSettings() const noexcept { return settings; }

    // Audio thread when immediate is false. The caller has range-checked the
    // settings (the adapter does); new targets are computed only when a field
    // changed, and immediate lands every ramp on its target.
    bool setSettings (const Settings& next, bool immediate);

    // Audio thread. In place; false leaves the buffers untouched.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread: block input and output peaks.
    void fillMeters (MeterSnapshot& meters) const;

private:
    struct Band
    {
        StateVariableFilter filter;
        double meanSquare = 0.0;
        double gainDb = 0.0; // smoothed compressor gain
    };

    void computeTargets (const Settings& next);
    void clearChannel (int channel) noexcept;

    Settings settings;
    double rate = 48000.0;
    int numChannels = 0;
    bool prepared = false;

    Band bands[2][numBands]; // [channel][mid, high]

    LinearRamp amount[numBands], makeupGain, trimGain, bypassMix;

    double detectorCoefficient = 0.0;
    double attackCoefficient[numBands] {}, releaseCoefficient[numBands] {};

    float inputPeak = 0.0f, outputPeak = 0.0f;
};

} // namespace orvik::air
