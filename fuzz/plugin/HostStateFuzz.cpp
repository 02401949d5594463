// Host-state blobs as a host hands them back to a plug-in: the bytes go to
// the rack build's restore call while it plays a known state. Inputs that do
// not start with the framework's wrapper word are wrapped first, so that
// mutations reach the XML inside as well as the wrapper. Every input must end
// one of two ways:
//   - not installed (refused, or already the state), and the processor saves
//     the same bytes as before;
//   - installed, and the state's revision rose; then saving twice gives the
//     same bytes, loading those is already the state, and a second
//     instance that loads them saves them byte for byte.
// And a text with a NUL that the XML check lets through parses the same when
// cut at the NUL. Anything else stops the run with the input and what went
// wrong. Each input runs on a stack sized for the most deeply nested state
// the restore call accepts, so nesting that slips past the pre-parse checks
// overflows.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/util/JsonDepth.h"
#include "engine/util/XmlDepth.h"
#include "fuzz/support/FuzzSupport.h"
#include "plugin/PluginProcessor.h"

namespace
{

constexpr juce::uint32 wrapperWord = 0x21324356;
constexpr double rate = 48000.0;
constexpr int block = 64;

// A state that reaches every part of the restore: a rack with a fake, a real
// and an unknown module, a binding, macro positions, an editor document with
// a scale, a stored editor size and parts of a newer format.
juce::String knownState (const juce::String& laterPart = "<LaterPart note=\"a &amp; b\"><Inner>text</Inner></LaterPart>",
                         const juce::String& editorDocument = "{\"settings\": {\"uiScale\": 110}, \"page\": \"rack\"}")
{
    return R"(<OrvikPluginState schemaVersion="1" engine="Orvik" editorZoom="120" editorWidth="1500" editorHeight="900" later="x">
  <OrvikPreset schemaVersion="1" engine="Orvik" quality="1x">
    <UiState encoding="json">{"zoom":1}</UiState>
    <Modules>
      <Module uuid="3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b" typeId="test-gain">
        <Parameters><Parameter id="gain" value="0.25"/><Parameter id="latency" value="0.0"/></Parameters>
      </Module>
      <Module uuid="5b6c7d8e-9f00-4112-a334-556677889900" typeId="c-1176" parameterSchema="2">
        <Parameters><Parameter id="ratio" value="0.5"/></Parameters>
      </Module>
      <Module uuid="a1b2c3d4-e5f6-4789-8abc-def012345678" typeId="x-later" colour="teal"><Curve points="3"/></Module>
    </Modules>
  </OrvikPreset>
  <Automation schemaVersion="1" capacity="1024" macro1="0.25" macro4="1">
    <Binding slot="3" uuid="3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b" typeId="test-gain" parameter="gain" parameterSchema="1" value="0.25"/>
  </Automation>
  <EditorState encoding="json">)"
           + editorDocument + "</EditorState>" + laterPart + "</OrvikPluginState>";
}

// An accepted state that takes the most stack: a newer part nested to the
// deepest level the check allows, and an editor document nested as deep as
// a stored one may be.
juce::String deepestState()
{
    juce::String deep;
    for (int i = 1; i < orvik::maxXmlNesting; ++i)
        deep << "<Later level=\"" << i << "\">";
    deep << "text";
    for (int i = 1; i < orvik::maxXmlNesting; ++i)
        deep << "</Later>";
    const auto json = juce::String::repeatedString ("{\"a\": ", orvik::maxJsonNesting - 1) + "{}"
                      + juce::String::repeatedString ("}", orvik::maxJsonNesting - 1);
    return knownState (deep, json);
}

juce::MemoryBlock wrapped (const void* data, std::size_t size)
{
    juce::MemoryOutputStream out;
    out.writeInt ((int) wrapperWord);
    out.writeInt ((int) size);
    out.write (data, size);
    out.writeByte (0);
    return out.getMemoryBlock();
}

juce::MemoryBlock wrapped (const juce::String& text)
{
    return wrapped (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

[[noreturn]] void violation (const char* what, const juce::String& detail)
{
    orvik::fuzzing::violation ("host-state", what, detail);
}

juce::String textOf (const juce::MemoryBlock& blob)
{
    if (blob.getSize() <= 8)
        return "(" + juce::String ((int) blob.getSize()) + " bytes)";
    return juce::String::fromUTF8 (static_cast<const char*> (blob.getData()) + 8, (int) blob.getSize() - 8);
}

juce::MemoryBlock save (orvik::PluginProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

void load (orvik::PluginProcessor& processor, const juce::MemoryBlock& blob)
{
    processor.setStateInformation (blob.getData(), (int) blob.getSize());
}

std::unique_ptr<orvik::PluginProcessor> preparedRack()
{
    auto processor = std::make_unique<orvik::PluginProcessor> ("", "", 0.0, 0u);
    processor->prepareToPlay (rate, block);
    return processor;
}

// Loads a state the processor must take.
void install (orvik::PluginProcessor& processor, const juce::MemoryBlock& blob, const char* what)
{
    const auto revision = processor.getStateRevision();
    load (processor, blob);
    if (processor.getStateRevision() == revision)
        violation (what, processor.getStatusText() + "\n" + textOf (blob));
}

void playBlock (orvik::PluginProcessor& processor, const juce::MemoryBlock& input)
{
    juce::AudioBuffer<float> buffer (2, block);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < block; ++i)
            buffer.setSample (c, i, 0.5f);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < block; ++i)
            if (! std::isfinite (buffer.getSample (c, i)))
                violation ("the audio stopped being finite", textOf (input));
}

struct Fixture
{
    std::unique_ptr<orvik::PluginProcessor> subject = preparedRack();
    std::unique_ptr<orvik::PluginProcessor> second = preparedRack();
    const juce::MemoryBlock known = wrapped (knownState());
    // What the second instance holds before it loads a saved state.
    const juce::MemoryBlock other = wrapped (R"(<OrvikPluginState schemaVersion="1" engine="Orvik">
  <OrvikPreset schemaVersion="1" engine="Orvik"><Modules/></OrvikPreset></OrvikPluginState>)");
    juce::MemoryBlock knownSaved;

    Fixture()
    {
        install (*subject, known, "the known state is refused");
        knownSaved = save (*subject);
    }
};

// A blob's text as the restore call takes it: the length the wrapper gives,
// within the blob.
juce::String wrappedText (const juce::MemoryBlock& blob)
{
    if (blob.getSize() <= 8)
        return {};
    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (blob.getData(), 4));
    if (length <= 0)
        return {};
    return juce::String::fromUTF8 (static_cast<const char*> (blob.getData()) + 8, std::min ((int) blob.getSize() - 8, length));
}

// What the XML check lets through parses the same when cut at its first
// NUL: the parser reads nothing the check did not.
void checkNul (const juce::MemoryBlock& input)
{
    if (input.getSize() <= 8 || std::memchr (static_cast<const char*> (input.getData()) + 8, 0, input.getSize() - 8) == nullptr)
        return;
    const auto text = wrappedText (input);
    if (! orvik::xmlSafeToParse (text))
        return;
    const auto whole = juce::parseXML (text);
    const auto cut = juce::parseXML (orvik::fuzzing::upToFirstNul (text));
    if ((whole == nullptr) != (cut == nullptr) || (whole != nullptr && ! whole->isEquivalentTo (cut.get(), false)))
        violation ("the parser read past a NUL the check stopped at", textOf (input));
}

void checkOne (Fixture& f, const juce::MemoryBlock& input)
{
    checkNul (input);
    // Back to the known state; a no-op unless the last input was installed.
    load (*f.subject, f.known);
    const auto before = save (*f.subject);
    if (before != f.knownSaved)
        violation ("the known state does not come back", textOf (before));
    const auto revision = f.subject->getStateRevision();

    load (*f.subject, input);
    playBlock (*f.subject, input);

    if (f.subject->getStateRevision() == revision)
    {
        if (f.subject->getStatusText().isEmpty())
            violation ("refused without a message", textOf (input));
        if (const auto after = save (*f.subject); after != before)
            violation ("a state that was not installed changed the processor",
                       f.subject->getStatusText() + "\n--- before:\n" + textOf (before) + "\n--- after:\n" + textOf (after)
                           + "\n--- input:\n" + textOf (input));
        return;
    }

    const auto saved = save (*f.subject);
    if (save (*f.subject) != saved)
        violation ("saving the same state twice gave different bytes", textOf (input));
    const auto installed = f.subject->getStateRevision();
    load (*f.subject, saved);
    if (f.subject->getStateRevision() != installed || save (*f.subject) != saved)
        violation ("loading the saved state into its own instance changed it", textOf (saved) + "\n--- input:\n" + textOf (input));

    // A second instance that holds another state takes it (one holding the
    // same state, as the last load can leave it, has nothing to take).
    load (*f.second, f.other);
    if (save (*f.second) != saved)
        install (*f.second, saved, "the saved state is refused by a second instance");
    if (const auto again = save (*f.second); again != saved)
        violation ("save, load, save changed the bytes",
                   "--- saved:\n" + textOf (saved) + "\n--- saved again:\n" + textOf (again) + "\n--- input:\n" + textOf (input));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // The restore call refuses larger blobs by their length before reading them.
    if (size > (std::size_t) orvik::maxHostStateBytes - 9)
        return 0;

    static Fixture fixture;
    static const auto stackBytes = [] {
        const auto deepest = deepestState();
        const auto bytes = orvik::fuzzing::stackFor ([&] {
            auto blob = wrapped (deepest);
            checkOne (fixture, blob);
        });
        // The deepest state must have been installed, or the stack was
        // measured for less than what is accepted.
        load (*fixture.subject, fixture.known);
        const auto revision = fixture.subject->getStateRevision();
        load (*fixture.subject, wrapped (deepest));
        if (fixture.subject->getStateRevision() == revision)
            violation ("the deepest state is refused", fixture.subject->getStatusText());
        std::fprintf (stderr, "host-state: inputs run on a stack of %zu KiB\n", bytes / 1024);
        return bytes;
    }();

    const bool raw = size >= 4 && juce::ByteOrder::littleEndianInt (data) == wrapperWord;
    const auto input = raw ? juce::MemoryBlock (data, size) : wrapped (data, size);
    orvik::fuzzing::runOnStack (stackBytes, [&] { checkOne (fixture, input); });
    return 0;
}
