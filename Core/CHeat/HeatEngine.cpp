/*
 * Saturates the band above a low cut in one of four styles and mixes the result with the dry
 * signal. process cuts a block into chunks; each is run up to the internal rate, shaped by
 * runFrames and brought down again. Within runFrames the stages hand over through member arrays,
 * so their order is fixed: splitBands fills the inputs the others read, coreDeficit prepares the
 * "IRON" output, the shapers write shaped, and filterHarmonics builds the wet frames. Filters,
 * followers and shaper memories carry over between chunks, while ramps are laid out as one row per
 * chunk.
 */
#include "Core/CHeat/HeatEngine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Core/CHeat/HeatParameters.h"
#include "engine/SettingsGate.h"
#include "engine/util/TargetClones.h"

namespace orvik::heat
{
namespace
{

using dsp::DoublePair;
using dsp::DoubleQuad;
using dsp::FloatLanes;

constexpr float damping = 1.4142135f; // Q = 1 / sqrt 2 for both cuts
// Both limits keep the corner below half the running rate, where the tangent in the filter design
// runs to infinity. At a running rate of 48 kHz the low cut stops at 23520 Hz and the high cut at
// 21600 Hz.
constexpr double lowCutLimit = 0.49;  // of the running rate
constexpr double highCutLimit = 0.45;
constexpr double toneHz = 1000.0;
constexpr double dcBlockerHz = 5.0;
constexpr double lowsHz = 20.0;

// The settings' ranges, from the parameter list; built on the message side
// by the first engine's constructor.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    static const Gate gate (buildHeatParameterDescriptors(),
                            { Gate::choice ("style", &Settings::style), Gate::plain ("drive", &Settings::drive),
                              Gate::plain ("tone", &Settings::tone), Gate::percent ("mix", &Settings::mix),
                              Gate::plain ("output", &Settings::output), Gate::plain ("low-cut", &Settings::lowCut),
                              Gate::plain ("high-cut", &Settings::highCut), Gate::percent ("asymmetry", &Settings::asymmetry),
                              Gate::percent ("bias", &Settings::bias) });
    return gate;
}

// Trapezoidal one-pole coefficient g / (1 + g), g = tan (pi f / r).
float onePoleG (double frequency, double rate) noexcept
{
    // The tangent pre-warps the corner so that it lands on the asked frequency. 1000 Hz at 48 kHz
    // gives g of about 0.0655 and a result of about 0.0615.
    const double g = std::tan (std::numbers::pi * frequency / rate);
    return (float) (g / (1.0 + g));
}

// per is 20 for a plain amplitude gain; 40 gives half the dB, which the tone tilt uses for each of
// its two sides.
float gainOf (double dB, double per) noexcept
{
    return (float) std::pow (10.0, dB / per);
}

// Frames f and f + 1 of a lane array, and a per-frame row's values as the
// lanes of those frames.
[[gnu::always_inline]] inline void quadAt (const double* lanes, int f, DoubleQuad& q) noexcept
{
    // Lanes are interleaved, left then right for each frame, so frame 3 starts at double 6 and the
    // quad takes doubles 6 to 9.
    dsp::loadDoubles (lanes + 2 * f, q);
}

[[gnu::always_inline]] inline void storeQuad (const DoubleQuad& q, double* lanes, int f) noexcept
{
    dsp::storeDoubles (q, lanes + 2 * f);
}

// Both channels share one row value per frame. The read of row[f + 1] can land one past the last
// frame, which is why fillRows writes an extra value there.
[[gnu::always_inline]] inline void rowQuad (const float* row, int f, DoubleQuad& q) noexcept
{
    q = DoubleQuad { row[f], row[f], row[f + 1], row[f + 1] };
}

[[gnu::always_inline]] inline DoublePair pairAt (const double* lanes, int f) noexcept
{
    return DoublePair { lanes[2 * f], lanes[2 * f + 1] };
}

[[gnu::always_inline]] inline void storePair (DoublePair p, double* lanes, int f) noexcept
{
    lanes[2 * f] = p[0];
    lanes[2 * f + 1] = p[1];
}

[[gnu::always_inline]] inline FloatLanes splatLanes (float v) noexcept
{
    return FloatLanes { v, v, v, v };
}

// The core deficit: what the 20 Hz lows lose to a tanh core biased by the
// asymmetry and, through the bias, by the envelope, relative to its slope
// at the operating point.
template <typename V>
[[gnu::always_inline]] inline void coreDeficitOf (const V& aH, const V& bias, const V& tanhEnvelope, const V& lows,
                                                  V& result) noexcept
{
    // The curve is 1.2 tanh (x / 1.2), and b0 is its operating point. The rise of the curve from
    // b0 to b0 + lows is divided by the slope at b0, so small lows come through nearly whole and
    // leave a deficit near zero; silent lows leave exactly zero.
    const V b0 = 1.2 * ((aH + 0.05) - (0.35 * bias) * tanhEnvelope);
    V t0, t1;
    lanes::tanhOf (V (b0 / 1.2), t0);
    lanes::tanhOf (V ((b0 + lows) / 1.2), t1);
    result = lows - (1.2 * (t1 - t0)) / (1.0 - t0 * t0);
}

} // namespace

Engine::Engine() : curveTable (buildCurveTable())
{
    settingsGate();
    for (auto* ramp : { &driveGain, &tone, &halfAsymmetry, &bias, &crossFade, &mix, &outputGain, &bypass })
        ramp->reset (1, 0.0f);
    applyTargets (settings);
    jumpRamps();
    // applyTargets does not touch the cross-fade, so the jump above leaves it at 0, which would
    // mean the old style alone. 1 means the current style has fully taken over, and prepare
    // carries this target on.
    crossFade.reset (1, 1.0f);
}

bool Engine::prepare (int channels, bool allowOversampling, double sampleRate)
{
    if (! isSupportedConfiguration (channels, sampleRate))
        return false;

    hostRate = sampleRate;
    numChannels = channels;
    // The internal rate is known only after this call, and the coefficients and ramp lengths below
    // depend on it.
    path.prepare (allowOversampling, sampleRate);
    const double r = path.getInternalRate();

    const auto samples = [] (double seconds, double rate) { return std::max (1, (int) std::lround (seconds * rate)); };
    // These ramps move once per internal frame, so their lengths count at the internal rate; mix,
    // output gain and bypass below move once per host sample. 30 ms at an internal 96 kHz is 2880
    // frames, 20 ms at a host rate of 48 kHz is 960 samples. The lower limit of 1 keeps the
    // division by the length in updateCoefficients valid.
    for (auto* ramp : { &driveGain, &tone, &halfAsymmetry, &bias, &crossFade })
        ramp->reset (samples (0.03, r), ramp->target);
    for (auto* ramp : { &mix, &outputGain })
        ramp->reset (samples (0.02, hostRate), ramp->target);
    bypass.reset (samples (0.01, hostRate), bypass.target);

    // One-pole followers: 30 ms for the mean square, 5 ms attack and 120 ms release for the
    // envelope.
    meanSquareCoefficient = 1.0 - std::exp (-1.0 / (0.03 * r));
    lowsCoefficient = 1.0 - std::exp (-2.0 * std::numbers::pi * lowsHz / r);
    // The 20 Hz time constant in frames, about 764 at 96 kHz. coreDeficit multiplies a difference
    // between neighbouring frames by it, which turns the step into a level comparable with the
    // signal.
    lowsTimeConstant = r / (2.0 * std::numbers::pi * lowsHz);
    attackCoefficient = 1.0 - std::exp (-1.0 / (0.005 * r));
    releaseCoefficient = 1.0 - std::exp (-1.0 / (0.12 * r));

    buildLevelCompensationTable (compensation);

    // The defaults are in force until the adapter applies its settings, so
    // a list refused there leaves the engine at the parameter defaults.
    prepared = true;
    settings = Settings {};
    // Both styles are set directly, so the defaults take effect without starting a cross-fade.
    currentStyle = previousStyle = settings.style;
    applyTargets (settings);
    designFilters (settings);
    levelCompensation = settings.levelCompensation;
    // Comes last because it lands the ramps on the targets set above and clears the states once
    // the filters are designed.
    reset();
    return true;
}

bool Engine::setSettings (const Settings& next, bool immediate)
{
    if (! settingsGate().apply (prepared, next, settings, [this] (const Settings& s) { updateCoefficients (s); }))
        return false;
    if (immediate)
    {
        jumpRamps();
        // The jump has ended any fade, so the former style has no more part in the sound.
        previousStyle = currentStyle;
    }
    return true;
}

void Engine::updateCoefficients (const Settings& next)
{
    if (next.style != currentStyle)
    {
        // The new style starts from its next input and fades in over the
        // old one; the old one keeps running from its own memory.
        previousStyle = currentStyle;
        currentStyle = next.style;
        // Whatever the style remembers dates from when it last played. Marked fresh, the memory is
        // filled from the next input, so there is no step from an old value.
        for (auto& memory : memories[currentStyle])
            memory.fresh = true;
        // The fade is restarted by hand because its target is already 1: setTarget would see no
        // change and leave it finished. The ramp then needs length steps of 1 / length to arrive.
        crossFade.current = 0.0f;
        crossFade.target = 1.0f;
        crossFade.countdown = crossFade.length;
        crossFade.step = 1.0f / (float) crossFade.length;
    }
    applyTargets (next);
    levelCompensation = next.levelCompensation;
    designFilters (next);
}

// Levels go in as linear gains, so the ramps move linearly in amplitude and not in dB. The
// cross-fade is left out, since only a change of style may start it.
void Engine::applyTargets (const Settings& next)
{
    driveGain.setTarget (gainOf (next.drive, 20.0));
    tone.setTarget (next.tone);
    halfAsymmetry.setTarget (next.asymmetry * 0.5f);
    bias.setTarget (next.bias);
    mix.setTarget (next.mix);
    outputGain.setTarget (gainOf (next.output, 20.0));
    bypass.setTarget (next.bypass ? 1.0f : 0.0f);
}

void Engine::designFilters (const Settings& next)
{
    // The states stay: a moved corner sweeps the running filter.
    const double r = path.getInternalRate();
    // The corner is limited here and not in the settings, because the limit depends on the
    // internal rate: the same setting can be reached in full after a preparation at a higher rate.
    lowCut.design (std::min ((double) next.lowCut, lowCutLimit * r), r, damping);
    highCut.design (std::min ((double) next.highCut, highCutLimit * r), r, damping);
    toneG = onePoleG (toneHz, r);
    dcG = onePoleG (dcBlockerHz, r);
}

void Engine::jumpRamps() noexcept
{
    for (auto* ramp : { &driveGain, &tone, &halfAsymmetry, &bias, &crossFade, &mix, &outputGain, &bypass })
        jumpToTarget (*ramp);
}

// Clears what a non-finite value could have entered: filters, followers and shaper memories. The
// dry lines and ramps are left alone, so processChunk can call this in the middle of a chunk
// without disturbing the timing; reset clears the dry lines itself.
void Engine::clearSignalState() noexcept
{
    path.clearFilters();
    lowCutIc1 = lowCutIc2 = highCutIc1 = highCutIc2 = FloatLanes {};
    dcState = toneState = FloatLanes {};
    meanSquare = envelope = lows = previousDeficit = DoublePair {};
    for (auto& style : memories)
        for (auto& memory : style)
            memory = ShaperMemory {};
}

void Engine::reset() noexcept
{
    clearSignalState();
    path.dry.clear();
    jumpRamps();
    previousStyle = currentStyle;
    inputPeak = outputPeak = 0.0f;
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
}

double Engine::compensationAt (float driveGainValue, float crossFadeValue) const noexcept
{
    // The table has one entry per dB of drive. 6.5 dB reads halfway between entries 6 and 7. The
    // index stops one short of the last entry so that i + 1 exists, and the top of the range is
    // then reached through the fraction.
    const double driveDb = std::clamp (20.0 * std::log10 ((double) driveGainValue), 0.0, 24.0);
    const int i = std::min ((int) driveDb, compensationSteps - 2);
    const double fraction = driveDb - i;
    const auto at = [&] (int style) {
        const auto& row = compensation[style];
        return row[i] + (row[i + 1] - row[i]) * fraction;
    };
    const double c = at (currentStyle);
    // The make-up factors are blended with the same weight as the two styles' outputs in
    // runFrames, so level and sound change over together.
    if (crossFadeValue < 1.0f)
    {
        const double before = at (previousStyle);
        return before + (c - before) * crossFadeValue;
    }
    return c;
}

// On x86-64 Linux built twice, for AVX2 and for the baseline, picked once at
// load time. Both builds run the same additions, multiplications, divisions
// and square roots in the same order (no fused multiply-add), so they give
// the same bits; the kernel is inlined so that its build follows.
ORVIK_CLONE_FOR_AVX2
bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;

    // The peaks cover the whole block: they start at zero here and the chunks only raise them.
    inputPeak = outputPeak = 0.0f;
    for (int start = 0; start < numSamples; start += chunkSamples)
        processChunk (channels, start, std::min (chunkSamples, numSamples - start));
    return true;
}

// The chunk goes up to the running rate, through the kernel and down again
// at once; the mix, output gain and bypass follow per host sample. The ramps
// tick once per frame or host sample whatever happens, so they are taken
// once per chunk; after a non-finite output what it clears is computed again
// from the sample after it (the dry lines and ramps keep going).
[[gnu::always_inline]] inline void Engine::processChunk (float* const* channels, int start, int numSamples) noexcept
{
    // The sanitised input is kept aside because the output overwrites the caller's buffer, and a
    // second pass after a non-finite sample needs the input again.
    float in[2][chunkSamples], dry[2][chunkSamples];
    for (int ch = 0; ch < numChannels; ++ch)
    {
        sanitiseBlock (channels[ch] + start, in[ch], numSamples, inputPeak);
        path.dry.block (ch, in[ch], dry[ch], numSamples);
    }
    // A mono engine runs its channel in both lanes.
    if (numChannels == 1)
        std::copy (in[0], in[0] + numSamples, in[1]);

    const int framesPerSample = path.framesPerSample();
    const int numFrames = numSamples * framesPerSample;
    // Outside the loop below, so a repeated pass reads the same row values and the ramps do not
    // move twice for one stretch of time.
    fillRows (numFrames, numSamples);

    int from = 0;
    // Normally one pass does the whole chunk. If sample 10 comes out non-finite, samples 0 to 9
    // are written, sample 10 is dealt with by itself, and the next pass starts at sample 11 with
    // cleared states.
    while (from < numSamples)
    {
        const int firstFrame = from * framesPerSample;
        const int count = numSamples - from;
        path.up (0, in[0] + from, frames[0] + firstFrame, count);
        if (numChannels == 2)
            path.up (1, in[1] + from, frames[1] + firstFrame, count);
        else
            std::copy (frames[0] + firstFrame, frames[0] + numFrames, frames[1] + firstFrame);

        runFrames (firstFrame, numFrames);

        float wet[2][chunkSamples];
        for (int ch = 0; ch < numChannels; ++ch)
            path.down (ch, wetFrames[ch] + firstFrame, wet[ch], count);

        float mixed[2][chunkSamples];
        bool finite = true;
        for (int ch = 0; ch < numChannels; ++ch)
            dsp::inLanes (count, [&] (int n, auto lanesTag) {
                typename decltype (lanesTag)::type d, w, m, o, b;
                dsp::load (dry[ch] + from + n, d);
                dsp::load (wet[ch] + n, w);
                dsp::load (mixRow.values + from + n, m);
                dsp::load (outputRow.values + from + n, o);
                dsp::load (bypassRow.values + from + n, b);
                // Mix first, then output gain; the bypass blends towards the dry signal without
                // that gain. A full bypass selects the dry value itself, since the blend would
                // still pass on a NaN from the wet side, and a bypass of 0 takes the processed
                // value untouched.
                const decltype (d) u = ((w - d) * m + d) * o;
                const decltype (d) faded = b >= 1.0f ? d : u + (d - u) * b;
                const decltype (d) out = b > 0.0f ? faded : u;
                finite &= dsp::allFinite (out);
                dsp::store (out, mixed[ch] + n);
            });

        int taken = count;
        // The lanes only say that some value is bad; this search finds the first sample at which
        // either channel fails. Samples before it are still good and are written below.
        if (! finite)
            for (taken = 0; taken < count; ++taken)
                if (! std::isfinite (mixed[0][taken]) || (numChannels > 1 && ! std::isfinite (mixed[1][taken])))
                    break;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            dsp::PeakLanes peak;
            dsp::inLanes (taken, [&] (int n, auto lanesTag) {
                typename decltype (lanesTag)::type x;
                dsp::load (mixed[ch] + n, x);
                peak.take (x);
                dsp::store (x, channels[ch] + start + from + n);
            });
            outputPeak = std::max (outputPeak, peak.largest());
        }
        if (taken == count)
            break;

        bool cleared = false;
        for (int ch = 0; ch < numChannels; ++ch)
        {
            // A channel that is still finite at this sample keeps its value, and only the bad one
            // is silenced. The states are cleared once for both channels, because their lanes
            // share the same filters and followers.
            float out = mixed[ch][taken];
            if (! std::isfinite (out))
            {
                if (! cleared)
                    clearSignalState();
                cleared = true;
                out = 0.0f;
            }
            outputPeak = std::max (outputPeak, std::fabs (out));
            channels[ch][start + from + taken] = out;
        }
        from += taken + 1;
    }
}

[[gnu::always_inline]] inline void Engine::fillRows (int numFrames, int numSamples) noexcept
{
    const auto fill = [] (LinearRamp& ramp, RampRow& row, int count) __attribute__ ((always_inline)) {
        // A ramp at rest is written as its exact target and is not advanced. The flag tells later
        // stages whether one value stands for the whole chunk.
        row.moving = ramp.isRamping();
        if (row.moving)
            for (int i = 0; i < count; ++i)
                row.values[i] = ramp.next();
        else
            std::fill (row.values, row.values + count, ramp.target);
        row.values[count] = row.values[count - 1]; // the frame that rounds a chunk up to whole quads
    };
    fill (driveGain, driveRow, numFrames);
    fill (tone, toneRow, numFrames);
    fill (halfAsymmetry, asymmetryRow, numFrames);
    fill (bias, biasRow, numFrames);
    fill (crossFade, crossFadeRow, numFrames);
    fill (mix, mixRow, numSamples);
    fill (outputGain, outputRow, numSamples);
    fill (bypass, bypassRow, numSamples);

    // At a steady bias of 0 the envelope term drops out of the operating point, so its tanh need
    // not be computed.
    biasActive = biasRow.moving || biasRow.values[0] != 0.0f;

    // The tone is split evenly between the two sides: +6 dB lowers the lows by 3 dB, to about
    // 0.708, and raises the highs by 3 dB, to about 1.413.
    const auto toneGains = [&] (int f) __attribute__ ((always_inline)) {
        toneLow[f] = gainOf (-toneRow.values[f], 40.0);
        toneHigh[f] = gainOf (toneRow.values[f], 40.0);
    };
    // The gains need a power per value, so they are computed per frame only while the tone moves.
    // The compensation below is handled alike, as it depends on drive and cross-fade only.
    if (toneRow.moving)
        for (int f = 0; f < numFrames; ++f)
            toneGains (f);
    else
    {
        toneGains (0);
        std::fill (toneLow + 1, toneLow + numFrames, toneLow[0]);
        std::fill (toneHigh + 1, toneHigh + numFrames, toneHigh[0]);
    }

    if (driveRow.moving || crossFadeRow.moving)
        for (int f = 0; f < numFrames; ++f)
            compensationRow[f] = compensationAt (driveRow.values[f], crossFadeRow.values[f]);
    else
        std::fill (compensationRow, compensationRow + numFrames, compensationAt (driveRow.values[0], crossFadeRow.values[0]));
}

[[gnu::always_inline]] inline void Engine::runFrames (int from, int to) noexcept
{
    splitBands (from, to);
    // Rounds the number of frames up to an even one, as the quads take two at a time: frames 3 to
    // 7 are five, so end is 9 and not 8. The extra frame is padding, and no state may be taken
    // from it.
    const int end = from + ((to - from + 1) & ~1);
    // Computed once here, after splitBands has written the envelopes, and shared by the core
    // deficit and the shapers.
    if (biasActive)
        for (int f = from; f < end; f += 2)
        {
            DoubleQuad e, t;
            quadAt (envelopes.data(), f, e);
            lanes::tanhOf (e, t);
            storeQuad (t, tanhEnvelopes.data(), f);
        }
    coreDeficit (from, to);

    shapeStyleFrames (currentStyle, from, to, shaped.data());
    // The old style runs only while the fade moves. The two runs share scratch arrays, so each has
    // its own output array and puts its history into its own memory before the other starts.
    if (crossFadeRow.moving)
    {
        shapeStyleFrames (previousStyle, from, to, previousShaped.data());
        double* y = shaped.data();
        const double* before = previousShaped.data();
        for (int f = from; f < to; ++f)
        {
            const float xf = crossFadeRow.values[f];
            // At a weight of 1 the new style's value stays exactly as it was computed.
            if (xf < 1.0f)
                for (int j = 2 * f; j < 2 * f + 2; ++j)
                    y[j] = before[j] + (y[j] - before[j]) * xf;
        }
    }
    filterHarmonics (from, to);
}

// The low cut splits each channel; the followers run on the driven high
// band. One chain from frame to frame, both channels side by side.
ORVIK_CLONE_FOR_AVX2
void Engine::splitBands (int from, int to) noexcept
{
    // The states are worked on in local copies and written back after the loop.
    FloatLanes ic1 = lowCutIc1, ic2 = lowCutIc2;
    const FloatLanes k = splatLanes (lowCut.k), a1 = splatLanes (lowCut.a1), a2 = splatLanes (lowCut.a2),
                     a3 = splatLanes (lowCut.a3);
    DoublePair ms = meanSquare, env = envelope, lp = lows;
    const DoublePair attack = dsp::pairOf (attackCoefficient), release = dsp::pairOf (releaseCoefficient);
    for (int f = from; f < to; ++f)
    {
        const FloatLanes x = dsp::lanesOf (frames[0][f], frames[1][f]);
        // The filter gives the band above the cut. The part below it is never shaped:
        // filterHarmonics gets it back as input minus high band.
        const FloatLanes h = StateVariableFilter::highPassOf (x, ic1, ic2, k, a1, a2, a3);
        const double g = driveRow.values[f];
        const DoublePair high = dsp::pairFromLanes (h);
        const DoublePair hg = high * g;
        ms = ms + (hg * hg - ms) * meanSquareCoefficient;
        const DoublePair level = dsp::absPair (high) * g;
        // Attack or release is chosen per channel, since the comparison works on each lane: a
        // channel that is rising can attack while the other releases.
        env = env + (level - env) * (level > env ? attack : release);
        lp = lp + (hg - lp) * lowsCoefficient;
        storePair (dsp::pairFromLanes (x), inputs.data(), f);
        storePair (high, highs.data(), f);
        storePair (hg, drivenHighs.data(), f);
        // The drive gain is stored per frame because the shapers divide by it again, which brings
        // their output back to the level of the undriven band.
        storePair (dsp::pairOf (g), gains.data(), f);
        storePair (ms, meanSquares.data(), f);
        storePair (env, envelopes.data(), f);
        storePair (lp, lowsLanes.data(), f);
    }
    lowCutIc1 = ic1;
    lowCutIc2 = ic2;
    meanSquare = ms;
    envelope = env;
    lows = lp;

    // With an odd number of frames the last one is repeated, so that the final quad reads defined
    // values. Frames 0 to 4 leave a copy of frame 4 in place 5.
    if (((to - from) & 1) != 0)
        for (auto* array : { &inputs, &highs, &drivenHighs, &gains, &meanSquares, &envelopes, &lowsLanes })
            storePair (pairAt (array->data(), to - 1), array->data(), to);
}

// The "IRON" output, while it plays: the driven high band less the change
// of the core deficit over the lows' time constant. Otherwise only the last
// frame's deficit is kept, for the moment it comes in.
ORVIK_CLONE_FOR_AVX2
void Engine::coreDeficit (int from, int to) noexcept
{
    const bool playing = currentStyle == iron || (crossFadeRow.moving && previousStyle == iron);
    if (! playing)
    {
        // The difference taken when "IRON" starts needs the deficit of the frame just before.
        // Keeping it current here avoids a jump from an outdated value.
        const int f = to - 1;
        const DoublePair aH = dsp::pairOf (asymmetryRow.values[f]), b = dsp::pairOf (biasRow.values[f]);
        DoublePair tanhEnvelope {};
        if (biasActive)
            lanes::tanhOf (pairAt (envelopes.data(), f), tanhEnvelope);
        coreDeficitOf (aH, b, tanhEnvelope, pairAt (lowsLanes.data(), f), previousDeficit);
        return;
    }

    const int end = from + ((to - from + 1) & ~1);
    double* deficit = deficits.data();
    // The last deficit of the previous run takes the place before the first frame, so the loop
    // below needs no special first step. For from = 0 this lies ahead of data(), so the array
    // needs room for one frame there.
    storePair (previousDeficit, deficit, from - 1);
    for (int f = from; f < end; f += 2)
    {
        DoubleQuad tanhEnvelope {}, aH, b, lp, d;
        if (biasActive)
            quadAt (tanhEnvelopes.data(), f, tanhEnvelope);
        rowQuad (asymmetryRow.values, f, aH);
        rowQuad (biasRow.values, f, b);
        quadAt (lowsLanes.data(), f, lp);
        coreDeficitOf (aH, b, tanhEnvelope, lp, d);
        storeQuad (d, deficit, f);
    }
    for (int f = from; f < end; f += 2)
    {
        DoubleQuad before, now, hg, g;
        // Loaded one frame earlier than now: frames f - 1 and f against f and f + 1, so one
        // subtraction gives both steps.
        dsp::loadDoubles (deficit + 2 * f - 2, before);
        quadAt (deficit, f, now);
        quadAt (drivenHighs.data(), f, hg);
        quadAt (gains.data(), f, g);
        storeQuad ((hg - (now - before) * lowsTimeConstant) / g, ironOut.data(), f);
    }
    // Taken from the last real frame; after an odd count the array also holds a padded one.
    previousDeficit = pairAt (deficit, to - 1);
}

[[gnu::always_inline]] inline void Engine::shapeStyleFrames (int style, int from, int to, double* y) noexcept
{
    switch (style)
    {
        case hot: shapeHot (from, to, y); break;
        case console: shapeConsole (from, to, y); break;
        // By this point coreDeficit has already written the "IRON" signal, so this case only
        // copies it.
        case iron: shapeFrames<iron> (memories[iron], from, to, y); break;
        default: shapeWarm (from, to, y); break;
    }
}

ORVIK_CLONE_FOR_AVX2
void Engine::shapeWarm (int from, int to, double* y) noexcept
{
    shapeFrames<warm> (memories[warm], from, to, y);
}

ORVIK_CLONE_FOR_AVX2
void Engine::shapeHot (int from, int to, double* y) noexcept
{
    shapeFrames<hot> (memories[hot], from, to, y);
}

ORVIK_CLONE_FOR_AVX2
void Engine::shapeConsole (int from, int to, double* y) noexcept
{
    shapeFrames<console> (memories[console], from, to, y);
}

// One style over frames from .. to, in quads of two frames. The memory's
// inputs stand as the frames before the first, so every frame reads its
// predecessors from one array. Where the operating point is the same for
// the whole chunk (no bias, no asymmetry ramp), each input's curve integral
// is evaluated once and serves as the next frame's previous one.
template <int Style>
[[gnu::always_inline]] inline void Engine::shapeFrames (ShaperMemory (&memory)[2], int from, int to, double* y) noexcept
{
    const int end = from + ((to - from + 1) & ~1);
    if constexpr (Style == iron)
    {
        std::copy (ironOut.data() + 2 * from, ironOut.data() + 2 * end, y + 2 * from);
        return;
    }
    else
    {
        // Fixed at compile time for each style, so every style gets a loop with its own constants.
        constexpr double k = styleRows[Style].k;
        constexpr double o = styleRows[Style].o;

        double* u = driven.data();
        double* consoleGains = residuals.data(); // "CONSOLE" keeps no residual
        for (int f = from; f < end; f += 2)
        {
            DoubleQuad hg;
            quadAt (drivenHighs.data(), f, hg);
            if constexpr (Style == console)
            {
                DoubleQuad ms, gC;
                quadAt (meanSquares.data(), f, ms);
                // "CONSOLE" scales the driven band by a gain taken from its mean square before
                // shaping. The gain is kept so that it can be divided out again afterwards.
                lanes::consoleGain (ms, gC);
                storeQuad (gC, consoleGains, f);
                storeQuad (hg * gC, u, f);
            }
            else
                storeQuad (hg, u, f);
        }

        // With neither bias nor a moving asymmetry, all frames share one operating point.
        // Otherwise offsetQuad works out a point for every frame from the rows and the envelope.
        const bool constantOffset = ! asymmetryRow.moving && ! biasActive;
        double constantC;
        lanes::operatingOffset<double> (asymmetryRow.values[from], o, 0.0, 0.0, constantC);
        const auto offsetQuad = [&] (int f, lanes::OperatingPoint<DoubleQuad>& point) __attribute__ ((always_inline)) {
            DoubleQuad tanhEnvelope {}, aH, b, c;
            if (biasActive)
                quadAt (tanhEnvelopes.data(), f, tanhEnvelope);
            rowQuad (asymmetryRow.values, f, aH);
            rowQuad (biasRow.values, f, b);
            lanes::operatingOffset (aH, o, b, tanhEnvelope, c);
            lanes::operatingPoint (k, c, point);
        };
        lanes::OperatingPoint<double> single;
        lanes::operatingPoint (k, constantC, single);
        // Adding a number to a zero quad puts it in all four lanes.
        const lanes::OperatingPoint<DoubleQuad> constantPoint { DoubleQuad {} + single.c, DoubleQuad {} + single.tanhC,
                                                                DoubleQuad {} + single.denominator };

        // A fresh memory starts from the chunk's first input.
        for (int ch = 0; ch < 2; ++ch)
        {
            auto& m = memory[ch];
            if (m.fresh)
            {
                const double u0 = u[2 * from + ch];
                // Both earlier inputs are set to the first one, as though the signal had stood at
                // this value before. Starting from zero would sound as a step.
                m.previous = m.beforePrevious = u0;
                if constexpr (Style == hot)
                {
                    lanes::OperatingPoint<DoubleQuad> point = constantPoint;
                    if (! constantOffset)
                        offsetQuad (from, point);
                    DoubleQuad u0s, curveAtU;
                    quadAt (u, from, u0s);
                    lanes::curve (k, point, u0s, curveAtU);
                    // The "HOT" residual is what the curve adds to its input. Its history is set
                    // to match the constant input assumed above, at the operating point of the
                    // first frame.
                    m.previousResidual = curveAtU[ch] - u0;
                }
                m.fresh = false;
            }
            // Puts the two inputs before this run in the places ahead of the first frame, so
            // driven needs room for two frames before data().
            u[2 * from - 2 + ch] = m.previous;
            u[2 * from - 4 + ch] = m.beforePrevious;
        }

        if constexpr (Style == hot)
        {
            double* r = residuals.data();
            for (int ch = 0; ch < 2; ++ch)
                r[2 * from - 2 + ch] = memory[ch].previousResidual;
            // The residuals are all computed before the next loop, because that one reads each
            // frame together with its predecessor.
            for (int f = from; f < end; f += 2)
            {
                lanes::OperatingPoint<DoubleQuad> point = constantPoint;
                if (! constantOffset)
                    offsetQuad (f, point);
                DoubleQuad u0, u1, u2, residual;
                quadAt (u, f, u0);
                dsp::loadDoubles (u + 2 * f - 2, u1);
                dsp::loadDoubles (u + 2 * f - 4, u2);
                lanes::hotResidual (curveTable, point, u0, u1, u2, residual);
                storeQuad (residual, r, f);
            }
            for (int f = from; f < end; f += 2)
            {
                DoubleQuad before, now, u0, g;
                dsp::loadDoubles (r + 2 * f - 2, before);
                quadAt (r, f, now);
                quadAt (u, f, u0);
                quadAt (gains.data(), f, g);
                // The residual is carried half a frame ahead along the line through its last two
                // values: 0.10 then 0.12 gives 0.13. The clean input is added unfiltered, so a
                // residual of zero returns the undriven band.
                storeQuad (((1.5 * now - 0.5 * before) + u0) / g, y, f);
            }
            for (int ch = 0; ch < 2; ++ch)
                memory[ch].previousResidual = r[2 * (to - 1) + ch];
        }
        else
        {
            double* g = curveValues.data();
            if (constantOffset)
            {
                // Only the first two lanes of the result are used; the input is doubled to fill
                // the quad. It supplies the previous integral for the first frame.
                DoubleQuad previous { u[2 * from - 2], u[2 * from - 1], u[2 * from - 2], u[2 * from - 1] }, atPrevious;
                lanes::curveIntegral (k, constantPoint, previous, atPrevious);
                g[2 * from - 2] = atPrevious[0];
                g[2 * from - 1] = atPrevious[1];
                for (int f = from; f < end; f += 2)
                {
                    DoubleQuad u0, atU;
                    quadAt (u, f, u0);
                    lanes::curveIntegral (k, constantPoint, u0, atU);
                    storeQuad (atU, g, f);
                }
            }
            for (int f = from; f < end; f += 2)
            {
                DoubleQuad uq, p, atU, atP, mean;
                quadAt (u, f, uq);
                dsp::loadDoubles (u + 2 * f - 2, p);
                lanes::OperatingPoint<DoubleQuad> point = constantPoint;
                if (constantOffset)
                {
                    quadAt (g, f, atU);
                    dsp::loadDoubles (g + 2 * f - 2, atP);
                }
                else
                {
                    // A moving operating point changes the curve itself from frame to frame. Both
                    // integrals are therefore taken with this frame's point; one kept from the
                    // frame before would belong to a different curve.
                    offsetQuad (f, point);
                    lanes::curveIntegral (k, point, uq, atU);
                    lanes::curveIntegral (k, point, p, atP);
                }
                lanes::firstOrderMean (k, point, uq, p, atU, atP, mean);
                DoubleQuad gain;
                quadAt (gains.data(), f, gain);
                if constexpr (Style == console)
                {
                    DoubleQuad gC;
                    quadAt (consoleGains, f, gC);
                    gain = gain * gC;
                }
                // mean is the curve averaged between the previous and the present input, which
                // belongs to the middle of the two. Taking off that midpoint leaves only what the
                // curve adds, and this goes onto the undelayed input. A straight line would have a
                // mean equal to the midpoint and return the input itself.
                storeQuad (((uq + mean) - (uq + p) / 2.0) / gain, y, f);
            }
        }
        // The history comes from the last real frames, never from the padding. In a run of one
        // frame, to - 2 is the place before the first frame, which was filled from the memory
        // above, so the older input moves along correctly.
        for (int ch = 0; ch < 2; ++ch)
        {
            memory[ch].previous = u[2 * (to - 1) + ch];
            memory[ch].beforePrevious = u[2 * (to - 2) + ch];
        }
    }
}

// The harmonics (shaped minus clean) through the DC blocker, the tilt and
// the high cut, added back to the clean signal: with level compensation the
// high band and its harmonics at the style's make-up factor plus the band
// below the cut unchanged; without, everything at the drive gain. One chain
// from frame to frame, both channels side by side.
ORVIK_CLONE_FOR_AVX2
void Engine::filterHarmonics (int from, int to) noexcept
{
    FloatLanes dc = dcState, tilt = toneState, ic1 = highCutIc1, ic2 = highCutIc2;
    const FloatLanes dcCoefficient = splatLanes (dcG), toneCoefficient = splatLanes (toneG);
    const FloatLanes a1 = splatLanes (highCut.a1), a2 = splatLanes (highCut.a2), a3 = splatLanes (highCut.a3);
    for (int f = from; f < to; ++f)
    {
        const DoublePair h = pairAt (highs.data(), f), x = pairAt (inputs.data(), f);
        // The shapers return the clean band plus what they added, so this difference is the added
        // part alone. Only that part passes the filters below, and the clean signal keeps its
        // phase.
        FloatLanes d = dsp::lanesFromPair (pairAt (shaped.data(), f) - h);
        // A trapezoidal one-pole: l is the low-passed value and dc the state for the next frame.
        // Subtracting l leaves the part above 5 Hz, which removes the offset that an asymmetric
        // curve creates.
        FloatLanes v = (d - dc) * dcCoefficient;
        FloatLanes l = dc + v;
        dc = l + v;
        d = d - l;
        // The same one-pole at 1 kHz splits the harmonics into lows and highs. At a tone of 0 both
        // gains are 1 and the two parts add up to the input again.
        v = (d - tilt) * toneCoefficient;
        l = tilt + v;
        tilt = l + v;
        d = toneLow[f] * l + toneHigh[f] * (d - l);
        FloatLanes band;
        d = StateVariableFilter::stepOf (d, ic1, ic2, a1, a2, a3, band);
        const DoublePair harmonics = dsp::pairFromLanes (d);
        // x - h is the band below the cut, which compensation leaves at its original level.
        const DoublePair out = levelCompensation ? (h + harmonics) * compensationRow[f] + (x - h)
                                                 : (x + harmonics) * (double) driveRow.values[f];
        wetFrames[0][f] = (float) out[0];
        wetFrames[1][f] = (float) out[1];
    }
    dcState = dc;
    toneState = tilt;
    highCutIc1 = ic1;
    highCutIc2 = ic2;
}

} // namespace orvik::heat
