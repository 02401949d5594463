/*
 * Moves a file or folder into the user's home Trash as a pair: the item under "files", a
 * ".trashinfo" record under "info". moveToTrash settles on a free name by creating the record
 * first, then renames the item in, or copies and removes it when the Trash lies on another file
 * system. A failure before the item has arrived takes the record back out. The step hook runs
 * ahead of the changes and can make them fail.
 */
#include "installer/platform/FreedesktopTrash.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "installer/platform/PosixFiles.h"

namespace orvik::installer::trash
{
namespace
{

std::error_code hookError (const StepHook& hook, Step step, const std::filesystem::path& path)
{
    return hook ? hook (step, path) : std::error_code();
}

// Local time without a zone suffix, as infoText expects it; the text is 19 characters, well within
// the buffer.
std::string nowAsDeletionDate()
{
    const auto now = std::time (nullptr);
    struct tm local {};
    ::localtime_r (&now, &local);
    char text[32] {};
    std::strftime (text, sizeof (text), "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// The n-th candidate name: "Orvik.vst3", then "Orvik.2.vst3", "Orvik.3.vst3", ...
std::string candidateName (const std::filesystem::path& item, int n)
{
    const auto name = item.filename();
    if (n == 1)
        return name.string();
    // Only the last extension moves behind the number: "a.tar.gz" becomes "a.tar.2.gz", and a name
    // without one, "Notes", becomes "Notes.2".
    return name.stem().string() + "." + std::to_string (n) + name.extension().string();
}

// A write may take only part of the text, so the loop goes on from `done`; one interrupted by a
// signal is repeated.
std::error_code writeAll (int descriptor, const std::string& text)
{
    for (std::size_t done = 0; done < text.size();)
    {
        const auto put = ::write (descriptor, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return posix::lastError();
        done += (std::size_t) put;
    }
    return {};
}

} // namespace

std::filesystem::path homeTrash()
{
    if (const char* data = std::getenv ("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
        return std::filesystem::path (data) / "Trash";
    std::filesystem::path home;
    if (const char* variable = std::getenv ("HOME"); variable != nullptr && variable[0] != '\0')
        home = variable;
    else if (const auto* account = ::getpwuid (::getuid()); account != nullptr && account->pw_dir != nullptr)
        home = account->pw_dir;
    return home / ".local/share/Trash";
}

std::string infoText (const std::filesystem::path& original, std::string_view deletionDate)
{
    // The path is written as a URL path: bytes other than the unreserved
    // ones and '/' percent-encoded, so line breaks or '%' in a name cannot
    // break the file.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string path;
    for (const auto c : original.string())
    {
        // Unsigned, since a negative char would index outside `hex`. A space (0x20) gives "%20",
        // the two UTF-8 bytes of "é" give "%C3%A9".
        const auto byte = (unsigned char) c;
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-'
            || byte == '.' || byte == '_' || byte == '~' || byte == '/')
            path += c;
        else
        {
            path += '%';
            path += hex[byte >> 4];
            path += hex[byte & 15];
        }
    }
    return "[Trash Info]\nPath=" + path + "\nDeletionDate=" + std::string (deletionDate) + "\n";
}

std::error_code moveToTrash (const std::filesystem::path& item, const StepHook& hook)
{
    // The record needs an absolute path. Normalising works on the text alone, so an item that is
    // itself a link stays the link and is moved as one.
    const auto original = std::filesystem::absolute (item).lexically_normal();
    const auto trash = homeTrash();
    // The trash folders are the user's alone.
    for (const auto* folder : { "files", "info" })
        if (const auto error = posix::createFolders (trash / folder, 0700, hook))
            return error;
    std::error_code error;
    const auto files = posix::openFolder (trash / "files", error);
    if (error)
        return error;
    const auto infos = posix::openFolder (trash / "info", error);
    if (error)
        return error;

    // The text does not depend on the candidate name, so one serves all attempts.
    const auto info = infoText (original, nowAsDeletionDate());
    for (int n = 1; n <= 10000; ++n)
    {
        const auto name = candidateName (original, n);
        const auto infoName = name + ".trashinfo";
        struct stat status {};
        // Not following links makes a dangling link count as a taken name too.
        if (::fstatat (files.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
            continue;

        // Creating the information file exclusively is what reserves the name.
        if ((error = hookError (hook, Step::trashInfo, trash / "info" / infoName)))
            return error;
        posix::FileDescriptor infoFile (::openat (infos.get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (! infoFile.valid())
        {
            if (errno == EEXIST)
                continue;
            return posix::lastError();
        }
        const auto dropInfo = [&infos, &infoName] { ::unlinkat (infos.get(), infoName.c_str(), 0); };
        // The close is checked as well, since a failed write may only be reported there.
        if ((error = writeAll (infoFile.get(), info)) || (error = infoFile.close()))
        {
            dropInfo();
            return error;
        }

        const auto target = trash / "files" / name;
        // A hook that returns cross_device_link leads into the copy branch below, without a second
        // file system.
        error = hookError (hook, Step::trashMove, target);
        if (! error && ::renameat2 (AT_FDCWD, original.c_str(), files.get(), name.c_str(), RENAME_NOREPLACE) != 0)
            error = posix::lastError();
        if (! error)
            return {};
        // The name was taken between the check above and the rename, which never replaces; the
        // next candidate gets a record of its own.
        if (error == std::errc::file_exists)
        {
            dropInfo();
            continue;
        }
        if (error != std::errc::cross_device_link)
        {
            dropInfo();
            return error;
        }

        // On another file system: a copy in the Trash, then the original goes.
        if ((error = posix::copyTree (original, target, hook)))
        {
            // a name taken meanwhile is another item's: only a copy of ours goes
            if (error != std::errc::file_exists)
                posix::removeTree (target, {});
            dropInfo();
            return error;
        }
        // From here the Trash holds the full copy, so a failed removal leaves copy and record in
        // place: parts of the original may already be gone.
        return posix::removeTree (original, hook);
    }
    return std::make_error_code (std::errc::file_exists);
}

} // namespace orvik::installer::trash
