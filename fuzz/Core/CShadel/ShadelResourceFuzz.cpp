// Convolution resource elements from outside, as a rack document or preset
// holds them: XML text through the nesting check and the parser, then the
// module's strict reader. Every parsed element must end one of two ways:
//   - refused with one of the reader's sentences, and the resource passed in
//     left exactly as it was;
//   - accepted within the element's bounds, and then the framework's JSON
//     form of it (describe, then write from JSON) reads back to the same
//     resource.
// Each input runs on a stack sized for the most deeply nested text allowed.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Core/CShadel/ShadelResource.h"
#include "engine/registry/ModuleResources.h"
#include "engine/util/XmlDepth.h"
#include "fuzz/support/FuzzSupport.h"

using namespace orvik::shadel;

namespace
{

[[noreturn]] void violation (const char* what, const juce::String& detail)
{
    orvik::fuzzing::violation ("shadel-resource", what, detail);
}

ShadelIrResource sentinel()
{
    ShadelIrResource r;
    r.factoryIr = &kFactoryIrs[4];
    r.userSha256 = "sentinel";
    r.riseSeconds = -1.0;
    r.space = -2.0;
    r.riseSync = true;
    r.riseBeats = -3.0;
    r.tempoBpm = -4.0;
    r.stretch = true;
    r.anticipate = true;
    return r;
}

bool same (const ShadelIrResource& a, const ShadelIrResource& b)
{
    return a.factoryIr == b.factoryIr && a.userSha256 == b.userSha256 && a.riseSeconds == b.riseSeconds && a.space == b.space
           && a.riseSync == b.riseSync && a.riseBeats == b.riseBeats && a.tempoBpm == b.tempoBpm && a.stretch == b.stretch
           && a.anticipate == b.anticipate;
}

// The framework writes a double attribute with 13 to 20 decimals by its
// size (15 between 1 and 10): about 16 significant digits, one short of
// what every double needs, so a number written again may move by a unit in
// its last place or two. Anything more is a fault.
bool near (double a, double b)
{
    return std::abs (a - b) <= 1e-15 * std::max (std::abs (a), std::abs (b));
}

bool sameWritten (const ShadelIrResource& a, const ShadelIrResource& b)
{
    return a.factoryIr == b.factoryIr && a.userSha256 == b.userSha256 && near (a.riseSeconds, b.riseSeconds) && near (a.space, b.space)
           && a.riseSync == b.riseSync && near (a.riseBeats, b.riseBeats) && near (a.tempoBpm, b.tempoBpm) && a.stretch == b.stretch
           && a.anticipate == b.anticipate;
}

const juce::StringArray& messages()
{
    static const juce::StringArray m {
        "C-Shadel needs an explicit Module/ShadelIR resource payload.",
        "C-Shadel requires one schema 1 ShadelIR with causal reversed-ir mode.",
        "C-Shadel user IR needs its lowercase SHA-256.",
        "C-Shadel saved IR identity/hash is missing, unknown or mismatched; no substitute was loaded.",
        "C-Shadel prepared timing fields must be explicit finite numbers.",
        "C-Shadel riseSync must be 0 or 1.",
        "C-Shadel transform must be stretch or varispeed and anticipate 0 or 1.",
        "C-Shadel prepared timing is outside prototype bounds (tempo 0 selects the 120 BPM fallback).",
    };
    return m;
}

void checkElement (const juce::XmlElement& element, const juce::String& text)
{
    auto read = sentinel();
    const auto result = parseShadelResource (&element, read);
    if (result.failed())
    {
        if (! messages().contains (result.getErrorMessage()))
            violation ("refused with an unknown sentence", result.getErrorMessage() + "\n" + text);
        if (! same (read, sentinel()))
            violation ("a refusal changed the resource", result.getErrorMessage() + "\n" + text);
        return;
    }

    const bool user = read.factoryIr == nullptr;
    if ((user && ! isSha256Hex (read.userSha256)) || (! user && read.userSha256.isNotEmpty()) || ! (read.space >= 0.25 && read.space <= 2.0)
        || ! (read.riseSeconds == 0.0 || (read.riseSeconds >= 0.001 && read.riseSeconds <= 4.0)) || ! (read.riseBeats >= 0.03125 && read.riseBeats <= 16.0)
        || ! (read.tempoBpm >= 0.0 && read.tempoBpm <= 1000.0))
        violation ("accepted outside the bounds", text);

    // Described as JSON and written from that into a new module element.
    juce::XmlElement typed (element);
    typed.setAttribute ("typeId", "c-shadel");
    const auto described = orvik::registry::describeShadelResource (typed);
    juce::XmlElement rewritten ("Module");
    rewritten.setAttribute ("typeId", "c-shadel");
    if (const auto written = orvik::registry::makeShadelResource (rewritten, described); written.failed())
        violation ("its JSON form is refused", written.getErrorMessage() + "\n" + text);
    auto again = sentinel();
    if (const auto reread = parseShadelResource (&rewritten, again); reread.failed())
        violation ("its JSON form written again is refused", reread.getErrorMessage() + "\n" + rewritten.toString() + "\n" + text);
    if (! sameWritten (again, read))
        violation ("its JSON form written again reads as another resource", rewritten.toString() + "\n" + text);
}

void checkOne (const juce::String& text)
{
    if (! orvik::xmlSafeToParse (text))
        return;
    const auto element = juce::parseXML (text);
    if (element == nullptr)
        return;
    checkElement (*element, text);
    // Inside a document the module element is one level down.
    for (const auto* child : element->getChildIterator())
        if (! child->isTextElement())
            checkElement (*child, text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static const auto stackBytes = [] {
        const auto deepest = "<Module>" + juce::String::repeatedString ("<a>", orvik::maxXmlNesting - 1)
                             + juce::String::repeatedString ("</a>", orvik::maxXmlNesting - 1) + "</Module>";
        if (! orvik::xmlSafeToParse (deepest))
            violation ("the deepest text allowed is refused by the check", deepest);
        const auto bytes = orvik::fuzzing::stackFor ([&] { checkOne (deepest); });
        std::fprintf (stderr, "shadel-resource: inputs run on a stack of %zu KiB\n", bytes / 1024);
        return bytes;
    }();

    // JUCE steps through UTF-8 by lead bytes alone; text that is not UTF-8
    // never reaches the parser.
    if (! orvik::stepsLikeItsBytes ({ reinterpret_cast<const char*> (data), size }))
        return 0;
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);
    orvik::fuzzing::runOnStack (stackBytes, [&] { checkOne (text); });
    return 0;
}
