#include "Core/C4000E/E4000Engine.h"

#include <algorithm>
#include <cmath>

#include "Core/C4000E/E4000Parameters.h"
#include "engine/SettingsGate.h"
#include "engine/dsp/LaneMath.h"
#include "engine/util/TargetClones.h"

namespace orvik::e4000
{
namespace
{

using dsp::DoublePair;
using dsp::DoubleQuad;

// The settings' ranges, from the parameter list; built on the message side
// by the first engine's constructor.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    static const Gate gate (buildE4000ParameterDescriptors(),
                            { Gate::plain ("input", &Settings::inputDb), Gate::choice ("revision", &Settings::revision),
                              Gate::plain ("high-pass", &Settings::highPassHz), Gate::plain ("low-pass", &Settings::lowPassHz),
                              Gate::plain ("hf-gain", &Settings::hfGainDb), Gate::plain ("hf-frequency", &Settings::hfFrequencyHz),
                              Gate::plain ("hmf-gain", &Settings::hmfGainDb),
                              Gate::plain ("hmf-frequency", &Settings::hmfFrequencyHz), Gate::plain ("hmf-q", &Settings::hmfQ),
                              Gate::plain ("lmf-gain", &Settings::lmfGainDb),
                              Gate::plain ("lmf-frequency", &Settings::lmfFrequencyHz), Gate::plain ("lmf-q", &Settings::lmfQ),
                              Gate::plain ("lf-gain", &Settings::lfGainDb), Gate::plain ("lf-frequency", &Settings::lfFrequencyHz),
                              Gate::plain ("comp-threshold", &Settings::compThresholdDb),
                              Gate::plain ("comp-ratio", &Settings::compRatio), Gate::plain ("comp-release", &Settings::compReleaseS),
                              Gate::plain ("gate-threshold", &Settings::gateThresholdDb),
                              Gate::plain ("gate-range", &Settings::gateRangeDb),
                              Gate::plain ("gate-release", &Settings::gateReleaseS), Gate::choice ("gate-mode", &Settings::gateMode),
                              Gate::choice ("routing", &Settings::routing), Gate::plain ("output", &Settings::outputDb) });
    return gate;
}

// The input stage's soft ceilings: above +1.292 towards +1.52, below -1.241
// towards -1.46, each with its knee at 0.85 of its ceiling.
constexpr double positiveKnee = 1.292, positiveSpan = 0.228;
constexpr double negativeKnee = 1.241, negativeSpan = 0.219;
constexpr double evenTerm = 0.00252;

// 20 / ln 10 and ln 10 / 20: decibels from a natural logarithm and back.
constexpr double decibelsPerNeper = 8.6858896380650365530;
constexpr double nepersPerDecibel = 0.11512925464970228420;

} // namespace

Engine::Engine()
{
    settingsGate();
    for (auto* ramp : { &inputGain, &outputGain, &bypassMix })
        ramp->reset (1, 0.0f);
    inputGain.reset (1, 1.0f);
    outputGain.reset (1, 1.0f);
    for (auto& section : sections)
        designFlat (section.coefficients, 0);
}

bool Engine::validate (const Settings& s) noexcept
{
    return settingsGate().accepts (s);
}

bool Engine::prepare (int channels, bool allowOversampling, double sampleRate)
{
    if (! isSupportedConfiguration (channels, sampleRate))
        return false;

    numChannels = channels;
    hostRate = sampleRate;
    path.prepare (allowOversampling, sampleRate);
    keyFrame.clear();

    const auto frames = [&] (double seconds) { return std::max (1, (int) std::lround (seconds * hostRate)); };
    inputGain.reset (frames (0.03), 1.0f);
    outputGain.reset (frames (0.03), 1.0f);
    bypassMix.reset (frames (0.01), 0.0f);

    prepared = true;
    settings = Settings {};
    updateCoefficients (settings, 0);
    reset();
    return true;
}

bool Engine::setSettings (const Settings& next, bool immediate)
{
    const int rampLength = immediate ? 0 : (int) (0.005 * path.getInternalRate());
    if (! settingsGate().apply (prepared, next, settings, [&] (const Settings& s) { updateCoefficients (s, rampLength); }))
        return false;
    if (immediate)
    {
        // Designed once more at once, whether or not they changed, and the
        // gains and the bypass land on their targets.
        updateCoefficients (settings, 0);
        jumpGains();
    }
    return true;
}

void Engine::updateCoefficients (const Settings& s, int rampLength) noexcept
{
    inputGain.setTarget (decibelsToGain (s.inputDb));
    outputGain.setTarget (decibelsToGain (s.outputDb));
    bypassMix.setTarget (s.bypass ? 1.0f : 0.0f);

    const double rate = path.getInternalRate();
    dynamics = dynamicsCoefficients (s, rate);

    for (const Section band : { hfBand, hmfBand, lmfBand, lfBand, highPass, lowPass })
    {
        const SectionDesign design = designSection (band, s, rate);
        applyDesign (sections[band].coefficients, design, rampLength, rate);
        // The detector's copies take the same design, each gliding from
        // where it stands: only one of a filter's two copies runs, and the
        // idle one's glide stands still, so copying it across would throw
        // the detector back to an old corner.
        if (band == highPass)
            applyDesign (sections[detectorHighPass].coefficients, design, rampLength, rate);
        else if (band == lowPass)
            applyDesign (sections[detectorLowPass].coefficients, design, rampLength, rate);
    }
}

void Engine::jumpGains() noexcept
{
    jumpToTarget (inputGain);
    jumpToTarget (outputGain);
    jumpToTarget (bypassMix);
}

void Engine::reset() noexcept
{
    path.clear();
    keyFrame.clear();
    for (auto& section : sections)
        section.clearStates();
    peak = smoothed = fastEnvelope = slowEnvelope = gateReduction = 0.0;
    compressorReading = gateReading = 0.0;
    jumpGains();
    inputPeak = outputPeak = 0.0f;
    compressorMax = gateMax = 0.0;
}

void Engine::setExternalKey (const float* const* keys, int numKeys) noexcept
{
    if (keys == nullptr || numKeys <= 0 || keys[0] == nullptr)
    {
        keyChannels = nullptr;
        numKeyChannels = 0;
        return;
    }
    keyChannels = keys;
    numKeyChannels = numKeys >= 2 && keys[1] != nullptr ? 2 : 1;
}

void Engine::fillMeters (MeterSnapshot& meters) const noexcept
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
    meters[MeterSnapshot::gainReductionDb] = std::max (publishedCompressor, publishedGate);
    meters[MeterSnapshot::compressorReductionDb] = publishedCompressor;
    meters[MeterSnapshot::expanderReductionDb] = publishedGate;
}

// On x86-64 Linux built twice, for AVX2 and for the baseline, picked once at
// load time. Both builds run the same operations in the same order (no
// fused multiply-add), so they give the same bits.
ORVIK_CLONE_FOR_AVX2
bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;

    inputPeak = outputPeak = 0.0f;
    compressorMax = gateMax = 0.0;
    for (int start = 0; start < numSamples; start += chunkSamples)
        processChunk (channels, start, std::min (chunkSamples, numSamples - start));
    publishedCompressor = numSamples > 0 ? (float) compressorMax : 0.0f;
    publishedGate = numSamples > 0 ? (float) gateMax : 0.0f;
    return true;
}

// Inlined into process, so that its build for AVX2 covers the chunk's own
// loops.
//
// The chunk goes through the kernel stage by stage rather than frame by
// frame: each section filters the whole chunk with its coefficients and
// states in registers, and the stages that carry nothing from one frame to
// the next (the input stage, the logarithms and exponentials of the
// dynamics) overlap across frames. Every frame still sees the numbers it
// would see alone.
[[gnu::always_inline]] inline void Engine::processChunk (float* const* channels, int start, int numSamples) noexcept
{
    float in[2][chunkSamples];
    for (int c = 0; c < numChannels; ++c)
        sanitiseBlock (channels[c] + start, in[c], numSamples, inputPeak);
    int from = 0;
    while (from < numSamples)
        from = processFrom (channels, start, from, numSamples, in);
}

[[gnu::always_inline]] inline int Engine::processFrom (float* const* channels, int start, int from, int numSamples,
                                                       const float (&in)[2][chunkSamples]) noexcept
{
    const bool stereo = numChannels == 2;
    const int framesPerSample = path.framesPerSample();
    const int n = numSamples - from;
    const int first = from * framesPerSample, end = numSamples * framesPerSample;

    float dry[2][chunkSamples], gained[2][chunkSamples];
    for (int c = 0; c < numChannels; ++c)
        path.dry.block (c, in[c] + from, dry[c] + from, n);

    if (inputGain.isRamping())
    {
        for (int i = from; i < numSamples; ++i)
        {
            const float g = inputGain.next();
            for (int c = 0; c < numChannels; ++c)
                gained[c][i] = in[c][i] * g;
        }
    }
    else
    {
        const float g = inputGain.target;
        for (int c = 0; c < numChannels; ++c)
            for (int i = from; i < numSamples; ++i)
                gained[c][i] = in[c][i] * g;
    }

    const bool keyed = keyChannels != nullptr && numKeyChannels > 0;
    Frames key;
    if (keyed)
        for (int i = from; i < numSamples; ++i)
        {
            keyFrame.load (path, keyChannels, numKeyChannels, start + i);
            for (int f = i * framesPerSample; f < (i + 1) * framesPerSample; ++f)
            {
                key[f] = DoublePair { keyFrame[0], keyFrame[1] };
                keyFrame.advance (path);
            }
        }

    // A mono engine carries its channel in both lanes and reads lane 0.
    float up[2][chunkFrames];
    path.up (0, gained[0] + from, up[0] + first, n);
    if (stereo)
        path.up (1, gained[1] + from, up[1] + first, n);
    else
        std::copy (up[0] + first, up[0] + end, up[1] + first);

    // What the sections' glides stood at, for a reset partway through.
    const bool gliding = std::any_of (std::begin (sections), std::end (sections),
                                      [] (const RampedBiquadPair& s) { return s.coefficients.remaining > 0; });
    RampedBiquad glides[sectionCount];
    if (gliding)
        for (int s = 0; s < sectionCount; ++s)
            glides[s] = sections[s].coefficients;

    Frames v;
    for (int f = first; f < end; ++f)
        v[f] = DoublePair { up[0][f], up[1][f] };
    runKernel (v, key, keyed, first, end);
    for (int f = first; f < end; ++f)
    {
        up[0][f] = (float) v[f][0];
        up[1][f] = (float) v[f][1];
    }

    float wet[2][chunkSamples];
    for (int c = 0; c < numChannels; ++c)
        path.down (c, up[c] + first, wet[c] + from, n);

    const bool dynamicsOn = dynamics.compressor || dynamics.gate;
    for (int i = from; i < numSamples; ++i)
    {
        if (dynamicsOn)
            for (int f = i * framesPerSample; f < (i + 1) * framesPerSample; ++f)
            {
                compressorMax = std::max (compressorMax, compressorReadings[f]);
                gateMax = std::max (gateMax, gateReadings[f]);
            }

        float og = outputGain.next();
        float m = bypassMix.next();
        bool wasReset = false;
        for (int c = 0; c < numChannels; ++c)
        {
            float y = wet[c][i] * og;
            if (m > 0.0f)
                y = m >= 1.0f ? dry[c][i] : y + (dry[c][i] - y) * m;
            if (! std::isfinite (y))
            {
                reset();
                wasReset = true;
                og = outputGain.current;
                m = bypassMix.current;
                y = 0.0f;
            }
            outputPeak = std::max (outputPeak, std::fabs (y));
            channels[c][start + i] = y;
        }
        if (wasReset)
        {
            // Everything the reset cleared starts again from the next
            // sample; the glides go on from where this one left them.
            if (gliding)
                for (int s = 0; s < sectionCount; ++s)
                {
                    sections[s].coefficients = glides[s];
                    sections[s].advanceRamp ((i + 1 - from) * framesPerSample);
                }
            for (int c = 0; c < numChannels; ++c)
                for (int k = i + 1; k < numSamples; ++k)
                    inputPeak = std::max (inputPeak, std::fabs (in[c][k]));
            return i + 1;
        }
    }
    return numSamples;
}

void Engine::runKernel (DoublePair* v, const DoublePair* key, bool keyed, int first, int end) noexcept
{
    inputStage (v, first, end);
    const int routing = settings.routing;
    if (routing == filtersDynEq || routing == filtersEqDyn)
        processFilters (v, first, end);
    if (routing == eqDynFilters || routing == filtersEqDyn)
        processEq (v, first, end);

    if (dynamics.compressor || dynamics.gate)
    {
        Values levels, gains;
        detectorLevels (v, key, keyed, first, end, levels);
        processDynamics (levels, first, end, gains);
        for (int f = first; f < end; ++f)
            v[f] *= gains[f];
    }

    if (routing == dynFiltersEq || routing == eqDynFilters)
        processFilters (v, first, end);
    if (routing == dynFiltersEq || routing == filtersDynEq)
        processEq (v, first, end);
}

// y = x + 0.00252 x^2, then each side's soft ceiling; two frames at a time,
// and the ceilings only for the quads that reach a knee.
ORVIK_CLONE_FOR_AVX2
void Engine::inputStage (DoublePair* v, int first, int end) noexcept
{
    if (((end - first) & 1) != 0)
        v[end] = v[end - 1];
    for (int f = first; f < end; f += 2)
    {
        DoubleQuad x;
        dsp::quadOfPairs (v + f, x);
        DoubleQuad y = x + evenTerm * x * x;
        const auto above = y > positiveKnee, below = y < -negativeKnee;
        const auto outside = above | below;
        if ((outside[0] | outside[1] | outside[2] | outside[3]) != 0)
        {
            const DoubleQuad u = above ? (y - positiveKnee) / positiveSpan : (-negativeKnee - y) / negativeSpan;
            DoubleQuad root;
            dsp::sqrtQuad (u * u + 1.0, root);
            const DoubleQuad bent = above ? positiveKnee + positiveSpan * u / root : -(negativeKnee + negativeSpan * u / root);
            y = outside ? bent : y;
        }
        dsp::pairsOfQuad (y, v + f);
    }
}

ORVIK_CLONE_FOR_AVX2
void Engine::processFilters (DoublePair* v, int first, int end) noexcept
{
    if (! settings.filterIn || settings.sidechainFilters)
        return;
    runSection (highPass, v, first, end);
    runSection (lowPass, v, first, end);
}

ORVIK_CLONE_FOR_AVX2
void Engine::processEq (DoublePair* v, int first, int end) noexcept
{
    if (! settings.eqIn)
        return;
    for (const Section band : { hfBand, hmfBand, lmfBand, lfBand })
        runSection (band, v, first, end);
}

ORVIK_CLONE_FOR_AVX2
void Engine::detectorLevels (const DoublePair* v, const DoublePair* key, bool keyed, int first, int end,
                             double* levels) noexcept
{
    const DoublePair* source = keyed ? key : v;
    const bool bothLanes = keyed || numChannels == 2;
    if (settings.filterIn && settings.sidechainFilters)
    {
        Frames d;
        std::copy (source + first, source + end, d + first);
        // A mono engine without a key has no second detector: its block's
        // states stay as they are for the moment a key arrives.
        const RampedBiquadPair highBefore = sections[detectorHighPass], lowBefore = sections[detectorLowPass];
        runSection (detectorHighPass, d, first, end);
        runSection (detectorLowPass, d, first, end);
        if (! bothLanes)
        {
            sections[detectorHighPass].s1[1] = highBefore.s1[1];
            sections[detectorHighPass].s2[1] = highBefore.s2[1];
            sections[detectorLowPass].s1[1] = lowBefore.s1[1];
            sections[detectorLowPass].s2[1] = lowBefore.s2[1];
        }
        for (int f = first; f < end; ++f)
            levels[f] = bothLanes ? std::max (std::fabs (d[f][0]), std::fabs (d[f][1])) : std::fabs (d[f][0]);
        return;
    }
    for (int f = first; f < end; ++f)
        levels[f] = bothLanes ? std::max (std::fabs (source[f][0]), std::fabs (source[f][1])) : std::fabs (source[f][0]);
}

// The detector's peak hold runs frame by frame; its levels in decibels go
// four frames at a time; the static curve, the envelopes and the gate run
// frame by frame again; the gains go back to factors four at a time.
ORVIK_CLONE_FOR_AVX2
void Engine::processDynamics (double* levels, int first, int end, double* gains) noexcept
{
    const DynamicsCoefficients& c = dynamics;
    const int groupsEnd = first + ((end - first + 3) & ~3);

    double p = peak;
    for (int f = first; f < end; ++f)
    {
        p = std::max (p * c.detectorDecay, levels[f]);
        levels[f] = p;
    }
    peak = p;
    for (int f = end; f < groupsEnd; ++f)
        levels[f] = p;
    for (int f = first; f < groupsEnd; f += 4)
    {
        DoubleQuad x;
        dsp::loadDoubles (levels + f, x);
        x = x < 1e-9 ? DoubleQuad {} + 1e-9 : x;
        DoubleQuad lnX;
        dsp::logQuad (x, lnX);
        dsp::storeDoubles (lnX * decibelsPerNeper, levels + f);
    }

    const double threshold = c.compThresholdDb + c.curve.thresholdOffset;
    const double halfKnee = c.curve.kneeWidth / 2.0, twiceKnee = 2.0 * c.curve.kneeWidth;
    const double slope = c.curve.slope, makeUp = c.curve.makeUp;
    double pre = smoothed, e1 = fastEnvelope, e2 = slowEnvelope, r = gateReduction;
    const double gateRange = c.gateRange;
    const double expandBelow = c.gateThresholdDb - 21.59, gateBelow = c.gateThresholdDb - 16.5;
    for (int f = first; f < end; ++f)
    {
        const double level = levels[f];
        double gainDb = 0.0, compressorNow = 0.0, gateNow = 0.0;
        if (c.compressor)
        {
            const double o = level - threshold;
            double g = 0.0;
            if (o >= halfKnee)
                g = slope * o;
            else if (o > -halfKnee)
                g = slope * (o + halfKnee) * (o + halfKnee) / twiceKnee;
            pre = c.fastAttack ? g : pre + (g - pre) * c.preSmoothing;
            if (g < e1)
                e1 = e1 + (g - e1) * c.fastRelease;
            else if (pre > e1)
                e1 = e1 + (pre - e1) * c.attack;
            e2 = e2 + (g - e2) * (g > e2 ? c.slowAttack : c.slowRelease);
            const double reduction = std::max (e1, e2);
            compressorNow = reduction;
            gainDb = makeUp - reduction;
        }
        if (c.gate)
        {
            double d;
            if (c.gateMode == expand)
                d = std::min (std::max ((expandBelow - level) * 1.111, 0.0), gateRange);
            else
                d = level < gateBelow ? gateRange : 0.0;
            r = r + (d - r) * (d < r ? c.gateOpening : c.gateClosing);
            gateNow = r;
            gainDb -= r;
        }
        compressorReadings[f] = compressorNow;
        gateReadings[f] = gateNow;
        gains[f] = gainDb;
    }
    smoothed = pre;
    fastEnvelope = e1;
    slowEnvelope = e2;
    gateReduction = r;
    compressorReading = compressorReadings[end - 1];
    gateReading = gateReadings[end - 1];

    for (int f = end; f < groupsEnd; ++f)
        gains[f] = gains[end - 1];
    for (int f = first; f < groupsEnd; f += 4)
    {
        DoubleQuad dB, factor;
        dsp::loadDoubles (gains + f, dB);
        dsp::expQuad (DoubleQuad (dB * nepersPerDecibel), factor);
        dsp::storeDoubles (factor, gains + f);
    }
}

} // namespace orvik::e4000
