#include "engine/util/JsonDepth.h"

#include <cstring>

#include "engine/util/XmlDepth.h"

namespace orvik
{

namespace
{

// The parser's white space between a minus sign and its digits is the C
// library's wide white space, which holds these in every locale and more in
// some: those others are not skipped here, and the character after them is
// no digit.
bool isSpaceEverywhere (char c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

bool jsonSafeToParse (const juce::String& text, int maxDepth)
{
    // The parser ends where the text's first NUL is, as this does, but for
    // one step: the character after a minus sign, which it reads as a digit
    // unseen and steps over even when it is the NUL. Refusing every minus
    // sign that no digit follows keeps it from there, so everything the
    // parser reads lies before the NUL (what follows a NUL inside a string
    // made from bytes and a length is never read).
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
            // After a value's minus sign and white space the parser takes
            // the next character as a digit unchecked: any other character
            // adds its code minus '0' to the value (a letter more than 9, so
            // 18 digits after it overflow), and the NUL takes it past the end
            // of the text. An exponent's sign, read by the number reader,
            // has a digit after it in any number.
            std::size_t next = i + 1;
            while (next < size && isSpaceEverywhere (raw[next]))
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
