/*
 * Runs racks end to end: XML text is built, read into a Rack and prepared, then audio is rendered
 * in place and held against values the tests work out on their own. Preparation must succeed
 * before anything is rendered, since it fixes the latency the expected output is shifted by.
 * Internal fields such as the latency and the ducking depth are read directly where the audio
 * alone would not show them. Tests that use recorder modules share one call log, so each clears it
 * before the calls it counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <limits>

#include "engine/rack/Rack.h"
#include "tests/engine/rack/RackTestSupport.h"
#include "tests/support/FakeModules.h"
#include "tests/support/RealtimeCheck.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::testing;

namespace
{

TEST (RackPrepare, RatesAndChannelsOutsideTheRangeAreRefused)
{
    // The rack is prepared successfully first, so that the loop can show a refused call leaving
    // that earlier preparation in force.
    Rack rack;
    load (rack, rackDocument (gainModule (uuidFor (0), 0.0f, 0)));
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());
    // The literal is split after \x93 because a hex escape takes in every hex digit that follows,
    // and the 1, 9 and 2 of "192" would be read as part of it. CharPointer_UTF8 makes the three
    // bytes decode as one dash.
    const auto expected = juce::String (juce::CharPointer_UTF8 ("Supported preparation: mono/stereo 44.1\xe2\x80\x93" "192kHz"));
    struct Case
    {
        int channels;
        double rate;
    };
    // One pair just outside each rate limit, one channel count on each side of mono/stereo, and
    // NaN, which compares false with everything and so slips past a check written as "below the
    // minimum or above the maximum".
    const Case cases[] = { { 2, 43999.0 }, { 2, 192001.0 }, { 2, std::numeric_limits<double>::quiet_NaN() }, { 0, 48000.0 }, { 3, 48000.0 } };
    for (const auto& c : cases)
    {
        EXPECT_EQ (rack.prepare (c.channels, c.rate).getErrorMessage(), expected) << c.channels << " " << c.rate;
        EXPECT_EQ (rack.entryWord.load(), 0u) << "a refused preparation does not hold the rack";
        EXPECT_TRUE (rack.isPrepared);
    }
    // The range includes both its ends, and a rack that has just refused five settings can still
    // be prepared again.
    EXPECT_TRUE (rack.prepare (1, 44100.0).wasOk());
    EXPECT_TRUE (rack.prepare (2, 192000.0).wasOk());
}

TEST (RackPrepare, LatencyGuard)
{
    // 64 recorders may report 262144 samples between them, not one more.
    juce::String modules;
    // 64 * 4096 = 262144: no module is near the limit alone, so it is the sum along the chain that
    // is tested.
    for (int i = 0; i < 64; ++i)
        modules << recorderModule (uuidFor (i), 4096);
    Rack rack;
    load (rack, rackDocument (modules));
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());
    EXPECT_EQ (rack.latencySamples, 262144);

    Rack over;
    // 262144 + 1 = 262145. The first module sits exactly on the limit, and the second tips the sum
    // over it.
    load (over, rackDocument (recorderModule (uuidFor (0), 262144) + recorderModule (uuidFor (1), 1)));
    EXPECT_EQ (over.prepare (2, 48000.0).getErrorMessage(), "Aggregate engine latency exceeds development guard");
    // Unlike a refused rate or channel count, which leaves the entry word at 0, this failure comes
    // with the rack already held, and audio stays out.
    EXPECT_FALSE (over.tryEnterAudio()) << "a failed preparation leaves the rack held";
    Rack single;
    // One module beyond the limit by itself gives the same error as a sum beyond it.
    load (single, rackDocument (recorderModule (uuidFor (0), 262145)));
    EXPECT_EQ (single.prepare (2, 48000.0).getErrorMessage(), "Aggregate engine latency exceeds development guard");
}

TEST (RackPrepare, EnginesAreCalledTempoLowLatencyPrepareInOrder)
{
    recorderLog().clear();
    Rack rack;
    // Tempo and low latency are set before preparation, so the values logged below can only have
    // come from the rack's own fields.
    rack.tempoBpm = 97.0;
    rack.lowLatency = true;
    load (rack, rackDocument (recorderModule (uuidFor (0), 3) + recorderModule (uuidFor (1), 5)));
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());
    auto& log = recorderLog();
    // Two modules with three calls each. This has to be an ASSERT, because the loop below indexes
    // six entries.
    ASSERT_EQ (log.count.load(), 6);
    for (int m = 0; m < 2; ++m)
    {
        // Entries come grouped by module, not by kind of call: 0 to 2 belong to the first engine
        // and 3 to 5 to the second.
        const auto& t = log.entries[(std::size_t) (3 * m)];
        EXPECT_EQ (t.call, RecorderLog::tempo);
        EXPECT_TRUE (t.flag);
        EXPECT_EQ (t.number, 97.0);
        EXPECT_EQ (log.entries[(std::size_t) (3 * m + 1)].call, RecorderLog::lowLatency);
        EXPECT_TRUE (log.entries[(std::size_t) (3 * m + 1)].flag);
        EXPECT_EQ (log.entries[(std::size_t) (3 * m + 2)].call, RecorderLog::prepare);
        // The recorder packs both arguments into one number, block * 10 + channels, which gives
        // 642 here.
        EXPECT_EQ (log.entries[(std::size_t) (3 * m + 2)].number, 64 * 10 + 2) << "maximum block 64, two channels";
        // The same engine instance must receive the tempo and the preparation; otherwise the tempo
        // would have gone to an object that is not the one prepared.
        EXPECT_EQ (log.entries[(std::size_t) (3 * m)].instance, log.entries[(std::size_t) (3 * m + 2)].instance);
    }
    // Modules in series add their latencies: 3 + 5.
    EXPECT_EQ (rack.latencySamples, 8);
}

TEST (RackPrepare, TypesWithoutEnginesAreRefusedAndUnavailableOnesPassThrough)
{
    Rack rack;
    // The first module's type is unknown and the second is an ordinary gain, so preparation has to
    // get past the gap and still succeed.
    load (rack, rackDocument ("<Module uuid='" + uuidFor (0) + "' typeId='x-future'/>" + gainModule (uuidFor (1), 6.0f, 0)));
    ASSERT_TRUE (rack.prepare (1, 48000.0).wasOk());
    // The unavailable module keeps its place in the list as a null entry, so code walking
    // preparedModules must expect nulls.
    EXPECT_EQ (rack.preparedModules[0], nullptr);
    EXPECT_EQ (rack.latencySamples, 0);

    // A type with a parameter list but no engine cannot be prepared.
    Rack withoutEngine;
    load (withoutEngine, rackDocument ("<Module uuid='" + uuidFor (0) + "' typeId='test-no-engine'/>"));
    EXPECT_EQ (withoutEngine.prepare (2, 48000.0).getErrorMessage(), "Registry has no matching engine factory");
}

TEST (RackRender, ChunksOf64AndTheTempoForce)
{
    recorderLog().clear();
    Rack rack;
    load (rack, rackDocument (recorderModule (uuidFor (0), 0)));
    ASSERT_TRUE (rack.prepare (1, 48000.0).wasOk());
    // Preparation itself logs tempo calls, so the log is emptied again to leave only what
    // rendering adds.
    recorderLog().clear();
    std::vector<std::vector<float>> signal { std::vector<float> (150, 0.25f) };
    ASSERT_TRUE (render (rack, signal, 150));
    // The second pass shows that the force flag drops again after the first block.
    ASSERT_TRUE (render (rack, signal, 150));
    auto& log = recorderLog();
    std::vector<double> processed;
    std::vector<bool> forces;
    for (int i = 0; i < log.count.load(); ++i)
    {
        const auto& e = log.entries[(std::size_t) i];
        if (e.call == RecorderLog::process)
            processed.push_back (e.number);
        if (e.call == RecorderLog::tempo)
            forces.push_back (e.flag);
    }
    // 150 = 64 + 64 + 22: chunking starts afresh with each block, and the short remainder is
    // processed at once rather than carried into the next one.
    EXPECT_EQ (processed, (std::vector<double> { 64, 64, 22, 64, 64, 22 }));
    // Two tempo entries against six process entries: the tempo goes out once per 150-sample block,
    // not once per chunk.
    EXPECT_EQ (forces, (std::vector<bool> { true, false })) << "force only on the first block after preparation";
    EXPECT_EQ (rack.dryRingPos, 0) << "latency 0: a ring of one sample";
}

TEST (RackRender, RackBypassIsTheInputDelayedByTheLatencyAfterALinearFade)
{
    constexpr int latency = 37;
    Rack rack;
    load (rack, rackDocument (gainModule (uuidFor (0), 6.0f, latency)));
    ASSERT_TRUE (rack.prepare (1, 44100.0).wasOk());
    ASSERT_EQ (rack.latencySamples, latency);

    const auto input = whiteNoise (20000, 0.5, 3);
    std::vector<std::vector<float>> signal { input };
    // About 1.995, the linear factor for +6 dB. Being far from 1, it makes processed and bypassed
    // samples easy to tell apart.
    const float gain = std::pow (10.0f, 6.0f / 20.0f);
    // First 2000 samples processed, then bypass on.
    std::vector<std::vector<float>> head { std::vector<float> (input.begin(), input.begin() + 2000) };
    ASSERT_TRUE (render (rack, head, 512));
    // Switched between two render calls on the same rack, so the delay line already holds the end
    // of the head when the fade begins.
    rack.rackBypass = true;
    std::vector<std::vector<float>> tail { std::vector<float> (input.begin() + 2000, input.end()) };
    ASSERT_TRUE (render (rack, tail, 512));

    // During the fade, out = dry g + processed (1 - g) with g rising by 1/529.
    const int fade = (int) std::floor (0.012 * 44100.0);
    // 0.012 * 44100 = 529.2, rounded down to whole samples.
    ASSERT_EQ (fade, 529);
    for (int i = 0; i < (int) tail[0].size(); ++i)
    {
        // The position counts from the start of the head, as the delay runs on across the switch:
        // the first tail sample has t = 2000 and its dry value is input[1963].
        const int t = 2000 + i;
        const float dry = t >= latency ? input[(std::size_t) (t - latency)] : 0.0f;
        // The first sample after the switch already has g = 1/529, and i = 528 is the first with g
        // = 1.
        const float g = i + 1 >= fade ? 1.0f : (float) (i + 1) / (float) fade;
        const float expected = dry * g + dry * gain * (1.0f - g);
        ASSERT_NEAR (tail[0][(std::size_t) i], expected, 2e-5f) << "sample " << i;
        // Exact equality is asked for only once the fade is over; until then two products are
        // summed and may round differently, hence the tolerance above.
        if (i >= fade)
        {
            ASSERT_EQ (tail[0][(std::size_t) i], dry) << "settled bypass is the dry input, bit for bit";
        }
    }
}

TEST (RackRender, NonFiniteSamplesBecomeZero)
{
    Rack rack;
    load (rack, rackDocument (gainModule (uuidFor (0), 0.0f, 0)));
    ASSERT_TRUE (rack.prepare (1, 48000.0).wasOk());
    std::vector<std::vector<float>> signal { std::vector<float> (64, 0.5f) };
    signal[0][10] = std::numeric_limits<float>::quiet_NaN();
    signal[0][11] = std::numeric_limits<float>::infinity();
    ASSERT_TRUE (render (rack, signal, 64));
    EXPECT_EQ (signal[0][10], 0.0f);
    EXPECT_EQ (signal[0][11], 0.0f);
    // The neighbour is unchanged, so only the bad samples are replaced and not the whole block.
    EXPECT_EQ (signal[0][12], 0.5f);

    // A module that lets NaN through still gives 0 at the rack output.
    Rack faulty;
    load (faulty, rackDocument ("<Module uuid='" + uuidFor (1) + "' typeId='test-fault-nonfinite'><Parameters>"
                                "<Parameter id='gain' value='1'/><Parameter id='latency' value='0'/></Parameters></Module>"));
    ASSERT_TRUE (faulty.prepare (1, 48000.0).wasOk());
    // 1e38 is finite and below the float maximum of about 3.4e38, so nothing is zeroed at the
    // input. About 15.8 times that overflows, which leaves the output stage as the only place
    // where zeros can arise.
    std::vector<std::vector<float>> loud { std::vector<float> (64, 1e38f) };
    ASSERT_TRUE (render (faulty, loud, 64)); // +24 dB on 1e38 overflows to infinity inside the module
    for (const auto x : loud[0])
        ASSERT_EQ (x, 0.0f);
}

TEST (RackRender, DuckingSettlesAtTheDepthRule)
{
    struct Case
    {
        float keyDb, reductionDb;
    };
    // Reduction grows over the 6 dB above the threshold and then stays at the depth. A key of -18
    // dB is 12 dB over -30, so the ratio 2 is limited to 1 and gives 12 dB; -27 dB is 3 dB over,
    // ratio 0.5, and gives 6 dB.
    for (const auto c : { Case { -18.0f, 12.0f }, Case { -27.0f, 6.0f } })
    {
        Rack rack;
        load (rack, rackDocument ({}, "<Graph><Bus id='main'><Ducking source='external' port='main-input' depthDb='12' "
                                      "thresholdDb='-30' attackMs='1' releaseMs='50'/></Bus></Graph>"));
        ASSERT_TRUE (rack.prepare (1, 48000.0).wasOk());
        // One second is 1000 attack times, so the envelope has fully settled on the constant key
        // before the last sample is measured.
        const int length = 48000;
        std::vector<std::vector<float>> signal { std::vector<float> ((std::size_t) length, 0.5f) };
        std::vector<std::vector<float>> key { std::vector<float> ((std::size_t) length, std::pow (10.0f, c.keyDb / 20.0f)) };
        ASSERT_TRUE (render (rack, signal, 480, &key));
        EXPECT_NEAR (rack.duckingDb[0].load(), c.reductionDb, 0.01f) << c.keyDb;
        // With no modules in the rack, the last sample over 0.5 is the ducking gain alone. The
        // meter reports reduction as a positive number, hence the sign.
        EXPECT_NEAR (20.0f * std::log10 (signal[0].back() / 0.5f), -c.reductionDb, 0.01f) << c.keyDb;
    }
}

// The external key that ducks a bus reaches the detector together with the
// program it ducks: behind a module of latency L the key waits L samples, so
// the gain follows the key sample by sample as if neither were delayed. The
// rack's output is held to a plain form of the detector fed the key (the
// larger of its two channels, one channel standing for both) and applied to
// the program, both delayed by L.
TEST (RackRender, ExternalDuckingFollowsTheKeyAlignedWithTheProgram)
{
    struct Case
    {
        int channels;
        int latency;
        int keyChannels;
    };
    // Latency 0 is the baseline. The others are not multiples of the 64-sample chunk, and 613 is
    // longer than two 256-sample blocks, so the delayed key has to survive across calls. The last
    // case ducks a stereo program from a mono key.
    const Case cases[] = { { 1, 0, 1 }, { 1, 100, 1 }, { 2, 37, 2 }, { 2, 613, 1 } };
    constexpr double rate = 48000.0;
    constexpr double depthDb = 12.0, thresholdDb = -30.0, attackMs = 1.0, releaseMs = 20.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << c.channels << " channels, latency " << c.latency << ", key channels " << c.keyChannels);
        Rack rack;
        load (rack, rackDocument (gainModule (uuidFor (0), 0.0f, c.latency),
                                  "<Graph><Bus id='main'><Ducking source='external' port='main-input' depthDb='12' "
                                  "thresholdDb='-30' attackMs='1' releaseMs='20'/></Bus></Graph>"));
        ASSERT_TRUE (rack.prepare (c.channels, rate).wasOk());
        ASSERT_EQ (rack.latencySamples, c.latency);

        // Program: noise. Key: bursts of noise at different levels with gaps,
        // the right channel louder in the second half.
        const int length = 9600;
        std::vector<std::vector<float>> program;
        for (int ch = 0; ch < c.channels; ++ch)
            program.push_back (whiteNoise (length, 0.5, 3 + (std::uint64_t) ch));
        std::vector<std::vector<float>> key;
        for (int ch = 0; ch < c.keyChannels; ++ch)
        {
            // Seeds from 9 up keep the key unrelated to the program, which uses seeds from 3.
            auto k = whiteNoise (length, 1.0, 9 + (std::uint64_t) ch);
            for (int i = 0; i < length; ++i)
            {
                const int burst = i / 600;
                // 600-sample segments: even ones are silent, odd ones alternate between 0.3 and
                // 0.05, so attack and release both get exercised. At i = 5500 the burst is 9, 9 %
                // 4 = 1, so the left level is 0.3 and the right 0.6.
                const double level = burst % 2 == 0 ? 0.0 : (burst % 4 == 1 ? 0.3 : 0.05) * (ch == 1 && i > length / 2 ? 2.0 : 1.0);
                k[(std::size_t) i] *= (float) level;
            }
            key.push_back (k);
        }
        // Rendering overwrites its buffer, and the untouched program is needed for the expected
        // values.
        auto output = program;
        ASSERT_TRUE (render (rack, output, 256, &key));

        // One-pole coefficients per sample: 1 ms is 48 samples, giving about 0.0206, and a release
        // of 20 ms is 960 samples, giving about 0.00104.
        const double attack = 1.0 - std::exp (-1.0 / (attackMs * 0.001 * rate));
        const double release = 1.0 - std::exp (-1.0 / (releaseMs * 0.001 * rate));
        double envelope = 0.0;
        float largest = 0.0f;
        int worst = -1;
        for (int i = 0; i < length; ++i)
        {
            // Program and key are read at the same delayed index. It is negative for the first
            // c.latency samples, where the key counts as silence and the output must be 0.
            const int source = i - c.latency;
            double x = 0.0;
            if (source >= 0)
                for (const auto& k : key)
                    x = std::max (x, (double) std::fabs (k[(std::size_t) source]));
            // The coefficient is chosen by comparing with the envelope before this update, so the
            // choice and the step use the same old value.
            envelope += (x - envelope) * (x > envelope ? attack : release);
            // The 1e-12 keeps log10 finite for an empty envelope: about -240 dB, limited to no
            // reduction. An envelope of 0.05 is -26.02 dB, 3.98 dB over the threshold, so 3.98 / 6
            // * 12 gives about 7.96 dB.
            const double r = std::min (std::max ((20.0 * std::log10 (envelope + 1e-12) - thresholdDb) / 6.0, 0.0), 1.0) * depthDb;
            const float gain = r > 0.0 ? (float) std::pow (10.0, -r / 20.0) : 1.0f;
            for (int ch = 0; ch < c.channels; ++ch)
            {
                const float expected = source >= 0 ? program[(std::size_t) ch][(std::size_t) source] * gain : 0.0f;
                const float difference = std::fabs (output[(std::size_t) ch][(std::size_t) i] - expected);
                // Only the worst miss is kept, so a misaligned detector gives one failure per case
                // with its position instead of thousands.
                if (difference > largest)
                    largest = difference, worst = i;
            }
        }
        // The renderer does this arithmetic in this order, and measures 0;
        // 1e-6 (two float steps of the loudest samples) would let it round
        // differently. A detector one sample off misses by 1e-3 and more.
        EXPECT_LE (largest, 1e-6f) << "worst at sample " << worst;
    }
}

// Random legal graphs of delay modules: an impulse reaches the output as
// one impulse at the reported latency, however the paths run.
TEST (RackRender, RandomGraphsAlignEveryPath)
{
    // Refused graphs are skipped, so the rendered ones are counted to keep the test from passing
    // on nothing.
    int rendered = 0;
    for (std::uint64_t seed = 1; seed <= 120; ++seed)
    {
        Rng rng (seed);
        const int busCount = rng.integer (1, 5);
        juce::String buses, sends, modules;
        for (int b = 0; b < busCount; ++b)
            buses << "<Bus id='" << (b == 0 ? juce::String ("main") : "b" + juce::String (b)) << "'/>";
        const int moduleCount = rng.integer (0, 8);
        std::vector<int> moduleBus;
        for (int m = 0; m < moduleCount; ++m)
        {
            const int b = rng.integer (0, busCount - 1);
            // Remembered because a send taken from a module starts at that module's bus, which the
            // loop rule below has to compare with.
            moduleBus.push_back (b);
            modules << gainModule (uuidFor (m), 0.0f, rng.integer (0, 300),
                                   b == 0 ? juce::String() : "bus='b" + juce::String (b) + "'");
        }
        const int sendCount = rng.integer (0, 6);
        const char* ports[] = { "bus-input", "pre-level", "post-level" };
        for (int s = 0; s < sendCount; ++s)
        {
            // Sends only run from lower to higher buses, so there is no loop.
            const int from = rng.integer (0, busCount - 1);
            // The upper bound is inclusive, and drawing busCount itself means the rack output
            // instead of a bus.
            const int to = rng.integer (0, busCount);
            const auto dest = to >= busCount ? juce::String ("output") : to == 0 ? juce::String ("main") : "b" + juce::String (to);
            // This also drops sends from a bus to itself. Skipped sends leave gaps in the route
            // numbers, but the ids stay unique.
            if (to < busCount && to <= from)
                continue;
            const auto source = from == 0 ? juce::String ("main") : "b" + juce::String (from);
            // The module count is checked because with no modules there would be no index to draw.
            if (rng.uniform() < 0.3 && moduleCount > 0)
            {
                const int m = rng.integer (0, moduleCount - 1);
                // The check above used the randomly drawn bus; here the module's own bus must be
                // lower than the destination too.
                if (to < busCount && to <= moduleBus[(std::size_t) m])
                    continue;
                sends << "<Route id='s" << s << "' source='module' sourceId='" << uuidFor (m) << "' port='"
                      << (rng.uniform() < 0.5 ? "pre-module" : "post-module") << "' destination='" << dest << "'/>";
            }
            else
                sends << "<Route id='s" << s << "' source='bus' sourceId='" << source << "' port='"
                      << ports[rng.integer (0, 2)] << "' destination='" << dest << "'/>";
        }
        if (rng.uniform() < 0.5)
            sends << "<Route id='in' source='input' port='main-input' destination='b" << juce::jmax (1, busCount - 1) << "'/>";

        Rack rack;
        auto xml = juce::parseXML (rackDocument (modules, "<Graph>" + buses + sends + "</Graph>"));
        // readState is called directly, so that a graph it refuses skips the seed rather than
        // failing the test.
        if (rack.readState (*xml).failed())
            continue;
        ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk()) << seed;
        const int latency = rack.latencySamples;
        // 2000 samples beyond the latency leave room for a copy that arrives late to show up.
        std::vector<std::vector<float>> signal (2, std::vector<float> ((std::size_t) latency + 2000, 0.0f));
        signal[0][0] = signal[1][0] = 1.0f;
        ASSERT_TRUE (render (rack, signal, 256));
        for (int ch = 0; ch < 2; ++ch)
        {
            // Every path is unity gain, so the copies add up at the latency.
            EXPECT_GE (signal[(std::size_t) ch][(std::size_t) latency], 0.999f) << "seed " << seed;
            // A path short of its compensation would put a second impulse before or after the
            // latency, so everything except that one sample must be silent.
            for (int i = 0; i < (int) signal[0].size(); ++i)
            {
                if (i == latency)
                    continue;
                ASSERT_NEAR (signal[(std::size_t) ch][(std::size_t) i], 0.0f, 1e-6f)
                    << "seed " << seed << " channel " << ch << " sample " << i << " latency " << latency;
            }
        }
        ++rendered;
    }
    EXPECT_GT (rendered, 60) << "too few random graphs were valid";
}

TEST (RackRender, RealTimeSafeWithManyModulesSendsAndDucking)
{
    // Declared outside both lambdas: the first one fills them and the second only uses them, so
    // allocation stays out of the checked part.
    std::unique_ptr<Rack> rack;
    std::vector<std::vector<float>> signal, key;
    const auto verdict = runRealtimeChecked (
        [&] {
            juce::String modules, buses, sends;
            for (int b = 0; b < 16; ++b)
                buses << "<Bus id='" << (b == 0 ? juce::String ("main") : "b" + juce::String (b)) << "'>"
                      << (b % 4 == 1 ? "<Ducking source='external' port='main-input' depthDb='6' thresholdDb='-30' attackMs='5' releaseMs='100'/>" : "") << "</Bus>";
            // Four modules on each of the 16 buses, with latencies from 0 to 6, so paths differ in
            // length and need compensating.
            for (int m = 0; m < 64; ++m)
                modules << gainModule (uuidFor (m), -1.0f, m % 7, m % 16 == 0 ? juce::String() : "bus='b" + juce::String (m % 16) + "'");
            // The sends form one chain from main through b1 to b15, so buses have to be rendered
            // in order, each one feeding the next.
            for (int s = 0; s < 15; ++s)
                sends << "<Route id='s" << s << "' source='bus' sourceId='" << (s == 0 ? juce::String ("main") : "b" + juce::String (s))
                      << "' port='post-level' destination='b" << (s + 1) << "'/>";
            rack = std::make_unique<Rack>();
            auto xml = juce::parseXML (rackDocument (modules, "<Graph>" + buses + sends + "</Graph>"));
            auto result = rack->readState (*xml);
            if (result.wasOk())
                result = rack->prepare (2, 48000.0);
            if (result.failed())
                failRealtimeSetup (result.getErrorMessage().toStdString());
            signal = musicLike (48000.0, 4096, 2, 1);
            key = musicLike (48000.0, 4096, 2, 2);
        },
        [&] {
            for (int start = 0; start < 4096; start += 512)
            {
                float* channels[2] = { signal[0].data() + start, signal[1].data() + start };
                const float* keys[2] = { key[0].data() + start, key[1].data() + start };
                // Bypass is on for the fifth of eight blocks only, so switching into it and back
                // out both happen under the check.
                rack->rackBypass = start == 2048;
                rack->process (channels, 2, 512, keys, 2);
            }
        });
    // Where the check cannot run, the test is skipped with the reason instead of counting as
    // passed.
    if (! verdict.available)
        GTEST_SKIP() << verdict.detail;
    EXPECT_TRUE (verdict.clean) << verdict.detail;
}

} // namespace
