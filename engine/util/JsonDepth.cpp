#include "engine/util/JsonDepth.h"

#include <cstring>

#include "engine/util/XmlDepth.h"

namespace orvik
{

bool jsonSafeToParse (const juce::String& text, int maxDepth)
{
    const auto* raw = text.toRawUTF8();
    const auto size = std::strlen (raw);
    if (! stepsLikeItsBytes ({ raw, size }))
        return false;

    // Outside strings every byte below 0x80 is what the parser reads, and
    // no byte of a multi-byte character is a bracket or a quote.
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < size; ++i)
    {
        const char c = raw[i];
        if (quote != 0)
        {
            if (c == '\\')
                ++i; // the escaped character never ends the string
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '[' || c == '{')
        {
            if (++depth > maxDepth)
                return false;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return true;
}

} // namespace orvik
