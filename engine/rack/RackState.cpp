/*
 * Saves the rack as XML and restores it. Reading keeps a copy of the root and of each module
 * element, and writing starts from those copies, so attributes and children that are not
 * understood here survive a round trip. A preset file passes through size check, text parsing and
 * readState, which checks the whole document in local variables before it replaces anything. A
 * restored rack has no engines and must be prepared again. loadPresetFile calls readState with the
 * mutex held, so the mutex must allow the same thread to lock it twice.
 */
#include "engine/rack/Rack.h"

#include <map>

#include "engine/graph/GraphValidation.h"
#include "engine/graph/GraphWriter.h"
#include "engine/graph/GraphXml.h"
#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"
#include "engine/util/NumberText.h"
#include "engine/util/XmlDepth.h"
#include "engine/util/XmlText.h"
#include "engine/util/XmlTag.h"

namespace orvik
{
namespace
{

// Only the first character after trimming counts: "true", "Yes" and "1" are on, while "on", "0"
// and empty text are off.
bool flagText (const juce::String& text)
{
    const auto t = text.trim();
    return t.isNotEmpty() && juce::String ("1tTyY").containsChar (t[0]);
}

// The canonical form: read the way juce::Uuid reads text (hex digits in
// order, everything else skipped), not all zero, and dashed lower case equal
// to the text in lower case.
bool isCanonicalUuid (const juce::String& text)
{
    const juce::Uuid uuid (text);
    // Text without dashes or with braces parses to the same id but fails this comparison. Upper
    // case passes, which is why readState looks for duplicates in lower case.
    return ! uuid.isNull() && uuid.toDashedString() == text.toLowerCase();
}

bool isPlainInteger (const juce::String& text, int& value)
{
    // Nine characters at most keep the number within int, as 999999999 still fits.
    if (text.isEmpty() || text.length() > 9 || ! text.containsOnly ("-0123456789"))
        return false;
    value = text.getIntValue();
    // Writing the number back catches what the character test lets through: "007" comes back as
    // "7", and "1-2" as "1".
    return juce::String (value) == text;
}

// A stored normalised value: no surrounding white space, one whole number,
// finite, within 0..1.
bool readStoredValue (const juce::String& text, float& value)
{
    if (text.isEmpty() || text.trim() != text)
        return false;
    double parsed = 0.0;
    if (! parseWholeNumber ({ text.toRawUTF8(), text.getNumBytesAsUTF8() }, parsed) || ! std::isfinite (parsed))
        return false;
    // Narrowed before the range check, so a double just above 1 that rounds to 1.0f is accepted.
    // The negated test also refuses NaN.
    const auto f = (float) parsed;
    if (! (f >= 0.0f && f <= 1.0f))
        return false;
    value = f;
    return true;
}

// Measures the tree as text, so the limit also holds for a root that did not come from a file.
std::size_t serialisedSize (const juce::XmlElement& root)
{
    return (std::size_t) root.toString().getNumBytesAsUTF8();
}

} // namespace

std::unique_ptr<juce::XmlElement> Rack::writeState()
{
    const std::lock_guard lock (mutex);
    holdAudio();
    // setModuleParameterRealtime changes only the live values, so they must be brought into the
    // records before these are written.
    harvestLiveValues();

    auto root = preservedRoot != nullptr ? std::make_unique<juce::XmlElement> (*preservedRoot)
                                         : std::make_unique<juce::XmlElement> ("OrvikPreset");
    const auto refs = moduleRefs (modules);
    // A trivial graph is saved as schema 1 with an empty graph, anything else as schema 2.
    // readState refuses schema 1 with a real graph, so the number and the graph written must
    // agree.
    const bool trivial = graph::isTrivial (graph, refs);
    root->setAttribute ("schemaVersion", trivial ? 1 : 2);
    // Before the graph, whose attributes are removed and appended again: a
    // root read without "bypass" would otherwise get it after them on the
    // first write and before them on the next.
    root->setAttribute ("engine", "Orvik");
    root->setAttribute ("bypass", rackBypass.load (std::memory_order_relaxed) ? 1 : 0);
    graph::write (trivial ? graph::Graph {} : graph, *root);

    juce::XmlElement* container = nullptr;
    for (auto* child : root->getChildIterator())
        if (hasTag (*child, "Modules"))
        {
            container = child;
            break;
        }
    if (container == nullptr)
        container = root->createNewChildElement ("Modules");
    // Goes backwards because removing a child shifts the ones after it. Children with other tags
    // stay, and the modules are appended again in record order.
    for (int i = container->getNumChildElements(); --i >= 0;)
        if (auto* child = container->getChildElement (i); hasTag (*child, "Module"))
            container->removeChildElement (child, true);

    for (const auto& record : modules)
    {
        auto element = record.preserved != nullptr ? std::make_unique<juce::XmlElement> (*record.preserved)
                                                   : std::make_unique<juce::XmlElement> ("Module");
        element->setAttribute ("uuid", record.uuid);
        element->setAttribute ("typeId", record.typeId);
        // readState takes a missing bus as "main" and a missing key as "self", so defaults are
        // written by removing the attribute, which also clears an old value copied from the
        // preserved element.
        if (record.bus != "main")
            element->setAttribute ("bus", record.bus);
        else
            removeEveryAttribute (*element, "bus");
        if (record.externalKey)
            element->setAttribute ("key", "external");
        else
            removeEveryAttribute (*element, "key");

        const auto type = registry::toView (record.typeId);
        const auto* row = registry::findCatalogueEntry (type);
        // Other types have no known parameters here, so their bypass and contents go out just as
        // they came in.
        if (row != nullptr && row->integrated)
        {
            element->setAttribute ("bypass", record.bypass ? 1 : 0);
            // The current schema number is right even for a module loaded from an older one,
            // because readState has already migrated its values.
            element->setAttribute ("parameterSchema", row->parameterSchema);
            element->setAttribute ("quality", "1x");

            juce::XmlElement* parameters = nullptr;
            for (auto* child : element->getChildIterator())
                if (hasTag (*child, "Parameters"))
                {
                    parameters = child;
                    break;
                }
            if (parameters == nullptr)
                parameters = element->createNewChildElement ("Parameters");

            // Existing elements are updated in place, which keeps their order and extra
            // attributes; ids without a descriptor are left as they are.
            std::map<juce::String, juce::XmlElement*> byId;
            for (auto* child : parameters->getChildIterator())
                if (hasTag (*child, "Parameter"))
                    byId[child->getStringAttribute ("id")] = child; // a later duplicate wins

            const auto descriptors = registry::getParameterDescriptors (type);
            for (std::size_t i = 0; i < descriptors.size() && i < record.values.size(); ++i)
            {
                auto found = byId.find (descriptors[i].id);
                auto* parameter = found != byId.end() ? found->second : parameters->createNewChildElement ("Parameter");
                parameter->setAttribute ("id", descriptors[i].id);
                parameter->setAttribute ("value", (double) record.values[i]);
            }
        }
        container->addChildElement (element.release());
    }
    return root;
}

// A failure returns before any member is changed, so the current rack carries on as it was. Only
// after the last check are the engines released and the new records, graph and root moved in.
juce::Result Rack::readState (const juce::XmlElement& root)
{
    const std::lock_guard lock (mutex);

    if (! hasTag (root, "OrvikPreset")
        || (root.getStringAttribute ("schemaVersion") != "1" && root.getStringAttribute ("schemaVersion") != "2")
        || ! root.hasAttribute ("schemaVersion") || root.getStringAttribute ("engine") != "Orvik")
        return juce::Result::fail ("Unsupported Orvik schema; original state left untouched");
    const bool schemaOne = root.getStringAttribute ("schemaVersion") == "1";

    if (serialisedSize (root) > maxDocumentBytes)
        return juce::Result::fail ("Orvik state exceeds 4 MiB");

    const auto bypassText = root.getStringAttribute ("bypass");
    const juce::XmlElement* container = nullptr;
    int containers = 0;
    for (const auto* child : root.getChildIterator())
        if (hasTag (*child, "Modules"))
        {
            container = child;
            ++containers;
        }
    // A missing bypass is accepted and means off. More than one container is refused, because
    // writeState would fill only the first.
    if ((root.hasAttribute ("bypass") && bypassText != "0" && bypassText != "1") || root.getNumChildElements() == 0
        || containers != 1)
        return juce::Result::fail ("Invalid bypass or duplicate/missing Modules container");

    std::vector<ModuleRecord> records;
    for (const auto* element : container->getChildIterator())
    {
        if (! hasTag (*element, "Module"))
            continue;
        // Tested before adding, so exactly maxModules modules load and one more fails.
        if (records.size() >= (std::size_t) maxModules)
            return juce::Result::fail ("Development graph capacity 64 exceeded");

        ModuleRecord record;
        record.uuid = element->getStringAttribute ("uuid");
        record.typeId = element->getStringAttribute ("typeId");
        // This loose reading matters only for types that are not integrated; the others must have
        // "0", "1" or no attribute, as checked below.
        record.bypass = flagText (element->getStringAttribute ("bypass"));
        record.bus = element->getStringAttribute ("bus", "main");
        const auto key = element->getStringAttribute ("key", "self");
        const auto type = registry::toView (record.typeId);
        const bool integrated = registry::isIntegrated (record.typeId);

        if (key != "self" && key != "external")
            return juce::Result::fail ("A module key is self or external.");
        record.externalKey = key == "external";
        // For a type that is not integrated there is no detector information to judge by, so its
        // external key is kept.
        if (record.externalKey && integrated && ! registry::hasKeyDetector (type))
            return juce::Result::fail (record.typeId + " has no detector to follow an external sidechain key.");

        const auto lowerUuid = record.uuid.toLowerCase();
        bool duplicate = false;
        for (const auto& earlier : records)
            duplicate = duplicate || earlier.uuid.toLowerCase() == lowerUuid;
        if (! isCanonicalUuid (record.uuid) || duplicate)
            return juce::Result::fail ("Missing, malformed or duplicate module UUID");
        if (record.typeId.isEmpty())
            return juce::Result::fail ("Module typeId is required");

        record.preserved = std::make_unique<juce::XmlElement> (*element);

        if (integrated)
        {
            const auto* row = registry::findCatalogueEntry (type);
            // Starting from the defaults gives a value to each parameter the document leaves out.
            record.values = registry::getDefaultParameterValues (type);

            int schema = 1;
            const auto schemaText = element->getStringAttribute ("parameterSchema", "1");
            // A missing schema counts as 1. If the catalogue is at 3, then 1 to 3 load and 4 is
            // refused, since values can be migrated forward only.
            if (element->getStringAttribute ("quality", "1x") != "1x" || ! isPlainInteger (schemaText, schema) || schema < 1
                || schema > row->parameterSchema)
                return juce::Result::fail ("Unsupported module prepared configuration");

            const auto bypassAttr = element->getStringAttribute ("bypass");
            int parameterContainers = 0;
            const juce::XmlElement* parameters = nullptr;
            for (const auto* child : element->getChildIterator())
                if (hasTag (*child, "Parameters"))
                {
                    parameters = child;
                    ++parameterContainers;
                }
            if ((element->hasAttribute ("bypass") && bypassAttr != "0" && bypassAttr != "1") || parameterContainers > 1)
                return juce::Result::fail ("Invalid bypass or duplicate Parameters container");

            if (parameters != nullptr)
            {
                juce::StringArray seen;
                for (const auto* parameter : parameters->getChildIterator())
                {
                    if (! hasTag (*parameter, "Parameter"))
                        continue;
                    const auto id = parameter->getStringAttribute ("id");
                    // Checked before the id is looked up, so an unknown id that appears twice also
                    // fails. A single unknown id is skipped and survives in the preserved element.
                    if (id.isEmpty() || seen.contains (id))
                        return juce::Result::fail ("Duplicate module parameter");
                    seen.add (id);
                    const auto index = registry::findParameterIndex (type, id);
                    if (index < 0)
                        continue;
                    float value = 0.0f;
                    // Steps are checked only at the current schema; older values may lie on other
                    // steps and are first migrated, then validated with the full set.
                    if (! readStoredValue (parameter->getStringAttribute ("value"), value)
                        || (schema == row->parameterSchema && ! registry::isSnappedValue (type, id, value)))
                        return juce::Result::fail ("Invalid module parameter value");
                    record.values[(std::size_t) index] = value;
                }
            }

            if (schema < row->parameterSchema)
                if (const auto migrated = registry::migrateParameterSchema (type, schema, record.values, element); migrated.failed())
                    return migrated;

            if (const auto valid = registry::validateParameterValues (type, record.values.data(), record.values.size(), 0);
                valid.failed())
                return valid;
        }
        records.push_back (std::move (record));
    }

    graph::Graph newGraph;
    if (const auto read = graph::read (root, newGraph); read.failed())
        return read;
    // The graph is checked against the records just read, not the modules now in the rack.
    const auto refs = moduleRefs (records);
    if (const auto valid = graph::validate (newGraph, refs); valid.failed())
        return valid;
    if (schemaOne && ! graph::isTrivial (newGraph, refs))
        return juce::Result::fail ("Schema 1 cannot carry a signal graph; original state left untouched");

    // Copied before audio is suspended, while the old state is still whole.
    auto newRoot = std::make_unique<juce::XmlElement> (root);

    suspendAudio();
    // Engines go before the records are replaced, because prepared modules are matched to records
    // by index.
    releaseEngines();
    modules = std::move (records);
    graph = std::move (newGraph);
    preservedRoot = std::move (newRoot);
    rackBypass.store (bypassText == "1", std::memory_order_relaxed);
    // There is no resumeAudio here, unlike after an engine swap: nothing is left to play until the
    // rack is prepared.
    isPrepared = false;
    latencySamples = 0;
    return juce::Result::ok();
}

juce::Result Rack::loadPresetFile (const juce::File& file)
{
    const std::lock_guard lock (mutex);
    // A missing file counts as size 0, and the limit is tested before the file is read into
    // memory.
    const auto size = file.existsAsFile() ? file.getSize() : 0;
    if (size < 1 || size > (juce::int64) maxDocumentBytes)
        return juce::Result::fail ("Preset missing or exceeds 4 MiB");

    auto result = juce::Result::ok();
    const auto parsed = parsePresetText (file.loadFileAsString(), result);
    if (parsed == nullptr)
        return result;
    return readState (*parsed);
}

// Sets the result on every path, and returns null exactly when it is a failure. Document types and
// entities are refused in the raw text, before the parser could expand them.
std::unique_ptr<juce::XmlElement> Rack::parsePresetText (const juce::String& text, juce::Result& result)
{
    if (text.contains ("<!DOCTYPE") || text.contains ("<!ENTITY"))
    {
        result = juce::Result::fail ("XML declarations not supported");
        return nullptr;
    }
    auto parsed = xmlSafeToParse (text) ? juce::parseXML (text) : nullptr;
    result = parsed != nullptr ? juce::Result::ok() : juce::Result::fail ("Invalid native Orvik XML");
    if (parsed != nullptr)
        settleXmlText (*parsed);
    return parsed;
}

} // namespace orvik
