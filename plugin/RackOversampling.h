#pragma once

#include <array>
#include <memory>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include "engine/rack/Rack.h"

namespace orvik
{

using RackOversampler = juce::dsp::Oversampling<float>;

// What a playing rack renders through besides itself: the oversamplers
// that run it at 2x or 4x the host rate, the pad that makes its latency a
// whole number of host samples, and the compensation delay that raises the
// output latency to the reported one. Built on the message side by the
// install; used only by the audio thread while the rack plays.
struct RenderContext
{
    std::unique_ptr<RackOversampler> mainOversampler; // none at factor 1
    std::unique_ptr<RackOversampler> keyOversampler;  // two channels; only with a sidechain bus
    int pad = 0;                                      // 0..3 engine-rate samples
    int padPosition = 0;
    juce::AudioBuffer<float> compensation;            // main channels x N samples
    int delayPosition = 0;
    std::array<std::array<float, 4>, 2> padRing {};
};

// The rack that was audible when an install began, published to the audio
// thread only around the swap of a cross-fading install.
struct TransitionSnapshot
{
    Rack* rack = nullptr;
    RenderContext* context = nullptr;
};

// A framework oversampler for a whole rack: one half-band FIR stage for
// factor 2, two for factor 4, with whole-sample latency. Message side.
std::unique_ptr<RackOversampler> createRackOversampler (int numChannels, int factor, int maximumBlock);

// lroundf of the oversampler's latency at the host rate; 0 without one.
int oversamplerLatency (const RackOversampler* oversampler) noexcept;

// Audio thread: renders numSamples (at most the oversamplers' maximum
// block) of numChannels main channels through the rack, inside the
// context's oversampler when it has one. False when the rack refused; the
// channels then hold no usable output.
bool renderRackOversampled (Rack& rack, RenderContext* context, float* const* channels, int numChannels, int numSamples,
                            const float* const* key, int keyChannels) noexcept;

// Audio thread: runs the channels through the context's compensation
// delay (nothing when it has no samples).
void applyCompensationDelay (RenderContext& context, float* const* channels, int numChannels, int numSamples) noexcept;

} // namespace orvik
