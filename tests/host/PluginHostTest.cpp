// The host library against the fixture plug-in, built as VST3 and as LV2:
// loading, the parameter list, rendering with parameters set, latency,
// the sweep and state. The fixture's output is input x gain delayed by
// "delay" samples, with the delay reported as latency.

#include "tools/host/PluginHost.h"
#include "tools/host/Signals.h"
#include "tools/host/Sweep.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvik::tools
{
namespace
{

// Normalised values of the fixture's parameters: gain -24..24 dB, delay
// 0..4096 samples, both linear.
float gainValue (float db)
{
    // Maps -24 dB to 0, the default -6 dB to 18 / 48 = 0.375, and 24 dB to 1.
    return (db + 24.0f) / 48.0f;
}

float delayValue (int samples)
{
    // 4096 is a power of two, so whole sample counts in range divide without rounding and 37 comes
    // back as exactly 37.
    return (float) samples / 4096.0f;
}

// One plug-in format under test. name is compared with what the host reports and also ends the
// test's name, so it must stay alphanumeric.
struct Format
{
    const char* name;
    const char* bundle;
};

// GoogleTest finds this overload through the type's namespace. Without it the parameter would be
// printed as raw bytes.
void PrintTo (const Format& format, std::ostream* stream)
{
    *stream << format.bundle;
}

// Loads the bundle into a new host for each test, so no parameter value carries over from one test
// to the next. A failed load ends the test in SetUp, before its body runs.
class FixturePlugin : public ::testing::TestWithParam<Format>
{
protected:
    void SetUp() override
    {
        const auto loaded = host.load (juce::File (GetParam().bundle));
        ASSERT_TRUE (loaded.wasOk()) << loaded.getErrorMessage();
    }

    // Searches the last list read, so readParameters() has to come first. The pointer goes into
    // that list and is no longer valid after the next readParameters(). An unknown name gives
    // nullptr.
    const ParameterInfo* find (const juce::String& name) const
    {
        for (const auto& p : list)
            if (p.name == name)
                return &p;
        return nullptr;
    }

    // Takes a snapshot: later setParameter() calls show up only after another read.
    void readParameters() { list = host.parameters(); }

    PluginHost host;
    std::vector<ParameterInfo> list;
};

TEST_P (FixturePlugin, LoadsWithItsBusesAndParameters)
{
    EXPECT_EQ (host.formatName(), GetParam().name);
    EXPECT_EQ (host.mainInputChannels(), 2);
    EXPECT_EQ (host.outputChannels(), 2);

    readParameters();
    const auto* gain = find ("Gain");
    const auto* delay = find ("Delay");
    ASSERT_NE (gain, nullptr);
    ASSERT_NE (delay, nullptr);
    // The fixture's defaults, -6 dB and no delay, which other tests here rely on.
    EXPECT_FLOAT_EQ (gain->value, gainValue (-6.0f));
    EXPECT_FLOAT_EQ (delay->value, 0.0f);
    EXPECT_TRUE (gain->id.isNotEmpty());
    // Parameters can be set by id, so two of them must not share one.
    EXPECT_NE (gain->id, delay->id);
    // Apart from the formats' own bypass switch, nothing else.
    for (const auto& p : list)
        EXPECT_TRUE (p.name == "Gain" || p.name == "Delay" || p.name == "Bypass") << p.name;
}

TEST_P (FixturePlugin, SetsParametersByIndexIdOrName)
{
    readParameters();
    // Index and id are copied out, because the reads below replace the list they come from.
    const auto gainIndex = find ("Gain")->index;
    const auto delayId = find ("Delay")->id;

    // The lower-case key has to find "Gain", so names are matched without regard to case.
    ASSERT_TRUE (host.setParameter ("gain", gainValue (-3.0f)).wasOk());
    readParameters();
    EXPECT_FLOAT_EQ (find ("Gain")->value, gainValue (-3.0f));
    EXPECT_TRUE (find ("Gain")->text.startsWith ("-3")) << find ("Gain")->text;

    // An index is passed as its decimal text, through the same key argument as a name or an id. 12
    // dB is 36 / 48 = 0.75.
    ASSERT_TRUE (host.setParameter (juce::String (gainIndex), gainValue (12.0f)).wasOk());
    ASSERT_TRUE (host.setParameter (delayId, delayValue (64)).wasOk());
    readParameters();
    EXPECT_FLOAT_EQ (find ("Gain")->value, gainValue (12.0f));
    EXPECT_FLOAT_EQ (find ("Delay")->value, delayValue (64));

    struct Case
    {
        const char* key;
        float value;
        const char* message;
    };
    // "99" is a well-formed number but no parameter's index. NaN has its own row because it
    // compares false with both limits, so a plain test for below 0 or above 1 would let it
    // through.
    const Case refused[] = {
        { "volume", 0.5f, "has no parameter \"volume\"" },
        { "99", 0.5f, "has no parameter \"99\"" },
        { "Gain", 1.5f, "normalised value from 0 to 1" },
        { "Gain", -0.1f, "normalised value from 0 to 1" },
        { "Gain", std::nanf (""), "normalised value from 0 to 1" },
    };
    for (const auto& c : refused)
    {
        const auto result = host.setParameter (c.key, c.value);
        EXPECT_TRUE (result.failed()) << c.key;
        EXPECT_TRUE (result.getErrorMessage().contains (c.message)) << result.getErrorMessage();
    }
    // None of the refused calls may have touched the value, which is still the 12 dB set before
    // them.
    readParameters();
    EXPECT_FLOAT_EQ (find ("Gain")->value, gainValue (12.0f));
}

TEST_P (FixturePlugin, RendersWithTheGainAndDelaySet)
{
    struct Case
    {
        float gainDb;
        int delay;
        int preparedBlock;
        int block;
    };
    // Each row renders in the block size it prepared; larger blocks are left to the sweep. 6000
    // samples leave a short last block of 368 at 512 and of 48 at 64, while 1000 divides evenly.
    // The last row goes sample by sample.
    const Case cases[] = {
        { -6.0f, 100, 512, 512 },
        { 12.0f, 0, 64, 64 },
        { 0.0f, 4096, 1000, 1000 },
        { -24.0f, 1, 1, 1 },
    };

    // Longer than the greatest delay, so that even at 4096 samples there are 1904 left that carry
    // the input.
    const auto length = 6000;
    juce::AudioBuffer<float> input (2, length);
    const auto noise = generateSignal (Signal::noise, 48000.0, length, 1);
    const auto sine = generateSignal (Signal::sine, 48000.0, length, 1);
    // Noise goes to the first channel and a sine to the second, so swapped or merged channels
    // would show.
    input.copyFrom (0, 0, noise, 0, 0, length);
    input.copyFrom (1, 0, sine, 0, 0, length);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.gainDb << " dB, delay " << c.delay << ", block " << c.block << " after "
                                         << c.preparedBlock);
        // The parameters are set before prepare(), and the latency is read after it. One host
        // serves all rows, so each prepare() follows the previous row's render.
        ASSERT_TRUE (host.setParameter ("Gain", gainValue (c.gainDb)).wasOk());
        ASSERT_TRUE (host.setParameter ("Delay", delayValue (c.delay)).wasOk());
        ASSERT_TRUE (host.prepare (48000.0, c.preparedBlock).wasOk());
        EXPECT_EQ (host.latencySamples(), c.delay);

        juce::AudioBuffer<float> output;
        RenderStats stats;
        ASSERT_TRUE (host.render (input, output, c.block, &stats).wasOk());
        ASSERT_EQ (output.getNumChannels(), 2);
        ASSERT_EQ (output.getNumSamples(), length);
        EXPECT_EQ (stats.samples, length);
        // This getMagnitude() overload takes the highest peak over both channels, so inputPeak is
        // one figure for the whole input.
        EXPECT_FLOAT_EQ (stats.inputPeak, input.getMagnitude (0, length));

        // Turns dB into a factor: -6 dB gives about 0.501 and 12 dB about 3.98.
        const auto factor = std::pow (10.0f, c.gainDb / 20.0f);
        int wrong = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < length; ++i)
            {
                // The first delay samples must be silent, which also shows that no audio from the
                // row before is left in the delay line. After that, output sample i is input
                // sample i - delay times the gain.
                const auto expected = i < c.delay ? 0.0f : factor * input.getSample (ch, i - c.delay);
                // The tolerance grows with a gain above 1, to about 4e-5 at 12 dB, and stays at
                // 1e-5 below that. Misses are counted, so a broken render gives one failure
                // instead of up to 12000.
                wrong += std::abs (output.getSample (ch, i) - expected) > 1.0e-5f * std::max (1.0f, factor) ? 1 : 0;
            }
        EXPECT_EQ (wrong, 0);
    }
}

TEST_P (FixturePlugin, ReportedLatencyEqualsTheImpulseDelay)
{
    // 0 dB is 0.5 normalised and a factor of 1, so the impulse must come out at its own height.
    ASSERT_TRUE (host.setParameter ("Gain", gainValue (0.0f)).wasOk());
    ASSERT_TRUE (host.setParameter ("Delay", delayValue (37)).wasOk());
    ASSERT_TRUE (host.prepare (96000.0, 256).wasOk());
    EXPECT_EQ (host.latencySamples(), 37);

    juce::AudioBuffer<float> output;
    ASSERT_TRUE (host.render (generateSignal (Signal::impulse, 96000.0, 1024, 2), output, 256).wasOk());
    // Starts at sample 0 and moves only to a strictly louder sample, so the earliest peak wins and
    // a silent output would give 0, not 37.
    int loudest = 0;
    for (int i = 0; i < output.getNumSamples(); ++i)
        if (std::abs (output.getSample (0, i)) > std::abs (output.getSample (0, loudest)))
            loudest = i;
    EXPECT_EQ (loudest, 37);
    EXPECT_FLOAT_EQ (output.getSample (0, 37), signalPeak);
}

TEST_P (FixturePlugin, PassesTheSweep)
{
    // The delay is held in samples, so the same 37 is expected at each of the sweep's settings.
    ASSERT_TRUE (host.setParameter ("Delay", delayValue (37)).wasOk());
    const auto cases = standardSweep();
    // The command-line sweep test expects the same 20 cases, so a change to the list has to be
    // made in both places.
    ASSERT_EQ (cases.size(), 20u);
    for (const auto& settings : cases)
    {
        // Blocks above the prepared size reach an LV2 plug-in whole; the
        // host hands them to a VST3 plug-in in pieces, as that format requires.
        const auto result = runSweepCase (host, settings);
        EXPECT_TRUE (result.passed()) << describe (result);
        // passed() alone does not say which delay was found. Both figures are tied to the value
        // set above, so a delay that was never applied cannot pass by agreeing with itself.
        EXPECT_EQ (result.reportedLatency, 37) << describe (result);
        EXPECT_EQ (result.measuredDelay, 37) << describe (result);
    }
}

TEST_P (FixturePlugin, StateRoundTripsIntoAFreshInstance)
{
    // -12 dB is 0.25 normalised. Both values differ from the defaults, so the second host can only
    // get them from the saved state.
    ASSERT_TRUE (host.setParameter ("Gain", gainValue (-12.0f)).wasOk());
    ASSERT_TRUE (host.setParameter ("Delay", delayValue (50)).wasOk());
    // Some formats hand values to the plug-in only with audio.
    ASSERT_TRUE (host.prepare (48000.0, 512).wasOk());
    const auto state = host.saveState();
    ASSERT_GT (state.getSize(), 0u);

    // The first host stays loaded, so two instances of the plug-in exist side by side here.
    PluginHost fresh;
    ASSERT_TRUE (fresh.load (juce::File (GetParam().bundle)).wasOk());
    // The state goes in before prepare(), so the latency read further down already reflects the
    // restored delay.
    fresh.restoreState (state);
    ASSERT_TRUE (fresh.prepare (48000.0, 512).wasOk());

    const auto restored = fresh.parameters();
    // The list may also hold the format's bypass switch, which is passed over.
    for (const auto& p : restored)
    {
        if (p.name == "Gain")
        {
            EXPECT_NEAR (p.value, gainValue (-12.0f), 1.0e-6f);
        }
        if (p.name == "Delay")
        {
            EXPECT_NEAR (p.value, delayValue (50), 1.0e-6f);
        }
    }
    EXPECT_EQ (fresh.latencySamples(), 50);

    juce::AudioBuffer<float> output;
    ASSERT_TRUE (fresh.render (generateSignal (Signal::impulse, 48000.0, 512, 2), output, 512).wasOk());
    // Checks the audio as well as the parameter list: the impulse has to arrive 50 samples late at
    // about 0.251 of its height. The second channel is used here, where the latency test looks at
    // the first.
    EXPECT_NEAR (output.getSample (1, 50), signalPeak * std::pow (10.0f, -12.0f / 20.0f), 1.0e-6f);
}

// The suffix makes names such as PassesTheSweep/VST3, so one format can be run alone with a
// filter.
INSTANTIATE_TEST_SUITE_P (Formats, FixturePlugin,
                          ::testing::Values (Format { "VST3", ORVIK_FIXTURE_VST3 }, Format { "LV2", ORVIK_FIXTURE_LV2 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (PluginHostLoad, RefusesWhatIsNoPluginBundle)
{
    // TemporaryFile only reserves a name. The test makes a directory there and removes it with its
    // contents at the end.
    const juce::TemporaryFile temporary;
    const auto root = temporary.getFile();
    ASSERT_TRUE (root.createDirectory().wasOk());
    const auto plainFile = root.getChildFile ("notes.txt");
    ASSERT_TRUE (plainFile.replaceWithText ("no plug-in"));
    // The extension is right but the folder is empty, so the name of a bundle alone must not be
    // enough.
    const auto emptyVst3 = root.getChildFile ("Empty.vst3");
    ASSERT_TRUE (emptyVst3.createDirectory().wasOk());
    const auto noManifest = root.getChildFile ("Bare.lv2");
    ASSERT_TRUE (noManifest.createDirectory().wasOk());

    struct Case
    {
        juce::File bundle;
        juce::String uri;
        const char* message;
    };
    // The first four rows fail on the path or its contents. The last is a bundle that loads
    // elsewhere in these tests, so only the unknown URI can be the cause.
    const Case cases[] = {
        { root.getChildFile ("Missing.vst3"), {}, "There is no plug-in at" },
        { plainFile, {}, "is neither a VST3 bundle" },
        { emptyVst3, {}, "holds no VST3 plug-in" },
        { noManifest, {}, "is not an LV2 bundle" },
        { juce::File (ORVIK_FIXTURE_LV2), "https://orvik.invalid/lv2/other", "declares no plug-in https://orvik.invalid/lv2/other" },
    };
    for (const auto& c : cases)
    {
        // A new host for each row, so isLoaded() speaks for this load alone. prepare() without a
        // plug-in has to return a failure.
        PluginHost host;
        const auto result = host.load (c.bundle, c.uri);
        EXPECT_TRUE (result.failed()) << c.bundle.getFullPathName();
        EXPECT_TRUE (result.getErrorMessage().contains (c.message)) << result.getErrorMessage();
        EXPECT_FALSE (host.isLoaded());
        EXPECT_TRUE (host.prepare (48000.0, 512).failed());
    }
    root.deleteRecursively();
}

TEST (PluginHostLoad, PicksTheLv2PluginByUri)
{
    // The fixture's bundle declares exactly one plug-in, so the list holds just that URI.
    EXPECT_EQ (lv2PluginUris (juce::File (ORVIK_FIXTURE_LV2)), juce::StringArray (ORVIK_FIXTURE_LV2_URI));

    PluginHost host;
    const auto loaded = host.load (juce::File (ORVIK_FIXTURE_LV2), ORVIK_FIXTURE_LV2_URI);
    ASSERT_TRUE (loaded.wasOk()) << loaded.getErrorMessage();
    EXPECT_EQ (host.formatName(), "LV2");

    // A bundle declaring two plug-ins needs the URI.
    const juce::TemporaryFile temporary;
    // The name needs the .lv2 ending, so the bundle is a sibling of the temporary file.
    // TemporaryFile does not clean that up, which is why it is deleted at the end.
    const auto bundle = temporary.getFile().getSiblingFile (temporary.getFile().getFileName() + ".lv2");
    ASSERT_TRUE (bundle.createDirectory().wasOk());
    ASSERT_TRUE (bundle.getChildFile ("manifest.ttl")
                     .replaceWithText ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                       "<urn:orvik:one>\n\ta lv2:Plugin ;\n\tlv2:binary <one.so> .\n"
                                       "<urn:orvik:two> a <http://lv2plug.in/ns/lv2core#Plugin> .\n"
                                       "<urn:orvik:one:preset1> a <http://lv2plug.in/ns/ext/presets#Preset> .\n"));
    // Both ways of writing the plug-in type count, the prefixed name and the full address, and
    // line breaks or tabs may follow the subject. The preset has another type and is left out. The
    // URIs come in manifest order.
    EXPECT_EQ (lv2PluginUris (bundle), juce::StringArray ("urn:orvik:one", "urn:orvik:two"));
    // Subjects written as prefixed names of declared prefixes.
    ASSERT_TRUE (bundle.getChildFile ("manifest.ttl")
                     .replaceWithText ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                       "@prefix ex: <http://example.invalid/eq#> .\n"
                                       "ex:mono\n\ta lv2:Plugin ;\n\tlv2:binary <eq.so> .\n\n"
                                       "ex:stereo a lv2:Plugin ; lv2:binary <eq.so> .\n"
                                       "ex:gui a <http://lv2plug.in/ns/extensions/ui#X11UI> .\n"
                                       "nope:other a lv2:Plugin .\n"));
    // ex:mono becomes the address declared for ex: followed by "mono". The user interface entry is
    // no plug-in, and nope:other is dropped because its prefix was never declared.
    EXPECT_EQ (lv2PluginUris (bundle), juce::StringArray ("http://example.invalid/eq#mono", "http://example.invalid/eq#stereo"));
    ASSERT_TRUE (bundle.getChildFile ("manifest.ttl")
                     .replaceWithText ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                       "<urn:orvik:one>\n\ta lv2:Plugin ;\n\tlv2:binary <one.so> .\n"
                                       "<urn:orvik:two> a <http://lv2plug.in/ns/lv2core#Plugin> .\n"));
    // The named binary was never created, so the refusal has to come from the manifest alone,
    // before anything is loaded. The message gives the number of plug-ins found.
    const auto ambiguous = host.load (bundle);
    EXPECT_TRUE (ambiguous.getErrorMessage().contains ("holds 2 plug-ins")) << ambiguous.getErrorMessage();
    bundle.deleteRecursively();
}

} // namespace
} // namespace orvik::tools
