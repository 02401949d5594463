/*
 * Exercises finding, listing and loading factory presets against a temporary folder that the tests
 * fill themselves. A typical test writes small preset files, asks listFactoryPresets which of them
 * may be shown or loadFactoryPreset to put one into a processor, then reads the processor's
 * document back to see what was really installed. Refusals are told apart by their message: one
 * for a preset that cannot be found, one for a file that is there but unusable, and the install's
 * own for a document it will not take. Comparisons with the fixture's starting state hold only
 * until a load in the same test succeeds.
 */
#include "tests/host/requests/PresetTestSupport.h"

namespace orvik::testing
{
namespace
{

// This message also covers identifiers outside the alphabet, folders bearing a preset's name and
// files over the size limit, so a caller cannot tell those from a missing file.
const juce::String unknown = "Unknown factory preset.";
// Used once a file has been found and read but its XML, its UiState or its identifier does not
// hold up.
const juce::String damaged = "The factory preset file is damaged; nothing was loaded.";

// A rack playing a known document, with the factory folder in a temporary
// place; expectUnchanged says a refused load left it as it was.
class FactoryPresetsTest : public ::testing::Test
{
protected:
    // The single module at -9 dB gives the starting document a level that can be heard, which the
    // cross-fade test relies on as its old level.
    FactoryPresetsTest() : processor (preparedRequestRack (gainRack ({ { -9.0f, 0 } }, "quality='1x'")))
    {
        // Both texts are taken after the rack is prepared, so a later difference comes from the
        // test's own calls.
        documentBefore = processor->writeDocument()->toString();
        statusBefore = processor->getStatusText();
    }

    // Call this before the first successful load of a test, since a success replaces the document
    // it compares with.
    void expectUnchanged() const
    {
        EXPECT_EQ (processor->writeDocument()->toString(), documentBefore);
        EXPECT_EQ (processor->getStatusText(), statusBefore);
    }

    // Reads the identifier from the document the processor writes, not from the load's result, so
    // it shows that the preset's UiState was installed along with its modules.
    juce::String documentUiPresetId() const { return readUiStateJson (*processor->writeDocument())["presetId"].toString(); }

    // Declared before the processor: presets refers into it, and members are destroyed in reverse
    // order, so the folder outlives the processor that loads from it.
    ScopedRequestFolders folders;
    const juce::File& presets = folders.factoryPresets;
    std::unique_ptr<PluginProcessor> processor;
    juce::String documentBefore, statusBefore;
};

TEST_F (FactoryPresetsTest, TheIdentifierIsOneToSixtyFourCharactersOfItsAlphabet)
{
    // Thirteen repeats of five characters give 65, cut to 64, so the longest valid identifier also
    // uses both letter cases, a digit, the underscore and the hyphen. One more character makes the
    // first invalid length.
    const auto longest = juce::String::repeatedString ("aZ9_-", 13).substring (0, 64);
    ASSERT_EQ (longest.length(), 64);
    struct Case
    {
        juce::String id;
        bool valid;
    };
    const Case cases[] = {
        { "A", true },
        { "Warm_Tape-2", true },
        { longest, true },
        { longest + "x", false },
        { "", false },
        { "my.preset", false },
        { "../x", false },
        { "a/b", false },
        { "a b", false },
        { "caf\xc3\xa9", false },
        { "x\\y", false },
        { "~", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        // The identifier check and the load are tested side by side, so the two cannot drift apart
        // on what they accept.
        EXPECT_EQ (isFactoryPresetId (c.id), c.valid);
        // Files that a lenient lookup would find, for every identifier that
        // can name one inside the folder.
        if (c.id.isNotEmpty() && ! c.id.contains ("/") && ! c.id.startsWith ("~"))
            writeFile (presets, c.id + ".orvikpreset", presetText (presetUiState (c.id)));
        // For an invalid name such as "my.preset" a matching file now exists, so the refusal must
        // come from the identifier and not from a failed lookup.
        const auto loaded = loadFactoryPreset (*processor, c.id);
        if (c.valid)
        {
            EXPECT_TRUE (loaded.wasOk()) << loaded.getErrorMessage();
            EXPECT_EQ (documentUiPresetId(), c.id);
        }
        else
        {
            EXPECT_EQ (loaded.getErrorMessage(), unknown);
        }
    }
}

TEST_F (FactoryPresetsTest, TheFolderIsTheEnvironmentsAbsolutePathOrTheOneBesideTheBinary)
{
    // The fallback is a sibling of the running binary, so it does not depend on the working
    // directory.
    const auto beside = juce::File::getSpecialLocation (juce::File::currentApplicationFile).getSiblingFile ("factory-presets");
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    struct Case
    {
        const char* value;
        juce::File expected;
    };
    // Unset, empty and relative values fall back alike; "./presets" shows that a leading dot does
    // not make a path absolute. A leading "~" counts as absolute and is expanded to the user's
    // home.
    const Case cases[] = {
        { nullptr, beside },
        { "", beside },
        { "presets/x", beside },
        { "./presets", beside },
        { "/tmp/orvik-factory", juce::File ("/tmp/orvik-factory") },
        { "~/orvik-factory", home.getChildFile ("orvik-factory") },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value == nullptr ? "(unset)" : c.value);
        // Unset and empty are separate states of the environment, and setenv cannot produce the
        // first.
        if (c.value == nullptr)
            unsetenv ("ORVIK_FACTORY_PRESETS");
        else
            setenv ("ORVIK_FACTORY_PRESETS", c.value, 1);
        // The variable is read again on each call, otherwise later rows would still see the first
        // row's folder.
        EXPECT_EQ (factoryPresetFolder().getFullPathName(), c.expected.getFullPathName());
    }
}

TEST_F (FactoryPresetsTest, TheSaturationFamilyLivesInItsSubFolder)
{
    // The folder need not exist, since factoryPresetFile builds a path without looking for the
    // file.
    const juce::File folder ("/presets");
    EXPECT_EQ (factoryPresetFile (folder, "Warm").getFullPathName(), "/presets/Warm.orvikpreset");
    EXPECT_EQ (factoryPresetFile (folder, "CCINDRAS_Warm").getFullPathName(), "/presets/C-Cindras/CCINDRAS_Warm.orvikpreset");
    // The prefix is compared with its letter case.
    EXPECT_EQ (factoryPresetFile (folder, "ccindras_Warm").getFullPathName(), "/presets/ccindras_Warm.orvikpreset");

    // One in the main folder is neither listed nor loaded from there.
    writeFile (presets, "CCINDRAS_Warm.orvikpreset", presetText (presetUiState ("CCINDRAS_Warm")));
    // The file's name and identifier agree, so its place is the sole reason for leaving it out.
    EXPECT_TRUE (listedIds (listFactoryPresets()).empty());
    EXPECT_EQ (loadFactoryPreset (*processor, "CCINDRAS_Warm").getErrorMessage(), unknown);
    expectUnchanged();

    // writePreset puts the file into the sub-folder by its prefix. The misplaced copy is still in
    // the main folder, so the single entry that follows also shows that the preset is not listed
    // twice.
    writePreset (presets, "CCINDRAS_Warm");
    EXPECT_EQ (listedIds (listFactoryPresets()), (std::vector<juce::String> { "CCINDRAS_Warm" }));
    EXPECT_TRUE (loadFactoryPreset (*processor, "CCINDRAS_Warm").wasOk());
    EXPECT_EQ (documentUiPresetId(), "CCINDRAS_Warm");
}

TEST_F (FactoryPresetsTest, TheListingHoldsTheLoadablePresetsMainFolderFirstEachInFileOrder)
{
    // Upper-cased comparison: a plain byte order would put Cz before b and c0.
    for (const char* id : { "b", "Cz", "A", "c0" })
        writePreset (presets, id);
    // Sorted together with the others, CCINDRAS_0 would fall between c0 and Cz. Expecting both
    // after Cz shows that the folders are sorted separately and then joined.
    writePreset (presets, "CCINDRAS_A");
    writePreset (presets, "CCINDRAS_0");

    // Present but not listed: the identifier differs from the name, by
    // case too; no identifier; no UiState; damaged or refused text; another
    // root; a folder of the pattern; another extension.
    writeFile (presets, "Lead.orvikpreset", presetText (presetUiState ("lead")));
    writeFile (presets, "Other.orvikpreset", presetText (presetUiState ("Different")));
    writeFile (presets, "NoId.orvikpreset", presetText ("{\"name\": \"No id\"}"));
    writeFile (presets, "NoUi.orvikpreset", presetText (""));
    // The closing brace is missing, so the XML is sound while the JSON inside it is not.
    writeFile (presets, "BadJson.orvikpreset", presetText ("{\"presetId\": \"BadJson\""));
    // Puts an element into the middle of the UiState text. A reader that merely joined the text
    // pieces would still find valid JSON, so the listing has to notice the child element.
    writeFile (presets, "Markup.orvikpreset", presetText (presetUiState ("Markup")).replace ("&quot;name", "<b/>&quot;name"));
    writeFile (presets, "Broken.orvikpreset", brokenPresetText ("Broken"));
    // Cutting everything up to "?>" removes the XML declaration, which lets the DOCTYPE stand at
    // the front of an otherwise good preset.
    writeFile (presets, "Doctype.orvikpreset",
               "<!DOCTYPE x [<!ENTITY e \"y\">]>" + presetText (presetUiState ("Doctype")).fromFirstOccurrenceOf ("?>", false, false));
    writeFile (presets, "Root.orvikpreset", presetText (presetUiState ("Root")).replace ("OrvikPreset", "OtherPreset"));
    // Name and identifier agree here, but the dot is outside the identifier's alphabet.
    writeFile (presets, "Dotted.name.orvikpreset", presetText (presetUiState ("Dotted.name")));
    writeFile (presets, "Text.xml", presetText (presetUiState ("Text")));
    presets.getChildFile ("Folder.orvikpreset").createDirectory();

    EXPECT_EQ (listedIds (listFactoryPresets()), (std::vector<juce::String> { "A", "b", "c0", "Cz", "CCINDRAS_0", "CCINDRAS_A" }));
}

TEST_F (FactoryPresetsTest, AListingEntryCarriesTheUiStatesTextsCutAndTheModuleSummary)
{
    // The three texts exceed their limits of 80, 60 and 240 characters. A cut by bytes would keep
    // 40 of these two-byte characters instead of 80.
    const auto name = juce::String::repeatedString ("\xc3\xa9", 100); // two bytes a character
    const auto category = juce::String::repeatedString ("c", 61);
    const auto intent = juce::String::repeatedString ("i", 241);
    const auto uiState = "{\"presetId\": \"Full\", \"name\": \"" + name + "\", \"factory\": {\"category\": \"" + category
                         + "\", \"intent\": \"" + intent + "\"}, \"macros\": [{}, {}, {}]}";
    auto document = presetText (uiState, { -3.0f, -6.0f });
    // A module without its UUID is still counted and listed.
    document = document.replace ("uuid=\"" + uuidFor (1) + "\"", "");
    writeFile (presets, "Full.orvikpreset", document);
    // Each UiState value has the wrong type and the module elements are renamed, which makes this
    // the entry where every field needs its fallback.
    writeFile (presets, "Bare.orvikpreset",
               presetText ("{\"presetId\": \"Bare\", \"name\": 7, \"factory\": \"none\", \"macros\": {\"a\": 1}}")
                   .replace ("<Modules>", "")
                   .replace ("</Modules>", "")
                   .replace ("<Module ", "<Other ")
                   .replace ("</Module>", "</Other>"));

    const auto listing = listFactoryPresets();
    // keysOf keeps the order of the properties, so these comparisons fix the order of the keys as
    // well as their names.
    EXPECT_EQ (keysOf (listing), (std::vector<juce::String> { "ok", "presets" }));
    EXPECT_EQ (listing["ok"], juce::var (true));
    ASSERT_EQ (listing["presets"].size(), 2);

    const auto& bare = listing["presets"][0];
    EXPECT_EQ (keysOf (bare), (std::vector<juce::String> { "id", "folderId", "name", "category", "intent", "modules", "entries", "macros" }));
    EXPECT_EQ (bare["id"].toString(), "Bare");
    EXPECT_EQ (bare["folderId"].toString(), "factory");
    // A number becomes its text, while a "factory" that is not an object gives empty category and
    // intent.
    EXPECT_EQ (bare["name"].toString(), "7");
    EXPECT_EQ (bare["category"].toString(), "");
    EXPECT_EQ (bare["intent"].toString(), "");
    EXPECT_EQ (bare["modules"], juce::var (0));
    // With no modules the entries are still an empty array, so the page can loop over them without
    // a check.
    EXPECT_TRUE (bare["entries"].isArray());
    EXPECT_EQ (bare["entries"].size(), 0);
    // Macros are counted only when they are an array; this object with one member counts as none.
    EXPECT_EQ (bare["macros"], juce::var (0));

    const auto& full = listing["presets"][1];
    EXPECT_EQ (full["id"].toString(), "Full");
    EXPECT_EQ (full["name"].toString(), name.substring (0, 80));
    EXPECT_EQ (full["name"].toString().length(), 80);
    EXPECT_EQ (full["category"].toString(), category.substring (0, 60));
    EXPECT_EQ (full["intent"].toString(), intent.substring (0, 240));
    EXPECT_EQ (full["modules"], juce::var (2));
    EXPECT_EQ (full["macros"], juce::var (3));
    ASSERT_EQ (full["entries"].size(), 2);
    EXPECT_EQ (keysOf (full["entries"][0]), (std::vector<juce::String> { "type", "uuid" }));
    EXPECT_EQ (full["entries"][0]["type"].toString(), "test-gain");
    EXPECT_EQ (full["entries"][0]["uuid"].toString(), uuidFor (0));
    // The module without a UUID keeps its place with an empty text, so entries and the module
    // count stay equal.
    EXPECT_EQ (full["entries"][1]["uuid"].toString(), "");

    // Index 2 follows the two main-folder presets, and the folder's identifier is in lower case
    // although the directory is named C-Cindras.
    writePreset (presets, "CCINDRAS_X");
    EXPECT_EQ (listFactoryPresets()["presets"][2]["folderId"].toString(), "c-cindras");
}

TEST_F (FactoryPresetsTest, APresetFileOfExactlyFourMiBIsReadAndOneByteMoreIsNot)
{
    const auto fits = paddedTo (presetText (presetUiState ("Fits")), Rack::maxDocumentBytes);
    const auto over = paddedTo (presetText (presetUiState ("Over")), Rack::maxDocumentBytes + 1);
    // The sizes on disk are checked first, as the test means nothing if padding or writing is off
    // by a byte.
    ASSERT_EQ (writeFile (presets, "Fits.orvikpreset", fits).getSize(), (juce::int64) Rack::maxDocumentBytes);
    ASSERT_EQ (writeFile (presets, "Over.orvikpreset", over).getSize(), (juce::int64) Rack::maxDocumentBytes + 1);

    EXPECT_EQ (listedIds (listFactoryPresets()), (std::vector<juce::String> { "Fits" }));
    // The refusal is tested before the successful load, because expectUnchanged compares with the
    // fixture's first document.
    EXPECT_EQ (loadFactoryPreset (*processor, "Over").getErrorMessage(), unknown);
    expectUnchanged();
    EXPECT_TRUE (loadFactoryPreset (*processor, "Fits").wasOk());
    EXPECT_EQ (documentUiPresetId(), "Fits");
}

TEST_F (FactoryPresetsTest, ALoadRefusedForItsFileChangesNothing)
{
    // The 300 nested elements are correctly closed, so the nesting depth alone is what makes this
    // document unacceptable.
    const auto deep = juce::String::repeatedString ("<a>", 300) + juce::String::repeatedString ("</a>", 300);
    struct Case
    {
        const char* id;
        juce::String text; // empty: no file, a folder instead when "folder"
        juce::String message;
    };
    // The rows share one processor. "Refused" belongs at the end: a failed install can leave its
    // message as the status, and expectUnchanged would then fail for any row after it.
    const Case cases[] = {
        { "Missing", {}, unknown },
        { "Folder", "folder", unknown },
        { "Empty", " ", damaged },
        { "Broken", brokenPresetText ("Broken"), damaged },
        { "Deep", presetText (presetUiState ("Deep")).replace ("<Modules>", "<Modules>" + deep), damaged },
        { "Doctype", "<!DOCTYPE x>" + presetText (presetUiState ("Doctype")).fromFirstOccurrenceOf ("?>", false, false), damaged },
        { "NoUi", presetText (""), damaged },
        { "BadJson", presetText ("{\"presetId\": \"BadJson\""), damaged },
        { "NotObject", presetText ("[\"NotObject\"]"), damaged },
        { "OtherId", presetText (presetUiState ("otherid")), damaged },
        { "Markup", presetText (presetUiState ("Markup")).replace ("&quot;name", "<b/>&quot;name"), damaged },
        { "Refused", presetText (presetUiState ("Refused")).replace ("typeId=\"test-gain\"", "typeId=\"test-gain\" bus=\"nowhere\""), {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        if (c.text == "folder")
            presets.getChildFile (juce::String (c.id) + ".orvikpreset").createDirectory();
        else if (c.text.isNotEmpty())
            writeFile (presets, juce::String (c.id) + ".orvikpreset", c.text);
        const auto loaded = loadFactoryPreset (*processor, c.id);
        ASSERT_TRUE (loaded.failed());
        // An empty message marks the refusal that comes after the file checks have passed, whose
        // wording belongs to the install.
        if (c.message.isNotEmpty())
        {
            EXPECT_EQ (loaded.getErrorMessage(), c.message);
            expectUnchanged();
        }
        else
        {
            // The install's own refusal: the previous document plays on.
            EXPECT_NE (loaded.getErrorMessage(), unknown);
            EXPECT_NE (loaded.getErrorMessage(), damaged);
            EXPECT_EQ (processor->writeDocument()->toString(), documentBefore);
            EXPECT_TRUE (processor->isReady());
        }
    }
}

TEST_F (FactoryPresetsTest, ALoadedPresetIsTheDocumentAndCrossFadesIn)
{
    // The two gains add up to -1.5 - 4.5 = -6 dB, 3 dB above the old rack, so the old and new
    // levels are easy to tell apart.
    writePreset (presets, "Two", { -1.5f, -4.5f });
    auto signal = constantSignal (2, 256, 0.5f);
    ASSERT_TRUE (loadFactoryPreset (*processor, "Two").wasOk()) << processor->getStatusText();

    const auto modules = processor->getDocumentRack().getModules();
    ASSERT_EQ (modules.size(), 2u);
    EXPECT_EQ (modules[1].uuid, uuidFor (1));
    EXPECT_EQ (documentUiPresetId(), "Two");
    // Fading from the old rack at -9 dB to the new one at -6 dB in all.
    renderBlocks (*processor, signal, 256);
    // The first sample must lie near or above the old level of about 0.177 and clearly below the
    // new one of about 0.251, which rules out both a gap and a sudden jump.
    EXPECT_GT (signal[0][0], 0.5f * decibels (-9.0f) - 1.0e-4f);
    EXPECT_LT (signal[0][0], 0.5f * decibels (-6.0f) - 1.0e-3f);
    // Rendering writes into the same buffers, so the input is refilled before each run; otherwise
    // the gain would be applied twice.
    signal = constantSignal (2, 256, 0.5f);
    renderBlocks (*processor, signal, 256);
    renderBlocks (*processor, signal = constantSignal (2, 4096, 0.5f), 256);
    // By the last of the 4096 samples the fade is over and the new rack's level must stand alone.
    EXPECT_NEAR (signal[0][4095], 0.5f * decibels (-6.0f), 1.0e-4f);
}

TEST (FactoryPresetsSingleModule, APluginLoadsItsOwnModulesPresetsAndRefusesAnyOther)
{
    ScopedRequestFolders folders;
    // Both modules are of the plugin's own type, so it is their number that the single-module
    // plugin refuses.
    writePreset (folders.factoryPresets, "Chain", { -3.0f, -6.0f });
    writePreset (folders.factoryPresets, "Own");
    auto processor = makeSingleModuleProcessor ("test-gain");
    processor->prepareToPlay (48000.0, 256);
    const auto before = processor->writeDocument()->toString();

    // The file itself is good, so the message is the install's and neither of the two file
    // messages.
    EXPECT_EQ (loadFactoryPreset (*processor, "Chain").getErrorMessage(), "This effect requires its own single-module state.");
    EXPECT_EQ (processor->writeDocument()->toString(), before);
    EXPECT_TRUE (loadFactoryPreset (*processor, "Own").wasOk()) << processor->getStatusText();
    EXPECT_EQ (readUiStateJson (*processor->writeDocument())["presetId"].toString(), "Own");
}

} // namespace
} // namespace orvik::testing
