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
        if (c >= '0' && c <= '9')
        {
            // The parser gathers a number's leading digits in a signed 64-bit
            // integer before it looks for a fraction or an exponent: past 18
            // digits that overflows, and a whole number comes back as another
            // value. Digits after a point or an exponent mark are not gathered.
            const char before = i > 0 ? raw[i - 1] : ' ';
            const bool afterExponentSign = (before == '+' || before == '-') && i > 1 && (raw[i - 2] == 'e' || raw[i - 2] == 'E');
            const bool leading = ! (before >= '0' && before <= '9') && before != '.' && before != 'e' && before != 'E'
                                 && ! afterExponentSign;
            // An exponent's digits, past its leading zeros, go into a plain
            // int, which more than maxJsonExponentDigits of them overflow.
            const bool exponent = before == 'e' || before == 'E' || afterExponentSign;
            std::size_t end = i, significant = 0;
            while (end < size && raw[end] >= '0' && raw[end] <= '9')
            {
                if (significant > 0 || raw[end] != '0')
                    ++significant;
                ++end;
            }
            if ((leading && end - i > maxJsonLeadingDigits) || (exponent && significant > maxJsonExponentDigits))
                return false;
            i = end - 1;
        }
        else if (c == '-')
        {
            // After a minus sign the parser skips white space and reads the
            // next character as a number's first digit whatever it is: a
            // letter or a point starts a value far above 9 or below 0 that
            // the digits after it overflow, and the end of the text is read
            // past. Only a digit may follow.
            std::size_t next = i + 1;
            while (next < size && (raw[next] == ' ' || (raw[next] >= '\t' && raw[next] <= '\r')))
                ++next;
            if (next >= size || raw[next] < '0' || raw[next] > '9')
                return false;
        }
        else if (c == '"' || c == '\'')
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
