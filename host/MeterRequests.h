#pragma once

#include <array>

#include <juce_core/juce_core.h>

namespace orvik
{

class PluginProcessor;

// The Krumhansl-Kessler key profiles, index 0 the tonic.
inline constexpr std::array<double, 12> majorKeyProfile { 6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88 };
inline constexpr std::array<double, 12> minorKeyProfile { 6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17 };

// How well pitch-class weights fit a key: the Pearson correlation of the
// weights with the profile rotated to the tonic (0..11); 0 when either
// side does not vary.
double estimateKey (const std::array<double, 12>& weights, const std::array<double, 12>& profile, int tonic) noexcept;

// Sets object[busId] to the bus's peak per host channel from the playing
// rack (read and reset; left, then right): empty before the host has
// prepared the processor. The processor's mutex is held.
void addBusPeaks (PluginProcessor& processor, juce::var& object, const juce::String& busId);

} // namespace orvik
