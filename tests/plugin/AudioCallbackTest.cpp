/*
 * Drives whole processors the way a host does, with prepareToPlay and then blocks of samples, and
 * checks what comes back: samples, meters, latency, tempo and status text. The tests build
 * processors from small rack documents or a single module and render through renderBlocks, which
 * writes the output over the signal it is given, so a test that compares output with input keeps
 * its own copy. What the engines were told is read from the recorder log, which is shared between
 * processors and is therefore cleared right before the render under test. Layout and buses are set
 * before preparation, and preparation comes before the first audible block.
 */
#include <cmath>
#include <limits>

#include "tests/plugin/ProcessorTestSupport.h"
#include "tests/support/FakeModules.h"
#include "tests/support/Signals.h"

namespace orvik::testing
{
namespace
{

using Channels = juce::AudioChannelSet;

// The literal is split after the dash's three UTF-8 bytes because a hex escape swallows every hex
// digit after it: unsplit, \x93 would run on into the 192. CharPointer_UTF8 is needed since a
// plain char literal is taken as ASCII by juce::String.
const juce::String unsupported = juce::CharPointer_UTF8 (
    "Unsupported preparation: matching mono/stereo, 44.1\xe2\x80\x93" "192 kHz, positive block capacity.");

// Renders a block and checks that nothing came out and every meter reads 0.
void expectSilentBlock (PluginProcessor& processor, int channels = 2)
{
    // The input is a steady 0.5, so zeros afterwards must have been written by the processor.
    // Signal length and block size are both 777, which makes this one callback, larger than the
    // 512 samples most tests here announce.
    auto signal = constantSignal (channels, 777, 0.5f);
    renderBlocks (processor, signal, 777);
    EXPECT_TRUE (allZero (signal));
    // Silent samples are not enough: levels left over from an earlier audible block have to be
    // gone as well.
    expectSilentMeters (processor);
}

// Covers three stages: no preparation at all, refused preparations after a good one, and the two
// ends of the accepted rate range.
TEST (AudioCallback, SilenceUntilAnAcceptablePreparation)
{
    // At 0 dB the gain leaves the level as it is, so silence can only come from the processor
    // holding its output back.
    const auto document = gainRack ({ { 0.0f, 0 } }, "quality='1x'");
    {
        const auto processor = makeRackProcessor();
        ASSERT_TRUE (install (*processor, document).wasOk());
        // An installed document alone must not sound; prepareToPlay has not run yet.
        expectSilentBlock (*processor);
    }

    struct Case
    {
        const char* name;
        double rate;
        int block;
    };
    // Each row breaks one bound. 44099.99 shows that the rate is not rounded up to 44.1 kHz before
    // the check. NaN compares false with both limits, so a test written as "below the minimum or
    // above the maximum" would let it through.
    const Case refused[] = {
        { "32 kHz", 32000.0, 512 },   { "384 kHz", 384000.0, 512 }, { "block 0", 48000.0, 0 },
        { "negative block", 48000.0, -1 }, { "NaN rate", std::numeric_limits<double>::quiet_NaN(), 512 },
        { "just below 44.1 kHz", 44099.99, 512 },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.name);
        // Also after the processor played: a refused preparation holds it.
        const auto processor = preparedRack (document);
        // This audible block proves that the setup works, so the silence after the refusal cannot
        // come from a rack that never played.
        auto signal = constantSignal (2, 512, 0.5f);
        renderBlocks (*processor, signal, 512);
        ASSERT_FALSE (allZero (signal));

        // prepareToPlay returns nothing, so a refusal shows only in the state it leaves: status
        // text, zero latency, the prepared flag and silent blocks.
        processor->prepareToPlay (c.rate, c.block);
        EXPECT_EQ (processor->getStatusText(), unsupported);
        EXPECT_EQ (processor->getLatencySamples(), 0);
        EXPECT_FALSE (processor->isPrepared());
        expectSilentBlock (*processor);
    }

    // Both limits belong to the accepted range.
    for (const double rate : { 44100.0, 192000.0 })
    {
        const auto processor = preparedRack (document, rate);
        EXPECT_TRUE (processor->isPrepared()) << rate;
    }
}

TEST (AudioCallback, SilenceForLayoutsTheProcessorDoesNotPlay)
{
    // A host that forces stereo in and mono out past the layout rule.
    PermissiveProcessor processor ("", "", 0.0, fourCharacterCode ("Orvk"));
    // The entries follow the bus order, main input and then sidechain. The sidechain is listed
    // even though it is disabled, because a JUCE layout needs one entry for each bus.
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (Channels::stereo());
    layout.inputBuses.add (Channels::disabled());
    layout.outputBuses.add (Channels::mono());
    // If the layout were turned down here, the rest would run on the default buses and prove
    // nothing about stereo in and mono out.
    ASSERT_TRUE (processor.setBusesLayout (layout));
    ASSERT_TRUE (install (processor, gainRack ({ { 0.0f, 0 } }, "quality='1x'")).wasOk());
    processor.prepareToPlay (48000.0, 512);
    EXPECT_EQ (processor.getStatusText(), unsupported);
    EXPECT_EQ (processor.getLatencySamples(), 0);
    expectSilentBlock (processor);

    // Three channels for a stereo preparation with the sidechain disabled.
    const auto rack = preparedRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
    // The preparation expects exactly two channels, so one too many and one too few must both be
    // silenced. No new prepareToPlay runs in between: the channel count is judged block by block.
    expectSilentBlock (*rack, 3);
    expectSilentBlock (*rack, 1);
    // The next block that matches plays again.
    auto signal = constantSignal (2, 256, 0.5f);
    // A mismatched block costs only itself and leaves the preparation standing. Only the last
    // sample is checked, so nothing is claimed about how the first ones come back.
    renderBlocks (*rack, signal, 256);
    EXPECT_EQ (signal[1].back(), 0.5f);
}

TEST (AudioCallback, ThePreparationRecordsTheHostsRateAndChannels)
{
    struct Case
    {
        // main serves for both the main input and the output, which keeps every row inside the
        // matching mono/stereo rule.
        Channels main, sidechain;
        double rate;
        int mainChannels, sidechainChannels;
    };
    const Case cases[] = {
        { Channels::mono(), Channels::disabled(), 44100.0, 1, 0 },
        { Channels::stereo(), Channels::stereo(), 96000.0, 2, 2 },
        { Channels::mono(), Channels::mono(), 192000.0, 1, 1 },
    };
    for (const auto& c : cases)
    {
        auto processor = makeRackProcessor();
        // Both read 0 on a fresh processor, so the values checked after preparation must come from
        // this row.
        EXPECT_EQ (processor->getHostRate(), 0.0);
        EXPECT_EQ (processor->getMainChannels(), 0);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.main);
        layout.inputBuses.add (c.sidechain);
        layout.outputBuses.add (c.main);
        ASSERT_TRUE (processor->setBusesLayout (layout)) << c.rate;
        processor->prepareToPlay (c.rate, 256);
        ASSERT_TRUE (processor->isPrepared()) << processor->getStatusText();
        EXPECT_EQ (processor->getHostRate(), c.rate);
        EXPECT_EQ (processor->getMainChannels(), c.mainChannels) << c.rate;
        EXPECT_EQ (processor->getSidechainChannels(), c.sidechainChannels) << c.rate;
    }
}

TEST (AudioCallback, MetersFollowTheBlock)
{
    const auto processor = preparedRack (gainRack ({ { -6.0f, 0 } }, "quality='1x'"));
    const auto& meters = processor->getProcessorMeters();
    auto signal = constantSignal (2, 48000, 0.5f);
    // The right channel is negative and half as large, so its peak of 0.25 shows that peaks are
    // absolute values and are kept per channel.
    signal[1].assign (signal[1].size(), -0.25f);
    // 48000 samples in blocks of 480 make 100 callbacks, enough to tell running totals from values
    // of the last block.
    renderBlocks (*processor, signal, 480);

    EXPECT_EQ (meters.inputPeak[0].load(), 0.5f);
    EXPECT_EQ (meters.inputPeak[1].load(), 0.25f);
    EXPECT_NEAR (meters.outputPeak[0].load(), 0.5f * decibels (-6.0f), 1e-6f);
    // One second of a constant is many times the 65 ms constant.
    EXPECT_NEAR (meters.inputMeanSquare[0].load(), 0.25f, 1e-5f);
    EXPECT_NEAR (meters.inputMeanSquare[1].load(), 0.0625f, 1e-5f);
    // A gain of -6 dB acts twice on a squared level, hence the factor for -12 dB: 0.25 times about
    // 0.251 is about 0.063.
    EXPECT_NEAR (meters.outputMeanSquare[0].load(), 0.25f * decibels (-12.0f), 1e-5f);
    // The counts add up over all 100 callbacks; a count of the last block alone would be 480.
    EXPECT_EQ (meters.inputCount[0].load(), 48000u);
    EXPECT_EQ (meters.outputCount[1].load(), 48000u);
    // Block power is the average of the channels' mean squares, 0.15625 here. The tolerance of
    // 1e-9 is too tight for a value that still approaches its target through the 65 ms smoothing.
    EXPECT_NEAR (meters.inputBlockPower.load(), (0.25 + 0.0625) / 2.0, 1e-9);
    // The rack peaks are one value for both channels, the larger one: 0.5, not 0.25.
    EXPECT_EQ (meters.rackInputPeak.load(), 0.5f);
    EXPECT_NEAR (meters.rackOutputPeak.load(), 0.5f * decibels (-6.0f), 1e-6f);

    // A single-module build has no block power.
    const auto single = makeSingleModuleProcessor ("test-gain");
    single->prepareToPlay (48000.0, 480);
    auto block = constantSignal (2, 480, 0.5f);
    renderBlocks (*single, block, 480);
    // A mean of squares cannot be negative, so -1 tells "not measured" apart from the 0 of a
    // silent block.
    EXPECT_EQ (single->getProcessorMeters().inputBlockPower.load(), -1.0);
    EXPECT_EQ (single->getProcessorMeters().inputPeak[0].load(), 0.5f);
}

TEST (AudioCallback, HostBypassPlaysTheDryInputDelayedByTheReportedLatency)
{
    struct Case
    {
        const char* quality;
        float tolerance; // the oversamplers against a plain delay, for partials up to 10 kHz of 0.8 peak
    };
    // A tolerance of 0 also selects the exact comparison below: at 1x the bypassed path has to be
    // a pure delay, sample for sample.
    const Case cases[] = { { "1x", 0.0f }, { "2x", 2e-4f }, { "4x", 2e-4f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.quality);
        // The 6 dB gain would nearly double each sample, so processed signal left in the bypassed
        // output would break the comparison.
        const auto processor = preparedRack (gainRack ({ { 6.0f, 37 } }, juce::String ("quality='") + c.quality + "'"));
        const int latency = processor->getLatencySamples();
        // Partials up to 10 kHz: inside the oversamplers' pass band.
        std::vector<std::vector<float>> input (2, std::vector<float> (16384, 0.0f));
        // Four partials of 0.2 each can reach at most 0.8, the peak that the tolerances are stated
        // for.
        for (const double f : { 110.0, 1000.0, 4500.0, 10000.0 })
            for (int ch = 0; ch < 2; ++ch)
            {
                const auto partial = sine (f, 48000.0, 16384, 0.2, ch);
                for (int i = 0; i < 16384; ++i)
                    input[(std::size_t) ch][(std::size_t) i] += partial[(std::size_t) i];
            }
        auto signal = input;
        renderBlocks (*processor, signal, 512, true);
        EXPECT_TRUE (processor->wasHostBypassed());

        // The rack's bypass ramp has long settled after 4096 samples.
        float worst = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 4096; i < 16384; ++i)
            {
                // Output sample i belongs to input sample i - latency: with a latency of 37,
                // output 4096 is compared with input 4059. The start at 4096 also keeps the index
                // from going below 0, as long as the latency is no larger than that.
                const float expected = input[(std::size_t) ch][(std::size_t) (i - latency)];
                const float got = signal[(std::size_t) ch][(std::size_t) i];
                if (c.tolerance == 0.0f)
                {
                    // The assertion stops at the first wrong sample and names it, while the other
                    // rows collect the largest error and check it once after the loops.
                    ASSERT_EQ (got, expected) << "channel " << ch << " sample " << i;
                }
                worst = std::max (worst, std::fabs (got - expected));
            }
        EXPECT_LE (worst, c.tolerance);
        // The output meters keep running while the host bypasses the plug-in.
        EXPECT_GT (processor->getProcessorMeters().outputPeak[0].load(), 0.0f);

        // Starts from the untouched input, since signal now holds the bypassed output. The flag
        // must follow the latest callback and not stick once set.
        auto normal = input;
        renderBlocks (*processor, normal, 512, false);
        EXPECT_FALSE (processor->wasHostBypassed());
    }
}

TEST (AudioCallback, DoublePrecisionBlocksAreSilent)
{
    const auto processor = preparedRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
    // An audible float block first, so the meters hold levels that the double-precision blocks
    // then have to clear.
    auto warm = constantSignal (2, 512, 0.5f);
    renderBlocks (*processor, warm, 512);

    juce::MidiBuffer midi;
    // A note gives the callback something to remove: the MIDI buffer has to come back empty along
    // with the audio.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    for (const bool bypassed : { false, true })
    {
        juce::AudioBuffer<double> buffer (2, 300);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.5, 300);
        if (bypassed)
            processor->processBlockBypassed (buffer, midi);
        else
            processor->processBlock (buffer, midi);
        // This reads the buffer's own flag, which getWritePointer dropped when the samples were
        // filled, so it is true only after the whole buffer was cleared.
        EXPECT_TRUE (buffer.hasBeenCleared());
        EXPECT_EQ (buffer.getMagnitude (0, 300), 0.0);
        EXPECT_TRUE (midi.isEmpty());
        expectSilentMeters (*processor);
    }

    // The float path was never shut out.
    auto signal = constantSignal (2, 256, 0.5f);
    renderBlocks (*processor, signal, 256);
    EXPECT_EQ (signal[0].back(), 0.5f);
}

TEST (AudioCallback, BlocksLargerThanAnnouncedAreRenderedInChunks)
{
    const auto document = gainRack ({ { -3.0f, 37 } }, "quality='2x'");
    const auto announced = preparedRack (document, 48000.0, 64);
    // Filters and delays carry state from block to block, so the reference needs its own processor
    // with the same preparation.
    const auto reference = preparedRack (document, 48000.0, 64);
    const auto input = musicLike (48000.0, 8000, 2, 3);
    auto big = input, small = input;
    // A call of 1000 samples is no multiple of 64: cut at the capacity it gives 15 chunks of 64
    // and a rest of 40. Chunk edges thus fall elsewhere than in the reference, which runs 125 full
    // blocks, and any state lost at an edge would show.
    renderBlocks (*announced, big, 1000);
    renderBlocks (*reference, small, 64);
    for (int ch = 0; ch < 2; ++ch)
        for (std::size_t i = 0; i < big[0].size(); ++i)
            ASSERT_NEAR (big[(std::size_t) ch][i], small[(std::size_t) ch][i], 1e-6f) << i;
}

TEST (AudioCallback, EnginesHearTheHostTempoWithinItsRange)
{
    const auto processor = preparedRack (rackDocument (recorderModule (uuidFor (0), 0), {}, "quality='1x'"));
    TestPlayHead head;
    struct Case
    {
        bool attached;
        bool present;
        double bpm;
        double expected;
    };
    // The range includes both ends, 20 and 999. A tempo outside it is replaced by the default of
    // 140 and not clamped: 10 gives 140, not 20. A missing position or play head gives the same
    // default, even though the head holds a usable 90.
    const Case cases[] = {
        { true, true, 120.0, 120.0 }, { true, true, 10.0, 140.0 },  { true, true, 1200.0, 140.0 }, { true, true, 20.0, 20.0 },
        { true, true, 999.0, 999.0 }, { true, true, 0.0, 140.0 },   { true, false, 90.0, 140.0 },  { false, true, 90.0, 140.0 },
    };
    for (const auto& c : cases)
    {
        head.present = c.present;
        head.bpm = c.bpm;
        processor->setPlayHead (c.attached ? &head : nullptr);
        // Without this the search below could find a tempo from the preparation or the previous
        // row.
        recorderLog().clear();
        auto signal = constantSignal (2, 64, 0.1f);
        renderBlocks (*processor, signal, 64);
        // No row expects -1, so a block in which the engine is told no tempo at all fails.
        double last = -1.0;
        // The count is limited to the capacity so that the loop stays inside the entries array.
        const int count = std::min (recorderLog().count.load(), RecorderLog::capacity);
        for (int i = 0; i < count; ++i)
            if (recorderLog().entries[(std::size_t) i].call == RecorderLog::tempo)
                last = recorderLog().entries[(std::size_t) i].number;
        EXPECT_EQ (last, c.expected) << c.bpm << (c.attached ? "" : ", no play head") << (c.present ? "" : ", no position");
    }
    // The head is declared after the processor and is destroyed first, so the processor must let
    // go of the pointer here.
    processor->setPlayHead (nullptr);
}

TEST (AudioCallback, TheLastBlockLeavesTheTempoWhetherItCameFromTheHostAndTheTransport)
{
    const auto processor = preparedRack (rackDocument (recorderModule (uuidFor (0), 0), {}, "quality='1x'"));
    // These are the values before any block has run: the default tempo, not known to come from a
    // host.
    EXPECT_EQ (processor->getTempo(), 140.0);
    EXPECT_FALSE (processor->isTempoKnown());
    EXPECT_FALSE (processor->isTransportPlaying());

    TestPlayHead head;
    struct Case
    {
        bool attached, present;
        double bpm;
        bool playing;
        double tempo;
        bool known, transport;
    };
    // Known tempo and transport are separate: 10 BPM is out of range and falls back to 140, yet
    // the transport still counts as playing. Without a position or play head neither holds,
    // whatever the head says. The rows share one processor, so each must replace what the last one
    // left, and the final row shows recovery after the play head was gone.
    const Case cases[] = {
        { true, true, 120.0, true, 120.0, true, true },    { true, true, 999.0, false, 999.0, true, false },
        { true, true, 10.0, true, 140.0, false, true },    { true, true, 0.0, false, 140.0, false, false },
        { true, false, 90.0, true, 140.0, false, false },  { false, true, 90.0, true, 140.0, false, false },
        { true, true, 20.0, true, 20.0, true, true },
    };
    for (const auto& c : cases)
    {
        head.present = c.present;
        head.bpm = c.bpm;
        head.playing = c.playing;
        processor->setPlayHead (c.attached ? &head : nullptr);
        auto signal = constantSignal (2, 64, 0.1f);
        renderBlocks (*processor, signal, 64);
        const auto name = juce::String (c.bpm) + (c.playing ? " playing" : "") + (c.attached ? "" : ", no play head")
                          + (c.present ? "" : ", no position");
        EXPECT_EQ (processor->getTempo(), c.tempo) << name;
        EXPECT_EQ (processor->isTempoKnown(), c.known) << name;
        EXPECT_EQ (processor->isTransportPlaying(), c.transport) << name;
    }
    processor->setPlayHead (nullptr);
}

// Counts the recorder's key calls that carried a key.
int keyedCalls()
{
    int keyed = 0;
    const int count = std::min (recorderLog().count.load(), RecorderLog::capacity);
    // A key call whose flag is off was made without a key and does not count.
    for (int i = 0; i < count; ++i)
        if (const auto& e = recorderLog().entries[(std::size_t) i]; e.call == RecorderLog::key && e.flag)
            ++keyed;
    return keyed;
}

TEST (AudioCallback, TheSidechainFeedsTheExternalKey)
{
    // In the rack a connected sidechain always keys the modules that follow it.
    {
        auto processor = makeRackProcessor();
        // The sidechain is input bus 1 and has to be enabled before prepareToPlay, which fixes the
        // channel count that blocks must match.
        ASSERT_TRUE (processor->getBus (true, 1)->enable());
        ASSERT_TRUE (install (*processor, rackDocument (recorderModule (uuidFor (0), 0).replace ("typeId", "key='external' typeId"),
                                                        "<Graph/>", "quality='1x'"),
                              false)
                         .wasOk());
        processor->prepareToPlay (48000.0, 256);
        ASSERT_TRUE (processor->isReady()) << processor->getStatusText();
        recorderLog().clear();
        // Four channels: the main pair first, then the sidechain pair, in bus order.
        auto signal = constantSignal (4, 256, 0.25f);
        renderBlocks (*processor, signal, 256);
        EXPECT_GT (keyedCalls(), 0);
        EXPECT_EQ (processor->getProcessorMeters().sidechainChannels.load(), 2);
        EXPECT_EQ (processor->getProcessorMeters().sidechainPeak.load(), 0.25f);
    }

    // A keyed single-module build listens to it only while its switch is on.
    auto processor = makeSingleModuleProcessor ("test-recorder");
    // The switch is dereferenced in the loop below, so a build without one has to stop the test
    // here.
    ASSERT_NE (processor->getExternalKeySwitch(), nullptr);
    ASSERT_TRUE (processor->getBus (true, 1)->enable());
    processor->prepareToPlay (48000.0, 256);
    ASSERT_TRUE (processor->isReady()) << processor->getStatusText();
    // Off, on and off again on one preparation: the switch takes effect with the next block, in
    // both directions.
    for (const bool on : { false, true, false })
    {
        processor->getExternalKeySwitch()->setValueNotifyingHost (on ? 1.0f : 0.0f);
        recorderLog().clear();
        auto signal = constantSignal (4, 256, 0.25f);
        renderBlocks (*processor, signal, 256);
        EXPECT_EQ (keyedCalls() > 0, on) << (on ? "switch on" : "switch off");
        // The sidechain meter reports the connected channels whether or not the switch lets the
        // engine hear them.
        EXPECT_EQ (processor->getProcessorMeters().sidechainChannels.load(), 2);
    }
}

} // namespace
} // namespace orvik::testing
