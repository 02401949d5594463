#include "host/HostRequest.h"

#include "engine/rack/Rack.h"
#include "host/FactoryPresets.h"
#include "host/HostReplies.h"
#include "host/PresetExport.h"
#include "host/UserLibrary.h"
#include "plugin/AuthoringRequest.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

juce::var okReply()
{
    juce::var reply;
    newReplyObject (reply);
    setReplyProperty (reply, "ok", true);
    return reply;
}

juce::var factoryPresets (PluginProcessor&, const juce::var&)
{
    return listFactoryPresets();
}

juce::var loadFactoryPresetRequest (PluginProcessor& processor, const juce::var& request)
{
    if (const auto loaded = loadFactoryPreset (processor, request["id"].toString()); loaded.failed())
        return buildErrorReply (processor, loaded.getErrorMessage());
    // Unlike "state", the page always gets the chain of the preset it
    // asked for, whether or not it has stored a document of its own.
    auto reply = buildStateReply (processor, true);
    setReplyProperty (reply, "activeRequest", processor.buildAuthoringRequest());
    setReplyProperty (reply, "presetChain", buildPresetChain (processor));
    return reply;
}

juce::var userLibrary (PluginProcessor& processor, const juce::var&)
{
    juce::var library;
    if (const auto read = readUserLibrary (library, PluginProcessor::userLibraryFile()); read.failed())
        return buildErrorReply (processor, read.getErrorMessage());
    auto reply = okReply();
    setReplyProperty (reply, "library", library);
    return reply;
}

juce::var userLibrarySave (PluginProcessor& processor, const juce::var& request)
{
    if (const auto written = writeUserLibrary (request["library"], PluginProcessor::userLibraryFile()); written.failed())
        return buildErrorReply (processor, written.getErrorMessage());
    return okReply();
}

// The dialog opens after the reply, in the editor.
juce::var importPreset (PluginProcessor&, const juce::var&)
{
    auto reply = okReply();
    setReplyProperty (reply, "chooser", true);
    return reply;
}

// The request as preset file text, checked by a rack of its own: the
// processor's racks never change.
juce::var exportPreset (PluginProcessor& processor, const juce::var& request)
{
    const auto& authoring = request["request"];
    std::unique_ptr<juce::XmlElement> document;
    if (const auto parsed = parseAuthoringRequest (authoring, document); parsed.failed())
        return buildErrorReply (processor, parsed.getErrorMessage());
    Rack rack;
    if (const auto read = rack.readState (*document); read.failed())
        return buildErrorReply (processor, read.getErrorMessage());

    auto reply = okReply();
    setReplyProperty (reply, "xml", rack.writeState()->toString());
    setReplyProperty (reply, "name", exportPresetFileName (authoring["uiState"]["name"]));
    return reply;
}

const HostOperationEntry entries[] {
    { "factory-presets", &factoryPresets },
    { "user-library", &userLibrary },
    { "user-library-save", &userLibrarySave },
    { "import-preset", &importPreset },
    { "load-factory-preset", &loadFactoryPresetRequest },
    { "export", &exportPreset },
};

} // namespace

// The preset, library and export requests: "factory-presets", "load-factory-
// preset", "user-library", "user-library-save", "import-preset" and
// "export".
std::span<const HostOperationEntry> presetOperations()
{
    return entries;
}

} // namespace orvik
