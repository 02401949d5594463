#pragma once

#include "host/FactoryPresets.h"
#include "tests/engine/rack/RackTestSupport.h"
#include "tests/host/requests/RequestTestSupport.h"

namespace orvik::testing
{

// A preset document of test-gain modules at these gains, with this UiState
// text ("" for none), as the rack writes it.
inline juce::String presetText (const juce::String& uiStateJson, const std::vector<float>& gainsDb = { -3.0f })
{
    juce::String modules;
    for (std::size_t i = 0; i < gainsDb.size(); ++i)
        modules << gainModule (uuidFor ((int) i), gainsDb[i], 0);
    auto document = juce::parseXML (rackDocument (modules, {}, "quality='1x'"));
    if (uiStateJson.isNotEmpty())
    {
        auto* uiState = document->createNewChildElement ("UiState");
        uiState->setAttribute ("encoding", "json");
        uiState->addTextElement (uiStateJson);
    }
    return document->toString();
}

// The UiState of a factory preset with this identifier (and name).
inline juce::String presetUiState (const juce::String& presetId, const juce::String& name = "Preset")
{
    return "{\"presetId\": \"" + presetId + "\", \"name\": \"" + name + "\", \"modules\": [{\"uuid\": \"" + uuidFor (0) + "\"}]}";
}

// Writes text as a file inside folder (sub-folders made), byte for byte.
inline juce::File writeFile (const juce::File& folder, const juce::String& relativePath, const juce::String& text)
{
    const auto file = folder.getChildFile (relativePath);
    EXPECT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    EXPECT_TRUE (file.replaceWithData (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    return file;
}

// A preset text cut inside a tag's attribute, which the parser refuses.
inline juce::String brokenPresetText (const juce::String& presetId)
{
    const auto text = presetText (presetUiState (presetId));
    return text.substring (0, text.indexOf ("<Module ") + 14);
}

// The valid preset of this identifier, where factoryPresetFile puts it.
inline juce::File writePreset (const juce::File& folder, const juce::String& presetId, const std::vector<float>& gainsDb = { -3.0f })
{
    const auto file = factoryPresetFile (folder, presetId);
    writeFile (file.getParentDirectory(), file.getFileName(), presetText (presetUiState (presetId), gainsDb));
    return file;
}

// The identifiers of a listing, in order.
inline std::vector<juce::String> listedIds (const juce::var& listing)
{
    std::vector<juce::String> ids;
    if (const auto* presets = listing["presets"].getArray())
        for (const auto& entry : *presets)
            ids.push_back (entry["id"].toString());
    return ids;
}

// Text padded with white space inside the document to exactly `bytes`
// bytes: the parser reads the padding as nothing.
inline juce::String paddedTo (const juce::String& text, std::size_t bytes)
{
    const auto size = text.getNumBytesAsUTF8();
    EXPECT_LE (size, bytes);
    const auto end = text.lastIndexOf ("</OrvikPreset>");
    return text.substring (0, end) + juce::String::repeatedString (" ", (int) (bytes - size)) + text.substring (end);
}

} // namespace orvik::testing
