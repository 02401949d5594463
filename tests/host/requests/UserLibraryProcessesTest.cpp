// Saves of the user library from several processes at once, as plug-in
// instances in different hosts make them.

#include <sys/wait.h>
#include <unistd.h>

#include "host/UserLibrary.h"
#include "tests/host/requests/RequestTestSupport.h"

namespace orvik::testing
{
namespace
{

// A library large enough that writing it takes a while: about 2 MiB,
// marked with the writer's number throughout.
juce::var libraryOf (int writer)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("writer", writer);
    juce::Array<juce::var> presets;
    for (int i = 0; i < 2000; ++i)
        presets.add (juce::String (writer) + juce::String::repeatedString ("-", 1000));
    object->setProperty ("presets", presets);
    return juce::var (object);
}

// The writer a library text was written by, or -1 when it is not one of
// theirs whole.
int writerOf (const juce::String& text, const std::vector<juce::String>& expected)
{
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (text == expected[i])
            return (int) i;
    return -1;
}

TEST (UserLibraryProcesses, SavesFromSeveralProcessesAtOnceLeaveOneWholeLibrary)
{
    ScopedRequestFolders folders;
    const auto file = folders.userLibrary;
    constexpr int writers = 2, saves = 20;
    std::vector<juce::String> texts;
    for (int w = 0; w < writers; ++w)
        texts.push_back (juce::JSON::toString (libraryOf (w), true, 15));
    ASSERT_TRUE (writeUserLibrary (libraryOf (0), file).wasOk());

    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w)
    {
        const pid_t child = fork();
        ASSERT_GE (child, 0);
        if (child == 0)
        {
            // Only what a save needs runs here; the exit status says
            // whether every save succeeded.
            const auto library = libraryOf (w);
            int failed = 0;
            for (int s = 0; s < saves; ++s)
                failed += writeUserLibrary (library, file).failed() ? 1 : 0;
            _exit (failed == 0 ? 0 : 1);
        }
        children.push_back (child);
    }

    // Read meanwhile without the lock, as a process that crashed mid-save
    // would leave the file to the next reader: it is always one library,
    // whole.
    int reads = 0, broken = 0;
    bool running = true;
    while (running)
    {
        juce::MemoryBlock bytes;
        if (file.loadFileAsData (bytes))
        {
            ++reads;
            if (writerOf (bytes.toString(), texts) < 0)
                ++broken;
        }
        running = false;
        for (const auto child : children)
            running = running || waitpid (child, nullptr, WNOHANG) == 0;
    }
    for (const auto child : children)
    {
        int status = 0;
        if (waitpid (child, &status, 0) == child)
        {
            EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "writer " << child;
        }
    }
    EXPECT_GT (reads, 0);
    EXPECT_EQ (broken, 0) << reads << " reads";

    juce::var library;
    ASSERT_TRUE (readUserLibrary (library, file).wasOk());
    EXPECT_GE (writerOf (juce::JSON::toString (library, true, 15), texts), 0);
    const auto contents = file.getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false, "*");
    ASSERT_EQ (contents.size(), 1);
    EXPECT_EQ (contents[0], file);
}

} // namespace
} // namespace orvik::testing
