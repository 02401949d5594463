/*
 * Builds preset XML from small pieces, reads it into a Rack and pushes audio through it. Module
 * elements go into rackDocument, whose text goes to load; the test then calls prepare itself
 * before it uses render.
 */
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "engine/rack/Rack.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::testing
{

// "test-gain" module XML with gain in dB and latency in samples.
inline juce::String gainModule (const juce::String& uuid, float gainDb, int latency, const juce::String& attributes = {})
{
    // Values are stored normalised. A latency of 48 samples is written as 48 / 4096 = 0.01171875,
    // and twelve decimals hold any whole number of 4096ths exactly.
    const auto d = registry::getParameterDescriptors ("test-gain");
    return "<Module uuid='" + uuid + "' typeId='test-gain' " + attributes + "><Parameters><Parameter id='gain' value='"
           + juce::String ((double) d[0].toNormalised (gainDb), 9) + "'/><Parameter id='latency' value='"
           + juce::String ((double) latency / 4096.0, 12) + "'/></Parameters></Module>";
}

inline juce::String recorderModule (const juce::String& uuid, int latency)
{
    // A division by 262145 gives no short decimal, so fifteen places keep the error far below one
    // sample.
    return "<Module uuid='" + uuid + "' typeId='test-recorder'><Parameters><Parameter id='latency' value='"
           + juce::String ((double) latency / 262145.0, 15) + "'/></Parameters></Module>";
}

inline juce::String rackDocument (const juce::String& modules, const juce::String& graph = {}, const juce::String& rootAttributes = {})
{
    // Schema 2 is declared only when a graph is given.
    const auto schema = graph.isEmpty() ? "1" : "2";
    return juce::String ("<OrvikPreset schemaVersion='") + schema + "' engine='Orvik' " + rootAttributes + ">" + graph
           + "<Modules>" + modules + "</Modules></OrvikPreset>";
}

inline juce::String uuidFor (int i)
{
    // Adding 1 keeps index 0 from giving an all-zero id.
    return juce::String::formatted ("%08x-0000-4000-8000-%012x", i + 1, i + 1);
}

inline void load (Rack& rack, const juce::String& text)
{
    auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr) << text;
    const auto result = rack.readState (*xml);
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage() << "\n" << text;
}

// Renders planar channels through the rack in host blocks of blockSize.
inline bool render (Rack& rack, std::vector<std::vector<float>>& signal, int blockSize,
                    std::vector<std::vector<float>>* key = nullptr)
{
    // Works in place and stops at the first refused block. The last block may be shorter: 1200
    // samples in blocks of 64 end with 48.
    const int length = (int) signal[0].size();
    for (int start = 0; start < length; start += blockSize)
    {
        const int n = std::min (blockSize, length - start);
        // With one channel, front and back are the same vector, so both pointers stay valid.
        float* channels[2] = { signal.front().data() + start, signal.back().data() + start };
        const float* keys[2] = { nullptr, nullptr };
        int keyCount = 0;
        if (key != nullptr)
        {
            keys[0] = key->front().data() + start;
            keys[1] = key->back().data() + start;
            keyCount = (int) key->size();
        }
        if (! rack.process (channels, (int) signal.size(), n, keys, keyCount))
            return false;
    }
    return true;
}

} // namespace orvik::testing
