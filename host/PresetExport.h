#pragma once

#include <juce_core/juce_core.h>

namespace orvik
{

// The file name an export offers for a preset named `name` (the request's
// UiState "name"; anything but a text gives "Orvik"): its first 90
// characters without the characters the framework's file name rule
// forbids, nor control characters, nor leading dots or tildes, followed by
// ".orvikpreset". The result is one plain name: it holds no separator and
// does not start as a home-folder path, so it cannot leave the folder it is
// saved in, and it is never hidden or empty.
juce::String exportPresetFileName (const juce::var& name);

} // namespace orvik
