#pragma once

#include <array>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include "Core/CShadel/ImpulseResponse.h"

namespace orvik::shadel
{

// What shapes the IR at a preparation: RISE (the reverse IR's length),
// SPACE (the forward IR's length factor), the transform and PRE-VERB. The
// module copies them from its resource and, with riseSync on, puts the host
// tempo in tempoBpm.
struct ShadelTiming
{
    double riseSeconds = 0.5;
    double space = 1.0;
    bool riseSync = false;
    double riseBeats = 1.0;
    double tempoBpm = 120.0;
    bool stretch = false;
    bool anticipate = false;
};

inline constexpr int irOverviewPoints = 128;

// The two IRs a convolution module plays, at the engine rate: the forward
// IR (the IR's length times SPACE) and the reverse IR (RISE long, already
// reversed in time), both normalised to the loaded IR's energy, with a
// summary for display.
struct TransformedIr
{
    juce::AudioBuffer<float> forward; // LL, LR, RL, RR of forwardLength samples
    juce::AudioBuffer<float> reverse; // LL, LR, RL, RR of reverseLength samples
    std::array<float, irOverviewPoints> forwardOverview {};
    std::array<float, irOverviewPoints> reverseOverview {};
    int forwardLength = 0;
    int reverseLength = 0;
    int anticipationLatency = 0; // reverseLength - 1 with PRE-VERB (and a reverse IR of 2 samples or more), else 0
    juce::String assetId;
    juce::String sha256;
};

// Checks the timing (space 0.25..2; riseSeconds 0 or 0.001..4; riseBeats
// 0.03125..16; all finite) and on success stores it in stored.
juce::Result validateRiseSpace (const ShadelTiming& timing, ShadelTiming& stored);

// Validates the engine format and the loaded IR again, then makes both IRs
// at engineRate by varispeed resampling or by the pitch-keeping stretch,
// normalises their energy and summarises them. result is replaced only on
// success. What remains of a preparation is the module's: it builds its
// convolution set from result and keeps the summary once that succeeds.
// Preparing thread; a stretched 8 s IR at 192 kHz costs about a second.
juce::Result prepareTransformedIr (const ImpulseResponse& ir, const ShadelTiming& timing, int maxBlock, int numChannels,
                                   double engineRate, TransformedIr& result);

// Every path of buffer resampled to newLength samples by JUCE's resampling
// source (a copy when the length does not change).
juce::AudioBuffer<float> resampleIr (const juce::AudioBuffer<float>& buffer, int newLength);

// Every path of buffer stretched to newLength samples without changing its
// pitch: a phase vocoder with identity phase locking (a copy when the
// length does not change). keepAttack keeps the IR's first 10 ms after its
// strongest early peak unstretched and cross-fades into the stretch over
// the next 10 ms.
juce::AudioBuffer<float> stretchIr (const juce::AudioBuffer<float>& buffer, int newLength, bool keepAttack, double engineRate);

// The stretch's transform size at an engine rate: 2048 up to 48 kHz, 4096
// up to 96 kHz, 8192 up to 192 kHz.
int stretchFftSize (double engineRate);

// max(E(LL) + E(LR), E(RL) + E(RR)), E the sum of squares: the energy the
// louder input side feeds to the outputs.
double pairEnergy (const juce::AudioBuffer<float>& fourPaths, int length);

// Scales all four paths so that their pair energy becomes target and
// returns the gain; 0, with the buffer untouched, when the buffer's energy
// is not finite or not above 1e-20, or the gain would not be finite or
// exceed 32 (a transform that lost nearly everything).
double normaliseEnergy (juce::AudioBuffer<float>& fourPaths, int length, double target);

// The largest magnitude of any path in each 1/128 of the length.
std::array<float, irOverviewPoints> irOverview (const juce::AudioBuffer<float>& fourPaths, int length);

} // namespace orvik::shadel
