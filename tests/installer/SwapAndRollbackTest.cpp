// The swap of the staged bundles into place, and its rollback when one of
// them fails. The failures come from the platform layer's hook: these tests
// run as root, where no permission makes a rename fail.

#include <regex>

#include "installer/Collection.h"
#include "tests/installer/support/InstallerFixture.h"

namespace orvik::installer::testing
{
namespace
{

class SwapAndRollbackTest : public InstallerTest
{
protected:
    // Fails the renames with these numbers (counted from 1, swaps and undos
    // alike) as the system would with an I/O error.
    void failRenames (std::set<int> failing)
    {
        renames = 0;
        platform.setStepHook ([this, failing] (Step step, const fs::path&) -> std::error_code
        {
            if (step == Step::rename && failing.contains (++renames))
                return std::make_error_code (std::errc::io_error);
            return {};
        });
    }

    int renames = 0;
};

TEST_F (SwapAndRollbackTest, WhenTheThirdOfFiveSwapsFailsTheFirstTwoAreSwappedBack)
{
    struct Case
    {
        const char* what;
        std::set<std::string> installed; // names of the earlier bundles in place
    };
    const Case cases[] {
        { "over an earlier collection", { "C-Pellory.component", "C-Strake.component", "C-Pellory.vst3", "C-Strake.vst3", "C-Pellory.app" } },
        { "into an empty prefix", {} },
        { "over some earlier bundles", { "C-Strake.component", "C-Strake.vst3" } },
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.what);
        fs::remove_all (prefix());
        fs::create_directories (prefix());
        for (const auto& bundle : bundles)
            if (test.installed.contains (bundle.name))
                writeBundle (destination (bundle), bundle.id, "1.0.0", bundleFiles (bundle, "1.0.0"));
        const auto before = snapshot (prefix());
        failRenames ({ 3 });

        EXPECT_EQ (runUpdate (true), "Could not replace C-Pellory.vst3. Input/output error");

        // three swaps tried, the two done undone; the earlier bundles back
        // byte for byte, and no staging folder left behind
        EXPECT_EQ (renames, 5);
        const auto after = snapshot (prefix());
        EXPECT_EQ (untouched (after), untouched (before)) << difference (untouched (before), untouched (after));
    }
}

TEST_F (SwapAndRollbackTest, AFailedUndoSaysWhereTheReplacedBundleLiesAndKeepsItsStagingFolder)
{
    installEarlier();
    const auto earlierRack = snapshot (destination (bundles[0]));
    const auto before = snapshot (prefix());
    // swaps 1 and 2 succeed, 3 fails; undo 4 (C-Strake.component) succeeds,
    // undo 5 (C-Pellory.component) fails
    failRenames ({ 3, 5 });

    const auto message = runUpdate();

    ASSERT_TRUE (message);
    std::smatch match;
    ASSERT_TRUE (std::regex_match (*message, match, std::regex ("Could not replace C-Pellory\\.vst3\\. Input/output error Recovery needed at (.+)\\.")))
        << *message;
    const fs::path recovery = match[1].str();
    const auto components = destination (bundles[0]).parent_path();
    EXPECT_EQ (recovery.filename(), "C-Pellory.component");
    EXPECT_EQ (recovery.parent_path().parent_path(), components);
    EXPECT_TRUE (recovery.parent_path().filename().string().starts_with (stagingPrefix));

    // the replaced rack lies at the reported path, whole; the new one is in place
    EXPECT_EQ (snapshot (recovery), earlierRack);
    EXPECT_EQ (snapshot (destination (bundles[0])), snapshot (payload (bundles[0])));
    // everything else as it was; of the staging folders only that one is left
    auto expected = untouched (before);
    auto after = untouched (snapshot (prefix()));
    const auto rack = fs::relative (destination (bundles[0]), prefix()).string();
    const auto kept = fs::relative (recovery.parent_path(), prefix()).string();
    EXPECT_EQ (without (without (after, rack), kept), without (expected, rack));
}

} // namespace
} // namespace orvik::installer::testing
