/*
 * Runs the registered reverb engine and a plain reference through the same input and the same
 * script of control changes, then compares samples, meters, trace and decay figures. drive walks
 * the script and is where values, tempo and bypass change; the callbacks of runEngine and
 * runReference read those variables by reference at each block. Both runs process their signal in
 * place and gather the results in an Outcome. One test holds the engine against the reference at
 * three sample rates, the other holds the engine against itself over different block sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/C224/Reverb224Parameters.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/Core/C224/ReferenceReverb224.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::reverb224;

namespace
{

using Changes = std::vector<std::pair<const char*, double>>;

// Writes a value in real units into the normalised parameter array. A choice is given by its index
// and spread evenly over 0 to 1: with nine choices, index 2 becomes 2 / 8 = 0.25, so a choice
// needs at least two steps. The id has to be a registered one, since its index is used unchecked.
void setReal (std::vector<float>& values, const char* id, double real)
{
    const auto index = (std::size_t) registry::findParameterIndex ("c-224", id);
    const auto& d = registry::getParameterDescriptors ("c-224")[index];
    values[index] = d.choices.isEmpty() ? d.toNormalised (real) : (float) (real / (d.steps - 1));
}

// A change of values, or of tempo (bpm > 0), from a sample on.
struct Event
{
    // Positions must not fall from one event to the next, because drive goes through the list once
    // and stops at the first event still ahead.
    int at;
    Changes changes;
    double bpm = 0.0;
    int bypass = -1; // 0 off, 1 on, else unchanged
};

// A run through every path of the engine: ramps, both filters, a program
// change and a second one during its fade, both sync targets with tempo
// changes, the bypass, filters switched off, and silence at the end for the
// tail measurement.
struct Scenario
{
    Changes start { { "program", 2 },  { "mix", 60.0 },          { "wet-low-cut", 150.0 }, { "wet-high-cut", 8000.0 },
                    { "modulation", 30.0 }, { "decay", 3.5 }, { "pre-delay", 20.0 } };
    // All positions are multiples of 64, so blocks of 64 reach them without being cut and the
    // blocks of engine and reference pair up one to one. The second program change follows the
    // first by 640 samples, 13 ms at 48 kHz.
    std::vector<Event> events {
        { 12800, { { "decay", 6.0 }, { "mix", 80.0 } } },
        { 19200, { { "program", 0 } } },
        { 19840, { { "program", 8 } } },
        { 25600, { { "sync", 1 }, { "sync-division", 4 } } },
        { 28800, {}, 90.0 },
        { 32000, {}, 0.0, 1 },
        { 33280, {}, 0.0, 0 },
        { 35840, { { "wet-low-cut", 20.0 }, { "wet-high-cut", 20000.0 }, { "sync-target", 1 }, { "sync-division", 15 } } },
        { 38400, {}, 100.0 },
        { 44800, { { "program", 6 }, { "size", 60.0 }, { "diffusion", 10.0 } } },
    };
};

struct Outcome
{
    std::vector<std::vector<float>> signal;
    std::vector<float> trace;
    std::vector<float> inputPeaks, outputPeaks;
    // measuredTail stays at -1 when the engine's display reply has no measured tail; the
    // comparison with the reference then fails.
    float measuredTail = -1.0f, effectiveDecay = 0.0f;
    double tail = 0.0;
};

// Separate runs can be compared sample by sample because equal arguments give them equal input.
// With 96000 samples the silence begins at 48000, after the last event at 44800; with 60000 it
// begins at 30000, and the later events act on the decaying tail.
std::vector<std::vector<float>> input (double rate, int channels, int length)
{
    auto signal = orvik::testing::musicLike (rate, length, channels, 17);
    for (auto& ch : signal)
        std::fill (ch.begin() + length / 2, ch.end(), 0.0f);
    return signal;
}

// Drives the registry's engine (as the rack does: tempo before every block)
// or the reference with the scenario, in blocks of blockSize between events.
template <typename Step>
void drive (const Scenario& scenario, int length, int blockSize, bool& bypass, std::vector<float>& values, double& bpm,
            Step&& step)
{
    std::size_t next = 0;
    for (int start = 0; start < length;)
    {
        // Takes in everything due by now, in list order, before the block is processed. Afterwards
        // the next event lies strictly beyond start, so the block has at least one sample as long
        // as blockSize is positive, and the outer loop moves on.
        while (next < scenario.events.size() && scenario.events[next].at <= start)
        {
            const auto& e = scenario.events[next++];
            for (const auto& [id, real] : e.changes)
                setReal (values, id, real);
            if (e.bpm > 0.0)
                bpm = e.bpm;
            if (e.bypass >= 0)
                bypass = e.bypass == 1;
        }
        // The block ends early at the next event, which therefore acts on its exact sample at any
        // block size: with blocks of 1000, the one from 12000 stops at 12800 and the next runs to
        // 13800.
        int end = std::min (length, start + blockSize);
        if (next < scenario.events.size())
            end = std::min (end, scenario.events[next].at);
        step (start, end - start);
        start = end;
    }
}

std::vector<float> startValues (const Scenario& scenario)
{
    auto values = registry::getDefaultParameterValues ("c-224");
    for (const auto& [id, real] : scenario.start)
        setReal (values, id, real);
    return values;
}

Outcome runEngine (const Scenario& scenario, double rate, int channels, int length, int blockSize)
{
    Outcome o;
    o.signal = input (rate, channels, length);
    auto values = startValues (scenario);
    double bpm = 120.0;
    bool bypass = false;
    auto engine = registry::createModuleEngine ("c-224", nullptr);
    // The tempo goes in ahead of prepare, as in runReference, so that both sides are prepared at
    // 120 BPM.
    engine->setTempo (true, bpm);
    EXPECT_TRUE (engine->prepare (64, channels, values.data(), values.size(), rate, false).wasOk());
    std::vector<float*> pointers ((std::size_t) channels);
    // The capture has to be by reference: drive alters values, bpm and bypass between calls, and
    // copies would keep the starting state for the whole run.
    drive (scenario, length, blockSize, bypass, values, bpm, [&] (int start, int n) {
        for (int ch = 0; ch < channels; ++ch)
            pointers[(std::size_t) ch] = o.signal[(std::size_t) ch].data() + start;
        engine->setTempo (false, bpm);
        EXPECT_TRUE (engine->process (pointers.data(), channels, n, values.data(), values.size(), bypass));
        const auto meters = engine->getMeters();
        o.inputPeaks.push_back (meters[MeterSnapshot::inputPeak]);
        o.outputPeaks.push_back (meters[MeterSnapshot::outputPeak]);
    });
    // The juce::var built from the message holds it by reference count and frees it, so it is not
    // deleted here. The command comes after the last block, so the trace and tail describe the
    // finished run.
    auto* message = new juce::DynamicObject();
    message->setProperty ("op", "display");
    const auto display = engine->handleCommand (juce::var (message), values.data(), values.size());
    for (const auto& v : *display["trace"].getArray())
        o.trace.push_back ((float) v);
    if (display.hasProperty ("measuredTailSeconds"))
        o.measuredTail = (float) display["measuredTailSeconds"];
    o.effectiveDecay = (float) display["effectiveDecaySeconds"];
    o.tail = engine->getTailSeconds();
    return o;
}

Outcome runReference (const Scenario& scenario, double rate, int channels, int length)
{
    Outcome o;
    o.signal = input (rate, channels, length);
    auto values = startValues (scenario);
    double bpm = 120.0;
    bool bypass = false;
    orvik::testing::ReferenceReverb224 reference;
    reference.setTempo (bpm);
    reference.prepare (channels, rate);
    reference.setSettings (convertReverb224Parameters (values.data(), values.size(), false), true);
    std::vector<float*> pointers ((std::size_t) channels);
    // Blocks are fixed at 64, so the peaks collected here line up with the engine's only if that
    // also runs in blocks of 64.
    drive (scenario, length, 64, bypass, values, bpm, [&] (int start, int n) {
        for (int ch = 0; ch < channels; ++ch)
            pointers[(std::size_t) ch] = o.signal[(std::size_t) ch].data() + start;
        reference.setTempo (bpm);
        // Converted afresh for each block, because drive may just have changed the values or the
        // bypass.
        reference.setSettings (convertReverb224Parameters (values.data(), values.size(), bypass), false);
        reference.process (pointers.data(), n);
        o.inputPeaks.push_back (reference.inputPeak);
        o.outputPeaks.push_back (reference.outputPeak);
    });
    o.trace = reference.trace();
    o.measuredTail = reference.measuredTail;
    o.effectiveDecay = reference.effectiveDecay;
    o.tail = reference.tail;
    return o;
}

// The peak is taken from b alone, so the reference goes second where the peak scales a tolerance.
// The loops follow the sizes of a; b needs at least as many channels and samples.
float largestDifference (const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b, float& peak)
{
    float largest = 0.0f;
    peak = 0.0f;
    for (std::size_t ch = 0; ch < a.size(); ++ch)
        for (std::size_t i = 0; i < a[ch].size(); ++i)
        {
            largest = std::max (largest, std::fabs (a[ch][i] - b[ch][i]));
            peak = std::max (peak, std::fabs (b[ch][i]));
        }
    return largest;
}

TEST (Reverb224Reference, ChunkedKernelIsThePlainForm)
{
    struct Case
    {
        double rate;
        int channels;
    };
    const Case cases[] = { { 48000.0, 2 }, { 44100.0, 1 }, { 96000.0, 2 } };
    const Scenario scenario;
    for (const auto& c : cases)
    {
        // The length is in samples, so the closing silence lasts 1 s at 48 kHz but 0.5 s at 96
        // kHz, which still leaves room for a tail above 0.4 s.
        const int length = 96000;
        const auto engine = runEngine (scenario, c.rate, c.channels, length, 64);
        const auto reference = runReference (scenario, c.rate, c.channels, length);
        float peak = 0.0f;
        const float largest = largestDifference (engine.signal, reference.signal, peak);
        // Measured: identical at 44.1 and 48 kHz, 1.4e-10 of the peak at
        // 96 kHz, where the two networks' double sums round one float line
        // sample the other way. Their own test saw such a flip recirculate
        // to 2.3e-8 of the peak; 1e-7 leaves room for that, and a fault in
        // any step shows above 1e-4.
        EXPECT_LT (largest, 1e-7f * peak) << c.rate << " Hz, " << c.channels << " ch: largest difference " << largest
                                          << " against peak " << peak;
        // Two nearly silent outputs would agree as well, so the signal has to be plainly there for
        // the comparison to mean anything.
        EXPECT_GT (peak, 0.1f);

        // Asserted rather than expected, since the loop below reads 128 entries from both traces.
        ASSERT_EQ (engine.trace.size(), 128u);
        ASSERT_EQ (reference.trace.size(), 128u);
        float tracePeak = 0.0f, traceDifference = 0.0f;
        for (std::size_t j = 0; j < 128; ++j)
        {
            tracePeak = std::max (tracePeak, reference.trace[j]);
            traceDifference = std::max (traceDifference, std::fabs (engine.trace[j] - reference.trace[j]));
        }
        EXPECT_GT (tracePeak, 0.01f);
        EXPECT_LT (traceDifference, 1e-7f * tracePeak) << c.rate;
        ASSERT_EQ (engine.inputPeaks.size(), reference.inputPeaks.size());
        // Input peaks come from identical input and must match exactly, while output peaks are
        // allowed the same rounding as the samples. 96000 / 64 makes 1500 blocks on each side.
        for (std::size_t k = 0; k < engine.inputPeaks.size(); ++k)
        {
            EXPECT_EQ (engine.inputPeaks[k], reference.inputPeaks[k]) << "block " << k;
            EXPECT_NEAR (engine.outputPeaks[k], reference.outputPeaks[k], 1e-7f * peak) << "block " << k;
        }
        // The tail is counted in samples; a wet sample right at -80 dB could
        // round either way.
        EXPECT_GT (reference.measuredTail, 0.4f) << c.rate;
        // A bound of 1.5 samples admits a difference of one sample but not of two: 31 microseconds
        // at 48 kHz, where a sample lasts 21.
        EXPECT_NEAR (engine.measuredTail, reference.measuredTail, 1.5 / c.rate) << c.rate;
        EXPECT_EQ (engine.effectiveDecay, reference.effectiveDecay) << c.rate;
        EXPECT_EQ (engine.tail, reference.tail) << c.rate;
    }
}

// Whatever the host's block size, the same samples come out.
TEST (Reverb224Reference, BlockSizeDoesNotShow)
{
    const Scenario scenario;
    const int length = 60000;
    const auto byChunk = runEngine (scenario, 48000.0, 2, length, 64);
    // Single samples, blocks that do not line up with 64, and blocks far longer than it; events
    // cut them further. Equality is exact because the same engine does the same work each time.
    // The peak meters are left out, as they are collected per block and the block counts differ.
    for (const int blockSize : { 1, 7, 63, 1000, 4096 })
    {
        const auto other = runEngine (scenario, 48000.0, 2, length, blockSize);
        float peak = 0.0f;
        EXPECT_EQ (largestDifference (other.signal, byChunk.signal, peak), 0.0f) << blockSize;
        EXPECT_EQ (other.trace, byChunk.trace) << blockSize;
        EXPECT_EQ (other.measuredTail, byChunk.measuredTail) << blockSize;
    }
}

} // namespace
