#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The settings of the tape echo unit, which both tape echo modules fill
// from their own parameter lists, and the head-mode tables they share.
namespace orvik::tapeecho
{

inline constexpr int headModeCount = 12;
inline constexpr int headCount = 3;

// The playback heads each mode reads (bit 0 head 1, bit 1 head 2, bit 2
// head 3), and whether it runs the spring reverb.
inline constexpr std::array<std::uint8_t, headModeCount> kTapeHeadMasks = { 1, 2, 4, 6, 1, 2, 4, 3, 6, 5, 7, 0 };
inline constexpr std::array<std::uint8_t, headModeCount> kTapeSpringModes = { 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1 };

// The heads' delays at the slowest tape speed. The tape runs up to 59/23
// times faster, so head 1 comes down to 69 ms.
inline constexpr std::array<double, headCount> kTapeHeadTimesMs = { 177.0, 337.0, 489.0 };
inline constexpr double kMaxTapeSpeedRatio = 2.5652173913043477;

// The heads' times in the tail estimate: nominal plus 2 %, which covers
// the wow and flutter.
inline constexpr std::array<double, headCount> kTapeTailHeadSeconds = { 0.18054, 0.34374, 0.49878 };

// Real values; the defaults are what the unit plays between its preparation
// and the first settings it is given.
struct Settings
{
    int headMode = 3;               // 0..11
    float repeatRate = 0.5f;        // 0..1: tape speed while sync is off
    float feedback = 0.35f;         // 0..1
    float echoLevel = 0.4f;         // 0..1
    float reverbLevel = 0.15f;      // 0..1
    float bassDb = 0.0f;            // -12..12, shelf in the echo path
    float trebleDb = 0.0f;          // -12..12, shelf in the echo path
    float inputDb = 0.0f;           // -20..20
    float outputDb = 0.0f;          // -20..20
    float tapeMovement = 0.1f;      // 0..1: wow and flutter
    float tapeWear = 0.5f;          // 0..1: narrower echo band, deeper wow and flutter
    float springTone = 0.5f;        // 0..1
    float springPredelayMs = 0.0f;  // 0..250 while spring sync is off
    float echoPan = 0.0f;           // -1..1
    float reverbPan = 0.0f;         // -1..1
    bool inputSend = true;          // the input is recorded onto the tape
    bool wetSolo = false;           // the dry signal is removed
    float mix = 1.0f;               // 0..1
    bool sync = false;              // tape speed from a tempo division
    int syncDivision = 10;          // 0..17
    bool springSync = false;        // spring pre-delay from a tempo division
    int springDivision = 4;         // 0..17
    bool bypass = false;

    // Exact, field by field: a NaN never compares equal.
    bool operator== (const Settings&) const = default;
};

// Every field within its range; floats finite (a negative zero is 0),
// indices compared as unsigned numbers. Any thread; no allocation.
bool validateSettings (const Settings& s) noexcept;

inline bool sameSettings (const Settings& a, const Settings& b) noexcept
{
    return a == b;
}

inline int clampHeadMode (int mode) noexcept
{
    return mode < 0 ? 0 : (mode >= headModeCount ? headModeCount - 1 : mode);
}

// The nominal time of the shortest head the mode reads (head 3 for a mode
// without heads), the one a synced echo is timed by.
inline double shortestHeadMs (int mode) noexcept
{
    const unsigned mask = kTapeHeadMasks[(std::size_t) clampHeadMode (mode)];
    return (mask & 1u) != 0 ? kTapeHeadTimesMs[0] : (mask & 2u) != 0 ? kTapeHeadTimesMs[1] : kTapeHeadTimesMs[2];
}

// The spring pre-delay's longest time, free or synced.
inline constexpr double maxSpringPredelayMs = 250.0;

// The tape speed ratio of a synced echo: the mode's shortest head at the
// division's length, within what the tape can run.
double syncedSpeedRatio (int mode, int division, double bpm) noexcept;

// The synced times the settings ask for at a tempo (held to 20..999 BPM,
// 140 outside) and what the unit plays of them: the echo's shortest head
// between nominal speed and 59/23 times faster, the spring pre-delay up to
// 250 ms. A time is present when its sync is on and the mode uses it.
struct SyncedTimes
{
    bool echo = false;
    double echoWantedMs = 0.0, echoAppliedMs = 0.0;
    bool spring = false;
    double springWantedMs = 0.0, springAppliedMs = 0.0;
};

SyncedTimes syncedTimes (const Settings& s, double bpm) noexcept;

} // namespace orvik::tapeecho
