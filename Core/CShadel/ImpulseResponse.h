#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

namespace orvik::shadel
{

// Paths of a four-path impulse response, by input and output channel.
enum IrPath
{
    pathLL = 0, // left input to left output
    pathLR,     // left input to right output
    pathRL,     // right input to left output
    pathRR,     // right input to right output
    numIrPaths
};

// The impulse response a convolution module loaded, with what it was
// loaded as. Only the source of the transformation and the identity of what
// was loaded; replaced at every preparation.
struct ImpulseResponse
{
    juce::AudioBuffer<float> paths; // LL, LR, RL, RR of equal length
    double sampleRate = 0.0;        // the file's rate
    juce::String assetId;           // "CVL_IR_USER" or a factory id
    juce::String sha256;            // of the file's bytes, lower-case hex
};

// Where the factory IR files are: override when it is not empty; else
// "irs" beside the plug-in's own binary ("Contents/Resources/irs" inside it
// when the binary is a bundle folder). On Linux JUCE names the plug-in's
// shared object itself (inside a VST3 bundle that is in
// "Contents/x86_64-linux"); a test or tool that links the engine finds them
// beside its executable.
juce::File factoryIrFolder (const juce::String& override);

// Reads, proves and decodes an IR file into out: its bytes are read once
// (at most 32 MiB), their SHA-256 must equal expectedSha256 (any case; an
// empty one skips the test), and those same bytes are decoded as a WAV of
// 1, 2 or 4 channels, expanded to the four paths and validated. out is
// replaced only on success. Preparing thread.
juce::Result loadImpulseResponse (ImpulseResponse& out, const juce::File& file, const juce::String& assetId,
                                  const juce::String& expectedSha256);

// Validates four paths and stores them in out with the given identity.
juce::Result identifyImpulseResponse (ImpulseResponse& out, juce::AudioBuffer<float> fourPaths, const juce::String& assetId,
                                      const juce::String& sha256, double sampleRate);

// The checks on a four-path IR, also run on the stored IR before each
// transformation. identified: it was loaded under an asset id.
juce::Result validateFourPathIr (const juce::AudioBuffer<float>& fourPaths, bool identified, double sampleRate);

} // namespace orvik::shadel
