// Bytes from outside that the preset layer reads, each input taken three
// ways in a temporary folder:
//   - as the user library file: refused as damaged (or too large) with
//     the value read left empty and the file untouched; or read as an
//     object whose save writes its one-line text, which reads back to the
//     same text and saves to the same bytes again, with no temporary file
//     left; and, parsed as JSON, handed to the save over an existing
//     library: refused with a message and the library untouched, or saved
//     and read back the same;
//   - as a factory preset file "Fuzz.orvikpreset": the listing holds it at
//     most, with its texts within their cuts, and writes as JSON a reader
//     takes back; a load is refused with a message and the processor's
//     saved state as before, or installs a document whose UiState names
//     the preset (so it is listed), and that document written as the
//     preset file again loads to the same document;
//   - as the name of an exported preset: one plain file name inside the
//     folder, never hidden, with none of the removed characters and at most
//     90 characters before its extension.
// Anything else stops the run with the input and what went wrong. Each
// input runs on a stack sized for the most deeply nested files accepted.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/util/JsonDepth.h"
#include "engine/util/XmlDepth.h"
#include "fuzz/support/FuzzSupport.h"
#include "host/FactoryPresets.h"
#include "host/PresetExport.h"
#include "host/UserLibrary.h"
#include "plugin/Macros.h"
#include "plugin/PluginProcessor.h"

namespace
{

[[noreturn]] void violation (const char* what, const juce::String& detail)
{
    orvik::fuzzing::violation ("preset-files", what, detail);
}

juce::String oneLine (const juce::var& value)
{
    return juce::JSON::toString (value, true, 15);
}

// The framework's comparison hands memcmp the null data of empty blocks.
bool sameBytes (const juce::MemoryBlock& a, const juce::MemoryBlock& b)
{
    return a.getSize() == b.getSize() && (a.isEmpty() || std::memcmp (a.getData(), b.getData(), a.getSize()) == 0);
}

juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes;
}

void writeBytes (const juce::File& file, const void* data, std::size_t size)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    if (! out.openedOk() || (size > 0 && ! out.write (data, size)))
        violation ("cannot write a temporary file", file.getFullPathName());
}

const juce::String knownDocument = R"(<OrvikPreset schemaVersion="1" engine="Orvik" quality="1x">
  <UiState encoding="json">{"name": "Known", "modules": []}</UiState>
  <Modules>
    <Module uuid="3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b" typeId="test-gain">
      <Parameters><Parameter id="gain" value="0.25"/><Parameter id="latency" value="0.0"/></Parameters>
    </Module>
  </Modules>
</OrvikPreset>)";

struct Fixture
{
    Fixture()
    {
        char pattern[] = "/tmp/orvik-preset-files-XXXXXX";
        if (mkdtemp (pattern) == nullptr)
            violation ("no temporary folder", pattern);
        root = juce::File (pattern);
        for (auto* folder : { &libraryFolder, &factoryFolder })
        {
            *folder = root.getChildFile (folder == &libraryFolder ? "library" : "factory");
            if (! folder->createDirectory())
                violation ("no temporary folder", folder->getFullPathName());
        }
        setenv ("ORVIK_FACTORY_PRESETS", factoryFolder.getFullPathName().toRawUTF8(), 1);
        setenv ("ORVIK_USER_LIBRARY", libraryFolder.getChildFile ("unused.json").getFullPathName().toRawUTF8(), 1);

        processor = std::make_unique<orvik::PluginProcessor> ("", "", 0.0, 0u);
        const auto document = juce::parseXML (knownDocument);
        std::unique_ptr<juce::XmlElement> noRoot;
        if (document == nullptr || processor->installDocument (*document, {}, false, false, noRoot, nullptr).failed())
            violation ("the known document is refused", processor->getStatusText());
        processor->getStateInformation (known);
    }

    ~Fixture()
    {
        processor.reset();
        root.deleteRecursively();
    }

    juce::MemoryBlock save() const
    {
        juce::MemoryBlock blob;
        processor->getStateInformation (blob);
        return blob;
    }

    void restore()
    {
        processor->setStateInformation (known.getData(), (int) known.getSize());
        if (save().getSize() != known.getSize() || std::memcmp (save().getData(), known.getData(), known.getSize()) != 0)
            violation ("the known state does not come back", processor->getStatusText());
    }

    juce::File root, libraryFolder, factoryFolder;
    std::unique_ptr<orvik::PluginProcessor> processor;
    juce::MemoryBlock known;
};

// Nothing but these names in the library's folder: no temporary file.
void expectOnly (const juce::File& folder, const juce::StringArray& names, const juce::String& input)
{
    juce::StringArray found;
    for (const auto& child : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
        found.add (child.getFileName());
    found.sort (false);
    auto expected = names;
    expected.sort (false);
    if (found != expected)
        violation ("a temporary file stayed in the library's folder", found.joinIntoString (", ") + "\n--- input:\n" + input);
}

void checkLibrary (Fixture& f, const std::uint8_t* data, std::size_t size, const juce::String& input)
{
    const auto file = f.libraryFolder.getChildFile ("User Library.json");
    const auto copy = f.libraryFolder.getChildFile ("Copy.json");
    file.deleteFile();
    copy.deleteFile();
    writeBytes (file, data, size);
    const auto before = bytesOf (file);

    juce::var library (7);
    const auto read = orvik::readUserLibrary (library, file);
    if (read.failed())
    {
        const auto damaged = "The user library file is damaged: " + file.getFullPathName();
        if (read.getErrorMessage() != damaged && read.getErrorMessage() != "The user library is larger than 16 MiB.")
            violation ("an unexpected refusal of the library", read.getErrorMessage() + "\n--- input:\n" + input);
        if (! library.isVoid())
            violation ("a refused library left a value", oneLine (library) + "\n--- input:\n" + input);
    }
    else if (size == 0 ? ! library.isVoid() : (library.isArray() || library.getDynamicObject() == nullptr))
        violation ("a library read as no object", oneLine (library) + "\n--- input:\n" + input);
    if (! sameBytes (bytesOf (file), before))
        violation ("reading changed the library file", input);

    if (read.wasOk() && ! library.isVoid())
    {
        const auto text = oneLine (library);
        if (const auto written = orvik::writeUserLibrary (library, copy); written.failed())
            violation ("a library read back is refused by the save", written.getErrorMessage() + "\n--- input:\n" + input);
        if (copy.loadFileAsString() != text)
            violation ("the save did not write the library's text", copy.loadFileAsString() + "\n--- input:\n" + input);
        juce::var again;
        if (orvik::readUserLibrary (again, copy).failed() || oneLine (again) != text)
            violation ("a saved library does not read back", oneLine (again) + "\n--- expected:\n" + text + "\n--- input:\n" + input);
        const auto first = bytesOf (copy);
        if (orvik::writeUserLibrary (again, copy).failed() || ! sameBytes (bytesOf (copy), first))
            violation ("saving a library read back changed its bytes", input);
        expectOnly (f.libraryFolder, { "User Library.json", "Copy.json" }, input);
    }

    // The same text as the value of a save request, over a library.
    if (! orvik::jsonSafeToParse (input))
        return;
    juce::var value;
    if (juce::JSON::parse (input, value).failed())
        return;
    const juce::String kept = "{\"kept\": 1}";
    copy.replaceWithText (kept, false, false, "\n");
    const auto saved = orvik::writeUserLibrary (value, copy);
    if (saved.failed())
    {
        if (saved.getErrorMessage().isEmpty() || copy.loadFileAsString() != kept)
            violation ("a refused save changed the library", saved.getErrorMessage() + "\n--- input:\n" + input);
    }
    else
    {
        juce::var back;
        if (orvik::readUserLibrary (back, copy).failed() || oneLine (back) != oneLine (value))
            violation ("a save does not read back", oneLine (back) + "\n--- input:\n" + input);
    }
    expectOnly (f.libraryFolder, { "User Library.json", "Copy.json" }, input);
}

void checkFactoryPreset (Fixture& f, const std::uint8_t* data, std::size_t size, const juce::String& input)
{
    const auto file = f.factoryFolder.getChildFile ("Fuzz.orvikpreset");
    writeBytes (file, data, size);

    const auto listing = orvik::listFactoryPresets();
    const auto listingText = oneLine (listing);
    juce::var reread;
    if (! orvik::jsonSafeToParse (listingText) || juce::JSON::parse (listingText, reread).failed())
        violation ("the listing does not write as JSON", listingText + "\n--- input:\n" + input);
    const auto* presets = listing["presets"].getArray();
    if (listing["ok"] != juce::var (true) || presets == nullptr || presets->size() > 1)
        violation ("the listing is not the one file at most", listingText + "\n--- input:\n" + input);
    const bool listed = presets->size() == 1;
    if (listed)
    {
        const auto& entry = presets->getReference (0);
        if (entry["id"].toString() != "Fuzz" || entry["folderId"].toString() != "factory" || entry["name"].toString().length() > 80
            || entry["category"].toString().length() > 60 || entry["intent"].toString().length() > 240
            || (int) entry["modules"] != entry["entries"].size())
            violation ("a listing entry breaks its rules", listingText + "\n--- input:\n" + input);
    }

    const auto loaded = orvik::loadFactoryPreset (*f.processor, "Fuzz");
    if (loaded.failed())
    {
        if (loaded.getErrorMessage().isEmpty())
            violation ("a load refused without a message", input);
        if (! sameBytes (f.save(), f.known))
            violation ("a refused load changed the processor", loaded.getErrorMessage() + "\n--- input:\n" + input);
        return;
    }
    if (! listed)
        violation ("a preset that loads is not listed", listingText + "\n--- input:\n" + input);
    const auto document = f.processor->writeDocument();
    if (orvik::readUiStateJson (*document)["presetId"].toString() != "Fuzz")
        violation ("the loaded document lost its identifier", document->toString() + "\n--- input:\n" + input);

    // The installed document as the preset file, loaded afresh.
    const auto written = document->toString();
    f.restore();
    file.replaceWithText (written, false, false, "\n");
    if (const auto again = orvik::loadFactoryPreset (*f.processor, "Fuzz"); again.failed())
        violation ("the loaded document does not load again", again.getErrorMessage() + "\n" + written + "\n--- input:\n" + input);
    if (const auto second = f.processor->writeDocument()->toString(); second != written)
        violation ("load, save, load changed the document", "--- first:\n" + written + "\n--- second:\n" + second + "\n--- input:\n" + input);
    f.restore();
}

void checkExportName (const juce::String& input)
{
    const auto name = orvik::exportPresetFileName (juce::var (input));
    const juce::File folder ("/tmp/orvik-export-folder");
    const auto stem = name.upToLastOccurrenceOf (".orvikpreset", false, false);
    bool clean = name.endsWith (".orvikpreset") && stem.isNotEmpty() && ! stem.startsWith (".") && stem.length() <= 90
                 && folder.getChildFile (name).getParentDirectory() == folder;
    for (auto p = stem.getCharPointer(); clean && ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        clean = c >= 32 && c != 127 && ! juce::String ("\"#@,;:<>*^|?\\/").containsChar (c);
    }
    if (! clean)
        violation ("an export name is not one clean file name", name + "\n--- input:\n" + input);
}

void checkOne (Fixture& f, const std::uint8_t* data, std::size_t size)
{
    // The framework's text operations read past the end of bytes that are
    // not UTF-8: the texts below come only from such bytes; the files get
    // the bytes as they are.
    const juce::String input = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);
    const bool utf8 = juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (data), (int) size);
    const auto text = utf8 ? input : juce::String();
    checkLibrary (f, data, size, text);
    checkFactoryPreset (f, data, size, text);
    if (utf8)
        checkExportName (input);
}

// The deepest files accepted: a library at the deepest nesting a stored
// document may have, and a preset whose UiState is as deep.
std::vector<juce::String> deepestFiles()
{
    const int levels = orvik::maxJsonNesting - 1;
    const auto library = "{\"a\": " + juce::String::repeatedString ("[", levels - 1) + juce::String::repeatedString ("]", levels - 1) + "}";
    const auto uiState = "{\"presetId\": \"Fuzz\", \"deep\": " + juce::String::repeatedString ("[", levels - 1)
                         + juce::String::repeatedString ("]", levels - 1) + "}";
    const auto preset = knownDocument.replace (R"({"name": "Known", "modules": []})", uiState);
    return { library, preset };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static Fixture fixture;
    static const auto stackBytes = [] {
        const auto deepest = deepestFiles();
        juce::var library;
        const auto libraryFile = fixture.libraryFolder.getChildFile ("deepest.json");
        libraryFile.replaceWithText (deepest[0], false, false, "\n");
        if (orvik::readUserLibrary (library, libraryFile).failed())
            violation ("the deepest library is refused", deepest[0]);
        libraryFile.deleteFile();
        const auto bytes = orvik::fuzzing::stackFor ([&] {
            for (const auto& file : deepest)
                checkOne (fixture, reinterpret_cast<const std::uint8_t*> (file.toRawUTF8()), file.getNumBytesAsUTF8());
        });
        std::fprintf (stderr, "preset-files: inputs run on a stack of %zu KiB\n", bytes / 1024);
        return bytes;
    }();
    orvik::fuzzing::runOnStack (stackBytes, [&] { checkOne (fixture, data, size); });
    return 0;
}
