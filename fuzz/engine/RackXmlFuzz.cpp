// Rack documents from outside, as a preset file holds them: the bytes go
// through the preset text checks, the XML parser and the document reader of
// a rack that already holds a known document. Every input must end one of
// two ways:
//   - refused with a message, and the rack writes the same bytes as before;
//   - accepted, and writing the rack, reading that text into a fresh rack
//     and writing again gives the same bytes.
// And a text with a NUL parses the same when cut at the NUL: the parser
// reads nothing the checks did not. Anything else stops the run with the
// input and what went wrong. Each input runs on a stack sized for the most
// deeply nested document the reader accepts, so nesting that slips past the
// pre-parse check overflows.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/rack/Rack.h"
#include "engine/util/XmlDepth.h"
#include "fuzz/support/FuzzSupport.h"

namespace
{

// Modules of a fake type, of a real one and of a type outside the catalogue,
// a graph with a send and a ducking detector, and a child the rack keeps
// without reading it: a refusal that touched any part of the rack shows in
// its written form.
const char* const knownDocument = R"(<OrvikPreset schemaVersion="2" engine="Orvik" bypass="0" quality="2x" outputMix="0.5">
  <UiState encoding="json">{"zoom":1}</UiState>
  <Graph>
    <Bus id="main"/>
    <Bus id="fx" gainDb="-6.0" balance="0.25">
      <Ducking source="input" port="main-input" depthDb="6.0" thresholdDb="-30.0" attackMs="5.0" releaseMs="200.0"/>
    </Bus>
    <Route id="to-fx" source="module" sourceId="3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b" port="post-module" destination="fx" gainDb="-3.0"/>
  </Graph>
  <Modules>
    <Module uuid="3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b" typeId="test-gain" bypass="1">
      <Parameters>
        <Parameter id="gain" value="0.75"/>
        <Parameter id="latency" value="0.0"/>
      </Parameters>
    </Module>
    <Module uuid="5b6c7d8e-9f00-4112-a334-556677889900" typeId="c-1176" parameterSchema="2" bus="fx">
      <Parameters>
        <Parameter id="ratio" value="0.5"/>
      </Parameters>
    </Module>
    <Module uuid="a1b2c3d4-e5f6-4789-8abc-def012345678" typeId="x-later" colour="teal">
      <Curve points="3"/>
    </Module>
  </Modules>
</OrvikPreset>)";

[[noreturn]] void violation (const char* what, const juce::String& detail)
{
    orvik::fuzzing::violation ("rack-xml", what, detail);
}

juce::String writtenText (orvik::Rack& rack)
{
    return rack.writeState()->toString();
}

void readInto (orvik::Rack& rack, const juce::String& text, const char* what)
{
    auto result = juce::Result::ok();
    const auto parsed = orvik::Rack::parsePresetText (text, result);
    if (parsed == nullptr)
        violation (what, result.getErrorMessage() + "\n" + text);
    if (const auto read = rack.readState (*parsed); read.failed())
        violation (what, read.getErrorMessage() + "\n" + text);
}

void checkOne (const juce::String& text, bool hasNul)
{
    // Parsed and written once: every rack that reads the same element writes
    // the same bytes.
    static const auto known = [] {
        auto result = juce::Result::ok();
        auto parsed = orvik::Rack::parsePresetText (knownDocument, result);
        if (parsed == nullptr)
            violation ("the known document does not parse", result.getErrorMessage());
        return parsed;
    }();
    static const auto before = [] {
        orvik::Rack rack;
        if (const auto read = rack.readState (*known); read.failed())
            violation ("the known document is refused", read.getErrorMessage());
        return writtenText (rack);
    }();

    orvik::Rack rack;
    if (rack.readState (*known).failed())
        violation ("the known document is refused", {});

    auto result = juce::Result::ok();
    const auto parsed = orvik::Rack::parsePresetText (text, result);
    if (hasNul)
    {
        auto cutResult = juce::Result::ok();
        const auto cut = orvik::Rack::parsePresetText (orvik::fuzzing::upToFirstNul (text), cutResult);
        if ((cut == nullptr) != (parsed == nullptr) || (cut != nullptr && ! cut->isEquivalentTo (parsed.get(), false)))
            violation ("the parser read past a NUL the checks stopped at", text);
    }
    if (parsed != nullptr)
        result = rack.readState (*parsed);

    if (result.failed())
    {
        if (result.getErrorMessage().isEmpty())
            violation ("refused without a message", text);
        if (writtenText (rack) != before)
            violation ("a refusal changed the rack", result.getErrorMessage() + "\n--- before:\n" + before + "\n--- after:\n"
                                                         + writtenText (rack) + "\n--- input:\n" + text);
        return;
    }

    const auto saved = writtenText (rack);
    if (writtenText (rack) != saved)
        violation ("writing the same rack twice gave different bytes", text);

    orvik::Rack fresh;
    readInto (fresh, saved, "the written document does not read back");
    if (const auto again = writtenText (fresh); again != saved)
        violation ("save, load, save changed the bytes", "--- saved:\n" + saved + "\n--- saved again:\n" + again
                                                             + "\n--- input:\n" + text);
}

// An accepted document with an unknown child nested to the deepest level
// the check allows: read, copied, written and read again, it takes the most
// stack an accepted input can.
juce::String deepestDocument()
{
    juce::String deep;
    for (int i = 1; i < orvik::maxXmlNesting; ++i)
        deep << "<Later level=\"" << i << "\" note=\"a &amp; b\">";
    deep << "text";
    for (int i = 1; i < orvik::maxXmlNesting; ++i)
        deep << "</Later>";
    return "<OrvikPreset schemaVersion=\"1\" engine=\"Orvik\">" + deep + "<Modules/></OrvikPreset>";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // The loader refuses these by their length before reading them.
    if (size < 1 || size > orvik::Rack::maxDocumentBytes)
        return 0;

    static const auto stackBytes = [] {
        const auto deepest = deepestDocument();
        if (! orvik::xmlSafeToParse (deepest))
            violation ("the deepest document is refused", {});
        const auto bytes = orvik::fuzzing::stackFor ([&] { checkOne (deepest, true); });
        std::fprintf (stderr, "rack-xml: inputs run on a stack of %zu KiB\n", bytes / 1024);
        return bytes;
    }();

    // What loading the file as text gives.
    const auto text = juce::String::createStringFromData (data, (int) size);
    const bool hasNul = std::memchr (data, 0, size) != nullptr;
    orvik::fuzzing::runOnStack (stackBytes, [&] { checkOne (text, hasNul); });
    return 0;
}
