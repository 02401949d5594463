#pragma once

#include <string_view>

#include "engine/registry/ParameterDescriptor.h"

namespace orvik::registry
{

// One of the 27 core module types: the types whose engine is a CoreAdapter
// around a plain DSP engine. A type's descriptor builder is null until its
// module exists; such a type has no parameters and cannot be prepared.
struct CoreModuleRow
{
    std::string_view typeId;
    ParameterSpan (*buildDescriptors)();
};

const CoreModuleRow* findCoreModule (std::string_view typeId) noexcept;

bool isCoreModule (std::string_view typeId) noexcept;

} // namespace orvik::registry
