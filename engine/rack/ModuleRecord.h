#pragma once

#include <memory>
#include <vector>

#include <juce_core/juce_core.h>

namespace orvik
{

// A deep copy of an element, owned by a unique pointer; null for null.
std::unique_ptr<juce::XmlElement> copyXmlElement (const juce::XmlElement* element);

// One module of a rack document. Copies are deep (the preserved element is
// cloned); moves take the element over.
struct ModuleRecord
{
    juce::String uuid;
    juce::String typeId;
    std::vector<float> values;
    bool bypass = false;
    juce::String bus { "main" };
    bool externalKey = false;
    // The module's "Module" element, kept for what this build does not
    // interpret (for the convolution module, its impulse-response resource).
    std::unique_ptr<juce::XmlElement> preserved;

    ModuleRecord() = default;
    ModuleRecord (ModuleRecord&&) noexcept = default;
    ModuleRecord& operator= (ModuleRecord&&) noexcept = default;

    ModuleRecord (const ModuleRecord& other)
        : uuid (other.uuid), typeId (other.typeId), values (other.values), bypass (other.bypass), bus (other.bus),
          externalKey (other.externalKey), preserved (copyXmlElement (other.preserved.get()))
    {
    }

    ModuleRecord& operator= (const ModuleRecord& other)
    {
        if (this != &other)
            *this = ModuleRecord (other);
        return *this;
    }
};

} // namespace orvik
