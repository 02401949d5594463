#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Core/CVeskel/CurveMatching.h"
#include "Core/CVeskel/ResponseCurves.h"
#include "Core/CVeskel/VeskelEngineAdapter.h"
#include "Core/CVeskel/VeskelParameters.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"
#include "tests/Core/CVeskel/VeskelTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik::veskel;
using namespace orvik::veskel::testing;
using orvik::VeskelEngineAdapter;

namespace
{

constexpr double rate = 48000.0;

// The clock the commands read, moved by the tests.
double testSeconds = 100.0;
double testClock() noexcept { return testSeconds; }

juce::var parse (const char* json)
{
    const auto v = juce::JSON::parse (juce::String (json));
    EXPECT_TRUE (v.isObject()) << json;
    return v;
}

juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    if (auto* o = object.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys;
}

std::vector<double> numbers (const juce::var& array)
{
    std::vector<double> out;
    if (const auto* a = array.getArray())
        for (const auto& v : *a)
            out.push_back ((double) v);
    return out;
}

// A prepared equaliser with a test clock and its values, played with noise
// so that the pre and post rows have something to show and learn.
struct Equaliser
{
    VeskelEngineAdapter adapter;
    VeskelValues values;
    std::uint64_t noiseSeed = 1;

    explicit Equaliser (VeskelValues v = {}, double fs = rate, bool prepared = true) : values (std::move (v))
    {
        adapter.secondsNow = testClock;
        if (prepared)
        {
            EXPECT_TRUE (adapter.prepare (64, 2, values.values.data(), values.values.size(), fs, false).wasOk());
        }
    }

    void play (int samples, const float* const* key = nullptr, int keyChannels = 0)
    {
        auto x = stereoNoise (samples, 0.25, noiseSeed++);
        playSignal (x, key, keyChannels);
    }

    void playSignal (std::vector<std::vector<float>>& x, const float* const* key = nullptr, int keyChannels = 0)
    {
        for (std::size_t start = 0; start < x[0].size(); start += 64)
        {
            const int n = (int) std::min<std::size_t> (64, x[0].size() - start);
            float* p[2] = { x[0].data() + start, x[1].data() + start };
            const float* k[2] = { key != nullptr ? key[0] + start : nullptr, key != nullptr && keyChannels > 1 ? key[1] + start : nullptr };
            adapter.setExternalKey (key != nullptr ? k : nullptr, keyChannels, key != nullptr);
            ASSERT_TRUE (adapter.process (p, 2, n, values.values.data(), values.values.size(), false));
            adapter.setExternalKey (nullptr, 0, false);
        }
    }

    juce::var command (const juce::var& message) { return adapter.handleCommand (message, values.values.data(), values.values.size()); }
    juce::var command (const char* json) { return command (parse (json)); }

    // Plays and learns a few frames.
    void learn (int frames = 2)
    {
        for (int i = 0; i < frames; ++i)
        {
            play (8192);
            testSeconds += 0.05;
            command (R"({"op": "spectrum", "learn": true})");
        }
    }
};

enum class State
{
    fresh,       // prepared and played, nothing learned
    learned,     // pre and post learned, no reference
    referenced,  // a reference captured, the programme learned again
    allEnabled,  // every band enabled, nothing learned
    threeFree,   // 21 bands enabled, the programme learned and a reference captured
};

VeskelValues valuesFor (State s)
{
    VeskelValues v;
    if (s == State::allEnabled || s == State::threeFree)
        for (int n = 1; n <= 24; ++n)
            if (s == State::allEnabled || (n != 4 && n != 9 && n != 17))
                v.band (n, "enabled", 1).band (n, "frequency", 30.0 * std::pow (1.3, n)).band (n, "gain", n % 2 ? 2.0 : -2.0);
    return v;
}

void setUp (Equaliser& e, State s)
{
    e.play (8192);
    if (s == State::learned || s == State::referenced || s == State::threeFree)
        e.learn();
    if (s == State::referenced || s == State::threeFree)
    {
        ASSERT_TRUE (e.command (R"({"op": "match-capture", "tap": "post"})").hasProperty ("referenceReady"));
        e.learn();
    }
}

// What a command may change: a refusal changes none of it.
struct CommandState
{
    int listen;
    int preFrames, postFrames;
    std::vector<double> reference;
    bool operator== (const CommandState&) const = default;
};

CommandState stateOf (const VeskelEngineAdapter& a)
{
    return { a.bandListen.load(), a.analyser.learnedFrames (0), a.analyser.learnedFrames (1), a.matchReference };
}

// Every command's reply keys in order, and every refusal text, from one
// table of requests and the state they meet.
TEST (VeskelCommands, RepliesAndRefusals)
{
    const juce::StringArray spectrumKeys { "hz", "pre", "post", "external", "responseRevision", "eq", "eqChannels", "bandCurves",
                                           "learned", "referenceReady" };
    const juce::StringArray fitKeys { "parameters", "bands", "worstErrorDb", "hz", "curve", "fitted" };
    const juce::String badBand = "Invalid band number.", noFree = "No free band: disable a band to receive the fit.",
                       noProgramme = "Nothing learned yet: play the programme with LEARN on.",
                       noExternal = "No external spectrum learned: connect the host sidechain and play it with LEARN on.",
                       noReference = "No reference captured yet.", noPoints = "Draw at least two points.",
                       nothingToCapture = "Nothing learned yet: play the reference with LEARN on.";
    struct Case
    {
        State setup;
        const char* request;
        juce::StringArray keys; // on success
        juce::String refusal;   // else
        bool null = false;
    };
    const Case cases[] = {
        { State::fresh, R"({"op": "band-listen", "band": 0})", {}, {} },
        { State::fresh, R"({"op": "band-listen", "band": 24})", {}, {} },
        { State::fresh, R"({"op": "band-listen", "band": 3.0})", {}, {} },
        { State::fresh, R"({"op": "band-listen", "band": 2.5})", {}, badBand },
        { State::fresh, R"({"op": "band-listen", "band": 25})", {}, badBand },
        { State::fresh, R"({"op": "band-listen", "band": -1})", {}, badBand },
        { State::fresh, R"({"op": "band-listen", "band": "3"})", {}, badBand },
        { State::fresh, R"({"op": "band-listen", "band": true})", {}, badBand },
        { State::fresh, R"({"op": "band-listen", "band": 1e300})", {}, badBand },
        { State::fresh, R"({"op": "band-listen"})", {}, badBand },
        { State::fresh, R"({"op": "spectrum"})", spectrumKeys, {} },
        { State::fresh, R"({"op": "spectrum", "resolution": 1e30, "speed": -1e30, "tilt": "x", "freeze": true, "learn": true, "placement": "Mid"})", spectrumKeys, {} },
        { State::fresh, R"({"op": "match-reset", "clearReference": true})", { "learned", "referenceReady" }, {} },
        { State::fresh, R"({"op": "match-capture"})", {}, nothingToCapture },
        { State::fresh, R"({"op": "match-capture", "tap": "pre"})", {}, nothingToCapture },
        { State::fresh, R"({"op": "match-capture", "tap": "post"})", {}, nothingToCapture },
        { State::learned, R"({"op": "match-capture", "tap": "Post"})", { "referenceReady", "learned" }, {} },
        { State::learned, R"({"op": "match-capture", "tap": "post"})", { "referenceReady", "learned" }, {} },
        { State::allEnabled, R"({"op": "match"})", {}, noFree },
        { State::fresh, R"({"op": "match"})", {}, noProgramme },
        { State::fresh, R"({"op": "match", "target": "external"})", {}, noProgramme },
        { State::learned, R"({"op": "match", "target": "external"})", {}, noExternal },
        { State::learned, R"({"op": "match"})", {}, noReference },
        { State::referenced, R"({"op": "match", "target": "External"})", fitKeys, {} },
        { State::referenced, R"({"op": "match", "maxBands": 3, "amount": 1e9, "limit": -4, "smoothing": 99})", fitKeys, {} },
        { State::allEnabled, R"({"op": "sketch", "points": [[100, 1], [1000, 3]]})", {}, noFree },
        { State::fresh, R"({"op": "sketch"})", {}, noPoints },
        { State::fresh, R"({"op": "sketch", "points": {"a": 1}})", {}, noPoints },
        { State::fresh, R"({"op": "sketch", "points": [[1000, 6]]})", {}, noPoints },
        { State::fresh, R"({"op": "sketch", "points": [[0, 3], [1000, 6]]})", {}, noPoints },
        { State::fresh, R"({"op": "sketch", "points": [[1000, 6, 1], [2000], 7, [-5, 1], [1500, 2]]})", {}, noPoints },
        { State::fresh, R"({"op": "sketch", "points": [[2000, 40], [500, -3]]})", fitKeys, {} },
        { State::threeFree, R"({"op": "match"})", fitKeys, {} },
        { State::fresh, R"({"op": "unknown"})", {}, {}, true },
        { State::fresh, R"({"band": 1})", {}, {}, true },
        { State::fresh, R"({"op": ["spectrum"]})", {}, {}, true },
    };
    for (const auto& c : cases)
    {
        Equaliser e (valuesFor (c.setup));
        setUp (e, c.setup);
        const auto before = stateOf (e.adapter);
        const auto reply = e.command (c.request);
        if (c.null)
        {
            EXPECT_TRUE (reply.isVoid()) << c.request;
            EXPECT_TRUE (stateOf (e.adapter) == before) << c.request;
        }
        else if (c.refusal.isNotEmpty())
        {
            EXPECT_EQ (keysOf (reply), juce::StringArray { "error" }) << c.request;
            EXPECT_EQ (reply["error"].toString(), c.refusal) << c.request;
            EXPECT_TRUE (stateOf (e.adapter) == before) << c.request << ": a refusal changes nothing";
        }
        else
        {
            EXPECT_TRUE (reply.isObject()) << c.request;
            EXPECT_EQ (keysOf (reply), c.keys) << c.request;
        }
    }

    // Not an object, or not the module's 542 values: no reply.
    Equaliser e;
    EXPECT_TRUE (e.adapter.handleCommand (juce::var ("spectrum"), e.values.values.data(), 542).isVoid());
    EXPECT_TRUE (e.adapter.handleCommand (parse (R"({"op": "spectrum"})"), e.values.values.data(), 541).isVoid());
    EXPECT_TRUE (e.adapter.handleCommand (parse (R"({"op": "spectrum"})"), nullptr, 542).isVoid());
}

// Band listening: the band number less one goes to the engine before the
// next block; 0 turns it off; a preparation forgets it.
TEST (VeskelCommands, BandListenChoosesTheBand)
{
    Equaliser e;
    for (const auto& [request, listen] : { std::pair { R"({"op": "band-listen", "band": 24})", 23 },
                                           { R"({"op": "band-listen", "band": 5.0})", 4 },
                                           { R"({"op": "band-listen", "band": 2.5})", 4 },
                                           { R"({"op": "band-listen", "band": 0})", -1 } })
    {
        e.command (request);
        EXPECT_EQ (e.adapter.bandListen.load(), listen) << request;
    }
    e.command (R"({"op": "band-listen", "band": 7})");
    e.play (64);
    EXPECT_EQ (e.adapter.engine.listenBand, 6);
    ASSERT_TRUE (e.adapter.prepare (64, 2, e.values.values.data(), 542, rate, false).wasOk());
    EXPECT_EQ (e.adapter.bandListen.load(), -1);
}

// The spectrum rows as the page gets them: 241 points rounded to 0.01,
// the options held to their ranges, the clock's elapsed time held to 1 s
// (0.1 s for the first command after a preparation).
TEST (VeskelCommands, SpectrumRowsAndTheirOptions)
{
    // Unprepared: rows of zeros and no external row.
    Equaliser unprepared ({}, rate, false);
    auto reply = unprepared.command (R"({"op": "spectrum"})");
    EXPECT_EQ (numbers (reply["pre"]), std::vector<double> (241, 0.0));
    EXPECT_EQ (numbers (reply["post"]), std::vector<double> (241, 0.0));
    EXPECT_TRUE (reply["external"].isVoid());
    EXPECT_EQ (numbers (reply["hz"]).size(), 241u);
    EXPECT_EQ (numbers (reply["hz"])[80], 200.0);
    EXPECT_EQ (numbers (reply["hz"])[1], 20.58) << "rounded to two decimals";

    // A full-scale sine on a bin centre: 0 dB with tilt 0; the default
    // tilt of 4.5 dB/oct about 1 kHz adds 4.5 log2 (f / 1 kHz).
    Equaliser e;
    const double f = 1001.953125; // bin 171 of 8192 at 48 kHz
    std::vector<std::vector<float>> tone { orvik::testing::sine (f, rate, 9000), orvik::testing::sine (f, rate, 9000) };
    e.playSignal (tone);
    reply = e.command (R"({"op": "spectrum", "tilt": 0})");
    EXPECT_EQ (numbers (reply["pre"])[136], 0.0);
    EXPECT_EQ (numbers (reply["post"])[136], 0.0) << "no band: the output is the input";
    const auto tilted = numbers (e.command (R"({"op": "spectrum"})")["pre"]);
    const auto& grid = analyserGrid();
    for (const std::size_t i : { (std::size_t) 0, (std::size_t) 60, (std::size_t) 240 })
        EXPECT_NEAR (tilted[i] - numbers (reply["pre"])[i], 4.5 * std::log2 (grid[i] / 1000.0), 0.0101) << i;
    EXPECT_NEAR (numbers (e.command (R"({"op": "spectrum", "tilt": 8})")["pre"])[0] - numbers (reply["pre"])[0],
                 6.0 * std::log2 (20.0 / 1000.0), 0.0101)
        << "tilt held to 6";
    EXPECT_EQ (numbers (e.command (R"({"op": "spectrum", "tilt": -3})")["pre"])[0], numbers (reply["pre"])[0]) << "held to 0";

    // Resolution held to 0..3: 9 gives 16384 points at 48 kHz.
    e.command (R"({"op": "spectrum", "resolution": 9})");
    EXPECT_EQ (e.adapter.analyser.plan.size, 16384);
    e.command (R"({"op": "spectrum"})");
    EXPECT_EQ (e.adapter.analyser.plan.size, 8192) << "resolution 2 by default";
    // Held in double before it becomes an int: 1e30 is 3, not int's
    // wrap-around.
    e.command (R"({"op": "spectrum", "resolution": 1e30})");
    EXPECT_EQ (e.adapter.analyser.plan.size, 16384);
    e.command (R"({"op": "spectrum", "resolution": -1e30})");
    EXPECT_EQ (e.adapter.analyser.plan.size, 2048);

    // Elapsed time: a falling row shows dt through exp (-dt / tau).
    // From 0 dB to silence the held level is -200 (1 - exp (-dt / tau)).
    const auto fallAfter = [&] (double pauseSeconds, const char* request, bool reprepare) {
        Equaliser q;
        auto sine = tone;
        q.playSignal (sine);
        if (! reprepare)
            q.command (request);
        testSeconds += pauseSeconds;
        std::vector<std::vector<float>> quiet (2, std::vector<float> (8192, 0.0f));
        q.playSignal (quiet);
        return numbers (q.command (request)["pre"])[136];
    };
    const auto expected = [] (double dt, double tau) { return std::round (-200.0 * (1.0 - std::exp (-dt / tau)) * 100.0) / 100.0; };
    EXPECT_EQ (fallAfter (0.25, R"({"op": "spectrum", "tilt": 0})", false), expected (0.25, 0.75));
    EXPECT_EQ (fallAfter (5.0, R"({"op": "spectrum", "tilt": 0})", false), expected (1.0, 0.75)) << "held to 1 s";
    EXPECT_EQ (fallAfter (0.25, R"({"op": "spectrum", "tilt": 0, "speed": -2})", false), expected (0.25, 3.0));
    EXPECT_EQ (fallAfter (0.25, R"({"op": "spectrum", "tilt": 0, "speed": 40})", false), expected (0.25, 0.15));
    {
        // The first command after a preparation: 0.1 s, whatever the clock.
        Equaliser q;
        auto sine = tone;
        q.playSignal (sine);
        q.command (R"({"op": "spectrum", "tilt": 0})");
        ASSERT_TRUE (q.adapter.prepare (64, 2, q.values.values.data(), 542, rate, false).wasOk());
        q.playSignal (sine);
        q.command (R"({"op": "spectrum", "tilt": 0})"); // rises to 0 dB, dt 0.1
        testSeconds += 0.3;
        std::vector<std::vector<float>> quiet (2, std::vector<float> (8192, 0.0f));
        q.playSignal (quiet);
        EXPECT_EQ (numbers (q.command (R"({"op": "spectrum", "tilt": 0})")["pre"])[136], expected (0.3, 0.75));
    }

    // The external row: null without a key, the key's spectrum with one.
    Equaliser k;
    k.play (8192);
    EXPECT_TRUE (k.command (R"({"op": "spectrum"})")["external"].isVoid());
    const auto keyTone = orvik::testing::sine (f, rate, 8192, 0.5);
    const float* keys[1] = { keyTone.data() };
    k.play (8192, keys, 1);
    EXPECT_EQ (numbers (k.command (R"({"op": "spectrum", "tilt": 0})")["external"])[136], -6.02);
}

// The response cache: unchanged values and the revision the page has
// skip the curves; one changed value (a NaN always counts as one) raises
// the revision and sends them even to a page that names the old one.
TEST (VeskelCommands, ResponseRevisionSkipsUnchangedCurves)
{
    VeskelValues v;
    v.band (1, "enabled", 1).band (1, "gain", 6.0);
    Equaliser e (v);
    auto first = e.command (R"({"op": "spectrum"})");
    const int revision = (int) first["responseRevision"];
    EXPECT_EQ (revision, 1);
    EXPECT_TRUE (first.hasProperty ("eq"));

    const auto withRevision = [] (int r) {
        auto m = parse (R"({"op": "spectrum"})");
        m.getDynamicObject()->setProperty ("responseRevision", r);
        return m;
    };
    auto second = e.command (withRevision (revision));
    EXPECT_EQ ((int) second["responseRevision"], revision);
    EXPECT_FALSE (second.hasProperty ("eq"));
    EXPECT_FALSE (second.hasProperty ("eqChannels"));
    EXPECT_FALSE (second.hasProperty ("bandCurves"));
    EXPECT_EQ (keysOf (second), (juce::StringArray { "hz", "pre", "post", "external", "responseRevision", "learned", "referenceReady" }));

    // Unchanged, without a revision: the same cached objects, shared.
    auto third = e.command (R"({"op": "spectrum"})");
    EXPECT_EQ ((int) third["responseRevision"], revision);
    EXPECT_EQ (third["eqChannels"].getDynamicObject(), first["eqChannels"].getDynamicObject());
    EXPECT_EQ (third["bandCurves"].getDynamicObject(), first["bandCurves"].getDynamicObject());
    EXPECT_EQ (numbers (e.command (withRevision (revision + 1))["eq"]).size(), 241u) << "another revision gets the curves";

    e.values.band (1, "gain", 7.0);
    auto changed = e.command (withRevision (revision));
    EXPECT_EQ ((int) changed["responseRevision"], revision + 1);
    ASSERT_TRUE (changed.hasProperty ("eq"));
    EXPECT_NEAR (numbers (changed["eq"])[136], 7.0, 0.05);

    e.values.values[orvik::veskel::index::outputLevel] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ ((int) e.command (withRevision (revision + 1))["responseRevision"], revision + 2);
    EXPECT_EQ ((int) e.command (withRevision (revision + 2))["responseRevision"], revision + 3) << "NaN never equals";

    // After a preparation the curves are drawn again.
    e.values.values[orvik::veskel::index::outputLevel] = 0.5f;
    e.command (R"({"op": "spectrum"})");
    const int before = e.adapter.responseRevision;
    ASSERT_TRUE (e.adapter.prepare (64, 2, e.values.values.data(), 542, rate, false).wasOk());
    EXPECT_EQ ((int) e.command (withRevision (before))["responseRevision"], before + 1);

    // "eq" is the named placement's curve, else the default placement's.
    VeskelValues placed;
    placed.band (2, "enabled", 1).band (2, "gain", 5.0).band (2, "placement", side).band (3, "enabled", 1).band (3, "placement", left);
    Equaliser p (placed);
    const auto sideCurve = numbers (p.command (R"({"op": "spectrum", "placement": "Stereo"})")["eq"]);
    EXPECT_EQ (sideCurve, numbers (p.command (R"({"op": "spectrum"})")["eqChannels"]["Side"]));
    EXPECT_EQ (numbers (p.command (R"({"op": "spectrum", "placement": "Mid"})")["eq"]),
               numbers (p.command (R"({"op": "spectrum"})")["eqChannels"]["Mid"]));
    Equaliser s (v);
    EXPECT_EQ (numbers (s.command (R"({"op": "spectrum", "placement": "Mid"})")["eq"]),
               numbers (s.command (R"({"op": "spectrum"})")["eqChannels"]["Stereo"]))
        << "no Mid curve: the Stereo one";
}

// Learning, capturing and clearing.
TEST (VeskelCommands, LearningAndTheReference)
{
    Equaliser e;
    e.learn (3);
    auto reply = e.command (R"({"op": "spectrum"})");
    EXPECT_EQ ((int) reply["learned"], 3);
    EXPECT_EQ ((bool) reply["referenceReady"], false);
    reply = e.command (R"({"op": "match-capture", "tap": "post"})");
    EXPECT_EQ ((bool) reply["referenceReady"], true);
    EXPECT_EQ ((int) reply["learned"], 0);
    EXPECT_EQ (e.adapter.matchReference.size(), 121u);
    EXPECT_EQ (e.adapter.analyser.learnedFrames (1), 0) << "every row cleared";

    e.learn (1);
    reply = e.command (R"({"op": "match-reset"})");
    EXPECT_EQ ((int) reply["learned"], 0);
    EXPECT_EQ ((bool) reply["referenceReady"], true) << "the reference stays";
    EXPECT_EQ (e.adapter.analyser.learnedFrames (0), 0);
    reply = e.command (R"({"op": "match-reset", "clearReference": true})");
    EXPECT_EQ ((bool) reply["referenceReady"], false);

    e.learn (1);
    e.command (R"({"op": "match-capture"})");
    ASSERT_EQ (e.adapter.matchReference.size(), 121u);
    const auto reference = e.adapter.matchReference;
    EXPECT_EQ (e.command (R"({"op": "match-capture"})")["error"].toString(), "Nothing learned yet: play the reference with LEARN on.");
    EXPECT_EQ (e.adapter.matchReference, reference) << "the old reference stays";
    ASSERT_TRUE (e.adapter.prepare (64, 2, e.values.values.data(), 542, rate, false).wasOk());
    EXPECT_TRUE (e.adapter.matchReference.empty()) << "a preparation clears it";

    // Only "post" exactly takes the output's spectrum.
    VeskelValues loud;
    loud.band (1, "enabled", 1).band (1, "gain", 12.0);
    for (const auto& [tap, row] : { std::pair { "post", 1 }, { "Post", 0 }, { "", 0 } })
    {
        Equaliser q (loud);
        q.learn (1);
        std::vector<double> expected (121);
        ASSERT_TRUE (q.adapter.analyser.learnedSpectrum (row, expected));
        auto capture = parse (R"({"op": "match-capture"})");
        capture.getDynamicObject()->setProperty ("tap", juce::String (tap));
        q.command (capture);
        EXPECT_EQ (q.adapter.matchReference, expected) << tap;
    }
}

// maxBands: absent 12, held to 1..the free bands; a sketch's points
// sorted and held to +-30 dB.
TEST (VeskelCommands, FitArguments)
{
    // A zig-zag wants many bands.
    const char* zigzag = R"({"op": "sketch", "points": [[40, 8], [80, -8], [160, 8], [320, -8], [640, 8], [1280, -8],
                            [2560, 8], [5120, -8], [10240, 8], [20000, -8]]})";
    const auto bandsFor = [&] (const VeskelValues& v, const char* extra) {
        auto m = parse (zigzag);
        if (extra != nullptr)
        {
            const auto more = parse (extra);
            for (const auto& p : more.getDynamicObject()->getProperties())
                m.getDynamicObject()->setProperty (p.name, p.value);
        }
        Equaliser e (v);
        return e.command (m);
    };
    VeskelValues all;
    EXPECT_EQ ((int) bandsFor (all, nullptr)["bands"], 12);
    EXPECT_EQ ((int) bandsFor (all, R"({"maxBands": 0})")["bands"], 1);
    EXPECT_EQ ((int) bandsFor (all, R"({"maxBands": -1e300})")["bands"], 1);
    EXPECT_EQ ((int) bandsFor (all, R"({"maxBands": 5})")["bands"], 5);
    EXPECT_EQ ((int) bandsFor (all, R"({"maxBands": 50})")["bands"], 24);
    const auto three = valuesFor (State::threeFree);
    const auto reply = bandsFor (three, R"({"maxBands": 50})");
    EXPECT_EQ ((int) reply["bands"], 3);
    juce::StringArray bandsSet;
    for (const auto& p : reply["parameters"].getDynamicObject()->getProperties())
        bandsSet.addIfNotAlreadyThere (p.name.toString().upToLastOccurrenceOf (".", false, false));
    EXPECT_EQ (bandsSet, (juce::StringArray { "band.4", "band.9", "band.17" }));
    EXPECT_EQ ((int) bandsFor (three, nullptr)["bands"], 3) << "without maxBands no more than the free bands either";

    Equaliser e;
    const auto sketch = e.command (R"({"op": "sketch", "points": [[2000, 40], [500, -3]]})");
    const auto curve = numbers (sketch["curve"]);
    const auto hz = numbers (sketch["hz"]);
    ASSERT_EQ (curve.size(), 121u);
    EXPECT_EQ (hz.back(), 20000.0);
    EXPECT_EQ (curve.front(), -3.0);
    EXPECT_EQ (curve.back(), 30.0);
    EXPECT_EQ (curve[60], std::round ((-3.0 + 33.0 * std::log (fitGrid()[60] / 500.0) / std::log (4.0)) * 100.0) / 100.0);
    EXPECT_EQ (numbers (sketch["fitted"]).size(), 121u);
    double worst = 0.0;
    const auto fitted = numbers (sketch["fitted"]);
    for (std::size_t i = 0; i < 121; ++i)
        worst = std::max (worst, std::fabs (fitted[i] - curve[i]));
    EXPECT_NEAR ((double) sketch["worstErrorDb"], worst, 0.0201) << "both rounded";
}

// The proposal applied to the module: it passes the rack's validation and
// its drawn curve is the fitted one. A free band left bypassed is turned
// on as well, or the proposal would not sound.
TEST (VeskelCommands, ProposedValuesPassValidationAndSoundAsFitted)
{
    VeskelValues v;
    v.band (1, "bypass", 1).band (2, "enabled", 1).band (2, "gain", 4.0).band (2, "frequency", 300.0).band (2, "bypass", 1);
    Equaliser e (v);
    const auto reply = e.command (R"({"op": "sketch", "points": [[50, 4], [200, -3], [1000, 2], [3000, 6], [12000, -5]]})");
    ASSERT_TRUE (reply.hasProperty ("parameters"));
    const int bands = (int) reply["bands"];
    EXPECT_GE (bands, 4);
    auto applied = v;
    auto* parameters = reply["parameters"].getDynamicObject();
    juce::StringArray keys;
    for (const auto& p : parameters->getProperties())
    {
        keys.add (p.name.toString());
        const auto index = orvik::registry::findParameterIndex ("c-veskel", p.name.toString());
        ASSERT_GE (index, 0) << p.name.toString();
        applied.values[(std::size_t) index] = (float) (double) p.value;
    }
    EXPECT_EQ (keys[0], "band.1.enabled");
    EXPECT_EQ (keys[7], "band.1.bypass");
    EXPECT_EQ (keys[8], "band.3.enabled") << "band 2 is enabled, though bypassed: not free";
    EXPECT_EQ (keys.size(), 7 * bands + 1);
    for (int ch : { 1, 2 })
        EXPECT_TRUE (orvik::registry::validateParameterValues ("c-veskel", applied.values.data(), 542, ch).wasOk());

    // Band 2 was there before and stays; take it out to compare with the
    // fit alone. In Natural Phase the curves are the analog ones the fit
    // used, on every second analyser point.
    applied.band (2, "enabled", 0).set ("phase.mode", 1);
    const auto drawn = numbers (buildResponseCurves (applied.values.data(), rate).eqChannels["Stereo"]);
    const auto fitted = numbers (reply["fitted"]);
    double worst = 0.0;
    for (std::size_t i = 0; i < fitted.size(); ++i)
        worst = std::max (worst, std::fabs (drawn[2 * i] - fitted[i]));
    // Both rounded to 0.01 dB; the values are stored in single precision.
    EXPECT_LE (worst, 0.0101);

    EXPECT_EQ (parameters->getProperty ("band.1.slope"), juce::var ((double) (float) (6.0 / 90.0)));
    EXPECT_EQ (parameters->getProperty ("band.1.placement"), juce::var (0.0));
}

// Matching end to end: a reference recorded through known bands, the same
// programme learned again, then "match" on the free bands proposes a
// response that follows the known bands' shape.
TEST (VeskelCommands, MatchingRecoversKnownBands)
{
    VeskelValues v;
    v.band (1, "enabled", 1).band (1, "shape", lowShelf).band (1, "frequency", 150.0).band (1, "gain", 4.0).band (1, "q", 0.7);
    v.band (2, "enabled", 1).band (2, "frequency", 1000.0).band (2, "gain", -5.0).band (2, "q", 1.5);
    v.band (3, "enabled", 1).band (3, "shape", highShelf).band (3, "frequency", 8000.0).band (3, "gain", 3.0).band (3, "q", 0.8);
    const auto play = [] (Equaliser& e) {
        for (int i = 0; i < 8; ++i)
        {
            e.play (8192);
            testSeconds += 0.2;
            e.command (R"({"op": "spectrum", "learn": true})");
        }
    };
    Equaliser e (v);
    e.play (8192);
    play (e);
    ASSERT_TRUE ((bool) e.command (R"({"op": "match-capture", "tap": "post"})")["referenceReady"]);
    e.noiseSeed = 2; // the same programme again
    play (e);
    const auto reply = e.command (R"({"op": "match", "smoothing": 0})");
    ASSERT_TRUE (reply.hasProperty ("fitted")) << juce::JSON::toString (reply);
    EXPECT_GE ((int) reply["bands"], 3);

    std::vector<Band> known;
    const auto s = convertVeskelParameters (v.values.data(), false);
    for (int b = 0; b < 3; ++b)
        known.push_back (s.bands[(std::size_t) b]);
    auto expected = fittedResponse (fitGrid(), known, rate);
    double mean = 0.0;
    int count = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (fitGrid()[i] >= 100.0 && fitGrid()[i] <= 10000.0)
        {
            mean += expected[i];
            ++count;
        }
    mean /= count;
    const auto fitted = numbers (reply["fitted"]);
    const auto target = numbers (reply["curve"]);
    double fromKnown = 0.0, fromTarget = 0.0;
    for (std::size_t i = 0; i < fitted.size(); ++i)
    {
        fromKnown = std::max (fromKnown, std::fabs (fitted[i] - (expected[i] - mean)));
        fromTarget = std::max (fromTarget, std::fabs (fitted[i] - target[i]));
    }
    std::cout << "match through three known bands: fitted within " << fromTarget << " dB of the target, " << fromKnown
              << " dB of the known bands\n";
    // Measured 0.10 dB from the target and 0.13 dB from the known bands:
    // each learned level is the power over 1/12 octave of noise through
    // the digital bands, where the known curve is the analog one at the
    // grid point.
    EXPECT_LT (fromTarget, 0.2);
    EXPECT_LT (fromKnown, 0.25);
}

} // namespace
