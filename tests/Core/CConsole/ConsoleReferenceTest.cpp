/*
 * Renders the same loud input through the real engine and through a plain console model, then
 * bounds the largest difference between any two samples. Each case supplies three settings; both
 * renderers start on the first and switch at the same sample positions from cutsOf, since a shift
 * of one sample would make the glides diverge. The engine works in blocks of at most 64 samples
 * while the plain form takes each third whole, so agreement also shows that the engine's output
 * does not depend on how the stream is divided.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Core/CChannel/ChannelParameters.h"
#include "Core/CMixBus/MixBusParameters.h"
#include "tests/Core/CConsole/PlainConsole.h"
#include "tests/support/Signals.h"

// The engine against the plain form, through settings that glide mid-stream,
// at rates with and without the twice-rate kernel, mono and stereo.

using namespace orvik;
using console::Settings;

namespace
{

using Signal = std::vector<std::vector<float>>;

// One run: kind selects the engine and is also handed to the plain form, and the three settings
// take over in turn without either side being rebuilt, so filter and glide state carries across
// the changes.
struct Case
{
    const char* name;
    int kind;
    double rate;
    int channels;
    Settings first, second, third; // from the start, a third in, two thirds in
};

// Takes the settings by value, so the shared starting point stays untouched. The change is a plain
// function pointer, which means the lambdas passed in cannot capture anything.
Settings with (Settings s, void (*change) (Settings&))
{
    change (s);
    return s;
}

// Has to stand before the case table, whose initialisers copy it; within one source file such
// objects are initialised in order of definition.
const Settings builtIn {};

// Each setting is built from builtIn, not from the one before it. In the first case the third
// setting does not name trim, so trim moves from -6 dB back to its built-in value while the
// console changes. A field that should persist must therefore be repeated, as the group fields are
// in the second case. The 192 kHz case combines 5 dB of group drive with 10 dB of drive, 15 dB
// together, more than either parameter can reach alone.
const Case cases[] = {
    { "channel GRAPHITE, drive and trim glide, then IVORY with mic and VARIED", console::channelKind, 48000.0, 2, builtIn,
      with (builtIn, [] (Settings& s) { s.driveDb = 12.0f; s.trimDb = -6.0f; }),
      with (builtIn, [] (Settings& s) { s.console = 1; s.mic = true; s.pairingVaried = true; s.channel = 2; s.driveDb = 7.5f; }) },
    { "mix bus AMBER in group A with group noise, mono", console::mixBusKind, 44100.0, 1,
      with (builtIn, [] (Settings& s) { s.console = 2; s.group = 1; s.groupNoise = true; }),
      with (builtIn, [] (Settings& s) { s.console = 2; s.group = 1; s.groupNoise = true; s.groupDriveDb = 8.0f; s.groupTrimDb = 3.0f; }),
      with (builtIn, [] (Settings& s) { s.console = 0; s.group = 1; s.groupEnable = false; s.noise = true; s.driveDb = 0.0f; }) },
    { "channel AMBER (second order), channel 8 VARIED with noise, at 96 kHz", console::channelKind, 96000.0, 2,
      with (builtIn, [] (Settings& s) { s.console = 2; s.channel = 7; s.pairingVaried = true; s.noise = true; }),
      with (builtIn, [] (Settings& s) { s.console = 2; s.channel = 7; s.pairingVaried = true; s.noise = true; s.driveDb = 11.0f; s.trimDb = 12.0f; }),
      with (builtIn, [] (Settings& s) { s.console = 0; s.channel = 5; s.noise = true; s.mic = true; }) },
    { "mix bus IVORY bypassed and back at 88.2 kHz", console::mixBusKind, 88200.0, 2,
      with (builtIn, [] (Settings& s) { s.console = 1; s.driveDb = 9.0f; }),
      with (builtIn, [] (Settings& s) { s.console = 1; s.driveDb = 9.0f; s.bypass = true; }),
      with (builtIn, [] (Settings& s) { s.console = 1; s.driveDb = 4.0f; s.noise = true; }) },
    { "channel IVORY mic in group B past 12 dB, at 192 kHz, mono", console::channelKind, 192000.0, 1,
      with (builtIn, [] (Settings& s) { s.console = 1; s.mic = true; s.group = 2; s.groupDriveDb = 5.0f; s.driveDb = 10.0f; }),
      with (builtIn, [] (Settings& s) { s.console = 1; s.mic = true; s.group = 2; s.groupDriveDb = -12.0f; s.driveDb = 10.0f; }),
      with (builtIn, [] (Settings& s) { s.console = 1; s.group = 2; s.groupDriveDb = 2.0f; s.driveDb = 3.0f; s.groupTrimDb = -12.0f; s.trimDb = -12.0f; }) },
    { "bypassed from the start at 48 kHz", console::channelKind, 48000.0, 2,
      with (builtIn, [] (Settings& s) { s.bypass = true; s.noise = true; }),
      with (builtIn, [] (Settings& s) { s.noise = true; }),
      with (builtIn, [] (Settings& s) { s.noise = true; s.bypass = true; }) },
};

// Any kind other than channelKind yields the mix bus engine, so a new kind would need its own
// branch here.
std::unique_ptr<console::Engine> makeEngine (int kind)
{
    if (kind == console::channelKind)
        return std::make_unique<cchannel::Engine>();
    return std::make_unique<cmixbus::Engine>();
}

// Loud enough that the clipper bends the peaks.
Signal loudMusic (double rate, int length, int channels)
{
    auto signal = orvik::testing::musicLike (rate, length, channels, 5);
    for (auto& channel : signal)
        for (auto& x : channel)
            x *= 2.5f;
    return signal;
}

// Where the second and third settings take over: on chunk boundaries.
std::vector<int> cutsOf (int length)
{
    // Dividing by 64 and multiplying back rounds down to a whole block. At 44.1 kHz a length of
    // 5292 gives 0, 1728, 3520 and 5292; only the final end may fall off a boundary.
    return { 0, length / 3 / 64 * 64, 2 * length / 3 / 64 * 64, length };
}

Signal renderEngine (const Case& c, const Signal& input)
{
    const int length = (int) input[0].size();
    const auto cuts = cutsOf (length);
    auto engine = makeEngine (c.kind);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a signal.
    EXPECT_TRUE (engine->prepare (c.channels, true, c.rate));
    // The first settings are given once with true before any audio and again with false in the
    // loop. The plain form gets the same calls in the same order, which keeps the starting states
    // comparable.
    EXPECT_TRUE (engine->setSettings (c.first, true));
    const Settings* order[] = { &c.first, &c.second, &c.third };
    auto out = input;
    std::vector<float*> pointers ((std::size_t) c.channels);
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_TRUE (engine->setSettings (*order[k], false));
        for (int start = cuts[(std::size_t) k]; start < cuts[(std::size_t) k + 1]; start += 64)
        {
            for (int ch = 0; ch < c.channels; ++ch)
                pointers[(std::size_t) ch] = out[(std::size_t) ch].data() + start;
            // The engine overwrites out through the moved pointers. The last block can be short:
            // at 44.1 kHz the final third holds 1772 samples, 27 full blocks and one of 44.
            EXPECT_TRUE (engine->process (pointers.data(), c.channels, std::min (64, cuts[(std::size_t) k + 1] - start)));
        }
    }
    return out;
}

Signal renderPlain (const Case& c, const Signal& input)
{
    const int length = (int) input[0].size();
    const auto cuts = cutsOf (length);
    orvik::testing::plain::Console plain (c.kind, c.channels, c.rate);
    plain.setSettings (c.first, true);
    const Settings* order[] = { &c.first, &c.second, &c.third };
    auto out = input;
    for (int k = 0; k < 3; ++k)
    {
        plain.setSettings (*order[k], false);
        // The plain form works in place on a buffer whose length is the whole third, so each part
        // is copied out of the input and its result copied back to the same position.
        Signal part ((std::size_t) c.channels);
        for (int ch = 0; ch < c.channels; ++ch)
            part[(std::size_t) ch].assign (input[(std::size_t) ch].begin() + cuts[(std::size_t) k],
                                           input[(std::size_t) ch].begin() + cuts[(std::size_t) k + 1]);
        plain.process (part);
        for (int ch = 0; ch < c.channels; ++ch)
            std::copy (part[(std::size_t) ch].begin(), part[(std::size_t) ch].end(), out[(std::size_t) ch].begin() + cuts[(std::size_t) k]);
    }
    return out;
}

TEST (ConsoleReference, EngineMatchesThePlainFormThroughGlidingSettings)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The run lasts 0.12 seconds at every rate, 5760 samples at 48 kHz, so each setting gets
        // about 40 ms.
        const auto input = loudMusic (c.rate, (int) (0.12 * c.rate), c.channels);
        const auto expected = renderPlain (c, input);
        const auto actual = renderEngine (c, input);

        float largest = 0.0f, peak = 0.0f;
        for (std::size_t ch = 0; ch < expected.size(); ++ch)
            for (std::size_t i = 0; i < expected[ch].size(); ++i)
            {
                // The difference is absolute, not relative to the sample. Floats between 4 and 8
                // are 2^-21 apart, about 4.77e-7, which is where the bound below comes from;
                // louder input or more gain would call for a new one.
                largest = std::max (largest, std::fabs (expected[ch][i] - actual[ch][i]));
                peak = std::max (peak, std::fabs (expected[ch][i]));
            }
        // The two forms group a few double operations differently (the
        // shaper's powers, the shelf's terms), which can tip the float
        // rounding of an output sample: measured 0 in five cases and 2.3e-13
        // in one; the bound is one float step at the largest peak here
        // (4.2), which a coefficient off by a part in a million exceeds.
        EXPECT_LE (largest, 4.8e-7f) << "peak " << peak;
    }
}

} // namespace
