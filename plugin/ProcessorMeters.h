#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include <juce_audio_basics/juce_audio_basics.h>

namespace orvik
{

// Levels the audio callback writes for the editor. Peaks are raised by
// compare-and-swap and taken by exchange with 0; counts are added; mean
// squares and the block power are plain whole-word stores.
struct ProcessorMeters
{
    std::atomic<float> rackInputPeak { 0.0f }, rackOutputPeak { 0.0f };
    std::atomic<std::int32_t> sidechainChannels { 0 };
    std::atomic<float> sidechainPeak { 0.0f };
    std::array<std::atomic<float>, 2> inputPeak {}, outputPeak {};
    std::array<std::atomic<float>, 2> inputMeanSquare {}, outputMeanSquare {};
    std::array<std::atomic<std::uint64_t>, 2> inputCount {}, outputCount {};
    std::atomic<double> inputBlockPower { -1.0 }; // the rack build only; -1 when there is none
    double meterCoefficient = 0.0;                // one pole, 65 ms; set while the audio thread is held out

    // Audio thread: peaks and mean squares of the first mainChannels
    // channels (at most two); with rackBuild also the block power.
    void meterInput (const juce::AudioBuffer<float>& buffer, int mainChannels, bool rackBuild) noexcept;
    void meterOutput (const juce::AudioBuffer<float>& buffer, int mainChannels) noexcept;
    // The meter part of the silence path: the sidechain readings stay.
    // Audio thread, or the message side with it held out.
    void silence() noexcept;
    // Everything back to 0, the sidechain peak too. Any thread.
    void reset() noexcept;
};

} // namespace orvik
