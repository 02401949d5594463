/*
 * Checks the import of a preset file into a prepared processor: the choice of reader by file
 * extension, the copying of user IRs into the library, and the install of the modules. The tests
 * write their files into a temporary folder tree, hand them to importPresetFile and compare the
 * processor's state blob before and after; a refused import must leave that blob unchanged.
 * importPresetIrs is also tested alone on a parsed document. The library is found through
 * ORVIK_IR_LIBRARY, which belongs to the whole process, so an ImportFolders has to be alive before
 * a test imports.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Core/CShadel/ImpulseResponse.h"
#include "Core/CShadel/IrLibrary.h"
#include "Core/CShadel/ShadelResource.h"
#include "host/PresetImport.h"
#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik
{
namespace
{

// A temporary folder with a preset folder and an IR library folder, the
// environment pointed at the library while it lives.
class ImportFolders
{
public:
    ImportFolders()
    {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/orvik-import-XXXXXX";
        const char* made = mkdtemp (pattern);
        // A constructor cannot use the ASSERT macros, which return from the function. A failed
        // mkdtemp is therefore only recorded here, and the fixed path below keeps the String from
        // being built from null.
        EXPECT_NE (made, nullptr);
        root = juce::File (juce::String (made != nullptr ? made : "/tmp/orvik-import-failed"));
        presets = root.getChildFile ("presets");
        library = root.getChildFile ("irs");
        presets.createDirectory();
        library.createDirectory();
        // The old value is copied before setenv replaces it, because the pointer from getenv may
        // not stay valid after that.
        if (const char* old = std::getenv ("ORVIK_IR_LIBRARY"))
            saved = juce::String (old);
        hadValue = std::getenv ("ORVIK_IR_LIBRARY") != nullptr;
        setenv ("ORVIK_IR_LIBRARY", library.getFullPathName().toRawUTF8(), 1);
    }

    // Puts the environment back first and then deletes the tree, so the variable does not name a
    // deleted folder.
    ~ImportFolders()
    {
        // An unset variable and an empty one are different states. The saved text is empty for
        // both, so the flag decides between setting and unsetting.
        if (hadValue)
            setenv ("ORVIK_IR_LIBRARY", saved.toRawUTF8(), 1);
        else
            unsetenv ("ORVIK_IR_LIBRARY");
        root.deleteRecursively();
    }

    // Returns the path even when the write fails, which is recorded as a test failure. This lets
    // calls stand directly in the case tables.
    juce::File write (const juce::String& name, const juce::String& text) const
    {
        const auto file = presets.getChildFile (name);
        EXPECT_TRUE (file.replaceWithText (text));
        return file;
    }

    // The library's file names, sorted.
    juce::StringArray libraryFiles() const
    {
        juce::StringArray names;
        // The search is not recursive, so files in subfolders of the library would not be listed.
        for (const auto& f : library.findChildFiles (juce::File::findFiles, false))
            names.add (f.getFileName());
        // Directory order is not fixed, and the tests compare whole arrays. The sort is
        // case-sensitive, so an expected list must be sorted the same way.
        names.sort (false);
        return names;
    }

    juce::File root, presets, library;

private:
    juce::String saved;
    bool hadValue = false;
};

// A real IR, used as a user IR under its digest.
const shadel::FactoryIr& someIr()
{
    // MissingIrsAreListedInDocumentOrder uses entries 2 and 3 beside this one and needs all three
    // to have different digests.
    return shadel::kFactoryIrs[1];
}

juce::File someIrFile()
{
    return shadel::factoryIrFolder ({}).getChildFile (someIr().fileName);
}

// It has the form of a SHA-256 digest, 64 hex digits, but no test creates a file under this name.
// It stands for an IR that cannot be found.
const juce::String otherDigest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The arguments go into the XML unescaped, so they must not hold quotes, ampersands or angle
// brackets.
juce::String userIrModule (const juce::String& uuid, const juce::String& digest)
{
    return R"(<Module uuid=")" + uuid + R"(" typeId="test-gain"><ShadelIR schemaVersion="1" assetId="CVL_IR_USER" sha256=")"
           + digest + R"("/></Module>)";
}

// A native document of test modules that names user IRs (which the
// framework keeps as the modules' preserved element).
juce::String nativePreset (const juce::String& modules, const juce::String& root = "OrvikPreset")
{
    return "<" + root + R"( schemaVersion="2" engine="Orvik"><Modules>)" + modules + "</Modules></" + root + ">";
}

// The effect order holds one effect, so a successful import gives exactly one c-clip module; input
// and output add nothing to that list.
juce::String qvxState()
{
    return R"({"schema_version": 7, "effect_order": "clip", "removed_modules": "",
               "modules": {"input": {}, "output": {}, "clip": {"clip_on": 1, "clip_drive": 6}}})";
}

// Comparing two of these blobs covers the whole saved state, not just the module list.
juce::MemoryBlock saved (PluginProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

// Reads the types back from the saved state. If a parse or lookup step fails, the list is empty,
// which shows up as a mismatch in the comparing test.
juce::StringArray moduleTypes (PluginProcessor& processor)
{
    juce::StringArray types;
    const auto blob = saved (processor);
    // The XML text begins after the first 8 bytes of the blob, which are a binary header.
    const auto text = juce::String::fromUTF8 (static_cast<const char*> (blob.getData()) + 8, (int) blob.getSize() - 8);
    // Whatever follows the last closing bracket, such as a terminator, is cut off so that the
    // parser sees XML alone.
    if (const auto xml = juce::parseXML (text.upToLastOccurrenceOf (">", true, false)))
        if (const auto* preset = xml->getChildByName ("OrvikPreset"))
            if (const auto* modules = preset->getChildByName ("Modules"))
                for (const auto* m : modules->getChildIterator())
                    types.add (m->getStringAttribute ("typeId"));
    return types;
}

// Starts from a rack with a single test-gain. The presets that should load hold two test-gains or
// a c-clip, so an import that did nothing can be told from one that worked.
std::unique_ptr<PluginProcessor> preparedProcessor()
{
    auto processor = testing::preparedRack (testing::gainRack ({ { -3.0f, 0 } }), 48000.0, 256);
    EXPECT_TRUE (processor->isReady()) << processor->getStatusText();
    return processor;
}

// The same message is expected for a missing file, a folder and a file that is too large. The
// tests compare it exactly, so a change of wording has to be made here too.
const char* const chooseFile = "Choose an Orvik preset file of at most 4 MiB.";
const char* const notNative = "This file is not an Orvik native preset; nothing was loaded.";

// Name and content vary independently. The .qvxpreset and .json names, in whatever case, take the
// QVX reader, and the others, even without an extension, take the native one. Content that does
// not fit the reader is refused rather than tried with the other: d.txt holds a valid QVX state
// and still fails as not native, while f.json holds a native document and fails as not QVX.
TEST (PresetImport, RouteFollowsTheExtension)
{
    ImportFolders folders;
    struct Case
    {
        const char* name;
        bool qvx; // the file holds a QVX state, else a native document of two modules
        const char* message; // empty: accepted
        juce::StringArray types;
    };
    // Two modules, against the one in the starting rack, make a successful native import visible.
    const juce::StringArray two ("test-gain", "test-gain");
    const Case cases[] = {
        { "a.qvxpreset", true, "", juce::StringArray ("c-clip") },
        { "b.JSON", true, "", juce::StringArray ("c-clip") },
        { "c.QvxPreset", true, "", juce::StringArray ("c-clip") },
        { "d.txt", true, notNative, juce::StringArray ("test-gain") },
        { "e.orvikpreset", true, notNative, juce::StringArray ("test-gain") },
        { "f.json", false, "Expected a QVX Rack version 7 preset state.", juce::StringArray ("test-gain") },
        { "g.orvikpreset", false, "", two },
        { "h.xml", false, "", two },
        { "noextension", false, "", two },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case gets a new processor, so a preset loaded by one row cannot hide a failure in
        // the next.
        auto processor = preparedProcessor();
        const auto before = saved (*processor);
        const auto file = folders.write (c.name, c.qvx ? qvxState()
                                                       : nativePreset (R"(<Module uuid="0c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f" typeId="test-gain"/><Module uuid="1c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f" typeId="test-gain"/>)"));
        const auto result = importPresetFile (*processor, file);
        // A successful juce::Result has an empty message, so this one comparison checks both
        // acceptance and the exact refusal text.
        EXPECT_EQ (result.getErrorMessage(), c.message);
        EXPECT_EQ (moduleTypes (*processor), c.types);
        if (result.failed())
        {
            EXPECT_EQ (saved (*processor), before);
        }
        else
        {
            EXPECT_TRUE (processor->isReady()) << processor->getStatusText();
        }
    }
}

// Covers refusals at several stages: the path and size check, the native and QVX readers, and the
// install itself. In each case the processor must stay ready with its old state.
TEST (PresetImport, RefusedFilesChangeNothing)
{
    ImportFolders folders;
    const auto oversized = folders.presets.getChildFile ("big.orvikpreset");
    {
        // The inner scope closes the stream, which flushes it, before the size is checked below.
        juce::FileOutputStream out (oversized);
        ASSERT_TRUE (out.openedOk());
        const auto document = nativePreset ({});
        out << document;
        // Trailing blanks are legal after an XML root element, so the size, one byte over the
        // bound, is what sets this file apart from a well-formed document.
        out.writeRepeatedByte (' ', (size_t) (maxPresetFileBytes + 1 - document.getNumBytesAsUTF8()));
    }
    ASSERT_EQ (oversized.getSize(), maxPresetFileBytes + 1);

    struct Case
    {
        juce::File file;
        // A null message means that some error text must be given, but its wording is not fixed
        // here.
        const char* message;
    };
    const Case cases[] = {
        { folders.presets.getChildFile ("missing.orvikpreset"), chooseFile },
        { folders.presets, chooseFile },
        { oversized, chooseFile },
        { folders.write ("root.orvikpreset", nativePreset ({}, "Preset")), notNative },
        { folders.write ("broken.orvikpreset", "<OrvikPreset schemaVersion=\"2\"><Modules>"), notNative },
        { folders.write ("empty.orvikpreset", ""), notNative },
        // Declarations are refused before any parser sees them, so an
        // external entity is never opened.
        { folders.write ("entity.orvikpreset", "<?xml version=\"1.0\"?><!DOCTYPE OrvikPreset [<!ENTITY e SYSTEM \"file://"
                                                   + folders.root.getChildFile ("secret.xml").getFullPathName()
                                                   + "\">]><OrvikPreset schemaVersion=\"2\" engine=\"Orvik\">&e;</OrvikPreset>"),
          notNative },
        { folders.write ("doctype.orvikpreset", "<!DOCTYPE OrvikPreset SYSTEM \"other.dtd\">" + nativePreset ({})), notNative },
        { folders.write ("notjson.json", "{\"schema_version\": 7,"), "Expected a QVX Rack version 7 preset state." },
        { folders.write ("deep.json", juce::String::repeatedString ("[", 5000)), "Expected a QVX Rack version 7 preset state." },
        { folders.write ("hosted.qvxpreset", R"({"schema_version": 7, "effect_order": "", "removed_modules": "",
                                                "hosted_slots": [{"id": 1}], "modules": {"input": {}, "output": {}}})"),
          "This preset contains externally hosted plug-ins. Export it in QVX's internal modules mode." },
        // Read, then refused by the install: one UUID on two modules.
        { folders.write ("bad.orvikpreset",
                         nativePreset (R"(<Module uuid="0c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f" typeId="test-gain"/>)"
                                       R"(<Module uuid="0c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f" typeId="test-gain"/>)")),
          nullptr },
    };
    // The entity in entity.orvikpreset points at this file. Its content would complete that
    // document into a well-formed preset, so a reader that expanded the entity would not fail for
    // lack of a file. The table holds just the path, so writing the file after the table is early
    // enough.
    folders.root.getChildFile ("secret.xml").replaceWithText ("<Modules/>");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file.getFileName());
        auto processor = preparedProcessor();
        const auto before = saved (*processor);
        const auto result = importPresetFile (*processor, c.file);
        EXPECT_TRUE (result.failed());
        if (c.message != nullptr)
        {
            EXPECT_EQ (result.getErrorMessage(), c.message);
        }
        else
        {
            EXPECT_FALSE (result.getErrorMessage().isEmpty());
        }
        EXPECT_EQ (saved (*processor), before);
        EXPECT_TRUE (processor->isReady());
    }
}

// Together with the oversized case above, this fixes the bound as inclusive: maxPresetFileBytes is
// read, one byte more is refused.
TEST (PresetImport, FileOfExactlyTheBoundIsRead)
{
    ImportFolders folders;
    const auto file = folders.presets.getChildFile ("full.orvikpreset");
    {
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        const auto document = nativePreset (R"(<Module uuid="0c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f" typeId="test-gain"/><Module uuid="1c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f" typeId="test-gain"/>)");
        out << document;
        out.writeRepeatedByte ('\n', (size_t) (maxPresetFileBytes - document.getNumBytesAsUTF8()));
    }
    ASSERT_EQ (file.getSize(), maxPresetFileBytes);
    auto processor = preparedProcessor();
    const auto result = importPresetFile (*processor, file);
    EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_EQ (moduleTypes (*processor), juce::StringArray ("test-gain", "test-gain"));
}

// A user IR is taken from the preset's own folder when the library lacks it, but only if its
// content matches the digest in its name. A wrong or absent file does not stop the preset from
// loading.
TEST (PresetImport, UserIrsBesideThePresetJoinTheLibrary)
{
    const juce::String digest = someIr().sha256;
    struct Case
    {
        const char* what;
        bool inLibrary;          // the library holds the IR before the import
        int beside;              // 0 nothing, 1 the IR, 2 other bytes under its name
        bool inLibraryAfter;
    };
    const Case cases[] = {
        { "already in the library", true, 1, true },
        { "beside the preset", false, 1, true },
        { "beside with other content", false, 2, false },
        { "nowhere", false, 0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Built inside the loop, so every case starts with an empty library and the environment is
        // restored before the next one.
        ImportFolders folders;
        if (c.inLibrary)
        {
            shadel::IrLibraryEntry entry;
            ASSERT_TRUE (shadel::importIrIntoLibrary (someIrFile(), entry, {}, folders.library).wasOk());
        }
        const auto libraryBefore = folders.libraryFiles();
        const auto besideFile = folders.presets.getChildFile (digest + ".wav");
        if (c.beside == 1)
        {
            ASSERT_TRUE (someIrFile().copyFileTo (besideFile));
        }
        if (c.beside == 2)
        {
            // The name is the right digest but the bytes are not, so the import must check the
            // content and not trust the name.
            ASSERT_TRUE (besideFile.replaceWithText ("RIFF not this IR"));
        }

        auto processor = preparedProcessor();
        const auto file = folders.write ("ir.orvikpreset",
                                         nativePreset (userIrModule ("0c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f", digest)));
        const auto result = importPresetFile (*processor, file);
        // The preset loads whether or not its IR could be found.
        EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
        EXPECT_EQ (moduleTypes (*processor), juce::StringArray ("test-gain"));
        const auto libraryIr = folders.library.getChildFile (digest + ".wav");
        EXPECT_EQ (libraryIr.existsAsFile(), c.inLibraryAfter);
        if (c.inLibraryAfter)
        {
            EXPECT_TRUE (libraryIr.hasIdenticalContentTo (someIrFile()));
        }
        // The first case must not add a second copy, and the last two must add nothing, so the
        // listing stays as it was. Only the second case adds an IR, and there the library must
        // scan as one entry.
        if (c.inLibrary || ! c.inLibraryAfter)
        {
            EXPECT_EQ (folders.libraryFiles(), libraryBefore);
        }
        else
        {
            EXPECT_EQ (shadel::scanIrLibrary (folders.library).size(), 1u);
        }
    }
}

// The IRs are copied before the modules are installed, and a refused install does not undo the
// copy. The processor's state is unchanged, but the library keeps the new file.
TEST (PresetImport, ImportedIrsStayWhenTheInstallRefuses)
{
    ImportFolders folders;
    const juce::String digest = someIr().sha256;
    ASSERT_TRUE (someIrFile().copyFileTo (folders.presets.getChildFile (digest + ".wav")));
    auto processor = preparedProcessor();
    const auto before = saved (*processor);
    const auto file = folders.write ("refused.orvikpreset",
                                     nativePreset (userIrModule ("0c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f", digest)
                                                   + userIrModule ("0c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f", digest)));
    const auto result = importPresetFile (*processor, file);
    EXPECT_TRUE (result.failed()); // the same UUID twice
    EXPECT_EQ (saved (*processor), before);
    EXPECT_TRUE (folders.library.getChildFile (digest + ".wav").existsAsFile());
}

// Calls importPresetIrs directly, with no processor. Of the seven modules, the first and third
// name IRs that cannot be found, the second is in the library and the fourth lies beside the
// preset. The fifth repeats the first and is not listed again, and the last two are not reported
// at all.
TEST (PresetImport, MissingIrsAreListedInDocumentOrder)
{
    ImportFolders folders;
    const juce::String present = someIr().sha256;
    const juce::String beside = shadel::kFactoryIrs[2].sha256;
    const juce::String wrong = shadel::kFactoryIrs[3].sha256;
    shadel::IrLibraryEntry entry;
    ASSERT_TRUE (shadel::importIrIntoLibrary (someIrFile(), entry, {}, folders.library).wasOk());
    ASSERT_TRUE (shadel::factoryIrFolder ({}).getChildFile (shadel::kFactoryIrs[2].fileName)
                     .copyFileTo (folders.presets.getChildFile (beside + ".wav")));
    // The right IR under another digest's name is not that digest's IR.
    ASSERT_TRUE (someIrFile().copyFileTo (folders.presets.getChildFile (wrong + ".wav")));
    // Names that are not digests, even of existing files, are never looked at.
    ASSERT_TRUE (someIrFile().copyFileTo (folders.root.getChildFile ("escape.wav")));

    const auto document = testing::parse (nativePreset (
        userIrModule ("a0000000-0000-4000-8000-000000000001", otherDigest)
        + userIrModule ("a0000000-0000-4000-8000-000000000002", present)
        + userIrModule ("a0000000-0000-4000-8000-000000000003", wrong)
        + userIrModule ("a0000000-0000-4000-8000-000000000004", beside)
        + userIrModule ("a0000000-0000-4000-8000-000000000005", otherDigest)
        + userIrModule ("a0000000-0000-4000-8000-000000000006", "../escape")
        + userIrModule ("a0000000-0000-4000-8000-000000000007", present.toUpperCase())));
    const auto missing = importPresetIrs (*document, folders.presets, folders.library);
    EXPECT_EQ (missing, juce::StringArray (otherDigest, wrong));
    // The library holds an index file beside the IRs. The copy named after the wrong digest and
    // the escape file must not appear.
    juce::StringArray expected (beside + ".wav", present + ".wav", "library.json");
    expected.sort (false);
    EXPECT_EQ (folders.libraryFiles(), expected);
}

} // namespace
} // namespace orvik
