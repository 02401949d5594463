// Manifests as the installer reads them from "collection.json", each run
// through whole updates of a small payload into a fresh install root that
// already holds an earlier product's bundle and two baits (bundles with the
// rack's identifier where a name climbing out of its folder would land).
// Every input must end one of two ways:
//   - no manifest, or refused by the rules: the update returns exactly the
//     rules' message, reports no bundle and leaves the root as it was;
//   - accepted: a payload check writes nothing; an install changes nothing
//     outside the root and the Trash (the payload and the bait beside the
//     root stay byte for byte), leaves the bait inside the root and puts
//     nothing anywhere but the lock folder and the format folders; when it
//     succeeds, every bundle it reported is installed whole with its
//     identifier, and a second install of the same root succeeds as well.
//     The manifest written out and read back gets the same verdict.
// Anything else stops the run with the input and what went wrong.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "fuzz/support/FuzzSupport.h"
#include "installer/Collection.h"
#include "installer/Update.h"
#include "installer/platform/BundleDigests.h"
#include "installer/platform/InfoPlistFormat.h"
#include "installer/platform/LinuxPlatform.h"

namespace
{

namespace fs = std::filesystem;
using namespace orvik::installer;

[[noreturn]] void violation (const char* what, const std::string& detail)
{
    orvik::fuzzing::violation ("installer-manifest", what, juce::String (detail));
}

std::string readAll (const fs::path& file)
{
    std::ifstream in (file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Path to kind and content, links not followed.
std::map<std::string, std::string> snapshot (const fs::path& folder)
{
    std::map<std::string, std::string> tree;
    std::error_code error;
    if (! fs::exists (fs::symlink_status (folder, error)))
        return tree;
    for (auto it = fs::recursive_directory_iterator (folder, error); ! error && it != fs::recursive_directory_iterator(); it.increment (error))
    {
        const auto status = it->symlink_status();
        const auto relative = fs::relative (it->path(), folder).string();
        if (fs::is_symlink (status))
            tree[relative] = "link " + fs::read_symlink (it->path()).string();
        else if (fs::is_directory (status))
            tree[relative] = "folder";
        else
            tree[relative] = "file " + readAll (it->path());
    }
    return tree;
}

void writeFile (const fs::path& file, const std::string& bytes)
{
    fs::create_directories (file.parent_path());
    std::ofstream (file, std::ios::binary | std::ios::trunc) << bytes;
}

void writeBundle (const fs::path& bundle, const std::string& identifier, const std::string& version)
{
    writeFile (bundle / "Contents/MacOS/code", "code of " + bundle.filename().string() + " " + version);
    writeFile (bundle / "Contents/Info.plist",
               *plist::write ({ { "CFBundleIdentifier", identifier }, { "CFBundleShortVersionString", version } }));
    if (digests::sealBundle (bundle))
        violation ("cannot seal a payload bundle", bundle.string());
}

const fs::path* temporaryBase = nullptr;

struct Folders
{
    fs::path base, resources, root, data, outsideBait;
    std::map<std::string, std::string> payload, bait;
};

const Folders& folders()
{
    static const Folders made = []
    {
        Folders f;
        const char* shm = "/dev/shm";
        auto pattern = ((fs::is_directory (shm) ? fs::path (shm) : fs::temp_directory_path()) / "installer-manifest-XXXXXX").string();
        if (::mkdtemp (pattern.data()) == nullptr)
            violation ("no temporary folder", pattern);
        f.base = pattern;
        // kept past the statics' destruction, for the clean-up at exit
        temporaryBase = new fs::path (f.base);
        std::atexit ([] { std::error_code ignored; fs::remove_all (*temporaryBase, ignored); });
        f.resources = f.base / "resources";
        f.root = f.base / "root";
        f.data = f.base / "data";
        f.outsideBait = f.base / "bait.vst3";
        const std::pair<const char*, const char*> payload[] {
            { "AU/C-Pellory.component", "com.corvaneaudiolab.orvik" },
            { "VST3/C-Pellory.vst3", "com.corvaneaudiolab.orvik" },
            { "Standalone/C-Pellory.app", "com.corvaneaudiolab.orvik" },
            { "AU/C-Strake.component", "com.corvaneaudiolab.orvik.strake" },
            { "VST3/C-Strake.vst3", "com.corvaneaudiolab.orvik.strake" },
            { "AU/C-Ceilo.component", "com.corvaneaudiolab.orvik.ceilo" },
            { "VST3/C-Ceilo.vst3", "com.corvaneaudiolab.orvik.ceilo" },
        };
        for (const auto& [path, identifier] : payload)
            writeBundle (f.resources / "Payload" / path, identifier, "2.0.0");
        writeBundle (f.outsideBait, "com.corvaneaudiolab.orvik", "0.9");
        f.payload = snapshot (f.resources);
        f.bait = snapshot (f.outsideBait);
        ::setenv ("XDG_DATA_HOME", f.data.c_str(), 1);
        ::setenv ("HOME", (f.base / "home").c_str(), 1);
        return f;
    }();
    return made;
}

// A fresh root: an earlier product's VST3 bundle, and a bait bundle where
// the plug-in folders' parent is.
void freshRoot (const Folders& f)
{
    fs::remove_all (f.root);
    fs::remove_all (f.data);
    writeBundle (f.root / "Library/Audio/Plug-Ins/VST3/Orvik.vst3", "com.corvaneaudiolab.orvik", "0.9");
    writeBundle (f.root / "Library/Audio/Plug-Ins", "com.corvaneaudiolab.orvik", "0.9");
}

bool isAllowedBelowRoot (const std::string& path)
{
    static const std::vector<std::string> allowed {
        std::string (lockFolder), "Library/Audio/Plug-Ins/Components", "Library/Audio/Plug-Ins/VST3", "Applications",
        "Library/Audio/Plug-Ins/Contents", // the bait
    };
    for (const auto& folder : allowed)
        if (path == folder || path.starts_with (folder + "/") || folder.starts_with (path + "/"))
            return true;
    return false;
}

void checkOne (const std::string& text, bool standalone)
{
    const auto& f = folders();
    const auto manifest = parseManifest (text);
    const auto verdict = checkManifest (manifest);
    LinuxPlatform platform;

    freshRoot (f);
    const auto before = snapshot (f.root);
    std::vector<std::string> reported;
    const auto progress = [&reported] (const std::string& name) { reported.push_back (name); };

    if (verdict)
    {
        const auto message = update (platform, f.resources, manifest, f.root, standalone, false, progress);
        if (message != verdict)
            violation ("a refused manifest's update says something else", *verdict + "\n" + message.value_or ("(nothing)") + "\n" + text);
        if (! reported.empty() || snapshot (f.root) != before)
            violation ("a refused manifest changed the install root", text);
        return;
    }

    if (const auto again = checkManifest (parseManifest (juce::JSON::toString (manifest).toStdString())); again)
        violation ("the manifest written out and read back is refused", *again + "\n" + text);

    update (platform, f.resources, manifest, f.root, standalone, true, progress);
    if (snapshot (f.root) != before || fs::exists (f.data))
        violation ("a payload check wrote something", text);

    reported.clear();
    const auto message = update (platform, f.resources, manifest, f.root, standalone, false, progress);
    if (snapshot (f.resources) != f.payload)
        violation ("the payload changed", text);
    if (snapshot (f.outsideBait) != f.bait)
        violation ("the bundle beside the root changed", text);
    const auto after = snapshot (f.root);
    for (const auto& [path, kind] : before)
        if (path.starts_with ("Library/Audio/Plug-Ins/Contents") && (! after.contains (path) || after.at (path) != kind))
            violation ("the bait inside the root changed", path + "\n" + text);
    for (const auto& [path, kind] : after)
        if (! isAllowedBelowRoot (path))
            violation ("the update wrote outside the format and lock folders", path + "\n" + text);
    if (message)
        return;

    for (const auto& entry : *manifest["bundles"].getArray())
    {
        const auto name = stringProperty (entry, "name")->toStdString();
        if (std::find (reported.begin(), reported.end(), name) == reported.end())
            continue;
        const auto format = stringProperty (entry, "format")->toStdString();
        const auto bundle = f.root / formatFolders.at (format) / name;
        const auto info = platform.readInfoPlist (bundle);
        const auto identifier = info ? info->find ("CFBundleIdentifier") : InfoPlist::const_iterator();
        if (! digests::checkBundle (bundle) || ! info || identifier == info->end()
            || identifier->second != stringProperty (entry, "id")->toStdString())
            violation ("an installed bundle is not whole", name + "\n" + text);
    }
    if (const auto again = update (platform, f.resources, manifest, f.root, standalone, false, {}))
        violation ("a second install of the same root fails", *again + "\n" + text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // the last byte's low bit asks for the stand-alone application, so both
    // ways of the skip rule are reached from the same manifests
    const std::string text (reinterpret_cast<const char*> (data), size);
    checkOne (text, size > 0 && (data[size - 1] & 1) != 0);
    return 0;
}
