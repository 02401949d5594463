// The editor's file dialogs driven through a scripted chooser layer: what
// each dialog asks the chooser for, the file work after an answer, the
// replies, one open dialog per kind, cancelling, and answers that arrive
// after the editor has gone.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include "Core/CShadel/IrLibrary.h"
#include "host/PresetExport.h"
#include "host/PresetImport.h"
#include "tests/editor/DialogTestSupport.h"

namespace orvik::testing
{
namespace
{

// Records every dialog the editor creates and answers it only when the
// test says so. An answer may be given after the dialog (or the editor) has
// been destroyed, as a platform whose panel outlives its owner might.
class ScriptedChooser : public FileChooserLayer
{
public:
    // One entry per create call. It is not removed when its dialog goes, so a test can still read
    // the settings and call the stored answer afterwards.
    struct Opened
    {
        Settings settings;
        // Compared by address and not dereferenced, because the editor it points to may already be
        // gone.
        juce::Component* parent = nullptr;
        Answer answer;
        bool launched = false;
        // Set by the dialog's destructor, which lets a test tell a dialog still held open from one
        // the editor has released.
        bool destroyed = false;
    };

    // Owned jointly by the fixture, the chooser and each dialog. The chooser belongs to the
    // editor, so without the shared ownership the record would go when a test closes the editor.
    struct Log
    {
        // This vector only grows, so an index stays valid for the whole test. A reference to an
        // element does not: opening another dialog may reallocate the storage.
        std::vector<Opened> dialogs;
    };

    explicit ScriptedChooser (std::shared_ptr<Log> logToUse) : log (std::move (logToUse)) {}

    // Appends the entry before building the dialog, so the dialog's index is the new size less
    // one: the first dialog gets 0, the second 1. Tests number dialogs by this order of creation,
    // across all kinds.
    std::unique_ptr<Dialog> create (const Settings& settings, juce::Component& parent) override
    {
        log->dialogs.push_back ({ settings, &parent, {}, false, false });
        return std::make_unique<ScriptedDialog> (log, log->dialogs.size() - 1);
    }

private:
    // Holds an index into the log instead of a pointer to its entry, since a later create may move
    // the entries.
    class ScriptedDialog : public Dialog
    {
    public:
        ScriptedDialog (std::shared_ptr<Log> l, std::size_t i) : log (std::move (l)), index (i) {}
        // Marks the entry but leaves its answer in place, which is what makes an answer after
        // destruction possible.
        ~ScriptedDialog() override { log->dialogs[index].destroyed = true; }
        // Keeps the callback and returns at once without calling it. The dialog therefore stays
        // open until the test invokes the stored answer.
        void launch (Answer answer) override
        {
            log->dialogs[index].answer = std::move (answer);
            log->dialogs[index].launched = true;
        }

    private:
        std::shared_ptr<Log> log;
        std::size_t index;
    };

    std::shared_ptr<Log> log;
};

class FileDialogs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = preparedRequestRack (rackDocument ("<Module uuid='" + uuidFor (1) + "' typeId='c-1176'/>"));
        openEditor();
    }

    // Swaps in the scripted layer straight after construction, before a test can ask for a dialog,
    // so every dialog of this editor is recorded in the log.
    void openEditor()
    {
        editor = std::make_unique<PluginEditor> (*processor);
        editor->setFileChooserLayer (std::make_unique<ScriptedChooser> (log));
    }

    // Calls one dialog operation; the replies it gives land in `replies`.
    PluginEditor::Completion collect()
    {
        // The callback captures the fixture by pointer, so it must not run once the fixture is
        // gone. TearDown closes the editor and drains the message queue while the members still
        // exist.
        return [this] (const juce::var& reply) { replies.push_back (reply); };
    }

    // Builds the successful reply that an export request would produce and hands it directly to
    // the editor, so a test can choose the preset text without going through a request.
    void exportText (const juce::String& xml)
    {
        auto reply = newReplyObject();
        setReplyProperty (reply, "ok", true);
        setReplyProperty (reply, "xml", xml);
        editor->exportPreset (reply, collect());
    }

    // A bad index records a test failure and then throws from at(), so it can't read past the end.
    // Use the returned reference before another dialog opens, because that may move the entries.
    ScriptedChooser::Opened& dialog (std::size_t i)
    {
        EXPECT_LT (i, log->dialogs.size());
        return log->dialogs.at (i);
    }

    // Answers dialog i; the reply it gives, if any.
    void answer (std::size_t i, const juce::File& chosen)
    {
        // A fatal assertion in a helper leaves only the helper. If the dialog was not launched,
        // the test itself continues, but the unset answer is not called.
        ASSERT_TRUE (dialog (i).launched);
        dialog (i).answer (chosen);
    }

    // Returns a reference into the replies, valid until the next reply is added. With no replies
    // it records a failure and returns a static void value, so the caller's checks fail without
    // undefined behaviour.
    const juce::var& lastReply()
    {
        static const juce::var none;
        EXPECT_FALSE (replies.empty());
        return replies.empty() ? none : replies.back();
    }

    juce::String presetText() { return processor->getDocumentRack().writeState()->toString(); }

    void TearDown() override
    {
        // The editor goes first, then the messages already posted run while the processor, the log
        // and the replies are still alive. Left to member destruction, the replies would be
        // destroyed before the editor.
        editor.reset();
        dispatchPendingMessages();
    }

    // Declared first so that it is constructed before the processor and editor and destroyed after
    // them; both need JUCE's message system for their whole lives.
    const juce::ScopedJuceInitialiser_GUI gui;
    // Declared ahead of the processor and editor so the folders are set up before either is built
    // and outlast both.
    ScopedDialogFolders folders;
    std::shared_ptr<ScriptedChooser::Log> log = std::make_shared<ScriptedChooser::Log>();
    std::unique_ptr<PluginProcessor> processor;
    std::unique_ptr<PluginEditor> editor;
    std::vector<juce::var> replies;
};

// Every file in a folder tree, as relative paths, sorted.
juce::StringArray filesUnder (const juce::File& folder)
{
    juce::StringArray names;
    // Links to folders are not followed, so the listing stays inside the tree. The names are
    // sorted below because the file system gives no fixed order, and tests compare two listings
    // for equality.
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
        names.add (f.getRelativePathFrom (folder));
    names.sort (false);
    return names;
}

TEST_F (FileDialogs, EachDialogAsksTheChooserForItsTitleStartAndPatterns)
{
    // The three kinds can be open together, so their dialogs take indexes 0, 1 and 2 in the order
    // of these calls.
    exportText (presetText());
    editor->importPreset (collect());
    editor->chooseImpulse (collect(), {});
    ASSERT_EQ (log->dialogs.size(), 3u);
    // The IR dialog is one kind: the locate waits for the import to go.
    answer (2, {});
    dispatchPendingMessages();
    // Two characters repeated 32 times make 64, the length of a SHA-256 digest in hex. Passing a
    // digest selects the locate dialog instead of the import one.
    editor->chooseImpulse (collect(), juce::String::repeatedString ("ab", 32));
    ASSERT_EQ (log->dialogs.size(), 4u);

    struct Case
    {
        const char* title;
        juce::File start;
        const char* patterns;
        bool save;
    };
    // Listed in the order the dialogs were opened, because the loop matches case i with dialog i.
    const Case cases[] = {
        { "Export Orvik native preset", folders.documents.getChildFile ("Orvik.orvikpreset"), "*.orvikpreset", true },
        { "Import an Orvik native preset", folders.documents, "*.orvikpreset;*.qvxpreset;*.json", false },
        { "Import an IR for C-Shadel", folders.home, "*.wav", false },
        { "Locate the missing C-Shadel IR", folders.home, "*.wav", false },
    };
    for (std::size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& opened = dialog (i);
        EXPECT_EQ (opened.settings.title, cases[i].title);
        EXPECT_EQ (opened.settings.startAt, cases[i].start) << cases[i].title;
        EXPECT_EQ (opened.settings.patterns, cases[i].patterns) << cases[i].title;
        EXPECT_EQ (opened.settings.save, cases[i].save) << cases[i].title;
        EXPECT_EQ (opened.parent, editor.get()) << cases[i].title;
        EXPECT_TRUE (opened.launched) << cases[i].title;
    }
    // Only the cancelled IR import has answered.
    ASSERT_EQ (replies.size(), 1u);
}

TEST_F (FileDialogs, ExportWritesTheChosenNameWithItsExtensionReplaced)
{
    struct Case
    {
        const char* chosen;
        const char* written;
    };
    // Only what follows the last dot is replaced: "mix.v2.final" keeps "mix.v2". A name with no
    // dot gains the extension, a trailing dot does not become two, and a name that already has the
    // extension is unchanged.
    const Case cases[] = {
        { "Lead.txt", "Lead.orvikpreset" },
        { "Pad", "Pad.orvikpreset" },
        { "mix.v2.final", "mix.v2.orvikpreset" },
        { "Keys.orvikpreset", "Keys.orvikpreset" },
        { "Bass.", "Bass.orvikpreset" },
    };
    const auto text = presetText();
    const auto before = savedState (*processor);
    for (std::size_t i = 0; i < std::size (cases); ++i)
    {
        exportText (text);
        // Each round must open a fresh dialog, so round i answers dialog i. That depends on the
        // dispatch below, which frees the export slot; without it the next export would be
        // refused.
        ASSERT_EQ (log->dialogs.size(), i + 1);
        answer (i, folders.documents.getChildFile (cases[i].chosen));
        dispatchPendingMessages();

        const auto& reply = lastReply();
        // The keys are compared as an ordered list, so an added, missing or reordered key fails
        // the test.
        EXPECT_EQ (keysOf (reply), (std::vector<juce::String> { "ok", "saved", "message", "cancelled", "name", "uncopiedIrs" }))
            << jsonText (reply);
        EXPECT_TRUE ((bool) reply["ok"]) << jsonText (reply);
        EXPECT_TRUE ((bool) reply["saved"]);
        EXPECT_FALSE ((bool) reply["cancelled"]);
        EXPECT_EQ (reply["message"].toString(), "Native preset exported.");
        EXPECT_EQ (reply["name"].toString(), cases[i].written);
        EXPECT_EQ ((int) reply["uncopiedIrs"], 0);

        const auto written = folders.documents.getChildFile (cases[i].written);
        EXPECT_EQ (written.loadFileAsString(), text) << cases[i].chosen;
        struct stat info {};
        // lstat describes the entry itself and does not follow a link, so the mode checked next
        // belongs to what lies at that path.
        ASSERT_EQ (::lstat (written.getFullPathName().toRawUTF8(), &info), 0);
        // The mask drops the file type bits and keeps the permissions. 0600 lets the owner read
        // and write and gives group and others nothing.
        EXPECT_EQ (info.st_mode & 0777, 0600u) << cases[i].chosen;
        // The name as typed must not appear as a second file. "Keys.orvikpreset" is skipped
        // because there the typed and the written name are the same file.
        if (juce::String (cases[i].chosen) != cases[i].written)
        {
            EXPECT_FALSE (folders.documents.getChildFile (cases[i].chosen).exists()) << cases[i].chosen;
        }
    }
    EXPECT_EQ (replies.size(), std::size (cases));
    EXPECT_EQ (filesUnder (folders.documents).size(), (int) std::size (cases));
    EXPECT_TRUE (savedState (*processor) == before);
}

TEST_F (FileDialogs, ExportNeverReplacesWhatIsThere)
{
    const auto existing = writeBytes (folders.documents.getChildFile ("Taken.orvikpreset"), juce::MemoryBlock ("keep", 4));
    const auto elsewhere = writeBytes (folders.root.getChildFile ("elsewhere.txt"), juce::MemoryBlock ("mine", 4));
    const auto linked = folders.documents.getChildFile ("Linked.orvikpreset");
    // JUCE calls this on the target and passes the place for the link, so "Linked.orvikpreset"
    // points at elsewhere.txt. Writing through the link would overwrite that file.
    ASSERT_TRUE (elsewhere.createSymbolicLink (linked, false));
    const auto dangling = folders.documents.getChildFile ("Dangling.orvikpreset");
    // A check that follows links would find nothing here and take the name as free, and a write
    // through the link would then create "nothing-yet". The link itself has to count as something
    // already there.
    ASSERT_TRUE (folders.root.getChildFile ("nothing-yet").createSymbolicLink (dangling, false));
    const auto folder = folders.documents.getChildFile ("Folder.orvikpreset");
    ASSERT_TRUE (folder.createDirectory());

    // "Taken.txt" becomes the existing "Taken.orvikpreset".
    for (const char* chosen : { "Taken.txt", "Linked.orvikpreset", "Dangling", "Folder.x" })
    {
        // Emptied each round so that the size check below proves this export gave exactly one
        // reply.
        replies.clear();
        exportText (presetText());
        answer (log->dialogs.size() - 1, folders.documents.getChildFile (chosen));
        dispatchPendingMessages();
        ASSERT_EQ (replies.size(), 1u) << chosen;
        EXPECT_EQ (keysOf (lastReply()), (std::vector<juce::String> { "ok", "saved", "message", "cancelled" })) << jsonText (lastReply());
        EXPECT_FALSE ((bool) lastReply()["ok"]) << chosen;
        EXPECT_FALSE ((bool) lastReply()["saved"]) << chosen;
        EXPECT_FALSE ((bool) lastReply()["cancelled"]) << chosen;
        EXPECT_EQ (lastReply()["message"].toString(), "Choose a new filename; this preset already exists.") << chosen;
    }
    // The refusals alone don't prove that nothing was touched, so each obstacle is inspected: the
    // file, the target of the link, the missing target of the dangling link, and the folder.
    EXPECT_EQ (existing.loadFileAsString(), "keep");
    EXPECT_EQ (elsewhere.loadFileAsString(), "mine");
    EXPECT_FALSE (folders.root.getChildFile ("nothing-yet").exists());
    EXPECT_TRUE (folder.isDirectory());
    EXPECT_EQ (filesUnder (folder).size(), 0);
}

TEST_F (FileDialogs, AFailedExportLeavesNoFile)
{
    // A folder that is not there: nothing can be created.
    exportText (presetText());
    answer (0, folders.documents.getChildFile ("missing").getChildFile ("A.orvikpreset"));
    dispatchPendingMessages();
    // Unlike the refusal of a name already taken, this reply carries the name that was tried. It
    // has no "uncopiedIrs", which the successful export reports.
    EXPECT_EQ (keysOf (lastReply()), (std::vector<juce::String> { "ok", "saved", "message", "cancelled", "name" })) << jsonText (lastReply());
    EXPECT_FALSE ((bool) lastReply()["ok"]);
    EXPECT_FALSE ((bool) lastReply()["saved"]);
    EXPECT_EQ (lastReply()["message"].toString(), "Could not create a new preset file.");
    EXPECT_EQ (lastReply()["name"].toString(), "A.orvikpreset");

    // Created, then cut short: the process may write no more than a few
    // bytes to any file, so the write fails after the file exists.
    struct rlimit saved {};
    ASSERT_EQ (::getrlimit (RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the export can handle.
    const auto oldHandler = std::signal (SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // can raise the soft one again afterwards.
    small.rlim_cur = 16;
    ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &small), 0);
    exportText (presetText());
    // The export writes its file inside this call, so the limit needs to hold only until it
    // returns. It covers the whole process, test output files included, and is lifted before any
    // result is checked.
    answer (1, folders.documents.getChildFile ("B"));
    ::setrlimit (RLIMIT_FSIZE, &saved);
    std::signal (SIGXFSZ, oldHandler);
    dispatchPendingMessages();

    EXPECT_FALSE ((bool) lastReply()["ok"]) << jsonText (lastReply());
    EXPECT_EQ (lastReply()["message"].toString(), "Could not create a new preset file.");
    EXPECT_EQ (lastReply()["name"].toString(), "B.orvikpreset");
    // Covers both failures: the first created no file, and the one cut short at 16 bytes was
    // removed again.
    EXPECT_EQ (filesUnder (folders.documents).size(), 0) << filesUnder (folders.documents).joinIntoString (", ");
}

TEST_F (FileDialogs, AnEmptyPresetOpensNoDialog)
{
    // The reply is checked without dispatching messages, so the refusal has to come during the
    // call itself.
    exportText ({});
    EXPECT_TRUE (log->dialogs.empty());
    EXPECT_EQ (keysOf (lastReply()), (std::vector<juce::String> { "ok", "saved", "message", "cancelled" }));
    EXPECT_FALSE ((bool) lastReply()["ok"]);
    EXPECT_FALSE ((bool) lastReply()["cancelled"]);
    EXPECT_EQ (lastReply()["message"].toString(), "The native serializer returned no preset.");
}

TEST_F (FileDialogs, OneOpenDialogPerKind)
{
    exportText (presetText());
    // The second export is refused at once with its own reply, while the first dialog stays open
    // and unanswered.
    exportText (presetText());
    ASSERT_EQ (log->dialogs.size(), 1u);
    ASSERT_EQ (replies.size(), 1u);
    EXPECT_EQ (keysOf (lastReply()), (std::vector<juce::String> { "ok", "saved", "message", "cancelled" }));
    EXPECT_FALSE ((bool) lastReply()["ok"]);
    EXPECT_FALSE ((bool) lastReply()["cancelled"]);
    EXPECT_EQ (lastReply()["message"].toString(), "A preset save dialog is already open.");

    // The other kinds open their own dialogs meanwhile, and refuse a
    // second of their own kind.
    editor->importPreset (collect());
    editor->chooseImpulse (collect(), {});
    ASSERT_EQ (log->dialogs.size(), 3u);
    editor->importPreset (collect());
    // Asks to locate while the import dialog is open. Both are IR dialogs and share one slot, so
    // this is refused too.
    editor->chooseImpulse (collect(), juce::String::repeatedString ("ab", 32));
    ASSERT_EQ (log->dialogs.size(), 3u);
    ASSERT_EQ (replies.size(), 3u);
    EXPECT_EQ (replies[1]["message"].toString(), "A preset dialog is already open.");
    EXPECT_EQ (replies[2]["message"].toString(), "An IR dialog is already open.");
    // The braces copy the two values, so the loop does not depend on the vector keeping its
    // storage.
    for (const auto& r : { replies[1], replies[2] })
    {
        EXPECT_EQ (keysOf (r), (std::vector<juce::String> { "ok", "message", "cancelled" }));
        EXPECT_FALSE ((bool) r["ok"]);
        EXPECT_FALSE ((bool) r["cancelled"]);
    }

    // The first export completes normally; its slot stays taken until the
    // posted release has run.
    answer (0, folders.documents.getChildFile ("First"));
    // The reply arrives inside the answer, before any message is dispatched: three refusals came
    // earlier, so this is the fourth.
    ASSERT_EQ (replies.size(), 4u);
    EXPECT_TRUE ((bool) lastReply()["ok"]) << jsonText (lastReply());
    exportText (presetText());
    EXPECT_EQ (log->dialogs.size(), 3u);
    EXPECT_EQ (lastReply()["message"].toString(), "A preset save dialog is already open.");
    // The dialog must survive its own callback, which is still running when the export completes.
    // Its release is posted as a message and happens in the dispatch below.
    EXPECT_FALSE (dialog (0).destroyed);
    dispatchPendingMessages();
    EXPECT_TRUE (dialog (0).destroyed);
    exportText (presetText());
    EXPECT_EQ (log->dialogs.size(), 4u);
    // Freeing the export slot must leave the dialogs of the other two kinds open.
    EXPECT_FALSE (dialog (1).destroyed);
    EXPECT_FALSE (dialog (2).destroyed);
}

TEST_F (FileDialogs, CancellingChangesNothing)
{
    // This is the name the export dialog suggests, so an export that went ahead despite the cancel
    // would collide with it.
    writeBytes (folders.documents.getChildFile ("Orvik.orvikpreset"), juce::MemoryBlock ("old", 3));
    const auto stateBefore = savedState (*processor);
    const auto revisionBefore = processor->getStateRevision();
    const auto documentsBefore = filesUnder (folders.documents);

    exportText (presetText());
    editor->importPreset (collect());
    editor->chooseImpulse (collect(), {});
    // An empty juce::File is how the chooser layer reports a cancel.
    for (std::size_t i = 0; i < 3; ++i)
        answer (i, {});
    // Releases the IR slot, which the locate below needs; the dialog it opens becomes index 3.
    dispatchPendingMessages();
    editor->chooseImpulse (collect(), juce::String::repeatedString ("cd", 32));
    answer (3, {});
    dispatchPendingMessages();

    ASSERT_EQ (replies.size(), 4u);
    EXPECT_EQ (keysOf (replies[0]), (std::vector<juce::String> { "ok", "saved", "message", "cancelled" }));
    EXPECT_EQ (replies[0]["message"].toString(), "Export cancelled.");
    EXPECT_FALSE ((bool) replies[0]["saved"]);
    for (std::size_t i = 0; i < 4; ++i)
    {
        EXPECT_FALSE ((bool) replies[i]["ok"]) << i;
        EXPECT_TRUE ((bool) replies[i]["cancelled"]) << i;
        if (i > 0)
        {
            EXPECT_EQ (keysOf (replies[i]), (std::vector<juce::String> { "ok", "message", "cancelled" })) << i;
            EXPECT_EQ (replies[i]["message"].toString(), "Cancelled.") << i;
        }
    }
    EXPECT_TRUE (savedState (*processor) == stateBefore);
    EXPECT_EQ (processor->getStateRevision(), revisionBefore);
    EXPECT_EQ (filesUnder (folders.documents), documentsBefore);
    EXPECT_EQ (folders.documents.getChildFile ("Orvik.orvikpreset").loadFileAsString(), "old");
    EXPECT_EQ (filesUnder (folders.irLibrary).size(), 0);
    // Every slot is free again.
    exportText (presetText());
    editor->importPreset (collect());
    editor->chooseImpulse (collect(), {});
    // Three dialogs, then the locate, then three more make seven. A slot still taken would have
    // left the count lower.
    EXPECT_EQ (log->dialogs.size(), 7u);
}

TEST_F (FileDialogs, AnAnswerAfterTheEditorClosedIsDropped)
{
    const auto preset = writeBytes (folders.documents.getChildFile ("Other.orvikpreset"),
                                    juce::MemoryBlock (presetText().toRawUTF8(), presetText().getNumBytesAsUTF8()));
    // A real impulse file, so a late answer that was acted on could put a file into the library
    // and be noticed.
    const auto ir = writeBytes (folders.home.getChildFile ("room.wav"), impulseWav());
    exportText (presetText());
    editor->importPreset (collect());
    editor->chooseImpulse (collect(), {});
    const auto stateBefore = savedState (*processor);
    const auto documentsBefore = filesUnder (folders.documents);

    // Destroys the editor and its open dialogs, but not the processor or the log. The stored
    // answers can still be called, and must do nothing without their editor.
    editor.reset();
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE (dialog (i).destroyed) << i;
    answer (0, folders.documents.getChildFile ("Late"));
    answer (1, preset);
    answer (2, ir);
    dispatchPendingMessages();

    EXPECT_TRUE (replies.empty());
    EXPECT_EQ (filesUnder (folders.documents), documentsBefore);
    EXPECT_EQ (filesUnder (folders.irLibrary).size(), 0);
    EXPECT_TRUE (savedState (*processor) == stateBefore);
}

TEST_F (FileDialogs, ImportInstallsThePresetAndAnswersWithTheRack)
{
    // Two modules of types the fixture's own rack lacks, so a successful import shows clearly in
    // the rack.
    const auto other = preparedRequestRack (rackDocument ("<Module uuid='" + uuidFor (5) + "' typeId='c-air'/><Module uuid='"
                                                          + uuidFor (6) + "' typeId='c-clip'/>"));
    const auto text = other->getDocumentRack().writeState()->toString();
    const auto file = writeBytes (folders.documents.getChildFile ("Air and clip.orvikpreset"),
                                  juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    const auto notAPreset = writeBytes (folders.documents.getChildFile ("notes.json"), juce::MemoryBlock ("{}", 2));

    // A refused file changes nothing and says why.
    const auto before = savedState (*processor);
    editor->importPreset (collect());
    answer (0, notAPreset);
    dispatchPendingMessages();
    EXPECT_EQ (keysOf (lastReply()), (std::vector<juce::String> { "ok", "message", "cancelled" }));
    EXPECT_FALSE ((bool) lastReply()["ok"]);
    EXPECT_FALSE ((bool) lastReply()["cancelled"]);
    EXPECT_TRUE (lastReply()["message"].toString().isNotEmpty());
    // The expected text comes from running the same import directly, not from a copy of the
    // wording. It runs on the other processor so the one under test stays untouched.
    EXPECT_EQ (lastReply()["message"].toString(), importPresetFile (*other, notAPreset).getErrorMessage());
    EXPECT_TRUE (savedState (*processor) == before);

    editor->importPreset (collect());
    answer (1, file);
    const auto& reply = lastReply();
    EXPECT_EQ (keysOf (reply), (std::vector<juce::String> { "ok", "message", "cancelled", "activeRequest", "presetChain", "name" }))
        << jsonText (reply);
    EXPECT_TRUE ((bool) reply["ok"]) << jsonText (reply);
    EXPECT_EQ (reply["message"].toString(), "Preset imported.");
    EXPECT_FALSE ((bool) reply["cancelled"]);
    EXPECT_EQ (reply["name"].toString(), "Air and clip");
    // The reply is compared with what the processor builds now, so it has to describe the rack
    // after the import and not before it.
    EXPECT_EQ (jsonText (reply["activeRequest"]), jsonText (processor->buildAuthoringRequest()));
    EXPECT_EQ (jsonText (reply["presetChain"]), jsonText (buildPresetChain (*processor)));
    juce::StringArray types;
    for (const auto& module : *reply["activeRequest"]["modules"].getArray())
        types.add (module["typeId"].toString());
    EXPECT_EQ (types, juce::StringArray ({ "c-air", "c-clip" }));
    // Writing the imported rack out again must give the file's text character for character.
    EXPECT_EQ (processor->getDocumentRack().writeState()->toString(), text);
}

TEST_F (FileDialogs, TheIrDialogImportsAndLocatesThroughTheLibrary)
{
    const auto wav = impulseWav();
    const auto ir = writeBytes (folders.home.getChildFile ("Small room.wav"), wav);
    const auto other = writeBytes (folders.home.getChildFile ("other.wav"), impulseWav (0.5f));

    // Locating with a file of other contents is the library's refusal.
    editor->chooseImpulse (collect(), digestOf (wav));
    answer (0, other);
    dispatchPendingMessages();
    EXPECT_EQ (keysOf (lastReply()), (std::vector<juce::String> { "ok", "message", "cancelled" }));
    EXPECT_FALSE ((bool) lastReply()["ok"]);
    EXPECT_EQ (lastReply()["message"].toString(), "This file is not the missing IR: its content (SHA-256) is different.");
    EXPECT_EQ (filesUnder (folders.irLibrary).size(), 0);

    // Runs twice with the same file: first a locate with the right digest, then a plain import
    // when the library already holds it. Both must give the same successful reply.
    for (const auto& digest : { digestOf (wav), juce::String() })
    {
        editor->chooseImpulse (collect(), digest);
        answer (log->dialogs.size() - 1, ir);
        dispatchPendingMessages();
        const auto& reply = lastReply();
        EXPECT_EQ (keysOf (reply), (std::vector<juce::String> { "ok", "message", "cancelled", "ir" })) << jsonText (reply);
        EXPECT_TRUE ((bool) reply["ok"]) << jsonText (reply);
        EXPECT_EQ (reply["message"].toString(), "IR imported into the library.");
        EXPECT_FALSE ((bool) reply["cancelled"]);
        EXPECT_EQ (keysOf (reply["ir"]), (std::vector<juce::String> { "sha256", "name", "channels", "seconds", "sampleRate" }));
        EXPECT_EQ (reply["ir"]["sha256"].toString(), digestOf (wav));
        EXPECT_EQ (reply["ir"]["name"].toString(), "Small room");
        EXPECT_EQ ((int) reply["ir"]["channels"], 1);
        EXPECT_EQ ((double) reply["ir"]["sampleRate"], 48000.0);
        // 480 frames at 48000 Hz last 0.01 seconds, and the comparison is exact.
        EXPECT_EQ ((double) reply["ir"]["seconds"], 0.01);
    }
    EXPECT_TRUE (folders.irLibrary.getChildFile (digestOf (wav) + ".wav").existsAsFile());
}

// A document naming user IRs through convolution modules' elements, which
// is all the export looks at.
juce::String presetNaming (const juce::StringArray& digests)
{
    juce::String modules;
    // Each digest gets its own module with its own uuid, counted from 20, so six digests use 20 to
    // 25.
    for (int i = 0; i < digests.size(); ++i)
        modules << "<Module uuid='" << uuidFor (20 + i) << "' typeId='c-shadel'><ShadelIR assetId='CVL_IR_USER' sha256='" << digests[i]
                << "'/></Module>";
    return rackDocument (modules);
}

TEST_F (FileDialogs, ExportPutsTheUserIrsBesideThePresetWithoutReplacingAny)
{
    // Library bytes need only hash to their names here: the export copies,
    // it does not read the sound.
    const juce::MemoryBlock copied ("copied", 6), already ("already", 7), mismatched ("mismatched", 10), notInLibrary ("absent", 6),
        damaged ("damaged", 7), linked ("linked", 6);
    writeBytes (folders.irLibrary.getChildFile (digestOf (copied) + ".wav"), copied);
    writeBytes (folders.irLibrary.getChildFile (digestOf (already) + ".wav"), already);
    writeBytes (folders.irLibrary.getChildFile (digestOf (mismatched) + ".wav"), mismatched);
    // Stored under the digest of "damaged" but holding other bytes, so the library file no longer
    // matches its name and must not be copied.
    writeBytes (folders.irLibrary.getChildFile (digestOf (damaged) + ".wav"), juce::MemoryBlock ("other bytes", 11));
    writeBytes (folders.irLibrary.getChildFile (digestOf (linked) + ".wav"), linked);

    // Gives the path where the export would put an IR. It is named after the digest of the block
    // passed in, whatever bytes the file there really holds.
    const auto beside = [&] (const juce::MemoryBlock& ir) { return folders.documents.getChildFile (digestOf (ir) + ".wav"); };
    writeBytes (beside (already), already);
    writeBytes (beside (mismatched), juce::MemoryBlock ("someone else's", 14));
    const auto linkTarget = writeBytes (folders.root.getChildFile ("link-target"), juce::MemoryBlock ("target", 6));
    ASSERT_TRUE (linkTarget.createSymbolicLink (beside (linked), false));
    struct stat alreadyBefore {};
    ASSERT_EQ (::stat (beside (already).getFullPathName().toRawUTF8(), &alreadyBefore), 0);

    // Six IRs, of which two end up beside the preset. The other four are blocked by a file with
    // other contents, absence from the library, damaged library bytes, and a link in the way.
    const juce::StringArray digests { digestOf (copied), digestOf (already), digestOf (mismatched), digestOf (notInLibrary),
                                      digestOf (damaged), digestOf (linked) };
    exportText (presetNaming (digests));
    answer (0, folders.documents.getChildFile ("With IRs"));
    dispatchPendingMessages();
    EXPECT_TRUE ((bool) lastReply()["ok"]) << jsonText (lastReply());
    EXPECT_EQ (lastReply()["message"].toString(), "Native preset exported.");
    // Present afterwards: the copied one and the one already there.
    EXPECT_EQ ((int) lastReply()["uncopiedIrs"], 4);

    const auto contents = [] (const juce::File& file) {
        juce::MemoryBlock bytes;
        EXPECT_TRUE (file.loadFileAsData (bytes)) << file.getFullPathName();
        return bytes;
    };
    EXPECT_TRUE (contents (beside (copied)) == copied);
    EXPECT_TRUE (contents (beside (already)) == already);
    struct stat alreadyAfter {};
    ASSERT_EQ (::stat (beside (already).getFullPathName().toRawUTF8(), &alreadyAfter), 0);
    // The contents alone would not reveal a file deleted and written again with the same bytes. An
    // unchanged inode number shows it is still the same file.
    EXPECT_EQ (alreadyAfter.st_ino, alreadyBefore.st_ino);
    EXPECT_EQ (beside (mismatched).loadFileAsString(), "someone else's");
    EXPECT_FALSE (beside (notInLibrary).exists());
    EXPECT_FALSE (beside (damaged).exists());
    EXPECT_TRUE (beside (linked).isSymbolicLink());
    EXPECT_EQ (linkTarget.loadFileAsString(), "target");

    // The same call as the export made: the count of what lies there.
    juce::Result parsed = juce::Result::ok();
    const auto document = Rack::parsePresetText (presetNaming (digests), parsed);
    ASSERT_NE (document, nullptr);
    // Run again, the export finds the earlier copy in place and counts it with the one that was
    // there from the start, giving 2. That agrees with the reply: six named less two present is
    // four.
    EXPECT_EQ (exportPresetIrs (*document, folders.documents, folders.irLibrary), 2);
}

TEST_F (FileDialogs, ThePagesRequestsReachTheDialogs)
{
    const auto call = [&] (const juce::String& request) { editor->orvikHost ({ json (request) }, collect()); };

    // A refused export opens nothing and answers with the refusal.
    call (R"({"op": "export", "request": {"schema": "nothing"}})");
    EXPECT_TRUE (log->dialogs.empty());
    ASSERT_EQ (replies.size(), 1u);
    // The replies the dialogs give have no such key, so its presence shows that this refusal came
    // from the request handling before a dialog was considered.
    EXPECT_TRUE (hasKey (lastReply(), "stateRevision")) << jsonText (lastReply());

    const juce::String exportRequest = R"({"op": "export", "request": )" + jsonText (processor->buildAuthoringRequest()) + "}";
    call (exportRequest);
    call (R"({"op": "import-preset"})");
    call (R"({"op": "shadel-ir-import"})");
    ASSERT_EQ (log->dialogs.size(), 3u);
    // Still just the earlier refusal: a request that opens a dialog gets no reply until the dialog
    // is answered.
    EXPECT_EQ (replies.size(), 1u);
    EXPECT_EQ (dialog (0).settings.title, "Export Orvik native preset");
    EXPECT_EQ (dialog (1).settings.title, "Import an Orvik native preset");
    EXPECT_EQ (dialog (2).settings.title, "Import an IR for C-Shadel");

    // The export writes the dispatcher's preset text.
    answer (0, folders.documents.getChildFile ("Page"));
    EXPECT_TRUE ((bool) lastReply()["ok"]) << jsonText (lastReply());
    // Sends the same request again to get the text to compare with. This works because exporting
    // leaves the rack as it was.
    const auto dispatched = send (*processor, exportRequest);
    ASSERT_TRUE (dispatched["xml"].toString().isNotEmpty());
    EXPECT_EQ (folders.documents.getChildFile ("Page.orvikpreset").loadFileAsString(), dispatched["xml"].toString());

    // A locate carries the request's digest into the library's check.
    answer (2, {});
    dispatchPendingMessages();
    // A malformed digest is turned down before any dialog opens, so the count stays at three.
    call (R"({"op": "shadel-ir-locate", "sha256": "not a digest"})");
    EXPECT_EQ (log->dialogs.size(), 3u);
    const auto wav = impulseWav();
    // The digest belongs to a different impulse from the file chosen below. Were it lost on the
    // way, the file would be imported as a new IR and the refusal checked at the end would not
    // appear.
    call (R"({"op": "shadel-ir-locate", "sha256": ")" + digestOf (impulseWav (0.25f)) + "\"}");
    ASSERT_EQ (log->dialogs.size(), 4u);
    EXPECT_EQ (dialog (3).settings.title, "Locate the missing C-Shadel IR");
    answer (3, writeBytes (folders.home.getChildFile ("x.wav"), wav));
    EXPECT_EQ (lastReply()["message"].toString(), "This file is not the missing IR: its content (SHA-256) is different.");
}

} // namespace
} // namespace orvik::testing
