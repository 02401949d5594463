/*
 * Turns the program's arguments into one call of update and its result into an exit status.
 * Options are found by searching the argument list for their exact text, so their order does not
 * matter and an unknown one is ignored. runInstaller reads the manifest, picks the install root
 * and hands both to update, which does the checking and writing and calls back into printProgress.
 * A message from update goes to the error stream and gives status 1, no message gives 0.
 */
#include "installer/CommandLine.h"

#include <algorithm>
#include <system_error>

#include "installer/Collection.h"
#include "installer/Update.h"

namespace orvik::installer
{

const std::string_view usage =
    "Usage: orvik-installer --install [--prefix <folder>] [--standalone]\n"
    "       orvik-installer --verify-payload\n"
    "Installs or updates the C-Pellory collection from the payload beside this program.\n"
    "  --install          install without windows\n"
    "  --verify-payload   only check the payload, writing nothing; wins over --install\n"
    "  --prefix <folder>  install below <folder> instead of the home folder\n"
    "  --standalone       also install the stand-alone C-Pellory app\n"
    "This build has no dialogs: started without --install or --verify-payload it changes nothing.\n"
    "Bundles are checked against the SHA-256 list of their files sealed into each of them;\n"
    "Apple code signatures are not checked by this build.\n";

std::optional<std::string> argument (const std::vector<std::string>& arguments, std::string_view option)
{
    const auto found = std::find (arguments.begin(), arguments.end(), option);
    // The end test comes first because std::next on the end iterator is undefined.
    if (found == arguments.end() || std::next (found) == arguments.end())
        return std::nullopt;
    return *std::next (found);
}

void printProgress (std::ostream& out, const std::string& bundleName)
{
    // Flushed at once, so the name shows while its bundle is being worked on and not after the
    // run.
    out << bundleName << '\n' << std::flush;
}

int runInstaller (const std::vector<std::string>& arguments, const std::filesystem::path& resources,
                  const std::filesystem::path& home, Platform& platform, std::ostream& out, std::ostream& err)
{
    const auto has = [&arguments] (std::string_view option)
    { return std::find (arguments.begin(), arguments.end(), option) != arguments.end(); };

    // A manifest that cannot be read gives an empty value here, which checkManifest refuses inside
    // update.
    const auto manifest = readManifest (child (resources, manifestFileName));
    if (! has ("--verify-payload") && ! has ("--install"))
    {
        err << usage << std::flush;
        return 1;
    }

    const bool verifyOnly = has ("--verify-payload");
    const bool standalone = has ("--standalone");
    const auto prefix = argument (arguments, "--prefix");
    // The prefix is used as typed: a relative folder counts from the current directory, and
    // nothing here expands "~".
    const auto root = prefix ? std::filesystem::path (*prefix) : home;
    const auto message = update (platform, resources, manifest, root, standalone, verifyOnly,
                                 [&out] (const std::string& name) { printProgress (out, name); });
    if (message)
    {
        err << *message << '\n' << std::flush;
        return 1;
    }
    return 0;
}

std::filesystem::path resourcesFolderFor (const std::filesystem::path& executable)
{
    const auto folder = executable.parent_path();
    // For /x/Contents/MacOS/tool this tries /x/Contents/Resources. The error_code overload makes
    // an unreadable path count as no folder instead of throwing.
    const auto resources = folder.parent_path() / "Resources";
    std::error_code error;
    return std::filesystem::is_directory (resources, error) ? resources : folder;
}

} // namespace orvik::installer
