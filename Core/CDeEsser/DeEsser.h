#pragma once

#include <vector>

#include "Core/CDeEsser/DeEsserSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/LinearRamp.h"

namespace orvik::deesser
{

// Splits the program into a tonal and a sibilant part. Sibilance is judged
// sample by sample from the energy ratio of a detector band to the full band
// over the last 26 ms; the audio is delayed by half the smoothing time so
// the gain change lands on the sibilant it was caused by.
class Engine
{
public:
    // Message side, audio held out: allocates the rings, applies the default
    // settings and resets. Refuses anything but 1 or 2 channels at a finite
    // 44100..192000 Hz.
    bool prepare (int numChannels, double sampleRate);

    // The adapter's form; this engine never oversamples.
    bool prepare (int numChannels, bool /*allowOversampling*/, double sampleRate) { return prepare (numChannels, sampleRate); }

    // Immediate (message side): the look-ahead follows the settings and the
    // gains jump. Not immediate (audio thread): refused when the look-ahead
    // would move, since the latency the rack reported must hold.
    bool setSettings (const Settings& settings, bool immediate);

    // Audio thread, in place.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread.
    void fillMeters (MeterSnapshot& meters) const noexcept;

    // The look-ahead in samples: the engine's latency.
    int getLatencySamples() const noexcept { return lookAhead; }

    // Audio thread: the key replaces the program in the detector until it is
    // cleared with (null, 0).
    void setExternalKey (const float* const* keyChannels, int numKeyChannels) noexcept;

    // Message side; takes effect at the next preparation or immediate apply.
    void setLowLatency (bool enabled) noexcept { lowLatency = enabled; }

    // Band-to-full power ratio above which a sample counts as sibilant.
    double getDetectionThreshold() const noexcept { return threshold; }

private:
    struct FirstOrderHighPass
    {
        double b0 = 1.0, a1 = 0.0, x1 = 0.0, y1 = 0.0;
        double process (double x) noexcept;
    };

    struct BiquadCoefficients
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };

    // Direct form I.
    struct Biquad
    {
        BiquadCoefficients c;
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        double process (double x) noexcept;
    };

    int lookAheadFor (const Settings& s) const noexcept;
    void updateFilters (const Settings& s) noexcept;
    void reset() noexcept;
    void jumpRamps() noexcept;

    bool lowLatency = false;
    Settings settings;

    const float* const* keyChannels = nullptr;
    int keyCount = 0;

    FirstOrderHighPass detectorHighPass1[2];
    Biquad detectorHighPass2[2];
    Biquad detectorLowPass[2];
    double detectorLowPassBlend = 0.0;
    Biquad crossover[2];

    int ringLength = 0;
    std::vector<float> audioRing[2];
    std::vector<float> detectorRing[2];
    int writeIndex = 0;

    int windowLength = 1;
    std::vector<double> bandWindow, fullWindow;
    int windowIndex = 0;
    double bandSum = 0.0, fullSum = 0.0;     // running sums over the window
    double bandFresh = 0.0, fullFresh = 0.0; // exact sums, replacing the running ones once per window

    double threshold = 0.0;
    double attackCoefficient = 1.0, releaseCoefficient = 1.0;
    bool previouslyDetected = false;
    double sibilancePresence = 0.0;

    LinearRamp tonalGain, sibilanceGain, mix, outputGain, bypass, audition;

    double sampleRate = 0.0;
    int channels = 0;
    int lookAhead = 0;
    bool prepared = false;

    float inputPeak = 0.0f, outputPeak = 0.0f, gainReductionDb = 0.0f;
};

} // namespace orvik::deesser
