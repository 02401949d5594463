#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "Core/C4000E/E4000Design.h"
#include "Core/C4000E/E4000Engine.h"

using namespace orvik;
using namespace orvik::e4000;

namespace
{

constexpr double rate = 96000.0;
constexpr double pi = std::numbers::pi;

// The section's own response at a frequency, from its coefficients.
double responseDb (const RampedBiquad& b, double hz, double fs = rate)
{
    const std::complex<double> z1 = std::polar (1.0, -2.0 * pi * hz / fs), z2 = z1 * z1;
    const auto h = (b.b0 + b.b1 * z1 + b.b2 * z2) / (1.0 + b.a1 * z1 + b.a2 * z2);
    return 20.0 * std::log10 (std::abs (h));
}

// Where the bilinear transform prewarped at prewarpHz puts the analog
// frequency hz.
double warped (double hz, double prewarpHz, double fs = rate)
{
    const double k = prewarpHz / std::tan (pi * prewarpHz / fs);
    return fs / pi * std::atan (hz / k);
}

RampedBiquad designed (Section section, const Settings& s, double fs = rate)
{
    RampedBiquad b;
    applyDesign (b, designSection (section, s, fs), 0, fs);
    return b;
}

// At the grid's points the lookup gives the table's values; a negative
// gain gives the positive gain's point, the LF bell's -15 dB point its
// +15 dB one, and the HF bell below 7.5 dB its 7.5 dB point.
TEST (E4000Design, GridLookupAtGridPoints)
{
    struct Case
    {
        Band band;
        int revision;
        double frequency, gain, q;
        BandModel expected;
    };
    const Case cases[] = {
        { Band::hfBell, 0, 8000, 15, 0, { 0.551573, 1.0828, 0.297739, 0.472242 } },
        { Band::hfBell, 0, 16000, -15, 0, { 0.494135, 1.01956, 0.349073, 0.830666 } },
        { Band::hfBell, 1, 1500, 3, 0, { 0.88349, 1.03578, 0.434726, 0.199083 } },
        { Band::hfBell, 1, 1500, -3, 0, { 0.88349, 1.03578, 0.434726, 0.199083 } },
        { Band::hfShelf, 1, 3500, -7.5, 0, { 0.321021, 0.789519, 0.540238, 0 } },
        { Band::hfShelf, 0, 16000, 2, 0, { 0.321674, 0.712496, 0.504302, 0 } },
        { Band::hfShelf, 0, 1500, 15, 0, { 0.300273, 0.956968, 0.461596, 0 } },
        { Band::hmf, 1, 7000, -15, 0.5, { 1.33463, 1.02558, 0.377765, 0 } },
        { Band::hmf, 0, 600, 7.5, 3, { 1.07476, 0.757459, 0.604497, 0 } },
        { Band::hmf, 0, 1880, 15, 1.5, { 1.20809, 1.02727, 0.289268, 0 } },
        { Band::lmf, 1, 850, -15, 1.5, { 0.580912, 1.01637, 0.315795, 0 } },
        { Band::lmf, 0, 2500, 7.5, 0.5, { 0.814213, 0.74801, 0.535448, 0 } },
        { Band::lfBell, 1, 200, -15, 0, { 0.671497, 1.33377, 0.871722, 0 } },
        { Band::lfBell, 0, 30, 7.5, 0, { 1.2364, 0.760616, 0.438325, 0 } },
        { Band::lfShelf, 1, 450, 15, 0, { 2.80104, 1.05444, 0.474948, 0 } },
        { Band::lfShelf, 0, 75, -7.5, 0, { 1.34407, 0.763171, 0.486859, 0 } },
    };
    for (const auto& c : cases)
    {
        const auto m = lookupBandModel (c.band, c.revision, c.frequency, c.gain, c.q);
        SCOPED_TRACE (::testing::Message() << (int) c.band << " revision " << c.revision << " at " << c.frequency << " Hz, "
                                           << c.gain << " dB, Q " << c.q);
        // The end of a segment is reached as y0 + (y1 - y0) x 1, so within
        // a few double ulps of the table's value.
        EXPECT_NEAR (m.m, c.expected.m, 1e-14);
        EXPECT_NEAR (m.a, c.expected.a, 1e-14);
        EXPECT_NEAR (m.q, c.expected.q, 1e-14);
        EXPECT_NEAR (m.b, c.expected.b, 1e-14);
    }
}

// Between points: linear in dB on the gain axis and in the logarithm on the
// frequency and Q axes; m, a and b blend linearly, the Q geometrically.
TEST (E4000Design, GridLookupBetweenPoints)
{
    // BROWN HF bell halfway between 1500 and 8000 Hz (logarithmically) and
    // between 7.5 and 15 dB: the mean of the four points, the Q their
    // geometric mean.
    {
        const auto m = lookupBandModel (Band::hfBell, 0, std::sqrt (1500.0 * 8000.0), 11.25, 0.0);
        EXPECT_NEAR (m.m, (0.841181 + 0.776784 + 0.604009 + 0.551573) / 4, 1e-12);
        EXPECT_NEAR (m.a, (0.900851 + 1.08151 + 0.897011 + 1.0828) / 4, 1e-12);
        EXPECT_NEAR (m.b, (0.210395 + 0.331988 + 0.291531 + 0.472242) / 4, 1e-12);
        EXPECT_NEAR (m.q, std::pow (0.322011 * 0.264012 * 0.353603 * 0.297739, 0.25), 1e-12);
    }
    // BROWN HMF at 1880 Hz, +15 dB, halfway between the Q points 3 and 1.5.
    {
        const auto m = lookupBandModel (Band::hmf, 0, 1880.0, 15.0, std::sqrt (3.0 * 1.5));
        EXPECT_NEAR (m.m, (1.19146 + 1.20809) / 2, 1e-12);
        EXPECT_NEAR (m.q, std::sqrt (0.44637 * 0.289268), 1e-12);
    }
    // BROWN LF bell at 0 dB sits two thirds of the way from the -15 dB point
    // (the +15 dB values) to the +7.5 dB one.
    {
        const auto m = lookupBandModel (Band::lfBell, 0, 200.0, 0.0, 0.0);
        EXPECT_NEAR (m.a, 0.966408 + (0.753723 - 0.966408) * 2.0 / 3.0, 1e-12);
        EXPECT_NEAR (m.q, 0.335877 * std::pow (0.447508 / 0.335877, 2.0 / 3.0), 1e-12);
    }
    // Outside an axis (LF shelf, BLACK, 15 dB at the 450 Hz end) the end
    // point holds.
    {
        const auto at = lookupBandModel (Band::lfShelf, 1, 450.0, 15.0, 0.0);
        EXPECT_NEAR (at.m, 2.80104, 1e-14);
    }
}

// Each band's prototype and digitisation, read from the section's response:
// a shelf reaches a x g dB at its far end, a bell a x g dB at its centre
// (m x f, where the bilinear transform puts it), the HF bell's shelf b x g
// dB at the Nyquist frequency; the other ends stay at 0 dB. The grid
// values are table points, so the gains are exact.
TEST (E4000Design, BandsReachTheirGridGains)
{
    struct Case
    {
        const char* what;
        Section section;
        void (*set) (Settings&);
        double dcDb, nyquistDb, centreHz, centreDb; // centreHz 0: no centre to read
    };
    const Case cases[] = {
        { "BROWN HF shelf 8 kHz +15", hfBand, [] (Settings& s) { s.hfFrequencyHz = 8000; s.hfGainDb = 15; }, 0, 0.928771 * 15, 0, 0 },
        { "BLACK HF shelf 3.5 kHz -7.5", hfBand,
          [] (Settings& s) { s.revision = 1; s.hfFrequencyHz = 3500; s.hfGainDb = -7.5f; }, 0, 0.789519 * -7.5, 0, 0 },
        { "BLACK HF bell 16 kHz +15", hfBand,
          [] (Settings& s) { s.revision = 1; s.hfBell = true; s.hfFrequencyHz = 16000; s.hfGainDb = 15; }, 0, 0.703919 * 15, 0, 0 },
        { "BLACK HMF 1880 Hz Q 1.5 +15", hmfBand,
          [] (Settings& s) { s.revision = 1; s.hmfFrequencyHz = 1880; s.hmfGainDb = 15; }, 0, 0, 1.20338 * 1880, 1.03088 * 15 },
        { "BROWN LMF 200 Hz Q 3 -15", lmfBand, [] (Settings& s) { s.lmfFrequencyHz = 200; s.lmfQ = 3; s.lmfGainDb = -15; }, 0, 0,
          1.03258 * 200, 0.939032 * -15 },
        { "BROWN LF bell 450 Hz +15", lfBand, [] (Settings& s) { s.lfBell = true; s.lfFrequencyHz = 450; s.lfGainDb = 15; }, 0, 0,
          0.864446 * 450, 0.963471 * 15 },
        { "BLACK LF shelf 75 Hz -7.5", lfBand, [] (Settings& s) { s.revision = 1; s.lfFrequencyHz = 75; s.lfGainDb = -7.5f; },
          0.856233 * -7.5, 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Settings s;
        c.set (s);
        const auto design = designSection (c.section, s, rate);
        ASSERT_EQ (design.kind, SectionDesign::bilinear);
        const auto b = designed (c.section, s);
        // The bilinear transform keeps DC and sends s -> infinity to the
        // Nyquist frequency, so both ends are the prototype's exactly.
        EXPECT_NEAR (responseDb (b, 0.0), c.dcDb, 1e-9);
        EXPECT_NEAR (responseDb (b, rate / 2), c.nyquistDb, 1e-9);
        if (c.centreHz > 0.0)
        {
            EXPECT_NEAR (responseDb (b, warped (c.centreHz, design.prewarpHz)), c.centreDb, 1e-9);
        }
    }

    // The prewarp rules: the HF bell at 10 kHz; the others at their natural
    // frequency up to 1 kHz, above it at that frequency but at least 10 kHz.
    Settings s;
    s.hfBell = true;
    s.hfGainDb = 3.0f;
    EXPECT_EQ (designSection (hfBand, s, rate).prewarpHz, 10000.0);
    s.lmfFrequencyHz = 400.0f;
    s.lmfGainDb = 3.0f;
    const auto low = designSection (lmfBand, s, rate);
    EXPECT_EQ (low.prewarpHz, std::sqrt (low.analog.den0));
    EXPECT_LE (low.prewarpHz, 1000.0);
    s.hmfGainDb = 3.0f;
    EXPECT_EQ (designSection (hmfBand, s, rate).prewarpHz, 10000.0) << "HMF at 3 kHz";
}

// The flat section: b0 = 1, b1 = a1, b2 = a2 from N = 1 / tan (pi / 48000),
// the same at every rate, passing a signal unchanged; a gain of exactly 0
// dB gives it, any other gain a real band.
TEST (E4000Design, FlatSectionAndZeroGain)
{
    RampedBiquad flat;
    designFlat (flat, 0);
    const double n = 1.0 / std::tan (pi / 48000.0);
    EXPECT_EQ (flat.b0, 1.0);
    EXPECT_EQ (flat.b1, flat.a1);
    EXPECT_EQ (flat.b2, flat.a2);
    EXPECT_NEAR (flat.a1, 2.0 * (1.0 - n * n) / (1.0 + n + n * n), 1e-15);
    EXPECT_NEAR (flat.a2, (1.0 - n + n * n) / (1.0 + n + n * n), 1e-15);
    for (const double x : { 1.0, -0.5, 0.25, 0.0, 3.0 })
        EXPECT_EQ (flat.processSample (x), x);

    Settings s;
    for (const Section band : { hfBand, hmfBand, lmfBand, lfBand, highPass, lowPass })
        EXPECT_EQ (designSection (band, s, rate).kind, SectionDesign::flat) << "defaults, section " << band;
    s.lfGainDb = 1e-5f;
    EXPECT_EQ (designSection (lfBand, s, rate).kind, SectionDesign::bilinear);

    // A glide to flat and back lands on flat within rounding.
    RampedBiquad moving;
    s.lfGainDb = 9.0f;
    applyDesign (moving, designSection (lfBand, s, rate), 0, rate);
    designFlat (moving, 480);
    for (int i = 0; i < 480; ++i)
        moving.processSample (0.0);
    EXPECT_EQ (moving.remaining, 0);
    EXPECT_NEAR (moving.b0, 1.0, 1e-13);
    EXPECT_NEAR (moving.a1, flat.a1, 1e-13);
}

// Below 17.5 Hz the high-pass is flat; at 17.5 Hz it becomes the table's
// first filter: corner 0.685221 x 17.5 = 11.99 Hz, Q 0.756817, passband
// -0.0526542 dB, so -0.0527 + 20 log10 (0.756817) dB at the corner. At a
// table point further up, its values there.
TEST (E4000Design, HighPassSwitchesOnAt17HalfHz)
{
    Settings s;
    s.highPassHz = 17.49f;
    EXPECT_EQ (designSection (highPass, s, rate).kind, SectionDesign::flat);
    EXPECT_EQ (designSection (detectorHighPass, s, rate).kind, SectionDesign::flat);

    struct Case
    {
        float hz;
        double multiplier, q, gainDb;
    };
    for (const auto& c : { Case { 17.5f, 0.685221, 0.756817, -0.0526542 }, Case { 120.0f, 0.694571, 0.756624, -0.364857 },
                           Case { 350.0f, 0.852853, 0.742544, -1.30215 } })
    {
        SCOPED_TRACE (c.hz);
        s.highPassHz = c.hz;
        const auto design = designSection (highPass, s, rate);
        const double w = c.multiplier * c.hz;
        ASSERT_EQ (design.kind, SectionDesign::bilinear);
        EXPECT_NEAR (design.prewarpHz, w, 1e-9);
        EXPECT_NEAR (std::sqrt (design.analog.den0), w, 1e-9);
        const auto b = designed (highPass, s);
        EXPECT_NEAR (responseDb (b, rate / 2), c.gainDb, 1e-9);
        EXPECT_NEAR (responseDb (b, w), c.gainDb + 20.0 * std::log10 (c.q), 1e-9);
        EXPECT_LT (responseDb (b, w / 10.0), c.gainDb - 35.0) << "second order: 40 dB a decade below the corner";
    }
    EXPECT_NEAR (highPassAt (17.5).multiplier * 17.5, 11.99, 0.005);
}

// Above 21 kHz the low-pass is flat; below, the table's corner held to 0.45
// of the rate, matched to the prototype at its corner (|H| = Q there).
TEST (E4000Design, LowPass)
{
    Settings s;
    s.lowPassHz = 21001.0f;
    EXPECT_EQ (designSection (lowPass, s, rate).kind, SectionDesign::flat);

    s.lowPassHz = 3000.0f;
    const auto design = designSection (lowPass, s, rate);
    ASSERT_EQ (design.kind, SectionDesign::matched);
    const double w = 1.06524 * 3000.0;
    EXPECT_NEAR (std::sqrt (design.analog.den0), w, 1e-9);
    const auto b = designed (lowPass, s);
    EXPECT_NEAR (responseDb (b, 0.0), 0.0, 1e-9);
    EXPECT_NEAR (responseDb (b, w), 20.0 * std::log10 (0.721645), 1e-9);
    EXPECT_LT (responseDb (b, 10.0 * w), -38.0);

    // 21 kHz is past the last point (multiplier 2.13718): 44.9 kHz, held
    // to 0.45 of the rate.
    s.lowPassHz = 21000.0f;
    EXPECT_NEAR (std::sqrt (designSection (lowPass, s, 96000.0).analog.den0), 0.45 * 96000.0, 1e-9);
    EXPECT_NEAR (std::sqrt (designSection (lowPass, s, 192000.0).analog.den0), 2.13718 * 21000.0, 1e-9);
}

// The fitted curve at a few known settings: the default, the steepest
// (ratio 40 at -20 dB) and ratios at or below 1.
TEST (E4000Design, CompressorCurve)
{
    struct Case
    {
        double ratio, threshold;
        double t0, w, s, m;
    };
    // The tables' values are given to three digits; the expected values
    // follow from them, written to six digits.
    const Case cases[] = {
        { 4.0, 0.0, -6.791199, 26.844291, 0.69932, 1.513462 },
        { 40.0, -20.0, -13.65 - 10.94 + 10.18, 18.04 + 23.87 - 23.2, 0.953883, 10.088496 },
        { 1.0, 5.0, -6.86 + (-7.86 - 8.25) / 2 + 10.18, 27.5 + (25.46 + 22.51) / 2 - 23.2, 0.0, 0.0 },
        { 0.5, 5.0, -6.86 + (-7.86 - 8.25) / 2 + 10.18, 27.5 + (25.46 + 22.51) / 2 - 23.2, 0.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "ratio " << c.ratio << ", threshold " << c.threshold);
        const auto curve = compressorCurve (c.ratio, c.threshold);
        EXPECT_NEAR (curve.thresholdOffset, c.t0, 2e-6);
        EXPECT_NEAR (curve.kneeWidth, c.w, 2e-6);
        EXPECT_NEAR (curve.slope, c.s, 2e-6);
        EXPECT_NEAR (curve.makeUp, c.m, 2e-6);
    }
}

// The release table (milliseconds), the gate's range map, and the time
// constants the dynamics take from them in seconds.
TEST (E4000Design, TimingTablesAndCoefficients)
{
    struct Case
    {
        double release, attackMs, preSmoothingMs;
    };
    for (const auto& c : { Case { 0.1, 32.5, 8.5 }, Case { 0.4, 21.0, 15.5 }, Case { 0.55, 23.75, 13.5 }, Case { 1.07, 29.75, 9.5 },
                           Case { 3.0, 33.25, 7.5 }, Case { 4.0, 33.75, 7.25 } })
    {
        EXPECT_NEAR (releaseTimes (c.release).attackMs, c.attackMs, 1e-12) << c.release;
        EXPECT_NEAR (releaseTimes (c.release).preSmoothingMs, c.preSmoothingMs, 1e-12) << c.release;
    }
    for (const auto& [range, effective] : { std::pair { 0.0, 0.0 }, { 10.0, 12.885 }, { 20.0, 25.77 }, { 30.0, 39.825 }, { 40.0, 53.88 } })
        EXPECT_NEAR (effectiveGateRange (range), effective, 1e-12) << range;

    Settings s;
    s.compReleaseS = 2.0f; // a table point, exact in float
    s.gateReleaseS = 2.3f;
    s.gateRangeDb = 20.0f;
    const double fs = 96000.0;
    const auto c = dynamicsCoefficients (s, fs);
    const auto coefficient = [fs] (double t) { return 1.0 - std::exp (-1.0 / (t * fs)); };
    EXPECT_NEAR (c.preSmoothing, coefficient (0.00775), 1e-15);
    EXPECT_NEAR (c.attack, coefficient (0.03275), 1e-15);
    EXPECT_NEAR (c.fastRelease, coefficient (0.05), 1e-15);
    EXPECT_NEAR (c.slowAttack, coefficient (0.5), 1e-15);
    EXPECT_NEAR (c.slowRelease, coefficient (0.72), 1e-15);
    EXPECT_NEAR (c.gateOpening, coefficient (0.001), 1e-15);
    EXPECT_NEAR (c.gateClosing, coefficient (2.3f / 2.3), 1e-15);
    EXPECT_NEAR (c.gateRange, 25.77, 1e-12);
    EXPECT_NEAR (c.detectorDecay, std::exp (-1.0 / 960.0), 1e-15);
    s.fastAttack = true;
    EXPECT_NEAR (dynamicsCoefficients (s, fs).attack, coefficient (0.0012), 1e-15);
    EXPECT_EQ (onePoleCoefficient (0.0, fs), coefficient (1e-6)) << "held to a microsecond";
}

} // namespace
