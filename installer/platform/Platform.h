#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace orvik::installer
{

// The top-level string values of a bundle's "Contents/Info.plist".
using InfoPlist = std::map<std::string, std::string>;

// A held update lock; destroying it closes the file, which releases the lock.
class UpdateLock
{
public:
    virtual ~UpdateLock() = default;
};

enum class LockFailure
{
    none,
    cannotOpen, // the file could not be opened or is not a plain file
    busy,       // another update holds it
};

struct LockResult
{
    std::unique_ptr<UpdateLock> lock;
    LockFailure failure = LockFailure::none;
};

// What the update needs of the system. The update itself only decides; every
// file it reads or writes goes through here, so a test can make any single
// operation fail, or stop the process right before it, without depending on
// permissions (the tests run as root, where permissions fail nothing).
class Platform
{
public:
    virtual ~Platform() = default;

    // The bundle's "Contents/Info.plist", or nothing when it is missing,
    // too large or not a property list this layer reads.
    virtual std::optional<InfoPlist> readInfoPlist (const std::filesystem::path& bundle) = 0;

    // Whether the bundle's code signature holds, every file of it included.
    virtual bool hasValidSignature (const std::filesystem::path& bundle) = 0;

    // Whether something occupies the path (a link counts, dangling or not).
    virtual bool exists (const std::filesystem::path& path) = 0;

    // Creates the folder and its missing parents; an existing folder is fine.
    virtual std::error_code createFolders (const std::filesystem::path& folder) = 0;

    // Creates a new, empty folder; fails when anything already occupies the
    // path, a link included.
    virtual std::error_code createFolder (const std::filesystem::path& folder) = 0;

    // Copies the bundle folder `from` to `to`, which must not exist yet.
    // Links and special files in the source are refused, never followed.
    virtual std::error_code copyBundle (const std::filesystem::path& from, const std::filesystem::path& to) = 0;

    // Removes the folder and everything in it without following links.
    virtual std::error_code removeTree (const std::filesystem::path& path) = 0;

    // Opens (creating when missing, never through a link, mode 0600) and
    // locks the file exclusively, without waiting.
    virtual LockResult lockExclusively (const std::filesystem::path& file) = 0;

    // Atomically renames `from` to `to`: exchanging the two when `exchange`
    // is set, otherwise failing when `to` exists.
    virtual std::error_code rename (const std::filesystem::path& from, const std::filesystem::path& to, bool exchange) = 0;

    // Moves the file or folder to the user's Trash.
    virtual std::error_code moveToTrash (const std::filesystem::path& path) = 0;

    // A fresh UUID in its canonical upper-case text form.
    virtual std::string newUuid() = 0;
};

} // namespace orvik::installer
