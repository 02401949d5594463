#pragma once

#include <vector>

#include <juce_core/juce_core.h>

#include "Core/CVeskel/VeskelSettings.h"

namespace orvik::veskel
{

// The band indices (0..23), ascending, whose "enabled" value is off: the
// bands a fit may take. A band enabled but bypassed is not free.
std::vector<int> listFreeBands (const float* values);

// The proposal the editor applies: fitted band i goes to free band i, as
// far as both go, each with its seven band values (enabled, Bell or shelf,
// Stereo, frequency, gain, q, 12 dB/oct) normalised by that band's own
// descriptors. A free band whose bypass switch is on gets it turned off as
// well, or the proposal would not sound.
juce::var fittedBandParameters (const std::vector<Band>& fitted, const std::vector<int>& freeBands, const float* values);

// {"error": text}.
juce::var makeVeskelErrorReply (const juce::String& text);

} // namespace orvik::veskel
