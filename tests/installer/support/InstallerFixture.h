#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include "installer/Update.h"
#include "installer/platform/LinuxPlatform.h"

namespace orvik::installer::testing
{

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it when the test ends.
class TemporaryFolder
{
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder (const TemporaryFolder&) = delete;
    TemporaryFolder& operator= (const TemporaryFolder&) = delete;

    const fs::path& path() const { return folder; }

private:
    fs::path folder;
};

// One thing in a folder tree: its kind ('d' folder, 'f' file, 'l' link,
// 'o' other), permission bits and content (a link's target).
struct Node
{
    char kind = 'o';
    unsigned mode = 0;
    std::string content;

    bool operator== (const Node&) const = default;
};

// Everything below a folder, by '/'-separated relative path, links not
// followed. Two snapshots are equal when the trees are byte for byte equal.
using Tree = std::map<std::string, Node>;
Tree snapshot (const fs::path& folder);

// The tree without the paths at or below `prefix`.
Tree without (Tree tree, const std::string& prefix);

// The tree as an update that changed nothing may leave it: without the lock
// folder and the folders on the way to each format's folder, which an
// update creates before it stages anything and leaves in place.
Tree untouched (Tree tree);

void PrintTo (const Node& node, std::ostream* out);

// The first difference between two trees, for a failure message.
std::string difference (const Tree& expected, const Tree& actual);

void writeFile (const fs::path& file, const std::string& bytes);
std::string readFile (const fs::path& file);

// A sealed bundle with the identifier and version in its Info.plist and the
// files given (relative path to content).
void writeBundle (const fs::path& bundle, const std::string& identifier, const std::string& version,
                  const std::map<std::string, std::string>& files);

// The bundle is whole: its digest list holds.
bool isWholeBundle (const fs::path& bundle);

// The version and identifier an Info.plist carries, or "" when unreadable.
std::string bundleVersion (const fs::path& bundle);
std::string bundleIdentifier (const fs::path& bundle);

// One bundle of a test collection.
struct BundleSpec
{
    std::string format;
    std::string name;
    std::string id;
    std::string code;
};

inline const std::string strakeId = "com.corvaneaudiolab.orvik.strake";
inline const std::string rackId = "com.corvaneaudiolab.orvik";

// The collection most tests install: the rack and C-Strake as AU and VST3,
// and the rack's stand-alone application; five bundles, in this order.
std::vector<BundleSpec> fiveBundles();

// Its manifest, with the retired bundles of an earlier product ("Orvik" as
// VST3 and as stand-alone application).
juce::var manifestFor (const std::vector<BundleSpec>& bundles, const std::string& version);

// A deep copy, to change without touching the original.
juce::var copyOf (const juce::var& value);

// The files a bundle of the test collection holds at a version: different
// bytes for every bundle and version.
std::map<std::string, std::string> bundleFiles (const BundleSpec& bundle, const std::string& version);

// A temporary home, data folder (for the Trash), install prefix and
// installer resources folder; HOME and XDG_DATA_HOME point at the first two
// for the test's duration.
class InstallerTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    fs::path home() const { return temporary.path() / "home"; }
    fs::path data() const { return temporary.path() / "data"; }
    fs::path prefix() const { return temporary.path() / "prefix"; }
    fs::path resources() const { return temporary.path() / "resources"; }
    fs::path trash() const { return data() / "Trash"; }
    fs::path lockPath() const { return prefix() / lockFolder / lockFileName; }

    // Where a bundle of the collection is installed, and its payload.
    fs::path destination (const BundleSpec& bundle) const;
    fs::path payload (const BundleSpec& bundle) const;

    // Writes the payload of every bundle at the version, and the manifest.
    void writePayload (const std::string& version = "2.0.0");
    // Installs every bundle of the collection at an older version, as an
    // earlier run of the installer would have.
    void installEarlier (const std::string& version = "1.0.0");
    // An earlier product's bundle in a format's folder below the prefix.
    fs::path installRetired (const std::string& format, const std::string& name, const std::string& identifier);

    // Runs the update with the platform (hooks included) on the test's
    // folders; the names the progress callback got land in `progressNames`.
    std::optional<std::string> runUpdate (bool standalone = false, bool verifyOnly = false);

    TemporaryFolder temporary;
    std::vector<BundleSpec> bundles = fiveBundles();
    juce::var manifest;
    LinuxPlatform platform;
    std::vector<std::string> progressNames;

private:
    std::string savedHome, savedData;
    bool hadHome = false, hadData = false;
};

// The trashed items: name in files/ to the text of its information file.
std::map<std::string, std::string> trashed (const fs::path& trash);

} // namespace orvik::installer::testing
