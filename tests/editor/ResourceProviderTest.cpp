// The resource provider serves the bundle's page files to any page the web
// view shows, so every request path is outside input.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "editor/ResourceProvider.h"

namespace orvik::testing
{
namespace
{

std::string text (const Resource& resource)
{
    // The length is passed explicitly because the served bytes carry no terminator. The cast only
    // changes how the bytes are viewed.
    return std::string (reinterpret_cast<const char*> (resource.data.data()), resource.data.size());
}

// A resource root with a few pages in a fresh temporary folder, and a file
// outside it that links inside must not reach.
class ResourceRoot : public ::testing::Test
{
protected:
    // Builds the tree anew for each test, so a test may add files of its own, as the size test
    // does. A fatal failure here, or in a write call, keeps the test body from running.
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array. Afterwards it holds
        // the name of the created folder.
        char pattern[] = "/tmp/orvik-resources-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        base = juce::File (pattern);
        root = base.getChildFile ("project");
        write ("rack/index.html", "<html><head><title>rack</title></head><body></body></html>");
        write ("rack/app.js", "console.log(1);");
        write ("rack/picture.PNG", "png");
        write ("rack/notes.txt", "text");
        write ("rack/two heads.html", "<head>a<head>b");
        write ("rack/upper.html", "<HEAD>x");
        write ("rack/attributes.html", "<head lang=\"en\">x");
        write ("rack/headless.html", "<p>x</p>");
        write ("rack/caf\xc3\xa9.css", "caf\xc3\xa9");
        base.getChildFile ("secret.html").replaceWithText ("<head>secret");
        // The link has a served extension and an existing target, so a refusal of it can only come
        // from where the target lies.
        ASSERT_EQ (::symlink (base.getChildFile ("secret.html").getFullPathName().toRawUTF8(),
                              root.getChildFile ("rack/outside.html").getFullPathName().toRawUTF8()),
                   0);
        // The counterpart to the link above: its target stays under the root, so it is served as
        // app.js is.
        ASSERT_EQ (::symlink (root.getChildFile ("rack/app.js").getFullPathName().toRawUTF8(),
                              root.getChildFile ("rack/inside.js").getFullPathName().toRawUTF8()),
                   0);
    }

    // Removing base takes the root and the secret file beside it together. JUCE does not follow
    // symbolic links here by default.
    void TearDown() override { base.deleteRecursively(); }

    void write (const char* relative, const char* content)
    {
        // Names and contents go through fromUTF8 because some hold non-ASCII bytes, such as the
        // two bytes C3 A9 for é.
        const auto file = root.getChildFile (juce::String::fromUTF8 (relative));
        // A failed assertion returns from this helper only; the remaining lines of SetUp still
        // run.
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText (juce::String::fromUTF8 (content)));
    }

    juce::File base, root;
};

TEST_F (ResourceRoot, ServesKnownFilesByTheirLowerCaseExtension)
{
    struct Case
    {
        const char* path;
        const char* mimeType;
        const char* content;
    };
    // The rows also fix how a request becomes a file name: the query is dropped, %61 becomes "a",
    // and "+" becomes a space, so "two+heads.html" finds "two heads.html". That row has no content
    // to compare because a page with a head tag is served with the policy element added.
    const Case cases[] = {
        { "/rack/app.js", "text/javascript", "console.log(1);" },
        { "/rack/picture.PNG", "image/png", "png" },
        { "/rack/app.js?v=2", "text/javascript", "console.log(1);" },
        { "/rack/%61pp.js", "text/javascript", "console.log(1);" },
        { "/rack/two+heads.html", "text/html", nullptr },
        { "/rack/inside.js", "text/javascript", "console.log(1);" },
        { "/rack/caf%C3%A9.css", "text/css", "caf\xc3\xa9" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        const auto resource = serveResource (root, c.path);
        // Fatal, because the lines below dereference the optional.
        ASSERT_TRUE (resource.has_value());
        EXPECT_EQ (resource->mimeType, c.mimeType);
        if (c.content != nullptr)
        {
            EXPECT_EQ (text (*resource), c.content);
        }
    }
}

TEST_F (ResourceRoot, TheRootAndTheSingleModuleStartPageServeTheRackPage)
{
    // "/" stands for the rack page, and the query does not change which file is read.
    for (const auto* path : { "/", "/rack/index.html?individual=1" })
    {
        const auto resource = serveResource (root, path);
        ASSERT_TRUE (resource.has_value()) << path;
        EXPECT_EQ (text (*resource),
                   std::string ("<html><head>") + contentSecurityPolicyElement + "<title>rack</title></head><body></body></html>");
    }
}

TEST_F (ResourceRoot, RefusesPathsThatLeaveTheRootOrAreMalformed)
{
    // Several entries would reach the existing rack/app.js if they were normalised or cut short,
    // for example "/rack/./app.js" or "/rack/app.js%00.png". They show that the form of the path
    // is refused, not just a missing file.
    const char* paths[] = {
        "rack/app.js",              // no leading slash
        "/rack/../rack/app.js",     // a parent segment
        "/rack/%2e%2e/rack/app.js", // the same, encoded
        "/rack/%2E./rack/app.js",
        "/rack/./app.js",           // a current segment
        "/rack/%2e/app.js",
        "/rack\\app.js",            // a backslash
        "/rack%5capp.js",
        "/rack/notes.txt",          // an extension outside the table
        "/rack/app",
        "/rack/",
        "/rack/missing.js",
        "/rack/outside.html",       // a link inside the root to a file outside it
        "//" "tmp/secret.html",     // an absolute path after the slash
        "/rack/app.js%00.png",      // an encoded NUL
        "/rack/app%0a.js",          // a control character
        "/rack/%ff.js",             // a byte that is not UTF-8
        "/rack/%c0%af.js",          // an overlong form, which the framework's string copies past its end
        "/rack/%ed%a0%80.js",       // a surrogate
        "/rack/%f4%90%80%80.js",    // above U+10FFFF
        "/rack/%e2%82.js",          // a cut sequence
        "",
    };
    for (const auto* path : paths)
        EXPECT_FALSE (serveResource (root, path).has_value()) << path;
}

TEST_F (ResourceRoot, AnAbsolutePathToAFileOutsideIsRefusedEvenWhenItExists)
{
    // The full path already starts with a slash, so the request starts with two. Once one is taken
    // off, an absolute path remains, which juce::File::getChildFile would accept in place of a
    // child of the root.
    const auto path = "/" + base.getChildFile ("secret.html").getFullPathName();
    // Without this check, the refusal below could merely mean that the file is missing.
    ASSERT_TRUE (base.getChildFile ("secret.html").existsAsFile());
    EXPECT_FALSE (serveResource (root, path).has_value());
}

TEST_F (ResourceRoot, TheSizeBoundIsSixteenMebibytesInclusive)
{
    const auto atBound = root.getChildFile ("rack/bound.json");
    const auto overBound = root.getChildFile ("rack/over.json");
    {
        // The inner scope closes the stream, so all bytes are on disk before the file is copied.
        juce::FileOutputStream out (atBound);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (out.writeRepeatedByte (' ', (size_t) maxResourceBytes));
    }
    ASSERT_TRUE (atBound.copyFileTo (overBound));
    {
        // A FileOutputStream on an existing file starts at its end, so this byte is appended and
        // the copy is one over the bound.
        juce::FileOutputStream out (overBound);
        ASSERT_TRUE (out.writeByte (' '));
    }
    ASSERT_EQ (overBound.getSize(), maxResourceBytes + 1);

    const auto served = serveResource (root, "/rack/bound.json");
    ASSERT_TRUE (served.has_value());
    EXPECT_EQ ((std::int64_t) served->data.size(), maxResourceBytes);
    EXPECT_FALSE (serveResource (root, "/rack/over.json").has_value());
}

TEST_F (ResourceRoot, ThePolicyFollowsOnlyTheFirstExactHeadTag)
{
    const std::string policy = contentSecurityPolicyElement;
    struct Case
    {
        const char* path;
        std::string expected;
    };
    // Only the literal "<head>" gets the policy, and only once. Pages with an upper-case tag, a
    // tag with attributes or no head at all are still served, with their bytes unchanged.
    const Case cases[] = {
        { "/rack/two%20heads.html", "<head>" + policy + "a<head>b" },
        { "/rack/upper.html", "<HEAD>x" },
        { "/rack/attributes.html", "<head lang=\"en\">x" },
        { "/rack/headless.html", "<p>x</p>" },
    };
    for (const auto& c : cases)
    {
        const auto resource = serveResource (root, c.path);
        ASSERT_TRUE (resource.has_value()) << c.path;
        EXPECT_EQ (text (*resource), c.expected) << c.path;
    }
}

TEST (PageFilter, KeepsTheWebViewOnTheBundlesPages)
{
    const juce::String rootUrl = resourceProviderRoot;
    struct Case
    {
        juce::String url;
        bool allowed;
    };
    // Under the root, an address ending in .html in either case must lie in rack/ or
    // implementation/, and "rack/" inside a query does not count. Other kinds of file, such as
    // other/picture.png, pass from any folder. Outside the root only the exact "about:blank"
    // passes, so adding "#x" is enough to refuse it.
    const Case cases[] = {
        { "about:blank", true },
        { rootUrl, true },
        { rootUrl + "rack/index.html", true },
        { rootUrl + "rack/index.html?individual=1#top", true },
        { rootUrl + "implementation/page.html", true },
        { rootUrl + "other/page.html", false },
        { rootUrl + "page.HTML", false },
        { rootUrl + "page.html?rack/", false },
        { rootUrl + "other/picture.png", true },
        { "https://example.com/rack/index.html", false },
        { "file:///etc/passwd", false },
        { "about:blank#x", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (pageAllowed (c.url), c.allowed) << c.url;
}

} // namespace
} // namespace orvik::testing
