/*
 * Checks how preset XML becomes a Graph and how single attribute texts become numbers and flags.
 * The read tests build a document, parse it and compare the resulting fields. The attribute tests
 * call the readers directly on a lone element, where a refused text must leave the output variable
 * untouched. The last test repeats number reading under comma-decimal locales; these are
 * process-wide state, so a guard saves them first and restores them when the test ends.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <string>

#include "engine/graph/GraphXml.h"
#include "tests/engine/graph/GraphTestSupport.h"

using namespace orvik::graph;
using namespace orvik::graph::testdata;

namespace
{

TEST (GraphRead, DefaultsWithoutGraphElementOrAttributes)
{
    for (const char* xml : { "<OrvikPreset><Modules/></OrvikPreset>", "<OrvikPreset><Graph/><Modules/></OrvikPreset>" })
    {
        SCOPED_TRACE (xml);
        Graph graph;
        graph.outputMix = 0.25f; // read starts from the defaults, not from what was there
        graph.buses.push_back (makeBus ("stale"));
        ASSERT_TRUE (read (*parse (xml), graph).wasOk());
        EXPECT_EQ (graph.inputGainDb, 0.0f);
        EXPECT_EQ (graph.outputGainDb, 0.0f);
        EXPECT_EQ (graph.outputMix, 1.0f);
        EXPECT_EQ (graph.outputPan, 0.0f);
        EXPECT_TRUE (graph.buses.empty());
        EXPECT_TRUE (graph.sends.empty());
    }
}

TEST (GraphRead, EveryFieldOfAFullDocument)
{
    // Several values sit on a limit, such as the send gain of -60, the balance of -1 and the
    // release of 2000, so accepting them shows that the ends of the ranges are allowed. The
    // comparisons below have no tolerance: 0.1 must come out as the same float as the literal
    // 0.1f.
    const auto xml = document (
        "<Bus id='main' gainDb='-3.5' balance='0.25' mute='1' solo='0' bypass='1'/>"
        "<Bus id='fx'><Ducking source='module' sourceId='" + std::string (uuidA) + "' port='post-module'"
        " depthDb='12' thresholdDb='-18.5' attackMs='0.1' releaseMs='2000'/></Bus>"
        "<Route id='s1' source='bus' sourceId='main' port='pre-level' destination='fx' gainDb='-60' balance='-1' enabled='0' muted='1'/>"
        "<Route id='s2' source='external' port='main-input' destination='output'/>",
        "inputGainDb='-6' outputGainDb='2.5' outputMix='0' outputPan='-0.75'");

    Graph graph;
    ASSERT_TRUE (read (*parse (xml), graph).wasOk());
    EXPECT_EQ (graph.inputGainDb, -6.0f);
    EXPECT_EQ (graph.outputGainDb, 2.5f);
    EXPECT_EQ (graph.outputMix, 0.0f);
    EXPECT_EQ (graph.outputPan, -0.75f);

    ASSERT_EQ (graph.buses.size(), 2u);
    const auto& main = graph.buses[0];
    EXPECT_EQ (main.id, "main");
    EXPECT_EQ (main.gainDb, -3.5f);
    EXPECT_EQ (main.balance, 0.25f);
    EXPECT_TRUE (main.mute);
    EXPECT_FALSE (main.solo);
    EXPECT_TRUE (main.bypass);
    // A bus without a Ducking child has ducking off; the fx bus below has it on merely by having
    // one.
    EXPECT_FALSE (main.duckingEnabled);

    const auto& fx = graph.buses[1];
    EXPECT_FALSE (fx.mute || fx.solo || fx.bypass);
    EXPECT_TRUE (fx.duckingEnabled);
    EXPECT_EQ (fx.source, Source::module);
    EXPECT_EQ (fx.sourceId, uuidA);
    EXPECT_EQ (fx.port, Port::postModule);
    EXPECT_EQ (fx.depthDb, 12.0f);
    EXPECT_EQ (fx.thresholdDb, -18.5f);
    EXPECT_EQ (fx.attackMs, 0.1f);
    EXPECT_EQ (fx.releaseMs, 2000.0f);

    ASSERT_EQ (graph.sends.size(), 2u);
    const auto& s1 = graph.sends[0];
    EXPECT_EQ (s1.id, "s1");
    EXPECT_EQ (s1.source, Source::bus);
    EXPECT_EQ (s1.sourceId, "main");
    EXPECT_EQ (s1.port, Port::preLevel);
    EXPECT_EQ (s1.destination, "fx");
    EXPECT_EQ (s1.gainDb, -60.0f);
    EXPECT_EQ (s1.balance, -1.0f);
    EXPECT_FALSE (s1.enabled);
    EXPECT_TRUE (s1.muted);

    const auto& s2 = graph.sends[1];
    EXPECT_EQ (s2.source, Source::external);
    EXPECT_TRUE (s2.sourceId.isEmpty());
    EXPECT_EQ (s2.destination, "output");
    EXPECT_EQ (s2.gainDb, 0.0f);
    EXPECT_TRUE (s2.enabled); // no "enabled" attribute
    EXPECT_FALSE (s2.muted);
}

TEST (GraphRead, SourceAndPortWordsBothWays)
{
    const std::pair<Source, const char*> sources[] = {
        { Source::input, "input" }, { Source::module, "module" }, { Source::bus, "bus" }, { Source::external, "external" },
    };
    for (const auto& [source, word] : sources)
    {
        // Starts at a value that no row holds, so the comparison passes only if fromWord wrote the
        // result.
        Source read = static_cast<Source> (-1);
        EXPECT_TRUE (fromWord (juce::String (word), read));
        EXPECT_EQ (read, source);
        EXPECT_EQ (toWord (source), word);
    }
    const std::pair<Port, const char*> ports[] = {
        { Port::mainInput, "main-input" }, { Port::busInput, "bus-input" },  { Port::preModule, "pre-module" },
        { Port::postModule, "post-module" }, { Port::preLevel, "pre-level" }, { Port::postLevel, "post-level" },
    };
    for (const auto& [port, word] : ports)
    {
        Port read = static_cast<Port> (-1);
        EXPECT_TRUE (fromWord (juce::String (word), read));
        EXPECT_EQ (read, port);
        EXPECT_EQ (toWord (port), word);
    }
    // Differs from mainInput, the port both near-miss words resemble, so a write made despite the
    // refusal would show. Matching is exact: case counts and a trailing blank is not trimmed.
    Port port = Port::busInput;
    EXPECT_FALSE (fromWord (juce::String ("Main-input"), port));
    EXPECT_FALSE (fromWord (juce::String ("main-input "), port));
    EXPECT_EQ (port, Port::busInput);
    EXPECT_TRUE (toWord (static_cast<Source> (4)).isEmpty());
}

// A null value leaves the attribute out, which the readers accept; an empty string sets it to
// empty text, which they refuse.
juce::XmlElement elementWith (const char* value)
{
    juce::XmlElement element ("Bus");
    if (value != nullptr)
        element.setAttribute ("v", value);
    return element;
}

TEST (GraphAttributes, NumbersFollowTheStrtodGrammar)
{
    struct Case
    {
        const char* text; // null: attribute absent
        bool ok;
        float value;
    };
    // Both ends of the range -1 to 1 are accepted, as "-1" and "1." show. In the hexadecimal rows
    // 0x1p-1 is 1 times 2 to the power -1, and 0X.8 is 8/16, so both have the size 0.5.
    const Case cases[] = {
        { nullptr, true, 0.0f },
        { "0.5", true, 0.5f },
        { "-1", true, -1.0f },
        { "+0.25", true, 0.25f },
        { ".5", true, 0.5f },
        { "1.", true, 1.0f },
        { "1e0", true, 1.0f },
        { "-2.5E-1", true, -0.25f },
        { " \t0.75", true, 0.75f },   // strtod skips leading white space
        { "0x1p-1", true, 0.5f },     // hexadecimal, as strtod reads it
        { "-0X.8", true, -0.5f },
        { "1e-400", true, 0.0f },     // underflows to zero, which is finite
        { "0.75 ", false, 0.0f },     // nothing may follow the number
        { "", false, 0.0f },
        { " ", false, 0.0f },
        { "0,5", false, 0.0f },
        { "5dB", false, 0.0f },
        { "1e", false, 0.0f },
        { "0x", false, 0.0f },
        { "--1", false, 0.0f },
        { "+-1", false, 0.0f },
        { "nan", false, 0.0f },
        { "inf", false, 0.0f },
        { "-Infinity", false, 0.0f },
        { "1e400", false, 0.0f },     // overflows to infinity
        { "1.0000001", false, 0.0f }, // above the maximum
        { "-1.0000001", false, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text == nullptr ? "(absent)" : c.text);
        const auto element = elementWith (c.text);
        // 42 lies outside the range, so no accepted text can yield it. An absent attribute must
        // replace it with 0, and a refused one must leave it as it was.
        float out = 42.0f;
        EXPECT_EQ (readNumberAttribute (element, "v", out, -1.0, 1.0), c.ok);
        EXPECT_EQ (out, c.ok ? c.value : 42.0f);
    }
}

TEST (GraphAttributes, FlagsAreZeroOrOne)
{
    struct Case
    {
        const char* text;
        bool ok;
        bool value;
    };
    const Case cases[] = {
        { nullptr, true, false }, { "1", true, true }, { "0", true, false },   { "true", false, true },
        { "", false, true },      { " 1", false, true }, { "01", false, true }, { "yes", false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text == nullptr ? "(absent)" : c.text);
        const auto element = elementWith (c.text);
        // Starting at true shows that an absent attribute writes false, while a refused text
        // writes nothing.
        bool out = true;
        EXPECT_EQ (readBoolAttribute (element, "v", out), c.ok);
        EXPECT_EQ (out, c.value);
    }
}

// A decimal comma for streams and locale-aware conversions.
struct CommaDecimals : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
};

// Restores the C and C++ global locales however the test ends.
struct GlobalLocaleGuard
{
    // A null name only queries the locale. Later setlocale calls may overwrite the returned
    // buffer, so its text is copied.
    std::string cLocale = std::setlocale (LC_ALL, nullptr);
    std::locale cppLocale;
    ~GlobalLocaleGuard()
    {
        // The C++ locale goes first, because installing a named std::locale also sets the C
        // locale. The setlocale call after it then has the last word.
        std::locale::global (cppLocale);
        std::setlocale (LC_ALL, cLocale.c_str());
    }
};

// Installed locales differ between machines, so several names are tried. A name counts only if its
// decimal point really is a comma. The locale stays selected on return, and the caller's guard
// undoes it.
bool selectCommaCLocale()
{
    for (const char* name : { "de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8" })
        if (std::setlocale (LC_ALL, name) != nullptr && std::localeconv()->decimal_point[0] == ',')
            return true;
    return false;
}

void expectPointReadsAndCommaFails()
{
    const auto doc = document ("<Bus id='main' gainDb='-4.5' balance='0.5'/>", "outputMix='0.5' outputPan='-0.25'");
    Graph graph;
    ASSERT_TRUE (read (*parse (doc), graph).wasOk());
    EXPECT_EQ (graph.outputMix, 0.5f);
    EXPECT_EQ (graph.outputPan, -0.25f);
    ASSERT_EQ (graph.buses.size(), 1u);
    EXPECT_EQ (graph.buses[0].gainDb, -4.5f);
    EXPECT_EQ (graph.buses[0].balance, 0.5f);

    // The same field that accepted 0.5 above must refuse the comma form, whichever locale is
    // active.
    EXPECT_EQ (read (*parse (document ("", "outputMix='0,5'")), graph).getErrorMessage(), "Invalid rack output mix or pan.");
}

TEST (GraphAttributes, NumbersIgnoreTheProcessLocale)
{
    GlobalLocaleGuard guard;

    // The std::locale takes ownership of the facet and deletes it, so there is no matching delete
    // here.
    std::locale::global (std::locale (std::locale::classic(), new CommaDecimals));
    expectPointReadsAndCommaFails();

    // The C library's own conversions follow LC_NUMERIC: with a comma locale
    // installed, strtod would stop at the point of "0.5".
    if (! selectCommaCLocale())
    {
        std::cout << "[ NOTE     ] no comma-decimal C locale installed; checked the C++ global locale only\n";
        return;
    }
    ASSERT_EQ (std::strtod ("0.5", nullptr), 0.0); // proves the locale is active
    expectPointReadsAndCommaFails();
}

} // namespace
