#include "Core/COpto/Leveler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "Core/COpto/LevelerParameters.h"
#include "engine/SettingsGate.h"
#include "engine/dsp/LaneMath.h"
#include "engine/util/TargetClones.h"

namespace orvik::opto
{
namespace
{

constexpr int maxChannels = 2;

// Corners of the kernel's fixed filters.
constexpr double hfEmphasisHz = 3800.0;
constexpr double hfRollOffHz = 5000.0;
constexpr double cellSmoothingHz = 1500.0;
constexpr double dcBlockerHz = 2.5;
constexpr double outputHighPassHz = 2.5;

// Time constants of the program-dependent release and its memories.
constexpr double releaseShortSeconds = 0.112;
constexpr double releaseMediumSeconds = 0.54;
constexpr double memoryAttack1Seconds = 0.035;
constexpr double memoryRelease1Seconds = 0.35;
constexpr double memoryAttack2Seconds = 1.7;

constexpr double gainRampSeconds = 0.03;
constexpr double mixRampSeconds = 0.02;
constexpr double bypassRampSeconds = 0.01;

double smoothing (double seconds, double rate) noexcept
{
    return 1.0 - std::exp (-1.0 / (seconds * rate));
}

int rampLength (double seconds, double rate) noexcept
{
    return std::max (1, (int) std::lround (seconds * rate));
}

// Both channels' float lanes through double precision, rounded back to
// float: each lane is the float tanh of its argument or its neighbour.
inline Lanes hyperbolicTangent (Lanes x) noexcept
{
    return dsp::lanesFromPair (dsp::tanhPairForFloat (dsp::pairFromLanes (x)));
}

// The settings' ranges, from the parameter list; built on the message side
// by the first engine's constructor. Both levellers take the same settings,
// whose fields are the valve unit's parameters (the solid-state list leaves
// some out, which its converter writes as 0, and names the HF control
// differently, with the same range).
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    static const Gate gate (buildValveLevelerParameterDescriptors(),
                            { Gate::plain ("peak-reduction", &Settings::peakReduction), Gate::plain ("gain", &Settings::gain),
                              Gate::percent ("hf-emphasis", &Settings::hfEmphasis), Gate::percent ("mix", &Settings::mix),
                              Gate::plain ("input-trim", &Settings::inputTrim), Gate::plain ("output-trim", &Settings::outputTrim),
                              Gate::plain ("calibration", &Settings::calibration), Gate::plain ("headroom", &Settings::headroom) });
    return gate;
}

} // namespace

template <typename Sample>
void OnePole<Sample>::design (double cornerHz, double rate) noexcept
{
    const double f = std::min (cornerHz, 0.49 * rate);
    const double t = std::tan (std::numbers::pi * f / rate);
    // Float lanes take the coefficient as the scalar float filter has it.
    if constexpr (std::is_same_v<Sample, Lanes>)
        g = Lanes {} + (float) (t / (1.0 + t));
    else
        g = Sample {} + (t / (1.0 + t));
    s = Sample {};
}

template struct OnePole<Lanes>;
template struct OnePole<dsp::DoublePair>;

Leveler::Leveler (const LevelerProfile& profileToUse) : profile (profileToUse)
{
    // The two built-in profiles each switch on one set of the kernel's
    // optional stages; their kernels are built with those fixed.
    const bool valveShape = (double) profile.slow.weight <= 0.0 && profile.cell[2].weight != 0.0f
                            && profile.solidStateAmplifier == 0 && profile.outputClipLevel > 0.0f
                            && profile.detectorHfRollOffShare > 0.0f;
    const bool solidStateShape = (double) profile.slow.weight > 0.0 && profile.cell[2].weight == 0.0f
                                 && profile.solidStateAmplifier != 0 && profile.outputClipLevel <= 0.0f
                                 && profile.detectorHfRollOffShare <= 0.0f;
    shape = valveShape ? Shape::valve : (solidStateShape ? Shape::solidState : Shape::any);
    settingsGate();
}

template <typename Value>
void Leveler::designCellTimeConstants (OpticalCellOf<Value>& cell, const LevelerProfile& p, double rate) noexcept
{
    const auto coefficient = [rate] (double seconds) { return Value {} + smoothing (seconds, rate); };
    cell.w0 = Value {} + (double) p.cell[0].weight;
    cell.w1 = Value {} + (double) p.cell[1].weight;
    cell.w2 = Value {} + (double) p.cell[2].weight;
    cell.attack0 = coefficient (p.cell[0].attackSeconds);
    cell.release0 = coefficient (p.cell[0].releaseSeconds);
    cell.attack1 = coefficient (p.cell[1].attackSeconds);
    cell.release1 = coefficient (p.cell[1].releaseSeconds);
    cell.attack2 = coefficient (p.cell[2].attackSeconds);
    cell.release2 = coefficient (p.cell[2].releaseSeconds);
    cell.releaseShort = coefficient (releaseShortSeconds);
    cell.releaseMedium = coefficient (releaseMediumSeconds);
    cell.memory1Attack = coefficient (memoryAttack1Seconds);
    cell.memory1Release = coefficient (memoryRelease1Seconds);
    cell.memory2Attack = coefficient (memoryAttack2Seconds);
    cell.memory2Release = coefficient (p.slow.releaseSeconds);
    cell.slowFloor = (double) p.slow.weight > 0.0;
    cell.ws = Value {} + (double) p.slow.weight;
    cell.slowAttack = coefficient (p.slow.attackSeconds);
    cell.slowRelease = coefficient (p.slow.releaseSeconds);
    cell.clearStates();
}

template void Leveler::designCellTimeConstants (OpticalCell&, const LevelerProfile&, double) noexcept;
template void Leveler::designCellTimeConstants (OpticalCellPair&, const LevelerProfile&, double) noexcept;

bool Leveler::prepare (int numChannels, bool allowOversampling, double sampleRate)
{
    if (! isSupportedConfiguration (numChannels, sampleRate))
        return false;

    hostRate = sampleRate;
    channels = numChannels;
    path.prepare (allowOversampling, sampleRate);
    const double fs = path.getInternalRate();

    auto& ch = state;
    designCellTimeConstants (ch.cell, profile, fs);
    ch.hfEmphasis.design (hfEmphasisHz, fs);
    ch.hfRollOff.design (hfRollOffHz, fs);
    ch.cellSmoothing.design (cellSmoothingHz, fs);
    ch.inputTransformer.design (profile.inputTransformerCornerHz, fs);
    ch.outputTransformer.design (profile.outputTransformerCornerHz, fs);
    ch.dcBlocker.design (dcBlockerHz, fs);
    ch.outputHighPass.design (outputHighPassHz, fs);

    drive = profile.amplifierDrive;
    bias = std::max (1e-4f, profile.amplifierBias);
    tanhBias = hyperbolicTangent (Lanes {} + bias)[0];
    normaliser = 1.0f / ((1.0f - tanhBias * tanhBias) * drive);

    for (auto* ramp : { &inputGain, &makeupGain, &outputGain, &limitAmount, &linkAmount })
        ramp->reset (rampLength (gainRampSeconds, fs), 1.0f);
    mix.reset (rampLength (mixRampSeconds, hostRate), 1.0f);
    bypass.reset (rampLength (bypassRampSeconds, hostRate), 0.0f);

    prepared = true;
    settings = Settings { .gain = profile.defaultGainPosition };
    updateCoefficients (settings);
    reset();
    return true;
}

void Leveler::updateCoefficients (const Settings& s) noexcept
{
    // Each ramp starts a glide only when its target moves.
    inputGain.setTarget (decibelsToGain (s.inputTrim - s.headroom));
    makeupGain.setTarget ((float) profile.makeupGain (s.gain));
    outputGain.setTarget (decibelsToGain (s.headroom + s.outputTrim));
    detectorGain = decibelsToGain (s.calibration) * (float) profile.peakReductionGain (s.peakReduction);
    hfEmphasis = s.hfEmphasis;

    limitAmount.setTarget (s.limit ? profile.limitAmount : 0.0f);
    linkAmount.setTarget (s.linked ? 1.0f : 0.0f);
    mix.setTarget (s.mix);
    bypass.setTarget (s.bypass ? 1.0f : 0.0f);
}

bool Leveler::setSettings (const Settings& s, bool immediate)
{
    if (! settingsGate().apply (prepared, s, settings, [this] (const Settings& next) { updateCoefficients (next); }))
        return false;

    if (immediate)
        for (auto* ramp : { &inputGain, &makeupGain, &outputGain, &limitAmount, &linkAmount, &mix, &bypass })
            jumpToTarget (*ramp);
    return true;
}

void Leveler::clearSignalState() noexcept
{
    path.clearFilters();
    auto& ch = state;
    ch.cell.clearStates();
    for (auto* filter : { &ch.hfEmphasis, &ch.hfRollOff, &ch.inputTransformer, &ch.outputTransformer, &ch.dcBlocker,
                          &ch.outputHighPass })
        filter->s = Lanes {};
    ch.cellSmoothing.s = dsp::DoublePair {};
    ch.cellGain = dsp::DoublePair { 1.0, 1.0 };
    ch.lightPower = dsp::DoublePair {};
    ch.previousDetector = Lanes {};
}

void Leveler::reset() noexcept
{
    clearSignalState();
    path.dry.clear();
    for (auto* ramp : { &inputGain, &makeupGain, &outputGain, &limitAmount, &linkAmount, &mix, &bypass })
        jumpToTarget (*ramp);
    inputPeak = outputPeak = gainReductionDb = 0.0f;
}

void Leveler::setExternalKey (const float* const* keyChannels, int numKeyChannels) noexcept
{
    keyPointers = numKeyChannels > 0 ? keyChannels : nullptr;
    keyCount = keyPointers != nullptr ? std::min (numKeyChannels, maxChannels) : 0;
}

inline Leveler::KernelGains Leveler::nextKernelGains() noexcept
{
    if (kernelRampsIdle)
        return idleGains;
    return { inputGain.next(), makeupGain.next(), outputGain.next(), limitAmount.next(), linkAmount.next() };
}

// Four frames' channel pairs as one octet (frame j in lanes 2j, 2j + 1),
// and frame j back out of one.
[[gnu::always_inline]] inline void packFrames (const Lanes (&frames)[4], dsp::FloatOctet& octet) noexcept
{
    const Lanes first = __builtin_shufflevector (frames[0], frames[1], 0, 1, 4, 5);
    const Lanes second = __builtin_shufflevector (frames[2], frames[3], 0, 1, 4, 5);
    octet = __builtin_shufflevector (first, second, 0, 1, 2, 3, 4, 5, 6, 7);
}

[[gnu::always_inline]] inline Lanes frameOf (const dsp::FloatOctet& octet, int j) noexcept
{
    switch (j)
    {
        case 0: return __builtin_shufflevector (octet, octet, 0, 1, 0, 1);
        case 1: return __builtin_shufflevector (octet, octet, 2, 3, 2, 3);
        case 2: return __builtin_shufflevector (octet, octet, 4, 5, 4, 5);
        default: return __builtin_shufflevector (octet, octet, 6, 7, 6, 7);
    }
}

// Soft saturation of a transformer core, four frames at once, from its input
// x and the low band lp of it (below the corner): the low band bends, the
// rest passes straight.
[[gnu::always_inline]] inline void transformerShape (float saturation, const dsp::FloatOctet& lp, const dsp::FloatOctet& x,
                                                     dsp::FloatOctet& result) noexcept
{
    const dsp::FloatOctet bent = saturation * lp;
    dsp::FloatOctet root;
    dsp::sqrtOctet (bent * bent + 1.0f, root);
    result = lp / root + x - lp;
}

// The first n entries of an array of whole octets set to v, octet by octet.
inline void fillOctets (float* entries, int n, float v) noexcept
{
    const dsp::FloatOctet octet = dsp::FloatOctet {} + v;
    for (int i = 0; i < n; i += 8)
        __builtin_memcpy (entries + i, &octet, sizeof octet);
}

template <int numChannels, bool keyed, Leveler::Shape shape>
inline void Leveler::processSample (ChunkFrames& frames, int first, int last) noexcept
{
    auto& ch = state;

    // What the profile switches on or off, fixed for the two built-in
    // shapes and read from the profile otherwise.
    auto& cell = ch.cell;
    const bool slowFloor = shape == Shape::any ? cell.slowFloor : shape == Shape::solidState;
    const bool solidStateAmplifier = shape == Shape::any ? profile.solidStateAmplifier != 0 : shape == Shape::solidState;
    // A follower of weight 0 adds exactly nothing (its weighted step is a
    // zero); the solid-state cell has one, left out.
    const bool thirdFollower = shape == Shape::any ? cell.w2[0] != 0.0 || cell.w2[1] != 0.0 : shape == Shape::valve;
    const float clip = shape == Shape::solidState ? 0.0f : profile.outputClipLevel;
    const float share = shape == Shape::solidState ? 0.0f : profile.detectorHfRollOffShare;

    // The chain: each frame's cell gain comes from the detector of the frame
    // before, so the detector and the cell run frame by frame. Everything
    // of a frame that does not wait for the cell gain is worked out while
    // the previous frame's gain is still being computed: the detector's two
    // filters fold into one affine map of their input, the weighted sum of
    // the cell's followers and the floor and smoothing terms are taken from
    // the states ahead of time, and LIMIT's share joins the cell gain in one
    // quotient, (1 + L s^5) / (1 + s^5) = L + (1 - L) / (1 + s^5). So the
    // chain holds only what depends on it; the results differ from the
    // step-by-step forms by rounding.
    //
    // A mono engine runs its channel in both lanes: the second lane then
    // repeats the first exactly and only the first is used.
    using dsp::DoublePair;
    const float hf = hfEmphasis;
    const Lanes emphasisG = ch.hfEmphasis.g, rollOffG = ch.hfRollOff.g;
    // e = d - hf LP(d) = d k1 - c1 s1 and h = e - share (e - LP(e)) = e k2 + c2 s2.
    const Lanes k1 = 1.0f - hf * emphasisG, c1 = hf * (1.0f - emphasisG);
    const Lanes k2 = 1.0f - share * (1.0f - rollOffG), c2 = share * (1.0f - rollOffG);
    const Lanes k = k1 * k2;
    const float detectorScale = detectorGain;

    // The cell's weighted follower steps w (x - f) c, rising or falling.
    const DoublePair weightedAttack0 = cell.w0 * cell.attack0, weightedRelease0 = cell.w0 * cell.release0;
    const DoublePair weightedAttack1 = cell.w1 * cell.attack1;
    const DoublePair weightedAttack2 = cell.w2 * cell.attack2, weightedRelease2 = cell.w2 * cell.release2;
    const DoublePair weightedSlowAttack = cell.ws * cell.slowAttack, weightedSlowRelease = cell.ws * cell.slowRelease;
    const DoublePair smoothingG = ch.cellSmoothing.g, smoothingKeep = 1.0 - smoothingG;
    const float knee = 0.8f * clip, width = 0.2f * clip;
    const float twiceDrive = 2.0f * drive, risingSlope = (1.0f - tanhBias) * drive, fallingSlope = (1.0f + tanhBias) * drive;

    const int secondChannel = numChannels == 2 ? 1 : 0;

    // One frame of the chain; returns the signal behind the cell.
    const auto chainStep = [&] (int f, Lanes y) __attribute__ ((always_inline)) {
        const float gIn = frames.inputGain[f], link = frames.link[f];
        const double limit = frames.limit[f];

        // Off the chain: the parts of the detector and cell that come from
        // their states.
        const Lanes cellGain = dsp::lanesFromPair (ch.cellGain); // of the previous frame
        const Lanes u = y * cellGain;
        const Lanes detectorOffset = k2 * -(c1 * ch.hfEmphasis.s) + c2 * ch.hfRollOff.s;
        DoublePair followers = cell.w0 * cell.f0 + cell.w1 * cell.f1;
        if (thirdFollower)
            followers = followers + cell.w2 * cell.f2;
        const DoublePair floorNow = cell.ws * cell.s;
        const DoublePair smoothingFrom = ch.cellSmoothing.s * smoothingKeep;
        const DoublePair falling1 = slowFloor ? programRelease (cell) : cell.release1;
        const DoublePair weightedFalling1 = cell.w1 * falling1;

        // The detector: d = u + L (y - u), or the key heard through the cell
        // (channel 0's gain for both keys of a mono engine).
        const DoublePair power = ch.lightPower;
        DoublePair heard = (1.0 + limit * power) / (1.0 + power);
        if constexpr (keyed && numChannels == 1)
            heard = __builtin_shufflevector (heard, heard, 0, 0);
        const Lanes through = dsp::lanesFromPair (heard);
        Lanes source = y;
        if constexpr (keyed)
            source = dsp::lanesOf (frames.key[0][f], frames.key[1][f]) * gIn;
        const Lanes d = source * through;
        const Lanes h = (source * k) * through + detectorOffset;

        const Lanes e = d - hf * ch.hfEmphasis.lowPass (d);
        if (share > 0.0f)
            ch.hfRollOff.lowPass (e);

        // Mean of |signal| over the interval from the previous sample to
        // this one, with the signal taken as a straight line between them:
        // a rectifier that does not depend on where the samples fall.
        const Lanes p = ch.previousDetector;
        const Lanes sum = dsp::absLanes (p) + dsp::absLanes (h);
        const auto sameSide = (p > 0.0f) == (h > 0.0f);
        const auto halfSum = sameSide || sum <= 1e-20f;
        const Lanes mean = halfSum ? 0.5f * sum : (p * p + h * h) / (2.0f * sum);
        ch.previousDetector = h;
        Lanes det = mean * detectorScale;
        if constexpr (keyed && numChannels == 1)
            det = Lanes {} + std::max (det[0], det[1]);

        // Each cell hears its own detector or, linked, the other's when louder.
        const DoublePair detectors = dsp::pairFromLanes (det);
        const DoublePair other = __builtin_shufflevector (detectors, detectors, 1, 0);
        const DoublePair in = dsp::maxPair (detectors, (double) link * other);

        // The cell's followers, their weighted sum taken as the sum before
        // plus the weighted steps.
        const DoublePair step0 = in - cell.f0, step1 = in - cell.f1;
        const auto rising0 = in > cell.f0, rising1 = in > cell.f1;
        DoublePair cellOut = step0 * (rising0 ? weightedAttack0 : weightedRelease0)
                             + step1 * (rising1 ? weightedAttack1 : weightedFalling1);
        if (thirdFollower)
        {
            const DoublePair step2 = in - cell.f2;
            const auto rising2 = in > cell.f2;
            cellOut = cellOut + (step2 * (rising2 ? weightedAttack2 : weightedRelease2) + followers);
            cell.f2 += step2 * (rising2 ? cell.attack2 : cell.release2);
        }
        else
        {
            cellOut = cellOut + followers;
        }
        cell.f0 += step0 * (rising0 ? cell.attack0 : cell.release0);
        cell.f1 += step1 * (rising1 ? cell.attack1 : falling1);

        DoublePair light = cellOut;
        if (slowFloor)
        {
            const DoublePair slowStep = cellOut - cell.s;
            const auto slowRising = cellOut > cell.s;
            const DoublePair floorLevel = floorNow + slowStep * (slowRising ? weightedSlowAttack : weightedSlowRelease);
            cell.s += slowStep * (slowRising ? cell.slowAttack : cell.slowRelease);
            cell.m1 += (cellOut - cell.m1) * (cellOut > cell.m1 ? cell.memory1Attack : cell.memory1Release);
            cell.m2 += (cellOut - cell.m2) * (cellOut > cell.m2 ? cell.memory2Attack : cell.memory2Release);
            light = floorLevel < cellOut ? cellOut : floorLevel;
        }

        // The cell's smoothing low-pass, its output as s (1 - G) + G x.
        const DoublePair smoothingStep = (light - ch.cellSmoothing.s) * smoothingG;
        const DoublePair smoothed = smoothingFrom + smoothingG * light;
        ch.cellSmoothing.s = smoothed + smoothingStep;

        const DoublePair smoothed2 = smoothed * smoothed;
        ch.lightPower = smoothed2 * smoothed2 * smoothed;
        ch.cellGain = 1.0 / (1.0 + ch.lightPower);
        frames.cellGain[f] = ch.cellGain;
        return u;
    };

    // The amplifier's saturation carries no state: four frames at a time.
    const auto amplify = [&] (const dsp::FloatOctet& u, int group, dsp::FloatOctet& w) __attribute__ ((always_inline)) {
        dsp::FloatOctet gM;
        dsp::loadOctet (frames.makeupGain + 2 * group, gM);
        const dsp::FloatOctet z = u * gM;
        if (solidStateAmplifier)
        {
            const dsp::FloatOctet driven = drive * z;
            dsp::FloatOctet root;
            dsp::sqrtOctet (driven * driven + 1.0f, root);
            w = z / root;
        }
        else
        {
            // (tanh (d + b) - tanh b) / ((1 - tanh^2 b) drive) with d = drive z
            // is tanh d / ((1 + tanh b tanh d) drive): written with
            // t = e^(-2|d|) - 1, so that tanh |d| = -t / (t + 2), it is
            // -t / (2 drive + t (1 -+ tanh b) drive) with the sign of d. No
            // difference of nearby values, one quotient.
            const dsp::FloatOctet d = drive * z;
            dsp::BitsOctet bits, sign;
            __builtin_memcpy (&bits, &d, sizeof bits);
            sign = bits & INT32_MIN;
            bits &= INT32_MAX;
            dsp::FloatOctet magnitude, t;
            __builtin_memcpy (&magnitude, &bits, sizeof magnitude);
            magnitude = magnitude > 10.0f ? dsp::FloatOctet {} + 10.0f : magnitude; // e^-20 - 1 is -1 in float
            dsp::expm1Octet (-2.0f * magnitude, t);
            const dsp::FloatOctet slope = sign != 0 ? dsp::FloatOctet {} + fallingSlope : dsp::FloatOctet {} + risingSlope;
            const dsp::FloatOctet shaped = -t / (twiceDrive + t * slope);
            __builtin_memcpy (&bits, &shaped, sizeof bits);
            bits = (bits & INT32_MAX) | sign; // -t is -0 at d = 0
            __builtin_memcpy (&w, &bits, sizeof w);
        }
    };

    // The filters behind it, frame by frame: up to the output
    // transformer's low band, then, after its saturation, the high-pass.
    const auto outputFilters = [&] (Lanes& w, Lanes& lowBand) __attribute__ ((always_inline)) {
        if (! solidStateAmplifier)
            w -= ch.dcBlocker.lowPass (w); // the bias makes the stage asymmetric

        if (clip > 0.0f)
        {
            const Lanes magnitude = dsp::absLanes (w);
            const auto over = magnitude > knee;
            if (over[0] | over[1])
            {
                const Lanes clipped = knee + width * hyperbolicTangent ((magnitude - knee) / width);
                w = over ? (w < 0.0f ? -clipped : clipped) : w;
            }
        }

        lowBand = ch.outputTransformer.lowPass (w);
    };
    const auto outputEnd = [&] (int f, Lanes q) __attribute__ ((always_inline)) {
        const Lanes out = (q - ch.outputHighPass.lowPass (q)) * frames.outputGain[f];
        frames.output[0][f] = out[0];
        frames.output[1][f] = out[1];
    };
    const auto inputLowBand = [&] (int f, Lanes& x, Lanes& lowBand) __attribute__ ((always_inline)) {
        x = dsp::lanesOf (frames.input[0][f], frames.input[secondChannel][f]) * frames.inputGain[f];
        lowBand = ch.inputTransformer.lowPass (x);
    };
    const float inputSaturation = profile.inputTransformerSaturation;
    const float outputSaturation = profile.outputTransformerSaturation;

    // Four frames at a time: their input stage, their chain, then their
    // amplifier and output filters, which wait only for the signal behind
    // the cell and so overlap the chain of the next four. The transformers'
    // and the amplifier's saturations carry no state and take the four
    // frames at once; the four frames' values stay in registers. A last
    // group of fewer frames has zeros in the lanes of the missing ones, so
    // that the saturations meet plain numbers only.
    const auto group = [&] (int f, int n) __attribute__ ((always_inline)) {
        Lanes x[4] {}, low[4] {};
#pragma GCC unroll 4
        for (int j = 0; j < n; ++j)
            inputLowBand (f + j, x[j], low[j]);
        dsp::FloatOctet octetX, octetLow, shaped;
        packFrames (x, octetX);
        packFrames (low, octetLow);
        transformerShape (inputSaturation, octetLow, octetX, shaped);

        Lanes u[4] {};
#pragma GCC unroll 4
        for (int j = 0; j < n; ++j)
            u[j] = chainStep (f + j, frameOf (shaped, j));

        dsp::FloatOctet octetU, amplified;
        packFrames (u, octetU);
        amplify (octetU, f, amplified);

        Lanes w[4] {};
#pragma GCC unroll 4
        for (int j = 0; j < n; ++j)
        {
            w[j] = frameOf (amplified, j);
            outputFilters (w[j], low[j]);
        }
        packFrames (w, octetX);
        packFrames (low, octetLow);
        transformerShape (outputSaturation, octetLow, octetX, shaped);
#pragma GCC unroll 4
        for (int j = 0; j < n; ++j)
            outputEnd (f + j, frameOf (shaped, j));
    };

    int f = first;
    for (; f + 4 <= last; f += 4)
        group (f, 4);
    if (f < last)
    {
        std::fill (frames.makeupGain + 2 * last, frames.makeupGain + 2 * (f + 4), 0.0f);
        group (f, last - f);
    }
}

template <int numChannels, bool keyed>
inline void Leveler::processOversampled (ChunkFrames& frames, const float (&in)[2][chunkSamples],
                                         const float (&keys)[2][chunkSamples], int from, int count,
                                         float (&wet)[2][chunkSamples]) noexcept
{
    const int framesPerSample = path.framesPerSample();
    const int firstFrame = from * framesPerSample, lastFrame = (from + count) * framesPerSample;
    for (int c = 0; c < numChannels; ++c)
        path.up (c, in[c] + from, frames.input[c] + firstFrame, count);
    if constexpr (keyed)
        for (int c = 0; c < 2; ++c)
            path.upKey (c, keys[c] + from, frames.key[c] + firstFrame, count);

    if (shape == Shape::valve)
        processSample<numChannels, keyed, Shape::valve> (frames, firstFrame, lastFrame);
    else if (shape == Shape::solidState)
        processSample<numChannels, keyed, Shape::solidState> (frames, firstFrame, lastFrame);
    else
        processSample<numChannels, keyed, Shape::any> (frames, firstFrame, lastFrame);

    for (int c = 0; c < numChannels; ++c)
        path.down (c, frames.output[c] + firstFrame, wet[c] + from, count);
}

template <int numChannels, bool keyed>
void Leveler::processChunk (float* const* io, int start, int numSamples) noexcept
{
    float in[2][chunkSamples], dry[2][chunkSamples], keys[2][chunkSamples];
    float peak = inputPeak;
    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < numSamples; ++i)
        {
            in[c][i] = sanitiseInput (io[c][start + i]);
            peak = std::max (peak, std::fabs (in[c][i]));
            dry[c][i] = path.dry.step (c, in[c][i]);
        }
    inputPeak = peak;
    if constexpr (keyed)
        for (int i = 0; i < numSamples; ++i)
        {
            keys[0][i] = sanitiseInput (keyPointers[0][start + i]);
            keys[1][i] = keyCount >= 2 ? sanitiseInput (keyPointers[1][start + i]) : keys[0][i];
        }

    // The kernel's ramps tick once per frame whatever happens to the signal
    // state, so the chunk's values are taken once.
    ChunkFrames frames;
    const int framesPerSample = path.framesPerSample();
    const int numFrames = numSamples * framesPerSample;
    if (kernelRampsIdle)
    {
        fillOctets (frames.inputGain, numFrames, idleGains.input);
        fillOctets (frames.makeupGain, 2 * numFrames, idleGains.makeup);
        fillOctets (frames.outputGain, numFrames, idleGains.output);
        fillOctets (frames.limit, numFrames, idleGains.limit);
        fillOctets (frames.link, numFrames, idleGains.link);
    }
    else
    {
        for (int f = 0; f < numFrames; ++f)
        {
            const auto [gIn, gM, gO, limit, link] = nextKernelGains();
            frames.inputGain[f] = gIn;
            frames.makeupGain[2 * f] = frames.makeupGain[2 * f + 1] = gM;
            frames.outputGain[f] = gO;
            frames.limit[f] = limit;
            frames.link[f] = link;
        }
    }

    // A non-finite output clears the signal state at its sample; the kernel
    // then runs again from the next one. Dry lines and ramps go on as they
    // are.
    float wet[2][chunkSamples];
    int from = 0;
    while (from < numSamples)
    {
        dsp::DoublePair frameMinimum = minimumGain;
        processOversampled<numChannels, keyed> (frames, in, keys, from, numSamples - from, wet);

        for (int f = from * framesPerSample; f < numFrames; ++f)
            frameMinimum = dsp::minPair (frameMinimum, frames.cellGain[f]);

        // While neither ramp moves, the whole rest of the chunk is mixed at
        // once; when a sample is not finite, the sample by sample path below
        // writes it all again.
        if (! mix.isRamping() && ! bypass.isRamping())
        {
            const float m = mix.target, b = bypass.target;
            float peak = outputPeak;
            bool finite = true;
            for (int c = 0; c < numChannels; ++c)
                for (int i = from; i < numSamples; ++i)
                {
                    float y = dry[c][i];
                    if (b < 1.0f)
                    {
                        const float u = dry[c][i] + (wet[c][i] - dry[c][i]) * m;
                        y = u + (dry[c][i] - u) * b;
                    }
                    finite &= std::isfinite (y);
                    peak = std::max (peak, std::fabs (y));
                    io[c][start + i] = y;
                }
            if (finite)
            {
                outputPeak = peak;
                minimumGain = dsp::minPair (minimumGain, frameMinimum);
                break;
            }
        }

        int restartAt = numSamples;
        for (int i = from; i < numSamples; ++i)
        {
            for (int f = i * framesPerSample; f < (i + 1) * framesPerSample; ++f)
                minimumGain = dsp::minPair (minimumGain, frames.cellGain[f]);

            const float m = mix.next();
            const float b = bypass.next();
            bool cleared = false;
            for (int c = 0; c < numChannels; ++c)
            {
                float y = dry[c][i];
                if (b < 1.0f)
                {
                    const float u = dry[c][i] + (wet[c][i] - dry[c][i]) * m;
                    y = u + (dry[c][i] - u) * b;
                }
                if (! std::isfinite (y))
                {
                    clearSignalState();
                    cleared = true;
                    y = 0.0f;
                }
                outputPeak = std::max (outputPeak, std::fabs (y));
                io[c][start + i] = y;
            }
            if (cleared)
            {
                restartAt = i + 1;
                break;
            }
        }
        from = restartAt;
    }
}

template <int numChannels, bool keyed>
void Leveler::processBlock (float* const* io, int numSamples) noexcept
{
    for (int start = 0; start < numSamples; start += chunkSamples)
        processChunk<numChannels, keyed> (io, start, std::min (chunkSamples, numSamples - start));
}

// On x86-64 Linux built twice, for AVX2 and for the baseline, picked once at
// load time. Both builds run the same additions, multiplications, divisions
// and square roots in the same order (no fused multiply-add), so they give
// the same bits. Everything it calls is inlined (flatten), so that the
// kernel's build follows and no step of it is left behind a call.
[[gnu::flatten]] ORVIK_CLONE_FOR_AVX2
bool Leveler::process (float* const* io, int numChannels, int numSamples)
{
    if (! prepared || ! isProcessableBlock (io, numChannels, channels, numSamples))
        return false;

    inputPeak = outputPeak = 0.0f;
    minimumGain = dsp::DoublePair { 1.0, 1.0 };
    kernelRampsIdle = ! (inputGain.isRamping() || makeupGain.isRamping() || outputGain.isRamping()
                         || limitAmount.isRamping() || linkAmount.isRamping());
    idleGains = { inputGain.target, makeupGain.target, outputGain.target, limitAmount.target, linkAmount.target };

    const bool keyed = keyPointers != nullptr;
    if (channels == 2)
        keyed ? processBlock<2, true> (io, numSamples) : processBlock<2, false> (io, numSamples);
    else
        keyed ? processBlock<1, true> (io, numSamples) : processBlock<1, false> (io, numSamples);

    const double deepest = std::min (minimumGain[0], minimumGain[1]);
    gainReductionDb = (float) (20.0 * std::log10 (1.0 / std::max (1e-12, deepest)));
    return true;
}

void Leveler::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
    meters[MeterSnapshot::gainReductionDb] = gainReductionDb;
}

} // namespace orvik::opto
