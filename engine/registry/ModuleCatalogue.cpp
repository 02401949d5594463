#include "engine/registry/ModuleCatalogue.h"

namespace orvik::registry
{
namespace
{

constexpr ModuleCatalogueEntry catalogue[] = {
    // typeId          displayName   integrated provenance                                      description                                                                                                           schema
    { "c-tune",       "C-Marlo",    true, "reference-fitted-pitch-correction",             "pitch correction: detection, scale-based note choice, retune law and aligned pitch-synchronous resynthesis",         2 },
    { "c-1073",       "C-Dunmore",  true, "manual-plus-reference-preamp-eq",               "stepped preamplifier, three-band inductor equaliser, high-pass filter and output transformer",                      1 },
    { "c-veskel",     "C-Veskel",   true, "partial-phase-modes-dynamic-spectral",          "24-band equaliser with three phase modes, per-band and spectral dynamics",                                            3 },
    { "c-de-esser",   "C-Sibra",    true, "reference-fitted-sibilance-splitter",           "splits tonal and sibilant parts; what happens to each layer is left to the rack graph",                              2 },
    { "c-1176",       "C-Strake",   true, "manual-plus-reference-fet-two-revision",        "FET limiter with two revisions",                                                                                      2 },
    { "c-4000e",      "C-Bramble",  true, "reference-fitted-channel-strip",                "channel strip: input stage, filters, two equaliser characters, compressor and expander/gate",                        1 },
    { "c-eqp-1a",     "C-Welkin",   true, "manual-plus-reference-passive-eq",              "passive program equaliser with interacting low and high sections, amplifier and output transformer",                 1 },
    { "c-la-2a",      "C-Orrin",    true, "manual-plus-reference-t4-valve",                "T4 optical leveller with valve amplifier",                                                                            1 },
    { "c-cl1b",       "C-Azolla",   true, "manual-plus-reference-optical-three-timing",    "optical compressor with three timing systems",                                                                        1 },
    { "c-distress",   "C-Tenzo",    true, "manual-plus-reference-eight-curve-compressor",  "eight-curve compressor with distortion modes",                                                                        1 },
    { "c-tape",       "C-Reelan",   true, "guide-plus-reference-tape-recorder",            "multitrack tape recorder with an averaged tape model",                                                                1 },
    { "c-heat",       "C-Cindra",   true, "original-four-model-saturation",                "saturation with two static and two stateful models, bass bypass, harmonic tone shaping and level compensation",     1 },
    { "c-air",        "C-Sirrel",   true, "reference-fitted-dynamic-air",                  "two parallel high-passed, compressed bands",                                                                          1 },
    { "c-harmony",    "C-Choran",   true, "original-psola-harmonizer",                     "key-aware harmoniser on the shared pitch tracker and PSOLA voices",                                                   1 },
    { "c-vorrin",     "C-Vorrin",   true, "reference-fitted-preset-effect",                "grain pitch shifter, echo, shared reverb network and howl, driven by a bank of 36 presets",                          1 },
    { "c-clip",       "C-Shearn",   true, "original-static-clip",                          "static transfer curve behind a fixed internal 4x FIR oversampler; no true-peak claim",                               1 },
    { "c-doubler",    "C-Twinnet",  true, "original-two-voice-doubler",                    "two-voice double tracker with delay-line pitch shifting, seeded drift and voice tone filters",                       1 },
    { "c-voices",     "C-Multa",    true, "original-psola-ensemble",                       "layered ensemble with per-voice pitch and formant on the shared PSOLA voices",                                       1 },
    { "c-201",        "C-Ravell",   true, "manual-tape-echo",                              "multi-head tape echo with spring reverb, on the shared tape echo unit",                                               1 },
    { "c-tape-delay", "C-Spoolet",  true, "manual-tape-echo",                              "three-head tape echo with spring reverb, on the shared tape echo unit",                                               1 },
    { "c-ce-1",       "C-Wavra",    true, "manufacturer-facts-plus-inferred-chorus",       "chorus/vibrato with stereo dry/wet routing and fixed chorus depth",                                                   1 },
    { "c-224",        "C-Halden",   true, "reference-fitted-fdn-reverb",                   "algorithmic reverb on a feedback delay network with nine programs",                                                   1 },
    { "c-glimra",     "C-Glimra",   true, "reference-fitted-shimmer-reverb",               "shimmer reverb on the shared feedback delay network",                                                                 1 },
    { "c-shadel",     "C-Shadel",   true, "original-shadel-convolution",                   "four-path forward/reversed impulse-response convolution with rise, space, pre-verb and shadow layer",                1 },
    { "c-limiter",    "C-Ceilo",    true, "original-true-peak-limiter",                    "clean mastering limiter with 8-point reconstructed true-peak detection and fixed latency",                           1 },
    { "c-la-3a",      "C-Solvane",  true, "manual-plus-reference-t4-solid-state",          "T4 optical leveller with solid-state amplifier",                                                                      1 },
    { "c-buscomp",    "C-Bindle",   true, "guide-plus-reference-bus-compressor",           "feedback bus compressor",                                                                                             1 },
    { "c-channel",    "C-Stripa",   true, "reference-fitted-console",                      "console channel: shaper, clip, response and noise per console and drive",                                             1 },
    { "c-mixbus",     "C-Summet",   true, "reference-fitted-console",                      "console mix bus: shaper, clip, response and noise per console and drive",                                             1 },
    { "c-2mixbus",    "C-Duosum",   true, "current-core-integrated",                       "two-bus mix model integrated from a recorded current source",                                                         1 },
    { "c-vt-7",       "C-Kelvane",  true, "reference-fitted-tube-compressor",              "stereo valve compressor with a feedback shunt element",                                                               1 },
};

static_assert (std::size (catalogue) == catalogueSize);

} // namespace

const ModuleCatalogueEntry* catalogueBegin() noexcept { return std::begin (catalogue); }
const ModuleCatalogueEntry* catalogueEnd() noexcept { return std::end (catalogue); }

const ModuleCatalogueEntry* findCatalogueEntry (std::string_view typeId) noexcept
{
    // string_view equality compares lengths first, so "c-tape" never matches
    // "c-tape-delay".
    for (const auto& row : catalogue)
        if (row.typeId == typeId)
            return &row;
    return detail::findTestCatalogueEntry (typeId);
}

bool isIntegrated (const juce::String& typeId)
{
    const auto* row = findCatalogueEntry (toView (typeId));
    return row != nullptr && row->integrated;
}

} // namespace orvik::registry
