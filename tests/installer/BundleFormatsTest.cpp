// The two files the build writes into every payload bundle and the
// installer reads back: the Info.plist and the SHA-256 list of the bundle's
// other files.

#include "installer/platform/BundleDigests.h"
#include "installer/platform/InfoPlistFormat.h"
#include "tests/installer/support/InstallerFixture.h"

namespace orvik::installer::testing
{
namespace
{

// Wraps the given elements in the header and the one top-level dictionary of a property list. The
// text goes in unescaped, so a case can hold broken markup.
std::string plistWith (const std::string& dictionary)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           + dictionary + "</dict>\n</plist>\n";
}

TEST (InfoPlistTest, WhatTheBuildWritesReadsBackUnchanged)
{
    // These are values an XML round trip tends to change: markup characters, text that already
    // looks escaped, spaces at the ends and empty strings. An XML parser turns a raw carriage
    // return into a line feed, so the writer has to carry it in some other form. The Unicode entry
    // has characters of 2, 3 and 4 bytes.
    const InfoPlist values {
        { "CFBundleIdentifier", "com.corvaneaudiolab.orvik" },
        { "CFBundleShortVersionString", "2.0.0" },
        { "Markup", "a < b && c > d; \"quoted\" 'single' &amp;" },
        { "Lines", "one\ntwo\r\nthree\rfour\tend" },
        { "Spaces", "  around  " },
        { "Empty", "" },
        { "", "an empty key" },
        { "Unicode", "C-Pellory \xc3\xa9\xe2\x80\xa6\xf0\x9f\x8e\x9b" },
        { "Closing", "]]> -->" },
    };
    const auto text = plist::write (values);
    ASSERT_TRUE (text);
    std::string error;
    EXPECT_EQ (plist::read (*text, &error), values) << error;
}

TEST (InfoPlistTest, TheWriterRefusesWhatXmlCannotCarry)
{
    // XML 1.0 has no way to hold the control character 1, not even as a character reference. The
    // next two are broken UTF-8, once in a value and once in a key.
    EXPECT_FALSE (plist::write ({ { "Control", "a\x01z" } }));
    EXPECT_FALSE (plist::write ({ { "Broken", "\xc3" } }));
    EXPECT_FALSE (plist::write ({ { "\xff", "key" } }));
    InfoPlist many;
    // Each pair is fine alone; 200 of them make 200 key and 200 string elements. Refusing here
    // keeps the build from writing a list the installer could not read back.
    for (int i = 0; i < 200; ++i)
        many["key" + std::to_string (i)] = "value";
    EXPECT_FALSE (plist::write (many)); // more markup than the reader takes
}

TEST (InfoPlistTest, OtherValueKindsAreCheckedAndSkipped)
{
    struct Case
    {
        std::string dictionary;
        InfoPlist expected;
    };
    // Only keys with string values reach the result, and a pair nested in an array does not leak
    // out. Text is joined across a comment, so x and y give xy, and a CDATA section is taken
    // literally. The references for 65 and hexadecimal 42 become A and B. An empty dictionary is
    // valid and gives an empty result.
    const Case cases[] {
        { "<key>A</key><string>x</string><key>N</key><integer>3</integer><key>T</key><true/><key>F</key><false></false>",
          { { "A", "x" } } },
        { "<key>Arr</key><array><string>in</string><dict><key>k</key><string>v</string></dict><array/></array><key>B</key><string>y</string>",
          { { "B", "y" } } },
        { "<!-- a comment --><key>A</key><string>x<!-- inside -->y</string>", { { "A", "xy" } } },
        { "<key>A</key><string><![CDATA[<b>x</b>]]></string>", { { "A", "<b>x</b>" } } },
        { "<key>A</key><string>&#65;&#x42;&lt;&amp;&quot;&apos;</string>", { { "A", "AB<&\"'" } } },
        { "<key>A</key><string/><key>D</key><data>AAEC</data><key>R</key><real>1.5</real><key>W</key><date>2024-01-01T00:00:00Z</date>",
          { { "A", "" } } },
        { "", {} },
    };
    for (const auto& test : cases)
    {
        std::string error;
        EXPECT_EQ (plist::read (plistWith (test.dictionary), &error), test.expected) << test.dictionary << ": " << error;
    }
    // no declarations at all
    EXPECT_EQ (plist::read ("<plist><dict><key>A</key><string>x</string></dict></plist>"), (InfoPlist { { "A", "x" } }));
}

TEST (InfoPlistTest, WhatItDoesNotReadIsRefusedWithAReason)
{
    // Character references must end in a semicolon and name a legal character: 0, the surrogate
    // D800 and 110000, one past the last code point, are not. The bytes C0 BC decode to 3C, the
    // code of <, so a lax decoder would let markup in unseen; ED A0 80 would give D800. In the
    // last text maxBytes of x plus the markup around them is over the size limit.
    const std::string refused[] {
        "",
        "not xml",
        "<plist><dict><key>A</key><string>x</string></dict>",   // unclosed
        "<other><dict/></other>",                                // not a plist
        "<plist><dict/><dict/></plist>",                         // two dictionaries
        "<plist><array/></plist>",                               // no dictionary
        "<plist>text<dict/></plist>",
        plistWith ("<key>A</key>"),                              // key without value
        plistWith ("<string>x</string>"),                        // value without key
        plistWith ("<key>A</key><string>x</string><key>A</key><string>y</string>"), // the same key twice
        plistWith ("<key>A</key><array><key>B</key></array>"),   // not a value
        plistWith ("<key>A</key><string><b>x</b></string>"),
        plistWith ("<key><b/></key><string>x</string>"),
        plistWith ("<key>A</key><String>x</String>"),            // tags are case-sensitive
        plistWith ("<key>A</key><true>yes</true>"),
        plistWith ("text<key>A</key><string>x</string>"),
        plistWith ("<key>A</key><string>&unknown;</string>"),
        plistWith ("<key>A</key><string><![CDATA[&]]></string>"),  // '&' counts everywhere
        "<!DOCTYPE plist [<!ENTITY big \"xxxxxxxx\">]><plist><dict><key>A</key><string>&big;</string></dict></plist>",
        plistWith ("<key>A</key><string>&#0;</string>"),
        plistWith ("<key>A</key><string>&#xD800;</string>"),
        plistWith ("<key>A</key><string>&#x110000;</string>"),
        plistWith ("<key>A</key><string>&#65</string>"),
        plistWith ("<key>A</key><string>&AMP;</string>"),
        plistWith ("<key>A</key><string> <?pi?>text</string>"),  // JUCE's parser would never return
        " <?xml version=\"1.0\"?><plist><dict/></plist>",
        plistWith ("<key>A</key><string>a\x01z</string>"),
        plistWith ("<key>A</key><string>\xc0\xbc</string>"),     // an over-long '<'
        plistWith ("<key>A</key><string>\xed\xa0\x80</string>"), // a surrogate
        plistWith ("<key>A</key>" + std::string (300, ' ') + juce::String::repeatedString ("<array>", 300).toStdString()
                   + juce::String::repeatedString ("</array>", 300).toStdString()),
        plistWith ("<key>A</key><string>" + std::string (plist::maxBytes, 'x') + "</string>"),
    };
    for (const auto& text : refused)
    {
        // Fresh for each text, so a reason left from the one before cannot satisfy the second
        // check.
        std::string error;
        EXPECT_FALSE (plist::read (text, &error)) << text.substr (0, 200);
        EXPECT_FALSE (error.empty()) << text.substr (0, 200);
    }
}

TEST (DigestListTest, DigestsAreThoseOfSha256)
{
    TemporaryFolder temporary;
    const auto bundle = temporary.path() / "X.vst3";
    writeFile (bundle / "Contents/abc", "abc");
    writeFile (bundle / "Contents/empty", "");
    // 1 << 20 is 1048576 bytes, or 16384 of the 64-byte blocks SHA-256 works on, so this covers a
    // digest carried over many blocks; the other two files fit in one.
    std::string large (1 << 20, 'a');
    writeFile (bundle / "Contents/large", large);
    // A false result means the bundle was sealed; sealBundle gives a true one when it fails. The
    // list it writes into the bundle does not name itself, so three entries are expected below.
    ASSERT_FALSE (digests::sealBundle (bundle));

    const auto list = digests::parse (readFile (bundle / digests::listPath));
    ASSERT_TRUE (list);
    // FIPS 180-2 examples, and the digest of 2^20 'a' as sha256sum gives it
    EXPECT_EQ (*list, (std::vector<digests::Entry> {
                          { "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "Contents/abc" },
                          { "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "Contents/empty" },
                          { "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360", "Contents/large" },
                      }));
}

TEST (DigestListTest, OnlyTheCanonicalFormIsAccepted)
{
    const std::string digest (64, 'a');
    // An empty list is valid. Paths are in byte order, not folder by folder: the hyphen is 2D and
    // the slash 2F, so A-b comes before A/b.
    const std::string accepted[] {
        "",
        digest + "  Contents/Info.plist\n",
        digest + "  Contents/A\n" + digest + "  Contents/A-b\n" + digest + "  Contents/A/b\n",
        digest + "  Contents/name with spaces \xc3\xa9\n",
    };
    for (const auto& text : accepted)
    {
        std::string error;
        const auto entries = digests::parse (text, &error);
        ASSERT_TRUE (entries) << text << ": " << error;
        // Writing the entries back must give the same bytes, so that a list has one form only.
        EXPECT_EQ (digests::write (*entries), text);
    }

    // Paths must stay inside the bundle and have one spelling, so an absolute path, dot parts,
    // doubled or trailing slashes and backslashes are refused. Contents/ adds 9 bytes to
    // maxPathBytes, which puts that path over the limit.
    const std::string refused[] {
        digest + "  Contents/A",                                     // no line feed
        digest + " Contents/A\n",                                    // one space
        digest + " *Contents/A\n",                                   // sha256sum's binary mark
        std::string (64, 'A') + "  Contents/A\n",                    // upper case
        std::string (63, 'a') + "  Contents/A\n",
        std::string (63, 'a') + "g  Contents/A\n",
        digest + "  \n",
        digest + "  /etc/passwd\n",
        digest + "  Contents/../../x\n",
        digest + "  Contents/./x\n",
        digest + "  Contents//x\n",
        digest + "  Contents/x/\n",
        digest + "  Contents\\x\n",
        digest + "  Contents/x\r\n",
        digest + "  Contents/\xc3\n",
        digest + "  " + std::string (digests::listPath) + "\n",      // the list itself
        digest + "  Contents/" + std::string (digests::maxPathBytes, 'x') + "\n",
        digest + "  Contents/B\n" + digest + "  Contents/A\n",     // out of order
        digest + "  Contents/A\n" + digest + "  Contents/A\n",     // twice
        "\n",
    };
    for (const auto& text : refused)
    {
        std::string error;
        EXPECT_FALSE (digests::parse (text, &error)) << text.substr (0, 120);
        EXPECT_FALSE (error.empty());
    }
}

TEST (DigestListTest, ABundleChecksOutOnlyAsSealed)
{
    TemporaryFolder temporary;
    const auto bundle = temporary.path() / "X.vst3";
    writeFile (bundle / "Contents/MacOS/X", "code");
    writeFile (bundle / "Contents/Info.plist", "<plist/>");
    std::string why;
    EXPECT_FALSE (digests::checkBundle (bundle, &why)); // not sealed yet
    ASSERT_FALSE (digests::sealBundle (bundle));
    EXPECT_TRUE (digests::checkBundle (bundle, &why)) << why;

    // One more byte in a listed file is enough to fail the check, and the reason has to name that
    // file.
    writeFile (bundle / "Contents/MacOS/X", "code!");
    EXPECT_FALSE (digests::checkBundle (bundle, &why));
    EXPECT_NE (why.find ("Contents/MacOS/X"), std::string::npos) << why;
    // Sealing again replaces the old list, so the changed file now passes.
    ASSERT_FALSE (digests::sealBundle (bundle));
    EXPECT_TRUE (digests::checkBundle (bundle));

    // names the list cannot hold cannot be sealed
    writeFile (bundle / "Contents/line\nbreak", "");
    // A line feed in a name would split its entry over two lines of the list. The true result is
    // the failure here.
    EXPECT_TRUE (digests::sealBundle (bundle));
    EXPECT_FALSE (digests::checkBundle (bundle));
}

} // namespace
} // namespace orvik::installer::testing
