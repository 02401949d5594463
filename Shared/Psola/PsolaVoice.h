#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Shared/PitchTracker.h"

// Pitch-synchronous overlap-add from one mono input: one pitch tracker and
// one grid of analysis marks, one tracked period apart, serve four voices,
// each with its own pitch and formant ratio, extra delay, gain and stereo
// weights. Every voice is rendered `lookahead` samples behind the input so
// that grains can be laid out ahead of the read position; the owner delays
// its dry path by as much.
namespace orvik
{

inline constexpr int psolaVoiceCount = 4;
inline constexpr int psolaMarkCount = 1024;

// One voice's settings for the current sample, written by the owner.
struct PsolaVoiceControl
{
    double pitchRatio = 1.0;   // output pitch / input pitch
    double formantRatio = 1.0; // speed each grain reads the input at
    double delaySamples = 0.0; // beyond the look-ahead, 0 or more
    double gain = 1.0;
    double gainLeft = 1.0, gainRight = 1.0;
    bool active = false; // places grains
};

struct PitchMark
{
    double position = 0.0; // input position
    double period = 0.0;   // analysis period there, samples
    bool voiced = false;
};

struct PsolaVoice
{
    // Per voice, the largest output magnitude since the owner cleared them.
    std::array<float, psolaVoiceCount> peaks {};
    PitchTracker tracker;
    std::array<PsolaVoiceControl, psolaVoiceCount> controls {};
    // Output time of the centre of each voice's next grain.
    std::array<double, psolaVoiceCount> nextGrainPositions {};
    std::vector<float> inputRing;
    // The four overlap-add accumulators side by side, one frame of four per
    // output slot: the read-out takes all four at once.
    std::vector<float> outputFrames;
    std::array<PitchMark, psolaMarkCount> marks {};
    std::uint64_t markWriteIndex = 0;
    std::uint64_t markCount = 0;
    std::uint64_t sampleCount = 0;
    double nextMarkPosition = 0.0;
    double sampleRate = 48000.0;
    double maxPeriod = 48000.0 / 65.0;
    int lookahead = 2400;
    bool lowLatency = false;

    // Ring lengths and the slots of the current sample (sampleCount modulo
    // each length), kept as counters so the sample loop never divides.
    int inputLength = 0;
    int outputLength = 0;
    int inputSlot = 0;
    int outputSlot = 0;
};

// Message side (allocates): sizes the rings for the rate and the look-ahead
// of the mode (50 ms, or 20 ms in low latency) and clears everything.
bool preparePsolaVoice (PsolaVoice& voice, bool lowLatency, double sampleRate);

// Audio thread: clears the signal state; peaks, controls and sizes stay.
void resetPsolaVoice (PsolaVoice& voice) noexcept;

// Audio thread: one input sample in, the left and right sums of the four
// voices out (output time sampleCount - lookahead).
void processPsolaVoice (PsolaVoice& voice, double input, double& outLeft, double& outRight) noexcept;

} // namespace orvik
