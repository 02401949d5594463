#pragma once

#include <initializer_list>
#include <utility>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/plugin/ProcessorTestSupport.h"
#include "tests/support/FakeModules.h"

namespace orvik::testing
{

// The linked module types play through stand-ins that keep the values
// they were last given.
struct LinkedTypesFixture : ::testing::Test
{
    void SetUp() override { useLinkedTypeStandIns (true); }
    void TearDown() override { useLinkedTypeStandIns (false); }
};

// Group letters as the "group" choice stores them.
inline constexpr float groupNone = 0.0f, groupA = 0.25f, groupB = 0.5f, groupC = 0.75f, groupD = 1.0f;

inline juce::String linkedModule (const juce::String& uuid, const juce::String& typeId,
                                  std::initializer_list<std::pair<const char*, float>> values)
{
    // Written in the type's current parameter schema, so nothing migrates.
    const auto* entry = registry::findCatalogueEntry (registry::toView (typeId));
    juce::String text = "<Module uuid='" + uuid + "' typeId='" + typeId + "' parameterSchema='"
                        + juce::String (entry != nullptr ? entry->parameterSchema : 1) + "'><Parameters>";
    // Nine decimals keep a fraction such as 3/11 to float accuracy; parameters not listed are left
    // out of the text.
    for (const auto& [id, value] : values)
        text << "<Parameter id='" << id << "' value='" << juce::String ((double) value, 9) << "'/>";
    return text + "</Parameters></Module>";
}

inline juce::String channelModule (const juce::String& uuid, float group, bool enabled = true)
{
    return linkedModule (uuid, "c-channel", { { "group", group }, { "group-enable", enabled ? 1.0f : 0.0f } });
}

inline juce::String mixBusModule (const juce::String& uuid, float group)
{
    return linkedModule (uuid, "c-mixbus", { { "group", group }, { "group-enable", 1.0f } });
}

inline juce::String linkedRack (const juce::String& modules, const juce::String& scope)
{
    // The scope is inserted unescaped, so it must not hold a quote or markup; scopes the registry
    // refuses, such as a/b, still make a readable document.
    return rackDocument (modules, {}, "quality='1x' linkScope='" + scope + "'");
}

inline int parameterIndex (const juce::String& typeId, const juce::String& id)
{
    return registry::findParameterIndex (registry::toView (typeId), id);
}

// A module parameter of the processor's rack document.
inline float documentParameter (PluginProcessor& processor, const juce::String& uuid, const juce::String& id)
{
    const auto document = processor.writeDocument();
    for (auto* module : document->getChildByName ("Modules")->getChildIterator())
        if (module->getStringAttribute ("uuid") == uuid)
            for (auto* parameter : module->getChildByName ("Parameters")->getChildIterator())
                if (parameter->getStringAttribute ("id") == id)
                    return (float) parameter->getDoubleAttribute ("value");
    // -1 lies outside the 0 to 1 range of the values, so the caller's comparison fails too.
    ADD_FAILURE() << "no " << id << " of " << uuid;
    return -1.0f;
}

// What the playing rack last handed that module's engine.
inline float playedParameter (const juce::String& uuid, const juce::String& typeId, const juce::String& id)
{
    const auto values = standInPlayedValues (uuid);
    const int index = parameterIndex (typeId, id);
    // The index counts within typeId's parameters, so typeId must be the module's own type. The
    // negative test comes first because the cast would turn -1 into a huge index.
    if (index < 0 || (std::size_t) index >= values.size())
    {
        ADD_FAILURE() << "nothing played for " << id << " of " << uuid;
        return -1.0f;
    }
    return values[(std::size_t) index];
}

inline void renderOneBlock (PluginProcessor& processor)
{
    // Signal length and block size are both 256, which makes exactly one block.
    auto signal = constantSignal (2, 256, 0.1f);
    renderBlocks (processor, signal, 256);
}

} // namespace orvik::testing
