/*
 * Feeds authoring requests written as JSON to parseAuthoringRequest and checks the exact refusal
 * messages, the rack document an accepted request turns into, and how a processor applies that
 * document under its host layout. Text goes through json() into a juce::var and from there into
 * the parser, which replaces the caller's XML element only on success; parsed() wraps both steps
 * for requests that should pass. The JSON fragments near the top lack their closing brace, so a
 * test can add a member or take one out before closing them.
 */
#include <regex>

#include "engine/rack/Rack.h"
#include "plugin/AuthoringRequest.h"
#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After malformed text the test therefore goes on with whatever value was left, and the printed
// text shows which request was at fault.
juce::var json (const juce::String& text)
{
    juce::var value;
    const auto parsed = juce::JSON::parse (text, value);
    EXPECT_TRUE (parsed.wasOk()) << parsed.getErrorMessage() << "\n" << text;
    return value;
}

// A request with one "test-gain" module; `request` and `module` add members.
juce::String request (const juce::String& request, const juce::String& module = {})
{
    // The request members go in front of the module list and the module members after its
    // parameters, each with a comma only when there is something to separate. So "bypass": 0 gives
    // {"bypass": 0, "modules": [...]}, and an empty string gives an object with the module list
    // alone.
    return "{" + request + (request.isEmpty() ? "" : ", ") + "\"modules\": [{\"typeId\": \"test-gain\", \"parameters\": {\"gain\": 0.5}"
           + (module.isEmpty() ? "" : ", ") + module + "}]}";
}

// Complete except for the closing brace. A caller adds "}" for a plain bus, or a ducking member
// first.
const juce::String bus = "{\"id\": \"main\", \"gainDb\": 0, \"balance\": 0, \"mute\": false, \"solo\": false, \"bypass\": false";
// Also left open. Its single "true" belongs to enabled, so replacing that word changes the type of
// this one member.
const juce::String send = "{\"id\": \"s\", \"source\": \"input\", \"port\": \"main-input\", \"destination\": \"output\", \"gainDb\": 0, "
                          "\"balance\": 0, \"enabled\": true, \"muted\": false";
// Lacks releaseMs as well as the brace: closed as it is, it makes the refused case, and the full
// request further down adds the missing member.
const juce::String ducking = "{\"source\": \"input\", \"port\": \"main-input\", \"depthDb\": 6, \"thresholdDb\": -30, \"attackMs\": 5";

// Every message in the order the checks run; each case fails only the check
// of its row, so a check run out of order shows as the wrong message.
TEST (AuthoringRequest, EveryCheckHasItsMessage)
{
    // The request is stored already parsed, so a typing error in a row's JSON is reported by
    // json() while the table is built and not mistaken for a refusal.
    struct Case
    {
        const char* name;
        juce::var request;
        juce::String message;
    };
    // Limits are probed one step past the edge: 64 times "{}," plus "{}" makes 65 modules, and 16
    // buses plus one make 17. Those 65 modules have no typeId, so the count must be judged before
    // their contents. Types are strict: the full request below passes with parameterSchema 1,
    // while 1.0 parses as a double and is refused here, as are 0, 1 or "true" in place of a
    // boolean.
    const Case cases[] = {
        { "not an object", json ("[]"), "Expected a JSON object." },
        { "too deep", json (request ("\"uiState\": " + juce::String::repeatedString ("[", 65) + juce::String::repeatedString ("]", 65))),
          "JSON must contain finite values and remain within depth/node bounds." },
        { "unknown member", json (request ("\"Quality\": \"1x\"")), "Unsupported native authoring field." },
        { "other schema", json (request ("\"schema\": \"corvane.orvik.native-export-request/2\"")),
          "Unsupported native authoring schema or engine." },
        { "other engine", json (request ("\"engine\": \"orvik\"")), "Unsupported native authoring schema or engine." },
        { "quality 4X", json (request ("\"quality\": \"4X\"")), "Rack quality is 1x, 2x or 4x (the engines run up to 192 kHz)." },
        { "channel mode", json (request ("\"channelMode\": \"mono\"")), "Only mono/stereo is supported." },
        { "no modules", json ("{}"), "Expected at most 64 modules." },
        { "65 modules", json ("{\"modules\": [" + juce::String::repeatedString ("{},", 64) + "{}]}"), "Expected at most 64 modules." },
        { "output mix as text", json (request ("\"outputMix\": \"0.5\"")), "Rack output controls and input gain must be numbers." },
        { "sends without buses", json (request ("\"routes\": []")), "Expected at most 16 buses and 128 sends." },
        { "17 buses", json (request ("\"buses\": [" + juce::String::repeatedString (bus + "},", 16) + bus + "}]")),
          "Expected at most 16 buses and 128 sends." },
        { "bus without solo", json (request ("\"buses\": [" + bus.replace ("\"solo\": false, ", "") + "}]")),
          "Each bus needs id, gainDb, balance, mute, solo and bypass with strict types." },
        { "ducking without release", json (request ("\"buses\": [" + bus + ", \"ducking\": " + ducking + "}}]")),
          "Bus ducking needs source, port, depthDb, thresholdDb, attackMs and releaseMs with strict types." },
        { "send enabled as a number", json (request ("\"buses\": [" + bus + "}], \"routes\": [" + send.replace ("true", "1") + "}]")),
          "Each send needs id, source, port, destination, gainDb, balance, enabled and muted with strict types." },
        { "fixed latency", json (request ("\"fixedLatency\": 1")), "fixedLatency must be a boolean." },
        { "low latency", json (request ("\"lowLatency\": \"true\"")), "lowLatency must be a boolean." },
        { "link scope with a slash", json (request ("\"linkScope\": \"a/b\"")), "Link scope: up to 32 letters, digits, spaces, '-', '_' or '.'." },
        { "link scope of 33", json (request ("\"linkScope\": \"" + juce::String::repeatedString ("a", 33) + "\"")),
          "Link scope: up to 32 letters, digits, spaces, '-', '_' or '.'." },
        { "rack bypass", json (request ("\"bypass\": 0")), "Rack bypass must be boolean." },
        { "ui state", json (request ("\"uiState\": []")), "uiState must be an object." },
        { "module member", json (request ({}, "\"colour\": 1")), "Unsupported module authoring field." },
        { "module type outside the catalogue", json ("{\"modules\": [{\"typeId\": \"x-later\", \"parameters\": {}}]}"),
          "Requested module has no integrated native engine." },
        { "module type not a string", json ("{\"modules\": [{\"typeId\": 5, \"parameters\": {}}]}"),
          "Requested module has no integrated native engine." },
        { "module uuid", json (request ({}, "\"uuid\": 5")), "Module UUID must be a string." },
        { "module bypass", json (request ({}, "\"bypass\": \"1\"")), "Module bypass must be boolean." },
        { "parameter schema", json (request ({}, "\"parameterSchema\": 2")), "Unsupported parameter schema." },
        { "parameter schema as a double", json (request ({}, "\"parameterSchema\": 1.0")), "Unsupported parameter schema." },
        { "module quality", json (request ({}, "\"quality\": \"2x\"")), "Only 1x module quality is supported." },
        { "parameters", json ("{\"modules\": [{\"typeId\": \"test-gain\", \"parameters\": []}]}"),
          "Expected normalized parameter map with stable IDs." },
        { "module key", json (request ({}, "\"key\": \"sidechain\"")), "A module key is self or external." },
        { "module bus", json (request ({}, "\"bus\": \"main\"")), "A module bus needs the request's bus list." },
        { "parameter true", json ("{\"modules\": [{\"typeId\": \"test-gain\", \"parameters\": {\"gain\": true}}]}"),
          "Parameter values must be numeric." },
        { "parameter as text", json ("{\"modules\": [{\"typeId\": \"test-gain\", \"parameters\": {\"gain\": \"0.5\"}}]}"),
          "Parameter values must be numeric." },
        { "parameter above 1", json ("{\"modules\": [{\"typeId\": \"test-gain\", \"parameters\": {\"gain\": 1.5}}]}"),
          "Parameter outside its actual normalized range or detents." },
        { "parameter off its detents", json ("{\"modules\": [{\"typeId\": \"test-gain\", \"parameters\": {\"latency\": 0.3}}]}"),
          "Parameter outside its actual normalized range or detents." },
        { "unknown parameter", json ("{\"modules\": [{\"typeId\": \"test-gain\", \"parameters\": {\"colour\": 0}}]}"),
          "Parameter outside its actual normalized range or detents." },
    };
    for (const auto& c : cases)
    {
        // The output starts out holding an element, so a refusal that resets or replaces it can be
        // noticed.
        auto out = newXmlElement ("Untouched");
        const auto* before = out.get();
        EXPECT_EQ (parseAuthoringRequest (c.request, out).getErrorMessage(), c.message) << c.name;
        EXPECT_EQ (out.get(), before) << c.name;
        // An unchanged pointer does not show that the element was left alone, so its content is
        // checked too.
        EXPECT_EQ (out->getTagName(), "Untouched") << c.name;
    }
}

// For requests that should pass. A refusal is reported here, but the pointer returned is then
// null, so callers assert on it before they use it.
std::unique_ptr<juce::XmlElement> parsed (const juce::String& text)
{
    std::unique_ptr<juce::XmlElement> out;
    const auto result = parseAuthoringRequest (json (text), out);
    EXPECT_TRUE (result.wasOk()) << result.getErrorMessage() << "\n" << text;
    return out;
}

// Goes from the smallest request to the fullest, then to the cases where a member changes the
// schema, is dropped or is made up by the parser.
TEST (AuthoringRequest, TheDocumentIsTheRacksOwnWrittenForm)
{
    // The smallest request: an empty rack of schema 1 at 1x.
    auto empty = parsed ("{\"modules\": []}");
    ASSERT_NE (empty, nullptr);
    EXPECT_EQ (empty->getTagName(), "OrvikPreset");
    // The schema follows from the content: 1 for an empty rack, 2 once there are buses and sends.
    EXPECT_EQ (empty->getStringAttribute ("schemaVersion"), "1");
    EXPECT_EQ (empty->getStringAttribute ("engine"), "Orvik");
    EXPECT_EQ (empty->getStringAttribute ("quality"), "1x");

    // Everything a request can hold comes out as a rack writes it.
    const auto full = parsed ("{\"schema\": \"corvane.orvik.native-export-request/1\", \"engine\": \"Orvik\", \"quality\": \"2x\", "
                              "\"fixedLatency\": true, \"lowLatency\": false, \"channelMode\": \"STEREO\", \"bypass\": true, "
                              "\"uiState\": {\"zoom\": 1}, \"outputMix\": 0.5, \"linkScope\": \"Scope 1\", \"buses\": ["
                              + bus + ", \"ducking\": " + ducking + ", \"releaseMs\": 200}}], \"routes\": [" + send
                              + "}], \"modules\": [{\"typeId\": \"test-gain\", \"uuid\": \"" + uuidFor (0)
                              + "\", \"bypass\": true, \"parameterSchema\": 1, \"quality\": \"1x\", \"key\": \"self\", "
                                "\"bus\": \"main\", \"parameters\": {\"gain\": 0.25, \"latency\": 0}}]}");
    ASSERT_NE (full, nullptr);
    Rack rack;
    ASSERT_TRUE (rack.readState (*full).wasOk());
    // Reading the document into a rack and writing it out again must give the same text. That
    // catches a missing default, another attribute order or another number format, none of which
    // the single attribute checks below would notice.
    EXPECT_EQ (rack.writeState()->toString(), full->toString());
    EXPECT_EQ (full->getStringAttribute ("schemaVersion"), "2");
    EXPECT_EQ (full->getStringAttribute ("quality"), "2x");
    EXPECT_TRUE (full->getBoolAttribute ("fixedLatency"));
    EXPECT_FALSE (full->getBoolAttribute ("lowLatency"));
    EXPECT_EQ (full->getStringAttribute ("linkScope"), "Scope 1");
    const auto modules = rack.getModules();
    ASSERT_EQ (modules.size(), 1u);
    EXPECT_EQ (modules[0].uuid, uuidFor (0));
    EXPECT_TRUE (modules[0].bypass);
    // The value is stored in the normalized form in which it was sent. 0.25 has an exact float
    // form, so plain equality is enough.
    EXPECT_EQ (modules[0].values[0], 0.25f);

    // A module key "external" makes the document schema 2 without a graph;
    // an empty link scope is written as nothing.
    const auto keyed = parsed (request ("\"linkScope\": \"\"", "\"key\": \"external\""));
    ASSERT_NE (keyed, nullptr);
    EXPECT_EQ (keyed->getStringAttribute ("schemaVersion"), "2");
    EXPECT_FALSE (keyed->hasAttribute ("linkScope"));

    // A module bus with only an output control passes this check and is
    // then judged by the graph rules.
    std::unique_ptr<juce::XmlElement> out;
    // Only the message is compared, so the request may still be refused for another reason:
    // "elsewhere" names no bus in it. The table above has the opposite case, a module bus with
    // neither buses nor an output control.
    EXPECT_NE (parseAuthoringRequest (json (request ("\"outputMix\": 1", "\"bus\": \"elsewhere\"")), out).getErrorMessage(),
               "A module bus needs the request's bus list.");

    // Without a UUID every parse makes a fresh random one.
    const std::regex dashedLowerCase ("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    juce::String uuids[2];
    for (auto& uuid : uuids)
    {
        const auto document = parsed (request ({}));
        ASSERT_NE (document, nullptr);
        // The reference writes into the array, which keeps both identifiers for the comparison
        // after the loop.
        uuid = document->getChildByName ("Modules")->getChildByName ("Module")->getStringAttribute ("uuid");
        EXPECT_TRUE (std::regex_match (uuid.toStdString(), dashedLowerCase)) << uuid;
    }
    EXPECT_NE (uuids[0], uuids[1]);
}

TEST (AuthoringRequest, ApplyChecksTheHostLayoutOncePrepared)
{
    // The mode has to be in upper case: the table above shows "mono" being refused.
    const auto stereo = json (request ("\"channelMode\": \"STEREO\", \"quality\": \"1x\""));
    // This is the editor's own document. It travels next to the request and ends up in the saved
    // state, not in the rack.
    const auto document = json ("{\"page\": \"rack\"}");
    const juce::String mismatch = "The request channel mode must match the actual host bus layout.";

    // Before the host has prepared the plug-in any mode is taken.
    auto processor = makeRackProcessor();
    EXPECT_TRUE (processor->applyAuthoringRequest (stereo, document).wasOk()) << processor->getStatusText();
    EXPECT_EQ (processor->writeDocument()->getStringAttribute ("channelMode"), "STEREO");
    juce::MemoryBlock blob;
    processor->getStateInformation (blob);
    // getXmlFromBinary unpacks the blob a host would store, so the check covers the saved state
    // and not just the processor's memory. The editor document is compared as text, including the
    // spacing JUCE uses when it writes JSON on one line.
    const auto state = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (state->getChildByName ("EditorState")->getAllSubText(), "{\"page\": \"rack\"}");

    // In a mono host the stereo request is refused and nothing changes.
    auto mono = makeRackProcessor();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.inputBuses.add (juce::AudioChannelSet::disabled());
    layout.outputBuses.add (juce::AudioChannelSet::mono());
    // The layout has to be in place before prepareToPlay, because the request is compared with the
    // layout the host has prepared.
    ASSERT_TRUE (mono->setBusesLayout (layout));
    ASSERT_TRUE (install (*mono, gainRack ({ { -6.0f, 0 } }, "quality='1x'"), false).wasOk());
    mono->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (mono->isReady()) << mono->getStatusText();
    // Taken as text, so that the later comparison sees any change to the document and not just a
    // new object.
    const auto before = mono->writeDocument()->toString();
    EXPECT_EQ (mono->applyAuthoringRequest (stereo, {}).getErrorMessage(), mismatch);
    // The refusal is both returned to the caller and left as the status text.
    EXPECT_EQ (mono->getStatusText(), mismatch);
    EXPECT_EQ (mono->writeDocument()->toString(), before);

    // A parse failure is the status text too.
    EXPECT_EQ (mono->applyAuthoringRequest (json ("{}"), {}).getErrorMessage(), "Expected at most 64 modules.");
    EXPECT_EQ (mono->getStatusText(), "Expected at most 64 modules.");
    // Same processor, after two refusals: they leave it able to take a request that fits its mono
    // layout.
    EXPECT_TRUE (mono->applyAuthoringRequest (json (request ("\"channelMode\": \"MONO\", \"quality\": \"1x\"")), {}).wasOk())
        << mono->getStatusText();
}

// A juce::var converts booleans and text to numbers on request, so strict typing has to look at
// the stored type and not at whether a conversion works.
TEST (AuthoringRequest, IsNumberLeavesOutBooleans)
{
    EXPECT_TRUE (isNumber (1));
    // 2 to the power of 40 does not fit into 32 bits, and a var holds 64-bit integers as a type of
    // their own.
    EXPECT_TRUE (isNumber (juce::int64 (1) << 40));
    EXPECT_TRUE (isNumber (0.5));
    EXPECT_FALSE (isNumber (true));
    EXPECT_FALSE (isNumber ("1"));
    // An empty var, as read from a missing member, is not a number either, although it would
    // convert to 0.
    EXPECT_FALSE (isNumber (juce::var()));
}

} // namespace
} // namespace orvik::testing
