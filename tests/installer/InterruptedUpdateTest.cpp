// An update killed at any moment loses no bundle, and the next update
// completes. The update runs in a child process that the platform layer's
// hook kills (SIGKILL: nothing of the update runs after it) right before its
// k-th change, for every k until a run gets through all its changes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "installer/Collection.h"
#include "tests/installer/support/InstallerFixture.h"

namespace orvik::installer::testing
{
namespace
{

class InterruptedUpdateTest : public InstallerTest
{
protected:
    // An earlier collection without its C-Strake AU (so one destination is
    // new, one exclusive rename), and the earlier product's VST3 bundle.
    void prepare()
    {
        fs::remove_all (prefix());
        fs::remove_all (data());
        fs::create_directories (prefix());
        installEarlier();
        fs::remove_all (destination (bundles[1]));
        retired = installRetired ("VST3", "Orvik.vst3", rackId);
        retiredTree = snapshot (retired);
        earlier.clear();
        for (const auto& bundle : bundles)
            if (fs::exists (destination (bundle)))
                earlier[bundle.name] = snapshot (destination (bundle));
    }

    enum class End
    {
        killed,
        succeeded,
        failed,
    };

    End runKilledBeforeChange (int k)
    {
        const auto child = ::fork();
        if (child == 0)
        {
            int changes = 0;
            platform.setStepHook ([&changes, k] (Step, const fs::path&) -> std::error_code
            {
                if (++changes == k)
                    ::kill (::getpid(), SIGKILL);
                return {};
            });
            const auto message = update (platform, resources(), manifest, prefix(), false, false, {});
            ::_exit (message ? 1 : 0);
        }
        int status = 0;
        ::waitpid (child, &status, 0);
        if (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL)
            return End::killed;
        return WIFEXITED (status) && WEXITSTATUS (status) == 0 ? End::succeeded : End::failed;
    }

    // Whether a staging folder beside the destination holds the bundle as
    // it was before the update.
    bool keptInStaging (const BundleSpec& bundle) const
    {
        std::error_code error;
        for (const auto& item : fs::directory_iterator (destination (bundle).parent_path(), error))
            if (item.path().filename().string().starts_with (stagingPrefix)
                && snapshot (item.path() / bundle.name) == earlier.at (bundle.name))
                return true;
        return false;
    }

    void expectNothingLost()
    {
        bool allNew = true;
        for (const auto& bundle : bundles)
        {
            SCOPED_TRACE (bundle.name);
            const auto path = destination (bundle);
            const bool wasThere = earlier.contains (bundle.name);
            if (! fs::exists (path))
            {
                EXPECT_FALSE (wasThere);
                allNew = false;
                continue;
            }
            EXPECT_TRUE (isWholeBundle (path));
            EXPECT_EQ (bundleIdentifier (path), bundle.id);
            const auto tree = snapshot (path);
            const bool isNew = tree == snapshot (payload (bundle));
            EXPECT_TRUE (isNew || (wasThere && tree == earlier.at (bundle.name)));
            allNew = allNew && isNew;
        }
        // Until every bundle is in, each replaced one is still at hand.
        if (! allNew)
            for (const auto& bundle : bundles)
            {
                if (earlier.contains (bundle.name) && snapshot (destination (bundle)) != earlier.at (bundle.name))
                {
                    EXPECT_TRUE (keptInStaging (bundle)) << bundle.name;
                }
            }
        EXPECT_TRUE (snapshot (retired) == retiredTree || inTrash()) << "the earlier product's bundle is gone";
    }

    bool inTrash() const
    {
        std::error_code error;
        for (const auto& item : fs::directory_iterator (trash() / "files", error))
            if (snapshot (item.path()) == retiredTree)
                return true;
        return false;
    }

    fs::path retired;
    Tree retiredTree;
    std::map<std::string, Tree> earlier;
};

TEST_F (InterruptedUpdateTest, AKilledUpdateLosesNoBundleAndTheNextOneCompletes)
{
    int kills = 0;
    for (int k = 1;; ++k)
    {
        SCOPED_TRACE ("killed before change " + std::to_string (k));
        prepare();
        const auto end = runKilledBeforeChange (k);
        if (end != End::killed)
        {
            // past the last change: the run went through
            EXPECT_EQ (end, End::succeeded);
            break;
        }
        ++kills;
        expectNothingLost();
        if (::testing::Test::HasFailure())
            break;

        ASSERT_EQ (runUpdate(), std::nullopt);
        for (const auto& bundle : bundles)
            EXPECT_EQ (snapshot (destination (bundle)), snapshot (payload (bundle))) << bundle.name;
        EXPECT_FALSE (fs::exists (retired));
        EXPECT_TRUE (inTrash());
        if (::testing::Test::HasFailure())
            break;
    }
    // lock, staging folders, each copied folder and file, five swaps, the
    // staging folders' removal and the move to the Trash
    EXPECT_GT (kills, 60);
    std::cout << "update killed before each of its " << kills << " changes\n";
}

} // namespace
} // namespace orvik::installer::testing
