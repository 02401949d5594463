#include "plugin/HostState.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/util/JsonDepth.h"
#include "engine/util/XmlDepth.h"
#include "engine/util/XmlTag.h"
#include "engine/util/XmlText.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

constexpr int maxJsonDepth = 64;
constexpr int maxJsonValues = 100000;

juce::String oneLineJson (const juce::var& value)
{
    return juce::JSON::toString (value, true, 15);
}

// False at the first value that is too deep, one too many, undefined,
// non-finite or of a kind JSON has no word for.
bool walkJson (const juce::var& value, int depth, int& visited)
{
    if (depth > maxJsonDepth || ++visited > maxJsonValues || value.isUndefined())
        return false;
    if (value.isDouble())
        return std::isfinite ((double) value);
    if (value.isArray())
    {
        for (const auto& element : *value.getArray())
            if (! walkJson (element, depth + 1, visited))
                return false;
        return true;
    }
    if (value.isObject())
    {
        if (auto* object = value.getDynamicObject())
            for (const auto& member : object->getProperties())
                if (! walkJson (member.value, depth + 1, visited))
                    return false;
        return true;
    }
    return value.isVoid() || value.isBool() || value.isInt() || value.isInt64() || value.isString();
}

// One code point of UTF-8 from text[i]: its value, or -1 for an invalid
// sequence, which is one byte long.
int decodeUtf8 (const unsigned char* text, std::size_t size, std::size_t& i)
{
    const unsigned lead = text[i];
    int length = 0;
    unsigned codePoint = 0, minimum = 0;
    if (lead < 0x80)
    {
        ++i;
        return (int) lead;
    }
    if ((lead & 0xe0) == 0xc0)
        length = 2, codePoint = lead & 0x1f, minimum = 0x80;
    else if ((lead & 0xf0) == 0xe0)
        length = 3, codePoint = lead & 0x0f, minimum = 0x800;
    else if ((lead & 0xf8) == 0xf0)
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    else
    {
        ++i;
        return -1;
    }
    if (i + (std::size_t) length > size)
    {
        ++i;
        return -1;
    }
    for (int k = 1; k < length; ++k)
    {
        const unsigned next = text[i + (std::size_t) k];
        if ((next & 0xc0) != 0x80)
        {
            ++i;
            return -1;
        }
        codePoint = (codePoint << 6) | (next & 0x3f);
    }
    if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
    {
        ++i;
        return -1;
    }
    i += (std::size_t) length;
    return (int) codePoint;
}

void removeChildrenWithTag (juce::XmlElement& parent, juce::StringRef tag, bool firstOnly)
{
    for (auto* child = parent.getFirstChildElement(); child != nullptr;)
    {
        auto* next = child->getNextElement();
        if (hasTag (*child, tag))
        {
            parent.removeChildElement (child, true);
            if (firstOnly)
                return;
        }
        child = next;
    }
}

// Removes as removeChildrenWithTag does and puts the new child in the
// place of the first one removed, or last when there was none.
void replaceChildrenWithTag (juce::XmlElement& parent, juce::StringRef tag, bool firstOnly, std::unique_ptr<juce::XmlElement> replacement)
{
    int place = -1;
    for (int i = 0; i < parent.getNumChildElements(); ++i)
        if (hasTag (*parent.getChildElement (i), tag))
        {
            place = i;
            break;
        }
    removeChildrenWithTag (parent, tag, firstOnly);
    parent.insertChildElement (replacement.release(), place);
}

const juce::XmlElement* firstChildWithTag (const juce::XmlElement& parent, juce::StringRef tag)
{
    for (const auto* child : parent.getChildIterator())
        if (hasTag (*child, tag))
            return child;
    return nullptr;
}

int countChildrenWithTag (const juce::XmlElement& parent, juce::StringRef tag)
{
    int count = 0;
    for (const auto* child : parent.getChildIterator())
        count += hasTag (*child, tag) ? 1 : 0;
    return count;
}

// The word that starts the framework's binary XML wrapper, followed by the
// text's length and its UTF-8 bytes.
constexpr juce::uint32 binaryXmlMagic = 0x21324356;

// The root of a host-state blob, or null. The framework's reader hands the
// text to its XML parser unchecked, and that parser recurses once per level
// and can be made to stall; so the text is taken the way the reader takes
// it and checked before the reader runs.
std::unique_ptr<juce::XmlElement> parseHostStateBlob (const void* data, int size)
{
    if (size <= 8 || juce::ByteOrder::littleEndianInt (data) != binaryXmlMagic)
        return nullptr;
    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (length <= 0)
        return nullptr;
    const auto text = juce::String::fromUTF8 (static_cast<const char*> (data) + 8, std::min (size - 8, length));
    if (! xmlSafeToParse (text))
        return nullptr;
    auto root = juce::AudioProcessor::getXmlFromBinary (data, size);
    if (root != nullptr)
        settleXmlText (*root);
    return root;
}

// True when loading `loaded` would leave the state as `current` describes
// it. Every write removes the rack document and the automation and appends
// them at the end, so where a state holds those two does not matter: a state
// saved by a fresh instance is the one it was loaded from.
// The state with its rack document and then its automation moved to its
// end; null without a rack document.
std::unique_ptr<juce::XmlElement> containersLast (const juce::XmlElement& state)
{
    auto reordered = std::make_unique<juce::XmlElement> (state);
    juce::XmlElement* rack = nullptr;
    std::vector<juce::XmlElement*> automation;
    for (auto* child : reordered->getChildIterator())
    {
        if (rack == nullptr && hasTag (*child, "OrvikPreset"))
            rack = child;
        else if (hasTag (*child, "Automation"))
            automation.push_back (child);
    }
    if (rack == nullptr)
        return nullptr;
    automation.insert (automation.begin(), rack);
    for (auto* child : automation)
    {
        reordered->removeChildElement (child, false);
        reordered->addChildElement (child);
    }
    return reordered;
}

// The same state whatever the place of its two containers among the kept
// children: a state saved by a build that moved them to the end is the one
// installed.
bool describesCurrentState (const juce::XmlElement& loaded, const juce::XmlElement& current)
{
    if (loaded.isEquivalentTo (&current, false))
        return true;
    const auto a = containersLast (loaded);
    const auto b = containersLast (current);
    return a != nullptr && b != nullptr && a->isEquivalentTo (b.get(), false);
}

// What the framework's XML writer escapes, and how: characters outside this
// set become entities or numeric references, line ends only in attributes.
bool isPlainXmlCharacter (juce::juce_wchar c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || (c < 128 && juce::CharPointer_ASCII (" .,;:-()_+=?!$#@[]/|*%~{}'\\").indexOf (c) >= 0);
}

void writeEscaped (juce::OutputStream& out, const juce::String& text, bool inAttribute)
{
    for (auto t = text.getCharPointer(); ! t.isEmpty();)
    {
        const auto c = t.getAndAdvance();
        if (isPlainXmlCharacter (c))
            out.writeByte ((char) c);
        else if (c == '&')
            out << "&amp;";
        else if (c == '"')
            out << "&quot;";
        else if (c == '>')
            out << "&gt;";
        else if (c == '<')
            out << "&lt;";
        else if ((c == '\n' || c == '\r') && ! inAttribute)
            out.writeByte ((char) c);
        else
            out << "&#" << (int) c << ';';
    }
}

// The framework's one-line XML text, written the way its writer writes it.
// Its own writer gives an element that follows a text child the indentation
// of the multi-line form, and then writes the missing line-end text (a null
// pointer) before that element's children or its long attribute lists:
// kept mixed content would crash every save.
void writeOneLine (juce::OutputStream& out, const juce::XmlElement& element)
{
    if (element.isTextElement())
    {
        writeEscaped (out, element.getText(), false);
        return;
    }
    out.writeByte ('<');
    out << element.getTagName();
    for (int i = 0; i < element.getNumAttributes(); ++i)
    {
        out.writeByte (' ');
        out << element.getAttributeName (i);
        out.write ("=\"", 2);
        writeEscaped (out, element.getAttributeValue (i), true);
        out.writeByte ('"');
    }
    if (element.getFirstChildElement() == nullptr)
    {
        out.write ("/>", 2);
        return;
    }
    out.writeByte ('>');
    for (const auto* child = element.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        writeOneLine (out, *child);
    out.write ("</", 2);
    out << element.getTagName();
    out.writeByte ('>');
}

// The framework's binary XML wrapper around the one-line text, byte for
// byte what its copyXmlToBinary writes for every element it can write.
void writeBinaryXml (const juce::XmlElement& element, juce::MemoryBlock& destination)
{
    destination.reset();
    {
        juce::MemoryOutputStream out (destination, false);
        out.writeInt ((int) binaryXmlMagic);
        out.writeInt (0);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";
        writeOneLine (out, element);
        out.writeByte (0);
    }
    const auto length = juce::ByteOrder::swapIfBigEndian ((juce::uint32) destination.getSize() - 9);
    destination.copyFrom (&length, 4, 4);
}

void snapToBoolean (juce::AudioProcessorParameter& parameter)
{
    const float value = parameter.getValue();
    const float snapped = value >= 0.5f ? 1.0f : 0.0f;
    if (value != snapped)
        parameter.setValue (snapped);
}

} // namespace

juce::Result validateJsonObject (const juce::var& value)
{
    if (! value.isObject() || value.isArray())
        return juce::Result::fail ("Expected a JSON object.");
    int visited = 0;
    if (! walkJson (value, 0, visited))
        return juce::Result::fail ("JSON must contain finite values and remain within depth/node bounds.");
    if ((std::int64_t) oneLineJson (value).getNumBytesAsUTF8() > maxJsonBytes)
        return juce::Result::fail ("JSON exceeds 4 MiB.");
    return juce::Result::ok();
}

std::int64_t escapedJsonLength (const juce::var& document)
{
    const auto text = oneLineJson (document);
    const auto* bytes = reinterpret_cast<const unsigned char*> (text.toRawUTF8());
    const auto size = text.getNumBytesAsUTF8();
    std::int64_t length = 0;
    for (std::size_t i = 0; i < size;)
    {
        const int c = decodeUtf8 (bytes, size, i);
        if (c == '&')
            length += 5;
        else if (c == '<' || c == '>')
            length += 4;
        else if (c == '"' || c == '\'')
            length += 6;
        else if (c >= 32 && c <= 126)
            length += 1;
        else
            length += 10; // an escaped code point, or U+FFFD for an invalid sequence
    }
    return length;
}

std::int64_t xmlTextBytes (const juce::XmlElement& element)
{
    return (std::int64_t) element.toString().getNumBytesAsUTF8();
}

std::unique_ptr<juce::XmlElement> writeHostState (PluginProcessor& processor, Rack& rack, const juce::var& editorDocument,
                                                  const juce::XmlElement* preservedRoot)
{
    auto root = preservedRoot != nullptr ? std::make_unique<juce::XmlElement> (*preservedRoot)
                                         : std::make_unique<juce::XmlElement> ("OrvikPluginState");
    root->setAttribute ("schemaVersion", 1);
    root->setAttribute ("engine", "Orvik");
    if (const auto* key = processor.getExternalKeySwitch())
        root->setAttribute ("externalKey", parameterValue (*key) >= 0.5f ? 1 : 0);
    if (const auto& size = processor.getHostStateRecord().editorSize; size.zoom > 0)
    {
        root->setAttribute ("editorZoom", size.zoom);
        root->setAttribute ("editorWidth", size.width);
        root->setAttribute ("editorHeight", size.height);
    }

    // Each container goes where the loaded state had it, so a state saved
    // again unchanged is the same bytes (hosts compare them to tell
    // whether a project changed).
    replaceChildrenWithTag (*root, "OrvikPreset", true, rack.writeState());
    replaceChildrenWithTag (*root, "Automation", false, writeAutomationState (processor));
    // Kept text that stood on both sides of a moved container now stands
    // side by side, and reads back as one text: settle it as the reader would.
    settleXmlText (*root);

    juce::XmlElement* editorState = nullptr;
    for (auto* child : root->getChildIterator())
        if (hasTag (*child, "EditorState"))
        {
            editorState = child;
            break;
        }
    if (editorState == nullptr)
    {
        if (editorDocument.isVoid())
            return root;
        editorState = root->createNewChildElement ("EditorState");
    }
    editorState->setAttribute ("encoding", "json");
    for (int i = editorState->getNumChildElements(); --i >= 0;)
        if (auto* child = editorState->getChildElement (i); child->isTextElement())
            editorState->removeChildElement (child, true);
    editorState->addTextElement (oneLineJson (editorDocument));
    return root;
}

std::unique_ptr<juce::XmlElement> writeAutomationState (PluginProcessor& processor)
{
    const auto& automation = processor.getAutomation();
    const auto& bank = automation.getBank();
    auto element = std::make_unique<juce::XmlElement> ("Automation");
    element->setAttribute ("schemaVersion", 1);
    element->setAttribute ("capacity", bank.slotCount);
    for (int i = 0; i < bank.slotCount; ++i)
    {
        const auto& row = bank.bindings[(std::size_t) i];
        if (row.status == automation::BindingStatus::free)
            continue;
        auto* binding = element->createNewChildElement ("Binding");
        binding->setAttribute ("slot", i + 1);
        binding->setAttribute ("uuid", row.uuid);
        binding->setAttribute ("typeId", row.typeId);
        binding->setAttribute ("parameter", row.parameter);
        binding->setAttribute ("parameterSchema", row.parameterSchema);
        binding->setAttribute ("value", (double) bank.slots[(std::size_t) i]->getValue());
    }
    for (int m = 0; m < macros::macroCount; ++m)
        element->setAttribute ("macro" + juce::String (m + 1), (double) automation.getMacro (m)->getValue());
    return element;
}

juce::Result readAutomationState (PluginProcessor& processor, const juce::XmlElement* automation, AutomationState& out)
{
    out = AutomationState {};
    if (automation == nullptr)
        return juce::Result::ok();
    if (automation->getStringAttribute ("schemaVersion") != "1")
        return juce::Result::fail ("Unsupported host automation schema; previous state preserved.");

    for (int n = 0; n < macros::macroCount; ++n)
    {
        const auto name = "macro" + juce::String (n + 1);
        if (! automation->hasAttribute (name))
            continue;
        const double position = automation->getDoubleAttribute (name, -1.0);
        if (! std::isfinite (position) || position < 0.0 || position > 1.0)
            return juce::Result::fail ("Invalid macro position; previous state preserved.");
        out.macroPositions[(std::size_t) n] = (float) position;
        out.macrosPresent = true;
    }

    const int slotCount = processor.getSlotCount();
    std::vector<bool> used ((std::size_t) slotCount, false);
    const auto validKey = [] (const juce::String& key) { return key.isNotEmpty() && key.length() <= 64; };
    for (const auto* child : automation->getChildIterator())
    {
        if (! hasTag (*child, "Binding"))
            return juce::Result::fail ("Unknown host automation entry.");
        AutomationState::Binding binding;
        const int slot = child->getIntAttribute ("slot", 0);
        binding.uuid = child->getStringAttribute ("uuid");
        binding.typeId = child->getStringAttribute ("typeId");
        binding.parameter = child->getStringAttribute ("parameter");
        binding.parameterSchema = child->getIntAttribute ("parameterSchema", 0);
        const double value = child->getDoubleAttribute ("value", -1.0);
        if (slot < 1 || slot > slotCount || used[(std::size_t) (slot - 1)] || ! validKey (binding.uuid) || ! validKey (binding.typeId)
            || ! validKey (binding.parameter) || binding.parameterSchema <= 0 || ! std::isfinite (value) || value < 0.0 || value > 1.0)
            return juce::Result::fail ("Invalid or duplicate host automation binding; previous state preserved.");
        for (const auto& earlier : out.bindings)
            if (earlier.uuid == binding.uuid && earlier.typeId == binding.typeId && earlier.parameter == binding.parameter
                && earlier.parameterSchema == binding.parameterSchema)
                return juce::Result::fail ("Two host automation slots share one control; previous state preserved.");
        used[(std::size_t) (slot - 1)] = true;
        binding.slot = slot - 1;
        out.bindings.push_back (std::move (binding));
        out.values.push_back ((float) value);
    }
    return juce::Result::ok();
}

juce::Result readHostState (PluginProcessor& processor, const juce::XmlElement& root)
{
    if (! hasTag (root, "OrvikPluginState") || root.getStringAttribute ("schemaVersion") != "1" || ! root.hasAttribute ("engine")
        || root.getStringAttribute ("engine") != "Orvik")
        return juce::Result::fail ("Unsupported Orvik host-state schema; previous state preserved.");
    if (countChildrenWithTag (root, "OrvikPreset") != 1 || countChildrenWithTag (root, "EditorState") > 1
        || countChildrenWithTag (root, "Automation") > 1)
        return juce::Result::fail ("Missing or duplicate host-state containers.");

    AutomationState automation;
    if (const auto read = readAutomationState (processor, firstChildWithTag (root, "Automation"), automation); read.failed())
        return read;

    juce::var editorDocument;
    if (const auto* editorState = firstChildWithTag (root, "EditorState"))
    {
        if (editorState->getStringAttribute ("encoding") != "json")
            return juce::Result::fail ("Unsupported editor-state encoding.");
        juce::String text;
        for (const auto* child : editorState->getChildIterator())
            if (child->isTextElement())
                text << child->getText();
        text = text.trim();
        if (text != "null")
        {
            // Deeper than any valid document, and too deep for the parser.
            if (! jsonSafeToParse (text))
                return juce::Result::fail ("JSON must contain finite values and remain within depth/node bounds.");
            if (const auto parsed = juce::JSON::parse (text, editorDocument); parsed.failed())
                return parsed;
            if (const auto valid = validateJsonObject (editorDocument); valid.failed())
                return valid;
        }
    }

    auto preservedRoot = std::make_unique<juce::XmlElement> (root);
    const auto& document = *firstChildWithTag (root, "OrvikPreset");
    if (const auto installed = processor.installDocument (document, editorDocument, true, false, preservedRoot, &automation);
        installed.failed())
        return installed;

    if (auto* key = processor.getExternalKeySwitch())
        static_cast<juce::AudioProcessorParameter&> (*key).setValue (root.getBoolAttribute ("externalKey") ? 1.0f : 0.0f);

    const auto scale = editorDocument.getProperty ("settings", {}).getProperty ("uiScale", {});
    int defaultZoom = 0;
    if ((scale.isInt() || scale.isInt64() || scale.isDouble()) && (double) scale >= 70.0 && (double) scale <= 200.0)
        defaultZoom = (int) std::nearbyint ((double) scale); // ties to even
    auto& size = processor.getHostStateRecord().editorSize;
    const int zoom = root.getIntAttribute ("editorZoom", defaultZoom);
    if (zoom >= 70 && zoom <= 200)
    {
        const auto dimension = [&root] (const char* name, int fallback) {
            const int value = root.getIntAttribute (name, 0);
            return value >= 1 && value <= 8192 ? value : fallback;
        };
        size.zoom = zoom;
        size.width = dimension ("editorWidth", 1440);
        size.height = dimension ("editorHeight", 960);
    }
    else
        size.zoom = size.width = size.height = 0;
    ++size.generation;
    return juce::Result::ok();
}

void PluginProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const std::lock_guard lock (mutex);
    releaseRetiredRack();
    syncHostAutomation();
    racks.documentRack().rackBypass.store (bypassValue() >= 0.5f, std::memory_order_relaxed);
    const auto state = writeHostState (*this, racks.documentRack(), hostState.editorDocument, hostState.preservedRoot.get());
    writeBinaryXml (*state, destData);
}

void PluginProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const std::lock_guard lock (mutex);
    if (data == nullptr || sizeInBytes < 1 || sizeInBytes > maxHostStateBytes)
    {
        statusText = "Missing or oversized host state; previous state preserved.";
        return;
    }
    const auto loaded = parseHostStateBlob (data, sizeInBytes);
    if (loaded == nullptr)
    {
        statusText = "Invalid native host state; previous state preserved.";
        return;
    }

    releaseRetiredRack();
    syncHostAutomation();
    racks.documentRack().rackBypass.store (bypassValue() >= 0.5f, std::memory_order_relaxed);
    if (const auto current = writeHostState (*this, racks.documentRack(), hostState.editorDocument, hostState.preservedRoot.get());
        current != nullptr && describesCurrentState (*loaded, *current))
    {
        // Already installed: only switches a host set to a value between
        // off and on are settled, as a load would.
        snapToBoolean (*bypassParameter);
        if (externalKeySwitch != nullptr)
            snapToBoolean (*externalKeySwitch);
        return;
    }

    if (const auto read = readHostState (*this, *loaded); read.failed())
    {
        statusText = read.getErrorMessage();
        return;
    }
    ++stateRevision;
}

juce::Result PluginProcessor::setEditorDocument (const juce::var& document)
{
    const std::lock_guard lock (mutex);
    const auto fail = [this] (const juce::Result& result) {
        statusText = result.getErrorMessage();
        return result;
    };
    if (const auto valid = validateJsonObject (document); valid.failed())
        return fail (valid);
    racks.documentRack().rackBypass.store (bypassValue() >= 0.5f, std::memory_order_relaxed);
    if (! (hostState.baseSize > 0 && hostState.baseSize + escapedJsonLength (document) <= quickAcceptHostStateBytes))
    {
        const auto state = writeHostState (*this, racks.documentRack(), document, hostState.preservedRoot.get());
        if (xmlTextBytes (*state) > maxHostStateBytes)
            return fail (juce::Result::fail ("Combined host state exceeds 8 MiB."));
    }
    // A copy of its own: the caller's object stays the caller's to change.
    hostState.editorDocument = document.clone();
    return juce::Result::ok();
}

juce::var PluginProcessor::getEditorDocument() const
{
    const std::lock_guard lock (mutex);
    return hostState.editorDocument;
}

EditorSize PluginProcessor::getEditorSize() const
{
    const std::lock_guard lock (mutex);
    return hostState.editorSize;
}

void PluginProcessor::setEditorSize (EditorSize size)
{
    const std::lock_guard lock (mutex);
    auto& stored = hostState.editorSize;
    if (size.generation != stored.generation || size.zoom < 70 || size.zoom > 200 || size.width <= 0 || size.height <= 0)
        return;
    stored.zoom = size.zoom;
    stored.width = size.width;
    stored.height = size.height;
}

} // namespace orvik
