#include "plugin/Macros.h"

#include <cmath>

namespace orvik::macros
{

Parameter::Parameter (int macroIndex)
    : juce::HostedAudioProcessorParameter (macroIndex < 2 ? 3 : 4), index (macroIndex),
      parameterId ("orvik.macro." + juce::String (macroIndex + 1))
{
}

Parameter::~Parameter() = default;

float Parameter::getValue() const
{
    return value.load (std::memory_order_relaxed);
}

void Parameter::setValue (float v)
{
    if (! std::isfinite (v))
        v = 0.5f;
    value.store (juce::jlimit (0.0f, 1.0f, v), std::memory_order_relaxed);
    changeCounter.fetch_add (1, std::memory_order_release);
}

float Parameter::getDefaultValue() const
{
    return 0.5f;
}

juce::String Parameter::getName (int maximumLength) const
{
    const std::lock_guard lock (nameMutex);
    auto text = "MACRO " + juce::String (index + 1);
    if (name.isNotEmpty())
        text << " " << name;
    return text.substring (0, juce::jmax (0, maximumLength));
}

juce::String Parameter::getLabel() const
{
    return "%";
}

juce::String Parameter::getText (float v, int) const
{
    return juce::String ((int) std::nearbyint (v * 100.0f));
}

float Parameter::getValueForText (const juce::String& text) const
{
    return juce::jlimit (0.0f, 1.0f, text.getFloatValue() / 100.0f);
}

bool Parameter::isAutomatable() const
{
    return true;
}

juce::String Parameter::getParameterID() const
{
    return parameterId;
}

void Parameter::setMacroName (const juce::String& newName)
{
    const std::lock_guard lock (nameMutex);
    name = newName.substring (0, 40);
}

float targetValue (const Target& t, float x) noexcept
{
    const float a = t.defaultPosition;
    if (t.discrete)
        return x < a / 2.0f ? t.low : (x > (a + 1.0f) / 2.0f ? t.high : t.middle);
    if (x <= a)
        return t.low + (t.middle - t.low) * x / a;
    return t.middle + (x - a) * (t.high - t.middle) / (1.0f - a);
}

} // namespace orvik::macros
