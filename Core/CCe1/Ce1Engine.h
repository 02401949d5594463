#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <vector>

#include <juce_core/juce_core.h>

#include "Core/CCe1/Ce1Settings.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/LinearRamp.h"

namespace orvik::ce1
{

// A one-voice chorus and vibrato: the mono sum runs through a short line
// whose delay a sine sweeps around 5 ms. CHORUS mixes the swept copy with
// the dry sum (both sides, or dry left and blended right); VIBRATO plays the
// swept copy alone. The sweep is a modulation, not latency: nothing is
// reported.
class Engine
{
public:
    static constexpr int displayRingSize = 2048;
    static constexpr int traceLength = 128;

    // Message side. 1 or 2 channels, finite 44100..192000 Hz. Sizes the line,
    // clears the display and lands every ramp on the defaults' targets.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false. Refuses before preparation and
    // any share that is negative, above 1 or not finite; the previous
    // settings stay. Equal settings start nothing.
    bool setSettings (const Settings& next, bool immediate);

    // Audio thread. In place; false leaves the buffers untouched.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread: block input and output peaks.
    void fillMeters (MeterSnapshot& meters) const;

    // Message thread: "display" answers {"trace": 128 numbers,
    // "inputLevelPeak": number}; any other op an empty value.
    juce::var handleCommand (const juce::var& message, const float* values, std::size_t count);

    bool isPrepared() const noexcept { return prepared; }
    const Settings& getSettings() const noexcept { return settings; }
    int getLineLength() const noexcept { return (int) line.size(); }
    double getLfoRateHz() const noexcept { return lfoRateHz; }
    int getSamplesPerDisplayEntry() const noexcept { return samplesPerEntry; }

private:
    friend struct EngineProbe; // tests: what a non-finite output meets

    void updateCoefficients (const Settings& next);
    void reset();
    void clearLine() noexcept;

    Settings settings;
    double rate = 48000.0;
    int numChannels = 0;
    bool prepared = false;

    std::vector<float> line;
    std::size_t writeIndex = 0;
    double centreDelay = 0.0;   // 5 ms in samples
    double maximumDelay = 0.0;  // line length - 4
    double displayScale = 0.0;  // 1 / (3 ms in samples)

    double lfoRateHz = 0.0;
    double phaseStep = 0.0;
    double phase = 0.0;

    LinearRamp amplitude, mixRamp, vibratoFade, inputGain, routingFade, blend, bypassFade;

    // Written by the audio thread, read by the display command without a
    // lock: a trace may straddle one entry's write.
    std::array<std::atomic<float>, displayRingSize> displayRing {};
    std::atomic<int> displayIndex { 0 };
    int displayCounter = 0;
    int samplesPerEntry = 1;
    int entriesPerTracePoint = 2;

    float inputPeak = 0.0f, outputPeak = 0.0f;
    std::atomic<float> blockInputLevelPeak { 0.0f };
    std::atomic<float> accumulatedInputLevelPeak { 0.0f };
};

} // namespace orvik::ce1
