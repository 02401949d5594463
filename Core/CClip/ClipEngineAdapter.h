#pragma once

#include <cstddef>
#include <memory>

#include "Core/CClip/ClipEngine.h"
#include "engine/ModuleEngine.h"

namespace orvik::clip
{

// "c-clip" behind the engine interface: a 4x clip engine, its meters and the
// "transfer" command the editor draws its curve from.
class ClipEngineAdapter : public ModuleEngine
{
public:
    static constexpr std::size_t valueCount = 4;
    static constexpr int oversamplingFactor = 4;

    ~ClipEngineAdapter() override;

    // Message side, audio held out.
    juce::Result prepare (int maxBlock, int numChannels, const float* values, std::size_t count, double sampleRate,
                          bool bypass) override;

    // Audio thread.
    bool process (float* const* channels, int numChannels, int numSamples, const float* values, std::size_t count,
                  bool bypass) override;

    int getLatencySamples() override;

    // Audio thread.
    MeterSnapshot getMeters() override;

    // Message side: {"op": "transfer"} answers {"transfer": [85 levels in dB]}.
    juce::var handleCommand (const juce::var& message, const float* values, std::size_t count) override;

    Engine engine;
};

// The factory's hook for "c-clip" (ClipModule.cpp).
std::unique_ptr<ModuleEngine> createClipAdapter (std::size_t expectedCount, const juce::XmlElement*);

} // namespace orvik::clip
