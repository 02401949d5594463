/*
 * Converts a convolution resource between its JSON form and the ShadelIR child of a c-shadel
 * module element. makeShadelResource checks the whole object first and then writes the child;
 * describeShadelResource reads a child back leniently, filling in defaults for what is absent.
 * Both compare the element's own typeId attribute rather than consulting the module table.
 * makeDefaultModuleElement stands apart and hands the request to the type's row.
 */
#include "engine/registry/ModuleResources.h"

#include <cmath>

#include "engine/registry/ModuleTable.h"
#include "engine/util/NumberText.h"
#include "engine/util/XmlTag.h"

namespace orvik::registry
{
namespace
{

// The first character after trimming decides: "1", "true" and " Yes" are true, while "0", "on" and
// empty text are false.
bool flagText (const juce::String& text)
{
    const auto t = text.trim();
    return t.isNotEmpty() && juce::String ("1tTyY").containsChar (t[0]);
}

double numberAttribute (const juce::XmlElement& e, const char* name)
{
    if (! e.hasAttribute (name))
        return 0.0;
    const auto text = e.getStringAttribute (name);
    return scanNumber ({ text.toRawUTF8(), text.getNumBytesAsUTF8() }).value;
}

} // namespace

std::unique_ptr<juce::XmlElement> makeDefaultModuleElement (std::string_view typeId)
{
    const auto* row = findModuleRow (typeId);
    return row != nullptr && row->makeDefaultModuleElement != nullptr ? row->makeDefaultModuleElement() : nullptr;
}

juce::Result makeShadelResource (juce::XmlElement& moduleElement, const juce::var& resource)
{
    if (moduleElement.getStringAttribute ("typeId") != "c-shadel")
        return resource.isVoid() ? juce::Result::ok()
                                 : juce::Result::fail ("This engine does not accept a prepared resource field");

    auto* object = resource.getDynamicObject();
    const int count = object != nullptr ? object->getProperties().size() : 0;
    const auto fieldCountMessage = "C-Shadel requires seven explicit resource fields";
    // Seven fields are required and two are optional. A seven-field object with transform but no
    // space passes this count, yet fails the number check below because a missing property reads
    // as void.
    if (object == nullptr || ! resource.isObject() || count < 7 || count > 9)
        return juce::Result::fail (fieldCountMessage);
    const bool hasTransform = object->hasProperty ("transform");
    const bool hasAnticipate = object->hasProperty ("anticipate");
    // An eighth field has to be one of the two optional ones. If nine fields include just one of
    // them, the list of known names below catches the stranger.
    if (count > 7 && ! hasTransform && ! hasAnticipate)
        return juce::Result::fail (fieldCountMessage);

    if (hasTransform)
    {
        const auto transform = object->getProperty ("transform");
        if (! transform.isString() || (transform.toString() != "stretch" && transform.toString() != "varispeed"))
            return juce::Result::fail ("C-Shadel transform must be stretch or varispeed");
    }
    if (hasAnticipate && ! object->getProperty ("anticipate").isBool())
        return juce::Result::fail ("C-Shadel anticipate (PRE-VERB) must be boolean");

    static const juce::StringArray known { "assetId", "sha256", "riseSeconds", "space", "riseSync",
                                           "riseBeats", "tempoBpm", "transform", "anticipate" };
    for (const auto& property : object->getProperties())
        if (! known.contains (property.name.toString()))
            return juce::Result::fail ("Unknown C-Shadel resource field");

    const auto assetId = object->getProperty ("assetId");
    const auto sha = object->getProperty ("sha256");
    const auto riseSync = object->getProperty ("riseSync");
    if (! assetId.isString() || ! sha.isString() || ! riseSync.isBool())
        return juce::Result::fail ("C-Shadel identity/hash must be strings and riseSync boolean");

    const char* timing[] = { "riseSeconds", "space", "riseBeats", "tempoBpm" };
    for (const auto* name : timing)
    {
        const auto v = object->getProperty (name);
        // Booleans and numeric strings are refused here, not converted. The finite test keeps NaN
        // and infinity out of the stored attributes.
        if (! (v.isInt() || v.isInt64() || v.isDouble()) || ! std::isfinite ((double) v))
            return juce::Result::fail ("C-Shadel timing fields must be finite numbers");
    }

    // No check follows this point, which is what keeps a failed call from leaving a half-written
    // child behind.
    auto* ir = moduleElement.createNewChildElement ("ShadelIR");
    ir->setAttribute ("schemaVersion", 1);
    ir->setAttribute ("reverseMode", "reversed-ir");
    ir->setAttribute ("assetId", assetId.toString());
    ir->setAttribute ("sha256", sha.toString());
    // Flags are stored as 1 or 0, a form flagText reads back.
    ir->setAttribute ("riseSync", (bool) riseSync ? 1 : 0);
    for (const auto* name : timing)
        ir->setAttribute (name, (double) object->getProperty (name));
    // The optional fields are written only when given, so their absence survives in the element
    // and describeShadelResource supplies the default.
    if (hasTransform)
        ir->setAttribute ("transform", object->getProperty ("transform").toString());
    if (hasAnticipate)
        ir->setAttribute ("anticipate", (bool) object->getProperty ("anticipate") ? 1 : 0);
    return juce::Result::ok();
}

juce::var describeShadelResource (const juce::XmlElement& moduleElement)
{
    if (moduleElement.getStringAttribute ("typeId") != "c-shadel")
        return {};
    const juce::XmlElement* ir = nullptr;
    // The first ShadelIR child in document order is the one described; the scan stops there.
    for (const auto* child : moduleElement.getChildIterator())
        if (hasTag (*child, "ShadelIR"))
        {
            ir = child;
            break;
        }
    if (ir == nullptr)
        return {};

    // DynamicObject is reference counted, and the var built on return takes ownership of it.
    auto* object = new juce::DynamicObject();
    object->setProperty ("assetId", ir->getStringAttribute ("assetId"));
    object->setProperty ("sha256", ir->getStringAttribute ("sha256"));
    object->setProperty ("riseSync", flagText (ir->getStringAttribute ("riseSync")));
    for (const auto* name : { "riseSeconds", "space", "riseBeats", "tempoBpm" })
        object->setProperty (name, numberAttribute (*ir, name));
    // An absent transform reads as varispeed and an absent anticipate as false, so the result has
    // nine properties, the most makeShadelResource accepts.
    object->setProperty ("transform", ir->getStringAttribute ("transform", "varispeed"));
    object->setProperty ("anticipate", flagText (ir->getStringAttribute ("anticipate")));
    return juce::var (object);
}

} // namespace orvik::registry
