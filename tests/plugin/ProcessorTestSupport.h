#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "plugin/Deliverables.h"
#include "plugin/PluginEntry.h"
#include "plugin/PluginProcessor.h"
#include "tests/engine/rack/RackTestSupport.h"

namespace orvik::testing
{

// A processor whose framework accepts any bus layout, so that a test can
// hand the preparation one the processor's own rule refuses.
class PermissiveProcessor : public PluginProcessor
{
public:
    using PluginProcessor::PluginProcessor;

protected:
    bool canApplyBusesLayout (const BusesLayout&) const override { return true; }
};

inline std::unique_ptr<PluginProcessor> makeRackProcessor()
{
    return std::make_unique<PluginProcessor> ("", "", 0.0, fourCharacterCode ("Orvk"));
}

// The processor a deliverable's entry point builds, without the editor
// factory it hands over (tests/editor builds it with one).
inline std::unique_ptr<PluginProcessor> makeProcessor (const DeliverableConstants& row)
{
    std::unique_ptr<juce::AudioProcessor> created (createDeliverableProcessor (row.deliverable));
    auto* processor = dynamic_cast<PluginProcessor*> (created.get());
    EXPECT_NE (processor, nullptr);
    if (processor != nullptr)
        created.release();
    return std::unique_ptr<PluginProcessor> (processor);
}

inline std::unique_ptr<PluginProcessor> makeSingleModuleProcessor (const juce::String& typeId)
{
    return std::make_unique<PluginProcessor> (typeId, "C-Test", 1.0, fourCharacterCode ("Ci99"));
}

inline std::unique_ptr<juce::XmlElement> parse (const juce::String& text)
{
    auto xml = juce::parseXML (text);
    EXPECT_NE (xml, nullptr) << text;
    return xml;
}

// An install as the editor (transition allowed) or as the host
// (preparation and state loads: no transition).
inline juce::Result install (PluginProcessor& processor, const juce::String& text, bool transitionAllowed = true)
{
    const auto xml = parse (text);
    if (xml == nullptr)
        return juce::Result::fail ("unparsable test document");
    std::unique_ptr<juce::XmlElement> noRoot;
    return processor.installDocument (*xml, {}, false, transitionAllowed, noRoot, nullptr);
}

// A rack processor that has installed a document (as the host does before
// preparing) and been prepared.
inline std::unique_ptr<PluginProcessor> preparedRack (const juce::String& document, double rate = 48000.0, int block = 512)
{
    auto processor = makeRackProcessor();
    EXPECT_TRUE (install (*processor, document, false).wasOk()) << processor->getStatusText();
    processor->prepareToPlay (rate, block);
    EXPECT_TRUE (processor->isReady()) << processor->getStatusText();
    return processor;
}

// A document of one "test-gain" module per (gain dB, latency) pair.
inline juce::String gainRack (const std::vector<std::pair<float, int>>& modules, const juce::String& rootAttributes = {})
{
    juce::String text;
    for (std::size_t i = 0; i < modules.size(); ++i)
        text << gainModule (uuidFor ((int) i), modules[i].first, modules[i].second);
    return rackDocument (text, {}, rootAttributes);
}

inline float decibels (float gainDb)
{
    return std::pow (10.0f, gainDb / 20.0f);
}

// Renders planar channels through the processor in host blocks.
inline void renderBlocks (PluginProcessor& processor, std::vector<std::vector<float>>& signal, int blockSize, bool bypassed = false)
{
    juce::MidiBuffer midi;
    const int length = (int) signal[0].size();
    std::vector<float*> pointers (signal.size());
    for (int start = 0; start < length; start += blockSize)
    {
        const int n = std::min (blockSize, length - start);
        for (std::size_t c = 0; c < signal.size(); ++c)
            pointers[c] = signal[c].data() + start;
        juce::AudioBuffer<float> buffer (pointers.data(), (int) pointers.size(), n);
        if (bypassed)
            processor.processBlockBypassed (buffer, midi);
        else
            processor.processBlock (buffer, midi);
    }
}

inline std::vector<std::vector<float>> constantSignal (int channels, int length, float value)
{
    return std::vector<std::vector<float>> ((std::size_t) channels, std::vector<float> ((std::size_t) length, value));
}

inline bool allZero (const std::vector<std::vector<float>>& signal)
{
    for (const auto& channel : signal)
        for (const float x : channel)
            if (x != 0.0f)
                return false;
    return true;
}

// Every processor meter at its silent reading.
inline void expectSilentMeters (const PluginProcessor& processor)
{
    const auto& m = processor.getProcessorMeters();
    EXPECT_EQ (m.rackInputPeak.load(), 0.0f);
    EXPECT_EQ (m.rackOutputPeak.load(), 0.0f);
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_EQ (m.inputPeak[(std::size_t) c].load(), 0.0f);
        EXPECT_EQ (m.outputPeak[(std::size_t) c].load(), 0.0f);
        EXPECT_EQ (m.inputMeanSquare[(std::size_t) c].load(), 0.0f);
        EXPECT_EQ (m.outputMeanSquare[(std::size_t) c].load(), 0.0f);
        EXPECT_EQ (m.inputCount[(std::size_t) c].load(), 0u);
        EXPECT_EQ (m.outputCount[(std::size_t) c].load(), 0u);
    }
    EXPECT_EQ (m.inputBlockPower.load(), -1.0);
}

// Fires one host write into a slot when the parameter it listens to
// changes: on the bypass, from inside an install, after the install took its
// snapshot of the slots and before it rebinds them.
class HostWriteDuringInstall final : public juce::AudioProcessorParameter::Listener
{
public:
    HostWriteDuringInstall (automation::Slot& s, float v) : slot (s), value (v) {}
    void parameterValueChanged (int, float) override
    {
        if (! fired)
        {
            fired = true;
            slot.setValue (value);
        }
    }
    void parameterGestureChanged (int, bool) override {}

    automation::Slot& slot;
    float value;
    bool fired = false;
};

// A play head that reports what a test sets.
class TestPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! present)
            return {};
        PositionInfo info;
        if (bpm > 0.0)
            info.setBpm (bpm);
        info.setIsPlaying (playing);
        return info;
    }

    bool present = true;
    double bpm = 120.0;
    bool playing = false;
};

} // namespace orvik::testing
