#include <gtest/gtest.h>

#include <cstring>

#include "engine/util/JsonDepth.h"

using namespace orvik;

namespace
{

juce::String nestedArrays (int levels)
{
    return juce::String::repeatedString ("[", levels) + juce::String::repeatedString ("]", levels);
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
        { "minus before a digit", "[-1, - 2, -\t3, 1e-5, -0.5]", true },
        { "minus before a point", "{\"w\": - .00012345678901234567}", false },
        { "minus before a letter", "[-z99999999999999999]", false },
        { "minus at the end", "[1, -", false },
        { "minus and blanks at the end", "[1, -  ", false },
        { "minus before a character past ASCII", juce::String::fromUTF8 ("[-\xe2\x80\x83" "1]"), false },
        { "minus in a string", "[\"- .x-\"]", true },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (jsonSafeToParse (c.text), c.safe) << c.name;
        // What the check lets through, the parser takes and returns from.
        if (c.safe)
        {
            juce::var parsed;
            (void) juce::JSON::parse (c.text, parsed);
        }
    }
    EXPECT_TRUE (jsonSafeToParse (nestedArrays (300), 300));
}
