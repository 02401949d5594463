/*
 * Runs a reverb whose wet signal comes from one delay network, or two blended at the highest
 * resolution. Settings and tempo become network parameters, filter designs and ramp targets; the
 * audio path then works in chunks, first shaping the input and filling the ramps, then rendering
 * the networks, then finishing sample by sample with filters, width, tilt, reverse, gate, ducker
 * and mix. Filter, follower and reverse state lives in members, is worked on in locals and is
 * written back after each chunk. A successful prepare() must come before settings or audio are
 * accepted.
 */
#include "Core/CGlimra/GlimraEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Core/SyncDivisions.h"
#include "Shared/OnePole.h"
#include "engine/CoreAdapter.h"
#include "engine/CoreFrame.h"
#include "engine/dsp/BiquadDesign.h"
#include "engine/dsp/FastMath.h"
#include "engine/util/TargetClones.h"

namespace orvik::glimra
{
namespace
{

constexpr double rampSeconds = 0.03;
constexpr double bypassSeconds = 0.01;
constexpr double sectionGlideSeconds = 0.02;
// Size is the one parameter in which the two networks differ.
constexpr double secondNetworkSizeFactor = 1.13;
// 10^(-3/20). Two unlike signals of equal power, added and multiplied by this, keep about the
// power of one of them (2 * 0.501 = 1.002).
constexpr double minusThreeDecibels = 0.70794578438;
constexpr float pristineWetGain = 1.1220184564590454f; // +1 dB
constexpr float otherWetGain = 0.9225714206695557f;    // -0.7 dB
constexpr float lowResolutionCrossFeed = 0.07f;
// The exponential of dB times ln(10) / 20 is an amplitude. Dividing by 40 instead gives half the
// dB, which the tilt applies upwards on one side and downwards on the other.
constexpr double ln10Over40 = 0.057564627324851142;
constexpr double ln10Over20 = 0.11512925464970229;

// (k / 2)^1.35 for k = 2, 4, 6: how much longer the band above the
// crossover rings for each multiplier.
constexpr double shimmerMultipliers[3] = { 1.0, 2.5491212546385245, 4.406702113800222 };

// At least one sample, so a ramp has a length at any rate; 0.03 s at 48 kHz is 1440.
int rampLength (double seconds, double rate) noexcept
{
    return std::max (1, (int) std::lround (seconds * rate));
}

// After the given time a follower has covered about 63 percent of a step. 2 ms at 48 kHz gives
// about 0.0104. The time must be above zero.
double followerCoefficient (double seconds, double rate) noexcept
{
    return 1.0 - std::exp (-1.0 / (seconds * rate));
}

// Moves the ramp on by n samples, so it may be called just once per chunk for each ramp.
void fillRamp (LinearRamp& ramp, float* values, int n) noexcept
{
    if (ramp.isRamping())
        for (int i = 0; i < n; ++i)
            values[i] = ramp.next();
    else
        std::fill_n (values, n, ramp.target);
}

bool lowResolution (const Settings& s) noexcept
{
    return s.resolution == eco || s.resolution == basic;
}

} // namespace

Engine::Engine() noexcept
{
    // Gives a valid tail length before prepare() has been called.
    tailSeconds = tailFor (settings);
}

double Engine::effectiveStartMs (const Settings& s) const noexcept
{
    // Only a synced start is capped, at one second, since a long division at a slow tempo could
    // exceed it.
    return s.syncStart ? std::min (syncDivisionMs (s.startDivision, tempo), 1000.0) : (double) s.startMs;
}

double Engine::effectiveEndMs (const Settings& s) const noexcept
{
    return s.syncEnd ? std::clamp (syncDivisionMs (s.endDivision, tempo), 50.0, 10000.0) : (double) s.endMs;
}

// Depends on nothing but the settings, the role and the tempo, so tailFor() can call it without
// disturbing a network.
DelayNetworkParameters Engine::networkParameters (const Settings& s, int role) const noexcept
{
    const double start = effectiveStartMs (s);
    const double end = effectiveEndMs (s);
    const double size = s.size;
    // The floor covers an end that lies at or before the start. A start of 0 and an end of 2500 ms
    // give d = 2.5 and a decay e of about 2.67 s.
    const double d = std::max (0.05, (end - start) * 0.001);
    const double e = std::max (0.05, (0.91 * d + 0.22) * 1.07);
    const double high = s.dampingHighHz;

    DelayNetworkParameters p;
    // Size adds 15 ms at 0 and 75 ms at 1 on top of the start time.
    p.preDelayMs = start + 15.0 * std::pow (5.0, size);
    p.size = (0.4 + 2.2 * size) * (role == 1 ? secondNetworkSizeFactor : 1.0);
    p.decayLowSeconds = e;
    p.decayMidSeconds = e;
    p.crossoverLowHz = 500.0;
    // Eco ignores the shimmer switch.
    if (s.shimmer && s.resolution != eco)
    {
        // A shimmer frequency of 0.5 gives h = 2, a crossover of 1400 Hz and no correction in the
        // decay. With e = 2.67 s and the middle multiplier the high band then rings for about 13.6
        // s.
        const double h = std::pow (2.0, 2.0 * (double) s.shimmerFrequency);
        const double m = shimmerMultipliers[std::clamp (s.shimmerMultiplier, 0, 2)];
        p.crossoverHighHz = 2000.0 * h * 0.35 * std::sqrt (h / 2.0);
        p.decayHighSeconds = 2.0 * e * m * std::pow (h / 2.0, -0.15);
    }
    else
    {
        // With equal decay times in the three bands, the position of the crossover no longer
        // shapes the decay.
        p.crossoverHighHz = 20000.0;
        p.decayHighSeconds = e;
    }
    p.tapLevel = 1.2;
    p.earlyLevel = 0.6;
    p.diffuseLevel = 0.0;
    p.lateLevel = 0.5;
    const double longEnd = 15000.0 * std::pow (d / 2.5, 0.25);
    // Adding inverse squares puts the result below both corners and close to the lower one: 15000
    // and 15000 give about 10607 Hz. The first corner rises slowly with the decay length and is 15
    // kHz at d = 2.5.
    p.dampingHz = 1.0 / std::sqrt (1.0 / (longEnd * longEnd) + 1.0 / (high * high));
    p.diffusion = 0.8;
    p.modulationDepth = s.modulation;
    // The network's own pitch-shifted feedback is not used: the shimmer here
    // is the long-ringing band.
    p.shimmerAmount = 0.0;
    p.shimmerRatio = 2.0;
    p.shimmerLowCutHz = 20.0;
    p.inputLowCutHz = s.dampingLowHz;
    p.inputHighCutHz = 1.0 / std::sqrt (1.0 / (high * high) + 1.0 / (14000.0 * 14000.0));
    p.loopLowCutHz = 0.6 * (double) s.dampingLowHz;
    p.freeze = s.freeze;
    p.freezeDamping = true;
    p.diffuserCount = lowResolution (s) ? 2 : 4;
    return p;
}

// An unsupported configuration is refused before anything changes. Otherwise this allocates the
// reverse buffers. The rate must be stored before the coefficients are worked out, as they read
// it.
bool Engine::prepare (int channelCount, bool, double rate)
{
    if (! isSupportedConfiguration (channelCount, rate))
        return false;

    clearTrace();
    // A full display of entries spans ten seconds.
    samplesPerTraceEntry = std::max (1, (int) std::lround (10.0 * rate / PeakTraceRing::entriesPerDisplay));
    sampleRate = rate;
    numChannels = channelCount;
    mainNetwork.prepareDelayNetwork (rate);
    secondNetwork.prepareDelayNetwork (rate);
    // Two seconds plus a few samples, 96004 at 48 kHz. finishChunk() limits its tap distances to
    // this size.
    reverseSize = (int) (2.0 * rate) + 4;
    for (auto& buffer : reverseBuffers)
        buffer.assign ((std::size_t) reverseSize, 0.0f);

    const int length = rampLength (rampSeconds, rate);
    for (auto* ramp : { &mixRamp, &widthRamp, &tiltRamp, &reverseRamp, &wetGainRamp, &blendRamp, &crossFeedRamp })
        ramp->reset (length, 0.0f);
    bypassRamp.reset (rampLength (bypassSeconds, rate), 0.0f);
    prepared = true;

    // Every preparation starts from the list's defaults; the adapter then
    // applies the module's own values at once.
    const Settings defaults;
    updateCoefficients (defaults, true);
    settings = defaults;
    // Comes last because it jumps the ramps to the values of the stored settings and clears what
    // the networks hold.
    reset();
    return true;
}

// Returns false and leaves the engine as it was when it is unprepared or the settings are invalid.
bool Engine::setSettings (const Settings& next, bool immediate)
{
    if (! prepared || ! validateSettings (next))
        return false;
    if (! sameSettings (next, settings))
    {
        // Must run before the assignment: it compares the new resolution with the stored one to
        // detect a switch to Pristine.
        updateCoefficients (next, immediate);
        settings = next;
    }
    // Also done when the settings are unchanged, so an immediate call ends ramps that an earlier,
    // gliding change left in motion.
    if (immediate)
    {
        mainNetwork.settleDelayNetwork();
        secondNetwork.settleDelayNetwork();
        setRampTargets (settings);
        for (auto* ramp : { &mixRamp, &widthRamp, &tiltRamp, &reverseRamp, &bypassRamp, &wetGainRamp, &blendRamp,
                            &crossFeedRamp })
            jumpToTarget (*ramp);
    }
    return true;
}

void Engine::setRampTargets (const Settings& s) noexcept
{
    mixRamp.setTarget (s.mix);
    widthRamp.setTarget (s.width);
    // In dB between the two sides of the tilt: tone 0.5 gives 0, tone 1 gives 6, heard as 3 up
    // above the pivot and 3 down below it.
    tiltRamp.setTarget ((s.tone - 0.5f) * 12.0f);
    reverseRamp.setTarget (s.reverse ? 1.0f : 0.0f);
    bypassRamp.setTarget (s.bypass ? 1.0f : 0.0f);
    wetGainRamp.setTarget (s.resolution == pristine ? pristineWetGain : otherWetGain);
    blendRamp.setTarget (s.resolution == pristine ? 1.0f : 0.0f);
    crossFeedRamp.setTarget (lowResolution (s) ? lowResolutionCrossFeed : 0.0f);
}

void Engine::updateCoefficients (const Settings& s, bool immediate) noexcept
{
    // The second network has not run since Pristine was last left: it fades
    // in from silence rather than from what it held then.
    if (s.resolution == pristine && settings.resolution != pristine && ! immediate)
        secondNetwork.clearDelayNetwork();

    // Both networks are updated, even if the second is idle, so it has current parameters when
    // Pristine brings it in.
    updateNetworks (s);
    setRampTargets (s);

    // 960 samples at 48 kHz. finishChunk() adds the coefficient steps while a design has samples
    // remaining; 0 asks for the new values at once.
    const int glide = immediate ? 0 : (int) (sectionGlideSeconds * sampleRate);
    // A high shelf: 1 at 0 Hz and top far above f. Both uses pass g squared as top, so full
    // sparkle gives 10.76 dB and the low resolutions lose 2.1 dB.
    const auto shelf = [] (double g, double f, double q, double top) {
        const double root = std::sqrt (g);
        return AnalogSection { top, g * root * f / q, g * f * f, root * f / q, g * f * f };
    };
    // A low shelf with gain x squared at 0 Hz and 1 far above, hence the exponent over 40 for a
    // change of 2.05 dB.
    const auto lowShelf = [] (double x, double f, double q) {
        const double root = std::sqrt (x);
        return AnalogSection { 1.0, root * f / q, x * f * f, f / (root * q), f * f / x };
    };
    // Gain x squared at f and 1 far from it on either side.
    const auto bell = [] (double x, double f, double q) {
        return AnalogSection { 1.0, x * f / q, f * f, f / (x * q), f * f };
    };
    const double sparkle = std::pow (10.0, (double) s.sparkle * 10.76 / 40.0);
    const double smoothing = s.smoothing;
    const double resolutionShelf = lowResolution (s) ? 0.8861352236594998 : 1.0;
    // A control at zero makes its numerator equal its denominator, so the section is flat but
    // stays in the chain and can glide from there.
    const AnalogSection designs[sectionCount] = {
        shelf (sparkle, 6443.0, 0.382, sparkle * sparkle),
        lowShelf (std::pow (10.0, smoothing * -2.05 / 40.0), 72.99, 0.7071),
        bell (std::pow (10.0, smoothing * -2.483 / 40.0), 791.8, 0.4964),
        bell (std::pow (10.0, smoothing * -11.514 / 40.0), 10615.4, 1.6661),
        shelf (resolutionShelf, 3657.0, 0.455, lowResolution (s) ? 0.7852356346100717 : 1.0),
    };
    for (int k = 0; k < sectionCount; ++k)
        designMatchedBiquad (sections[(std::size_t) k].design, designs[k], glide, sampleRate);

    // 20 Hz at 0, 200 Hz at 0.5 and 2000 Hz at 1.
    sideCoefficient = onePoleCoefficient (20.0 * std::pow (100.0, (double) s.sidesFilter), sampleRate);
    tiltCoefficient = onePoleCoefficient (1000.0, sampleRate);

    keyAttack = followerCoefficient (0.002, sampleRate);
    keyRelease = followerCoefficient (0.05, sampleRate);
    gateOpen = followerCoefficient (0.002, sampleRate);
    // The floor of 0.1 ms keeps a zero release from dividing by zero.
    gateRelease = followerCoefficient (std::max (0.0001, (double) s.gateReleaseMs * 0.001), sampleRate);
    duckerAttack = followerCoefficient (s.duckerGentle ? 0.03 : 0.005, sampleRate);
    duckerRelease = followerCoefficient (s.duckerGentle ? 0.4 : 0.15, sampleRate);
    fastCoefficient = followerCoefficient (0.002, sampleRate);
    slowCoefficient = followerCoefficient (0.12, sampleRate);
    // 20 log10 (envelope + 1e-9) above the threshold, without a logarithm
    // per sample.
    gateOff = s.gateThresholdDb <= -79.9f;
    // The threshold as an amplitude, -40 dB being 0.01, to be compared with the envelope directly.
    // At -79.9 dB or lower the gate stays open instead.
    gateOpenLevel = std::exp ((double) s.gateThresholdDb * ln10Over20);
}

void Engine::updateNetworks (const Settings& s) noexcept
{
    const auto main = networkParameters (s, 0);
    mainNetwork.updateDelayNetwork (main);
    secondNetwork.updateDelayNetwork (networkParameters (s, 1));

    const double end = effectiveEndMs (s);
    // The reverse period in seconds. The clamp matches the 0.05 and 1.99 used for the tail in
    // tailFor().
    const double window = std::clamp (end * 0.001, 0.05, 1.99);
    reverseWindow = window * sampleRate;

    tailSeconds = tailFor (s);
}

// Twice the longest decay, plus the pre-delay and a quarter second. Start 0, end 2500 ms, size 0
// and no shimmer give about 5.6 s. Freeze gives infinity, which the reverse term cannot change.
double Engine::tailFor (const Settings& s) const noexcept
{
    const auto main = networkParameters (s, 0);
    double tail = std::numeric_limits<double>::infinity();
    if (! s.freeze)
        tail = 2.0 * std::max ({ main.decayLowSeconds, main.decayMidSeconds, main.decayHighSeconds })
               + main.preDelayMs * 0.001 + 0.25;
    if (s.reverse)
    {
        const double w = effectiveEndMs (s) * 0.001;
        // Reverse can reach back two windows, so that much is added; 0.1 is twice the shortest
        // window.
        tail += w < 0.05 ? 0.1 : 2.0 * std::min (w, 1.99);
    }
    return tail;
}

void Engine::setTempo (double bpm) noexcept
{
    bpm = clampModuleTempo (bpm);
    // Compared after clamping, so tempos that clamp to the same value cause no update.
    if (bpm == tempo)
        return;
    tempo = bpm;
    // Tempo matters to the networks only through a synced start or end. The stored tempo is picked
    // up by the next update otherwise.
    if (prepared && (settings.syncStart || settings.syncEnd))
        updateNetworks (settings);
}

void Engine::setExternalKey (const float* const* keys, int count) noexcept
{
    // The pointers are kept and not copied, so they must stay valid until the process() calls that
    // use them are over. With no key, finishChunk() follows the engine's own input.
    keyChannels = count > 0 ? keys : nullptr;
    keyCount = keyChannels != nullptr ? std::min (count, 2) : 0;
}

// Silences the audio state and finishes the ramps at the current settings. The trace is left
// alone; clearTrace() handles that.
void Engine::reset() noexcept
{
    mainNetwork.clearDelayNetwork();
    secondNetwork.clearDelayNetwork();
    for (auto& buffer : reverseBuffers)
        std::fill (buffer.begin(), buffer.end(), 0.0f);
    reverseWrite = 0;
    reverseCounter = 0;
    sideState = 0.0f;
    tiltState = dsp::FloatLanes {};
    for (auto& section : sections)
        section.s1 = section.s2 = dsp::DoublePair {};
    fastEnergy = slowEnergy = envelope = 0.0;
    // Gate and ducker start fully open, so the first samples are not faded in.
    gateGain = duckerGain = 1.0;
    setRampTargets (settings);
    for (auto* ramp : { &mixRamp, &widthRamp, &tiltRamp, &reverseRamp, &bypassRamp, &wetGainRamp, &blendRamp,
                        &crossFeedRamp })
        jumpToTarget (*ramp);
    inputPeak = outputPeak = 0.0f;
}

void Engine::clearTrace() noexcept
{
    trace.clear();
    traceCount = 0;
    runningPeak = 0.0f;
}

// Returns false without touching the audio when unprepared or when the block does not fit the
// prepared layout. Peaks start afresh with each accepted block.
bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;
    inputPeak = outputPeak = 0.0f;
    if (numChannels == 2)
        processStereo (channels, numSamples);
    else
        processMono (channels, numSamples);
    return true;
}

// Built for AVX2 and the baseline, picked at load time; the networks are
// picked on their own.
ORVIK_CLONE_FOR_AVX2
void Engine::processStereo (float* const* channels, int numSamples) noexcept
{
    // Chunk has fixed arrays on the stack, so a long block is cut into pieces of at most
    // chunkSamples.
    for (int start = 0; start < numSamples; start += chunkSamples)
        processChunk<2> (channels, start, std::min (chunkSamples, numSamples - start));
}

ORVIK_CLONE_FOR_AVX2
void Engine::processMono (float* const* channels, int numSamples) noexcept
{
    for (int start = 0; start < numSamples; start += chunkSamples)
        processChunk<1> (channels, start, std::min (chunkSamples, numSamples - start));
}

template <int Channels>
[[gnu::always_inline]] inline void Engine::processChunk (float* const* channels, int start, int n) noexcept
{
    Chunk c;
    float peak = inputPeak;
    for (int ch = 0; ch < Channels; ++ch)
        sanitiseBlock (channels[ch] + start, c.dry[ch], n, peak);
    inputPeak = peak;
    // In mono this is the left channel again, so both network inputs carry the same signal.
    const float* right = c.dry[Channels - 1];

    // The energy followers and the transient weighting depend on the input
    // alone: the whole chunk's network input at once.
    double fast = fastEnergy, slow = slowEnergy;
    const double fastK = fastCoefficient, slowK = slowCoefficient;
    const double amount = settings.transients;
    for (int i = 0; i < n; ++i)
    {
        const double l = c.dry[0][i], r = right[i];
        const double p = (l * l + r * r) * 0.5;
        fast += (p - fast) * fastK;
        slow += (p - slow) * slowK;
        double g = 1.0;
        if (amount != 0.0)
        {
            // The small terms make silence a ratio of 1 rather than 0 / 0.
            const double ratio = (fast + 1e-24) / (slow + 1e-24);
            // The ratio in dB divided by 6: w is 0 while the fast follower is at or below the slow
            // one and 1 once it is 6 dB above, as at an onset.
            const double w = std::clamp (fastmath::log2 (ratio) * (0.30102999566398120 * 10.0 / 6.0), 0.0, 1.0);
            // At amount -1 the network input rises by 2.04 dB, or 3.5 dB on an onset. At +1 it
            // drops by 3.18 dB, or 4.2 dB on an onset. The dry signal is unaffected.
            const double db = amount < 0.0 ? -amount * (1.46 * w + 2.04) : amount * (-1.02 * w - 3.18);
            g = fastmath::exp (db * ln10Over20);
        }
        c.in[0][i] = l * g;
        c.in[1][i] = r * g;
    }
    fastEnergy = fast;
    slowEnergy = slow;

    // Nor do the ramps depend on the signal.
    fillRamp (blendRamp, c.blend, n);
    // Read before fillRamp(), which may finish the ramp within this chunk and so hide that it
    // moved. The tilt and reverse flags follow the same order.
    c.crossFeedOn = crossFeedRamp.isRamping() || crossFeedRamp.target > 0.0f;
    fillRamp (crossFeedRamp, c.crossFeed, n);
    fillRamp (wetGainRamp, c.wetGain, n);
    fillRamp (widthRamp, c.width, n);
    c.tiltMoves = tiltRamp.isRamping();
    fillRamp (tiltRamp, c.tilt, n);
    c.reverseOn = reverseRamp.isRamping() || reverseRamp.target > 0.0f;
    fillRamp (reverseRamp, c.reverse, n);
    fillRamp (mixRamp, c.mix, n);
    fillRamp (bypassRamp, c.bypass, n);

    float* out[2] = { channels[0] + start, channels[Channels - 1] + start };
    renderNetworks (c, 0, n);
    for (int from = 0;;)
    {
        // Returns n when the chunk is complete, otherwise the index of the sample that was not
        // finite. That sample has already been written as 0.
        const int fault = finishChunk<Channels> (c, out, start, from, n);
        if (fault >= n)
            break;
        // The sample that was not finite cleared the networks: the rest of
        // the chunk is rendered again from there.
        from = fault + 1;
        if (from >= n)
            break;
        renderNetworks (c, from, n);
    }
}

// Works from sample from to the end of the chunk. A repeat overwrites the wet samples but reuses
// the network input and ramp values, which do not depend on the networks.
[[gnu::always_inline]] inline void Engine::renderNetworks (Chunk& c, int from, int n) noexcept
{
    mainNetwork.processDelayNetwork (c.in[0] + from, c.in[1] + from, c.wet[0] + from, c.wet[1] + from, n - from);

    // The second network runs at Pristine and while its blend fades out,
    // which, falling, is a leading part of the chunk.
    int last = n;
    // Stops at the first zero of the blend. If the fade is already over, last stays at from and
    // the second network is not run.
    if (settings.resolution != pristine)
        for (last = from; last < n && c.blend[last] > 0.0f; ++last)
        {
        }
    if (last > from)
    {
        const int m = last - from;
        secondNetwork.processDelayNetwork (c.in[0] + from, c.in[1] + from, c.other[0] + from, c.other[1] + from, m);
        secondNetworkSamples += (std::uint64_t) m;
        for (int i = from; i < last; ++i)
        {
            // 0 leaves the main network alone; 1 gives both networks at -3 dB each.
            const double blend = c.blend[i];
            const double l = c.wet[0][i], r = c.wet[1][i];
            c.wet[0][i] = (1.0 - blend) * l + blend * minusThreeDecibels * (l + c.other[0][i]);
            c.wet[1][i] = (1.0 - blend) * r + blend * minusThreeDecibels * (r + c.other[1][i]);
        }
    }

    if (c.crossFeedOn)
        for (int i = from; i < n; ++i)
        {
            const double k = c.crossFeed[i];
            if (k > 0.0)
            {
                // Keeps the power of unrelated channels: at k = 0.07 the factor is about 0.9976.
                // Both channels are read before either is written, so the swap uses the unmixed
                // values.
                const double norm = 1.0 / std::sqrt (k * k + 1.0);
                const double l = c.wet[0][i], r = c.wet[1][i];
                c.wet[0][i] = (r * k + l) * norm;
                c.wet[1][i] = (l * k + r) * norm;
            }
        }
    for (int i = from; i < n; ++i)
    {
        const double g = c.wetGain[i];
        c.wet[0][i] *= g;
        c.wet[1][i] *= g;
    }
}

// Processes samples in order from from and returns n, or the index of a sample that was not
// finite. State is written back on either exit, so a second call in the same chunk carries on from
// there.
template <int Channels>
[[gnu::always_inline]] inline int Engine::finishChunk (Chunk& c, float* const* out, int start, int from, int n) noexcept
{
    using dsp::DoublePair;
    using dsp::FloatLanes;

    const float sideK = sideCoefficient, tiltK = tiltCoefficient;
    float side = sideState;
    FloatLanes tiltS = tiltState;
    float tiltUp = 1.0f, tiltDown = 1.0f;
    // A steady tilt needs its two exponentials once; a moving one gets them per sample in the
    // loop.
    if (! c.tiltMoves)
    {
        tiltUp = (float) fastmath::exp ((double) c.tilt[0] * ln10Over40);
        tiltDown = (float) fastmath::exp ((double) -c.tilt[0] * ln10Over40);
    }

    const float* const* keys = keyChannels;
    // A single key channel serves both sides.
    const int keyRight = keyCount >= 2 ? 1 : 0;
    double env = envelope, gate = gateGain, duck = duckerGain;
    const double envUp = keyAttack, envDown = keyRelease;
    const double gateUp = gateOpen, gateDown = gateRelease;
    const double duckUp = duckerAttack, duckDown = duckerRelease;
    const double duckDepth = (double) settings.ducker * 8.0;
    const bool gateIsOff = gateOff;
    const double openLevel = gateOpenLevel;

    float* reverseL = reverseBuffers[0].data();
    float* reverseR = reverseBuffers[1].data();
    const int size = reverseSize;
    int write = reverseWrite;
    std::uint64_t counter = reverseCounter;
    const double window = reverseWindow;
    // A tap reads its whole distance and one sample further back. Stopping at size - 2 makes the
    // farthest read the oldest sample and not the newest.
    const double farthest = (double) (size - 2);

    const int perEntry = samplesPerTraceEntry;
    float running = runningPeak, outPeak = outputPeak;
    int count = traceCount;
    int fault = n;

    for (int i = from; i < n; ++i)
    {
        // The colouring chain, both channels side by side.
        DoublePair x { c.wet[0][i], c.wet[1][i] };
        for (auto& section : sections)
        {
            auto& d = section.design;
            // The increments are added before the sample is filtered, so the last step lands on
            // the new design.
            if (d.remaining > 0)
            {
                d.b0 += d.db0;
                d.b1 += d.db1;
                d.b2 += d.db2;
                d.a1 += d.da1;
                d.a2 += d.da2;
                --d.remaining;
            }
            const DoublePair y = d.b0 * x + section.s1;
            section.s1 = d.b1 * x - d.a1 * y + section.s2;
            section.s2 = d.b2 * x - d.a2 * y;
            x = y;
        }

        // Side high-pass and width.
        const float s = onePoleHighPass ((float) ((x[0] - x[1]) * 0.5), side, sideK);
        const float mid = (float) ((x[0] + x[1]) * 0.5);
        const float w = c.width[i];
        // Width 0 gives the mid on both sides; width 1 restores the original side apart from its
        // high-pass.
        FloatLanes v = dsp::lanesOf (mid + w * s, mid - w * s);

        // Tilt around 1 kHz.
        const FloatLanes lp = onePoleLowPass (v, tiltS, tiltK);
        if (c.tiltMoves)
        {
            tiltUp = (float) fastmath::exp ((double) c.tilt[i] * ln10Over40);
            tiltDown = (float) fastmath::exp ((double) -c.tilt[i] * ln10Over40);
        }
        v = tiltUp * (v - lp) + tiltDown * lp;

        // Reverse: two taps running backwards through the recording, each
        // under a sin^2 window, the windows half a period apart.
        float wetL = v[0], wetR = v[1];
        // Recorded even with reverse off, so switching it on finds past sound. What is stored is
        // the forward signal, so the reversed one does not feed back.
        reverseL[write] = wetL;
        reverseR[write] = wetR;
        if (c.reverseOn && c.reverse[i] > 0.0f)
        {
            const double r = c.reverse[i];
            const double phase = std::fmod ((double) counter, window) / window;
            double phase2 = phase + 0.5;
            phase2 -= phase2 >= 1.0 ? 1.0 : 0.0;
            // The distance grows by two samples for each one written, so the read point moves back
            // by one per sample. With a window of 48000, phase 0.25 is 24000 samples back.
            const double d1 = std::min (2.0 * phase * window, farthest);
            const double d2 = std::min (2.0 * phase2 * window, farthest);
            const double sine = std::sin (M_PI * phase);
            // The weights add up to 1, and each is 0 at the moment its tap jumps back to distance
            // 0, which hides the jump.
            const double w1 = sine * sine, w2 = 1.0 - w1;
            const auto tap = [&] (const float* buffer, double distance) {
                const int whole = (int) distance;
                const double fraction = distance - whole;
                // The distance is below size, so adding size once is enough to wrap.
                int a = write - whole;
                a += a < 0 ? size : 0;
                int b = a - 1;
                b += b < 0 ? size : 0;
                return (1.0 - fraction) * buffer[a] + fraction * buffer[b];
            };
            const double revL = w1 * tap (reverseL, d1) + w2 * tap (reverseL, d2);
            const double revR = w1 * tap (reverseR, d1) + w2 * tap (reverseR, d2);
            wetL = (float) (wetL + r * (revL - wetL));
            wetR = (float) (wetR + r * (revR - wetR));
        }
        write = write + 1 < size ? write + 1 : 0;
        ++counter;

        // Key envelope, gate and ducker.
        double k;
        // Keys are indexed from the start of the block and so need start added; the dry copy
        // begins with the chunk.
        if (keys != nullptr)
            k = std::fabs (sanitiseInput (keys[0][start + i])) + std::fabs (sanitiseInput (keys[keyRight][start + i]));
        else
            k = std::fabs (c.dry[0][i]) + std::fabs (c.dry[Channels - 1][i]);
        const double half = k * 0.5;
        env += (half - env) * (env < half ? envUp : envDown);
        const double gateTarget = gateIsOff || env + 1e-9 > openLevel ? 1.0 : 0.0;
        gate += (gateTarget - gate) * (gateTarget > gate ? gateUp : gateDown);
        // Falls as the envelope rises: with the ducker at 1, an envelope of 0.25 gives 1 / (0.25 *
        // 8 + 1), about 0.33. At 0 the target is 1.
        const double duckTarget = 1.0 / (env * duckDepth + 1.0);
        // For the ducker a falling gain is the attack; for the gate above, a rising gain is the
        // fast opening.
        duck += (duckTarget - duck) * (duck > duckTarget ? duckUp : duckDown);
        const double gain = gate * duck;
        wetL = (float) (gain * wetL);
        wetR = (float) (gain * wetR);

        // Trace of the wet level.
        const float peak = std::max (std::fabs (wetL), std::fabs (wetR));
        running = peak > running ? peak : running;
        // The count carries over between chunks, so an entry covers the same number of samples
        // whatever the block size.
        if (++count >= perEntry)
        {
            trace.push (running);
            running = 0.0f;
            count = 0;
        }

        const float mix = c.mix[i], bypass = c.bypass[i];
        const float monoWet = (wetL + wetR) * 0.5f;
        bool finite = true;
        for (int ch = 0; ch < Channels; ++ch)
        {
            const float dry = c.dry[ch][i];
            const float wet = Channels == 2 ? (ch == 0 ? wetL : wetR) : monoWet;
            float y = dry + (wet - dry) * mix;
            // Full bypass copies the dry sample exactly instead of relying on the rounding of the
            // crossfade.
            if (bypass > 0.0f)
                y = bypass >= 1.0f ? dry : y + (dry - y) * bypass;
            if (! std::isfinite (y)) [[unlikely]]
            {
                y = 0.0f;
                finite = false;
            }
            outPeak = std::max (outPeak, std::fabs (y));
            out[ch][i] = y;
        }
        if (! finite) [[unlikely]]
        {
            // These feed their output back into themselves, so a value that is not finite would
            // otherwise keep circulating.
            mainNetwork.clearDelayNetwork();
            secondNetwork.clearDelayNetwork();
            for (auto& section : sections)
                section.s1 = section.s2 = DoublePair {};
            // The reverse position, followers and trace have already moved past this sample, so
            // the caller resumes at the next one.
            fault = i;
            break;
        }
    }

    sideState = side;
    tiltState = tiltS;
    envelope = env;
    gateGain = gate;
    duckerGain = duck;
    reverseWrite = write;
    reverseCounter = counter;
    runningPeak = running;
    outputPeak = outPeak;
    traceCount = count;
    return fault;
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    // The peaks are those of the latest accepted block, or 0 after a reset.
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
}

// Answers the "display" operation with the trace and returns an empty value for others.
juce::var Engine::handleCommand (const juce::var& message, const float*, std::size_t) const
{
    if (message.getProperty ("op", {}).toString() != "display")
        return {};

    // Reference-counted: the returned var takes ownership, so it is not deleted here.
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("trace", trace.read());
    return juce::var (reply);
}

} // namespace orvik::glimra
