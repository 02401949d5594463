// Request paths from any page the web view shows, through the resource
// provider against a root that holds a few pages, a link to a file outside
// it and a folder beside it whose name starts like the root's. A served
// path gives exactly the bytes of one of the root's own files (with the
// security policy after the first "<head>" of a page) and its MIME type;
// nothing outside the root is ever served, and no decoded byte sequence
// (overlong UTF-8 forms included) breaks the provider.

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "editor/ResourceProvider.h"
#include "fuzz/support/FuzzSupport.h"

namespace
{

constexpr const char* target = "resource-path";

struct Root
{
    Root()
    {
        char pattern[] = "/tmp/orvik-resource-fuzz-XXXXXX";
        if (::mkdtemp (pattern) == nullptr)
            std::abort();
        base = juce::File (pattern);
        root = base.getChildFile ("project");
        add ("rack/index.html", "<head>index");
        add ("rack/a.js", "script");
        add ("rack/Picture.PNG", "png");
        add ("implementation/x.css", "css");
        add ("rack/notes.txt", "text");
        base.getChildFile ("secret.html").replaceWithText ("<head>SECRET");
        base.getChildFile ("project-other/b.js").create();
        base.getChildFile ("project-other/b.js").replaceWithText ("SECRET");
        (void) ::symlink (base.getChildFile ("secret.html").getFullPathName().toRawUTF8(),
                          root.getChildFile ("rack/out.html").getFullPathName().toRawUTF8());
        (void) ::symlink (base.getChildFile ("project-other").getFullPathName().toRawUTF8(),
                          root.getChildFile ("other").getFullPathName().toRawUTF8());
    }

    void add (const char* relative, const char* content)
    {
        const auto file = root.getChildFile (relative);
        file.getParentDirectory().createDirectory();
        file.replaceWithText (content);
    }

    juce::File base, root;
};

const Root& fixture()
{
    static const Root root;
    return root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto& fixed = fixture();
    // Paths reach the provider as text the JSON check has let through, so
    // valid UTF-8; any other byte arrives percent-encoded, which is where
    // the provider's own decoding must hold.
    std::string text;
    for (std::size_t i = 0; i < size; ++i)
    {
        static constexpr char hex[] = "0123456789ABCDEF";
        const auto byte = data[i];
        if (byte >= 0x20 && byte < 0x7f)
            text += static_cast<char> (byte);
        else
        {
            text += '%';
            text += hex[byte >> 4];
            text += hex[byte & 15];
        }
    }
    const auto path = juce::String (text);
    const auto served = orvik::serveResource (fixed.root, path);
    if (! served)
        return 0;

    const std::string bytes (reinterpret_cast<const char*> (served->data.data()), served->data.size());
    if (bytes.find ("SECRET") != std::string::npos)
        orvik::fuzzing::violation (target, "a file outside the root was served", path);

    struct Known
    {
        const char* content;
        const char* mimeType;
    };
    const std::string policy = orvik::contentSecurityPolicyElement;
    const Known known[] = {
        { "index", "text/html" }, { "script", "text/javascript" }, { "png", "image/png" }, { "css", "text/css" },
    };
    for (const auto& k : known)
    {
        const std::string expected = std::string (k.mimeType) == "text/html" ? "<head>" + policy + k.content : std::string (k.content);
        if (bytes == expected)
        {
            if (served->mimeType != k.mimeType)
                orvik::fuzzing::violation (target, "served with another type", path + " " + served->mimeType);
            return 0;
        }
    }
    orvik::fuzzing::violation (target, "served bytes that are no file of the root", path);
}
