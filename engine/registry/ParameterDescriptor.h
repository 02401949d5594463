#pragma once

#include <cstddef>
#include <string_view>

#include <juce_core/juce_core.h>

namespace orvik
{

// One row of a module's parameter table, as its descriptor builder writes it.
// Converted once into a ParameterDescriptor; the row itself is a temporary.
struct ParameterRecord
{
    const char* id = "";
    const char* name = "";
    const char* unit = "";
    double minimum = 0.0;   // real value at normalised 0
    double maximum = 1.0;   // real value at normalised 1
    double defaultValue = 0.0; // real units; a choice parameter's default index
    int steps = 0;          // grid points of the normalised range; 0 or 1: continuous
    int logarithmic = 0;    // 1: logarithmic law
    juce::StringArray choices;
};

// The framework's form of one parameter. Never modified once its list is built.
struct ParameterDescriptor
{
    juce::String id;
    juce::String name;
    juce::String label;       // name in upper case
    juce::String unit;
    juce::String defaultText;
    float defaultNormalised = 0.0f;
    int steps = 0;
    double minimum = 0.0;
    double maximum = 1.0;
    int law = 0;              // 1 logarithmic, otherwise linear
    juce::StringArray choices;

    // Real value of a normalised one. Not clamped: values outside 0..1
    // extrapolate and NaN stays NaN. 0 and 1 give minimum and maximum exactly.
    double toPlain (float v) const noexcept;

    // Normalised value of a real one, not clamped.
    float toNormalised (double x) const noexcept;

    // True when v is a valid stored value: finite, within 0..1 and on the
    // step grid (single-precision test, tolerance 1e-6). Audio-thread safe.
    bool isSnapped (float v) const noexcept;
};

// Nearest grid point of v on a grid of `steps` points, computed in single
// precision exactly as isSnapped measures it, so a snapped value always
// passes isSnapped. Continuous parameters (steps < 2) return v unchanged.
float snapToGrid (float v, int steps) noexcept;

// A descriptor list as handed out: valid for the life of the process.
struct ParameterSpan
{
    const ParameterDescriptor* first = nullptr;
    std::size_t count = 0;

    const ParameterDescriptor* begin() const noexcept { return first; }
    const ParameterDescriptor* end() const noexcept { return first + count; }
    const ParameterDescriptor& operator[] (std::size_t i) const noexcept { return first[i]; }
    std::size_t size() const noexcept { return count; }
    bool empty() const noexcept { return count == 0; }
};

} // namespace orvik
