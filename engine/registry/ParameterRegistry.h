#pragma once

#include <string_view>
#include <vector>

#include "engine/registry/ParameterDescriptor.h"

namespace orvik::registry
{

// The parameter list of a type: {null, 0} for a type without parameters.
// Lists are built once, on first use (thread-safe), and never change; after
// that this is a chain of id comparisons with no allocation.
ParameterSpan getParameterDescriptors (std::string_view typeId);

// The list of one of the core types, built on first use; {null, 0} for
// any other text.
ParameterSpan getCoreParameterDescriptors (std::string_view typeId);

// Converts a module's parameter table into descriptors, one per record.
std::vector<ParameterDescriptor> buildParameterDescriptors (const ParameterRecord* records, std::size_t count);

inline std::vector<ParameterDescriptor> buildParameterDescriptors (const std::vector<ParameterRecord>& records)
{
    return buildParameterDescriptors (records.data(), records.size());
}

// Position of a parameter in its type's list, or -1. The first call builds
// every list and the index; later calls are a hash lookup.
int findParameterIndex (std::string_view typeId, const juce::String& parameterId);

// defaultNormalised of every descriptor, in list order.
std::vector<float> getDefaultParameterValues (std::string_view typeId);

bool isSnappedValue (std::string_view typeId, const juce::String& parameterId, float value);

// Formats a default the way a default-configured output stream prints a
// double (six significant digits, %g style).
juce::String formatDefaultNumber (double value);

} // namespace orvik::registry
