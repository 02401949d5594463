/*
 * Tests how a prepared rack processor answers requests about presets and the user library, and how
 * the file name of an exported preset is made. The fixture points the library folders at temporary
 * places, builds a rack and keeps its document as text. Tests put files in those folders, send
 * JSON through handleHostRequest and compare the reply with literal text or with what the host
 * functions give directly. Where a request must leave the rack alone, a fresh document text is
 * compared with the kept one. The file name table needs no processor.
 */
#include "host/PresetExport.h"
#include "plugin/AuthoringRequest.h"
#include "tests/host/requests/PresetTestSupport.h"

namespace orvik::testing
{
namespace
{

// A prepared rack at a known document, with the library folders in
// temporary places.
class PresetRequestsTest : public ::testing::Test
{
protected:
    PresetRequestsTest() : processor (preparedRequestRack (gainRack ({ { -9.0f, 0 } }, "quality='1x'")))
    {
        // Taken after the rack is prepared, so a later difference comes from the request under
        // test and not from the set-up.
        documentBefore = processor->writeDocument()->toString();
    }

    juce::String document() const { return processor->writeDocument()->toString(); }

    // The rack's own authoring request with this UiState text ("" for none).
    juce::var authoringRequest (const juce::String& uiStateJson) const
    {
        // The clone is deep: a test can edit nested modules in the result without reaching objects
        // the processor may still hold.
        auto request = processor->buildAuthoringRequest().clone();
        if (auto* object = request.getDynamicObject())
        {
            // Removed first, so that "" gives a request with no uiState key at all rather than an
            // empty one.
            object->removeProperty ("uiState");
            if (uiStateJson.isNotEmpty())
                object->setProperty ("uiState", json (uiStateJson));
        }
        return request;
    }

    juce::var exportRequest (const juce::var& authoring) const
    {
        // The raw object gets its owner when it is wrapped in a juce::var for the call; the var
        // counts references and frees it.
        auto* request = new juce::DynamicObject();
        request->setProperty ("op", "export");
        request->setProperty ("request", authoring);
        return processor->handleHostRequest (juce::var (request));
    }

    // Declared before the processor on purpose: members are built in order and destroyed in
    // reverse, so the environment points at the temporary folders for the processor's whole life.
    ScopedRequestFolders folders;
    std::unique_ptr<PluginProcessor> processor;
    juce::String documentBefore;
};

TEST_F (PresetRequestsTest, FactoryPresetsAnswersTheListing)
{
    // Written as B then A while A, B is expected below, so an answer in order of creation would
    // fail.
    writePreset (folders.factoryPresets, "B");
    writePreset (folders.factoryPresets, "A");
    const auto reply = send (*processor, "{\"op\": \"factory-presets\"}");
    EXPECT_EQ (jsonText (reply), jsonText (listFactoryPresets()));
    EXPECT_EQ (listedIds (reply), (std::vector<juce::String> { "A", "B" }));
    EXPECT_EQ (document(), documentBefore);
}

TEST_F (PresetRequestsTest, LoadFactoryPresetInstallsAndAlwaysCarriesThePresetChain)
{
    writePreset (folders.factoryPresets, "Two", { -1.0f, -2.0f });
    // The page has a document of its own: "state" carries no chain then.
    ASSERT_TRUE (processor->setEditorDocument (json ("{\"page\": \"rack\"}")).wasOk());
    EXPECT_FALSE (hasKey (send (*processor, "{\"op\": \"state\"}"), "presetChain"));

    const auto reply = send (*processor, "{\"op\": \"load-factory-preset\", \"id\": \"Two\"}");
    ASSERT_TRUE ((bool) reply["ok"]) << jsonText (reply);
    // Built after the load, so it describes the same state as the reply. Only the keys are
    // compared, in order, with presetChain last.
    auto expected = buildStateReply (*processor, true);
    setReplyProperty (expected, "presetChain", buildPresetChain (*processor));
    EXPECT_EQ (keysOf (reply), keysOf (expected));
    // The load replaces the rack, yet the page's own document stays as it was set.
    EXPECT_EQ (jsonText (reply["document"]), "{\"page\": \"rack\"}");
    EXPECT_EQ (reply["presetChain"]["presetId"].toString(), "Two");
    // One module here but two below: presetUiState names a single uuid whatever the number of
    // gains, while the rack gets a module for each of the two gains. The chain thus follows the
    // preset's UiState, not the rack.
    EXPECT_EQ (reply["presetChain"]["modules"].size(), 1);
    EXPECT_EQ (jsonText (reply["activeRequest"]), jsonText (processor->buildAuthoringRequest()));
    EXPECT_EQ (reply["activeRequest"]["modules"].size(), 2);
    EXPECT_EQ (processor->getDocumentRack().getModules().size(), 2u);
}

TEST_F (PresetRequestsTest, LoadFactoryPresetRefusesWithTheLoadsSentenceAndChangesNothing)
{
    const char* requests[] = {
        "{\"op\": \"load-factory-preset\"}",
        "{\"op\": \"load-factory-preset\", \"id\": \"Missing\"}",
        "{\"op\": \"load-factory-preset\", \"id\": \"../factory/Two\"}",
        "{\"op\": \"load-factory-preset\", \"id\": 7}",
    };
    // The preset must exist for the "../factory/Two" case to mean anything: that path leads back
    // into this very folder, so the refusal has to come from the form of the identifier and not
    // from a missing file.
    writePreset (folders.factoryPresets, "Two");
    for (const char* text : requests)
    {
        SCOPED_TRACE (text);
        expectRefusal (*processor, send (*processor, text), "Unknown factory preset.");
        EXPECT_EQ (document(), documentBefore);
    }
    // Well-formed preset text whose UiState says "Other" while the file is named "Bad"; this
    // mismatch alone makes it count as damaged.
    writeFile (folders.factoryPresets, "Bad.orvikpreset", presetText (presetUiState ("Other")));
    expectRefusal (*processor, send (*processor, "{\"op\": \"load-factory-preset\", \"id\": \"Bad\"}"),
                   "The factory preset file is damaged; nothing was loaded.");
    EXPECT_EQ (document(), documentBefore);
}

TEST_F (PresetRequestsTest, TheUserLibraryIsSavedAndReadBackWhole)
{
    const auto empty = send (*processor, "{\"op\": \"user-library\"}");
    // With no file saved yet the key is still present and holds null, so the page can tell an
    // empty library from a refusal.
    EXPECT_EQ (keysOf (empty), (std::vector<juce::String> { "ok", "library" }));
    EXPECT_TRUE (empty["library"].isVoid());
    EXPECT_EQ (jsonText (empty), "{\"ok\": true, \"library\": null}");

    const juce::String library = "{\"presets\": [{\"name\": \"Mine\", \"gain\": -2.5}], \"open\": true}";
    const auto saved = send (*processor, "{\"op\": \"user-library-save\", \"library\": " + library + "}");
    EXPECT_EQ (jsonText (saved), "{\"ok\": true}");
    const auto read = send (*processor, "{\"op\": \"user-library\"}");
    EXPECT_EQ (jsonText (read["library"]), jsonText (json (library)));

    // Each is valid JSON but not an object, so it passes the parser and is refused by the save
    // itself.
    for (const char* bad : { "[]", "\"text\"", "3", "null" })
    {
        SCOPED_TRACE (bad);
        expectRefusal (*processor, send (*processor, juce::String ("{\"op\": \"user-library-save\", \"library\": ") + bad + "}"),
                       "The user library must be an object.");
    }
    expectRefusal (*processor, send (*processor, "{\"op\": \"user-library-save\"}"), "The user library must be an object.");
    // The refused saves must leave the earlier library in place.
    EXPECT_EQ (jsonText (send (*processor, "{\"op\": \"user-library\"}")["library"]), jsonText (json (library)));

    // Written past the save request, which would refuse an array, to reach the check made on
    // reading.
    folders.userLibrary.replaceWithText ("[1]");
    expectRefusal (*processor, send (*processor, "{\"op\": \"user-library\"}"),
                   "The user library file is damaged: " + folders.userLibrary.getFullPathName());
    EXPECT_EQ (document(), documentBefore);
}

TEST_F (PresetRequestsTest, ImportPresetOnlyAnnouncesTheDialog)
{
    EXPECT_EQ (jsonText (send (*processor, "{\"op\": \"import-preset\"}")), "{\"ok\": true, \"chooser\": true}");
    EXPECT_EQ (document(), documentBefore);
}

TEST_F (PresetRequestsTest, ExportGivesTheRacksPresetTextAndChangesNothing)
{
    auto request = authoringRequest ("{\"name\": \"Lead: A/B?\", \"presetId\": \"Lead\"}");
    // Changes the request's module but not the rack's. This difference shows that the export is
    // made from the request; the last check of this test confirms the rack's own bypass is still
    // off.
    request.getDynamicObject()->getProperty ("modules")[0].getDynamicObject()->setProperty ("bypass", true);
    const auto reply = exportRequest (request);
    ASSERT_TRUE ((bool) reply["ok"]) << jsonText (reply);
    EXPECT_EQ (keysOf (reply), (std::vector<juce::String> { "ok", "xml", "name" }));
    EXPECT_EQ (reply["name"].toString(), "Lead AB.orvikpreset");

    // The text is what a rack holding the request writes.
    std::unique_ptr<juce::XmlElement> parsed;
    ASSERT_TRUE (parseAuthoringRequest (request, parsed).wasOk());
    Rack expected;
    ASSERT_TRUE (expected.readState (*parsed).wasOk());
    EXPECT_EQ (reply["xml"].toString(), expected.writeState()->toString());
    // Reading the exported text back shows that bypass and the UiState survive the trip through
    // XML, not just that two writers agree.
    Rack reread;
    ASSERT_TRUE (reread.readState (*juce::parseXML (reply["xml"].toString())).wasOk());
    ASSERT_EQ (reread.getModules().size(), 1u);
    EXPECT_TRUE (reread.getModules()[0].bypass);
    EXPECT_EQ (readUiStateJson (*juce::parseXML (reply["xml"].toString()))["presetId"].toString(), "Lead");

    EXPECT_EQ (document(), documentBefore);
    EXPECT_FALSE (processor->getDocumentRack().getModules()[0].bypass);
}

TEST_F (PresetRequestsTest, ExportRefusesWhatTheReadersRefuse)
{
    // Each request starts from the rack's valid one and differs in a single field, so the sentence
    // can be tied to that field.
    auto threeTimes = authoringRequest ("");
    threeTimes.getDynamicObject()->setProperty ("quality", "3x");
    expectRefusal (*processor, exportRequest (threeTimes), "Rack quality is 1x, 2x or 4x (the engines run up to 192 kHz).");
    expectRefusal (*processor, exportRequest (juce::var()), "Expected a JSON object.");
    auto unknownField = authoringRequest ("");
    unknownField.getDynamicObject()->setProperty ("extra", 1);
    expectRefusal (*processor, exportRequest (unknownField), "Unsupported native authoring field.");
    EXPECT_EQ (document(), documentBefore);
}

TEST (PresetExportName, TheNameIsCutThenCleanedAndNeverLeavesItsFolder)
{
    // 200 characters: "A:", 88 b and 110 c. The first 90 are "A:" and the b's, and dropping the
    // colon leaves 89. Cleaning before cutting would let one c through.
    const auto longName = "A:" + juce::String::repeatedString ("b", 88) + juce::String::repeatedString ("c", 110);
    struct Case
    {
        // A var and not a string, because a void, a number or a bool must also give the default
        // name.
        juce::var name;
        juce::String expected;
    };
    // Dots and tildes go from the front in any mixture, as ".~.~x" shows, while outer spaces stay.
    // In "../../etc/passwd" the slashes go too, leaving "etcpasswd". The literal with \x7f is
    // split because the d after it would be read as another hex digit.
    const Case cases[] = {
        { "Lead: A/B?", "Lead AB.orvikpreset" },
        { juce::var(), "Orvik.orvikpreset" },
        { 42, "Orvik.orvikpreset" },
        { true, "Orvik.orvikpreset" },
        { "", "Orvik.orvikpreset" },
        // Cut to 90 first: the colon goes after, so 89 are left.
        { longName, "A" + juce::String::repeatedString ("b", 88) + ".orvikpreset" },
        { "\"#@,;:<>*^|?\\/", "Orvik.orvikpreset" },
        { "../../etc/passwd", "etcpasswd.orvikpreset" },
        { "..", "Orvik.orvikpreset" },
        { ".hidden", "hidden.orvikpreset" },
        { "~", "Orvik.orvikpreset" },
        { "~/.ssh/config", "sshconfig.orvikpreset" },
        { ".~.~x", "x.orvikpreset" },
        { "a\nb\tc\x7f" "d", "abcd.orvikpreset" },
        { juce::String::fromUTF8 ("Caf\xc3\xa9 Noir"), juce::String::fromUTF8 ("Caf\xc3\xa9 Noir.orvikpreset") },
        { "  Spaced  ", "  Spaced  .orvikpreset" },
    };
    // The folder need not exist: getChildFile works on the path text and nothing is written.
    const juce::File folder ("/tmp/orvik-export-folder");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name.toString());
        const auto given = exportPresetFileName (c.name);
        EXPECT_EQ (given, c.expected);
        // getChildFile resolves ".." and takes a name starting with "/" or "~" as an absolute
        // path, so the parent equals the folder only for a plain file name.
        EXPECT_EQ (folder.getChildFile (given).getParentDirectory(), folder);
    }
}

TEST_F (PresetRequestsTest, ExportNamesTheFileFromTheRequestsUiState)
{
    EXPECT_EQ (exportRequest (authoringRequest ("{\"name\": \"Lead: A/B?\"}"))["name"].toString(), "Lead AB.orvikpreset");
    // Without a UiState, or with one that has no "name" as in the next line, the export still
    // succeeds and takes the default name.
    EXPECT_EQ (exportRequest (authoringRequest (""))["name"].toString(), "Orvik.orvikpreset");
    EXPECT_EQ (exportRequest (authoringRequest ("{\"title\": \"x\"}"))["name"].toString(), "Orvik.orvikpreset");
}

} // namespace
} // namespace orvik::testing
