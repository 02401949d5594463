#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Core/C224/Reverb224Parameters.h"
#include "Core/C224/Reverb224Program.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::reverb224;
using orvik::testing::ModuleRunner;

namespace
{

using Signal = std::vector<std::vector<float>>;

Engine& engineOf (ModuleRunner& runner)
{
    return dynamic_cast<Reverb224Adapter&> (*runner.engine).engine;
}

juce::var display (ModuleRunner& runner, const char* op = "display")
{
    auto* message = new juce::DynamicObject();
    message->setProperty ("op", op);
    return runner.engine->handleCommand (juce::var (message), runner.values.data(), runner.values.size());
}

Signal silence (int channels, int length)
{
    return Signal ((std::size_t) channels, std::vector<float> ((std::size_t) length, 0.0f));
}

Signal noise (int channels, int length, std::uint64_t seed)
{
    Signal s;
    for (int ch = 0; ch < channels; ++ch)
        s.push_back (orvik::testing::whiteNoise (length, 0.5, seed + (std::uint64_t) ch));
    return s;
}

Signal impulse (int channels, int length)
{
    auto s = silence (channels, length);
    for (auto& ch : s)
        ch[0] = 1.0f;
    return s;
}

Settings settingsOf (const ModuleRunner& runner)
{
    return convertReverb224Parameters (runner.values.data(), runner.values.size(), false);
}

// A second program change while the first one still fades: the network
// that played before the first change starts again from silence, and the
// one that was fading in rings on, with no input, at full level. With
// silence coming in after the second change, the output is then exactly
// that second network ringing out, for the 50 ms of the new fade.
TEST (Reverb224Engine, SecondProgramChangeDuringTheFadeFlipsBack)
{
    const double rate = 48000.0;
    ModuleRunner runner ("c-224");
    runner.set ("program", 0).set ("mix", 100.0);
    ASSERT_TRUE (runner.prepare (2, rate).wasOk());
    auto& engine = engineOf (runner);

    auto first = noise (2, 24000, 3);
    ASSERT_TRUE (runner.run (first));
    const int playing = engine.getActiveNetwork();

    // To "Large Hall B", in the other network, for 20 ms of input.
    runner.set ("program", 2);
    const auto large = settingsOf (runner);
    auto during = noise (2, 960, 9);
    const auto duringInput = during;
    ASSERT_TRUE (runner.run (during));
    EXPECT_EQ (engine.getActiveNetwork(), 1 - playing);
    EXPECT_TRUE (engine.isFading());

    // What that network holds: a network of its own fed the same 20 ms.
    FeedbackDelayNetwork twin;
    twin.prepareDelayNetwork (rate);
    twin.updateDelayNetwork (programParameters (large, 140.0));
    for (int i = 0; i < 960; ++i)
    {
        double l, r;
        twin.processDelayNetwork (duringInput[0][(std::size_t) i], duringInput[1][(std::size_t) i], l, r);
    }

    // Back to the first network, with another program, on silence.
    runner.set ("program", 5);
    const int fade = (int) std::lround (0.05 * rate);
    auto after = silence (2, fade + 2000);
    ASSERT_TRUE (runner.run (after));
    EXPECT_EQ (engine.getActiveNetwork(), playing);
    EXPECT_FALSE (engine.isFading());

    float peak = 0.0f;
    int mismatches = 0;
    for (int i = 0; i < fade - 1; ++i)
    {
        double l, r;
        twin.processDelayNetwork (0.0, 0.0, l, r);
        mismatches += after[0][(std::size_t) i] != (float) l || after[1][(std::size_t) i] != (float) r;
        peak = std::max ({ peak, std::fabs ((float) l), std::fabs ((float) r) });
    }
    EXPECT_EQ (mismatches, 0);
    EXPECT_GT (peak, 0.01f);
    // Once the fade is over only the cleared network plays, on silence.
    for (int i = fade - 1; i < fade + 2000; ++i)
        ASSERT_EQ (after[0][(std::size_t) i], 0.0f) << i;
}

// After a program change the network that played rings out until the new
// one has faded in over 50 ms, and is not heard after that.
TEST (Reverb224Engine, OldProgramRingsOutOverTheFade)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        ModuleRunner runner ("c-224");
        runner.set ("mix", 100.0);
        ASSERT_TRUE (runner.prepare (1, rate).wasOk());
        auto music = noise (1, (int) (0.3 * rate), 5);
        ASSERT_TRUE (runner.run (music));
        runner.set ("program", 6);
        auto after = silence (1, (int) (0.1 * rate));
        ASSERT_TRUE (runner.run (after));
        int last = -1;
        for (int i = 0; i < (int) after[0].size(); ++i)
            if (after[0][(std::size_t) i] != 0.0f)
                last = i;
        // The fade's last step lands on 1 at its 50 ms-th sample, from which
        // on the old network no longer plays.
        EXPECT_EQ (last, (int) std::lround (0.05 * rate) - 2) << rate;
        EXPECT_GT (std::fabs (after[0][(std::size_t) last - 10]), 1e-3f) << rate;
    }
}

// The tail the engine reports covers the time an impulse's reverb takes to
// fall 60 dB below its peak, and the display's own reading of the tail.
TEST (Reverb224Engine, ReportedTailCoversTheMeasuredDecay)
{
    struct Case
    {
        int program;
        double decay, bass;
    };
    std::vector<Case> cases;
    for (int program = 0; program < programCount; ++program)
        cases.push_back ({ program, 2.2, 3.0 });
    cases.push_back ({ 2, 12.0, 5.0 });
    cases.push_back ({ 4, 0.6, 0.6 });
    const double rate = 48000.0;
    for (const auto& c : cases)
    {
        ModuleRunner runner ("c-224");
        runner.set ("program", c.program).set ("decay", c.decay).set ("bass", c.bass).set ("mix", 100.0);
        ASSERT_TRUE (runner.prepare (2, rate).wasOk());
        const double tail = runner.engine->getTailSeconds();
        const auto p = programParameters (settingsOf (runner), 140.0);
        EXPECT_NEAR (tail, tailEstimateSeconds (p), 1e-12);

        // Half a second more than the report, so that a tail longer than it
        // would show.
        const int length = (int) ((tail + 0.5) * rate);
        auto signal = impulse (2, length);
        ASSERT_TRUE (runner.run (signal));
        const int window = (int) (0.01 * rate);
        std::vector<float> envelope;
        for (int start = 0; start + window <= length; start += window)
        {
            float largest = 0.0f;
            for (int i = start; i < start + window; ++i)
                largest = std::max ({ largest, std::fabs (signal[0][(std::size_t) i]), std::fabs (signal[1][(std::size_t) i]) });
            envelope.push_back (largest);
        }
        const float peak = *std::max_element (envelope.begin(), envelope.end());
        int lastAbove = 0;
        for (int k = 0; k < (int) envelope.size(); ++k)
            if (envelope[(std::size_t) k] > peak * 0.001f)
                lastAbove = k;
        const double measured = (lastAbove + 1) * 0.01;
        EXPECT_LE (measured, tail) << "program " << c.program << ", decay " << c.decay;
        // The decay times set the measurement, not a fixed margin. The early
        // peak stands well above the diffuse tail, so 60 dB below it comes
        // at a third of a decay time or later (measured 0.36 to 1.4 of the
        // Decay time, the chorus's the latter).
        EXPECT_GE (measured, 0.3 * c.decay * reverb224Programs[(std::size_t) c.program].decayScale)
            << "program " << c.program << ", decay " << c.decay;

        const auto answer = display (runner);
        ASSERT_TRUE (answer.hasProperty ("measuredTailSeconds"));
        EXPECT_LE ((double) answer["measuredTailSeconds"], tail) << "program " << c.program;
    }
}

// The wet low and high cut: second-order Butterworth sections, measured on
// steady sines through a reverb that does not modulate (so that it is
// linear and time-invariant), against the same reverb with the cuts off.
TEST (Reverb224Engine, WetCutsShapeTheReverb)
{
    struct Case
    {
        double rate, lowCut, highCut, frequency;
    };
    const Case cases[] = {
        { 48000.0, 500.0, 20000.0, 100.0 },   { 48000.0, 500.0, 20000.0, 500.0 },  { 48000.0, 500.0, 20000.0, 4000.0 },
        { 48000.0, 20.0, 2000.0, 8000.0 },    { 48000.0, 20.0, 2000.0, 2000.0 },   { 48000.0, 20.0, 2000.0, 200.0 },
        { 48000.0, 2000.0, 1000.0, 1400.0 },
        // Above 0.45 of the rate the high cut is held there.
        { 44100.0, 20.0, 19999.0, 16000.0 },
    };
    const auto rms = [] (double rate, double lowCut, double highCut, double frequency) {
        ModuleRunner runner ("c-224");
        runner.set ("program", 6).set ("modulation", 0.0).set ("decay", 0.6).set ("bass", 0.6).set ("mix", 100.0);
        runner.set ("wet-low-cut", lowCut).set ("wet-high-cut", highCut);
        EXPECT_TRUE (runner.prepare (1, rate).wasOk());
        const int length = (int) (2.0 * rate);
        Signal signal { orvik::testing::sine (frequency, rate, length, 0.5) };
        EXPECT_TRUE (runner.run (signal));
        // The last half second: whole periods of every frequency used, and
        // the onset 150 dB down after 1.5 s of a 0.6 s decay.
        double sum = 0.0;
        const int from = length - (int) (0.5 * rate);
        for (int i = from; i < length; ++i)
            sum += (double) signal[0][(std::size_t) i] * signal[0][(std::size_t) i];
        return std::sqrt (sum / (length - from));
    };
    for (const auto& c : cases)
    {
        const auto omega = [&] (double cut) {
            return std::tan (M_PI * c.frequency / c.rate) / std::tan (M_PI * std::min (cut, 0.45 * c.rate) / c.rate);
        };
        double expected = 1.0;
        if (c.lowCut > 20.0)
            expected *= std::pow (omega (c.lowCut), 2.0) / std::sqrt (1.0 + std::pow (omega (c.lowCut), 4.0));
        if (c.highCut < 20000.0)
            expected *= 1.0 / std::sqrt (1.0 + std::pow (omega (c.highCut), 4.0));
        const double measured = rms (c.rate, c.lowCut, c.highCut, c.frequency) / rms (c.rate, 20.0, 20000.0, c.frequency);
        // Float line samples and coefficients: measured within 1.3e-5 dB; a
        // cut-off 1 % off moves the response at the cut-off by 0.09 dB.
        EXPECT_NEAR (20.0 * std::log10 (measured), 20.0 * std::log10 (expected), 1e-4)
            << c.lowCut << "/" << c.highCut << " Hz at " << c.frequency << " Hz";
    }
}

// At exactly 20 Hz and 20000 Hz the cuts are off: the wet signal is the
// delay network's own output.
TEST (Reverb224Engine, CutsAtTheirEndsAreOff)
{
    struct Case
    {
        float lowCut, highCut; // normalised
        bool networkAlone;
    };
    const Case cases[] = { { 0.0f, 1.0f, true }, { 1e-4f, 1.0f, false }, { 0.0f, 1.0f - 1e-4f, false } };
    for (const auto& c : cases)
    {
        ModuleRunner runner ("c-224");
        runner.set ("mix", 100.0);
        runner.values[13] = c.lowCut;
        runner.values[14] = c.highCut;
        ASSERT_TRUE (runner.prepare (2, 48000.0).wasOk());
        const int length = 24000;
        auto signal = impulse (2, length);
        ASSERT_TRUE (runner.run (signal));

        FeedbackDelayNetwork network;
        network.prepareDelayNetwork (48000.0);
        network.updateDelayNetwork (programParameters (settingsOf (runner), 140.0));
        int differing = 0;
        for (int i = 0; i < length; ++i)
        {
            double l, r;
            network.processDelayNetwork (i == 0 ? 1.0 : 0.0, i == 0 ? 1.0 : 0.0, l, r);
            // From sample 1 on the dry signal is 0, so the output is the wet.
            if (i > 0)
                differing += signal[0][(std::size_t) i] != (float) l || signal[1][(std::size_t) i] != (float) r;
        }
        EXPECT_EQ (differing == 0, c.networkAlone) << c.lowCut << " " << c.highCut << ": " << differing;
    }
}

// The pre-delay, by the first wet sample of an impulse: the program's offset
// (8 ms for "Small Hall A") plus the control or, synced, the division's
// length at the tempo, at most 300 ms.
TEST (Reverb224Engine, SyncedPreDelayFollowsTheTempo)
{
    struct Case
    {
        const char* name;
        int sync, target, division;
        double tempoAfterPrepare, expectedMs;
    };
    const Case cases[] = {
        { "control", 0, 0, 4, 120.0, 58.0 },
        { "synced 1/16", 1, 0, 4, 120.0, 133.0 },
        { "synced 1/4 held to 300 ms", 1, 0, 10, 120.0, 308.0 },
        { "synced decay leaves the control", 1, 1, 4, 120.0, 58.0 },
        { "synced 1/16 at a new tempo", 1, 0, 4, 60.0, 258.0 },
        { "synced 1/32 at the fallback tempo", 1, 0, 2, 5.0, 8.0 + 0.125 * 60000.0 / 140.0 },
    };
    const double rate = 48000.0;
    for (const auto& c : cases)
    {
        ModuleRunner runner ("c-224");
        runner.set ("mix", 100.0).set ("pre-delay", 50.0).set ("sync", c.sync).set ("sync-target", c.target);
        runner.set ("sync-division", c.division);
        runner.engine->setTempo (true, 120.0);
        ASSERT_TRUE (runner.prepare (1, rate).wasOk());
        runner.engine->setTempo (false, c.tempoAfterPrepare);
        auto signal = impulse (1, (int) (0.4 * rate));
        ASSERT_TRUE (runner.run (signal));
        int first = -1;
        for (int i = 0; i < (int) signal[0].size() && first < 0; ++i)
            if (signal[0][(std::size_t) i] != 0.0f)
                first = i;
        EXPECT_NEAR (first, c.expectedMs * 0.001 * rate, 1.0) << c.name;
    }
}

// A tempo change moves nothing while no time follows it, whichever target
// the switched-off sync names.
TEST (Reverb224Engine, TempoChangesWithoutSyncChangeNothing)
{
    for (const int target : { 0, 1 })
    {
        const auto render = [target] (bool changingTempo) {
            ModuleRunner runner ("c-224");
            // A 1/16 pre-delay or a 1/2 decay, both of which the tempo moves.
            runner.set ("sync", 0).set ("sync-target", target).set ("sync-division", target == 0 ? 4 : 13);
            runner.set ("pre-delay", 40.0);
            runner.engine->setTempo (true, 120.0);
            EXPECT_TRUE (runner.prepare (2, 48000.0).wasOk());
            auto signal = orvik::testing::musicLike (48000.0, 24000, 2, 2);
            std::vector<float*> pointers (2);
            for (int start = 0, k = 0; start < 24000; start += 64, ++k)
            {
                // 60 to 150 BPM: 250 to 100 ms, or 2 to 0.8 s.
                if (changingTempo)
                    runner.engine->setTempo (false, 60.0 + 30.0 * (k % 4));
                for (int ch = 0; ch < 2; ++ch)
                    pointers[(std::size_t) ch] = signal[(std::size_t) ch].data() + start;
                EXPECT_TRUE (runner.engine->process (pointers.data(), 2, 64, runner.values.data(), runner.values.size(), false));
            }
            return std::make_pair (signal, runner.engine->getTailSeconds());
        };
        const auto steady = render (false), moving = render (true);
        EXPECT_EQ (steady.first, moving.first) << target;
        EXPECT_EQ (steady.second, moving.second) << target;
    }
}

// The display: 128 peaks of the wet signal over the last 10 s, oldest
// first, the tail once 10 ms of silence have followed the input, and the
// decay in force.
TEST (Reverb224Engine, DisplayShowsTheTraceTailAndDecay)
{
    const double rate = 48000.0;
    ModuleRunner runner ("c-224");
    runner.set ("mix", 50.0);
    ASSERT_TRUE (runner.prepare (2, rate).wasOk());
    EXPECT_TRUE (display (runner, "spectrum").isVoid());

    auto fresh = display (runner);
    ASSERT_EQ (fresh["trace"].size(), 128);
    for (const auto& v : *fresh["trace"].getArray())
        EXPECT_EQ ((float) v, 0.0f);
    EXPECT_FALSE (fresh.hasProperty ("measuredTailSeconds"));
    EXPECT_FLOAT_EQ ((float) fresh["effectiveDecaySeconds"], 2.2f);

    // One second of noise, then silence: 128 values a second.
    auto burst = noise (2, (int) rate, 1);
    ASSERT_TRUE (runner.run (burst));
    auto shortPause = silence (2, (int) (0.005 * rate));
    ASSERT_TRUE (runner.run (shortPause));
    EXPECT_FALSE (display (runner).hasProperty ("measuredTailSeconds")) << "5 ms of silence are not yet a reading";
    auto pause = silence (2, (int) (0.015 * rate));
    ASSERT_TRUE (runner.run (pause));
    const auto early = display (runner);
    ASSERT_TRUE (early.hasProperty ("measuredTailSeconds"));
    EXPECT_NEAR ((double) early["measuredTailSeconds"], 0.02, 1.0 / rate) << "the reverb is audible all along";

    auto rest = silence (2, (int) (1.98 * rate));
    ASSERT_TRUE (runner.run (rest));
    const auto answer = display (runner);
    std::vector<float> trace;
    for (const auto& v : *answer["trace"].getArray())
        trace.push_back ((float) v);
    ASSERT_EQ (trace.size(), 128u);
    // 3 s make 384 of the 1280 ring entries, ten to a value: the oldest
    // 89.6 values were never written.
    const int firstWritten = 128 - 384 / 10 - 1;
    for (int j = 0; j < firstWritten; ++j)
        EXPECT_EQ (trace[(std::size_t) j], 0.0f) << j;
    for (int j = firstWritten + 1; j < firstWritten + 13; ++j)
        EXPECT_GT (trace[(std::size_t) j], 0.05f) << j;
    // The tail decays, oldest first (2.2 s to fall 60 dB: about 2 dB a
    // value, more than the peaks of neighbouring values scatter).
    EXPECT_LT (trace[(std::size_t) firstWritten + 26], trace[(std::size_t) firstWritten + 16]);
    EXPECT_LT (trace[(std::size_t) firstWritten + 36], trace[(std::size_t) firstWritten + 26]);
    EXPECT_LT (trace[127], 0.05f * trace[(std::size_t) firstWritten + 6]);
    const double tail = answer["measuredTailSeconds"];
    EXPECT_GT (tail, 1.0);
    EXPECT_LE (tail, 2.0 + 1.0 / rate);

    // The synced decay in force.
    runner.set ("sync", 1).set ("sync-target", 1).set ("sync-division", 15);
    runner.engine->setTempo (false, 120.0);
    auto block = silence (2, 64);
    ASSERT_TRUE (runner.run (block));
    EXPECT_FLOAT_EQ ((float) display (runner)["effectiveDecaySeconds"], 2.0f);
}

// The mix glides over 30 ms and the bypass over 10 ms: how far a block's
// output has moved from the old state to the new one, sample by sample,
// against the same reverb in the new state all along.
TEST (Reverb224Engine, MixAndBypassGlideLinearly)
{
    struct Case
    {
        bool bypass;
        double rate, seconds;
    };
    const Case cases[] = { { false, 48000.0, 0.03 }, { false, 96000.0, 0.03 }, { true, 48000.0, 0.01 }, { true, 44100.0, 0.01 } };
    for (const auto& c : cases)
    {
        const int length = (int) (0.3 * c.rate), change = (int) (0.2 * c.rate) / 64 * 64;
        const auto render = [&] (double mixBefore, bool bypassAfter) {
            ModuleRunner runner ("c-224");
            runner.set ("mix", mixBefore);
            EXPECT_TRUE (runner.prepare (1, c.rate).wasOk());
            auto signal = noise (1, length, 8);
            std::vector<float> head (signal[0].begin(), signal[0].begin() + change), tail (signal[0].begin() + change, signal[0].end());
            Signal first { head }, second { tail };
            EXPECT_TRUE (runner.run (first));
            runner.set ("mix", 100.0);
            runner.bypass = bypassAfter;
            EXPECT_TRUE (runner.run (second));
            return second[0];
        };
        const auto input = noise (1, length, 8)[0];
        const auto steady = render (100.0, false);
        const auto moving = c.bypass ? render (100.0, true) : render (0.0, false);
        const int expectedLength = (int) std::lround (c.seconds * c.rate);
        // The first sample from which on the output is the new state's.
        int landed = 0;
        for (int k = 0; k < length - change; ++k)
        {
            const float dry = input[(std::size_t) (change + k)], wet = steady[(std::size_t) k];
            if (moving[(std::size_t) k] != (c.bypass ? dry : wet))
                landed = k + 1;
        }
        double largestError = 0.0;
        for (int k = 0; k < landed; ++k)
        {
            const float dry = input[(std::size_t) (change + k)], wet = steady[(std::size_t) k];
            const float target = c.bypass ? dry : wet;
            // Where old and new differ clearly, the share moved so far.
            const float from = c.bypass ? wet : dry;
            if (std::fabs (target - from) > 0.05f)
            {
                const double share = (moving[(std::size_t) k] - from) / (double) (target - from);
                largestError = std::max (largestError, std::fabs (share - (k + 1.0) / expectedLength));
            }
        }
        EXPECT_EQ (landed + 1, expectedLength) << (c.bypass ? "bypass" : "mix") << " at " << c.rate;
        // Float outputs divided by differences above 0.05: 1e-5 at most.
        EXPECT_LT (largestError, 1e-4) << (c.bypass ? "bypass" : "mix") << " at " << c.rate;
    }
}

// What the adapter's slots answer for this type, and what it refuses.
TEST (Reverb224Engine, SlotsAndRefusals)
{
    ModuleRunner runner ("c-224");
    EXPECT_FALSE (runner.engine->hasKeyDetector());
    EXPECT_TRUE (runner.engine->query (false).isVoid());
    std::vector<float> block (64, 0.5f);
    float* one[] = { block.data() };
    EXPECT_FALSE (runner.engine->process (one, 1, 64, runner.values.data(), runner.values.size(), false))
        << "unprepared";

    struct Refused
    {
        int channels;
        double rate;
    };
    for (const auto& r : { Refused { 3, 48000.0 }, Refused { 0, 48000.0 }, Refused { 2, 32000.0 }, Refused { 2, 192001.0 },
                           Refused { 2, std::numeric_limits<double>::quiet_NaN() } })
        EXPECT_EQ (runner.prepare (r.channels, r.rate).getErrorMessage(), "Invalid C-Halden configuration")
            << r.channels << " ch at " << r.rate;
    for (const double rate : { 44100.0, 192000.0 })
        EXPECT_TRUE (runner.prepare (2, rate).wasOk()) << rate;

    EXPECT_EQ (runner.engine->getLatencySamples(), 0);
    std::vector<float> left (64, 0.25f), right (64, -0.5f);
    float* two[] = { left.data(), right.data() };
    float* missing[] = { left.data(), nullptr };
    EXPECT_FALSE (runner.engine->process (one, 1, 64, runner.values.data(), runner.values.size(), false)) << "mono block";
    EXPECT_FALSE (runner.engine->process (missing, 2, 64, runner.values.data(), runner.values.size(), false));
    EXPECT_FALSE (runner.engine->process (nullptr, 2, 64, runner.values.data(), runner.values.size(), false));
    EXPECT_FALSE (runner.engine->process (two, 2, -1, runner.values.data(), runner.values.size(), false));
    EXPECT_TRUE (runner.engine->process (two, 2, 0, runner.values.data(), runner.values.size(), false));
    ASSERT_TRUE (runner.engine->process (two, 2, 64, runner.values.data(), runner.values.size(), false));
    const auto meters = runner.engine->getMeters();
    EXPECT_EQ (meters[MeterSnapshot::inputPeak], 0.5f);
    EXPECT_GT (meters[MeterSnapshot::outputPeak], 0.0f);
    for (int i = 2; i < MeterSnapshot::count; ++i)
        EXPECT_EQ (meters[i], 0.0f) << i;
}

} // namespace
