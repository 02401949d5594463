#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/util/XmlDepth.h"

using namespace orvik;

namespace
{

juce::String repeated (const char* piece, int count)
{
    return juce::String::repeatedString (piece, count);
}

juce::String nested (int levels)
{
    return repeated ("<a>", levels) + repeated ("</a>", levels);
}

// Bytes as they stand, invalid UTF-8 included, the way a host blob arrives.
juce::String rawText (const char* bytes)
{
    return juce::String::fromUTF8 (bytes, (int) std::strlen (bytes));
}

// The same with NULs: the framework keeps what follows a NUL in a string
// made from bytes and a length, and a parser that steps over the NUL reads it.
juce::String rawText (const std::string& bytes)
{
    return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
}

std::string nul (const char* before, const juce::String& after)
{
    return std::string (before) + '\0' + after.toStdString();
}

// The text up to its first NUL, the end the check reads to.
juce::String upToNul (const juce::String& text)
{
    // As bytes: made from a bare character pointer, a string sizes its
    // buffer for the characters' own encodings, shorter than overlong forms,
    // and then copies the bytes.
    const auto* raw = text.toRawUTF8();
    return juce::String::fromUTF8 (raw, (int) std::strlen (raw));
}

} // namespace

// The cases the parser takes are parsed here too: each returns.
TEST (XmlSafeToParse, RefusesWhatWouldStallOverflowOrOverreadTheParser)
{
    struct Case
    {
        const char* name;
        juce::String text;
        bool safe;
    };
    const Case cases[] = {
        { "plain document", "<r a=\"1\"><b/>text &amp; more</r>", true },
        { "declaration, comments, CDATA", "<?xml version=\"1.0\"?><!-- c --><r><!-- <?p?>x --><![CDATA[<?p?>x]]></r>", true },
        { "instruction before an element", "<r><?p?><b/></r>", true },
        { "instruction before the close", "<r><?p?> \r\n </r>", true },
        { "instruction after the root", "<r/><?p?>text", true },
        { "instruction between attributes", "<r <?p?> a=\"1\"/>", true },
        { "markup in a quoted value", "<r a=\"<b><b><b>\"/>", true },
        { "256 levels", nested (256), true },
        { "not well formed", "<r><a x=y></r>", true },
        { "instruction then text", "<r><?p?>x</r>", false },
        { "instruction, comment, then text", "<r>\n<?p?><!--c-->x</r>", false },
        { "instruction then an entity", "<r><b/><?p?>&amp;</r>", false },
        { "instruction then text after an error", "<r><a x=y \"<?p?>\"/>z</r>", false },
        { "257 levels", nested (257), false },
        { "nesting behind a broken attribute", "<r><a x=y \"" + repeated ("<b>", 300) + "\"/></r>", false },
        { "nesting behind an unfinished attribute", "<r><a x=\"" + repeated ("<b>", 300), true },
        { "nesting in an unknown entity", "<r>&" + repeated ("<b>", 300) + ";</r>", false },
        { "hex escape at the end", "<r>&#x", false },
        { "character references", "<r a=\"&#1;&#x10FFFF;\">&#65;&#x41;&#0000065;</r>", true },
        { "decimal reference with a non-digit", "<r>&#1`k\">x</r>", false },
        { "decimal reference of 13 digits", "<r>&#0000000000065;</r>", false },
        { "hex reference with a non-digit", "<r>&#x4g;</r>", false },
        { "hex reference of 9 digits", "<r>&#x000000041;</r>", false },
        { "reference to NUL", "<r>&#0;</r>", false },
        { "hex reference to NUL", "<r a=\"&#x;\"/>", false },
        { "reference to a NUL by wrapping", "<r>&#4294967296;</r>", false },
        { "reference to a negative character", "<r>&#x80000000;</r>", false },
        // The framework writes what it read in the same form.
        { "reference beyond the last code point", "<r>&#1114112;&#xD800;&#x7fffffff;</r>", true },
        { "document type", "<!DOCTYPE r><r/>", false },
        { "stray continuation byte", rawText ("<r>\xbc" "b>x</r>"), false },
        { "lead byte at the end", rawText ("<r>\xf1"), false },
        { "lead byte before a quote", rawText ("<r a=\"\xc3\" b=\"1\"/>"), false },
        { "valid UTF-8", juce::String::fromUTF8 ("<r a=\"caf\xc3\xa9\">\xe2\x82\xac</r>"), true },
        { "overlong forms", rawText ("<r>\xc0\x85</r>\xe0\x8c\x9e"), true },
        // The parser ends at the first NUL, but for a hex escape cut by it.
        { "NUL in content before deep nesting", rawText (nul ("<r>", nested (300))), true },
        { "NUL in a quoted value before deep nesting", rawText (nul ("<r a=\"", repeated ("<b>", 300) + "\"/>")), true },
        { "NUL in a comment before deep nesting", rawText (nul ("<r><!--", "-->" + nested (300))), true },
        { "NUL in CDATA before deep nesting", rawText (nul ("<r><![CDATA[", "]]>" + nested (300))), true },
        { "NUL in a decimal escape before deep nesting", rawText (nul ("<r>&#1", ";" + nested (300))), true },
        { "NUL in an entity name before deep nesting", rawText (nul ("<r>&a", ";" + nested (300))), true },
        { "NUL in a tag before deep nesting", rawText (nul ("<r", nested (300))), true },
        { "NUL before bytes that are not UTF-8", rawText (nul ("<r>", "\xf1\xbc")), true },
        { "NUL in a hex escape before deep nesting", rawText (nul ("<r>&#x", nested (300))), false },
        { "NUL in a hex escape in a quoted value", rawText (nul ("<r a=\"&#x", "\">" + nested (300))), false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (xmlSafeToParse (c.text), c.safe);
        // What the check lets through the parser reads up to the first NUL
        // at most: the text cut there parses the same.
        if (c.safe)
        {
            const auto whole = juce::parseXML (c.text);
            const auto cut = juce::parseXML (upToNul (c.text));
            EXPECT_EQ (whole == nullptr, cut == nullptr);
            if (whole != nullptr && cut != nullptr)
            {
                EXPECT_TRUE (whole->isEquivalentTo (cut.get(), false));
            }
        }
    }
}
