#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/util/JsonDepth.h"

using namespace orvik;
using namespace std::string_literals;

namespace
{

juce::String nestedArrays (int levels)
{
    return juce::String::repeatedString ("[", levels) + juce::String::repeatedString ("]", levels);
}

// Bytes as they stand, NULs included: the framework keeps what follows a
// NUL in a string made from bytes and a length, and a parser that steps over
// the NUL reads it.
juce::String bytes (const std::string& text)
{
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

std::string repeated (const char* piece, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += piece;
    return s;
}

// The text up to its first NUL, the end a check reads to.
juce::String upToNul (const juce::String& text)
{
    // As bytes: made from a bare character pointer, a string sizes its
    // buffer for the characters' own encodings, shorter than overlong forms,
    // and then copies the bytes.
    const auto* raw = text.toRawUTF8();
    return juce::String::fromUTF8 (raw, (int) std::strlen (raw));
}

} // namespace

TEST (JsonSafeToParse, CountsTheLevelsTheParserWouldOpen)
{
    struct Case
    {
        const char* name;
        juce::String text;
        bool safe;
    };
    const Case cases[] = {
        { "plain object", "{\"a\": [1, {\"b\": null}], \"c\": \"x\"}", true },
        { "65 levels", nestedArrays (65), true },
        { "66 levels", nestedArrays (66), false },
        { "66 levels of objects", juce::String::repeatedString ("{\"a\":", 66) + "1" + juce::String::repeatedString ("}", 66), false },
        { "brackets in a string", "{\"a\": \"" + nestedArrays (500) + "\"}", true },
        { "brackets in a single-quoted string", "['" + juce::String::repeatedString ("[", 500) + "']", true },
        { "escaped quote keeps the string open", "[\"\\\"" + juce::String::repeatedString ("[", 500) + "\"]", true },
        { "escaped backslash closes the string", "[\"\\\\\"" + juce::String::repeatedString ("[", 500) + "]", false },
        { "closed levels do not add up", juce::String::repeatedString ("[[]]", 500), true },
        { "stray closers do not hide levels", juce::String::repeatedString ("]", 100) + nestedArrays (66), false },
        { "unterminated string", "[\"abc", true },
        { "empty", "", true },
        { "lead byte at the end", juce::String::fromUTF8 ("[\"\xf1", 3), false },
        { "18 leading digits", "[-999999999999999999, 123456789012345678]", true },
        { "19 leading digits", "[1234567890123456789]", false },
        { "JavaScript's 1e20 in digits", "{\"a\": 100000000000000000000}", false },
        { "long integer part before a fraction", "[1234567890123456789.5]", false },
        { "long fraction", "[0.0000012345678901234567, 1.2345678901234567890123e-30]", true },
        { "long exponent digits", "[1e0000000000000000000001, 2E-0000000000000000000001]", true },
        { "nine exponent digits", "[1e999999999, 2E-000999999999, 3e+100000000]", true },
        { "ten exponent digits", "[1e9992222222]", false },
        { "ten exponent digits after a sign", "{\"a\": 1.5E-1000000000}", false },
        { "digits in a string", "[\"12345678901234567890123\"]", true },
        // After a minus sign and white space the parser takes the next
        // character as a digit, whatever it is.
        { "a letter after a minus, then 18 digits", "{\"a\": -D444444444444444444}", false },
        { "a letter after a minus", "[-D]", false },
        { "minus at the end", "[-", false },
        { "minus and white space at the end", "{\"a\": - \n", false },
        { "a sign after a minus", "[-+5, --5]", false },
        { "a point after a minus", "[-.5]", false },
        { "an exponent mark after a minus", "[-e5]", false },
        { "a quote after a minus", "[-\"5\"]", false },
        { "a bracket after a minus", "[-[]]", false },
        { "a multi-byte character after a minus", juce::String::fromUTF8 ("[-\xc3\xa9]"), false },
        { "white space only some locales have after a minus", juce::String::fromUTF8 ("[-\xe3\x80\x80" "5]"), false },
        { "white space then digits after a minus", "[- 5, -\t\n\r\v\f7, -  999999999999999999]", true },
        { "white space then 19 digits after a minus", "[- 1234567890123456789]", false },
        { "minus signs of exponents", "[1e-5, 2E-07, 3.5e-1, -0.5E-3]", true },
        { "minus signs in strings", "[\"-D\", \"a-\", \"-\"]", true },
        { "a minus in a property name", "{\"-\": -1}", true },
        // The parser ends at the first NUL unless a minus sign makes it
        // read the NUL as a digit.
        { "minus, NUL, 40 digits", bytes ("[-"s + '\0' + repeated ("4", 40) + "]"), false },
        { "minus, NUL, then deep nesting", bytes ("[-"s + '\0' + "," + repeated ("[", 100000) + "]"), false },
        { "minus, white space, NUL, then deep nesting", bytes ("[- "s + '\0' + "," + repeated ("[", 100000)), false },
        { "NUL outside strings before deep nesting", bytes ("[1,"s + '\0' + repeated ("[", 100000)), true },
        { "NUL after a number before deep nesting", bytes ("[1"s + '\0' + "," + repeated ("[", 100000)), true },
        { "NUL before a long number", bytes ("[1,"s + '\0' + repeated ("4", 40) + "]"), true },
        { "NUL inside a string before deep nesting", bytes ("[\"a"s + '\0' + "\"," + repeated ("[", 100000)), true },
        { "NUL after an escape before deep nesting", bytes ("[\"\\"s + '\0' + "\"," + repeated ("[", 100000)), true },
        { "NUL in a unicode escape before deep nesting", bytes ("[\"\\u0"s + '\0' + "\"," + repeated ("[", 100000)), true },
        { "an exponent's minus without digits", "[1e-]", false },
        { "NUL after an exponent's minus", bytes ("[1e-"s + '\0' + repeated ("4", 40) + "]"), false },
        { "NUL after an exponent's plus before a long exponent", bytes ("[1e+"s + '\0' + repeated ("4", 40) + "]"), true },
        { "NUL before bytes that are not UTF-8", bytes ("[1,"s + '\0' + "\xf1"), true },
        { "overlong forms before a NUL", bytes ("[\"\xc0\x8b\xc0\x8b\xc0\x8b\xc0\x8b\xc0\x8b\"]"s + '\0' + "["), true },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (jsonSafeToParse (c.text), c.safe) << c.name;
        // What the check lets through, the parser takes and returns from,
        // and it reads nothing past the first NUL: the text cut there parses
        // the same.
        if (c.safe)
        {
            juce::var parsed, cut;
            const auto whole = juce::JSON::parse (c.text, parsed);
            const auto upTo = juce::JSON::parse (upToNul (c.text), cut);
            EXPECT_EQ (whole.getErrorMessage(), upTo.getErrorMessage()) << c.name;
            EXPECT_EQ (juce::JSON::toString (parsed), juce::JSON::toString (cut)) << c.name;
        }
    }
    EXPECT_TRUE (jsonSafeToParse (nestedArrays (300), 300));
}
