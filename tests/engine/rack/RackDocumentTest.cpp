/*
 * Checks how a rack reads, refuses, edits and writes its preset XML. Small builders put together
 * document text or a random element tree, a Rack reads it, and the result is judged from its
 * module records and from the text it writes. That written text serves as a snapshot of the rack:
 * it is compared before and after refused operations, and between a rack and a second one loaded
 * from its output. The later tests edit a rack directly and check the exact error texts as well as
 * the state left behind.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>

#include "engine/rack/Rack.h"
#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/support/Signals.h"

using namespace orvik;

namespace
{

// Types with a parameter list that documents are built from. Real module
// types join as their lists arrive.
std::vector<std::string> typesWithLists()
{
    // A type without parameter descriptors is left out, since a random document needs a list to
    // draw values from. test-gain is present without a check, so the result is never empty.
    std::vector<std::string> types { "test-gain" };
    for (const auto* id : { "c-1176" })
        if (! registry::getParameterDescriptors (id).empty())
            types.push_back (id);
    return types;
}

juce::String writtenText (Rack& rack)
{
    return rack.writeState()->toString();
}

std::unique_ptr<juce::XmlElement> parse (const juce::String& text)
{
    // A failed parse is recorded together with its text but does not stop the test, and the caller
    // then receives null.
    auto xml = juce::parseXML (text);
    EXPECT_NE (xml, nullptr) << text;
    return xml;
}

// Both ids contain letters, so their upper-case forms differ as text. The tests on case depend on
// that.
const char* const uuidA = "0c8f6a5e-2b1d-4c3a-9e7f-1a2b3c4d5e6f";
const char* const uuidB = "7d3c2b1a-9f8e-4d6c-8b5a-0f1e2d3c4b5a";

juce::String document (const juce::String& modules, const juce::String& rootAttributes = "schemaVersion='1' engine='Orvik'",
                       const juce::String& before = {})
{
    // The text in before lands ahead of the Modules container, which is where the tests put Graph,
    // UiState and broken markup. The attributes use single quotes so that they fit into C++
    // strings without escapes.
    return "<OrvikPreset " + rootAttributes + ">" + before + "<Modules>" + modules + "</Modules></OrvikPreset>";
}

juce::String module (const char* uuid, const char* type = "test-gain", const juce::String& extra = {}, const juce::String& body = {})
{
    // Extra attributes follow uuid and typeId, so extra can add attributes but also repeat one
    // inside its own text.
    return juce::String ("<Module uuid='") + uuid + "' typeId='" + type + "' " + extra + ">" + body + "</Module>";
}

// A random document: modules of every type with a list and of types outside
// the catalogue, values snapped to each grid, tiny and subnormal continuous
// values, unknown parameters.
std::unique_ptr<juce::XmlElement> randomDocument (std::uint64_t seed)
{
    orvik::testing::Rng rng (seed);
    const auto types = typesWithLists();
    auto root = std::make_unique<juce::XmlElement> ("OrvikPreset");
    root->setAttribute ("schemaVersion", 1);
    root->setAttribute ("engine", "Orvik");
    root->setAttribute ("bypass", rng.integer (0, 1));
    root->setAttribute ("quality", "2x"); // read at install, kept here
    auto* modules = root->createNewChildElement ("Modules");
    // Zero is possible, so some seeds produce a document with an empty container.
    const int count = rng.integer (0, 12);
    for (int m = 0; m < count; ++m)
    {
        auto* e = modules->createNewChildElement ("Module");
        // This id does not come from rng. A seed therefore repeats the structure and the values of
        // a document, but not its uuids.
        e->setAttribute ("uuid", juce::Uuid().toDashedString());
        // About one module in five has a type outside the catalogue. Its bypass word "yes" would
        // be refused on a known type, and its extra attribute and child have no meaning to the
        // rack, so all of it has to pass through unread.
        if (rng.uniform() < 0.2)
        {
            e->setAttribute ("typeId", "x-unknown-" + juce::String (rng.integer (0, 3)));
            e->setAttribute ("bypass", "yes");
            e->setAttribute ("colour", "teal");
            e->createNewChildElement ("Opaque")->setAttribute ("n", rng.integer (0, 1000));
            continue;
        }
        const auto& type = types[(std::size_t) rng.integer (0, (int) types.size() - 1)];
        e->setAttribute ("typeId", juce::String (type));
        e->setAttribute ("bypass", rng.integer (0, 1));
        // The entry is used without a null check, so every type in the list must also be in the
        // catalogue.
        e->setAttribute ("parameterSchema", registry::findCatalogueEntry (type)->parameterSchema);
        auto* parameters = e->createNewChildElement ("Parameters");
        for (const auto& d : registry::getParameterDescriptors (type))
        {
            float v = (float) rng.uniform();
            // A stepped parameter accepts only values on its grid, so the random value is snapped
            // first; an unsnapped one would make the whole document invalid.
            if (d.steps >= 2)
                v = snapToGrid (v, d.steps);
            else if (rng.uniform() < 0.2)
                v = rng.uniform() < 0.5 ? (float) rng.uniform (0.0, 1e-5) : std::numeric_limits<float>::denorm_min() * (float) rng.integer (1, 1000);
            // About a fifth of the continuous values are tiny: half of those lie below 1e-5 and
            // the rest are 1 to 1000 times the smallest subnormal float. Such values show whether
            // the written text keeps enough digits and whether small numbers are flushed to zero.
            auto* p = parameters->createNewChildElement ("Parameter");
            p->setAttribute ("id", d.id);
            p->setAttribute ("value", (double) v);
        }
        // No descriptor list names this id, so each known module also carries a parameter that the
        // reader has to tolerate.
        auto* unknown = parameters->createNewChildElement ("Parameter");
        unknown->setAttribute ("id", "retired-knob");
        unknown->setAttribute ("value", "0.75");
    }
    return root;
}

void expectSameRecords (const std::vector<ModuleRecord>& a, const std::vector<ModuleRecord>& b)
{
    // A failed ASSERT leaves only this helper, and the calling test goes on. The size checks come
    // first so that neither the index nor the memory comparison runs past the shorter vector.
    ASSERT_EQ (a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        EXPECT_EQ (a[i].uuid, b[i].uuid);
        EXPECT_EQ (a[i].typeId, b[i].typeId);
        EXPECT_EQ (a[i].bypass, b[i].bypass);
        EXPECT_EQ (a[i].bus, b[i].bus);
        EXPECT_EQ (a[i].externalKey, b[i].externalKey);
        ASSERT_EQ (a[i].values.size(), b[i].values.size());
        // Bytes are compared instead of values, so even 0.0 and -0.0 count as different.
        EXPECT_EQ (0, std::memcmp (a[i].values.data(), b[i].values.data(), a[i].values.size() * sizeof (float))) << "module " << i;
    }
}

TEST (RackDocument, RandomDocumentsRoundTripBitForBit)
{
    for (std::uint64_t seed = 1; seed <= 60; ++seed)
    {
        SCOPED_TRACE ("seed " + std::to_string (seed));
        const auto source = randomDocument (seed);
        Rack first;
        // The second readState belongs to the failure message and runs only if the first one
        // failed.
        ASSERT_TRUE (first.readState (*source).wasOk()) << first.readState (*source).getErrorMessage();
        const auto written = first.writeState();
        const auto text = written->toString();

        Rack second;
        const auto reread = parse (text);
        ASSERT_TRUE (second.readState (*reread).wasOk());
        // The two racks are compared with each other, which tests the path from the first rack's
        // values through its text and back.
        expectSameRecords (first.getModules(), second.getModules());
        EXPECT_EQ (second.writeState()->toString(), text) << "writing again gives the same bytes";
        // The reader has no use for this root attribute here, yet it has to come out again as it
        // went in.
        EXPECT_EQ (written->getStringAttribute ("quality"), "2x");
        EXPECT_EQ (first.rackBypass.load(), source->getIntAttribute ("bypass") == 1);
    }
}

TEST (RackDocument, UnknownTypesAndParametersSurvive)
{
    Rack rack;
    const auto text = document (module (uuidA, "x-future", "bypass='true' shade='9'", "<Curve points='3'/>")
                                + module (uuidB, "test-gain", {},
                                          "<Parameters><Parameter id='gain' value='0.75'/><Parameter id='old' value='0.1'/></Parameters>"));
    ASSERT_TRUE (rack.readState (*parse (text)).wasOk());
    const auto modules = rack.getModules();
    ASSERT_EQ (modules.size(), 2u);
    // An unknown type has no descriptor list, so its record holds no values although the module
    // itself is kept.
    EXPECT_TRUE (modules[0].values.empty());
    EXPECT_TRUE (modules[0].bypass) << "opaque bypass reads the flag word";
    EXPECT_FLOAT_EQ (modules[1].values[0], 0.75f);
    // The document gave a value for gain only, so the next parameter takes its default.
    EXPECT_EQ (modules[1].values[1], registry::getDefaultParameterValues ("test-gain")[1]);

    const auto written = rack.writeState();
    const auto* future = written->getChildByName ("Modules")->getChildElement (0);
    EXPECT_EQ (future->getStringAttribute ("shade"), "9");
    EXPECT_EQ (future->getStringAttribute ("bypass"), "true") << "opaque modules keep their own attributes";
    EXPECT_NE (future->getChildByName ("Curve"), nullptr);
    // The writer adds nothing to a module it does not know. A schema number would claim knowledge
    // of a parameter list that the rack lacks.
    EXPECT_FALSE (future->hasAttribute ("parameterSchema"));
    const auto* gain = written->getChildByName ("Modules")->getChildElement (1)->getChildByName ("Parameters");
    // The unknown parameter may stand anywhere in the list, so the loop searches by id and does
    // not rely on a position.
    bool oldKept = false;
    for (auto* p : gain->getChildIterator())
        oldKept = oldKept || p->getStringAttribute ("id") == "old";
    EXPECT_TRUE (oldKept);
}

TEST (RackDocument, SmallestDocumentAndDefaults)
{
    Rack rack;
    // The root tag is in lower case here and still accepted: tag names are matched without regard
    // to case.
    ASSERT_TRUE (rack.readState (*parse ("<orvikpreset schemaVersion='1' engine='Orvik'><Modules/></orvikpreset>")).wasOk());
    EXPECT_TRUE (rack.getModules().empty());
    // Reading replaces the whole content, so the same rack can take the next document and then
    // holds exactly one module.
    ASSERT_TRUE (rack.readState (*parse (document (module (uuidA)))).wasOk());
    ASSERT_EQ (rack.getModules().size(), 1u);
    EXPECT_EQ (rack.getModules()[0].values, registry::getDefaultParameterValues ("test-gain"));
    // A module without a bus attribute belongs to main.
    EXPECT_EQ (rack.getModules()[0].bus, "main");
}

TEST (RackDocument, SchemaVersionFollowsTheGraph)
{
    Rack rack;
    ASSERT_TRUE (rack.readState (*parse (document (module (uuidA)))).wasOk());
    auto written = rack.writeState();
    // Without a send the writer chooses version 1 and leaves Graph out, so a plain rack stays in
    // the simpler format.
    EXPECT_EQ (written->getStringAttribute ("schemaVersion"), "1");
    EXPECT_EQ (written->getChildByName ("Graph"), nullptr);

    // One extra bus and a route to it are enough to need version 2. The UiState in front gives the
    // position check another child to preserve.
    const auto withSend = document (module (uuidA),
                                    "schemaVersion='2' engine='Orvik'",
                                    "<UiState encoding='json'>{}</UiState><Graph><Bus id='main'/><Bus id='fx'/>"
                                    "<Route id='s' source='input' port='main-input' destination='fx'/></Graph>");
    ASSERT_TRUE (rack.readState (*parse (withSend)).wasOk()) << rack.readState (*parse (withSend)).getErrorMessage();
    written = rack.writeState();
    EXPECT_EQ (written->getStringAttribute ("schemaVersion"), "2");
    // Graph sits right before Modules; other children keep their places.
    ASSERT_EQ (written->getNumChildElements(), 3);
    EXPECT_EQ (written->getChildElement (0)->getTagName(), "UiState");
    EXPECT_EQ (written->getChildElement (1)->getTagName(), "Graph");
    EXPECT_EQ (written->getChildElement (2)->getTagName(), "Modules");
}

TEST (RackDocument, UuidsAreKeptAsWrittenAndCheckedWithoutCase)
{
    Rack rack;
    const juce::String upper = juce::String (uuidA).toUpperCase();
    ASSERT_TRUE (rack.readState (*parse (document (module (upper.toRawUTF8())))).wasOk());
    // The id is stored as written. Only the check for duplicates ignores case, as the duplicate
    // uuid case in the refusal test shows.
    EXPECT_EQ (rack.getModules()[0].uuid, upper);
    EXPECT_TRUE (rack.writeState()->toString().contains (upper));
}

// Every refusal of the reader and the preset loader, with the rack's written
// form compared before and after: nothing may change.
TEST (RackDocument, RefusalsLeaveTheRackUntouched)
{
    struct Case
    {
        const char* name;
        juce::String text;
        const char* message;
    };
    // The 300 levels are well formed, so the loader's refusal of this text comes from the depth
    // alone.
    const juce::String nested = [] {
        juce::String s;
        for (int i = 0; i < 300; ++i)
            s << "<Deep>";
        for (int i = 0; i < 300; ++i)
            s << "</Deep>";
        return s;
    }();
    juce::String sixtyFive;
    // Each module gets a new uuid. With repeated ids the document could be refused as a duplicate
    // instead of for its count of 65.
    for (int i = 0; i < 65; ++i)
        sixtyFive << module (juce::Uuid().toDashedString().toRawUTF8());

    // Each entry departs from a valid document and names the exact message expected. Versions have
    // to match as written, so "2.0" and "02" fail although they equal valid numbers. The engine
    // name is case-sensitive, while a lower-case modules tag still counts as a second container. A
    // module's quality of 2x is refused here, although the same attribute on the root is kept.
    const Case cases[] = {
        { "other root", "<Preset schemaVersion='1' engine='Orvik'><Modules/></Preset>", "Unsupported Orvik schema; original state left untouched" },
        { "schema 2.0", document ({}, "schemaVersion='2.0' engine='Orvik'"), "Unsupported Orvik schema; original state left untouched" },
        { "no schema", document ({}, "engine='Orvik'"), "Unsupported Orvik schema; original state left untouched" },
        { "other engine", document ({}, "schemaVersion='1' engine='orvik'"), "Unsupported Orvik schema; original state left untouched" },
        { "bypass word", document ({}, "schemaVersion='1' engine='Orvik' bypass='true'"), "Invalid bypass or duplicate/missing Modules container" },
        { "no children", "<OrvikPreset schemaVersion='1' engine='Orvik'/>", "Invalid bypass or duplicate/missing Modules container" },
        { "two containers", "<OrvikPreset schemaVersion='1' engine='Orvik'><Modules/><modules/></OrvikPreset>", "Invalid bypass or duplicate/missing Modules container" },
        { "65 modules", document (sixtyFive), "Development graph capacity 64 exceeded" },
        { "key word", document (module (uuidA, "test-gain", "key='sidechain'")), "A module key is self or external." },
        { "duplicate uuid", document (module (uuidA) + module (juce::String (uuidA).toUpperCase().toRawUTF8())), "Missing, malformed or duplicate module UUID" },
        { "no dashes", document (module ("0c8f6a5e2b1d4c3a9e7f1a2b3c4d5e6f")), "Missing, malformed or duplicate module UUID" },
        { "zero uuid", document (module ("00000000-0000-0000-0000-000000000000")), "Missing, malformed or duplicate module UUID" },
        { "missing uuid", document ("<Module typeId='test-gain'/>"), "Missing, malformed or duplicate module UUID" },
        { "no type", document (module (uuidA, "")), "Module typeId is required" },
        { "quality 2x", document (module (uuidA, "test-gain", "quality='2x'")), "Unsupported module prepared configuration" },
        { "schema 02", document (module (uuidA, "test-gain", "parameterSchema='02'")), "Unsupported module prepared configuration" },
        { "schema 2", document (module (uuidA, "test-gain", "parameterSchema='2'")), "Unsupported module prepared configuration" },
        { "schema 0", document (module (uuidA, "test-gain", "parameterSchema='0'")), "Unsupported module prepared configuration" },
        { "module bypass word", document (module (uuidA, "test-gain", "bypass='yes'")), "Invalid bypass or duplicate Parameters container" },
        { "two parameter lists", document (module (uuidA, "test-gain", {}, "<Parameters/><Parameters/>")), "Invalid bypass or duplicate Parameters container" },
        { "repeated parameter", document (module (uuidA, "test-gain", {}, "<Parameters><Parameter id='gain' value='0'/><Parameter id='gain' value='1'/></Parameters>")), "Duplicate module parameter" },
        { "empty parameter id", document (module (uuidA, "test-gain", {}, "<Parameters><Parameter value='0'/></Parameters>")), "Duplicate module parameter" },
        { "leading blank", document (module (uuidA, "test-gain", {}, "<Parameters><Parameter id='gain' value=' 0.5'/></Parameters>")), "Invalid module parameter value" },
        { "trailing text", document (module (uuidA, "test-gain", {}, "<Parameters><Parameter id='gain' value='0.5x'/></Parameters>")), "Invalid module parameter value" },
        { "above one", document (module (uuidA, "test-gain", {}, "<Parameters><Parameter id='gain' value='1.5'/></Parameters>")), "Invalid module parameter value" },
        { "nan", document (module (uuidA, "test-gain", {}, "<Parameters><Parameter id='gain' value='nan'/></Parameters>")), "Invalid module parameter value" },
        { "unsnapped", document (module (uuidA, "test-gain", {}, "<Parameters><Parameter id='invert' value='0.5'/></Parameters>")), "Invalid module parameter value" },
        { "schema 1 graph", document (module (uuidA), "schemaVersion='1' engine='Orvik'", "<Graph><Bus id='main'/><Bus id='fx'/><Route id='s' source='input' port='main-input' destination='fx'/></Graph>"), "Schema 1 cannot carry a signal graph; original state left untouched" },
    };

    // The starting rack holds uuidB with bypass on, while most cases use uuidA without it. If a
    // refused document were applied in part, the written text would change.
    Rack rack;
    ASSERT_TRUE (rack.readState (*parse (document (module (uuidB, "test-gain", "bypass='1'")))).wasOk());
    const auto before = writtenText (rack);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto xml = parse (c.text);
        ASSERT_NE (xml, nullptr);
        // The full message is compared, so a document refused for some other reason fails the test
        // too.
        EXPECT_EQ (rack.readState (*xml).getErrorMessage(), juce::String (c.message));
        EXPECT_EQ (writtenText (rack), before);
    }

    // The preset file loader's own refusals.
    const juce::TemporaryFile temp (".orvikpreset");
    struct FileCase
    {
        const char* name;
        juce::String content;
        const char* message;
    };
    // These texts go through a file because the loader checks them before a tree exists: first the
    // size, then declarations, then the form of the XML. An empty file gets the same message as a
    // missing one.
    const FileCase files[] = {
        { "empty file", "", "Preset missing or exceeds 4 MiB" },
        { "doctype", "<!DOCTYPE x>" + document ({}), "XML declarations not supported" },
        { "entity", document ({}, "schemaVersion='1' engine='Orvik'", "<!ENTITY a 'b'>"), "XML declarations not supported" },
        { "not xml", "hello", "Invalid native Orvik XML" },
        { "nested too deep", document ({}, "schemaVersion='1' engine='Orvik'", nested), "Invalid native Orvik XML" },
        // The parser would never return from these, overflow its stack or
        // read past the end of the text.
        { "instruction then text", document ({}, "schemaVersion='1' engine='Orvik'", "<?note?>text"), "Invalid native Orvik XML" },
        { "hex escape at the end", "<OrvikPreset schemaVersion='1' engine='Orvik'><Modules/>&#x", "Invalid native Orvik XML" },
        { "nesting behind a broken attribute",
          document ({}, "schemaVersion='1' engine='Orvik'", "<Note x=y \"" + juce::String::repeatedString ("<a>", 60000) + "\"/>"),
          "Invalid native Orvik XML" },
    };
    for (const auto& f : files)
    {
        SCOPED_TRACE (f.name);
        // One temporary file is overwritten for each case and removed when temp goes out of scope.
        temp.getFile().replaceWithText (f.content);
        EXPECT_EQ (rack.loadPresetFile (temp.getFile()).getErrorMessage(), juce::String (f.message));
        EXPECT_EQ (writtenText (rack), before);
    }
    EXPECT_EQ (rack.loadPresetFile (juce::File ("/nonexistent/x.orvikpreset")).getErrorMessage(), "Preset missing or exceeds 4 MiB");

    // Over 4 MiB: one byte too many.
    juce::String big = document (module (uuidA, "test-gain", juce::String ("note='") + juce::String::repeatedString ("a", 4194304) + "'"));
    // The note value alone has 4 * 1024 * 1024 = 4194304 characters, so the markup around it takes
    // the text over the limit.
    temp.getFile().replaceWithText (big);
    EXPECT_EQ (rack.loadPresetFile (temp.getFile()).getErrorMessage(), "Preset missing or exceeds 4 MiB");
    // The limit also holds for a tree handed in directly, which never passed through the file
    // loader. The message differs, so it shows which path refused.
    EXPECT_EQ (rack.readState (*parse (big)).getErrorMessage(), "Orvik state exceeds 4 MiB");
    EXPECT_EQ (writtenText (rack), before);

    // A well-formed file loads.
    temp.getFile().replaceWithText (document (module (uuidA)));
    EXPECT_TRUE (rack.loadPresetFile (temp.getFile()).wasOk());
    // After all the refusals the same rack still loads a valid file, which replaces the module it
    // started with.
    EXPECT_EQ (rack.getModules()[0].uuid, uuidA);
}

// Preset texts the reader accepts in forms the writer does not produce: the
// first save settles them, and every save after gives the same bytes.
TEST (RackDocument, SaveLoadSaveGivesTheSameBytes)
{
    // The forms include repeated attributes, attributes without a space between them, stray
    // ampersands, an upper-case container left unclosed, and text with carriage returns and CDATA.
    // Mix, pan and gain attributes also appear in an unusual order or only in part.
    const juce::String documents[] = {
        document ({}, "schemaVersion='2' engine='Orvik' outputMix='0.5'"),
        document (module (uuidA), "outputPan='0.25' schemaVersion='2' outputGainDb='-3' engine='Orvik' inputGainDb='1'"),
        document (module (uuidA), "schemaVersion='2' engine='Orvik' note='x'",
                  "<Graph><Bus id='main'/><Bus id='fx'/><Route id='s' source='input' port='main-input' destination='fx'/></Graph>"),
        "<OrvikPreset schemaVersion=\"1\"engine=\"Orvik\">&&\r;<MODULES></",
        document (module (uuidA, "x-later", {}, "<Note>a&#13;b<![CDATA[c\rd]]></Note><![CDATA[ ]]><Curve/>")),
        document ({}, "schemaVersion='2' engine='Orvik' outputMix='0.75' outputMix='0.5' note='x'"),
    };
    for (const auto& text : documents)
    {
        SCOPED_TRACE (text.toStdString());
        // parsePresetText reports through this argument and returns the tree, so a Result has to
        // exist before the call.
        auto result = juce::Result::ok();
        Rack rack;
        const auto parsed = Rack::parsePresetText (text, result);
        ASSERT_NE (parsed, nullptr);
        ASSERT_TRUE (rack.readState (*parsed).wasOk());
        // The first save is the reference, not the input text, because the input may be in a form
        // that the writer changes.
        const auto saved = writtenText (rack);
        Rack fresh;
        const auto reread = Rack::parsePresetText (saved, result);
        ASSERT_NE (reread, nullptr);
        ASSERT_TRUE (fresh.readState (*reread).wasOk());
        EXPECT_EQ (writtenText (fresh), saved);
    }
}

// Readers see the first of repeated attributes; saving must not uncover a
// later copy that no reader checked.
TEST (RackDocument, RepeatedAttributesKeepWhatWasRead)
{
    // The fx bus has to exist for this check. If the second bus attribute came to light after
    // saving, bus='fx' would be a valid value and would load without an error, so only the final
    // comparison could catch it.
    const auto graph = juce::String ("<Graph><Bus id='main'/><Bus id='fx'/><Route id='s' source='input' port='main-input' destination='fx'/></Graph>");
    const juce::String documents[] = {
        document (module (uuidA, "test-gain", "key='self' key='external'")),
        document (module (uuidA, "test-gain", "bus='main' bus='fx'"), "schemaVersion='2' engine='Orvik'", graph),
    };
    for (const auto& text : documents)
    {
        SCOPED_TRACE (text.toStdString());
        Rack rack;
        ASSERT_TRUE (rack.readState (*parse (text)).wasOk());
        Rack fresh;
        const auto reread = fresh.readState (*parse (writtenText (rack)));
        ASSERT_TRUE (reread.wasOk()) << reread.getErrorMessage();
        ASSERT_EQ (fresh.getModules().size(), 1u);
        // Both documents put the default first, main or self, and the other value second. A wrong
        // choice therefore shows as fx or as an external key.
        EXPECT_EQ (fresh.getModules()[0].bus, "main");
        EXPECT_FALSE (fresh.getModules()[0].externalKey);
    }
}

// The fuzzer's seed documents, loaded as preset files into a rack holding
// another document: those named "refuse-..." are refused and change
// nothing, the others load and write back the bytes they wrote.
TEST (RackDocument, SeedCorpusLoadsAsNamed)
{
    const auto files = juce::File (ORVIK_FUZZ_CORPUS).getChildFile ("rack-xml").findChildFiles (juce::File::findFiles, false, "*.xml");
    // The loop below would pass without checking anything if the folder were empty or not found,
    // so a minimum number of files is required.
    ASSERT_GE (files.size(), 8);
    for (const auto& file : files)
    {
        SCOPED_TRACE (file.getFileName().toStdString());
        Rack rack;
        // Each file gets its own rack with known content, so one that loaded cannot influence the
        // check of the next.
        ASSERT_TRUE (rack.readState (*parse (document (module (uuidB, "test-gain", "bypass='1'")))).wasOk());
        const auto before = writtenText (rack);
        const auto result = rack.loadPresetFile (file);
        if (file.getFileName().startsWith ("refuse-"))
        {
            EXPECT_TRUE (result.failed());
            // The wording depends on the file, so only the presence of a message is checked here.
            EXPECT_TRUE (result.getErrorMessage().isNotEmpty());
            EXPECT_EQ (writtenText (rack), before);
            continue;
        }
        EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
        const auto saved = writtenText (rack);
        Rack fresh;
        EXPECT_TRUE (fresh.readState (*parse (saved)).wasOk());
        EXPECT_EQ (writtenText (fresh), saved);
    }
}

TEST (RackDocument, NumbersIgnoreTheProcessLocale)
{
    // German number format uses a comma, so a parser that follows the locale would stop at the
    // point and read "0.25" as 0. setlocale returns null if that locale is not installed, and the
    // test then runs in the current one.
    const bool switched = std::setlocale (LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    Rack rack;
    const auto result = rack.readState (*parse (document (module (uuidA, "test-gain", {}, "<Parameters><Parameter id='gain' value='0.25'/></Parameters>"))));
    // The locale belongs to the whole process. It is set back before the first ASSERT, because a
    // failing ASSERT returns at once and would leave later tests with the German format.
    std::setlocale (LC_NUMERIC, "C");
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_EQ (rack.getModules()[0].values[0], 0.25f);
    if (! switched)
        GTEST_LOG_ (INFO) << "de_DE locale not installed; checked in the C locale only";
}

TEST (RackEdits, CapacityAndErrors)
{
    Rack rack;
    // Fills the rack to its exact limit, so all 64 additions succeed and the next one is refused
    // without changing the written text.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE (rack.addModule ("test-gain").wasOk());
    const auto before = writtenText (rack);
    EXPECT_EQ (rack.addModule ("test-gain").getErrorMessage(), "Development graph capacity 64 exceeded");
    EXPECT_EQ (writtenText (rack), before);

    Rack small;
    EXPECT_EQ (small.addModule ("c-nothing").getErrorMessage(), "No integrated native engine for c-nothing");
    // addModule hands back the new id through this pointer, and the edits below use it to address
    // the module.
    juce::String uuid;
    ASSERT_TRUE (small.addModule ("test-gain", &uuid).wasOk());
    EXPECT_TRUE (uuid.isNotEmpty());
    EXPECT_EQ (uuid, uuid.toLowerCase());

    struct Case
    {
        juce::String uuid, parameter;
        float value;
        const char* message;
    };
    // Only the last entry is valid, and an empty message stands for success. Gain accepts 0.5
    // because it is continuous, while invert refuses the same number because it is not on its
    // grid. NaN needs its own case, since comparisons with it are false and a plain range test can
    // miss it.
    const Case cases[] = {
        { "nope", "gain", 0.5f, "Module UUID not found" },
        { uuid, "invert", 0.5f, "Unknown, out-of-range or unsnapped parameter" },
        { uuid, "nothing", 0.5f, "Unknown, out-of-range or unsnapped parameter" },
        { uuid, "gain", std::numeric_limits<float>::quiet_NaN(), "Unknown, out-of-range or unsnapped parameter" },
        { uuid, "gain", 1.5f, "Unknown, out-of-range or unsnapped parameter" },
        { uuid, "gain", 0.5f, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (small.setModuleParameter (c.uuid, c.parameter, c.value).getErrorMessage(), juce::String (c.message));
    // The refused values left no trace, and the accepted one was stored.
    EXPECT_EQ (small.getModules()[0].values[0], 0.5f);

    const auto state = writtenText (small);
    // This is a copy of the values, in the order of the descriptor list. Index 2 is invert, as the
    // error message below shows.
    auto values = small.getModules()[0].values;
    values[2] = 1.0f;
    // With true as the last argument the list is checked but not stored, so the valid change of
    // invert must not appear in the written state.
    EXPECT_TRUE (small.setModuleParameters (uuid, values, true).wasOk());
    EXPECT_EQ (writtenText (small), state) << "check-only writes nothing";
    values[2] = 0.5f;
    EXPECT_EQ (small.setModuleParameters (uuid, values, true).getErrorMessage(), "Invalid value for invert");
    // The list is now one value too short. It is refused as a whole even though this call is meant
    // to store, and the state stays the same.
    values.pop_back();
    EXPECT_EQ (small.setModuleParameters (uuid, values, false).getErrorMessage(),
               "Module is unavailable or the parameter list does not match its type");
    EXPECT_EQ (writtenText (small), state);

    ASSERT_TRUE (small.setModuleBypass (uuid, true).wasOk());
    EXPECT_TRUE (small.getModules()[0].bypass);
    EXPECT_EQ (small.setModuleBypass ("nope", true).getErrorMessage(), "Module UUID not found");
}

TEST (RackEdits, UnavailableModulesAreOpaque)
{
    Rack rack;
    ASSERT_TRUE (rack.readState (*parse (document (module (uuidA, "x-future")))).wasOk());
    // All three edits find the module but refuse it because its type is unknown. The empty list in
    // the second call has the same length as the module's own empty values, so a matching length
    // does not make it editable.
    EXPECT_EQ (rack.setModuleParameter (uuidA, "gain", 0.5f).getErrorMessage(), "Module is unavailable; preserved data is not editable as DSP");
    EXPECT_EQ (rack.setModuleParameters (uuidA, {}, false).getErrorMessage(), "Module is unavailable or the parameter list does not match its type");
    EXPECT_EQ (rack.setModuleBypass (uuidA, true).getErrorMessage(), "Unavailable module bypass is opaque; preserved without DSP edits");
}

TEST (RackEdits, UiStateReplacesEveryOldOne)
{
    Rack rack;
    juce::XmlElement ui ("UiState");
    ui.setAttribute ("encoding", "json");
    // The same element is set twice to show that the second call replaces the first entry instead
    // of adding another one.
    rack.setUiState (&ui);
    rack.setUiState (&ui);
    auto written = rack.writeState();
    int count = 0;
    for (auto* c : written->getChildIterator())
        count += c->hasTagName ("UiState") ? 1 : 0;
    EXPECT_EQ (count, 1);
    // Null removes the entry, so the written document has no UiState at all, not an empty one.
    rack.setUiState (nullptr);
    EXPECT_EQ (rack.writeState()->getChildByName ("UiState"), nullptr);
}

} // namespace
