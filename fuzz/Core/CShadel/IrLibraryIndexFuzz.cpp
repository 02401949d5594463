// "library.json" from outside: the index file's bytes through the reader's
// checks and JUCE's JSON parser. Every input must read as an object (an
// empty one for anything the reader refuses), and that object written in the
// index's form (multi-line, CR LF, at most 15 decimals) must read back to
// the same names in the same order and write the same text again.
// Each input runs on a stack sized for the most deeply nested index allowed.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Core/CShadel/IrLibrary.h"
#include "engine/util/JsonDepth.h"
#include "fuzz/support/FuzzSupport.h"

using namespace orvik::shadel;

namespace
{

[[noreturn]] void violation (const char* what, const juce::String& detail)
{
    orvik::fuzzing::violation ("ir-library-index", what, detail);
}

// Every number token outside strings has at most 15 digits after its point;
// every line ends with CR LF.
void checkForm (const juce::String& text, const juce::String& input)
{
    const auto* raw = text.toRawUTF8();
    bool inString = false;
    int decimals = -1;
    for (std::size_t i = 0; raw[i] != 0; ++i)
    {
        const char c = raw[i];
        if (c == '\n' && (i == 0 || raw[i - 1] != '\r'))
            violation ("a line ends without CR LF", text + "\n--- input:\n" + input);
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '.')
            decimals = 0;
        else if (c >= '0' && c <= '9' && decimals >= 0)
        {
            if (++decimals > 15)
                violation ("a number with more than 15 decimals", text + "\n--- input:\n" + input);
        }
        else
            decimals = -1;
    }
}

void checkOne (std::string_view bytes)
{
    const auto index = parseIrLibraryIndex (bytes);
    const auto input = juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    auto* object = index.getDynamicObject();
    if (object == nullptr)
        violation ("read as something other than an object", input);

    const auto text = irLibraryIndexText (index);
    checkForm (text, input);
    const auto again = parseIrLibraryIndex ({ text.toRawUTF8(), text.getNumBytesAsUTF8() });
    auto* reread = again.getDynamicObject();
    if (reread == nullptr || reread->getProperties().size() != object->getProperties().size())
        violation ("its written form reads back with other entries", text + "\n--- input:\n" + input);
    for (int i = 0; i < object->getProperties().size(); ++i)
        if (reread->getProperties().getName (i) != object->getProperties().getName (i))
            violation ("its written form reads back with other names", text + "\n--- input:\n" + input);
    if (const auto second = irLibraryIndexText (again); second != text)
        violation ("write, read, write changed the text", "--- first:\n" + text + "\n--- second:\n" + second + "\n--- input:\n" + input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static const auto stackBytes = [] {
        const int levels = orvik::maxJsonNesting - 1;
        const auto deepest = juce::String::repeatedString ("{\"a\": ", levels) + "{}" + juce::String::repeatedString ("}", levels);
        if (parseIrLibraryIndex ({ deepest.toRawUTF8(), deepest.getNumBytesAsUTF8() }).getDynamicObject()->getProperties().size() != 1)
            violation ("the deepest index allowed is refused", deepest);
        const auto bytes = orvik::fuzzing::stackFor ([&] { checkOne ({ deepest.toRawUTF8(), deepest.getNumBytesAsUTF8() }); });
        std::fprintf (stderr, "ir-library-index: inputs run on a stack of %zu KiB\n", bytes / 1024);
        return bytes;
    }();

    const std::string_view bytes (reinterpret_cast<const char*> (data), size);
    orvik::fuzzing::runOnStack (stackBytes, [&] { checkOne (bytes); });
    return 0;
}
