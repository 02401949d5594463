#pragma once

namespace orvik::console
{

// The two kinds of console stage the engine models.
inline constexpr int channelKind = 0;
inline constexpr int mixBusKind = 1;

// The console models, in the order of the "console" choice.
inline constexpr int numConsoles = 3; // "GRAPHITE", "IVORY", "AMBER"
inline constexpr int numPositions = 8; // channel positions "1".."8"

// One console stage's controls as real values. The defaults are the
// engine's built-in settings (no group), which the mix bus's default list
// (group "A", whose values are all neutral) plays the same as.
struct Settings
{
    int console = 0;
    int channel = 0;            // position 0..7; always 0 for the mix bus
    float driveDb = 3.0f;       // 0..12
    float trimDb = 0.0f;        // -12..12: the channel's "output", the mix bus's "trim"
    bool mic = false;           // mic-preamp variant (channel only)
    bool noise = false;         // noise floor on
    bool pairingVaried = false; // the right side uses the next position (channel only)
    int group = 0;              // 0 none, 1..4 groups A..D
    float groupDriveDb = 0.0f;  // -12..12
    float groupTrimDb = 0.0f;   // -12..12: "group-trim" or "group-output"
    bool groupNoise = false;    // the noise switch while the group is active
    bool groupEnable = true;
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

// What the group makes of the settings: while it is active (a group letter
// with group enable on) its drive adds to the drive, its trim to the trim
// and its noise switch replaces the noise switch. The letter itself only
// says whether the group is active; which modules share its values is the
// processor's parameter links' business.
struct EffectiveControls
{
    double driveDb; // 0..12
    double trimDb;
    bool noise;
};

inline EffectiveControls effectiveControls (const Settings& s) noexcept
{
    const bool active = s.group >= 1 && s.groupEnable;
    // Sums of two floats, exact in double precision.
    const double drive = active ? (double) s.driveDb + (double) s.groupDriveDb : (double) s.driveDb;
    const double trim = active ? (double) s.trimDb + (double) s.groupTrimDb : (double) s.trimDb;
    return { drive < 0.0 ? 0.0 : (drive > 12.0 ? 12.0 : drive), trim, active ? s.groupNoise : s.noise };
}

} // namespace orvik::console
