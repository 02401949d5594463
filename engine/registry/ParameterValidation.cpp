#include "engine/registry/ParameterValidation.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::registry
{
namespace
{

const char* const countMismatch = "Module parameter count does not match its descriptor";
const char* const monoPlacement = "C-Veskel: enabled mono bands require Stereo placement";

enum class Verdict
{
    valid,
    badCount,
    badValue,
    badPlacement
};

// Shared by both validation entry points; reports where it stopped so the
// message form can name the parameter. Allocates nothing.
Verdict check (std::string_view typeId, const float* values, std::size_t count, int channelMode, std::size_t& failedIndex) noexcept
{
    const auto descriptors = getParameterDescriptors (typeId);
    if (descriptors.empty() || count > maxParameterCount || count != descriptors.size())
        return Verdict::badCount;

    for (std::size_t i = 0; i < count; ++i)
    {
        if (! descriptors[i].isSnapped (values[i]))
        {
            failedIndex = i;
            return Verdict::badValue;
        }
    }

    if (typeId == "c-veskel")
        if (const auto* row = findModuleRow (typeId); row != nullptr && row->checkValues != nullptr)
            if (! row->checkValues (values, count, channelMode == 1 ? 1 : 2))
                return Verdict::badPlacement;

    return Verdict::valid;
}

double plain (const ParameterDescriptor& d, float v) { return d.toPlain (v); }
float norm (const ParameterDescriptor& d, double x) { return d.toNormalised (x); }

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

juce::Result migrateTune (std::vector<float>& values)
{
    const auto scale = findParameterIndex ("c-tune", "scale");
    if (scale < 0 || (std::size_t) scale >= values.size())
        return juce::Result::fail ("c-tune: schema 1 migration needs the scale parameter");
    // The old list stored a three-point choice; its index lands on the
    // nine-choice grid.
    auto& v = values[(std::size_t) scale];
    v = (float) std::lround (2.0f * v) * 0.125f;
    return juce::Result::ok();
}

juce::Result migrateFet (std::vector<float>& values)
{
    const auto input = findParameterIndex ("c-1176", "input");
    const auto output = findParameterIndex ("c-1176", "output");
    if (input < 0 || output < 0 || (std::size_t) input >= values.size() || (std::size_t) output >= values.size())
        return juce::Result::fail ("c-1176: schema 1 migration needs INPUT and OUTPUT");
    // The ranges grew from -48..0 to -60..0 dB; the real value stays.
    for (const auto index : { input, output })
    {
        auto& v = values[(std::size_t) index];
        v = std::clamp ((48.0f * v + 12.0f) / 60.0f, 0.0f, 1.0f);
    }
    return juce::Result::ok();
}

juce::Result migrateDeEsser (std::vector<float>& values, const juce::XmlElement* moduleElement)
{
    const auto descriptors = getParameterDescriptors ("c-de-esser");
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

    values[0] = norm (descriptors[0], std::clamp (50.0 + (-24.0 - threshold) * 50.0 / 36.0, 0.0, 100.0));
    values[3] = norm (descriptors[3], -range);
    return juce::Result::ok();
}

enum EqualiserShape
{
    bell = 0,
    lowShelf = 1,
    highShelf = 2,
    lowCut = 3,
    highCut = 4,
    notch = 5,
    bandPass = 6,
    tiltShelf = 7,
    allPass = 8
};

juce::Result migrateEqualiser (int fromSchema, std::vector<float>& values)
{
    const auto descriptors = getParameterDescriptors ("c-veskel");
    if (descriptors.empty() || values.size() != descriptors.size())
        return juce::Result::fail ("c-veskel: schema " + juce::String (fromSchema) + " migration needs the full parameter list");

    const auto index = [] (int band, const char* key) {
        return findParameterIndex ("c-veskel", "band." + juce::String (band) + "." + key);
    };
    const auto fail = [] { return juce::Result::fail ("c-veskel: equaliser parameters are missing"); };
    const auto shapeOf = [&] (int shapeIndex) { return (int) std::lround (8.0f * values[(std::size_t) shapeIndex]); };

    if (fromSchema == 1)
    {
        for (int band = 1; band <= 24; ++band)
        {
            const auto s = index (band, "shape"), q = index (band, "q"), gain = index (band, "gain"), r = index (band, "range");
            if (s < 0 || q < 0 || gain < 0 || r < 0)
                return fail();

            const auto shape = shapeOf (s);
            const auto& qd = descriptors[(std::size_t) q];
            auto qValue = plain (qd, values[(std::size_t) q]);
            if (shape == bell || shape == notch || shape == bandPass || shape == allPass)
                qValue *= 1.4142135623730951;
            else if (shape == lowShelf || shape == highShelf || shape == tiltShelf)
                qValue = 2.0 * qValue * qValue;
            values[(std::size_t) q] = std::clamp (norm (qd, std::clamp (qValue, 0.05, 40.0)), 0.0f, 1.0f);

            if (shape == tiltShelf)
            {
                const auto& gd = descriptors[(std::size_t) gain];
                const auto& rd = descriptors[(std::size_t) r];
                values[(std::size_t) gain] = norm (gd, plain (gd, values[(std::size_t) gain]) * 0.5);
                values[(std::size_t) r] = norm (rd, plain (rd, values[(std::size_t) r]) * 0.5);
            }
        }
    }

    const auto attack = findParameterIndex ("c-veskel", "dynamics.attack");
    const auto release = findParameterIndex ("c-veskel", "dynamics.release");
    if (attack < 0 || release < 0)
        return fail();
    const auto& ad = descriptors[(std::size_t) attack];
    const auto& rd = descriptors[(std::size_t) release];
    values[(std::size_t) attack] = norm (ad, std::clamp (plain (ad, values[(std::size_t) attack]) * 0.5, 0.5, 500.0));
    values[(std::size_t) release] = norm (rd, std::clamp (plain (rd, values[(std::size_t) release]) * 1.62, 5.0, 5000.0));

    for (int band = 1; band <= 24; ++band)
    {
        const auto s = index (band, "shape"), q = index (band, "q"), flat = index (band, "flatTilt");
        if (s < 0 || q < 0 || flat < 0)
            return fail();
        const auto shape = shapeOf (s);
        if (shape == lowShelf || shape == highShelf || (shape == tiltShelf && values[(std::size_t) flat] <= 0.5f))
        {
            const auto& qd = descriptors[(std::size_t) q];
            const auto warped = std::pow (plain (qd, values[(std::size_t) q]), 1.0660980810234542);
            values[(std::size_t) q] = std::clamp (norm (qd, std::clamp (warped, 0.05, 40.0)), 0.0f, 1.0f);
        }
    }
    return juce::Result::ok();
}

bool sameValueAt (std::size_t index, const float* oldValues, std::size_t oldCount, const float* newValues, std::size_t newCount)
{
    return oldCount > index && newCount > index && oldValues[index] == newValues[index];
}

} // namespace

juce::Result validateParameterValues (std::string_view typeId, const float* values, std::size_t count, int channelMode)
{
    std::size_t failed = 0;
    switch (check (typeId, values, count, channelMode, failed))
    {
        case Verdict::valid:
            return juce::Result::ok();
        case Verdict::badCount:
            return juce::Result::fail (countMismatch);
        case Verdict::badValue:
            return juce::Result::fail ("Invalid value for " + getParameterDescriptors (typeId)[failed].id);
        case Verdict::badPlacement:
            return juce::Result::fail (monoPlacement);
    }
    return juce::Result::fail (countMismatch);
}

bool areParameterValuesValid (std::string_view typeId, const float* values, std::size_t count, int channelMode) noexcept
{
    std::size_t failed = 0;
    return check (typeId, values, count, channelMode, failed) == Verdict::valid;
}

juce::Result migrateParameterSchema (std::string_view typeId, int fromSchema, std::vector<float>& values,
                                     const juce::XmlElement* moduleElement)
{
    if (typeId == "c-tune" && fromSchema == 1)
        return migrateTune (values);
    if (typeId == "c-1176" && fromSchema == 1)
        return migrateFet (values);
    if (typeId == "c-de-esser" && fromSchema == 1)
        return migrateDeEsser (values, moduleElement);
    if (typeId == "c-veskel" && (fromSchema == 1 || fromSchema == 2))
        return migrateEqualiser (fromSchema, values);

    return juce::Result::fail (juce::String (typeId.data(), typeId.size()) + ": no migration from parameter schema "
                               + juce::String (fromSchema));
}

bool keepsLatency (std::string_view typeId, const float* oldValues, std::size_t oldCount, const float* newValues,
                   std::size_t newCount)
{
    if (typeId == "c-tune")
        return sameValueAt (8, oldValues, oldCount, newValues, newCount); // mode
    if (typeId == "c-vt-7")
        return sameValueAt (21, oldValues, oldCount, newValues, newCount); // oversampling
    if (typeId == "c-de-esser")
        return sameValueAt (1, oldValues, oldCount, newValues, newCount); // smoothing
    if (typeId == "c-veskel")
    {
        const auto* row = findModuleRow (typeId);
        return row != nullptr && row->sameLatencyPlan != nullptr
               && row->sameLatencyPlan (oldValues, oldCount, newValues, newCount);
    }
    return true;
}

bool hasParameterDependentLatency (std::string_view typeId) noexcept
{
    return typeId == "c-tune" || typeId == "c-vt-7" || typeId == "c-de-esser" || typeId == "c-veskel";
}

bool hasKeyDetector (std::string_view typeId) noexcept
{
    // Test binaries' fake types all record their key.
    if (detail::findTestModuleRow (typeId) != nullptr)
        return true;
    for (const std::string_view keyed : { "c-1176", "c-cl1b", "c-veskel", "c-4000e", "c-glimra", "c-la-2a", "c-la-3a",
                                          "c-buscomp", "c-distress", "c-de-esser" })
        if (typeId == keyed)
            return true;
    return false;
}

TimingReport getTimingReport (std::string_view typeId, const float* values, std::size_t count, double bpm)
{
    const auto* row = findModuleRow (typeId);
    if (row == nullptr || row->timingReport == nullptr)
        return {};
    return row->timingReport (values, count, bpm);
}

} // namespace orvik::registry
