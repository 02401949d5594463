// Impulse-response files from outside: the bytes are written to a file and
// go through the library's import checks and the module's loader. Every
// input must end one of two ways in each:
//   - refused with one of the checks' sentences, and what the caller passed
//     in (the entry, the loaded IR) left exactly as it was;
//   - accepted, and then what was read obeys the bounds (1, 2 or 4 channels,
//     8..384 kHz, 1 sample to 4 s, samples finite within +-8, energy in
//     bounds, the digest of the bytes), the two checks agree where their
//     rules are the same, and the decoded samples written again as a float
//     WAV load back to the same four paths.
// The loader must also refuse the same file under another digest.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "Core/CShadel/ImpulseResponse.h"
#include "Core/CShadel/IrFile.h"
#include "Core/CShadel/IrLibrary.h"
#include "fuzz/support/FuzzSupport.h"

using namespace orvik::shadel;

namespace
{

[[noreturn]] void violation (const char* what, const juce::String& detail)
{
    orvik::fuzzing::violation ("ir-wav", what, detail);
}

// The folder is made on the first call and kept for the life of the process. Its name ends in the
// process id, so fuzzers running side by side do not write over each other's input.wav.
const juce::File& scratch()
{
    static const juce::File folder = [] {
        auto f = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("orvik-ir-wav-fuzz-" + juce::String (::getpid()));
        f.createDirectory();
        return f;
    }();
    return folder;
}

void writeBytes (const juce::File& file, const void* data, std::size_t size)
{
    // O_TRUNC matters because the same file names serve input after input: without it a 100-byte
    // input following a 500-byte one would leave 400 old bytes behind, and the digest would no
    // longer fit. A partial write counts as a failure; an empty input skips the write and leaves
    // an empty file.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || (size > 0 && ::write (fd, data, size) != (ssize_t) size))
        violation ("cannot write the input file", file.getFullPathName());
    ::close (fd);
}

// Makes an IR that a load under "CVL_IR_USER" cannot be mistaken for: its asset id differs and its
// digest is not even hex. After a refused load, isSentinel then notices a new identity, rate or
// shape.
ImpulseResponse sentinelIr()
{
    ImpulseResponse ir;
    juce::AudioBuffer<float> paths (numIrPaths, 2);
    paths.clear();
    paths.setSample (pathLR, 1, 0.25f);
    if (identifyImpulseResponse (ir, paths, "sentinel", "sentinel digest", 12345.0).failed())
        violation ("the sentinel IR is refused", {});
    return ir;
}

bool isSentinel (const ImpulseResponse& ir)
{
    // Comparing floats with == is right here, since 0.25 and 0 are held exactly in binary and
    // nothing should have touched them.
    return ir.assetId == "sentinel" && ir.sha256 == "sentinel digest" && ir.sampleRate == 12345.0 && ir.paths.getNumChannels() == numIrPaths
           && ir.paths.getNumSamples() == 2 && ir.paths.getSample (pathLR, 1) == 0.25f && ir.paths.getSample (pathLL, 0) == 0.0f;
}

// Texts are matched whole, so a sentence reworded in validateIrFile must be reworded here too, or
// the next refusal that uses it stops the run.
const juce::StringArray& validationMessages()
{
    static const juce::StringArray messages {
        "The IR file does not exist.", "The IR is larger than 32 MiB.", "The IR file could not be read.",
        "Only WAV files can be imported as an C-Shadel IR.", "An C-Shadel IR has 1 (mono), 2 (stereo) or 4 (LL/LR/RL/RR) channels.",
        "An C-Shadel IR must be recorded at 8 to 384 kHz.", "An C-Shadel IR lasts at most 4 seconds.", "The IR could not be decoded.",
        "The IR has non-finite or excessive samples.", "The IR is silent or far too loud.",
    };
    return messages;
}

const juce::StringArray& loaderMessages()
{
    static const juce::StringArray messages {
        "C-Shadel IR is missing or exceeds the 32 MiB import bound.", "C-Shadel IR SHA256 does not match its saved identity.",
        "Cannot open C-Shadel IR.", "C-Shadel requires a 1, 2 or 4 channel WAV IR, at most four seconds.", "Cannot decode the C-Shadel IR.",
        "C-Shadel IR contains nonfinite or excessive coefficients.", "C-Shadel IR energy is silent or outside prototype bounds.",
    };
    return messages;
}

void checkLoaded (const ImpulseResponse& ir, const juce::String& digest, const juce::String& context)
{
    if (ir.assetId != "CVL_IR_USER" || ir.sha256 != digest)
        violation ("the loaded IR carries another identity", context);
    // The rate test is a negated range so that a NaN rate fails it as well. The length limit
    // follows the rate: at 48000 Hz up to 192000 samples pass.
    if (ir.paths.getNumChannels() != numIrPaths || ir.paths.getNumSamples() < 1 || ! (ir.sampleRate >= 8000.0 && ir.sampleRate <= 384000.0)
        || ir.paths.getNumSamples() > 4.0 * ir.sampleRate)
        violation ("the loaded IR is outside its bounds", context);
    double energy = 0.0;
    for (int p = 0; p < numIrPaths; ++p)
        for (int i = 0; i < ir.paths.getNumSamples(); ++i)
        {
            const float x = ir.paths.getSample (p, i);
            if (! std::isfinite (x) || std::abs (x) > 8.0f)
                violation ("the loaded IR holds an excessive sample", context);
            energy += (double) x * x;
        }
    // The peak test alone does not bound the energy: four paths of 1536000 samples at 8.0 would
    // sum to about 3.9e8, far above 1e6. At the other end, a lone sample of 1e-11 gives 1e-22 and
    // counts as silent.
    if (! (energy > 1e-20 && energy < 1e6))
        violation ("the loaded IR's energy is out of bounds", context);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto file = scratch().getChildFile ("input.wav");
    writeBytes (file, data, size);
    const auto digest = sha256Hex (data, size);
    const auto context = "input of " + juce::String ((juce::int64) size) + " bytes, " + digest;

    IrLibraryEntry entry;
    entry.name = "kept";
    // 77 is not a count an accepted file can have, so a refused check that had already stored the
    // file's own 1, 2 or 4 would show.
    entry.channels = 77;
    const auto validated = validateIrFile (file, entry);
    if (validated.failed())
    {
        if (! validationMessages().contains (validated.getErrorMessage()))
            violation ("an import check refused with an unknown sentence", validated.getErrorMessage() + "\n" + context);
        if (entry.name != "kept" || entry.channels != 77 || entry.sha256.isNotEmpty())
            violation ("a refused import check changed the entry", context);
    }
    else if (entry.sha256 != digest || entry.name != "kept" || (entry.channels != 1 && entry.channels != 2 && entry.channels != 4)
             || ! (entry.sampleRate >= 8000.0 && entry.sampleRate <= 384000.0) || ! (entry.seconds > 0.0 && entry.seconds <= 4.0))
        violation ("an accepted import filled the entry wrongly", context);

    auto ir = sentinelIr();
    // The digest is passed in upper case, while checkLoaded compares the stored one with
    // sha256Hex's own spelling. The loader therefore has to match without regard to case and must
    // not keep the caller's spelling.
    const auto loaded = loadImpulseResponse (ir, file, "CVL_IR_USER", digest.toUpperCase());
    if (loaded.failed())
    {
        if (! loaderMessages().contains (loaded.getErrorMessage()))
            violation ("the loader refused with an unknown sentence", loaded.getErrorMessage() + "\n" + context);
        if (! isSentinel (ir))
            violation ("a refused load changed the loaded IR", context);
        // Mono is left out here and in the opposite test below: for one channel the two checks may
        // disagree. entry.channels means something here only because the import check succeeded.
        if (validated.wasOk() && entry.channels != 1)
            violation ("the loader refused a stereo or four-channel IR the import checks accepted", loaded.getErrorMessage() + "\n" + context);
        return 0;
    }
    checkLoaded (ir, digest, context);
    IrWavReader reader;
    juce::MemoryBlock bytes (data, size);
    if (! reader.open (bytes))
        violation ("loaded bytes the reader does not open", context);
    // The count comes from the reader, because after a refused import check entry.channels still
    // holds 77.
    if (validated.failed() && reader.channels() != 1)
        violation ("the import checks refused a stereo or four-channel IR the loader accepted", validated.getErrorMessage() + "\n" + context);

    // Under another identity the same bytes are refused, and nothing changes.
    auto other = sentinelIr();
    // A successful load has an empty message, so this one comparison catches acceptance as well as
    // a refusal for another reason.
    if (loadImpulseResponse (other, file, "CVL_IR_USER", juce::String::repeatedString ("0", 64)).getErrorMessage()
            != "C-Shadel IR SHA256 does not match its saved identity."
        || ! isSentinel (other))
        violation ("a file loaded under another digest", context);

    // The decoded samples, written again as floats, load back the same.
    juce::AudioBuffer<float> samples;
    if (! reader.readAll (samples))
        violation ("the samples no longer decode", context);
    juce::MemoryBlock rewritten;
    {
        // The inner scope has to end before rewritten is used: destroying the writer also destroys
        // the stream it owns and completes the WAV data in the block. At 32 bits JUCE's WAV writer
        // stores floats, so the samples are not rounded.
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
            new juce::MemoryOutputStream (rewritten, false), reader.sampleRate(), (unsigned int) samples.getNumChannels(), 32, {}, 0));
        if (writer == nullptr || ! writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples()))
            violation ("cannot write the decoded samples", context);
    }
    const auto again = scratch().getChildFile ("again.wav");
    writeBytes (again, rewritten.getData(), rewritten.getSize());
    ImpulseResponse reloaded;
    if (const auto r = loadImpulseResponse (reloaded, again, "CVL_IR_USER", sha256Hex (rewritten)); r.failed())
        violation ("the decoded samples written again are refused", r.getErrorMessage() + "\n" + context);
    if (reloaded.sampleRate != ir.sampleRate || reloaded.paths.getNumSamples() != ir.paths.getNumSamples())
        violation ("the decoded samples written again load with another shape", context);
    // No tolerance is needed, since the new file holds the floats themselves. checkLoaded has
    // already ruled out NaN, which would never compare equal.
    for (int p = 0; p < numIrPaths; ++p)
        for (int i = 0; i < ir.paths.getNumSamples(); ++i)
            if (reloaded.paths.getSample (p, i) != ir.paths.getSample (p, i))
                violation ("the decoded samples written again load as other samples", context);
    return 0;
}
