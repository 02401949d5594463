#pragma once

#include <algorithm>

#include "Core/COpto/LevelerProfile.h"
#include "Core/COpto/OpticalCell.h"
#include "Core/COpto/Settings.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/LinearRamp.h"
#include "engine/dsp/TwiceRatePath.h"

namespace orvik::opto
{

// The single-precision values of both channels side by side (lanes 0 and 1).
using Lanes = dsp::FloatLanes;

// Trapezoidal one-pole low-pass; the high-passes of the kernel are x - lp.
// Sample is float, or the float lanes or a double pair of both channels.
template <typename Sample>
struct OnePole
{
    Sample g {}, s {};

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

    bool isOversampled() const noexcept { return path.isOversampled(); }

    // Host samples: 47 at twice the rate, else 0.
    int getLatencySamples() const noexcept { return path.getLatencySamples(); }

    // Audio thread. Pointers stay valid for the next process call; count 0..2.
    void setExternalKey (const float* const* keyChannels, int numKeyChannels) noexcept;

    const LevelerProfile& getProfile() const noexcept { return profile; }

    // Weights and coefficients of a cell (or of both channels' cells) at the
    // given rate; states cleared.
    template <typename Value>
    static void designCellTimeConstants (OpticalCellOf<Value>& cell, const LevelerProfile& profile, double rate) noexcept;

    // Audio thread. One detector sample in, the cell's light level out; lane
    // by lane for a pair of cells.
    template <typename Value>
    [[gnu::always_inline]] static inline Value stepOpticalCell (OpticalCellOf<Value>& cell, Value x) noexcept;

    // Audio thread: the falling coefficient of the main follower of a cell
    // with a slow floor, which releases by program.
    template <typename Value>
    [[gnu::always_inline]] static inline Value programRelease (const OpticalCellOf<Value>& cell) noexcept;

private:
    // The kernel's state, both channels side by side.
    struct ChannelPair
    {
        OpticalCellPair cell;
        OnePole<Lanes> hfEmphasis;        // 3800 Hz
        OnePole<Lanes> hfRollOff;         // 5000 Hz
        OnePole<dsp::DoublePair> cellSmoothing; // 1500 Hz
        OnePole<Lanes> inputTransformer;  // 20 Hz
        OnePole<Lanes> outputTransformer; // 20 Hz
        OnePole<Lanes> dcBlocker;         // 2.5 Hz, valve amplifier
        OnePole<Lanes> outputHighPass;    // 2.5 Hz
        dsp::DoublePair cellGain { 1.0, 1.0 };
        dsp::DoublePair lightPower {}; // s^5 behind the cell gain: 1 / (1 + s^5)
        Lanes previousDetector {};
    };

    void updateCoefficients (const Settings& s) noexcept;
    void reset() noexcept;
    void clearSignalState() noexcept;

    // Audio thread. The kernel is specialised for the channel count and for
    // whether a key drives the detector, so that the two channels of a
    // stereo frame interleave.
    template <int numChannels, bool keyed>
    [[gnu::always_inline]] inline void processBlock (float* const* io, int numSamples) noexcept;

    // Audio thread: at most chunkSamples host samples, starting at start.
    template <int numChannels, bool keyed>
    [[gnu::always_inline]] inline void processChunk (float* const* io, int start, int numSamples) noexcept;

    // The frames of one chunk at the internal rate with the ramped values of
    // each frame. The makeup gain is read four frames at a time, both
    // channels side by side (entry 2f + c is channel c of frame f), up to
    // three frames past the end.
    static constexpr int chunkSamples = 64;
    static constexpr int chunkFrames = 2 * chunkSamples;
    static constexpr int octetPadding = 6;
    struct ChunkFrames
    {
        float input[2][chunkFrames], output[2][chunkFrames]; // per channel
        float key[2][chunkFrames];                           // sanitised (and upsampled) key
        float makeupGain[2 * chunkFrames + octetPadding];    // repeated for both channels
        float inputGain[chunkFrames], limit[chunkFrames], link[chunkFrames], outputGain[chunkFrames];
        dsp::DoublePair cellGain[chunkFrames];
    };

    // Audio thread: host samples from..count of the chunk's input and key
    // through the up step (when oversampled) into the frames, the kernel,
    // and back through the down step into wet.
    template <int numChannels, bool keyed>
    [[gnu::always_inline]] inline void processOversampled (ChunkFrames& frames, const float (&in)[2][chunkSamples],
                                                           const float (&keys)[2][chunkSamples], int from, int count,
                                                           float (&wet)[2][chunkSamples]) noexcept;

    // Audio thread: frames first..last through the kernel. Only the detector
    // and cell run frame by frame as one chain; the amplifier's saturation
    // goes four frames at a time.
    enum class Shape
    {
        any,
        valve,
        solidState
    };
    template <int numChannels, bool keyed, Shape shape>
    [[gnu::always_inline]] inline void processSample (ChunkFrames& frames, int first, int last) noexcept;
    Shape shape = Shape::any;

    const LevelerProfile profile;

    double hostRate = 0.0;
    int channels = 0;
    bool prepared = false;

    TwiceRatePath path;
    const float* const* keyPointers = nullptr;
    int keyCount = 0;

    ChannelPair state;

    // Amplifier constants.
    float drive = 0.0f, bias = 0.0f, tanhBias = 0.0f, normaliser = 0.0f;

    LinearRamp inputGain, makeupGain, outputGain, limitAmount, linkAmount, mix, bypass;

    // The kernel's ramped values of one frame. Ramps start only between
    // blocks, so when none of them moves at a block's start their targets
    // serve the whole block and the frames skip the ticking.
    struct KernelGains
    {
        float input, makeup, output, limit, link;
    };
    KernelGains nextKernelGains() noexcept;
    bool kernelRampsIdle = false;
    KernelGains idleGains {};
    float detectorGain = 0.0f;
    float hfEmphasis = 0.0f;

    Settings settings;

    float inputPeak = 0.0f, outputPeak = 0.0f, gainReductionDb = 0.0f;
    dsp::DoublePair minimumGain { 1.0, 1.0 }; // per channel over the block
};

template <typename Value>
inline Value Leveler::programRelease (const OpticalCellOf<Value>& c) noexcept
{
    // a is how much of its level was reached recently (m1), b how much was
    // sustained (m2). Sustained program releases slowly, short bursts fast.
    // (At x = f1 the coefficient has no effect.) The min and max below
    // choose as std::min and std::max do.
    const Value floor = Value {} + 1e-12, one = Value {} + 1.0;
    const Value r = one / (floor < c.f1 ? c.f1 : floor);
    const Value m1r = c.m1 * r, m2r = c.m2 * r;
    const Value a = m1r < one ? m1r : one;
    const Value b = m2r < a ? m2r : a;
    return b * c.release1 + (a - b) * c.releaseMedium + (1.0 - a) * c.releaseShort;
}

template <typename Value>
inline Value Leveler::stepOpticalCell (OpticalCellOf<Value>& c, Value x) noexcept
{
    c.f0 += (x - c.f0) * (x > c.f0 ? c.attack0 : c.release0);

    const Value falling1 = c.slowFloor ? programRelease (c) : c.release1;
    c.f1 += (x - c.f1) * (x > c.f1 ? c.attack1 : falling1);

    c.f2 += (x - c.f2) * (x > c.f2 ? c.attack2 : c.release2);

    const Value y = c.w0 * c.f0 + c.w1 * c.f1 + c.w2 * c.f2;
    if (! c.slowFloor)
        return y;

    c.s += (y - c.s) * (y > c.s ? c.slowAttack : c.slowRelease);
    c.m1 += (y - c.m1) * (y > c.m1 ? c.memory1Attack : c.memory1Release);
    c.m2 += (y - c.m2) * (y > c.m2 ? c.memory2Attack : c.memory2Release);
    const Value floorLevel = c.ws * c.s;
    return floorLevel < y ? y : floorLevel;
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
