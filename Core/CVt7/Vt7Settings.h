#pragma once

namespace orvik::vt7
{

// The valve compressor's settings in real units. Knobs run 0..100.
struct Settings
{
    float thresholdL = 30.0f, attackL = 50.0f, releaseL = 50.0f, kneeL = 50.0f;
    float outputL = 0.0f; // dB, 0..15
    float thresholdR = 30.0f, attackR = 50.0f, releaseR = 50.0f, kneeR = 50.0f;
    float outputR = 0.0f;
    int detectorLink = 1; // 0 "Separate", 1 "Link", 2 "Link HPF"
    bool monoLink = false; // the right side follows the left knobs
    bool in = true;        // valve stage in
    float inputTrim = 0.0f, outputTrim = 0.0f; // dB
    bool inFilter = false, outFilter = false;
    float inHp = 5.0f, inLp = 20000.0f, outHp = 5.0f, outLp = 20000.0f; // Hz
    int oversampling = 1; // 0..3 for 1x..8x
    float mix = 1.0f;     // wet share 0..1
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::vt7
