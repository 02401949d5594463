#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <juce_core/juce_core.h>

namespace orvik
{

// One file the web view may show: its bytes and their MIME type.
struct Resource
{
    std::vector<std::byte> data;
    juce::String mimeType;
};

// The largest file the web view is served.
inline constexpr std::int64_t maxResourceBytes = 16 * 1024 * 1024;

// Put behind the first "<head>" of every served page, so that nothing a
// page carries can load or run code from outside the bundle.
extern const char* const contentSecurityPolicyElement;

// The address the web view loads every page and resource from; the child
// answers its scheme from serveResource.
extern const char* const resourceProviderRoot;

// The served MIME type of a lower-case extension with its dot, or empty.
juce::String mimeTypeForExtension (const juce::String& lowerCaseExtension);

// The "project" folder of the running bundle's resources; for a binary
// that is no bundle (a Linux .so or program), "project" beside it.
juce::File resourceRoot();

// The file a request path (it begins with "/", below resourceProviderRoot)
// names below the root, or nothing. Stateless and safe on any thread. The
// path may come from any page, so beyond the known types and the size bound
// it is refused for "." or ".." segments (also percent-encoded), a
// backslash, a control character or NUL (also encoded), bytes that are not
// UTF-8, and for a file whose real path (links resolved) leaves the root.
std::optional<Resource> serveResource (const juce::String& path);
std::optional<Resource> serveResource (const juce::File& root, const juce::String& path);

// The navigation filter of both web views: about:blank, and pages below
// the resource root that are under "rack/" or "implementation/" or are no
// ".html" page.
bool pageAllowed (const juce::String& url);

} // namespace orvik
