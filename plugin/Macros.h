#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include <juce_audio_processors/juce_audio_processors.h>

namespace orvik::macros
{

inline constexpr int macroCount = 4;
inline constexpr int maxTargets = 64;

// One macro: a normalised control that drives its targets. Host threads
// call the setter and getters; the value and counter are single words and
// the setter never blocks.
class Parameter final : public juce::HostedAudioProcessorParameter
{
public:
    explicit Parameter (int index);
    ~Parameter() override;

    float getValue() const override;
    void setValue (float newValue) override;
    float getDefaultValue() const override;
    juce::String getName (int maximumLength) const override;
    juce::String getLabel() const override;
    juce::String getText (float value, int maximumLength) const override;
    float getValueForText (const juce::String& text) const override;
    bool isAutomatable() const override;
    juce::String getParameterID() const override;

    void setMacroName (const juce::String& name);
    std::int32_t getChangeCounter() const noexcept { return changeCounter.load (std::memory_order_acquire); }

private:
    std::atomic<std::int32_t> changeCounter { 0 };
    const int index;
    const juce::String parameterId;
    std::atomic<float> value { 0.5f };
    mutable std::mutex nameMutex;
    juce::String name;
};

// One mapping target: a module parameter (busIndex -1) or a bus level
// (parameterIndex -1), with its three anchors.
struct Target
{
    std::int32_t moduleIndex = -1;
    std::int32_t parameterIndex = -1;
    std::int32_t stepCount = 0;
    std::int32_t busIndex = -1;
    float defaultPosition = 0.5f;
    float low = 0.0f, middle = 0.0f, high = 0.0f;
    bool discrete = false;
};

// The value a target takes at macro position x, before the module rule
// (finite, clamped, snapped) or the bus rule (x 66 - 60 dB).
float targetValue (const Target& target, float x) noexcept;

// What the processor keeps per macro. Written on the message side while
// the audio thread is held out; the audio thread reads the table and owns
// audioSeen.
struct MacroState
{
    std::int32_t targetCount = 0;
    std::array<Target, maxTargets> targets {};
    std::array<std::pair<juce::String, juce::String>, maxTargets> keys;
    std::int32_t audioSeen = 0;
    std::int32_t messageSeen = 0;
};

} // namespace orvik::macros
