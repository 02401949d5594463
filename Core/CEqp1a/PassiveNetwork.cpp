/*
 * Turns the settings of a passive equaliser into six second-order analog sections, read from
 * fitted coefficient tables. Construction copies the tables into members and then inverts the
 * level curves of four controls into knob maps, so the maps depend on the tables being in place
 * first. A settings change takes each mapped knob to an internal value, interpolates the sections
 * at those values and moves corners to the chosen frequencies. The look-ups change nothing, which
 * lets passiveNetwork() hand out one const instance to share.
 */
#include "Core/CEqp1a/PassiveNetwork.h"

#include <algorithm>
#include <cmath>

namespace orvik::eqp1a
{
namespace
{

// Rows as b2, b1, b0, a1, a0 of (b2 s^2 + b1 s + b0) / (s^2 + a1 s + a0),
// s = j f in Hz: AnalogSection's num2, num1, num0, den1, den0.
// clang-format off
constexpr AnalogSection lowBoostRows[9] = { // by u = 0..8
    { 1,         189267.846, 2345451727.058, 189267.846, 2345451727.058 },
    { 1.0271658, 189089.464, 2393513316.578, 189267.846, 2345451727.058 },
    { 1.0455544, 289357.259, 803498587.513,  290084.826, 714814230.72 },
    { 1.0276221, 229304.711, 215347486.636,  229871.294, 143036433.327 },
    { 1.0296685, 237992.368, 127301246.656,  238599.59,  51734911.712 },
    { 1.0485275, 301622.078, 128358664.402,  302474.395, 32381741.312 },
    { 1.0316323, 251913.807, 98256384.124,   252576.061, 18073531.284 },
    { 1.0311068, 252437.097, 95299129.962,   253100.91,  14934721.969 },
    { 1.0321867, 258552.182, 96782181.972,   259239.384, 14464562.236 },
};

// In the first column of each row the numerator equals the denominator, so with no attenuation
// this section is flat whatever the boost. The poles still differ by row, because the boost shifts
// the corner that the cut works on.
constexpr AnalogSection lowAttenRows[5][5] = { // [boost 0, 2, 4, 6, 8][atten 0, 2, 4, 6, 8]
    { { 1,         8689.878,    18956322.43,  8689.878, 18956322.43 },
      { 1.0097009, 8047.203,    15939212.163, 8689.878, 18956322.43 },
      { 1.0086259, 20978.145,   8609029.172,  21495.12, 23270578.504 },
      { 1.0076647, 30513.493,   3549453.632,  30937.302, 25318707.32 },
      { 1.0066255, 38712.443,   2968654.602,  39055.802, 30653853.189 } },
    { { 1,         7239.064,    12838943.14,  7239.064, 12838943.14 },
      { 1.0097913, 6577.529,    11028244.649, 7239.064, 12838943.14 },
      { 1.0096658, 3140.178,    1357806.494,  3837.747, 3075346.544 },
      { 1.0096538, 2863.629,    543801.571,   3564.177, 2287815.973 },
      { 1.0096511, 2826.727,    434728.681,   3527.678, 2182005.506 } },
    { { 1,         4855.859,    2286420.704,  4855.859, 2286420.704 },
      { 1.0100599, 4167.167,    2147420.021,  4855.859, 2286420.704 },
      { 1.0100286, 955.8548079, 456817.561,   1677.672, 602453.343 },
      { 1.010064,  650.7884711, 296289.896,   1375.886, 442644.581 },
      { 1.0100705, 610.4451246, 275060.662,   1335.979, 421518.603 } },
    { { 1,         4739.817,    1635126.373,  4739.817, 1635126.373 },
      { 1.010314,  4046.679,    1598809.677,  4739.817, 1635126.373 },
      { 1.0107248, 817.8571427, 391833.455,   1545.927, 430109.001 },
      { 1.0110177, 510.6225892, 277150.23,    1242.728, 315736.667 },
      { 1.0110758, 469.958016,  261985.16,    1202.642, 300623.788 } },
    { { 1,         4733.896,    1560878.921,  4733.896, 1560878.921 },
      { 1.0103964, 4039.616,    1536052.517,  4733.896, 1560878.921 },
      { 1.0109524, 804.7761421, 384322.222,   1534.555, 410595.971 },
      { 1.0113314, 496.7283598, 274862.726,   1230.763, 301400.967 },
      { 1.0114034, 455.9342692, 260390.403,   1190.576, 286979.783 } },
};

// The boost 0 row is flat at each bandwidth. The square root of den0 is the centre in Hz: 62924545
// gives about 7932 Hz. Bandwidth mainly raises den1, which broadens the peak.
constexpr AnalogSection highBoostReferenceRows[5][3] = { // [boost 0, 2, 4, 6, 8][bandwidth 0, 5, 10]
    { { 1,          6134.629,  62924545.145, 6134.629,  62924545.145 },
      { 1,          10495.393, 63322433.303, 10495.393, 63322433.303 },
      { 1,          14534.109, 63885548.814, 14534.109, 63885548.814 } },
    { { 0.99779917, 7911.757,  62924472.152, 6134.629,  62924545.145 },
      { 0.99640449, 12283.699, 63322312.99,  10495.393, 63322433.303 },
      { 0.99505034, 16338.206, 63885432.542, 14534.109, 63885548.814 } },
    { { 0.98436654, 15874.601, 63143452.994, 8743.317,  63143556.549 },
      { 0.97844942, 20354.071, 63676980.052, 13163.208, 63677072.383 },
      { 0.97272773, 24545.912, 64360347.597, 17278.639, 64360507.855 } },
    { { 0.95426933, 23777.038, 63060980.107, 7755.314,  63061043.798 },
      { 0.94045182, 28294.088, 63543738.27,  12151.601, 63543809.439 },
      { 0.92688125, 32538.071, 64180191.796, 16236.275, 64180289.992 } },
    { { 0.90840122, 31563.852, 62795462.391, 3204.594,  62795462.391 },
      { 0.88333067, 35993.369, 63053628.972, 7521.412,  63053676.263 },
      { 0.85872339, 40146.937, 63471994.555, 11490.815, 63472123.403 } },
};

// Both sections are flat at atten 0. The second one (k = 1) is also flat throughout its boost 0
// row, so it takes part only once there is some high boost.
constexpr AnalogSection highAttenRows[2][3][3] = { // [k][boost 0, 4, 8][atten 0, 4, 8]
    { { { 1,           5543.507,  5940726.694,   5543.507,  5940726.694 },
        { 0.61154653,  3954.178,  5940729.665,   5543.507,  5940726.694 },
        { 0.090642379, 6714.423,  72236979.857,  60428.929, 72236929.291 } },
      { { 1,           5684.562,  6113781.915,   5684.562,  6113781.915 },
        { 0.61855817,  4048.062,  6147751.31,    5684.562,  6113781.915 },
        { 0.083652729, 7389.045,  73614093.157,  62305.393, 73200029.868 } },
      { { 1,           28185.789, 37660889.874,  28185.789, 37660889.874 },
        { 0.66261281,  19315.894, 42127019.482,  28185.789, 37660889.874 },
        { 0.10445418,  29252.886, 364254196.305, 187568.04, 214448610.436 } } },
    { { { 1,           1414.2136, 1000000,       1414.2136, 1000000 },
        { 1,           1414.2136, 1000000,       1414.2136, 1000000 },
        { 1,           1414.2136, 1000000,       1414.2136, 1000000 } },
      { { 1,           12903.044, 72780779.67,   12903.044, 72780779.67 },
        { 0.98899617,  13110.62,  72378290.313,  12903.044, 72780779.67 },
        { 0.91949577,  13655.674, 76357126.928,  13304.352, 76788074.657 } },
      { { 1,           6304.345,  64975745.376,  6304.345,  64975745.376 },
        { 0.92112459,  6928.833,  58087275.454,  6304.345,  64975745.376 },
        { 0.62182362,  4676.806,  39213129.091,  4656.045,  66605746.932 } } },
};

// The empty reference row keeps the frequency index usable as the row number; highBoostSection
// returns before it could read that row.
constexpr AnalogSection fullBoostRows[numHighFrequencies][2] = { // [centre][bandwidth 0, 10]
    { { 0.98885174, 11312.04,  8689146.456,   1148.267,  8689167.57 },      // "3 KCS"
      { 0.98349206, 14256.087, 8700782.919,   4078.736,  8700796.753 } },
    { { 0.97505263, 16830.087, 16758753.195,  1708.395,  16758767.775 },    // "4 KCS"
      { 0.96285844, 21245.09,  16808754.158,  6078.438,  16808799.541 } },
    { { 0.97523222, 16762.174, 24940504.22,   1701.501,  24940529.41 },     // "5 KCS"
      { 0.96314565, 21158.708, 25014467.586,  6053.779,  25014490.099 } },
    { {}, {} },                                                             // "8 KCS": the reference grid
    { { 0.76278432, 48626.106, 97054569.287,  4941.05,   97054501.348 },    // "10 KCS"
      { 0.59361746, 62744.115, 99616170.231,  17990.214, 99616278.813 } },
    { { 0.77575474, 47293.987, 141634382.2,   4807.48,   141634491.259 },   // "12 KCS"
      { 0.61960511, 60926.585, 145196187.005, 17482.393, 145196378.665 } },
    { { 0.9314896,  27148.909, 237066182.748, 2757.055,  237066500.417 },   // "16 KCS"
      { 0.89545395, 34430.083, 239003388.03,  9861.292,  239003715.465 } },
};

// Fixed: no knob or frequency choice alters this section.
constexpr AnalogSection outputRow { 0.91901854, 39321.474, 769269232.366, 41991.615, 769596703.459 };

// "20 CPS", "30 CPS", "60 CPS", "100 CPS": d, e, z.
constexpr double lowFrequencyScaleRows[numLowFrequencies][3] = {
    { 0.22638246, 0.23960836, 0.26818898 },
    { 0.52895406, 0.41371206, 0.46305989 },
    { 1,          1,          1 },
    { 1.6435587,  1.7671968,  1.7094251 },
};

// "5 KCS", "10 KCS", "20 KCS".
constexpr double attenFrequencyScaleRow[numAttenFrequencies] = { 0.49913101, 1, 1.9394206 };
// clang-format on

// The knobs' top positions: level at the probe frequency, in dB.
constexpr double lowBoostTopDb = 13.5;
// The attenuation tops are amounts of cut, hence positive; the fits negate the section levels to
// match.
constexpr double lowAttenTopDb = 17.5;
constexpr double highBoostTopDb = 18.0;
constexpr double highAttenTopDb = 16.0;
constexpr double lowProbeHz = 10.0;
constexpr double highAttenProbeHz = 20000.0;

// Equal steps of t give equal ratios, which suits corner frequencies and gains: halfway from 1 to
// 4 is 2, not 2.5.
double geoLerp (double a, double b, double t) noexcept
{
    if (a > 0.0 && b > 0.0)
        return a * std::pow (b / a, t);
    // A ratio or power of a zero or negative coefficient would be useless here, so those ends are
    // joined by a straight line.
    return a + (b - a) * t;
}

AnalogSection lerpSections (const AnalogSection& a, const AnalogSection& b, double t) noexcept
{
    return { geoLerp (a.num2, b.num2, t), geoLerp (a.num1, b.num1, t), geoLerp (a.num0, b.num0, t),
             geoLerp (a.den1, b.den1, t), geoLerp (a.den0, b.den0, t) };
}

// Every corner moves by m.
AnalogSection scaled (const AnalogSection& s, double m) noexcept
{
    // Replacing s by s / m and multiplying through by m squared leaves num2 as it is. The levels
    // at 0 Hz and far above the corners therefore stay put. With m = 2, a den0 of 1000000 (1 kHz)
    // becomes 4000000 (2 kHz).
    return { s.num2, s.num1 * m, s.num0 * m * m, s.den1 * m, s.den0 * m * m };
}

// An axis of n points spaced w apart, entered at x: the lower point and the
// fraction towards the next (the top of the axis is the last segment at 1).
struct AxisPoint
{
    // At most n - 2, so i + 1 is a valid index too.
    int i;
    double t;
};

// Values outside the axis are held to its ends. With spacing 2 and 5 points, x = 5 gives i = 2, t
// = 0.5, and x = 8 gives i = 3, t = 1.
AxisPoint axisPoint (double x, double spacing, int n) noexcept
{
    const double p = std::clamp (x / spacing, 0.0, (double) (n - 1));
    const int i = std::min ((int) p, n - 2);
    return { i, p - i };
}

// Along the columns in the two neighbouring rows, then between the rows.
template <int Rows, int Columns>
AnalogSection gridSection (const AnalogSection (&grid)[Rows][Columns], double row, double rowSpacing, double column,
                           double columnSpacing) noexcept
{
    // For the 5 by 5 low attenuation grid at boost 3, atten 5, this picks rows 1 and 2 and columns
    // 2 and 3, each halfway.
    const auto r = axisPoint (row, rowSpacing, Rows);
    const auto c = axisPoint (column, columnSpacing, Columns);
    const auto lower = lerpSections (grid[r.i][c.i], grid[r.i][c.i + 1], c.t);
    const auto upper = lerpSections (grid[r.i + 1][c.i], grid[r.i + 1][c.i + 1], c.t);
    return lerpSections (lower, upper, r.t);
}

// At this frequency the real part of the denominator vanishes, leaving den1 alone to set the
// height of a peak. The sharpest full boost of the reference grid reads about 19.9 dB here.
double levelAtNaturalFrequency (const AnalogSection& s) noexcept
{
    return sectionLevel (s, std::sqrt (s.den0));
}

// The shape of a control's level curve over internal values 0..8, scaled
// so that its top reaches target dB.
template <typename Probe>
KnobMap fitMap (Probe&& probe, double target) noexcept
{
    // Quarter steps of the internal value, one per entry of KnobMap. The probe must give a level
    // other than zero at 8, as the scale divides by it.
    double a[33];
    for (int i = 0; i <= 32; ++i)
        a[i] = probe (i / 4.0);
    // The low boost reaches about 16.4 dB at 10 Hz for u = 8, so its 13.5 dB target makes s about
    // 0.82.
    const double s = target / a[32];
    KnobMap map {};
    for (int i = 0; i <= 32; ++i)
    {
        // The level this knob position should have. The rest of the loop looks for the internal
        // value that gives it, so the map is the inverse of the curve. If a[i] were 0.5 i dB and
        // the target 8, the top entry would want 8 dB, found at a[16], and become 4.
        const double v = a[i] * s;
        // Kept when none of a[1] to a[31] reaches the wanted level, which leaves the last segment.
        int h = 31;
        for (int k = 1; k <= 31; ++k)
            if (std::fabs (v) <= std::fabs (a[k]))
            {
                h = k - 1;
                break;
            }
        const double step = a[h + 1] - a[h];
        // A flat segment has no slope to divide by, so its lower end is taken. The clamp holds a
        // level above the curve's top at internal value 8.
        const double frac = std::fabs (step) <= 1e-12 ? 0.0 : std::clamp ((v - a[h]) / step, 0.0, 1.0);
        map[(std::size_t) i] = (h + frac) / 4.0;
    }
    return map;
}

} // namespace

// With s = j f, s squared is -f squared, which puts num2 and num0 in the real part and num1 in the
// imaginary part. The ratio is of squared magnitudes, hence 10 and not 20 times the logarithm.
double sectionLevel (const AnalogSection& s, double f) noexcept
{
    const double f2 = f * f;
    const double numRe = s.num0 - s.num2 * f2, numIm = s.num1 * f;
    const double denRe = s.den0 - f2, denIm = s.den1 * f;
    return 10.0 * std::log10 ((numRe * numRe + numIm * numIm) / (denRe * denRe + denIm * denIm));
}

// The knob's 0..10 spans 32 steps, so knob 5 lands on point 16 and knob 1.25 on point 4.
double mapKnob (const KnobMap& map, double knob) noexcept
{
    double x = 4.0 * knob / 1.25;
    // NaN is caught before the clamp, which would pass it on to the integer conversion below,
    // where the result is undefined.
    x = std::isnan (x) ? 0.0 : std::clamp (x, 0.0, 32.0);
    // Knob 10 uses segment 31 with a fraction of 1, so the read of i + 1 stays inside the map.
    const int i = std::min ((int) x, 31);
    return map[(std::size_t) i] + (x - i) * (map[(std::size_t) i + 1] - map[(std::size_t) i]);
}

void PassiveNetwork::buildNetworkTables() noexcept
{
    std::copy (std::begin (lowBoostRows), std::end (lowBoostRows), lowBoostTable);
    // The grids are copied as flat runs, so 25, 15 and 18 must equal the element counts of the
    // member arrays. A table that changes its size needs its count changed here too.
    std::copy (&lowAttenRows[0][0], &lowAttenRows[0][0] + 25, &lowAttenGrid[0][0]);
    std::copy (&highBoostReferenceRows[0][0], &highBoostReferenceRows[0][0] + 15, &highBoostReference[0][0]);
    std::copy (&highAttenRows[0][0][0], &highAttenRows[0][0][0] + 18, &highAttenGrids[0][0][0]);
    std::copy (&fullBoostRows[0][0], &fullBoostRows[0][0] + 2 * numHighFrequencies, &fullBoost[0][0]);
    outputSection = outputRow;
    for (int i = 0; i < numLowFrequencies; ++i)
        lowFrequencyRows[i] = { lowFrequencyScaleRows[i][0], lowFrequencyScaleRows[i][1], lowFrequencyScaleRows[i][2] };
    std::copy (std::begin (attenFrequencyScaleRow), std::end (attenFrequencyScaleRow), attenFrequencyScales);

    // In this order; each fit reads the tables only.
    fitLowBoost();
    fitLowAtten();
    fitHighBoost();
    fitHighAtten();
}

// The fits probe the sections unscaled: the low ones as at "60 CPS", the
// attenuation as at "10 KCS".
void PassiveNetwork::fitLowBoost() noexcept
{
    lowBoostMap = fitMap ([this] (double u) { return sectionLevel (lowBoostSection (u), lowProbeHz); }, lowBoostTopDb);
}

void PassiveNetwork::fitLowAtten() noexcept
{
    // Negated so that the curve has the sign of its target and the scale comes out positive. Boost
    // is held at 0; with boost applied the same map is used on other rows of the grid.
    lowAttenMap = fitMap ([this] (double u) { return -sectionLevel (lowAttenSection (0.0, u), lowProbeHz); }, lowAttenTopDb);
}

void PassiveNetwork::fitHighBoost() noexcept
{
    // Fitted at the sharpest bandwidth. Broader settings share this map and peak lower: at u = 8
    // the grid gives about 10.9 dB at bandwidth 10 against 19.9 dB at 0.
    highBoostMap = fitMap ([this] (double u) { return levelAtNaturalFrequency (referenceHighBoostSection (u, 0.0)); },
                           highBoostTopDb);
}

void PassiveNetwork::fitHighAtten() noexcept
{
    highAttenMap = fitMap (
        [this] (double u) {
            // The two sections run in series, so their dB levels add.
            return -(sectionLevel (highAttenSection (0, 0.0, u), highAttenProbeHz)
                     + sectionLevel (highAttenSection (1, 0.0, u), highAttenProbeHz));
        },
        highAttenTopDb);
}

AnalogSection PassiveNetwork::lowBoostSection (double u) const noexcept
{
    const auto p = axisPoint (u, 1.0, 9);
    return lerpSections (lowBoostTable[p.i], lowBoostTable[p.i + 1], p.t);
}

AnalogSection PassiveNetwork::lowAttenSection (double boost, double atten) const noexcept
{
    return gridSection (lowAttenGrid, boost, 2.0, atten, 2.0);
}

AnalogSection PassiveNetwork::referenceHighBoostSection (double boost, double bandwidth) const noexcept
{
    // Bandwidth enters as the knob value itself, with no map, so its three columns lie 5 apart.
    return gridSection (highBoostReference, boost, 2.0, bandwidth, 5.0);
}

AnalogSection PassiveNetwork::highAttenSection (int k, double boost, double atten) const noexcept
{
    return gridSection (highAttenGrids[k], boost, 4.0, atten, 4.0);
}

AnalogSection PassiveNetwork::highBoostSection (int frequencyIndex, double boost, double bandwidth) const noexcept
{
    if (frequencyIndex == referenceHighFrequency)
        return referenceHighBoostSection (boost, bandwidth);

    // The chosen centre's full-boost section, opened from flat by the share
    // of the reference centre's boost at the same bandwidth.
    const auto& ends = fullBoost[frequencyIndex];
    // The table holds only the two bandwidth extremes of this centre; knob 5 is the geometric
    // middle of both.
    const auto full = lerpSections (ends[0], ends[1], std::clamp (bandwidth / 10.0, 0.0, 1.0));
    const double p = levelAtNaturalFrequency (referenceHighBoostSection (boost, bandwidth));
    const double p8 = levelAtNaturalFrequency (referenceHighBoostSection (8.0, bandwidth));
    // A share of the dB level, not of the knob. The floor keeps the division defined should the
    // reference boost be flat.
    const double lambda = std::clamp (p / std::max (p8, 1e-6), 0.0, 1.0);
    // The poles stay fixed while the numerator travels from the denominator (flat, lambda 0) to
    // the full boost (lambda 1). For "3 KCS" at bandwidth 0 and lambda 0.5, num1 is about 3604
    // against a den1 of 1148.267, near 9.9 dB, half of the full 19.9.
    return { geoLerp (1.0, full.num2, lambda), geoLerp (full.den1, full.num1, lambda),
             geoLerp (full.den0, full.num0, lambda), full.den1, full.den0 };
}

// The three frequency choices index tables without a check, so they must be in range on entry; the
// knobs are held to their range by the look-ups.
NetworkSections PassiveNetwork::networkSections (const Settings& s) const noexcept
{
    const double lb = mapKnob (lowBoostMap, s.lowBoost);
    const double la = mapKnob (lowAttenMap, s.lowAtten);
    const double hb = mapKnob (highBoostMap, s.highBoost);
    const double ha = mapKnob (highAttenMap, s.highAtten);

    const auto& low = lowFrequencyRows[s.lowFrequency];
    // The share of full boost, which moves g geometrically from e at 0 to z at 1. For "20 CPS" at
    // c = 0.5 that is about 0.2535, between 0.2396 and 0.2682.
    const double c = std::clamp (lb / 8.0, 0.0, 1.0);
    // The attenuation's corner follows the boost: the two share one coil.
    const double g = low.e * std::pow (low.z / low.e, c);
    const double m = attenFrequencyScales[s.attenFrequency];

    // Boost values go into both attenuation look-ups because the controls interact. The high boost
    // is not scaled, since each centre has its own table row. The order here is the order of
    // processing.
    return { scaled (lowBoostSection (lb), low.d),
             scaled (lowAttenSection (lb, la), g),
             highBoostSection (s.highFrequency, hb, s.bandwidth),
             scaled (highAttenSection (0, hb, ha), m),
             scaled (highAttenSection (1, hb, ha), m),
             outputSection };
}

const PassiveNetwork& passiveNetwork()
{
    // The first call pays for the table copies and the four fits; later calls just return the same
    // object.
    static const PassiveNetwork network;
    return network;
}

} // namespace orvik::eqp1a
