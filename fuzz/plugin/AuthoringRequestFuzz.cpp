// Authoring requests as the editor's front end sends them: JSON text, checked
// for nesting and parsed as the request layer does, then turned into a rack
// document. Every input that parses as JSON must end one of two ways:
//   - refused with a message, and the output left exactly as it was;
//   - accepted, and the document is a rack's own written form: a rack that
//     reads it writes the same bytes, and so does a rack that reads that
//     text back as a preset file.
// And a text with a NUL that the nesting check lets through parses the same
// when cut at the NUL: the parser reads nothing the check did not.
// Anything else stops the run with the input and what went wrong. Each input
// runs on a stack sized for the most deeply nested request accepted.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/rack/Rack.h"
#include "engine/util/JsonDepth.h"
#include "fuzz/support/FuzzSupport.h"
#include "plugin/AuthoringRequest.h"

namespace
{

[[noreturn]] void violation (const char* what, const juce::String& detail)
{
    orvik::fuzzing::violation ("authoring-request", what, detail);
}

void checkOne (const juce::String& text, bool hasNul)
{
    if (! orvik::jsonSafeToParse (text))
        return;
    juce::var request;
    const auto json = juce::JSON::parse (text, request);
    if (hasNul)
    {
        juce::var cut;
        const auto cutJson = juce::JSON::parse (orvik::fuzzing::upToFirstNul (text), cut);
        if (cutJson.getErrorMessage() != json.getErrorMessage() || juce::JSON::toString (cut) != juce::JSON::toString (request))
            violation ("the parser read past a NUL the check stopped at", json.getErrorMessage() + "\n" + text);
    }
    if (json.failed())
        return;

    auto out = std::make_unique<juce::XmlElement> ("Untouched");
    const auto* sentinel = out.get();
    const auto result = orvik::parseAuthoringRequest (request, out);
    if (result.failed())
    {
        if (result.getErrorMessage().isEmpty())
            violation ("refused without a message", text);
        if (out.get() != sentinel || out->getTagName() != "Untouched" || out->getNumAttributes() != 0 || out->getFirstChildElement() != nullptr)
            violation ("a refusal changed the output", result.getErrorMessage() + "\n" + text);
        return;
    }
    if (out == nullptr || out.get() == sentinel || ! out->hasTagName ("OrvikPreset"))
        violation ("accepted without a rack document", text);

    const auto written = out->toString();
    orvik::Rack rack;
    if (const auto read = rack.readState (*out); read.failed())
        violation ("the document is refused by a rack", read.getErrorMessage() + "\n" + written + "\n--- input:\n" + text);
    if (const auto again = rack.writeState()->toString(); again != written)
        violation ("the document is not the rack's written form", "--- document:\n" + written + "\n--- rack:\n" + again
                                                                       + "\n--- input:\n" + text);

    auto parsed = juce::Result::ok();
    const auto element = orvik::Rack::parsePresetText (written, parsed);
    orvik::Rack fresh;
    if (element == nullptr || fresh.readState (*element).failed())
        violation ("the document does not read back as a preset", parsed.getErrorMessage() + "\n" + written);
    if (const auto again = fresh.writeState()->toString(); again != written)
        violation ("save, load, save changed the bytes", "--- saved:\n" + written + "\n--- saved again:\n" + again
                                                             + "\n--- input:\n" + text);
}

// An accepted request nested as deep as one may be: a front-end state
// reaching the deepest level below the request.
juce::String deepestRequest()
{
    const int levels = orvik::maxJsonNesting - 2; // below the request and its "uiState"
    return "{\"modules\": [], \"uiState\": " + juce::String::repeatedString ("{\"a\": ", levels) + "{}"
           + juce::String::repeatedString ("}", levels) + "}";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static const auto stackBytes = [] {
        const auto deepest = deepestRequest();
        juce::var request;
        std::unique_ptr<juce::XmlElement> out;
        if (juce::JSON::parse (deepest, request).failed() || orvik::parseAuthoringRequest (request, out).failed())
            violation ("the deepest request is refused", deepest);
        const auto bytes = orvik::fuzzing::stackFor ([&] { checkOne (deepest, true); });
        std::fprintf (stderr, "authoring-request: inputs run on a stack of %zu KiB\n", bytes / 1024);
        return bytes;
    }();

    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);
    const bool hasNul = std::memchr (data, 0, size) != nullptr;
    orvik::fuzzing::runOnStack (stackBytes, [&] { checkOne (text, hasNul); });
    return 0;
}
