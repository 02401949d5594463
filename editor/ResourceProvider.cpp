/*
 * Turns a request path into a file's bytes and MIME type, and decides which addresses a view may
 * go to. A path is cut at its query, decoded and checked as text, then resolved on disk and
 * compared with the resolved root, and only then opened and read. The text checks rely on running
 * after the decoding, and the read on getting the resolved path. Every refusal is the same empty
 * optional, with no reason given. The navigation check looks at the address alone and touches no
 * file.
 */
#include "editor/ResourceProvider.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik
{

const char* const contentSecurityPolicyElement =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self' data: blob:; script-src 'self' "
    "'unsafe-inline'; style-src 'self' 'unsafe-inline'; connect-src 'self'; frame-src 'self'; object-src 'none'; "
    "base-uri 'self'\">";

const char* const resourceProviderRoot = "orvik://app/";

namespace
{

struct MimeRow
{
    const char* extension;
    const char* mimeType;
};

// Also the list of what may be served: serveResource refuses an extension without a row here. The
// array's size must follow the rows, since a larger one would leave null pointers at its end.
constexpr std::array<MimeRow, 11> mimeTypes { {
    { ".html", "text/html" },
    { ".js", "text/javascript" },
    { ".css", "text/css" },
    { ".json", "application/json" },
    { ".svg", "image/svg+xml" },
    { ".png", "image/png" },
    { ".webp", "image/webp" },
    { ".jpg", "image/jpeg" },
    { ".jpeg", "image/jpeg" },
    { ".woff2", "font/woff2" },
    { ".woff", "font/woff" },
} };

int hexValue (char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Escapes decoded to bytes; a '%' without two hex digits stays as it is.
std::string decodeEscapes (std::string_view text)
{
    std::string out;
    out.reserve (text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        // A literal plus in a file name therefore has to be requested as "%2B".
        if (c == '+')
            out += ' ';
        else if (c == '%' && i + 2 < text.size() && hexValue (text[i + 1]) >= 0
                 && hexValue (text[i + 2]) >= 0)
        {
            // "%2e" gives 2 * 16 + 14 = 46, a dot. The result is not decoded again, so "%252e"
            // ends as the text "%2e".
            out += static_cast<char> (hexValue (text[i + 1]) * 16 + hexValue (text[i + 2]));
            i += 2;
        }
        else
            out += c;
    }
    return out;
}

bool hasControlCharacter (std::string_view bytes)
{
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
    // below 0x20 and every non-ASCII name would be refused.
    for (const char c : bytes)
        if (static_cast<unsigned char> (c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// The framework's own check lets overlong forms through, and its string
// then writes past its buffer when it copies them.
bool isStrictUtf8 (std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();)
    {
        const auto lead = static_cast<unsigned char> (bytes[i]);
        int extra;
        std::uint32_t code;
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        // 0xc0 and 0xc1 could only begin overlong forms of ASCII, so leaving them out here spares
        // two-byte sequences the range check below.
        if (lead >= 0xc2 && lead <= 0xdf)
            extra = 1, code = lead & 0x1fu;
        else if (lead >= 0xe0 && lead <= 0xef)
            extra = 2, code = lead & 0x0fu;
        else if (lead >= 0xf0 && lead <= 0xf4)
            extra = 3, code = lead & 0x07u;
        else
            return false;
        // The sequence is cut off by the end: with two bytes "e2 82", extra is 2 and 0 + 2 >= 2.
        if (i + (std::size_t) extra >= bytes.size())
            return false;
        for (int k = 1; k <= extra; ++k)
        {
            const auto next = static_cast<unsigned char> (bytes[i + (std::size_t) k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3fu);
        }
        // Examples refused here: "e0 80 80" (code 0, overlong), "ed a0 80" (0xd800, a surrogate)
        // and "f4 90 80 80" (0x110000, too high).
        if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10ffff)) || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += (std::size_t) extra + 1;
    }
    return true;
}

// Empty when the path cannot be resolved, which includes a file that does not exist.
std::string realPathOf (const std::string& path)
{
    char buffer[PATH_MAX];
    if (::realpath (path.c_str(), buffer) == nullptr)
        return {};
    return buffer;
}

// The file read through one descriptor, so that what is checked (a regular
// file within the bound) is what is read.
std::optional<std::vector<std::byte>> readBoundedFile (const std::string& path)
{
    // The caller passes a resolved path, so a link as its last part means the file was replaced
    // since; O_NOFOLLOW makes the open fail then.
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::vector<std::byte>> result;
    struct stat info {};
    if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_size <= maxResourceBytes)
    {
        std::vector<std::byte> bytes (static_cast<std::size_t> (info.st_size));
        std::size_t done = 0;
        bool failed = false;
        while (done < bytes.size())
        {
            const auto n = ::read (fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero here means the file shrank after fstat; serving it would pad the missing end
            // with zero bytes. An empty file never enters the loop and yields an empty vector, not
            // a refusal.
            if (n <= 0)
            {
                failed = true;
                break;
            }
            done += static_cast<std::size_t> (n);
        }
        // A file that grew since fstat would be served cut; refuse instead.
        std::byte extra {};
        if (! failed && ::read (fd, &extra, 1) == 0)
            result = std::move (bytes);
    }
    ::close (fd);
    return result;
}

} // namespace

juce::String mimeTypeForExtension (const juce::String& lowerCaseExtension)
{
    for (const auto& row : mimeTypes)
        if (lowerCaseExtension == row.extension)
            return row.mimeType;
    return {};
}

juce::File resourceRoot()
{
    const auto application = juce::File::getSpecialLocation (juce::File::currentApplicationFile);
    if (application.isDirectory())
        return application.getChildFile ("Contents/Resources/project");
    return application.getParentDirectory().getChildFile ("project");
}

std::optional<Resource> serveResource (const juce::String& path)
{
    return serveResource (resourceRoot(), path);
}

std::optional<Resource> serveResource (const juce::File& root, const juce::String& path)
{
    const std::string raw = path.toStdString();
    // The query goes before decoding, so an encoded question mark stays in the name:
    // "/a%3Fb.js?v=2" becomes "/a?b.js".
    const std::string decoded = decodeEscapes (std::string_view (raw).substr (0, raw.find ('?')));

    if (decoded.empty() || decoded.front() != '/' || decoded.find ('\\') != std::string::npos)
        return std::nullopt;
    // An encoded NUL would cut the name short of the checks below, and
    // control characters have no place in a page's file names.
    if (hasControlCharacter (decoded) || ! isStrictUtf8 (decoded))
        return std::nullopt;

    // Compares whole segments, so "a..b" passes while "/rack/../x.js" stops at its second segment.
    for (std::size_t start = 1;;)
    {
        const auto end = decoded.find ('/', start);
        const auto segment = std::string_view (decoded).substr (start, end == std::string::npos ? std::string::npos : end - start);
        if (segment == "." || segment == "..")
            return std::nullopt;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }

    // A path such as "//x" leaves an absolute "/x" here, which getChildFile takes as it stands;
    // the comparison of real paths below has to catch it.
    const juce::String relative = decoded == "/" ? juce::String ("rack/index.html") : juce::String::fromUTF8 (decoded.data() + 1, (int) decoded.size() - 1);
    const juce::File file = root.getChildFile (relative);
    const juce::String mimeType = mimeTypeForExtension (file.getFileExtension().toLowerCase());
    if (mimeType.isEmpty())
        return std::nullopt;

    // A link inside the root may point anywhere; only where it resolves to
    // counts.
    const std::string realRoot = realPathOf (root.getFullPathName().toStdString());
    const std::string realFile = realPathOf (file.getFullPathName().toStdString());
    // The separator check keeps out siblings that share the prefix: for the root "/a/project", the
    // file "/a/project2/x.js" has '2' at index 10. The size check comes first so that this index
    // exists.
    if (realRoot.empty() || realFile.empty() || realFile.size() <= realRoot.size() + 1
        || realFile.compare (0, realRoot.size(), realRoot) != 0 || realFile[realRoot.size()] != '/')
        return std::nullopt;

    auto bytes = readBoundedFile (realFile);
    if (! bytes)
        return std::nullopt;

    if (mimeType == "text/html")
    {
        // Inserted in the bytes themselves, so a page that is not valid
        // UTF-8 is served as it was written, policy aside.
        static constexpr std::string_view head = "<head>";
        const std::string_view text (reinterpret_cast<const char*> (bytes->data()), bytes->size());
        const auto at = text.find (head);
        if (at != std::string_view::npos)
        {
            const std::string_view policy (contentSecurityPolicyElement);
            const auto* policyBytes = reinterpret_cast<const std::byte*> (policy.data());
            // The insertion may move the buffer, so text must not be used after it. The page may
            // now exceed maxResourceBytes by the policy's length.
            bytes->insert (bytes->begin() + static_cast<std::ptrdiff_t> (at + head.size()), policyBytes, policyBytes + policy.size());
        }
    }
    return Resource { std::move (*bytes), mimeType };
}

bool pageAllowed (const juce::String& url)
{
    if (url == "about:blank")
        return true;
    if (! url.startsWith (resourceProviderRoot))
        return false;
    auto rest = url.substring ((int) std::string_view (resourceProviderRoot).size());
    rest = rest.upToFirstOccurrenceOf ("?", false, false).upToFirstOccurrenceOf ("#", false, false);
    // An empty rest is the root itself, for which serveResource picks the rack's index page.
    if (rest.isEmpty() || rest.startsWith ("rack/") || rest.startsWith ("implementation/"))
        return true;
    return ! rest.endsWithIgnoreCase (".html");
}

} // namespace orvik
