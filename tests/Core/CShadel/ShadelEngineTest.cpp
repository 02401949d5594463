// The convolution module behind the engine interface: its IR by digest from
// a temporary library, timing read from its output, the IR-missing state and
// "reload-ir" through a rack.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/CShadel/IrFile.h"
#include "Core/CShadel/IrLibrary.h"
#include "Core/CShadel/ShadelEngine.h"
#include "Core/CShadel/ShadelParameters.h"
#include "Core/CShadel/ShadelResource.h"
#include "engine/rack/Rack.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/Core/CShadel/IrTestFiles.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::shadel;
using orvik::testing::ScopedEnvironment;
using orvik::testing::ScratchFolder;
using orvik::testing::WavSpec;

namespace
{

constexpr double rate = 48000.0;

// An IR of two impulses, 1 at 0 and 0.5 at 99, on both direct paths: its
// forward form peaks first, its reverse form (RISE 0: the IR reversed) last.
juce::MemoryBlock twoImpulses()
{
    WavSpec spec;
    spec.floating = true;
    spec.bits = 32;
    spec.samples = orvik::testing::makeChannels (2, 100, [] (int, int i) { return i == 0 ? 1.0f : (i == 99 ? 0.5f : 0.0f); });
    return orvik::testing::wavBytes (spec);
}

// The user's library in a temporary folder.
struct Library
{
    ScratchFolder folder;
    ScopedEnvironment environment { "ORVIK_IR_LIBRARY", folder.get().getFullPathName().toRawUTF8() };

    // Stores the bytes under their digest, as an import does.
    juce::String add (const juce::MemoryBlock& bytes) const
    {
        const auto digest = sha256Hex (bytes);
        folder.write (digest + ".wav", bytes);
        return digest;
    }
};

struct Resource
{
    juce::String digest;
    double riseSeconds = 0.0;
    bool anticipate = false;
    bool riseSync = false;
    double riseBeats = 1.0;
};

juce::String moduleXml (const Resource& r, const juce::String& moduleAttributes = {})
{
    return "<Module typeId='c-shadel' " + moduleAttributes + "><ShadelIR schemaVersion='1' assetId='CVL_IR_USER' sha256='" + r.digest
           + "' reverseMode='reversed-ir' riseSeconds='" + juce::String (r.riseSeconds) + "' space='1' riseSync='"
           + (r.riseSync ? "1" : "0") + "' riseBeats='" + juce::String (r.riseBeats)
           + "' tempoBpm='120' transform='varispeed' anticipate='" + (r.anticipate ? "1" : "0") + "'/></Module>";
}

std::unique_ptr<ModuleEngine> engineFor (const Resource& r)
{
    const auto xml = juce::parseXML (moduleXml (r));
    return createShadelEngine (xml.get(), {});
}

std::vector<float> valuesWith (std::initializer_list<std::pair<const char*, float>> overrides)
{
    auto values = registry::getDefaultParameterValues ("c-shadel");
    for (const auto& [id, v] : overrides)
        values[(std::size_t) registry::findParameterIndex ("c-shadel", id)] = v;
    return values;
}

// The wet signal alone, the forward paths only, the low-pass wide open.
std::vector<float> forwardWet()
{
    return valuesWith ({ { "mix", 1.0f }, { "reverseBalance", 0.0f }, { "toneHz", 1.0f } });
}

juce::var command (const char* op)
{
    juce::var message (new juce::DynamicObject());
    message.getDynamicObject()->setProperty ("op", op);
    return message;
}

juce::var display (ModuleEngine& engine)
{
    return engine.handleCommand (command ("display"), nullptr, 0);
}

// An impulse of one sample in both channels through the engine in
// 64-sample blocks; the left output.
std::vector<float> impulseResponse (ModuleEngine& engine, const std::vector<float>& values, int length)
{
    std::vector<std::vector<float>> signal (2, std::vector<float> ((std::size_t) length, 0.0f));
    signal[0][0] = signal[1][0] = 1.0f;
    for (int start = 0; start < length; start += 64)
    {
        float* channels[] = { signal[0].data() + start, signal[1].data() + start };
        EXPECT_TRUE (engine.process (channels, 2, std::min (64, length - start), values.data(), values.size(), false));
    }
    return signal[0];
}

int peakIndex (const std::vector<float>& x)
{
    return (int) (std::max_element (x.begin(), x.end(), [] (float a, float b) { return std::fabs (a) < std::fabs (b); }) - x.begin());
}

TEST (ShadelParameters, ListDefaultsAndRuntime)
{
    const auto list = getShadelParameterDescriptors();
    ASSERT_EQ (list.size(), shadelParameterCount);
    const char* const texts[] = { "30%", "70%", "0 ms", "5500 Hz", "100%", "OFF", "1/16", "0%",
                                  "OCT DOWN", "30 ms", "12 ct", "4500 Hz", "60%", "100%", "0%" };
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        EXPECT_EQ (list[i].label, list[i].name) << i;
        EXPECT_EQ (list[i].defaultText, texts[i]) << i;
    }
    EXPECT_NEAR (list[3].defaultNormalised, 0.7196664f, 1e-6f);
    EXPECT_NEAR (list[11].defaultNormalised, 0.5424812f, 1e-6f);
    EXPECT_FLOAT_EQ (list[6].defaultNormalised, 4.0f / 17.0f);

    // The defaults map to the runtime a new adapter starts with.
    const auto defaults = registry::getDefaultParameterValues ("c-shadel");
    const auto r = mapShadelRuntime (defaults.data(), false, 0.0);
    EXPECT_FLOAT_EQ (r.mix, 0.3f);
    EXPECT_FLOAT_EQ (r.reverseBalance, 0.7f);
    EXPECT_FLOAT_EQ (r.predelayMs, 0.0f);
    EXPECT_NEAR (r.toneHz, 5500.0f, 0.01f);
    EXPECT_FLOAT_EQ (r.width, 1.0f);
    EXPECT_EQ (r.layerPitch, -12);
    EXPECT_NEAR (r.layerTimeMs, 30.0f, 1e-4f);
    EXPECT_NEAR (r.layerDriftCents, 12.0f, 1e-5f);
    EXPECT_NEAR (r.layerToneHz, 4500.0f, 0.01f);
    EXPECT_FLOAT_EQ (r.layerVerb, 0.6f);
    EXPECT_FLOAT_EQ (r.layerWidth, 1.0f);

    // The five layer pitches by choice, and the ends of the log laws.
    const int pitches[] = { -12, -7, 0, 7, 12 };
    for (int k = 0; k < 5; ++k)
    {
        auto v = defaults;
        v[8] = (float) k / 4.0f;
        v[3] = 1.0f;
        v[11] = 1.0f;
        const auto m = mapShadelRuntime (v.data(), true, 0.0);
        EXPECT_EQ (m.layerPitch, pitches[k]);
        EXPECT_FLOAT_EQ (m.toneHz, 20000.0f);
        EXPECT_FLOAT_EQ (m.layerToneHz, 16000.0f);
        EXPECT_TRUE (m.bypass);
    }
}

TEST (ShadelTiming, ClampReport)
{
    struct Case
    {
        bool sync;
        int division;
        double bpm;
        std::size_t count;
        double wanted; // 0: no entry
    };
    const Case cases[] = {
        { true, 17, 120.0, 15, 8000.0 },           // "4 bars" at 120 BPM
        { true, 4, 140.0, 15, 0.0 },               // "1/16" at 140: 107.14 ms fits
        { true, 17, 10.0, 15, 16 * 60000.0 / 140 }, // 10 BPM counts as 140
        { true, 15, 0.0, 15, 4 * 60000.0 / 140 },   // no tempo yet: 140
        { false, 17, 120.0, 15, 0.0 },             // not synced
        { true, 17, 120.0, 14, 0.0 },              // not its list
    };
    for (const auto& c : cases)
    {
        auto values = valuesWith ({ { "predelaySync", c.sync ? 1.0f : 0.0f }, { "predelayDivision", (float) c.division / 17.0f } });
        values.resize (c.count, 0.0f);
        const auto report = registry::findModuleRow ("c-shadel")->timingReport (values.data(), values.size(), c.bpm);
        if (c.wanted == 0.0)
        {
            EXPECT_TRUE (report.empty()) << c.division << " " << c.bpm;
            continue;
        }
        ASSERT_EQ (report.size(), 1u) << c.division << " " << c.bpm;
        EXPECT_EQ (report[0].parameter, "predelayDivision");
        EXPECT_NEAR (report[0].wantedMs, c.wanted, 1e-9);
        EXPECT_EQ (report[0].appliedMs, 500.0);
    }
}

// Synced pre-delays read from the output: the wet impulse comes out when
// the division at the tempo says, 140 BPM before any tempo and for one out
// of range, and a tempo change alone moves it.
TEST (ShadelTiming, SyncedPredelayFromTheOutput)
{
    Library library;
    const auto digest = library.add (twoImpulses());
    struct Case
    {
        const char* name;
        int division;      // -1: not synced, predelayMs 250
        double tempo;      // 0: no setTempo
        double expectedMs;
    };
    const Case cases[] = {
        { "1/16, no tempo yet", 4, 0.0, 60000.0 / 140.0 / 4.0 }, // 107.14 ms
        { "1/16 at 10 BPM", 4, 10.0, 60000.0 / 140.0 / 4.0 },
        { "1/16 at 120 BPM", 4, 120.0, 125.0 },
        { "4 bars at 120 BPM, clamped", 17, 120.0, 500.0 },
        { "250 ms unsynced", -1, 120.0, 250.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto engine = engineFor ({ digest });
        auto values = forwardWet();
        if (c.division >= 0)
        {
            values[5] = 1.0f;
            values[6] = (float) c.division / 17.0f;
        }
        else
            values[2] = 0.5f;
        ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), rate, false).wasOk());
        // Set after preparing, so the first block takes the tempo as a new
        // target of its own: its ramp ends long before the impulse is due.
        if (c.tempo > 0.0)
            engine->setTempo (false, c.tempo);
        const auto out = impulseResponse (*engine, values, 24200);
        // The delayed impulse lands between two samples and the wide-open
        // low-pass (20 kHz) adds under a sample: the peak is within one
        // sample of the time asked for.
        EXPECT_NEAR (peakIndex (out), c.expectedMs * rate / 1000.0, 1.0);
    }
}

// PRE-VERB delays the dry signal and the forward paths by the reverse
// length - 1 and leaves the reverse paths on time, so the reversed swell
// ends where the dry impulse plays; balance 0 plays the forward paths only,
// 1 the reverse only. Latency and tail follow.
TEST (ShadelTiming, PreVerbBalanceLatencyAndTail)
{
    Library library;
    const auto digest = library.add (twoImpulses());
    struct Case
    {
        bool anticipate;
        double riseSeconds;
        int latency, reverseFrames;
    };
    const Case cases[] = { { false, 0.0, 0, 100 }, { true, 0.0, 99, 100 }, { true, 0.001, 47, 48 }, { false, 0.004, 0, 192 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.riseSeconds) + (c.anticipate ? " with PRE-VERB" : ""));
        auto engine = engineFor ({ digest, c.riseSeconds, c.anticipate });
        const auto dry = valuesWith ({ { "mix", 0.0f } });
        ASSERT_TRUE (engine->prepare (64, 2, dry.data(), dry.size(), rate, false).wasOk());
        EXPECT_EQ (engine->getLatencySamples(), c.latency);
        EXPECT_EQ ((int) display (*engine)["reverseFrames"], c.reverseFrames);
        EXPECT_EQ ((int) display (*engine)["latency"], c.latency);
        EXPECT_DOUBLE_EQ (engine->getTailSeconds(), (std::max (100, c.reverseFrames) + c.latency) / rate + 0.9);

        // The dry impulse alone, exactly N late.
        const auto dryOut = impulseResponse (*engine, dry, 512);
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (dryOut[(std::size_t) i], i == c.latency ? 1.0f : 0.0f) << i;
    }

    // RISE 0: the reverse IR is the IR reversed, 0.5 at 0 and 1 at 99.
    auto engine = engineFor ({ digest, 0.0, true });
    auto values = forwardWet();
    ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), rate, false).wasOk());
    const auto forward = impulseResponse (*engine, values, 512);
    values[1] = 1.0f;
    ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), rate, false).wasOk());
    const auto reverse = impulseResponse (*engine, values, 512);
    // Levels over the two samples the 20 kHz low-pass spreads an impulse
    // over (it passes a sample's worth of energy: |y0| + |y1| is near 1).
    const auto near = [] (const std::vector<float>& x, int i) { return std::fabs (x[(std::size_t) i]) + std::fabs (x[(std::size_t) i + 1]); };
    EXPECT_NEAR (near (forward, 0), 0.0f, 1e-6f) << "the forward paths wait for the swell";
    EXPECT_NEAR (near (forward, 99), 1.0f, 0.25f);
    EXPECT_NEAR (near (forward, 198), 0.5f, 0.15f);
    EXPECT_NEAR (near (reverse, 0), 0.5f, 0.15f) << "the reverse paths are not delayed";
    EXPECT_NEAR (near (reverse, 99), 1.0f, 0.25f);
    EXPECT_NEAR (near (reverse, 198), 0.0f, 1e-6f);
}

// Block sizes do not show in the output: a busy setting (layer, pre-delay,
// width, duck) rendered in 64-sample blocks and in odd ones.
TEST (ShadelEngine, BlockSizeDoesNotShow)
{
    Library library;
    WavSpec spec;
    spec.floating = true;
    spec.bits = 32;
    spec.samples = orvik::testing::roomLike (2, 2400, rate, 4);
    const auto digest = library.add (orvik::testing::wavBytes (spec));
    const auto values = valuesWith ({ { "mix", 0.6f }, { "predelayMs", 0.01f }, { "shadel", 0.7f }, { "shadelPitch", 0.75f },
                                      { "duck", 0.4f }, { "width", 0.8f } });
    auto music = orvik::testing::musicLike (rate, 6000, 2, 3);
    std::vector<std::vector<float>> outputs;
    for (const auto& sizes : { std::vector<int> { 64 }, std::vector<int> { 1, 17, 64, 5, 33, 63 } })
    {
        auto engine = engineFor ({ digest, 0.02 });
        ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), rate, false).wasOk());
        auto signal = music;
        for (int start = 0, k = 0; start < 6000; ++k)
        {
            const int n = std::min (sizes[(std::size_t) k % sizes.size()], 6000 - start);
            float* channels[] = { signal[0].data() + start, signal[1].data() + start };
            ASSERT_TRUE (engine->process (channels, 2, n, values.data(), values.size(), false));
            start += n;
        }
        outputs.push_back (signal[0]);
        outputs.back().insert (outputs.back().end(), signal[1].begin(), signal[1].end());
    }
    float worst = 0.0f;
    for (std::size_t i = 0; i < outputs[0].size(); ++i)
        worst = std::max (worst, std::fabs (outputs[0][i] - outputs[1][i]));
    // JUCE's engines transform whatever part of their block has arrived, so
    // the two runs round differently (measured 1.8e-7 at levels near 1).
    EXPECT_LT (worst, 5e-7f);
}

// The IR cannot be loaded: preparation succeeds with the wet paths silent,
// the dry signal through the mix, the latency the timing alone implies, and
// "display" names what is missing; no other IR plays in its place.
TEST (ShadelEngine, MissingImpulseResponse)
{
    Library library;
    const auto bytes = twoImpulses();
    const auto absent = sha256Hex (bytes);
    ScratchFolder factory;
    factory.write ("shadel-courier.wav", bytes); // not the factory file its digest names

    struct Case
    {
        const char* name;
        juce::String xml;
        juce::String folder;
        juce::String message;
        int latency;
    };
    const auto defaultXml = makeDefaultShadelResource()->toString();
    const Case cases[] = {
        { "user IR absent", moduleXml ({ absent }), {}, missingUserIrMessage (absent), 0 },
        { "user IR absent, PRE-VERB with RISE 5 ms", moduleXml ({ absent, 0.005, true }), {}, missingUserIrMessage (absent), 239 },
        { "user IR absent, PRE-VERB with a synced RISE", moduleXml ({ absent, 0.0, true, true, 0.25 }), {}, missingUserIrMessage (absent),
          (int) std::round (60.0 / 140.0 * 0.25 * rate) - 1 },
        { "user IR absent, PRE-VERB with RISE 0", moduleXml ({ absent, 0.0, true }), {}, missingUserIrMessage (absent), 0 },
        { "factory IR altered", defaultXml, factory.get().getFullPathName(),
          "CVL_IR_SHADEL_COURIER_01: C-Shadel IR SHA256 does not match its saved identity.", 0 },
        { "factory IR absent", defaultXml, (factory / "none").getFullPathName(),
          "CVL_IR_SHADEL_COURIER_01: C-Shadel IR is missing or exceeds the 32 MiB import bound.", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto xml = juce::parseXML (c.xml);
        auto engine = createShadelEngine (xml.get(), c.folder);
        const auto values = registry::getDefaultParameterValues ("c-shadel");
        ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), rate, false).wasOk());
        const auto reply = display (*engine);
        EXPECT_EQ (reply["irMessage"].toString(), c.message);
        EXPECT_EQ (engine->getLatencySamples(), c.latency);
        EXPECT_EQ ((int) reply["latency"], c.latency);
        EXPECT_EQ ((int) reply["forwardFrames"], 0);

        auto music = orvik::testing::musicLike (rate, 1024, 2, 8);
        auto out = music;
        for (int start = 0; start < 1024; start += 64)
        {
            float* channels[] = { out[0].data() + start, out[1].data() + start };
            ASSERT_TRUE (engine->process (channels, 2, 64, values.data(), values.size(), false));
        }
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 1024; ++i)
                ASSERT_EQ (out[(std::size_t) ch][(std::size_t) i],
                           i >= c.latency ? music[(std::size_t) ch][(std::size_t) (i - c.latency)] * (1.0f - 0.3f) : 0.0f)
                    << i;
    }
}

// A refused preparation leaves the prepared set playing, exactly as an
// engine that never saw it; a refused resource refuses every preparation.
TEST (ShadelEngine, RefusedPreparationKeepsTheOldSet)
{
    Library library;
    const auto digest = library.add (twoImpulses());
    auto tested = engineFor ({ digest });
    auto reference = engineFor ({ digest });
    const auto values = valuesWith ({ { "mix", 0.5f }, { "reverseBalance", 0.2f } });
    ASSERT_TRUE (tested->prepare (64, 2, values.data(), values.size(), rate, false).wasOk());
    ASSERT_TRUE (reference->prepare (64, 2, values.data(), values.size(), rate, false).wasOk());

    auto a = orvik::testing::musicLike (rate, 1024, 2, 2), b = a;
    for (int start = 0; start < 1024; start += 64)
    {
        if (start == 256)
        {
            auto bad = values;
            bad[0] = 1.5f;
            EXPECT_EQ (tested->prepare (64, 2, bad.data(), bad.size(), rate, false).getErrorMessage(), "Invalid C-Shadel configuration");
            EXPECT_EQ (tested->prepare (64, 2, values.data(), 14, rate, false).getErrorMessage(), "Invalid C-Shadel configuration");
            EXPECT_EQ (tested->prepare (64, 3, values.data(), values.size(), rate, false).getErrorMessage(),
                       "C-Shadel supports mono/stereo, 44.1..192 kHz, blocks 1..8192.");
        }
        float* pa[] = { a[0].data() + start, a[1].data() + start };
        float* pb[] = { b[0].data() + start, b[1].data() + start };
        ASSERT_TRUE (tested->process (pa, 2, 64, values.data(), values.size(), false));
        ASSERT_TRUE (reference->process (pb, 2, 64, values.data(), values.size(), false));
    }
    EXPECT_EQ (a, b);

    auto unread = createShadelEngine (nullptr, {});
    EXPECT_EQ (unread->prepare (64, 2, values.data(), values.size(), rate, false).getErrorMessage(),
               "C-Shadel needs an explicit Module/ShadelIR resource payload.");
    float* pa[] = { a[0].data(), a[1].data() };
    EXPECT_FALSE (unread->process (pa, 2, 64, values.data(), values.size(), false));
    const auto before = display (*unread);
    EXPECT_EQ (before["forward"].size(), 128);
    EXPECT_EQ ((int) before["forwardFrames"], 0);
    EXPECT_EQ ((int) before["latency"], 0);
    EXPECT_EQ (unread->getTailSeconds(), 0.0);
}

// Through the rack: a module whose user IR is absent plays dry; once the
// user has located the file, "reload-ir" brings its wet path in, unless
// the latency would change (PRE-VERB with RISE 0), when the old engine
// stays and the rack must be prepared again.
TEST (ShadelEngine, LocateAndReload)
{
    Library library;
    const auto bytes = twoImpulses();
    const auto digest = sha256Hex (bytes);
    ScratchFolder elsewhere;
    const auto located = elsewhere.write ("found.wav", bytes);

    for (const bool latencyChanges : { false, true })
    {
        SCOPED_TRACE (latencyChanges ? "RISE 0 with PRE-VERB" : "RISE 5 ms with PRE-VERB");
        (library.folder / (digest + ".wav")).deleteFile();
        const auto uuid = juce::String ("00000001-0000-4000-8000-000000000001");
        const auto document = "<OrvikPreset schemaVersion='1' engine='Orvik'><Modules>"
                              + moduleXml ({ digest, latencyChanges ? 0.0 : 0.005, true }, "uuid='" + uuid + "'")
                              + "</Modules></OrvikPreset>";
        Rack rack;
        const auto xml = juce::parseXML (document);
        ASSERT_TRUE (rack.readState (*xml).wasOk());
        ASSERT_TRUE (rack.prepare (2, rate).wasOk());
        EXPECT_EQ (rack.sendModuleCommand (uuid, command ("display"), nullptr, 0)["irMessage"].toString(), missingUserIrMessage (digest));

        IrLibraryEntry entry;
        ASSERT_TRUE (importIrIntoLibrary (located, entry, digest.toUpperCase(), library.folder.get()).wasOk());
        const auto reply = rack.sendModuleCommand (uuid, command ("reload-ir"), nullptr, 0);
        const auto after = rack.sendModuleCommand (uuid, command ("display"), nullptr, 0);
        if (latencyChanges)
        {
            EXPECT_EQ (reply["error"].toString(), "The synced IR length changed. Update RISE to rebuild the delay compensation.");
            EXPECT_TRUE (after.hasProperty ("irMessage")) << "the old engine stays";
            continue;
        }
        EXPECT_FALSE (reply.hasProperty ("error")) << reply["error"].toString();
        EXPECT_FALSE (after.hasProperty ("irMessage"));
        EXPECT_EQ ((int) after["forwardFrames"], 100);

        // The wet path plays now: the impulse's forward echo (0.5 at 99,
        // late by the 239-sample anticipation) is in the output.
        std::vector<std::vector<float>> signal (2, std::vector<float> (1024, 0.0f));
        signal[0][0] = signal[1][0] = 1.0f;
        for (int start = 0; start < 1024; start += 64)
        {
            float* channels[] = { signal[0].data() + start, signal[1].data() + start };
            ASSERT_TRUE (rack.process (channels, 2, 64, nullptr, 0));
        }
        EXPECT_GT (std::fabs (signal[0][239 + 99]) + std::fabs (signal[0][240 + 99]), 0.01f);
    }
}

} // namespace
