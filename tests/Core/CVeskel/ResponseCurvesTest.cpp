/*
 * Checks the curves that buildResponseCurves draws from a parameter list: a set of overall views
 * by channel, a curve for each band that has an effect, and a default placement. Expected values
 * come from three sources: hand-picked cases, impulses sent through the real engine adapter, and
 * the band designs combined by placement. All curves are sampled on analyserGrid, so an index into
 * a curve is an index into that grid. They are in dB rounded to 0.01, which sets most of the
 * tolerances.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "Core/CVeskel/BandDesign.h"
#include "Core/CVeskel/FilterBank.h"
#include "Core/CVeskel/ResponseCurves.h"
#include "Core/CVeskel/VeskelEngineAdapter.h"
#include "tests/Core/CVeskel/VeskelTestSupport.h"

using namespace orvik::veskel;
using namespace orvik::veskel::testing;

namespace
{

// The properties come in the order they were added, so the tests check the order of the keys as
// well as their presence. A var without an object gives an empty list.
juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    if (auto* o = object.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys;
}

// A missing key gives an empty vector. Check that a view exists before indexing its curve.
std::vector<double> curveOf (const juce::var& object, const char* key)
{
    std::vector<double> out;
    if (const auto* a = object.getProperty (key, {}).getArray())
        for (const auto& v : *a)
            out.push_back ((double) v);
    return out;
}

// Enables band n and sets its main values, with shape 0 unless another is given. It changes v in
// place and returns it, so calls can be nested or followed by set().
VeskelValues& bell (VeskelValues& v, int n, double hz, double dB, double q, int placement = 0, int shape = 0)
{
    return v.band (n, "enabled", 1).band (n, "shape", shape).band (n, "frequency", hz).band (n, "gain", dB).band (n, "q", q)
        .band (n, "placement", placement);
}

// An empty curve gives 0, too, so a result of 0 says "flat" only where the curve is known to
// exist.
double largestAbs (const std::vector<double>& c)
{
    double m = 0.0;
    for (const double x : c)
        m = std::max (m, std::fabs (x));
    return m;
}

// Distance is measured as a ratio, to suit a frequency axis: for 1000 Hz, a point at 1110 Hz beats
// one at 900 Hz, since 1.11 is a smaller ratio than 1 / 0.9. A tie keeps the lower index.
std::size_t nearest (double hz)
{
    const auto& g = analyserGrid();
    std::size_t best = 0;
    for (std::size_t i = 0; i < g.size(); ++i)
        if (std::fabs (std::log (g[i] / hz)) < std::fabs (std::log (g[best] / hz)))
            best = i;
    return best;
}

// Which curves exist, which placement "eq" falls back to, and which bands
// have curves of their own.
TEST (ResponseCurves, ViewsFollowTheBandsPlacements)
{
    struct Case
    {
        const char* what;
        VeskelValues values;
        juce::StringArray channels, bands;
        const char* defaultPlacement;
    };
    VeskelValues none, flatBell, leftBell, sideAndLeft, midBand, mixed;
    bell (flatBell, 5, 1000.0, 0.0, 1.0);
    bell (leftBell, 3, 1000.0, 6.0, 1.0, left);
    // The inner call sets band 7 and the outer one band 2, so the bands are set out of number
    // order on purpose for the expectations below.
    bell (bell (sideAndLeft, 7, 300.0, -3.0, 1.0, left), 2, 4000.0, 4.0, 1.0, side);
    bell (midBand, 9, 2000.0, 5.0, 2.0, mid);
    bell (bell (mixed, 1, 100.0, 2.0, 1.0), 4, 800.0, 0.0, 1.0, right); // an inactive-looking right band still counts
    mixed.band (6, "placement", mid); // disabled: not counted
    // The default comes from the lowest-numbered enabled band that is not Stereo: Side from band
    // 2, not Left from band 7. In the mixed case band 1 is Stereo and is passed over, so band 4
    // gives Right although it is flat and has no curve of its own.
    const Case cases[] = {
        { "no active band", none, { "Stereo" }, {}, "Stereo" },
        { "a Bell at 0 dB", flatBell, { "Stereo" }, {}, "Stereo" },
        { "band 3 Left", leftBell, { "Left", "Right" }, { "3" }, "Left" },
        { "bands 2 Side and 7 Left", sideAndLeft, { "Left", "Right", "Mid", "Side" }, { "2", "7" }, "Side" },
        { "a Mid band", midBand, { "Mid", "Side" }, { "9" }, "Mid" },
        { "a Stereo band and a flat Right one", mixed, { "Left", "Right" }, { "1" }, "Right" },
    };
    for (const auto& c : cases)
    {
        const auto curves = buildResponseCurves (c.values.values.data(), 48000.0);
        EXPECT_EQ (keysOf (curves.eqChannels), c.channels) << c.what;
        EXPECT_EQ (keysOf (curves.bandCurves), c.bands) << c.what;
        EXPECT_EQ (curves.defaultPlacement, juce::String (c.defaultPlacement)) << c.what;
        for (const auto& key : c.channels)
            EXPECT_EQ (curveOf (curves.eqChannels, key.toRawUTF8()).size(), 241u) << c.what;
    }

    const auto empty = buildResponseCurves (none.values.data(), 48000.0);
    EXPECT_EQ (largestAbs (curveOf (empty.eqChannels, "Stereo")), 0.0);

    const auto leftOnly = buildResponseCurves (leftBell.values.data(), 48000.0);
    const auto l = curveOf (leftOnly.eqChannels, "Left");
    // The tolerance covers the rounding and the small distance from the grid point to the band's
    // centre.
    EXPECT_NEAR (l[nearest (1000.0)], 6.0, 0.05) << "the grid point nearest 1 kHz";
    EXPECT_EQ (largestAbs (curveOf (leftOnly.eqChannels, "Right")), 0.0);
    EXPECT_EQ (curveOf (leftOnly.bandCurves, "3"), l) << "a band's curve ignores its placement";

    // A Mid band moves only the Mid view: Mid is the band, Side flat.
    const auto m = buildResponseCurves (midBand.values.data(), 48000.0);
    EXPECT_EQ (curveOf (m.eqChannels, "Mid"), curveOf (m.bandCurves, "9"));
    EXPECT_NEAR (curveOf (m.eqChannels, "Mid")[nearest (2000.0)], 5.0, 0.05);
    // With h the band's gain, a Mid band gives (h + 1) / 2 on the diagonal and (h - 1) / 2 across.
    // Side is their difference, 1 or 0 dB; one rounding step is allowed for the arithmetic.
    EXPECT_LE (largestAbs (curveOf (m.eqChannels, "Side")), 0.01);
}

// Zero Latency is drawn as it plays: the overall curves are the module's
// response measured with impulses into each input channel, placements and
// a bell close to Nyquist at 44.1 kHz included.
TEST (ResponseCurves, ZeroLatencyCurvesAreTheMeasuredResponse)
{
    const double fs = 44100.0;
    VeskelValues v;
    bell (v, 1, 18000.0, 6.0, 2.0);
    bell (v, 2, 200.0, -4.0, 0.8, mid, lowShelf);
    bell (v, 3, 2000.0, 3.0, 1.5, left);
    bell (v, 4, 6000.0, -5.0, 4.0, side);
    const auto curves = buildResponseCurves (v.values.data(), fs);

    const int length = 8192; // every band has rung out by then
    // Indexed by output, then input, then grid point, the same layout as ResponseMatrix.
    std::complex<double> r[2][2][241];
    const auto& grid = analyserGrid();
    // A new adapter for each input, so that nothing from the first impulse rings on into the
    // second measurement.
    for (int input = 0; input < 2; ++input)
    {
        orvik::VeskelEngineAdapter a;
        ASSERT_TRUE (a.prepare (64, 2, v.values.data(), v.values.size(), fs, false).wasOk());
        std::vector<std::vector<float>> x (2, std::vector<float> ((std::size_t) length, 0.0f));
        x[(std::size_t) input][0] = 1.0f;
        for (int start = 0; start < length; start += 64)
        {
            // The adapter works in place: the impulse goes in and the response is left in the same
            // buffers. The 64-sample steps match the block size given to prepare and divide 8192
            // evenly.
            float* p[2] = { x[0].data() + start, x[1].data() + start };
            ASSERT_TRUE (a.process (p, 2, 64, v.values.data(), v.values.size(), false));
        }
        for (int output = 0; output < 2; ++output)
            for (std::size_t i = 0; i < grid.size(); ++i)
            {
                std::complex<double> h = 0.0;
                // A direct sum at the exact grid frequency, because the grid points do not fall on
                // the bins of an FFT.
                for (int n = 0; n < length; ++n)
                    h += (double) x[(std::size_t) output][(std::size_t) n] * std::polar (1.0, -2.0 * std::numbers::pi * grid[i] * n / fs);
                r[output][input][i] = h;
            }
    }
    const auto db = [] (std::complex<double> h) { return 20.0 * std::log10 (std::abs (h)); };
    // Rounding alone can account for 0.005 dB, so the bound of 0.006 leaves 0.001 dB for the float
    // output.
    double worst = 0.0;
    for (std::size_t i = 0; i < grid.size(); ++i)
    {
        // Mid is the response to equal inputs, read as half the sum of the outputs, hence all four
        // terms added. Side feeds the inputs with opposite signs and takes half the difference,
        // which turns the two cross terms negative.
        const double measured[4] = { db (r[0][0][i]), db (r[1][1][i]), db ((r[0][0][i] + r[0][1][i] + r[1][0][i] + r[1][1][i]) / 2.0),
                                     db ((r[0][0][i] - r[0][1][i] - r[1][0][i] + r[1][1][i]) / 2.0) };
        const char* keys[4] = { "Left", "Right", "Mid", "Side" };
        for (int k = 0; k < 4; ++k)
            worst = std::max (worst, std::fabs (curveOf (curves.eqChannels, keys[k])[i] - measured[k]));
    }
    // The curves are rounded to 0.01 dB; the output is float.
    EXPECT_LT (worst, 0.006);
    std::cout << "Zero Latency curves against the measured response: largest difference " << worst << " dB\n";
}

// Natural and Linear Phase are drawn from the analog designs; the bands
// the spectral or dynamic linear-phase path runs act as magnitudes after
// every other band, so with placements their order shows.
TEST (ResponseCurves, PhaseModesDrawTheirOwnResponses)
{
    const double fs = 44100.0;
    // Designs the band afresh on each call and reads either the digital cascade or the analog
    // prototype, in dB.
    const auto analogDb = [fs] (const Band& b, double f, bool digital) {
        BandDesign d;
        designBandFilter (d, b, false, fs, 0.0);
        return 20.0 * std::log10 (std::abs (digital ? digitalCascadeResponse (d, f, fs) : analogDesignResponse (d, f)));
    };
    const auto& grid = analyserGrid();
    // Must hold the same values as the band set through bell() in the loop, as it is the reference
    // for it.
    const Band high = makeBand (Shape::bell, 18000.0, 6.0, 2.0);

    double apart = 0.0;
    for (const int mode : { 0, 1, 2 })
    {
        VeskelValues v;
        bell (v, 1, 18000.0, 6.0, 2.0).set ("phase.mode", mode);
        const auto curve = curveOf (buildResponseCurves (v.values.data(), fs).eqChannels, "Stereo");
        double worst = 0.0;
        for (std::size_t i = 0; i < grid.size(); ++i)
        {
            // Only mode 0 is compared with the digital response; modes 1 and 2 must match the
            // analog one.
            worst = std::max (worst, std::fabs (curve[i] - analogDb (high, grid[i], mode == 0)));
            apart = std::max (apart, std::fabs (analogDb (high, grid[i], true) - analogDb (high, grid[i], false)));
        }
        EXPECT_LT (worst, 0.0051) << "mode " << mode << ": within the rounding";
    }
    EXPECT_GT (apart, 0.1) << "the digital and analog curves differ near Nyquist, so the test tells them apart";

    // A band above 0.49 fs is drawn at 0.49 fs.
    VeskelValues above, at;
    // At 44.1 kHz the limit is 0.49 * 44100 = 21609 Hz, so a band at 30000 Hz must draw the curve
    // of one placed there.
    bell (above, 1, 30000.0, 6.0, 2.0).set ("phase.mode", 2);
    bell (at, 1, 0.49 * fs, 6.0, 2.0).set ("phase.mode", 2);
    const auto a = curveOf (buildResponseCurves (above.values.data(), fs).eqChannels, "Stereo");
    const auto b = curveOf (buildResponseCurves (at.values.data(), fs).eqChannels, "Stereo");
    // Two nearly equal values can round to neighbouring steps, 0.01 dB apart.
    for (std::size_t i = 0; i < grid.size(); ++i)
        ASSERT_NEAR (a[i], b[i], 0.011);

    // Natural Phase with a spectral dynamic Left bell before a Mid and a
    // Right bell: the zero-phase band applies after the others,
    // R = Pleft(|H1|) Pright(H3) Pmid(H2), not in its band order.
    VeskelValues v;
    bell (v, 1, 1000.0, 9.0, 1.0, left);
    bell (v, 2, 700.0, -8.0, 0.7, mid);
    bell (v, 3, 1500.0, 6.0, 2.0, right);
    // Band 1 needs all of these to reach the spectral path in Natural Phase: dynamic, spectral,
    // and a resolution of 2 or less.
    v.band (1, "dynamic", 1).band (1, "spectral", 1).set ("phase.mode", 1).set ("phase.resolution", 2);
    const auto curves = buildResponseCurves (v.values.data(), 48000.0);
    // The same three bands as above, where index 0 stands for band 1.
    const Band bands[3] = { makeBand (Shape::bell, 1000.0, 9.0, 1.0, 12.0, left), makeBand (Shape::bell, 700.0, -8.0, 0.7, 12.0, mid),
                            makeBand (Shape::bell, 1500.0, 6.0, 2.0, 12.0, right) };
    BandDesign d[3];
    for (int b = 0; b < 3; ++b)
        designBandFilter (d[b], bands[b], false, 48000.0, 0.0);
    const auto views = [] (const ResponseMatrix& r) {
        const auto db = [] (std::complex<double> x) { return 20.0 * std::log10 (std::abs (x)); };
        return std::array<double, 4> { db (r[0][0]), db (r[1][1]), db ((r[0][0] + r[0][1] + r[1][0] + r[1][1]) / 2.0),
                                       db ((r[0][0] - r[0][1] - r[1][0] + r[1][1]) / 2.0) };
    };
    const char* keys[4] = { "Left", "Right", "Mid", "Side" };
    double worst = 0.0, orderMatters = 0.0;
    for (std::size_t i = 0; i < grid.size(); ++i)
    {
        // Taking the magnitude drops the phase, which is how a zero-phase band acts. The other two
        // keep their complex responses.
        const auto h1 = std::abs (analogDesignResponse (d[0], grid[i]));
        const auto h2 = analogDesignResponse (d[1], grid[i]), h3 = analogDesignResponse (d[2], grid[i]);
        // The innermost call applies first: Mid, then Right. Placements on a channel and on Mid do
        // not commute, so this nesting is the order under test.
        const auto others = applyPlacementResponse (right, h3, applyPlacementResponse (mid, h2, identityResponse()));
        const auto after = views (applyPlacementResponse (left, h1, others));
        // The plain band order, kept only to show how far it would lie from the expected result.
        const auto inOrder = views (applyPlacementResponse (right, h3, applyPlacementResponse (mid, h2, applyPlacementResponse (left, h1, identityResponse()))));
        for (int k = 0; k < 4; ++k)
        {
            worst = std::max (worst, std::fabs (curveOf (curves.eqChannels, keys[k])[i] - after[(std::size_t) k]));
            orderMatters = std::max (orderMatters, std::fabs (after[(std::size_t) k] - inOrder[(std::size_t) k]));
        }
    }
    EXPECT_LT (worst, 0.0051);
    // Without this the first check could pass for either order. A gap over 0.5 dB is about a
    // hundred times the tolerance.
    EXPECT_GT (orderMatters, 0.5) << "the order shows in the views";
}

// The gain scale draws gain shapes scaled; other shapes stay as they are.
TEST (ResponseCurves, GainScaleScalesGainShapesOnly)
{
    VeskelValues full, half, notchFull, notchHalf;
    bell (full, 1, 1000.0, 12.0, 1.0);
    // 50 % of 12 dB should peak at 6 dB.
    bell (half, 1, 1000.0, 12.0, 1.0).set ("gainScale", 50.0);
    bell (notchFull, 1, 1000.0, 12.0, 4.0, stereo, notch);
    bell (notchHalf, 1, 1000.0, 12.0, 4.0, stereo, notch).set ("gainScale", 50.0);
    const auto peak = [] (const VeskelValues& v) {
        const auto c = curveOf (buildResponseCurves (v.values.data(), 48000.0).eqChannels, "Stereo");
        return c[nearest (1000.0)];
    };
    EXPECT_NEAR (peak (full), 12.0, 0.05);
    EXPECT_NEAR (peak (half), 6.0, 0.05);
    EXPECT_LT (peak (notchFull), -20.0);
    // Exactly equal: the scale must not touch a notch, even though its band carries a gain of 12
    // dB.
    EXPECT_EQ (peak (notchHalf), peak (notchFull));
}

} // namespace
