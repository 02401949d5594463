#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <juce_core/juce_core.h>

#include "installer/platform/Platform.h"

// Installing or updating the collection from an installer's payload: the
// manifest checks, the update lock, staging beside each destination, the
// identity and signature checks, the swap with its rollback, and the move of
// earlier products' bundles to the Trash.
namespace orvik::installer
{

// The update lock below the install root.
inline constexpr std::string_view lockFolder = "Library/Application Support/Corvane Audio Lab";
inline constexpr std::string_view lockFileName = ".orvik-update.lock";
// Staging folders inside a destination folder start with this.
inline constexpr std::string_view stagingPrefix = ".orvik-update-";

namespace messages
{
inline constexpr std::string_view cannotOpenLock = "Could not open the C-Pellory update lock.";
inline constexpr std::string_view anotherUpdate = "Another C-Pellory update is in progress.";
} // namespace messages

// One bundle copied into a staging folder: the copy, where it goes, and
// whether something was there when it was staged (the swap then exchanges
// the two, and the replaced bundle ends up at `temp`).
struct StagedBundle
{
    std::filesystem::path temp;
    std::filesystem::path dest;
    bool exists = false;
};

using Progress = std::function<void (const std::string& bundleName)>;

// "<text> <last component of url>. <error description>"; without an error
// the message ends in ". ".
std::string problem (std::string_view text, const std::filesystem::path& url, std::error_code error = {});

// The path with one component appended.
std::filesystem::path child (const std::filesystem::path& url, std::string_view name);

// The bundle's identifier and version against the entry and the
// collection's version, then its signature; a message when either fails.
std::optional<std::string> validate (Platform& platform, const std::filesystem::path& bundle, const juce::var& entry,
                                     const juce::String& version);

// Installed bundles of manifest entries below one install root.
class InstalledBundles
{
public:
    InstalledBundles (Platform& platform, std::filesystem::path installRoot, juce::var retired);

    // The installed bundle of the entry, or nothing: its name must be a
    // bundle name of its known format (so it stays inside the format's
    // folder), the bundle must exist and carry the entry's identifier.
    std::optional<std::filesystem::path> installedBundleForEntry (const juce::var& entry) const;

    // Whether some retired entry of the format has an installed bundle.
    bool hasInstalledEntryOfFormat (std::string_view format) const;

    // The retired entries ("retired", or none when it is not an array).
    const juce::Array<juce::var>& retired() const { return retiredEntries; }

private:
    Platform& platform;
    std::filesystem::path root;
    juce::Array<juce::var> retiredEntries;
};

// Installs the manifest's bundles from the resources folder's payload below
// the install root, or, verify-only, checks the payload and writes nothing.
// Returns nothing on success, else one message. The progress callback gets
// each bundle's name before its turn, on the calling thread.
std::optional<std::string> update (Platform& platform, const std::filesystem::path& resources, const juce::var& manifest,
                                   const std::filesystem::path& installRoot, bool standalone, bool verifyOnly,
                                   const Progress& progress);

} // namespace orvik::installer
