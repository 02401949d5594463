/*
 * Finds, lists and loads the factory preset files. The listing and the load share the same path
 * rule, size bound and parser, and both compare the identifier inside the file with the one its
 * name stands for. The listing silently skips a file that fails, while the load turns a failure
 * into a message. The processor is reached only in the last step of a load, after the file has
 * passed these checks.
 */
#include "host/FactoryPresets.h"

#include <algorithm>
#include <memory>

#include <sys/stat.h>

#include "engine/rack/Rack.h"
#include "host/HostReplies.h"
#include "plugin/Macros.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

// The prefix decides the folder: an identifier that starts with it, in exactly this case, is
// looked up in the sub-folder and listed under its own folder id. Changing one of these strings
// means moving or renaming the files as well.
const juce::String cindrasPrefix = "CCINDRAS_";
const juce::String cindrasFolder = "C-Cindras";
const juce::String presetExtension = ".orvikpreset";
const juce::String unknownPreset = "Unknown factory preset.";
const juce::String damagedPreset = "The factory preset file is damaged; nothing was loaded.";

bool isCindrasId (const juce::String& presetId)
{
    return presetId.startsWith (cindrasPrefix);
}

// The framework's file order: character by character after upper-casing
// each one, a prefix first.
bool comesBefore (const juce::File& a, const juce::File& b)
{
    auto p = a.getFullPathName().getCharPointer();
    auto q = b.getFullPathName().getCharPointer();
    for (;;)
    {
        const auto c = juce::CharacterFunctions::toUpperCase (p.getAndAdvance());
        const auto d = juce::CharacterFunctions::toUpperCase (q.getAndAdvance());
        if (c != d)
            return c < d;
        // Both paths ended together. When just one ends, its terminating zero is the smaller
        // character, which puts the shorter path first.
        if (c == 0)
            return false;
    }
}

// Looks at the folder itself, not at folders inside it. The sort is needed because a directory
// search promises no order; a folder that does not exist gives an empty list.
juce::Array<juce::File> presetFilesIn (const juce::File& folder)
{
    auto files = folder.findChildFiles (juce::File::findFiles, false, "*" + presetExtension, juce::File::FollowSymlinks::yes);
    std::stable_sort (files.begin(), files.end(), comesBefore);
    return files;
}

// The text of a preset file as an element, the same checks as the rack's
// preset reader made before the parser sees it; null when it is too large,
// missing or does not parse.
std::unique_ptr<juce::XmlElement> readPresetFile (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (! readBoundedFile (file, (juce::int64) Rack::maxDocumentBytes, bytes))
        return nullptr;
    // The parser's message is dropped, since the listing only needs to know whether there is an
    // element.
    auto result = juce::Result::ok();
    return Rack::parsePresetText (juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize()), result);
}

// Limits text from the file by characters, not bytes. Shorter text stays whole and a missing value
// becomes empty text.
juce::String cut (const juce::var& value, int characters)
{
    return value.toString().substring (0, characters);
}

// Combines two sources: the modules come from the document's own "Modules" element, while name,
// category, intent and macros come from its UiState. Without that element the count is 0 and the
// list empty.
juce::var listingEntry (const juce::String& presetId, const juce::XmlElement& document, const juce::var& uiState)
{
    const auto factory = uiState.getProperty ("factory", {});
    juce::var entries = juce::Array<juce::var>();
    int modules = 0;
    if (const auto* list = document.getChildByName ("Modules"))
        for (const auto* module : list->getChildIterator())
        {
            // Text between the elements is a child too and must not be counted as a module.
            if (module->isTextElement())
                continue;
            ++modules;
            juce::var entry;
            newReplyObject (entry);
            setReplyProperty (entry, "type", module->getStringAttribute ("typeId"));
            setReplyProperty (entry, "uuid", module->getStringAttribute ("uuid"));
            entries.append (entry);
        }
    const auto macros = uiState.getProperty ("macros", {});

    juce::var entry;
    newReplyObject (entry);
    setReplyProperty (entry, "id", presetId);
    setReplyProperty (entry, "folderId", isCindrasId (presetId) ? "c-cindras" : "factory");
    setReplyProperty (entry, "name", cut (uiState.getProperty ("name", {}), 80));
    setReplyProperty (entry, "category", cut (factory.getProperty ("category", {}), 60));
    setReplyProperty (entry, "intent", cut (factory.getProperty ("intent", {}), 240));
    setReplyProperty (entry, "modules", modules);
    setReplyProperty (entry, "entries", entries);
    setReplyProperty (entry, "macros", macros.isArray() ? macros.size() : 0);
    return entry;
}

} // namespace

bool isFactoryPresetId (const juce::String& presetId)
{
    const int length = presetId.length();
    // The length is tested separately because containsOnly also accepts an empty string. Dots and
    // slashes are outside the set, so "../x" is refused.
    return length >= 1 && length <= 64
           && presetId.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-");
}

juce::File factoryPresetFolder()
{
    // A relative path is passed over, as juce::File expects absolute ones.
    const auto path = juce::SystemStats::getEnvironmentVariable ("ORVIK_FACTORY_PRESETS", {});
    if (path.isNotEmpty() && juce::File::isAbsolutePath (path))
        return juce::File (path);
    const auto application = juce::File::getSpecialLocation (juce::File::currentApplicationFile);
    if (application.isDirectory())
        return application.getChildFile ("Contents").getChildFile ("Resources").getChildFile ("factory-presets");
    return application.getSiblingFile ("factory-presets");
}

juce::File factoryPresetFile (const juce::File& folder, const juce::String& presetId)
{
    const auto name = presetId + presetExtension;
    return isCindrasId (presetId) ? folder.getChildFile (cindrasFolder).getChildFile (name) : folder.getChildFile (name);
}

bool readBoundedFile (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes)
{
    // Emptied first, so a refusal never leaves the caller with bytes of an earlier file.
    bytes.reset();
    // A regular file only: a pipe or a device would block the message
    // thread or never end.
    struct stat status {};
    // stat follows symbolic links, so a link to a regular file is accepted and the size is that of
    // its target.
    if (stat (file.getFullPathName().toRawUTF8(), &status) != 0 || ! S_ISREG (status.st_mode) || (juce::int64) status.st_size > maxBytes)
        return false;
    juce::FileInputStream in (file);
    if (! in.openedOk())
        return false;
    // One byte past the bound tells a file that grew from one that fits.
    const auto read = in.readIntoMemoryBlock (bytes, (::ssize_t) maxBytes + 1);
    if ((juce::int64) read > maxBytes)
    {
        bytes.reset();
        return false;
    }
    return true;
}

juce::var listFactoryPresets()
{
    const auto folder = factoryPresetFolder();
    auto files = presetFilesIn (folder);
    files.addArray (presetFilesIn (folder.getChildFile (cindrasFolder)));

    juce::var presets = juce::Array<juce::var>();
    for (const auto& file : files)
    {
        const auto document = readPresetFile (file);
        if (document == nullptr || ! document->hasTagName ("OrvikPreset"))
            continue;
        const auto uiState = readUiStateJson (*document);
        const auto presetId = uiState.getProperty ("presetId", {}).toString();
        // A preset the page lists must be one it can load: the identifier
        // is checked as the load checks it.
        if (presetId.isEmpty() || ! isFactoryPresetId (presetId) || presetId != file.getFileNameWithoutExtension()
            || ! factoryPresetFile (folder, presetId).getFullPathName().equalsIgnoreCase (file.getFullPathName()))
            continue;
        presets.append (listingEntry (presetId, *document, uiState));
    }

    juce::var reply;
    newReplyObject (reply);
    setReplyProperty (reply, "ok", true);
    setReplyProperty (reply, "presets", presets);
    return reply;
}

juce::Result loadFactoryPreset (PluginProcessor& processor, const juce::String& presetId)
{
    // This has to come before the path is built, since factoryPresetFile puts the identifier into
    // a path unchecked.
    if (! isFactoryPresetId (presetId))
        return juce::Result::fail (unknownPreset);
    const auto file = factoryPresetFile (factoryPresetFolder(), presetId);
    juce::MemoryBlock bytes;
    // A missing file, one that is too large and one that cannot be opened all give the same
    // message as an unknown identifier.
    if (! readBoundedFile (file, (juce::int64) Rack::maxDocumentBytes, bytes))
        return juce::Result::fail (unknownPreset);

    // Declarations and nesting the parser must not see count as damage,
    // like text that does not parse.
    auto parsed = juce::Result::ok();
    const auto document
        = Rack::parsePresetText (juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize()), parsed);
    if (document == nullptr)
        return juce::Result::fail (damagedPreset);
    // Guards against a file that was renamed or copied: its content must claim the identifier that
    // was asked for.
    if (readUiStateJson (*document).getProperty ("presetId", {}).toString() != presetId)
        return juce::Result::fail (damagedPreset);
    return processor.keepWetLockedMix (*document);
}

} // namespace orvik
