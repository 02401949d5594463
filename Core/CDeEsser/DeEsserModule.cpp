#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "Core/CDeEsser/DeEsser.h"
#include "Core/CDeEsser/DeEsserParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::deesser
{

extern const registry::ModuleRow moduleRow;

namespace
{

constexpr std::string_view latencyParameters[] = { "smoothing" }; // sets the look-ahead

// Reads a stored attribute as a number without regard to the process
// locale: absent gives the fallback, anything that is not wholly a number 0.
double readMigrationNumber (const juce::XmlElement& e, const char* name, double absent)
{
    if (! e.hasAttribute (name))
        return absent;
    const auto text = e.getStringAttribute (name).trim().toStdString();
    double value = 0.0;
    const auto* begin = text.data();
    const auto* end = text.data() + text.size();
    if (begin != end && *begin == '+')
        ++begin;
    const auto [ptr, ec] = std::from_chars (begin, end, value);
    if (ec != std::errc() || ptr != end || ! std::isfinite (value))
        return 0.0;
    return value;
}

juce::Result migrate (int, std::vector<float>& values, const juce::XmlElement* moduleElement)
{
    const auto descriptors = registry::getParameterDescriptors ("c-de-esser");
    if (descriptors.size() != 15 || values.size() != descriptors.size())
        return juce::Result::fail ("c-de-esser: schema 1 migration needs the full parameter list");

    // Schema 1 stored threshold and range, which no longer exist as
    // parameters; they survive only in the stored element.
    double threshold = -24.0;
    double range = 6.0;
    if (moduleElement != nullptr)
        if (const auto* parameters = moduleElement->getChildByName ("Parameters"))
            for (const auto* child : parameters->getChildIterator())
            {
                const auto value = std::clamp (readMigrationNumber (*child, "value", -1.0), 0.0, 1.0);
                const auto id = child->getStringAttribute ("id");
                if (id == "threshold")
                    threshold = value * 60.0 - 60.0;
                else if (id == "range")
                    range = value * 24.0;
            }

    values[0] = descriptors[0].toNormalised (std::clamp (50.0 + (-24.0 - threshold) * 50.0 / 36.0, 0.0, 100.0));
    values[3] = descriptors[3].toNormalised (-range);
    return juce::Result::ok();
}

} // namespace

// The generic adapter fits: the engine's ramped setSettings already refuses
// a look-ahead change, which is the one thing its processing adds.
std::unique_ptr<ModuleEngine> createDeEsserAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertDeEsserParameters, expectedCount,
                                                             moduleRow.entry.displayName);
}

// "c-de-esser", the de-esser.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-de-esser", "C-Sibra", true, "reference-fitted-sibilance-splitter",
               "splits tonal and sibilant parts; what happens to each layer is left to the rack graph", 2 },
    .core = true,
    .buildDescriptors = &buildDeEsserParameterDescriptors,
    .createEngine = &createDeEsserAdapter,
    .keyDetector = true,
    .latencyParameters = latencyParameters,
    .migrateSchema = &migrate,
    .meters = registry::meters::sibilance,
    .reinstallsForLatency = true,
};

} // namespace orvik::deesser
