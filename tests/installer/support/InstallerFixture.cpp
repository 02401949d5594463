/*
 * Builds the on-disk world the installer tests run in and reads back what a run left behind. SetUp
 * makes the folders, redirects the environment and writes a payload with its manifest; a test may
 * then add earlier or retired bundles before runUpdate passes the payload, manifest and prefix to
 * the real update. Payload and installed bundles come from the same writeBundle and bundleFiles,
 * so at equal versions they hold equal bytes. Results are judged by comparing trees taken with
 * snapshot before and after, optionally thinned by without or untouched, with difference naming
 * the first mismatch.
 */
#include "tests/installer/support/InstallerFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "installer/Collection.h"
#include "installer/platform/BundleDigests.h"
#include "installer/platform/InfoPlistFormat.h"

namespace orvik::installer::testing
{

TemporaryFolder::TemporaryFolder()
{
    const char* base = std::getenv ("TMPDIR");
    // An empty TMPDIR counts as unset. The string must be writable because mkdtemp replaces the
    // six X characters in place, so afterwards it holds the real folder's name.
    auto pattern = (fs::path (base != nullptr && base[0] != '\0' ? base : "/tmp") / "orvik-installer-XXXXXX").string();
    if (::mkdtemp (pattern.data()) == nullptr)
        throw std::runtime_error ("no temporary folder");
    folder = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all (folder, ignored);
}

Tree snapshot (const fs::path& folder)
{
    // The folder itself gets no entry, so a missing folder and an empty one both give an empty
    // tree.
    Tree tree;
    std::error_code error;
    if (! fs::exists (fs::symlink_status (folder, error)))
        return tree;
    for (auto it = fs::recursive_directory_iterator (folder, error); ! error && it != fs::recursive_directory_iterator();
         it.increment (error))
    {
        const auto& path = it->path();
        // lstat describes a link itself, not its target, so a dangling link is still recorded, as
        // kind 'l'.
        struct stat status {};
        ::lstat (path.c_str(), &status);
        Node node;
        // The mask keeps the permission bits plus setuid, setgid and sticky, and drops the file
        // type, which the kind already carries.
        node.mode = status.st_mode & 07777;
        if (S_ISDIR (status.st_mode))
            node.kind = 'd';
        else if (S_ISREG (status.st_mode))
        {
            node.kind = 'f';
            node.content = readFile (path);
        }
        else if (S_ISLNK (status.st_mode))
        {
            node.kind = 'l';
            node.content = fs::read_symlink (path).string();
        }
        tree[fs::relative (path, folder).string()] = node;
    }
    return tree;
}

Tree without (Tree tree, const std::string& prefix)
{
    // The added slash limits the match to real descendants: for prefix "a/b", the paths "a/b" and
    // "a/b/c" go, but "a/bc" stays.
    std::erase_if (tree, [&prefix] (const auto& item)
                   { return item.first == prefix || item.first.starts_with (prefix + "/"); });
    return tree;
}

Tree untouched (Tree tree)
{
    tree = without (std::move (tree), "Library/Application Support");
    std::erase_if (tree, [] (const auto& item)
    {
        // Only folders may be dropped; a file or link sitting at one of these paths stays in the
        // tree and shows up as a difference.
        if (item.second.kind != 'd')
            return false;
        for (const auto& [format, folder] : formatFolders)
        {
            fs::path path;
            // Grows the path one component at a time, so a format folder "a/b/c" excuses "a",
            // "a/b" and "a/b/c", but nothing inside "a/b/c".
            for (const auto& component : folder)
                if ((path /= component) == item.first)
                    return true;
        }
        return false;
    });
    return tree;
}

void PrintTo (const Node& node, std::ostream* out)
{
    *out << node.kind << " " << std::oct << node.mode << std::dec << " (" << node.content.size() << " bytes)";
}

std::string difference (const Tree& expected, const Tree& actual)
{
    // Paths are visited in map order and kind is compared before content and mode, so a file
    // replaced by a link reports "other kind", not "other content".
    for (const auto& [path, node] : expected)
    {
        const auto found = actual.find (path);
        if (found == actual.end())
            return "missing: " + path;
        if (found->second.kind != node.kind)
            return "other kind: " + path;
        if (found->second.content != node.content)
            return "other content: " + path;
        if (found->second.mode != node.mode)
            return "other mode: " + path;
    }
    for (const auto& [path, node] : actual)
        if (! expected.contains (path))
            return "unexpected: " + path;
    return "none";
}

void writeFile (const fs::path& file, const std::string& bytes)
{
    fs::create_directories (file.parent_path());
    std::ofstream out (file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (! out)
        throw std::runtime_error ("cannot write " + file.string());
}

std::string readFile (const fs::path& file)
{
    // A file that cannot be opened reads as an empty string, so callers cannot tell it from an
    // empty file.
    std::ifstream in (file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeBundle (const fs::path& bundle, const std::string& identifier, const std::string& version,
                  const std::map<std::string, std::string>& files)
{
    fs::create_directories (bundle);
    for (const auto& [path, content] : files)
        writeFile (bundle / path, content);
    const auto plist = plist::write ({ { "CFBundleIdentifier", identifier },
                                       { "CFBundleShortVersionString", version },
                                       { "CFBundlePackageType", "BNDL" } });
    // Written after the given files, so it replaces an Info.plist among them. Sealing follows once
    // everything is in place; a file changed later is not part of what was sealed.
    writeFile (bundle / "Contents/Info.plist", *plist);
    if (const auto error = digests::sealBundle (bundle))
        throw std::runtime_error ("cannot seal " + bundle.string() + ": " + error.message());
}

bool isWholeBundle (const fs::path& bundle)
{
    return digests::checkBundle (bundle);
}

namespace
{

std::string infoValue (const fs::path& bundle, const std::string& key)
{
    LinuxPlatform reader;
    const auto info = reader.readInfoPlist (bundle);
    if (! info || ! info->contains (key))
        return {};
    return info->at (key);
}

} // namespace

std::string bundleVersion (const fs::path& bundle)
{
    return infoValue (bundle, "CFBundleShortVersionString");
}

std::string bundleIdentifier (const fs::path& bundle)
{
    return infoValue (bundle, "CFBundleIdentifier");
}

std::vector<BundleSpec> fiveBundles()
{
    // An identifier does not single out a bundle, as rackId occurs three times; format and name
    // together do.
    return {
        { "AU", "C-Pellory.component", rackId, "ORVK" },
        { "AU", "C-Strake.component", strakeId, "CI03" },
        { "VST3", "C-Pellory.vst3", rackId, "ORVK" },
        { "VST3", "C-Strake.vst3", strakeId, "CI03" },
        { "Standalone", "C-Pellory.app", rackId, "ORVK" },
    };
}

juce::var manifestFor (const std::vector<BundleSpec>& bundles, const std::string& version)
{
    juce::Array<juce::var> entries;
    for (const auto& bundle : bundles)
    {
        // The var created from the raw pointer takes a counted reference, which owns the object
        // from then on.
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("format", juce::String (bundle.format));
        entry->setProperty ("name", juce::String (bundle.name));
        entry->setProperty ("id", juce::String (bundle.id));
        entry->setProperty ("code", juce::String (bundle.code));
        entries.add (juce::var (entry));
    }
    // The retired list is the same whatever bundles are passed in.
    juce::Array<juce::var> retired;
    for (const auto& [format, name] : { std::pair { "VST3", "Orvik.vst3" }, std::pair { "Standalone", "Orvik.app" } })
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("format", format);
        entry->setProperty ("name", name);
        entry->setProperty ("id", juce::String (rackId));
        retired.add (juce::var (entry));
    }
    auto* manifest = new juce::DynamicObject();
    manifest->setProperty ("version", juce::String (version));
    manifest->setProperty ("bundles", entries);
    manifest->setProperty ("retired", retired);
    return juce::var (manifest);
}

juce::var copyOf (const juce::var& value)
{
    // Copying a juce::var that holds an object or array shares its contents, so going through JSON
    // text is what makes the copy independent.
    return juce::JSON::parse (juce::JSON::toString (value));
}

std::map<std::string, std::string> bundleFiles (const BundleSpec& bundle, const std::string& version)
{
    const auto stem = fs::path (bundle.name).stem().string();
    // The explicit length 3 is needed because the first byte is NUL, which would otherwise end the
    // literal at once.
    return {
        { "Contents/MacOS/" + stem, "code of " + bundle.format + " " + bundle.name + " " + version },
        { "Contents/Resources/data.bin", std::string ("\0\1\2", 3) + bundle.name + version },
    };
}

void InstallerTest::SetUp()
{
    for (const auto& folder : { home(), data(), prefix(), resources() })
        fs::create_directories (folder);
    // The value is copied into a string because setenv below may invalidate the pointer. The flag
    // keeps an unset variable apart from one set to nothing, so TearDown can restore either.
    if (const char* value = std::getenv ("HOME"))
    {
        hadHome = true;
        savedHome = value;
    }
    if (const char* value = std::getenv ("XDG_DATA_HOME"))
    {
        hadData = true;
        savedData = value;
    }
    ::setenv ("HOME", home().c_str(), 1);
    ::setenv ("XDG_DATA_HOME", data().c_str(), 1);
    writePayload();
}

void InstallerTest::TearDown()
{
    hadHome ? (void) ::setenv ("HOME", savedHome.c_str(), 1) : (void) ::unsetenv ("HOME");
    hadData ? (void) ::setenv ("XDG_DATA_HOME", savedData.c_str(), 1) : (void) ::unsetenv ("XDG_DATA_HOME");
}

fs::path InstallerTest::destination (const BundleSpec& bundle) const
{
    return prefix() / formatFolders.at (bundle.format) / bundle.name;
}

fs::path InstallerTest::payload (const BundleSpec& bundle) const
{
    return resources() / "Payload" / bundle.format / bundle.name;
}

void InstallerTest::writePayload (const std::string& version)
{
    // Clears bundles left from an earlier call, so the payload matches the current list. A test
    // that edits the list must call this again to bring payload and manifest into line.
    fs::remove_all (resources() / "Payload");
    for (const auto& bundle : bundles)
        writeBundle (payload (bundle), bundle.id, version, bundleFiles (bundle, version));
    manifest = manifestFor (bundles, version);
}

void InstallerTest::installEarlier (const std::string& version)
{
    for (const auto& bundle : bundles)
        writeBundle (destination (bundle), bundle.id, version, bundleFiles (bundle, version));
}

fs::path InstallerTest::installRetired (const std::string& format, const std::string& name, const std::string& identifier)
{
    const auto bundle = prefix() / formatFolders.at (format) / name;
    writeBundle (bundle, identifier, "0.9", { { "Contents/MacOS/Orvik", "earlier product " + name } });
    return bundle;
}

std::optional<std::string> InstallerTest::runUpdate (bool standalone, bool verifyOnly)
{
    // Names are kept from the latest run only, in the order the callback got them.
    progressNames.clear();
    return update (platform, resources(), manifest, prefix(), standalone, verifyOnly,
                   [this] (const std::string& name) { progressNames.push_back (name); });
}

std::map<std::string, std::string> trashed (const fs::path& trash)
{
    std::map<std::string, std::string> items;
    std::error_code error;
    // With no trash folder the iterator starts at its end and the result is empty. An item "x" is
    // paired with info/x.trashinfo; if that is absent, its text is empty.
    for (const auto& item : fs::directory_iterator (trash / "files", error))
    {
        const auto name = item.path().filename().string();
        items[name] = readFile (trash / "info" / (name + ".trashinfo"));
    }
    return items;
}

} // namespace orvik::installer::testing
