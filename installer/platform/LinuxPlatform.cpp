#include "installer/platform/LinuxPlatform.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "installer/platform/BundleDigests.h"
#include "installer/platform/FreedesktopTrash.h"
#include "installer/platform/InfoPlistFormat.h"
#include "installer/platform/PosixFiles.h"

namespace orvik::installer
{
namespace
{

class FileLock final : public UpdateLock
{
public:
    explicit FileLock (posix::FileDescriptor descriptor) : file (std::move (descriptor)) {}

private:
    posix::FileDescriptor file;
};

} // namespace

std::optional<InfoPlist> LinuxPlatform::readInfoPlist (const std::filesystem::path& bundle)
{
    std::string text;
    if (posix::readFile (bundle / "Contents/Info.plist", plist::maxBytes, text))
        return std::nullopt;
    return plist::read (text);
}

bool LinuxPlatform::hasValidSignature (const std::filesystem::path& bundle)
{
    // The SHA-256 list the build sealed into the bundle, file by file; an
    // Apple code signature, where the bundle has one, is not looked at.
    return digests::checkBundle (bundle);
}

bool LinuxPlatform::exists (const std::filesystem::path& path)
{
    struct stat status {};
    return ::lstat (path.c_str(), &status) == 0;
}

std::error_code LinuxPlatform::createFolders (const std::filesystem::path& folder)
{
    return posix::createFolders (folder, 0755, stepHook);
}

std::error_code LinuxPlatform::createFolder (const std::filesystem::path& folder)
{
    if (const auto injected = hook (Step::createFolder, folder))
        return injected;
    // mkdir never follows a link in the last place, and fails on anything
    // already there: the folder is new and the caller's alone (0700).
    return ::mkdir (folder.c_str(), 0700) == 0 ? std::error_code() : posix::lastError();
}

std::error_code LinuxPlatform::copyBundle (const std::filesystem::path& from, const std::filesystem::path& to)
{
    return posix::copyTree (from, to, stepHook);
}

std::error_code LinuxPlatform::removeTree (const std::filesystem::path& path)
{
    return posix::removeTree (path, stepHook);
}

LockResult LinuxPlatform::lockExclusively (const std::filesystem::path& file)
{
    if (hook (Step::lock, file))
        return { nullptr, LockFailure::cannotOpen };
    // Not through a link, and without waiting on whatever else sits there
    // (a FIFO would block a plain open); it must then be a plain file.
    posix::FileDescriptor descriptor (::open (file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat status {};
    if (! descriptor.valid() || ::fstat (descriptor.get(), &status) != 0 || ! S_ISREG (status.st_mode))
        return { nullptr, LockFailure::cannotOpen };
    if (::flock (descriptor.get(), LOCK_EX | LOCK_NB) != 0)
        return { nullptr, LockFailure::busy };
    return { std::make_unique<FileLock> (std::move (descriptor)), LockFailure::none };
}

std::error_code LinuxPlatform::rename (const std::filesystem::path& from, const std::filesystem::path& to, bool exchange)
{
    if (const auto injected = hook (Step::rename, to))
        return injected;
    const auto flags = exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    return ::renameat2 (AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? std::error_code() : posix::lastError();
}

std::error_code LinuxPlatform::moveToTrash (const std::filesystem::path& path)
{
    return trash::moveToTrash (path, stepHook);
}

std::string LinuxPlatform::newUuid()
{
    unsigned char bytes[16] {};
    for (std::size_t got = 0; got < sizeof (bytes);)
    {
        const auto read = ::getrandom (bytes + got, sizeof (bytes) - got, 0);
        if (read > 0)
            got += (std::size_t) read;
        else if (errno != EINTR)
            std::abort(); // no randomness at all: nothing an update could go on with
    }
    bytes[6] = (unsigned char) ((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = (unsigned char) ((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 15];
    }
    return text;
}

} // namespace orvik::installer
