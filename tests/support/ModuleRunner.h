#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/ModuleEngine.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::testing
{

// Runs a whole signal (one vector per channel) through an engine in place,
// in chunks of at most `chunk` samples, reading the meters after each chunk
// as the rack does; false when a chunk is refused.
inline bool processInChunks (ModuleEngine& engine, std::vector<std::vector<float>>& signal, const std::vector<float>& values,
                             bool bypass, int chunk, std::vector<MeterSnapshot>* meters = nullptr)
{
    const int channels = (int) signal.size();
    const int length = (int) signal[0].size();
    std::vector<float*> pointers ((std::size_t) channels);
    for (int start = 0; start < length; start += chunk)
    {
        const int n = std::min (chunk, length - start);
        for (int ch = 0; ch < channels; ++ch)
            pointers[(std::size_t) ch] = signal[(std::size_t) ch].data() + start;
        if (! engine.process (pointers.data(), channels, n, values.data(), values.size(), bypass))
            return false;
        const auto snapshot = engine.getMeters();
        if (meters != nullptr)
            meters->push_back (snapshot);
    }
    return true;
}

// One module engine made by the registry, with the value list it is driven
// with: the small fixture module tests build their cases on.
class ModuleRunner
{
public:
    explicit ModuleRunner (std::string type)
        : typeId (std::move (type)), values (registry::getDefaultParameterValues (typeId)),
          engine (registry::createModuleEngine (typeId, nullptr))
    {
        if (engine == nullptr)
            throw std::runtime_error ("no engine for " + typeId);
    }

    // Sets a parameter by its real value: a choice by its index, a
    // percentage in percent.
    ModuleRunner& set (const char* id, double real)
    {
        const auto index = registry::findParameterIndex (typeId, id);
        if (index < 0)
            throw std::runtime_error (std::string ("no parameter ") + id);
        const auto& d = registry::getParameterDescriptors (typeId)[(std::size_t) index];
        values[(std::size_t) index] = d.choices.isEmpty() ? d.toNormalised (real) : (float) (real / (d.steps - 1));
        return *this;
    }

    juce::Result prepare (int channels, double sampleRate)
    {
        return engine->prepare (64, channels, values.data(), values.size(), sampleRate, bypass);
    }

    // Processes the signal in place in chunks of at most `chunk` samples,
    // keeping every chunk's meters; false when a chunk is refused.
    bool run (std::vector<std::vector<float>>& signal, int chunk = 64, std::vector<MeterSnapshot>* meters = nullptr)
    {
        return processInChunks (*engine, signal, values, bypass, chunk, meters);
    }

    const std::string typeId;
    std::vector<float> values;
    bool bypass = false;
    std::unique_ptr<ModuleEngine> engine;
};

} // namespace orvik::testing
