#pragma once

#include <vector>

#include <juce_core/juce_core.h>

namespace orvik::veskel
{

// n points lo x (hi / lo)^(i / (n - 1)).
std::vector<double> logSpacedGrid (int n, double lo, double hi);

// 241 points from 20 Hz to 20 kHz, 80 per decade: the analyser rows and the
// response curves. Built once per process, on first use.
const std::vector<double>& analyserGrid();

// 121 points, 40 per decade, the last exactly 20 kHz: learning, the
// reference, matching and sketching. Built once per process.
const std::vector<double>& fitGrid();

// Two decimals, halves away from zero: what the editor is sent.
double roundToHundredths (double x) noexcept;

// An array of the numbers, each rounded to two decimals.
juce::var roundedArray (const std::vector<double>& values);

// The equaliser's static response on analyserGrid, drawn from the 542
// normalised values at the module's rate: the overall curve of each channel
// view the bands' placements call for, and one curve per band that has a
// design. Each phase mode is drawn as it sounds: digital sections in Zero
// Latency, analog responses in Natural Phase, analog magnitudes in Linear
// Phase, and the zero-phase dynamic bands as magnitudes applied after all
// others. The output stage, solo, listening and the momentary gains of
// dynamic bands are not part of it. Message thread.
struct ResponseCurves
{
    juce::var eqChannels;  // "Stereo" or "Left"/"Right" and/or "Mid"/"Side": 241 dB values each
    juce::var bandCurves;  // "1".."24": 241 dB values each
    juce::String defaultPlacement; // the first non-Stereo placement in band order, else "Stereo"
};

ResponseCurves buildResponseCurves (const float* values, double sampleRate);

} // namespace orvik::veskel
