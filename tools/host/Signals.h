#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <optional>

namespace orvik::tools
{

// Test signals, all with a peak of 0.5 (about -6 dBFS): white noise from a
// fixed seed, a 1 kHz sine, and one impulse at the first sample.
enum class Signal
{
    noise,
    sine,
    impulse
};

constexpr float signalPeak = 0.5f;
constexpr double sineHz = 1000.0;

std::optional<Signal> signalFromName (const juce::String& name);

juce::AudioBuffer<float> generateSignal (Signal signal, double sampleRate, int samples, int channels);

// Reads a whole audio file (WAV or AIFF).
juce::Result readAudioFile (const juce::File& file, juce::AudioBuffer<float>& audio, double& sampleRate);

// Writes 32-bit float WAV.
juce::Result writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate);

} // namespace orvik::tools
