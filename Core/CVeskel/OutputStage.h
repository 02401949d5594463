#pragma once

#include <array>
#include <cstdint>

#include "Core/CVeskel/VeskelSettings.h"

namespace orvik::veskel
{

// The six coefficients of the two-path polyphase all-pass half-band filter
// (order 13, transition band 0.04 of the rate) the character stages run
// at twice the rate through. Branch 0 takes coefficients 0, 2 and 4,
// branch 1 the others. Computed once per process; any thread.
const std::array<double, 6>& designHalfbandAllpass() noexcept;

// The Settings fields the output stage follows.
struct OutputSettings
{
    std::int32_t character = 0; // 0 Clean, 1 Subtle, 2 Warm
    bool autoGain = false;
    bool midSide = false;
    bool invert = false;
    double outputLevel = 0.0; // dB
    double outputPan = 0.0;   // %

    static OutputSettings of (const Settings& s) noexcept
    {
        return { s.character, s.autoGain, s.midSide, s.invert, s.outputLevel, s.outputPan };
    }
};

// y = b0 x + b1 x1 - a1 y1.
struct FirstOrderCoefficients
{
    double b0 = 1.0, b1 = 0.0, a1 = 0.0;
};

struct FirstOrderMemory
{
    double x1 = 0.0, y1 = 0.0;
};

// One half-band filter: two branches of three first-order all-passes.
struct HalfbandMemory
{
    double x1[2][3] {};
    double y1[2][3] {};
};

struct SubtleChannel
{
    FirstOrderMemory pre, deEmphasis, dcBlocker;
    HalfbandMemory up, down;
    double previousOdd = 0.0;
};

struct WarmChannel
{
    FirstOrderMemory pre, deEmphasis, shelf, dcBlocker;
    HalfbandMemory up, down;
    double previousOdd = 0.0;
    HalfbandMemory upDry, upShelf, downProduct;
    double previousOddProduct = 0.0;
};

struct CharacterChannel
{
    SubtleChannel subtle;
    WarmChannel warm;
};

// The last stage of every block: the character saturation at twice the
// rate, then output gain (with the automatic gain), polarity and pan. A
// band edit that moves the automatic gain ramps over 20 ms, waiting for the
// plan's latency when it raises the gain so that it meets the edited audio.
class OutputStage
{
public:
    // Coefficients, cleared state, both characters the requested one and
    // the gains at their targets at once. Message side.
    void prepare (double sampleRate, int channels) noexcept;

    // neutral: the module is bypassed without latency (unity gain, Clean).
    // rampDelay: -1 when no band and not the gain scale changed, else the
    // plan's latency. Audio thread.
    void configure (const OutputSettings& settings, bool immediate, bool neutral, int rampDelay, double autoGainDb) noexcept;

    // In place. Audio thread.
    void process (float* const* channels, int sampleCount, bool neutral) noexcept;

    OutputSettings settings {};
    std::int32_t previousCharacter = 0, currentCharacter = 0;
    CharacterChannel channelState[2] {};
    FirstOrderCoefficients subtlePre, subtleDe, subtleDc, warmPre, warmDe, warmShelf, warmDc;
    double sampleRate = 48000.0;
    double smoothing = 0.0;
    double autoGainDb = 0.0;
    double targetPair[2] { 1.0, 1.0 }, currentPair[2] { 1.0, 1.0 };
    std::int32_t channels = 2;
    std::int32_t rampLength = 960;
    std::int32_t characterFade = 0;
    double targetGain = 1.0, currentGain = 1.0, rampStartGain = 1.0;
    double rampStartPair[2] { 1.0, 1.0 };
    std::int32_t rampPosition = -1;
    std::int32_t rampDelay = 0;
    bool active = false; // a gain differed from 1 at preparation

private:
    void setTargets() noexcept;
    double character (int which, CharacterChannel& state, double x) noexcept;
    bool passesThrough (bool neutral) const noexcept;
};

// The compensation that brings the mean magnitude of the bands' s-domain
// response over 64 points from 41.9 Hz to 15.27 kHz back to 0 dB; 0 when
// that mean is not positive. Audio thread (auto gain follows band edits).
double estimateAutoGainDb (const Settings& settings, double sampleRate, int channels) noexcept;

} // namespace orvik::veskel
