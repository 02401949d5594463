#pragma once

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include "Core/CShadel/IrTransform.h"
#include "Core/CShadel/ShadelParameters.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/LinearRamp.h"

namespace orvik::shadel
{

// Second-order section in transposed direct form II.
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// Butterworth (Q = 1/sqrt 2) designs at a cutoff already held below Nyquist.
Biquad designShadelLowPass (double cutoffHz, double rate) noexcept;
Biquad designShadelHighPass (double cutoffHz, double rate) noexcept;

// The prepared convolution set of one convolution module: four JUCE
// convolution engines (forward LL+LR, forward RL+RR, reverse LL+LR, reverse
// RL+RR) on one background queue, and everything around them: PRE-VERB
// compensation, pre-delay, wet low-pass, width, the SHADEL layer, ducking
// and the mix. Built on the preparing thread; rendered on the audio thread
// without allocating or locking.
struct ShadelConvolution
{
    static constexpr int numEngines = 4;

    // Declared first so that it outlives the engines that post to it.
    juce::dsp::ConvolutionMessageQueue queue { 64 };
    // Empty while the IR is missing: the wet paths are then silent.
    std::array<std::unique_ptr<juce::dsp::Convolution>, numEngines> engines;
    bool hasIr = false;

    std::array<juce::AudioBuffer<float>, numEngines> pathBuffers; // 2 x maxBlock each
    juce::AudioBuffer<float> dryBuffer, layerDirectBuffer;        // 2 x maxBlock

    // PRE-VERB: dry, layer direct and forward wet wait this long, so that
    // the reversed swell leads into them. Ring channels: dry L/R, layer
    // direct L/R, forward wet L/R; anticipation + 1 frames.
    int anticipation = 0;
    juce::AudioBuffer<float> anticipationRing;
    int ringLength = 0;
    int ringWrite = 0;

    juce::AudioBuffer<float> preDelayLine; // 2 x (ceil (0.5 rate) + 2)
    int preDelayLength = 0;
    int preDelayWrite = 0;

    std::vector<float> layerLine; // ceil (0.3 rate) + 4, mono
    int layerWrite = 0;

    LinearRamp mix, reverseBalance, width, predelaySamples, bypass, duck, layerAmount, layerVerb, layerWidth,
        layerTimeSamples;
    std::array<LinearRampDouble, 5> wetCoefficients; // b0, b1, b2, a1, a2
    dsp::DoublePair wetState1 {}, wetState2 {};       // both channels side by side

    Biquad layerHighPass, layerToneLowPass;
    double layerHighPassState[2] {}, layerToneState[2] {};
    double driftPhase = 0.0, phaseA = 0.0, phaseB = 0.25;

    float duckEnvelope = 0.0f;
    float attackCoefficient = 0.0f, releaseCoefficient = 0.0f;

    ShadelRuntime runtime;
    int maxBlock = 0;
    int channels = 0;
    double rate = 0.0;
};

// The set for an IR, or with ir null the set of a module whose IR is
// missing (no engines; anticipation as the resource implies it). Refuses
// with the latency sentence when a JUCE engine reports latency. out is
// replaced only on success. Preparing thread.
juce::Result buildShadelConvolution (const TransformedIr* ir, int anticipation, int maxBlock, int numChannels,
                                     double rate, const ShadelRuntime& runtime, std::unique_ptr<ShadelConvolution>& out);

// Stores the runtime and sets every ramp target (at once, or over 20 ms);
// the layer filters are redesigned directly. Audio thread when not at once.
void designShadelFilter (ShadelConvolution& set, const ShadelRuntime& runtime, bool atOnce) noexcept;

// Clears every line, ring, buffer, envelope and phase and applies the
// current runtime at once. Preparing thread.
void resetShadelConvolution (ShadelConvolution& set);

// One chunk of at most maxBlock samples in place, from sample offset of
// the channels. Audio thread.
void renderShadelBlock (ShadelConvolution& set, float* const* channels, int offset, int numSamples) noexcept;

// The SHADEL layer: one mono input sample through the dual-tap pitch
// shifter, as (left, right). Audio thread.
std::pair<float, float> shadelLayerModulation (ShadelConvolution& set, float input) noexcept;

// The whole block in maxBlock chunks with denormals flushed; false for no
// set, a null array or channel, a negative count or another channel count.
bool renderShadelConvolution (ShadelConvolution* set, float* const* channels, int numChannels, int numSamples) noexcept;

} // namespace orvik::shadel
