/*
 * Carries out an update in phases: check the manifest, take the lock, stage and validate copies,
 * swap them in, undo on failure, clean up, then retire earlier products. The phases share one
 * optional message; once it is set, staging stops, the swap is skipped or undone, and nothing is
 * retired. No installed bundle changes until all the copies are staged and validated. A
 * verify-only run goes through the same loop but validates the payload in place, so it takes no
 * lock and leaves the later phases nothing to do.
 */
#include "installer/Update.h"

#include <map>
#include <set>
#include <vector>

#include "installer/Collection.h"

namespace orvik::installer
{
namespace
{

std::optional<std::string> infoValue (const std::optional<InfoPlist>& info, const std::string& key)
{
    if (! info)
        return std::nullopt;
    const auto found = info->find (key);
    return found != info->end() ? std::optional (found->second) : std::nullopt;
}

bool carriesIdentifier (Platform& platform, const std::filesystem::path& bundle, const juce::String& identifier)
{
    // A bundle without a readable property list or without the key yields nothing, which never
    // equals a text, so it counts as not carrying the identifier.
    return infoValue (platform.readInfoPlist (bundle), "CFBundleIdentifier") == identifier.toStdString();
}

std::string lastComponent (const std::filesystem::path& url)
{
    // A path ending in a separator has no file name, so "a/b/" falls back to its parent "a/b" and
    // gives "b".
    return (url.has_filename() ? url : url.parent_path()).filename().string();
}

// Retired entries naming a bundle of the collection itself in the same
// format are the new bundle's place, never an earlier product's: left out,
// so a manifest slip cannot send what was just installed to the Trash.
juce::Array<juce::var> retiredEntriesOf (const juce::var& manifest)
{
    // Keyed by format and name together, since the same name in another format is a different
    // bundle.
    std::set<std::pair<juce::String, juce::String>> collection;
    if (const auto* bundles = manifest["bundles"].getArray())
        for (const auto& entry : *bundles)
            collection.insert ({ stringProperty (entry, "format").value_or (""), stringProperty (entry, "name").value_or ("") });

    juce::Array<juce::var> retired;
    // An entry without a name or format passes this filter, but installedBundleForEntry later
    // finds nothing for it, so it is never moved.
    if (const auto* entries = manifest["retired"].getArray())
        for (const auto& entry : *entries)
            if (! collection.contains ({ stringProperty (entry, "format").value_or (""), stringProperty (entry, "name").value_or ("") }))
                retired.add (entry);
    return retired;
}

} // namespace

std::string problem (std::string_view text, const std::filesystem::path& url, std::error_code error)
{
    return std::string (text) + " " + lastComponent (url) + ". " + (error ? error.message() : std::string());
}

std::filesystem::path child (const std::filesystem::path& url, std::string_view name)
{
    // The / operator drops the left side when the right side is absolute, so a name taken from the
    // manifest must have passed isBundleNameOfFormat before it comes here.
    return url / std::filesystem::path (name);
}

std::optional<std::string> validate (Platform& platform, const std::filesystem::path& bundle, const juce::var& entry,
                                     const juce::String& version)
{
    const auto info = platform.readInfoPlist (bundle);
    const auto identifier = stringProperty (entry, "id");
    // An absent key differs from any text, so a bundle lacking its identifier or version is
    // refused just like one with the wrong value. Both are compared exactly, with no ordering of
    // versions.
    if (! identifier || infoValue (info, "CFBundleIdentifier") != identifier->toStdString()
        || infoValue (info, "CFBundleShortVersionString") != version.toStdString())
        return problem ("Unexpected product or version in", bundle);
    if (! platform.hasValidSignature (bundle))
        return problem ("Invalid signature on", bundle);
    return std::nullopt;
}

InstalledBundles::InstalledBundles (Platform& platformToUse, std::filesystem::path installRoot, juce::var retired)
    : platform (platformToUse), root (std::move (installRoot))
{
    if (const auto* entries = retired.getArray())
        retiredEntries = *entries;
}

std::optional<std::filesystem::path> InstalledBundles::installedBundleForEntry (const juce::var& entry) const
{
    const auto name = stringProperty (entry, "name");
    const auto format = stringProperty (entry, "format");
    const auto identifier = stringProperty (entry, "id");
    // These checks come before the path is built. The name check also covers the format, which the
    // unguarded lookup in formatFolders below relies on.
    if (! name || ! format || ! identifier || identifier->isEmpty() || ! isBundleNameOfFormat (*name, *format))
        return std::nullopt;
    const auto bundle = child (child (root, formatFolders.find (format->toStdString())->second.string()), name->toStdString());
    // The identifier must match too, so an unrelated bundle that merely has a retired product's
    // name is left alone.
    if (! platform.exists (bundle) || ! carriesIdentifier (platform, bundle, *identifier))
        return std::nullopt;
    return bundle;
}

bool InstalledBundles::hasInstalledEntryOfFormat (std::string_view format) const
{
    // The text comparison runs first, so the disk is looked at only for entries of the wanted
    // format.
    for (const auto& entry : retiredEntries)
        if (stringProperty (entry, "format") == juce::String (format.data(), format.size()) && installedBundleForEntry (entry))
            return true;
    return false;
}

std::optional<std::string> update (Platform& platform, const std::filesystem::path& resources, const juce::var& manifest,
                                   const std::filesystem::path& installRoot, bool standalone, bool verifyOnly,
                                   const Progress& progress)
{
    // Must stay first: the code below dereferences the version, the bundle array and the entries'
    // texts without testing them again.
    if (auto refused = checkManifest (manifest))
        return refused;
    const auto version = *stringProperty (manifest, "version");

    std::unique_ptr<UpdateLock> lock;
    if (! verifyOnly)
    {
        // The lock lives below the install root, so updates to different roots do not block each
        // other. Its folder may have to be created before the lock file can be opened.
        const auto folder = child (installRoot, lockFolder);
        if (const auto error = platform.createFolders (folder))
            return problem ("Could not prepare", folder, error);
        auto taken = platform.lockExclusively (child (folder, lockFileName));
        if (taken.failure == LockFailure::cannotOpen)
            return std::string (messages::cannotOpenLock);
        if (taken.failure == LockFailure::busy)
            return std::string (messages::anotherUpdate);
        lock = std::move (taken.lock);
    }

    const InstalledBundles installed (platform, installRoot, retiredEntriesOf (manifest));

    std::optional<std::string> message;
    std::map<juce::String, std::filesystem::path> stagingFolders; // by format
    std::vector<StagedBundle> staged;

    for (const auto& entry : *manifest["bundles"].getArray())
    {
        // checkManifest has made sure these are texts and the name a bundle
        // name of the format, so both paths stay inside their folders.
        const auto format = *stringProperty (entry, "format");
        const auto name = stringProperty (entry, "name")->toStdString();
        const auto identifier = *stringProperty (entry, "id");
        const auto source = child (child (child (resources, payloadFolderName), format.toStdString()), name);
        const auto destinationFolder = child (installRoot, formatFolders.find (format.toStdString())->second.string());
        const auto destination = child (destinationFolder, name);
        // Decided once per bundle and stored with the staged copy, because the swap and its undo
        // must use the same kind of rename.
        const bool exists = platform.exists (destination);

        // The stand-alone app is optional: it is skipped unless it is already installed, asked
        // for, being verified, or an earlier product's stand-alone app is there to be succeeded.
        // The skip comes before the progress call, so its name is not reported.
        if (format == "Standalone" && ! exists && ! standalone && ! verifyOnly && ! installed.hasInstalledEntryOfFormat ("Standalone"))
            continue;
        if (progress)
            progress (name);

        if (verifyOnly)
        {
            if ((message = validate (platform, source, entry, version)))
                break;
            continue;
        }

        // A bundle of the same name with another identifier, or with none that can be read, is not
        // ours to replace. The run stops here with the destinations unchanged.
        if (exists && ! carriesIdentifier (platform, destination, identifier))
        {
            message = problem ("A different product occupies", destination);
            break;
        }

        auto staging = stagingFolders.find (format);
        if (staging == stagingFolders.end())
        {
            // Staging lies inside the destination folder because a rename cannot cross file
            // systems. The fresh UUID keeps this run apart from folders left by interrupted ones.
            const auto folder = child (destinationFolder, std::string (stagingPrefix) + platform.newUuid());
            std::error_code error = platform.createFolders (destinationFolder);
            if (! error)
                error = platform.createFolder (folder);
            if (error)
            {
                message = problem ("Could not prepare", destinationFolder, error);
                break;
            }
            // Recorded before copying starts, so a copy that fails halfway is still removed by the
            // cleanup. Later bundles of the same format share the folder.
            staging = stagingFolders.emplace (format, folder).first;
        }

        const auto temp = child (staging->second, name);
        if (const auto error = platform.copyBundle (source, temp))
        {
            message = problem ("Could not stage", source, error);
            break;
        }
        // The copy is validated and not the payload, so what was checked is what gets swapped in,
        // and damage done while copying is caught.
        if ((message = validate (platform, temp, entry, version)))
            break;
        staged.push_back ({ temp, destination, exists });
    }

    // Every destination changes here, in one pass: an exchange where a bundle
    // was, a rename that replaces nothing where none was.
    std::size_t swapped = 0;
    if (! message)
    {
        for (const auto& bundle : staged)
        {
            if (const auto error = platform.rename (bundle.temp, bundle.dest, bundle.exists))
            {
                message = problem ("Could not replace", bundle.dest, error);
                break;
            }
            // Counts completed renames only. If the third of three fails, this is 2, and the undo
            // restores bundles 1 and 0.
            ++swapped;
        }
    }

    // Undo what was swapped, last first. A bundle whose undo fails lies at
    // its staging path, and that folder is kept for whoever recovers it.
    std::set<std::filesystem::path> kept;
    if (message)
    {
        while (swapped > 0)
        {
            const auto& bundle = staged[--swapped];
            // The same rename with its paths reversed undoes either case: an exchange brings the
            // old bundle back, and a plain rename moves the new one back into staging, where the
            // cleanup removes it.
            if (platform.rename (bundle.dest, bundle.temp, bundle.exists))
            {
                *message += " Recovery needed at " + bundle.temp.string() + ".";
                kept.insert (bundle.temp.parent_path());
            }
        }
    }

    // After a swap these hold the replaced bundles, which go with them.
    // Folders of earlier, interrupted updates are not this run's to remove.
    for (const auto& [format, folder] : stagingFolders)
        if (! kept.contains (folder))
            platform.removeTree (folder);

    // Earlier products go last, once their successors are in place. A failure here does not undo
    // the installation and does not stop the loop: the other entries are still tried, and the last
    // failure is the one returned.
    if (! verifyOnly && ! message)
        for (const auto& entry : installed.retired())
            if (const auto bundle = installed.installedBundleForEntry (entry))
                if (const auto error = platform.moveToTrash (*bundle))
                    message = problem ("Could not move to the Trash", *bundle, error);

    // Held until the Trash moves are done, so another update cannot start among them.
    lock.reset();
    return message;
}

} // namespace orvik::installer
