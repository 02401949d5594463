/*
 * Runs a tape echo with up to three playback heads and a three-line spring reverb, and mixes both
 * with the dry signal. Preparation sizes the buffers, and accepted settings become coefficients,
 * glide targets and ramp targets. Each block is cut into chunks that pass through saturation,
 * tape, spring and mix, which hand their per-sample results on through shared rows. The rows also
 * record speed and pre-delay, so a chunk can restart after a sample that came out non-finite.
 * Settings and audio are refused until preparation has succeeded.
 */
#include "Shared/TapeEcho/TapeEchoUnit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "Core/SyncDivisions.h"
#include "Shared/CatmullRom.h"
#include "Shared/TurnSine.h"
#include "engine/CoreFrame.h"
#include "engine/dsp/LaneMath.h"
#include "engine/util/TargetClones.h"

namespace orvik::tapeecho
{
namespace
{

constexpr double wowHz = 0.7;
constexpr double flutterHz = 7.3;
constexpr double speedSeconds = 0.35;    // time constant of a change of tape speed
constexpr double predelaySeconds = 0.05; // and of the spring pre-delay
constexpr double meterSeconds = 0.05;    // the record head's mean square

// The record head and the spring take the input through tanh (g x 1.2) / 1.2.
constexpr float recordDrive = 1.2f;
// Above 1 the echo path bends into a tanh of this width.
constexpr float limitWidth = 0.8257418583505538f;

constexpr double allpassCoefficient = 0.62;
// Must stay below 1 for the spring to die away, since the all-passes in the loop change phase but
// not level.
constexpr double springLineFeedback = 0.78;
// Each time must stay under the 60 ms that the line buffers are allocated for.
constexpr std::array<double, Unit::springLineCount> springLineMs = { 33.7, 41.3, 47.9 };

// Loop gain per repeat that one active head and flat tone give per unit of
// feedback; the per-head gain divides it between the active heads.
constexpr double loopGainPerFeedback = 1.55;

// Gives a whole number of samples and at least 1: 0.03 s at 48000 Hz is 1440.
int rampLength (double seconds, double sampleRate) noexcept
{
    const auto n = (int) std::lround (seconds * sampleRate);
    return n < 2 ? 1 : n;
}

unsigned countHeads (unsigned mask) noexcept
{
    return (mask & 1u) + ((mask >> 1) & 1u) + ((mask >> 2) & 1u);
}

} // namespace

// Can be called again for another rate or channel count; the settings survive, but the signal
// state and the meters start afresh.
bool Unit::prepare (int channelCount, bool, double sampleRate)
{
    if (! isSupportedConfiguration (channelCount, sampleRate))
        return false;

    numChannels = channelCount;
    meterCoefficient = 1.0 - std::exp (-1.0 / (meterSeconds * sampleRate));
    recordPeak = inputPeak = outputPeak = 0.0f;
    recordMeanSquare = 0.0;
    // Must come before the ramps and the parameters, which need the rate, and before the pre-delay
    // target, which is limited by the buffer's size.
    allocateBuffers (sampleRate);

    const int levelLength = rampLength (0.03, rate);
    for (auto* ramp : { &echoLevelRamp, &springLevelRamp, &dryGainRamp, &outputGainRamp, &echoPanRamp, &springPanRamp,
                        &mixRamp })
        ramp->reset (levelLength, 0.0f);
    bypassRamp.reset (rampLength (0.01, rate), 0.0f);

    // The settings in force stay: the built-in ones before the first
    // settings arrive, else the last accepted.
    prepared = true;
    // The glides are set straight to their targets here. The ramps get their targets from
    // updateTail, so jumpRamps has to come last.
    updateParameters (settings, true);
    updateTail (settings);
    jumpRamps();
    return true;
}

void Unit::allocateBuffers (double sampleRate)
{
    rate = sampleRate;
    // About 0.83 s of tape, 39944 samples at 48000 Hz. The longest head needs 489 ms at nominal
    // speed, and the rest is room for the moments when wow and flutter slow the tape and lengthen
    // the delay.
    tapeLoop.assign ((std::size_t) (rate * 0.52 * 1.6) + 8, 0.0f);
    // 0.26 s, enough for the longest pre-delay of 250 ms and the neighbour read by the
    // interpolation.
    predelayBuffer.assign ((std::size_t) (rate * 0.26) + 4, 0.0f);
    for (auto& line : springLines)
        line.assign ((std::size_t) (rate * 0.06) + 4, 0.0f);
    // Whole samples, fraction dropped: 33.7 ms at 48000 Hz is 1617.
    for (int k = 0; k < springLineCount; ++k)
        springLineDelay[(std::size_t) k] = (std::size_t) (springLineMs[(std::size_t) k] * 0.001 * rate);

    // One-pole coefficients: after the time constant a glide has covered about 63 % of the way to
    // its target. For the speed that is 16800 samples at 48000 Hz.
    speedSmoothing = 1.0 - std::exp (-1.0 / (speedSeconds * rate));
    predelaySmoothing = 1.0 - std::exp (-1.0 / (predelaySeconds * rate));
    wowStep = wowHz / rate;
    flutterStep = flutterHz / rate;
    driftStep = 2.0 / rate;
    for (int h = 0; h < headCount; ++h)
        headSamples[(std::size_t) h] = kTapeHeadTimesMs[(std::size_t) h] / 1000.0 * rate;
    clearSignalState();
    // Whole groups of four or eight are computed from the rows, also past the end of a short
    // chunk, so the slots there have to hold finite values from the start.
    rows = {};
}

// Empties everything that audio has passed through. The speed ratio, the pre-delay, the ramps and
// the meters are left alone, and processChunk relies on that when it restarts in the middle of a
// chunk.
void Unit::clearSignalState() noexcept
{
    std::fill (tapeLoop.begin(), tapeLoop.end(), 0.0f);
    std::fill (predelayBuffer.begin(), predelayBuffer.end(), 0.0f);
    for (auto& line : springLines)
        std::fill (line.begin(), line.end(), 0.0f);
    for (auto* filter : { &tapeLowPass, &tapeHighPass, &bassBand, &trebleBand, &springTone, &springLowCut })
        filter->state = 0.0f;
    allpass = {};
    tapeWrite = predelayWrite = springWrite = 0;
    spliceCountdown = 0;
    wowPhase = flutterPhase = drift = 0.0;
    // The xor-shift generator needs a seed other than 0, since from 0 it would give 0 for ever.
    noise = 12345;
}

// Rejected settings change nothing. Accepted ones move the targets, and the sound glides there
// unless the change is immediate.
bool Unit::setSettings (const Settings& next, bool immediate)
{
    if (! prepared || ! validateSettings (next))
        return false;
    if (! sameSettings (next, settings))
    {
        updateParameters (next, false);
        updateTail (next);
        settings = next;
    }
    // Runs for unchanged settings too, so a caller can use it to finish glides and ramps that are
    // still under way.
    if (immediate)
    {
        updateParameters (settings, true);
        jumpRamps();
    }
    return true;
}

double Unit::computeTargetSpeedRatio() const noexcept
{
    if (section.sync)
        return syncedSpeedRatio (section.headMode, section.syncDivision, tempo);
    // Exponential, so equal steps of the control multiply the speed by equal factors: 0 gives 1,
    // 0.5 gives about 1.60 and 1 gives about 2.57.
    return std::pow (kMaxTapeSpeedRatio, (double) section.repeatRate);
}

double Unit::computeTargetPredelay() const noexcept
{
    const double ms = section.springSync ? std::min (maxSpringPredelayMs, syncDivisionMs (section.springDivision, tempo))
                                         : (double) section.springPredelayMs;
    // A unit not yet prepared has no buffer; its preparation computes this
    // again.
    const auto size = predelayBuffer.size();
    // The spring reads the sample at the whole delay and the one before it, so the limit stays
    // three short of the buffer to keep both inside it.
    const double longest = size >= 3 ? (double) (size - 3) : 0.0;
    return std::clamp (ms * 0.001 * rate, 0.0, longest);
}

void Unit::updateParameters (const Settings& s, bool immediate) noexcept
{
    // Copied first, because the two target functions below read the section and not the argument.
    section = s;
    const auto mode = (std::size_t) clampHeadMode (s.headMode);
    headMask = kTapeHeadMasks[mode];
    springOn = kTapeSpringModes[mode] == 1;

    // Shared between the heads so that the loop gain doesn't grow with their number: feedback 0.35
    // gives 0.5425, or about 0.271 for each of the two heads of mode 3. The floor of 1 avoids
    // dividing by zero in the mode without heads.
    headFeedback = (float) ((double) s.feedback * loopGainPerFeedback / (double) std::max (1u, countHeads (headMask)));
    inputGain = (float) std::pow (10.0, (double) s.inputDb / 20.0);
    // Gain minus one, because the filtered band is added on top of the full signal: 0 dB gives 0
    // and leaves it flat, +12 dB gives about 2.98 and -12 dB about -0.75.
    bassAmount = (float) (std::pow (10.0, (double) s.bassDb / 20.0) - 1.0);
    trebleAmount = (float) (std::pow (10.0, (double) s.trebleDb / 20.0) - 1.0);
    // Movement scales the depth and wear deepens it: wear 0.5 with movement 0.1 gives 0.0004, a
    // speed swing of 0.04 %.
    wowDepth = (0.004 * (double) s.tapeWear + 0.002) * (double) s.tapeMovement;
    flutterDepth = (0.0012 * (double) s.tapeWear + 0.0006) * (double) s.tapeMovement;

    targetSpeedRatio = computeTargetSpeedRatio();
    targetPredelay = computeTargetPredelay();
    // Otherwise the tape and the spring move towards the targets sample by sample.
    if (immediate)
    {
        speedRatio = targetSpeedRatio;
        predelay = targetPredelay;
    }

    // Wear narrows the band from both sides: 60 to 9000 Hz when new, 120 to 4000 Hz at full wear.
    tapeLowPass.setCutoff (9000.0 - 5000.0 * (double) s.tapeWear, rate);
    tapeHighPass.setCutoff (60.0 + 60.0 * (double) s.tapeWear, rate);
    bassBand.setCutoff (150.0, rate);
    trebleBand.setCutoff (2500.0, rate);
    springTone.setCutoff (2000.0 + 5000.0 * (double) s.springTone, rate);
    springLowCut.setCutoff (120.0, rate);
}

// Estimates how long the unit sounds after its input stops, and also gives the ramps their new
// targets, so it has to run on each change of settings.
void Unit::updateTail (const Settings& s) noexcept
{
    const auto mode = (std::size_t) clampHeadMode (s.headMode);
    const unsigned mask = kTapeHeadMasks[mode];
    const double spring = s.reverbLevel > 0.0f && kTapeSpringModes[mode] == 1 ? 3.0 : 0.0;
    double tail = spring;
    if (s.echoLevel > 0.0f && mask != 0)
    {
        const double boostDb = std::max ({ (double) s.trebleDb, (double) s.bassDb, 0.0 });
        // The gain of the whole loop, not of one head, taken at the stronger shelf boost so that
        // the estimate errs on the long side.
        const double g = (double) s.feedback * loopGainPerFeedback * std::pow (10.0, boostDb / 20.0);
        constexpr double logOfMillionth = -13.815510557964274; // ln 1e-6: 120 dB down
        // Repeats until the echo is 120 dB down, plus one. Feedback 0.35 with flat tone gives g
        // 0.5425 and 24 repeats, which on head 3 makes about 12.02 s. From g 1 on, reached at
        // feedback of about 0.645, the echo need not die away.
        const double repeats = g <= 0.0 ? 1.0
                               : g < 1.0 ? std::ceil (logOfMillionth / std::log (g)) + 1.0
                                         : std::numeric_limits<double>::infinity();
        const double longestHead = (mask & 4u) != 0 ? kTapeTailHeadSeconds[2]
                                   : (mask & 2u) != 0 ? kTapeTailHeadSeconds[1]
                                                      : kTapeTailHeadSeconds[0];
        double echo = longestHead * repeats + 0.05;
        // Beyond what a sample count at the highest rate holds, the tail is
        // as good as endless.
        if (! (192000.0 * echo < 2147483647.0))
            echo = std::numeric_limits<double>::infinity();
        tail = std::max (spring, echo);
    }
    // With mix at 0 no wet signal reaches the output, so there is no tail.
    tailSeconds = s.mix > 0.0f ? tail : 0.0;

    echoLevelRamp.setTarget (s.echoLevel * 1.5f);
    springLevelRamp.setTarget (s.reverbLevel * 1.5f);
    dryGainRamp.setTarget (s.wetSolo ? 0.0f : 1.0f);
    outputGainRamp.setTarget (decibelsToGain (s.outputDb));
    echoPanRamp.setTarget (s.echoPan);
    springPanRamp.setTarget (s.reverbPan);
    mixRamp.setTarget (s.mix);
    bypassRamp.setTarget (s.bypass ? 1.0f : 0.0f);
}

void Unit::jumpRamps() noexcept
{
    for (auto* ramp : { &echoLevelRamp, &springLevelRamp, &dryGainRamp, &outputGainRamp, &echoPanRamp, &springPanRamp,
                        &mixRamp, &bypassRamp })
        jumpToTarget (*ramp);
}

void Unit::setTempo (bool force, double bpm) noexcept
{
    // The speed depends on the tempo only while sync is on. The pre-delay target is simply
    // computed again, with the same result if spring sync is off.
    if (bpm != tempo)
    {
        tempo = bpm;
        if (section.sync)
            targetSpeedRatio = computeTargetSpeedRatio();
        targetPredelay = computeTargetPredelay();
    }
    // Also ends glides that an earlier change left running, even when the tempo is the same.
    if (force)
    {
        speedRatio = targetSpeedRatio;
        predelay = targetPredelay;
    }
}

// Shows the heads' times at the gliding speed without wow and flutter: head 2 at ratio 1.60 shows
// about 210 ms, an unused head 0. Relaxed stores are enough because no other data is published
// through these values.
void Unit::publishHeadDisplay() noexcept
{
    for (int h = 0; h < headCount; ++h)
    {
        const bool active = (headMask & (1u << h)) != 0;
        headDisplayMs[(std::size_t) h].store (active ? (float) (kTapeHeadTimesMs[(std::size_t) h] / speedRatio) : 0.0f,
                                              std::memory_order_relaxed);
    }
}

// A splice is only requested here, and the next processed block carries it out. An unknown op gets
// an empty reply.
juce::var Unit::handleCommand (const juce::var& message, const float*, std::size_t)
{
    const auto op = message.getProperty ("op", {}).toString();
    if (op == "splice")
    {
        requestSplice();
        return juce::var (new juce::DynamicObject());
    }
    if (op == "display")
    {
        juce::Array<juce::var> heads;
        for (int h = 0; h < headCount; ++h)
            heads.add ((double) getHeadDisplayMs (h));
        auto* reply = new juce::DynamicObject();
        reply->setProperty ("heads", heads);
        return juce::var (reply);
    }
    return {};
}

// The peaks cover the latest processed block, while the mean square runs on across blocks and is
// turned into a level here.
void Unit::fillMeters (MeterSnapshot& meters) const noexcept
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
    meters[MeterSnapshot::tapeRecordPeak] = recordPeak;
    meters[MeterSnapshot::tapeRecordRms] = (float) std::sqrt (recordMeanSquare);
}

// The tape for count samples from `from` of the chunk: the speed terms
// first (their recurrences one sample at a time, the sines and the speed a
// quad at a time), then every head read, then the band, the record stage
// and the writes one sample at a time. The reads may all come first since
// none reaches back less than 69 ms.
[[gnu::always_inline]] inline void Unit::runTape (int from, int count) noexcept
{
    using dsp::DoubleQuad;
    const int end = from + count;

    for (int k = from; k < end; ++k)
    {
        // Stored for each sample because a restart after a non-finite output needs the speed at
        // that very sample.
        speedRatio += (targetSpeedRatio - speedRatio) * speedSmoothing;
        rows.ratio[k] = speedRatio;
        wowPhase += wowStep;
        if (wowPhase >= 1.0)
            wowPhase -= 1.0;
        rows.wow[k] = wowPhase;
        flutterPhase += flutterStep;
        if (flutterPhase >= 1.0)
            flutterPhase -= 1.0;
        rows.flutter[k] = flutterPhase;
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        // The noise is centred on 0 and smoothed by a one-pole with a time constant of half a
        // second, which leaves a slow, irregular wander.
        drift += driftStep * ((double) noise / 4294967295.0 - 0.5 - drift);
        rows.drift[k] = drift;
    }

    // The drift stays within half a unit either way, so doubling gives it at most the same reach
    // as the wow sine.
    const double twoWow = 2.0 * wowDepth;
    // Whole quads, so up to three slots past the end are read and written as well; the rows need
    // room for them.
    for (int k = from; k < end; k += 4)
    {
        DoubleQuad wow, flutter, ratio, driftQuad, sinWow, sinFlutter;
        dsp::loadDoubles (rows.wow + k, wow);
        dsp::loadDoubles (rows.flutter + k, flutter);
        dsp::loadDoubles (rows.ratio + k, ratio);
        dsp::loadDoubles (rows.drift + k, driftQuad);
        sinTurns (wow, sinWow);
        sinTurns (flutter, sinFlutter);
        const DoubleQuad speed = ratio * (((1.0 + wowDepth * sinWow) + flutterDepth * sinFlutter) + twoWow * driftQuad);
        dsp::storeDoubles (speed, rows.speed + k);
    }

    const std::size_t size = tapeLoop.size();
    const double sizeAsDouble = (double) size;
    const double longestDelay = (double) (size - 4);
    const float* loop = tapeLoop.data();
    // Cleared because each active head adds its signal to the row.
    std::fill (rows.heads + from, rows.heads + end, 0.0);
    for (int h = 0; h < headCount; ++h)
    {
        if ((headMask & (1u << h)) == 0)
            continue;
        const double samples = headSamples[(std::size_t) h];
        // Each head walks along its own copy of the write position; the shared one moves only when
        // the samples are written further down.
        std::size_t write = tapeWrite;
        for (int k = from; k < end; ++k)
        {
            // A faster tape shortens the delay: head 1 is 8496 samples at 48000 Hz and about 5305
            // at speed 1.60. The clamp keeps the read behind the write position and within the
            // loop.
            const double delay = std::clamp (samples / rows.speed[k], 2.0, longestDelay);
            double position = (double) write - delay;
            if (position < 0.0)
                position += sizeAsDouble;
            auto index = (std::size_t) position;
            const double fraction = position - (double) index;
            // A position just below zero can round to exactly the loop's size once the size is
            // added, and that index has to wrap to 0.
            if (index >= size)
                index -= size;
            rows.heads[k] += readCatmullRom<double> (loop, size, index, fraction);
            if (++write == size)
                write = 0;
        }
    }

    float* tape = tapeLoop.data();
    const bool echoes = headMask != 0;
    for (int k = from; k < end; ++k)
    {
        const float a = tapeLowPass.lowPass ((float) rows.heads[k]);
        // Subtracting the low-passed signal leaves a high-pass. The shelves then add the part
        // below 150 Hz and the part above 2500 Hz, each by its gain minus one.
        const float v = a - tapeHighPass.lowPass (a);
        float h = v + bassAmount * bassBand.lowPass (v) + trebleAmount * (v - trebleBand.lowPass (v));
        // Unchanged up to 1, then bent with no corner towards a ceiling of about 1.826: 2 becomes
        // about 1.69. The sign is put back afterwards.
        if (std::fabs (h) > 1.0f)
            h = std::copysign (1.0f + limitWidth * std::tanh ((std::fabs (h) - 1.0f) / limitWidth), h);

        // Without input the tape keeps repeating what is already on it.
        const float input = section.inputSend ? rows.saturated[k] : 0.0f;
        const float written = headFeedback * h + input;
        float dropout = 1.0f;
        if (spliceCountdown >= 1)
        {
            // The phase runs from 0 to pi as the countdown falls from the full length to 1, so the
            // level dips smoothly from 1 to 0.05 and back. The length must be at least 2 for the
            // division.
            const double s = std::sin (std::numbers::pi * (double) (spliceLength - spliceCountdown)
                                       / (double) (spliceLength - 1));
            dropout = (float) (1.0 - 0.95 * s * s);
            --spliceCountdown;
        }
        // The curve stays below 1 / sqrt (0.3), about 1.826, so repeats stay bounded even when the
        // loop gain is above 1. An input of 1 is written as about 0.877.
        tape[tapeWrite] = written / std::sqrt (0.3f * written * written + 1.0f) * dropout;
        if (++tapeWrite == size)
            tapeWrite = 0;
        // In the mode without heads the filters may still be ringing, so the output is silenced
        // explicitly.
        rows.echo[k] = echoes ? h : 0.0f;
        rows.record[k] = written;
    }
}

// The spring for count samples from `from`: pre-delay, then the three lines
// side by side, one lane each, through their 24 all-passes. A line reads
// itself 33.7 ms back at the least, so the lines never read this chunk.
[[gnu::always_inline]] inline void Unit::runSpring (int from, int count) noexcept
{
    using dsp::DoubleQuad;
    const int end = from + count;
    if (! springOn)
    {
        std::fill (rows.spring + from, rows.spring + end, 0.0f);
        // The pre-delay stands still while the spring is off, but its row must be filled, since a
        // restart reads the value back from it.
        std::fill (rows.predelay + from, rows.predelay + end, predelay);
        return;
    }

    float* pre = predelayBuffer.data();
    const std::size_t preSize = predelayBuffer.size();
    const std::size_t lineSize = springLines[0].size();
    float* lines[springLineCount] = { springLines[0].data(), springLines[1].data(), springLines[2].data() };
    for (int k = from; k < end; ++k)
    {
        // Written before it is read, so a pre-delay of 0 gives the current sample.
        pre[predelayWrite] = rows.saturated[k];
        predelay += (targetPredelay - predelay) * predelaySmoothing;
        rows.predelay[k] = predelay;
        const auto whole = (std::size_t) predelay;
        const double fraction = predelay - (double) whole;
        const std::size_t at = predelayWrite >= whole ? predelayWrite - whole : predelayWrite + preSize - whole;
        // The neighbour is one sample older: a pre-delay of 100.25 takes 0.75 of the sample 100
        // back and 0.25 of the one 101 back.
        const double p0 = pre[at], p1 = pre[at == 0 ? preSize - 1 : at - 1];
        const double delayed = p0 + fraction * (p1 - p0);
        if (++predelayWrite == preSize)
            predelayWrite = 0;

        DoubleQuad x {};
        for (int line = 0; line < springLineCount; ++line)
        {
            const std::size_t d = springLineDelay[(std::size_t) line];
            const std::size_t read = springWrite >= d ? springWrite - d : springWrite + lineSize - d;
            // The lines have equal buffer lengths and one write position; only their delays
            // differ, so their repeats don't coincide.
            x[line] = (double) lines[line][read] * springLineFeedback + delayed;
        }
        for (auto& state : allpass)
        {
            // Each stage keeps the level but holds low frequencies back longer, about 4.3 samples
            // at the bottom against 0.23 at the top. In series, and again on every pass round the
            // line, this smears an impulse into a chirp.
            const DoubleQuad y = state - allpassCoefficient * x;
            state = x + allpassCoefficient * y;
            x = y;
        }
        for (int line = 0; line < springLineCount; ++line)
            lines[line][springWrite] = (float) x[line];
        if (++springWrite == lineSize)
            springWrite = 0;

        const double sum = ((0.0 + x[0]) + x[1]) + x[2];
        const float b = springTone.lowPass ((float) sum);
        // Takes away what lies below 120 Hz and scales the sum of the three lines down.
        rows.spring[k] = (b - springLowCut.lowPass (b)) * 0.25f;
    }
}

// The echo and the spring panned and mixed with the dry signal, eight
// samples at a time from `from` up to `end`; answers the first sample at
// which a channel is not finite, or end.
template <int channelCount>
[[gnu::always_inline]] inline int Unit::mixChunk (const float (&in)[2][chunkSamples], const float (&ramps)[8][chunkSamples],
                                                  float (&out)[2][chunkSamples], int from, int end) const noexcept
{
    bool finite = true;
    dsp::inLanes (end - from, [&] (int i, auto lanesTag) {
        using V = typename decltype (lanesTag)::type;
        const int n = from + i;
        V echoLevel, springLevel, dryGain, outputGain, echoPan, springPan, mix, bypass, echo, spring;
        // The row numbers must match the order in which processChunk fills the ramps.
        dsp::load (ramps[0] + n, echoLevel);
        dsp::load (ramps[1] + n, springLevel);
        dsp::load (ramps[2] + n, dryGain);
        dsp::load (ramps[3] + n, outputGain);
        dsp::load (ramps[4] + n, echoPan);
        dsp::load (ramps[5] + n, springPan);
        dsp::load (ramps[6] + n, mix);
        dsp::load (ramps[7] + n, bypass);
        dsp::load (rows.echo + n, echo);
        dsp::load (rows.spring + n, spring);

        const V one = V {} + 1.0f;
        const V e = echoLevel * echo, s = springLevel * spring;
        V echoLeft = 1.0f - echoPan, echoRight = 1.0f + echoPan, springLeft = 1.0f - springPan, springRight = 1.0f + springPan;
        // Panning only turns the far side down: 0 leaves both at 1, and 0.5 gives 0.5 on the left
        // and 1 on the right.
        echoLeft = echoLeft < one ? echoLeft : one;
        echoRight = echoRight < one ? echoRight : one;
        springLeft = springLeft < one ? springLeft : one;
        springRight = springRight < one ? springRight : one;
        const V wetLeft = e * echoLeft + s * springLeft;
        const V wetRight = e * echoRight + s * springRight;

        const auto finish = [&] (const V& x, const V& wet, float* to) {
            V y = (dryGain * x + wet) * outputGain;
            // At mix 0 or full bypass the input is passed on bit for bit, without rounding, and a
            // non-finite wet signal is not selected.
            y = mix < 1.0f ? (mix <= 0.0f ? x : x + (y - x) * mix) : y;
            y = bypass >= 1.0f ? x : (bypass > 0.0f ? y + (x - y) * bypass : y);
            finite &= dsp::allFinite (y);
            dsp::store (y, to);
        };
        V x0;
        dsp::load (in[0] + n, x0);
        if constexpr (channelCount == 1)
        {
            // One channel gets the mean of both sides, so a centred echo keeps its level and one
            // panned hard to a side is halved.
            finish (x0, V ((wetLeft + wetRight) * 0.5f), out[0] + n);
        }
        else
        {
            V x1;
            dsp::load (in[1] + n, x1);
            finish (x0, wetLeft, out[0] + n);
            finish (x1, wetRight, out[1] + n);
        }
    });
    // The slow search below runs only when some value failed the check. It goes sample by sample
    // across the channels to find the earliest fault, which is where the restart has to begin.
    if (finite)
        return end;
    for (int n = from; n < end; ++n)
        for (int ch = 0; ch < channelCount; ++ch)
            if (! std::isfinite (out[ch][n]))
                return n;
    return end;
}

template <int channelCount>
[[gnu::always_inline]] inline void Unit::processChunk (float* const* channels, int start, int numSamples) noexcept
{
    alignas (32) float in[2][chunkSamples];
    // Input and output share the same channels, so the chunk works on a copy, which a restart can
    // also mix from again.
    for (int ch = 0; ch < channelCount; ++ch)
        sanitiseBlock (channels[ch] + start, in[ch], numSamples, inputPeak);
    if constexpr (channelCount == 2)
        for (int n = 0; n < numSamples; ++n)
            rows.mono[n] = (in[0][n] + in[1][n]) * 0.5f;
    else
        std::copy (in[0], in[0] + numSamples, rows.mono);

    // Whole octets, past the chunk's end too (the row only ever holds
    // finite values), so that every sample goes through the same tanh
    // whatever the block size.
    for (int n = 0; n < numSamples; n += 8)
    {
        dsp::FloatOctet x, t;
        dsp::loadOctet (rows.mono + n, x);
        // Quiet signals pass almost unchanged, and the output stays within about 0.833: at unity
        // input gain, 1 becomes about 0.695.
        dsp::tanhOctet (inputGain * x * recordDrive, t);
        dsp::storeOctet (t / recordDrive, rows.saturated + n);
    }

    // The ramps move once per sample whatever happens to the signal.
    alignas (32) float ramps[8][chunkSamples];
    // mixChunk reads these by number, so both orders have to change together.
    LinearRamp* const order[8] = { &echoLevelRamp, &springLevelRamp, &dryGainRamp, &outputGainRamp,
                                   &echoPanRamp,   &springPanRamp,   &mixRamp,     &bypassRamp };
    for (int r = 0; r < 8; ++r)
        for (int n = 0; n < numSamples; ++n)
            ramps[r][n] = order[r]->next();

    // A sample that comes out non-finite clears the signal state; the tape
    // and the spring then run again from the sample after it, with the
    // speed and the pre-delay where they were at that sample.
    alignas (32) float out[2][chunkSamples];
    // Normally one turn. After a fault each turn starts at least one sample later, so the loop
    // ends; the samples before the fault keep their output.
    for (int from = 0; from < numSamples;)
    {
        runTape (from, numSamples - from);
        runSpring (from, numSamples - from);
        const int fault = mixChunk<channelCount> (in, ramps, out, from, numSamples);
        if (fault >= numSamples)
            break;
        for (int ch = 0; ch < channelCount; ++ch)
            if (! std::isfinite (out[ch][fault]))
                out[ch][fault] = 0.0f;
        clearSignalState();
        // The first run carried both glides on to the end of the chunk, so they are set back to
        // their values at the fault.
        speedRatio = rows.ratio[fault];
        predelay = rows.predelay[fault];
        from = fault + 1;
    }

    for (int n = 0; n < numSamples; ++n)
    {
        const float k = rows.record[n];
        recordPeak = std::max (recordPeak, std::fabs (k));
        recordMeanSquare += ((double) k * (double) k - recordMeanSquare) * meterCoefficient;
    }
    for (int ch = 0; ch < channelCount; ++ch)
        for (int n = 0; n < numSamples; ++n)
        {
            // Measured after mix and bypass, on exactly what is written back to the channels.
            outputPeak = std::max (outputPeak, std::fabs (out[ch][n]));
            channels[ch][start + n] = out[ch][n];
        }
}

// Built for AVX2 and for the baseline, picked at load time. Neither build
// fuses multiplications into additions and the quads round lane by lane as
// doubles do, so both give the same bits.
ORVIK_CLONE_FOR_AVX2
bool Unit::process (float* const* channels, int channelCount, int numSamples) noexcept
{
    // A refused block is left as it came in, and a waiting splice request stays pending.
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;

    // The exchange takes the request and clears it in one step. Several requests before a block
    // make one splice, and a new one restarts a splice still running.
    if (spliceRequest.exchange (0, std::memory_order_acquire) != 0)
    {
        const auto length = (int) (0.012 * rate);
        // 576 samples at 48000 Hz; never under 2, because the dip divides by the length minus one.
        spliceLength = length < 3 ? 2 : length;
        spliceCountdown = spliceLength;
    }
    inputPeak = outputPeak = recordPeak = 0.0f;
    for (int start = 0; start < numSamples; start += chunkSamples)
    {
        const int count = std::min (chunkSamples, numSamples - start);
        // The channel count is fixed at compile time within each branch, so the sample loops don't
        // have to test it.
        if (numChannels == 2)
            processChunk<2> (channels, start, count);
        else
            processChunk<1> (channels, start, count);
    }
    // The average only creeps towards zero in silence, so below a level of 1e-15 it is set to
    // exactly zero.
    if (recordMeanSquare < 1e-30)
        recordMeanSquare = 0.0;
    // After the last chunk, so the display shows the speed at the end of the block.
    publishHeadDisplay();
    return true;
}

} // namespace orvik::tapeecho
