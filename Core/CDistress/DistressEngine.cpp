#include "Core/CDistress/DistressEngine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "Core/CDistress/DistressParameters.h"
#include "engine/CoreFrame.h"
#include "engine/SettingsGate.h"
#include "engine/dsp/FastMath.h"
#include "engine/dsp/LaneMath.h"
#include "engine/util/TargetClones.h"

namespace orvik::distress
{
namespace
{

using dsp::DoublePair;
using dsp::DoubleQuad;
using Float4 = float __attribute__ ((vector_size (16)));

constexpr double pi = 3.14159265358979323846;

// Knob laws: gain in dB against position, linear inside a segment. The input
// law has no point at 6.5; the output law has one, so that the default
// output position lands exactly on +6.345 dB.
constexpr std::array<double, 12> inputLawPositions = { 0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 10.5 };
constexpr std::array<double, 12> inputGainDb = { -48.699, -19.502, -9.151, -4.39, -1.85, 0.0, 5.948, 10.338, 13.758, 17.595, 21.293, 21.294 };
constexpr std::array<double, 13> outputLawPositions = { 0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 6.5, 7.0, 8.0, 9.0, 10.0, 10.5 };
constexpr std::array<double, 13> outputGainDb = { -79.741, -20.494, -10.833, -6.522, -4.082, -2.282, 4.135, 6.345, 8.106, 11.527, 15.305, 19.255, 19.256 };

// Time laws against the attack or release position.
constexpr std::array<double, 7> timeLawPositions = { 0.0, 2.0, 4.0, 5.0, 6.0, 8.0, 10.5 };
constexpr std::array<double, 7> attackTimeS = { 0.00004, 0.000207, 0.000854, 0.00137, 0.00183, 0.00544, 0.0162 };        // geometric
constexpr std::array<double, 7> secondStageRiseFactor = { 0.08, 0.36, 0.73, 1.0, 1.16, 1.82, 2.6 };                      // linear
constexpr std::array<double, 7> releaseTimeS = { 0.0344, 0.0783, 0.118, 0.169, 0.288, 0.645, 0.751 };                    // geometric
constexpr std::array<double, 7> tenToOneMemoryReleaseS = { 1.0, 1.0, 1.0, 1.0, 1.5, 5.0, 9.0 };                          // geometric

// Per ratio choice, "1:1" ... "NUKE".
constexpr std::array<double, 8> attackTimeScale = { 1.0, 4.5, 2.8, 1.8, 1.0, 0.5, 0.3, 0.35 };
constexpr std::array<double, 8> secondStageRiseBaseS = { 0.4, 1.0, 0.74, 0.52, 0.4, 0.004, 0.002, 0.002 };

// "10:1" has its own release behaviour throughout.
constexpr int tenToOne = 5;

// Gain reduction in dB at detector levels -60, -57, ..., 0 dBFS, per ratio
// choice 1..7 (choice 0 compresses nothing).
constexpr int curvePoints = 21;
constexpr double curves[7][curvePoints] = {
    { 0.071, 0.09, 0.093, 0.097, 0.103, 0.112, 0.124, 0.142, 0.177, 0.238, 0.362, 0.62, 1.144, 2.088, 3.509, 5.177, 7.07, 9.129, 11.315, 13.588, 15.938 }, // "2:1"
    { 0, 0, 0, 0, 0, 0, 0, 0.001, 0.001, 0.003, 0.008, 0.029, 0.161, 0.831, 2.307, 4.289, 6.467, 8.778, 11.199, 13.665, 16.185 },                       // "3:1"
    { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.001, 0.01, 0.144, 1.141, 3.045, 5.289, 7.656, 10.138, 12.676, 15.255, 17.87 },                                    // "4:1"
    { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.001, 0.087, 1.679, 4.107, 6.668, 9.317, 12.006, 14.718, 17.459 },                                           // "6:1"
    { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.001, 1.256, 3.972, 6.775, 9.607, 12.454, 15.312, 18.176, 21.019 },                                          // "10:1"
    { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.001, 0.002, 0.003, 1.711, 4.611, 7.526, 10.48, 13.404, 16.337 },                                            // "20:1"
    { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.001, 0.002, 2.317, 5.253, 8.201, 11.163, 14.113, 17.074, 20.037 },                                          // "NUKE"
};

// Detector level below which a curve gives exactly 0: the level of the last
// point of its leading run of zeros, a hair lower so that rounding in the
// logarithm can never land on the next segment.
struct SilentLevels
{
    double level[7];
};

constexpr SilentLevels findSilentLevels()
{
    SilentLevels result {};
    for (int c = 0; c < 7; ++c)
    {
        int last = -1;
        while (last + 1 < curvePoints && curves[c][last + 1] == 0.0)
            ++last;
        // 10^((3 last - 60) / 20) without a constexpr pow: 3 dB steps.
        double level = 0.0;
        if (last >= 0)
        {
            level = 0.001;
            for (int i = 0; i < last; ++i)
                level *= 1.4125375446227544; // 10^(3 / 20)
            level *= 1.0 - 1e-9;
        }
        result.level[c] = level;
    }
    return result;
}

constexpr SilentLevels silentBelow = findSilentLevels();

// The curves by segment, for a lookup without branches: segment i (0..19)
// runs from point i to point i + 1, segment 20 is the straight continuation
// above 0 dBFS. Each holds the value at its start and its rise per 3 dB, the
// same differences the interpolation takes between neighbouring points.
struct CurveSegment
{
    double base, rise;
};
using CurveSegments = std::array<CurveSegment, curvePoints>;

constexpr std::array<CurveSegments, 7> curveSegments = [] {
    std::array<CurveSegments, 7> result {};
    for (std::size_t c = 0; c < 7; ++c)
    {
        for (std::size_t i = 0; i + 1 < curvePoints; ++i)
            result[c][i] = { curves[c][i], curves[c][i + 1] - curves[c][i] };
        result[c][curvePoints - 1] = { curves[c][curvePoints - 1], curves[c][curvePoints - 1] - curves[c][curvePoints - 2] };
    }
    return result;
}();

// Four entries of two doubles each, read at four indices, as the quads of
// their first and of their second members. The entries are loaded whole
// and interleaved in registers.
template <typename Entry>
inline void readPairs (const Entry* table, int i0, int i1, int i2, int i3, DoubleQuad& first, DoubleQuad& second) noexcept
{
    static_assert (sizeof (Entry) == sizeof (DoublePair));
    DoublePair p0, p1, p2, p3;
    __builtin_memcpy (&p0, table + i0, sizeof p0);
    __builtin_memcpy (&p1, table + i1, sizeof p1);
    __builtin_memcpy (&p2, table + i2, sizeof p2);
    __builtin_memcpy (&p3, table + i3, sizeof p3);
    const DoubleQuad q02 = __builtin_shufflevector (p0, p2, 0, 1, 2, 3);
    const DoubleQuad q13 = __builtin_shufflevector (p1, p3, 0, 1, 2, 3);
    first = __builtin_shufflevector (q02, q13, 0, 4, 2, 6);
    second = __builtin_shufflevector (q02, q13, 1, 5, 3, 7);
}

using Bits32Quad = std::int32_t __attribute__ ((vector_size (16)));

// The curve position W = (20 log10 d + 60) / 3 lane by lane, for positive,
// finite, normal d: log2 d = e + log2 m with m in [1, 2), taken as
// log2 (1 / invC) + log2 (1 + r) from the table of the scalar log2, so that
// r = m invC - 1 stays within 1/256 and a short series needs no division.
// The series to r^6 leaves less than 3e-18, so W is within a few double
// ulps of its exact value.
inline void curvePositionQuad (const DoubleQuad& d, DoubleQuad& position) noexcept
{
    using fastmath::detail::log2Table;
    using fastmath::detail::log2TableBits;
    dsp::BitsQuad bits;
    __builtin_memcpy (&bits, &d, sizeof bits);
    // The biased exponent as a double: placed in the low mantissa bits of
    // 2^52 and taken out again, exact.
    constexpr std::int64_t twoTo52Bits = std::int64_t { 0x433 } << 52;
    dsp::BitsQuad exponentBits = (bits >> 52) + twoTo52Bits;
    DoubleQuad exponent;
    __builtin_memcpy (&exponent, &exponentBits, sizeof exponent);
    exponent -= 4503599627370496.0 + 1023.0;

    const dsp::BitsQuad mantissaBits = (bits & ((std::int64_t { 1 } << 52) - 1)) | (std::int64_t { 1023 } << 52);
    DoubleQuad m;
    __builtin_memcpy (&m, &mantissaBits, sizeof m);
    const dsp::BitsQuad index = (bits >> (52 - log2TableBits)) & ((1 << log2TableBits) - 1);
    DoubleQuad invC, log2C;
    readPairs (log2Table.data(), (int) index[0], (int) index[1], (int) index[2], (int) index[3], invC, log2C);
    const DoubleQuad r = m * invC - 1.0;

    constexpr double log2e = fastmath::detail::log2e;
    constexpr double b1 = log2e, b2 = -log2e / 2, b3 = log2e / 3, b4 = -log2e / 4, b5 = log2e / 5, b6 = -log2e / 6;
    const DoubleQuad r2 = r * r;
    const DoubleQuad p = r * ((b1 + b2 * r) + r2 * ((b3 + b4 * r) + r2 * (b5 + b6 * r)));
    // 20 log10 d / 3 = log2 d x 20 / (3 log2 10).
    constexpr double positionPerOctave = 2.0068666377598747; // 20 log10(2) / 3
    position = ((exponent + log2C) + p) * positionPerOctave + 20.0;
}

// The target gain reduction of the curve at positions W, lane by lane: 0 at
// W <= 0, the segment's interpolation inside, the straight continuation
// from W = 20 on. A NaN position gives 0.
inline void curveTargetQuad (const CurveSegments& curve, const DoubleQuad& position, DoubleQuad& target) noexcept
{
    DoubleQuad held = position > 0.0 ? position : DoubleQuad {};
    const DoubleQuad top = DoubleQuad {} + (double) (curvePoints - 1);
    held = held < top ? held : top;
    const Bits32Quad segment = __builtin_convertvector (held, Bits32Quad);
    DoubleQuad base, rise;
    readPairs (curve.data(), segment[0], segment[1], segment[2], segment[3], base, rise);
    const DoubleQuad value = base + (position - __builtin_convertvector (segment, DoubleQuad)) * rise;
    target = position > 0.0 ? value : DoubleQuad {};
}

// Distortion voicings: even term A, soft clip B, gain-dependent term C.
struct Voicing
{
    double evenTerm, softClip, gainTerm;
};
constexpr Voicing voicings[3] = {
    { 0.00356, 0.0636, -0.0026 }, // "Clean"
    { 0.0071, 0.142, 0.046 },     // "Dist 2"
    { 0.0142, 0.566, -0.018 },    // "Dist 3"
};

// Detector emphasis: a band-pass at 6.5 kHz mixed so the detector sees
// +5.4 dB there and -3.3 dB far from it. The constants are 10^(8.7 / 20) - 1
// and 10^(-3.3 / 20).
constexpr double emphasisDamping = 1.6666666;
constexpr double emphasisBoost = 1.7227013080779119;
constexpr double emphasisTrim = 0.6839116472814294;
constexpr double audioHpSvfDamping = 1.25;

// The soft knee starts at 0.935 and approaches 0.935 + 0.165 = 1.1.
constexpr double kneeStart = 0.935;
constexpr double kneeRange = 0.165;

using Float8 = float __attribute__ ((vector_size (32)));

struct Segment
{
    std::size_t index;
    double frac;
};

// The first segment whose upper breakpoint lies above p; positions at or
// past the last inner breakpoint use the last segment.
template <std::size_t N>
Segment findSegment (const std::array<double, N>& x, double p) noexcept
{
    std::size_t i = 0;
    while (i + 2 < N && ! (p < x[i + 1]))
        ++i;
    const double frac = std::clamp ((p - x[i]) / (x[i + 1] - x[i]), 0.0, 1.0);
    return { i, frac };
}

template <std::size_t N>
double linearLaw (const std::array<double, N>& x, const std::array<double, N>& v, double p) noexcept
{
    const auto [i, frac] = findSegment (x, p);
    return v[i] + frac * (v[i + 1] - v[i]);
}

template <std::size_t N>
double geometricLaw (const std::array<double, N>& x, const std::array<double, N>& v, double p) noexcept
{
    const auto [i, frac] = findSegment (x, p);
    return v[i] * std::pow (v[i + 1] / v[i], frac);
}

double smoothingCoefficient (double seconds, double fs) noexcept
{
    return 1.0 - std::exp (-1.0 / (std::max (seconds, 1e-6) * fs));
}

double onePoleCoefficient (double frequency, double fs) noexcept
{
    const double t = std::tan (pi * std::min (0.49 * fs, frequency) / fs);
    return t / (1.0 + t);
}

// The settings' ranges, from the parameter list; built on the message side
// by the first engine's constructor. The headroom choice is written as its
// decibels, 4 x index + 4.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    static const Gate gate (buildDistressParameterDescriptors(),
                            { Gate::plain ("input", &Settings::input), Gate::plain ("attack", &Settings::attack),
                              Gate::plain ("release", &Settings::release), Gate::plain ("output", &Settings::output),
                              Gate::choice ("ratio", &Settings::ratio), Gate::choice ("distortion", &Settings::distortion),
                              Gate::percent ("mix", &Settings::mix), Gate::choiceValue ("headroom", &Settings::headroom, 4, 4) });
    return gate;
}

} // namespace

// ---------------------------------------------------------------------------

void Engine::Ramp::startTo (double newTarget) noexcept
{
    if (newTarget == target)
        return;
    target = newTarget;
    step = (target - current) / length;
    remaining = length;
}

void Engine::Ramp::jump() noexcept
{
    current = target;
    step = 0.0;
    remaining = 0;
}

double Engine::Ramp::tick() noexcept
{
    if (remaining > 0)
    {
        current = --remaining == 0 ? target : current + step;
    }
    return current;
}

void Engine::Svf::design (double frequency, double damping, double sampleRate) noexcept
{
    g = std::tan (pi * std::min (0.49 * sampleRate, frequency) / sampleRate);
    k = damping;
    a1 = 1.0 / (1.0 + g * (g + k));
    a2 = g * a1;
    a3 = g * a2;
}

void Engine::ChannelStates::clearFilters() noexcept
{
    detectorHp.state = DoublePair {};
    emphasis.ic1 = emphasis.ic2 = DoublePair {};
    audioHp.state = DoublePair {};
    audioHpSvf.ic1 = audioHpSvf.ic2 = DoublePair {};
    dcBlock.state = DoublePair {};
}

// ---------------------------------------------------------------------------

Engine::Engine()
{
    settingsGate();
}

bool Engine::prepare (int channels, bool allowOversampling, double sampleRate)
{
    if (! isSupportedConfiguration (channels, sampleRate))
        return false;

    hostRate = sampleRate;
    numChannels = channels;
    path.prepare (allowOversampling, sampleRate);
    const double fs = path.getInternalRate();
    keyFrame.clear();

    auto& ch = channelStates;
    ch.detectorHp.G = onePoleCoefficient (107.0, fs);
    ch.audioHp.G = onePoleCoefficient (62.0, fs);
    ch.dcBlock.G = onePoleCoefficient (2.0, fs);
    ch.emphasis.design (6500.0, emphasisDamping, fs);
    ch.audioHpSvf.design (38.0, audioHpSvfDamping, fs);

    const int kernelRampLength = std::max (1, (int) std::lround (0.03 * fs));
    for (auto* r : { &inputGain, &outputGain, &evenTerm, &softClip, &gainTerm, &audioHpAmount, &detectorHpAmount,
                     &emphasisAmount, &linkAmount })
        r->length = kernelRampLength;
    mixRamp.length = std::max (1, (int) std::lround (0.02 * hostRate));
    bypassRamp.length = std::max (1, (int) std::lround (0.01 * hostRate));

    prepared = true;
    settings = Settings {};
    updateCoefficients (settings);
    reset();
    return true;
}

bool Engine::setSettings (const Settings& s, bool immediate)
{
    if (! settingsGate().apply (prepared, s, settings, [this] (const Settings& next) { updateCoefficients (next); }))
        return false;
    if (immediate)
        jumpAllRamps();
    return true;
}

void Engine::updateCoefficients (const Settings& s) noexcept
{
    const double fs = path.getInternalRate();
    // 16 dB is the neutral headroom: more drives the curves harder and takes
    // the same amount off at the output.
    const float headroomFactor = decibelsToGain (s.headroom - 16.0f);
    inputGainTarget = decibelsToGain ((float) linearLaw (inputLawPositions, inputGainDb, s.input)) * headroomFactor;
    outputGainTarget = decibelsToGain ((float) linearLaw (outputLawPositions, outputGainDb, s.output)) / headroomFactor;

    ratioInUse = s.ratio;
    const auto ratio = (std::size_t) s.ratio;
    const bool special = s.ratio == tenToOne;

    cA = smoothingCoefficient (geometricLaw (timeLawPositions, attackTimeS, s.attack) * attackTimeScale[ratio], fs);
    cB = smoothingCoefficient (secondStageRiseBaseS[ratio] * linearLaw (timeLawPositions, secondStageRiseFactor, s.attack), fs);
    const double releaseS = geometricLaw (timeLawPositions, releaseTimeS, s.release);
    cR = smoothingCoefficient (releaseS * (special ? 0.5 : 1.0), fs);
    cMr = smoothingCoefficient (special ? 1.0 : 0.6, fs);
    wM = special ? 0.6 : 0.35;
    const double memoryReleaseS = special ? geometricLaw (timeLawPositions, tenToOneMemoryReleaseS, s.release) : 0.39;
    cMf = smoothingCoefficient (std::max (releaseS, memoryReleaseS), fs);

    const auto& voicing = voicings[(std::size_t) s.distortion];
    inputGain.startTo (inputGainTarget);
    outputGain.startTo (outputGainTarget);
    evenTerm.startTo (voicing.evenTerm);
    softClip.startTo (voicing.softClip);
    gainTerm.startTo (voicing.gainTerm);
    audioHpAmount.startTo (s.audioHp ? 1.0 : 0.0);
    detectorHpAmount.startTo (s.detectorHp ? 1.0 : 0.0);
    emphasisAmount.startTo (s.detectorHf ? 1.0 : 0.0);
    linkAmount.startTo (s.link ? 1.0 : 0.0);
    kernelRampsRunning = kernelRampsRunning || inputGain.remaining > 0 || outputGain.remaining > 0 || evenTerm.remaining > 0
                         || softClip.remaining > 0 || gainTerm.remaining > 0 || audioHpAmount.remaining > 0
                         || detectorHpAmount.remaining > 0 || emphasisAmount.remaining > 0 || linkAmount.remaining > 0;
    mixRamp.startTo (s.mix);
    bypassRamp.startTo (s.bypass ? 1.0 : 0.0);
}

void Engine::jumpAllRamps() noexcept
{
    for (auto* r : { &inputGain, &outputGain, &evenTerm, &softClip, &gainTerm, &audioHpAmount, &detectorHpAmount,
                     &emphasisAmount, &linkAmount, &mixRamp, &bypassRamp })
        r->jump();
    kernelRampsRunning = false;
}

void Engine::reset() noexcept
{
    path.clear();
    keyFrame.clear();
    channelStates.clearFilters();
    channelStates.e1 = channelStates.e2 = channelStates.e3 = DoublePair {};
    channelStates.gainReductionDb = DoublePair {};
    jumpAllRamps();
    inputPeak = outputPeak = largestReductionDb = 0.0f;
}

void Engine::clearAfterNonFinite() noexcept
{
    path.clearFilters();
    keyFrame.clear();
    channelStates.clearFilters();
    channelStates.e1 = channelStates.e2 = channelStates.e3 = DoublePair {};
}

void Engine::setExternalKey (const float* const* keys, int numKeys) noexcept
{
    if (keys == nullptr || numKeys <= 0)
    {
        keyChannels = nullptr;
        numKeyChannels = 0;
        return;
    }
    keyChannels = keys;
    numKeyChannels = std::min (numKeys, 2);
}

void Engine::fillMeters (MeterSnapshot& meters) const noexcept
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
    meters[MeterSnapshot::gainReductionDb] = largestReductionDb;
}

// On x86-64 Linux built twice, for AVX2 and for the baseline, picked once at
// load time. Both builds run the same additions, multiplications, divisions
// and square roots in the same order (no fused multiply-add), so they give
// the same bits.
ORVIK_CLONE_FOR_AVX2
bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;

    inputPeak = outputPeak = largestReductionDb = 0.0f;
    for (int start = 0; start < numSamples; start += chunkSamples)
        processChunk (channels, start, std::min (chunkSamples, numSamples - start));
    return true;
}

// Inlined into process, so that its build for AVX2 covers the kernel.
//
// The chunk goes through the kernel stage by stage rather than sample by
// sample: a stage that carries no state from one frame to the next then
// overlaps across frames, and only the filters and envelopes run as chains.
// Every frame still sees the numbers it would see alone. What a non-finite
// output clears is recomputed from the sample after it; what it keeps (dry
// lines, ramps) is taken once per chunk and read again.
[[gnu::always_inline]] inline void Engine::processChunk (float* const* channels, int start, int numSamples) noexcept
{
    const bool stereo = numChannels == 2;
    const int framesPerSample = path.framesPerSample();

    float in[2][chunkSamples], dryIn[2][chunkSamples];
    sanitiseBlock (channels[0] + start, in[0], numSamples, inputPeak);
    path.dry.block (0, in[0], dryIn[0], numSamples);
    if (stereo)
    {
        sanitiseBlock (channels[1] + start, in[1], numSamples, inputPeak);
        path.dry.block (1, in[1], dryIn[1], numSamples);
    }
    else
    {
        std::copy (in[0], in[0] + numSamples, in[1]);
    }

    // Settled ramps are read as they stand, one set for the whole chunk;
    // only a running glide is ticked, frame by frame.
    Controls controls[chunkFrames];
    const int numFrames = numSamples * framesPerSample;
    const bool gliding = kernelRampsRunning;
    for (int f = 0; f < (gliding ? numFrames : 1); ++f)
    {
        if (kernelRampsRunning)
        {
            kernelRampsRunning = false;
            for (auto* r : { &inputGain, &outputGain, &evenTerm, &softClip, &gainTerm, &audioHpAmount, &detectorHpAmount,
                             &emphasisAmount, &linkAmount })
            {
                r->tick();
                kernelRampsRunning = kernelRampsRunning || r->remaining > 0;
            }
        }
        controls[f] = { inputGain.current,       outputGain.current,     evenTerm.current,
                        softClip.current,        gainTerm.current,       audioHpAmount.current,
                        detectorHpAmount.current, emphasisAmount.current, linkAmount.current };
    }
    const bool switchesOff = controls[0].hD == 0.0 && controls[0].hF == 0.0 && controls[0].k == 0.0 && controls[0].hA == 0.0;

    int from = 0;
    while (from < numSamples)
    {
        float wet[2][chunkSamples];
        DoublePair reduction[paddedFrames];
        if (gliding)
            runKernel<ControlForm::perFrame> (start, from, numSamples, in, controls, reduction, wet);
        else if (switchesOff)
            runKernel<ControlForm::switchesOff> (start, from, numSamples, in, controls, reduction, wet);
        else
            runKernel<ControlForm::settled> (start, from, numSamples, in, controls, reduction, wet);

        // Settled host ramps, as they almost always are: the same mix for
        // every sample, taken a chunk at a time and kept when every output
        // is finite. Otherwise (or with a ramp running) the samples go one
        // by one below, which computes the same values.
        if (mixRamp.remaining == 0 && bypassRamp.remaining == 0
            && mixSettledChunk (channels, start, from, numSamples, dryIn, wet))
        {
            DoublePair largest = dsp::pairOf (largestReductionDb);
            for (int f = from * framesPerSample; f < numSamples * framesPerSample; ++f)
                largest = dsp::maxPair (largest, reduction[f]);
            largestReductionDb = std::max ((float) largest[0], stereo ? (float) largest[1] : 0.0f);
            break;
        }

        int restartAt = numSamples;
        for (int n = from; n < numSamples; ++n)
        {
            for (int f = n * framesPerSample; f < (n + 1) * framesPerSample; ++f)
            {
                largestReductionDb = std::max (largestReductionDb, (float) reduction[f][0]);
                if (stereo)
                    largestReductionDb = std::max (largestReductionDb, (float) reduction[f][1]);
            }

            // The mix runs in double so that at 100 % wet the kernel's sample
            // passes bit for bit and its +-1.1 bound holds at the output too.
            const double m = mixRamp.tick();
            const double b = bypassRamp.tick();

            bool cleared = false;
            for (int c = 0; c < numChannels; ++c)
            {
                const double d = dryIn[c][n];
                float out;
                if (b >= 1.0)
                {
                    out = dryIn[c][n];
                }
                else
                {
                    const double u = d + ((double) wet[c][n] - d) * m;
                    out = (float) (u + (d - u) * b);
                }
                if (! std::isfinite (out))
                {
                    clearAfterNonFinite();
                    cleared = true;
                    out = 0.0f;
                }
                outputPeak = std::max (outputPeak, std::fabs (out));
                channels[c][start + n] = out;
            }
            if (cleared)
            {
                restartAt = n + 1;
                break;
            }
        }
        from = restartAt;
    }
}

// The outputs of samples from..numSamples of the chunk with the mix and
// bypass ramps at rest: false, writing nothing, when any of them is not
// finite.
[[gnu::always_inline]] inline bool Engine::mixSettledChunk (float* const* channels, int start, int from, int numSamples,
                                                            const float (&dryIn)[2][chunkSamples],
                                                            const float (&wet)[2][chunkSamples]) noexcept
{
    const double m = mixRamp.current, b = bypassRamp.current;
    float out[2][chunkSamples];
    using Bits4 = std::int32_t __attribute__ ((vector_size (16)));
    for (int c = 0; c < numChannels; ++c)
    {
        if (b >= 1.0)
        {
            std::copy (dryIn[c] + from, dryIn[c] + numSamples, out[c] + from);
            continue;
        }
        int n = from;
        Bits4 allFinite = Bits4 {} - 1;
        for (; n + 4 <= numSamples; n += 4)
        {
            Float4 wetLanes, dryLanes;
            __builtin_memcpy (&wetLanes, wet[c] + n, sizeof wetLanes);
            __builtin_memcpy (&dryLanes, dryIn[c] + n, sizeof dryLanes);
            const DoubleQuad d = __builtin_convertvector (dryLanes, DoubleQuad);
            const DoubleQuad u = d + (__builtin_convertvector (wetLanes, DoubleQuad) - d) * m;
            const Float4 o = __builtin_convertvector (u + (d - u) * b, Float4);
            Bits4 bits;
            __builtin_memcpy (&bits, &o, sizeof bits);
            allFinite &= (bits & 0x7f800000) != 0x7f800000;
            __builtin_memcpy (out[c] + n, &o, sizeof o);
        }
        if ((allFinite[0] & allFinite[1] & allFinite[2] & allFinite[3]) == 0)
            return false;
        for (; n < numSamples; ++n)
        {
            const double d = dryIn[c][n];
            const double u = d + ((double) wet[c][n] - d) * m;
            out[c][n] = (float) (u + (d - u) * b);
            if (! std::isfinite (out[c][n]))
                return false;
        }
    }
    for (int c = 0; c < numChannels; ++c)
    {
        int n = from;
        Float4 largest {};
        for (; n + 4 <= numSamples; n += 4)
        {
            Bits4 bits;
            __builtin_memcpy (&bits, out[c] + n, sizeof bits);
            bits &= 0x7fffffff;
            Float4 magnitude;
            __builtin_memcpy (&magnitude, &bits, sizeof magnitude);
            largest = largest < magnitude ? magnitude : largest;
        }
        float peak = std::max (std::max (outputPeak, std::max (largest[0], largest[1])), std::max (largest[2], largest[3]));
        for (; n < numSamples; ++n)
            peak = std::max (peak, std::fabs (out[c][n]));
        outputPeak = peak;
        std::copy (out[c] + from, out[c] + numSamples, channels[c] + start + from);
    }
    return true;
}

// Host samples from..numSamples of the chunk through the kernel, up and down
// around it when oversampled: the wet samples, and each frame's reduction.
template <Engine::ControlForm form>
[[gnu::always_inline]] inline void Engine::runKernel (int start, int from, int numSamples, const float (&in)[2][chunkSamples],
                                                      const Controls* controls, DoublePair (&reduction)[paddedFrames],
                                                      float (&wet)[2][chunkSamples]) noexcept
{
    const bool stereo = numChannels == 2;
    const bool keyed = keyChannels != nullptr && numKeyChannels > 0;
    const int framesPerSample = path.framesPerSample();
    const int firstFrame = from * framesPerSample;
    const int endFrame = numSamples * framesPerSample;
    // Stages that take two or four frames at a time run to the end of the
    // last whole group, on copies of the last frame.
    const Frames frames { firstFrame, endFrame, endFrame + ((endFrame - firstFrame) & 1),
                          endFrame + ((firstFrame - endFrame) & 3) };

    // Both channels side by side; a mono engine carries its left channel in
    // both lanes and reads lane 0 only.
    float frameLeft[chunkFrames], frameRight[chunkFrames];
    float keyLeft[chunkFrames], keyRight[chunkFrames];
    if (from < numSamples)
    {
        // A mono engine reads only channel 0 of the kernel, so its channel 1
        // filters would only produce a copy that is thrown away.
        path.up (0, in[0] + from, frameLeft + firstFrame, numSamples - from);
        if (stereo)
            path.up (1, in[1] + from, frameRight + firstFrame, numSamples - from);
        else
            std::copy (frameLeft + firstFrame, frameLeft + endFrame, frameRight + firstFrame);
    }
    if (keyed)
        for (int n = from; n < numSamples; ++n)
        {
            keyFrame.load (path, keyChannels, numKeyChannels, start + n);
            for (int f = n * framesPerSample; f < (n + 1) * framesPerSample; ++f)
            {
                keyLeft[f] = keyFrame[0];
                keyRight[f] = keyFrame[1];
                keyFrame.advance (path);
            }
        }

    DoublePair s[paddedFrames];
    for (int f = firstFrame; f < endFrame; ++f)
        s[f] = DoublePair { frameLeft[f], frameRight[f] } * controlAt<form> (controls, f).gIn;
    for (int f = endFrame; f < frames.endOfGroups; ++f)
        s[f] = s[endFrame - 1];

    DoublePair det[paddedFrames], target[paddedFrames], y[paddedFrames];
    detect<form> (frames, controls, s, keyed ? keyLeft : nullptr, keyRight, det);
    curveTargets (frames, det, target);
    followEnvelopes (frames, target, reduction);
    distort<form> (frames, controls, s, reduction, y);

    float outLeft[chunkFrames], outRight[chunkFrames];
    outputStage<form> (frames, controls, y, outLeft, outRight);

    if (from < numSamples)
    {
        path.down (0, outLeft + firstFrame, wet[0] + from, numSamples - from);
        if (stereo)
            path.down (1, outRight + firstFrame, wet[1] + from, numSamples - from);
        else
            std::copy (wet[0] + from, wet[0] + numSamples, wet[1] + from);
    }
}

// The detector: the input (or the key at the input gain) through the
// 107 Hz high-pass and the 6.5 kHz emphasis where they are switched in, the
// two channels linked, rectified.
template <Engine::ControlForm form>
[[gnu::always_inline]] inline void Engine::detect (const Frames& frames, const Controls* controls, const DoublePair* s,
                                                   const float* keyLeft, const float* keyRight, DoublePair* det) noexcept
{
    constexpr bool blends = form != ControlForm::switchesOff;
    const bool stereo = numChannels == 2;
    const bool keyed = keyLeft != nullptr;
    auto& ch = channelStates;
    // A mono engine without a key has no second detector: its state stays
    // as it is for the moment a key arrives.
    const bool secondDetector = stereo || keyed;
    // The filters run on local copies, whose states then stay in registers
    // from frame to frame.
    OnePole detectorHp = ch.detectorHp;
    Svf emphasis = ch.emphasis;
    for (int f = frames.first; f < frames.end; ++f)
    {
        const Controls& c = controlAt<form> (controls, f);
        const DoublePair r = keyed ? DoublePair { keyLeft[f], keyRight[f] } * c.gIn : s[f];
        const DoublePair lp = detectorHp.lowPass (r);
        const DoublePair d = blends ? r + ((r - lp) - r) * c.hD : r;
        DoublePair f1, f2;
        emphasis.tick (d, f1, f2);
        DoublePair detected = blends ? d + ((d + emphasisBoost * emphasisDamping * f1) * emphasisTrim - d) * c.hF : d;

        // Without a key the two detectors are linked through their signed mean.
        double linked = 0.0;
        if (keyed)
        {
            linked = std::fabs (detected[1]) > std::fabs (detected[0]) ? detected[1] : detected[0];
            if (! stereo)
                detected[0] = linked;
        }
        else if (blends)
        {
            linked = stereo ? 0.5 * (detected[0] + detected[1]) : detected[0];
        }
        det[f] = dsp::absPair (blends ? detected + (linked - detected) * c.k : detected);
    }
    if (! secondDetector)
    {
        detectorHp.state[1] = ch.detectorHp.state[1];
        emphasis.ic1[1] = ch.emphasis.ic1[1];
        emphasis.ic2[1] = ch.emphasis.ic2[1];
    }
    ch.detectorHp = detectorHp;
    ch.emphasis = emphasis;
}

// The target gain reduction of each frame on the ratio's curve. Below the
// curve's first non-zero point the target is exactly 0, which spares the
// logarithm for quiet passages.
[[gnu::always_inline]] inline void Engine::curveTargets (const Frames& frames, DoublePair* det, DoublePair* target) noexcept
{
    const int audioChannels = numChannels == 2 ? 2 : 1;
    for (int f = frames.first; f < frames.end; ++f)
        target[f] = DoublePair {};
    if (ratioInUse <= 0)
        return;
    const CurveSegments& curve = curveSegments[(std::size_t) (ratioInUse - 1)];
    const double curveSilentBelow = silentBelow.level[ratioInUse - 1];
    // Two frames at a time; every lane takes the logarithm, and one off the
    // curve is held above 0 and ignored.
    if (frames.endOfPairs > frames.end)
        det[frames.end] = det[frames.end - 1];
    for (int f = frames.first; f < frames.endOfPairs; f += 2)
    {
        DoubleQuad d;
        dsp::quadOfPairs (det + f, d);
        // Lanes of a mono engine's right channel never count.
        const auto onCurve = (d > 1e-6) & (d >= curveSilentBelow) & dsp::BitsQuad { -1, -audioChannels / 2, -1, -audioChannels / 2 };
        if ((onCurve[0] | onCurve[1] | onCurve[2] | onCurve[3]) == 0)
            continue;
        d = d < 1e-6 ? DoubleQuad {} + 1e-6 : d;
        DoubleQuad position, value;
        curvePositionQuad (d, position);
        curveTargetQuad (curve, position, value);
        value = onCurve != 0 ? value : DoubleQuad {};
        dsp::pairsOfQuad (value, target + f);
    }
}

// The three-stage envelope towards the targets: a fast follower, a second
// stage that rises after it, and a memory of their blend that holds the
// reduction up; then the frames past the end up to a group repeat the last.
[[gnu::always_inline]] inline void Engine::followEnvelopes (const Frames& frames, const DoublePair* target,
                                                            DoublePair* reduction) noexcept
{
    auto& ch = channelStates;
    DoublePair e1 = ch.e1, e2 = ch.e2, e3 = ch.e3, gainReduction = ch.gainReductionDb;
    const DoublePair attack = dsp::pairOf (cA), rise = dsp::pairOf (cB), release = dsp::pairOf (cR),
                     memoryRise = dsp::pairOf (cMr), memoryFall = dsp::pairOf (cMf);
    for (int f = frames.first; f < frames.end; ++f)
    {
        e1 += (target[f] - e1) * (target[f] > e1 ? attack : release);
        e2 += (e1 - e2) * (e1 > e2 ? rise : release);
        const DoublePair m = 0.85 * e1 + 0.15 * e2;
        e3 += (m - e3) * (m > e3 ? memoryRise : memoryFall);
        reduction[f] = gainReduction = dsp::maxPair (m, wM * e3);
    }
    ch.e1 = e1;
    ch.e2 = e2;
    ch.e3 = e3;
    ch.gainReductionDb = gainReduction;
    for (int f = frames.end; f < frames.endOfGroups; ++f)
        reduction[f] = reduction[frames.end - 1];
}

// The gain applied between the voicing's even term and its soft clip, with
// the gain-dependent term after it. Four frames at a time: their gains in
// eight single-precision lanes, then the double stages two frames to a quad.
template <Engine::ControlForm form>
[[gnu::always_inline]] inline void Engine::distort (const Frames& frames, const Controls* controls, const DoublePair* s,
                                                    const DoublePair* reduction, DoublePair* y) noexcept
{
    for (int f = frames.first; f < frames.endOfGroups; f += 4)
    {
        DoubleQuad grLow, grHigh;
        dsp::quadOfPairs (reduction + f, grLow);
        dsp::quadOfPairs (reduction + f + 2, grHigh);

        // The gain and the gain-dependent term in single precision, as the
        // decibel conversions are everywhere. The lane conversions round for
        // certain; g++ 12 at -O2 drops a float cast inside a vector's
        // braces.
        const Float4 dbLow = __builtin_convertvector (-grLow, Float4), dbHigh = __builtin_convertvector (-grHigh, Float4);
        constexpr double perShareUnit = 1.0 / 1.5;
        const Float4 shareLow = __builtin_convertvector (-grLow * perShareUnit, Float4);
        const Float4 shareHigh = __builtin_convertvector (-grHigh * perShareUnit, Float4);
        Float8 gains, shares;
        dsp::expOctet (__builtin_shufflevector (dbLow, dbHigh, 0, 1, 2, 3, 4, 5, 6, 7) * decibelsToLogGain, gains);
        dsp::expOctet (__builtin_shufflevector (shareLow, shareHigh, 0, 1, 2, 3, 4, 5, 6, 7), shares);

        for (int half = 0; half < 2; ++half)
        {
            const int f0 = f + 2 * half;
            const DoubleQuad gain = half == 0 ? __builtin_convertvector (__builtin_shufflevector (gains, gains, 0, 1, 2, 3), DoubleQuad)
                                              : __builtin_convertvector (__builtin_shufflevector (gains, gains, 4, 5, 6, 7), DoubleQuad);
            const DoubleQuad share = half == 0 ? __builtin_convertvector (__builtin_shufflevector (shares, shares, 0, 1, 2, 3), DoubleQuad)
                                               : __builtin_convertvector (__builtin_shufflevector (shares, shares, 4, 5, 6, 7), DoubleQuad);
            const Controls& c0 = controlAt<form> (controls, std::min (f0, frames.end - 1));
            const Controls& c1 = controlAt<form> (controls, std::min (f0 + 1, frames.end - 1));
            const DoubleQuad A { c0.A, c0.A, c1.A, c1.A }, B { c0.B, c0.B, c1.B, c1.B }, C { c0.C, c0.C, c1.C, c1.C };
            DoubleQuad sq;
            dsp::quadOfPairs (s + f0, sq);
            DoubleQuad v = sq + A * sq * sq;
            v *= gain;
            v += (1.0 - share) * C * v * v;
            DoubleQuad root;
            dsp::sqrtQuad (B * v * v + 1.0, root);
            v = v / root;
            dsp::pairsOfQuad (v, y + f0);
        }
    }
}

// The audio high-pass (blended in where switched), the DC block, the
// output gain and the soft knee that holds the output within +-1.1.
template <Engine::ControlForm form>
[[gnu::always_inline]] inline void Engine::outputStage (const Frames& frames, const Controls* controls, const DoublePair* y,
                                                        float* outLeft, float* outRight) noexcept
{
    constexpr bool blends = form != ControlForm::switchesOff;
    const bool stereo = numChannels == 2;
    auto& ch = channelStates;
    OnePole audioHp = ch.audioHp, dcBlock = ch.dcBlock;
    Svf audioHpSvf = ch.audioHpSvf;
    for (int f = frames.first; f < frames.end; ++f)
    {
        // Both high-pass stages run whatever hA is, so switching cross-fades
        // between settled filters.
        const DoublePair h1 = y[f] - audioHp.lowPass (y[f]);
        DoublePair f1, f2;
        audioHpSvf.tick (h1, f1, f2);
        const DoublePair h2 = h1 - audioHpSvfDamping * f1 - f2;
        DoublePair z = blends ? y[f] + (h2 - y[f]) * controlAt<form> (controls, f).hA : y[f];

        z -= dcBlock.lowPass (z);

        DoublePair o = z * controlAt<form> (controls, f).gOut;
        // Most samples stay below the knee; only those above it take the
        // scalar path.
        const auto aboveKnee = dsp::absPair (o) > kneeStart;
        if ((aboveKnee[0] | aboveKnee[1]) != 0)
            for (int c = 0; c < 2; ++c)
            {
                const double magnitude = std::fabs (o[c]);
                if (magnitude > kneeStart)
                    o[c] = std::copysign (kneeStart + kneeRange * std::tanh ((magnitude - kneeStart) / kneeRange), o[c]);
            }
        outLeft[f] = (float) o[0];
        outRight[f] = (float) o[stereo ? 1 : 0];
    }
    ch.audioHp = audioHp;
    ch.dcBlock = dcBlock;
    ch.audioHpSvf = audioHpSvf;
}

} // namespace orvik::distress
