/*
 * File work on open folder descriptors: copying, removing and visiting whole trees, and a few
 * single operations. The tree functions open the top folder once and reach the entries below it by
 * name relative to an open parent, without following links, so a path swapped during a walk does
 * not lead it elsewhere. Copying and visiting stop at the first error, while removal carries on
 * and reports the first one. Where a hook is taken, it runs ahead of each change, and its error
 * stands in for a failure of that step.
 */
#include "installer/platform/PosixFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace orvik::installer::posix
{

// The descriptor held so far is closed first, and an error from that is dropped. The self test
// keeps an object assigned to itself from closing its own file.
FileDescriptor& FileDescriptor::operator= (FileDescriptor&& other) noexcept
{
    if (this != &other)
    {
        close();
        fd = other.release();
    }
    return *this;
}

// Nobody hears of an error here, so code that writes calls close itself and checks the result.
FileDescriptor::~FileDescriptor()
{
    close();
}

// Gives the descriptor up without closing it; -1 marks an object that holds none, which the
// destructor then leaves alone.
int FileDescriptor::release()
{
    const auto descriptor = fd;
    fd = -1;
    return descriptor;
}

std::error_code FileDescriptor::close()
{
    if (fd < 0)
        return {};
    // Released before the call, so the object is empty even when closing fails. A second attempt
    // could hit an unrelated file that got the same number meanwhile.
    const auto result = ::close (release());
    return result == 0 ? std::error_code() : lastError();
}

// Has to come right after the failed call, before another one changes errno. The generic category
// lets callers compare the result with std::errc values, as moveToTrash does with file_exists.
std::error_code lastError()
{
    return { errno, std::generic_category() };
}

namespace
{

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code hookError (const StepHook& hook, Step step, const std::filesystem::path& path)
{
    return hook ? hook (step, path) : std::error_code();
}

// Sets `error` on success too, so a variable used in a loop carries nothing over from an earlier
// entry.
FileDescriptor openFolderAt (int folder, const std::string& name, std::error_code& error)
{
    FileDescriptor descriptor (::openat (folder, name.c_str(), folderFlags));
    error = descriptor.valid() ? std::error_code() : lastError();
    return descriptor;
}

// The names in an open folder, sorted so every walk goes the same way.
std::error_code listNames (int folder, std::vector<std::string>& names)
{
    // closedir also closes the descriptor it was given, so the stream gets a copy and the caller's
    // stays open. Both share one read position, hence the rewind: without it a folder listed
    // before could appear empty.
    const int copy = ::dup (folder);
    if (copy < 0)
        return lastError();
    DIR* stream = ::fdopendir (copy);
    if (stream == nullptr)
    {
        const auto error = lastError();
        ::close (copy);
        return error;
    }
    ::rewinddir (stream);
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const auto* entry = ::readdir (stream))
    {
        const std::string name (entry->d_name);
        if (name != "." && name != "..")
            names.push_back (name);
        errno = 0;
    }
    const auto error = errno != 0 ? lastError() : std::error_code();
    ::closedir (stream);
    // Names read before a failure are still handed over, sorted; removeContents goes on with them.
    std::sort (names.begin(), names.end());
    return error;
}

// What a bundle walk refuses to step through or copy.
std::error_code unsupported (const struct stat& status)
{
    // For a link this is the same error that opening it with O_NOFOLLOW gives, so callers see one
    // error whichever check meets it.
    return std::make_error_code (S_ISLNK (status.st_mode) ? std::errc::too_many_symbolic_link_levels
                                                          : std::errc::operation_not_supported);
}

// A plain file opened for reading without following a link or waiting on a
// FIFO, confirmed plain once open.
FileDescriptor openPlainFile (int folder, const std::string& name, struct stat& status, std::error_code& error)
{
    FileDescriptor descriptor (::openat (folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (! descriptor.valid())
    {
        error = lastError();
        return {};
    }
    // Asks the open descriptor, not the name: what was opened is what gets checked, even if the
    // name has been given to something else since the folder was listed.
    if (::fstat (descriptor.get(), &status) != 0)
    {
        error = lastError();
        return {};
    }
    if (! S_ISREG (status.st_mode))
    {
        error = unsupported (status);
        return {};
    }
    error = {};
    return descriptor;
}

std::error_code copyBytes (int from, int to)
{
    std::vector<char> buffer (1 << 18);
    for (;;)
    {
        const auto got = ::read (from, buffer.data(), buffer.size());
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        if (got == 0)
            return {};
        // A write may take less than it was offered: of 1000 bytes read, a first write may take
        // 600, and the next round offers the other 400.
        for (ssize_t done = 0; done < got;)
        {
            const auto put = ::write (to, buffer.data() + done, (std::size_t) (got - done));
            if (put < 0)
            {
                if (errno == EINTR)
                    continue;
                return lastError();
            }
            done += put;
        }
    }
}

std::error_code copyFile (int fromFolder, int toFolder, const std::string& name, const std::filesystem::path& to,
                          const StepHook& hook)
{
    std::error_code error;
    struct stat status {};
    const auto source = openPlainFile (fromFolder, name, status, error);
    if (error)
        return error;
    if (const auto injected = hookError (hook, Step::copy, to))
        return injected;
    // O_EXCL makes an existing target an error instead of overwriting it, and 0600 keeps the file
    // private until its content is complete.
    FileDescriptor target (::openat (toFolder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (! target.valid())
        return lastError();
    if ((error = copyBytes (source.get(), target.get())))
        return error;
    // Set on the descriptor, so the umask has no say. The mask drops the set-user-ID, set-group-ID
    // and sticky bits: 04755 becomes 0755.
    if (::fchmod (target.get(), status.st_mode & 0777) != 0)
        return lastError();
    return target.close();
}

// Creates `name` in the target parent and fills it from the open source folder, one call per
// level. A name already taken fails at mkdirat with file_exists, by which moveToTrash knows that
// the folder there is not its own. After an error the partial copy stays, and clearing it is up to
// the caller.
std::error_code copyFolder (int source, mode_t mode, int targetParent, const std::string& name,
                            const std::filesystem::path& to, const StepHook& hook, int depth)
{
    // Each level keeps a source and a target folder open as well as its stack frame, so the limit
    // bounds descriptors and stack alike.
    if (depth > maxDepth)
        return std::make_error_code (std::errc::filename_too_long);
    if (const auto injected = hookError (hook, Step::copy, to))
        return injected;
    // Private while it fills; its own mode once complete.
    if (::mkdirat (targetParent, name.c_str(), 0700) != 0)
        return lastError();
    std::error_code error;
    const auto target = openFolderAt (targetParent, name, error);
    if (error)
        return error;

    std::vector<std::string> names;
    if ((error = listNames (source, names)))
        return error;
    for (const auto& entry : names)
    {
        struct stat status {};
        // A link is reported as a link, so it reaches the last branch and is refused instead of
        // being copied as what it points to.
        if (::fstatat (source, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return lastError();
        if (S_ISDIR (status.st_mode))
        {
            const auto folder = openFolderAt (source, entry, error);
            if (error)
                return error;
            error = copyFolder (folder.get(), status.st_mode, target.get(), entry, to / entry, hook, depth + 1);
        }
        else if (S_ISREG (status.st_mode))
            error = copyFile (source, target.get(), entry, to / entry, hook);
        else
            error = unsupported (status);
        if (error)
            return error;
    }
    // Last, because a source mode without write permission, such as 0555, would keep an ordinary
    // user from creating the entries.
    return ::fchmod (target.get(), mode & 0777) == 0 ? std::error_code() : lastError();
}

// Empties an open folder, contents before the folder that holds them. An entry that fails does not
// stop the others, so as much as possible goes, and the first error is returned.
std::error_code removeContents (int folder, const std::filesystem::path& path, const StepHook& hook, int depth)
{
    if (depth > maxDepth)
        return std::make_error_code (std::errc::filename_too_long);
    std::vector<std::string> names;
    auto first = listNames (folder, names);
    for (const auto& name : names)
    {
        struct stat status {};
        if (::fstatat (folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        {
            // An entry that vanished since the listing is what removal wanted anyway, so it is no
            // error.
            if (errno != ENOENT && ! first)
                first = lastError();
            continue;
        }
        std::error_code error;
        const bool isFolder = S_ISDIR (status.st_mode);
        if (isFolder)
        {
            const auto inner = openFolderAt (folder, name, error);
            if (! error)
                error = removeContents (inner.get(), path / name, hook, depth + 1);
        }
        // Skipped when the inner folder could not be opened or emptied; removing it would fail and
        // add nothing to the error already held.
        if (! error)
            error = hookError (hook, Step::remove, path / name);
        // unlinkat removes a link itself, never its target; only a real folder gets AT_REMOVEDIR.
        if (! error && ::unlinkat (folder, name.c_str(), isFolder ? AT_REMOVEDIR : 0) != 0)
            error = lastError();
        if (error && ! first)
            first = error;
    }
    return first;
}

// Calls the visitor with paths relative to the top: "Contents", then "Contents/Info.plist". The
// order is sorted within each folder, which is not the byte order of whole paths: "a/b" is visited
// before "a.txt", although '.' sorts before '/'. A caller that needs the latter has to sort.
std::error_code visitFolder (int folder, const std::string& prefix, const FileVisitor& visitor, int depth)
{
    if (depth > maxDepth)
        return std::make_error_code (std::errc::filename_too_long);
    std::vector<std::string> names;
    if (const auto error = listNames (folder, names))
        return error;
    for (const auto& name : names)
    {
        struct stat status {};
        if (::fstatat (folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return lastError();
        const auto relative = prefix.empty() ? name : prefix + "/" + name;
        std::error_code error;
        if (S_ISDIR (status.st_mode))
        {
            const auto inner = openFolderAt (folder, name, error);
            if (! error)
                error = visitFolder (inner.get(), relative, visitor, depth + 1);
        }
        else if (S_ISREG (status.st_mode))
        {
            const auto file = openPlainFile (folder, name, status, error);
            // The descriptor is closed once this branch ends, so the visitor must do its reading
            // before it returns.
            if (! error)
                error = visitor (relative, file.get());
        }
        else
            error = unsupported (status);
        if (error)
            return error;
    }
    return {};
}

} // namespace

FileDescriptor openFolder (const std::filesystem::path& folder, std::error_code& error)
{
    // The parent path of a bare name is empty and means the current folder. O_NOFOLLOW covers the
    // last component only; links further up the path are followed.
    FileDescriptor descriptor (::open (folder.empty() ? "." : folder.c_str(), folderFlags));
    error = descriptor.valid() ? std::error_code() : lastError();
    return descriptor;
}

std::error_code createFolders (const std::filesystem::path& folder, mode_t mode, const StepHook& hook)
{
    std::filesystem::path path;
    for (const auto& component : folder)
    {
        path /= component;
        struct stat status {};
        // For "/a/b" the loop tests "/", "/a" and "/a/b". stat follows links, so a link to a
        // folder counts as a folder, and folders that exist keep their mode.
        if (::stat (path.c_str(), &status) == 0)
        {
            if (! S_ISDIR (status.st_mode))
                return std::make_error_code (std::errc::not_a_directory);
            continue;
        }
        if (const auto injected = hookError (hook, Step::createFolder, path))
            return injected;
        // Another process may create the folder between the test and this call. That is accepted,
        // but the second stat has to confirm that it is a folder.
        if (::mkdir (path.c_str(), mode) != 0 && errno != EEXIST)
            return lastError();
        if (::stat (path.c_str(), &status) != 0)
            return lastError();
        if (! S_ISDIR (status.st_mode))
            return std::make_error_code (std::errc::not_a_directory);
    }
    return {};
}

std::error_code copyTree (const std::filesystem::path& from, const std::filesystem::path& to, const StepHook& hook)
{
    std::error_code error;
    const auto source = openFolder (from, error);
    if (error)
        return error;
    // The parent must already exist; copyTree creates nothing above `to`.
    const auto parent = openFolder (to.parent_path(), error);
    if (error)
        return error;
    struct stat status {};
    if (::fstat (source.get(), &status) != 0)
        return lastError();
    return copyFolder (source.get(), status.st_mode, parent.get(), to.filename().string(), to, hook, 0);
}

std::error_code removeTree (const std::filesystem::path& path, const StepHook& hook)
{
    struct stat status {};
    // Nothing there counts as removed, so a repeated call succeeds.
    if (::lstat (path.c_str(), &status) != 0)
        return errno == ENOENT ? std::error_code() : lastError();
    std::error_code first;
    if (S_ISDIR (status.st_mode))
    {
        const auto folder = openFolder (path, first);
        if (! first)
            first = removeContents (folder.get(), path, hook, 0);
    }
    // Tried even after a failure inside. The rmdir then usually fails because the folder is not
    // empty, and the earlier, more telling error is the one returned.
    auto error = hookError (hook, Step::remove, path);
    if (! error && (S_ISDIR (status.st_mode) ? ::rmdir (path.c_str()) : ::unlink (path.c_str())) != 0)
        error = lastError();
    return first ? first : error;
}

std::error_code visitFiles (const std::filesystem::path& folder, const FileVisitor& visitor)
{
    std::error_code error;
    const auto descriptor = openFolder (folder, error);
    if (error)
        return error;
    return visitFolder (descriptor.get(), {}, visitor, 0);
}

std::error_code readFile (const std::filesystem::path& file, std::size_t maxBytes, std::string& bytes)
{
    // O_NONBLOCK keeps a FIFO from blocking the open; the check for a plain file then turns it
    // away.
    FileDescriptor descriptor (::open (file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (! descriptor.valid())
        return lastError();
    struct stat status {};
    if (::fstat (descriptor.get(), &status) != 0)
        return lastError();
    if (! S_ISREG (status.st_mode))
        return unsupported (status);
    bytes.clear();
    std::vector<char> buffer (1 << 16);
    for (;;)
    {
        const auto got = ::read (descriptor.get(), buffer.data(), buffer.size());
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        if (got == 0)
            return {};
        bytes.append (buffer.data(), (std::size_t) got);
        // Checked after each piece of at most 64 KiB, so a file that grows while being read cannot
        // take much more memory than the limit. Exactly maxBytes still passes. After an error
        // `bytes` may hold a part of the file.
        if (bytes.size() > maxBytes)
            return std::make_error_code (std::errc::file_too_large);
    }
}

} // namespace orvik::installer::posix
