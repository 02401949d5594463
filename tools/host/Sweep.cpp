/*
 * Tests whether a plug-in's real delay equals the latency it reports and whether its output is
 * free of NaN, infinite and subnormal samples. A list of rates and block sizes supplies the cases;
 * each case prepares the host, renders an impulse and then noise, and judges the two outputs. A
 * case with blocks above the prepared size renders a second time in prepared blocks and compares.
 * The first problem found becomes the failure text, and an empty text means the case passed.
 */
#include "tools/host/Sweep.h"

#include "tools/host/Signals.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace orvik::tools
{
namespace
{

// The impulse must come out within this many samples after the reported
// latency; a response that stays quieter than -80 dBFS counts as none.
constexpr int impulseWindow = 8192;
constexpr float responseFloor = 1.0e-4f;
constexpr int minimumNoiseSamples = 16384;
// Largest difference allowed between the outputs in larger and in prepared
// blocks: rounding, not signal (-100 dBFS).
constexpr float blockMismatchLimit = 1.0e-5f;

// Holds one buffer per test signal, for the inputs and the outputs alike.
struct Renders
{
    juce::AudioBuffer<float> impulse;
    juce::AudioBuffer<float> noise;
};

// The impulse, then the noise, as one run of the plug-in.
juce::Result renderBoth (PluginHost& host, const Renders& input, int block, Renders& output)
{
    // There is no preparation between the two, so the noise meets whatever state the impulse left.
    // Both runs of a comparison must keep this order to be comparable.
    if (const auto rendered = host.render (input.impulse, output.impulse, block); rendered.failed())
        return rendered;
    return host.render (input.noise, output.noise, block);
}

// Compares only the channels and samples that both buffers have.
float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    float largest = 0.0f;
    for (int c = 0; c < std::min (a.getNumChannels(), b.getNumChannels()); ++c)
        for (int i = 0; i < std::min (a.getNumSamples(), b.getNumSamples()); ++i)
            largest = std::max (largest, std::abs (a.getSample (c, i) - b.getSample (c, i)));
    return largest;
}

// Integer division drops the remainder: 8292 samples in blocks of 512 give 8803 / 512 = 17 blocks,
// or 8704 samples. The block must be at least 1.
int roundUpToBlock (int samples, int block)
{
    return (samples + block - 1) / block * block;
}

// By bit pattern, so a flush-to-zero mode left on by a plug-in cannot hide one.
bool isSubnormal (float value) noexcept
{
    // A subnormal has a zero exponent and a nonzero fraction. The second test keeps plain zero
    // out, and both masks ignore the sign.
    const auto bits = std::bit_cast<std::uint32_t> (value);
    return (bits & 0x7f800000u) == 0 && (bits & 0x007fffffu) != 0;
}

// Adds to the counters without resetting them, so the impulse and noise totals accumulate over two
// calls.
void countFaults (const juce::AudioBuffer<float>& audio, SweepResult& result)
{
    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        const auto* data = audio.getReadPointer (c);
        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            if (! std::isfinite (data[i]))
                ++result.nonFinite;
            else if (isSubnormal (data[i]))
                ++result.subnormal;
        }
    }
}

// Index of the loudest output sample over all channels, or -1 below the floor.
int peakIndex (const juce::AudioBuffer<float>& audio)
{
    int index = -1;
    // Starting at the floor means a sample must exceed it to count; if none does, the index stays
    // -1.
    float peak = responseFloor;
    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        const auto* data = audio.getReadPointer (c);
        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            const auto magnitude = std::abs (data[i]);
            // On a tie the earliest sample wins across channels: equal peaks at 300 in channel 0
            // and 200 in channel 1 give 200. The index test stops a sample exactly at the floor
            // from counting as a tie before a real peak is found.
            if (std::isfinite (magnitude) && (magnitude > peak || (magnitude == peak && index >= 0 && i < index)))
            {
                peak = magnitude;
                index = i;
            }
        }
    }
    return index;
}

} // namespace

// Five cases at each of four rates, 20 in all.
std::vector<SweepCase> standardSweep()
{
    std::vector<SweepCase> cases;
    for (const auto rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        for (const auto block : { 1, 64, 512, 4096 })
            cases.push_back ({ rate, block, block });
        cases.push_back ({ rate, 512, 1024 });
    }
    return cases;
}

SweepResult runSweepCase (PluginHost& host, const SweepCase& settings)
{
    SweepResult result;
    result.settings = settings;

    if (const auto prepared = host.prepare (settings.sampleRate, settings.preparedBlock); prepared.failed())
    {
        result.failure = prepared.getErrorMessage();
        return result;
    }
    if (host.mainInputChannels() < 1)
    {
        result.failure = "The plug-in has no audio input to send the test signals to.";
        return result;
    }

    // Read after the preparation, since the latency may depend on the rate and block size.
    result.reportedLatency = host.latencySamples();
    const auto channels = host.mainInputChannels();
    // With a latency of 100 and blocks of 512, 100 + 8192 rounds up to 8704 samples. Whole blocks
    // avoid a short last one, and a negative latency counts as zero here.
    const auto impulseLength = roundUpToBlock (std::max (0, result.reportedLatency) + impulseWindow, settings.processBlock);
    // Four blocks of 4096 are exactly the minimum of 16384, so only larger blocks lengthen the
    // noise.
    const auto noiseLength = roundUpToBlock (std::max (minimumNoiseSamples, 4 * settings.processBlock), settings.processBlock);
    const Renders input { generateSignal (Signal::impulse, settings.sampleRate, impulseLength, channels),
                          generateSignal (Signal::noise, settings.sampleRate, noiseLength, channels) };

    Renders output;
    if (const auto rendered = renderBoth (host, input, settings.processBlock, output); rendered.failed())
    {
        result.failure = rendered.getErrorMessage();
        return result;
    }
    countFaults (output.impulse, result);
    countFaults (output.noise, result);
    // The impulse sits at sample 0, so the index of the output's peak is the delay itself.
    result.measuredDelay = peakIndex (output.impulse);

    // Blocks above the prepared size must leave the audio as it is in
    // blocks of the prepared size, from the same preparation; checking for
    // broken values alone would pass a plug-in that drops the excess.
    float mismatch = 0.0f;
    if (settings.processBlock > settings.preparedBlock)
    {
        Renders reference;
        // A new preparation puts the reference run at the same starting point as the first one.
        if (const auto prepared = host.prepare (settings.sampleRate, settings.preparedBlock); prepared.failed())
        {
            result.failure = prepared.getErrorMessage();
            return result;
        }
        if (const auto rendered = renderBoth (host, input, settings.preparedBlock, reference); rendered.failed())
        {
            result.failure = rendered.getErrorMessage();
            return result;
        }
        mismatch = std::max (largestDifference (output.impulse, reference.impulse),
                             largestDifference (output.noise, reference.noise));
    }

    // The order decides which reason is given when several apply. Broken values come first because
    // they can upset the delay and the comparison, and the mismatch stays 0 when no comparison was
    // made.
    if (result.nonFinite > 0)
        result.failure = juce::String (result.nonFinite) + " output samples were NaN or infinite.";
    else if (result.subnormal > 0)
        result.failure = juce::String (result.subnormal) + " output samples were subnormal.";
    else if (result.measuredDelay < 0)
        result.failure = "The impulse produced no output within " + juce::String (impulseWindow)
                         + " samples after the reported latency.";
    else if (result.measuredDelay != result.reportedLatency)
        result.failure = "The impulse came out after " + juce::String (result.measuredDelay)
                         + " samples, but the plug-in reports a latency of " + juce::String (result.reportedLatency) + ".";
    else if (mismatch > blockMismatchLimit)
        result.failure = "Blocks of " + juce::String (settings.processBlock) + " samples, above the prepared "
                         + juce::String (settings.preparedBlock) + ", change the output: it differs by up to "
                         + juce::String (juce::Decibels::gainToDecibels (mismatch), 1) + " dBFS from the output in blocks of "
                         + juce::String (settings.preparedBlock) + ".";
    return result;
}

// A case that stopped before rendering still prints its defaults, such as delay=-1 and zero
// counts.
juce::String describe (const SweepResult& result)
{
    juce::String line;
    line << "rate=" << juce::String (result.settings.sampleRate, 0)
         << " prepared=" << result.settings.preparedBlock
         << " block=" << result.settings.processBlock
         << " latency=" << result.reportedLatency
         << " delay=" << result.measuredDelay
         << " nonfinite=" << result.nonFinite
         << " subnormal=" << result.subnormal
         << " result=" << (result.passed() ? "pass" : "fail");
    // The reason goes last because it is free text with spaces, unlike the fields before it.
    if (! result.passed())
        line << " reason=" << result.failure;
    return line;
}

} // namespace orvik::tools
