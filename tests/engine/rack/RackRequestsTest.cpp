#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "engine/rack/Scope.h"
#include "tests/engine/rack/RackTestSupport.h"
#include "tests/support/FakeModules.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::testing;

namespace
{

// Fills every channel with one value and renders it in blocks of 64. The rendered copy is thrown
// away, so callers look at what the rack recorded, not at the output. A failed assertion here
// returns from this helper only; the calling test goes on.
void renderConstant (Rack& rack, float value, int samples, int channels = 1)
{
    std::vector<std::vector<float>> signal ((std::size_t) channels, std::vector<float> ((std::size_t) samples, value));
    ASSERT_TRUE (render (rack, signal, 64));
}

TEST (RackMeters, ExchangedFieldsAreReadAndReset)
{
    Rack rack;
    // A gain of 0 dB makes the output peak equal the input value, so the numbers below can be
    // compared directly.
    load (rack, rackDocument (gainModule (uuidFor (0), 0.0f, 48)));
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());

    auto meters = rack.readModuleMeters (uuidFor (0));
    EXPECT_DOUBLE_EQ (meters.latencyMs, 1.0) << "48 samples at 48 kHz";
    EXPECT_EQ (meters.outputPeak, 0.0f);

    // Two renders with no read between them. A meter that kept only the newest block would show
    // 0.2 here, while a held maximum shows 0.5.
    renderConstant (rack, 0.5f, 256, 2);
    renderConstant (rack, 0.2f, 256, 2);
    meters = rack.readModuleMeters (uuidFor (0));
    EXPECT_FLOAT_EQ (meters.outputPeak, 0.5f) << "the block maximum, not the latest";
    EXPECT_FLOAT_EQ (meters.peakL, 0.5f);
    EXPECT_FLOAT_EQ (meters.peakR, 0.5f);
    EXPECT_GT (meters.outputRms, 0.0f);
    EXPECT_GT (meters.inputRms, 0.0f);
    EXPECT_TRUE (std::isinf (meters.integratedLufs)) << "no loudness meter on this type";

    // No audio ran since the last read, so a level above zero could only be one that read had
    // failed to clear.
    meters = rack.readModuleMeters (uuidFor (0));
    EXPECT_EQ (meters.outputPeak, 0.0f);
    EXPECT_EQ (meters.peakL, 0.0f);
    EXPECT_EQ (meters.outputRms, 0.0f);
    EXPECT_EQ (meters.inputRms, 0.0f);
    EXPECT_DOUBLE_EQ (meters.latencyMs, 1.0) << "plain reads stay";

    // An unknown uuid still gets a filled answer. The latency of -1 sets it apart from a module
    // with no latency, and the sign of the loudness is checked separately because isinf accepts
    // both infinities.
    const auto unknown = rack.readModuleMeters ("nope");
    EXPECT_EQ (unknown.latencyMs, -1.0);
    EXPECT_TRUE (std::isinf (unknown.integratedLufs) && unknown.integratedLufs < 0);
    EXPECT_TRUE (std::isinf (unknown.shortTermLufs) && unknown.shortTermLufs < 0);
}

// While audio raises the maxima, every read sees one whole block maximum
// (0.5 here) or nothing; a maximum never drops between reads.
TEST (RackMeters, MaximaOnlyRiseWhileAudioRuns)
{
    Rack rack;
    load (rack, rackDocument (gainModule (uuidFor (0), 0.0f, 0)));
    ASSERT_TRUE (rack.prepare (1, 48000.0).wasOk());
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&] {
        // The buffer belongs to the audio thread. It is refilled for every block because process
        // works in place.
        std::vector<float> block (64);
        while (! stop.load())
        {
            // One sample of 0.5 among samples of 0.1. A peak published partway through the block
            // could be read as 0.1, which the check below turns down.
            for (int i = 0; i < 64; ++i)
                block[(std::size_t) i] = i == 17 ? 0.5f : 0.1f;
            float* channels[] = { block.data() };
            rack.process (channels, 1, 64, nullptr, 0);
            blocks.fetch_add (1);
        }
    });
    // Reading starts only after one block has finished, so the loop below doesn't spend its reads
    // on a thread that isn't running yet.
    while (blocks.load() == 0)
        std::this_thread::yield();
    int nonZero = 0;
    // Makes at least 2000 reads. If none of them has met a peak, it goes on to at most 2000000, so
    // that slow scheduling of the audio thread doesn't fail the test.
    for (int i = 0; i < 2000 || (nonZero == 0 && i < 2000000); ++i)
    {
        const auto peak = rack.readModuleMeters (uuidFor (0)).outputPeak;
        ASSERT_TRUE (peak == 0.0f || peak == 0.5f) << peak;
        nonZero += peak > 0.0f ? 1 : 0;
    }
    // The thread holds references to the rack and both atomics, so it has to be joined before they
    // go out of scope.
    stop = true;
    audio.join();
    EXPECT_GT (nonZero, 0);
}

TEST (RackRealtimeWrite, AnswersAndRetries)
{
    Rack rack;
    load (rack, rackDocument (gainModule (uuidFor (0), 0.0f, 0)));
    ASSERT_TRUE (rack.prepare (1, 48000.0).wasOk());
    auto& m = *rack.preparedModules[0];

    struct Case
    {
        int module, parameter;
        float value;
        int answer;
    };
    // Covers indices below and past the range, values that aren't finite, and 1.5, which lies
    // above the normalised range. Parameter 2 turns down 0.5 although that is between 0 and 1, so
    // being in range isn't enough for a value to be taken.
    const Case cases[] = {
        { 1, 0, 0.5f, Rack::rejected },  { -1, 0, 0.5f, Rack::rejected }, { 0, 3, 0.5f, Rack::rejected },
        { 0, -1, 0.5f, Rack::rejected }, { 0, 0, std::numeric_limits<float>::quiet_NaN(), Rack::rejected },
        { 0, 0, std::numeric_limits<float>::infinity(), Rack::rejected },
        { 0, 2, 0.5f, Rack::rejected },  { 0, 0, 1.5f, Rack::rejected },
    };
    for (const auto& c : cases)
        EXPECT_EQ (rack.setModuleParameterRealtime (c.module, c.parameter, c.value), c.answer) << c.module << " " << c.parameter << " " << c.value;

    const auto before = m.liveSequence.load();
    // Writing the value already held counts as applied but leaves the sequence alone, so whoever
    // watches the sequence sees no change.
    EXPECT_EQ (rack.setModuleParameterRealtime (0, 0, m.liveValues[0].load()), Rack::applied);
    EXPECT_EQ (m.liveSequence.load(), before) << "the current value writes nothing";

    // Held for an edit: busy, and the value lands when retried later.
    rack.suspendAudio();
    // Busy differs from rejected in that the same call can succeed later. The sequence must not
    // move here, since a busy write leaves nothing behind.
    EXPECT_EQ (rack.setModuleParameterRealtime (0, 0, 1.0f), Rack::busy);
    EXPECT_EQ (m.liveSequence.load(), before);
    rack.resumeAudio();
    EXPECT_EQ (rack.setModuleParameterRealtime (0, 0, 1.0f), Rack::applied);
    // One applied write moves the sequence by two, not by one. That is the usual scheme of a
    // sequence lock, where an odd count marks a write under way.
    EXPECT_EQ (m.liveSequence.load(), before + 2);
    EXPECT_EQ (m.liveValues[0].load(), 1.0f);

    // The next block renders with it: +24 dB.
    std::vector<float> block (64, 0.01f);
    float* channels[] = { block.data() };
    ASSERT_TRUE (rack.process (channels, 1, 64, nullptr, 0));
    // 0.01 raised by 24 dB is about 0.158. Checking the last sample against 0.1 leaves room for a
    // gain that is still moving at the start of the block.
    EXPECT_GT (block[63], 0.1f);

    // Another live writer holds the value lock: busy.
    rack.liveValueLock = true;
    EXPECT_EQ (rack.setModuleParameterRealtime (0, 0, 0.0f), Rack::busy);
    rack.liveValueLock = false;
}

TEST (RackRealtimeWrite, LatencyChangesAreRefused)
{
    // The de-esser's look-ahead follows its smoothing (value 1).
    Rack rack;
    load (rack, rackDocument ("<Module uuid='" + uuidFor (0) + "' typeId='c-de-esser'/>"));
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());
    const auto& descriptors = registry::getParameterDescriptors ("c-de-esser");
    const float current = rack.preparedModules[0]->liveValues[1].load();
    // Picks the far end of the range, so 0.2 becomes 1 and 0.7 becomes 0, and snaps it if the
    // parameter has steps. The refusal then can't come from an unchanged or off-grid value and
    // must come from the latency.
    const float other = descriptors[1].steps >= 2 ? snapToGrid (current < 0.5f ? 1.0f : 0.0f, descriptors[1].steps)
                                                  : (current < 0.5f ? 1.0f : 0.0f);
    EXPECT_EQ (rack.setModuleParameterRealtime (0, 1, other), Rack::rejected);
    EXPECT_EQ (rack.preparedModules[0]->liveValues[1].load(), current);
    const float sensitivity = rack.preparedModules[0]->liveValues[0].load();
    // The new value always differs from the current one, for example 0.3 gives 0.75 and 0.6 gives
    // 0.25, so applied doesn't just mean that nothing had to change.
    EXPECT_EQ (rack.setModuleParameterRealtime (0, 0, sensitivity < 0.5f ? 0.75f : 0.25f), Rack::applied)
        << "values that keep the latency apply";
}

TEST (RackBusLevels, TargetsAndDocumentLevels)
{
    Rack rack;
    load (rack, rackDocument (gainModule (uuidFor (0), 0.0f, 0, "bus='fx'"),
                              "<Graph><Bus id='main'/><Bus id='fx'/></Graph>"));
    ASSERT_TRUE (rack.prepare (1, 48000.0).wasOk());

    struct Case
    {
        int index;
        float db;
        float expected; // target of bus 1 afterwards
    };
    // The rows run in order on one rack. The first sets bus 1 to -6 dB, about 0.501, and the next
    // three must leave that in place because the index or the value is unusable. From -60 dB down
    // the target is exactly 0, and 12 dB is held to +6 dB, about 1.995.
    const Case cases[] = {
        { 1, -6.0f, std::pow (10.0f, -6.0f / 20.0f) }, { 16, 0.0f, std::pow (10.0f, -6.0f / 20.0f) },
        { -1, 0.0f, std::pow (10.0f, -6.0f / 20.0f) }, { 1, std::numeric_limits<float>::quiet_NaN(), std::pow (10.0f, -6.0f / 20.0f) },
        { 1, -60.0f, 0.0f },                             { 1, -80.0f, 0.0f },
        { 1, 12.0f, std::pow (10.0f, 6.0f / 20.0f) },
    };
    for (const auto& c : cases)
    {
        rack.setBusGainTarget (c.index, c.db);
        EXPECT_FLOAT_EQ (rack.busGainTarget[1].load(), c.expected) << c.index << " " << c.db;
    }

    // A level edit ramps linearly over 12 ms (main carries the input).
    renderConstant (rack, 0.5f, 4800);
    rack.setBusGainTarget (0, -6.0f);
    std::vector<std::vector<float>> signal { std::vector<float> (1200, 0.5f) };
    ASSERT_TRUE (render (rack, signal, 64));
    // 0.012 times 48000 is 576 samples, or nine blocks of 64, so the ramp has to carry on smoothly
    // across block edges.
    const int ramp = (int) std::floor (0.012 * 48000.0);
    const float low = std::pow (10.0f, -6.0f / 20.0f);
    // The first sample after the edit has already taken one step of 576. Sample k therefore
    // carries (k + 1) / 576 of the change, and the halfway point is sample 287, not 288, at about
    // 0.375.
    EXPECT_NEAR (signal[0][0], 0.5f * (1.0f + (low - 1.0f) / ramp), 1e-5f);
    EXPECT_NEAR (signal[0][(std::size_t) ramp / 2 - 1], 0.5f * (1.0f + (low - 1.0f) * 0.5f), 1e-4f);
    EXPECT_NEAR (signal[0][(std::size_t) ramp + 10], 0.5f * low, 1e-6f);

    EXPECT_TRUE (rack.setBusGainDb ("fx", -3.0f));
    EXPECT_EQ (rack.graph.buses[1].gainDb, -3.0f);
    // Unlike setBusGainTarget, which limits a high level, setBusGainDb refuses values outside -60
    // to 6 dB and keeps the stored level, here -3.
    for (const float bad : { 6.5f, -61.0f, std::numeric_limits<float>::quiet_NaN() })
        EXPECT_FALSE (rack.setBusGainDb ("fx", bad)) << bad;
    EXPECT_FALSE (rack.setBusGainDb ("nope", 0.0f));
    EXPECT_EQ (rack.graph.buses[1].gainDb, -3.0f);
}

TEST (RackBusLevels, PeaksOfMainWithoutAGraph)
{
    Rack rack;
    load (rack, rackDocument (gainModule (uuidFor (0), 0.0f, 0)));
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());
    renderConstant (rack, 0.25f, 128, 2);
    // A document without a Graph still has a bus called main. Reading its peaks clears them, and a
    // bus that doesn't exist reads as silence.
    const auto peaks = rack.readBusPeaks ("main");
    EXPECT_FLOAT_EQ (peaks[0], 0.25f);
    EXPECT_FLOAT_EQ (peaks[1], 0.25f);
    EXPECT_EQ (rack.readBusPeaks ("main"), (std::array<float, 2> { 0.0f, 0.0f }));
    EXPECT_EQ (rack.readBusPeaks ("fx"), (std::array<float, 2> { 0.0f, 0.0f }));
    EXPECT_EQ (rack.getBusDuckingDb ("main"), 0.0f);
}

TEST (RackScope, SilenceSineAndRate)
{
    Rack rack;
    load (rack, rackDocument (gainModule (uuidFor (0), 0.0f, 0)));
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());
    // The rate passed in is 0, yet the answer names 48000, the rate the rack was prepared with.
    // Before any audio the spectrum rests at -140 dB and the waveform at 0.
    auto scope = rack.getModuleScope (uuidFor (0), 0.0);
    EXPECT_EQ ((double) scope["rate"], 48000.0);
    ASSERT_EQ (scope["pre"].size(), 72);
    for (int i = 0; i < 72; ++i)
        EXPECT_EQ ((double) scope["post"][i], -140.0);
    ASSERT_EQ (scope["waveIn"].size(), 240);
    for (int i = 0; i < 240; ++i)
        EXPECT_EQ ((double) scope["waveOut"][i], 0.0);
    EXPECT_TRUE (rack.getModuleScope ("nope", 48000.0).isVoid());

    // A full-scale sine at the centre of bin 85 (about 996 Hz at 48 kHz).
    const double frequency = 85.0 * 48000.0 / 4096.0;
    ScopeFrames frames {};
    // Frames are interleaved, left then right. Only the left side gets the sine; the right stays
    // at zero.
    for (int i = 0; i < scopeFrames; ++i)
        frames[(std::size_t) (2 * i)] = (float) std::sin (2.0 * M_PI * frequency * i / 48000.0);
    const auto spectrum = computeScopeSpectrum (frames, 48000.0);
    double loudest = -200.0;
    int band = -1;
    for (int i = 0; i < 72; ++i)
        if ((double) spectrum[i] > loudest)
        {
            loudest = spectrum[i];
            band = i;
        }
    EXPECT_NEAR (loudest, 0.0, 0.1);
    // The 72 bands run from 20 Hz to 20 kHz in equal ratios of about 1.10. A tone is thus at most
    // about 5 percent from the nearest centre, inside the 6 percent allowed; for 996 Hz that is
    // band 40, at about 980 Hz.
    const double centre = 20.0 * std::pow (1000.0, band / 71.0);
    EXPECT_NEAR (std::log (centre / frequency), 0.0, std::log (1.06)) << "the loudest band holds the sine";

    // Waveform rows: the last 2400 frames, 20 to a row, oldest first; each
    // row's extremes over both channels and 0, to 0.001.
    ScopeFrames ramp {};
    // Frames older than the last 2400 hold 5 and -5, so a row that reached too far back would show
    // a value no proper row can have.
    for (int i = 0; i < scopeFrames; ++i)
    {
        const int row = (i - (scopeFrames - 2400)) / 20;
        ramp[(std::size_t) (2 * i)] = i < scopeFrames - 2400 ? 5.0f : 0.0012345f * (float) row;
        ramp[(std::size_t) (2 * i + 1)] = i < scopeFrames - 2400 ? -5.0f : -0.5f;
    }
    const auto history = buildWaveformHistory (ramp);
    ASSERT_EQ (history.size(), 240);
    for (int row = 0; row < 120; ++row)
    {
        // Each row takes two places, the lowest value and then the highest. The low comes from the
        // right channel and the high from the left; for row 10 the left holds 0.012345, which is
        // rounded to 0.012.
        EXPECT_DOUBLE_EQ ((double) history[2 * row], -0.5) << row;
        EXPECT_DOUBLE_EQ ((double) history[2 * row + 1], std::round (0.0012345f * (float) row * 1000.0) / 1000.0) << row;
    }
}

TEST (RackCommands, OverridesAreCheckedBeforeTheEngineSeesThem)
{
    useConvolutionStandIn (true);
    Rack rack;
    load (rack, rackDocument ("<Module uuid='" + uuidFor (0) + "' typeId='c-shadel'/>"));
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());
    // Bad entries for indices 0 and 1 come after the good ones, so the reply also shows that a
    // dropped entry doesn't undo an earlier one that was taken.
    const Rack::ValueOverride overrides[] = {
        { 0, 0.25f }, { 1, 0.5f },                                   // taken
        { 0, std::numeric_limits<float>::quiet_NaN() }, { 0, 1.5f }, // dropped
        { 1, 0.3f },                                                 // off the grid: dropped
        { 2, 0.0f }, { -1, 0.0f },                                   // no such index
    };
    juce::var message (new juce::DynamicObject());
    message.getDynamicObject()->setProperty ("op", "display");
    const auto reply = rack.sendModuleCommand (uuidFor (0), message, overrides, (int) std::size (overrides));
    ASSERT_EQ (reply["values"].size(), 2);
    EXPECT_FLOAT_EQ ((float) (double) reply["values"][0], 0.25f);
    EXPECT_FLOAT_EQ ((float) (double) reply["values"][1], 0.5f);
    EXPECT_EQ (reply["op"].toString(), "display");
    EXPECT_TRUE (rack.sendModuleCommand ("nope", message, nullptr, 0).isVoid());
    useConvolutionStandIn (false);
}

TEST (RackCommands, ReloadImpulseResponse)
{
    useConvolutionStandIn (true);
    Rack rack;
    load (rack, rackDocument ("<Module uuid='" + uuidFor (0) + "' typeId='c-shadel' fakeLatency='100' generation='1'/>"));
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());
    juce::var reload (new juce::DynamicObject());
    reload.getDynamicObject()->setProperty ("op", "reload-ir");
    juce::var display (new juce::DynamicObject());
    display.getDynamicObject()->setProperty ("op", "display");
    // Asks the engine in use for its generation, which tells whether a reload replaced it.
    auto generation = [&] { return (int) rack.sendModuleCommand (uuidFor (0), display, nullptr, 0)["generation"]; };
    // Changing the module's preserved XML stands for a newly synced impulse response. The running
    // engine doesn't follow these edits by itself; the reload command picks them up.
    auto& element = *rack.modules[0].preserved;

    // Same latency: the new engine takes over, the tail follows it.
    element.setAttribute ("generation", 2);
    auto reply = rack.sendModuleCommand (uuidFor (0), reload, nullptr, 0);
    EXPECT_FALSE (reply.hasProperty ("error"));
    EXPECT_EQ (generation(), 2);
    EXPECT_DOUBLE_EQ (rack.tailSeconds.load(), 3.0);
    EXPECT_EQ (rack.entryWord.load(), 0u) << "audio released again";

    // A different latency: refused, the old engine stays.
    element.setAttribute ("generation", 3);
    element.setAttribute ("fakeLatency", 200);
    reply = rack.sendModuleCommand (uuidFor (0), reload, nullptr, 0);
    EXPECT_EQ (reply["error"].toString(), "The synced IR length changed. Update RISE to rebuild the delay compensation.");
    EXPECT_EQ (generation(), 2);

    // The new engine fails to prepare: its message, the old engine stays.
    element.setAttribute ("fakeLatency", 100);
    element.setAttribute ("fakeFail", "1");
    reply = rack.sendModuleCommand (uuidFor (0), reload, nullptr, 0);
    EXPECT_EQ (reply["error"].toString(), "C-Shadel test IR is missing");
    EXPECT_EQ (generation(), 2);
    std::vector<std::vector<float>> signal (2, std::vector<float> (256, 0.1f));
    EXPECT_TRUE (render (rack, signal, 64)) << "the rack still renders";
    useConvolutionStandIn (false);
}

TEST (RackState, PreservedRootReads)
{
    Rack rack;
    // Before anything is loaded, the reads fall back to an empty text, false and the caller's
    // default.
    EXPECT_EQ (rack.getUiState(), "");
    EXPECT_FALSE (rack.getStateBoolAttribute ("fixedLatency"));
    EXPECT_EQ (rack.getStateStringAttribute ("channelMode", "stereo"), "stereo");
    // rackDocument has no argument for a UiState element, so it is spliced in just ahead of the
    // module list.
    load (rack, rackDocument ({}, {}, "fixedLatency='1' channelMode='mono'").replace ("<Modules>", "<UiState encoding='json'>{\"a\":1}</UiState><Modules>"));
    EXPECT_EQ (rack.getUiState(), "{\"a\":1}");
    EXPECT_TRUE (rack.getStateBoolAttribute ("fixedLatency"));
    // An attribute absent from a loaded document reads as false, just as it does with no document.
    EXPECT_FALSE (rack.getStateBoolAttribute ("lowLatency"));
    EXPECT_EQ (rack.getStateStringAttribute ("channelMode", "stereo"), "mono");
}

} // namespace
