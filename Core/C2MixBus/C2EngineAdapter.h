#pragma once

#include <cstddef>

#include "Core/C2MixBus/TwoBusEngine.h"
#include "engine/ModuleEngine.h"

namespace orvik::twobus
{

// "c-2mixbus" behind the engine interface: twelve host values expanded into
// the engine's fifteen on every block. It refuses nothing at preparation;
// a block with another value count or channel count than prepared is
// refused and left as it came in.
class C2EngineAdapter : public ModuleEngine
{
public:
    C2EngineAdapter() = default;
    ~C2EngineAdapter() override;

    // Message side, audio held out. Never fails; the values are applied by
    // the first block after it, without ramps.
    juce::Result prepare (int maxBlock, int numChannels, const float* values, std::size_t count, double sampleRate,
                          bool bypass) override;

    // Audio thread.
    bool process (float* const* channels, int numChannels, int numSamples, const float* values, std::size_t count,
                  bool bypass) override;

    // 33 after a stereo preparation (the quadrature filter's delay), else 0.
    int getLatencySamples() override;

    // Audio thread: the held input-level and stage-output peaks in floats 0
    // and 2, and 1 and 3; the last block's punch and level peaks in 11 and
    // 12.
    MeterSnapshot getMeters() override;

    juce::var handleCommand (const juce::var& message, const float* values, std::size_t count) override;

    // The engine's fifteen values from the twelve host values and the bypass
    // flag: drive 0 dB, AB blend 0 and no oversampling, the delay held at 0
    // while "phase-enable" is off.
    static void expandValues (const float* hostValues, bool bypass, float* engineValues) noexcept;

    Engine engine;

private:
    int preparedChannels = 0;
    int latency = 0;
};

} // namespace orvik::twobus
