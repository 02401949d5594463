// The update from the installer's payload: what lands where, which bundles
// are checked and refused, the stand-alone application's rule, the update
// lock, and the earlier product's bundles going to the Trash.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/Collection.h"
#include "installer/platform/BundleDigests.h"
#include "tests/installer/support/InstallerFixture.h"

namespace orvik::installer::testing
{
namespace
{

// Runs the update inside the test process, against a payload and a prefix in temporary folders,
// and compares trees before and after by snapshot. An update returns no value when it succeeds and
// otherwise the message for the user, so most checks pair that message with the state of the
// prefix and the Trash. Tests pick bundles by index: 0 and 1 are the components of C-Pellory and
// C-Strake, 2 and 3 their VST3 bundles, 4 the application. Failures that the file system would not
// produce by itself come from a step hook on the platform object, which must be set before the
// update starts.
class UpdateTest : public InstallerTest
{
protected:
    // Keeps the order of the indices, because the result is compared with progressNames as a
    // sequence. For example, { 0, 1, 2, 3 } stands for the four plug-in bundles without the
    // application.
    std::vector<std::string> names (std::initializer_list<int> indices) const
    {
        std::vector<std::string> result;
        for (auto i : indices)
            result.push_back (bundles[(std::size_t) i].name);
        return result;
    }

    // Looks at the last component of each path in the prefix, so a staging folder is found at any
    // depth, beside whichever destination it was made.
    bool anyStagingFolder() const
    {
        for (const auto& [path, node] : snapshot (prefix()))
            if (fs::path (path).filename().string().starts_with (stagingPrefix))
                return true;
        return false;
    }
};

TEST_F (UpdateTest, InstallsThePayloadIntoAnEmptyPrefix)
{
    ASSERT_EQ (runUpdate(), std::nullopt);

    EXPECT_EQ (progressNames, names ({ 0, 1, 2, 3 }));
    for (const auto& bundle : bundles)
    {
        // Nothing asked for the application and none was installed, so it has to be absent here.
        if (bundle.format == "Standalone")
            EXPECT_FALSE (fs::exists (destination (bundle)));
        else
            EXPECT_EQ (snapshot (destination (bundle)), snapshot (payload (bundle))) << bundle.name;
    }
    EXPECT_FALSE (anyStagingFolder());

    // lstat does not follow links, so a link in the lock's place would fail the regular file
    // check. The file is still there after the update has returned.
    struct stat status {};
    ASSERT_EQ (::lstat (lockPath().c_str(), &status), 0);
    EXPECT_TRUE (S_ISREG (status.st_mode));
    // The mask strips the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ (status.st_mode & 0777, 0600u);
}

TEST_F (UpdateTest, ReplacesAnEarlierCollectionAndDropsTheReplacedBundles)
{
    installEarlier();
    ASSERT_EQ (runUpdate(), std::nullopt);

    EXPECT_EQ (progressNames, names ({ 0, 1, 2, 3, 4 })); // the application was there, so it is updated
    for (const auto& bundle : bundles)
        EXPECT_EQ (snapshot (destination (bundle)), snapshot (payload (bundle))) << bundle.name;
    EXPECT_FALSE (anyStagingFolder());
    // Earlier versions of the collection's own bundles are dropped once replaced; they don't go to
    // the Trash as the earlier product's bundles do.
    EXPECT_TRUE (trashed (trash()).empty());
}

TEST_F (UpdateTest, TheStandaloneApplicationIsInstalledOnlyWhenAskedForOrAlreadyThere)
{
    struct Case
    {
        const char* what;
        bool flag;
        bool applicationInstalled;
        std::optional<std::string> retiredApplicationId; // an "Orvik.app" with this identifier
        bool installed;
    };
    const Case cases[] {
        { "not asked for", false, false, std::nullopt, false },
        { "asked for", true, false, std::nullopt, true },
        { "already installed", false, true, std::nullopt, true },
        { "the earlier product's application installed", false, false, rackId, true },
        { "another product's application under the earlier name", false, false, std::string ("com.example.other"), false },
    };
    const auto& application = bundles[4];
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.what);
        // An application left by one case would count as already installed in the next, and a
        // trashed Orvik.app would spoil the last check.
        fs::remove_all (prefix());
        fs::remove_all (trash());
        if (test.applicationInstalled)
            writeBundle (destination (application), application.id, "1.0.0", bundleFiles (application, "1.0.0"));
        if (test.retiredApplicationId)
            installRetired ("Standalone", "Orvik.app", *test.retiredApplicationId);

        ASSERT_EQ (runUpdate (test.flag), std::nullopt);

        EXPECT_EQ (std::find (progressNames.begin(), progressNames.end(), application.name) != progressNames.end(), test.installed);
        EXPECT_EQ (fs::exists (destination (application)), test.installed);
        if (test.installed)
        {
            EXPECT_EQ (snapshot (destination (application)), snapshot (payload (application)));
        }
        // the earlier product's application goes to the Trash; another's stays
        const bool retiredGone = test.retiredApplicationId == rackId;
        if (test.retiredApplicationId)
        {
            EXPECT_EQ (fs::exists (prefix() / "Applications/Orvik.app"), ! retiredGone);
        }
        // Holds for the cases without an Orvik.app too: an empty optional never equals rackId, so
        // retiredGone is false there.
        EXPECT_EQ (trashed (trash()).contains ("Orvik.app"), retiredGone);
    }
}

TEST_F (UpdateTest, ABundleOfAnotherProductAtTheDestinationIsRefused)
{
    installEarlier();
    const auto& strake = bundles[3];
    // Removed first, so that the other product's bundle holds no files of the earlier C-Strake.
    fs::remove_all (destination (strake));
    writeBundle (destination (strake), "com.example.other", "1.0.0", { { "Contents/MacOS/Other", "someone else's" } });
    const auto before = snapshot (prefix());

    // Messages end with a system error text after the space. A refusal has no such text, which
    // leaves the trailing space.
    EXPECT_EQ (runUpdate(), "A different product occupies C-Strake.vst3. ");

    // The refusal concerns one bundle, but the other four must stay at their earlier version as
    // well: the update goes in whole or not at all.
    EXPECT_EQ (untouched (snapshot (prefix())), untouched (before)) << difference (untouched (before), untouched (snapshot (prefix())));
}

// A payload bundle changed after the build sealed it: the staged copy fails
// its digest check, nothing is installed, and the check of the payload alone
// finds the same.
TEST_F (UpdateTest, AnAlteredBundleFailsItsSignature)
{
    const auto& strake = bundles[3];
    const auto code = payload (strake) / "Contents/MacOS/C-Strake";
    const auto list = payload (strake) / digests::listPath;
    struct Case
    {
        const char* what;
        std::function<void()> alter;
    };
    // The first case flips one bit and keeps the length, the next two change the length, and the
    // others change the set of files or the digest list itself. The lambdas refer to the locals
    // above, which outlive the loop.
    const Case cases[] {
        { "a byte changed", [&] { auto bytes = readFile (code); bytes[2] ^= 0x20; writeFile (code, bytes); } },
        { "a byte appended", [&] { writeFile (code, readFile (code) + "!"); } },
        { "a byte cut off", [&] { auto bytes = readFile (code); bytes.pop_back(); writeFile (code, bytes); } },
        { "a file added", [&] { writeFile (payload (strake) / "Contents/MacOS/Extra", "more code"); } },
        { "an empty file added in a new folder", [&] { writeFile (payload (strake) / "Contents/Frameworks/Empty", ""); } },
        { "a listed file removed", [&] { fs::remove (payload (strake) / "Contents/Resources/data.bin"); } },
        { "no digest list", [&] { fs::remove (list); } },
        { "a digest list out of order",
          [&] {
              // Trimming the final newline avoids an empty last entry. The first line then moves
              // to the end, so "a, b, c" becomes "b, c, a": the same entries in another order.
              auto lines = juce::StringArray::fromLines (juce::String (readFile (list)).trimEnd());
              lines.move (0, lines.size() - 1);
              writeFile (list, (lines.joinIntoString ("\n") + "\n").toStdString());
          } },
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.what);
        // The payload has to be written before alter runs, or the writing would cover up the
        // change under test.
        writePayload();
        fs::remove_all (prefix());
        fs::create_directories (prefix());
        test.alter();

        EXPECT_EQ (runUpdate(), "Invalid signature on C-Strake.vst3. ");
        EXPECT_TRUE (untouched (snapshot (prefix())).empty()) << difference ({}, untouched (snapshot (prefix())));
        // With the second argument true the payload is only checked, and the message must be the
        // one a full update gives.
        EXPECT_EQ (runUpdate (false, true), "Invalid signature on C-Strake.vst3. ");
    }
}

// A link inside a payload bundle is never copied, so it cannot point a
// staged bundle at files outside it; the payload check refuses it too.
TEST_F (UpdateTest, ALinkInsideAPayloadBundleIsRefused)
{
    // The code file moves one folder up and the link points to it, so the link resolves to the
    // right bytes within the same bundle. It is refused for being a link, not for where it leads.
    const auto code = payload (bundles[3]) / "Contents/MacOS/C-Strake";
    fs::rename (code, payload (bundles[3]) / "Contents/code");
    fs::create_symlink ("../code", code);

    // The ending is the system's text for ELOOP, the error open gives for a link when told not to
    // follow it. The full update stops at this copy, while the check alone reports a signature
    // failure.
    EXPECT_EQ (runUpdate(), "Could not stage C-Strake.vst3. Too many levels of symbolic links");
    EXPECT_TRUE (untouched (snapshot (prefix())).empty());
    EXPECT_EQ (runUpdate (false, true), "Invalid signature on C-Strake.vst3. ");
}

TEST_F (UpdateTest, ABundleOfAnotherProductOrVersionInThePayloadIsRefused)
{
    const auto& strake = bundles[3];
    const auto info = payload (strake) / "Contents/Info.plist";
    struct Case
    {
        const char* what;
        std::function<void()> alter;
    };
    // The first two cases keep the right files and change only the version or the identifier. The
    // last two damage Info.plist after sealing, and even then the message expected is about
    // product or version, not about the signature.
    const Case cases[] {
        { "another version", [&] { writeBundle (payload (strake), strake.id, "1.9.9", bundleFiles (strake, "2.0.0")); } },
        { "another identifier", [&] { writeBundle (payload (strake), rackId, "2.0.0", bundleFiles (strake, "2.0.0")); } },
        { "no Info.plist", [&] { fs::remove (info); } },
        { "an Info.plist that is not a property list", [&] { writeFile (info, "<plist><dict><key>CFBundleIdentifier</key></dict></plist>"); } },
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.what);
        writePayload();
        fs::remove_all (prefix());
        fs::create_directories (prefix());
        test.alter();

        EXPECT_EQ (runUpdate(), "Unexpected product or version in C-Strake.vst3. ");
        EXPECT_TRUE (untouched (snapshot (prefix())).empty());
        EXPECT_EQ (runUpdate (false, true), "Unexpected product or version in C-Strake.vst3. ");
    }
}

TEST_F (UpdateTest, AMissingPayloadBundleCannotBeStaged)
{
    fs::remove_all (payload (bundles[3]));
    // A payload without one of its bundles installs none of the others either.
    EXPECT_EQ (runUpdate(), "Could not stage C-Strake.vst3. No such file or directory");
    EXPECT_TRUE (untouched (snapshot (prefix())).empty());
}

TEST_F (UpdateTest, ASecondUpdateOfTheSameRootIsTurnedAway)
{
    installEarlier();
    const auto before = snapshot (prefix());

    // another installer holding the lock: the same file, opened on its own
    fs::create_directories (lockPath().parent_path());
    const int other = ::open (lockPath().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE (other, 0);
    // flock ties the lock to one opening of the file, so this descriptor conflicts with the
    // update's own even though both are in the same process.
    ASSERT_EQ (::flock (other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ (runUpdate(), "Another C-Pellory update is in progress.");
    EXPECT_EQ (untouched (snapshot (prefix())), untouched (before));
    // No progress may be reported before the lock is held.
    EXPECT_TRUE (progressNames.empty());
    ::close (other);

    // an update started while this one runs
    std::optional<std::string> nested;
    Tree duringNested;
    bool started = false;
    // The progress callback runs while the outer update holds the lock, so an update started from
    // it meets that lock on the same root.
    const auto message = update (platform, resources(), manifest, prefix(), false, false, [&] (const std::string&)
    {
        if (started)
            return;
        // Set before the nested call, so that later progress reports of the outer update don't
        // start further ones.
        started = true;
        const auto beforeNested = snapshot (prefix());
        nested = update (platform, resources(), manifest, prefix(), false, false, {});
        duringNested = snapshot (prefix());
        // Compares the whole prefix, including the outer update's staging folders, so the refused
        // update must neither add nor clear away anything.
        EXPECT_EQ (duringNested, beforeNested);
    });
    EXPECT_EQ (nested, std::string (messages::anotherUpdate));
    EXPECT_EQ (message, std::nullopt);
    // the lock is released when the update returns
    EXPECT_EQ (runUpdate(), std::nullopt);
}

TEST_F (UpdateTest, TheLockIsNeverTakenThroughALinkOrFromSomethingElse)
{
    fs::create_directories (lockPath().parent_path());
    const auto elsewhere = temporary.path() / "elsewhere";

    // The target does not exist yet, so an open that followed the link with O_CREAT would create
    // it.
    fs::create_symlink (elsewhere, lockPath());
    EXPECT_EQ (runUpdate(), "Could not open the C-Pellory update lock.");
    EXPECT_FALSE (fs::exists (elsewhere)); // nothing created through the link

    // Now the link leads to an ordinary file that could be locked, and it must still be refused
    // with the contents intact.
    writeFile (elsewhere, "left alone");
    EXPECT_EQ (runUpdate(), "Could not open the C-Pellory update lock.");
    EXPECT_EQ (readFile (elsewhere), "left alone");
    fs::remove (lockPath());

    // a FIFO would block a plain open for ever
    ASSERT_EQ (::mkfifo (lockPath().c_str(), 0600), 0);
    EXPECT_EQ (runUpdate(), "Could not open the C-Pellory update lock.");
    fs::remove (lockPath());

    fs::create_directories (lockPath());
    EXPECT_EQ (runUpdate(), "Could not open the C-Pellory update lock.");
    // remove deletes an empty folder as well, so this also shows that the update put nothing
    // inside it.
    fs::remove (lockPath());

    for (const auto& bundle : bundles)
        EXPECT_FALSE (fs::exists (destination (bundle)));
}

TEST_F (UpdateTest, ALockFolderThatCannotBeMadeStopsTheUpdate)
{
    // An ordinary file stands where a folder is needed, so creating anything below it fails with
    // ENOTDIR, even for root.
    writeFile (prefix() / "Library/Application Support", "a file in the way");
    EXPECT_EQ (runUpdate(), "Could not prepare Corvane Audio Lab. Not a directory");
    EXPECT_FALSE (fs::exists (prefix() / "Library/Audio"));
}

TEST_F (UpdateTest, TheEarlierProductsBundlesGoToTheTrash)
{
    const auto retired = installRetired ("VST3", "Orvik.vst3", rackId);
    const auto retiredTree = snapshot (retired);
    // Has one of the earlier product's names but a foreign identifier; a name alone must not be
    // enough to move a bundle.
    const auto other = installRetired ("Standalone", "Orvik.app", "com.example.other");

    ASSERT_EQ (runUpdate(), std::nullopt);

    EXPECT_FALSE (fs::exists (retired));
    EXPECT_TRUE (fs::exists (other)); // another product under the earlier name
    const auto items = trashed (trash());
    ASSERT_EQ (items.size(), 1u);
    ASSERT_TRUE (items.contains ("Orvik.vst3"));
    EXPECT_EQ (snapshot (trash() / "files/Orvik.vst3"), retiredTree);
    const auto info = juce::StringArray::fromLines (items.at ("Orvik.vst3"));
    EXPECT_EQ (info[0], "[Trash Info]");
    EXPECT_EQ (info[1].toStdString(), "Path=" + (prefix() / "Library/Audio/Plug-Ins/VST3/Orvik.vst3").string());
    EXPECT_TRUE (info[2].startsWith ("DeletionDate=")) << info[2];
    // Only the length of the sample date counts: 13 characters for the key and 19 for the time, 32
    // in all, which leaves no room for fractions of a second or a time zone.
    EXPECT_EQ (info[2].length(), juce::String ("DeletionDate=2024-01-31T12:00:00").length());

    // a second earlier bundle of that name gets a name of its own in the Trash
    installRetired ("VST3", "Orvik.vst3", rackId);
    ASSERT_EQ (runUpdate(), std::nullopt);
    // The number goes before the extension and starts at 2, so the bundle in the Trash keeps its
    // type.
    EXPECT_TRUE (trashed (trash()).contains ("Orvik.2.vst3"));
    EXPECT_TRUE (isWholeBundle (trash() / "files/Orvik.2.vst3"));
}

// Retired entries only ever name a bundle in its format's folder: a name
// that would reach past it, or the collection's own bundle, moves nothing,
// even when what it names carries the retired identifier.
TEST_F (UpdateTest, RetiredEntriesReachNothingOutsideTheirFolderNorTheNewBundles)
{
    const auto plugIns = prefix() / "Library/Audio/Plug-Ins";
    // bait: folders that would pass the identifier check if they were reached
    writeBundle (plugIns, rackId, "0.9", {});
    writeBundle (plugIns / "VST3", rackId, "0.9", {});
    writeBundle (prefix() / "elsewhere.vst3", rackId, "0.9", {});
    writeBundle (plugIns / "VST3/Orvik.component", rackId, "0.9", {});
    const auto before = snapshot (prefix());

    juce::Array<juce::var> retired;
    // Resolved from the VST3 folder, ".." is Plug-Ins, "." and "../VST3" are the folder itself,
    // and four steps up reach the prefix with its elsewhere.vst3. The empty name adds nothing to
    // the folder's path. "Orvik.component" lies in the folder but has the wrong extension for the
    // format, and the last name is a bundle this same update installs.
    for (const auto* name : { "..", ".", "../VST3", "../../../../elsewhere.vst3", "", "Orvik.component", "C-Pellory.vst3" })
    {
        // The var made from it below takes shared ownership, so nothing here deletes it.
        auto* object = new juce::DynamicObject();
        object->setProperty ("format", "VST3");
        object->setProperty ("name", name);
        object->setProperty ("id", juce::String (rackId));
        retired.add (juce::var (object));
    }
    // Replaces the manifest's whole list, so these entries are the only retired ones the update
    // sees.
    manifest.getDynamicObject()->setProperty ("retired", retired);

    ASSERT_EQ (runUpdate(), std::nullopt);
    EXPECT_TRUE (trashed (trash()).empty());
    const auto after = snapshot (prefix());
    // Compares paths, not contents, because the update rightly adds new bundles beside the bait.
    for (const auto& [path, node] : before)
        EXPECT_TRUE (after.contains (path)) << path;
    EXPECT_TRUE (isWholeBundle (destination (bundles[2])));
}

TEST_F (UpdateTest, ATrashFailureIsReportedAfterTheCollectionIsInstalledAndTheOthersStillGo)
{
    const auto first = installRetired ("VST3", "Orvik.vst3", rackId);
    const auto second = installRetired ("Standalone", "Orvik.app", rackId);
    // An error returned by the hook makes that step fail with it, and an empty one lets the step
    // go ahead. Here only the move of the VST3 bundle fails.
    platform.setStepHook ([] (Step step, const fs::path& path) -> std::error_code
    {
        if (step == Step::trashMove && path.filename() == "Orvik.vst3")
            return std::make_error_code (std::errc::io_error);
        return {};
    });

    // A message does not always mean that nothing was installed: the checks below find the whole
    // collection in place.
    EXPECT_EQ (runUpdate(), "Could not move to the Trash Orvik.vst3. Input/output error");

    for (const auto& bundle : bundles)
        EXPECT_TRUE (isWholeBundle (destination (bundle))) << bundle.name; // the retired app pulled the new one in
    EXPECT_TRUE (isWholeBundle (first));
    EXPECT_FALSE (fs::exists (second));
    const auto items = trashed (trash());
    EXPECT_EQ (items.size(), 1u);
    EXPECT_TRUE (items.contains ("Orvik.app"));
    EXPECT_FALSE (fs::exists (trash() / "info/Orvik.vst3.trashinfo")); // the reserved name is given back
}

TEST_F (UpdateTest, ABundleOnAnotherFileSystemIsCopiedIntoTheTrash)
{
    const auto retired = installRetired ("VST3", "Orvik.vst3", rackId);
    const auto retiredTree = snapshot (retired);
    // This is the error a rename gives between two file systems. The update must then copy the
    // bundle and remove the original.
    platform.setStepHook ([] (Step step, const fs::path&) -> std::error_code
    {
        return step == Step::trashMove ? std::make_error_code (std::errc::cross_device_link) : std::error_code();
    });

    ASSERT_EQ (runUpdate(), std::nullopt);

    EXPECT_FALSE (fs::exists (retired));
    EXPECT_EQ (snapshot (trash() / "files/Orvik.vst3"), retiredTree);
    EXPECT_TRUE (trashed (trash()).at ("Orvik.vst3").starts_with ("[Trash Info]\nPath="));
}

TEST_F (UpdateTest, StagingFoldersOfAnInterruptedUpdateAreKept)
{
    // An interrupted update may have left the only copy of a replaced bundle in such a folder, so
    // a later update must clear away no staging folders but its own.
    const auto leftover = prefix() / "Library/Audio/Plug-Ins/VST3/.orvik-update-0F6C2D1E-5A1B-4C57-9E0D-2B7A9F3C4D11";
    writeBundle (leftover / "C-Strake.vst3", strakeId, "1.0.0", bundleFiles (bundles[3], "1.0.0"));
    const auto kept = snapshot (leftover);

    ASSERT_EQ (runUpdate(), std::nullopt);

    EXPECT_EQ (snapshot (leftover), kept);
}

TEST_F (UpdateTest, StagingFoldersAreNamedByAnUpperCaseUuid)
{
    std::set<std::string> staging;
    // Only records the names and returns no error, so the update runs its normal course.
    platform.setStepHook ([&staging] (Step step, const fs::path& path) -> std::error_code
    {
        if (step == Step::createFolder && path.filename().string().starts_with (stagingPrefix))
            staging.insert (path.filename().string());
        return {};
    });
    ASSERT_EQ (runUpdate (true), std::nullopt);

    // Asking for the application brings in its folder as the third, beside those for components
    // and VST3 bundles; the five bundles share these three.
    ASSERT_EQ (staging.size(), 3u); // one per destination folder
    for (const auto& name : staging)
    {
        const auto uuid = juce::String (name.substr (stagingPrefix.size()));
        // The pattern is 8-4-4-4-12 characters with a 4 as the version digit. The literals are
        // split because two question marks followed by a hyphen would spell a trigraph.
        EXPECT_TRUE (uuid.matchesWildcard (juce::String::repeatedString ("?", 8) + "-????" "-4???" "-????" "-" + juce::String::repeatedString ("?", 12), false)) << name;
        // The wildcards accept any character, so the upper case hexadecimal digits need this check
        // of their own.
        EXPECT_TRUE (uuid.containsOnly ("0123456789ABCDEF-")) << name;
    }
}

} // namespace
} // namespace orvik::installer::testing
