#pragma once

#include <array>

#include "Core/C224/Reverb224Settings.h"
#include "Shared/FeedbackDelayNetwork.h"

namespace orvik::reverb224
{

// One program: how it scales the controls into the delay network and the
// levels of the network's four outputs.
struct Reverb224Program
{
    const char* name;
    double sizeScale;        // network size at the Size control's default
    double sizeSpan;         // how far the Size control moves it
    double diffusionScale;
    double modulationBase;   // line modulation before the Modulation control
    double tapLevel;
    double earlyLevel;
    double diffuseLevel;
    double lateLevel;
    double decayScale;       // on all three decay times
    double preDelayOffsetMs; // added to the pre-delay
};

inline constexpr int programCount = 9;

// In the choice order of "program".
// clang-format off
inline constexpr std::array<Reverb224Program, programCount> reverb224Programs = { {
    //  name                sizeScale span diffusion modBase tap  early   diffuse late    decay pre-delay
    { "Small Hall B",       1.0,  0.6,  1.0,  0.0, 0.6, 0.441,  0.0,    0.2791, 1.0,   8.0 },
    { "Vocal Plate",        0.55, 0.4,  1.2,  0.0, 0.8, 0.0,    0.3086, 0.4377, 1.0,   2.0 },
    { "Large Hall B",       1.6,  0.8,  0.9,  0.0, 0.6, 0.4605, 0.0,    0.2908, 1.0,   8.0 },
    { "Chamber",            0.8,  0.5,  1.0,  0.0, 0.4, 0.144,  0.0,    0.3885, 1.0,  10.0 },
    { "Percussion Plate",   0.5,  0.4,  1.25, 0.0, 0.8, 0.0,    0.2228, 0.4227, 1.0,   2.0 },
    { "Small Hall A",       1.0,  0.6,  1.0,  0.0, 0.6, 0.4871, 0.0,    0.3015, 1.0,   8.0 },
    { "Room A",             0.45, 0.35, 0.9,  0.0, 0.7, 0.4659, 0.0,    0.3003, 1.0,   8.0 },
    { "Constant Plate",     0.6,  0.4,  1.2,  0.0, 0.8, 0.0,    0.2856, 0.5013, 1.0,  12.0 },
    { "Chorus",             0.5,  0.4,  1.0,  1.0, 0.9, 0.0,    0.168,  0.56,   0.045, 2.0 },
} };
// clang-format on

// The decay time in force: the synced division's length (0.6..70 s) when
// the decay follows the tempo, else the Decay control. Any thread.
double decaySecondsInForce (const Settings& s, double bpm) noexcept;

// The delay network's block for settings s at a tempo (held to 20..999 BPM,
// else 140): the program's scaling of size, diffusion, modulation, decay and
// pre-delay, its levels, and the fixed fields (no damping, no shimmer, no
// loop cut, four diffusers). Audio-thread safe.
DelayNetworkParameters programParameters (const Settings& s, double bpm) noexcept;

// Twice the longest of the three decay times, plus the pre-delay and a
// quarter of a second.
double tailEstimateSeconds (const DelayNetworkParameters& p) noexcept;

} // namespace orvik::reverb224
