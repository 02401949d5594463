#pragma once

#include <algorithm>

#include "Core/COpto/LevelerProfile.h"
#include "Core/COpto/OpticalCell.h"
#include "Core/COpto/Settings.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/DryDelayPair.h"
#include "engine/dsp/HalfBandFir.h"
#include "engine/rack/LinearRamp.h"

namespace orvik::opto
{

// Trapezoidal one-pole low-pass; the high-passes of the kernel are x - lp.
template <typename Sample>
struct OnePole
{
    Sample g = 0, s = 0;

    void design (double cornerHz, double rate) noexcept;
    Sample lowPass (Sample x) noexcept
    {
        const Sample v = (x - s) * g;
        const Sample lp = s + v;
        s = lp + v;
        return lp;
    }
};

// The optical leveller: a feedback levelling amplifier whose gain element is
// an optical cell. Input transformer, cell, amplifier and output transformer
// run at twice the host rate below 88 kHz; the detector listens behind the
// cell (or to an external key as if it had passed the cell).
class Leveler
{
public:
    explicit Leveler (const LevelerProfile& profileToUse);

    // Message side, audio held out. 1..2 channels, finite 44100..192000 Hz;
    // sizes the dry lines, designs the cells and filters and resets.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false (ramps), message side otherwise
    // (jumps). Refuses an out-of-range set as a whole.
    bool setSettings (const Settings& settings, bool immediate);

    // Audio thread. In place.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread: input peak, output peak, deepest cell gain reduction.
    void fillMeters (MeterSnapshot& meters) const;

    bool isOversampled() const noexcept { return oversampled; }

    // Audio thread. Pointers stay valid for the next process call; count 0..2.
    void setExternalKey (const float* const* keyChannels, int numKeyChannels) noexcept;

    const LevelerProfile& getProfile() const noexcept { return profile; }

    // Weights and coefficients of a cell at the given rate; states cleared.
    static void designCellTimeConstants (OpticalCell& cell, const LevelerProfile& profile, double rate) noexcept;

    // Audio thread. One detector sample in, the cell's light level out.
    static double stepOpticalCell (OpticalCell& cell, double x) noexcept;

private:
    struct Channel
    {
        OpticalCell cell;
        OnePole<float> hfEmphasis;        // 3800 Hz
        OnePole<float> hfRollOff;         // 5000 Hz
        OnePole<double> cellSmoothing;    // 1500 Hz
        OnePole<float> inputTransformer;  // 20 Hz
        OnePole<float> outputTransformer; // 20 Hz
        OnePole<float> dcBlocker;         // 2.5 Hz, valve amplifier
        OnePole<float> outputHighPass;    // 2.5 Hz
        double cellGain = 1.0;
        float previousDetector = 0.0f;
    };

    void updateCoefficients (const Settings& s) noexcept;
    void reset() noexcept;
    void clearSignalState() noexcept;

    // Audio thread. The kernel is specialised for the channel count and for
    // whether a key drives the detector, so that the two channels of a
    // stereo frame interleave.
    template <int numChannels, bool keyed>
    void processBlock (float* const* io, int numSamples) noexcept;

    // Audio thread: one host-rate frame through the kernel, at the internal
    // rate.
    template <int numChannels, bool keyed>
    void processOversampled (float& left, float& right) noexcept;
    template <int numChannels, bool keyed>
    void processSample (float& left, float& right) noexcept;
    float detect (Channel& ch, float d) noexcept;

    const LevelerProfile profile;

    double hostRate = 0.0, fs = 0.0;
    int channels = 0;
    bool oversampled = false;
    bool prepared = false;
    int latency = 0;

    HalfBandFir signalUp, signalDown, keyUp;
    KeyFrame keyFrame;
    const float* const* keyPointers = nullptr;
    int keyCount = 0;
    DryDelayPair dryLines;

    Channel state[2];

    // Amplifier constants.
    float drive = 0.0f, bias = 0.0f, tanhBias = 0.0f, normaliser = 0.0f;

    LinearRamp inputGain, makeupGain, outputGain, limitAmount, linkAmount, mix, bypass;
    float detectorGain = 0.0f;
    float hfEmphasis = 0.0f;

    Settings settings;

    float inputPeak = 0.0f, outputPeak = 0.0f, gainReductionDb = 0.0f;
    double minimumGain = 1.0;
};

inline double Leveler::stepOpticalCell (OpticalCell& c, double x) noexcept
{
    c.f0 += (x - c.f0) * c.rate0[x > c.f0];

    // Falling, the main follower of a cell with a slow floor releases by
    // program: a is how much of its level was reached recently (m1), b how
    // much was sustained (m2). Sustained program releases slowly, short
    // bursts fast. (At x = f1 the coefficient has no effect.)
    double falling1 = c.rate1[0];
    if (c.ws > 0.0)
    {
        const double r = 1.0 / std::max (1e-12, c.f1);
        const double a = std::min (1.0, c.m1 * r);
        const double b = std::min (a, c.m2 * r);
        falling1 = b * c.rate1[0] + (a - b) * c.releaseMedium + (1.0 - a) * c.releaseShort;
    }
    const double rate1[2] = { falling1, c.rate1[1] };
    c.f1 += (x - c.f1) * rate1[x > c.f1];

    c.f2 += (x - c.f2) * c.rate2[x > c.f2];

    const double y = c.w0 * c.f0 + c.w1 * c.f1 + c.w2 * c.f2;
    if (c.ws <= 0.0)
        return y;

    c.s += (y - c.s) * c.slowRate[y > c.s];
    c.m1 += (y - c.m1) * c.memory1[y > c.m1];
    c.m2 += (y - c.m2) * c.memory2[y > c.m2];
    return std::max (c.ws * c.s, y);
}

class ValveLeveler : public Leveler
{
public:
    ValveLeveler() : Leveler (valveLevelerProfile) {}
};

class SolidStateLeveler : public Leveler
{
public:
    SolidStateLeveler() : Leveler (solidStateLevelerProfile) {}
};

} // namespace orvik::opto
