/*
 * Puts the air engine behind the module interface and keeps unusable settings away from it.
 * Preparation and processing share one path: check the value count, convert the normalised values,
 * range-check the result, then pass it to the engine. Processing needs an earlier successful
 * engine preparation and otherwise returns false.
 */
#include "Core/CAir/AirAdapter.h"

#include "Core/CAir/AirEngine.h"
#include "engine/CoreAdapter.h"
#include "engine/CoreFrame.h"

namespace orvik::air
{
namespace
{

// The link switch is a flag and the bypass comes from the rack; only the
// three continuous values can leave their ranges.
bool acceptable (const Settings& s) noexcept
{
    return isFiniteWithin (s.midAir, 0.0f, 1.0f) && isFiniteWithin (s.highAir, 0.0f, 1.0f)
           && isFiniteWithin (s.trim, -12.0f, 0.0f);
}

class AirAdapter final : public CoreAdapter<Engine, Settings>
{
public:
    using CoreAdapter::CoreAdapter;

    juce::Result prepare (int, int numChannels, const float* values, std::size_t count, double sampleRate,
                          bool bypass) override
    {
        // The count is tested first, so a mismatch leaves the engine's earlier state alone.
        if (count != expectedCount || ! engine.prepare (numChannels, true, sampleRate))
            return configurationError();
        const auto settings = converter (values, count, bypass);
        if (! acceptable (settings))
            return configurationError();
        // Immediate, so the first block starts at these settings instead of ramping from the
        // all-zero ones.
        engine.setSettings (settings, true);
        return juce::Result::ok();
    }

    // Audio thread.
    bool process (float* const* channels, int numChannels, int numSamples, const float* values, std::size_t count,
                  bool bypass) override
    {
        if (count != expectedCount || ! engine.isPrepared())
            return false;
        const auto settings = converter (values, count, bypass);
        // Refusal leaves the buffers and the engine's last settings untouched.
        if (! acceptable (settings))
            return false;
        // Not immediate: changes glide, over 30 ms for amounts and gains and 10 ms for bypass.
        engine.setSettings (settings, false);
        return engine.process (channels, numChannels, numSamples);
    }
};

} // namespace

std::unique_ptr<ModuleEngine> createAirAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<AirAdapter> (&convertAirParameters, expectedCount, "C-Sirrel");
}

} // namespace orvik::air
