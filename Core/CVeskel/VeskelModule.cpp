/*
 * Supplies the equaliser's module table row and two functions it points to, both editing a
 * normalised value list in place. One brings values from an older schema up to the current one,
 * finding parameters by id and scaling them in real units. The other turns off bands a mono bus
 * cannot play, going by list position instead. Both depend on the choice order set in the
 * descriptor list.
 */
#include <algorithm>
#include <cmath>

#include "Core/CVeskel/ProcessingPlan.h"
#include "Core/CVeskel/VeskelEngineAdapter.h"
#include "Core/CVeskel/VeskelParameters.h"
#include "Core/CVeskel/VeskelSettings.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::veskel
{
namespace
{

constexpr int bands = bandCount;
constexpr int valuesPerBand = 7; // enabled, shape, placement, frequency, gain, q, slope

double plain (const ParameterDescriptor& d, float v) { return d.toPlain (v); }
float norm (const ParameterDescriptor& d, double x) { return d.toNormalised (x); }

// The steps stack: schema 1 runs the first block and then the rest, while any other number runs
// only the rest. A schema 1 Low Shelf with Q 1 becomes 2 x 1 x 1 = 2, then 2 to the power 1.066,
// about 2.09, so the order of the blocks matters.
juce::Result migrate (int fromSchema, std::vector<float>& values, const juce::XmlElement*)
{
    const auto descriptors = registry::getParameterDescriptors ("c-veskel");
    if (descriptors.empty() || values.size() != descriptors.size())
        return juce::Result::fail ("c-veskel: schema " + juce::String (fromSchema) + " migration needs the full parameter list");

    const auto index = [] (int band, const char* key) {
        return registry::findParameterIndex ("c-veskel", "band." + juce::String (band) + "." + key);
    };
    const auto fail = [] { return juce::Result::fail ("c-veskel: equaliser parameters are missing"); };
    // Nine shapes lie an eighth apart, so 0.875 gives 7, the Tilt Shelf.
    const auto shapeOf = [&] (int shapeIndex) { return (int) std::lround (8.0f * values[(std::size_t) shapeIndex]); };

    if (fromSchema == 1)
    {
        for (int band = 1; band <= bands; ++band)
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
            // The inner clamp holds Q to the parameter's own limits: a Bell at 40 would become
            // 56.6 and stays at 40. The outer one keeps the stored value within 0..1.
            values[(std::size_t) q] = std::clamp (norm (qd, std::clamp (qValue, 0.05, 40.0)), 0.0f, 1.0f);

            if (shape == tiltShelf)
            {
                const auto& gd = descriptors[(std::size_t) gain];
                const auto& rd = descriptors[(std::size_t) r];
                // Halving needs no clamp, because the gain and range limits are symmetric about 0
                // dB: +12 dB becomes +6 dB.
                values[(std::size_t) gain] = norm (gd, plain (gd, values[(std::size_t) gain]) * 0.5);
                values[(std::size_t) r] = norm (rd, plain (rd, values[(std::size_t) r]) * 0.5);
            }
        }
    }

    const auto attack = registry::findParameterIndex ("c-veskel", "dynamics.attack");
    const auto release = registry::findParameterIndex ("c-veskel", "dynamics.release");
    if (attack < 0 || release < 0)
        return fail();
    const auto& ad = descriptors[(std::size_t) attack];
    const auto& rd = descriptors[(std::size_t) release];
    // The clamps repeat the descriptors' limits, outside which validation refuses the settings. An
    // attack of 0.8 ms halves to 0.4 and is stored as 0.5; a release of 4000 ms would reach 6480
    // and is stored as 5000.
    values[(std::size_t) attack] = norm (ad, std::clamp (plain (ad, values[(std::size_t) attack]) * 0.5, 0.5, 500.0));
    values[(std::size_t) release] = norm (rd, std::clamp (plain (rd, values[(std::size_t) release]) * 1.62, 5.0, 5000.0));

    for (int band = 1; band <= bands; ++band)
    {
        const auto s = index (band, "shape"), q = index (band, "q"), flat = index (band, "flatTilt");
        if (s < 0 || q < 0 || flat < 0)
            return fail();
        const auto shape = shapeOf (s);
        // A Tilt Shelf whose flat switch is on keeps its Q; the 0.5 threshold is the one the
        // settings use to read that switch.
        if (shape == lowShelf || shape == highShelf || (shape == tiltShelf && values[(std::size_t) flat] <= 0.5f))
        {
            const auto& qd = descriptors[(std::size_t) q];
            const auto warped = std::pow (plain (qd, values[(std::size_t) q]), 1.0660980810234542);
            values[(std::size_t) q] = std::clamp (norm (qd, std::clamp (warped, 0.05, 40.0)), 0.0f, 1.0f);
        }
    }
    return juce::Result::ok();
}

// Bands placed Left, Right, Mid or Side cannot play on a mono bus. With old
// values, only bands that were already on in the same place there go off
// (so the edit that enabled or moved one is refused by the preparation).
int switchOffOffCentreBands (std::vector<float>& values, const std::vector<float>* oldValues)
{
    int switched = 0;
    for (int k = 0; k < bands; ++k)
    {
        const auto enabled = (std::size_t) (valuesPerBand * k);
        const auto placement = enabled + 2;
        // Placement lies after enabled, so this one bound covers both reads.
        if (placement >= values.size())
            break;
        const auto place = std::lroundf (values[placement] * 4.0f);
        if (! (values[enabled] > 0.5f) || place == 0)
            continue;
        // A band moved from Left (0.25, place 1) to Right (0.5, place 2) stays on here. Without
        // old values, every enabled off-centre band goes off.
        if (oldValues != nullptr
            && ! (placement < oldValues->size() && (*oldValues)[enabled] > 0.5f
                  && std::lroundf ((*oldValues)[placement] * 4.0f) == place))
            continue;
        values[enabled] = 0.0f;
        ++switched;
    }
    return switched;
}

} // namespace

// "c-veskel", the 24-band equaliser, on an adapter of its own (engine pair,
// analyser rings, pending values). The whole list is checked through its
// settings (the mono placement rule) and its latency by the processing
// plan the values derive.
extern const registry::ModuleRow moduleRow;
// The row holds only constants and function addresses, so constinit can guarantee it is ready
// before any dynamic initialiser runs. The extern declaration above gives this const object
// external linkage.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-veskel", "C-Veskel", true, "partial-phase-modes-dynamic-spectral",
               "24-band equaliser with three phase modes, per-band and spectral dynamics", 3 },
    .core = false,
    .buildDescriptors = &buildVeskelParameterDescriptors,
    .createEngine = &createVeskelAdapter,
    .keyDetector = true,
    .sameLatencyPlan = &sameVeskelProcessingPlan,
    .migrateSchema = &migrate,
    .checkValues = &checkVeskelValues,
    .switchOffForMono = &switchOffOffCentreBands,
};

} // namespace orvik::veskel
