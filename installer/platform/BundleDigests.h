#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The signature that stands in for a code signature where the system has
// none: a list, inside the bundle, of the SHA-256 of every other file of
// it. A bundle checks out when its files are exactly the listed ones, each
// with its listed digest. This finds a bundle that was changed, cut short
// or added to after the build sealed it; it proves nothing about who sealed
// it, since anyone may write a new list. Apple code signatures are not
// checked by it.
namespace orvik::installer::digests
{

// The list's place in the bundle. Its lines read as `sha256sum` writes
// them: 64 lower-case hexadecimal digits, two spaces, the file's path
// relative to the bundle, a line feed; the paths in byte order.
inline constexpr std::string_view listPath = "Contents/_CodeSignature/SHA256SUMS";

inline constexpr std::size_t maxListBytes = 4 << 20;
inline constexpr std::size_t maxPathBytes = 1024;

struct Entry
{
    std::string digest; // 64 lower-case hexadecimal digits
    std::string path;   // relative to the bundle

    bool operator== (const Entry&) const = default;
};

// A path the list can hold: strict UTF-8 of at most maxPathBytes, no
// control characters or backslashes (which sha256sum would escape),
// '/'-separated components that are neither empty nor "." or "..", and not
// the list itself.
bool isListablePath (std::string_view path);

// The entries of a list, or nothing with the reason in `error`. Only the
// canonical form is accepted, so write gives back the very same bytes.
std::optional<std::vector<Entry>> parse (std::string_view text, std::string* error = nullptr);

// The list text of entries in byte order of their paths.
std::string write (const std::vector<Entry>& entries);

// Every file of the bundle but the list, with its digest, in path order.
// Fails on links, special files and paths the list cannot hold.
std::error_code digestBundle (const std::filesystem::path& bundle, std::vector<Entry>& entries);

// Writes the bundle's list (the build's last step on a bundle).
std::error_code sealBundle (const std::filesystem::path& bundle);

// Whether the bundle's files are exactly those its list names, each with
// its listed digest. `why` says what did not match.
bool checkBundle (const std::filesystem::path& bundle, std::string* why = nullptr);

} // namespace orvik::installer::digests
