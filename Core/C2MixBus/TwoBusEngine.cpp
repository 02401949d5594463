/*
 * Runs the two-bus signal path: input gain, the oversampled tape and model stages, then mid/side
 * width and 3D processing, output gain and a bypass cross-fade. Each block first turns its
 * parameter values into ramp targets, gains and switches, then passes through in chunks that fit
 * fixed stack arrays. Ring positions, ramps and filter histories carry over between chunks and
 * blocks, so blocks must arrive in order. Preparation sizes the 3D delay for the sample rate and
 * clears the history, and the first block after it takes its ramped values at once.
 */
#include "Core/C2MixBus/TwoBusEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/util/TargetClones.h"

namespace orvik::twobus
{
namespace
{

// h[33 - k] for k = 1..32; h[33 + k] = -h[33 - k] for k = 1..31, and h[0],
// h[33] and h[65] are 0. Within about 1.5 dB of unity from 1 to 10 kHz at
// 48 kHz, 90 degrees from its 33-sample delay.
constexpr double earlySide[32] = {
    0.450000022,    0.17266023,     0.106113507,   0.075915792,   0.0584963408,   0.0470480359,   0.0388755352,
    0.032698966,    0.027833265,    0.0238791256,  0.0205884307,  0.0177991549,   0.0154011768,   0.0133171596,
    0.0114912536,   0.009882154,    0.0084586465,  0.00719667264, 0.00607733881,  0.00508553943,  0.00420897672,
    0.00343744927,  0.00276233991,  0.00217623058, 0.00167261368, 0.00124567444,  0.000890125336, 0.000601079549,
    0.00037395429,  0.00020439713,  8.82308584e-05, 2.14117891e-05,
};

struct QuadratureTable
{
    double h[Engine::quadratureTaps] {};
    constexpr QuadratureTable()
    {
        for (int k = 1; k <= 32; ++k)
            h[33 - k] = earlySide[k - 1];
        // Stops at 31, so h[1] has no mirrored partner and h[65] stays 0; the filter loop in
        // processChunk relies on this when it sums taps 1..64 only.
        for (int k = 1; k <= 31; ++k)
            h[33 + k] = -earlySide[k - 1];
    }
};

constexpr QuadratureTable quadrature;

// Keeps NaN and infinity out of the filter histories and delay rings, where one bad sample could
// linger long after it arrived.
float sanitiseSample (float x) noexcept
{
    return std::isfinite (x) ? std::clamp (x, -1.0e6f, 1.0e6f) : 0.0f;
}

// The clamp is done in double, before the narrowing, because a finite double can lie outside
// float's range.
float outputSample (double x) noexcept
{
    return std::isfinite (x) ? (float) std::clamp (x, -1.0e6, 1.0e6) : 0.0f;
}

// round (x) to the nearest whole number, halves to even, held to lo..hi;
// NaN gives lo.
int roundedIndex (double x, int lo, int hi) noexcept
{
    // The negated comparison also catches NaN, for which every ordered comparison is false, so the
    // cast below sees only values between lo and hi.
    if (! (x >= lo))
        return lo;
    if (x >= hi)
        return hi;
    return (int) std::nearbyint (x);
}

} // namespace

// An array cannot be initialised from another array, so each tap is named. All are constant
// expressions, which means the table is ready before any constructor runs.
const double Engine::quadratureFilter[Engine::quadratureTaps] = {
#define ORVIK_TAP(i) quadrature.h[i]
    ORVIK_TAP (0),  ORVIK_TAP (1),  ORVIK_TAP (2),  ORVIK_TAP (3),  ORVIK_TAP (4),  ORVIK_TAP (5),  ORVIK_TAP (6),
    ORVIK_TAP (7),  ORVIK_TAP (8),  ORVIK_TAP (9),  ORVIK_TAP (10), ORVIK_TAP (11), ORVIK_TAP (12), ORVIK_TAP (13),
    ORVIK_TAP (14), ORVIK_TAP (15), ORVIK_TAP (16), ORVIK_TAP (17), ORVIK_TAP (18), ORVIK_TAP (19), ORVIK_TAP (20),
    ORVIK_TAP (21), ORVIK_TAP (22), ORVIK_TAP (23), ORVIK_TAP (24), ORVIK_TAP (25), ORVIK_TAP (26), ORVIK_TAP (27),
    ORVIK_TAP (28), ORVIK_TAP (29), ORVIK_TAP (30), ORVIK_TAP (31), ORVIK_TAP (32), ORVIK_TAP (33), ORVIK_TAP (34),
    ORVIK_TAP (35), ORVIK_TAP (36), ORVIK_TAP (37), ORVIK_TAP (38), ORVIK_TAP (39), ORVIK_TAP (40), ORVIK_TAP (41),
    ORVIK_TAP (42), ORVIK_TAP (43), ORVIK_TAP (44), ORVIK_TAP (45), ORVIK_TAP (46), ORVIK_TAP (47), ORVIK_TAP (48),
    ORVIK_TAP (49), ORVIK_TAP (50), ORVIK_TAP (51), ORVIK_TAP (52), ORVIK_TAP (53), ORVIK_TAP (54), ORVIK_TAP (55),
    ORVIK_TAP (56), ORVIK_TAP (57), ORVIK_TAP (58), ORVIK_TAP (59), ORVIK_TAP (60), ORVIK_TAP (61), ORVIK_TAP (62),
    ORVIK_TAP (63), ORVIK_TAP (64), ORVIK_TAP (65),
#undef ORVIK_TAP
};

void Engine::Ramp::jump (double value) noexcept
{
    current = target = value;
    step = 0.0;
    remaining = 0;
}

// Compares with the target, not the current value, so a parameter repeated on every block lets a
// running ramp finish instead of restarting it. A new value in mid-ramp starts a full-length ramp
// from wherever current stands. With length 529 (12 ms at 44.1 kHz), going from 0 to 1 adds 1/529
// per sample.
void Engine::Ramp::towards (double value) noexcept
{
    const double difference = std::fabs (value - target);
    if (difference <= std::numeric_limits<double>::min()
        || difference <= std::max (std::fabs (value), std::fabs (target)) * std::numeric_limits<double>::epsilon())
        return;
    target = value;
    // A rate below about 83 Hz makes the 12 ms length 0; jumping avoids dividing by it.
    if (length < 1)
    {
        jump (value);
        return;
    }
    remaining = length;
    step = (target - current) / length;
}

double Engine::Ramp::next() noexcept
{
    // The last step assigns the target itself, so rounding gathered over the additions does not
    // remain in the value.
    if (remaining > 0)
        current = --remaining == 0 ? target : current + step;
    return current;
}

Engine::Engine()
    : blocks (std::make_unique<StageBlock[]> (numBlocks)), oversamplers (std::make_unique<Oversampler[]> (numBlocks)),
      scratch (std::make_unique<StageScratch>())
{
    // Block and oversampler k belong together and serve the factor 2^k, here and in prepare.
    for (int k = 0; k < numBlocks; ++k)
        oversamplers[k].allocate (1 << k);
    threeDDelay.assign ((std::size_t) (0.031 * 48000.0) + 128, 0.0);
    initState();
}

// Gives the engine a complete start state at a nominal 48 kHz. Unlike resetStages it also discards
// the filter banks, ramp lengths and gain targets, so prepare is needed afterwards to design the
// blocks for a real rate.
void Engine::initState() noexcept
{
    for (int k = 0; k < numBlocks; ++k)
    {
        auto& block = blocks[k];
        for (Stage* st : { &block.tape, &block.model, &block.previous })
        {
            for (auto& bank : st->banks)
                bank = Bank {};
            st->X = familyExtendedSets[0];
            st->P = st->Q = nullptr;
            clearStage (*st);
        }
        block.factor = 1;
        block.currentModel = block.previousModel = block.counter = 0;
        designInterpolator (oversamplers[k], 1);
        fillState (oversamplers[k], 0.0);
    }
    for (auto& ramp : ramps)
        ramp = Ramp {};
    std::memset (dry, 0, sizeof dry);
    std::memset (midRing, 0, sizeof midRing);
    std::memset (sideRing, 0, sizeof sideRing);
    std::memset (quadratureHistory, 0, sizeof quadratureHistory);
    std::fill (threeDDelay.begin(), threeDDelay.end(), 0.0);
    dryPosition = ringPosition = quadraturePosition = threeDPosition = 0;
    dryDelay = oversamplingIndex = 0;
    sampleRate = 48000.0;
    inputGain = outputGain = inputTarget = outputTarget = 1.0;
    gainCoefficient = gainSmoothing;
    firstBlock = true;
    tapeOn = widthOn = threeDOn = false;
    heldInputPeak = heldStagePeak = punchPeak = levelPeak = 0.0f;
}

// Allocates when the delay ring has to grow, so it must not overlap process.
void Engine::prepare (double rate)
{
    sampleRate = rate;
    gainCoefficient = gainSmoothing;
    // The longest delay for a value of 1 is 0.03 s, so 0.031 s plus 128 samples leaves room to
    // spare. At 44.1 kHz that is 1367 + 128 = 1495 samples against a delay of 1323.
    threeDDelay.assign ((std::size_t) std::max (0.0, std::floor (0.031 * rate)) + 128, 0.0);
    for (int k = 0; k < numBlocks; ++k)
    {
        designInterpolator (oversamplers[k], 1 << k);
        setUpBlock (blocks[k], rate, 1 << k);
    }
    const int rampLength = (int) std::floor (0.012 * rate);
    for (auto& ramp : ramps)
    {
        ramp.length = rampLength;
        ramp.current = ramp.target;
        ramp.remaining = 0;
        ramp.step = 0.0;
    }
    // Has to follow the resize: threeDPosition may lie beyond the end of a ring that became
    // shorter, and this sets it to 0.
    resetStages();
}

// Clears the signal history but leaves the ramp lengths and gain targets alone. Setting firstBlock
// makes the next updateParameters jump the ramps rather than glide from stale values.
void Engine::resetStages() noexcept
{
    for (int k = 0; k < numBlocks; ++k)
    {
        auto& block = blocks[k];
        clearStage (block.tape);
        clearStage (block.model);
        clearStage (block.previous);
        block.currentModel = 0;
        block.counter = 0;
        fillState (oversamplers[k], 0.0);
    }
    std::memset (dry, 0, sizeof dry);
    std::memset (midRing, 0, sizeof midRing);
    std::memset (sideRing, 0, sizeof sideRing);
    std::memset (quadratureHistory, 0, sizeof quadratureHistory);
    std::fill (threeDDelay.begin(), threeDDelay.end(), 0.0);
    dryPosition = ringPosition = quadraturePosition = threeDPosition = 0;
    firstBlock = true;
    inputGain = outputGain = 1.0;
    heldInputPeak = heldStagePeak = punchPeak = levelPeak = 0.0f;
}

void Engine::updateParameters (const float* params) noexcept
{
    for (int i = 0; i < numEngineParameters; ++i)
    {
        if (firstBlock)
            ramps[i].jump (params[i]);
        else
            ramps[i].towards (params[i]);
    }

    // The value 0.25 gives index 1, the block set up for factor 2. Values beyond the range land on
    // the first or last block.
    const double ratio = 4.0 * (double) params[entry::osRatio];
    oversamplingIndex = roundedIndex (ratio, 0, numBlocks - 1);
    const bool oversampled = roundedIndex (ratio, 0, numBlocks - 1) > 0;
    // Assigned afresh on every block, which clears the 33 that process may have merged in on the
    // block before.
    dryDelay = oversampled ? 64 : 0;

    // The texture index is held to the family's eleven models whatever the
    // value, so no list can name a design that is not there.
    const int texture = roundedIndex (10.0 * (double) params[entry::texture], 0, 10);
    const float mode = params[entry::mode];
    // Texture 0.3 is index 3: design 4 when mode is below 0.25, design 15 from 0.75 upwards.
    // Anything between, and NaN, gives 0.
    const int model = mode < 0.25f ? texture + 1 : mode >= 0.75f ? texture + 12 : 0;
    // Only the block in use is told of the model. The call must come before firstBlock is cleared,
    // because it passes that flag on.
    changeModel (blocks[oversamplingIndex], model, firstBlock);
    firstBlock = false;

    // Drive is added before the stages and taken off after them, so it changes how hard they are
    // driven rather than the nominal level. With both gains at 0.5, a drive of 0.75 is +6 dB in
    // (about 2.0) and -6 dB out (about 0.5).
    const double drive = 24.0 * params[entry::driveGain] - 12.0;
    const double in = std::pow (10.0, (48.0 * params[entry::inGain] - 24.0 + drive) / 20.0);
    const double out = std::pow (10.0, (48.0 * params[entry::outGain] - 24.0 - drive) / 20.0);
    // A non-finite gain keeps the previous target; once inside the recursive smoothing in
    // processChunk, a NaN would never leave it.
    if (std::isfinite (in))
        inputTarget = in;
    if (std::isfinite (out))
        outputTarget = out;

    tapeOn = params[entry::tapeEnable] >= 0.5f;
    widthOn = params[entry::widthEnable] >= 0.5f;
    threeDOn = params[entry::threeDEnable] >= 0.5f;
}

void Engine::process (float* const* channels, int numChannels, int numSamples, const float* params,
                      bool forceBypass) noexcept
{
    if (numSamples < 1 || numChannels < 1 || channels == nullptr || params == nullptr)
        return;
    updateParameters (params);
    // The OR acts as an addition because 64 and 33 share no bits: 64 | 33 is 97. Changing either
    // constant calls for checking this again.
    if (numChannels >= 2)
        dryDelay |= quadratureDelay;

    float inputPeak = 0.0f, stagePeak = 0.0f;
    for (int start = 0; start < numSamples; start += maxStageFrames)
        processChunk (channels, numChannels, start, std::min (maxStageFrames, numSamples - start), forceBypass, inputPeak,
                      stagePeak);

    // The fall is 0.9 per block, not per unit of time, so short blocks make the meters drop
    // faster. After ten silent blocks a peak of 1 reads about 0.35.
    heldInputPeak = std::max (heldInputPeak * 0.9f, inputPeak);
    heldStagePeak = std::max (heldStagePeak * 0.9f, stagePeak);
    punchPeak = tapeOn ? inputPeak : 0.0f;
    levelPeak = stagePeak;
}

// Works in place: the first loop reads the chunk's whole input into x and the dry ring before the
// last loop overwrites the channels. The dry ring must therefore hold a full chunk plus the
// longest dry delay. count must not exceed maxStageFrames, the size of the local arrays.
ORVIK_CLONE_FOR_AVX2
void Engine::processChunk (float* const* channels, int numChannels, int start, int count, bool forceBypass,
                           float& inputPeak, float& stagePeak) noexcept
{
    const bool stereo = numChannels >= 2;
    float* left = channels[0] + start;
    float* right = stereo ? channels[1] + start : nullptr;

    // (Written in full for count frames; initialised only so that the
    // compiler can see as much.)
    DoublePair x[maxStageFrames] {}, y[maxStageFrames];
    double tapeAmount[maxStageFrames] {}, bypass[maxStageFrames], widthFactor[maxStageFrames], threeD[maxStageFrames],
        delay[maxStageFrames], gain[maxStageFrames];

    // Gains, ramps and inputs.
    const double c = gainCoefficient, delayScale = 0.03 * sampleRate;
    DoublePair inputMagnitude {};
    for (int n = 0; n < count; ++n)
    {
        // A one-pole glide: the distance to the target shrinks by the factor c on each sample.
        inputGain = c * (inputGain - inputTarget) + inputTarget;
        outputGain = c * (outputGain - outputTarget) + outputTarget;
        gain[n] = outputGain;
        tapeAmount[n] = ramps[entry::tapeEnable].next() * ramps[entry::blend].next();
        // A forced bypass is complete from the first sample and leaves the master ramp standing
        // where it was.
        bypass[n] = forceBypass ? 1.0 : ramps[entry::masterBypass].next();
        // A width value of 1/6 gives factor 1, the unchanged side signal; 0 gives mono.
        widthFactor[n] = 6.0 * ramps[entry::width].next();
        threeD[n] = 1.6 * ramps[entry::threeD].next();
        delay[n] = ramps[entry::delay].next() * delayScale;

        const float l = sanitiseSample (left[n]);
        const float r = stereo ? sanitiseSample (right[n]) : 0.0f;
        // dryPosition itself advances in the last loop, so writing here uses an offset from it.
        // The mask needs dryLength to be a power of two.
        const int at = (dryPosition + n) & (dryLength - 1);
        dry[0][at] = l;
        dry[1][at] = r;
        x[n] = DoublePair { l * inputGain, r * inputGain };
        inputMagnitude = dsp::maxPair (inputMagnitude, dsp::absPair (x[n]));
    }

    // The stage section.
    processOversampled (blocks[oversamplingIndex], oversamplers[oversamplingIndex], x, tapeAmount, y, count, stereo,
                        *scratch);

    DoublePair stageMagnitude {};
    for (int n = 0; n < count; ++n)
        stageMagnitude = dsp::maxPair (stageMagnitude, dsp::absPair (y[n]));
    // The input peak is taken after the input gain, the stage peak before width, 3D, output gain
    // and bypass.
    inputPeak = std::max ({ inputPeak, (float) inputMagnitude[0], (float) inputMagnitude[1] });
    stagePeak = std::max ({ stagePeak, (float) stageMagnitude[0], (float) stageMagnitude[1] });

    // The quadrature filter on the mid, then the 3D delay, mid and side 33
    // samples late, width and 3D on the side, and the output with the
    // bypass cross-fade.
    const double* h = quadratureFilter;
    const int delayLength = (int) threeDDelay.size();
    for (int n = 0; n < count; ++n)
    {
        const double mid = (y[n][0] + y[n][1]) / 2.0, side = (y[n][0] - y[n][1]) / 2.0;
        // The position runs downwards and each sample is stored twice, 66 places apart. history[k]
        // is thus the mid from k samples ago, and the filter reads one unbroken stretch without
        // wrapping.
        quadraturePosition = quadraturePosition == 0 ? quadratureTaps - 1 : quadraturePosition - 1;
        double* history = quadratureHistory + quadraturePosition;
        history[0] = history[quadratureTaps] = mid;
        // Taps 1..64 (taps 0 and 65 are 0), four at a time.
        DoubleQuad sum {};
        // Sixteen passes cover the 64 taps. The copies through memcpy allow for addresses that are
        // not aligned for a four-wide vector, as history moves by one double per sample.
        for (int k = 1; k < 65; k += 4)
        {
            DoubleQuad taps, values;
            __builtin_memcpy (&taps, h + k, sizeof taps);
            __builtin_memcpy (&values, history + k, sizeof values);
            sum += taps * values;
        }
        const double q = (sum[0] + sum[1]) + (sum[2] + sum[3]);

        // Stored before the read below, so a delay of 0 returns the current value.
        threeDDelay[(std::size_t) threeDPosition] = q;
        const double samples = std::isfinite (delay[n]) ? std::clamp (delay[n], -1.0e9, 1.0e9) : 0.0;
        // The delay moves in steps of four samples: 1323 becomes 1320, and 3.9 becomes 0. The
        // clamp above keeps the conversion to an integer defined.
        const long long back = 4 * (long long) (samples / 4.0);
        long long tapAt = ((long long) threeDPosition - back) % delayLength;
        // The remainder keeps the sign of a negative dividend. At position 10, 40 samples back in
        // a ring of 1495 gives -30, which becomes 1465.
        if (tapAt < 0)
            tapAt += delayLength;
        const double tap = threeDDelay[(std::size_t) tapAt];
        threeDPosition = threeDPosition + 1 == delayLength ? 0 : threeDPosition + 1;

        midRing[ringPosition] = (float) mid;
        sideRing[ringPosition] = (float) side;
        double oL, oR = 0.0;
        if (stereo)
        {
            // Reading 33 samples back lines mid and side up with the filter, whose centre tap is
            // 33. Adding ringLength keeps the index from going negative before the mask.
            const int late = (ringPosition + ringLength - quadratureDelay) & (ringLength - 1);
            const double M = midRing[late];
            double S = sideRing[late];
            if (widthOn)
                S *= widthFactor[n];
            // Follows the width scaling, so width does not alter the 3D part. Both act on the side
            // alone and cancel when left and right are summed, leaving 2M.
            if (threeDOn)
                S -= threeD[n] * tap;
            oL = M + S;
            oR = M - S;
        }
        else
            oL = y[n][0];
        ringPosition = (ringPosition + 1) & (ringLength - 1);

        // Delayed to match the processed path, so the two do not comb against each other during a
        // cross-fade.
        const int dryAt = (dryPosition - dryDelay + 2 * dryLength) & (dryLength - 1);
        const double w = bypass[n];
        // The dry share skips both gains. At w = 0.25 the output is three quarters processed and
        // one quarter dry.
        left[n] = outputSample (oL * gain[n] * (1.0 - w) + dry[0][dryAt] * w);
        if (stereo)
            right[n] = outputSample (oR * gain[n] * (1.0 - w) + dry[1][dryAt] * w);
        dryPosition = (dryPosition + 1) & (dryLength - 1);
    }
}

} // namespace orvik::twobus
