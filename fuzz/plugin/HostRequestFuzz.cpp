// Requests as the editor's page sends them to the processor: JSON text,
// checked for nesting and parsed as the editor's bridge does, then handed to
// the dispatcher of a prepared rack while an audio thread renders and the
// user library, IR library and factory preset folders point at temporary
// folders. Before each input the processor is brought back to a known state.
// Every input must end with:
//   - a reply object that writes as JSON text a JSON reader takes back as an
//     object, whose "ok" is a boolean;
//   - when "ok" is false, the refusal's shape, a sentence, and (but for the
//     binding requests, which act on their list in order) the processor's
//     saved state as it was;
//   - the dispatcher's own refusals exactly when they are due: "Invalid host
//     request." for a request that is no object with a text "op",
//     "Unsupported host operation." for a name outside the protocol, the
//     stale-edit refusal for "apply" and "document" with another revision;
// the operations' own rules where they are plain from the request: "bus-level",
// "macro-set", "parameter-gesture" and "external-key" accept exactly the
// arguments they take and do what they say, a binding request refused
// before it binds (or releases) changes no row, a stored editor document is
// the request's and a copy of its own; no operation changes the request it
// was given; a save of the user library that is refused leaves its file as
// it was, and one that is accepted leaves the library's one-line text and no
// temporary file; and the audio the thread renders stays finite. The factory
// folder holds a preset in the main folder and one in "C-Cindras". Anything
// else stops the run with the input and what went wrong. In the text,
// "@revision" (quoted) stands for the current state revision, so edits can
// be current. Each input runs on a stack sized for the most deeply nested
// requests accepted.

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "engine/graph/Graph.h"
#include "engine/util/JsonDepth.h"
#include "fuzz/support/FuzzSupport.h"
#include "host/FactoryPresets.h"
#include "host/HostRequest.h"
#include "plugin/AuthoringRequest.h"
#include "plugin/LiveEdits.h"
#include "plugin/PluginProcessor.h"
#include "tests/support/FakeModules.h"

namespace
{

constexpr double rate = 48000.0;
constexpr int block = 64;

const juce::String invalid = "Invalid host request.";
const juce::String unsupported = "Unsupported host operation.";
const juce::String stale = "Host state changed. Reload the current document before applying this older edit.";

[[noreturn]] void violation (const char* what, const juce::String& detail)
{
    orvik::fuzzing::violation ("host-request", what, detail);
}

bool isObject (const juce::var& value)
{
    return ! value.isArray() && value.getDynamicObject() != nullptr;
}

// A rack that reaches the request groups: modules of a fake and a real type
// on two buses, a send, a linked console channel, a UiState with a module
// list and macros on a module and a bus, a bound slot and an editor
// document.
const juce::String knownDocument = R"(<OrvikPreset schemaVersion="2" engine="Orvik" quality="1x" linkScope="Scope 1">
  <Graph><Bus id="main"/><Bus id="fx" gainDb="-6"/>
    <Route id="to-fx" source="module" sourceId="3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b" port="post-module" destination="fx" gainDb="-3"/></Graph>
  <UiState encoding="json">{"name": "Known", "modules": [{"uuid": "3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b"}],
    "macros": [{"name": "Drive", "bindings": [{"moduleUuid": "3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b", "parameter": "latency",
      "anchorsNormalized": [0, 0.5, 1]}, {"busId": "fx", "parameter": "gainDb", "anchorsNormalized": [0, 0.5, 1]}]}]}</UiState>
  <Modules>
    <Module uuid="3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b" typeId="test-gain">
      <Parameters><Parameter id="gain" value="0.25"/><Parameter id="latency" value="0.0"/></Parameters>
    </Module>
    <Module uuid="5b6c7d8e-9f00-4112-a334-556677889900" typeId="c-1176" bus="fx"/>
    <Module uuid="7c8d9e0f-1a2b-4c3d-8e4f-5a6b7c8d9e0f" typeId="c-channel">
      <Parameters><Parameter id="group" value="0.5"/><Parameter id="group-enable" value="1"/></Parameters>
    </Module>
  </Modules>
</OrvikPreset>)";

juce::File makeFolder (const juce::File& root, const char* name)
{
    const auto folder = root.getChildFile (name);
    if (! folder.createDirectory())
        violation ("no temporary folder", folder.getFullPathName());
    return folder;
}

juce::MemoryBlock save (orvik::PluginProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

juce::String textOf (const juce::MemoryBlock& blob)
{
    return blob.getSize() <= 8 ? juce::String ("(empty)")
                               : juce::String::fromUTF8 (static_cast<const char*> (blob.getData()) + 8, (int) blob.getSize() - 8);
}

struct Fixture
{
    Fixture()
    {
        // The folders first: the processor reads the user library's place
        // when it is built.
        char pattern[] = "/tmp/orvik-host-request-XXXXXX";
        if (mkdtemp (pattern) == nullptr)
            violation ("no temporary folder", pattern);
        root = juce::File (pattern);
        setenv ("ORVIK_USER_LIBRARY", makeFolder (root, "user").getChildFile ("User Library.json").getFullPathName().toRawUTF8(), 1);
        setenv ("ORVIK_IR_LIBRARY", makeFolder (root, "irs").getFullPathName().toRawUTF8(), 1);
        const auto factory = makeFolder (root, "factory");
        setenv ("ORVIK_FACTORY_PRESETS", factory.getFullPathName().toRawUTF8(), 1);
        // Presets to list and load, of the main folder and the sub-folder.
        for (const char* id : { "Known_Preset", "CCINDRAS_Known" })
        {
            const auto file = orvik::factoryPresetFile (factory, id);
            const auto text = knownDocument.replace ("{\"name\": \"Known\"", juce::String ("{\"presetId\": \"") + id + "\", \"name\": \"Known\"");
            if (! file.getParentDirectory().createDirectory() || ! file.replaceWithText (text, false, false, "\n"))
                violation ("no factory preset", file.getFullPathName());
        }
        libraryFile = root.getChildFile ("user").getChildFile ("User Library.json");

        // The console channel's engine stand-in, so that the rack links a
        // module and "apply" has a link to merge.
        orvik::testing::useLinkedTypeStandIns (true);
        processor = std::make_unique<orvik::PluginProcessor> ("", "", 0.0, 0u);
        const auto document = juce::parseXML (knownDocument);
        std::unique_ptr<juce::XmlElement> noRoot;
        if (document == nullptr || processor->installDocument (*document, {}, false, false, noRoot, nullptr).failed())
            violation ("the known document is refused", processor->getStatusText());
        processor->prepareToPlay (rate, block);
        if (! processor->isReady())
            violation ("the known rack does not get ready", processor->getStatusText());
        if (processor->bindAutomation ("3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b", "gain", nullptr).failed())
            violation ("the known binding is refused", processor->getStatusText());
        juce::var editorDocument;
        if (juce::JSON::parse (R"({"page": "rack", "settings": {"uiScale": 110}})", editorDocument).failed()
            || processor->setEditorDocument (editorDocument).failed())
            violation ("the known editor document is refused", processor->getStatusText());
        known = save (*processor);

        audio = std::thread ([this] { render(); });
    }

    ~Fixture()
    {
        stop.store (true);
        audio.join();
        processor.reset();
        root.deleteRecursively();
    }

    // The host's audio thread: blocks of a steady tone, back to back.
    void render()
    {
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        std::uint64_t phase = 0;
        while (! stop.load (std::memory_order_relaxed))
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                    buffer.setSample (c, i, 0.25f * (float) std::sin (0.0577 * (double) (phase + (std::uint64_t) i) * (c + 1)));
            phase += block;
            processor->processBlock (buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                    if (! std::isfinite (buffer.getSample (c, i)))
                        violation ("the audio stopped being finite", {});
        }
    }

    juce::File root, libraryFile;
    std::unique_ptr<orvik::PluginProcessor> processor;
    juce::MemoryBlock known;
    // What the processor saves now, and whether the last input may have
    // changed it since.
    juce::MemoryBlock current;
    bool dirty = true;
    std::atomic<bool> stop { false };
    std::thread audio;
};

bool namesProtocolOperation (const juce::String& op)
{
    for (const auto name : orvik::hostOperationNames)
        if (op == juce::String::fromUTF8 (name.data(), (int) name.size()))
            return true;
    return false;
}

void expectRefusal (const juce::var& reply, const juce::String& message, const juce::String& input)
{
    if (reply["ok"] != juce::var (false) || reply["message"].toString() != message)
        violation ("the dispatcher's refusal is missing", "expected: " + message + "\n--- reply:\n" + juce::JSON::toString (reply, true)
                                                              + "\n--- input:\n" + input);
}

// What the binding rows, the macros and the revisions were before a request.
struct Before
{
    std::array<orvik::automation::BindingStatus, orvik::automation::maxSlots> statuses {};
    std::array<float, 4> macros {};
    std::uint64_t automationRevision = 0;
    std::uint64_t stateRevision = 0;
    int gestureSlot = -1;
    bool ready = false;
};

Before takeBefore (orvik::PluginProcessor& processor)
{
    Before before;
    const auto& bank = processor.getAutomation().getBank();
    for (std::size_t i = 0; i < before.statuses.size(); ++i)
        before.statuses[i] = bank.bindings[i].status;
    for (int m = 0; m < 4; ++m)
        before.macros[(std::size_t) m] = processor.getMacro (m)->getValue();
    before.automationRevision = processor.automationRevision.load();
    before.stateRevision = processor.getStateRevision();
    before.gestureSlot = processor.getEditorGestureSlot();
    before.ready = processor.isReady();
    return before;
}

bool rowsAsBefore (orvik::PluginProcessor& processor, const Before& before)
{
    const auto& bank = processor.getAutomation().getBank();
    for (std::size_t i = 0; i < before.statuses.size(); ++i)
        if (bank.bindings[i].status != before.statuses[i])
            return false;
    return processor.automationRevision.load() == before.automationRevision;
}

// Whether a "stateRevision" names the state a request was made against:
// known only for an integer or none (which counts as 0).
std::optional<bool> revisionIsCurrent (const juce::var& request, std::uint64_t current)
{
    const auto* object = request.getDynamicObject();
    if (! object->hasProperty ("stateRevision"))
        return current == 0;
    const auto& value = object->getProperty ("stateRevision");
    if (! (value.isInt() || value.isInt64()))
        return std::nullopt;
    return (juce::int64) value >= 0 && (std::uint64_t) (juce::int64) value == current;
}

bool isFiniteNumberIn (const juce::var& value, double low, double high)
{
    return orvik::isNumber (value) && std::isfinite ((double) value) && (double) value >= low && (double) value <= high;
}

void expectAnswer (bool wanted, const juce::var& reply, const char* what, const juce::String& input)
{
    if ((bool) reply["ok"] != wanted)
        violation (what, juce::JSON::toString (reply, true) + "\n--- input:\n" + input);
}

// The rules of the requests whose outcome the request itself decides.
void checkOperation (Fixture& f, const juce::var& request, const juce::var& reply, const Before& before, const juce::MemoryBlock& saved,
                     const juce::String& input)
{
    auto& processor = *f.processor;
    const auto op = request["op"].toString();
    const bool ok = (bool) reply["ok"];
    const auto message = reply["message"].toString();
    const auto revision = revisionIsCurrent (request, before.stateRevision);

    if (op == "bus-level")
    {
        const auto gainDb = request["gainDb"];
        if (revision.has_value())
            expectAnswer (*revision && isFiniteNumberIn (gainDb, -60.0, 6.0), reply, "bus-level took or refused the wrong level", input);
        if (! ok)
            return;
        const auto graph = orvik::copyRackGraph (processor.getDocumentRack());
        const int bus = orvik::graph::findBus (graph, request["id"].toString());
        const bool active = bus >= 0 && before.ready;
        if (reply["active"] != juce::var (active) || reply.getDynamicObject()->getProperties().size() != 2)
            violation ("bus-level answered the wrong activity", juce::JSON::toString (reply, true) + "\n--- input:\n" + input);
        if (active && graph.buses[(std::size_t) bus].gainDb != (float) (double) gainDb)
            violation ("bus-level did not set the level", input);
        if (! active && save (processor) != saved)
            violation ("an inactive bus-level changed the state", input);
    }
    else if (op == "macro-set")
    {
        const auto index = request["index"];
        const bool hasValue = request.getDynamicObject()->hasProperty ("value");
        const auto value = hasValue ? request["value"] : juce::var (0);
        const bool due = index.isInt() && (int) index >= 0 && (int) index < 4 && isFiniteNumberIn (value, 0.0, 1.0);
        expectAnswer (due, reply, "macro-set took or refused the wrong values", input);
        for (int m = 0; m < 4; ++m)
        {
            const float expected = due && m == (int) index ? (float) (double) value : before.macros[(std::size_t) m];
            if (processor.getMacro (m)->getValue() != expected)
                violation ("macro-set moved the wrong macro or to the wrong value", input);
        }
    }
    else if (op == "external-key")
    {
        if (ok || message != "This plug-in has no External Sidechain switch.")
            violation ("the rack answered external-key", input);
    }
    else if (op == "parameter-gesture")
    {
        const auto phase = request["phase"];
        const bool known = phase.isString() && (phase.toString() == "begin" || phase.toString() == "end");
        if (revision.has_value() && ! *revision && message != "The session changed during the gesture.")
            violation ("a gesture against another revision was not refused", input);
        if (revision.has_value() && *revision && (ok != known || (! ok && message != "Unknown parameter gesture phase.")))
            violation ("a gesture phase was taken or refused wrongly", input);
        if (! ok && processor.getEditorGestureSlot() != before.gestureSlot)
            violation ("a refused gesture moved the open gesture", input);
    }
    else if (op == "automation-bind")
    {
        const bool refusedFirst = message == "automation-bind needs a module UUID and 1 to 512 parameter IDs."
                                  || message == "Module UUID not found or its engine is unavailable."
                                  || message.startsWith ("Unknown parameter ID for ") || message.startsWith ("Not enough free host automation slots (");
        const auto* ids = request["parameters"].getArray();
        const bool sized = request["uuid"].isString() && ids != nullptr && ! ids->isEmpty() && ids->size() <= 640;
        if (! sized && message != "automation-bind needs a module UUID and 1 to 512 parameter IDs.")
            violation ("automation-bind took a list outside 1 to 640 ids", input);
        if (! ok && refusedFirst && ! rowsAsBefore (processor, before))
            violation ("a refused automation-bind changed the bindings", input);
        if (ok)
            for (const auto& id : *ids)
                if (processor.findAutomationSlot (request["uuid"].toString(), id.toString()) < 0)
                    violation ("automation-bind left a parameter unbound", input);
    }
    else if (op == "automation-release")
    {
        const auto* slots = request["slots"].getArray();
        const int capacity = processor.getSlotCount();
        bool checked = slots != nullptr && ! slots->isEmpty() && slots->size() <= capacity;
        bool repeated = false;
        for (int i = 0; checked && i < slots->size(); ++i)
        {
            const auto& entry = (*slots)[i];
            const bool integer = entry.isInt() || entry.isInt64();
            const auto number = integer ? (juce::int64) entry : 0;
            checked = integer && number >= 1 && number <= capacity
                      && before.statuses[(std::size_t) (number - 1)] != orvik::automation::BindingStatus::free;
            for (int j = 0; checked && j < i; ++j)
                repeated = repeated || (*slots)[j].equalsWithSameType (entry);
        }
        if (! checked && (ok || ! rowsAsBefore (processor, before)))
            violation ("an automation-release the checks refuse released something", input);
        if (checked && ok == repeated)
            violation ("automation-release answered wrongly for its list", juce::JSON::toString (reply, true) + "\n--- input:\n" + input);
        if (checked)
            for (const auto& entry : *slots)
                if (processor.getAutomation().getBank().bindings[(std::size_t) ((juce::int64) entry - 1)].status
                    != orvik::automation::BindingStatus::free)
                    violation ("automation-release left a listed slot bound", input);
    }
    else if ((op == "document" || op == "apply") && ok && ! request["document"].isVoid())
    {
        // The stored document is the request's, and stays so when the
        // request's own object changes afterwards.
        const auto stored = juce::JSON::toString (processor.getEditorDocument(), true);
        if (stored != juce::JSON::toString (request["document"], true))
            violation ("the stored editor document is not the request's", input);
        if (auto* object = request["document"].getDynamicObject())
        {
            object->setProperty ("changedByTheCaller", true);
            if (juce::JSON::toString (processor.getEditorDocument(), true) != stored)
                violation ("the stored editor document is shared with the request", input);
        }
    }
}

void checkOne (Fixture& f, const juce::String& input)
{
    auto& processor = *f.processor;
    // Back to the known state after an input that may have changed it.
    if (f.dirty)
    {
        processor.setStateInformation (f.known.getData(), (int) f.known.getSize());
        f.current = save (processor);
        f.dirty = false;
    }

    // The framework's text operations read past the end of bytes that are
    // not UTF-8: the check comes first.
    if (! orvik::jsonSafeToParse (input))
        return;
    const auto text = input.replace ("\"@revision\"", juce::String ((juce::int64) processor.getStateRevision()));
    if (! orvik::jsonSafeToParse (text))
        return;
    juce::var request;
    if (juce::JSON::parse (text, request).failed())
        return;

    const auto& before = f.current;
    f.dirty = true;
    const auto* requestObject = isObject (request) ? request.getDynamicObject() : nullptr;
    const bool savesLibrary = requestObject != nullptr && requestObject->getProperty ("op") == "user-library-save";
    juce::MemoryBlock libraryBefore;
    if (savesLibrary)
        f.libraryFile.loadFileAsData (libraryBefore);
    const auto requestText = juce::JSON::toString (request, true);
    const auto rowsBefore = isObject (request) ? takeBefore (processor) : Before {};
    const auto reply = processor.handleHostRequest (request);
    if (juce::JSON::toString (request, true) != requestText)
        violation ("an operation changed the request it was given", text);

    // A refused save leaves the library file as it was; an accepted one
    // holds the request's library, which reads back the same.
    if (savesLibrary)
    {
        juce::MemoryBlock libraryAfter;
        f.libraryFile.loadFileAsData (libraryAfter);
        const auto library = juce::JSON::toString (requestObject->getProperty ("library"), true, 15);
        // Not the framework's comparison, which hands memcmp the null data
        // of empty blocks.
        const bool unchanged = libraryAfter.getSize() == libraryBefore.getSize()
                               && (libraryAfter.isEmpty() || std::memcmp (libraryAfter.getData(), libraryBefore.getData(), libraryAfter.getSize()) == 0);
        if (reply["ok"] == juce::var (false) && ! unchanged)
            violation ("a refused save changed the library", juce::JSON::toString (reply, true) + "\n--- input:\n" + text);
        if (reply["ok"] == juce::var (true) && libraryAfter.toString() != library)
            violation ("a save did not store the library", libraryAfter.toString() + "\n--- input:\n" + text);
        if (f.libraryFile.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories) > 1)
            violation ("a temporary file stayed beside the library", text);
    }

    if (! isObject (reply))
        violation ("the reply is no object", juce::JSON::toString (reply, true) + "\n--- input:\n" + text);
    const auto replyText = juce::JSON::toString (reply, true);
    juce::var reread;
    if (! orvik::jsonSafeToParse (replyText) || juce::JSON::parse (replyText, reread).failed() || ! isObject (reread))
        violation ("the reply does not read back as a JSON object", replyText + "\n--- input:\n" + text);
    if (! reply["ok"].isBool())
        violation ("the reply's ok is no boolean", replyText + "\n--- input:\n" + text);

    // The dispatcher's own refusals.
    const auto* object = isObject (request) ? request.getDynamicObject() : nullptr;
    const auto op = object != nullptr ? object->getProperty ("op") : juce::var();
    if (! op.isString())
        expectRefusal (reply, invalid, text);
    else if (! namesProtocolOperation (op.toString()))
        expectRefusal (reply, unsupported, text);
    else if ((op == "apply" || op == "document") && object->hasProperty ("stateRevision"))
    {
        const auto& revision = object->getProperty ("stateRevision");
        const bool current = (revision.isInt() || revision.isInt64()) && (juce::int64) revision >= 0
                             && (std::uint64_t) (juce::int64) revision == processor.getStateRevision();
        if (! current)
            expectRefusal (reply, stale, text);
    }

    if (op.isString() && reply["message"].toString() != unsupported && reply["message"].toString() != stale)
        checkOperation (f, request, reply, rowsBefore, before, text);

    if ((bool) reply["ok"])
        return;
    auto* refusal = reply.getDynamicObject();
    const char* shape[] = { "ok", "message", "ready", "latencySamples", "stateRevision" };
    bool shaped = refusal->getProperties().size() == 5;
    for (int i = 0; shaped && i < 5; ++i)
        shaped = refusal->getProperties().getName (i).toString() == shape[i];
    if (! shaped || ! reply["message"].isString() || reply["message"].toString().isEmpty() || ! reply["ready"].isBool()
        || ! reply["latencySamples"].isInt() || ! (reply["stateRevision"].isInt() || reply["stateRevision"].isInt64()))
        violation ("a refusal is not in the refusal's shape", replyText + "\n--- input:\n" + text);
    if (op == "automation-bind" || op == "automation-release")
        return;
    if (const auto after = save (processor); after != before)
        violation ("a refusal changed the processor", replyText + "\n--- before:\n" + textOf (before) + "\n--- after:\n" + textOf (after)
                                                          + "\n--- input:\n" + text);
    f.dirty = false;
}

// Requests as deeply nested as the bridge lets through, in every argument an
// operation reads, for every name of the protocol.
std::vector<juce::String> deepestRequests()
{
    const auto nest = [] (int levels) {
        return juce::String::repeatedString ("{\"a\": ", levels - 1) + "{}" + juce::String::repeatedString ("}", levels - 1);
    };
    const int below = orvik::maxJsonNesting - 1;
    std::vector<juce::String> requests;
    for (const auto name : orvik::hostOperationNames)
    {
        const auto op = juce::String::fromUTF8 (name.data(), (int) name.size());
        requests.push_back ("{\"op\": \"" + op + "\", \"request\": {\"modules\": [], \"uiState\": " + nest (below - 1)
                            + "}, \"document\": " + nest (below) + ", \"library\": " + nest (below) + ", \"query\": " + nest (below)
                            + ", \"linkBase\": " + nest (below) + ", \"laneBase\": " + nest (below) + "}");
    }
    return requests;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static Fixture fixture;
    static const auto stackBytes = [] {
        const auto deepest = deepestRequests();
        for (const auto& request : deepest)
            if (! orvik::jsonSafeToParse (request))
                violation ("the deepest request is not let through", request);
        // One painted stack for them all: its deepest use is what counts.
        const auto bytes = orvik::fuzzing::stackFor ([&] {
            for (const auto& request : deepest)
                checkOne (fixture, request);
        });
        std::fprintf (stderr, "host-request: inputs run on a stack of %zu KiB\n", bytes / 1024);
        return bytes;
    }();

    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);
    orvik::fuzzing::runOnStack (stackBytes, [&] { checkOne (fixture, text); });
    return 0;
}
