/*
 * Checks which graphs are accepted and which message refuses the others. Table cases go from
 * document text through read, then an optional direct edit, then validate with a module list, and
 * stop at the first failure. Two smaller tests call the id check and the source lookup on their
 * own. The last test builds random bus graphs, works out independently which of them contain a
 * loop, and compares that with both validate and compile.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/GraphValidation.h"
#include "engine/graph/GraphXml.h"
#include "engine/graph/Plan.h"
#include "tests/engine/graph/GraphTestSupport.h"

using namespace orvik::graph;
using namespace orvik::graph::testdata;

namespace
{

// Ordered comparisons with NaN are false, so a range test written as "below minimum or above
// maximum" would let it pass. It has to be set by an edit, because read already refuses the text
// "nan".
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The edits in the table address these by position: buses[0] is main and buses[1] is fx.
const std::string mainFx = "<Bus id='main'/><Bus id='fx'/>";

// The detector text carries source, sourceId and port. The four numbers lie inside the allowed
// ranges, for example depth 6 within 0 to 24, so a refusal comes from the detector or from a later
// edit. A bus may duck from its own bus-input or from the post-module point of a module on it, but
// not from its own pre-level or post-level.
std::string duckingBus (const std::string& id, const std::string& detector)
{
    return "<Bus id='" + id + "'><Ducking " + detector
         + " depthDb='6' thresholdDb='-30' attackMs='5' releaseMs='200'/></Bus>";
}

std::string route (const std::string& id, const std::string& attributes)
{
    return "<Route id='" + id + "' " + attributes + "/>";
}

// Reads the document, applies an optional edit (for values no document can
// carry) and validates; the first failure is the outcome.
juce::Result readAndValidate (const std::string& xml, const std::function<void (Graph&)>& edit,
                              const std::vector<ModuleRef>& modules)
{
    const auto root = parse (xml);
    // This message matches no expected one, so a malformed test document fails its case and is not
    // taken for a refusal by the code under test.
    if (root == nullptr)
        return juce::Result::fail ("test document is not XML");
    Graph graph;
    // A read failure ends the case before the edit and validate. The message about mix or pan can
    // come from either stage: a mix of 1.5 in the text fails here, a NaN set by an edit fails in
    // validate.
    if (auto r = read (*root, graph); r.failed())
        return r;
    // Rows that write {} give an empty function, which tests as false; calling it would throw.
    if (edit)
        edit (graph);
    return validate (graph, modules);
}

// Size limits are tested from both sides: 91 characters against 90, 17 buses against 16, 129 sends
// against 128. Moving one of these limits by one therefore fails a row.
TEST (GraphRefusals, EveryMessageAndItsNeighbours)
{
    // The main bus counts as existing even when a graph lists no buses, so this list is accepted
    // with an empty Graph element or none at all.
    const std::vector<ModuleRef> mainOnly { moduleOn (uuidA, "main") };
    // The module on fx has two uses. Without an fx bus it triggers the missing-bus message; with
    // one, a send from uuidB to fx is a send into its own bus.
    const std::vector<ModuleRef> mainAndFx { moduleOn (uuidA, "main"), moduleOn (uuidB, "fx") };
    const std::string longId (91, 'x');
    const std::string longestId (90, 'x');

    std::string seventeenBuses = "<Bus id='main'/>";
    // Adds b1 to b16, which makes 17 with main; the loop below stops at b15 and makes 16.
    for (int i = 1; i < 17; ++i)
        seventeenBuses += "<Bus id='b" + std::to_string (i) + "'/>";
    std::string sixteenBuses = "<Bus id='main'/>";
    for (int i = 1; i < 16; ++i)
        sixteenBuses += "<Bus id='b" + std::to_string (i) + "'/>";

    // Returns an edit that holds its own copy of count, because it runs after this call has ended.
    // The ids s0, s1 and so on are distinct, and a send from the rack input to the output taps no
    // bus, so only the number of sends can be refused.
    const auto addSends = [] (int count) {
        return [count] (Graph& g) {
            for (int i = 0; i < count; ++i)
                g.sends.push_back (makeSend ("s" + juce::String (i), Source::input, {}, Port::mainInput, "output"));
        };
    };

    struct Case
    {
        const char* name;
        // Letter case is treated differently by kind. Element tags match in any case, so BUS and
        // route are read. Source words, bus ids and destinations match exactly, so Input, MAIN and
        // Output are refused. Module UUIDs match in either case.
        std::string xml;
        std::function<void (Graph&)> edit;
        std::vector<ModuleRef> modules;
        // The whole message is compared, so a row can also fix which check comes first. Sends
        // without a bus list give the module message if a module sits on fx, and the bus-list
        // message otherwise.
        const char* expected; // empty: accepted
    };

    // In the loop rows an edge runs from the bus a tap lies on to the destination. In the first of
    // them module uuidA sits on main, so send a gives main to fx, and send b gives fx to main,
    // which closes the loop. A disabled or muted send still counts, and so does ducking, whose
    // edge runs from the detector's bus to the ducked bus. The diamond has two paths from main to
    // sum but none back, so it is accepted.
    const Case cases[] = {
        // Reading the root attributes.
        { "gain with a unit", document ("", "inputGainDb='3dB'"), {}, mainOnly, "Invalid input or output gain." },
        { "output gain above 24", document ("", "outputGainDb='24.5'"), {}, mainOnly, "Invalid input or output gain." },
        { "empty gain text", document ("", "inputGainDb=''"), {}, mainOnly, "Invalid input or output gain." },
        { "gains at the limits", document ("", "inputGainDb='-24' outputGainDb='24'"), {}, mainOnly, "" },
        { "mix above 1", document ("", "outputMix='1.5'"), {}, mainOnly, "Invalid rack output mix or pan." },
        { "pan below -1", document ("", "outputPan='-1.01'"), {}, mainOnly, "Invalid rack output mix or pan." },
        { "pan with trailing blank", document ("", "outputPan='0.5 '"), {}, mainOnly, "Invalid rack output mix or pan." },

        // The Graph container and its entries.
        { "two Graph elements", "<OrvikPreset><Graph/><graph/><Modules/></OrvikPreset>", {}, mainOnly, "Duplicate Graph container." },
        { "no Graph element", "<OrvikPreset><Modules/></OrvikPreset>", {}, mainOnly, "" },
        { "no Graph element, module elsewhere", "<OrvikPreset><Modules/></OrvikPreset>", {}, mainAndFx, "A module refers to a bus that does not exist." },
        { "unknown Graph entry", document ("<Bus id='main'/><Module/>"), {}, mainOnly, "Unknown Graph entry." },
        { "Graph tags in other case", document ("<BUS id='main'/><route id='s' source='input' port='main-input' destination='output'/>"), {}, mainOnly, "" },
        { "bus level above 6", document ("<Bus id='main' gainDb='6.5'/>"), {}, mainOnly, "Invalid bus attributes." },
        { "bus mute as a word", document ("<Bus id='main' mute='true'/>"), {}, mainOnly, "Invalid bus attributes." },
        { "two Ducking children", document ("<Bus id='main'/><Bus id='fx'><Ducking source='input' port='main-input' depthDb='1' thresholdDb='-1' attackMs='1' releaseMs='10'/><Ducking source='input' port='main-input' depthDb='1' thresholdDb='-1' attackMs='1' releaseMs='10'/></Bus>"), {}, mainOnly, "Unknown or duplicate bus entry." },
        { "other bus child", document ("<Bus id='main'><Level/></Bus>"), {}, mainOnly, "Unknown or duplicate bus entry." },
        { "ducking without releaseMs", document ("<Bus id='main'/><Bus id='fx'><Ducking source='input' port='main-input' depthDb='6' thresholdDb='-30' attackMs='5'/></Bus>"), {}, mainOnly, "Invalid ducking attributes." },
        { "ducking source word in other case", document ("<Bus id='main'/>" + duckingBus ("fx", "source='Input' port='main-input'")), {}, mainOnly, "Invalid ducking attributes." },
        { "ducking without port", document ("<Bus id='main'/>" + duckingBus ("fx", "source='input'")), {}, mainOnly, "Invalid ducking attributes." },
        { "send enabled as a word", document (mainFx + route ("s", "source='input' port='main-input' destination='fx' enabled='true'")), {}, mainOnly, "Invalid send attributes." },
        { "send without source", document (mainFx + route ("s", "port='main-input' destination='fx'")), {}, mainOnly, "Invalid send attributes." },
        { "send gain not a number", document (mainFx + route ("s", "source='input' port='main-input' destination='fx' gainDb='nan'")), {}, mainOnly, "Invalid send attributes." },

        // Validation: rack gains, sizes and the bus list.
        { "input gain out of range", document (""), [] (Graph& g) { g.inputGainDb = 24.5f; }, mainOnly, "Input and output gain must be -24 to +24 dB." },
        { "output gain not finite", document (""), [] (Graph& g) { g.outputGainDb = nan; }, mainOnly, "Input and output gain must be -24 to +24 dB." },
        { "mix not finite", document (""), [] (Graph& g) { g.outputMix = nan; }, mainOnly, "Invalid rack output mix or pan." },
        { "17 buses", document (seventeenBuses), {}, mainOnly, "At most 16 buses and 128 sends." },
        { "16 buses", document (sixteenBuses), {}, mainOnly, "" },
        { "129 sends", document ("<Bus id='main'/>"), addSends (129), mainOnly, "At most 16 buses and 128 sends." },
        { "128 sends", document ("<Bus id='main'/>"), addSends (128), mainOnly, "" },
        { "sends without buses", document (route ("s", "source='input' port='main-input' destination='output'")), {}, mainOnly, "Sends need a bus list." },
        { "modules checked before sends", document (route ("s", "source='input' port='main-input' destination='output'")), {}, mainAndFx, "A module refers to a bus that does not exist." },
        { "Main as the first bus", document ("<Bus id='Main'/>"), {}, mainOnly, "The first bus must be MAIN." },
        { "main not first", document ("<Bus id='fx'/><Bus id='main'/>"), {}, mainOnly, "The first bus must be MAIN." },
        { "91-character bus id", document ("<Bus id='main'/><Bus id='" + longId + "'/>"), {}, mainOnly, "Missing, invalid or duplicate bus ID." },
        { "90-character bus id", document ("<Bus id='main'/><Bus id='" + longestId + "'/>"), {}, mainOnly, "" },
        { "bus id with a blank", document ("<Bus id='main'/><Bus id='fx 2'/>"), {}, mainOnly, "Missing, invalid or duplicate bus ID." },
        { "bus without id", document ("<Bus id='main'/><Bus/>"), {}, mainOnly, "Missing, invalid or duplicate bus ID." },
        { "duplicate bus id", document ("<Bus id='main'/><Bus id='fx'/><Bus id='fx'/>"), {}, mainOnly, "Missing, invalid or duplicate bus ID." },
        { "bus level below -60", document (mainFx), [] (Graph& g) { g.buses[1].gainDb = -60.5f; }, mainOnly, "Bus level must be -60 to +6 dB and balance -1 to 1." },
        { "bus balance not finite", document (mainFx), [] (Graph& g) { g.buses[0].balance = nan; }, mainOnly, "Bus level must be -60 to +6 dB and balance -1 to 1." },
        { "module on a missing bus", document ("<Bus id='main'/>"), {}, mainAndFx, "A module refers to a bus that does not exist." },
        { "module bus in other case", document (mainFx), {}, { moduleOn (uuidA, "FX") }, "A module refers to a bus that does not exist." },

        // Sends.
        { "send without id", document (mainFx + "<Route source='input' port='main-input' destination='fx'/>"), {}, mainOnly, "Missing, invalid or duplicate send ID." },
        { "duplicate send id", document (mainFx + route ("s", "source='input' port='main-input' destination='fx'") + route ("s", "source='input' port='main-input' destination='output'")), {}, mainOnly, "Missing, invalid or duplicate send ID." },
        { "send id may equal a bus id", document (mainFx + route ("fx", "source='input' port='main-input' destination='fx'")), {}, mainOnly, "" },
        { "send level above 6", document (mainFx + route ("s", "source='input' port='main-input' destination='fx'")), [] (Graph& g) { g.sends[0].gainDb = 6.5f; }, mainOnly, "Send level must be -60 to +6 dB and balance -1 to 1." },
        { "send balance beyond 1", document (mainFx + route ("s", "source='input' port='main-input' destination='fx'")), [] (Graph& g) { g.sends[0].balance = 1.5f; }, mainOnly, "Send level must be -60 to +6 dB and balance -1 to 1." },
        { "destination Output", document (mainFx + route ("s", "source='input' port='main-input' destination='Output'")), {}, mainOnly, "A send goes to a bus that does not exist." },
        { "destination output", document (mainFx + route ("s", "source='input' port='main-input' destination='output'")), {}, mainOnly, "" },
        { "destination missing", document (mainFx + route ("s", "source='input' port='main-input'")), {}, mainOnly, "A send goes to a bus that does not exist." },
        { "input tapped at a bus port", document (mainFx + route ("s", "source='input' port='pre-level' destination='fx'")), {}, mainOnly, "The rack input and the external sidechain have one port, main-input." },
        { "external key with a source id", document (mainFx + route ("s", "source='external' sourceId='x' port='main-input' destination='fx'")), {}, mainOnly, "The rack input and the external sidechain have one port, main-input." },
        { "external key to a bus", document (mainFx + route ("s", "source='external' port='main-input' destination='fx'")), {}, mainOnly, "" },
        { "module tapped at a bus port", document (mainFx + route ("s", std::string ("source='module' sourceId='") + uuidA + "' port='post-level' destination='fx'")), {}, mainOnly, "A module source uses pre-module or post-module." },
        { "module source of zero UUID", document (mainFx + route ("s", "source='module' sourceId='00000000-0000-0000-0000-000000000000' port='post-module' destination='fx'")), {}, mainOnly, "A module source needs the module's UUID." },
        { "module source without hex digits", document (mainFx + route ("s", "source='module' sourceId='ghost' port='post-module' destination='fx'")), {}, mainOnly, "A module source needs the module's UUID." },
        { "module source that left the rack", document (mainFx + route ("s", std::string ("source='module' sourceId='") + uuidGone + "' port='post-module' destination='fx'")), {}, mainOnly, "" },
        { "module source in upper case", document (mainFx + route ("s", std::string ("source='module' sourceId='") + juce::String (uuidB).toUpperCase().toStdString() + "' port='pre-module' destination='fx'")), {}, mainAndFx, "A send back into its own bus would be feedback." },
        { "bus tapped at a module port", document (mainFx + route ("s", "source='bus' sourceId='main' port='post-module' destination='fx'")), {}, mainOnly, "A bus source uses bus-input, pre-level or post-level." },
        { "source bus missing", document (mainFx + route ("s", "source='bus' sourceId='aux' port='post-level' destination='fx'")), {}, mainOnly, "A source bus does not exist." },
        { "source bus in other case", document (mainFx + route ("s", "source='bus' sourceId='MAIN' port='post-level' destination='fx'")), {}, mainOnly, "A source bus does not exist." },
        { "source kind without a meaning", document (mainFx + route ("s", "source='input' port='main-input' destination='fx'")), [] (Graph& g) { g.sends[0].source = static_cast<Source> (7); g.sends[0].port = static_cast<Port> (9); }, mainOnly, "" },
        { "send into its own bus", document (mainFx + route ("s", "source='bus' sourceId='fx' port='post-level' destination='fx'")), {}, mainOnly, "A send back into its own bus would be feedback." },
        { "module send into its own bus", document (mainFx + route ("s", std::string ("source='module' sourceId='") + uuidB + "' port='post-module' destination='fx'")), {}, mainAndFx, "A send back into its own bus would be feedback." },

        // Ducking.
        { "ducking depth above 24", document ("<Bus id='main'/>" + duckingBus ("fx", "source='input' port='main-input'")), [] (Graph& g) { g.buses[1].depthDb = 25.0f; }, mainOnly, "Ducking: depth 0-24 dB, threshold -60-0 dBFS, attack 0.1-100 ms, release 10-2000 ms." },
        { "ducking attack below 0.1", document ("<Bus id='main'/>" + duckingBus ("fx", "source='input' port='main-input'")), [] (Graph& g) { g.buses[1].attackMs = 0.05f; }, mainOnly, "Ducking: depth 0-24 dB, threshold -60-0 dBFS, attack 0.1-100 ms, release 10-2000 ms." },
        { "disabled ducking is not checked", document (mainFx), [] (Graph& g) { g.buses[1].releaseMs = nan; g.buses[1].sourceId = "none"; g.buses[1].source = Source::bus; }, mainOnly, "" },
        { "ducking from an empty UUID", document ("<Bus id='main'/>" + duckingBus ("fx", "source='module' port='post-module'")), {}, mainOnly, "A module source needs the module's UUID." },
        { "ducking from a missing bus", document ("<Bus id='main'/>" + duckingBus ("fx", "source='bus' sourceId='aux' port='post-level'")), {}, mainOnly, "A source bus does not exist." },
        { "duck from own pre-level", document ("<Bus id='main'/>" + duckingBus ("fx", "source='bus' sourceId='fx' port='pre-level'")), {}, mainOnly, "A bus cannot duck from its own level points." },
        { "duck from own post-level", document ("<Bus id='main'/>" + duckingBus ("fx", "source='bus' sourceId='fx' port='post-level'")), {}, mainOnly, "A bus cannot duck from its own level points." },
        { "duck from own bus input", document ("<Bus id='main'/>" + duckingBus ("fx", "source='bus' sourceId='fx' port='bus-input'")), {}, mainOnly, "" },
        { "duck from own module", document ("<Bus id='main'/>" + duckingBus ("fx", std::string ("source='module' sourceId='") + uuidB + "' port='post-module'")), {}, mainAndFx, "" },
        { "duck from another bus", document ("<Bus id='main'/>" + duckingBus ("fx", "source='bus' sourceId='main' port='post-level'")), {}, mainOnly, "" },

        // Feedback between buses.
        { "loop through post-module and post-level", document (mainFx + route ("a", std::string ("source='module' sourceId='") + uuidA + "' port='post-module' destination='fx'") + route ("b", "source='bus' sourceId='fx' port='post-level' destination='main'")), {}, mainOnly, "The sends would make a feedback loop." },
        { "loop through a disabled, muted send", document (mainFx + route ("a", "source='bus' sourceId='main' port='pre-level' destination='fx'") + route ("b", "source='bus' sourceId='fx' port='bus-input' destination='main' enabled='0' muted='1'")), {}, mainOnly, "The sends would make a feedback loop." },
        { "loop closed by ducking alone", document (duckingBus ("main", "source='bus' sourceId='fx' port='post-level'") + "<Bus id='fx'/>" + route ("a", "source='bus' sourceId='main' port='post-level' destination='fx'")), {}, mainOnly, "The sends would make a feedback loop." },
        { "three-bus loop", document (mainFx + "<Bus id='aux'/>" + route ("a", "source='bus' sourceId='main' port='post-level' destination='fx'") + route ("b", "source='bus' sourceId='fx' port='post-level' destination='aux'") + route ("c", "source='bus' sourceId='aux' port='post-level' destination='main'")), {}, mainOnly, "The sends would make a feedback loop." },
        { "diamond without loop", document (mainFx + "<Bus id='aux'/><Bus id='sum'/>" + route ("a", "source='bus' sourceId='main' port='post-level' destination='fx'") + route ("b", "source='bus' sourceId='main' port='post-level' destination='aux'") + route ("c", "source='bus' sourceId='fx' port='post-level' destination='sum'") + route ("d", "source='bus' sourceId='aux' port='post-level' destination='sum'")), {}, mainOnly, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = readAndValidate (c.xml, c.edit, c.modules);
        // An accepted result has an empty message, so the one expected column drives both this
        // check and the success flag below.
        EXPECT_EQ (result.getErrorMessage().toStdString(), c.expected);
        EXPECT_EQ (result.wasOk(), std::string (c.expected).empty());
    }
}

TEST (GraphIds, CharacterSetAndLength)
{
    struct Case
    {
        juce::String id;
        bool valid;
    };
    // The long ids repeat one allowed digit, so only the length separates the accepted 90 from the
    // refused 91. The other refused rows are short, so it is their content that fails: nothing at
    // all, a blank, a slash, a tab or a letter beyond ASCII.
    const Case cases[] = {
        { "main", true },
        { "a", true },
        { "Bus_2.left-side", true },
        { juce::String::repeatedString ("9", 90), true },
        { juce::String::repeatedString ("9", 91), false },
        { "", false },
        { "fx 2", false },
        { "fx/2", false },
        { "fx\t", false },
        { juce::String::fromUTF8 ("b\xc3\xbcs"), false }, // a letter outside the set
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id.toStdString());
        EXPECT_EQ (isValidId (c.id), c.valid);
    }
}

TEST (GraphSources, ResolveGivesTheBusTheTapLiesOn)
{
    ValidationContext context;
    // Bus positions follow the order of these calls: main is 0 and fx is 1, the numbers the table
    // expects.
    context.addBus ("main");
    context.addBus ("fx");
    context.addModule (moduleOn (uuidA, "fx"));
    context.addModule (moduleOn (uuidB, "main"));
    context.addModule (moduleOn (uuidA, "main")); // a repeated UUID: the last module's bus counts

    struct Case
    {
        Source source;
        juce::String sourceId;
        Port port;
        int bus;
    };
    // uuidA gives 0 and not 1, because its second entry moved it from fx to main. uuidGone belongs
    // to no module, yet this is a success with -1, the same answer as for the rack input, so a
    // send may outlive its module.
    const Case cases[] = {
        { Source::input, {}, Port::mainInput, -1 },
        { Source::external, {}, Port::mainInput, -1 },
        { Source::bus, "fx", Port::preLevel, 1 },
        { Source::bus, "main", Port::busInput, 0 },
        { Source::module, juce::String (uuidB).toUpperCase(), Port::preModule, 0 },
        { Source::module, uuidA, Port::postModule, 0 },
        { Source::module, uuidGone, Port::postModule, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sourceId.toStdString());
        // 99 is neither a bus position here nor -1, so a call that succeeded without writing the
        // result would show.
        int bus = 99;
        EXPECT_TRUE (resolveSource (c.source, c.sourceId, c.port, context, bus).wasOk());
        EXPECT_EQ (bus, c.bus);
    }
}

// Random bus-to-bus sends: validation must call a graph a loop exactly when
// some bus reaches itself, and compilation must agree.
TEST (GraphFeedback, AgreesWithReachability)
{
    int loops = 0;
    // The generator gives the same numbers for a seed everywhere, but the distributions may differ
    // between standard libraries, so a failing seed is sure to repeat only with the same library.
    for (unsigned seed = 1; seed <= 300; ++seed)
    {
        std::mt19937 rng (seed);
        // There must be at least two buses, or the step below that moves a target off its source
        // would have nowhere to go.
        const int busCount = std::uniform_int_distribution<int> (2, 6) (rng);
        const int sendCount = std::uniform_int_distribution<int> (0, 8) (rng);

        Graph graph;
        graph.buses.push_back (makeBus ("main"));
        // The first bus has to be main for validation to accept the list; the others only need
        // distinct ids.
        for (int b = 1; b < busCount; ++b)
            graph.buses.push_back (makeBus (("b" + std::to_string (b)).c_str()));

        // reach[i][j] first means a direct edge from bus i to bus j, and after the triple loop
        // below a path of any length.
        std::vector<std::vector<bool>> reach (static_cast<std::size_t> (busCount),
                                              std::vector<bool> (static_cast<std::size_t> (busCount), false));
        std::uniform_int_distribution<int> pick (0, busCount - 1);
        for (int s = 0; s < sendCount; ++s)
        {
            const int from = pick (rng);
            int to = pick (rng);
            // A send into its own bus, or ducking from its own post-level, is refused with a
            // different message, so the target moves to the next bus. With 4 buses, a source and
            // target of 3 become 3 and (3 + 1) % 4 = 0.
            if (to == from)
                to = (to + 1) % busCount;
            const bool viaDucking = rng() % 3 == 0;
            if (viaDucking)
            {
                // The detector listens to the source bus and acts on the target, so the edge has
                // the same direction as a send between them.
                auto& bus = graph.buses[static_cast<std::size_t> (to)];
                // A bus holds one detector. Skipping here also skips the entry in reach; replacing
                // the detector instead would leave the old edge in the matrix but not in the
                // graph.
                if (bus.duckingEnabled)
                    continue;
                // Depth, threshold and times keep the defaults of Bus, so a loop-free graph passes
                // below only if those defaults are in range.
                bus.duckingEnabled = true;
                bus.source = Source::bus;
                bus.sourceId = graph.buses[static_cast<std::size_t> (from)].id;
                bus.port = Port::postLevel;
            }
            else
            {
                // The id comes from the attempt number, so it stays unique even when ducking takes
                // some of the numbers. Two sends may join the same pair of buses, which is no loop
                // by itself.
                graph.sends.push_back (makeSend ("s" + juce::String (s), Source::bus,
                                                 graph.buses[static_cast<std::size_t> (from)].id, Port::preLevel,
                                                 graph.buses[static_cast<std::size_t> (to)].id));
            }
            reach[static_cast<std::size_t> (from)][static_cast<std::size_t> (to)] = true;
        }

        // Transitive closure by Warshall's method. The middle bus k must be the outermost loop:
        // after round k the matrix knows all paths whose inner stops are buses 0 to k. With the
        // edges 0 to 2, 2 to 1 and 1 to 0, round 0 adds 1 to 2, and round 1 joins 2 to 1 with 1 to
        // 2, so bus 2 reaches itself.
        for (int k = 0; k < busCount; ++k)
            for (int i = 0; i < busCount; ++i)
                for (int j = 0; j < busCount; ++j)
                    if (reach[static_cast<std::size_t> (i)][static_cast<std::size_t> (k)]
                        && reach[static_cast<std::size_t> (k)][static_cast<std::size_t> (j)])
                        reach[static_cast<std::size_t> (i)][static_cast<std::size_t> (j)] = true;
        bool loop = false;
        // An entry on the diagonal means that a bus reaches itself, which is what a loop is.
        for (int i = 0; i < busCount; ++i)
            loop = loop || reach[static_cast<std::size_t> (i)][static_cast<std::size_t> (i)];
        loops += loop ? 1 : 0;

        SCOPED_TRACE (seed);
        // No modules are needed, because the sends and detectors built here all tap buses.
        const auto result = validate (graph, {});
        EXPECT_EQ (result.failed(), loop);
        if (loop)
        {
            EXPECT_EQ (result.getErrorMessage(), "The sends would make a feedback loop.");
        }

        Plan plan;
        // compile must give the same message as validate for a loop, and an empty one otherwise.
        // So it has to refuse what validate refuses, and also succeed on each loop-free graph with
        // these settings.
        EXPECT_EQ (compile (graph, {}, {}, 2, 64, 48000.0, 262144, plan).getErrorMessage(), result.getErrorMessage());
    }
    // Both outcomes must have been exercised for the comparison to mean anything.
    EXPECT_GT (loops, 30);
    EXPECT_LT (loops, 270);
}

} // namespace
