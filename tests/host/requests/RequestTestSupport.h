#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/util/JsonDepth.h"
#include "host/HostReplies.h"
#include "host/HostRequest.h"
#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{

// JSON text as the page sends it, through the check the editor's bridge
// makes before the parser sees it.
inline juce::var json (const juce::String& text)
{
    EXPECT_TRUE (jsonSafeToParse (text)) << text;
    juce::var value;
    const auto parsed = juce::JSON::parse (text, value);
    EXPECT_TRUE (parsed.wasOk()) << parsed.getErrorMessage() << "\n" << text;
    return value;
}

// One request given as JSON text.
inline juce::var send (PluginProcessor& processor, const juce::String& requestText)
{
    return processor.handleHostRequest (json (requestText));
}

inline juce::String jsonText (const juce::var& value)
{
    return juce::JSON::toString (value, true);
}

inline bool isJsonObject (const juce::var& value)
{
    return ! value.isArray() && value.getDynamicObject() != nullptr;
}

// The keys of a reply object in their order.
inline std::vector<juce::String> keysOf (const juce::var& object)
{
    std::vector<juce::String> keys;
    if (auto* o = object.getDynamicObject())
        for (const auto& property : o->getProperties())
            keys.push_back (property.name.toString());
    return keys;
}

inline bool hasKey (const juce::var& object, const char* name)
{
    const auto* o = object.getDynamicObject();
    return o != nullptr && o->hasProperty (name);
}

// A refusal reply with this sentence, in the refusal's shape.
inline void expectRefusal (PluginProcessor& processor, const juce::var& reply, const juce::String& message)
{
    EXPECT_EQ (keysOf (reply), (std::vector<juce::String> { "ok", "message", "ready", "latencySamples", "stateRevision" }))
        << jsonText (reply);
    EXPECT_TRUE (reply["ok"].isBool() && ! (bool) reply["ok"]) << jsonText (reply);
    EXPECT_EQ (reply["message"].toString(), message);
    EXPECT_EQ ((bool) reply["ready"], processor.isReady());
    EXPECT_EQ ((int) reply["latencySamples"], processor.getReportedLatency());
    EXPECT_EQ ((juce::int64) reply["stateRevision"], (juce::int64) processor.getStateRevision());
}

// A host's audio thread: renders blocks of a steady two-tone signal through
// the processor, back to back, until it is destroyed. The processor must
// outlive it.
class AudioThread
{
public:
    explicit AudioThread (PluginProcessor& processor, int blockSize = 256, float level = 0.25f)
        : thread ([this, &processor, blockSize, level] { run (processor, blockSize, level); })
    {
    }

    ~AudioThread()
    {
        stop.store (true);
        thread.join();
    }

    std::uint64_t blocks() const noexcept { return rendered.load (std::memory_order_acquire); }

    // Returns once `count` more blocks have been rendered.
    void waitForBlocks (std::uint64_t count) const
    {
        const auto target = blocks() + count;
        while (blocks() < target)
            std::this_thread::yield();
    }

private:
    void run (PluginProcessor& processor, int blockSize, float level)
    {
        const int channels = std::max (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
        juce::AudioBuffer<float> buffer (channels, blockSize);
        juce::MidiBuffer midi;
        std::uint64_t phase = 0;
        while (! stop.load (std::memory_order_relaxed))
        {
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < blockSize; ++i)
                {
                    const double t = (double) (phase + (std::uint64_t) i) / 48000.0;
                    buffer.setSample (c, i, level * (float) std::sin (2.0 * M_PI * (c == 0 ? 440.0 : 660.0) * t));
                }
            phase += (std::uint64_t) blockSize;
            processor.processBlock (buffer, midi);
            rendered.fetch_add (1, std::memory_order_release);
        }
    }

    std::atomic<bool> stop { false };
    std::atomic<std::uint64_t> rendered { 0 };
    std::thread thread;
};

// Empty temporary folders for the user library ("ORVIK_USER_LIBRARY", a
// file in one of them), the IR library ("ORVIK_IR_LIBRARY") and the factory
// presets ("ORVIK_FACTORY_PRESETS"), the environment pointed at them while
// this lives; the earlier values come back after it.
class ScopedRequestFolders
{
public:
    ScopedRequestFolders()
        : root (juce::File::createTempFile ("orvik-requests")),
          userLibrary (root.getChildFile ("user").getChildFile ("User Library.json")),
          irLibrary (root.getChildFile ("irs")), factoryPresets (root.getChildFile ("factory"))
    {
        userLibrary.getParentDirectory().createDirectory();
        irLibrary.createDirectory();
        factoryPresets.createDirectory();
        point ("ORVIK_USER_LIBRARY", userLibrary);
        point ("ORVIK_IR_LIBRARY", irLibrary);
        point ("ORVIK_FACTORY_PRESETS", factoryPresets);
    }

    ~ScopedRequestFolders()
    {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            if (it->wasSet)
                setenv (it->name, it->value.toRawUTF8(), 1);
            else
                unsetenv (it->name);
        root.deleteRecursively();
    }

    ScopedRequestFolders (const ScopedRequestFolders&) = delete;
    ScopedRequestFolders& operator= (const ScopedRequestFolders&) = delete;

    const juce::File root, userLibrary, irLibrary, factoryPresets;

private:
    struct Saved
    {
        const char* name;
        bool wasSet;
        juce::String value;
    };

    void point (const char* name, const juce::File& file)
    {
        const char* old = std::getenv (name);
        saved.push_back ({ name, old != nullptr, old != nullptr ? juce::String::fromUTF8 (old) : juce::String() });
        setenv (name, file.getFullPathName().toRawUTF8(), 1);
    }

    std::vector<Saved> saved;
};

// Loads into processor, as a host restores a project, the host state of a
// fresh rack processor that holds this document. A load that changes the
// state raises the state revision.
inline void loadStateOf (PluginProcessor& processor, const juce::String& document)
{
    auto source = makeRackProcessor();
    EXPECT_TRUE (install (*source, document, false).wasOk()) << source->getStatusText();
    juce::MemoryBlock blob;
    source->getStateInformation (blob);
    processor.setStateInformation (blob.getData(), (int) blob.getSize());
}

// A rack processor with this document installed, prepared for stereo at
// 48 kHz in blocks of up to 256 samples.
inline std::unique_ptr<PluginProcessor> preparedRequestRack (const juce::String& document)
{
    return preparedRack (document, 48000.0, 256);
}

} // namespace orvik::testing
