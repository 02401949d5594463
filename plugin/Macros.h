#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/rack/ModuleRecord.h"

namespace orvik::macros
{

inline constexpr int macroCount = 4;
inline constexpr int maxTargets = 64;

// One macro: a normalised control that drives its targets. Host threads
// call the setter and getters; the value and counter are single words and
// the setter never blocks.
class Parameter final : public juce::AudioProcessorParameterWithID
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

    // The user name from the mapping, cut to 40 characters. Any thread.
    void setMacroName (const juce::String& name);
    juce::String getMacroName() const;
    std::int32_t getChangeCounter() const noexcept { return changeCounter.load (std::memory_order_acquire); }

private:
    std::atomic<std::int32_t> changeCounter { 0 };
    const int index;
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

// One macro's targets in table order, with the key of each: the module
// UUID as the document writes it (or the bus id) and the parameter id
// ("gainDb" for a bus). The keys find the targets in the document rack;
// the indices find them in the playing rack.
struct TargetTable
{
    std::int32_t targetCount = 0;
    std::array<Target, maxTargets> targets {};
    std::array<std::pair<juce::String, juce::String>, maxTargets> keys;
};

// What the processor keeps per macro. Written on the message side while
// the audio thread is held out; the audio thread reads the table and owns
// audioSeen.
struct MacroState : TargetTable
{
    std::int32_t audioSeen = 0;
    std::int32_t messageSeen = 0;
};

// The four macros' targets as a document's front-end state defines them.
struct Mapping
{
    std::array<TargetTable, macroCount> tables;
    std::array<juce::String, macroCount> names;
    std::array<float, macroCount> positions { 0.5f, 0.5f, 0.5f, 0.5f };
    std::int32_t skippedCount = 0; // bindings that could not be used
};

// Builds the mapping from the "macros" and "macroPositions" of a front-end
// state, resolving bindings against a rack's modules and bus ids (in graph
// order). Malformed parts are skipped and counted, never fatal.
std::unique_ptr<Mapping> readMapping (const juce::var& uiState, const std::vector<ModuleRecord>& modules,
                                      const std::vector<juce::String>& busIds);

// The value of a module target at macro position x: finite, 0..1, snapped.
// Audio-thread safe.
float moduleTargetValue (const Target& target, float x) noexcept;

// The level of a bus target at macro position x, dB. Audio-thread safe.
float busTargetDb (const Target& target, float x) noexcept;

} // namespace orvik::macros

namespace orvik
{

// The JSON of a rack document's "UiState" child (its text children joined);
// void when there is none or it is not valid JSON.
juce::var readUiStateJson (const juce::XmlElement& document);
// The same for a UiState text as a rack gives it (Rack::getUiState).
juce::var readUiStateJson (const juce::String& uiStateText);

} // namespace orvik
