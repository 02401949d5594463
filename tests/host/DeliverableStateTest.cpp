// The rack's host state through its built VST3 in our host. The plug-in's
// own state travels inside the framework's VST3 host state (its component
// state, base64 in an XML wrapper, followed by the framework's trailer), so
// the test writes a state of its own into that form: a rack with a module,
// a binding, macros, an editor document and size, and a part of a newer
// format. The bundle must restore it as the processor built here does, hand
// it to a fresh instance, and save, load, save the same bytes.

#include "plugin/PluginProcessor.h"
#include "tools/host/PluginHost.h"

#include <gtest/gtest.h>

namespace orvik::tools
{
namespace
{

const juce::File rackBundle { ORVIK_PLUGINS "/VST3/C-Pellory.vst3" };

const char* const rackState = R"(<OrvikPluginState schemaVersion="1" engine="Orvik" editorZoom="125" editorWidth="1500" editorHeight="900" later="kept">
  <OrvikPreset schemaVersion="1" engine="Orvik" quality="1x">
    <Modules>
      <Module uuid="5b6c7d8e-9f00-4112-a334-556677889900" typeId="c-1176" parameterSchema="2">
        <Parameters><Parameter id="ratio" value="0.5"/><Parameter id="input" value="0.25"/></Parameters>
      </Module>
    </Modules>
  </OrvikPreset>
  <Automation schemaVersion="1" macro2="0.75">
    <Binding slot="2" uuid="5b6c7d8e-9f00-4112-a334-556677889900" typeId="c-1176" parameter="input" parameterSchema="2" value="0.25"/>
  </Automation>
  <EditorState encoding="json">{"settings": {"uiScale": 125}, "page": "rack"}</EditorState>
  <LaterPart note="a &amp; b"><Inner>text</Inner></LaterPart>
</OrvikPluginState>)";

juce::MemoryBlock pluginBlob (const juce::String& text)
{
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (text), blob);
    return blob;
}

// The component state inside a VST3 host state.
juce::MemoryBlock componentState (const juce::MemoryBlock& hostState)
{
    juce::MemoryBlock component;
    if (const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
        if (const auto* element = xml->getChildByName ("IComponent"))
            component.fromBase64Encoding (element->getAllSubText());
    return component;
}

// The plug-in's own blob at the start of a component state: the wrapper
// word, the text length, the text and its terminator.
juce::MemoryBlock pluginPart (const juce::MemoryBlock& component)
{
    if (component.getSize() < 8)
        return {};
    const auto length = (std::size_t) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (component.getData(), 4));
    return juce::MemoryBlock (component.getData(), std::min (component.getSize(), 8 + length + 1));
}

// hostState with the plug-in's part of its component state replaced.
juce::MemoryBlock withPluginState (const juce::MemoryBlock& hostState, const juce::MemoryBlock& plugin)
{
    const auto component = componentState (hostState);
    const auto own = pluginPart (component);
    juce::MemoryBlock replaced (plugin);
    replaced.append (juce::addBytesToPointer (component.getData(), own.getSize()), component.getSize() - own.getSize());
    auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    auto* element = xml->getChildByName ("IComponent");
    element->deleteAllTextElements();
    element->addTextElement (replaced.toBase64Encoding());
    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (*xml, result);
    return result;
}

juce::MemoryBlock saveOf (PluginProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

TEST (RackVst3State, RestoresInAFreshInstanceAndSavesTheSameBytes)
{
    PluginHost first;
    ASSERT_TRUE (first.load (rackBundle).wasOk());
    const auto empty = first.saveState();
    ASSERT_EQ (pluginPart (componentState (empty)).getSize() > 8, true);
    first.restoreState (withPluginState (empty, pluginBlob (rackState)));
    const auto saved = first.saveState();

    // What the bundle saves is what the processor built here saves after
    // loading the same state.
    PluginProcessor reference ("", "C-Pellory", 0.0, 0u);
    const auto crafted = pluginBlob (rackState);
    reference.setStateInformation (crafted.getData(), (int) crafted.getSize());
    ASSERT_EQ (reference.getStateRevision(), 1u) << reference.getStatusText();
    const auto inBundle = pluginPart (componentState (saved));
    EXPECT_EQ (inBundle, saveOf (reference));
    const auto state = juce::AudioProcessor::getXmlFromBinary (inBundle.getData(), (int) inBundle.getSize());
    ASSERT_NE (state, nullptr);
    EXPECT_NE (state->getChildByName ("LaterPart"), nullptr);
    EXPECT_EQ (state->getChildByName ("Automation")->getChildByName ("Binding")->getStringAttribute ("parameter"), "input");
    EXPECT_EQ (state->getIntAttribute ("editorZoom"), 125);

    // A fresh instance restores it; save, load, save gives the same bytes.
    PluginHost second;
    ASSERT_TRUE (second.load (rackBundle).wasOk());
    second.restoreState (saved);
    const auto again = second.saveState();
    EXPECT_EQ (again, saved);
    PluginHost third;
    ASSERT_TRUE (third.load (rackBundle).wasOk());
    third.restoreState (again);
    EXPECT_EQ (third.saveState(), again);
}

} // namespace
} // namespace orvik::tools
