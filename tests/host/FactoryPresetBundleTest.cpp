// The factory presets as the build ships them: the committed files are the
// preset tool's output, and every plug-in's folder beside its binary, in
// every format, holds its own presets, each of which its processor lists,
// loads and prepares.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "engine/registry/ModuleTable.h"
#include "host/FactoryPresets.h"
#include "plugin/Deliverables.h"
#include "plugin/Macros.h"
#include "plugin/PluginProcessor.h"
#include "tests/plugin/ProcessorTestSupport.h"
#include "tools/factory-presets/FactoryPresetSet.h"

namespace orvik::testing
{
namespace
{

using tools::presets::PresetFile;

// Both paths are macros from outside this code. The tests only read from these two folders and
// write nothing into them.
const juce::File committed { ORVIK_FACTORY_PRESET_SOURCE };
const juce::File plugins { ORVIK_PLUGINS };

// Builds the presets in memory. A failed build is recorded without stopping the test, so the
// caller gets whatever was filled in so far and has to cope with an empty or partial set.
std::vector<PresetFile> toolOutput()
{
    std::vector<PresetFile> files;
    const auto built = tools::presets::buildFactoryPresets (files);
    EXPECT_TRUE (built.wasOk()) << built.getErrorMessage();
    return files;
}

// Relative path and bytes of every preset file under a folder.
std::map<juce::String, juce::String> presetFilesUnder (const juce::File& folder)
{
    // The map sorts by path, so comparing two of them does not depend on the order in which the
    // directory is read. A missing folder gives an empty map.
    std::map<juce::String, juce::String> files;
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, true, "*"))
        files[file.getRelativePathFrom (folder)] = file.loadFileAsString();
    return files;
}

// What a deliverable of this type ships: everything for the rack.
std::map<juce::String, juce::String> expectedFor (const std::vector<PresetFile>& set, const juce::String& typeId)
{
    // An empty typeId takes the whole set. Any other takes only exact matches, so a preset with an
    // empty singleModuleType goes to the rack alone.
    std::map<juce::String, juce::String> files;
    for (const auto& file : set)
        if (typeId.isEmpty() || file.singleModuleType == typeId)
            files[file.relativePath] = file.text;
    return files;
}

// Points the preset lookup at one folder for the length of a scope. The destructor unsets the
// variable and does not bring back an earlier value, so these scopes must not be nested.
class ScopedFactoryFolder
{
public:
    explicit ScopedFactoryFolder (const juce::File& folder) { setenv ("ORVIK_FACTORY_PRESETS", folder.getFullPathName().toRawUTF8(), 1); }
    ~ScopedFactoryFolder() { unsetenv ("ORVIK_FACTORY_PRESETS"); }
};

TEST (FactoryPresetFiles, TheCommittedPresetsAreThePresetToolsOutput)
{
    const auto set = toolOutput();
    ASSERT_FALSE (set.empty());
    auto files = presetFilesUnder (committed);
    // The list sits among the presets but is not part of the set. It is compared on its own and
    // then erased, so that the map comparison below can be exact.
    const auto list = files.find ("FactoryPresets.cmake");
    ASSERT_NE (list, files.end());
    EXPECT_EQ (list->second, tools::presets::presetListCMake (set)) << "run factory_presets host/factory-presets";
    files.erase (list);
    // Map equality fails on a missing, an extra or a changed file alike.
    EXPECT_EQ (files, expectedFor (set, {})) << "run factory_presets host/factory-presets";
}

TEST (FactoryPresetFiles, EveryPluginShipsItsOwnPresetsInEveryFormatAndEachLoadsAndPrepares)
{
    const auto set = toolOutput();
    // The rack loads every preset, each single-module plug-in its own.
    std::size_t expectedLoads = set.size(), loads = 0;
    // A single-module preset is loaded twice, by the rack and by its own plug-in: 10 presets of
    // which 6 are single-module give 16 loads.
    for (const auto& file : set)
        expectedLoads += file.singleModuleType.isNotEmpty() ? 1 : 0;
    for (const auto& row : deliverables)
    {
        const juce::String name (row.deliverable.data(), row.deliverable.size());
        const juce::String typeId (row.typeId.data(), row.typeId.size());
        SCOPED_TRACE (name);
        const auto expected = expectedFor (set, typeId);
        // The rack has no module row. A module without createEngine may ship no presets, so its
        // expected map may be empty.
        const auto* module = typeId.isEmpty() ? nullptr : registry::findModuleRow (row.typeId);
        // Every plug-in whose module plays ships at least one preset.
        if (typeId.isEmpty() || (module != nullptr && module->createEngine != nullptr))
        {
            EXPECT_FALSE (expected.empty());
        }

        // The VST3 folder must stay first, because folders[0] is the one the processor loads from
        // below.
        const juce::File folders[] = {
            plugins.getChildFile ("VST3/" + name + ".vst3/Contents/x86_64-linux/factory-presets"),
            plugins.getChildFile ("LV2/" + name + ".lv2/factory-presets"),
            plugins.getChildFile ("Standalone/" + name + ".standalone/factory-presets"),
        };
        for (const auto& folder : folders)
        {
            SCOPED_TRACE (folder.getFullPathName());
            // An empty folder and a missing one give the same empty map, so existence is checked
            // separately: a plug-in without presets must not ship the folder at all.
            EXPECT_EQ (folder.isDirectory(), ! expected.empty());
            EXPECT_EQ (presetFilesUnder (folder), expected);
        }
        if (expected.empty())
            continue;

        // The plug-in's processor over the files in its VST3 bundle (the
        // other formats hold the same bytes).
        const ScopedFactoryFolder scoped (folders[0]);
        // The variable is set before the processor is made and stays set to the end of this loop
        // pass, so listing and loading both see this plug-in's folder.
        auto processor = makeProcessor (row);
        ASSERT_NE (processor, nullptr);
        processor->prepareToPlay (48000.0, 256);
        const auto listing = listFactoryPresets();
        // expected is not empty here, so an equal size also proves that the listing is an array
        // before getArray() is dereferenced below.
        ASSERT_EQ (listing["presets"].size(), (int) expected.size());
        for (const auto& entry : *listing["presets"].getArray())
        {
            const auto presetId = entry["id"].toString();
            SCOPED_TRACE (presetId);
            EXPECT_FALSE (entry["name"].toString().isEmpty());
            EXPECT_FALSE (entry["category"].toString().isEmpty());
            EXPECT_FALSE (entry["intent"].toString().isEmpty());
            const auto loaded = loadFactoryPreset (*processor, presetId);
            ASSERT_TRUE (loaded.wasOk()) << loaded.getErrorMessage();
            ++loads;
            EXPECT_TRUE (processor->isReady()) << processor->getStatusText();
            // The document written after the load has to name the preset it came from.
            EXPECT_EQ (readUiStateJson (*processor->writeDocument())["presetId"].toString(), presetId);
            EXPECT_EQ (processor->getMacroSkippedCount(), 0);
            EXPECT_EQ ((int) processor->getDocumentRack().getModules().size(), (int) entry["modules"]);

            // Only the shape of this signal is kept, as each sample is overwritten. Channel c gets
            // c + 1 times the base frequency, so the channels differ, and 2048 samples make 8
            // blocks of the prepared 256.
            auto signal = constantSignal (processor->getMainChannels(), 2048, 0.1f);
            for (std::size_t c = 0; c < signal.size(); ++c)
                for (std::size_t i = 0; i < signal[c].size(); ++i)
                    signal[c][i] = 0.25f * (float) std::sin (0.03 * (double) i * (double) (c + 1));
            renderBlocks (*processor, signal, 256);
            for (const auto& channel : signal)
                for (const float sample : channel)
                    ASSERT_TRUE (std::isfinite (sample));
        }
    }
    // Catches presets that no plug-in loaded, such as a single-module preset whose type matches no
    // row in deliverables.
    EXPECT_EQ (loads, expectedLoads);
}

} // namespace
} // namespace orvik::testing
