#include <gtest/gtest.h>

#include "engine/util/XmlText.h"

using namespace orvik;

// Settled text is what the parser reads back from the writer's form, so
// writing, parsing and writing again gives the same bytes.
TEST (SettleXmlText, WritesWhatTheParserReadsBack)
{
    struct Case
    {
        const char* name;
        const char* text;
        const char* settledText; // of the first child of the root, or null when it has none
    };
    const Case cases[] = {
        { "character reference for CR", "<r>a&#13;b&#13;&#10;c</r>", "a\nb\nc" },
        { "CR in CDATA", "<r><![CDATA[x\ry\r]]></r>", "x\ny\n" },
        { "white space in CDATA", "<r><![CDATA[ \t ]]><b/></r>", nullptr },
        { "CDATA next to text", "<r>a<![CDATA[<b>]]>c</r>", "a<b>c" },
        { "CR in an unknown entity", "<r>&&\r;</r>", "&\n" },
        { "plain text stays", "<r>  two\n lines  </r>", "  two\n lines  " },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto parsed = juce::parseXML (c.text);
        ASSERT_NE (parsed, nullptr);
        settleXmlText (*parsed);
        const auto* first = parsed->getFirstChildElement();
        if (c.settledText == nullptr)
            EXPECT_TRUE (first == nullptr || ! first->isTextElement());
        else
        {
            ASSERT_NE (first, nullptr);
            EXPECT_EQ (first->getText(), juce::String (c.settledText));
        }
        const auto written = parsed->toString();
        const auto reread = juce::parseXML (written);
        ASSERT_NE (reread, nullptr);
        EXPECT_EQ (reread->toString(), written);
    }
}
