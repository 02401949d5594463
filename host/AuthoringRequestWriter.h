#pragma once

#include <juce_core/juce_core.h>

#include "engine/rack/ModuleRecord.h"

namespace orvik
{

// One module of a rack document in the page's whole-rack form: identity,
// bypass, "bus" with includeBus, "key" for an external key, the catalogue's
// parameter schema, every parameter's normalised value in descriptor order,
// and the convolution resource its preserved element carries. The caller
// gives a record whose type is in the catalogue with one value per
// descriptor, as the document reader leaves every record. No lock.
juce::var describeModuleResource (const ModuleRecord& record, bool includeBus);

// The properties of the page's UiState object an authoring request keeps,
// in the order it writes them.
inline constexpr const char* authoringUiStateMembers[] = { "name",   "presetId", "factory", "macroMapVersion",
                                                           "macroPositions", "macros", "buses" };

} // namespace orvik
