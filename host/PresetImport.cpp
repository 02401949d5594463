#include "host/PresetImport.h"

#include "Core/CShadel/IrLibrary.h"
#include "Core/CShadel/ShadelResource.h"
#include "engine/rack/Rack.h"
#include "engine/util/JsonDepth.h"
#include "host/QvxPresetConversion.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

const char* const chooseFileMessage = "Choose an Orvik preset file of at most 4 MiB.";
const char* const notNativeMessage = "This file is not an Orvik native preset; nothing was loaded.";

// The file's bytes, read once and never more than the bound plus one, so a
// file that grows after its size was checked is still refused whole.
bool readBoundedFile (const juce::File& file, juce::MemoryBlock& bytes)
{
    if (! file.existsAsFile() || file.getSize() > maxPresetFileBytes)
        return false;
    juce::FileInputStream stream (file);
    if (! stream.openedOk())
        return false;
    bytes.reset();
    const auto read = stream.readIntoMemoryBlock (bytes, (ssize_t) maxPresetFileBytes + 1);
    return (juce::int64) read <= maxPresetFileBytes;
}

// The JSON value of a QVX state, or void for anything the parser must not
// see or does not accept (which the conversion then refuses).
juce::var parseQvxState (const juce::String& text)
{
    if (! jsonSafeToParse (text))
        return {};
    juce::var value;
    if (juce::JSON::parse (text, value).failed())
        return {};
    return value;
}

} // namespace

juce::StringArray importPresetIrs (const juce::XmlElement& document, const juce::File& presetFolder,
                                   const juce::File& libraryFolder)
{
    juce::StringArray missing;
    for (const auto& digest : shadel::collectUserIrReferences (document))
    {
        // The reference list holds digests only; checked again here because
        // the name becomes a path in two folders.
        if (! shadel::isSha256Hex (digest))
        {
            missing.add (digest);
            continue;
        }
        if (libraryFolder.getChildFile (digest.toLowerCase() + ".wav").existsAsFile())
            continue;
        const auto beside = presetFolder.getChildFile (digest + ".wav");
        shadel::IrLibraryEntry entry;
        if (beside.existsAsFile() && shadel::importIrIntoLibrary (beside, entry, digest, libraryFolder).wasOk())
            continue;
        missing.add (digest);
    }
    return missing;
}

juce::Result importPresetFile (PluginProcessor& processor, const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (! readBoundedFile (file, bytes))
        return juce::Result::fail (chooseFileMessage);
    const auto text = juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize());

    if (file.hasFileExtension ("json;qvxpreset"))
    {
        std::unique_ptr<juce::XmlElement> document;
        if (const auto converted = convertQvxPreset (parseQvxState (text), {}, {}, document); converted.failed())
            return converted;
        return processor.keepWetLockedMix (*document);
    }

    // Parsed from memory with declarations refused, so nothing in the file
    // can make the parser open another file.
    juce::Result parsed = juce::Result::ok();
    const auto document = Rack::parsePresetText (text, parsed);
    if (document == nullptr || parsed.failed() || ! document->getTagName().equalsIgnoreCase ("OrvikPreset"))
        return juce::Result::fail (notNativeMessage);
    importPresetIrs (*document, file.getParentDirectory(), shadel::irLibraryFolder());
    return processor.keepWetLockedMix (*document);
}

} // namespace orvik
