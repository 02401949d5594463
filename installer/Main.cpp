// orvik-installer: installs or updates the C-Pellory collection from the
// payload in its resources folder.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "installer/CommandLine.h"
#include "installer/platform/LinuxPlatform.h"

namespace
{

std::filesystem::path executablePath (const char* argument0)
{
    std::error_code error;
    // The link names the running executable even when it was started through PATH or a symbolic
    // link, where argv[0] would lead to the wrong folder. argv[0] serves only when the link cannot
    // be read.
    auto path = std::filesystem::read_symlink ("/proc/self/exe", error);
    return error ? std::filesystem::absolute (argument0) : path;
}

std::filesystem::path homeFolder()
{
    // An empty HOME counts as unset, as it would make the install root a relative path. The
    // account's entry in the password database comes next.
    if (const char* home = std::getenv ("HOME"); home != nullptr && home[0] != '\0')
        return home;
    if (const auto* account = ::getpwuid (::getuid()); account != nullptr && account->pw_dir != nullptr)
        return account->pw_dir;
    return {};
}

} // namespace

int main (int argc, char** argv)
{
    const std::vector<std::string> arguments (argv + 1, argv + argc);
    orvik::installer::LinuxPlatform platform;
    return orvik::installer::runInstaller (arguments, orvik::installer::resourcesFolderFor (executablePath (argv[0])),
                                           homeFolder(), platform, std::cout, std::cerr);
}
