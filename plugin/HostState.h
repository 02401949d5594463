#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <juce_core/juce_core.h>

namespace orvik
{

class PluginProcessor;
class Rack;

// Host states and the JSON documents inside them stay within these.
inline constexpr std::int64_t maxHostStateBytes = 8388608;
// Below this estimate an editor document is accepted without measuring.
inline constexpr std::int64_t quickAcceptHostStateBytes = 7340032;
inline constexpr std::int64_t maxJsonBytes = 4194304;

// The automation bindings and macro positions of a loaded host state, as
// the install restores them.
struct AutomationState
{
    struct Binding
    {
        int slot = 0; // 0-based
        juce::String uuid;
        juce::String typeId;
        juce::String parameter;
        int parameterSchema = 0;
    };
    std::vector<Binding> bindings;
    std::vector<float> values; // one per binding, 0..1
    std::array<float, 4> macroPositions { 0.5f, 0.5f, 0.5f, 0.5f };
    bool macrosPresent = false;
};

// The editor's size as the processor stores it; zoom 0 means none stored.
struct EditorSize
{
    std::int32_t zoom = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t generation = 0;
};

// What a processor keeps for its host state besides the racks and the
// automation: the front end's document, the root of the last loaded state
// (kept so that a newer format's parts survive a save), the size of the
// state without the editor document as the last install measured it, and
// the editor's size. Installs, loads and the editor change it and every save
// reads it; all of them on the message side, with the processor's mutex
// held.
struct HostStateRecord
{
    juce::var editorDocument;
    std::unique_ptr<juce::XmlElement> preservedRoot;
    std::int64_t baseSize = 0;
    EditorSize editorSize;
};

// The bounded check of every JSON document the processor stores or
// accepts: an object, at most 64 levels and 100000 values deep and wide,
// finite numbers only, at most 4 MiB as one-line JSON. Touches no shared
// state.
juce::Result validateJsonObject (const juce::var& value);

// An estimate, cheap to compute, of the bytes a JSON document takes as the
// escaped text of an XML element: its one-line form with every character
// weighed by what the XML writer turns it into.
std::int64_t escapedJsonLength (const juce::var& document);

// UTF-8 bytes of an element in the framework's default XML text form (the
// form the host state is measured in).
std::int64_t xmlTextBytes (const juce::XmlElement& element);

// The host-state document of a processor: its rack document, automation,
// editor document and what a previously loaded state carried beyond them.
// The caller holds the processor's mutex.
std::unique_ptr<juce::XmlElement> writeHostState (PluginProcessor& processor, Rack& rack, const juce::var& editorDocument,
                                                  const juce::XmlElement* preservedRoot);

// The "Automation" element: bound rows with their slot values, and the
// macro positions. The caller holds the processor's mutex.
std::unique_ptr<juce::XmlElement> writeAutomationState (PluginProcessor& processor);

// Checks a loaded host-state root completely and installs it; on failure
// nothing changes. The caller holds the processor's mutex.
juce::Result readHostState (PluginProcessor& processor, const juce::XmlElement& root);

// Reads an "Automation" element (null: none) into out, which is reset
// first. The caller holds the processor's mutex.
juce::Result readAutomationState (PluginProcessor& processor, const juce::XmlElement* automation, AutomationState& out);

} // namespace orvik
