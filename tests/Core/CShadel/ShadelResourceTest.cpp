/*
 * Pins down how a ShadelIR element is read into a ShadelIrResource: which attribute texts pass,
 * which message a refusal gives, and that a refusal leaves the caller's struct as it was. The
 * parsing tests start from makeDefaultShadelResource, edit the child element and hand the module
 * to parseShadelResource. The large table fills the struct from earlier() before each parse and
 * checks refusals with same(). The factory table, the digest check and the strict number reader,
 * whose rules the parse results reflect, are also tested directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Core/CShadel/ShadelResource.h"

using namespace orvik::shadel;

namespace
{

// The messages are compared as whole strings, so a change of wording in the parser has to be made
// here as well.
const char* const payloadMessage = "C-Shadel needs an explicit Module/ShadelIR resource payload.";
const char* const schemaMessage = "C-Shadel requires one schema 1 ShadelIR with causal reversed-ir mode.";
const char* const userMessage = "C-Shadel user IR needs its lowercase SHA-256.";
const char* const identityMessage = "C-Shadel saved IR identity/hash is missing, unknown or mismatched; no substitute was loaded.";
const char* const numberMessage = "C-Shadel prepared timing fields must be explicit finite numbers.";
const char* const syncMessage = "C-Shadel riseSync must be 0 or 1.";
const char* const transformMessage = "C-Shadel transform must be stretch or varispeed and anticipate 0 or 1.";
const char* const boundsMessage = "C-Shadel prepared timing is outside prototype bounds (tempo 0 selects the 120 BPM fallback).";

// 64 digits that use every hex digit in lower case. Cases that need a bad digest are cut or
// altered from this one, so each breaks a single rule.
const juce::String userDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The pointer belongs to the module and is valid only as long as the module lives.
juce::XmlElement* shadelIr (juce::XmlElement& module)
{
    return module.getChildByName ("ShadelIR");
}

// A resource read before, with every field away from both the defaults and
// the default element, so a refusal that touched it shows.
ShadelIrResource earlier()
{
    ShadelIrResource r;
    // Points into the factory table, so the table must keep at least four entries for this
    // fixture.
    r.factoryIr = &kFactoryIrs[3];
    r.riseSeconds = 3.25;
    r.space = 0.75;
    r.riseSync = true;
    r.riseBeats = 6.0;
    r.tempoBpm = 87.0;
    r.stretch = false;
    r.anticipate = true;
    return r;
}

// Exact comparison of doubles is right here, since an untouched field keeps its very bits.
// factoryIr is compared by address, not by content. A field added to the struct has to be added
// here too, or a refusal that changes it goes unnoticed.
bool same (const ShadelIrResource& a, const ShadelIrResource& b)
{
    return a.factoryIr == b.factoryIr && a.userSha256 == b.userSha256 && a.riseSeconds == b.riseSeconds && a.space == b.space
           && a.riseSync == b.riseSync && a.riseBeats == b.riseBeats && a.tempoBpm == b.tempoBpm && a.stretch == b.stretch
           && a.anticipate == b.anticipate;
}

} // namespace

TEST (ShadelResource, DefaultElementInItsOrder)
{
    const auto module = makeDefaultShadelResource();
    EXPECT_EQ (module->getTagName(), "Module");
    EXPECT_EQ (module->getStringAttribute ("typeId"), "c-shadel");
    // Fatal on failure, because the lines below dereference the first child.
    ASSERT_EQ (module->getNumChildElements(), 1);
    const auto* ir = module->getFirstChildElement();
    EXPECT_EQ (ir->getTagName(), "ShadelIR");

    // Listed in the order the attributes must have, and as text: "1.0" and "1" are different here
    // although they read as the same number.
    const std::pair<const char*, juce::String> expected[] = {
        { "schemaVersion", "1" },    { "assetId", "CVL_IR_SHADEL_COURIER_01" }, { "sha256", kFactoryIrs[0].sha256 },
        { "reverseMode", "reversed-ir" }, { "riseSeconds", "0.5" },           { "space", "1.0" },
        { "riseSync", "0" },         { "riseBeats", "1.0" },                     { "tempoBpm", "120.0" },
        { "transform", "stretch" },  { "anticipate", "0" },
    };
    // The count is checked first and stops the test, so the loop below compares neither too few
    // attributes nor positions that do not exist.
    ASSERT_EQ (ir->getNumAttributes(), (int) std::size (expected));
    for (int i = 0; i < (int) std::size (expected); ++i)
    {
        EXPECT_EQ (ir->getAttributeName (i), expected[i].first) << i;
        EXPECT_EQ (ir->getAttributeValue (i), expected[i].second) << expected[i].first;
    }

    // The default element must also be accepted by the parser and give these values, so writer and
    // reader cannot drift apart.
    ShadelIrResource read;
    ASSERT_TRUE (parseShadelResource (module.get(), read).wasOk());
    EXPECT_EQ (read.factoryIr, &kFactoryIrs[0]);
    EXPECT_TRUE (read.userSha256.isEmpty());
    // 0.5, 1.0 and 120.0 have exact binary forms, so plain equality holds.
    EXPECT_EQ (read.riseSeconds, 0.5);
    EXPECT_EQ (read.space, 1.0);
    EXPECT_FALSE (read.riseSync);
    EXPECT_EQ (read.riseBeats, 1.0);
    EXPECT_EQ (read.tempoBpm, 120.0);
    EXPECT_TRUE (read.stretch);
    EXPECT_FALSE (read.anticipate);
}

TEST (ShadelResource, FactoryTable)
{
    // Both lists follow the order of the table and need an entry for each of its rows, since the
    // loop runs to numFactoryIrs and indexes them with the same i.
    const char* const ids[] = { "CVL_IR_SHADEL_COURIER_01", "CVL_IR_EMBER_CHAMBER_01", "CVL_IR_SILVER_HALL_01",
                                "CVL_IR_STONE_ROOM_01", "CVL_IR_ADLIB_PLATE_01" };
    const char* const files[] = { "shadel-courier.wav", "ember-chamber.wav", "silver-hall.wav", "stone-room.wav", "adlib-plate.wav" };
    for (int i = 0; i < numFactoryIrs; ++i)
    {
        EXPECT_STREQ (kFactoryIrs[i].assetId, ids[i]);
        EXPECT_STREQ (kFactoryIrs[i].fileName, files[i]);
        EXPECT_TRUE (isSha256Hex (kFactoryIrs[i].sha256)) << ids[i];
        // The lookup has to return the table's own entry; other tests compare that address.
        EXPECT_EQ (findFactoryIr (ids[i]), &kFactoryIrs[i]);
    }
    // Ids are matched with their case. The user id is not in the table either, so a null result
    // alone does not tell a user IR from an unknown one.
    EXPECT_EQ (findFactoryIr ("cvl_ir_stone_room_01"), nullptr);
    EXPECT_EQ (findFactoryIr (userIrAssetId), nullptr);
    EXPECT_EQ (findFactoryIr (""), nullptr);
}

TEST (ShadelResource, Sha256HexIsExactlyLowerCaseDigits)
{
    struct Case
    {
        juce::String text;
        bool expected;
    };
    // The refused rows separate the rules. 63 and 65 digits fail on length alone; a blank followed
    // by 63 digits has the right length and fails on its first character. The letter g is tried
    // inside the text and at its very end, position 63, so a check that stops early would show.
    const Case cases[] = {
        { userDigest, true },
        { juce::String::repeatedString ("f", 64), true },
        { userDigest.toUpperCase(), false },
        { userDigest.replaceSection (10, 1, "G"), false },
        { userDigest.replaceSection (63, 1, "g"), false },
        { userDigest.substring (1), false },
        { userDigest + "0", false },
        { " " + userDigest.substring (1), false },
        { "", false },
        { userDigest.replaceSection (0, 1, juce::String::charToString (0x0660)), false }, // an Arabic-Indic zero
    };
    for (const auto& c : cases)
        EXPECT_EQ (isSha256Hex (c.text), c.expected) << c.text;
}

TEST (ShadelResource, StrictNumbers)
{
    struct Case
    {
        const char* text; // null: no attribute
        bool accepted;
        // For a refused text, a value other than 0 means that the number read so far is still
        // stored; 0 means that the stored value is not checked.
        double value;
    };
    // A sign, an exponent, hexadecimal form and a missing digit on one side of the point are all
    // accepted. Blanks at either end, a unit, a decimal comma, nan, inf and an overflow such as
    // 1e400 are not.
    const Case cases[] = {
        { "0.5", true, 0.5 },     { "+0.5", true, 0.5 },      { "-2", true, -2.0 },        { "1e2", true, 100.0 },
        { "0x1p-1", true, 0.5 },  { ".25", true, 0.25 },      { "7.", true, 7.0 },
        { " 0.5", false, 0.5 },   { "0.5 ", false, 0.5 },     { "\t1", false, 1.0 },       { "0.5s", false, 0.5 },
        { "0,5", false, 0.0 },    { "", false, 0.0 },         { nullptr, false, 0.0 },     { "nan", false, 0.0 },
        { "inf", false, 0.0 },    { "1e400", false, 0.0 },    { "--1", false, 0.0 },       { "one", false, 0.0 },
    };
    for (const auto& c : cases)
    {
        juce::XmlElement e ("ShadelIR");
        if (c.text != nullptr)
            e.setAttribute ("space", c.text);
        // No row expects -99, so a value that was never written cannot pass for a result.
        double value = -99.0;
        EXPECT_EQ (readStrictNumberAttribute (e, "space", value), c.accepted) << (c.text != nullptr ? c.text : "(absent)");
        // " 0.5" is refused and yet must leave 0.5 in value, so callers have to go by the returned
        // flag and not by whether value changed.
        if (c.accepted || c.value != 0.0)
        {
            EXPECT_EQ (value, c.value) << c.text;
        }
    }
}

TEST (ShadelResource, ReadsEveryFieldBack)
{
    auto module = makeDefaultShadelResource();
    auto* ir = shadelIr (*module);
    // Every value differs from the default element and from earlier(), and the fractions are exact
    // in binary, so equality below shows that each field came from its own attribute.
    ir->setAttribute ("assetId", "CVL_IR_SILVER_HALL_01");
    ir->setAttribute ("sha256", kFactoryIrs[2].sha256);
    ir->setAttribute ("riseSeconds", "2.75");
    ir->setAttribute ("space", "1.625");
    ir->setAttribute ("riseSync", "1");
    ir->setAttribute ("riseBeats", "3.5");
    ir->setAttribute ("tempoBpm", "96.5");
    ir->setAttribute ("transform", "varispeed");
    ir->setAttribute ("anticipate", "1");
    auto read = earlier();
    // Both identity fields start out wrong for a factory IR: the parse has to set the pointer and
    // also clear the old digest.
    read.factoryIr = nullptr;
    read.userSha256 = "left over";
    ASSERT_TRUE (parseShadelResource (module.get(), read).wasOk());
    EXPECT_EQ (read.factoryIr, &kFactoryIrs[2]);
    EXPECT_TRUE (read.userSha256.isEmpty());
    EXPECT_EQ (read.riseSeconds, 2.75);
    EXPECT_EQ (read.space, 1.625);
    EXPECT_TRUE (read.riseSync);
    EXPECT_EQ (read.riseBeats, 3.5);
    EXPECT_EQ (read.tempoBpm, 96.5);
    EXPECT_FALSE (read.stretch);
    EXPECT_TRUE (read.anticipate);

    // The same struct is read into again, now for a user IR. The factory pointer from the first
    // pass must go back to null and the three flags must return to their other values.
    ir->setAttribute ("assetId", userIrAssetId);
    ir->setAttribute ("sha256", userDigest);
    ir->setAttribute ("transform", "stretch");
    ir->setAttribute ("anticipate", "0");
    ir->setAttribute ("riseSync", "0");
    ASSERT_TRUE (parseShadelResource (module.get(), read).wasOk());
    EXPECT_EQ (read.factoryIr, nullptr);
    EXPECT_EQ (read.userSha256, userDigest);
    EXPECT_TRUE (read.stretch);
    EXPECT_FALSE (read.anticipate);
    EXPECT_FALSE (read.riseSync);
}

TEST (ShadelResource, ParseTable)
{
    using Edit = std::function<void (juce::XmlElement& module, juce::XmlElement& ir)>;
    // One edit to a fresh default module and the outcome it must have. An empty edit leaves the
    // module as it is.
    struct Case
    {
        const char* name;
        Edit edit;
        const char* message; // null: accepted
    };
    const auto set = [] (const char* attribute, juce::String value) {
        // The value is captured by copy because the returned function is called long after set()
        // has ended. The attribute name is captured as a bare pointer, which is fine for the
        // string literals passed here.
        return Edit ([attribute, value] (juce::XmlElement&, juce::XmlElement& ir) { ir.setAttribute (attribute, value); });
    };
    const auto drop = [] (const char* attribute) {
        return Edit ([attribute] (juce::XmlElement&, juce::XmlElement& ir) { ir.removeAttribute (attribute); });
    };
    const auto both = [] (Edit a, Edit b) {
        // Runs a and then b on the same element, so a row can break two rules at once or change an
        // id together with its digest.
        return Edit ([a, b] (juce::XmlElement& m, juce::XmlElement& ir) { a (m, ir); b (m, ir); });
    };
    const auto user = [&] (juce::String digest) { return both (set ("assetId", userIrAssetId), set ("sha256", digest)); };

    // Rows next to each other mark where a rule turns. A factory digest may be in upper case, a
    // user digest may not; transform and anticipate may be absent but not empty. The limits
    // themselves are accepted: space 0.25 to 2, riseBeats 0.03125 to 16, tempo 0 to 1000, and
    // riseSeconds either 0 or 0.001 to 4, so 0.0005 is refused although it lies between two
    // accepted values.
    const Case cases[] = {
        { "default", {}, nullptr },
        { "module tag in other letters", [] (juce::XmlElement& m, juce::XmlElement&) { m.setTagName ("MODULE"); }, nullptr },
        { "not a module", [] (juce::XmlElement& m, juce::XmlElement&) { m.setTagName ("Modules"); }, payloadMessage },

        { "no resource", [] (juce::XmlElement& m, juce::XmlElement&) { m.deleteAllChildElements(); }, schemaMessage },
        { "two resources", [] (juce::XmlElement& m, juce::XmlElement& ir) { m.addChildElement (new juce::XmlElement (ir)); }, schemaMessage },
        { "two resources, other letters", [] (juce::XmlElement& m, juce::XmlElement& ir) {
              // Ownership of the copy passes to the module with addChildElement, so nothing here
              // deletes it.
              auto* copy = new juce::XmlElement (ir);
              // Tag names are matched without regard to case, so this copy counts as a second
              // resource and is not skipped like the other children.
              copy->setTagName ("shadelir");
              m.addChildElement (copy);
          }, schemaMessage },
        { "resource tag in other letters", [] (juce::XmlElement&, juce::XmlElement& ir) { ir.setTagName ("SHADELIR"); }, nullptr },
        { "other children ignored", [] (juce::XmlElement& m, juce::XmlElement&) { m.createNewChildElement ("Parameters"); }, nullptr },
        { "schema 2", set ("schemaVersion", "2"), schemaMessage },
        { "schema 1.0", set ("schemaVersion", "1.0"), schemaMessage },
        { "schema with blank", set ("schemaVersion", " 1"), schemaMessage },
        { "no schema", drop ("schemaVersion"), schemaMessage },
        { "reverse mode", set ("reverseMode", "reversed"), schemaMessage },
        { "no reverse mode", drop ("reverseMode"), schemaMessage },

        { "factory digest in upper case", set ("sha256", juce::String (kFactoryIrs[0].sha256).toUpperCase()), nullptr },
        { "another factory IR", both (set ("assetId", kFactoryIrs[4].assetId), set ("sha256", kFactoryIrs[4].sha256)), nullptr },
        { "another factory IR's digest", set ("sha256", kFactoryIrs[1].sha256), identityMessage },
        { "factory digest cut short", set ("sha256", juce::String (kFactoryIrs[0].sha256).dropLastCharacters (1)), identityMessage },
        { "no digest", drop ("sha256"), identityMessage },
        { "unknown asset", set ("assetId", "CVL_IR_SHADEL_COURIER_02"), identityMessage },
        { "asset id in other letters", set ("assetId", "cvl_ir_shadel_courier_01"), identityMessage },
        { "no asset", drop ("assetId"), identityMessage },
        { "user digest", user (userDigest), nullptr },
        { "user digest in upper case", user (userDigest.toUpperCase()), userMessage },
        { "user digest too short", user (userDigest.substring (1)), userMessage },
        { "user digest not hex", user (userDigest.replaceSection (5, 1, "z")), userMessage },
        { "user with no digest", both (set ("assetId", userIrAssetId), drop ("sha256")), userMessage },
        { "user id in other letters", both (set ("assetId", "cvl_ir_user"), set ("sha256", userDigest)), identityMessage },

        { "riseSeconds with blank", set ("riseSeconds", " 0.5"), numberMessage },
        { "space with unit", set ("space", "1x"), numberMessage },
        { "riseBeats empty", set ("riseBeats", ""), numberMessage },
        { "tempo absent", drop ("tempoBpm"), numberMessage },
        { "tempo not finite", set ("tempoBpm", "inf"), numberMessage },
        { "space not a number", set ("space", "nan"), numberMessage },
        { "riseSeconds trailing blank", set ("riseSeconds", "0.5 "), numberMessage },

        { "riseSync 2", set ("riseSync", "2"), syncMessage },
        { "riseSync true", set ("riseSync", "true"), syncMessage },
        { "riseSync absent", drop ("riseSync"), syncMessage },
        { "transform absent", drop ("transform"), nullptr },
        { "transform in other letters", set ("transform", "Stretch"), transformMessage },
        { "transform empty", set ("transform", ""), transformMessage },
        { "anticipate absent", drop ("anticipate"), nullptr },
        { "anticipate 2", set ("anticipate", "2"), transformMessage },
        { "anticipate empty", set ("anticipate", ""), transformMessage },

        { "space lowest", set ("space", "0.25"), nullptr },
        { "space below", set ("space", "0.2499"), boundsMessage },
        { "space highest", set ("space", "2"), nullptr },
        { "space above", set ("space", "2.0001"), boundsMessage },
        { "riseSeconds zero", set ("riseSeconds", "0"), nullptr },
        { "riseSeconds negative zero", set ("riseSeconds", "-0"), nullptr },
        { "riseSeconds between zero and the least", set ("riseSeconds", "0.0005"), boundsMessage },
        { "riseSeconds least", set ("riseSeconds", "0.001"), nullptr },
        { "riseSeconds highest", set ("riseSeconds", "4"), nullptr },
        { "riseSeconds above", set ("riseSeconds", "4.0001"), boundsMessage },
        { "riseSeconds negative", set ("riseSeconds", "-0.5"), boundsMessage },
        { "riseBeats lowest", set ("riseBeats", "0.03125"), nullptr },
        { "riseBeats below", set ("riseBeats", "0.03"), boundsMessage },
        { "riseBeats highest", set ("riseBeats", "16"), nullptr },
        { "riseBeats above", set ("riseBeats", "16.5"), boundsMessage },
        { "tempo zero", set ("tempoBpm", "0"), nullptr },
        { "tempo highest", set ("tempoBpm", "1000"), nullptr },
        { "tempo above", set ("tempoBpm", "1000.5"), boundsMessage },
        { "tempo negative", set ("tempoBpm", "-1"), boundsMessage },

        // The checks run in their order: the first failure is the one reported.
        { "identity before numbers", both (set ("assetId", "x"), set ("space", "y")), identityMessage },
        { "numbers before riseSync", both (set ("space", "y"), set ("riseSync", "2")), numberMessage },
        { "riseSync before transform", both (set ("riseSync", "2"), set ("transform", "x")), syncMessage },
        { "transform before bounds", both (set ("transform", "x"), set ("space", "9")), transformMessage },
    };

    for (const auto& c : cases)
    {
        // Built anew for each row, so that one row's edit cannot carry over into the next.
        auto module = makeDefaultShadelResource();
        // Calling an empty std::function throws, and the first row has one.
        if (c.edit)
            c.edit (*module, *module->getFirstChildElement());
        // Filled before the parse so that the refusal branch can show that nothing was written,
        // not even the fields whose checks had passed before the failing one.
        auto read = earlier();
        const auto result = parseShadelResource (module.get(), read);
        if (c.message == nullptr)
            EXPECT_TRUE (result.wasOk()) << c.name << ": " << result.getErrorMessage();
        else
        {
            // A row that is wrongly accepted fails here as well, because a successful Result has
            // an empty message.
            EXPECT_EQ (result.getErrorMessage(), juce::String (c.message)) << c.name;
            EXPECT_TRUE (same (read, earlier())) << c.name << ": a refusal changed what was read before";
        }
    }

    auto read = earlier();
    // A null module is refused with the same message as an element that is not a Module, and the
    // struct stays as it was.
    EXPECT_EQ (parseShadelResource (nullptr, read).getErrorMessage(), juce::String (payloadMessage));
    EXPECT_TRUE (same (read, earlier()));
}

TEST (ShadelResource, AbsentTransformReadsAsVarispeed)
{
    // Leaving transform out does not give the default element's behaviour: that element says
    // "stretch", while an absent attribute reads as varispeed. A saved resource without the
    // attribute therefore renders differently from a new one.
    auto module = makeDefaultShadelResource();
    shadelIr (*module)->removeAttribute ("transform");
    shadelIr (*module)->removeAttribute ("anticipate");
    ShadelIrResource read;
    // Both flags start as true, so the false values below can only come from the parse and not
    // from fields it left alone.
    read.stretch = true;
    read.anticipate = true;
    ASSERT_TRUE (parseShadelResource (module.get(), read).wasOk());
    EXPECT_FALSE (read.stretch);
    EXPECT_FALSE (read.anticipate);
}
