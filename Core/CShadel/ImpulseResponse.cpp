/*
 * Finds, loads and checks impulse responses for a convolution with four input-to-output paths.
 * Loading runs in a fixed order: read the bytes, compare their hash, check the WAV's format,
 * decode, spread the channels over the paths, then validate and store. Failures come back as a
 * Result with a message, and the output is written only after the last check has passed.
 */
#include "Core/CShadel/ImpulseResponse.h"

#include <cmath>

#include "Core/CShadel/IrFile.h"

namespace orvik::shadel
{

juce::File factoryIrFolder (const juce::String& override)
{
    // A relative override is resolved against the working directory; getChildFile returns an
    // absolute one as it is.
    if (override.isNotEmpty())
        return juce::File::getCurrentWorkingDirectory().getChildFile (override);
    const auto binary = juce::File::getSpecialLocation (juce::File::currentApplicationFile);
    if (binary.isDirectory())
        return binary.getChildFile ("Contents/Resources").getChildFile ("irs");
    return binary.getParentDirectory().getChildFile ("irs");
}

juce::Result loadImpulseResponse (ImpulseResponse& out, const juce::File& file, const juce::String& assetId,
                                  const juce::String& expectedSha256)
{
    juce::MemoryBlock bytes;
    switch (readWholeFile (file, maxIrFileBytes, bytes))
    {
        // Missing also covers a path that is not a regular file, such as a folder.
        case FileRead::missing:
        case FileRead::tooLarge: return juce::Result::fail ("C-Shadel IR is missing or exceeds the 32 MiB import bound.");
        case FileRead::unreadable: return juce::Result::fail ("Cannot open C-Shadel IR.");
        case FileRead::ok: break;
    }

    // Hashed even when there is nothing to compare with, because the digest is stored as the
    // identity of the loaded file.
    const auto digest = sha256Hex (bytes);
    if (expectedSha256.isNotEmpty() && ! expectedSha256.equalsIgnoreCase (digest))
        return juce::Result::fail ("C-Shadel IR SHA256 does not match its saved identity.");

    IrWavReader reader;
    // A failed open counts as 0 channels, so the check below refuses it. A file declaring more
    // than 64 channels opens without a decoder and is refused there too.
    const int channels = reader.open (bytes) ? reader.channels() : 0;
    const double rate = reader.sampleRate();
    const auto length = reader.length();
    // Checked before decoding, so the sample buffer stays bounded: at 48 kHz at most 192000
    // samples per channel. The negated range test also refuses a NaN rate.
    if ((channels != 1 && channels != 2 && channels != 4) || length <= 0 || ! (rate >= 8000.0 && rate <= 384000.0)
        || (double) length > 4.0 * rate)
        return juce::Result::fail ("C-Shadel requires a 1, 2 or 4 channel WAV IR, at most four seconds.");

    juce::AudioBuffer<float> samples;
    if (! reader.readAll (samples))
        return juce::Result::fail ("Cannot decode the C-Shadel IR.");

    // Mono feeds its channel to both direct paths, stereo its two channels;
    // only a four-channel file has cross paths.
    juce::AudioBuffer<float> paths (numIrPaths, samples.getNumSamples());
    // A new AudioBuffer is not zeroed, and the mono and stereo branch never writes LR and RL;
    // without this they would hold garbage.
    paths.clear();
    // File channels are taken in the order of IrPath: LL, LR, RL, RR.
    if (channels == 4)
        for (int p = 0; p < numIrPaths; ++p)
            paths.copyFrom (p, 0, samples, p, 0, samples.getNumSamples());
    else
    {
        paths.copyFrom (pathLL, 0, samples, 0, 0, samples.getNumSamples());
        paths.copyFrom (pathRR, 0, samples, channels == 2 ? 1 : 0, 0, samples.getNumSamples());
    }
    return identifyImpulseResponse (out, std::move (paths), assetId, digest, rate);
}

juce::Result identifyImpulseResponse (ImpulseResponse& out, juce::AudioBuffer<float> fourPaths, const juce::String& assetId,
                                      const juce::String& sha256, double sampleRate)
{
    // Must stay ahead of the assignments, so that a refused response leaves the previous one in
    // out intact.
    if (const auto valid = validateFourPathIr (fourPaths, assetId.isNotEmpty(), sampleRate); valid.failed())
        return valid;
    out.paths = std::move (fourPaths);
    out.sampleRate = sampleRate;
    out.assetId = assetId;
    out.sha256 = sha256;
    return juce::Result::ok();
}

juce::Result validateFourPathIr (const juce::AudioBuffer<float>& fourPaths, bool identified, double sampleRate)
{
    const int length = fourPaths.getNumSamples();
    if (! identified || ! std::isfinite (sampleRate) || sampleRate < 8000.0 || sampleRate > 384000.0
        || fourPaths.getNumChannels() != numIrPaths || length < 1 || (double) length > 4.0 * sampleRate)
        return juce::Result::fail ("C-Shadel requires an identified four-path LL/LR/RL/RR IR, 8..384 kHz, at most 4 seconds.");

    // Sum of squares over all four paths, in double so that small tail samples are not lost. A
    // mono file with a single 1.0 fills LL and RR and gives 2.0.
    double energy = 0.0;
    for (int p = 0; p < numIrPaths; ++p)
    {
        const float* x = fourPaths.getReadPointer (p);
        for (int i = 0; i < length; ++i)
        {
            // NaN compares false with 8, so it needs the finite test; exactly 8 in magnitude still
            // passes.
            if (! std::isfinite (x[i]) || std::abs (x[i]) > 8.0f)
                return juce::Result::fail ("C-Shadel IR contains nonfinite or excessive coefficients.");
            energy += (double) x[i] * (double) x[i];
        }
    }
    // The coefficient bound does not imply this one: 20000 samples at 8.0 pass it but sum to
    // 1.28e6. A lone coefficient of 1e-11 gives 1e-22 and counts as silent.
    if (! (energy > 1e-20 && energy < 1e6))
        return juce::Result::fail ("C-Shadel IR energy is silent or outside prototype bounds.");
    return juce::Result::ok();
}

} // namespace orvik::shadel
