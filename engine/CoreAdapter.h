#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/ModuleEngine.h"
#include "engine/dsp/HalfBandFir.h"

namespace orvik
{

// What a core module's engine offers beyond the required prepare, setSettings,
// process and fillMeters decides which interface slots the adapter fills.
namespace detail
{
template <typename E> concept EngineReportsLatency = requires (E& e) { { e.getLatencySamples() } -> std::convertible_to<int>; };
template <typename E> concept EngineOversamples = requires (const E& e) { { e.isOversampled() } -> std::convertible_to<bool>; };
template <typename E> concept EngineHasTail = requires (E& e) { { e.getTailSeconds() } -> std::convertible_to<double>; };
template <typename E> concept EngineTakesKey = requires (E& e, const float* const* k, int n) { e.setExternalKey (k, n); };
template <typename E> concept EngineFollowsTempo = requires (E& e, double bpm) { e.setTempo (bpm); };
template <typename E> concept EngineTakesForcedTempo = requires (E& e, bool force, double bpm) { e.setTempo (force, bpm); };
template <typename E> concept EngineHasLowLatency = requires (E& e, bool on) { e.setLowLatency (on); };
template <typename E> concept EngineAnswersQuery = requires (E& e, bool reset) { { e.query (reset) } -> std::convertible_to<juce::var>; };
template <typename E> concept EngineHandlesCommands = requires (E& e, const juce::var& m, const float* v, std::size_t n) {
    { e.handleCommand (m, v, n) } -> std::convertible_to<juce::var>;
};
// A module whose engine leaves the range check to the adapter declares
// isWithinRange (const Settings&) beside its settings.
template <typename S> concept SettingsHaveRangeCheck = requires (const S& s) { { isWithinRange (s) } -> std::convertible_to<bool>; };
} // namespace detail

// Tempo-synced engines run between 20 and 999 BPM; anything else (NaN
// included) plays at 140.
inline double clampModuleTempo (double bpm) noexcept
{
    return (bpm >= 20.0 && bpm <= 999.0) ? bpm : 140.0;
}

// The generic adapter of the core module types: translates the normalised
// value list into the engine's settings through the type's converter. The
// conversion runs once after every preparation and then only when the
// values or the bypass flag changed, or after the engine refused settings.
//
// Engine requirements:
//   bool prepare (int numChannels, bool allowOversampling, double sampleRate);
//   bool setSettings (const Settings&, bool immediate);        // audio thread
//   bool process (float* const*, int numChannels, int numSamples); // audio thread
//   void fillMeters (MeterSnapshot&) const;                      // audio thread
// and optionally getLatencySamples / isOversampled, getTailSeconds,
// setExternalKey, setTempo, setLowLatency, query, handleCommand; an engine
// whose setSettings accepts any settings has the adapter check them with
// the module's isWithinRange (const Settings&). setTempo takes the tempo
// alone, or (force, bpm) for engines that jump to a new tempo on the first
// block after a preparation (the rack's force flag); either way the tempo
// arrives held to the synced range.
template <typename Engine, typename Settings>
class CoreAdapter : public ModuleEngine
{
public:
    using Converter = Settings (*) (const float* values, std::size_t count, bool bypass);

    CoreAdapter (Converter converterToUse, std::size_t expectedValueCount, std::string_view name)
        : converter (converterToUse), expectedCount (expectedValueCount), displayName (name),
          appliedValues (expectedValueCount, 0.0f)
    {
    }

    juce::Result prepare (int /*maxBlock*/, int numChannels, const float* values, std::size_t count,
                          double sampleRate, bool bypass) override
    {
        settingsCurrent = false;
        if (count != expectedCount || ! engine.prepare (numChannels, true, sampleRate))
            return configurationError();
        if (! apply (converter (values, count, bypass), true))
            return configurationError();
        return juce::Result::ok();
    }

    bool process (float* const* channels, int numChannels, int numSamples, const float* values, std::size_t count,
                  bool bypass) override
    {
        if (count != expectedCount)
            return false;
        // Bitwise: equal bits convert to equal settings, which the engine
        // would take as no change.
        if (! settingsCurrent || bypass != appliedBypass
            || (count > 0 && std::memcmp (values, appliedValues.data(), count * sizeof (float)) != 0))
        {
            if (! apply (converter (values, count, bypass), false))
            {
                settingsCurrent = false; // converted again at the next block
                return false;
            }
            std::copy_n (values, count, appliedValues.begin());
            appliedBypass = bypass;
            settingsCurrent = true;
        }
        return engine.process (channels, numChannels, numSamples);
    }

    int getLatencySamples() override
    {
        if constexpr (detail::EngineReportsLatency<Engine>)
            return engine.getLatencySamples();
        else if constexpr (detail::EngineOversamples<Engine>)
            return engine.isOversampled() ? oversamplingLatencySamples : 0;
        else
            return 0;
    }

    MeterSnapshot getMeters() override
    {
        MeterSnapshot snapshot;
        engine.fillMeters (snapshot);
        return snapshot;
    }

    double getTailSeconds() override
    {
        if constexpr (detail::EngineHasTail<Engine>)
            return engine.getTailSeconds();
        else
            return 0.25;
    }

    void setExternalKey (const float* const* keyChannels, int numKeyChannels, bool) override
    {
        if constexpr (detail::EngineTakesKey<Engine>)
        {
            if (keyChannels == nullptr || numKeyChannels <= 0)
                engine.setExternalKey (nullptr, 0);
            else
                engine.setExternalKey (keyChannels, std::min (numKeyChannels, 2));
        }
    }

    bool hasKeyDetector() override { return detail::EngineTakesKey<Engine>; }

    void setTempo (bool force, double bpm) override
    {
        if constexpr (detail::EngineTakesForcedTempo<Engine>)
            engine.setTempo (force, clampModuleTempo (bpm));
        else if constexpr (detail::EngineFollowsTempo<Engine>)
            engine.setTempo (clampModuleTempo (bpm));
    }

    void setLowLatency (bool enabled) override
    {
        if constexpr (detail::EngineHasLowLatency<Engine>)
        {
            engine.setLowLatency (enabled);
            // The flag can change which settings the engine takes (its
            // look-ahead), so the next block converts again. Message side,
            // like a preparation: the rack holds the audio thread out.
            settingsCurrent = false;
        }
    }

    juce::var query (bool reset) override
    {
        if constexpr (detail::EngineAnswersQuery<Engine>)
            return engine.query (reset);
        else
            return {};
    }

    juce::var handleCommand (const juce::var& message, const float* values, std::size_t count) override
    {
        if constexpr (detail::EngineHandlesCommands<Engine>)
            return engine.handleCommand (message, values, count);
        else
            return {};
    }

    Engine engine;
    const Converter converter;
    const std::size_t expectedCount;
    const std::string_view displayName;

protected:
    juce::Result configurationError() const
    {
        return juce::Result::fail ("Invalid " + juce::String (displayName.data(), displayName.size()) + " configuration");
    }

private:
    bool apply (const Settings& settings, bool immediate)
    {
        if constexpr (detail::SettingsHaveRangeCheck<Settings>)
            if (! isWithinRange (settings))
                return false;
        return engine.setSettings (settings, immediate);
    }

    // What the engine's settings were last converted from; audio thread.
    std::vector<float> appliedValues;
    bool appliedBypass = false;
    bool settingsCurrent = false;
};

} // namespace orvik
