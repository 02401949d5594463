// Host states saved by an earlier build of the processor, kept as files: a
// rack with modules on two buses, bindings, macros, a link scope, an editor
// document and size, and a single-module build with its switch and slot
// values. Each state is built here again the same way and must save the
// same bytes; the saved file must load and save what that build saved after
// loading it; and that second form must come back unchanged.

#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

const juce::File fixtures { ORVIK_HOST_STATE_FIXTURES };

// The UUIDs are constants because they are part of the saved bytes; a generated one would make
// each build save something different.
const juce::String fetUuid = "0f1e2d3c-4b5a-4697-8877-665544332211";
const juce::String airUuid = "1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9";
const juce::String limiterUuid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const juce::String strakeUuid = "c4d5e6f7-0819-4a2b-9c3d-4e5f60718293";

juce::MemoryBlock saveOf (PluginProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

juce::var json (const juce::String& text)
{
    juce::var value;
    EXPECT_TRUE (juce::JSON::parse (text, value).wasOk()) << text;
    return value;
}

// A host write, as the host's own thread makes it.
void hostWrite (juce::AudioProcessorParameter& parameter, float value)
{
    parameter.beginChangeGesture();
    parameter.setValueNotifyingHost (value);
    parameter.endChangeGesture();
}

// The document is installed first so that its modules exist when their parameters are bound, and
// the host writes to slots come after the bindings they go through. The result has to save the
// same bytes as rack-state.bin, so a change to a value, to the order of the bindings or to the
// JSON text breaks the comparison.
std::unique_ptr<PluginProcessor> builtRack()
{
    auto processor = makeRackProcessor();
    // The macro positions are percentages: 40, 70, 50 and 50 mean 0.4, 0.7, 0.5 and 0.5. Macros 0
    // and 2 are overwritten below, so 0.7 and the last 0.5 are the two that must come through from
    // this text.
    const juce::String ui = "{\"layout\": \"wide\", \"macros\": [{\"name\": \"Drive\", \"defaultPosition\": 40, \"bindings\": ["
                            "{\"moduleUuid\": \""
                            + fetUuid
                            + "\", \"parameter\": \"input\", \"anchorsNormalized\": [0.1, 0.5, 0.9]}, "
                              "{\"busId\": \"fx\", \"parameter\": \"gainDb\", \"anchorsNormalized\": [0, 0.8, 1]}]}, "
                              "{\"name\": \"Air\", \"bindings\": [{\"moduleUuid\": \""
                            + airUuid
                            + "\", \"parameter\": \"high-air\", \"anchorsNormalized\": [0, 0.3, 0.8], \"interpolation\": \"discrete\"}]}], "
                              "\"macroPositions\": [40, 70, 50, 50]}";
    const juce::String document
        = "<OrvikPreset schemaVersion='2' engine='Orvik' quality='2x' fixedLatency='1' linkScope='Mix A' inputGainDb='-2' outputMix='0.75'>"
          "<Graph><Bus id='main' gainDb='-1.5'/><Bus id='fx' gainDb='-3' balance='0.25'/>"
          "<Route id='send-1' source='input' port='main-input' destination='fx' gainDb='-6'/></Graph>"
          "<Modules>"
          "<Module uuid='"
          + fetUuid
          + "' typeId='c-1176'><Parameters><Parameter id='input' value='0.625'/><Parameter id='ratio' value='0.5'/></Parameters></Module>"
            "<Module uuid='"
          + airUuid
          + "' typeId='c-air' bus='fx' bypass='1'><Parameters><Parameter id='mid-air' value='0.35'/></Parameters></Module>"
            "<Module uuid='"
          + limiterUuid + "' typeId='c-limiter'><Parameters><Parameter id='threshold' value='0.8'/></Parameters></Module>"
          + "</Modules><UiState>" + ui + "</UiState></OrvikPreset>";
    EXPECT_TRUE (install (*processor, document, false).wasOk()) << processor->getStatusText();

    // Each binding takes the next free slot: ratio gets 0, threshold 1 and mid-air 2. The write to
    // slot 0 then moves ratio from 0.5 to 0.75 and the one to slot 2 moves mid-air from 0.35 to
    // 0.125, while threshold stays at the 0.8 of the document.
    for (const auto& [uuid, parameter] : { std::pair { fetUuid, "ratio" }, { limiterUuid, "threshold" }, { airUuid, "mid-air" } })
        EXPECT_TRUE (processor->bindAutomation (uuid, parameter, nullptr).wasOk()) << parameter;
    hostWrite (*processor->getSlot (0), 0.75f);
    hostWrite (*processor->getSlot (2), 0.125f);
    hostWrite (*processor->getMacro (0), 0.65f);
    hostWrite (*processor->getMacro (2), 0.2f);

    // The document mixes whole and fractional numbers, a boolean, a null, characters that XML must
    // escape and one beyond ASCII, since all of it is carried as JSON text inside an XML element.
    EXPECT_TRUE (processor->setEditorDocument (json ("{\"settings\": {\"uiScale\": 112.5}, \"page\": \"rack\", \"pinned\": [1, 2.5, "
                                                     "true, null], \"note\": \"a & b < c \\u00e9\"}"))
                     .wasOk());
    // A size is taken only with the current generation, so the one just read is handed back.
    processor->setEditorSize ({ 125, 1500, 900, processor->getEditorSize().generation });
    return processor;
}

// No editor size is set here, only a scale in the editor document, so the size is left to be
// worked out when the state is loaded.
std::unique_ptr<PluginProcessor> builtStrake()
{
    auto processor = makeProcessor (*findDeliverable ("C-Strake"));
    // Its own module has a fresh UUID; this one keeps the bytes fixed.
    EXPECT_TRUE (install (*processor,
                          "<OrvikPreset schemaVersion='1' engine='Orvik' quality='1x'><Modules><Module uuid='" + strakeUuid
                              + "' typeId='c-1176'/></Modules></OrvikPreset>",
                          false)
                     .wasOk())
        << processor->getStatusText();
    hostWrite (*processor->getSlot (0), 0.4f);  // input
    hostWrite (*processor->getSlot (4), 0.75f); // ratio
    hostWrite (*processor->getExternalKeySwitch(), 1.0f);
    EXPECT_TRUE (processor->setEditorDocument (json ("{\"settings\": {\"uiScale\": 150}}")).wasOk());
    return processor;
}

std::unique_ptr<PluginProcessor> freshRack()
{
    return makeRackProcessor();
}

std::unique_ptr<PluginProcessor> freshStrake()
{
    return makeProcessor (*findDeliverable ("C-Strake"));
}

// Pairs the function that produces a state with one that makes an untouched instance of the same
// build to load it into. The name is also the first part of the file name.
struct Fixture
{
    const char* name;
    std::unique_ptr<PluginProcessor> (*build)();
    std::unique_ptr<PluginProcessor> (*fresh)();
};

// Tests below pick entries by position, cases[0] for the rack and cases[1] for the single module,
// so the order has to stay.
const Fixture cases[] = {
    { "rack", &builtRack, &freshRack },
    { "strake", &builtStrake, &freshStrake },
};

// The file name is made from both parts, such as rack-state.bin or strake-reloaded.bin. A file
// that cannot be read fails the expectation, but the caller still gets a block back.
juce::MemoryBlock fixture (const Fixture& c, const char* form)
{
    juce::MemoryBlock blob;
    const auto file = fixtures.getChildFile (juce::String (c.name) + "-" + form + ".bin");
    EXPECT_TRUE (file.loadFileAsData (blob)) << file.getFullPathName();
    return blob;
}

void load (PluginProcessor& processor, const juce::MemoryBlock& blob)
{
    processor.setStateInformation (blob.getData(), (int) blob.getSize());
}

// Exact bytes are compared, so even another attribute order or number format in the writer fails
// here, although the content would be equal.
TEST (HostStateFixtures, TheSameStateBuiltAgainSavesTheSameBytes)
{
    for (const auto& c : cases)
        EXPECT_EQ (saveOf (*c.build()), fixture (c, "state")) << c.name;
}

// Three fresh instances take part. The first loads the state form and then the reloaded form on
// top of it, the second loads only the reloaded form, and the third only what the first saved. The
// second and third must save exactly what they loaded; the first may differ from its input by what
// a load adds.
TEST (HostStateFixtures, ASavedStateLoadsAndSavesWhatItSavedBefore)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto saved = fixture (c, "state");
        const auto reloaded = fixture (c, "reloaded");
        // The second form, saved after a load by a build that moved the
        // containers to the end of the kept root, differs in order only.
        ASSERT_NE (saved, reloaded);

        auto first = c.fresh();
        load (*first, saved);
        // A fresh instance starts at revision 0 and an accepted load adds one, so 1 shows that the
        // state was installed rather than refused.
        EXPECT_EQ (first->getStateRevision(), 1u);
        EXPECT_EQ (first->getStatusText(), "State accepted; host preparation pending.");
        // Saved again, the containers keep the place they had in the
        // loaded state, with what a load adds (the editor size a stored
        // scale gives) as the older build saved it.
        const auto firstSave = saveOf (*first);
        const auto tags = [] (const juce::MemoryBlock& blob) {
            juce::StringArray names;
            if (const auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize()))
                for (const auto* child : xml->getChildIterator())
                    names.add (child->getTagName());
            return names;
        };
        EXPECT_EQ (tags (firstSave), tags (saved));
        {
            const auto older = juce::AudioProcessor::getXmlFromBinary (reloaded.getData(), (int) reloaded.getSize());
            const auto now = juce::AudioProcessor::getXmlFromBinary (firstSave.getData(), (int) firstSave.getSize());
            ASSERT_TRUE (older != nullptr && now != nullptr);
            auto* editorState = older->getChildByName ("EditorState");
            ASSERT_NE (editorState, nullptr);
            // isEquivalentTo compares children in order, so EditorState is moved to the end first.
            // Passing false only detaches the element; addChildElement then hands it back to the
            // tree, which owns it.
            older->removeChildElement (editorState, false);
            older->addChildElement (editorState);
            EXPECT_TRUE (older->isEquivalentTo (now.get(), false));
        }
        // Either order describes what is installed: loading it changes nothing.
        load (*first, reloaded);
        EXPECT_EQ (first->getStateRevision(), 1u);
        EXPECT_EQ (saveOf (*first), firstSave);

        auto second = c.fresh();
        load (*second, reloaded);
        EXPECT_EQ (second->getStateRevision(), 1u) << second->getStatusText();
        EXPECT_EQ (saveOf (*second), reloaded);
        auto third = c.fresh();
        load (*third, firstSave);
        EXPECT_EQ (saveOf (*third), firstSave);
    }
}

TEST (HostStateFixtures, TheRackComesBackWithItsBindingsMacrosAndEditorState)
{
    auto processor = freshRack();
    load (*processor, fixture (cases[0], "state"));
    ASSERT_EQ (processor->getStateRevision(), 1u) << processor->getStatusText();

    struct Row
    {
        int slot;
        const juce::String& uuid;
        const char* typeId;
        const char* parameter;
        float value;
    };
    for (const auto& row : { Row { 0, fetUuid, "c-1176", "ratio", 0.75f }, Row { 1, limiterUuid, "c-limiter", "threshold", 0.8f },
                             Row { 2, airUuid, "c-air", "mid-air", 0.125f } })
    {
        const auto binding = processor->getBinding (row.slot);
        EXPECT_EQ (binding.uuid, row.uuid) << row.slot;
        EXPECT_EQ (binding.typeId, row.typeId) << row.slot;
        EXPECT_EQ (binding.parameter, row.parameter) << row.slot;
        EXPECT_EQ (binding.status, automation::BindingStatus::bound) << row.slot;
        EXPECT_FLOAT_EQ (processor->getSlot (row.slot)->getValue(), row.value) << row.slot;
    }
    EXPECT_EQ (processor->getBinding (3).status, automation::BindingStatus::free);

    const float macroValues[] = { 0.65f, 0.7f, 0.2f, 0.5f };
    for (int m = 0; m < macros::macroCount; ++m)
        EXPECT_FLOAT_EQ (processor->getMacro (m)->getValue(), macroValues[m]) << m;
    EXPECT_EQ (processor->getMacro (0)->getMacroName(), "Drive");
    EXPECT_EQ (processor->getMacro (1)->getMacroName(), "Air");
    EXPECT_EQ (processor->getMacroSkippedCount(), 0);

    const auto editorDocument = processor->getEditorDocument();
    EXPECT_EQ (editorDocument.getProperty ("page", {}).toString(), "rack");
    EXPECT_EQ (editorDocument.getProperty ("note", {}).toString(), juce::CharPointer_UTF8 ("a & b < c \xc3\xa9"));

    // The zoom is the stored 125, not the 112.5 that the editor document gives as its scale.
    const auto size = processor->getEditorSize();
    EXPECT_EQ (size.zoom, 125);
    EXPECT_EQ (size.width, 1500);
    EXPECT_EQ (size.height, 900);
    EXPECT_EQ (size.generation, 1u);
}

// Nothing is bound by hand here, because this build comes with its slots bound. The UUID expected
// in slot 0 is that of the module in the saved state, not the one a fresh instance starts with.
TEST (HostStateFixtures, TheSingleModuleBuildComesBackWithItsSwitchAndValues)
{
    auto processor = freshStrake();
    load (*processor, fixture (cases[1], "state"));
    ASSERT_EQ (processor->getStateRevision(), 1u) << processor->getStatusText();
    EXPECT_EQ (parameterValue (*processor->getExternalKeySwitch()), 1.0f);
    EXPECT_FLOAT_EQ (processor->getSlot (0)->getValue(), 0.4f);
    EXPECT_FLOAT_EQ (processor->getSlot (4)->getValue(), 0.75f);
    EXPECT_EQ (processor->getBinding (0).uuid, strakeUuid);
    // The editor document's scale gives the size.
    EXPECT_EQ (processor->getEditorSize().zoom, 150);
}

} // namespace
} // namespace orvik::testing
