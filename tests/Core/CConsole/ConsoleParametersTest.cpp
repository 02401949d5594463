/*
 * Pins down the two console types, c-mixbus and c-channel, from the registry's parameter lists
 * through to running modules. Normalised positions travel as plain float vectors without ids, so
 * list order is the contract between the registry, the two conversion functions and the vectors
 * written out here; moving a parameter means changing all of them together. The conversion tests
 * compare whole console::Settings objects. The adapter tests edit a runner's values, call prepare
 * and then run blocks in place, expecting out-of-range values to be refused at either stage and
 * the measured peaks to match the audio exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Core/CChannel/ChannelParameters.h"
#include "Core/CMixBus/MixBusParameters.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

// The two console types' stored lists, their conversion into the engine's
// settings and what their adapters report.

using namespace orvik;
using orvik::testing::ModuleRunner;

namespace
{

// One expected list entry, with its range in real units and its default as a normalised position.
// Steps of 0 marks a continuous parameter with no choices. A stepped one counts from 0, so its
// maximum is steps - 1 and its choices number exactly steps: "group" runs 0 to 4 with five names.
struct Row
{
    const char* id;
    const char* name;
    const char* unit;
    double minimum, maximum;
    float defaultNormalised;
    int steps;
    juce::StringArray choices;
};

// The order of the names gives the index that ends up in the settings: AMBER is console 2, and
// "None" is group 0, so group A is 1.
const juce::StringArray consoles { "GRAPHITE", "IVORY", "AMBER" }, offOn { "OFF", "ON" },
    groups { "None", "A", "B", "C", "D" };

// Compares a type's registered list with the rows position by position, so a reordered list fails
// even when its contents are unchanged.
void expectList (const char* type, const std::vector<Row>& rows)
{
    const auto list = registry::getParameterDescriptors (type);
    // A length mismatch must end this helper before the loop indexes both lists. ASSERT leaves
    // only the helper, so the calling test still goes on to its next list.
    ASSERT_EQ (list.size(), rows.size()) << type;
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const auto& d = list[i];
        const auto& r = rows[i];
        SCOPED_TRACE (std::string (type) + " " + r.id);
        EXPECT_EQ (d.id, r.id);
        EXPECT_EQ (d.name, r.name);
        EXPECT_EQ (d.unit, r.unit);
        EXPECT_EQ (d.minimum, r.minimum);
        EXPECT_EQ (d.maximum, r.maximum);
        EXPECT_EQ (d.defaultNormalised, r.defaultNormalised);
        EXPECT_EQ (d.steps, r.steps);
        // Both lists use law 0 throughout, which is why the rows carry no column for it.
        EXPECT_EQ (d.law, 0);
        EXPECT_EQ (d.choices, r.choices);
    }
}

TEST (ConsoleParameters, ListsAreTheStoredOnes)
{
    // The group default of 0.25 lies on a range of 0 to 4, so it selects index 1, group A. The
    // channel list below starts at 0.0, "None".
    expectList ("c-mixbus", {
                                { "console", "Console", "enum", 0, 2, 0.0f, 3, consoles },
                                { "drive", "Drive", "dB", 0, 12, 0.25f, 0, {} },
                                { "trim", "Trim", "dB", -12, 12, 0.5f, 0, {} },
                                { "noise", "Noise", "enum", 0, 1, 0.0f, 2, offOn },
                                { "group", "Group", "enum", 0, 4, 0.25f, 5, groups },
                                { "group-drive", "Group Drive", "dB", -12, 12, 0.5f, 0, {} },
                                { "group-trim", "Group Trim", "dB", -12, 12, 0.5f, 0, {} },
                                { "group-noise", "Group Noise", "enum", 0, 1, 0.0f, 2, offOn },
                                { "group-enable", "Group Enable", "enum", 0, 1, 1.0f, 2, offOn },
                            });
    expectList ("c-channel", {
                                 { "console", "Console", "enum", 0, 2, 0.0f, 3, consoles },
                                 { "channel", "Channel", "enum", 0, 7, 0.0f, 8, { "1", "2", "3", "4", "5", "6", "7", "8" } },
                                 { "drive", "Drive", "dB", 0, 12, 0.25f, 0, {} },
                                 { "output", "Output", "dB", -12, 12, 0.5f, 0, {} },
                                 { "mic", "Mic", "enum", 0, 1, 0.0f, 2, offOn },
                                 { "noise", "Noise", "enum", 0, 1, 0.0f, 2, offOn },
                                 { "pairing", "Pairing", "enum", 0, 1, 0.0f, 2, { "MATCHED", "VARIED" } },
                                 { "group", "Group", "enum", 0, 4, 0.0f, 5, groups },
                                 { "group-drive", "Group Drive", "dB", -12, 12, 0.5f, 0, {} },
                                 { "group-output", "Group Output", "dB", -12, 12, 0.5f, 0, {} },
                                 { "group-noise", "Group Noise", "enum", 0, 1, 0.0f, 2, offOn },
                                 { "group-enable", "Group Enable", "enum", 0, 1, 1.0f, 2, offOn },
                             });
}

// Every field set to a value of its own, none of them its default; the
// values chosen so that the dB conversions are exact.
TEST (ConsoleParameters, ConversionTakesEveryFieldFromItsPosition)
{
    // The settings name both make-up levels trim: the channel's "output" and "group-output"
    // positions arrive in trimDb and groupTrimDb.
    console::Settings channel;
    channel.console = 2;
    channel.channel = 5;
    channel.driveDb = 7.5f;
    channel.trimDb = -4.5f;
    channel.mic = true;
    channel.noise = true;
    channel.pairingVaried = true;
    channel.group = 3;
    channel.groupDriveDb = 9.0f;
    channel.groupTrimDb = -10.5f;
    channel.groupNoise = true;
    channel.groupEnable = false;
    channel.bypass = true;
    // These follow the c-channel list order. A dB position maps linearly, minimum + position *
    // (maximum - minimum): 0.3125 on -12 to 12 gives -4.5, and 0.625 on 0 to 12 gives 7.5. Choices
    // scale by steps - 1, so 5/7 of 7 is channel index 5; the division is inexact in float, but
    // rounding to an index absorbs that.
    const std::vector<float> channelValues { 1.0f, 5.0f / 7.0f, 0.625f, 0.3125f, 1.0f, 1.0f, 1.0f, 0.75f, 0.875f, 0.0625f, 1.0f, 0.0f };
    // Bypass is not in the parameter list; it comes in as the last argument and has to land in the
    // settings beside the converted values.
    EXPECT_EQ (cchannel::convertChannelParameters (channelValues.data(), channelValues.size(), true), channel);

    // The mix bus list has no channel, mic or pairing, so those fields keep their built-in values
    // here and the comparison also proves that the conversion leaves them alone.
    console::Settings bus;
    bus.console = 1;
    bus.driveDb = 10.5f;
    bus.trimDb = 6.0f;
    bus.noise = true;
    bus.group = 4;
    bus.groupDriveDb = -3.0f;
    bus.groupTrimDb = 1.5f;
    bus.groupNoise = true;
    bus.groupEnable = false;
    bus.bypass = true;
    // In c-mixbus list order: 0.875 of 12 dB is 10.5, 0.375 on -12 to 12 is -3, and the group
    // position 1.0 reaches index 4, "D".
    const std::vector<float> busValues { 0.5f, 0.875f, 0.75f, 1.0f, 1.0f, 0.375f, 0.5625f, 1.0f, 0.0f };
    EXPECT_EQ (cmixbus::convertMixBusParameters (busValues.data(), busValues.size(), true), bus);

    // The defaults: the channel's are the engine's built-in settings, the
    // mix bus's add group A.
    const auto channelDefaults = registry::getDefaultParameterValues ("c-channel");
    const auto busDefaults = registry::getDefaultParameterValues ("c-mixbus");
    // Ties two sources of defaults together: changing a default in the registry or in
    // console::Settings alone breaks this line. The drive position 0.25, for example, means the
    // built-in drive must be 3 dB.
    EXPECT_EQ (cchannel::convertChannelParameters (channelDefaults.data(), channelDefaults.size(), false), console::Settings {});
    console::Settings busDefault;
    busDefault.group = 1;
    EXPECT_EQ (cmixbus::convertMixBusParameters (busDefaults.data(), busDefaults.size(), false), busDefault);

    // A choice between two steps rounds half away from zero: 0.5 of eight
    // positions is 3.5, which is position index 4 ("5").
    auto halfway = channelDefaults;
    halfway[1] = 0.5f;
    EXPECT_EQ (cchannel::convertChannelParameters (halfway.data(), halfway.size(), false).channel, 4);
}

TEST (ConsoleAdapter, RefusesBadConfigurationsWithItsName)
{
    // One attempt to prepare a module. Each refused case departs from a valid setup in a single
    // respect, so a failure points at the check responsible.
    struct Case
    {
        const char* type;
        int channels;
        double rate;
        int valueCount; // 0: the type's own
        const char* changed; // a parameter set past its range, or none
        float value;
        bool accepted;
    };
    // The accepted rows sit on the limits, 44100 and 192000 Hz with two channels and one, and the
    // refused rates are 1 Hz outside them. NaN needs its own row because it compares false with
    // both limits, so a test written as "below or above" would let it through. The value counts 12
    // and 9 are each the other type's length. Choices are judged after rounding: 1.1 * 7 = 7.7
    // becomes index 8 and is refused, while 1.05 * 7 = 7.35 becomes 7 and passes.
    const Case cases[] = {
        { "c-mixbus", 2, 44100.0, 0, nullptr, 0.0f, true },
        { "c-channel", 1, 192000.0, 0, nullptr, 0.0f, true },
        { "c-mixbus", 2, 44099.0, 0, nullptr, 0.0f, false },
        { "c-channel", 2, 192001.0, 0, nullptr, 0.0f, false },
        { "c-mixbus", 3, 48000.0, 0, nullptr, 0.0f, false },
        { "c-channel", 0, 48000.0, 0, nullptr, 0.0f, false },
        { "c-mixbus", 2, std::numeric_limits<double>::quiet_NaN(), 0, nullptr, 0.0f, false },
        { "c-mixbus", 2, 48000.0, 12, nullptr, 0.0f, false },
        { "c-channel", 2, 48000.0, 9, nullptr, 0.0f, false },
        { "c-channel", 2, 48000.0, 0, "drive", 1.05f, false },      // 12.6 dB
        { "c-mixbus", 2, 48000.0, 0, "group-trim", 1.05f, false },  // 13.2 dB
        { "c-channel", 2, 48000.0, 0, "channel", 1.1f, false },     // index 8
        { "c-mixbus", 2, 48000.0, 0, "console", 1.3f, false },      // index 3
        { "c-channel", 2, 48000.0, 0, "group", 1.2f, false },       // index 5
        { "c-channel", 2, 48000.0, 0, "channel", 1.05f, true },     // 7.35 rounds to the last position
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.type) + " " + std::to_string (c.channels) + " ch at " + std::to_string (c.rate)
                      + (c.changed != nullptr ? std::string (" with ") + c.changed : std::string()));
        ModuleRunner runner (c.type);
        if (c.valueCount > 0)
            runner.values.resize ((std::size_t) c.valueCount, 0.0f);
        // The id is turned into an index for this type's own list, since the same id can sit at
        // different places: "drive" is second in c-mixbus and third in c-channel.
        if (c.changed != nullptr)
            runner.values[(std::size_t) registry::findParameterIndex (c.type, c.changed)] = c.value;
        const auto result = runner.prepare (c.channels, c.rate);
        EXPECT_EQ (result.wasOk(), c.accepted);
        if (! c.accepted)
        {
            // The exact text matters, as it is how a refusal shows which of the two modules it
            // came from.
            EXPECT_EQ (result.getErrorMessage(),
                       std::string (c.type) == "c-mixbus" ? "Invalid C-Summet configuration" : "Invalid C-Stripa configuration");
        }
    }

    // While playing, the same refusals leave the block untouched.
    for (const char* type : { "c-mixbus", "c-channel" })
    {
        ModuleRunner runner (type);
        ASSERT_TRUE (runner.prepare (2, 48000.0).wasOk());
        // A copy of the values that prepare accepted, restored before each change so that one bad
        // value does not carry over into the next check.
        const auto good = runner.values;
        // -0.6 dB, -13.2 dB and index -1.
        for (const auto& [id, value] : { std::pair { "drive", -0.05f }, { "group-drive", -0.05f }, { "console", -0.3f } })
        {
            runner.values = good;
            // The three ids must exist in both lists, because the index is used unchecked. "trim"
            // would not do: the channel calls it "output".
            runner.values[(std::size_t) registry::findParameterIndex (type, id)] = value;
            // A constant, non-zero block makes a partial write visible; silence could hide a
            // refusal that cleared the buffer first.
            std::vector<std::vector<float>> block (2, std::vector<float> (64, 0.3f));
            EXPECT_FALSE (runner.run (block)) << type << " " << id;
            EXPECT_EQ (block, (std::vector<std::vector<float>> (2, std::vector<float> (64, 0.3f)))) << type << " " << id;
        }
        runner.values.pop_back();
        std::vector<std::vector<float>> block (2, std::vector<float> (64, 0.3f));
        EXPECT_FALSE (runner.run (block)) << type;
        EXPECT_EQ (block[0], std::vector<float> (64, 0.3f)) << type;
    }
}

// Latency 47 below 88 kHz and 0 above, a quarter second of tail, no key,
// and the last block's input and output peaks in the first two meters.
TEST (ConsoleAdapter, ReportsLatencyTailAndPeaks)
{
    for (const char* type : { "c-mixbus", "c-channel" })
        for (const double rate : { 44100.0, 48000.0, 88200.0, 192000.0 })
        {
            SCOPED_TRACE (std::string (type) + " at " + std::to_string (rate));
            ModuleRunner runner (type);
            ASSERT_TRUE (runner.prepare (2, rate).wasOk());
            EXPECT_EQ (runner.engine->getLatencySamples(), rate < 88000.0 ? 47 : 0);
            EXPECT_EQ (runner.engine->getTailSeconds(), 0.25);
            EXPECT_FALSE (runner.engine->hasKeyDetector());

            // 256 samples run in blocks of 64 give four meter snapshots, which the size check
            // below confirms before they are indexed.
            auto signal = orvik::testing::musicLike (rate, 256, 2, 6);
            // Sample 70 falls in chunk 1, samples 64 to 127. The value is negative and in the
            // second channel, so the peak must use magnitudes and look at both channels.
            signal[1][70] = -0.9f; // the second chunk's input peak
            // The run overwrites signal with the output, so the input peaks need a copy taken
            // beforehand.
            const auto input = signal;
            std::vector<MeterSnapshot> meters;
            ASSERT_TRUE (runner.run (signal, 64, &meters));
            ASSERT_EQ (meters.size(), 4u);
            // Peaks are recomputed for each chunk alone and over both channels together. A meter
            // that held its maximum from an earlier block would fail as soon as a quieter block
            // followed.
            for (std::size_t chunk = 0; chunk < meters.size(); ++chunk)
            {
                float in = 0.0f, out = 0.0f;
                for (std::size_t ch = 0; ch < 2; ++ch)
                    for (std::size_t i = chunk * 64; i < chunk * 64 + 64; ++i)
                    {
                        in = std::max (in, std::fabs (input[ch][i]));
                        out = std::max (out, std::fabs (signal[ch][i]));
                    }
                EXPECT_EQ (meters[chunk][MeterSnapshot::inputPeak], in) << chunk;
                EXPECT_EQ (meters[chunk][MeterSnapshot::outputPeak], out) << chunk;
                for (int k = 2; k < MeterSnapshot::count; ++k)
                    EXPECT_EQ (meters[chunk][k], 0.0f) << chunk << " meter " << k;
            }
            // Anchors the loop's result to a known number: the planted sample has to be the
            // largest in its chunk.
            EXPECT_EQ (meters[1][MeterSnapshot::inputPeak], 0.9f);
        }
}

} // namespace
