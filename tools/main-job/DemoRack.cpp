#include "tools/main-job/DemoRack.h"

#include "engine/rack/Rack.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace orvik::tools
{
namespace
{

// The plug-in's own state inside what a host saved. JUCE's VST3 host keeps
// it base64-encoded in the "IComponent" element of its own XML, and the
// plug-in side's wrapper follows it there with private data of its own
// (bypass and program), which is kept as it is. An in-process processor
// saves its own state directly.
struct SavedState
{
    std::unique_ptr<juce::XmlElement> hostWrapper; // null: the state is the plug-in's own
    std::unique_ptr<juce::XmlElement> plugin;      // "OrvikPluginState"
    juce::MemoryBlock trailer;                     // what follows it
};

// The length of the framework's binary XML form at the start of data (a
// four-byte magic, the text length, the text and a null), or 0.
size_t binaryXmlLength (const juce::MemoryBlock& data)
{
    if (data.getSize() < 9)
        return 0;
    const auto length = (size_t) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data.getData(), 4));
    return length + 9 <= data.getSize() ? length + 9 : 0;
}

SavedState unwrap (const juce::MemoryBlock& saved)
{
    SavedState state;
    juce::MemoryBlock own = saved;
    if (auto outer = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
        outer != nullptr && outer->hasTagName ("VST3PluginState"))
    {
        const auto* component = outer->getChildByName ("IComponent");
        if (component == nullptr || ! own.fromBase64Encoding (component->getAllSubText()))
            return state;
        state.hostWrapper = std::move (outer);
    }
    const auto length = binaryXmlLength (own);
    if (length == 0)
        return state;
    state.plugin = juce::AudioProcessor::getXmlFromBinary (own.getData(), (int) length);
    state.trailer = juce::MemoryBlock (juce::addBytesToPointer (own.getData(), length), own.getSize() - length);
    if (state.plugin == nullptr || ! state.plugin->hasTagName ("OrvikPluginState"))
        state.plugin.reset();
    return state;
}

juce::MemoryBlock wrap (const SavedState& state)
{
    juce::MemoryBlock own;
    juce::AudioProcessor::copyXmlToBinary (*state.plugin, own);
    own.append (state.trailer.getData(), state.trailer.getSize());
    if (state.hostWrapper == nullptr)
        return own;

    juce::XmlElement outer (*state.hostWrapper);
    auto* component = outer.getChildByName ("IComponent");
    component->deleteAllChildElements();
    component->addTextElement (own.toBase64Encoding());
    juce::MemoryBlock saved;
    juce::AudioProcessor::copyXmlToBinary (outer, saved);
    return saved;
}

juce::XmlElement* rackDocument (const SavedState& state)
{
    return state.plugin != nullptr ? state.plugin->getChildByName ("OrvikPreset") : nullptr;
}

} // namespace

juce::StringArray demoChain()
{
    return { "c-1176", "c-air", "c-limiter" };
}

juce::Result withDemoChain (const juce::MemoryBlock& savedState, juce::MemoryBlock& result)
{
    auto state = unwrap (savedState);
    auto* document = rackDocument (state);
    if (document == nullptr)
        return juce::Result::fail ("The rack's saved state holds no rack document to replace.");

    Rack rack;
    for (const auto& typeId : demoChain())
        if (const auto added = rack.addModule (typeId); added.failed())
            return juce::Result::fail ("The demo chain could not be built: " + added.getErrorMessage());

    state.plugin->replaceChildElement (document, rack.writeState().release());
    result = wrap (state);
    return juce::Result::ok();
}

juce::StringArray rackModuleTypes (const juce::MemoryBlock& savedState)
{
    const auto state = unwrap (savedState);
    const auto* document = rackDocument (state);
    Rack rack;
    if (document == nullptr || rack.readState (*document).failed())
        return {};
    juce::StringArray types;
    for (const auto& module : rack.getModules())
        types.add (module.typeId);
    return types;
}

} // namespace orvik::tools
