/*
 * Checks that the JSON request a processor builds from its rack says what the rack holds, in a
 * fixed key order, and that reading it back gives an equal rack. Most tests install an XML
 * document through holding(), look at single keys of buildAuthoringRequest() and end in
 * expectRoundTrip(). That helper parses the request into a second document, loads it into a Rack
 * and compares it with a Rack loaded from writeDocument(). Objects are compared as JSON text or as
 * key lists, so a key in another place fails as well as a wrong value.
 */
#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleResources.h"
#include "host/AuthoringRequestWriter.h"
#include "plugin/AuthoringRequest.h"
#include "plugin/LiveEdits.h"
#include "plugin/Macros.h"
#include "tests/host/requests/RequestTestSupport.h"
#include "tests/support/FakeModules.h"

namespace orvik::testing
{
namespace
{

using Keys = std::vector<juce::String>;

// The convolution type with a parameter list and an engine of the tests',
// for this whole binary: before anything builds the parameter index (once
// per process).
[[maybe_unused]] const bool convolutionStandInOn = [] {
    useConvolutionStandIn (true);
    return true;
}();

// Fixed UUIDs shared by the documents, the expected JSON and the direct lookups below, so one
// module can be named in all three.
const juce::String a = uuidFor (0), b = uuidFor (1), c = uuidFor (2);

// The resource of a record as the registry describes it, or void when the record has no preserved
// element. The typeId is set on a copy, so the description is asked for the record's own type and
// the record stays as it was.
juce::var resourceOf (const ModuleRecord& record)
{
    if (record.preserved == nullptr)
        return {};
    auto element = std::make_unique<juce::XmlElement> (*record.preserved);
    element->setAttribute ("typeId", record.typeId);
    return registry::describeShadelResource (*element);
}

// Field by field with non-fatal checks, so one run reports each field that differs, not just the
// first.
void expectSameBus (const graph::Bus& x, const graph::Bus& y)
{
    EXPECT_EQ (x.id, y.id);
    EXPECT_EQ (x.gainDb, y.gainDb);
    EXPECT_EQ (x.balance, y.balance);
    EXPECT_EQ (x.mute, y.mute);
    EXPECT_EQ (x.solo, y.solo);
    EXPECT_EQ (x.bypass, y.bypass);
    EXPECT_EQ (x.duckingEnabled, y.duckingEnabled);
    // The ducking fields are compared only when both buses duck. If just one does, the check above
    // has already failed, and comparing the rest would add noise.
    if (! x.duckingEnabled || ! y.duckingEnabled)
        return;
    EXPECT_EQ (x.source, y.source);
    EXPECT_EQ (x.sourceId, y.sourceId);
    EXPECT_EQ (x.port, y.port);
    EXPECT_EQ (x.depthDb, y.depthDb);
    EXPECT_EQ (x.thresholdDb, y.thresholdDb);
    EXPECT_EQ (x.attackMs, y.attackMs);
    EXPECT_EQ (x.releaseMs, y.releaseMs);
}

// Compares values exactly, gains and balances included: a route must pass through the request
// without any rounding.
void expectSameRoute (const graph::Route& x, const graph::Route& y)
{
    EXPECT_EQ (x.id, y.id);
    EXPECT_EQ (x.source, y.source);
    EXPECT_EQ (x.sourceId, y.sourceId);
    EXPECT_EQ (x.port, y.port);
    EXPECT_EQ (x.destination, y.destination);
    EXPECT_EQ (x.gainDb, y.gainDb);
    EXPECT_EQ (x.balance, y.balance);
    EXPECT_EQ (x.enabled, y.enabled);
    EXPECT_EQ (x.muted, y.muted);
}

// Asks the graph code itself whether this rack is the serial default. It needs each module's bus
// and external key beside the graph, because a module on another bus or with an external key makes
// a plain graph matter.
bool isTrivialRack (const Rack& rack)
{
    std::vector<graph::ModuleRef> refs;
    for (const auto& module : rack.getModules())
        refs.push_back ({ module.uuid, module.bus, module.externalKey });
    return graph::isTrivial (copyRackGraph (rack), refs);
}

// The processor's rack as a request, read back as a document: the same
// modules, graph, root settings and kept UiState members as the
// processor's document, except the buses of a serial-default graph and the
// UiState members a request leaves out.
void expectRoundTrip (PluginProcessor& processor)
{
    // The request is built before the document is written. Building it first brings pending host
    // automation into the document, so both sides then describe the same parameter values.
    const auto request = processor.buildAuthoringRequest();
    // A failed ASSERT leaves only this helper; the calling test goes on after it.
    ASSERT_TRUE (isJsonObject (request));
    std::unique_ptr<juce::XmlElement> built;
    const auto parsed = parseAuthoringRequest (request, built);
    ASSERT_TRUE (parsed.wasOk()) << parsed.getErrorMessage() << "\n" << jsonText (request);
    // Two separate racks are loaded, one from the parsed request and one from the processor's
    // document, so both sides pass through the same reader before they are compared.
    Rack fromRequest, original;
    ASSERT_TRUE (fromRequest.readState (*built).wasOk());
    const auto document = processor.writeDocument();
    ASSERT_TRUE (original.readState (*document).wasOk());

    const auto modules = fromRequest.getModules(), expected = original.getModules();
    // Fatal, because the loop uses one index for both lists.
    ASSERT_EQ (modules.size(), expected.size());
    for (std::size_t i = 0; i < modules.size(); ++i)
    {
        SCOPED_TRACE (expected[i].uuid);
        EXPECT_EQ (modules[i].uuid, expected[i].uuid);
        EXPECT_EQ (modules[i].typeId, expected[i].typeId);
        EXPECT_EQ (modules[i].values, expected[i].values);
        EXPECT_EQ (modules[i].bypass, expected[i].bypass);
        EXPECT_EQ (modules[i].bus, expected[i].bus);
        EXPECT_EQ (modules[i].externalKey, expected[i].externalKey);
        // Compared as text because two juce::var objects are equal only when they hold the same
        // object, not when their members match. Two modules without a resource give two void
        // values and so the same text.
        EXPECT_EQ (jsonText (resourceOf (modules[i])), jsonText (resourceOf (expected[i])));
    }

    const auto graph = copyRackGraph (fromRequest);
    auto expectedGraph = copyRackGraph (original);
    // The question is put to the original rack, not to the one from the request. A writer that
    // wrongly left out the buses of a graph that matters would therefore still fail at the bus
    // count below.
    if (isTrivialRack (original))
        expectedGraph.buses.clear();
    EXPECT_EQ (graph.inputGainDb, expectedGraph.inputGainDb);
    EXPECT_EQ (graph.outputGainDb, expectedGraph.outputGainDb);
    EXPECT_EQ (graph.outputMix, expectedGraph.outputMix);
    EXPECT_EQ (graph.outputPan, expectedGraph.outputPan);
    ASSERT_EQ (graph.buses.size(), expectedGraph.buses.size());
    for (std::size_t i = 0; i < graph.buses.size(); ++i)
        expectSameBus (graph.buses[i], expectedGraph.buses[i]);
    ASSERT_EQ (graph.sends.size(), expectedGraph.sends.size());
    for (std::size_t i = 0; i < graph.sends.size(); ++i)
        expectSameRoute (graph.sends[i], expectedGraph.sends[i]);

    // The quality that was asked for, as a factor with an x, such as 4x. It can differ from the
    // factor the processor runs at.
    EXPECT_EQ (built->getStringAttribute ("quality"), juce::String (processor.getRequestedQuality()) + "x");
    // A flag the request leaves out reads as false here, so an absent flag and one set to 0 count
    // as equal.
    for (const char* flag : { "fixedLatency", "lowLatency" })
        EXPECT_EQ (built->getBoolAttribute (flag), document->getBoolAttribute (flag)) << flag;
    EXPECT_EQ (built->getStringAttribute ("linkScope"), processor.getAutomation().getLinkScope());
    // The bypass comes from the live parameter, not from the document, whose own bypass attribute
    // may say something else. From 0.5 upwards it counts as on.
    EXPECT_EQ (built->getBoolAttribute ("bypass"), parameterValue (*processor.getBypassParameter()) >= 0.5f);

    const auto uiState = readUiStateJson (*document);
    // Stays void unless the document's UiState is a JSON object. An object with none of the listed
    // members gives an empty object instead, so the comparison tells "no UiState" from "an empty
    // one".
    auto kept = juce::var();
    if (isJsonObject (uiState))
    {
        newReplyObject (kept);
        // Walks the writer's list and not the document's members, because the text comparison
        // below depends on the order.
        for (const char* name : authoringUiStateMembers)
            if (hasKey (uiState, name))
                setReplyProperty (kept, name, uiState[name]);
    }
    EXPECT_EQ (jsonText (readUiStateJson (*built)), jsonText (kept));
}

// A processor holding this document, installed as a host does before it
// prepares.
std::unique_ptr<PluginProcessor> holding (const juce::String& document)
{
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. After a failed
    // install the caller still gets a processor, and the status text and the document are in the
    // message.
    auto processor = makeRackProcessor();
    EXPECT_TRUE (install (*processor, document, false).wasOk()) << processor->getStatusText() << "\n" << document;
    return processor;
}

// Two gain modules with different levels, so that swapped modules would show. The second argument
// goes on the second module only and the third on the root element, after the quality.
juce::String twoModules (const juce::String& graph = {}, const juce::String& secondAttributes = {}, const juce::String& root = {})
{
    return rackDocument (gainModule (a, -4.5f, 16) + gainModule (b, 3.0f, 0, secondAttributes), graph, "quality='1x' " + root);
}

// The spare bus has a level, a balance, a mute and a bypass of its own. None of these makes the
// graph worth writing as long as nothing is routed through the bus.
const juce::String mainAndSpare = "<Graph><Bus id='main'/><Bus id='spare' gainDb='-4.5' balance='0.25' mute='1' bypass='1'/></Graph>";

TEST (AuthoringRequestWriter, ASerialRackWritesNoGraphEvenWithABusNothingUses)
{
    auto serial = holding (twoModules());
    const auto request = serial->buildAuthoringRequest();
    // The key list is exact: the latency flags, the link scope and the UI state are missing
    // because this document sets none of them, and the gains, buses and routes because the rack is
    // serial.
    EXPECT_EQ (keysOf (request), (Keys { "schema", "engine", "quality", "channelMode", "bypass", "modules" }));
    EXPECT_EQ (request["schema"].toString(), "corvane.orvik.native-export-request/1");
    EXPECT_EQ (request["engine"].toString(), "Orvik");
    EXPECT_EQ (request["quality"].toString(), "1x");
    EXPECT_EQ (request["channelMode"].toString(), "STEREO");
    EXPECT_EQ (request["bypass"], juce::var (false));
    ASSERT_EQ (request["modules"].size(), 2);
    for (const auto& module : *request["modules"].getArray())
        EXPECT_EQ (keysOf (module), (Keys { "uuid", "typeId", "bypass", "parameterSchema", "quality", "parameters" }));
    expectRoundTrip (*serial);

    // A bus that no module or send uses, neither soloed nor ducking, is not
    // written: the same request.
    auto spare = holding (twoModules (mainAndSpare));
    // Shows that the rack did load the spare bus. Without this, the equal requests below could
    // come from a reader that dropped it.
    ASSERT_EQ (copyRackGraph (spare->getDocumentRack()).buses.size(), 2u);
    EXPECT_EQ (jsonText (spare->buildAuthoringRequest()), jsonText (request));
    expectRoundTrip (*spare);
}

TEST (AuthoringRequestWriter, AnythingBeyondTheSerialDefaultWritesTheWholeGraphAndEveryModulesBus)
{
    struct Case
    {
        const char* name;
        juce::String document;
        // Whether "outputMix" and "outputPan" are expected among the keys. Unlike the two gains,
        // they are written only when the document changes them.
        bool mix, pan;
    };
    // A graph with a main and a spare bus, in which a case fills in just the part it is about. The
    // routes come after both buses, inside the same Graph element.
    const auto graphWith = [] (const juce::String& spareAttributes, const juce::String& spareChildren = {},
                               const juce::String& mainAttributes = {}, const juce::String& routes = {}) {
        return "<Graph><Bus id='main' " + mainAttributes + "/><Bus id='spare' " + spareAttributes + ">" + spareChildren + "</Bus>"
               + routes + "</Graph>";
    };
    // For the output cases, where the root attribute alone has to turn a one-bus graph into one
    // that is written out.
    const juce::String mainOnly = "<Graph><Bus id='main'/></Graph>";
    // Each row leaves the serial default in one way only, so a failing row names the condition the
    // writer missed.
    const Case cases[] = {
        { "soloed bus", twoModules (graphWith ("solo='1'")), false, false },
        { "ducking bus",
          twoModules (graphWith (
              {}, "<Ducking source='input' port='main-input' depthDb='6' thresholdDb='-20' attackMs='5' releaseMs='100'/>")),
          false, false },
        { "module on another bus", twoModules (graphWith ({}), "bus='spare'"), false, false },
        { "external key", twoModules (graphWith ({}), "key='external'"), false, false },
        { "main bus level", twoModules (graphWith ({}, {}, "gainDb='-1'")), false, false },
        { "main bus balance", twoModules (graphWith ({}, {}, "balance='0.5'")), false, false },
        { "main bus mute", twoModules (graphWith ({}, {}, "mute='1'")), false, false },
        { "main bus bypass", twoModules (graphWith ({}, {}, "bypass='1'")), false, false },
        { "a send",
          twoModules (graphWith ({}, {}, {}, "<Route id='s1' source='input' port='main-input' destination='spare' gainDb='-6'/>")),
          false, false },
        { "input gain", twoModules (graphWith ({}), {}, "inputGainDb='1.5'"), false, false },
        { "output gain", twoModules (mainOnly, {}, "outputGainDb='-2'"), false, false },
        { "output mix", twoModules (mainOnly, {}, "outputMix='0.5'"), true, false },
        { "output pan", twoModules (mainOnly, {}, "outputPan='-0.25'"), false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto processor = holding (c.document);
        const auto request = processor->buildAuthoringRequest();
        // Both gains are expected in every row, also where they are at their defaults: the soloed
        // bus changes no gain and still gets the two keys.
        Keys keys { "schema", "engine", "quality", "channelMode", "bypass", "inputGainDb", "outputGainDb" };
        if (c.mix)
            keys.push_back ("outputMix");
        if (c.pan)
            keys.push_back ("outputPan");
        for (const char* key : { "buses", "routes", "modules" })
            keys.push_back (key);
        EXPECT_EQ (keysOf (request), keys);
        // Index 3 is the place right after uuid, typeId and bypass. Once the graph is written,
        // even a module on the main bus names its bus.
        for (const auto& module : *request["modules"].getArray())
            EXPECT_EQ (keysOf (module)[3], "bus");
        // The expected bus is read from the document text. The search is case-sensitive and
        // matches the module attribute only, since the graph says id='spare' and
        // destination='spare'. So just one row expects "spare".
        EXPECT_EQ (request["modules"][1]["bus"].toString(), c.document.contains ("bus='spare'") ? "spare" : "main");
        if (c.mix)
        {
            EXPECT_EQ ((double) request["outputMix"], 0.5);
        }
        if (c.pan)
        {
            EXPECT_EQ ((double) request["outputPan"], -0.25);
        }
        expectRoundTrip (*processor);
    }
}

// A request in which every field the writer writes has a value of its own,
// none the default, in the writer's key order.
juce::String everyField (const juce::String& channelMode)
{
    // Sixteen hex digits four times over give 64, the length of a SHA-256 written in hex.
    const auto sha = juce::String::repeatedString ("0123456789abcdef", 4);
    // The raw string is closed and reopened wherever a UUID, the channel mode, the schema or the
    // hash is inserted. The fractions are sums of powers of two, such as 0.015625, so a pass
    // through float and back to double leaves their text unchanged and the whole request can be
    // compared as text. The keyed bus ducks from an external source and so has no sourceId, while
    // the fx bus names main as its source.
    return R"({"schema": "corvane.orvik.native-export-request/1", "engine": "Orvik", "quality": "4x",
      "fixedLatency": true, "lowLatency": true, "channelMode": ")" + channelMode + R"(", "bypass": true,
      "inputGainDb": 1.5, "outputGainDb": -2.25, "outputMix": 0.75, "outputPan": -0.5,
      "buses": [
        {"id": "main", "gainDb": -1.5, "balance": 0.125, "mute": false, "solo": false, "bypass": false},
        {"id": "fx", "gainDb": -6.5, "balance": -0.25, "mute": true, "solo": true, "bypass": true,
         "ducking": {"source": "bus", "sourceId": "main", "port": "post-level", "depthDb": 6.5, "thresholdDb": -24.5,
                     "attackMs": 2.5, "releaseMs": 150.5}},
        {"id": "keyed", "gainDb": 2.0, "balance": 0.5, "mute": false, "solo": false, "bypass": false,
         "ducking": {"source": "external", "port": "main-input", "depthDb": 3.0, "thresholdDb": -12.0, "attackMs": 10.0,
                     "releaseMs": 400.0}}],
      "routes": [
        {"id": "in-fx", "source": "input", "port": "main-input", "destination": "fx", "gainDb": -3.0, "balance": 0.25,
         "enabled": true, "muted": false},
        {"id": "tap", "source": "module", "sourceId": ")" + a + R"(", "port": "post-module", "destination": "keyed",
         "gainDb": -9.5, "balance": -0.75, "enabled": false, "muted": true},
        {"id": "fx-out", "source": "bus", "sourceId": "fx", "port": "pre-level", "destination": "output", "gainDb": 1.25,
         "balance": 0.0, "enabled": true, "muted": false}],
      "modules": [
        {"uuid": ")" + a + R"(", "typeId": "test-gain", "bypass": true, "bus": "main", "parameterSchema": 1, "quality": "1x",
         "parameters": {"gain": 0.375, "latency": 0.0625, "invert": 1.0}},
        {"uuid": ")" + b + R"(", "typeId": "test-gain", "bypass": false, "bus": "fx", "key": "external", "parameterSchema": 1,
         "quality": "1x", "parameters": {"gain": 0.8125, "latency": 0.015625, "invert": 0.0}},
        {"uuid": ")" + c + R"(", "typeId": "c-shadel", "bypass": false, "bus": "keyed", "parameterSchema": )"
           + juce::String (registry::findCatalogueEntry ("c-shadel")->parameterSchema) + R"(, "quality": "1x",
         "parameters": {"mix": 0.625, "mode": 0.5},
         "resource": {"assetId": "CVL_IR_USER", "sha256": ")" + sha + R"(", "riseSync": true, "riseSeconds": 0.75,
                      "space": 0.25, "riseBeats": 2.0, "tempoBpm": 128.5, "transform": "stretch", "anticipate": true}}],
      "linkScope": "Drums A-1.b",
      "uiState": {"name": "Lead", "presetId": "p-7", "factory": false, "macroMapVersion": 2,
                  "macroPositions": [0.25, 0.5, 0.75, 1.0], "macros": [{"name": "Air", "bindings": []}],
                  "buses": [{"id": "fx", "name": "FX"}]}})";
}

TEST (AuthoringRequestWriter, ARequestWithEveryFieldSetComesBackAsItWasApplied)
{
    auto processor = makeRackProcessor();
    // Starts with MONO because STEREO is also what a document without a channel mode gives, so it
    // would not show that the mode was kept.
    const auto request = json (everyField ("MONO"));
    ASSERT_TRUE (processor->applyAuthoringRequest (request, {}).wasOk()) << processor->getStatusText();
    // One text comparison covers the values, the key order and the absence of extra keys at all
    // levels.
    EXPECT_EQ (jsonText (processor->buildAuthoringRequest()), jsonText (request));
    expectRoundTrip (*processor);

    // Once a stereo host has prepared it, the channel mode is the host's.
    processor->prepareToPlay (48000.0, 256);
    ASSERT_TRUE (processor->isPrepared()) << processor->getStatusText();
    // The two expected texts differ in the channel mode alone, so preparing the processor must not
    // change anything else in the request.
    EXPECT_EQ (jsonText (processor->buildAuthoringRequest()), jsonText (json (everyField ("STEREO"))));
    expectRoundTrip (*processor);
}

// Calls the module writer directly with records made by hand, without a processor. The second
// argument says whether the rack's graph is written out, and with it the module's bus.
TEST (AuthoringRequestWriter, DescribesAModuleInItsKeyOrder)
{
    ModuleRecord record;
    record.uuid = a;
    record.typeId = "test-gain";
    // One normalised value for each parameter, in descriptor order: gain, latency, invert.
    record.values = { 0.25f, 0.5f, 1.0f };
    record.bypass = true;
    record.bus = "fx";
    record.externalKey = true;
    EXPECT_EQ (jsonText (describeModuleResource (record, true)),
               jsonText (json (R"({"uuid": ")" + a + R"(", "typeId": "test-gain", "bypass": true, "bus": "fx", "key": "external",
                                   "parameterSchema": 1, "quality": "1x", "parameters": {"gain": 0.25, "latency": 0.5, "invert": 1.0}})")));
    // With no external key and the second argument false, both "bus" and "key" go, although the
    // record still names the bus fx.
    record.externalKey = false;
    EXPECT_EQ (keysOf (describeModuleResource (record, false)),
               (Keys { "uuid", "typeId", "bypass", "parameterSchema", "quality", "parameters" }));

    // The catalogue's schema, not one of the record's.
    ModuleRecord limiter;
    limiter.uuid = b;
    limiter.typeId = "c-1176";
    // The values are matched to the descriptors by index, so the record gets exactly one per
    // descriptor.
    for (const auto& descriptor : registry::getParameterDescriptors ("c-1176"))
        limiter.values.push_back (descriptor.defaultNormalised);
    const auto described = describeModuleResource (limiter, false);
    EXPECT_EQ ((int) described["parameterSchema"], registry::findCatalogueEntry ("c-1176")->parameterSchema);
    const auto& parameters = described["parameters"].getDynamicObject()->getProperties();
    // Fatal, because the loop looks up a descriptor for each written parameter. The loop then
    // checks that the names come in descriptor order, which the property set keeps as inserted.
    ASSERT_EQ (parameters.size(), (int) limiter.values.size());
    for (int i = 0; i < parameters.size(); ++i)
        EXPECT_EQ (parameters.getName (i).toString(), registry::getParameterDescriptors ("c-1176")[(std::size_t) i].id);

    // A convolution module without its element has no resource; with one
    // it has the registry's reading of it, whatever the element names.
    ModuleRecord convolver;
    convolver.uuid = c;
    convolver.typeId = "c-shadel";
    convolver.values = { 0.5f, 0.0f };
    EXPECT_FALSE (hasKey (describeModuleResource (convolver, false), "resource"));
    convolver.preserved = juce::parseXML ("<Module><ShadelIR assetId='CVL_IR_USER' sha256='ab' riseSync='1' riseSeconds='0.5'"
                                          " space='0.25' riseBeats='4' tempoBpm='90'/></Module>");
    // The element has no transform and no anticipate, and the description fills them in as
    // "varispeed" and false. The numbers turn from attribute text into JSON numbers, so '4'
    // becomes 4.0.
    EXPECT_EQ (jsonText (describeModuleResource (convolver, false)["resource"]),
               jsonText (json (R"({"assetId": "CVL_IR_USER", "sha256": "ab", "riseSync": true, "riseSeconds": 0.5, "space": 0.25,
                                   "riseBeats": 4.0, "tempoBpm": 90.0, "transform": "varispeed", "anticipate": false})")));
    // The element now claims another type while the record is still c-shadel. The resource stays,
    // so the record's type decides and not the element's.
    convolver.preserved->setAttribute ("typeId", "c-1176");
    EXPECT_TRUE (hasKey (describeModuleResource (convolver, false), "resource"));
    // Another type's element with the same child has none.
    limiter.preserved = std::make_unique<juce::XmlElement> (*convolver.preserved);
    EXPECT_FALSE (hasKey (describeModuleResource (limiter, false), "resource"));
}

// Goes through addModule() instead of a document written by hand, so the resource has to come from
// what the rack gives a new module.
TEST (AuthoringRequestWriter, AConvolutionModuleAddedToARackCarriesItsDefaultResource)
{
    Rack rack;
    ASSERT_TRUE (rack.addModule ("test-gain").wasOk());
    ASSERT_TRUE (rack.addModule ("c-shadel").wasOk());
    auto processor = holding (rack.writeState()->toString());
    const auto request = processor->buildAuthoringRequest();
    EXPECT_FALSE (hasKey (request["modules"][0], "resource"));
    const auto& resource = request["modules"][1]["resource"];
    EXPECT_EQ (keysOf (resource), (Keys { "assetId", "sha256", "riseSync", "riseSeconds", "space", "riseBeats", "tempoBpm", "transform",
                                          "anticipate" }));
    // The registry's default element is the reference, so the test follows the defaults if they
    // change, apart from the transform checked below.
    const auto element = registry::makeDefaultModuleElement ("c-shadel");
    ASSERT_NE (element, nullptr);
    EXPECT_EQ (jsonText (resource), jsonText (registry::describeShadelResource (*element)));
    // A new module says "stretch", whereas an element without the attribute is read as
    // "varispeed". The default must therefore be written into the element and not left to the
    // reader.
    EXPECT_EQ (resource["transform"].toString(), "stretch");
    expectRoundTrip (*processor);
}

TEST (AuthoringRequestWriter, ARackWithATypeThatHasNoIntegratedEngineIsNull)
{
    auto processor = holding (rackDocument (gainModule (a, 0.0f, 0) + "<Module uuid='" + b + "' typeId='x-later' colour='teal'/>",
                                            {}, "quality='1x'"));
    // The rack keeps the unknown module as data. Both modules must be there, or the void request
    // below would prove nothing about the writer.
    ASSERT_EQ (processor->getDocumentRack().getModules().size(), 2u);
    EXPECT_TRUE (processor->buildAuthoringRequest().isVoid());
    const auto reply = buildStateReply (*processor, false);
    // The key stays in the reply with a null value, so a reader can tell "cannot be written" from
    // a reply without the field.
    ASSERT_TRUE (hasKey (reply, "activeRequest"));
    EXPECT_TRUE (reply["activeRequest"].isVoid());
}

juce::String withUiState (const juce::String& uiState)
{
    // The ampersand goes first. The other way round, a "<" would become "&lt;" and then
    // "&amp;lt;", and the reader would get the wrong text back.
    const auto text = uiState.replace ("&", "&amp;").replace ("<", "&lt;");
    return "<OrvikPreset schemaVersion='1' engine='Orvik' quality='1x'><UiState encoding='json'>" + text + "</UiState><Modules>"
           + gainModule (a, -3.0f, 0) + "</Modules></OrvikPreset>";
}

TEST (AuthoringRequestWriter, KeepsOnlyTheUiStateMembersARequestCarriesInTheirOrder)
{
    struct Case
    {
        juce::String uiState;
        const char* kept; // null: no "uiState"
    };
    // An array, a plain string, text that is no JSON and an object cut short all count as no UI
    // state, while an empty object is kept as one. In the last row "modules" and "page" are
    // dropped, and the other members are turned round into the writer's order.
    const Case cases[] = {
        { "[{\"name\": \"Lead\"}]", nullptr },
        { "\"Lead\"", nullptr },
        { "not json", nullptr },
        { "{\"name\": \"Lead\"", nullptr },
        { "{}", "{}" },
        { "{\"name\": \"Lead\", \"zoom\": 1.5}", "{\"name\": \"Lead\"}" },
        { R"({"modules": [1], "buses": [{"id": "fx"}], "macros": [], "macroPositions": [0.5], "macroMapVersion": 3,
              "factory": true, "presetId": "f-1", "name": "Pad", "page": "rack"})",
          R"({"name": "Pad", "presetId": "f-1", "factory": true, "macroMapVersion": 3, "macroPositions": [0.5], "macros": [],
              "buses": [{"id": "fx"}]})" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.uiState);
        auto processor = holding (withUiState (c.uiState));
        const auto request = processor->buildAuthoringRequest();
        if (c.kept == nullptr)
            EXPECT_FALSE (hasKey (request, "uiState"));
        else
            EXPECT_EQ (jsonText (request["uiState"]), jsonText (json (c.kept)));
        expectRoundTrip (*processor);
    }
}

TEST (AuthoringRequestWriter, TheChannelModeIsTheDocumentsUntilTheHostPreparesThenTheHostsLayout)
{
    struct Case
    {
        const char* attribute; // null: none
        int hostChannels;      // 0: not prepared
        const char* expected;
    };
    // Rows with 0 channels show what the document alone gives, the rest that the host's layout
    // wins. In the row of STEREO with 1 channel the document says one thing, the host another, and
    // the request says MONO.
    const Case cases[] = {
        { "MONO", 0, "MONO" },
        { "STEREO", 0, "STEREO" },
        { nullptr, 0, "STEREO" },
        // A word the reader would refuse reads as none.
        { "mono", 0, "STEREO" },
        { "SURROUND", 0, "STEREO" },
        { "MONO", 2, "STEREO" },
        { "STEREO", 1, "MONO" },
        { nullptr, 1, "MONO" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.attribute != nullptr ? c.attribute : "none") + " " + juce::String (c.hostChannels));
        const auto root = c.attribute != nullptr ? juce::String ("channelMode='") + c.attribute + "'" : juce::String();
        auto processor = holding (twoModules ({}, {}, root));
        if (c.hostChannels > 0)
        {
            const auto set = c.hostChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (set);
            // The second input bus is listed but disabled. A layout has to name as many buses as
            // the processor has, or setBusesLayout() does not accept it.
            layout.inputBuses.add (juce::AudioChannelSet::disabled());
            layout.outputBuses.add (set);
            // The layout is set before prepareToPlay(), since the processor takes its channel
            // count from the layout in force at that moment.
            ASSERT_TRUE (processor->setBusesLayout (layout));
            processor->prepareToPlay (48000.0, 256);
            ASSERT_TRUE (processor->isPrepared()) << processor->getStatusText();
        }
        EXPECT_EQ (processor->buildAuthoringRequest()["channelMode"].toString(), c.expected);
        expectRoundTrip (*processor);
    }
}

TEST (AuthoringRequestWriter, WritesTheRequestedQualityTheLatencyFlagsOnlyWhenSetTheLinkScopeAndTheHostBypass)
{
    // twoModules() always writes quality 1x, so the text is replaced here; adding a second quality
    // attribute would make the XML invalid.
    auto processor = holding (twoModules ({}, {}, "fixedLatency='1' linkScope='Drums'").replace ("quality='1x'", "quality='4x'"));
    processor->prepareToPlay (96000.0, 256);
    ASSERT_TRUE (processor->isReady()) << processor->getStatusText();
    // At 96 kHz the processor runs at factor 2 although 4x was asked for. The request must still
    // say 4x, or moving a session between sample rates would lower its quality for good.
    ASSERT_EQ (processor->getQualityFactor(), 2);
    auto request = processor->buildAuthoringRequest();
    EXPECT_EQ (keysOf (request),
               (Keys { "schema", "engine", "quality", "fixedLatency", "channelMode", "bypass", "modules", "linkScope" }));
    EXPECT_EQ (request["quality"].toString(), "4x");
    EXPECT_EQ (request["fixedLatency"], juce::var (true));
    EXPECT_EQ (request["linkScope"].toString(), "Drums");
    EXPECT_EQ (request["bypass"], juce::var (false));
    expectRoundTrip (*processor);

    // fixedLatency='0' is written out here and must still be left out of the request, just like a
    // flag that is absent. The document also asks for bypass, which the request does not take
    // over.
    auto low = holding (twoModules ({}, {}, "lowLatency='1' fixedLatency='0' bypass='1'"));
    request = low->buildAuthoringRequest();
    EXPECT_FALSE (hasKey (request, "fixedLatency"));
    EXPECT_EQ (request["lowLatency"], juce::var (true));
    EXPECT_FALSE (hasKey (request, "linkScope"));
    // The host's bypass, which an editor-side install sets from the
    // document and the host changes afterwards; a host-side install left
    // it off here.
    EXPECT_EQ (request["bypass"], juce::var (false));
    // Turns the bypass on as the host would, without a new document, and the next request follows
    // at once.
    low->getBypassParameter()->setValueNotifyingHost (1.0f);
    EXPECT_EQ (low->buildAuthoringRequest()["bypass"], juce::var (true));
    expectRoundTrip (*low);
}

TEST (AuthoringRequestWriter, BringsHostAutomationIntoTheDocumentFirst)
{
    auto processor = preparedRequestRack (twoModules());
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (b, "gain", &slot).wasOk());
    // Sets the slot as host automation does. Nothing syncs the document between this line and the
    // request, so the request has to do it.
    processor->getSlot (slot)->setValue (0.875f);
    const auto request = processor->buildAuthoringRequest();
    EXPECT_EQ ((double) request["modules"][1]["parameters"]["gain"], 0.875);
    // False means that nothing was left to bring in: building the request has already moved the
    // slot's value into the document.
    EXPECT_FALSE (processor->syncHostAutomation());
    expectRoundTrip (*processor);
}

// A processor built around one fixed module writes the same kind of request as a rack, with a list
// of one module.
TEST (AuthoringRequestWriter, SingleModuleBuildsDescribeTheirModule)
{
    auto processor = makeSingleModuleProcessor ("test-gain");
    processor->prepareToPlay (48000.0, 256);
    const auto request = processor->buildAuthoringRequest();
    ASSERT_EQ (request["modules"].size(), 1);
    EXPECT_EQ (request["modules"][0]["typeId"].toString(), "test-gain");
    expectRoundTrip (*processor);
}

} // namespace
} // namespace orvik::testing
