#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "installer/platform/StepHook.h"

// File operations on descriptors, so a link planted inside a bundle or a
// staging folder is never followed: every folder below the starting point is
// opened relative to its parent without following a link, and everything
// the copy creates is created exclusively.
namespace orvik::installer::posix
{

// Deeper bundles than this are refused rather than walked.
inline constexpr int maxDepth = 64;

class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor (int descriptor) : fd (descriptor) {}
    FileDescriptor (FileDescriptor&& other) noexcept : fd (other.release()) {}
    FileDescriptor& operator= (FileDescriptor&& other) noexcept;
    FileDescriptor (const FileDescriptor&) = delete;
    FileDescriptor& operator= (const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    int release();
    // Closes now and reports what close reports (a late write error).
    std::error_code close();

private:
    int fd = -1;
};

std::error_code lastError();

// The folder opened for reading, failing when its last component is a link.
FileDescriptor openFolder (const std::filesystem::path& folder, std::error_code& error);

// Creates the folder and its missing parents with the mode; an existing
// folder is fine, anything else in the way fails with "not a directory".
std::error_code createFolders (const std::filesystem::path& folder, mode_t mode, const StepHook& hook);

// Copies the folder `from` to `to` (which must not exist; its parent must).
// Folders and plain files only: a link or special file anywhere in the
// source fails the copy. Permission bits are kept, set-id bits dropped.
std::error_code copyTree (const std::filesystem::path& from, const std::filesystem::path& to, const StepHook& hook);

// Removes the path and, for a folder, everything in it; links are removed,
// never followed. A missing path is not an error. Keeps going past a
// failure and reports the first.
std::error_code removeTree (const std::filesystem::path& path, const StepHook& hook);

// Calls the visitor with each plain file below the folder: its path
// relative to the folder ('/'-separated) and a descriptor open for reading.
// A link or special file anywhere fails the walk.
using FileVisitor = std::function<std::error_code (const std::string& relativePath, int descriptor)>;
std::error_code visitFiles (const std::filesystem::path& folder, const FileVisitor& visitor);

// A plain file's bytes, failing for anything else and for files longer than
// maxBytes. Opening never waits (a FIFO in its place fails, never hangs).
std::error_code readFile (const std::filesystem::path& file, std::size_t maxBytes, std::string& bytes);

} // namespace orvik::installer::posix
