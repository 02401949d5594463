/*
 * Turns channel-strip settings into second-order analog prototypes for the equaliser and filters,
 * and into per-rate coefficients for the compressor and gate. A band request passes through
 * bandDesign to lookupBandModel, which blends stored grid points into one model; filter requests
 * read one-dimensional tables instead. The resulting SectionDesign carries its own digitisation
 * choice, so applyDesign only forwards it to the matching biquad designer. The dynamics take a
 * separate path from curve and timing tables to one-pole coefficients. The code keeps no running
 * state: results depend on the arguments and the constant tables alone.
 */
#include "Core/C4000E/E4000Design.h"

#include <algorithm>
#include <cmath>

namespace orvik::e4000
{
namespace
{

// A position on an axis: the segment from point i to point i + 1, and the
// share t (0..1) of the way along it. Values before the second point take
// the first segment and values from the second-to-last point on the last,
// for ascending and descending axes alike.
struct Position
{
    int i;
    double t;
};

// Needs at least two points in strictly rising or falling order, and a positive v for a
// logarithmic axis. On the axis 1500, 8000, 16000 a value of 8000 gives i = 1 and t = 0, so an
// inner point belongs to the segment it starts.
Position locate (const double* x, int n, double v, bool logarithmic) noexcept
{
    // The first two points decide the direction for the whole axis.
    const bool ascending = x[1] > x[0];
    int i = 0;
    // Stopping at n - 2 keeps x[i + 1] inside the array for values past the end.
    while (i < n - 2 && (ascending ? v >= x[i + 1] : v <= x[i + 1]))
        ++i;
    // The signs of numerator and denominator both flip on a descending axis, so t still runs from
    // 0 at point i to 1 at point i + 1.
    const double t = logarithmic ? (std::log (v) - std::log (x[i])) / (std::log (x[i + 1]) - std::log (x[i]))
                                 : (v - x[i]) / (x[i + 1] - x[i]);
    // The clamp is what holds out-of-range values at the end points instead of extrapolating.
    return { i, std::clamp (t, 0.0, 1.0) };
}

// Values on one axis, linearly between its points.
double linearLaw (const double* x, const double* y, int n, double v) noexcept
{
    // Both tables must have n entries; beyond the axis the first or last y is returned.
    const auto [i, t] = locate (x, n, v, false);
    return y[i] + (y[i + 1] - y[i]) * t;
}

// Two grid points blended: m, a and b linearly, the Q geometrically.
BandModel blend (const BandModel& lo, const BandModel& hi, double t) noexcept
{
    // Halfway between a Q of 0.4 and one of 0.9 this gives 0.6, the same ratio to either side.
    // Both Qs must be positive for the power to be defined.
    return { lo.m + (hi.m - lo.m) * t, lo.a + (hi.a - lo.a) * t, lo.q * std::pow (hi.q / lo.q, t), lo.b + (hi.b - lo.b) * t };
}

// The grids hold the points at +7.5 dB (entry 0) and +15 dB (entry 1); the
// points at negative gains repeat them.
using GainPair = BandModel[2];

constexpr double hfBellFrequencies[] = { 1500.0, 8000.0, 16000.0 };
constexpr double hfBellGains[] = { 7.5, 15.0 }; // of the gain's magnitude
// The identity mapping lets the HF bell share the Grid layout with bands whose gain axis repeats
// stored entries.
constexpr int hfBellGainEntry[] = { 0, 1 };
// Indexed by revision, frequency point and gain entry, each entry in BandModel's order m, a, q, b.
// The other grids list three values and leave b at its default of 0.
constexpr GainPair hfBell[2][3] = {
    { // BROWN
      { { 0.841181, 0.900851, 0.322011, 0.210395 }, { 0.776784, 1.08151, 0.264012, 0.331988 } },
      { { 0.604009, 0.897011, 0.353603, 0.291531 }, { 0.551573, 1.0828, 0.297739, 0.472242 } },
      { { 0.55637, 0.824236, 0.392232, 0.605099 }, { 0.494135, 1.01956, 0.349073, 0.830666 } } },
    { // BLACK
      { { 0.88349, 1.03578, 0.434726, 0.199083 }, { 0.81994, 1.20692, 0.359872, 0.311144 } },
      { { 0.71407, 1.02826, 0.455254, 0.256734 }, { 0.658883, 1.21071, 0.388822, 0.426979 } },
      { { 0.92836, 0.969538, 0.427931, 0.471124 }, { 0.839814, 1.1818, 0.38888, 0.703919 } } },
};

// The gain axis of the symmetric grids, and which stored entry each of its
// points is.
constexpr double symmetricGains[] = { -15.0, -7.5, 7.5, 15.0 };
// Both inner points map to entry 0, so the model is constant from -7.5 to +7.5 dB and a change of
// sign causes no jump. At -11.25 dB it is the even blend of entries 1 and 0.
constexpr int symmetricGainEntry[] = { 1, 0, 0, 1 };

constexpr double hfShelfFrequencies[] = { 1500.0, 3500.0, 8000.0, 16000.0 };
constexpr GainPair hfShelf[2][4] = {
    { // BROWN
      { { 0.394584, 0.777635, 0.494799 }, { 0.300273, 0.956968, 0.461596 } },
      { { 0.32433, 0.759276, 0.519667 }, { 0.250418, 0.942864, 0.479694 } },
      { { 0.287707, 0.737901, 0.525911 }, { 0.226624, 0.928771, 0.487004 } },
      { { 0.321674, 0.712496, 0.504302 }, { 0.257432, 0.914616, 0.473137 } } },
    { // BLACK
      { { 0.357023, 0.787997, 0.52712 }, { 0.274197, 0.957128, 0.486023 } },
      { { 0.321021, 0.789519, 0.540238 }, { 0.249621, 0.963193, 0.493667 } },
      { { 0.301043, 0.781845, 0.535548 }, { 0.239055, 0.964024, 0.49187 } },
      { { 0.401261, 0.769345, 0.500888 }, { 0.324445, 0.967738, 0.466311 } } },
};

// The Q axis of the mid bands, descending.
constexpr double midQs[] = { 3.0, 1.5, 0.5 };

constexpr double hmfFrequencies[] = { 600.0, 1880.0, 7000.0 };
// Indexed by revision, frequency, Q and gain entry. The Q rows follow midQs, so the first row of
// each frequency is Q 3.0, and the third number of an entry multiplies the Q setting.
constexpr GainPair hmf[2][3][3] = {
    { // BROWN
      { { { 1.07476, 0.757459, 0.604497 }, { 1.07975, 1.03167, 0.453313 } },
        { { 1.08371, 0.751468, 0.390674 }, { 1.09014, 1.01396, 0.289724 } },
        { { 1.09653, 0.776035, 0.490693 }, { 1.1005, 1.03775, 0.363135 } } },
      { { { 1.1729, 0.737014, 0.579731 }, { 1.19146, 1.04082, 0.44637 } },
        { { 1.19156, 0.755581, 0.390704 }, { 1.20809, 1.02727, 0.289268 } },
        { { 1.20384, 0.78723, 0.50256 }, { 1.21706, 1.05141, 0.367231 } } },
      { { { 0.902751, 0.669457, 0.538271 }, { 0.946782, 1.05489, 0.452039 } },
        { { 0.909179, 0.743905, 0.400086 }, { 0.951241, 1.0437, 0.297118 } },
        { { 0.917928, 0.789707, 0.527399 }, { 0.958628, 1.06541, 0.377378 } } } },
    { // BLACK
      { { { 1.06188, 0.94637, 0.625258 }, { 1.06621, 1.20683, 0.478826 } },
        { { 1.07147, 0.783256, 0.400025 }, { 1.07577, 1.01566, 0.299291 } },
        { { 1.08808, 0.765126, 0.469764 }, { 1.08947, 0.99317, 0.35126 } } },
      { { { 1.16903, 0.919352, 0.604281 }, { 1.18549, 1.21462, 0.476132 } },
        { { 1.18885, 0.788805, 0.404681 }, { 1.20338, 1.03088, 0.303399 } },
        { { 1.20378, 0.778322, 0.486581 }, { 1.21471, 1.00855, 0.35988 } } },
      { { { 1.24415, 0.780595, 0.537295 }, { 1.32102, 1.21501, 0.480423 } },
        { { 1.24892, 0.760887, 0.417547 }, { 1.32501, 1.04747, 0.316085 } },
        { { 1.26258, 0.778169, 0.523696 }, { 1.33463, 1.02558, 0.377765 } } } },
};

constexpr double lmfFrequencies[] = { 200.0, 850.0, 2500.0 };
constexpr GainPair lmf[2][3][3] = {
    { // BROWN
      { { { 1.02571, 0.718927, 0.5898 }, { 1.03258, 0.939032, 0.451121 } },
        { { 1.00793, 0.74305, 0.4306 }, { 1.01855, 0.954724, 0.324667 } },
        { { 0.984192, 0.77316, 0.559052 }, { 0.991548, 0.980632, 0.413976 } } },
      { { { 0.794595, 0.702182, 0.565026 }, { 0.809535, 0.959448, 0.447095 } },
        { { 0.786595, 0.721746, 0.407296 }, { 0.802439, 0.947361, 0.309007 } },
        { { 0.774602, 0.752998, 0.533815 }, { 0.79183, 0.970052, 0.399778 } } },
      { { { 0.826643, 0.698996, 0.562112 }, { 0.87547, 1.08945, 0.503407 } },
        { { 0.822997, 0.717936, 0.406509 }, { 0.871117, 0.984531, 0.312367 } },
        { { 0.814213, 0.74801, 0.535448 }, { 0.861235, 0.983101, 0.394219 } } } },
    { // BLACK
      { { { 0.705136, 1.01764, 0.638732 }, { 0.709249, 1.25122, 0.488979 } },
        { { 0.69473, 0.835692, 0.435383 }, { 0.699356, 1.0453, 0.323842 } },
        { { 0.68156, 0.805876, 0.50304 }, { 0.688238, 1.01132, 0.372169 } } },
      { { { 0.578725, 0.928996, 0.600639 }, { 0.588912, 1.20563, 0.47495 } },
        { { 0.570009, 0.790755, 0.419754 }, { 0.580912, 1.01637, 0.315795 } },
        { { 0.559548, 0.775696, 0.488264 }, { 0.571773, 0.989162, 0.362785 } } },
      { { { 0.689577, 0.770292, 0.525528 }, { 0.730661, 1.16693, 0.466027 } },
        { { 0.684502, 0.730382, 0.411872 }, { 0.724391, 0.998242, 0.316317 } },
        { { 0.672935, 0.742702, 0.495069 }, { 0.712002, 0.974352, 0.363592 } } } },
};

// The LF bell's gain axis: its -15 dB point is its +15 dB point.
constexpr double lfBellGains[] = { -15.0, 7.5, 15.0 };
// With no point at -7.5 dB, cuts blend straight from entry 1 at -15 dB to entry 0 at +7.5 dB:
// -3.75 dB lies exactly halfway between them.
constexpr int lfBellGainEntry[] = { 1, 0, 1 };

constexpr double lfBellFrequencies[] = { 30.0, 200.0, 450.0 };
constexpr GainPair lfBell[2][3] = {
    { // BROWN
      { { 1.2364, 0.760616, 0.438325 }, { 1.23315, 0.965696, 0.327489 } },
      { { 0.681608, 0.753723, 0.447508 }, { 0.690501, 0.966408, 0.335877 } },
      { { 0.83145, 0.732165, 0.458845 }, { 0.864446, 0.963471, 0.345634 } } },
    { // BLACK
      { { 1.21778, 1.10982, 1.13662 }, { 1.22257, 1.34603, 0.885378 } },
      { { 0.662045, 1.06881, 1.09863 }, { 0.671497, 1.33377, 0.871722 } },
      { { 0.803972, 1.00418, 1.07435 }, { 0.835811, 1.3228, 0.877102 } } },
};

constexpr double lfShelfFrequencies[] = { 30.0, 75.0, 200.0, 450.0 };
constexpr GainPair lfShelf[2][4] = {
    { // BROWN
      { { 1.88546, 0.769929, 0.487469 }, { 2.49054, 0.977963, 0.451819 } },
      { { 1.34407, 0.763171, 0.486859 }, { 1.78644, 0.974222, 0.451222 } },
      { { 1.04275, 0.746122, 0.488088 }, { 1.39397, 0.964503, 0.454305 } },
      { { 1.3359, 0.688058, 0.511345 }, { 1.79411, 0.931905, 0.47706 } } },
    { // BLACK
      { { 3.06064, 0.863128, 0.482887 }, { 4.09036, 1.0731, 0.44178 } },
      { { 2.21101, 0.856233, 0.48514 }, { 2.96219, 1.06776, 0.445714 } },
      { { 1.71394, 0.844137, 0.499693 }, { 2.29984, 1.06156, 0.459856 } },
      { { 2.03219, 0.816965, 0.526201 }, { 2.80104, 1.05444, 0.474948 } } },
};

// One grid: its axes and where its points are stored. point (f, q, g)
// gives the stored point at frequency point f, Q point q (0 without a Q
// axis) and gain point g.
struct Grid
{
    // The pointers refer to the constant tables above, so a Grid owns nothing and is cheap to
    // return by value. Each count must match its table, as nothing checks it.
    const double* frequencies;
    int numFrequencies;
    const double* gains;
    const int* gainEntry;
    int numGains;
    const double* qs; // null: no Q axis
    int numQs;
    const BandModel* points; // [frequency][q][entry] of one revision

    const BandModel& point (int f, int qi, int g) const noexcept
    {
        // Without a Q axis each frequency has one row, so the stride is 1 and qi must be 0.
        const int stride = numQs > 0 ? numQs : 1;
        // Each row holds two entries, hence the factor 2. For HMF with f = 1, qi = 2 and g = 0 the
        // index is (1 x 3 + 2) x 2 + 1 = 11, the +15 dB entry of 1880 Hz at Q 0.5.
        return points[(f * stride + qi) * 2 + gainEntry[g]];
    }
};

Grid gridOf (Band band, int revision) noexcept
{
    // Any revision outside 0 and 1 takes the nearer one, which keeps the table index in range.
    const int r = std::clamp (revision, 0, 1);
    switch (band)
    {
        case Band::hfBell: return { hfBellFrequencies, 3, hfBellGains, hfBellGainEntry, 2, nullptr, 0, &hfBell[r][0][0] };
        case Band::hfShelf: return { hfShelfFrequencies, 4, symmetricGains, symmetricGainEntry, 4, nullptr, 0, &hfShelf[r][0][0] };
        case Band::hmf: return { hmfFrequencies, 3, symmetricGains, symmetricGainEntry, 4, midQs, 3, &hmf[r][0][0][0] };
        case Band::lmf: return { lmfFrequencies, 3, symmetricGains, symmetricGainEntry, 4, midQs, 3, &lmf[r][0][0][0] };
        case Band::lfBell: return { lfBellFrequencies, 3, lfBellGains, lfBellGainEntry, 3, nullptr, 0, &lfBell[r][0][0] };
        // The LF shelf leaves the switch for the final return, so every path yields a grid.
        case Band::lfShelf: break;
    }
    return { lfShelfFrequencies, 4, symmetricGains, symmetricGainEntry, 4, nullptr, 0, &lfShelf[r][0][0] };
}

// sqrt (den0) at or below 1 kHz prewarps there, above it at 10 kHz or
// higher: where the band acts for the low sections, near the top of the
// audio band for the high ones.
SectionDesign bandRule (const AnalogSection& s) noexcept
{
    const double natural = std::sqrt (s.den0);
    // The prototypes are written in hertz, without 2 pi, so the root of den0 is directly a
    // frequency. A natural frequency of 800 prewarps at 800, 3000 at 10000, and 12000 at 12000.
    return { SectionDesign::bilinear, s, natural <= 1000.0 ? natural : std::max (10000.0, natural) };
}

// Callers pass 20 for a full amplitude gain and 40 for its square root, which reaches the full
// gain once squared or divided by its own inverse.
double gainOf (double dB, double per) noexcept
{
    return std::pow (10.0, dB / per);
}

// The braced prototypes list the numerator's s^2, s and constant terms, then the denominator's s
// and constant terms, its s^2 term being 1. settingsQ matters only to the two mid bands.
SectionDesign bandDesign (Band band, int revision, double f, double g, double settingsQ) noexcept
{
    // A gain this close to zero gives the default flat design and skips the grid lookup.
    if (std::fabs (g) < 1e-6)
        return {};
    const BandModel p = lookupBandModel (band, revision, f, g, settingsQ);
    const double w = p.m * f;
    switch (band)
    {
        case Band::hfBell:
        {
            // The constant terms are equal, so the response is 1 at DC, while shelf squared leaves
            // b x g dB at the very top. With b = 0.2 and g = 10 that residual rise is 2 dB.
            const double e = gainOf (p.a * g, 40.0), shelf = gainOf (p.b * g, 40.0);
            // The prewarp is fixed at 10 kHz here, whatever the natural frequency, so this band
            // does not go through bandRule.
            return { SectionDesign::bilinear,
                     { shelf * shelf, w * e * shelf / p.q, w * w * shelf, w * shelf / (p.q * e), w * w * shelf },
                     10000.0 };
        }
        case Band::hfShelf:
        {
            // The response is 1 at DC and a squared, or p.a x g dB, at the top. The powers of a in
            // the two s terms keep cut and boost of the same model mirror images.
            const double a = gainOf (p.a * g, 40.0);
            return bandRule ({ a * a, std::pow (a, 1.5) * w / p.q, a * w * w, std::sqrt (a) * w / p.q, a * w * w });
        }
        case Band::hmf:
        case Band::lmf:
        {
            // The table's Q scales the user's. BROWN HMF at 1880 Hz, +15 dB and Q 1.5 gives q =
            // 1.5 x 0.289268 = 0.434, w = 2271 Hz and a peak of 15.4 dB.
            const double e = gainOf (p.a * g, 40.0), q = settingsQ * p.q;
            return bandRule ({ 1.0, w * e / q, w * w, w / (e * q), w * w });
        }
        case Band::lfBell:
        {
            // The same bell as the mid bands, with the table's Q used directly; the ratio of the
            // two s terms is e squared, which is the peak gain.
            const double e = gainOf (p.a * g, 40.0);
            return bandRule ({ 1.0, w * e / p.q, w * w, w / (p.q * e), w * w });
        }
        case Band::lfShelf: break;
    }
    // Here the gain of a squared sits at DC and the top stays at 1. The natural frequency is w /
    // sqrt (a), so a boost lowers the frequency that bandRule tests and prewarps at.
    const double a = gainOf (p.a * g, 40.0);
    return bandRule ({ 1.0, std::sqrt (a) * w / p.q, a * w * w, w / (std::sqrt (a) * p.q), w * w / a });
}

// The two filters' digitisation: the bilinear transform prewarped at the
// corner up to 1 kHz, pole matching above.
SectionDesign filterDesign (const AnalogSection& s, double w) noexcept
{
    if (w <= 1000.0)
        return { SectionDesign::bilinear, s, w };
    // The zero is a filler: applyDesign does not pass a prewarp frequency on for matched designs.
    return { SectionDesign::matched, s, 0.0 };
}

// The first breakpoint equals highPassFlatBelow, so designSection does not look up a corner below
// the table. The multiplier turns the setting into the prototype's frequency: 45 Hz becomes about
// 16.8 Hz.
constexpr double highPassBreakpoints[] = { 17.5, 45.0, 82.5, 120.0, 250.0, 350.0 };
constexpr double highPassMultipliers[] = { 0.685221, 0.373234, 0.339973, 0.694571, 0.613756, 0.852853 };
constexpr double highPassQs[] = { 0.756817, 0.7564, 0.756673, 0.756624, 0.753941, 0.742544 };
constexpr double highPassGainsDb[] = { -0.0526542, -0.0734922, -0.122783, -0.364857, -0.670256, -1.30215 };

// The multiplier more than doubles the highest corner, 14000 Hz becoming about 29920 Hz, which is
// why designSection caps the product.
constexpr double lowPassBreakpoints[] = { 3000.0, 7250.0, 14000.0 };
constexpr double lowPassMultipliers[] = { 1.06524, 1.20559, 2.13718 };
constexpr double lowPassQs[] = { 0.721645, 0.716615, 0.678854 };

// Below this the high-pass is flat; above lowPassFlatAbove the low-pass.
constexpr double highPassFlatBelow = 17.5;
constexpr double lowPassFlatAbove = 21000.0;

// The compressor curve's two axes: x = ln (ratio) and the threshold.
const double ratioAxis[] = { 0.0, std::log (2.5), std::log (5.0), std::log (14.0), std::log (40.0) };
// The offset, knee, slope and make-up rows below come in pairs, one along each axis. Both rows of
// a pair hold the same value at ratio 5 and threshold -10 dB, and compressorCurve removes that
// shared value once, so the constants there must change with the tables.
constexpr double thresholdAxis[] = { -20.0, -10.0, 0.0, 10.0 };
constexpr double offsetByRatio[] = { -6.86, -6.86, -10.18, -11.94, -13.65 };
constexpr double offsetByThreshold[] = { -10.94, -10.18, -7.86, -8.25 };
constexpr double kneeByRatio[] = { 27.5, 27.5, 23.2, 20.58, 18.04 };
constexpr double kneeByThreshold[] = { 23.87, 23.2, 25.46, 22.51 };
constexpr double slopeByRatio[] = { 0.0, 0.486, 0.694, 0.801, 0.939 };
constexpr double slopeByThreshold[] = { 0.705, 0.694, 0.774, 0.659 };
constexpr double makeUpByRatio[] = { 0.0, 2.29, 3.39, 4.13, 5.0 };
constexpr double makeUpByThreshold[] = { 6.84, 3.39, 1.69, 0.0 };

// The attack and pre-smoothing rows share this axis and need one entry per point. Neither is
// monotonic: the attack falls from 32.5 to 18 ms before it rises again.
constexpr double releaseAxis[] = { 0.1, 0.2, 0.4, 0.7, 1.07, 2.0, 4.0 };
constexpr double attackMs[] = { 32.5, 18.0, 21.0, 26.5, 29.75, 32.75, 33.75 };
constexpr double preSmoothingMs[] = { 8.5, 18.0, 15.5, 11.5, 9.5, 7.75, 7.25 };

constexpr double gateRangeAxis[] = { 0.0, 20.0, 40.0 };
constexpr double gateRangeEffective[] = { 0.0, 25.77, 53.88 };

// In milliseconds like the attack table it stands in for, since both go through the same
// conversion.
constexpr double fastAttackMs = 1.2;

} // namespace

BandModel lookupBandModel (Band band, int revision, double frequencyHz, double gainDb, double q) noexcept
{
    const Grid grid = gridOf (band, revision);
    // The HF bell's gain axis has only positive points; a signed cut would be held at the 7.5 dB
    // end.
    const double gain = band == Band::hfBell ? std::fabs (gainDb) : gainDb;
    // Frequency and Q are placed by ratio, but gain must be linear because its axis includes
    // negative values.
    const auto [fi, ft] = locate (grid.frequencies, grid.numFrequencies, frequencyHz, true);
    const auto [gi, gt] = locate (grid.gains, grid.numGains, gain, false);
    // Bands without a Q axis keep this position, which selects the single row.
    Position qp { 0, 0.0 };
    if (grid.qs != nullptr)
        qp = locate (grid.qs, grid.numQs, q, true);

    // Along the gain axis, then the Q axis, then the frequency axis.
    BandModel alongQ[2];
    // Two frequency points, two Q points and two gain points make up to eight stored corners,
    // reduced one axis at a time.
    for (int f = 0; f < 2; ++f)
    {
        BandModel alongGain[2];
        // Without a Q axis only k = 0 is filled, and alongGain[1] is left unused below.
        for (int k = 0; k < (grid.qs != nullptr ? 2 : 1); ++k)
            alongGain[k] = blend (grid.point (fi + f, qp.i + k, gi), grid.point (fi + f, qp.i + k, gi + 1), gt);
        alongQ[f] = grid.qs != nullptr ? blend (alongGain[0], alongGain[1], qp.t) : alongGain[0];
    }
    return blend (alongQ[0], alongQ[1], ft);
}

// The detector cases share the audio filters' code, so both copies get identical designs from the
// same settings. Only the low-pass reads processingRate here.
SectionDesign designSection (Section section, const Settings& s, double processingRate) noexcept
{
    switch (section)
    {
        case highPass:
        case detectorHighPass:
        {
            const double f = s.highPassHz;
            // Written as a negated comparison so that a NaN corner also gives the flat section;
            // the low-pass test below does the same.
            if (! (f >= highPassFlatBelow))
                return {};
            const HighPassPoint p = highPassAt (f);
            const double w = p.multiplier * f;
            // Only the s^2 term is present in the numerator, so the table's gain is the passband
            // level, slightly below 0 dB.
            return filterDesign ({ gainOf (p.gainDb, 20.0), 0.0, 0.0, w / p.q, w * w }, w);
        }
        case lowPass:
        case detectorLowPass:
        {
            const double f = s.lowPassHz;
            if (! (f <= lowPassFlatAbove))
                return {};
            const LowPassPoint p = lowPassAt (f);
            // The cap keeps the corner below half the processing rate: at 48 kHz it is 21600 Hz,
            // reached well before the 21000 Hz setting.
            const double w = std::min (0.45 * processingRate, p.multiplier * f);
            return filterDesign ({ 0.0, 0.0, w * w, w / p.q, w * w }, w);
        }
        // These bands take their Q from the grid, so the Q argument is a plain 0.
        case hfBand: return bandDesign (s.hfBell ? Band::hfBell : Band::hfShelf, s.revision, s.hfFrequencyHz, s.hfGainDb, 0.0);
        case hmfBand: return bandDesign (Band::hmf, s.revision, s.hmfFrequencyHz, s.hmfGainDb, s.hmfQ);
        case lmfBand: return bandDesign (Band::lmf, s.revision, s.lmfFrequencyHz, s.lmfGainDb, s.lmfQ);
        case lfBand: return bandDesign (s.lfBell ? Band::lfBell : Band::lfShelf, s.revision, s.lfFrequencyHz, s.lfGainDb, 0.0);
        case sectionCount: break;
    }
    return {};
}

void applyDesign (RampedBiquad& out, const SectionDesign& design, int rampSamples, double processingRate) noexcept
{
    switch (design.kind)
    {
        case SectionDesign::flat: designFlat (out, rampSamples); return;
        case SectionDesign::bilinear:
            designBilinearBiquad (out, design.analog, rampSamples, processingRate, design.prewarpHz);
            return;
        case SectionDesign::matched: designMatchedBiquad (out, design.analog, rampSamples, processingRate); return;
    }
}

void designFlat (RampedBiquad& out, int rampSamples) noexcept
{
    // Numerator and denominator are equal, so the gain is 1 at every frequency. The fixed 48000
    // makes the target coefficients independent of the real rate.
    designBilinearBiquad (out, { 1.0, 1.0, 1.0, 1.0, 1.0 }, rampSamples, 48000.0, 1.0);
}

HighPassPoint highPassAt (double hz) noexcept
{
    return { linearLaw (highPassBreakpoints, highPassMultipliers, 6, hz), linearLaw (highPassBreakpoints, highPassQs, 6, hz),
             linearLaw (highPassBreakpoints, highPassGainsDb, 6, hz) };
}

LowPassPoint lowPassAt (double hz) noexcept
{
    return { linearLaw (lowPassBreakpoints, lowPassMultipliers, 3, hz), linearLaw (lowPassBreakpoints, lowPassQs, 3, hz) };
}

// The two axes are treated as separable: offsets and knees add, slopes and make-ups multiply.
// Ratio 5 at -10 dB returns the shared values themselves: -10.18, 23.2, 0.694 and 3.39.
CompressorCurve compressorCurve (double ratio, double thresholdDb) noexcept
{
    // The limits match the ends of ratioAxis, and the lower one also keeps the logarithm defined
    // for a ratio of zero or less.
    const double x = std::log (std::clamp (ratio, 1.0, 40.0));
    const auto [ri, rt] = locate (ratioAxis, 5, x, false);
    const auto [ti, tt] = locate (thresholdAxis, 4, thresholdDb, false);
    const auto byRatio = [&] (const double* y) { return y[ri] + (y[ri + 1] - y[ri]) * rt; };
    const auto byThreshold = [&] (const double* y) { return y[ti] + (y[ti + 1] - y[ti]) * tt; };
    return { byRatio (offsetByRatio) + byThreshold (offsetByThreshold) + 10.18,
             std::max (1.0, byRatio (kneeByRatio) + byThreshold (kneeByThreshold) - 23.2),
             std::clamp (byRatio (slopeByRatio) * byThreshold (slopeByThreshold) / 0.694, 0.0, 0.99),
             byRatio (makeUpByRatio) * byThreshold (makeUpByThreshold) / 3.39 };
}

ReleaseTimes releaseTimes (double releaseS) noexcept
{
    return { linearLaw (releaseAxis, attackMs, 7, releaseS), linearLaw (releaseAxis, preSmoothingMs, 7, releaseS) };
}

double effectiveGateRange (double rangeDb) noexcept
{
    // A range of 30 dB becomes 25.77 + 0.5 x 28.11 = 39.825 dB, and settings above 40 dB stay at
    // 53.88.
    return linearLaw (gateRangeAxis, gateRangeEffective, 3, rangeDb);
}

double onePoleCoefficient (double seconds, double fs) noexcept
{
    // The result is the share of the remaining distance covered per sample: 1 ms at 48 kHz gives 1
    // - exp (-1 / 48) = 0.0206. The floor avoids dividing by a zero time, which then yields a
    // coefficient of nearly 1. fs must be positive.
    return 1.0 - std::exp (-1.0 / (std::max (1e-6, seconds) * fs));
}

// Gathers what depends on settings and rate in one value, so it must be rebuilt when either
// changes.
DynamicsCoefficients dynamicsCoefficients (const Settings& s, double fs) noexcept
{
    DynamicsCoefficients c;
    c.compressor = s.compEnable;
    c.gate = s.gateEnable;
    c.fastAttack = s.fastAttack;
    c.gateMode = s.gateMode;
    c.compThresholdDb = s.compThresholdDb;
    c.gateThresholdDb = s.gateThresholdDb;
    c.curve = compressorCurve (s.compRatio, s.compThresholdDb);
    const ReleaseTimes times = releaseTimes (s.compReleaseS);
    // The table is in milliseconds, the time constants in seconds.
    c.preSmoothing = onePoleCoefficient (times.preSmoothingMs * 0.001, fs);
    // Fast attack replaces only this time; the pre-smoothing still follows the release setting.
    c.attack = onePoleCoefficient ((s.fastAttack ? fastAttackMs : times.attackMs) * 0.001, fs);
    c.fastRelease = onePoleCoefficient (0.05, fs);
    c.slowAttack = onePoleCoefficient (0.5, fs);
    // The slow release scales with the release setting, while the fast release and slow attack are
    // fixed times.
    c.slowRelease = onePoleCoefficient (0.36 * s.compReleaseS, fs);
    c.gateOpening = onePoleCoefficient (0.001, fs);
    // Dividing by 2.3, close to ln (10), means a one-pole closing at this rate has about a tenth
    // of its distance left after gateReleaseS.
    c.gateClosing = onePoleCoefficient (s.gateReleaseS / 2.3, fs);
    c.gateRange = effectiveGateRange (s.gateRangeDb);
    // Unlike the others this is the share kept per sample, not the share moved: about 0.9979 at 48
    // kHz for its 10 ms time constant.
    c.detectorDecay = std::exp (-1.0 / (0.01 * fs));
    return c;
}

} // namespace orvik::e4000
