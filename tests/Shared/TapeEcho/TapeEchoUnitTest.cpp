#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "Shared/TapeEcho/TapeEchoUnit.h"
#include "tests/Shared/TapeEcho/UnitProbe.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::tapeecho;
namespace signals = orvik::testing;

namespace
{

using Signal = std::vector<std::vector<float>>;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr float nanFloat = std::numeric_limits<float>::quiet_NaN();

// Settings whose echo is one clean repeat of the input: no feedback, wow,
// flutter or wear, the dry signal and the spring off.
Settings cleanEcho (int mode = 0)
{
    Settings s;
    s.headMode = mode;
    s.repeatRate = 0.0f;
    s.feedback = 0.0f;
    s.echoLevel = 1.0f;
    s.reverbLevel = 0.0f;
    s.tapeMovement = 0.0f;
    s.tapeWear = 0.0f;
    s.wetSolo = true;
    return s;
}

struct Rig
{
    Rig (double sampleRate, int channelCount, const Settings& s) : rate (sampleRate), channels (channelCount)
    {
        EXPECT_TRUE (unit.prepare (channels, true, rate));
        EXPECT_TRUE (unit.setSettings (s, true));
    }

    // In place, in blocks.
    void run (Signal& signal, int blockSize = 64)
    {
        const int length = (int) signal[0].size();
        for (int start = 0; start < length; start += blockSize)
        {
            float* pointers[2];
            for (int ch = 0; ch < channels; ++ch)
                pointers[ch] = signal[(std::size_t) ch].data() + start;
            ASSERT_TRUE (unit.process (pointers, channels, std::min (blockSize, length - start)));
        }
    }

    Signal impulse (int length, float amplitude = 0.5f) const
    {
        Signal s ((std::size_t) channels, std::vector<float> ((std::size_t) length, 0.0f));
        for (auto& ch : s)
            ch[0] = amplitude;
        return s;
    }

    Signal constant (int length, float value) const
    {
        return Signal ((std::size_t) channels, std::vector<float> ((std::size_t) length, value));
    }

    Signal tone (int length, double hz, double amplitude) const
    {
        return Signal ((std::size_t) channels, signals::sine (hz, rate, length, amplitude));
    }

    double rate;
    int channels;
    Unit unit;
};

double energy (const std::vector<float>& x, int from, int to)
{
    double sum = 0.0;
    for (int i = std::max (0, from); i < std::min ((int) x.size(), to); ++i)
        sum += (double) x[(std::size_t) i] * x[(std::size_t) i];
    return sum;
}

double rms (const std::vector<float>& x, int from, int to)
{
    return std::sqrt (energy (x, from, to) / (double) (to - from));
}

int peakIndex (const std::vector<float>& x, int from, int to)
{
    int best = from;
    for (int i = from; i < to; ++i)
        if (std::fabs (x[(std::size_t) i]) > std::fabs (x[(std::size_t) best]))
            best = i;
    return best;
}

TEST (TapeEchoUnit, BuffersRampsAndSpliceFollowTheRate)
{
    struct Case
    {
        double rate;
        std::size_t loop, predelay, line;
        int levelRamp, bypassRamp, splice;
    };
    // fs x 0.832 + 8, fs x 0.26 + 4 and fs x 0.06 + 4 samples, truncated;
    // 30 and 10 ms ramps; a 12 ms splice.
    const Case cases[] = {
        { 44100.0, 36699, 11470, 2650, 1323, 441, 529 },
        { 48000.0, 39944, 12484, 2884, 1440, 480, 576 },
        { 96000.0, 79880, 24964, 5764, 2880, 960, 1152 },
        { 192000.0, 159752, 49924, 11524, 5760, 1920, 2304 },
    };
    for (const auto& c : cases)
    {
        Rig rig (c.rate, 2, Settings {});
        EXPECT_EQ (rig.unit.getTapeLoopSize(), c.loop) << c.rate;
        EXPECT_EQ (rig.unit.getPredelayBufferSize(), c.predelay) << c.rate;
        EXPECT_EQ (rig.unit.getSpringLineSize(), c.line) << c.rate;
        EXPECT_EQ (rig.unit.getLevelRampLength(), c.levelRamp) << c.rate;
        EXPECT_EQ (rig.unit.getBypassRampLength(), c.bypassRamp) << c.rate;
        rig.unit.requestSplice();
        auto signal = rig.constant (64, 0.0f);
        rig.run (signal);
        EXPECT_EQ (rig.unit.getSpliceLength(), c.splice) << c.rate;
    }
}

// The record head writes a steady level from a steady input without
// feedback; a splice multiplies it by 1 - 0.95 sin^2 over 529 samples at
// 44.1 kHz, its ends at full level.
TEST (TapeEchoUnit, SpliceDipsTheRecordedSignalOnce)
{
    Rig rig (44100.0, 1, cleanEcho());
    auto lead = rig.constant (1000, 0.5f);
    rig.run (lead);
    const auto spliceStart = UnitProbe::tapeWrite (rig.unit);
    rig.unit.requestSplice();
    auto during = rig.constant (2048, 0.5f);
    rig.run (during);

    const auto& loop = UnitProbe::tapeLoop (rig.unit);
    const float steady = loop[spliceStart - 1];
    ASSERT_GT (steady, 0.3f);
    int dipped = 0, first = -1;
    float deepest = 1.0f;
    int deepestAt = -1;
    for (int i = 0; i < 2048; ++i)
    {
        const float ratio = loop[spliceStart + (std::size_t) i] / steady;
        if (ratio < 1.0f - 1e-6f)
        {
            ++dipped;
            first = first < 0 ? i : first;
        }
        if (ratio < deepest)
        {
            deepest = ratio;
            deepestAt = i;
        }
    }
    // 529 samples whose first and last stand at full level.
    EXPECT_EQ (first, 1);
    EXPECT_EQ (dipped, 527);
    EXPECT_EQ (deepestAt, 264);
    EXPECT_NEAR (deepest, 0.05f, 1e-6f); // float rounding of the level
}

// With the input muted the loop holds only its repeats: the dip comes back
// on every pass of head 1.
TEST (TapeEchoUnit, SpliceIsHeardOnEveryPass)
{
    auto s = cleanEcho();
    s.feedback = 0.5f;
    Rig rig (48000.0, 1, s);
    const int pass = 8496; // head 1 at nominal speed, 177 ms
    auto lead = rig.tone (48000, 1000.0, 0.3);
    rig.run (lead);
    s.inputSend = false;
    ASSERT_TRUE (rig.unit.setSettings (s, false));
    rig.unit.requestSplice();
    auto out = rig.tone (3 * pass + 2000, 1000.0, 0.3);
    rig.run (out);

    // 1 ms windows: a 1 kHz tone's RMS, free of its own ripple.
    const auto level = [&] (int at) { return rms (out[0], at, at + 48); };
    for (int n = 1; n <= 2; ++n)
    {
        const int start = n * pass;
        const double before = level (start - 240);
        double lowest = before;
        for (int at = start; at < start + 576; at += 8)
            lowest = std::min (lowest, level (at));
        EXPECT_LT (lowest, 0.25 * before) << "pass " << n;
        // Half a pass later the repeat is whole again (a pass weaker).
        EXPECT_GT (level (start + pass / 2), 0.5 * before) << "pass " << n;
    }
}

TEST (TapeEchoUnit, HeadOneDelayFollowsTheRepeatRate)
{
    struct Case
    {
        float repeatRate;
        double ms; // 177 ms at speed ratio 1, 1.6016 and 2.5652
    };
    const Case cases[] = { { 0.0f, 177.0 }, { 0.5f, 110.512 }, { 1.0f, 69.0 } };
    for (const auto& c : cases)
    {
        auto s = cleanEcho();
        s.repeatRate = c.repeatRate;
        Rig rig (48000.0, 1, s);
        auto signal = rig.impulse (10000);
        rig.run (signal);
        EXPECT_NEAR (rig.unit.getHeadDisplayMs (0), c.ms, 5e-4) << c.repeatRate;
        // The band filters move the impulse's peak by under a sample.
        EXPECT_NEAR (peakIndex (signal[0], 1, 10000), c.ms * 48.0, 1.0) << c.repeatRate;
    }
}

// Every head mode's heads, spring and head display at nominal speed.
TEST (TapeEchoUnit, EveryHeadModeReadsItsHeadsAndSpring)
{
    struct Mode
    {
        bool heads[3];
        bool spring;
    };
    const Mode modes[headModeCount] = {
        { { true, false, false }, false }, { { false, true, false }, false }, { { false, false, true }, false },
        { { false, true, true }, false },  { { true, false, false }, true },  { { false, true, false }, true },
        { { false, false, true }, true },  { { true, true, false }, true },   { { false, true, true }, true },
        { { true, false, true }, true },   { { true, true, true }, true },    { { false, false, false }, true },
    };
    const int headAt[3] = { 8496, 16176, 23472 }; // 177, 337, 489 ms at 48 kHz
    const double nominalMs[3] = { 177.0, 337.0, 489.0 };
    for (int m = 0; m < headModeCount; ++m)
    {
        auto echoOnly = cleanEcho (m);
        Rig echoRig (48000.0, 1, echoOnly);
        auto echoes = echoRig.impulse (24000);
        echoRig.run (echoes);
        for (int h = 0; h < 3; ++h)
        {
            const double e = energy (echoes[0], headAt[h] - 50, headAt[h] + 200);
            if (modes[m].heads[h])
                EXPECT_GT (e, 0.01) << "mode " << m << " head " << h + 1;
            else
                EXPECT_LT (e, 1e-9) << "mode " << m << " head " << h + 1;
            EXPECT_FLOAT_EQ (echoRig.unit.getHeadDisplayMs (h), modes[m].heads[h] ? (float) nominalMs[h] : 0.0f)
                << "mode " << m << " head " << h + 1;
        }

        auto springOnly = cleanEcho (m);
        springOnly.echoLevel = 0.0f;
        springOnly.reverbLevel = 1.0f;
        Rig springRig (48000.0, 1, springOnly);
        auto spring = springRig.impulse (4800);
        springRig.run (spring);
        const double e = energy (spring[0], 0, 4800);
        if (modes[m].spring)
            EXPECT_GT (e, 1e-4) << "mode " << m;
        else
            EXPECT_EQ (e, 0.0) << "mode " << m;
    }
}

TEST (TapeEchoUnit, TailFollowsTheLoopGainTheSpringAndTheMix)
{
    struct Case
    {
        const char* name;
        std::function<void (Settings&)> change;
        double tail;
    };
    // Repeats until 120 dB down at loop gain g = feedback x 1.55 x the
    // largest boost, times the longest active head's time plus 2 %, plus
    // 50 ms; 3 s for a running spring.
    const Case cases[] = {
        { "defaults: heads 2 and 3, g 0.5425, 24 repeats", [] (Settings&) {}, 12.02072 },
        { "head 1 and the spring", [] (Settings& s) { s.headMode = 4; }, 4.38296 },
        { "heads 1 and 2 with the spring", [] (Settings& s) { s.headMode = 7; }, 8.29976 },
        { "heads 1 and 3", [] (Settings& s) { s.headMode = 9; }, 12.02072 },
        { "no feedback: one repeat", [] (Settings& s) { s.headMode = 0; s.feedback = 0.0f; }, 0.23054 },
        { "spring longer than one repeat", [] (Settings& s) { s.headMode = 4; s.feedback = 0.0f; }, 3.0 },
        { "spring alone", [] (Settings& s) { s.headMode = 11; }, 3.0 },
        { "spring alone, silent", [] (Settings& s) { s.headMode = 11; s.reverbLevel = 0.0f; }, 0.0 },
        { "echo silent", [] (Settings& s) { s.echoLevel = 0.0f; }, 0.0 },
        { "treble boost lengthens it", [] (Settings& s) { s.feedback = 0.3f; s.trebleDb = 3.0f; }, 17.00852 },
        { "near unity", [] (Settings& s) { s.feedback = 0.64f; }, 858.94916 },
        { "unity from the feedback", [] (Settings& s) { s.feedback = 0.6452f; }, inf },
        { "unity from a bass boost", [] (Settings& s) { s.feedback = 0.2f; s.bassDb = 12.0f; }, inf },
        { "cuts do not shorten it", [] (Settings& s) { s.feedback = 0.6452f; s.trebleDb = -12.0f; s.bassDb = -6.0f; }, inf },
        { "longer than a sample count holds", [] (Settings& s) { s.feedback = 0.645f; }, inf },
        { "mix 0", [] (Settings& s) { s.feedback = 1.0f; s.mix = 0.0f; }, 0.0 },
    };
    for (const auto& c : cases)
    {
        Settings s;
        c.change (s);
        Unit unit;
        ASSERT_TRUE (unit.prepare (2, true, 48000.0));
        ASSERT_TRUE (unit.setSettings (s, true)) << c.name;
        if (std::isinf (c.tail))
            EXPECT_EQ (unit.getTailSeconds(), inf) << c.name;
        else
            EXPECT_NEAR (unit.getTailSeconds(), c.tail, 1e-9) << c.name;
    }
}

// Muted, the tape records only its repeats, which die away; the spring is
// fed from the input all the same.
TEST (TapeEchoUnit, MutedInputSendLetsTheEchoesDecayAndFeedsTheSpring)
{
    const auto echoLevelAfter = [] (bool mute) {
        auto s = cleanEcho();
        s.feedback = 0.5f; // loop gain 0.775 a pass
        Rig rig (48000.0, 1, s);
        auto lead = rig.tone (96000, 500.0, 0.3); // two seconds: the loop settles
        rig.run (lead);
        s.inputSend = ! mute;
        EXPECT_TRUE (rig.unit.setSettings (s, false));
        auto out = rig.tone (144000, 500.0, 0.3);
        rig.run (out);
        return rms (out[0], 0, 4800) > 0.0 ? rms (out[0], 120000, 124800) / rms (out[0], 0, 4800) : 0.0;
    };
    EXPECT_NEAR (echoLevelAfter (false), 1.0, 0.1);
    // 2.5 s after muting, about 14 passes: 0.775^14 = 0.028.
    EXPECT_LT (echoLevelAfter (true), 0.05);

    Signal outputs[2];
    for (const bool send : { true, false })
    {
        auto s = cleanEcho (5);
        s.echoLevel = 0.0f;
        s.reverbLevel = 0.8f;
        s.inputSend = send;
        Rig rig (48000.0, 2, s);
        auto signal = signals::musicLike (48000.0, 24000, 2, 3);
        rig.run (signal);
        outputs[send ? 0 : 1] = signal;
    }
    EXPECT_GT (rms (outputs[0][0], 0, 24000), 0.01);
    EXPECT_EQ (outputs[0], outputs[1]);
}

TEST (TapeEchoUnit, PanGainsPerChannel)
{
    struct Case
    {
        float pan, left, right; // min (1, 1 - p), min (1, 1 + p)
    };
    const Case cases[] = { { -1.0f, 1.0f, 0.0f }, { -0.5f, 1.0f, 0.5f }, { 0.0f, 1.0f, 1.0f },
                           { 0.25f, 0.75f, 1.0f }, { 1.0f, 0.0f, 1.0f } };
    for (const bool springPan : { false, true })
    {
        const auto render = [&] (float pan) {
            auto s = cleanEcho (springPan ? 11 : 0);
            s.reverbLevel = springPan ? 1.0f : 0.0f;
            (springPan ? s.reverbPan : s.echoPan) = pan;
            // The other pan is held hard over: it must not matter.
            (springPan ? s.echoPan : s.reverbPan) = -1.0f;
            Rig rig (48000.0, 2, s);
            auto signal = rig.tone (12000, 700.0, 0.3);
            rig.run (signal);
            return signal;
        };
        const auto centre = render (0.0f);
        const double reference = rms (centre[0], 9000, 12000);
        ASSERT_GT (reference, 0.01);
        for (const auto& c : cases)
        {
            const auto out = render (c.pan);
            // Both channels carry the same wet signal, scaled.
            EXPECT_NEAR (rms (out[0], 9000, 12000) / reference, c.left, 1e-6) << c.pan << (springPan ? " spring" : " echo");
            EXPECT_NEAR (rms (out[1], 9000, 12000) / reference, c.right, 1e-6) << c.pan << (springPan ? " spring" : " echo");
        }
    }
}

// In mono the wet pair is averaged onto the one channel: the mono output is
// the average of the stereo outputs for the same input on both channels.
TEST (TapeEchoUnit, MonoPlaysTheAverageOfTheWetPair)
{
    Settings s;
    s.headMode = 10;
    s.echoPan = -0.7f;
    s.reverbPan = 0.4f;
    s.outputDb = -3.0f;
    s.mix = 0.8f;
    Rig mono (48000.0, 1, s), stereo (48000.0, 2, s);
    auto one = signals::musicLike (48000.0, 48000, 1, 5);
    Signal two { one[0], one[0] };
    mono.run (one);
    stereo.run (two);
    float largest = 0.0f, peak = 0.0f;
    for (int i = 0; i < 48000; ++i)
    {
        const float average = (two[0][(std::size_t) i] + two[1][(std::size_t) i]) * 0.5f;
        largest = std::max (largest, std::fabs (one[0][(std::size_t) i] - average));
        peak = std::max (peak, std::fabs (average));
    }
    ASSERT_GT (peak, 0.1f);
    // The two orders of the same sums round apart by an ulp or two.
    EXPECT_LT (largest, 4e-7f * peak);
}

// Each ramp reaches its target on its last step and not before: 1323 samples
// for the levels and 441 for the bypass at 44.1 kHz.
TEST (TapeEchoUnit, RampLengthsAtTheRate)
{
    struct Case
    {
        const char* name;
        std::function<void (Settings&)> from, to;
        int length;
    };
    const Case cases[] = {
        { "output", [] (Settings&) {}, [] (Settings& s) { s.outputDb = -20.0f; }, 1323 },
        { "mix", [] (Settings& s) { s.outputDb = -20.0f; }, [] (Settings& s) { s.mix = 0.5f; }, 1323 },
        { "wet solo", [] (Settings&) {}, [] (Settings& s) { s.wetSolo = true; }, 1323 },
        { "bypass", [] (Settings& s) { s.outputDb = -20.0f; }, [] (Settings& s) { s.bypass = true; }, 441 },
    };
    for (const auto& c : cases)
    {
        Settings s;
        s.echoLevel = s.reverbLevel = 0.0f; // the dry signal alone
        c.from (s);
        Rig rig (44100.0, 1, s);
        c.to (s);
        ASSERT_TRUE (rig.unit.setSettings (s, false));
        auto signal = rig.constant (3000, 0.5f);
        rig.run (signal);
        const float final = signal[0][2999];
        int reached = -1;
        for (int i = 0; i < 3000 && reached < 0; ++i)
            if (signal[0][(std::size_t) i] == final)
                reached = i;
        EXPECT_EQ (reached + 1, c.length) << c.name;
        EXPECT_NE (signal[0][0], final) << c.name;
    }
}

TEST (TapeEchoUnit, TempoMovesTheSyncedSpeedAndPredelayAndForceMakesThemJump)
{
    Settings s;
    s.headMode = 8; // heads 2 and 3 with the spring
    s.sync = true;
    s.syncDivision = 7; // "1/8"
    s.springSync = true;
    s.springDivision = 15; // "1 bar", held to 250 ms
    Unit unit;
    unit.setTempo (true, 120.0); // before preparation, as the rack does
    ASSERT_TRUE (unit.prepare (2, true, 48000.0));
    ASSERT_TRUE (unit.setSettings (s, true));
    float left[64] {}, right[64] {};
    float* block[2] = { left, right };
    const auto play = [&] { ASSERT_TRUE (unit.process (block, 2, 64)); };

    struct Step
    {
        bool force;
        double bpm;
        double head2Ms;    // after one block; 0: still gliding
        double predelayMs; // after one block; 0: still gliding
    };
    const Step steps[] = {
        { false, 120.0, 250.0, 250.0 }, // as prepared: 1/8 at 120 BPM; 1 bar held to 250 ms
        { false, 150.0, 0.0, 250.0 },   // the speed glides toward 1/8 at 150 BPM, 200 ms
        { true, 150.0, 200.0, 250.0 },  // and jumps there on force
        { false, 999.0, 0.0, 0.0 },     // 1/8 below head 2's shortest time; 1 bar 240.24 ms
        { true, 999.0, 337.0 / kMaxTapeSpeedRatio, 4.0 * 60000.0 / 999.0 },
    };
    for (const auto& step : steps)
    {
        const double before = unit.getHeadDisplayMs (1), predelayBefore = unit.getPredelaySamples();
        unit.setTempo (step.force, step.bpm);
        play();
        if (step.head2Ms > 0.0)
            EXPECT_NEAR (unit.getHeadDisplayMs (1), step.head2Ms, 1e-4) << step.bpm << (step.force ? " forced" : "");
        else
        {
            // 64 samples of a 0.35 s glide: on the way, far from the target.
            EXPECT_NE (unit.getHeadDisplayMs (1), before) << step.bpm;
            EXPECT_GT (std::fabs (unit.getSpeedRatio() - unit.getTargetSpeedRatio()), 0.01) << step.bpm;
        }
        if (step.predelayMs > 0.0)
            EXPECT_NEAR (unit.getPredelaySamples(), step.predelayMs * 48.0, 1e-6) << step.bpm;
        else
        {
            EXPECT_NE (unit.getPredelaySamples(), predelayBefore) << step.bpm;
            EXPECT_GT (std::fabs (unit.getPredelaySamples() - unit.getTargetPredelaySamples()), 100.0) << step.bpm;
        }
    }
}

TEST (TapeEchoUnit, SettingsOutsideTheirRangesAreRefused)
{
    struct Case
    {
        const char* name;
        std::function<void (Settings&)> change;
        bool valid;
    };
    const Case cases[] = {
        { "defaults", [] (Settings&) {}, true },
        { "every lowest value", [] (Settings& s) {
              s.headMode = s.syncDivision = s.springDivision = 0;
              s.repeatRate = s.feedback = s.echoLevel = s.reverbLevel = s.tapeMovement = s.tapeWear = s.springTone = s.mix = 0.0f;
              s.bassDb = s.trebleDb = -12.0f;
              s.inputDb = s.outputDb = -20.0f;
              s.springPredelayMs = -0.0f; // a negative zero is 0
              s.echoPan = s.reverbPan = -1.0f; }, true },
        { "every highest value", [] (Settings& s) {
              s.headMode = 11;
              s.syncDivision = s.springDivision = 17;
              s.repeatRate = s.feedback = s.echoLevel = s.reverbLevel = s.tapeMovement = s.tapeWear = s.springTone = s.mix = 1.0f;
              s.bassDb = s.trebleDb = 12.0f;
              s.inputDb = s.outputDb = 20.0f;
              s.springPredelayMs = 250.0f;
              s.echoPan = s.reverbPan = 1.0f; }, true },
        { "head mode 12", [] (Settings& s) { s.headMode = 12; }, false },
        { "head mode -1", [] (Settings& s) { s.headMode = -1; }, false },
        { "division 18", [] (Settings& s) { s.syncDivision = 18; }, false },
        { "spring division -1", [] (Settings& s) { s.springDivision = -1; }, false },
        { "feedback above 1", [] (Settings& s) { s.feedback = 1.0001f; }, false },
        { "repeat rate below 0", [] (Settings& s) { s.repeatRate = -1e-7f; }, false },
        { "bass beyond 12 dB", [] (Settings& s) { s.bassDb = 12.01f; }, false },
        { "treble beyond -12 dB", [] (Settings& s) { s.trebleDb = -12.01f; }, false },
        { "input beyond 20 dB", [] (Settings& s) { s.inputDb = 20.01f; }, false },
        { "output beyond -20 dB", [] (Settings& s) { s.outputDb = -20.01f; }, false },
        { "wear NaN", [] (Settings& s) { s.tapeWear = nanFloat; }, false },
        { "movement above 1", [] (Settings& s) { s.tapeMovement = 1.5f; }, false },
        { "spring tone infinite", [] (Settings& s) { s.springTone = std::numeric_limits<float>::infinity(); }, false },
        { "pre-delay beyond 250 ms", [] (Settings& s) { s.springPredelayMs = 250.1f; }, false },
        { "echo pan beyond -1", [] (Settings& s) { s.echoPan = -1.01f; }, false },
        { "reverb pan beyond 1", [] (Settings& s) { s.reverbPan = 1.01f; }, false },
        { "echo level NaN", [] (Settings& s) { s.echoLevel = nanFloat; }, false },
        { "reverb level above 1", [] (Settings& s) { s.reverbLevel = 2.0f; }, false },
        { "mix below 0", [] (Settings& s) { s.mix = -0.5f; }, false },
    };
    Settings kept;
    kept.feedback = 0.2f;
    for (const auto& c : cases)
    {
        Settings s;
        c.change (s);
        EXPECT_EQ (validateSettings (s), c.valid) << c.name;
        Unit unit;
        EXPECT_FALSE (unit.setSettings (s, true)) << c.name << ": before preparation";
        ASSERT_TRUE (unit.prepare (1, true, 48000.0));
        ASSERT_TRUE (unit.setSettings (kept, true));
        EXPECT_EQ (unit.setSettings (s, false), c.valid) << c.name;
        EXPECT_EQ (unit.getSettings() == s, c.valid) << c.name;
        if (! c.valid)
        {
            EXPECT_EQ (unit.getSettings(), kept) << c.name;
        }
    }
}

TEST (TapeEchoUnit, PreparationRefusesAndARepeatedOneKeepsTheSettings)
{
    struct Case
    {
        int channels;
        double rate;
        bool ok;
    };
    const Case cases[] = { { 0, 48000.0, false },     { 3, 48000.0, false },  { 1, 44099.0, false },
                           { 2, 192001.0, false },    { 2, std::nan (""), false }, { 1, 44100.0, true },
                           { 2, 192000.0, true } };
    for (const auto& c : cases)
    {
        Unit unit;
        EXPECT_EQ (unit.prepare (c.channels, true, c.rate), c.ok) << c.channels << " at " << c.rate;
        EXPECT_EQ (unit.isPrepared(), c.ok);
        float x[4] {};
        float* block[3] = { x, x, x };
        EXPECT_EQ (unit.process (block, std::max (1, std::min (c.channels, 3)), 4), c.ok && c.channels <= 2);
    }

    // A second preparation at another rate plays on with what was set, and
    // exactly as a fresh unit given those settings at once.
    Settings chosen;
    chosen.headMode = 9;
    chosen.feedback = 0.6f;
    chosen.tapeMovement = 0.3f;
    chosen.reverbPan = -0.4f;
    Unit again, fresh;
    ASSERT_TRUE (again.prepare (2, true, 48000.0));
    ASSERT_TRUE (again.setSettings (chosen, true));
    auto warmUp = signals::musicLike (48000.0, 4096, 2, 1);
    float* warm[2] = { warmUp[0].data(), warmUp[1].data() };
    ASSERT_TRUE (again.process (warm, 2, 4096));
    ASSERT_TRUE (again.prepare (2, true, 96000.0));
    EXPECT_EQ (again.getSettings(), chosen);
    ASSERT_TRUE (fresh.prepare (2, true, 96000.0));
    ASSERT_TRUE (fresh.setSettings (chosen, true));
    auto a = signals::musicLike (96000.0, 30000, 2, 2), b = a;
    float* pa[2] = { a[0].data(), a[1].data() };
    float* pb[2] = { b[0].data(), b[1].data() };
    ASSERT_TRUE (again.process (pa, 2, 30000));
    ASSERT_TRUE (fresh.process (pb, 2, 30000));
    EXPECT_EQ (a, b);
}

TEST (TapeEchoUnit, SpliceAndDisplayCommands)
{
    auto s = cleanEcho (7); // heads 1 and 2
    s.repeatRate = 0.5f;
    Rig rig (48000.0, 1, s);
    auto signal = rig.constant (64, 0.0f);
    rig.run (signal);

    const auto message = [] (const char* op) {
        auto* object = new juce::DynamicObject();
        object->setProperty ("op", op);
        return juce::var (object);
    };
    const auto display = rig.unit.handleCommand (message ("display"), nullptr, 0);
    ASSERT_TRUE (display.isObject());
    EXPECT_EQ (display.getDynamicObject()->getProperties().size(), 1);
    const auto* heads = display["heads"].getArray();
    ASSERT_NE (heads, nullptr);
    ASSERT_EQ (heads->size(), 3);
    EXPECT_NEAR ((double) (*heads)[0], 110.512, 5e-4);
    EXPECT_NEAR ((double) (*heads)[1], 210.411, 5e-4);
    EXPECT_EQ ((double) (*heads)[2], 0.0);

    EXPECT_EQ (rig.unit.getSpliceLength(), 0);
    const auto splice = rig.unit.handleCommand (message ("splice"), nullptr, 0);
    ASSERT_TRUE (splice.isObject());
    EXPECT_EQ (splice.getDynamicObject()->getProperties().size(), 0);
    EXPECT_EQ (rig.unit.getSpliceLength(), 0); // taken at the next block
    rig.run (signal);
    EXPECT_EQ (rig.unit.getSpliceLength(), 576);

    EXPECT_TRUE (rig.unit.handleCommand (message ("rewind"), nullptr, 0).isVoid());
    EXPECT_TRUE (rig.unit.handleCommand (juce::var ("splice"), nullptr, 0).isVoid());
    EXPECT_TRUE (rig.unit.handleCommand (juce::var(), nullptr, 0).isVoid());
}

TEST (TapeEchoUnit, MetersReportTheRecordHead)
{
    struct Case
    {
        int channels;
        bool send;
        float recorded; // tanh (1.2 x the steady mono input) / 1.2 without feedback
    };
    const Case cases[] = { { 1, true, 0.44754131f }, { 2, true, 0.12407086f }, { 2, false, 0.0f } };
    for (const auto& c : cases)
    {
        auto s = cleanEcho();
        s.inputSend = c.send;
        s.wetSolo = false;
        Rig rig (48000.0, c.channels, s);
        auto signal = rig.constant (48000, 0.5f);
        if (c.channels == 2)
            signal[1].assign (48000, -0.25f); // mono sum 0.125
        rig.run (signal);
        MeterSnapshot m;
        rig.unit.fillMeters (m);
        EXPECT_EQ (m[MeterSnapshot::inputPeak], 0.5f);
        EXPECT_NEAR (m[MeterSnapshot::tapeRecordPeak], c.recorded, 1e-6f) << c.channels << (c.send ? "" : " muted");
        // A second is twenty of the mean square's time constants.
        EXPECT_NEAR (m[MeterSnapshot::tapeRecordRms], c.recorded, 1e-6f) << c.channels << (c.send ? "" : " muted");
        // The dry input and an echo the tape's high-pass has all but
        // removed from a steady level.
        EXPECT_NEAR (m[MeterSnapshot::outputPeak], 0.5f, 1e-4f);
        for (const int unused : { 2, 3, 4, 5, 6, 7, 8, 11, 12 })
            EXPECT_EQ (m[unused], 0.0f);
    }
}

// The kernel works in chunks, octets and quads; how the host cuts the
// signal into blocks must not show in the output.
TEST (TapeEchoUnit, BlockSizeDoesNotShow)
{
    Settings s;
    s.headMode = 10;
    s.feedback = 0.7f;
    s.tapeMovement = 0.8f;
    s.tapeWear = 0.9f;
    s.echoPan = 0.3f;
    s.reverbLevel = 0.6f;
    s.springPredelayMs = 23.4f;
    for (const int channels : { 1, 2 })
    {
        Rig reference (44100.0, channels, s);
        auto expected = signals::musicLike (44100.0, 20000, channels, 8);
        reference.run (expected, 64);
        for (const int blockSize : { 1, 7, 17, 63, 100, 512 })
        {
            Rig rig (44100.0, channels, s);
            auto signal = signals::musicLike (44100.0, 20000, channels, 8);
            rig.run (signal, blockSize);
            EXPECT_EQ (signal, expected) << channels << " channels in blocks of " << blockSize;
        }
    }
}

TEST (TapeEchoUnit, NonFiniteInputIsSilence)
{
    Settings s;
    s.headMode = 10;
    Rig bad (48000.0, 2, s), silent (48000.0, 2, s);
    auto withBad = signals::musicLike (48000.0, 20000, 2, 4);
    auto withZeros = withBad;
    const float values[] = { nanFloat, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() };
    for (int i = 0; i < 30; ++i)
    {
        const auto at = (std::size_t) (300 + 611 * i);
        withBad[(std::size_t) (i % 2)][at] = values[i % 3];
        withZeros[(std::size_t) (i % 2)][at] = 0.0f;
    }
    bad.run (withBad);
    silent.run (withZeros);
    EXPECT_EQ (withBad, withZeros);
}

// A runaway inside the unit (here a poisoned stretch of tape) comes out as
// one silent sample; the tape, the spring and the filters start over from
// there while the ramps and the speed go on.
TEST (TapeEchoUnit, NonFiniteOutputClearsTheSignalState)
{
    auto s = cleanEcho (4);
    s.wetSolo = false;
    s.feedback = 0.5f;
    s.reverbLevel = 0.5f;
    Rig rig (48000.0, 2, s);
    auto lead = signals::musicLike (48000.0, 20032, 2, 6);
    rig.run (lead);
    ASSERT_EQ (UnitProbe::tapeWrite (rig.unit), 20032u);

    // Head 1 reads 8496 samples back; poison what it reads 20 samples on.
    auto& loop = UnitProbe::tapeLoop (rig.unit);
    for (std::size_t i = 20032 + 20 - 8496 - 2; i <= 20032 + 20 - 8496 + 2; ++i)
        loop[i] = nanFloat;
    auto block = signals::musicLike (48000.0, 64, 2, 7);
    const auto input = block;
    rig.run (block);

    int fault = -1;
    for (int i = 0; i < 64 && fault < 0; ++i)
        if (block[0][(std::size_t) i] == 0.0f && block[1][(std::size_t) i] == 0.0f)
            fault = i;
    ASSERT_GT (fault, 10);
    ASSERT_LT (fault, 25);
    for (const auto& ch : block)
        for (const float x : ch)
            EXPECT_TRUE (std::isfinite (x));
    // The tape was cleared and recorded again from its start.
    EXPECT_EQ (UnitProbe::tapeWrite (rig.unit), (std::size_t) (63 - fault));
    for (std::size_t i = (std::size_t) (63 - fault); i < loop.size(); ++i)
        ASSERT_EQ (loop[i], 0.0f) << i;
    // Nothing is left to echo and the spring starts empty: the samples after
    // the fault are those of a unit that starts there, noise and wow phase
    // included.
    Rig fresh (48000.0, 2, s);
    Signal after { std::vector<float> (input[0].begin() + fault + 1, input[0].end()),
                   std::vector<float> (input[1].begin() + fault + 1, input[1].end()) };
    fresh.run (after);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (std::vector<float> (block[(std::size_t) ch].begin() + fault + 1, block[(std::size_t) ch].end()),
                   after[(std::size_t) ch])
            << ch;
    EXPECT_EQ (UnitProbe::noise (rig.unit), UnitProbe::noise (fresh.unit));
    EXPECT_EQ (UnitProbe::wowPhase (rig.unit), UnitProbe::wowPhase (fresh.unit));
}

} // namespace
