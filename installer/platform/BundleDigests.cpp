/*
 * Seals a bundle with a list of its files' SHA-256 digests and later checks the files against it.
 * sealBundle and checkBundle both get their entries from digestBundle, which walks the files,
 * hashes each through DescriptorStream and sorts by path. write and parse turn entries into text
 * and back. parse accepts only that one sorted spelling, so checking comes down to comparing two
 * vectors. The list file is left out of its own entries, as it cannot contain its own digest.
 */
#include "installer/platform/BundleDigests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <juce_cryptography/juce_cryptography.h>

#include "installer/Text.h"
#include "installer/platform/PosixFiles.h"

namespace orvik::installer::digests
{
namespace
{

constexpr std::size_t digestLength = 64;

bool isLowerHex (std::string_view text)
{
    // Capitals are refused because digests are compared as text and JUCE writes them in lower
    // case.
    for (const auto c : text)
        if (! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// A descriptor read as a JUCE stream for the digest, which asks for 64
// bytes at a time and takes a short read for the end: reads are served
// whole from a buffer refilled in large reads.
class DescriptorStream final : public juce::InputStream
{
public:
    explicit DescriptorStream (int descriptor) : fd (descriptor), buffer (1 << 16) {}

    // -1 tells JUCE that the length is unknown, so the digest reads until the stream ends.
    juce::int64 getTotalLength() override { return -1; }
    // The end is known only after a read has returned nothing, so even an empty file is not
    // exhausted before its first read.
    bool isExhausted() override { return atEnd && next == filled; }
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64) override { return false; }

    int read (void* destination, int bytes) override
    {
        auto* out = static_cast<char*> (destination);
        int done = 0;
        // Goes on across refills until the request is met. If the system returned 100 bytes, the
        // second request for 64 takes the 36 left over and 28 from the next refill; returning just
        // 36 would end the digest early.
        while (done < bytes && ! isExhausted())
        {
            if (next == filled && ! refill())
                break;
            const auto count = std::min ((std::size_t) (bytes - done), filled - next);
            std::memcpy (out + done, buffer.data() + next, count);
            next += count;
            done += (int) count;
        }
        position += done;
        return done;
    }

    // Set when a read fails. The stream can then only report an end, so the digest still
    // completes, over part of the file.
    bool failed = false;

private:
    bool refill()
    {
        next = filled = 0;
        for (;;)
        {
            const auto got = ::read (fd, buffer.data(), buffer.size());
            // A signal can interrupt a read before any data arrives; that is neither an end nor a
            // failure, so it is tried again.
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
            {
                failed = got < 0;
                atEnd = true;
                return false;
            }
            filled = (std::size_t) got;
            return true;
        }
    }

    int fd;
    std::vector<char> buffer;
    std::size_t next = 0, filled = 0;
    bool atEnd = false;
    juce::int64 position = 0;
};

std::error_code digestOf (int descriptor, std::string& digest)
{
    DescriptorStream stream (descriptor);
    const juce::SHA256 sha (stream);
    // Must be tested before the digest is used, since a failed read looks like a normal end to
    // SHA256.
    if (stream.failed)
        return std::make_error_code (std::errc::io_error);
    digest = sha.toHexString().toStdString();
    return {};
}

} // namespace

bool isListablePath (std::string_view path)
{
    if (path.empty() || path.size() > maxPathBytes || path == listPath || ! isStrictUtf8 (path))
        return false;
    // A line feed in a path would split its line in the list, so control characters are refused
    // altogether, and the backslash with them.
    for (const auto c : path)
        if ((unsigned char) c < 0x20 || c == 0x7f || c == '\\')
            return false;
    std::size_t start = 0;
    for (;;)
    {
        const auto end = path.find ('/', start);
        const auto component = path.substr (start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Empty components rule out "/a", "a//b" and "a/", and the dot names rule out climbing, so
        // an accepted path stays below the bundle and has one spelling.
        if (component.empty() || component == "." || component == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

std::optional<std::vector<Entry>> parse (std::string_view text, std::string* error)
{
    const auto refuse = [error] (std::string why) -> std::optional<std::vector<Entry>>
    {
        if (error != nullptr)
            *error = std::move (why);
        return std::nullopt;
    };
    if (text.size() > maxListBytes)
        return refuse ("the digest list is too large");

    std::vector<Entry> entries;
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < text.size();)
    {
        ++lineNumber;
        const auto end = text.find ('\n', start);
        if (end == std::string_view::npos)
            return refuse ("line " + std::to_string (lineNumber) + " has no line feed");
        const auto line = text.substr (start, end - start);
        start = end + 1;

        // The shortest line is 67 bytes: 64 digits, two spaces and one byte of path. The length is
        // tested first because substr throws when it starts past the end.
        if (line.size() < digestLength + 3 || line.substr (digestLength, 2) != "  " || ! isLowerHex (line.substr (0, digestLength)))
            return refuse ("line " + std::to_string (lineNumber) + " is not a digest and a path");
        Entry entry { std::string (line.substr (0, digestLength)), std::string (line.substr (digestLength + 2)) };
        if (! isListablePath (entry.path))
            return refuse ("line " + std::to_string (lineNumber) + " names a path the list cannot hold");
        // Strictly rising order refuses repeats as well, and it is the order digestBundle sorts
        // into, which checkBundle's comparison of whole vectors depends on.
        if (! entries.empty() && ! (entries.back().path < entry.path))
            return refuse ("line " + std::to_string (lineNumber) + " is out of order or repeats a path");
        entries.push_back (std::move (entry));
    }
    return entries;
}

std::string write (const std::vector<Entry>& entries)
{
    std::string text;
    for (const auto& entry : entries)
        text += entry.digest + "  " + entry.path + "\n";
    return text;
}

std::error_code digestBundle (const std::filesystem::path& bundle, std::vector<Entry>& entries)
{
    entries.clear();
    const auto error = posix::visitFiles (bundle, [&entries] (const std::string& path, int descriptor) -> std::error_code
    {
        if (path == listPath)
            return {};
        // Reported as an error and not skipped, since a skipped file would be in the bundle
        // without any digest covering it.
        if (! isListablePath (path))
            return std::make_error_code (std::errc::invalid_argument);
        Entry entry { {}, path };
        if (const auto failed = digestOf (descriptor, entry.digest))
            return failed;
        entries.push_back (std::move (entry));
        return {};
    });
    // the walk goes through each folder in name order, which is not quite
    // the byte order of whole paths ("a/b" sorts after "a-c")
    std::sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) { return a.path < b.path; });
    // After an error the entries may be incomplete; both callers return without using them.
    return error;
}

std::error_code sealBundle (const std::filesystem::path& bundle)
{
    std::vector<Entry> entries;
    // Hashing comes before the list is opened, so a bundle that cannot be read through keeps the
    // list it had.
    if (const auto error = digestBundle (bundle, entries))
        return error;
    const auto list = bundle / listPath;
    if (const auto error = posix::createFolders (list.parent_path(), 0755, {}))
        return error;
    const auto text = write (entries);
    // O_TRUNC drops a longer earlier list, and O_NOFOLLOW makes the open fail on a symbolic link
    // instead of writing to the file it points at.
    posix::FileDescriptor file (::open (list.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (! file.valid())
        return posix::lastError();
    for (std::size_t done = 0; done < text.size();)
    {
        const auto put = ::write (file.get(), text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return posix::lastError();
        // A write may take only part of the text, so the next one starts where it stopped.
        done += (std::size_t) put;
    }
    // Closing can be the first to report a failed write, so its result is the result of sealing.
    return file.close();
}

bool checkBundle (const std::filesystem::path& bundle, std::string* why)
{
    const auto fail = [why] (std::string reason)
    {
        if (why != nullptr)
            *why = std::move (reason);
        return false;
    };
    std::string text;
    if (const auto error = posix::readFile (bundle / listPath, maxListBytes, text))
        return fail ("no digest list: " + error.message());
    std::string parseError;
    const auto listed = parse (text, &parseError);
    if (! listed)
        return fail (parseError);
    std::vector<Entry> found;
    if (const auto error = digestBundle (bundle, found))
        return fail ("the bundle cannot be read through: " + error.message());
    if (found == *listed)
        return true;
    // Finds the first difference, only to word the reason. With a and c found but a, b and c
    // listed, position 1 holds c against b, so c is named as unexpected; "is missing" appears only
    // when the found files run out first.
    for (std::size_t i = 0; i < std::max (found.size(), listed->size()); ++i)
    {
        if (i >= found.size())
            return fail (listed->at (i).path + " is missing");
        if (i >= listed->size() || found[i].path != listed->at (i).path)
            return fail (found[i].path + " is not what the list names there");
        if (found[i].digest != listed->at (i).digest)
            return fail (found[i].path + " has changed");
    }
    return fail ("the files differ from the list");
}

} // namespace orvik::installer::digests
