#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace orvik::tools
{

// Sample peak over all channels, in dBFS; -infinity for silence.
double peakDbfs (const juce::AudioBuffer<float>& audio);

// Integrated loudness (ITU-R BS.1770 with the EBU R128 gates) in LUFS, by
// libebur128; -infinity when every block is gated out. Channels beyond the
// first two are ignored; one channel counts as a mono programme.
double integratedLufs (const juce::AudioBuffer<float>& audio, double sampleRate);

} // namespace orvik::tools
