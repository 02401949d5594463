/*
 * Models tape and mix-bus colour as nonlinear stages made of parallel resonant modes. Within a
 * stage, bankInputs derives quadratic and cubic drive signals plus a memory term, runBanks filters
 * them together with the raw input, and runStage soft-clips the sum. processFrames chains the tape
 * stage, the tape amount, the model stage and the cross-fade after a model change. setUpBlock must
 * run first, as it fits the stored designs to the running rate and sets the flags that loadModel
 * reads; changeModel then picks the model. Filter state lives in the stages, while the scratch
 * holds one call's working data.
 */
#include "Core/C2MixBus/TwoBusStage.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "engine/util/TargetClones.h"

namespace orvik::twobus
{
namespace
{

// The pre-filter (transposed direct form II, the same at every rate): unity
// at DC, about -1.8 dB at 0.2 and -4.6 dB at 0.25 of the running rate.
constexpr double preB0 = 0.24834107896254046, preB1 = 0.4966821579250809, preNegA1 = 0.1842138030775361,
                 preNegA2 = -0.17757811892769804;

// Corner frequencies of the six one-pole smoothers. At a running rate of 48000, 30 Hz gives a
// coefficient of exp(-2 pi x 30 / 48000), about 0.9961.
constexpr double onePoleHz[6] = { 30.0, 100.0, 300.0, 1000.0, 3000.0, 10000.0 };

// Output blend amounts at base rate.
constexpr double tapeBlend48 = 0.34418266263685704, bBlend48 = 0.6798538335113508, aBlend48 = 0.46073026400176204,
                 tapeBlend96 = 0.561658863795581;

// The clip table's points lie 1.5 / 128 = 0.01171875 apart, so multiplying a magnitude by
// clipScale gives its position in table intervals.
constexpr double clipKnee = 0.45, clipEnd = 1.5, clipScale = 85.33333333333333; // 128 / 1.5

bool near (double rate, double target) noexcept
{
    return std::fabs (rate - target) <= 0.01;
}

// Gives -1 when no design rate lies within 0.01 Hz; callers test for that before they index a
// table with the result.
int rateIndexOf (double rate) noexcept
{
    for (int i = 0; i < numDesignRates; ++i)
        if (near (rate, designRates[i]))
            return i;
    return -1;
}

int familyOf (int design) noexcept
{
    // Design 0 is the tape stage's own family, 1 to 11 form the second and 12 upwards the third.
    // The result selects rows in the coefficient tables.
    return design == 0 ? 0 : design <= 11 ? 1 : 2;
}

DoublePair splat (double v) noexcept
{
    return DoublePair { v, v };
}

// Non-finite lanes become 0.
DoublePair finiteOrZero (DoublePair x) noexcept
{
    return DoublePair { std::isfinite (x[0]) ? x[0] : 0.0, std::isfinite (x[1]) ? x[1] : 0.0 };
}

// ---------------------------------------------------------------------------
// Inputs of the banks: the pre-filter, the polynomial terms with their
// memories, the memory section and the envelope, a sample at a time (each
// step feeds the next sample's). Kind 0: no memories; 1: plain memories; 2:
// cross terms. The flags are fixed for a stage, so each combination is its
// own loop.

template <int Kind, bool Memory, bool HasP, bool HasQ>
void bankInputs (Stage& st, const DoublePair* x, int count, StageScratch& s) noexcept
{
    // The state is worked on in locals and stored back after the loop, so the next call continues
    // exactly where this one stopped.
    DoublePair s1 = st.s1, s2 = st.s2, env = st.envelope;
    DoublePair W[6], B[6];
    for (int i = 0; i < 6; ++i)
        W[i] = st.W[i], B[i] = st.B[i];
    DoublePair ringA[6], ringB[6];
    for (int j = 0; j < 6; ++j)
        ringA[j] = st.ringA[j], ringB[j] = st.ringB[j];
    DoublePair lastL = st.lastL, lastV = st.lastV, lastU = st.lastU, lastA = st.lastA, lastB = st.lastB;

    const double* X = st.X;
    const double* P = st.P;
    const double* Q = st.Q;
    const DoublePair one = splat (1.0), zero {};

    for (int n = 0; n < count; ++n)
    {
        // 1. Pre-filter.
        const DoublePair G = dsp::minPair (dsp::maxPair (x[n], splat (-8.0)), splat (8.0));
        const DoublePair l = preB0 * G + s1;
        // s1 has to be updated before s2, because it takes the s2 left by the previous sample.
        s1 = preNegA1 * l + preB1 * G + s2;
        s2 = preNegA2 * l + preB0 * G;

        // 2. Polynomial terms.
        const DoublePair m = l * l, t = m * l;
        // A tighter limit for the high-order terms below: at 2.2 a fifth power is about 52, while
        // at 8 it would be 32768.
        const DoublePair o = dsp::minPair (dsp::maxPair (l, splat (-2.2)), splat (2.2));
        const DoublePair c = o * o, b = c * o;

        // 3. Blend weight, from the envelope the previous sample left.
        DoublePair f = zero;
        if constexpr (HasP)
        {
            // A smoothstep over envelopes from 1 to 2: at 1.5, u is 0.5 and f is (3 - 1) x 0.25 =
            // 0.5. From 2 upwards f stays at 1.
            const DoublePair u = dsp::minPair (env - 1.0, one);
            f = env > one ? (3.0 - 2.0 * u) * u * u : zero;
        }

        // 4. Quadratic and cubic inputs.
        DoublePair d = m, e;
        if constexpr (Kind == 2)
        {
            // Once a constant input has settled, B[i] equals m and W[i] equals l, so each cross
            // term turns into a multiple of the plain cube t. The terms differ from it only while
            // the signal moves.
            e = (1.0 + st.K) * t;
            if constexpr (HasP)
                e += P[6] * f * t;
            for (int i = 0; i < 6; ++i)
            {
                // B smooths the square and W the signal itself. Both are advanced before use, so
                // the products below already include the current sample.
                B[i] = st.a[i] * B[i] + st.oneMinusA[i] * m;
                W[i] = st.a[i] * W[i] + st.oneMinusA[i] * l;
                if constexpr (HasP)
                    e += (st.D[i] + f * P[7 + i]) * l * B[i] + (st.R[i] + f * P[13 + i]) * m * W[i];
                else
                    e += st.D[i] * l * B[i] + st.R[i] * m * W[i];
            }
            if constexpr (Memory)
                for (int i = 0; i < 4; ++i)
                {
                    if constexpr (HasP)
                    {
                        // Fifth-order products go to the cubic input and a fourth-order one to the
                        // quadratic input. Only the four slowest smoothers, 30 to 1000 Hz, take
                        // part.
                        e += (X[25 + i] + f * P[25 + i]) * o * (B[i] * B[i]) + (X[19 + i] + f * P[19 + i]) * b * B[i]
                             + (X[31 + i] + f * P[31 + i]) * c * W[i] * B[i];
                        d += (X[i] + f * P[i]) * c * B[i];
                    }
                    else
                    {
                        e += X[25 + i] * o * (B[i] * B[i]) + X[19 + i] * b * B[i] + X[31 + i] * c * W[i] * B[i];
                        d += X[i] * c * B[i];
                    }
                }
        }
        else if constexpr (Kind == 1)
        {
            e = t;
            if constexpr (HasP)
                e += P[6] * f * t;
            // No term of e uses W here, but the envelope section reads it, so it still has to
            // advance.
            for (int i = 0; i < 6; ++i)
                W[i] = st.a[i] * W[i] + st.oneMinusA[i] * l;
        }
        else
        {
            e = t;
        }

        // 5. Memory section.
        DoublePair h = zero;
        if constexpr (Memory)
        {
            // v and u are both 0 while the input stands still, so this section answers to change
            // alone.
            const DoublePair v = (lastL - l) * m;
            // A first-order high-pass with its pole at -0.9: the gain is 0 at DC and 0.05 x 2 /
            // 0.1 = 1 at half the running rate. Bn is filtered the same way.
            const DoublePair A = 0.05 * (v - lastV) - 0.9 * lastA;
            const DoublePair u = l * (lastL * lastL) - t;
            const DoublePair Bn = 0.05 * (u - lastU) - 0.9 * lastB;
            // Shifted from the old end down so that no value is overwritten before it has moved;
            // index 0 then takes the newest.
            for (int j = 5; j > 0; --j)
                ringA[j] = ringA[j - 1], ringB[j] = ringB[j - 1];
            ringA[0] = A;
            ringB[0] = Bn;
            for (int j = 0; j < 6; ++j)
            {
                if constexpr (HasP)
                    h += (X[37 + j] + f * P[37 + j]) * ringA[j] + (X[43 + j] + f * P[43 + j]) * ringB[j];
                else
                    h += X[37 + j] * ringA[j] + X[43 + j] * ringB[j];
            }
            lastL = l, lastV = v, lastU = u, lastA = A, lastB = Bn;
        }

        // 6. Envelope.
        if constexpr (HasQ)
        {
            // The envelope is the square of the 3000 Hz smoother's output, smoothed again at 30
            // Hz. Because this comes last, the blend weight f in step 3 works with the value from
            // one sample earlier.
            env = st.a[0] * env + st.oneMinusA[0] * (W[4] * W[4]);
            const DoublePair over = env - 1.0;
            // The factor grows from 0 at an envelope of 1, so the term enters without a jump: it
            // is 1/3 at 2 and 4/4 = 1 at 3.
            const DoublePair term = over * over / (env + 1.0)
                                    * (Q[0] + Q[1] * l + Q[2] * W[0] + Q[3] * W[1] + Q[4] * W[2] + Q[5] * W[3]
                                       + Q[6] * W[4] + Q[7] * W[5] + Q[8] * m + Q[9] * t);
            h = env > one ? h + term : h;
        }

        s.d[n] = d;
        s.e[n] = e;
        s.h[n] = h;
        s.envelope[n] = env;
    }

    st.s1 = s1, st.s2 = s2, st.envelope = env;
    for (int i = 0; i < 6; ++i)
        st.W[i] = W[i], st.B[i] = B[i];
    for (int j = 0; j < 6; ++j)
        st.ringA[j] = ringA[j], st.ringB[j] = ringB[j];
    st.lastL = lastL, st.lastV = lastV, st.lastU = lastU, st.lastA = lastA, st.lastB = lastB;
}

using BankInputs = void (*) (Stage&, const DoublePair*, int, StageScratch&) noexcept;

template <int Kind>
BankInputs bankInputsFor (bool memory, bool hasP, bool hasQ) noexcept
{
    // The bits must match the table's order: memory without P but with Q gives 4 + 1 = 5, the
    // entry <Kind, true, false, true>.
    const int index = (memory ? 4 : 0) + (hasP ? 2 : 0) + (hasQ ? 1 : 0);
    static constexpr BankInputs table[8] = {
        &bankInputs<Kind, false, false, false>, &bankInputs<Kind, false, false, true>,
        &bankInputs<Kind, false, true, false>,  &bankInputs<Kind, false, true, true>,
        &bankInputs<Kind, true, false, false>,  &bankInputs<Kind, true, false, true>,
        &bankInputs<Kind, true, true, false>,   &bankInputs<Kind, true, true, true>,
    };
    return table[index];
}

// ---------------------------------------------------------------------------
// The banks. A mode's output reads the state the previous sample left, so a
// bank's outputs for a stretch of samples follow from its inputs alone: each
// group of four modes runs over the whole stretch, both channels side by
// side, into per-lane sums that are added up after the loop.

ORVIK_CLONE_FOR_AVX2
void runBanks (Stage& st, const DoublePair* x, StageScratch& s, int count, bool stereo) noexcept
{
    // The linear bank takes the stage's raw input, not the pre-filtered one; the other two take
    // the quadratic and cubic signals.
    const DoublePair* inputs[3] = { x, s.d, s.e };
    for (int k = 0; k < 3; ++k)
    {
        Bank& bank = st.banks[k];
        const DoublePair* in = inputs[k];
        for (int n = 0; n < count; ++n)
            s.accumulators[0][n] = s.accumulators[1][n] = DoubleQuad {};

        for (int g = 0; g < bank.numGroups; ++g)
        {
            // A mode is a complex one-pole: its state is multiplied by a + jw and the input is
            // added to the real part. Its output is the real part of (c + je) times the state.
            const DoubleQuad a = bank.a[g], w = bank.w[g], c = bank.c[g], e = bank.e[g];
            DoubleQuad reL = bank.re[0][g], imL = bank.im[0][g];
            if (stereo)
            {
                DoubleQuad reR = bank.re[1][g], imR = bank.im[1][g];
                for (int n = 0; n < count; ++n)
                {
                    const DoubleQuad sL = DoubleQuad {} + in[n][0], sR = DoubleQuad {} + in[n][1];
                    // Read before the state advances, so a mode answers one sample late; the
                    // bank's direct gain supplies the undelayed part.
                    s.accumulators[0][n] += c * reL - e * imL;
                    s.accumulators[1][n] += c * reR - e * imR;
                    // Kept in a temporary because the imaginary update below still needs the old
                    // real part.
                    const DoubleQuad nextReL = a * reL - w * imL + sL;
                    const DoubleQuad nextReR = a * reR - w * imR + sR;
                    imL = a * imL + w * reL;
                    imR = a * imR + w * reR;
                    reL = nextReL;
                    reR = nextReR;
                }
                bank.re[1][g] = reR, bank.im[1][g] = imR;
            }
            else
            {
                // In mono the right lane's mode states stay untouched and its accumulators stay 0.
                for (int n = 0; n < count; ++n)
                {
                    const DoubleQuad sL = DoubleQuad {} + in[n][0];
                    s.accumulators[0][n] += c * reL - e * imL;
                    const DoubleQuad nextReL = a * reL - w * imL + sL;
                    imL = a * imL + w * reL;
                    reL = nextReL;
                }
            }
            bank.re[0][g] = reL, bank.im[0][g] = imL;
        }

        // A bank output that is not finite counts as 0, so an unstable mode
        // costs its own bank's share only.
        const double g = bank.directGain;
        for (int n = 0; n < count; ++n)
        {
            const DoubleQuad& l = s.accumulators[0][n];
            const DoubleQuad& r = s.accumulators[1][n];
            const DoublePair modes { (l[0] + l[1]) + (l[2] + l[3]), (r[0] + r[1]) + (r[2] + r[3]) };
            // Adds to what the sum already holds: runStage starts it with the memory term h, and
            // the three banks follow in turn.
            s.sum[n] += finiteOrZero (g * in[n] + modes);
        }
    }
}

// ---------------------------------------------------------------------------
// Soft clip: identity to the knee, the table's cubic Hermite to its end,
// then its last value.

double softClip (const SoftClipPoint* table, double sum) noexcept
{
    const double magnitude = std::fabs (sum);
    if (magnitude <= clipKnee)
        return sum;
    double y;
    // Written as a negation so that a NaN also takes the table's last value and never reaches the
    // conversion to int below.
    if (! (magnitude < clipEnd))
        y = table[softClipPoints - 1].value;
    else
    {
        // A magnitude of 0.75 gives position 64, so i is 64, u is 0 and the result is exactly
        // table[64].value. The slopes count per table interval, as u does.
        const double position = magnitude * clipScale;
        const int i = (int) position;
        const double u = position - i, u2 = u * u, u3 = u2 * u;
        y = table[i].value * (1.0 - 3.0 * u2 + 2.0 * u3) + table[i].slope * (u - 2.0 * u2 + u3)
            + table[i + 1].value * (3.0 * u2 - 2.0 * u3) + table[i + 1].slope * (u3 - u2);
    }
    return std::copysign (y, sum);
}

void fillBank (Bank& bank, const StoredBank& stored) noexcept
{
    // Clears the mode states and the unused lanes of the last group as well. Five modes need two
    // groups, and the three spare lanes then add nothing.
    bank = Bank {};
    bank.directGain = stored.directGain;
    bank.numModes = std::clamp (stored.numModes, 0, maxModes);
    bank.numGroups = (bank.numModes + 3) / 4;
    for (int k = 0; k < bank.numModes; ++k)
    {
        const auto& m = stored.modes[k];
        const bool complexMode = m.w != 0.0;
        bank.a[k / 4][k % 4] = m.a;
        bank.w[k / 4][k % 4] = m.w;
        // A mode with w other than 0 stands for a conjugate pair, whose sum is twice the real
        // part, hence the doubling. A real mode counts once and has no e.
        bank.c[k / 4][k % 4] = complexMode ? 2.0 * m.c : m.c;
        bank.e[k / 4][k % 4] = complexMode ? 2.0 * m.e : 0.0;
    }
}

} // namespace

int nearestDesignRate (double runningRate) noexcept
{
    // The comparisons are strict, so a rate halfway between two design rates keeps the lower
    // index.
    int chosen = 0;
    if (std::fabs (designRates[1] - runningRate) < std::fabs (designRates[chosen] - runningRate))
        chosen = 1;
    if (std::fabs (designRates[2] - runningRate) < std::fabs (designRates[chosen] - runningRate))
        chosen = 2;
    return chosen;
}

void mapBank (const StoredBank& stored, double t, StoredBank& mapped) noexcept
{
    using Complex = std::complex<double>;
    // The full copy carries over the mode count and the direct gain, to which the loop then adds.
    mapped = stored;
    for (int k = 0; k < std::clamp (stored.numModes, 0, maxModes); ++k)
    {
        const auto& m = stored.modes[k];
        const Complex p (m.a, m.w), r (m.c, m.e);
        const Complex denominator = 1.0 - t * p;
        // A bilinear change of rate that leaves the gain at DC as it was. With t = -1/3, a real
        // pole of 0.5 and weight 1 become a pole of 0.714, a weight of 0.653 and -0.286 of direct
        // gain: 0.653 / 0.286 - 0.286 is again 2, as 1 / (1 - 0.5) was.
        const Complex pole = (p - t) / denominator;
        const Complex weight = r * (1.0 - t * t) / (denominator * denominator);
        // Stored weights are not yet doubled for conjugate pairs, so the pair's share is doubled
        // here; fillBank does the same for the weights later.
        mapped.directGain += (r * t / denominator).real() * (m.w != 0.0 ? 2.0 : 1.0);
        mapped.modes[k] = { pole.real(), m.w != 0.0 ? pole.imag() : 0.0, weight.real(), m.w != 0.0 ? weight.imag() : 0.0 };
    }
}

void setUpBlock (StageBlock& block, double baseRate, int factor) noexcept
{
    const double m = baseRate * factor;
    block.factor = factor;
    block.baseRateHz = baseRate;
    block.runningRate = m;
    // Counted in running-rate samples but cut to whole base-rate frames first: 44100 at factor 2
    // gives 529 x 2 = 1058.
    block.fadeLength = std::max (1, (int) (0.012 * baseRate) * factor);

    const int from = nearestDesignRate (m);
    const double o = designRates[from];
    const bool unmapped = std::fabs (o / m - 1.0) < 1e-9;
    // Negative when the block runs faster than the design: a 48000 design run at 96000 gives
    // -48000 / 144000 = -1/3.
    const double t = (o - m) / (o + m);
    for (int n = 0; n < numDesigns; ++n)
        for (int k = 0; k < 3; ++k)
        {
            if (unmapped)
                block.designs[n].banks[k] = storedBanks[from][n][k];
            else
                mapBank (storedBanks[from][n][k], t, block.designs[n].banks[k]);
        }
    // Must come before the loadModel calls below, which copy the banks into the stages. The bank
    // was rewritten just above, so repeated set-ups do not add up.
    if (near (m, 48000.0))
        block.designs[1].banks[0].directGain -= 3e-8;

    const int baseIndex = rateIndexOf (baseRate);
    // The flags and coefficients have to be in place before loadModel, which chooses its tables by
    // them. The outgoing stage needs them too, as it runs beside the new one during a fade.
    for (Stage* st : { &block.tape, &block.model, &block.previous })
    {
        for (int i = 0; i < 6; ++i)
        {
            st->a[i] = std::exp (-2.0 * M_PI * onePoleHz[i] / m);
            st->oneMinusA[i] = 1.0 - st->a[i];
        }
        st->rateRange = m >= 44100.0 && m <= 96000.0;
        st->crossTerms = st->rateRange;
        st->memorySection = near (m, 48000.0);
        st->baseRate = factor == 1;
        st->rateIndex = rateIndexOf (m);
        // A base rate of 48000 at factor 4 runs at 192000, beyond the cross-term range, so the
        // tables are then chosen by the base rate instead.
        st->overRateIndex = m > 96000.0 && baseIndex >= 0 ? baseIndex : -1;
    }
    loadModel (block.tape, block.designs[0], 0);
    // Design 1 is just a starting point. The current model, the previous model and the fade
    // counter are left alone here; changeModel with first set initialises them.
    loadModel (block.model, block.designs[1], 1);
    loadModel (block.previous, block.designs[1], 1);
}

void clearStage (Stage& st) noexcept
{
    // Clears signal history only: coefficients, table pointers and flags stay, so the stage can
    // run on at once.
    for (auto& bank : st.banks)
        for (int ch = 0; ch < 2; ++ch)
            for (int g = 0; g < modeGroups; ++g)
                bank.re[ch][g] = bank.im[ch][g] = DoubleQuad {};
    st.s1 = st.s2 = DoublePair {};
    for (int i = 0; i < 6; ++i)
        st.W[i] = st.B[i] = DoublePair {};
    st.envelope = st.previous = DoublePair {};
    for (int j = 0; j < 6; ++j)
        st.ringA[j] = st.ringB[j] = DoublePair {};
    st.lastL = st.lastV = st.lastU = st.lastA = st.lastB = DoublePair {};
}

void loadModel (Stage& st, const Design& design, int n) noexcept
{
    n = std::clamp (n, 0, numDesigns - 1);
    const int family = familyOf (n);
    for (int k = 0; k < 3; ++k)
        fillBank (st.banks[k], design.banks[k]);

    st.X = n == 1 ? ownExtendedSets[0] : n == 12 ? ownExtendedSets[1] : n == 17 ? ownExtendedSets[2] : familyExtendedSets[family];
    // The envelope-dependent coefficient set applies to design 1 alone, at a running rate of 48000
    // without oversampling.
    st.P = n == 1 && st.memorySection && st.baseRate ? envelopeBlendSet : nullptr;
    st.Q = st.rateIndex >= 0 ? envelopeRows[st.rateIndex][family] : nullptr;
    // At 48000 the cross coefficients sit inside X from index 6: K, then six D, then six R. P uses
    // the same positions, which is why bankInputs can add the two index by index.
    const double* cross = st.memorySection ? st.X + 6 : defaultCrossRows[family];

    st.F = 0.0;
    if (st.baseRate && st.rateIndex == 1 && (n == 0 || n == 1 || n == 12))
    {
        // A value of F above 0 switches on the output blend in runStage. The envelope row chosen
        // above is replaced along with it.
        st.F = n == 0 ? tapeBlend48 : n == 1 ? bBlend48 : aBlend48;
        st.Q = baseRate48EnvelopeRows[family];
    }
    else if (st.baseRate && st.rateIndex == 2 && n == 0)
    {
        st.F = tapeBlend96;
        st.Q = tape96EnvelopeRow;
        cross = tape96CrossCoefficients;
    }
    st.K = cross[0];
    for (int i = 0; i < 6; ++i)
        st.D[i] = cross[1 + i], st.R[i] = cross[7 + i];

    st.crossTerms = st.rateRange;
    st.plainMemory = false;
    if (st.overRateIndex >= 0 && (n == 0 || n == 1 || n == 12))
    {
        st.Q = overRateEnvelopeRows[st.overRateIndex][family];
        // Takes effect only with the cross terms off, as runStage tests those first.
        st.plainMemory = true;
    }
    // Loading wipes the history, so a newly loaded stage starts from silence.
    clearStage (st);
}

void runStage (Stage& st, bool isTapeStage, const DoublePair* in, DoublePair* out, int count, bool stereo,
               StageScratch& s) noexcept
{
    const int kind = st.crossTerms ? 2 : st.plainMemory ? 1 : 0;
    const bool hasP = st.P != nullptr, hasQ = st.Q != nullptr;
    const auto inputs = kind == 2   ? bankInputsFor<2> (st.memorySection, hasP, hasQ)
                        : kind == 1 ? bankInputsFor<1> (st.memorySection, hasP, hasQ)
                                    : bankInputsFor<0> (st.memorySection, hasP, hasQ);
    // Has to run before the banks, as it fills the quadratic and cubic inputs and the memory term
    // they build on.
    inputs (st, in, count, s);

    for (int n = 0; n < count; ++n)
        s.sum[n] = s.h[n];
    runBanks (st, in, s, count, stereo);

    const SoftClipPoint* table = softClipTables[isTapeStage ? 0 : 1];
    DoublePair previous = st.previous;
    const double F = st.F;
    for (int n = 0; n < count; ++n)
    {
        const DoublePair sum = s.sum[n];
        DoublePair clipped = sum;
        // Both lanes at or below the knee pass unchanged, just as softClip would return them. The
        // negation sends a NaN into softClip rather than past it.
        if (! (std::fabs (sum[0]) <= clipKnee && std::fabs (sum[1]) <= clipKnee))
            clipped = DoublePair { softClip (table, sum[0]), softClip (table, sum[1]) };
        DoublePair y = clipped;
        if (F > 0.0)
            for (int ch = 0; ch < 2; ++ch)
            {
                const double env = s.envelope[n][ch];
                if (env > 1.0)
                {
                    const double u = std::clamp (env - 1.0, 0.0, 1.0);
                    // Mixes in the sample before, a gentle low-pass that deepens with level. With
                    // F = 0.4607 and an envelope of 1.5 the weight is 0.4607 x 0.5, so about 23 %
                    // comes from the previous sample.
                    y[ch] = clipped[ch] + (previous[ch] - clipped[ch]) * F * ((3.0 - 2.0 * u) * u * u);
                }
            }
        // Holds the clipped value before blending, so the blend has no feedback.
        previous = clipped;
        out[n] = y;
    }
    st.previous = previous;
}

DoublePair processSample (Stage& stage, bool isTapeStage, DoublePair x, bool stereo) noexcept
{
    // A scratch of its own is enough because nothing in it outlives the call; what must persist is
    // in the stage.
    StageScratch scratch;
    DoublePair y;
    runStage (stage, isTapeStage, &x, &y, 1, stereo, scratch);
    return y;
}

void processFrames (StageBlock& block, const DoublePair* in, const double* tapeAmount, DoublePair* out, int count,
                    bool stereo, StageScratch& s) noexcept
{
    // The tape stage runs on every frame, whatever its amount.
    runStage (block.tape, true, in, s.tapeOut, count, stereo, s);
    // An amount of 0 takes the input itself, not a product with 0, so a non-finite tape output
    // cannot reach the model through it.
    for (int n = 0; n < count; ++n)
        s.preModel[n] = tapeAmount[n] > 0.0 ? in[n] + (s.tapeOut[n] - in[n]) * tapeAmount[n] : in[n];

    // Model 0 means no model stage: the signal passes through as it is.
    if (block.currentModel != 0)
        runStage (block.model, false, s.preModel, out, count, stereo, s);
    else
        std::memcpy (out, s.preModel, sizeof (DoublePair) * (std::size_t) count);

    // The old model keeps running on the same input while it fades out.
    if (block.counter > 0)
    {
        const int fading = std::min (count, block.counter);
        if (block.previousModel != 0)
            runStage (block.previous, false, s.preModel, s.old, fading, stereo, s);
        else
            std::memcpy (s.old, s.preModel, sizeof (DoublePair) * (std::size_t) fading);
        const double total = block.fadeLength;
        // The old model's weight falls in a straight line. On the first frame after a change the
        // counter equals the fade length and the weight is 1; on the last it is 1 / total, and the
        // new model then stands alone.
        for (int n = 0; n < fading; ++n)
            out[n] = out[n] + (s.old[n] - out[n]) * (double) (block.counter - n) / total;
        block.counter -= fading;
    }

    for (int n = 0; n < count; ++n)
    {
        DoublePair y = out[n];
        // Finiteness is tested first because std::clamp would hand a NaN on.
        for (int ch = 0; ch < 2; ++ch)
            y[ch] = std::isfinite (y[ch]) ? std::clamp (y[ch], -1.0e6, 1.0e6) : 0.0;
        // The right lane can still hold the banks' direct gain and the memory term, so it is
        // silenced here.
        if (! stereo)
            y[1] = 0.0;
        out[n] = y;
    }
}

DoublePair processFrame (StageBlock& block, DoublePair x, double tapeAmount, bool stereo) noexcept
{
    StageScratch scratch;
    DoublePair y;
    processFrames (block, &x, &tapeAmount, &y, 1, stereo, scratch);
    return y;
}

void changeModel (StageBlock& block, int model, bool first) noexcept
{
    model = std::clamp (model, 0, numDesigns - 1);
    // Model 0 has no design of its own here, as design 0 belongs to the tape stage. Design 1 is
    // loaded in its place but not run.
    const int design = std::max (1, model);
    if (first)
    {
        // With both models equal and the counter at 0, the first block starts on the chosen model
        // without a fade.
        block.currentModel = block.previousModel = model;
        loadModel (block.model, block.designs[design], design);
        loadModel (block.previous, block.designs[design], design);
        block.counter = 0;
        return;
    }
    // Choosing the current model again must neither clear its history nor restart a fade.
    if (model == block.currentModel)
        return;
    // The running stage is copied with its history before loadModel clears the original; the old
    // sound then carries on unbroken while it fades.
    block.previous = block.model;
    block.previousModel = block.currentModel;
    block.currentModel = model;
    loadModel (block.model, block.designs[design], design);
    block.counter = block.fadeLength;
}

} // namespace orvik::twobus
