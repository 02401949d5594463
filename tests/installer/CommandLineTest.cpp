// The program's command line: its options, the install root, the
// verify-only mode that writes nothing and takes no lock, the usage a start
// without options prints, and where the program finds its resources.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sstream>

#include "installer/CommandLine.h"
#include "installer/Collection.h"
#include "tests/installer/support/InstallerFixture.h"

namespace orvik::installer::testing
{
namespace
{

TEST (ArgumentTest, TheArgumentAfterTheFirstOccurrenceWhateverItIs)
{
    struct Case
    {
        std::vector<std::string> arguments;
        std::optional<std::string> expected;
    };
    // Arguments are compared whole, so --prefix=a is no match, and only the first match counts. An
    // empty text that follows is a value, unlike nothing following, which gives nullopt.
    const Case cases[] {
        { { "--install", "--prefix", "/tmp/root" }, "/tmp/root" },
        { { "--install", "--prefix" }, std::nullopt }, // last: nothing follows
        { { "--prefix" }, std::nullopt },
        { { "--install" }, std::nullopt },
        { {}, std::nullopt },
        { { "--prefix", "--install" }, "--install" }, // an option is taken too
        { { "--prefix", "a", "--prefix", "b" }, "a" },
        { { "--prefix", "" }, "" },
        { { "--Prefix", "a" }, std::nullopt }, // options are case-sensitive
        { { "--prefix=a" }, std::nullopt },
    };
    for (const auto& test : cases)
        EXPECT_EQ (argument (test.arguments, "--prefix"), test.expected) << ::testing::PrintToString (test.arguments);
}

class CommandLineTest : public InstallerTest
{
protected:
    // The base comes first, since writeManifestFile uses the manifest and the resources folder of
    // the base fixture.
    void SetUp() override
    {
        InstallerTest::SetUp();
        writeManifestFile();
    }

    // Saves the fixture's manifest under the name the installer looks for in its resources folder.
    // A test that changes the manifest must call this again before run.
    void writeManifestFile() { writeFile (resources() / "collection.json", juce::JSON::toString (manifest).toStdString()); }

    // Runs the installer within the test process, with string streams for its output and the
    // fixture's home folder in place of the user's. Both streams are emptied first, so after
    // several runs they hold the last one only.
    int run (const std::vector<std::string>& arguments)
    {
        out.str ({});
        err.str ({});
        return runInstaller (arguments, resources(), home(), platform, out, err);
    }

    std::vector<std::string> printedNames() const
    {
        std::vector<std::string> lines;
        std::istringstream in (out.str());
        for (std::string line; std::getline (in, line);)
            lines.push_back (line);
        return lines;
    }

    std::ostringstream out, err;
};

TEST_F (CommandLineTest, InstallsBelowThePrefixPrintingEachBundle)
{
    EXPECT_EQ (run ({ "--install", "--prefix", prefix().string() }), 0) << err.str();
    // Four of the five bundles: without --standalone the application is left out.
    EXPECT_EQ (printedNames(), (std::vector<std::string> { "C-Pellory.component", "C-Strake.component", "C-Pellory.vst3", "C-Strake.vst3" }));
    EXPECT_EQ (err.str(), "");
    EXPECT_TRUE (isWholeBundle (prefix() / "Library/Audio/Plug-Ins/Components/C-Pellory.component"));
    EXPECT_TRUE (fs::exists (lockPath()));
    EXPECT_TRUE (snapshot (home()).empty());
}

TEST_F (CommandLineTest, StandaloneAsksForTheApplication)
{
    EXPECT_EQ (run ({ "--standalone", "--install", "--prefix", prefix().string() }), 0) << err.str();
    EXPECT_EQ (printedNames().size(), 5u);
    EXPECT_TRUE (isWholeBundle (prefix() / "Applications/C-Pellory.app"));
}

TEST_F (CommandLineTest, PrefixAsTheLastArgumentInstallsIntoTheHomeFolder)
{
    // Nothing follows --prefix, so it has no value and the home folder becomes the install root,
    // with the lock in it as well.
    EXPECT_EQ (run ({ "--install", "--prefix" }), 0) << err.str();
    EXPECT_TRUE (isWholeBundle (home() / "Library/Audio/Plug-Ins/VST3/C-Strake.vst3"));
    EXPECT_TRUE (fs::exists (home() / lockFolder / lockFileName));
    EXPECT_TRUE (snapshot (prefix()).empty());
}

// Verification checks every payload bundle, the application included,
// writes nothing, takes no lock (it runs while another update holds it),
// and wins over "--install".
TEST_F (CommandLineTest, VerifyPayloadWritesNothingTakesNoLockAndWinsOverInstall)
{
    fs::create_directories (lockPath().parent_path());
    // flock ties the lock to this open file, so a second open of it conflicts even within one
    // process. That lets the test stand in for another update.
    const int holder = ::open (lockPath().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE (holder, 0);
    ASSERT_EQ (::flock (holder, LOCK_EX | LOCK_NB), 0);
    // Taken after the lock file is made, so that the file belongs to the expected state.
    const auto before = snapshot (prefix());
    const auto homeBefore = snapshot (home());
    const auto trashBefore = snapshot (data());

    // The option wins in either order, and alone it needs neither --install nor a prefix. The
    // application is listed each time, with or without --standalone.
    for (const auto& arguments : { std::vector<std::string> { "--install", "--verify-payload", "--prefix", prefix().string() },
                                   std::vector<std::string> { "--verify-payload", "--install", "--standalone", "--prefix", prefix().string() },
                                   std::vector<std::string> { "--verify-payload" } })
    {
        SCOPED_TRACE (::testing::PrintToString (arguments));
        EXPECT_EQ (run (arguments), 0) << err.str();
        EXPECT_EQ (printedNames(), (std::vector<std::string> { "C-Pellory.component", "C-Strake.component", "C-Pellory.vst3",
                                                               "C-Strake.vst3", "C-Pellory.app" }));
        EXPECT_EQ (snapshot (prefix()), before);
        EXPECT_EQ (snapshot (home()), homeBefore);
        EXPECT_EQ (snapshot (data()), trashBefore);
    }
    ::close (holder);

    // and it does check: an altered bundle fails it
    writeFile (payload (bundles[4]) / "Contents/MacOS/C-Pellory", "patched");
    // The altered bundle is the application and --standalone is absent, so the failure also shows
    // that verification covers it without being asked.
    EXPECT_EQ (run ({ "--install", "--verify-payload", "--prefix", prefix().string() }), 1);
    EXPECT_EQ (err.str(), "Invalid signature on C-Pellory.app. \n");
    EXPECT_EQ (snapshot (prefix()), before);
}

TEST_F (CommandLineTest, WithoutAnOptionItPrintsItsUsageAndTouchesNothing)
{
    const auto homeBefore = snapshot (home());
    // A prefix or --standalone alone starts nothing, and --INSTALL is not an option, as case
    // counts.
    for (const auto& arguments : { std::vector<std::string> {}, std::vector<std::string> { "--prefix", prefix().string() },
                                   std::vector<std::string> { "--standalone" }, std::vector<std::string> { "--INSTALL" } })
    {
        SCOPED_TRACE (::testing::PrintToString (arguments));
        EXPECT_EQ (run (arguments), 1);
        // The usage goes to the error stream with exit code 1, so a script cannot take such a
        // start for a finished install.
        EXPECT_EQ (err.str(), usage);
        EXPECT_EQ (out.str(), "");
        EXPECT_TRUE (snapshot (prefix()).empty());
        EXPECT_EQ (snapshot (home()), homeBefore);
    }
    // The runs above compare the output with the usage constant itself, so what it says is checked
    // here.
    EXPECT_NE (usage.find ("--verify-payload"), std::string_view::npos);
    EXPECT_NE (usage.find ("Apple code signatures are not checked"), std::string_view::npos);
}

TEST_F (CommandLineTest, AMissingOrBrokenManifestIsAnIncompleteCollection)
{
    // The cast gives the braces one element type; a bare nullptr would not compile beside the
    // string literals. It stands for a missing file, and the empty text for a file with nothing in
    // it.
    for (const auto* text : { (const char*) nullptr, "", "{\"version\": \"2.0.0\", \"bundles\": [", "[1, 2, 3]" })
    {
        SCOPED_TRACE (text == nullptr ? "no file" : text);
        // Removed first, as SetUp wrote a valid manifest and the null case writes none in its
        // place.
        fs::remove (resources() / "collection.json");
        if (text != nullptr)
            writeFile (resources() / "collection.json", text);
        EXPECT_EQ (run ({ "--install", "--prefix", prefix().string() }), 1);
        EXPECT_EQ (err.str(), "Incomplete collection manifest.\n");
        EXPECT_TRUE (snapshot (prefix()).empty());
    }
}

TEST (ResourcesFolderTest, ResourcesBesideTheExecutablesFolderElseItsOwnFolder)
{
    TemporaryFolder temporary;
    const auto app = temporary.path() / "orvik-installer.app/Contents";
    fs::create_directories (app / "MacOS");
    // Asked before Resources exists, so the executable's own folder is the answer. The executable
    // is never created: the folders alone decide.
    EXPECT_EQ (resourcesFolderFor (app / "MacOS/orvik-installer"), app / "MacOS");
    fs::create_directories (app / "Resources");
    EXPECT_EQ (resourcesFolderFor (app / "MacOS/orvik-installer"), app / "Resources");
    // a file of that name is not a resources folder
    const auto plain = temporary.path() / "bin";
    fs::create_directories (plain);
    writeFile (temporary.path() / "Resources", "");
    EXPECT_EQ (resourcesFolderFor (plain / "orvik-installer"), plain);
}

} // namespace
} // namespace orvik::installer::testing
