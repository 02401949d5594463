// The dialogs on the framework's own Linux chooser, which runs "zenity" as
// a child process: a stand-in zenity first on PATH records its arguments
// and working folder and prints the file the test chose (or exits 1, as
// zenity does on cancel). No display is needed: the framework only starts
// the program and reads what it prints.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "tests/editor/DialogTestSupport.h"

namespace orvik::testing
{
namespace
{

const char* const stubScript = R"sh(#!/bin/sh
dir="$(dirname "$0")"
{
    echo "--call"
    pwd -P
    for argument in "$@"; do printf '%s\n' "$argument"; done
} >> "$dir/calls"
while [ -e "$dir/hold" ]; do sleep 0.02; done
answer="$(cat "$dir/answer" 2>/dev/null)"
[ -n "$answer" ] || exit 1
printf '%s\n' "$answer"
)sh";

class ZenityChooser : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bin.createDirectory();
        const auto stub = bin.getChildFile ("zenity");
        ASSERT_TRUE (stub.replaceWithText (stubScript, false, false, "\n"));
        ASSERT_EQ (::chmod (stub.getFullPathName().toRawUTF8(), 0755), 0);
        keep ("PATH", bin.getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin"));
        keep ("KDE_FULL_SESSION", {});

        previousWorkingDirectory = juce::File::getCurrentWorkingDirectory();
        hostWorkingDirectory.createDirectory();
        ASSERT_TRUE (hostWorkingDirectory.setAsCurrentWorkingDirectory());

        processor = preparedRequestRack (rackDocument ("<Module uuid='" + uuidFor (1) + "' typeId='c-air'/>"));
        editor = std::make_unique<PluginEditor> (*processor);
        ASSERT_TRUE (juce::FileChooser::isPlatformDialogAvailable()) << "the stand-in zenity is not found on PATH";
    }

    void TearDown() override
    {
        editor.reset();
        dispatchPendingMessages();
        previousWorkingDirectory.setAsCurrentWorkingDirectory();
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            if (it->second.has_value())
                setenv (it->first.toRawUTF8(), it->second->toRawUTF8(), 1);
            else
                unsetenv (it->first.toRawUTF8());
    }

    // Sets (or with an empty value, removes) a variable until the test ends.
    void keep (const juce::String& name, const juce::String& value)
    {
        const char* old = std::getenv (name.toRawUTF8());
        saved.emplace_back (name, old != nullptr ? std::optional<juce::String> (juce::String::fromUTF8 (old)) : std::nullopt);
        if (value.isEmpty())
            unsetenv (name.toRawUTF8());
        else
            setenv (name.toRawUTF8(), value.toRawUTF8(), 1);
    }

    PluginEditor::Completion collect()
    {
        return [this] (const juce::var& reply) { replies.push_back (reply); };
    }

    // The stand-in prints this path; none makes it cancel.
    void willChoose (const juce::File& file)
    {
        const auto answer = bin.getChildFile ("answer");
        if (file == juce::File())
            answer.deleteFile();
        else
            ASSERT_TRUE (answer.replaceWithText (file.getFullPathName(), false, false, "\n"));
    }

    // Runs the message loop until the count of replies reaches `count` (the
    // framework polls the child's end on a timer); gives up after a while
    // so that a broken chooser fails instead of hanging.
    void waitForReplies (std::size_t count)
    {
        const auto giveUp = juce::Time::getMillisecondCounter() + 30000;
        while (replies.size() < count && juce::Time::getMillisecondCounter() < giveUp)
            if (! juce::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::sleep (5);
        dispatchPendingMessages();
    }

    // Each call the stand-in has had: its working folder, then its
    // arguments.
    std::vector<juce::StringArray> calls() const
    {
        std::vector<juce::StringArray> result;
        juce::StringArray lines;
        lines.addLines (bin.getChildFile ("calls").loadFileAsString());
        for (const auto& line : lines)
            if (line == "--call")
                result.emplace_back();
            else if (! result.empty() && line.isNotEmpty())
                result.back().add (line);
        return result;
    }

    const juce::ScopedJuceInitialiser_GUI gui;
    ScopedDialogFolders folders;
    const juce::File bin = folders.root.getChildFile ("bin");
    const juce::File hostWorkingDirectory = folders.root.getChildFile ("host working folder");
    juce::File previousWorkingDirectory;
    std::vector<std::pair<juce::String, std::optional<juce::String>>> saved;
    std::unique_ptr<PluginProcessor> processor;
    std::unique_ptr<PluginEditor> editor;
    std::vector<juce::var> replies;
};

TEST_F (ZenityChooser, EachDialogReachesZenityAsSetAndTheHostsFolderStays)
{
    const auto exported = folders.documents.getChildFile ("Zen.txt");
    const auto preset = folders.documents.getChildFile ("Saved.orvikpreset");
    const auto presetText = processor->getDocumentRack().writeState()->toString();
    ASSERT_TRUE (preset.replaceWithText (presetText));

    struct Case
    {
        std::function<void()> open;
        juce::File chosen;
        juce::File workingFolder;
        juce::StringArray arguments;
        const char* message;
    };
    const Case cases[] = {
        { [&] {
             auto reply = newReplyObject();
             setReplyProperty (reply, "ok", true);
             setReplyProperty (reply, "xml", presetText);
             editor->exportPreset (reply, collect());
         },
          exported, folders.documents,
          { "--file-selection", "--title=Export Orvik native preset", "--save", "--file-filter=*.orvikpreset", "--filename=Orvik.orvikpreset" },
          "Native preset exported." },
        // A folder to start in is the working folder, and the framework
        // also names it as the file.
        { [&] { editor->importPreset (collect()); },
          preset, folders.documents,
          { "--file-selection", "--title=Import an Orvik native preset", "--file-filter=*.orvikpreset *.qvxpreset *.json", "--filename=Documents" },
          "Preset imported." },
        { [&] { editor->chooseImpulse (collect(), {}); },
          {}, folders.home,
          { "--file-selection", "--title=Import an IR for C-Shadel", "--file-filter=*.wav", "--filename=home" },
          "Cancelled." },
        { [&] { editor->chooseImpulse (collect(), juce::String::repeatedString ("0f", 32)); },
          {}, folders.home,
          { "--file-selection", "--title=Locate the missing C-Shadel IR", "--file-filter=*.wav", "--filename=home" },
          "Cancelled." },
    };
    for (std::size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        willChoose (c.chosen);
        c.open();
        // The child has started: the host's own folder is back.
        EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), hostWorkingDirectory) << i;
        waitForReplies (i + 1);
        ASSERT_EQ (replies.size(), i + 1) << "no answer from the chooser, case " << i;
        EXPECT_EQ (replies[i]["message"].toString(), c.message) << juce::JSON::toString (replies[i]);
        EXPECT_EQ ((bool) replies[i]["cancelled"], c.chosen == juce::File()) << i;

        const auto all = calls();
        ASSERT_EQ (all.size(), i + 1);
        const auto& call = all.back();
        ASSERT_FALSE (call.isEmpty());
        EXPECT_EQ (juce::File (call[0]), c.workingFolder) << i;
        juce::StringArray arguments (call);
        arguments.remove (0);
        EXPECT_EQ (arguments, c.arguments) << arguments.joinIntoString (" ");
        EXPECT_FALSE (arguments.contains ("--confirm-overwrite"));
        EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), hostWorkingDirectory) << i;
    }
    EXPECT_EQ (folders.documents.getChildFile ("Zen.orvikpreset").loadFileAsString(), presetText);
    EXPECT_FALSE (exported.exists());
}

TEST_F (ZenityChooser, ClosingTheEditorWhileZenityIsOpenAnswersNothing)
{
    const auto hold = bin.getChildFile ("hold");
    ASSERT_TRUE (hold.create().wasOk());
    willChoose (folders.documents.getChildFile ("Late"));
    auto reply = newReplyObject();
    setReplyProperty (reply, "ok", true);
    setReplyProperty (reply, "xml", processor->getDocumentRack().writeState()->toString());
    editor->exportPreset (reply, collect());

    // Once the stand-in is running, the editor closes; the stand-in is then
    // let go, as if the user had chosen.
    const auto giveUp = juce::Time::getMillisecondCounter() + 30000;
    while (calls().empty() && juce::Time::getMillisecondCounter() < giveUp)
        juce::Thread::sleep (5);
    ASSERT_EQ (calls().size(), 1u);
    editor.reset();
    hold.deleteFile();
    // Several of the framework's 100 ms polls of the child's end.
    const auto until = juce::Time::getMillisecondCounter() + 500;
    while (juce::Time::getMillisecondCounter() < until)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (5);

    EXPECT_TRUE (replies.empty());
    EXPECT_FALSE (folders.documents.getChildFile ("Late.orvikpreset").exists());
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), hostWorkingDirectory);
}

} // namespace
} // namespace orvik::testing
