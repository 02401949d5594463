/*
 * Converts a flat array of fifteen values in 0..1 into the quantities the render path plays, and
 * supplies the descriptors that name and bound them. Array position ties descriptors, default
 * texts and mapping together, so a row that moves in one has to move in the others. Mapping checks
 * neither pointer nor count, but replaces results that are not finite and limits the rest. One
 * function computes the synced pre-delay for both playback and the clamp report, so at the same
 * tempo they agree on the time asked for.
 */
#include "Core/CShadel/ShadelParameters.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/SyncDivisions.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::shadel
{
namespace
{

// Nearest integer, halves away from zero, held to 0..top.
int choiceIndex (float normalised, int top) noexcept
{
    const double x = std::round ((double) top * (double) normalised);
    // The limits are tested before the cast because converting a double outside int's range is
    // undefined. With top 4, 0.625 gives 2.5 and so choice 3.
    return ! (x > 0.0) ? 0 : (x > top ? top : (int) x); // NaN counts as the first choice
}

float sanitise (float value, float low, float high, float fallback) noexcept
{
    // std::clamp would pass a NaN through, so this test comes first; an infinite value also takes
    // the fallback, not the nearer limit.
    if (! std::isfinite (value))
        return fallback;
    return std::clamp (value, low, high);
}

} // namespace

ParameterSpan buildShadelParameterDescriptors()
{
    // The returned span points into this static list and so stays valid after the call.
    static const auto list = [] {
        const juce::StringArray offOn { "OFF", "ON" };
        // Same order as the semitone table in mapShadelRuntime, which is indexed by this choice.
        const juce::StringArray pitches { "OCT DOWN", "5TH DOWN", "UNISON", "5TH UP", "OCT UP" };
        // clang-format off
        const std::vector<ParameterRecord> records = {
            { "mix",              "Mix",                 "ratio", 0.0,    1.0,     0.3,    0,  0, {} },
            { "reverseBalance",   "Reverse wet balance", "ratio", 0.0,    1.0,     0.7,    0,  0, {} },
            { "predelayMs",       "Predelay",            "ms",    0.0,    500.0,   0.0,    0,  0, {} },
            { "toneHz",           "Wet low-pass",        "Hz",    200.0,  20000.0, 5500.0, 0,  1, {} },
            { "width",            "Width",               "ratio", 0.0,    2.0,     1.0,    0,  0, {} },
            { "predelaySync",     "Predelay sync",       "enum",  0.0,    1.0,     0.0,    2,  0, offOn },
            { "predelayDivision", "Predelay division",   "enum",  0.0,    17.0,    4.0,    18, 0, syncDivisionChoices() },
            { "shadel",           "Shadel",              "%",     0.0,    100.0,   0.0,    0,  0, {} },
            { "shadelPitch",      "Shadel pitch",        "enum",  0.0,    4.0,     0.0,    5,  0, pitches },
            { "shadelTime",       "Shadel time",         "ms",    0.0,    200.0,   30.0,   0,  0, {} },
            { "shadelDrift",      "Shadel drift",        "ct",    0.0,    50.0,    12.0,   0,  0, {} },
            { "shadelTone",       "Shadel tone",         "Hz",    1000.0, 16000.0, 4500.0, 0,  1, {} },
            { "shadelVerb",       "Shadel verb",         "%",     0.0,    100.0,   60.0,   0,  0, {} },
            { "shadelWidth",      "Shadel width",        "%",     0.0,    100.0,   100.0,  0,  0, {} },
            { "duck",             "Duck",                "%",     0.0,    100.0,   0.0,    0,  0, {} },
        };
        // One text per record, in record order: the loop below indexes without a bounds check. The
        // texts are not derived, so a changed default needs its text changed too.
        const char* const defaultTexts[] = { "30%", "70%", "0 ms", "5500 Hz", "100%", "OFF", "1/16", "0%",
                                             "OCT DOWN", "30 ms", "12 ct", "4500 Hz", "60%", "100%", "0%" };
        // clang-format on
        auto descriptors = registry::buildParameterDescriptors (records);
        // The short names are the names as written, and the defaults read
        // the way the editor shows them.
        for (std::size_t i = 0; i < descriptors.size(); ++i)
        {
            descriptors[i].label = descriptors[i].name;
            descriptors[i].defaultText = defaultTexts[i];
        }
        return descriptors;
    }();
    return { list.data(), list.size() };
}

ParameterSpan getShadelParameterDescriptors()
{
    return buildShadelParameterDescriptors();
}

bool validateShadelParameters (const float* values, std::size_t count) noexcept
{
    if (values == nullptr || count != shadelParameterCount)
        return false;
    // A negated range test also refuses NaN, which fails both comparisons.
    for (std::size_t i = 0; i < count; ++i)
        if (! (values[i] >= 0.0f && values[i] <= 1.0f))
            return false;
    return true;
}

double syncedPredelayMs (const float* values, double hostTempo) noexcept
{
    // A zero, negative or NaN tempo fails this test and becomes 140.
    const double tempo = hostTempo > 0.0 ? hostTempo : 140.0;
    return syncDivisionMs (choiceIndex (values[6], syncDivisionCount - 1), tempo);
}

ShadelRuntime mapShadelRuntime (const float* p, bool bypass, double hostTempo) noexcept
{
    constexpr int pitches[] = { -12, -7, 0, 7, 12 };
    ShadelRuntime r;
    r.mix = sanitise (p[0], 0.0f, 1.0f, 0.3f);
    r.reverseBalance = sanitise (p[1], 0.0f, 1.0f, 0.7f);
    // Exactly 0.5 counts as unsynced, here and in reportShadelSyncClamp alike.
    const double predelay = p[5] > 0.5f ? std::min (syncedPredelayMs (p, hostTempo), 500.0) : 500.0 * (double) p[2];
    r.predelayMs = sanitise ((float) predelay, 0.0f, 500.0f, 0.0f);
    // Equal steps of the value are equal frequency ratios: 0 gives 200 Hz, 0.5 gives 2000 and 1
    // gives 20000.
    r.toneHz = sanitise ((float) (200.0 * std::pow (100.0, (double) p[3])), 200.0f, 20000.0f, 5500.0f);
    r.width = sanitise (2.0f * p[4], 0.0f, 2.0f, 1.0f);
    r.layerAmount = sanitise (p[7], 0.0f, 1.0f, 0.0f);
    // Without the finite test an infinite value would pick the top entry. A value of 0.5 gives
    // index 2, unison.
    r.layerPitch = std::isfinite (p[8]) ? pitches[choiceIndex (p[8], 4)] : -12;
    r.layerTimeMs = sanitise (200.0f * p[9], 0.0f, 200.0f, 30.0f);
    r.layerDriftCents = sanitise (50.0f * p[10], 0.0f, 50.0f, 12.0f);
    // Four octaves above 1000 Hz, so 0.5 lands on 4000.
    r.layerToneHz = sanitise ((float) (1000.0 * std::exp2 (4.0 * (double) p[11])), 1000.0f, 16000.0f, 4500.0f);
    r.layerVerb = sanitise (p[12], 0.0f, 1.0f, 0.6f);
    // Duck is entry 14 and the layer width entry 13, so these two lines run against array order.
    r.duck = sanitise (p[14], 0.0f, 1.0f, 0.0f);
    r.layerWidth = sanitise (p[13], 0.0f, 1.0f, 1.0f);
    r.bypass = bypass;
    return r;
}

TimingReport reportShadelSyncClamp (const float* values, std::size_t count, double bpm)
{
    TimingReport report;
    if (values == nullptr || count != shadelParameterCount || ! (values[5] > 0.5f))
        return report;
    const double wanted = syncedPredelayMs (values, bpm);
    // A wanted time of exactly 500 ms is not reported, as the limit leaves it unchanged.
    if (wanted > 500.0)
        report.push_back ({ "predelayDivision", wanted, 500.0 });
    return report;
}

} // namespace orvik::shadel
