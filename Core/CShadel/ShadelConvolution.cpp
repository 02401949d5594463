/*
 * Builds, retunes, clears and renders the convolution set. Each chunk takes two passes: the first
 * cleans the input, runs the layer and fills the engine buffers; the second, after the in-place
 * convolution, blends the engine outputs through pre-delay, low-pass, width and ducking into the
 * mix. Both passes walk the anticipation ring from the same start, so they fill the same frames.
 * Building sets the ramp lengths before a runtime is applied and ends with a reset, which the
 * first render relies on.
 */
#include "Core/CShadel/ShadelConvolution.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/util/TargetClones.h"

namespace orvik::shadel
{
namespace
{

constexpr double twoPi = 2.0 * std::numbers::pi;

// A single NaN or infinity would stay in the recursive filters and the duck envelope for good, so
// it enters as silence.
float finiteOrZero (float x) noexcept
{
    return std::isfinite (x) ? x : 0.0f;
}

// state[0] has to be updated before state[1], because it takes in the previous sample's state[1].
double tdf2 (const Biquad& c, double* state, double x) noexcept
{
    const double y = c.b0 * x + state[0];
    state[0] = c.b1 * x - c.a1 * y + state[1];
    state[1] = c.b2 * x - c.a2 * y;
    return y;
}

// Also true while the amount still fades towards zero, so that switching the layer off ends in a
// ramp and not in a cut.
bool layerActive (const ShadelConvolution& set) noexcept
{
    return set.runtime.layerAmount > 0.0f || set.layerAmount.isRamping() || set.layerAmount.current > 0.0f;
}

// The layer line read at a distance behind its write position, linearly
// interpolated.
float readLayerLine (const ShadelConvolution& set, double distance) noexcept
{
    const int length = (int) set.layerLine.size();
    double position = (double) set.layerWrite - distance;
    while (position < 0.0)
        position += length;
    int i = (int) position;
    const double t = position - i;
    // A tiny negative position plus length can round to exactly length, which is index 0 of the
    // circle.
    if (i >= length)
        i -= length;
    const int j = i + 1 < length ? i + 1 : 0;
    return (float) (set.layerLine[(std::size_t) i] * (1.0 - t) + set.layerLine[(std::size_t) j] * t);
}

// One voice of the layer: its phase moves by the pitch ratio over the 60 ms
// window, and two taps half a window apart cross-fade so that the one near
// the window's jump is silent.
float layerVoice (const ShadelConvolution& set, double& phase, double drift, double window, double timeSamples) noexcept
{
    // Pitch counts in semitones and drift in cents: a pitch of 12 without drift gives ratio 2. The
    // phase then falls by 1/window per sample, so the delay shrinks by one sample per sample and
    // the tap reads at double speed.
    const double ratio = std::exp2 ((drift * set.runtime.layerDriftCents / 100.0 + set.runtime.layerPitch) / 12.0);
    phase += (1.0 - ratio) / window;
    // Subtracting the floor also brings a negative phase back into 0..1, as happens when pitching
    // up.
    phase -= std::floor (phase);
    double other = phase + 0.5;
    other -= std::floor (other);
    const float tap1 = readLayerLine (set, window * phase + timeSamples);
    const float tap2 = readLayerLine (set, window * other + timeSamples);
    // The two weights add up to 1. At phase 0 tap1, whose delay jumps there by a whole window, has
    // weight 0 and tap2 has weight 1; at phase 0.25 both have 0.5.
    const double c = std::cos (twoPi * phase);
    return (float) (tap1 * (0.5 - 0.5 * c) + tap2 * (0.5 + 0.5 * c));
}

// The jump reuses the ramp's own length, so a ramp needs its length from the build before this is
// called.
void setRamp (LinearRamp& ramp, float value, bool atOnce) noexcept
{
    if (atOnce)
        ramp.reset (ramp.length, value);
    else
        ramp.setTarget (value);
}

void setRamp (LinearRampDouble& ramp, double value, bool atOnce) noexcept
{
    if (atOnce)
        ramp.reset (ramp.length, value);
    else
        ramp.setTarget (value);
}

} // namespace

// Bilinear transform with the cutoff prewarped by the tangent, which grows without bound towards
// rate / 2. At fc = rate / 4, k is 1 and g about 0.293, giving b0 0.293, b1 0.586, a1 0 and a2
// 0.172: the b sum equals 1 + a1 + a2, so the gain at DC is 1.
Biquad designShadelLowPass (double fc, double rate) noexcept
{
    const double k = std::tan (std::numbers::pi * fc / rate);
    const double g = 1.0 / (1.0 + std::numbers::sqrt2 * k + k * k);
    Biquad c;
    c.b0 = k * k * g;
    c.b1 = 2.0 * c.b0;
    c.b2 = c.b0;
    c.a1 = 2.0 * (k * k - 1.0) * g;
    c.a2 = (1.0 - std::numbers::sqrt2 * k + k * k) * g;
    return c;
}

// Shares its poles with the low-pass of the same cutoff, so only the numerator is replaced. Its b
// coefficients add up to 0, which blocks DC.
Biquad designShadelHighPass (double fc, double rate) noexcept
{
    auto c = designShadelLowPass (fc, rate);
    const double k = std::tan (std::numbers::pi * fc / rate);
    const double g = 1.0 / (1.0 + std::numbers::sqrt2 * k + k * k);
    c.b0 = g;
    c.b1 = -2.0 * g;
    c.b2 = g;
    return c;
}

juce::Result buildShadelConvolution (const TransformedIr* ir, int anticipation, int maxBlock, int numChannels,
                                     double rate, const ShadelRuntime& runtime, std::unique_ptr<ShadelConvolution>& out)
{
    auto set = std::make_unique<ShadelConvolution>();
    set->rate = rate;
    set->maxBlock = maxBlock;
    set->channels = numChannels;
    // One-pole steps for a 5 ms attack and a 180 ms release: at 48 kHz about 0.00416 and 0.000116
    // of the remaining distance per sample.
    set->attackCoefficient = (float) (1.0 - std::exp (-1.0 / (0.005 * rate)));
    set->releaseCoefficient = (float) (1.0 - std::exp (-1.0 / (0.18 * rate)));

    set->dryBuffer.setSize (2, maxBlock);
    set->layerDirectBuffer.setSize (2, maxBlock);

    set->anticipation = std::max (0, anticipation);
    if (set->anticipation > 0)
    {
        // One frame more than the delay makes the slot after the write position the oldest. With
        // an anticipation of 3 the ring has 4 frames, and a write at 3 reads slot 0, written 3
        // frames before.
        set->ringLength = set->anticipation + 1;
        set->anticipationRing.setSize (6, set->ringLength);
    }

    // The farthest tap lies the 60 ms window plus the layer time back, so 0.3 s leaves 240 ms for
    // the layer time.
    set->layerLine.assign ((std::size_t) std::ceil (0.3 * rate) + 4, 0.0f);
    // The interpolated read needs one sample beyond the whole delay: 500 ms at 48 kHz reads 24000
    // and 24001 samples back, which 24002 samples just hold.
    set->preDelayLength = (int) std::ceil (0.5 * rate) + 2;
    set->preDelayLine.setSize (2, set->preDelayLength);

    set->hasIr = ir != nullptr;
    for (int k = 0; k < ShadelConvolution::numEngines; ++k)
    {
        // Sized even without an IR, because rendering writes the inputs here and then silences
        // them where no engine exists.
        set->pathBuffers[(std::size_t) k].setSize (2, maxBlock);
        if (ir == nullptr)
            continue;
        // Engines 0 and 1 play the forward IR from the left and the right
        // input, 2 and 3 the reverse IR; each holds the two output paths of
        // its input.
        const auto& source = k < 2 ? ir->forward : ir->reverse;
        // Paths 0 and 1 (LL, LR) for even k, 2 and 3 (RL, RR) for odd k.
        const int first = (k % 2) * 2;
        juce::AudioBuffer<float> paths (2, source.getNumSamples());
        paths.copyFrom (0, 0, source, first, 0, source.getNumSamples());
        paths.copyFrom (1, 0, source, first + 1, 0, source.getNumSamples());
        auto engine = std::make_unique<juce::dsp::Convolution> (juce::dsp::Convolution::NonUniform { 256 }, set->queue);
        // Trimming would shift the reverse IR's end against the anticipation, and normalising
        // would undo the energy match between the two IRs. Naming the engine rate as the IR's rate
        // keeps JUCE from resampling it.
        engine->loadImpulseResponse (std::move (paths), rate, juce::dsp::Convolution::Stereo::yes,
                                     juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
        engine->prepare ({ rate, (juce::uint32) maxBlock, 2 });
        // The ring delays the dry signal by the anticipation alone, so latency inside an engine
        // would set wet and dry apart.
        if (engine->getLatency() != 0)
            return juce::Result::fail ("Unexpected C-Shadel convolution latency; dry compensation needs requalification.");
        set->engines[(std::size_t) k] = std::move (engine);
    }

    // 20 ms, 960 samples at 48 kHz. These resets give the ramps their length, which
    // designShadelFilter() then keeps.
    const int rampLength = (int) std::floor (0.02 * rate);
    for (auto* ramp : { &set->mix, &set->reverseBalance, &set->width, &set->predelaySamples, &set->bypass, &set->duck,
                        &set->layerAmount, &set->layerVerb, &set->layerWidth, &set->layerTimeSamples })
        ramp->reset (rampLength, 0.0f);
    for (auto& ramp : set->wetCoefficients)
        ramp.reset (rampLength, 0.0);
    set->runtime = runtime;
    designShadelFilter (*set, runtime, true);
    // setSize() leaves new samples undefined, so this clearing is what makes the pre-delay line
    // and the ring start silent.
    resetShadelConvolution (*set);
    out = std::move (set);
    return juce::Result::ok();
}

void designShadelFilter (ShadelConvolution& set, const ShadelRuntime& runtime, bool atOnce) noexcept
{
    set.runtime = runtime;
    const double rate = set.rate;
    setRamp (set.duck, runtime.duck, atOnce);
    setRamp (set.mix, runtime.mix, atOnce);
    setRamp (set.reverseBalance, runtime.reverseBalance, atOnce);
    setRamp (set.width, runtime.width, atOnce);
    setRamp (set.predelaySamples, (float) (runtime.predelayMs * rate / 1000.0), atOnce);
    setRamp (set.bypass, runtime.bypass ? 1.0f : 0.0f, atOnce);
    setRamp (set.layerAmount, runtime.layerAmount, atOnce);
    setRamp (set.layerVerb, runtime.layerVerb, atOnce);
    setRamp (set.layerWidth, runtime.layerWidth, atOnce);
    setRamp (set.layerTimeSamples, (float) (runtime.layerTimeMs * rate / 1000.0), atOnce);

    // The cap at 0.45 of the rate, 19845 Hz at 44.1 kHz, keeps the tangent in the design finite.
    const auto wet = designShadelLowPass (std::min ((double) runtime.toneHz, 0.45 * rate), rate);
    const double coefficients[] = { wet.b0, wet.b1, wet.b2, wet.a1, wet.a2 };
    // Coefficients move in a straight line from one design to the next. Stable a1, a2 pairs form a
    // convex region, so the pairs in between are stable too. The order must match c0 to c4 in
    // renderShadelBlock().
    for (std::size_t c = 0; c < set.wetCoefficients.size(); ++c)
        setRamp (set.wetCoefficients[c], coefficients[c], atOnce);

    set.layerHighPass = designShadelHighPass (std::min (0.45 * rate, 180.0), rate);
    set.layerToneLowPass = designShadelLowPass (std::min ((double) runtime.layerToneHz, 0.45 * rate), rate);
}

void resetShadelConvolution (ShadelConvolution& set)
{
    for (auto& engine : set.engines)
        if (engine != nullptr)
            engine->reset();
    set.preDelayLine.clear();
    set.dryBuffer.clear();
    for (auto& buffer : set.pathBuffers)
        buffer.clear();
    set.anticipationRing.clear();
    set.layerDirectBuffer.clear();
    std::fill (set.layerLine.begin(), set.layerLine.end(), 0.0f);
    set.preDelayWrite = set.ringWrite = set.layerWrite = 0;
    set.duckEnvelope = 0.0f;
    set.wetState1 = set.wetState2 = dsp::DoublePair {};
    set.layerHighPassState[0] = set.layerHighPassState[1] = 0.0;
    set.layerToneState[0] = set.layerToneState[1] = 0.0;
    set.driftPhase = 0.0;
    set.phaseA = 0.0;
    // A quarter window away from voice A, so that the voices' jumps do not coincide.
    set.phaseB = 0.25;
    // Comes last and makes every ramp jump to its target, so that no old fade carries on into the
    // cleared state.
    designShadelFilter (set, set.runtime, true);
}

// Advances three ramps, two filters, the line and the phases by one sample, so it must run exactly
// once per sample while the layer is active.
std::pair<float, float> shadelLayerModulation (ShadelConvolution& set, float input) noexcept
{
    const float amount = set.layerAmount.next();
    const float spread = set.layerWidth.next();
    const double timeSamples = set.layerTimeSamples.next();

    double s = tdf2 (set.layerHighPass, set.layerHighPassState, input);
    s = tdf2 (set.layerToneLowPass, set.layerToneState, s);
    // Stored before the voices read, so that a distance of 0 yields the current sample.
    set.layerLine[(std::size_t) set.layerWrite] = (float) s;

    // One drift cycle takes 2.5 s.
    set.driftPhase += 0.4 / set.rate;
    set.driftPhase -= std::floor (set.driftPhase);
    const double window = 0.06 * set.rate;
    // Voice B's drift runs a quarter cycle behind voice A's.
    const float a = layerVoice (set, set.phaseA, std::sin (twoPi * set.driftPhase), window, timeSamples);
    const float b = layerVoice (set, set.phaseB, std::sin (twoPi * (set.driftPhase + 0.25)), window, timeSamples);

    if (++set.layerWrite == (int) set.layerLine.size())
        set.layerWrite = 0;
    // Spread 0 puts voice A on both sides; spread 1 leaves A on the left and B alone on the right.
    return { amount * a, amount * (a + spread * (b - a)) };
}

ORVIK_CLONE_FOR_AVX2 void renderShadelBlock (ShadelConvolution& set, float* const* channels, int offset, int n) noexcept
{
    const bool stereo = set.channels == 2;
    float* left = channels[0] + offset;
    float* right = stereo ? channels[1] + offset : left;

    float* dryL = set.dryBuffer.getWritePointer (0);
    float* dryR = set.dryBuffer.getWritePointer (1);
    float* directL = set.layerDirectBuffer.getWritePointer (0);
    float* directR = set.layerDirectBuffer.getWritePointer (1);
    float* in[ShadelConvolution::numEngines][2];
    for (int k = 0; k < ShadelConvolution::numEngines; ++k)
        for (int c = 0; c < 2; ++c)
            in[k][c] = set.pathBuffers[(std::size_t) k].getWritePointer (c);

    const int N = set.anticipation;
    float* ring[6] {};
    if (N > 0)
        for (int c = 0; c < 6; ++c)
            ring[c] = set.anticipationRing.getWritePointer (c);
    const int ringLength = set.ringLength;

    // The input side: dry signal, the layer and what each engine hears.
    const bool layerRuns = layerActive (set);
    int ringAt = set.ringWrite;
    for (int i = 0; i < n; ++i)
    {
        const float xL = finiteOrZero (left[i]);
        const float xR = stereo ? finiteOrZero (right[i]) : xL;
        float sendL = 0.0f, sendR = 0.0f, dL = 0.0f, dR = 0.0f;
        // Checked again per sample because the fade-out can end inside the chunk. Nothing in this
        // loop can start the layer, so a chunk that begins without it skips the check.
        if (layerRuns && layerActive (set))
        {
            auto [yL, yR] = shadelLayerModulation (set, stereo ? (xL + xR) * 0.5f : xL);
            if (! stereo)
                yL = yR = (yL + yR) * 0.5f;
            // Splits the layer between the engines and the direct path: 0.25 sends a quarter into
            // the convolution and three quarters past it.
            const float v = set.layerVerb.next();
            sendL = v * yL;
            sendR = v * yR;
            dL = (1.0f - v) * yL;
            dR = (1.0f - v) * yR;
        }
        if (N == 0)
        {
            dryL[i] = xL;
            dryR[i] = xR;
            directL[i] = dL;
            directR[i] = dR;
        }
        else
        {
            const int at = ringAt;
            const int from = at + 1 < ringLength ? at + 1 : 0; // N frames older
            ringAt = from;
            ring[0][at] = xL;
            ring[1][at] = xR;
            ring[2][at] = dL;
            ring[3][at] = dR;
            dryL[i] = ring[0][from];
            dryR[i] = ring[1][from];
            directL[i] = ring[2][from];
            directR[i] = ring[3][from];
        }
        const float fromLeft = xL + sendL, fromRight = xR + sendR;
        // Both channels of an engine get the same input, since they hold the two output paths of
        // one input side.
        in[0][0][i] = in[0][1][i] = in[2][0][i] = in[2][1][i] = fromLeft;
        in[1][0][i] = in[1][1][i] = in[3][0][i] = in[3][1][i] = fromRight;
    }

    for (int k = 0; k < ShadelConvolution::numEngines; ++k)
    {
        auto& engine = set.engines[(std::size_t) k];
        if (engine == nullptr)
        {
            // The buffers still hold the engine input, which would otherwise be heard as wet
            // signal.
            std::fill_n (in[k][0], n, 0.0f);
            std::fill_n (in[k][1], n, 0.0f);
            continue;
        }
        juce::dsp::AudioBlock<float> block (in[k], 2, (std::size_t) n);
        engine->process (juce::dsp::ProcessContextReplacing<float> (block));
    }

    // The wet side, then the mix.
    float* lineL = set.preDelayLine.getWritePointer (0);
    float* lineR = set.preDelayLine.getWritePointer (1);
    const int lineLength = set.preDelayLength;
    int h = set.preDelayWrite;
    // Back to the chunk's first frame, so that the forward wet lands in the ring beside the dry
    // samples of the same time.
    ringAt = set.ringWrite;
    for (int i = 0; i < n; ++i)
    {
        const float b = set.reverseBalance.next();
        float fL = in[0][0][i] + in[1][0][i];
        float fR = in[0][1][i] + in[1][1][i];
        if (N > 0)
        {
            const int at = ringAt;
            const int from = at + 1 < ringLength ? at + 1 : 0;
            ringAt = from;
            // Only the forward wet waits. The reverse wet goes straight on: with 24000 samples its
            // last tap comes 23999 samples after the input, just when the delayed dry sample does.
            ring[4][at] = fL;
            ring[5][at] = fR;
            fL = ring[4][from];
            fR = ring[5][from];
        }
        const float rL = in[2][0][i] + in[3][0][i];
        const float rR = in[2][1][i] + in[3][1][i];
        lineL[h] = rL * b + fL * (1.0f - b);
        lineR[h] = rR * b + fR * (1.0f - b);

        const float d = set.predelaySamples.next();
        const double c0 = set.wetCoefficients[0].next(), c1 = set.wetCoefficients[1].next(),
                     c2 = set.wetCoefficients[2].next(), c3 = set.wetCoefficients[3].next(),
                     c4 = set.wetCoefficients[4].next();

        // A delay of 960.25 samples takes 0.75 of the sample 960 back and 0.25 of the one 961
        // back. The line is written first, so 0 gives the current sample.
        const float whole = std::floor (d);
        const float t = d - whole;
        int j = h - (int) whole;
        if (j < 0)
            j += lineLength;
        const int before = j > 0 ? j - 1 : lineLength - 1;
        const dsp::DoublePair x { (double) (lineL[j] * (1.0f - t) + lineL[before] * t),
                                  (double) (lineR[j] * (1.0f - t) + lineR[before] * t) };

        // Both channels of the wet low-pass as one pair.
        const dsp::DoublePair y = c0 * x + set.wetState1;
        // As in tdf2(), wetState1 must take the old wetState2 before that is overwritten.
        set.wetState1 = c1 * x - c3 * y + set.wetState2;
        set.wetState2 = c2 * x - c4 * y;

        const float L = (float) y[0], R = (float) y[1];
        const float mid = (L + R) * 0.5f;
        // Width 0 leaves only mid, width 1 restores L and R. The ramp advances in mono too, where
        // side is then dropped.
        const float side = (L - R) * 0.5f * set.width.next();
        const float wetL = stereo ? mid + side : mid;
        const float wetR = mid - side;

        // The envelope follows the delayed dry signal, so ducking lines up with what is heard.
        const float e = std::max (std::fabs (dryL[i]), std::fabs (dryR[i]));
        set.duckEnvelope += (e - set.duckEnvelope) * (e > set.duckEnvelope ? set.attackCoefficient : set.releaseCoefficient);
        // With duck 0.5 and an envelope of 0.5 the gain is 1 / (1 + 3) = 0.25. It acts on the
        // layer and the wet signal, not on the dry.
        const float gain = 1.0f / (1.0f + 12.0f * set.duck.next() * set.duckEnvelope);

        const float q = set.bypass.next();
        // At full bypass m is 0 and the layer is gone, which leaves the dry signal at gain 1,
        // still delayed by the anticipation so that the latency does not change.
        const float m = set.mix.next() * (1.0f - q);
        left[i] = (directL[i] * (1.0f - q) + wetL * m) * gain + dryL[i] * (1.0f - m);
        if (stereo)
            right[i] = (directR[i] * (1.0f - q) + wetR * m) * gain + dryR[i] * (1.0f - m);

        if (++h == lineLength)
            h = 0;
    }
    set.preDelayWrite = h;
    // Stored only now, because both passes had to start from the old position.
    set.ringWrite = ringAt;
}

bool renderShadelConvolution (ShadelConvolution* set, float* const* channels, int numChannels, int numSamples) noexcept
{
    if (set == nullptr || channels == nullptr || numSamples < 0 || numChannels != set->channels)
        return false;
    for (int c = 0; c < numChannels; ++c)
        if (channels[c] == nullptr)
            return false;
    const juce::ScopedNoDenormals noDenormals;
    // The work buffers hold maxBlock samples, so 1200 samples at maxBlock 512 run as 512, 512 and
    // 176. maxBlock must be at least 1 for the loop to advance.
    for (int offset = 0; offset < numSamples; offset += set->maxBlock)
        renderShadelBlock (*set, channels, offset, std::min (set->maxBlock, numSamples - offset));
    return true;
}

} // namespace orvik::shadel
