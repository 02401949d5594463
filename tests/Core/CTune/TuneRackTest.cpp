#include <gtest/gtest.h>

#include <cmath>

#include "engine/rack/Rack.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/engine/rack/RackTestSupport.h"
#include "tests/support/Signals.h"

namespace orvik::testing
{
namespace
{

juce::String tuneModule (const juce::String& uuid, int schema, std::initializer_list<std::pair<const char*, float>> values)
{
    juce::String text = "<Module uuid='" + uuid + "' typeId='c-tune' parameterSchema='" + juce::String (schema) + "'><Parameters>";
    for (const auto& [id, value] : values)
        text << "<Parameter id='" << id << "' value='" << juce::String ((double) value, 9) << "'/>";
    return text + "</Parameters></Module>";
}

float moduleValue (Rack& rack, const char* id)
{
    return rack.getModules().front().values[(std::size_t) registry::findParameterIndex ("c-tune", id)];
}

TEST (TuneInARack, ALiveModeEditIsRefusedWithTheTypeIdFirstAndOtherEditsPlay)
{
    const auto uuid = uuidFor (0);
    Rack rack;
    load (rack, rackDocument (tuneModule (uuid, 2, {})));
    // Unprepared, the edit is only a document change.
    ASSERT_TRUE (rack.setModuleParameter (uuid, "mode", 0.5f).wasOk());
    ASSERT_TRUE (rack.setModuleParameter (uuid, "mode", 0.0f).wasOk());

    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());
    EXPECT_EQ (rack.latencySamples, 2400);
    const auto refused = rack.setModuleParameter (uuid, "mode", 0.5f);
    ASSERT_TRUE (refused.failed());
    EXPECT_EQ (refused.getErrorMessage(), "c-tune: this change alters the module latency; apply it with a re-prepare");
    auto values = rack.getModules().front().values;
    values[(std::size_t) registry::findParameterIndex ("c-tune", "mode")] = 1.0f;
    EXPECT_EQ (rack.setModuleParameters (uuid, values, true).getErrorMessage(), refused.getErrorMessage());
    EXPECT_EQ (rack.setModuleParameters (uuid, values, false).getErrorMessage(), refused.getErrorMessage());
    EXPECT_EQ (moduleValue (rack, "mode"), 0.0f);

    // The module still plays at its latency: an impulse comes out 2400 late.
    ASSERT_TRUE (rack.setModuleParameter (uuid, "key", 2.0f / 11.0f).wasOk());
    std::vector<std::vector<float>> impulse (2, std::vector<float> (4096, 0.0f));
    impulse[0][0] = impulse[1][0] = 0.5f;
    ASSERT_TRUE (render (rack, impulse, 64));
    EXPECT_EQ (std::max_element (impulse[0].begin(), impulse[0].end()) - impulse[0].begin(), 2400);
    EXPECT_FLOAT_EQ (moduleValue (rack, "key"), 2.0f / 11.0f);

    // A re-prepared document plays the new mode, and a STUDIO module plays
    // LIVE while the host asks for low latency.
    Rack live;
    load (live, rackDocument (tuneModule (uuid, 2, { { "mode", 0.5f } })));
    ASSERT_TRUE (live.prepare (2, 48000.0).wasOk());
    EXPECT_EQ (live.latencySamples, 105);
    Rack lowLatency;
    lowLatency.lowLatency = true;
    load (lowLatency, rackDocument (tuneModule (uuid, 2, {})));
    ASSERT_TRUE (lowLatency.prepare (2, 48000.0).wasOk());
    EXPECT_EQ (lowLatency.latencySamples, 105);
}

// The note the module corrects a held tone to, as its query reads it.
double correctedNote (const juce::String& document, double midi)
{
    Rack rack;
    auto xml = juce::parseXML (document);
    EXPECT_TRUE (xml != nullptr && rack.readState (*xml).wasOk());
    EXPECT_TRUE (rack.prepare (1, 48000.0).wasOk());
    std::vector<std::vector<float>> tone { sine (440.0 * std::exp2 ((midi - 69.0) / 12.0), 48000.0, 24000, 0.5) };
    EXPECT_TRUE (render (rack, tone, 64));
    return rack.queryModule (rack.getModules().front().uuid, false)["correctedMidi"];
}

TEST (TuneInARack, ASchemaOneScaleLoadsAsTheChoiceItMeantAndPlaysIt)
{
    // Ab (68) is in C minor only; the Melodic Minor that an unmigrated 0.5
    // would mean has G and A around it. With the old three choices 1.0 was
    // Chromatic; unmigrated it would be Blues (G, Bb).
    struct Case
    {
        const char* what;
        int schema;
        float scale;
        float stored;
        double midi;
        int note;
    };
    const Case cases[] = {
        { "schema 1 Minor", 1, 0.5f, 0.125f, 68.2, 68 },
        { "schema 1 Chromatic", 1, 1.0f, 0.25f, 68.4, 68 },
        { "schema 1 Major", 1, 0.0f, 0.0f, 68.2, 69 },
        { "schema 2 Melodic Minor", 2, 0.5f, 0.5f, 68.2, 69 },
    };
    for (const auto& c : cases)
    {
        const auto document = rackDocument (tuneModule (uuidFor (0), c.schema, { { "scale", c.scale }, { "hard-natural", 0.0f } }));
        Rack rack;
        load (rack, document);
        EXPECT_FLOAT_EQ (moduleValue (rack, "scale"), c.stored) << c.what;
        EXPECT_NEAR (correctedNote (document, c.midi), c.note, 0.01) << c.what;
    }
}

} // namespace
} // namespace orvik::testing
