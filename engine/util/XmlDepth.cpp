#include "engine/util/XmlDepth.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvik
{
namespace
{

using Chars = juce::CharPointer_UTF8;
using juce::juce_wchar;

// JUCE's XmlDocument (7.0.5), step for step, minus the tree: the same
// character reads, skips and searches, its recursion replaced by a count of
// open elements. Running it tells whether the real parser would stall, nest
// too deep or read past the end; the real parser still decides whether the
// text is a document. It recovers from errors and keeps reading, which is
// why a plain scan of the text cannot stand in for it.
class ParserModel
{
public:
    ParserModel (Chars text, int maxDepth) : input (text), maxDepth (maxDepth) {}

    bool safe()
    {
        if (input.isEmpty() || ! parseHeader())
            return true;
        // Entities a DTD declares expand into markup the text does not show.
        if (juce::CharacterFunctions::compareUpTo (input, Chars ("<!DOCTYPE"), 9) == 0)
            return false;
        readElement (0);
        return ! unsafe;
    }

private:
    enum class Tag
    {
        none,   // no element: the caller's content ends
        closed, // an element without content (also after an attribute error)
        open    // '>' read: its content follows
    };

    Chars input;
    const int maxDepth;
    bool outOfData = false;
    bool unsafe = false;

    static bool isIdentifierChar (juce_wchar c) noexcept
    {
        static constexpr juce::uint32 legalChars[] = { 0, 0x7ff6000, 0x87fffffe, 0x7fffffe, 0 };
        if ((int) c < 5 * 32)
            return (legalChars[c >> 5] & (1u << (c & 31))) != 0;
        return juce::CharacterFunctions::isLetterOrDigit (c) || c == '_' || c == '-' || c == ':' || c == '.';
    }

    static Chars findEndOfToken (Chars p) noexcept
    {
        while (isIdentifierChar (*p))
            ++p;
        return p;
    }

    juce_wchar readNextChar() noexcept
    {
        const auto c = *input;
        if (c == 0)
            outOfData = true;
        else
            ++input;
        return c;
    }

    void skipNextWhiteSpace()
    {
        for (;;)
        {
            input.incrementToEndOfWhitespace();
            if (input.isEmpty())
            {
                outOfData = true;
                return;
            }
            if (*input == '<')
            {
                if (input[1] == '!' && input[2] == '-' && input[3] == '-')
                {
                    if (! skipPast (4, "-->"))
                        return;
                    continue;
                }
                if (input[1] == '?')
                {
                    if (! skipPast (2, "?>"))
                        return;
                    continue;
                }
            }
            return;
        }
    }

    // Past the opening of a comment or instruction and then past its end;
    // false, out of data, when it has none.
    bool skipPast (int opening, const char* closing)
    {
        input += opening;
        const auto close = input.indexOf (Chars (closing));
        if (close < 0)
        {
            outOfData = true;
            return false;
        }
        input += close + (int) std::char_traits<char>::length (closing);
        return true;
    }

    bool parseHeader()
    {
        skipNextWhiteSpace();
        if (juce::CharacterFunctions::compareUpTo (input, Chars ("<?xml"), 5) == 0)
        {
            const auto end = juce::CharacterFunctions::find (input, Chars ("?>"));
            if (end.isEmpty())
                return false;
            input = end + 2;
            skipNextWhiteSpace();
        }
        return true;
    }

    // Returns the text an unknown entity stands for, which the parser reads
    // as markup when it starts with '<'.
    juce::String readEntity()
    {
        ++input; // '&'
        for (const auto* name : { "amp;", "quot;", "apos;", "lt;", "gt;" })
        {
            const auto length = (int) std::char_traits<char>::length (name);
            if (input.compareIgnoreCaseUpTo (Chars (name), length) == 0)
            {
                input += length;
                return {};
            }
        }
        if (*input == '#')
        {
            ++input;
            // The parser reads any character up to the ';' as a digit and
            // goes on after a malformed reference with whatever number it
            // made: such a text would not read back as it was written, so
            // it is refused.
            std::int64_t code = 0;
            if (*input == 'x' || *input == 'X')
            {
                ++input;
                for (int numChars = 0; input[0] != ';'; ++input)
                {
                    const auto digit = juce::CharacterFunctions::getHexDigitValue (input[0]);
                    if (digit < 0 || ++numChars > 8)
                    {
                        unsafe = true;
                        break;
                    }
                    code = code * 16 + digit;
                }
                // The parser steps over the character that ended the digits,
                // even the terminator.
                if (input.isEmpty())
                    unsafe = true;
                else
                    ++input;
            }
            else if (input[0] >= '0' && input[0] <= '9')
            {
                for (int numChars = 0;; ++input)
                {
                    const auto c = input[0];
                    if (c == 0)
                        return {};
                    if (c == ';')
                        break;
                    if (c < '0' || c > '9' || ++numChars > 12)
                    {
                        unsafe = true;
                        break;
                    }
                    code = code * 10 + (c - '0');
                }
                ++input;
            }
            else
                return {};
            // The parser keeps the number's low 32 bits as a signed
            // character: none at all for 0, and one the writer cannot
            // write back as a reference when negative.
            if (const auto character = (std::uint32_t) code; character == 0 || character > 0x7fffffff)
                unsafe = true;
            return {};
        }
        const auto start = input;
        const auto semicolon = input.indexOf ((juce_wchar) ';');
        if (semicolon < 0)
        {
            outOfData = true;
            return {};
        }
        input += semicolon + 1;
        return juce::String (start, (size_t) semicolon);
    }

    void readQuotedString()
    {
        const auto quote = readNextChar();
        while (! outOfData)
        {
            const auto before = input;
            const auto c = readNextChar();
            if (c == quote)
                return;
            // The parser steps back one character, before the terminator
            // when it read none.
            input = c == 0 ? --Chars (before) : before;
            if (c == '&')
            {
                readEntity();
                continue;
            }
            for (;;)
            {
                const auto character = *input;
                if (character == quote)
                {
                    ++input;
                    return;
                }
                if (character == '&')
                    break;
                if (character == 0)
                {
                    outOfData = true;
                    break;
                }
                ++input;
            }
        }
    }

    // readNextElement up to the element's content.
    Tag readTag()
    {
        skipNextWhiteSpace();
        if (outOfData || *input != '<')
            return Tag::none;
        ++input;
        auto endOfToken = findEndOfToken (input);
        if (endOfToken == input)
        {
            skipNextWhiteSpace();
            endOfToken = findEndOfToken (input);
            if (endOfToken == input)
                return Tag::none;
        }
        input = endOfToken;

        for (;;)
        {
            skipNextWhiteSpace();
            const auto c = *input;
            if (c == '/' && input[1] == '>')
            {
                input += 2;
                return Tag::closed;
            }
            if (c == '>')
            {
                ++input;
                return Tag::open;
            }
            if (! isIdentifierChar (c))
                return Tag::closed;
            input = findEndOfToken (input);
            skipNextWhiteSpace();
            if (readNextChar() != '=')
                return Tag::closed;
            skipNextWhiteSpace();
            if (*input != '"' && *input != '\'')
                return Tag::closed;
            readQuotedString();
        }
    }

    // readNextElement with its content; false when it gave no element.
    bool readElement (int level)
    {
        const auto tag = readTag();
        if (tag == Tag::open)
            readContent (level + 1);
        return tag != Tag::none;
    }

    // readChildElements of the element opened at `first` levels, and of
    // every element opened inside it.
    void readContent (int first)
    {
        if (first > maxDepth)
        {
            unsafe = true;
            return;
        }
        for (int level = first; level >= first && ! unsafe;)
        {
            const auto start = input;
            skipNextWhiteSpace();
            if (outOfData)
            {
                --level;
                continue;
            }
            if (*input == '<')
            {
                if (input[1] == '/')
                {
                    if (const auto close = input.indexOf ((juce_wchar) '>'); close >= 0)
                        input += close + 1;
                    --level;
                }
                else if (input[1] == '!' && juce::CharacterFunctions::compareUpTo (input + 2, Chars ("[CDATA["), 7) == 0)
                {
                    input += 9;
                    for (;; ++input)
                    {
                        if (*input == 0)
                        {
                            outOfData = true;
                            break;
                        }
                        if (*input == ']' && input[1] == ']' && input[2] == '>')
                        {
                            input += 3;
                            break;
                        }
                    }
                }
                else
                {
                    const auto tag = readTag();
                    if (tag == Tag::none)
                        --level;
                    else if (tag == Tag::open && ++level > maxDepth)
                        unsafe = true;
                }
                continue;
            }

            input = start;
            if (! readText (level))
                --level;
            else if (input == start)
                unsafe = true; // the same step again and again: the parser never returns
        }
    }

    // The character block of readChildElements; false when the parser
    // leaves the element's content from inside it.
    bool readText (int level)
    {
        for (;;)
        {
            const auto c = *input;
            if (c == '<')
            {
                if (! (input[1] == '!' && input[2] == '-' && input[3] == '-'))
                    return true;
                if (! skipPast (4, "-->"))
                    return false;
                continue;
            }
            if (c == 0)
            {
                outOfData = true;
                return false;
            }
            if (c == '&')
            {
                const auto entity = readEntity();
                if (entity.startsWithChar ('<') && entity[1] != 0)
                {
                    // The parser reads the entity's name as elements of this one.
                    const auto resume = input;
                    const auto resumeOutOfData = outOfData;
                    input = entity.getCharPointer();
                    outOfData = false;
                    while (! unsafe && readElement (level))
                    {
                    }
                    input = resume;
                    outOfData = resumeOutOfData;
                }
                if (unsafe)
                    return false;
                continue;
            }
            for (;; ++input)
            {
                const auto next = *input;
                if (next == '\r' && input[1] == '\n')
                    continue;
                if (next == '<' || next == '&')
                    break;
                if (next == 0)
                {
                    outOfData = true;
                    return false;
                }
            }
        }
    }
};

} // namespace

bool stepsLikeItsBytes (std::string_view s)
{
    for (std::size_t i = 0; i < s.size();)
    {
        const auto lead = (unsigned char) s[i++];
        if (lead < 0x80)
            continue;
        if (lead < 0xc0)
            return false;
        const std::size_t extra = (lead & 0x20) == 0 ? 1 : (lead & 0x10) == 0 ? 2 : 3;
        for (std::size_t k = 0; k < extra; ++k, ++i)
            if (i >= s.size() || ((unsigned char) s[i] & 0xc0) != 0x80)
                return false;
    }
    return true;
}

bool xmlSafeToParse (const juce::String& text, int maxDepth)
{
    // The bytes as stored: getNumBytesAsUTF8 counts the characters' own
    // encodings, which are shorter for overlong forms.
    const auto* raw = text.toRawUTF8();
    if (! stepsLikeItsBytes ({ raw, std::strlen (raw) }))
        return false;
    return ParserModel (Chars (raw), maxDepth).safe();
}

} // namespace orvik
