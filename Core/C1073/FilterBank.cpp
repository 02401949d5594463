/*
 * Turns switch positions and band gains into the biquad coefficients of a filter bank. Analogue
 * stages are described as polynomials in s, with values fixed or interpolated from the tables, and
 * designStage maps them to the sample rate. designInductorEq handles the stages set by switches
 * and stores the request in the bank; designSteppedEq handles those that follow the gains and
 * reads that stored request, so it must come second on a fresh bank.
 */
#include "Core/C1073/FilterBank.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvik::dunmore
{
namespace
{

// High-pass rows, "50 Hz" to "300 Hz": {fh, d, k, w}.
constexpr double highPassTable[4][4] = {
    { 39.136, 0.77294, 0.149406, 58.1703 },
    { 68.2644, 0.665612, 0.106614, 130.33 },
    { 145.285, 0.679961, 0.104169, 244.731 },
    { 307.592, 0.667708, 0.0897412, 485.229 },
};

// Mid colour rows, "0.36 kHz" to "7.2 kHz": {u2, fc, un, ud, u0}.
constexpr double midColourTable[6][5] = {
    { 1.26935, 5377.27, 3.26873, 3.6197, 1.04813 },
    { 1.18296, 6823.1, 2.2222, 2.37086, 1.02314 },
    { 1.0, 1000.0, 1.0, 1.0, 1.0 },
    { 1.63009, 2047.74, 8.25939, 8.50998, 1.00304 },
    { 1.5984, 2287.04, 5.77097, 6.26126, 1.00521 },
    { 1.74283, 2991.37, 4.97747, 5.59876, 0.999333 },
};

// High shelf by gain: {G, S, f, bn, bd}.
constexpr double highShelfTable[9][5] = {
    { -17.8641, -20.7658, 489.926, 2.28911, 2.22577 },
    { -12.8002, -13.4242, 518.528, 2.22406, 2.18087 },
    { -7.55595, -7.71543, 557.491, 2.21929, 2.19523 },
    { -3.5374, -3.59196, 600.057, 2.28917, 2.27831 },
    { 0.0, 0.0, 660.784, 2.48305, 2.48305 },
    { 3.42386, 3.47397, 721.511, 2.67661, 2.68813 },
    { 7.18027, 7.30425, 825.33, 3.09058, 3.11929 },
    { 12.0251, 12.3734, 1017.88, 3.93454, 4.00034 },
    { 17.8355, 19.3903, 1419.17, 5.81848, 5.97496 },
};

// Mid peak by frequency: {fA, fB, wA, wB}.
constexpr double midPeakTable[6][4] = {
    { 357.23, 356.874, 1.09417, 1.10857 },
    { 734.626, 731.472, 1.0288, 1.03922 },
    { 1536.4, 1520.33, 1.0, 1.0 },
    { 3127.19, 3047.01, 1.17118, 1.14229 },
    { 5092.95, 4953.04, 0.704058, 0.684661 },
    { 7156.38, 6992.34, 0.51268, 0.500368 },
};

// Mid peak by gain: {G, y}.
constexpr double midGainTable[9][2] = {
    { -19.9005, 5.43824 }, { -12.3105, 4.93718 }, { -7.06953, 4.33669 }, { -3.28954, 3.74059 }, { 0.0, 3.69473 },
    { 3.28933, 3.64888 },  { 7.00771, 4.11747 },  { 11.9989, 4.5468 },   { 18.2901, 4.85099 },
};

// Low band by gain: {G, fv, a, pc, b, y}.
constexpr double lowGainTable[8][6] = {
    { -18.5929, 99.7907, 1.26583, 1182.29, 0.783329, 0.0149784 },
    { -12.4205, 131.032, 1.4035, 1079.92, 1.01601, 0.0127979 },
    { -7.36887, 161.537, 1.57305, 930.632, 1.27193, 0.0127269 },
    { -3.45673, 191.17, 1.75534, 815.333, 1.53867, 0.0159742 },
    { 3.14625, 194.06, 1.84124, 820.012, 1.6426, 0.0225403 },
    { 6.46683, 168.789, 1.71441, 947.766, 1.44596, 0.0224713 },
    { 10.2881, 144.968, 1.59392, 1102.39, 1.26887, 0.0247695 },
    { 13.9396, 124.903, 1.49148, 1215.18, 1.13359, 0.0299153 },
};

// Low band by frequency, "35 Hz" to "220 Hz": the cut half {fv, a, pc, b,
// y} then the boost half.
constexpr double lowFrequencyTable[4][10] = {
    { 0.328251, 0.91492, 0.634298, 0.944503, 0.18949, 0.342028, 0.979498, 0.602197, 1.0688, 0.392115 },
    { 0.570227, 0.885659, 0.729899, 1.06889, 0.554179, 0.578815, 0.981624, 0.698295, 1.12946, 0.69723 },
    { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 },
    { 2.12709, 1.43408, 2.32478, 0.70647, 1.25079, 1.9096, 1.15315, 3.06443, 0.724279, 0.932283 },
};

// The rows around x in a table whose first column ascends: the lower one
// is the number of inner rows (the breakpoints) at or below x, and t is
// x's place between the two, held to 0..1.
struct Segment
{
    int row;
    double t;
};

// For the high shelf at 16 dB, all seven inner rows lie at or below x, so row is 7 and t = (16 -
// 12.0251) / (17.8355 - 12.0251), about 0.68. Beyond the ends t stops at 0 or 1, so a table is not
// extrapolated.
template <std::size_t Rows, std::size_t Columns>
Segment segmentOf (const double (&table)[Rows][Columns], double x) noexcept
{
    int row = 0;
    for (std::size_t i = 1; i + 1 < Rows; ++i)
        if (table[i][0] <= x)
            ++row;
    const double lo = table[row][0], hi = table[row + 1][0];
    return { row, std::clamp ((x - lo) / (hi - lo), 0.0, 1.0) };
}

double lerp (double a, double b, double t) noexcept
{
    return a + (b - a) * t;
}

// Equal steps of t give equal ratios: halfway between 100 and 400 is 200. Both ends must be
// nonzero and of the same sign.
double geo (double a, double b, double t) noexcept
{
    return a * std::pow (b / a, t);
}

template <std::size_t Rows, std::size_t Columns>
double lerpColumn (const double (&table)[Rows][Columns], Segment s, int column) noexcept
{
    return lerp (table[s.row][column], table[s.row + 1][column], s.t);
}

template <std::size_t Rows, std::size_t Columns>
double geoColumn (const double (&table)[Rows][Columns], Segment s, int column) noexcept
{
    return geo (table[s.row][column], table[s.row + 1][column], s.t);
}

// Stands for (b2 s^2 + b1 s + b0) / (s^2 + a1 s + a0), with s = jf counted in Hz, not in radians.
// The response is exact at frequency once designStage has mapped it.
AnalogStage secondOrder (double b2, double b1, double b0, double a1, double a0, double frequency) noexcept
{
    return { b2, b1, b0, a1, a0, frequency, false };
}

AnalogStage firstOrder (double b1, double b0, double a0, double frequency) noexcept
{
    return { 0.0, b1, b0, 0.0, a0, frequency, true };
}

double gainOf (double dB) noexcept
{
    return std::pow (10.0, dB / 20.0);
}

} // namespace

AnalogStage structuralStage (int stage, const FilterRequest& request) noexcept
{
    switch (stage)
    {
        case inputTransformer:
        {
            // The mic input moves both corners up, from about 8.9 to 9.95 Hz. This is why the
            // input switch belongs to the filter request.
            const double m = request.input == 1 ? 1.11825 : 1.0;
            const double p1 = 8.89673 * m, p2 = 8.89694 * m;
            return secondOrder (1.0, 1.21824 * p2, 0.0, p1 + p2, p1 * p2, std::sqrt (p1 * p2));
        }
        case ultrasonicLowPass:
            // 1.6e9 is 40000 squared and the middle term is 40000 times the square root of 2: a
            // Butterworth low-pass at 40 kHz.
            return secondOrder (0.0, 0.0, 1.6e9, 56568.5424, 1.6e9, 40000.0);
        case highPassSection:
        case highPassShelf:
        {
            // The clamp keeps the index in the table when the switch is off; designInductorEq does
            // not ask for these stages then.
            const auto& r = highPassTable[std::clamp (request.highPass, 1, 4) - 1];
            const double fh = r[0], d = r[1], k = r[2], w = r[3];
            if (stage == highPassSection)
                return secondOrder (1.0, 0.0, 0.0, d * fh, fh * fh, fh);
            // The gain is k at DC and rises to 1 well above w.
            return firstOrder (1.0, k * w, w, w);
        }
        case midColour:
        {
            // Equal numerator and denominator make a flat stage. The 1.6 kHz row, all ones around
            // 1000 Hz, comes to the same coefficients.
            if (request.midFrequency <= 0)
                return secondOrder (1.0, 1000.0, 1000000.0, 1000.0, 1000000.0, 1000.0);
            const auto& r = midColourTable[std::min (request.midFrequency, 6) - 1];
            const double u2 = r[0], fc = r[1], un = r[2], ud = r[3], u0 = r[4];
            return secondOrder (u2, un * fc, u0 * fc * fc, ud * fc, fc * fc, fc);
        }
        case outputLowPass:
            // The gain at DC is about 1.117 here and 0.915 in the shelf below, so the pair
            // together passes low frequencies at about 1.02.
            return firstOrder (0.0, 18785.84961, 16823.4, 16823.4);
        case outputShelf:
            return firstOrder (1.0, 1156.4538678, 1264.34, 1264.34);
        default:
            return {};
    }
}

AnalogStage steppedStage (int stage, const FilterRequest& request, const BandGains& gains) noexcept
{
    switch (stage)
    {
        case highShelf:
        {
            const auto seg = segmentOf (highShelfTable, gains.high);
            // The shelf gain is interpolated in dB and then made linear. It applies far above f,
            // while DC stays at 1. At 0 dB, a is 1 and bn equals bd, so the stage is flat.
            const double a = gainOf (lerpColumn (highShelfTable, seg, 1));
            const double f = geoColumn (highShelfTable, seg, 2), bn = geoColumn (highShelfTable, seg, 3),
                         bd = geoColumn (highShelfTable, seg, 4);
            return secondOrder (a, bn * f, f * f, bd * f, f * f, f);
        }
        case midPeak:
        {
            // Off is treated as 0 dB, which makes v = 1 and the stage flat whatever row the clamp
            // below picks.
            const double u = request.midFrequency == 0 ? 0.0 : gains.mid;
            // q runs from 0 at -18 dB to 1 at +18 dB and slides the centre and width between the
            // cut and boost columns.
            const double v = gainOf (u), q = (18.0 + u) / 36.0;
            const auto& r = midPeakTable[std::clamp (request.midFrequency, 1, 6) - 1];
            const double fm = lerp (r[0], r[1], q), w = lerp (r[2], r[3], q);
            const double big = w * lerpColumn (midGainTable, segmentOf (midGainTable, u), 1);
            // At fm the s^2 and constant terms cancel, leaving the ratio of the middle terms,
            // which is v. A boost divides the denominator's term and a cut scales the numerator's,
            // so the wider term stays at big and a cut has the inverse shape of a boost.
            if (v >= 1.0)
                return secondOrder (1.0, big * fm, fm * fm, big / v * fm, fm * fm, fm);
            return secondOrder (1.0, v * big * fm, fm * fm, big * fm, fm * fm, fm);
        }
        case lowResonator:
        case lowLowPass:
        {
            const double L = request.lowFrequency == 0 ? 0.0 : gains.low;
            const auto seg = segmentOf (lowGainTable, L);
            // Blends across the gap between the innermost cut and boost rows: 0 up to -3.45673 dB,
            // 1 from 3.14625 dB, whose distance is 6.60298.
            const double t1 = std::clamp ((L + 3.45673) / 6.60298, 0.0, 1.0);
            const auto& r = lowFrequencyTable[std::clamp (request.lowFrequency, 1, 4) - 1];
            // Gain rows in t0 times the frequency row's cut-to-boost blend.
            const auto quantity = [&] (int column) {
                // Column 1 pairs with r[0] for cut and r[5] for boost. The 110 Hz row is all ones,
                // so there the gain table's values stand as they are.
                return lerpColumn (lowGainTable, seg, column) * lerp (r[column - 1], r[column + 4], t1);
            };
            const double V = quantity (1), a = quantity (2), pc = quantity (3), b = quantity (4), y = quantity (5);
            if (stage == lowResonator)
                return secondOrder (y, b * V, V * V, a * V, V * V, V);
            return firstOrder (0.0, pc, pc, pc);
        }
        default:
            return {};
    }
}

// Equal and opposite for equal boost and cut: +6 dB gives about 0.995 and -6 dB about -0.995. Both
// branches meet at 0 for 0 dB, so a gain moving through zero makes no jump.
double lowBandMix (const FilterRequest& request, double lowGainDb) noexcept
{
    if (request.lowFrequency == 0)
        return 0.0;
    const double g = gainOf (lowGainDb);
    return lowGainDb >= 0.0 ? g - 1.0 : 1.0 - 1.0 / g;
}

void designStage (RampedBiquad& target, const AnalogStage& analog, double fsi, int rampFrames) noexcept
{
    // Held below half the sample rate, where the tangent would reach its pole: 40000 Hz at a 48
    // kHz rate becomes 23520 Hz.
    const double fw = std::min (0.49 * fsi, analog.frequency);
    // The bilinear transform replaces s by K (1 - z^-1) / (1 + z^-1), and this K makes the digital
    // and analogue responses agree at fw.
    const double K = fw / std::tan (std::numbers::pi * fw / fsi);
    double b0, b1, b2, a1, a2;
    if (analog.firstOrder)
    {
        const double d = K + analog.a0;
        b0 = (analog.b1 * K + analog.b0) / d;
        b1 = (analog.b0 - analog.b1 * K) / d;
        b2 = 0.0;
        a1 = (analog.a0 - K) / d;
        a2 = 0.0;
    }
    else
    {
        const double K2 = K * K;
        const double d = K2 + analog.a1 * K + analog.a0;
        b0 = (analog.b2 * K2 + analog.b1 * K + analog.b0) / d;
        b1 = 2.0 * (analog.b0 - analog.b2 * K2) / d;
        b2 = (analog.b2 * K2 - analog.b1 * K + analog.b0) / d;
        a1 = 2.0 * (analog.a0 - K2) / d;
        a2 = (K2 - analog.a1 * K + analog.a0) / d;
    }

    // Takes effect at once and drops the steps of a ramp still under way.
    if (rampFrames <= 0)
    {
        target.b0 = b0;
        target.b1 = b1;
        target.b2 = b2;
        target.a1 = a1;
        target.a2 = a2;
        target.db0 = target.db1 = target.db2 = target.da1 = target.da2 = 0.0;
        target.remaining = 0;
        return;
    }
    const double n = rampFrames;
    // The ramp starts from the coefficients now in target, so the stage must have been designed
    // outright before.
    target.db0 = (b0 - target.b0) / n;
    target.db1 = (b1 - target.b1) / n;
    target.db2 = (b2 - target.b2) / n;
    target.da1 = (a1 - target.a1) / n;
    target.da2 = (a2 - target.a2) / n;
    target.remaining = rampFrames;
}

void designInductorEq (FilterBank& bank, const FilterRequest& request, double fsi) noexcept
{
    bank.header = request;
    for (const int stage : { (int) inputTransformer, (int) ultrasonicLowPass, (int) midColour, (int) outputLowPass, (int) outputShelf })
        designStage (bank.stages[stage].coefficients, structuralStage (stage, request), fsi, 0);
    // With the high-pass off, its two stages are not redesigned and keep their earlier
    // coefficients.
    if (request.highPass > 0)
        for (const int stage : { (int) highPassSection, (int) highPassShelf })
            designStage (bank.stages[stage].coefficients, structuralStage (stage, request), fsi, 0);
}

// The switches come from the bank's own header and not from the newest request, so during a fade
// both banks can follow the gains, each with its own frequencies.
void designSteppedEq (FilterBank& bank, const BandGains& gains, double fsi, bool ramped) noexcept
{
    const int n = ramped ? steppedRampFrames : 0;
    for (const int stage : { (int) lowResonator, (int) lowLowPass, (int) midPeak, (int) highShelf })
        designStage (bank.stages[stage].coefficients, steppedStage (stage, bank.header, gains), fsi, n);

    const double c = lowBandMix (bank.header, gains.low);
    if (ramped)
    {
        // Spread over the same number of frames as the coefficient ramps, so mix and filters
        // arrive together.
        bank.mixStep = (c - bank.mix) / steppedRampFrames;
        bank.mixRemaining = steppedRampFrames;
    }
    else
    {
        bank.mix = c;
        bank.mixStep = 0.0;
        bank.mixRemaining = 0;
    }
}

} // namespace orvik::dunmore
