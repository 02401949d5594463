/*
 * Exercises the way an impulse response gets in: from a WAV file through loadImpulseResponse, or
 * from ready buffers through validateFourPathIr and identifyImpulseResponse. Refusals are told
 * apart by their exact message, so a case passes only when the intended check refuses it. Most
 * refusals start from the IR made by loadedBefore and end in expectLoadedBefore, which shows that
 * a failed load changes neither the identity, the rate nor the samples. The last test covers where
 * the factory folder is looked for, from the test binary and from a loaded shared object.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/CShadel/ImpulseResponse.h"
#include "Core/CShadel/IrFile.h"
#include "Core/CShadel/IrLibrary.h"
#include "Core/CShadel/ShadelResource.h"
#include "tests/Core/CShadel/IrTestFiles.h"

using namespace orvik::shadel;
using namespace orvik::testing;

namespace
{

// The messages are spelled out here, so rewording one in the engine must be matched in this list.
const char* const missingMessage = "C-Shadel IR is missing or exceeds the 32 MiB import bound.";
const char* const identityMessage = "C-Shadel IR SHA256 does not match its saved identity.";
const char* const formatMessage = "C-Shadel requires a 1, 2 or 4 channel WAV IR, at most four seconds.";
const char* const fourPathMessage = "C-Shadel requires an identified four-path LL/LR/RL/RR IR, 8..384 kHz, at most 4 seconds.";
const char* const coefficientMessage = "C-Shadel IR contains nonfinite or excessive coefficients.";
const char* const energyMessage = "C-Shadel IR energy is silent or outside prototype bounds.";

// Each channel a distinct value per sample, exactly representable in 24 bits.
WavSpec distinct (int channels, int length, std::int64_t rate = 48000)
{
    WavSpec spec;
    spec.channels = channels;
    spec.sampleRate = rate;
    // Channel 0 starts at 1024 and channel 1 at 2048, so sample 5 of channel 1 is 2053 / 8388608.
    // No value is zero, which keeps a routed channel distinguishable from a silent path.
    spec.samples = makeChannels (channels, length, [] (int c, int i) { return (float) ((c + 1) * 1024 + i) / 8388608.0f; });
    return spec;
}

WavSpec withSamples (WavSpec spec, std::vector<std::vector<float>> samples)
{
    spec.samples = std::move (samples);
    return spec;
}

// An IR loaded before, to show that a failed load leaves it in place.
ImpulseResponse loadedBefore()
{
    ImpulseResponse ir;
    juce::AudioBuffer<float> paths (numIrPaths, 3);
    paths.clear();
    paths.setSample (pathRL, 1, 0.5f);
    // The id, the rate of 22050 and the length of 3 differ from those the refused cases bring, so
    // any field taken over from a refused IR shows up.
    EXPECT_TRUE (identifyImpulseResponse (ir, paths, "CVL_IR_STONE_ROOM_01", juce::String::repeatedString ("e", 64), 22050.0).wasOk());
    return ir;
}

void expectLoadedBefore (const ImpulseResponse& ir, const char* name)
{
    EXPECT_EQ (ir.assetId, "CVL_IR_STONE_ROOM_01") << name;
    EXPECT_EQ (ir.sha256, juce::String::repeatedString ("e", 64)) << name;
    EXPECT_EQ (ir.sampleRate, 22050.0) << name;
    // The assertion leaves this helper on a wrong length, before the sample below is read from a
    // buffer that may be too short.
    ASSERT_EQ (ir.paths.getNumSamples(), 3) << name;
    EXPECT_EQ (ir.paths.getSample (pathRL, 1), 0.5f) << name;
}

} // namespace

TEST (ImpulseResponse, ChannelLayouts)
{
    const ScratchFolder scratch;
    struct Case
    {
        int channels;
        int source[numIrPaths]; // file channel per path; -1 silent
    };
    // Mono feeds paths 0 and 3 from the one channel, stereo sends channel 1 to path 3, and both
    // leave the cross paths 1 and 2 silent. Four channels map one to one.
    const Case cases[] = {
        { 1, { 0, -1, -1, 0 } },
        { 2, { 0, -1, -1, 1 } },
        { 4, { 0, 1, 2, 3 } },
    };
    for (const auto& c : cases)
    {
        const auto spec = distinct (c.channels, 50, 44100);
        const auto bytes = wavBytes (spec);
        const auto file = scratch.write ("layout" + juce::String (c.channels) + ".wav", bytes);
        ImpulseResponse ir;
        // The digest is handed over in upper case, while the stored one must equal what sha256Hex
        // returns: letter case does not decide the match, and the caller's spelling is not what is
        // kept.
        ASSERT_TRUE (loadImpulseResponse (ir, file, "CVL_IR_USER", sha256Hex (bytes).toUpperCase()).wasOk()) << c.channels;
        EXPECT_EQ (ir.assetId, "CVL_IR_USER");
        EXPECT_EQ (ir.sha256, sha256Hex (bytes));
        EXPECT_EQ (ir.sampleRate, 44100.0);
        ASSERT_EQ (ir.paths.getNumChannels(), numIrPaths);
        ASSERT_EQ (ir.paths.getNumSamples(), 50);
        for (int p = 0; p < numIrPaths; ++p)
            for (int i = 0; i < 50; ++i)
                EXPECT_EQ (ir.paths.getSample (p, i), c.source[p] < 0 ? 0.0f : spec.samples[(std::size_t) c.source[p]][(std::size_t) i])
                    << c.channels << " channels, path " << p << ", sample " << i;
    }
}

TEST (ImpulseResponse, LoadRefusals)
{
    const ScratchFolder scratch;
    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
        const char* message; // null: accepted
    };
    juce::MemoryBlock aiff;
    // The literal is split because the A of AIFF is a hex digit and would otherwise be read as
    // part of the \x20 escape. The size 0x20 is 32: the 8 bytes of AIFFCOMM and the 24 zero bytes
    // appended next.
    aiff.append ("FORM\0\0\0\x20" "AIFFCOMM", 16);
    aiff.append (juce::MemoryBlock (24, true).getData(), 24);
    auto exactly32 = distinct (2, 100);
    // The filler takes what is left up to the limit, less 8 bytes for its own chunk header. The
    // size is measured before the chunk is attached, so wavBytes then gives exactly
    // maxIrFileBytes.
    exactly32.chunksBeforeData = chunk ("JUNK", juce::MemoryBlock ((std::size_t) maxIrFileBytes - wavBytes (exactly32).getSize() - 8, true));
    auto over = wavBytes (exactly32);
    // Appends the terminating zero of the empty literal, one byte past the limit.
    over.append ("", 1);
    const auto loud = [] (float value, int at) {
        auto spec = distinct (2, 10);
        // Floating-point samples are needed here, since 24-bit integer samples can hold neither a
        // magnitude above 1 nor a NaN. The value goes into the second channel, so a check of the
        // first alone would miss it.
        spec.floating = true;
        spec.bits = 32;
        spec.samples[1][(std::size_t) at] = value;
        return wavBytes (spec);
    };

    // Limits are tested on both sides: at 8000 Hz, 32000 samples last exactly 4 s and are
    // accepted, 32001 are refused. The limits themselves are inclusive, as is a magnitude of 8.
    const Case cases[] = {
        { "exactly 32 MiB", wavBytes (exactly32), nullptr },
        { "one byte over 32 MiB", over, missingMessage },
        { "three channels", wavBytes (distinct (3, 10)), formatMessage },
        { "six channels", wavBytes (distinct (6, 10)), formatMessage },
        { "AIFF", aiff, formatMessage },
        { "no samples", wavBytes (distinct (2, 0)), formatMessage },
        { "exactly 4 s", wavBytes (distinct (1, 32000, 8000)), nullptr },
        { "one sample over 4 s", wavBytes (distinct (1, 32001, 8000)), formatMessage },
        { "below 8 kHz", wavBytes (distinct (2, 10, 7999)), formatMessage },
        { "above 384 kHz", wavBytes (distinct (2, 10, 384001)), formatMessage },
        { "sample of magnitude 8", loud (-8.0f, 4), nullptr },
        { "sample above 8", loud (8.5f, 4), coefficientMessage },
        { "sample not a number", loud (std::nanf (""), 9), coefficientMessage },
        { "silent", wavBytes (withSamples (distinct (2, 10), makeChannels (2, 10, [] (int, int) { return 0.0f; }))), energyMessage },
    };
    for (const auto& c : cases)
    {
        const auto file = scratch.write (juce::String (c.name).replace (" ", "-") + ".wav", c.bytes);
        auto ir = loadedBefore();
        // The digest is taken from the bytes just written, so an identity mismatch cannot be what
        // refuses a case.
        const auto result = loadImpulseResponse (ir, file, "CVL_IR_USER", sha256Hex (c.bytes));
        if (c.message == nullptr)
            EXPECT_TRUE (result.wasOk()) << c.name << ": " << result.getErrorMessage();
        else
        {
            EXPECT_EQ (result.getErrorMessage(), juce::String (c.message)) << c.name;
            expectLoadedBefore (ir, c.name);
        }
    }

    // One IR goes through all the refusals below and is checked once at the end. The empty digest
    // asks for no identity check.
    auto ir = loadedBefore();
    EXPECT_EQ (loadImpulseResponse (ir, scratch / "absent.wav", "CVL_IR_USER", {}).getErrorMessage(), juce::String (missingMessage));
    // A folder exists but is not a file, and it is reported like an absent one.
    EXPECT_EQ (loadImpulseResponse (ir, scratch.get(), "CVL_IR_USER", {}).getErrorMessage(), juce::String (missingMessage));
    // The file is present and small, so with its permissions removed the failure has to come from
    // opening it, which has a message of its own.
    const auto unreadable = scratch.write ("locked.wav", wavBytes (distinct (2, 10)));
    unreadable.setReadOnly (true);
    ::chmod (unreadable.getFullPathName().toRawUTF8(), 0);
    if (::geteuid() != 0) // root reads any file
    {
        EXPECT_EQ (loadImpulseResponse (ir, unreadable, "CVL_IR_USER", {}).getErrorMessage(), "Cannot open C-Shadel IR.");
    }
    expectLoadedBefore (ir, "missing");
}

TEST (ImpulseResponse, FileReplacedAfterItsDigestWasStoredIsRefused)
{
    const ScratchFolder sources, library;
    IrLibraryEntry entry;
    // The import fills entry with the digest, and the library keeps the file under that digest
    // plus .wav, which is how the path below is built.
    ASSERT_TRUE (importIrIntoLibrary (sources.write ("Original.wav", wavBytes (distinct (2, 200))), entry, {}, library.get()).wasOk());
    const auto stored = library / (entry.sha256 + ".wav");

    ImpulseResponse ir;
    ASSERT_TRUE (loadImpulseResponse (ir, stored, userIrAssetId, entry.sha256).wasOk());
    EXPECT_EQ (ir.sha256, entry.sha256);

    // Another valid IR now stands under the stored digest's name.
    stored.replaceWithData (wavBytes (distinct (1, 300)).getData(), wavBytes (distinct (1, 300)).getSize());
    // A fresh IR is used, because the one above already holds the stored file.
    auto before = loadedBefore();
    EXPECT_EQ (loadImpulseResponse (before, stored, userIrAssetId, entry.sha256).getErrorMessage(), juce::String (identityMessage));
    expectLoadedBefore (before, "replaced");
    // Without the stored identity the same file would load: the refusal is the digest's.
    EXPECT_TRUE (loadImpulseResponse (before, stored, userIrAssetId, {}).wasOk());
}

TEST (ImpulseResponse, NoFallbackIr)
{
    // A factory IR whose file is gone, or holds another factory IR's bytes,
    // is refused; nothing else is loaded in its place.
    const ScratchFolder factory;
    const auto folder = factoryIrFolder ({});
    const auto& courier = kFactoryIrs[0];
    const auto& stone = kFactoryIrs[3];

    auto ir = loadedBefore();
    EXPECT_EQ (loadImpulseResponse (ir, factory / courier.fileName, courier.assetId, courier.sha256).getErrorMessage(),
               juce::String (missingMessage));
    expectLoadedBefore (ir, "missing factory file");

    // The copied file is a valid IR, so only the digest can tell that it is not the one asked for.
    ASSERT_TRUE (folder.getChildFile (stone.fileName).copyFileTo (factory / courier.fileName));
    EXPECT_EQ (loadImpulseResponse (ir, factory / courier.fileName, courier.assetId, courier.sha256).getErrorMessage(),
               juce::String (identityMessage));
    expectLoadedBefore (ir, "another factory IR under the name");
}

TEST (ImpulseResponse, FourPathChecks)
{
    // The value sits in the last sample of path 0, so a scan that stops early would call the
    // buffer silent or miss the excess. With a length of 0 there is no last sample to set.
    const auto paths = [] (int channels, int length, float value = 0.25f) {
        juce::AudioBuffer<float> b (channels, length);
        b.clear();
        if (length > 0)
            b.setSample (0, length - 1, value);
        return b;
    };
    struct Case
    {
        const char* name;
        juce::AudioBuffer<float> buffer;
        bool identified;
        double rate;
        const char* message;
    };
    // Each coefficient is 8, which is still allowed, but the squares add up to 64 * 16000 =
    // 1024000. Only the energy bound can refuse this buffer.
    juce::AudioBuffer<float> loud (4, 16000);
    loud.clear();
    for (int i = 0; i < 16000; ++i)
        loud.setSample (pathLR, i, 8.0f);
    // Path 0 keeps its ordinary 0.25, so the NaN is found only if the last path is scanned too.
    auto lateNan = paths (4, 10);
    lateNan.setSample (pathRR, 0, std::nanf (""));
    // A NaN rate needs a case of its own because every ordered comparison with NaN is false, so a
    // test for too low or too high would let it through.
    const Case cases[] = {
        { "valid", paths (4, 10), true, 48000.0, nullptr },
        { "not identified", paths (4, 10), false, 48000.0, fourPathMessage },
        { "two paths", paths (2, 10), true, 48000.0, fourPathMessage },
        { "no samples", paths (4, 0), true, 48000.0, fourPathMessage },
        { "rate not finite", paths (4, 10), true, std::nan (""), fourPathMessage },
        { "rate too low", paths (4, 10), true, 7999.0, fourPathMessage },
        { "rate too high", paths (4, 10), true, 384000.5, fourPathMessage },
        { "exactly 4 s", paths (4, 32000), true, 8000.0, nullptr },
        { "over 4 s", paths (4, 32001), true, 8000.0, fourPathMessage },
        { "coefficient of 8", paths (4, 10, -8.0f), true, 48000.0, nullptr },
        { "coefficient above 8", paths (4, 10, 8.0001f), true, 48000.0, coefficientMessage },
        { "not a number in the last path", lateNan, true, 48000.0, coefficientMessage },
        { "silent", paths (4, 10, 0.0f), true, 48000.0, energyMessage },
        { "too loud", loud, true, 48000.0, energyMessage },
    };
    for (const auto& c : cases)
    {
        const auto result = validateFourPathIr (c.buffer, c.identified, c.rate);
        // A successful result carries an empty message, so one comparison covers accepted and
        // refused cases.
        EXPECT_EQ (result.getErrorMessage(), juce::String (c.message != nullptr ? c.message : "")) << c.name;

        auto ir = loadedBefore();
        // An empty asset id stands for an unidentified IR and must be refused with the same
        // message as the false flag above. The digest "ab" is stored as given; its form is not
        // checked at this level.
        const auto stored = identifyImpulseResponse (ir, c.buffer, c.identified ? "CVL_IR_USER" : "", "ab", c.rate);
        EXPECT_EQ (stored.getErrorMessage(), result.getErrorMessage()) << c.name;
        if (c.message != nullptr)
            expectLoadedBefore (ir, c.name);
        else
        {
            EXPECT_EQ (ir.assetId, "CVL_IR_USER");
            EXPECT_EQ (ir.sha256, "ab");
            EXPECT_EQ (ir.sampleRate, c.rate);
            EXPECT_EQ (ir.paths.getNumSamples(), c.buffer.getNumSamples());
        }
    }
}

TEST (ImpulseResponse, FactoryFolder)
{
    // A folder that is named is used as it stands, without irs being appended; only the empty
    // string leads to the search beside the binary.
    EXPECT_EQ (factoryIrFolder ("/opt/orvik/irs"), juce::File ("/opt/orvik/irs"));
    const auto binary = juce::File::getSpecialLocation (juce::File::currentApplicationFile);
    EXPECT_EQ (factoryIrFolder ({}), binary.getParentDirectory().getChildFile ("irs"));

    // Inside a shared object, as in a plug-in: beside the shared object.
    void* probe = ::dlopen (ORVIK_FOLDER_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (probe, nullptr) << ::dlerror();
    using Folder = const char* (*) ();
    // The plain name can be looked up because the probe exports the function with C linkage.
    const auto folder = reinterpret_cast<Folder> (::dlsym (probe, "orvikProbeFactoryIrFolder"));
    ASSERT_NE (folder, nullptr);
    // The returned text belongs to a static string inside the probe, so it must be used before
    // dlclose.
    EXPECT_EQ (juce::File (folder()), juce::File (ORVIK_FOLDER_PROBE).getParentDirectory().getChildFile ("irs"));
    // This holds only while the probe is built into another directory than the test binary; side
    // by side, both would give the same folder.
    EXPECT_NE (juce::File (folder()), factoryIrFolder ({}));
    ::dlclose (probe);
}
