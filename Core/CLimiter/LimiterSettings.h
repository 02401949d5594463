#pragma once

namespace orvik::limiter
{

// The true-peak limiter's controls as real values, in parameter order, plus
// the rack's bypass flag.
struct Settings
{
    float threshold = -6.0f;  // dB of input level at which limiting starts, -30..0
    float outCeiling = -1.0f; // dBFS, -12..0
    float release = 100.0f;   // ms, 1..1000
    bool autoRelease = true;  // program-dependent release
    bool truePeak = true;     // detect the peaks between samples too
    float lookahead = 1.0f;   // ms, 0.5..5
    float stereoLink = 1.0f;  // 0..1
    bool gainLink = false;    // output compensated by the inverse drive
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::limiter
