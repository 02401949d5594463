#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "installer/platform/Platform.h"

// The installer's command line: what `main` does once it knows its
// resources folder and the home folder.
namespace orvik::installer
{

// The argument after the first occurrence of the option, whatever it is
// (another option too); nothing when the option is absent or last.
std::optional<std::string> argument (const std::vector<std::string>& arguments, std::string_view option);

// The headless mode's progress: each bundle's name on a line of its own.
void printProgress (std::ostream& out, const std::string& bundleName);

// What the program prints, to standard error, when it is started without
// "--install" or "--verify-payload".
extern const std::string_view usage;

// Runs the program with its arguments (without the program's own path):
// reads "collection.json" from the resources folder; with "--install" or
// "--verify-payload" updates or verifies, printing progress to `out` and a
// failure to `err`; without either prints the usage to `err`, touching
// nothing (this build has no dialogs). Returns the exit status.
int runInstaller (const std::vector<std::string>& arguments, const std::filesystem::path& resources,
                  const std::filesystem::path& home, Platform& platform, std::ostream& out, std::ostream& err);

// The resources folder of the program at `executable`: "Resources" beside
// the executable's folder when there is one (the application bundle's
// layout, Contents/MacOS beside Contents/Resources), else the executable's
// own folder.
std::filesystem::path resourcesFolderFor (const std::filesystem::path& executable);

} // namespace orvik::installer
