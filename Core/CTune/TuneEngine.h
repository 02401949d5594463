#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include <juce_core/juce_core.h>

#include "Core/CTune/TuneAnalysis.h"
#include "Core/CTune/TuneSettings.h"
#include "engine/ModuleEngine.h"

namespace orvik::tune
{

inline constexpr int audioRingSize = 32768; // per channel

// The pitch correction: the voice is analysed (TuneAnalysis.h), each
// estimate is taken when the delayed audio reaches the moment it describes,
// the correction towards the chosen note glides by the retune law, and two
// crossfaded taps of a delay line, one grain length apart, resynthesise the
// voice at the corrected pitch around the latency (STUDIO) or just behind
// it (LIVE, "0 MS"). Every buffer is a member; nothing allocates after
// construction.
class RackEngine
{
public:
    RackEngine();

    // Message side. 1 or 2 channels, finite 44100..192000 Hz: resets the
    // processing state (not the statistics) and applies the last accepted
    // settings again under the current low-latency flag. A refusal leaves
    // the engine unprepared.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate) noexcept;

    // Audio thread (message side at preparation). Refuses, changing
    // nothing, settings out of range; ramping or not, both paths are the
    // same.
    bool setSettings (const RackSettings& next, bool immediate) noexcept;

    // Audio thread: the correction settings themselves.
    bool applySettings (const CorrectionSettings& next) noexcept;

    // Audio thread. In place; false leaves the buffers untouched.
    bool process (float* const* channels, int numChannels, int numSamples) noexcept;

    void fillMeters (MeterSnapshot& meters) const noexcept;
    int getLatencySamples() const noexcept { return latency; }
    double getTailSeconds() const noexcept { return 0.25; }

    // Message side, before a preparation: STUDIO plays as LIVE while set.
    void setLowLatency (bool enabled) noexcept { lowLatency = enabled; }

    // Message side, while the audio thread runs: the analysis statistics
    // (reset: read and cleared) and the pitch of the last block.
    juce::var query (bool reset);

    bool isPrepared() const noexcept { return prepared; }
    const CorrectionSettings& getCorrectionSettings() const noexcept { return correction; }
    const RackSettings& getLastAcceptedSettings() const noexcept { return lastAccepted; }
    const Analysis& getAnalysis() const noexcept { return analysis; }
    int getTargetNote() const noexcept { return targetNote; }
    double getDetectedMidi() const noexcept { return detectedMidi; }
    bool isVoiced() const noexcept { return voiced; }

private:
    void computeCoefficients() noexcept;
    void resetProcessing() noexcept;
    void applyPitchEstimate (const PitchEstimate& e) noexcept;
    void retarget (int note) noexcept;
    AnalysisContext context() const noexcept { return { correction.effectiveMode, latency, sampleRate, &correction }; }
    bool processBlock (float* const* channels, int numSamples) noexcept;

    // Query hand-off and statistics: written by the audio thread, read on
    // the message side.
    std::atomic<std::int32_t> blockCounter { 0 };
    std::int32_t lastSeenCounter = 0; // message side
    std::atomic<bool> publishedVoiced { false };
    std::atomic<float> publishedInputMidi { 0.0f }, publishedCorrectedMidi { 0.0f };
    std::array<std::atomic<float>, 12> pitchClassWeights {};
    std::atomic<float> driftSum { 0.0f }, driftWeight { 0.0f }, voicedSeconds { 0.0f };

    CorrectionSettings correction;
    RackSettings lastAccepted;
    int numChannels = 2;
    bool prepared = false;
    bool lowLatency = false;
    float inputPeak = 0.0f, outputPeak = 0.0f;

    // Both channels of a sample side by side.
    struct Frame
    {
        float x[2];
    };
    alignas (64) std::array<Frame, audioRingSize> audio {};
    int writeIndex = 0;

    bool voiced = false;
    double frequency = 0.0, detectedMidi = 0.0;
    int targetNote = -1;
    bool noteChange = false;
    std::int64_t retuneCounter = 0;
    double smoothedCorrection = 0.0, publishedCorrection = 0.0;
    double targetPeriod = 48000.0 / 220.0, smoothedPeriod = 48000.0 / 220.0;
    double phase = 0.5, previousGrain = 0.0, wet = 0.0;
    std::int64_t now = 0;

    Analysis analysis;

    double sampleRate = 48000.0;
    int latency = 2400;
    double slow = 1.0, attack = 1.0, fast = 1.0;
    std::int64_t hold = 0;
    double periodCoefficient = 0.0, wetStep = 0.0;
};

} // namespace orvik::tune
