// The fixture installer the build assembles from its own plug-ins, run as a
// user runs it: the program in its application bundle, with HOME and
// XDG_DATA_HOME pointing at temporary folders.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "installer/Collection.h"
#include "tests/installer/support/InstallerFixture.h"

namespace orvik::installer::testing
{
namespace
{

// Runs the finished installer program as a child process and judges it from outside, by its exit
// code, its two output streams and the files it leaves behind. The tests pass their arguments
// through runProgram, then compare the trees under the temporary prefix with the payload inside
// the application bundle, and some of the binaries with the build's own plug-in output. The child
// inherits the environment of the test process, so whatever HOME and XDG_DATA_HOME hold there
// applies to the program too.
const fs::path fixtureApp = ORVIK_INSTALLER_FIXTURE_APP;
const fs::path fixturePayload = fixtureApp / "Contents/Resources/Payload";
const fs::path plugins = ORVIK_PLUGINS;

struct ProgramRun
{
    // Stays -1 when the child did not end by exiting, for instance when a signal killed it, so a
    // crash can't pass for a real exit code.
    int exitCode = -1;
    std::string out, err;
};

class FixtureInstallerTest : public InstallerTest
{
protected:
    // Blocks until the program has ended, then reads both streams back from files. Each call
    // truncates the same two files, but the result holds their text, so an earlier ProgramRun
    // stays valid.
    ProgramRun runProgram (const std::vector<std::string>& arguments)
    {
        const auto outFile = temporary.path() / "stdout";
        const auto errFile = temporary.path() / "stderr";
        const auto program = (fixtureApp / "Contents/MacOS/orvik-installer").string();
        // The array holds bare pointers into program and arguments, so both must outlive the execv
        // call. Everything that allocates is done before the fork, which leaves the child nothing
        // but system calls.
        std::vector<char*> argv { const_cast<char*> (program.c_str()) };
        for (const auto& argument : arguments)
            argv.push_back (const_cast<char*> (argument.c_str()));
        argv.push_back (nullptr);

        const auto child = ::fork();
        if (child == 0)
        {
            // Files take any amount of output, whereas a full pipe would block the child while the
            // parent sits in waitpid. If execv returns it has failed, and _exit then ends the
            // child with 127 without running the test process's exit handlers.
            const int out = ::open (outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open (errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2 (out, 1);
            ::dup2 (err, 2);
            ::execv (program.c_str(), argv.data());
            ::_exit (127);
        }
        int status = 0;
        ::waitpid (child, &status, 0);
        return { WIFEXITED (status) ? WEXITSTATUS (status) : -1, readFile (outFile), readFile (errFile) };
    }

    // Drops the newline that ends each line, so "a\nb\n" gives two elements and no empty third
    // one. A blank line in the middle is kept and makes a comparison fail.
    static std::vector<std::string> lines (const std::string& text)
    {
        std::vector<std::string> result;
        std::istringstream in (text);
        for (std::string line; std::getline (in, line);)
            result.push_back (line);
        return result;
    }

    // An earlier product's bundle, sealed like the build's.
    fs::path installEarlierProduct (const std::string& folder, const std::string& name)
    {
        const auto bundle = prefix() / folder / name;
        writeBundle (bundle, rackId, "0.9", { { "Contents/MacOS/Orvik", "the earlier rack" } });
        return bundle;
    }

    // Vectors compare in order, so this is also the order in which the program has to print the
    // names. Tests that expect the application append it at the end.
    const std::vector<std::string> pluginBundles { "C-Pellory.component", "C-Pellory.vst3", "C-Strake.component", "C-Strake.vst3" };
};

TEST_F (FixtureInstallerTest, TheBuildsPayloadVerifies)
{
    const auto run = runProgram ({ "--verify-payload" });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    auto expected = pluginBundles;
    expected.push_back ("C-Pellory.app");
    EXPECT_EQ (lines (run.out), expected);
    // Checking the payload must leave nothing behind in the home folder.
    EXPECT_TRUE (snapshot (home()).empty());
}

TEST_F (FixtureInstallerTest, InstallsTheBuildsPluginsIntoATemporaryPrefix)
{
    const auto run = runProgram ({ "--install", "--prefix", prefix().string() });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_EQ (lines (run.out), pluginBundles); // no application without --standalone
    EXPECT_EQ (run.err, "");

    // The first value is the payload's subfolder, the second the place under the prefix. "AU" with
    // the first path compares Payload/AU/C-Pellory.component with the bundle installed in
    // Components.
    const std::pair<const char*, const char*> placed[] {
        { "AU", "Library/Audio/Plug-Ins/Components/C-Pellory.component" },
        { "VST3", "Library/Audio/Plug-Ins/VST3/C-Pellory.vst3" },
        { "AU", "Library/Audio/Plug-Ins/Components/C-Strake.component" },
        { "VST3", "Library/Audio/Plug-Ins/VST3/C-Strake.vst3" },
    };
    for (const auto& [format, path] : placed)
    {
        const auto installed = prefix() / path;
        EXPECT_EQ (snapshot (installed), snapshot (fixturePayload / format / installed.filename())) << path;
        EXPECT_TRUE (isWholeBundle (installed)) << path;
        EXPECT_EQ (bundleVersion (installed), ORVIK_INSTALLER_FIXTURE_VERSION) << path;
    }
    EXPECT_FALSE (fs::exists (prefix() / "Applications/C-Pellory.app"));

    // the plug-in code is the build's own
    EXPECT_EQ (readFile (prefix() / "Library/Audio/Plug-Ins/VST3/C-Strake.vst3/Contents/x86_64-linux/C-Strake.so"),
               readFile (plugins / "VST3/C-Strake.vst3/Contents/x86_64-linux/C-Strake.so"));
    // The component carries a whole LV2 folder in its resources, so its library is compared with
    // the build's LV2 output.
    EXPECT_EQ (readFile (prefix() / "Library/Audio/Plug-Ins/Components/C-Strake.component/Contents/Resources/C-Strake.lv2/libC-Strake.so"),
               readFile (plugins / "LV2/C-Strake.lv2/libC-Strake.so"));
    // The new C-Pellory bundles carry the same identifier that installEarlierProduct gives to the
    // earlier product's bundles.
    EXPECT_EQ (bundleIdentifier (prefix() / "Library/Audio/Plug-Ins/VST3/C-Pellory.vst3"), rackId);
    EXPECT_EQ (bundleIdentifier (prefix() / "Library/Audio/Plug-Ins/VST3/C-Strake.vst3"), strakeId);
    EXPECT_TRUE (snapshot (home()).empty());
}

TEST_F (FixtureInstallerTest, TheEarlierProductsBundlesLandInTheTemporaryTrash)
{
    const auto au = installEarlierProduct ("Library/Audio/Plug-Ins/Components", "Orvik.component");
    const auto vst3 = installEarlierProduct ("Library/Audio/Plug-Ins/VST3", "Orvik.vst3");
    const auto app = installEarlierProduct ("Applications", "Orvik.app");
    // Taken before the run, because the bundle is no longer at this path afterwards.
    const auto earlier = snapshot (vst3);

    const auto run = runProgram ({ "--install", "--prefix", prefix().string() });
    ASSERT_EQ (run.exitCode, 0) << run.err;

    // the earlier product's application installed brings the new one in
    auto expected = pluginBundles;
    expected.push_back ("C-Pellory.app");
    EXPECT_EQ (lines (run.out), expected);
    EXPECT_EQ (snapshot (prefix() / "Applications/C-Pellory.app"), snapshot (fixturePayload / "Standalone/C-Pellory.app"));
    EXPECT_EQ (readFile (prefix() / "Applications/C-Pellory.app/Contents/MacOS/C-Pellory"), readFile (plugins / "Standalone/C-Pellory.standalone/C-Pellory"));

    for (const auto& bundle : { au, vst3, app })
        EXPECT_FALSE (fs::exists (bundle)) << bundle;
    const auto items = trashed (trash());
    ASSERT_EQ (items.size(), 3u);
    for (const auto& bundle : { au, vst3, app })
    {
        const auto name = bundle.filename().string();
        ASSERT_TRUE (items.contains (name)) << name;
        // The second line of the information text records where the bundle came from, as a full
        // path including the prefix.
        EXPECT_EQ (juce::StringArray::fromLines (items.at (name))[1].toStdString(), "Path=" + bundle.string());
    }
    EXPECT_EQ (snapshot (trash() / "files/Orvik.vst3"), earlier);
}

TEST_F (FixtureInstallerTest, ASecondInstallerOfTheSameRootIsTurnedAway)
{
    fs::create_directories (lockPath().parent_path());
    const int holder = ::open (lockPath().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE (holder, 0);
    // The lock belongs to this one opening of the file, so the program's own opening of it
    // conflicts. The descriptor has to stay open until runProgram returns, since closing it lets
    // the lock go.
    ASSERT_EQ (::flock (holder, LOCK_EX | LOCK_NB), 0);

    const auto run = runProgram ({ "--install", "--prefix", prefix().string() });
    ::close (holder);

    EXPECT_EQ (run.exitCode, 1);
    EXPECT_EQ (run.err, "Another C-Pellory update is in progress.\n");
    EXPECT_EQ (run.out, "");
    // The refusal has to come before any plug-in folder is made.
    EXPECT_FALSE (fs::exists (prefix() / "Library/Audio"));
}

} // namespace
} // namespace orvik::installer::testing
