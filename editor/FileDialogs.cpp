// The editor's three file dialogs: preset export, preset import and the IR
// dialog (import or locate), each on the file chooser layer, one open at a
// time per kind, answering the page once per request.

#include "Core/CShadel/IrLibrary.h"
#include "editor/PluginEditor.h"
#include "engine/rack/Rack.h"
#include "host/HostReplies.h"
#include "host/PresetExport.h"
#include "host/PresetImport.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

// The export's replies carry "saved" beside "ok", equal to it.
juce::var dialogReply (bool ok, const juce::String& message, bool cancelled, bool withSaved = false)
{
    auto reply = newReplyObject();
    setReplyProperty (reply, "ok", ok);
    if (withSaved)
        setReplyProperty (reply, "saved", ok);
    setReplyProperty (reply, "message", message);
    setReplyProperty (reply, "cancelled", cancelled);
    return reply;
}

juce::var exportReply (bool ok, const juce::String& message, bool cancelled)
{
    return dialogReply (ok, message, cancelled, true);
}

bool wasCancelled (const juce::File& chosen)
{
    return chosen.getFullPathName().isEmpty();
}

juce::File documentsFolder()
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
}

juce::File homeFolder()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory);
}

} // namespace

void PluginEditor::setFileChooserLayer (std::unique_ptr<FileChooserLayer> layer)
{
    chooserLayer = std::move (layer);
}

void PluginEditor::openDialog (DialogSlot slot, const FileChooserLayer::Settings& settings, DialogWork work, Completion completion)
{
    jassert (this->*slot == nullptr); // each caller refuses a second dialog of its kind first
    if (chooserLayer == nullptr)
        chooserLayer = FileChooserLayer::createNative();
    this->*slot = chooserLayer->create (settings, *this);
    (this->*slot)->launch ([editor = SafePointer<PluginEditor> (this), slot, work = std::move (work),
                            completion = std::move (completion)] (const juce::File& chosen) {
        // An answer after the editor has gone is dropped: no file work and
        // no reply, since the page that asked has gone with it.
        auto* live = editor.getComponent();
        if (live == nullptr)
            return;
        // Held here, not in the closure: the completion may close the
        // editor, and with it the dialog that owns this closure.
        const auto keptEditor = editor;
        const auto keptWork = work;
        const auto keptCompletion = completion;
        keptCompletion (keptWork (*live, chosen));
        // The slot empties only once this answer is over: the framework is
        // still inside the dialog that runs it.
        juce::MessageManager::callAsync ([keptEditor, slot] {
            if (auto* still = keptEditor.getComponent())
                (still->*slot).reset();
        });
    });
}

void PluginEditor::exportPreset (const juce::var& reply, Completion completion)
{
    if (presetExportChooser != nullptr)
        return completion (exportReply (false, "A preset save dialog is already open.", false));
    const auto presetText = reply["xml"].toString();
    if (presetText.isEmpty())
        return completion (exportReply (false, "The native serializer returned no preset.", false));
    openDialog (&PluginEditor::presetExportChooser,
                { "Export Orvik native preset", documentsFolder().getChildFile ("Orvik.orvikpreset"), "*.orvikpreset", true },
                [presetText] (PluginEditor& editor, const juce::File& chosen) { return editor.finishExport (chosen, presetText); },
                std::move (completion));
}

juce::var PluginEditor::finishExport (const juce::File& chosen, const juce::String& presetText)
{
    if (wasCancelled (chosen))
        return exportReply (false, "Export cancelled.", true);

    const auto target = exportPresetTarget (chosen);
    const auto written = writeNewFile (target, presetText.toRawUTF8(), presetText.getNumBytesAsUTF8(), 0600);
    if (written == NewFileResult::exists)
        return exportReply (false, "Choose a new filename; this preset already exists.", false);

    const bool ok = written == NewFileResult::written;
    auto answer = exportReply (ok, ok ? "Native preset exported." : "Could not create a new preset file.", false);
    setReplyProperty (answer, "name", target.getFileName());
    if (ok)
    {
        // The preset is only whole with its user IRs beside it; the page
        // learns how many of them could not be put there.
        int referenced = 0, present = 0;
        juce::Result parsed = juce::Result::ok();
        if (const auto document = Rack::parsePresetText (presetText, parsed); document != nullptr && parsed.wasOk())
        {
            referenced = shadel::collectUserIrReferences (*document).size();
            present = exportPresetIrs (*document, target.getParentDirectory(), shadel::irLibraryFolder());
        }
        setReplyProperty (answer, "uncopiedIrs", referenced - present);
    }
    return answer;
}

void PluginEditor::importPreset (Completion completion)
{
    if (presetImportChooser != nullptr)
        return completion (dialogReply (false, "A preset dialog is already open.", false));
    openDialog (&PluginEditor::presetImportChooser,
                { "Import an Orvik native preset", documentsFolder(), "*.orvikpreset;*.qvxpreset;*.json", false },
                [] (PluginEditor& editor, const juce::File& chosen) { return editor.finishImport (chosen); }, std::move (completion));
}

juce::var PluginEditor::finishImport (const juce::File& chosen)
{
    if (wasCancelled (chosen))
        return dialogReply (false, "Cancelled.", true);
    if (const auto imported = importPresetFile (owner, chosen); imported.failed())
        return dialogReply (false, imported.getErrorMessage(), false);
    auto answer = dialogReply (true, "Preset imported.", false);
    setReplyProperty (answer, "activeRequest", owner.buildAuthoringRequest());
    setReplyProperty (answer, "presetChain", buildPresetChain (owner));
    setReplyProperty (answer, "name", chosen.getFileNameWithoutExtension());
    return answer;
}

void PluginEditor::chooseImpulse (Completion completion, const juce::String& digest)
{
    if (irChooser != nullptr)
        return completion (dialogReply (false, "An IR dialog is already open.", false));
    openDialog (&PluginEditor::irChooser,
                { digest.isEmpty() ? "Import an IR for C-Shadel" : "Locate the missing C-Shadel IR", homeFolder(), "*.wav", false },
                [digest] (PluginEditor& editor, const juce::File& chosen) { return editor.finishImpulse (chosen, digest); },
                std::move (completion));
}

juce::var PluginEditor::finishImpulse (const juce::File& chosen, const juce::String& digest)
{
    if (wasCancelled (chosen))
        return dialogReply (false, "Cancelled.", true);
    shadel::IrLibraryEntry entry;
    const auto imported = shadel::importIrIntoLibrary (chosen, entry, digest, shadel::irLibraryFolder());
    auto answer = dialogReply (imported.wasOk(), imported.wasOk() ? "IR imported into the library." : imported.getErrorMessage(), false);
    if (imported.wasOk())
        setReplyProperty (answer, "ir", shadel::irLibraryEntryToVar (entry));
    return answer;
}

} // namespace orvik
