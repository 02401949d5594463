#pragma once

#include <cstdint>

namespace orvik::reverb224
{

// The nine-program reverb's controls as real values, in the order the engine
// reads them. The member defaults are the engine's start settings, which a
// first preparation plays before the module's own values arrive (they are
// not the parameter defaults: modulation and mix 0.5, divisions 2 and 15).
struct Settings
{
    std::int32_t program = 5;     // 0..8, the choice order of "program"
    float decay = 2.2f;           // s, 0.6..70 (the converter raises 0.3..0.6)
    float bass = 3.0f;            // s, the decay below the crossover, as decay
    float crossover = 540.0f;     // Hz, 100..10900: low/mid split
    float trebleDecay = 6600.0f;  // Hz, 100..10900: mid/high split
    float size = 23.0f;           // position 0..71
    float preDelay = 0.0f;        // ms, 0..300
    float diffusion = 28.0f;      // position 1..63
    float modulation = 0.5f;      // 0..1
    float mix = 0.5f;             // wet share 0..1
    float wetLowCut = 20.0f;      // Hz, 20..2000; 20 is off
    float wetHighCut = 20000.0f;  // Hz, 1000..20000; 20000 is off
    bool syncPreDelay = false;    // the pre-delay follows the tempo
    bool syncDecay = false;       // the decay follows the tempo
    std::int32_t preDelayDivision = 2; // 0..17, a tempo-sync division
    std::int32_t decayDivision = 15;   // 0..17
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

// The lowest decay and bass time the engine plays; the parameters reach
// down to 0.3 s, and the converter raises what lies between.
inline constexpr float minimumDecaySeconds = 0.6f;
inline constexpr float maximumDecaySeconds = 70.0f;

// Audio-thread safe. True when every field lies within its range:
// program and divisions on their choices, decay and bass 0.6..70 s, the
// other fields within their parameters' ranges (modulation and mix as
// shares), every float finite.
bool validateSettings (const Settings& s) noexcept;

} // namespace orvik::reverb224
