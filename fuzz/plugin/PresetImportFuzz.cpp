// Preset files as the user opens them: the first byte picks the file name
// (a QVX state ".qvxpreset" or ".JSON", our own ".orvikpreset"), the rest
// is the file. The preset's folder holds one valid IR under its digest, so
// documents that name it reach the library import. Every input must end
// one of two ways:
//   - refused with a message: the processor saves the same bytes as before
//     and the IR library is unchanged;
//   - accepted: the processor is ready (the document prepared) or silent
//     only for modules that have no engine in this build, plays a finite
//     block, saving twice gives the same bytes, and the library holds
//     nothing but the IR beside the preset, and that only when the document
//     names it.
// Anything else stops the run with the input and what went wrong.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "Core/CShadel/ImpulseResponse.h"
#include "Core/CShadel/IrLibrary.h"
#include "Core/CShadel/ShadelResource.h"
#include "engine/rack/Rack.h"
#include "engine/registry/EngineFactory.h"
#include "fuzz/support/FuzzSupport.h"
#include "host/PresetImport.h"
#include "plugin/PluginProcessor.h"

namespace
{

constexpr double rate = 48000.0;
constexpr int block = 64;

[[noreturn]] void violation (const char* what, const juce::String& detail)
{
    orvik::fuzzing::violation ("preset-import", what, detail);
}

juce::MemoryBlock save (orvik::PluginProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

juce::String textOf (const juce::MemoryBlock& blob)
{
    return juce::String::fromUTF8 (static_cast<const char*> (blob.getData()), (int) blob.getSize());
}

// The library folder's files and their sizes, in name order.
juce::String listing (const juce::File& folder)
{
    juce::StringArray lines;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
        lines.add (f.getFileName() + " " + juce::String (f.getSize()));
    lines.sort (false);
    return lines.joinIntoString ("\n");
}

struct Fixture
{
    juce::File root = juce::File::createTempFile ("orvik-preset-import-fuzz");
    juce::File presetFolder = root.getChildFile ("preset");
    juce::File library = root.getChildFile ("irs");
    juce::String besideDigest;
    std::unique_ptr<orvik::PluginProcessor> subject;
    juce::MemoryBlock known;

    Fixture()
    {
        presetFolder.createDirectory();
        library.createDirectory();
        setenv ("ORVIK_IR_LIBRARY", library.getFullPathName().toRawUTF8(), 1);
        // A factory IR copied beside the preset under its digest stands for
        // a user IR that an export put there.
        const auto& ir = orvik::shadel::kFactoryIrs[0];
        besideDigest = ir.sha256;
        const auto source = orvik::shadel::factoryIrFolder ({}).getChildFile (ir.fileName);
        if (! source.copyFileTo (presetFolder.getChildFile (besideDigest + ".wav")))
            violation ("the factory IR is not beside the binary", source.getFullPathName());

        subject = std::make_unique<orvik::PluginProcessor> ("", "", 0.0, 0u);
        subject->prepareToPlay (rate, block);
        std::unique_ptr<juce::XmlElement> document (juce::parseXML (R"(<OrvikPreset schemaVersion="2" engine="Orvik">
  <Modules><Module uuid="5b6c7d8e-9f00-4112-a334-556677889900" typeId="c-1176" parameterSchema="2"/></Modules></OrvikPreset>)"));
        if (const auto installed = subject->keepWetLockedMix (*document); installed.failed())
            violation ("the known document is refused", installed.getErrorMessage());
        known = save (*subject);
    }

    ~Fixture() { root.deleteRecursively(); }

    void reset()
    {
        library.deleteRecursively();
        library.createDirectory();
        subject->setStateInformation (known.getData(), (int) known.getSize());
        if (save (*subject) != known)
            violation ("the known state does not come back", textOf (save (*subject)));
    }
};

void playBlock (orvik::PluginProcessor& processor, const juce::String& input)
{
    juce::AudioBuffer<float> buffer (2, block);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < block; ++i)
            buffer.setSample (c, i, 0.5f);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < block; ++i)
            if (! std::isfinite (buffer.getSample (c, i)))
                violation ("the audio stopped being finite", input);
}

// How many modules of the saved state's document have no engine in this
// build: those the framework keeps unplayed, silencing the rack.
int unavailableModules (const juce::MemoryBlock& state)
{
    if (state.getSize() <= 8)
        return 0;
    const auto text = juce::String::fromUTF8 (static_cast<const char*> (state.getData()) + 8, (int) state.getSize() - 8);
    const auto xml = juce::parseXML (text.upToLastOccurrenceOf (">", true, false));
    const auto* preset = xml != nullptr ? xml->getChildByName ("OrvikPreset") : nullptr;
    const auto* modules = preset != nullptr ? preset->getChildByName ("Modules") : nullptr;
    int count = 0;
    if (modules != nullptr)
        for (const auto* m : modules->getChildIterator())
            if (orvik::registry::createModuleEngine (m->getStringAttribute ("typeId").toStdString(), m) == nullptr)
                ++count;
    return count;
}

// Whether the file names the IR beside it, as the import reads it.
bool namesBesideIr (const juce::String& text, const juce::String& digest)
{
    juce::Result parsed = juce::Result::ok();
    const auto document = orvik::Rack::parsePresetText (text, parsed);
    return document != nullptr && orvik::shadel::collectUserIrReferences (*document).contains (digest);
}

// The file's text as the import decodes it. The bytes are copied first: the
// decoder reads a UTF-16 file in 16-bit units, which the input's bytes after
// the selector are not aligned for.
juce::String fileText (const std::uint8_t* data, std::size_t size)
{
    const juce::MemoryBlock bytes (data + 1, size - 1);
    return juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize());
}

void checkOne (Fixture& f, const std::uint8_t* data, std::size_t size)
{
    static const char* const names[] = { "in.qvxpreset", "in.JSON", "in.orvikpreset" };
    const auto* name = names[data[0] % 3];
    const auto file = f.presetFolder.getChildFile (name);
    if (! file.replaceWithData (data + 1, size - 1))
        violation ("the input could not be written", file.getFullPathName());
    const auto input = juce::String (name) + ":\n" + fileText (data, size);

    f.reset();
    const auto before = save (*f.subject);
    const auto libraryBefore = listing (f.library);
    const auto result = orvik::importPresetFile (*f.subject, file);
    file.deleteFile();

    if (result.failed())
    {
        if (result.getErrorMessage().isEmpty())
            violation ("refused without a message", input);
        if (save (*f.subject) != before)
            violation ("a refused preset changed the processor", result.getErrorMessage() + "\n" + input);
        // The IR step runs before the install and keeps what it copied.
        const bool mayHaveImported = data[0] % 3 == 2 && namesBesideIr (fileText (data, size), f.besideDigest);
        if (! mayHaveImported && listing (f.library) != libraryBefore)
            violation ("a refused preset changed the IR library", listing (f.library) + "\n" + input);
        return;
    }

    const auto saved = save (*f.subject);
    if (! f.subject->isReady() && (unavailableModules (saved) == 0 || ! f.subject->getStatusText().contains ("unavailable module(s) preserved")))
        violation ("an accepted preset did not prepare", f.subject->getStatusText() + "\n" + input);
    playBlock (*f.subject, input);
    if (save (*f.subject) != saved)
        violation ("saving the same state twice gave different bytes", input);
    f.subject->setStateInformation (saved.getData(), (int) saved.getSize());
    if (save (*f.subject) != saved)
        violation ("loading the saved state changed it", textOf (saved) + "\n--- input:\n" + input);

    for (const auto& child : f.library.findChildFiles (juce::File::findFilesAndDirectories, false))
    {
        const auto fileName = child.getFileName();
        if (fileName == "library.json" || fileName.startsWith ("library.json"))
            continue;
        if (fileName != f.besideDigest + ".wav")
            violation ("the import wrote a file the preset did not name", fileName + "\n" + input);
        if (data[0] % 3 != 2 || ! namesBesideIr (fileText (data, size), f.besideDigest))
            violation ("the library gained an IR the preset does not name", input);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // Larger files are refused by their size before they are read; the
    // bound itself is a unit test's matter.
    if (size < 1 || size > 1 << 20)
        return 0;
    static Fixture fixture;
    checkOne (fixture, data, size);
    return 0;
}
