#include "tools/factory-presets/FactoryPresetSet.h"

#include <cstring>

#include <juce_cryptography/juce_cryptography.h>

#include "engine/rack/Rack.h"
#include "engine/registry/ParameterDescriptor.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::tools::presets
{
namespace
{

// A parameter in the unit its module shows it in (a choice by its index).
struct Setting
{
    const char* parameter;
    double value;
};

struct ModuleSetup
{
    const char* typeId;
    std::vector<Setting> settings;
};

// A macro of the page's UiState over one parameter of one module of the
// chain, with its low, middle and high anchors (normalised).
struct MacroSetup
{
    const char* name;
    int module;
    const char* parameter;
    double low, middle, high;
};

struct PresetDefinition
{
    const char* presetId;
    const char* name;
    const char* category;
    const char* intent;
    std::vector<ModuleSetup> modules;
    std::vector<MacroSetup> macros {};
};

// clang-format off
const std::vector<PresetDefinition> rackPresets {
    { "Vocal_Chain", "Vocal Chain", "Vocal",
      "De-essing, optical levelling and FET peak control, with air on top.",
      { { "c-de-esser", { { "sensitivity", 55.0 }, { "frequency", 6500.0 } } },
        { "c-la-2a", { { "peak-reduction", 45.0 }, { "gain", 40.0 } } },
        { "c-1176", { { "input", -30.0 }, { "output", -26.0 }, { "attack", 3.0 }, { "release", 5.0 }, { "ratio", 0.0 } } },
        { "c-air", { { "high-air", 35.0 }, { "mid-air", 10.0 } } } },
      { { "Presence", 3, "high-air", 0.0, 0.35, 0.8 } } },
    { "Vocal_Throw", "Vocal Throw", "Vocal",
      "A tape slap into a short plate-like room for vocals that need space.",
      { { "c-tape-delay", { { "delay", 30.0 }, { "feedback", 20.0 }, { "echo-level", 35.0 }, { "reverb-level", 0.0 } } },
        { "c-224", { { "decay", 1.4 }, { "pre-delay", 20.0 }, { "mix", 18.0 } } } } },
    { "Drum_Bus", "Drum Bus Punch", "Drums",
      "Parallel crush, bus glue and a clipper that shaves the peaks.",
      { { "c-distress", { { "input", 6.5 }, { "ratio", 5.0 }, { "mix", 45.0 } } },
        { "c-buscomp", { { "threshold", 6.0 }, { "ratio", 2.0 }, { "attack", 3.0 }, { "release", 5.0 }, { "makeup", 3.0 } } },
        { "c-clip", { { "drive", 3.0 }, { "ceiling", -1.0 } } } },
      { { "Crush", 0, "mix", 0.0, 0.45, 1.0 } } },
    { "Mix_Bus", "Mix Bus Glue", "Mix Bus",
      "Gentle bus compression into tape, held under a safe ceiling.",
      { { "c-buscomp", { { "threshold", 10.0 }, { "ratio", 1.0 }, { "attack", 4.0 }, { "release", 6.0 }, { "makeup", 1.5 } } },
        { "c-tape", { { "input", 2.0 } } },
        { "c-limiter", { { "threshold", -2.0 }, { "out-ceiling", -1.0 } } } } },
    { "Mastering", "Mastering Finish", "Mastering",
      "Slow optical control, a lift of air and a true-peak ceiling.",
      { { "c-cl1b", { { "threshold", -20.0 }, { "ratio", 2.0 }, { "attack", 30.0 }, { "release", 0.5 } } },
        { "c-air", { { "high-air", 20.0 } } },
        { "c-limiter", { { "threshold", -4.0 }, { "out-ceiling", -1.0 }, { "true-peak", 1.0 }, { "lookahead", 1.5 } } } },
      { { "Loudness", 2, "threshold", 1.0, 0.87, 0.6 } } },
};

// One module each, shipped by the rack and by that module's own plug-in.
const std::vector<PresetDefinition> singleModulePresets {
    { "CSpoolet_Slapback", "Slapback", "Echo", "A single short tape repeat.",
      { { "c-tape-delay", { { "delay", 20.0 }, { "feedback", 10.0 }, { "echo-level", 45.0 } } } } },
    { "CTenzo_Room_Smash", "Room Smash", "Drums", "Hard ratio and distortion for room microphones.",
      { { "c-distress", { { "input", 7.5 }, { "ratio", 7.0 }, { "distortion", 1.0 }, { "mix", 55.0 } } } } },
    { "CStrake_Vocal_Grab", "Vocal Grab", "Vocal", "Fast peaks caught at a moderate ratio.",
      { { "c-1176", { { "input", -28.0 }, { "output", -27.0 }, { "attack", 5.0 }, { "release", 4.0 }, { "ratio", 1.0 } } } } },
    { "CRavell_Dub_Echo", "Dub Echo", "Echo", "Long repeats that build towards self-oscillation.",
      { { "c-201", { { "repeat-rate", 60.0 }, { "intensity", 62.0 }, { "echo-volume", 50.0 } } } } },
    { "CSolvane_Bass_Level", "Bass Level", "Bass", "Steady optical levelling for bass.",
      { { "c-la-3a", { { "peak-reduction", 42.0 }, { "gain", 50.0 } } } } },
    { "CCINDRAS_Warm_Tape", "Warm Tape", "Saturation", "A gentle tape-like warmth, level matched.",
      { { "c-heat", { { "style", 1.0 }, { "drive", 6.0 }, { "mix", 70.0 } } } } },
    { "CCINDRAS_Edge", "Edge", "Saturation", "Brighter drive for guitars and synths.",
      { { "c-heat", { { "style", 2.0 }, { "drive", 12.0 }, { "tone", 2.0 }, { "mix", 45.0 } } } } },
    { "CCeilo_Loud_Master", "Loud Master", "Mastering", "Pushed into a true-peak ceiling of -1 dBFS.",
      { { "c-limiter", { { "threshold", -8.0 }, { "out-ceiling", -1.0 }, { "true-peak", 1.0 } } } } },
    { "CSibra_Gentle", "Gentle De-ess", "Vocal", "Light sibilance control.",
      { { "c-de-esser", { { "sensitivity", 40.0 }, { "frequency", 7000.0 } } } } },
    { "COrrin_Smooth_Vocal", "Smooth Vocal", "Vocal", "Classic optical levelling for vocals.",
      { { "c-la-2a", { { "peak-reduction", 50.0 }, { "gain", 45.0 } } } } },
    { "CAzolla_Bass_Control", "Bass Control", "Bass", "Firm control of a bass track.",
      { { "c-cl1b", { { "threshold", -24.0 }, { "ratio", 4.0 }, { "attack", 15.0 }, { "release", 0.4 } } } } },
    { "CBindle_Glue", "Glue", "Mix Bus", "Two-bus glue at a low ratio.",
      { { "c-buscomp", { { "threshold", 8.0 }, { "ratio", 1.0 }, { "attack", 4.0 }, { "release", 6.0 } } } } },
    { "CSirrel_Sheen", "Sheen", "Tone", "Air on the top end without harshness.",
      { { "c-air", { { "high-air", 40.0 }, { "mid-air", 15.0 } } } } },
    { "CWelkin_Low_End_Lift", "Low End Lift", "Tone", "Boost and cut at the same low frequency for a firm bottom.",
      { { "c-eqp-1a", { { "low-boost", 5.0 }, { "low-atten", 3.0 }, { "low-frequency", 1.0 }, { "high-boost", 3.0 }, { "high-frequency", 4.0 } } } } },
    { "CMarlo_Natural_Tune", "Natural Tune", "Vocal", "Gentle correction that keeps the singer's movement.",
      { { "c-tune", { { "hard-natural", 70.0 }, { "amount", 80.0 } } } } },
    { "CSummet_Console_Glue", "Console Glue", "Mix Bus", "A console's mix bus driven a little harder.",
      { { "c-mixbus", { { "console", 1.0 }, { "drive", 4.0 } } } } },
    { "CWavra_Wide_Chorus", "Wide Chorus", "Modulation", "A lush stereo chorus for pads and clean guitars.",
      { { "c-ce-1", { { "chorus-intensity", 60.0 }, { "stereo-routing", 1.0 }, { "mix", 50.0 } } } } },
    { "CTwinnet_Vocal_Double", "Vocal Double", "Vocal", "A tight double spread to both sides.",
      { { "c-doubler", { { "amount", 55.0 }, { "detune", 10.0 }, { "delay", 18.0 }, { "mix", 45.0 } } } } },
    { "CVorrin_Dark_Echo", "Dark Echo", "Creative", "A voice pitched down into a long, wobbling echo and reverb, under the dry signal.",
      { { "c-vorrin", { { "preset", 0.0 }, { "c-xs", 60.0 }, { "mix", 40.0 } } } } },
    { "CDunmore_Vocal_Front", "Vocal Front", "Vocal", "Preamp colour with a lift in the presence range.",
      { { "c-1073", { { "input-gain", 4.0 }, { "high-gain", 3.0 }, { "mid-gain", 2.0 }, { "high-pass", 1.0 } } } } },
    { "CKelvane_Fat_Bus", "Fat Bus", "Mix Bus", "Valve compression on both channels.",
      { { "c-vt-7", { { "threshold-l", 45.0 }, { "threshold-r", 45.0 }, { "output-l", 2.0 }, { "output-r", 2.0 } } } } },
    { "CMulta_Wide_Ensemble", "Wide Ensemble", "Vocal", "Four loose voices spread wide behind a lead.",
      { { "c-voices", { { "spread", 100.0 }, { "detune", 12.0 }, { "timing", 30.0 }, { "mix", 45.0 }, { "humanization", 35.0 } } } } },
    { "CChoran_Thirds_Above", "Thirds Above", "Vocal", "A third and a fifth above the lead in C major.",
      { { "c-harmony", { { "scale", 0.0 }, { "mix", 40.0 }, { "voice.1.pan", -40.0 }, { "voice.2.pan", 40.0 } } } } },
};
// clang-format on

// A UUID from the preset identifier and the module's place, in the form a
// random one has (version 4), so the set is reproducible.
juce::String derivedUuid (const juce::String& presetId, int index)
{
    const auto seed = presetId + "/" + juce::String (index);
    const auto digest = juce::SHA256 (seed.toRawUTF8(), seed.getNumBytesAsUTF8()).getRawData();
    juce::uint8 raw[16];
    std::memcpy (raw, digest.getData(), sizeof (raw));
    raw[6] = (juce::uint8) ((raw[6] & 0x0f) | 0x40);
    raw[8] = (juce::uint8) ((raw[8] & 0x3f) | 0x80);
    return juce::Uuid (raw).toDashedString();
}

juce::Result setFromRealValue (Rack& rack, const juce::String& uuid, const char* typeId, const Setting& setting)
{
    const auto descriptors = registry::getParameterDescriptors (typeId);
    const int index = registry::findParameterIndex (typeId, setting.parameter);
    if (index < 0)
        return juce::Result::fail (juce::String (typeId) + " has no parameter " + setting.parameter);
    const auto& descriptor = descriptors[(std::size_t) index];
    if (setting.value < descriptor.minimum || setting.value > descriptor.maximum)
        return juce::Result::fail (juce::String (typeId) + " " + setting.parameter + " is out of range");
    const auto value = snapToGrid (descriptor.toNormalised (setting.value), descriptor.steps);
    return rack.setModuleParameter (uuid, setting.parameter, value);
}

juce::var uiStateOf (const PresetDefinition& preset, const std::vector<juce::String>& uuids)
{
    auto* state = new juce::DynamicObject();
    juce::var result (state);
    state->setProperty ("name", preset.name);
    state->setProperty ("presetId", preset.presetId);
    auto* factory = new juce::DynamicObject();
    factory->setProperty ("category", preset.category);
    factory->setProperty ("intent", preset.intent);
    state->setProperty ("factory", juce::var (factory));

    juce::Array<juce::var> modules;
    for (std::size_t m = 0; m < preset.modules.size(); ++m)
    {
        auto* module = new juce::DynamicObject();
        module->setProperty ("uuid", uuids[m]);
        module->setProperty ("typeId", preset.modules[m].typeId);
        modules.add (juce::var (module));
    }
    state->setProperty ("modules", modules);

    if (! preset.macros.empty())
    {
        juce::Array<juce::var> macros;
        for (const auto& macro : preset.macros)
        {
            auto* binding = new juce::DynamicObject();
            binding->setProperty ("moduleUuid", uuids[(std::size_t) macro.module]);
            binding->setProperty ("parameter", macro.parameter);
            binding->setProperty ("anchorsNormalized", juce::Array<juce::var> { macro.low, macro.middle, macro.high });
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("name", macro.name);
            entry->setProperty ("defaultPosition", 50);
            entry->setProperty ("bindings", juce::Array<juce::var> { juce::var (binding) });
            macros.add (juce::var (entry));
        }
        state->setProperty ("macros", macros);
    }
    return result;
}

juce::Result buildOne (const PresetDefinition& preset, bool singleModule, PresetFile& file)
{
    const auto fail = [&preset] (const juce::String& why) { return juce::Result::fail (juce::String (preset.presetId) + ": " + why); };

    Rack rack;
    std::vector<juce::String> randomUuids;
    for (const auto& module : preset.modules)
    {
        juce::String uuid;
        if (const auto added = rack.addModule (module.typeId, &uuid); added.failed())
            return fail (added.getErrorMessage());
        for (const auto& setting : module.settings)
            if (const auto set = setFromRealValue (rack, uuid, module.typeId, setting); set.failed())
                return fail (set.getErrorMessage());
        randomUuids.push_back (uuid);
    }

    std::vector<juce::String> uuids;
    for (int m = 0; m < (int) preset.modules.size(); ++m)
        uuids.push_back (derivedUuid (preset.presetId, m));
    juce::XmlElement uiState ("UiState");
    uiState.setAttribute ("encoding", "json");
    uiState.addTextElement (juce::JSON::toString (uiStateOf (preset, uuids), true, 15));
    rack.setUiState (&uiState);

    // The rack's random UUIDs give way to the derived ones; a fresh rack
    // then reads the document with its full validation and writes it.
    auto document = rack.writeState();
    if (auto* modules = document->getChildByName ("Modules"))
    {
        int m = 0;
        for (auto* module : modules->getChildIterator())
            if (m < (int) uuids.size() && module->getStringAttribute ("uuid") == randomUuids[(std::size_t) m])
                module->setAttribute ("uuid", uuids[(std::size_t) m++]);
        if (m != (int) uuids.size())
            return fail ("the rack wrote other modules than were added");
    }
    Rack check;
    if (const auto read = check.readState (*document); read.failed())
        return fail (read.getErrorMessage());

    const juce::String id (preset.presetId);
    file.relativePath = (id.startsWith ("CCINDRAS_") ? "C-Cindras/" : "") + id + ".orvikpreset";
    file.singleModuleType = singleModule ? juce::String (preset.modules[0].typeId) : juce::String();
    // Line feeds only, as the repository keeps text.
    file.text = check.writeState()->toString().replace ("\r\n", "\n");
    return juce::Result::ok();
}

} // namespace

juce::Result buildFactoryPresets (std::vector<PresetFile>& files)
{
    files.clear();
    for (const auto* list : { &rackPresets, &singleModulePresets })
        for (const auto& preset : *list)
        {
            PresetFile file;
            const bool singleModule = list == &singleModulePresets;
            if (singleModule && preset.modules.size() != 1)
                return juce::Result::fail (juce::String (preset.presetId) + ": a single-module preset holds one module");
            if (const auto built = buildOne (preset, singleModule, file); built.failed())
                return built;
            files.push_back (file);
        }
    return juce::Result::ok();
}

juce::String presetListCMake (const std::vector<PresetFile>& files)
{
    juce::String text;
    text << "# Written by tools/factory-presets (factory_presets <folder>); do not edit.\n"
         << "# Every factory preset, shipped by the rack.\n"
         << "set(ORVIK_FACTORY_PRESETS_RACK\n";
    for (const auto& file : files)
        text << "  " << file.relativePath << "\n";
    text << ")\n";

    juce::StringArray types;
    for (const auto& file : files)
        if (file.singleModuleType.isNotEmpty())
            types.addIfNotAlreadyThere (file.singleModuleType);
    text << "# Per module type, what its single-module plug-in ships.\n";
    for (const auto& type : types)
    {
        text << "set(ORVIK_FACTORY_PRESETS_" << type << "\n";
        for (const auto& file : files)
            if (file.singleModuleType == type)
                text << "  " << file.relativePath << "\n";
        text << ")\n";
    }
    return text;
}

juce::Result writeFactoryPresets (const std::vector<PresetFile>& files, const juce::File& folder)
{
    // Only what an earlier run wrote is removed, so a wrong folder loses
    // nothing else.
    for (const auto& old : folder.findChildFiles (juce::File::findFiles, true, "*.orvikpreset"))
        old.deleteFile();
    for (const auto& file : files)
    {
        const auto target = folder.getChildFile (file.relativePath);
        if (! target.getParentDirectory().createDirectory() || ! target.replaceWithText (file.text, false, false, "\n"))
            return juce::Result::fail ("Could not write " + target.getFullPathName());
    }
    if (! folder.getChildFile ("FactoryPresets.cmake").replaceWithText (presetListCMake (files), false, false, "\n"))
        return juce::Result::fail ("Could not write the preset list in " + folder.getFullPathName());
    return juce::Result::ok();
}

} // namespace orvik::tools::presets
