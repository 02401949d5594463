/*
 * Reads the element that names a module's impulse response and its timing, and either accepts it
 * whole or refuses it with one sentence. The checks run from structure through identity and number
 * syntax to ranges, and the first failure ends the read. Identity is settled on text alone, by
 * comparing the element's id and digest with the factory table or checking the form of a user
 * digest; no file is opened here. The default element draws on the same table and writes out the
 * attributes the parser demands.
 */
#include "Core/CShadel/ShadelResource.h"

#include <cmath>

#include "engine/util/NumberText.h"
#include "engine/util/XmlTag.h"

namespace orvik::shadel
{

// The digests are those of the committed files in Core/CShadel/irs, which
// tools/shadel-irs writes.
// clang-format off
const FactoryIr kFactoryIrs[numFactoryIrs] = {
    { "CVL_IR_SHADEL_COURIER_01", "shadel-courier.wav", "6db21c835d0b4b8108d243cf38a977f8577adecac5913530e113aeadf11c3c2f" },
    { "CVL_IR_EMBER_CHAMBER_01",  "ember-chamber.wav",  "29847af3023061e62d61c9c2e0e014cae1413b73024dacb88358b8c372735633" },
    { "CVL_IR_SILVER_HALL_01",    "silver-hall.wav",    "e27345d442c381c22d3c7d1cf54ed16c5f8e910ce6e6e1c21e84746e188b70c3" },
    { "CVL_IR_STONE_ROOM_01",     "stone-room.wav",     "4038cb0576e44a186978d8e621dd3b9589e63230cd901f4a04c19bd4bec29c71" },
    { "CVL_IR_ADLIB_PLATE_01",    "adlib-plate.wav",    "dfe84890f92f539d8a7cddfcc246defecbee598ccb371253c81e0ff1e14dc9e2" },
};
// clang-format on

namespace
{

// Shared by four refusals: no ShadelIR child, more than one, another schema version, or another
// reverse mode.
const char* const schemaMessage = "C-Shadel requires one schema 1 ShadelIR with causal reversed-ir mode.";

} // namespace

const FactoryIr* findFactoryIr (const juce::String& assetId) noexcept
{
    // The match is case-sensitive. The pointer returned leads into the static table, so
    // ShadelIrResource can hold it without owning it.
    for (const auto& row : kFactoryIrs)
        if (assetId == row.assetId)
            return &row;
    return nullptr;
}

std::unique_ptr<juce::XmlElement> makeDefaultShadelResource()
{
    auto module = std::make_unique<juce::XmlElement> ("Module");
    module->setAttribute ("typeId", "c-shadel");
    auto* ir = module->createNewChildElement ("ShadelIR");
    ir->setAttribute ("schemaVersion", 1);
    // Id and digest come from the same row, because the parser refuses a pair that does not match.
    ir->setAttribute ("assetId", kFactoryIrs[0].assetId);
    ir->setAttribute ("sha256", kFactoryIrs[0].sha256);
    ir->setAttribute ("reverseMode", "reversed-ir");
    ir->setAttribute ("riseSeconds", 0.5);
    ir->setAttribute ("space", 1.0);
    ir->setAttribute ("riseSync", 0);
    ir->setAttribute ("riseBeats", 1.0);
    ir->setAttribute ("tempoBpm", 120.0);
    // Has to be written out: the parser reads a missing transform as varispeed, so leaving it off
    // would change what a new module does.
    ir->setAttribute ("transform", "stretch");
    ir->setAttribute ("anticipate", 0);
    return module;
}

bool isSha256Hex (const juce::String& text)
{
    if (text.length() != 64)
        return false;
    // Upper-case digits fail here, so a user digest has a single spelling, whereas a factory
    // digest is compared without regard to case.
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool readStrictNumberAttribute (const juce::XmlElement& element, const char* name, double& value)
{
    const auto text = element.getStringAttribute (name);
    // The view borrows text's buffer, so text has to outlive the scan.
    const std::string_view bytes (text.toRawUTF8(), text.getNumBytesAsUTF8());
    const auto scan = scanNumber (bytes);
    value = scan.value;
    // The scan must consume the whole text: "0.5s" yields a number from its first three bytes but
    // is refused for the fourth. The trim comparison rejects surrounding white space however the
    // scan treats it. Since value is already set by now, a caller has to ignore it when this
    // returns false.
    return text.isNotEmpty() && text == text.trim() && scan.length > 0 && scan.length == bytes.size() && std::isfinite (scan.value);
}

juce::Result parseShadelResource (const juce::XmlElement* moduleElement, ShadelIrResource& resource)
{
    if (moduleElement == nullptr || ! hasTag (*moduleElement, "Module"))
        return juce::Result::fail ("C-Shadel needs an explicit Module/ShadelIR resource payload.");

    const juce::XmlElement* ir = nullptr;
    int count = 0;
    for (const auto* child : moduleElement->getChildIterator())
        if (hasTag (*child, "ShadelIR"))
        {
            ir = child;
            ++count;
        }
    // The count is tested first because ir is still null when no child matched. Versions are
    // compared as text, so "1.0" is refused.
    if (count != 1 || ir->getStringAttribute ("schemaVersion") != "1" || ir->getStringAttribute ("reverseMode") != "reversed-ir")
        return juce::Result::fail (schemaMessage);

    // Fields are gathered in a local copy, so an early return leaves the caller's resource
    // untouched.
    ShadelIrResource read;
    const auto assetId = ir->getStringAttribute ("assetId");
    const auto sha256 = ir->getStringAttribute ("sha256");
    if (assetId == userIrAssetId)
    {
        // Only the digest's form can be checked at this point, as there is no table row to compare
        // it with.
        if (! isSha256Hex (sha256))
            return juce::Result::fail ("C-Shadel user IR needs its lowercase SHA-256.");
        read.userSha256 = sha256;
    }
    else
    {
        read.factoryIr = findFactoryIr (assetId);
        // The null test has to precede the digest comparison, which reads through the pointer.
        if (read.factoryIr == nullptr || ! sha256.equalsIgnoreCase (read.factoryIr->sha256))
            return juce::Result::fail ("C-Shadel saved IR identity/hash is missing, unknown or mismatched; no substitute was loaded.");
    }

    // All four numbers are required whatever riseSync says, so riseBeats must be present even when
    // the rise is not synced.
    if (! readStrictNumberAttribute (*ir, "riseSeconds", read.riseSeconds) || ! readStrictNumberAttribute (*ir, "space", read.space)
        || ! readStrictNumberAttribute (*ir, "riseBeats", read.riseBeats) || ! readStrictNumberAttribute (*ir, "tempoBpm", read.tempoBpm))
        return juce::Result::fail ("C-Shadel prepared timing fields must be explicit finite numbers.");

    // A missing attribute reads as an empty string and is refused, unlike the two below, which
    // have defaults.
    const auto riseSync = ir->getStringAttribute ("riseSync");
    if (riseSync != "0" && riseSync != "1")
        return juce::Result::fail ("C-Shadel riseSync must be 0 or 1.");
    read.riseSync = riseSync == "1";

    const auto transform = ir->getStringAttribute ("transform", "varispeed");
    const auto anticipate = ir->getStringAttribute ("anticipate", "0");
    if ((transform != "varispeed" && transform != "stretch") || (anticipate != "0" && anticipate != "1"))
        return juce::Result::fail ("C-Shadel transform must be stretch or varispeed and anticipate 0 or 1.");
    read.stretch = transform == "stretch";
    read.anticipate = anticipate == "1";

    const auto within = [] (double v, double low, double high) { return v >= low && v <= high; };
    // Both ends of each range are allowed. A rise of 0 is accepted as a special case, while 0.0005
    // falls in the gap below 0.001 and is refused.
    if (! within (read.space, 0.25, 2.0) || ! (read.riseSeconds == 0.0 || within (read.riseSeconds, 0.001, 4.0))
        || ! within (read.riseBeats, 0.03125, 16.0) || ! within (read.tempoBpm, 0.0, 1000.0))
        return juce::Result::fail ("C-Shadel prepared timing is outside prototype bounds (tempo 0 selects the 120 BPM fallback).");

    // Reached once every check has passed; this is the single write to the caller's resource.
    resource = read;
    return juce::Result::ok();
}

} // namespace orvik::shadel
