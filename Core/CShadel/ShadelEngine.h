#pragma once

#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CShadel/IrTransform.h"
#include "engine/ModuleEngine.h"

namespace orvik::shadel
{

// A convolution module's engine for its preserved "Module" element (may be
// null). The element's resource is read here, once; a refused resource makes
// every preparation fail with its sentence. factoryFolder overrides where
// the factory IRs are (empty: beside the binary). Never null.
//
// Its preparation reads, proves and transforms the IR and builds the four
// convolution engines. When the IR cannot be loaded (a user IR absent from
// the library, a file whose content is not the one named), it still
// prepares, with the wet paths silent and the dry signal through the mix,
// and "display" carries the sentence as "irMessage"; the rack's "reload-ir"
// brings the IR in once it is there.
std::unique_ptr<ModuleEngine> createShadelEngine (const juce::XmlElement* moduleElement, const juce::String& factoryFolder);

// The reverse IR's length in samples as the timing alone implies it at a
// rate (an explicit or synced RISE), or -1 when it is the IR's own length
// (RISE 0, not synced). The same rounding as the transformation's.
int impliedReverseLength (const ShadelTiming& timing, double rate) noexcept;

} // namespace orvik::shadel
