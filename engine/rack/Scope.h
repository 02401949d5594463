#pragma once

#include <array>

#include <juce_core/juce_core.h>

namespace orvik
{

inline constexpr int scopeFrames = 4096;
inline constexpr int scopeBands = 72;
inline constexpr int waveformRows = 120;

// Interleaved stereo frames, oldest first.
using ScopeFrames = std::array<float, scopeFrames * 2>;

// 72 band levels in dB (0.01 dB steps, floor -140) from 20 Hz to 20 kHz; a
// full-scale sine at a bin centre reads 0 dB in its band. Message side; uses
// one FFT plan per calling thread.
juce::var computeScopeSpectrum (const ScopeFrames& frames, double sampleRate);

// 120 rows of 20 frames from the last 2400 frames: each row's minimum and
// maximum over both channels (including 0), rounded to 0.001.
juce::var buildWaveformHistory (const ScopeFrames& frames);

} // namespace orvik
