#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvik::veskel
{

// Band shapes as the settings carry them. flatTilt is a Tilt Shelf whose
// "flatTilt" switch is on; it has no choice of its own.
enum Shape : std::int32_t
{
    bell = 0,
    lowShelf = 1,
    highShelf = 2,
    lowCut = 3,
    highCut = 4,
    notch = 5,
    bandPass = 6,
    tiltShelf = 7,
    allPass = 8,
    flatTilt = 9
};

enum Placement : std::int32_t
{
    stereo = 0,
    left = 1,
    right = 2,
    mid = 3,
    side = 4
};

// The shapes whose effect scales with the band gain.
constexpr bool isGainShape (std::int32_t shape) noexcept
{
    return shape == bell || shape == lowShelf || shape == highShelf || shape == tiltShelf || shape == flatTilt;
}

struct Band
{
    bool active = false;          // enabled and not bypassed
    std::int32_t shape = bell;    // 0..9
    std::int32_t placement = stereo;
    double frequency = 1000.0;    // Hz
    double gain = 0.0;            // dB
    double q = 1.0;
    double slope = 12.0;          // dB/oct
    bool brickwall = false;
    bool dynamic = false;
    double threshold = -24.0;     // dB
    double range = -6.0;          // dB, signed: negative cuts above the threshold
    bool spectral = false;
    double density = 50.0;        // %
    double attack = 50.0;         // % of the band's attack control
    double release = 50.0;        // % of the band's release control
    bool autoThreshold = false;
    bool externalSidechain = false;
    bool freeSidechainFilter = false;
    bool audition = false;
    double sidechainLow = 10.0;   // Hz
    double sidechainHigh = 20000.0;
    bool rackCurve = false;       // "curve.model" is "Rack EQ"

    // Field by field, exactly: a NaN never equals.
    bool operator== (const Band&) const = default;
};

inline constexpr std::size_t bandSlots = 24;

struct Settings
{
    std::array<Band, bandSlots> bands {};
    double attackMs = 3.8;
    double releaseMs = 270.0;
    std::int32_t bypass = 0;      // 1 while the rack bypasses the module
    std::int32_t phaseMode = 0;   // 0 Zero Latency, 1 Natural Phase, 2 Linear Phase
    std::int32_t resolution = 1;  // 0 Low .. 4 Maximum
    double gainScale = 100.0;     // %
    std::int32_t soloBand = -1;   // -1 none, else 0..23
    std::int32_t character = 0;   // 0 Clean, 1 Subtle, 2 Warm
    bool autoGain = false;
    bool midSide = false;
    bool invert = false;
    double outputLevel = 0.0;     // dB
    double outputPan = 0.0;       // % -100..100

    bool operator== (const Settings&) const = default;
};

// The 542 normalised values (the caller has checked the count) to
// settings. Never fails; values outside the grid give fields that the
// check below refuses. Audio thread: no allocation once the descriptor
// list exists.
Settings convertVeskelParameters (const float* values, bool bypass) noexcept;

// channelMode 1: the module runs mono, where every active band must be
// placed Stereo; anything else is stereo. False on the first failed test.
// Audio thread.
bool validateVeskelSettings (const Settings& settings, int channelMode) noexcept;

// The registry's whole-list check: converted with bypass off, then
// validated. Audio thread.
bool checkVeskelValues (const float* values, std::size_t count, int channelMode) noexcept;

} // namespace orvik::veskel
