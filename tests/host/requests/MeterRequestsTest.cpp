#include <cmath>

#include "engine/registry/ParameterRegistry.h"
#include "host/MeterRequests.h"
#include "tests/Core/CTune/TuneSignals.h"
#include "tests/host/requests/RequestTestSupport.h"
#include "tests/support/FakeModules.h"

namespace orvik::testing
{
namespace
{

// Compared as a vector against the reply's keys, so their order is part of the check. A new key
// has to be inserted here at the place where the reply writes it.
const std::vector<juce::String> meterKeys { "ok", "channelMode", "inputChannelPeaks", "outputChannelPeaks", "inputChannelRms",
                                            "inputBlockRms", "outputChannelRms", "inputPeak", "outputPeak", "latencySamples",
                                            "ready", "globalBypass", "forcedBypass", "stateRevision", "automationRevision",
                                            "macros", "tempoBpm", "tempoFromHost", "transportPlaying", "timing", "busPeaks",
                                            "ducking", "modules" };

std::vector<juce::String> without (std::vector<juce::String> keys, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        keys.erase (std::remove (keys.begin(), keys.end(), juce::String (name)), keys.end());
    return keys;
}

// JSON has no infinity or NaN: a reply that held one would not read back.
void expectFiniteJson (const juce::var& reply)
{
    const auto text = jsonText (reply);
    // The search runs over the whole text, names included, so a key or label that contains these
    // letters would fail as well.
    EXPECT_FALSE (text.containsIgnoreCase ("inf") || text.containsIgnoreCase ("nan")) << text;
    juce::var back;
    EXPECT_TRUE (juce::JSON::parse (text, back).wasOk()) << text;
}

// The drums bus ducks from the external main input, so the meters have a second bus and a ducking
// entry to report.
const juce::String graphWithDuckedBus = "<Graph><Bus id='main'/><Bus id='drums'><Ducking source='external' port='main-input' "
                                        "depthDb='12' thresholdDb='-30' attackMs='1' releaseMs='50'/></Bus></Graph>";

TEST (MeterRequests, BeforePreparationTheChannelsAreEmpty)
{
    auto processor = makeRackProcessor();
    ASSERT_TRUE (install (*processor, rackDocument (gainModule (uuidFor (0), -6.0f, 0), graphWithDuckedBus), false).wasOk())
        << processor->getStatusText();
    const auto reply = send (*processor, "{\"op\": \"meters\"}");
    // The channel mode is left out until a layout is prepared. The other keys are present from the
    // start, with empty arrays or nulls.
    EXPECT_EQ (keysOf (reply), without (meterKeys, { "channelMode" }));
    for (const char* key : { "inputChannelPeaks", "outputChannelPeaks", "inputChannelRms", "outputChannelRms" })
        EXPECT_EQ (reply[key].size(), 0) << key;
    EXPECT_EQ (keysOf (reply["busPeaks"]), (std::vector<juce::String> { "main", "drums" }));
    EXPECT_EQ (reply["busPeaks"]["main"].size(), 0);
    EXPECT_EQ (reply["busPeaks"]["drums"].size(), 0);
    // The key is in the list checked above, so a void value here means an explicit null: no block
    // has been measured yet.
    EXPECT_TRUE (reply["inputBlockRms"].isVoid());
    EXPECT_EQ (reply["macros"].size(), 4);
    EXPECT_EQ (keysOf (reply["macros"][0]), (std::vector<juce::String> { "name", "value", "bindings" }));
    EXPECT_EQ (reply["macros"][0]["name"].toString(), "MACRO 1");
    expectFiniteJson (reply);
}

// The readouts are taken: a second request before another audio block sees
// peaks of 0 and no counted samples.
TEST (MeterRequests, ASecondRequestWithinOneBlockSeesZerosAndNulls)
{
    auto processor = preparedRequestRack (rackDocument (gainModule (uuidFor (0), -6.0f, 0), graphWithDuckedBus));
    // 512 samples make two blocks of 256. A constant signal has its peak equal to its RMS, so 0.5
    // is the expected value for both.
    auto signal = constantSignal (2, 512, 0.5f);
    renderBlocks (*processor, signal, 256);

    const auto first = send (*processor, "{\"op\": \"meters\"}");
    EXPECT_EQ (keysOf (first), meterKeys);
    EXPECT_EQ (first["channelMode"].toString(), "STEREO");
    ASSERT_EQ (first["inputChannelPeaks"].size(), 2);
    EXPECT_FLOAT_EQ ((float) first["inputChannelPeaks"][0], 0.5f);
    // -6 dB is a factor of about 0.501, so 0.5 leaves the module as about 0.2506, inside the 0.24
    // to 0.26 window.
    EXPECT_GT ((double) first["outputChannelPeaks"][1], 0.24) << "the -6 dB module";
    EXPECT_LT ((double) first["outputChannelPeaks"][1], 0.26);
    EXPECT_GT ((double) first["inputChannelRms"][0], 0.1) << "the one-pole mean square rising towards 0.25";
    // The mean square approaches 0.5 * 0.5 = 0.25 from below, so its root cannot exceed 0.5. The
    // lower bound of 0.1 only shows that it has started to rise.
    EXPECT_LE ((double) first["inputChannelRms"][0], 0.5);
    // Unlike the smoothed channel RMS, this is already at the full 0.5 after two blocks.
    EXPECT_NEAR ((double) first["inputBlockRms"], 0.5, 1e-6);
    EXPECT_EQ (first["busPeaks"]["main"].size(), 2);
    EXPECT_TRUE (hasKey (first["ducking"], "drums"));
    ASSERT_EQ (first["modules"].size(), 1);
    EXPECT_EQ (first["modules"][0]["uuid"].toString(), uuidFor (0));
    expectFiniteJson (first);

    // Sent with no render in between, so whatever the first request took has not been refilled.
    const auto second = send (*processor, "{\"op\": \"meters\"}");
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_EQ ((double) second["inputChannelPeaks"][c], 0.0);
        EXPECT_EQ ((double) second["outputChannelPeaks"][c], 0.0);
        // With no samples counted there is no mean to give, so the RMS is null, while a peak over
        // nothing is 0.
        EXPECT_TRUE (second["inputChannelRms"][c].isVoid());
        EXPECT_TRUE (second["outputChannelRms"][c].isVoid());
    }
    EXPECT_TRUE (second["inputBlockRms"].isVoid());
    EXPECT_EQ ((double) second["busPeaks"]["main"][0], 0.0);
    EXPECT_FLOAT_EQ ((float) second["inputPeak"], (float) first["inputPeak"]) << "the overall peaks are only read";
    expectFiniteJson (second);
}

TEST (MeterRequests, ASingleModuleBuildHasNoBlockRms)
{
    auto processor = makeSingleModuleProcessor ("c-air");
    processor->prepareToPlay (48000.0, 256);
    const auto reply = send (*processor, "{\"op\": \"meters\"}");
    // Here the key itself is absent, unlike in an unprepared rack, where it is present and null.
    EXPECT_FALSE (hasKey (reply, "inputBlockRms")) << jsonText (reply);
    EXPECT_TRUE (hasKey (reply, "channelMode"));
    expectFiniteJson (reply);
}

// Each type's extra readings, and unknown ones left out.
TEST (MeterRequests, ModuleEntriesCarryTheirTypesReadings)
{
    struct Case
    {
        const char* typeId;
        std::vector<juce::String> extras;
    };
    // The extras stand in the order the reply writes them, since they are spliced into the
    // expected key list as they are. The position of a case is also its module's index in the rack
    // and in the reply.
    const Case cases[] = {
        { "c-2mixbus", { "punchPeak", "levelPeak" } },
        { "c-veskel", { "peakL", "peakR" } },
        { "c-4000e", { "compressorDb", "gateDb" } },
        { "c-de-esser", { "sibilance" } },
        { "c-limiter", { "truePeak" } },
        { "c-tape-delay", { "tapeRecordPeak", "tapeRecordRms" } },
        { "c-channel", { "members" } },
        { "c-air", {} },
    };
    juce::String modules;
    for (std::size_t i = 0; i < std::size (cases); ++i)
        modules << "<Module uuid='" << uuidFor ((int) i) << "' typeId='" << cases[i].typeId << "'/>";
    for (const bool prepared : { false, true })
    {
        SCOPED_TRACE (prepared ? "prepared" : "not prepared");
        auto processor = makeRackProcessor();
        ASSERT_TRUE (install (*processor, rackDocument (modules), false).wasOk()) << processor->getStatusText();
        if (prepared)
        {
            processor->prepareToPlay (48000.0, 256);
            auto signal = constantSignal (2, 1024, 0.25f);
            // 1024 samples in blocks of 256 are four blocks, enough for the readings to come from
            // played audio.
            renderBlocks (*processor, signal, 256);
        }
        const auto reply = send (*processor, "{\"op\": \"meters\"}");
        ASSERT_EQ (reply["modules"].size(), (int) std::size (cases));
        for (std::size_t i = 0; i < std::size (cases); ++i)
        {
            const auto& entry = reply["modules"][(int) i];
            // The expected list is assembled in the reply's order: the common keys, the type's
            // extras, latency, loudness, then the two RMS keys.
            std::vector<juce::String> expected { "uuid", "typeId", "gainReductionDb", "outputPeak" };
            expected.insert (expected.end(), cases[i].extras.begin(), cases[i].extras.end());
            // Before preparation nothing has a latency or a loudness yet.
            if (prepared && hasKey (entry, "latencyMs"))
                expected.push_back ("latencyMs");
            // As with the latency, these are accepted when present, and then have to stand between
            // the latency and the RMS keys, integrated before short-term.
            for (const char* lufs : { "integratedLufs", "shortTermLufs" })
                if (hasKey (entry, lufs))
                    expected.push_back (lufs);
            expected.push_back ("outputRms");
            expected.push_back ("inputRms");
            EXPECT_EQ (keysOf (entry), expected) << cases[i].typeId;
            if (! prepared)
            {
                EXPECT_FALSE (hasKey (entry, "latencyMs") || hasKey (entry, "integratedLufs")) << cases[i].typeId;
            }
        }
        if (prepared)
        {
            EXPECT_TRUE (hasKey (reply["modules"][0], "latencyMs")) << "a playing module's latency is known";
        }
        expectFiniteJson (reply);
    }
}

TEST (MeterRequests, KeyEstimateIsTheProfilesCorrelation)
{
    std::array<double, 12> rotated {};
    // Moves the profile up by 7 semitones: index 7 takes profile[0] and index 0 takes profile[5].
    // Adding 12 first keeps the index from going negative when i is below 7.
    for (int i = 0; i < 12; ++i)
        rotated[(std::size_t) i] = majorKeyProfile[(std::size_t) ((12 + i - 7) % 12)];
    // At the tonic the profile was moved to, the two series are equal and the correlation is 1. A
    // wrong tonic or the minor profile has to stay clearly lower.
    EXPECT_NEAR (estimateKey (rotated, majorKeyProfile, 7), 1.0, 1e-12);
    EXPECT_LT (estimateKey (rotated, majorKeyProfile, 0), 0.9);
    EXPECT_LT (estimateKey (rotated, minorKeyProfile, 7), 0.9);
    std::array<double, 12> flat;
    flat.fill (0.3);
    // A flat series has no variance, so a plain correlation would divide zero by zero. The result
    // has to be exactly 0 for every tonic, not NaN.
    for (int t = 0; t < 12; ++t)
        EXPECT_EQ (estimateKey (flat, minorKeyProfile, t), 0.0);
}

juce::String analysisModule (const juce::String& uuid, const juce::String& answer)
{
    // The attribute is written in single quotes and the JSON's double quotes are escaped. An
    // apostrophe in the answer would end the attribute early, so the cases must not contain one.
    return "<Module uuid='" + uuid + "' typeId='c-tune' fakeAnalysis='" + answer.replace ("\"", "&quot;") + "'/>";
}

// The key search and the tuning prompts over a module's analysis answer.
TEST (MeterRequests, ModuleAnalysisNamesTheKeyAndTheTuning)
{
    useLinkedTypeStandIns (true);
    juce::String rotated;
    // The same shift by 7 as in the key estimate test, written as text, so the best match is key 7
    // in major with a confidence of 1.
    for (int i = 0; i < 12; ++i)
        rotated << (i > 0 ? ", " : "") << majorKeyProfile[(std::size_t) ((12 + i - 7) % 12)];
    struct Case
    {
        const char* name;
        juce::String answer;
        bool keyAvailable;
        int key;
        const char* scale;
        double confidence, suggest;
        bool prompt;
    };
    // The suggestion is the drift with its sign turned, held to 50 at most: 12 gives -12, but -80
    // gives 50 and not 80. Key and prompt are judged apart: equal weights give no key yet still
    // prompt, 2.9 seconds is too short for a key although 7 and its confidence are still reported,
    // a drift of 4.9 is too small to prompt, and a weight of 0 stops the prompt even at a drift of
    // 30.
    const Case cases[] = {
        { "G major, drifting sharp", "{\"pitchClasses\": [" + rotated + "], \"voicedSeconds\": 4, \"driftCents\": 12, \"weight\": 1}", true,
          7, "Major", 1.0, -12.0, true },
        { "equal weights", "{\"pitchClasses\": [1,1,1,1,1,1,1,1,1,1,1,1], \"voicedSeconds\": 9, \"driftCents\": -80, \"weight\": 1}",
          false, 0, "Major", 0.0, 50.0, true },
        { "too short, small drift", "{\"pitchClasses\": [" + rotated + "], \"voicedSeconds\": 2.9, \"driftCents\": 4.9, \"weight\": 1}",
          false, 7, "Major", 1.0, -4.9, false },
        { "nothing heard", "{\"voicedSeconds\": 5, \"driftCents\": 30, \"weight\": 0}", false, 0, "Major", 0.0, -30.0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto processor = preparedRequestRack (rackDocument (analysisModule (uuidFor (3), c.answer)));
        const auto reply = send (*processor, "{\"op\": \"module-analysis\", \"uuid\": \"" + uuidFor (3) + "\", \"restart\": true}");
        ASSERT_TRUE ((bool) reply["ok"]) << jsonText (reply);
        EXPECT_EQ ((bool) reply["keyAvailable"], c.keyAvailable);
        EXPECT_EQ ((int) reply["key"], c.key);
        EXPECT_EQ (reply["scale"].toString(), c.scale);
        EXPECT_NEAR ((double) reply["confidence"], c.confidence, 1e-9);
        EXPECT_NEAR ((double) reply["suggestVoiceTuning"], c.suggest, 1e-12);
        EXPECT_EQ ((bool) reply["driftPrompt"], c.prompt);
        // The pitch classes are passed on only when the module's answer has them, which the last
        // case does not.
        EXPECT_EQ (hasKey (reply, "pitchClasses"), c.answer.contains ("pitchClasses"));
    }

    auto processor = preparedRequestRack (rackDocument (analysisModule (uuidFor (3), {})));
    expectRefusal (*processor, send (*processor, "{\"op\": \"module-analysis\", \"uuid\": \"" + uuidFor (3) + "\"}"),
                   "This module has nothing to analyse, or it is not playing.");
    // The rack holds uuidFor (3) alone, so uuidFor (9) names no module, and the scope request has
    // its own text for that.
    expectRefusal (*processor, send (*processor, "{\"op\": \"module-scope\", \"uuid\": \"" + uuidFor (9) + "\"}"),
                   "This module is not running.");
    // The next test needs the real module, so the switch must not stay on.
    useLinkedTypeStandIns (false);
}

// The real pitch correction's analysis: a tone sung 30 cents sharp of A3
// for four seconds is voiced, one pitch class (so no key), and prompts a
// tuning of about -30 cents.
TEST (MeterRequests, ModuleAnalysisOfAPlayingPitchCorrection)
{
    const auto uuid = uuidFor (11);
    auto processor = preparedRequestRack (rackDocument ("<Module uuid='" + uuid + "' typeId='c-tune'/>"));
    // The note is a MIDI number: 57 is A3 and the 0.3 above it is 30 cents. Four seconds at 48000
    // Hz are 192000 samples, or 750 blocks of 256.
    const auto tone = sungTone (48000.0, 4 * 48000, [] (double) { return 57.3; });
    std::vector<std::vector<float>> signal { tone, tone };
    renderBlocks (*processor, signal, 256);
    const auto reply = send (*processor, "{\"op\": \"module-analysis\", \"uuid\": \"" + uuid + "\", \"restart\": true}");
    ASSERT_TRUE ((bool) reply["ok"]) << jsonText (reply);
    // Leaves up to a second of the four for the analysis to settle on the tone.
    EXPECT_GT ((double) reply["voicedSeconds"], 3.0);
    EXPECT_FALSE ((bool) reply["keyAvailable"]) << "one pitch class names no key";
    // The module's own drift reading, within the few cents its analysis
    // wavers by.
    EXPECT_NEAR ((double) reply["suggestVoiceTuning"], -30.0, 3.0);
    EXPECT_TRUE ((bool) reply["driftPrompt"]);
    // No audio has been rendered since the first request, so a count above 0 would mean that
    // "restart" had not cleared the statistics. The first reply still carried them, so the reading
    // comes before the reset.
    const auto again = send (*processor, "{\"op\": \"module-analysis\", \"uuid\": \"" + uuid + "\"}");
    EXPECT_EQ ((double) again["voicedSeconds"], 0.0) << "the restart took the statistics";
}

TEST (MeterRequests, ModuleQueryAnswersOrRefuses)
{
    useLinkedTypeStandIns (true);
    // Three modules for the three outcomes: an answer with an "error" becomes a refusal with the
    // module's own text, any other object is passed on with "ok" added, and a module without an
    // answer gets the general refusal.
    auto processor = preparedRequestRack (rackDocument (
        "<Module uuid='" + uuidFor (1) + "' typeId='c-tune' fakeAnswer='{&quot;error&quot;: &quot;Nothing learned yet.&quot;}'/>"
        + "<Module uuid='" + uuidFor (2) + "' typeId='c-tune' fakeAnswer='{&quot;levels&quot;: [1, 2]}'/>"
        + "<Module uuid='" + uuidFor (4) + "' typeId='c-tune'/>"));
    const auto query = [&] (const juce::String& uuid) {
        return send (*processor, "{\"op\": \"module-query\", \"uuid\": \"" + uuid + "\", \"query\": {\"op\": \"display\"}}");
    };
    expectRefusal (*processor, query (uuidFor (1)), "Nothing learned yet.");
    // Asked in upper case, because the lookup of a module must not depend on the case of its uuid.
    const auto answered = query (uuidFor (2).toUpperCase());
    EXPECT_EQ (jsonText (answered), "{\"levels\": [1, 2], \"ok\": true}");
    expectRefusal (*processor, query (uuidFor (4)), "This module does not answer that request, or it is not playing.");
    useLinkedTypeStandIns (false);
}

// A bound slot's host value reaches the engine's answer as an override,
// before the document has caught up with it.
TEST (MeterRequests, ModuleQueryPassesBoundSlotsAsOverrides)
{
    useConvolutionStandIn (true);
    const auto uuid = uuidFor (5);
    auto processor = preparedRequestRack (rackDocument ("<Module uuid='" + uuid + "' typeId='c-shadel'/>"));
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (uuid, "mix", &slot).wasOk());
    // The query follows with no block rendered in between, so the value cannot have come through
    // the audio thread.
    processor->getSlot (slot)->setValue (0.625f);
    // The upper-case uuid has to find both the module and the slot bound under the original
    // spelling; otherwise the override would be lost.
    const auto reply = send (*processor, "{\"op\": \"module-query\", \"uuid\": \"" + uuid.toUpperCase() + "\", \"query\": {\"op\": \"probe\"}}");
    ASSERT_TRUE ((bool) reply["ok"]) << jsonText (reply);
    EXPECT_FLOAT_EQ ((float) reply["values"][0], 0.625f);
    // The engine's answer repeats the query's own op, which shows that the inner object reached it
    // and not the outer request.
    EXPECT_EQ (reply["op"].toString(), "probe");
    useConvolutionStandIn (false);
}

// One channel cannot play a band placed off centre: the engine sees a bound
// "enabled" of such a band as 0, of a centred band as it is.
TEST (MeterRequests, ModuleQueryDisablesPlacedEqualiserBandsInMono)
{
    useEqualiserProbe (true);
    const auto uuid = uuidFor (6);
    const auto d = registry::getParameterDescriptors ("c-veskel");
    const auto at = [&] (const char* id) { return registry::findParameterIndex ("c-veskel", id); };
    // The document stores normalised values, so the plain value goes through the parameter's own
    // descriptor and the test does not depend on its range.
    const auto parameter = [&] (const char* id, double value) {
        return "<Parameter id='" + juce::String (id) + "' value='" + juce::String (d[(std::size_t) at (id)].toNormalised (value)) + "'/>";
    };
    // Bands 1 and 2 are both enabled, but only band 1 is given a placement. Band 2 is the control
    // that must come through in both layouts.
    const auto document = rackDocument ("<Module uuid='" + uuid + "' typeId='c-veskel' fakeEcho='1'><Parameters>"
                                        + parameter ("band.1.enabled", 1) + parameter ("band.1.placement", 1)
                                        + parameter ("band.2.enabled", 1) + "</Parameters></Module>");
    for (const int channels : { 1, 2 })
    {
        SCOPED_TRACE (channels);
        auto processor = makeRackProcessor();
        ASSERT_TRUE (install (*processor, document, false).wasOk()) << processor->getStatusText();
        const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        // The sidechain is listed as disabled and not left out, because a layout has to name each
        // bus the processor has.
        layout.inputBuses.add (juce::AudioChannelSet::disabled());
        layout.outputBuses.add (set);
        ASSERT_TRUE (processor->setBusesLayout (layout));
        processor->prepareToPlay (48000.0, 256);
        ASSERT_TRUE (processor->isPrepared()) << processor->getStatusText();
        int slot = -1;
        // The slots are bound but not moved, and the slot number is not needed afterwards. Binding
        // alone makes the two parameters part of the overrides passed with the query.
        for (const char* id : { "band.1.enabled", "band.2.enabled" })
            ASSERT_TRUE (processor->bindAutomation (uuid, id, &slot).wasOk());
        const auto reply = send (*processor, "{\"op\": \"module-query\", \"uuid\": \"" + uuid + "\", \"query\": {\"op\": \"x\"}}");
        ASSERT_TRUE ((bool) reply["ok"]) << jsonText (reply);
        // In mono the placed band reads 0 although the document says 1. In stereo the same
        // document gives 1, so the change depends on the channel count alone.
        EXPECT_EQ ((float) reply["values"][at ("band.1.enabled")], channels == 1 ? 0.0f : 1.0f);
        EXPECT_EQ ((float) reply["values"][at ("band.2.enabled")], 1.0f) << "a centred band plays";
    }
    useEqualiserProbe (false);
}

// A module of a factory preset, described for the palette; the
// processor's own document stays as it was.
TEST (MeterRequests, FactoryModuleTakesAModuleOfAPreset)
{
    // Declared before the processor and so destroyed after it, which keeps the folders in place
    // for as long as the processor may use them.
    ScopedRequestFolders folders;
    const auto presetModule = uuidFor (7);
    const auto preset = rackDocument (gainModule (presetModule, -3.0f, 0) + "<Module uuid='" + uuidFor (8) + "' typeId='c-air'/>");
    // The file name without its extension is the id the requests use.
    ASSERT_TRUE (folders.factoryPresets.getChildFile ("Warm_Vocal.orvikpreset").replaceWithText (preset));
    // Cut off inside the opening tag, so the file is found but cannot be parsed.
    ASSERT_TRUE (folders.factoryPresets.getChildFile ("Broken.orvikpreset").replaceWithText ("<OrvikPreset"));
    auto processor = preparedRequestRack (gainRack ({ { 0.0f, 0 } }));
    const auto before = processor->writeDocument()->toString();
    const auto request = [&] (const juce::String& id, const juce::String& uuid) {
        return send (*processor, "{\"op\": \"factory-module\", \"id\": \"" + id + "\", \"uuid\": \"" + uuid + "\"}");
    };

    for (const auto& [uuid, typeId] : { std::pair { presetModule, "test-gain" }, std::pair { uuidFor (8), "c-air" } })
    {
        const auto reply = request ("Warm_Vocal", uuid);
        ASSERT_EQ (keysOf (reply), (std::vector<juce::String> { "ok", "module" })) << jsonText (reply);
        EXPECT_EQ (reply["module"]["uuid"].toString(), uuid);
        EXPECT_EQ (reply["module"]["typeId"].toString(), typeId);
        // The module is described on its own, so its routing within the preset is left out.
        EXPECT_FALSE (hasKey (reply["module"], "bus"));
    }
    EXPECT_EQ (processor->writeDocument()->toString(), before);

    struct Refusal
    {
        juce::String id, uuid, message;
    };
    // The messages show the order of the checks: first the form of the id, then the file, then the
    // module. An id of 65 letters or one with a dot has no file either, yet it gets the "Unknown"
    // text, so it is refused before any file is looked for. "Cold_Vocal" is well formed and fails
    // only at the file.
    const Refusal refusals[] = {
        { juce::String::repeatedString ("a", 65), presetModule, "Unknown factory preset." },
        { "Warm.Vocal", presetModule, "Unknown factory preset." },
        { "", presetModule, "Unknown factory preset." },
        { "Cold_Vocal", presetModule, "Factory preset unavailable." },
        { "Warm_Vocal", uuidFor (9), "Unknown module in factory preset." },
    };
    for (const auto& r : refusals)
        expectRefusal (*processor, request (r.id, r.uuid), r.message);
    // Only the failure is pinned here, not its text.
    EXPECT_FALSE ((bool) request ("Broken", presetModule)["ok"]) << "a preset that does not load";
    // A number is not turned into the text "7" and looked up; it counts as an unknown id.
    expectRefusal (*processor, send (*processor, "{\"op\": \"factory-module\", \"id\": 7, \"uuid\": \"x\"}"),
                   "Unknown factory preset.");
    EXPECT_EQ (processor->writeDocument()->toString(), before);
}

TEST (MeterRequests, IrLibraryRequests)
{
    ScopedRequestFolders folders;
    // The library requests need no rack and no prepared audio, so the processor is used as it is
    // made.
    auto processor = makeRackProcessor();
    const auto listing = send (*processor, "{\"op\": \"shadel-ir-library\"}");
    EXPECT_EQ (keysOf (listing), (std::vector<juce::String> { "ok", "irs", "folder" }));
    EXPECT_EQ (listing["irs"].size(), 0);
    EXPECT_EQ (listing["folder"].toString(), folders.irLibrary.getFullPathName());

    // Both requests answer at once with the news that a chooser opens. The user's choice is not
    // part of the reply.
    const juce::String chooser = "{\"ok\": true, \"chooser\": true}";
    EXPECT_EQ (jsonText (send (*processor, "{\"op\": \"shadel-ir-import\"}")), chooser);
    const juce::String digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_EQ (jsonText (send (*processor, "{\"op\": \"shadel-ir-locate\", \"sha256\": \"" + digest + "\"}")), chooser);
    // The digest must be 64 hexadecimal digits in lower case. The three bad values break that by
    // case, by length (63 digits) and by being empty, and none of them may get as far as the
    // chooser.
    for (const auto& bad : { digest.toUpperCase(), digest.dropLastCharacters (1), juce::String() })
        expectRefusal (*processor, send (*processor, "{\"op\": \"shadel-ir-locate\", \"sha256\": \"" + bad + "\"}"),
                       "LOCATE MISSING IR needs the missing IR's SHA-256.");
}

} // namespace
} // namespace orvik::testing
