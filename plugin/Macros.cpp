/*
 * Turns the editor's JSON into macro target tables and a macro's position into the values of its
 * targets. readUiStateJson yields the parsed document, or a void value when it is absent or
 * unusable, and readMapping checks each binding before it enters a table. The value functions then
 * map a position from 0 to 1 through a target's three anchors. Parameter is the control the host
 * sees; it counts its writes so that a reader can tell when to recompute.
 */
#include "plugin/Macros.h"

#include <cmath>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/util/JsonDepth.h"
#include "engine/util/NumberText.h"
#include "engine/util/XmlTag.h"

namespace orvik::macros
{

// The id sits in the framework's parameter-with-id base, where the plug-in
// wrappers look for it; elsewhere they name a parameter by its index.
Parameter::Parameter (int macroIndex)
    : juce::AudioProcessorParameterWithID (
        juce::ParameterID { "orvik.macro." + juce::String (macroIndex + 1), macroIndex < 2 ? 3 : 4 }, juce::String()),
      index (macroIndex)
{
}

Parameter::~Parameter() = default;

float Parameter::getValue() const
{
    return value.load (std::memory_order_relaxed);
}

void Parameter::setValue (float v)
{
    // Comes before the limit because a NaN would pass through jlimit unchanged. An infinity also
    // lands in the middle, not at an end.
    if (! std::isfinite (v))
        v = 0.5f;
    value.store (juce::jlimit (0.0f, 1.0f, v), std::memory_order_relaxed);
    // Released after the value is stored, so a reader that acquires the new count also sees this
    // value or a later one. It rises even when the value stays the same.
    changeCounter.fetch_add (1, std::memory_order_release);
}

float Parameter::getDefaultValue() const
{
    return 0.5f;
}

juce::String Parameter::getName (int maximumLength) const
{
    const std::lock_guard lock (nameMutex);
    // Index 2 with the name "Drive" gives "MACRO 3 Drive".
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
    // In the default rounding mode halves go to the even number: 0.125 shows as 12 and 0.375 as
    // 38.
    return juce::String ((int) std::nearbyint (v * 100.0f));
}

float Parameter::getValueForText (const juce::String& text) const
{
    // The inverse of getText: a leading number of 37 gives 0.37, and 150 is limited to 1.
    return (float) juce::jlimit (0.0, 1.0, leadingNumber (text.toStdString()) / 100.0);
}

bool Parameter::isAutomatable() const
{
    return true;
}

juce::String Parameter::getParameterID() const
{
    return paramID;
}

void Parameter::setMacroName (const juce::String& newName)
{
    const std::lock_guard lock (nameMutex);
    // The same limit as in readMapping; with a shorter one here, a long name would look changed
    // each time the mapping is applied.
    name = newName.substring (0, 40);
}

juce::String Parameter::getMacroName() const
{
    const std::lock_guard lock (nameMutex);
    return name;
}

// Low sits at position 0, middle at the default position and high at 1. The default position must
// lie strictly between 0 and 1, as both slopes divide by its distance to an end.
float targetValue (const Target& t, float x) noexcept
{
    const float a = t.defaultPosition;
    // The switch points lie halfway between the anchors: with a = 0.5, below 0.25 gives low, above
    // 0.75 gives high, and both limits themselves give middle.
    if (t.discrete)
        return x < a / 2.0f ? t.low : (x > (a + 1.0f) / 2.0f ? t.high : t.middle);
    // With low 0.2, middle 0.6 and a = 0.5, x = 0.25 gives 0.2 + 0.4 * 0.25 / 0.5 = 0.4.
    if (x <= a)
        return t.low + (t.middle - t.low) * x / a;
    // With middle 0.6, high 1 and a = 0.5, x = 0.75 gives 0.6 + 0.25 * 0.4 / 0.5 = 0.8.
    return t.middle + (x - a) * (t.high - t.middle) / (1.0f - a);
}

float moduleTargetValue (const Target& target, float x) noexcept
{
    const float v = targetValue (target, x);
    // A result that is not finite becomes 0, since the limit alone would let a NaN through to the
    // snapping.
    return snapToGrid (std::isfinite (v) ? juce::jlimit (0.0f, 1.0f, v) : 0.0f, target.stepCount);
}

// A target value of 0.5 gives 33 - 60 = -27 dB. Nothing is limited here; anchors and positions
// within 0 to 1 keep the result in range.
float busTargetDb (const Target& target, float x) noexcept
{
    // Normalised 0 is -60 dB and 1 is +6 dB.
    return targetValue (target, x) * 66.0f - 60.0f;
}

namespace
{

bool isNumber (const juce::var& v)
{
    // Booleans and numeric strings are refused, although a var would convert them to a double.
    return v.isInt() || v.isInt64() || v.isDouble();
}

bool isNumberIn (const juce::var& v, double low, double high)
{
    return isNumber (v) && (double) v >= low && (double) v <= high;
}

int lastModuleWithUuid (const std::vector<ModuleRecord>& modules, const juce::String& uuid)
{
    // Searches from the end, so the last of several modules with the same uuid wins.
    for (int m = (int) modules.size() - 1; m >= 0; --m)
        if (modules[(std::size_t) m].uuid.equalsIgnoreCase (uuid))
            return m;
    return -1;
}

// One binding as a target of a macro whose middle anchor sits at d percent
// (NaN when the macro's default position is not a number); false when it
// cannot be used.
bool readBinding (const juce::var& binding, double d, const std::vector<ModuleRecord>& modules,
                  const std::vector<juce::String>& busIds, Target& target, std::pair<juce::String, juce::String>& key)
{
    const auto parameter = binding.getProperty ("parameter", {}).toString();
    const auto busId = binding.getProperty ("busId", {}).toString();
    const int module = lastModuleWithUuid (modules, binding.getProperty ("moduleUuid", {}).toString());
    int bus = -1;
    // When the id is not found, this gives the size of the list (3 for three buses), which the
    // check below turns back into -1.
    if (parameter == "gainDb" && busId != "main")
        bus = (int) (std::find (busIds.begin(), busIds.end(), busId) - busIds.begin());
    if (bus >= (int) busIds.size())
        bus = -1;
    // When both are found the bus wins: the parameter lookup below runs only without one.
    if (module < 0 && bus < 0)
        return false;

    const auto* anchors = binding.getProperty ("anchorsNormalized", {}).getArray();
    if (anchors == nullptr || anchors->size() != 3)
        return false;

    // The caller offers the same entry again after a refused binding, so leftovers have to be
    // cleared.
    target = {};
    target.moduleIndex = module;
    target.busIndex = bus;
    if (bus < 0)
    {
        const auto type = registry::toView (modules[(std::size_t) module].typeId);
        const int index = registry::findParameterIndex (type, parameter);
        if (index < 0)
            return false;
        target.parameterIndex = index;
        target.stepCount = registry::getParameterDescriptors (type)[(std::size_t) index].steps;
    }

    // Both ends are excluded because targetValue divides by the default position and by its
    // distance to 1. A NaN is refused here too.
    if (! (std::isfinite (d) && d > 0.0 && d < 100.0))
        return false;
    target.defaultPosition = (float) (d / 100.0);
    float* values[3] = { &target.low, &target.middle, &target.high };
    for (int k = 0; k < 3; ++k)
    {
        if (! isNumberIn (anchors->getReference (k), 0.0, 1.0))
            return false;
        *values[k] = (float) (double) anchors->getReference (k);
    }
    target.discrete = binding.getProperty ("interpolation", {}).toString() == "discrete";
    // Takes the uuid as the module spells it, because the lookup ignored case and the binding may
    // spell it differently.
    key = { bus >= 0 ? busId : modules[(std::size_t) module].uuid, parameter };
    return true;
}

} // namespace

std::unique_ptr<Mapping> readMapping (const juce::var& uiState, const std::vector<ModuleRecord>& modules,
                                      const std::vector<juce::String>& busIds)
{
    auto mapping = std::make_unique<Mapping>();
    const auto* macros = uiState.getProperty ("macros", {}).getArray();
    // Without a macro list the result is an empty mapping, not null, so callers can use it
    // unchecked.
    if (macros == nullptr)
        return mapping;
    const auto* positions = uiState.getProperty ("macroPositions", {}).getArray();

    for (int i = 0; i < macroCount && i < macros->size(); ++i)
    {
        const auto& macro = macros->getReference (i);
        const auto name = macro.getProperty ("name", {});
        mapping->names[(std::size_t) i] = name.isString() ? name.toString().substring (0, 40) : juce::String();
        // Positions are percentages: 70 becomes 0.7. A missing or unusable one leaves the
        // mapping's initial position.
        if (positions != nullptr && i < positions->size() && isNumberIn (positions->getReference (i), 0.0, 100.0))
            mapping->positions[(std::size_t) i] = (float) ((double) positions->getReference (i) / 100.0);

        const auto position = macro.getProperty ("defaultPosition", 50);
        // A missing default position means 50, but one of the wrong type becomes NaN, which makes
        // readBinding refuse every binding of this macro.
        const double d = isNumber (position) ? (double) position : std::nan ("");

        const auto* bindings = macro.getProperty ("bindings", {}).getArray();
        if (bindings == nullptr)
            continue;
        auto& table = mapping->tables[(std::size_t) i];
        for (const auto& binding : *bindings)
        {
            // Once the table is full this refers to its last entry only to stay in bounds; the
            // count check below keeps readBinding from overwriting it.
            auto& target = table.targets[(std::size_t) std::min (table.targetCount, maxTargets - 1)];
            auto& key = table.keys[(std::size_t) std::min (table.targetCount, maxTargets - 1)];
            if (table.targetCount < maxTargets && readBinding (binding, d, modules, busIds, target, key))
                ++table.targetCount;
            else
                ++mapping->skippedCount;
        }
        // Entries past the count keep the empty form.
        for (int k = table.targetCount; k < maxTargets; ++k)
        {
            // A refused binding can leave its entry half filled, so the rest is cleared even when
            // nothing was added.
            table.targets[(std::size_t) k] = {};
            table.keys[(std::size_t) k] = {};
        }
    }
    return mapping;
}

} // namespace orvik::macros

namespace orvik
{

juce::var readUiStateJson (const juce::XmlElement& document)
{
    for (const auto* child : document.getChildIterator())
        if (hasTag (*child, "UiState"))
        {
            // The editor's document is text: markup inside it is a damaged
            // file, whose text around the markup may still join into JSON
            // that the document written back would no longer hold.
            juce::String text;
            for (const auto* part : child->getChildIterator())
            {
                if (! part->isTextElement())
                    return {};
                text << part->getText();
            }
            // The first UiState element decides; later ones are not looked at.
            return readUiStateJson (text);
        }
    return {};
}

juce::var readUiStateJson (const juce::String& uiStateText)
{
    // Too deep for the parser counts as unparsable: no mapping.
    juce::var parsed;
    // The depth check stands first, so the parser is not run on text that fails it.
    return jsonSafeToParse (uiStateText) && juce::JSON::parse (uiStateText, parsed).wasOk() ? parsed : juce::var();
}

} // namespace orvik
