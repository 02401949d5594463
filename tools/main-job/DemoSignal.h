#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace orvik::tools
{

constexpr double demoSampleRate = 48000.0;
constexpr double demoSeconds = 9.0;
constexpr int demoChannels = 2;
constexpr float demoPeak = 0.944f; // -0.5 dBFS

// The main job's programme material, the same on every run: stereo, nine
// seconds of drum-like transients, swelling tones, noise bursts with
// sibilant bands, a quiet passage at about -40 dBFS and a loud ending of all
// of them together, normalised to a peak of demoPeak. Compressors, limiters
// and de-essers all find something to act on.
juce::AudioBuffer<float> generateDemoSignal (double sampleRate = demoSampleRate);

} // namespace orvik::tools
