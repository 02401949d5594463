#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <juce_core/juce_core.h>

#include "Core/CDoubler/DoublerSettings.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/LinearRamp.h"
#include "engine/dsp/StateVariableFilter.h"

namespace orvik::doubler
{

// Two synthetic double-tracked copies of the input. Each voice reads the
// channel's own delay line at its delay, a slow seeded random drift and a
// small constant pitch offset from a two-tap sweeping delay (a delay-line
// pitch shifter with a crossfaded 40 ms window); the voices are panned,
// summed, band-limited and mixed with the dry signal. The voice delays are
// the effect, not latency: nothing is reported.
class Engine
{
public:
    static constexpr int numVoices = 2;
    static constexpr std::uint32_t seeds[numVoices] = { 0x9e37a9f2u, 0x3c6f23abu };

    // Message side. 1 or 2 channels, finite 44100..192000 Hz. Allocates both
    // lines and lands every ramp on the defaults' targets.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Every field finite and within its range (bounds inclusive).
    static bool validateSettings (const Settings& s) noexcept;

    // Audio thread when immediate is false. Refuses before preparation and
    // invalid settings, which leave the previous ones in force. Equal
    // settings start nothing.
    bool setSettings (const Settings& next, bool immediate);

    // Audio thread. In place; false leaves the buffers untouched.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread: block input and output peaks.
    void fillMeters (MeterSnapshot& meters) const;

    // Message thread: "display" answers {"levels": [voice 1, voice 2]}; any
    // other op an empty value.
    juce::var handleCommand (const juce::var& message, const float* values, std::size_t count);

    bool isPrepared() const noexcept { return prepared; }
    const Settings& getSettings() const noexcept { return settings; }
    int getLineLength() const noexcept { return (int) lines[0].size(); }
    double getPitchStep (int voice) const noexcept { return pitchStep[voice]; }
    float getVoiceLevel (int voice) const noexcept { return publishedLevel[voice].load (std::memory_order_relaxed); }

private:
    friend struct EngineProbe; // tests: what a non-finite output meets

    void designVoiceFilters (const Settings& next);
    void reset();

    Settings settings;
    double rate = 48000.0;
    int numChannels = 0;
    bool prepared = false;

    std::vector<float> lines[2];
    std::size_t writeIndex = 0;
    double window = 0.0;      // W, 40 ms in samples
    double maximumTap = 0.0;  // line length - 4
    double driftSamples = 0.0; // 6 ms in samples

    // Voice state, a lane per voice.
    dsp::DoublePair pitchStep {};
    dsp::DoublePair windowPhase {}; // 0..W
    dsp::DoublePair driftPhase {};
    dsp::DoublePair driftPrevious {}, driftNext {};
    std::uint32_t random[numVoices] {};
    double driftStep = 0.0; // mod rate / fs
    double modDepth = 0.0;

    LinearRamp mixRamp, amountRamp, widthRamp, bypassFade, lowCutEnable, highCutEnable;
    LinearRamp voiceDelay[numVoices], voiceGain[numVoices], voicePan[numVoices];

    // Per output channel: two low-pass sections, then two high-pass ones.
    StateVariableFilter highCut[2][2], lowCut[2][2];

    float inputPeak = 0.0f, outputPeak = 0.0f;
    std::atomic<float> publishedLevel[numVoices] {};
};

} // namespace orvik::doubler
