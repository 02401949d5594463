// orvik-ardour-states: the plug-in states of the Ardour stage.
//
//   orvik-ardour-states inject <session folder> <snapshot name>
//       Gives every rack (C-Pellory, LV2 or VST3) of a saved session a
//       rack with modules: its host state, as Ardour keeps it, is replaced
//       by the rack's own state holding them.
//   orvik-ardour-states rack-latency --bundle <bundle> --rate <hz>
//       Prints the latency the rack's bundle reports in JUCE's host of its
//       format once it holds the same modules.
//   orvik-ardour-states latency-parameters <deliverable>
//       Prints, as "parameter=<host id> <name>" lines, the host parameters
//       of a single-module build whose value moves its module's latency: the
//       processor refuses automated changes of those (its own rule), so they
//       cannot take part in a round trip of values set by a host.
//   orvik-ardour-states session <session folder> <snapshot name>
//       Prints one line per VST3 or LV2 plug-in of ours in the saved
//       session: its route and position, format and name, the SHA-256 of
//       the state Ardour keeps for it, and what that state holds as the
//       plug-in reads it: the parameters away from their defaults, and the
//       rack's modules.
//
// Exit status: 0 done, 2 a usage or file error.

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"
#include "plugin/Deliverables.h"
#include "plugin/PluginEntry.h"
#include "tools/host/CommandLine.h"
#include "tools/host/PluginHost.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_cryptography/juce_cryptography.h>

#include <iostream>
#include <memory>

namespace
{

constexpr const char* program = "orvik-ardour-states";
constexpr const char* rackUri = "https://orvik.invalid/lv2/C-Pellory";

// Two modules with latency at 48 kHz (the rack runs them at 2x), one with
// parameters away from their defaults.
constexpr const char* rackDocument = R"(<OrvikPluginState schemaVersion="1" engine="Orvik">
  <OrvikPreset schemaVersion="1" engine="Orvik" quality="1x">
    <Modules>
      <Module uuid="0d7e5c1a-8b3f-4a62-9e10-3c5b7a9d2f41" typeId="c-1176" parameterSchema="2">
        <Parameters><Parameter id="ratio" value="0.5"/><Parameter id="input" value="0.25"/></Parameters>
      </Module>
      <Module uuid="6f2a9b4c-1d8e-4f73-a5b0-e7c3d1f29a86" typeId="c-limiter" parameterSchema="1"/>
    </Modules>
  </OrvikPreset>
</OrvikPluginState>)";

int fail (const juce::String& message)
{
    return orvik::tools::failWith (program, message);
}

std::unique_ptr<juce::AudioProcessor> makeProcessor (const juce::String& deliverable)
{
    try
    {
        return std::unique_ptr<juce::AudioProcessor> (orvik::createDeliverableProcessor (deliverable.toStdString()));
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
}

// The rack's state with the modules, as the rack itself saves it.
juce::Result rackState (juce::MemoryBlock& state)
{
    auto rack = makeProcessor ("C-Pellory");
    juce::MemoryBlock crafted;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (juce::String (rackDocument)), crafted);
    rack->setStateInformation (crafted.getData(), (int) crafted.getSize());
    rack->getStateInformation (state);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    const auto* modules = xml != nullptr ? xml->getChildByName ("OrvikPreset") : nullptr;
    modules = modules != nullptr ? modules->getChildByName ("Modules") : nullptr;
    if (modules == nullptr || modules->getNumChildElements() != 2)
        return juce::Result::fail ("the rack did not take the modules of the test rack");
    return juce::Result::ok();
}

void writeInt32 (juce::MemoryOutputStream& out, int value)
{
    out.writeInt (value); // little-endian, as the preset format has it
}

// A VST3 preset file: header, the component state as the one chunk, and the
// chunk list.
juce::MemoryBlock vst3Preset (const juce::String& classId, const juce::MemoryBlock& component)
{
    constexpr int headerSize = 48;
    juce::MemoryOutputStream out;
    out.write ("VST3", 4);
    writeInt32 (out, 1);
    out.write (classId.toRawUTF8(), 32);
    out.writeInt64 ((juce::int64) (headerSize + component.getSize()));
    out.write (component.getData(), component.getSize());
    out.write ("List", 4);
    writeInt32 (out, 1);
    out.write ("Comp", 4);
    out.writeInt64 (headerSize);
    out.writeInt64 ((juce::int64) component.getSize());
    return out.getMemoryBlock();
}

// The Turtle text of an LV2 state holding the rack's own state, as JUCE's
// LV2 host reads one.
juce::String lv2StateTurtle (const juce::MemoryBlock& state)
{
    return juce::String ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                         "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                         "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
                         "<urn:orvik:test:rack-modules>\n"
                         "\ta pset:Preset ;\n"
                         "\tlv2:appliesTo <")
           + rackUri + "> ;\n\tstate:state [\n\t\t<" + rackUri + ":StateString> \"" + state.toBase64Encoding() + "\"\n\t] .\n";
}

int printRackLatency (const juce::File& bundle, double rate)
{
    juce::MemoryBlock state;
    if (const auto made = rackState (state); made.failed())
        return fail (made.getErrorMessage());
    orvik::tools::PluginHost host;
    if (const auto loaded = host.load (bundle); loaded.failed())
        return fail (loaded.getErrorMessage());
    if (host.formatName() == "VST3")
    {
        // JUCE's VST3 host takes a component state as a preset file, which
        // must name the plug-in's class: the one of the preset it gives.
        struct PresetLoader final : juce::ExtensionsVisitor
        {
            explicit PresetLoader (const juce::MemoryBlock& stateIn) : state (stateIn) {}
            void visitVST3Client (const VST3Client& client) override
            {
                const auto own = client.getPreset();
                if (own.getSize() >= 40)
                    loaded = client.setPreset (vst3Preset (juce::String (static_cast<const char*> (own.getData()) + 8, 32), state));
            }
            const juce::MemoryBlock& state;
            bool loaded = false;
        } loader (state);
        host.plugin().getExtensions (loader);
        if (! loader.loaded)
            return fail ("the VST3 host did not load the rack's state");
    }
    else
    {
        const auto text = lv2StateTurtle (state);
        host.restoreState (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8() + 1));
    }
    if (const auto prepared = host.prepare (rate, 1024); prepared.failed())
        return fail (prepared.getErrorMessage());
    std::cout << "latency=" << host.latencySamples() << "\n";
    return 0;
}

// The plug-in's own state inside a VST3 preset chunk: the "Comp" entry,
// less the trailer JUCE's VST3 wrapper writes after the plug-in's bytes
// (eight zero bytes, its private data, their size and a word).
juce::MemoryBlock componentOfPreset (const juce::MemoryBlock& preset)
{
    const auto* bytes = static_cast<const char*> (preset.getData());
    const auto size = (juce::int64) preset.getSize();
    if (size < 48 || std::memcmp (bytes, "VST3", 4) != 0)
        return {};
    const auto list = (juce::int64) juce::ByteOrder::littleEndianInt64 (bytes + 40);
    if (list < 48 || list + 8 > size || std::memcmp (bytes + list, "List", 4) != 0)
        return {};
    const auto entries = (int) juce::ByteOrder::littleEndianInt (bytes + list + 4);
    for (int i = 0; i < entries && list + 8 + 20 * (i + 1) <= size; ++i)
    {
        const auto* entry = bytes + list + 8 + 20 * i;
        const auto offset = (juce::int64) juce::ByteOrder::littleEndianInt64 (entry + 4);
        const auto length = (juce::int64) juce::ByteOrder::littleEndianInt64 (entry + 12);
        if (std::memcmp (entry, "Comp", 4) != 0 || offset < 0 || length < 0 || offset + length > size)
            continue;
        juce::MemoryBlock component (bytes + offset, (size_t) length);
        static constexpr char word[] = "JUCEPrivateData";
        constexpr auto wordLength = (juce::int64) sizeof (word) - 1;
        const auto* end = static_cast<const char*> (component.getData()) + length;
        if (length >= wordLength + 16 && std::memcmp (end - wordLength, word, (size_t) wordLength) == 0)
        {
            const auto privateSize = (juce::int64) juce::ByteOrder::littleEndianInt64 (end - wordLength - 8);
            const auto own = length - wordLength - 8 - privateSize - 8;
            if (privateSize >= 0 && own >= 0)
                component.setSize ((size_t) own);
        }
        return component;
    }
    return {};
}

// The JUCE base64 literal Ardour's LV2 state file keeps for the plug-in.
juce::MemoryBlock stateOfLv2File (const juce::File& file)
{
    const auto text = file.loadFileAsString();
    const auto at = text.indexOf (":StateString>");
    if (at < 0)
        return {};
    auto literal = text.substring (at).fromFirstOccurrenceOf ("\"", false, false).trimCharactersAtStart ("\"");
    literal = literal.upToFirstOccurrenceOf ("\"", false, false);
    juce::MemoryBlock state;
    if (! state.fromBase64Encoding (literal))
        return {};
    return state;
}

juce::String parameterId (juce::AudioProcessorParameter& parameter)
{
    if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (&parameter))
        return hosted->getParameterID();
    return juce::String (parameter.getParameterIndex());
}

// What a state holds as the plug-in reads it.
juce::String describeState (const juce::String& deliverable, const juce::MemoryBlock& state)
{
    auto fresh = makeProcessor (deliverable);
    auto loaded = makeProcessor (deliverable);
    if (fresh == nullptr || loaded == nullptr)
        return "unknown-deliverable";
    loaded->setStateInformation (state.getData(), (int) state.getSize());

    juce::StringArray changed;
    const auto& before = fresh->getParameters();
    const auto& after = loaded->getParameters();
    for (int i = 0; i < after.size() && i < before.size(); ++i)
        if (after[i]->getValue() != before[i]->getValue())
            changed.add (parameterId (*after[i]) + ":" + juce::String (after[i]->getValue(), 6));

    juce::StringArray modules;
    if (const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize()))
        if (const auto* preset = xml->getChildByName ("OrvikPreset"))
            if (const auto* list = preset->getChildByName ("Modules"))
                for (const auto* module : list->getChildIterator())
                    modules.add (module->getStringAttribute ("typeId"));

    return "changed=" + juce::String (changed.size()) + " modules=" + (modules.isEmpty() ? "-" : modules.joinIntoString (","))
           + " values=" + (changed.isEmpty() ? "-" : changed.joinIntoString (","));
}

// Replaces the text between the first open and close after position from.
bool replaceBetween (juce::String& text, int from, const juce::String& open, const juce::String& close, const juce::String& with)
{
    const auto begin = text.indexOf (from, open);
    const auto end = begin < 0 ? -1 : text.indexOf (begin + open.length(), close);
    if (end < 0)
        return false;
    text = text.substring (0, begin + open.length()) + with + text.substring (end);
    return true;
}

int injectRack (const juce::File& folder, const juce::String& snapshot)
{
    juce::MemoryBlock state;
    if (const auto made = rackState (state); made.failed())
        return fail (made.getErrorMessage());
    const auto file = folder.getChildFile (snapshot + ".ardour");
    const auto session = juce::parseXML (file);
    const auto* routes = session != nullptr ? session->getChildByName ("Routes") : nullptr;
    if (routes == nullptr)
        return fail ("cannot read the session file " + file.getFullPathName());

    // The session file is edited as text, so all else stays as Ardour wrote it.
    auto text = file.loadFileAsString();
    int injected = 0;
    for (const auto* route : routes->getChildWithTagNameIterator ("Route"))
        for (const auto* processor : route->getChildWithTagNameIterator ("Processor"))
        {
            const auto type = processor->getStringAttribute ("type");
            if (processor->getStringAttribute ("name") != "C-Pellory" || (type != "lv2" && type != "vst3"))
                continue;
            const auto id = processor->getStringAttribute ("id");
            if (type == "lv2")
            {
                const auto* lv2 = processor->getChildByName ("lv2");
                const auto stateFile = folder.getChildFile ("plugins").getChildFile (id)
                                           .getChildFile (lv2 != nullptr ? lv2->getStringAttribute ("state-dir") : juce::String())
                                           .getChildFile ("state.ttl");
                auto turtle = stateFile.loadFileAsString();
                const auto at = turtle.indexOf (":StateString>");
                if (at < 0 || ! replaceBetween (turtle, at, "\"", "\"", state.toBase64Encoding()) || ! stateFile.replaceWithText (turtle))
                    return fail ("cannot give the LV2 rack " + id + " its modules in " + stateFile.getFullPathName());
            }
            else
            {
                const auto* chunk = processor->getChildByName ("vst3") != nullptr ? processor->getChildByName ("vst3")->getChildByName ("chunk") : nullptr;
                juce::MemoryOutputStream decoded;
                if (chunk == nullptr || ! juce::Base64::convertFromBase64 (decoded, chunk->getAllSubText().trim()) || decoded.getDataSize() < 40)
                    return fail ("the VST3 rack " + id + " has no state in the session");
                const juce::String classId (static_cast<const char*> (decoded.getData()) + 8, 32);
                const auto preset = vst3Preset (classId, state);
                const auto at = text.indexOf ("<Processor id=\"" + id + "\"");
                if (at < 0 || ! replaceBetween (text, at, "<chunk>", "</chunk>", juce::Base64::toBase64 (preset.getData(), preset.getSize())))
                    return fail ("cannot give the VST3 rack " + id + " its modules");
            }
            ++injected;
        }
    if (! file.replaceWithText (text))
        return fail ("cannot write " + file.getFullPathName());
    std::cout << "injected=" << injected << "\n";
    return 0;
}

int describeSession (const juce::File& folder, const juce::String& snapshot)
{
    const auto file = folder.getChildFile (snapshot + ".ardour");
    const auto session = juce::parseXML (file);
    if (session == nullptr)
        return fail ("cannot read the session file " + file.getFullPathName());
    const auto* routes = session->getChildByName ("Routes");
    if (routes == nullptr)
        return fail (file.getFullPathName() + " has no routes");

    for (const auto* route : routes->getChildWithTagNameIterator ("Route"))
    {
        int position = 0;
        for (const auto* processor : route->getChildWithTagNameIterator ("Processor"))
        {
            const auto type = processor->getStringAttribute ("type");
            if (type != "lv2" && type != "vst3")
                continue;
            const auto name = processor->getStringAttribute ("name");
            juce::MemoryBlock stored, state;
            if (type == "lv2")
            {
                const auto* lv2 = processor->getChildByName ("lv2");
                const auto stateFile = folder.getChildFile ("plugins")
                                           .getChildFile (processor->getStringAttribute ("id"))
                                           .getChildFile (lv2 != nullptr ? lv2->getStringAttribute ("state-dir") : juce::String())
                                           .getChildFile ("state.ttl");
                state = stored = stateOfLv2File (stateFile);
            }
            else if (const auto* vst3 = processor->getChildByName ("vst3"))
            {
                if (const auto* chunk = vst3->getChildByName ("chunk"))
                {
                    juce::MemoryOutputStream decoded;
                    if (juce::Base64::convertFromBase64 (decoded, chunk->getAllSubText().trim()))
                        stored = decoded.getMemoryBlock();
                    state = componentOfPreset (stored);
                }
            }
            std::cout << "state route=" << route->getStringAttribute ("name").replaceCharacter (' ', '_') << " position=" << position++
                      << " format=" << (type == "lv2" ? "LV2" : "VST3") << " name=" << name
                      << " bytes=" << stored.getSize() << " sha256=" << juce::SHA256 (stored).toHexString() << " "
                      << (state.isEmpty() ? juce::String ("no-state") : describeState (name, state)) << "\n";
        }
    }
    return 0;
}

int printLatencyParameters (const juce::String& deliverable)
{
    const auto* row = orvik::findDeliverable (deliverable.toStdString());
    if (row == nullptr)
        return fail ("no deliverable " + deliverable);
    const auto type = row->typeId;
    if (type.empty() || ! orvik::registry::hasParameterDependentLatency (type))
        return 0;
    auto processor = makeProcessor (deliverable);
    const auto defaults = orvik::registry::getDefaultParameterValues (type);
    for (auto* parameter : processor->getParameters())
    {
        const auto id = parameterId (*parameter);
        const auto index = orvik::registry::findParameterIndex (type, id.fromFirstOccurrenceOf (".", false, false));
        if (! id.startsWith ("effect.") || index < 0 || (std::size_t) index >= defaults.size())
            continue;
        bool moves = false;
        for (const auto value : { 0.0f, 0.2f, 0.8f, 1.0f })
        {
            auto changed = defaults;
            changed[(std::size_t) index] = value;
            moves = moves || ! orvik::registry::keepsLatency (type, defaults.data(), defaults.size(), changed.data(), changed.size());
        }
        if (moves)
            std::cout << "parameter=" << id << " " << parameter->getName (1024) << "\n";
    }
    return 0;
}

struct Options
{
    juce::StringArray args;
    bool help = false;
};

juce::Result parse (const juce::StringArray& args, Options& options)
{
    options.args = args;
    options.help = args.contains ("--help") || args.contains ("-h");
    if (! options.help && args.isEmpty())
        return juce::Result::fail ("No command given.");
    return juce::Result::ok();
}

juce::String valueOf (const juce::StringArray& args, const juce::String& key)
{
    const auto at = args.indexOf (key);
    return at >= 0 && at + 1 < args.size() ? args[at + 1] : juce::String();
}

int run (const Options& options)
{
    const auto& args = options.args;
    const auto command = args[0];
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    if (command == "inject" && args.size() == 3)
        return injectRack (cwd.getChildFile (args[1]), args[2]);
    if (command == "rack-latency")
        return printRackLatency (cwd.getChildFile (valueOf (args, "--bundle")), valueOf (args, "--rate").getDoubleValue());
    if (command == "latency-parameters" && args.size() == 2)
        return printLatencyParameters (args[1]);
    if (command == "session" && args.size() == 3)
        return describeSession (cwd.getChildFile (args[1]), args[2]);
    return fail ("unknown command or arguments; see --help");
}

const char* const usage = R"(Usage:
  orvik-ardour-states inject <session folder> <snapshot name>
  orvik-ardour-states rack-latency --bundle <bundle> --rate <hz>
  orvik-ardour-states latency-parameters <deliverable>
  orvik-ardour-states session <session folder> <snapshot name>
)";

} // namespace

int main (int argc, char* argv[])
{
    return orvik::tools::runCommandLine<Options> (argc, argv, program, usage, parse, [] (const Options& options) {
        return run (options);
    });
}
