#include "plugin/HostState.h"

#include <cmath>

#include "engine/util/XmlTag.h"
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
    if (const auto* key = processor.externalKeySwitch)
        root->setAttribute ("externalKey", parameterValue (*key) >= 0.5f ? 1 : 0);
    if (processor.editorSize.zoom > 0)
    {
        root->setAttribute ("editorZoom", processor.editorSize.zoom);
        root->setAttribute ("editorWidth", processor.editorSize.width);
        root->setAttribute ("editorHeight", processor.editorSize.height);
    }

    removeChildrenWithTag (*root, "OrvikPreset", true);
    root->addChildElement (rack.writeState().release());
    removeChildrenWithTag (*root, "Automation", false);
    root->addChildElement (writeAutomationState (processor).release());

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
    auto element = std::make_unique<juce::XmlElement> ("Automation");
    element->setAttribute ("schemaVersion", 1);
    element->setAttribute ("capacity", processor.bank.slotCount);
    for (int i = 0; i < processor.bank.slotCount; ++i)
    {
        const auto& row = processor.bank.bindings[(std::size_t) i];
        if (row.status == automation::BindingStatus::free)
            continue;
        auto* binding = element->createNewChildElement ("Binding");
        binding->setAttribute ("slot", i + 1);
        binding->setAttribute ("uuid", row.uuid);
        binding->setAttribute ("typeId", row.typeId);
        binding->setAttribute ("parameter", row.parameter);
        binding->setAttribute ("parameterSchema", row.parameterSchema);
        binding->setAttribute ("value", (double) processor.bank.slots[(std::size_t) i]->getValue());
    }
    for (int m = 0; m < macros::macroCount; ++m)
        element->setAttribute ("macro" + juce::String (m + 1), (double) processor.macroParameters[(std::size_t) m]->getValue());
    return element;
}

} // namespace orvik
