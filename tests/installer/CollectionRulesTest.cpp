// The manifest rules, one manifest per broken rule: each is refused with its
// message before anything below the install root is touched (not even the
// lock folder), and the few near misses the rules allow install.

#include "installer/Collection.h"
#include "tests/installer/support/InstallerFixture.h"

#include <functional>

namespace orvik::installer::testing
{
namespace
{

// Gives the array inside the manifest itself, not a copy, so edits through the reference change
// the manifest. The bundles must be an array at this point: getArray returns null for anything
// else.
juce::Array<juce::var>& entries (juce::var& manifest)
{
    return *manifest["bundles"].getArray();
}

// The index is the entry's current place, so it shifts once an earlier entry is removed or moved.
// The entry must still be an object.
juce::DynamicObject& entry (juce::var& manifest, int index)
{
    return *entries (manifest)[index].getDynamicObject();
}

// Turns a BundleSpec into a manifest entry of four text fields, for rows that add a bundle or
// replace one. The returned juce::var owns the object.
juce::var bundleEntry (const BundleSpec& bundle)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("format", juce::String (bundle.format));
    object->setProperty ("name", juce::String (bundle.name));
    object->setProperty ("id", juce::String (bundle.id));
    object->setProperty ("code", juce::String (bundle.code));
    return juce::var (object);
}

// Entries of the test collection: 0 AU rack, 1 AU C-Strake, 2 VST3 rack,
// 3 VST3 C-Strake, 4 Standalone rack.
struct Case
{
    const char* what;
    // Edits a fresh copy of the valid manifest, so a row need not undo its change or allow for the
    // rows before it.
    std::function<void (juce::var&)> change;
    std::optional<std::string_view> message; // nothing: accepted
};

const std::vector<Case>& cases()
{
    using namespace messages;
    // The expected message shows which rule refused a row. Where a row removes two entries one by
    // one, the higher index goes first so that the lower one still fits: taking out 3 and then 1
    // leaves the rack as AU, VST3 and Standalone. Those sets are equal and hold the rack, yet they
    // are refused, so the rack alone is not enough.
    static const std::vector<Case> table {
        // the manifest as a whole
        { "2 bundles", [] (juce::var& m) { entries (m).removeRange (2, 3); }, incomplete },
        { "no version", [] (juce::var& m) { m.getDynamicObject()->removeProperty ("version"); }, incomplete },
        { "an empty version", [] (juce::var& m) { m.getDynamicObject()->setProperty ("version", ""); }, incomplete },
        { "a version that is a number", [] (juce::var& m) { m.getDynamicObject()->setProperty ("version", 2); }, incomplete },
        { "bundles that are not an array", [] (juce::var& m) { m.getDynamicObject()->setProperty ("bundles", "all"); }, incomplete },
        { "no bundles", [] (juce::var& m) { m.getDynamicObject()->removeProperty ("bundles"); }, incomplete },
        { "a manifest that is an array", [] (juce::var& m) { m = juce::var (juce::Array<juce::var> { m, m, m }); }, incomplete },
        { "no manifest at all", [] (juce::var& m) { m = juce::var(); }, incomplete },

        // each entry's format, identifier and name
        { "a name with a folder part", [] (juce::var& m) { entry (m, 3).setProperty ("name", "Plug-Ins/C-Strake.vst3"); }, invalidBundle },
        { "a name climbing out of its folder", [] (juce::var& m) { entry (m, 3).setProperty ("name", "../../../../../C-Strake.vst3"); }, invalidBundle },
        { "the name ..", [] (juce::var& m) { entry (m, 3).setProperty ("name", ".."); }, invalidBundle },
        { "an extension alone", [] (juce::var& m) { entry (m, 3).setProperty ("name", ".vst3"); }, invalidBundle },
        { "a VST3 name under AU", [] (juce::var& m) { entry (m, 1).setProperty ("name", "C-Strake.vst3"); }, invalidBundle },
        { "an extension in other case", [] (juce::var& m) { entry (m, 3).setProperty ("name", "C-Strake.VST3"); }, invalidBundle },
        { "a name that is not a text", [] (juce::var& m) { entry (m, 3).setProperty ("name", 3); }, invalidBundle },
        { "the same name twice", [] (juce::var& m) { entry (m, 1).setProperty ("name", "C-Pellory.component"); }, invalidBundle },
        { "an unknown format", [] (juce::var& m) { entry (m, 3).setProperty ("format", "AAX"); }, invalidBundle },
        { "a format in other case", [] (juce::var& m) { entry (m, 3).setProperty ("format", "vst3"); }, invalidBundle },
        { "an empty identifier", [] (juce::var& m) { entry (m, 3).setProperty ("id", ""); }, invalidBundle },
        { "no identifier", [] (juce::var& m) { entry (m, 3).removeProperty ("id"); }, invalidBundle },
        { "an entry that is not an object", [] (juce::var& m) { entries (m).set (3, 7); }, invalidBundle },

        // product codes
        { "a code of 3 characters", [] (juce::var& m) { entry (m, 1).setProperty ("code", "CI0"); }, invalidCode },
        { "a code of 5 characters", [] (juce::var& m) { entry (m, 1).setProperty ("code", "CI033"); }, invalidCode },
        { "a code with a hyphen", [] (juce::var& m) { entry (m, 1).setProperty ("code", "CI-3"); }, invalidCode },
        { "a code with a letter beyond ASCII", [] (juce::var& m) { entry (m, 1).setProperty ("code", juce::String::fromUTF8 ("CI\xc3\x84" "3")); }, invalidCode },
        { "no code", [] (juce::var& m) { entry (m, 1).removeProperty ("code"); }, invalidCode },
        { "a code that is a number", [] (juce::var& m) { entry (m, 1).setProperty ("code", 1234); }, invalidCode },
        { "the rack's code on another identifier", [] (juce::var& m) { entry (m, 1).setProperty ("code", "ORVK"); }, invalidCode },
        { "the rack's code in lower case on another identifier", [] (juce::var& m) { entry (m, 3).setProperty ("code", "orvk"); }, invalidCode },
        { "the rack's identifier with another code", [] (juce::var& m) { entry (m, 2).setProperty ("code", "CI01"); }, invalidCode },
        // the same two, where no pair seen before gives them away
        { "the rack's code on another identifier before the rack",
          [] (juce::var& m)
          {
              // This move gives AU C-Strake, AU rack, VST3 rack, VST3 C-Strake, Standalone rack.
              // The next one takes the entry at 3 to place 1, so the two C-Strake entries stand at
              // 0 and 1.
              entries (m).move (1, 0);
              entries (m).move (3, 1); // C-Strake's AU and VST3 first
              // Both entries take the same code, so they agree with each other, and no rack entry
              // has been met yet. The rule must know the rack's code by itself, and ignore case in
              // doing so.
              entry (m, 0).setProperty ("code", "orvk");
              entry (m, 1).setProperty ("code", "orvk");
          },
          invalidCode },
        { "another code on every entry of the rack", [] (juce::var& m) { for (int i : { 0, 2, 4 }) entry (m, i).setProperty ("code", "CI01"); }, invalidCode },
        { "one code on two identifiers", [] (juce::var& m) { entry (m, 3).setProperty ("id", "com.corvaneaudiolab.orvik.other"); }, invalidCode },
        { "one identifier with two codes", [] (juce::var& m) { entry (m, 3).setProperty ("code", "CI04"); }, invalidCode },

        // products within a format
        { "two VST3 entries of one identifier",
          [] (juce::var& m) { entries (m).add (bundleEntry ({ "VST3", "C-Strake Copy.vst3", strakeId, "CI03" })); },
          duplicateProduct },

        // the sets across formats
        { "an AU set without the rack", [] (juce::var& m) { entries (m).remove (0); }, missingFormat },
        { "unequal AU and VST3 sets",
          [] (juce::var& m) { entries (m).add (bundleEntry ({ "VST3", "C-Ceilo.vst3", "com.corvaneaudiolab.orvik.ceilo", "CI09" })); },
          missingFormat },
        { "no Standalone entry", [] (juce::var& m) { entries (m).remove (4); }, missingFormat },
        { "a Standalone entry of another product",
          [] (juce::var& m) { entries (m).set (4, bundleEntry ({ "Standalone", "C-Strake.app", strakeId, "CI03" })); },
          missingFormat },
        { "two Standalone entries",
          [] (juce::var& m) { entries (m).add (bundleEntry ({ "Standalone", "C-Strake.app", strakeId, "CI03" })); },
          missingFormat },
        { "only one AU entry", [] (juce::var& m) { entries (m).removeRange (3, 1); entries (m).removeRange (1, 1); }, missingFormat },

        // accepted
        { "the rack's code in lower case on the rack",
          [] (juce::var& m) { for (int i : { 0, 2, 4 }) entry (m, i).setProperty ("code", "orvk"); }, std::nullopt },
        { "codes in mixed case", [] (juce::var& m) { entry (m, 1).setProperty ("code", "ci03"); entry (m, 3).setProperty ("code", "Ci03"); }, std::nullopt },
        { "retired bundles that are not an array", [] (juce::var& m) { m.getDynamicObject()->setProperty ("retired", "none"); }, std::nullopt },
        { "no retired bundles", [] (juce::var& m) { m.getDynamicObject()->removeProperty ("retired"); }, std::nullopt },
    };
    return table;
}

class CollectionRulesTest : public InstallerTest
{
};

TEST_F (CollectionRulesTest, EachBrokenRuleIsRefusedBeforeAnythingIsTouched)
{
    // Assigning a juce::var shares the objects inside it, so the valid manifest is set aside with
    // copyOf and copied again for each row; edits would otherwise pile up from row to row.
    const auto valid = copyOf (manifest);
    for (const auto& rule : cases())
    {
        SCOPED_TRACE (rule.what);
        manifest = copyOf (valid);
        rule.change (manifest);
        // An accepted row installs bundles, and they must not be there when another row is judged.
        // The folder starts empty, so whatever the snapshot finds comes from this run.
        fs::remove_all (prefix());
        fs::create_directories (prefix());

        const auto message = runUpdate (true);

        if (rule.message)
        {
            EXPECT_EQ (message, std::string (*rule.message));
            // checkManifest gives the same message on its own, so the refusal comes from the
            // manifest rules and not from a later step of the update.
            EXPECT_EQ (checkManifest (manifest), std::string (*rule.message));
            EXPECT_TRUE (snapshot (prefix()).empty()) << difference ({}, snapshot (prefix()));
            EXPECT_TRUE (progressNames.empty());
        }
        else
        {
            // No message means success. A changed but allowed manifest must then leave whole
            // bundles at their destinations, not merely pass the check.
            EXPECT_EQ (message, std::nullopt);
            for (const auto& bundle : bundles)
                EXPECT_TRUE (isWholeBundle (destination (bundle))) << bundle.name;
        }
    }
}

// The manifest as the installer reads it from its resources folder:
// anything but a JSON object of bounded size and depth is no manifest.
TEST (ManifestTextTest, OnlyBoundedJsonIsParsed)
{
    EXPECT_TRUE (parseManifest ("{\"version\": \"1\"}").isObject());
    // 16 levels are the most allowed; the text with one more is in the refused list below.
    EXPECT_TRUE (parseManifest ("[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]").isArray()); // 16 levels

    // C0 A2 decodes to 22, the code of a double quote, so a lax decoder would end the string
    // there. The text with a NUL is 16 bytes plus that one, its length given so that it is not cut
    // off. In the single-quoted row, a count that knows only double quotes would take the brackets
    // for text and miss the 17 levels. Closing brackets at the start would pull a running count
    // below zero and hide the depth that follows.
    const std::string refused[] {
        "",
        "{\"version\": ",
        "[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]", // 17 levels
        "{\"version\": \"1\xc0\xa2}",           // an over-long quote
        std::string ("{\"version\": \"1\"}\0", 17),
        "{\"a\": \"" + std::string (maxManifestBytes, 'x') + "\"}",
        "{\"a\": 3333333333333333333}",                     // 19 digits overflow the parser's integer
        "{\"a\": 1e1234567890}",
        "{\"a\": '\"', \"b\": [[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]}", // a '"' inside a single-quoted string
        "]]]][[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]",
    };
    // A void value is how parseManifest reports a refusal.
    for (const auto& text : refused)
        EXPECT_TRUE (parseManifest (text).isVoid()) << text.substr (0, 60);

    // Near misses of the two number rows above: 18 digits instead of 19, and a long exponent that
    // is mostly leading zeros and comes to only -12.
    EXPECT_TRUE (parseManifest ("{\"a\": 333333333333333333, \"b\": 1.33333333333333333333e-000000000012}").isObject());
    // brackets inside strings do not count towards the depth
    EXPECT_TRUE (parseManifest ("{\"a\": \"" + std::string (100, '[') + "\\\"\"}").isObject());
}

} // namespace
} // namespace orvik::installer::testing
