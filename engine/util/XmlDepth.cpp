#include "engine/util/XmlDepth.h"

#include <string_view>

namespace orvik
{

bool xmlNestingWithin (const juce::String& text, int maxDepth)
{
    const std::string_view s (text.toRawUTF8(), text.getNumBytesAsUTF8());
    int depth = 0;
    std::size_t i = 0;
    const auto skipPast = [&] (std::string_view terminator) {
        const auto end = s.find (terminator, i);
        i = end == std::string_view::npos ? s.size() : end + terminator.size();
    };

    while (i < s.size())
    {
        const auto open = s.find ('<', i);
        if (open == std::string_view::npos)
            break;
        i = open + 1;
        const auto rest = s.substr (i);
        if (rest.starts_with ("!--"))
            skipPast ("-->");
        else if (rest.starts_with ("![CDATA["))
            skipPast ("]]>");
        else if (rest.starts_with ("?"))
            skipPast ("?>");
        else if (rest.starts_with ("!"))
            skipPast (">");
        else if (rest.starts_with ("/"))
        {
            skipPast (">");
            if (depth > 0)
                --depth;
        }
        else
        {
            // An opening tag: find its end outside quotes.
            char quote = 0;
            bool selfClosing = false;
            for (; i < s.size(); ++i)
            {
                const char c = s[i];
                if (quote != 0)
                {
                    if (c == quote)
                        quote = 0;
                }
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '>')
                {
                    selfClosing = i > open + 1 && s[i - 1] == '/';
                    ++i;
                    break;
                }
            }
            if (! selfClosing && ++depth > maxDepth)
                return false;
        }
    }
    return true;
}

} // namespace orvik
