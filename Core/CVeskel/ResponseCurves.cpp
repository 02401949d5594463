/*
 * Builds the frequency grids and the rounded dB curves of the equaliser's static response.
 * buildResponseCurves first designs each active band, then walks the analyser grid, taking each
 * band's response for its own curve and folding it into 2x2 channel matrices. The channel views
 * are read from the product of those matrices and packed with the band curves into juce objects.
 * Grid and curve share their index, so both must keep the same length and order.
 */
#include "Core/CVeskel/ResponseCurves.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

#include "Core/CVeskel/BandDesign.h"
#include "Core/CVeskel/FilterBank.h"
#include "Core/CVeskel/VeskelSettings.h"

namespace orvik::veskel
{

// Zero or negative n gives an empty grid, and n = 1 gives lo alone, which avoids dividing by n - 1
// = 0. Both limits must be positive.
std::vector<double> logSpacedGrid (int n, double lo, double hi)
{
    std::vector<double> grid ((std::size_t) std::max (n, 0));
    for (int i = 0; i < n; ++i)
        grid[(std::size_t) i] = n > 1 ? lo * std::pow (hi / lo, (double) i / (n - 1)) : lo;
    return grid;
}

const std::vector<double>& analyserGrid()
{
    static const std::vector<double> grid = logSpacedGrid (241, 20.0, 20000.0);
    return grid;
}

const std::vector<double>& fitGrid()
{
    static const std::vector<double> grid = [] {
        auto g = logSpacedGrid (121, 20.0, 20000.0);
        // Pins the end point, so it does not depend on how pow rounds.
        g.back() = 20000.0;
        return g;
    }();
    return grid;
}

// Works on the binary value: 1.005 * 100 falls just under 100.5, so the result is 1.0, not 1.01.
double roundToHundredths (double x) noexcept
{
    return std::round (x * 100.0) / 100.0;
}

juce::var roundedArray (const std::vector<double>& values)
{
    juce::Array<juce::var> out;
    out.ensureStorageAllocated ((int) values.size());
    for (const double v : values)
        out.add (roundToHundredths (v));
    return out;
}

namespace
{

using Complex = std::complex<double>;

// Indexed by placement value; the present and view arrays below must keep this order.
const char* const placementNames[] = { "Stereo", "Left", "Right", "Mid", "Side" };

double magnitudeDb (Complex h) noexcept
{
    // The floor of 1e-9 limits the curve to -180 dB, where the zero of a notch would otherwise
    // give minus infinity.
    return 20.0 * std::log10 (std::max (std::abs (h), 1e-9));
}

// A slot whose design has no sections, such as that of an inactive band, is left out of both the
// band curves and the channel curves.
struct DrawnBand
{
    BandDesign design;
    std::int32_t placement = stereo;
    bool zeroPhase = false;
    bool analog = false; // drawn from the s-domain sections
};

} // namespace

ResponseCurves buildResponseCurves (const float* values, double sampleRate)
{
    const auto settings = convertVeskelParameters (values, false);
    const auto& grid = analyserGrid();
    const std::size_t points = grid.size();

    std::array<DrawnBand, bandSlots> drawn {};
    std::array<bool, 5> placementUsed {};
    int firstPlacement = -1;
    for (std::size_t b = 0; b < bandSlots; ++b)
    {
        // A copy, because the gain is scaled below while the settings stay as converted.
        auto band = settings.bands[b];
        if (! band.active)
            continue;
        const int placement = std::clamp (band.placement, 0, 4);
        placementUsed[(std::size_t) placement] = true;
        if (firstPlacement < 0 && placement != stereo)
            firstPlacement = placement;

        // The bands the spectral processor or the dynamic linear-phase path
        // runs act as zero-phase magnitudes after every other band.
        auto& d = drawn[b];
        d.placement = placement;
        // Mirrors the conditions under which deriveVeskelProcessingPlan chooses the spectral path;
        // at resolution 3 or 4 there is none, so even a dynamic band is drawn as an ordinary one.
        d.zeroPhase = band.dynamic && isGainShape (band.shape) && settings.resolution <= 2
                      && (settings.phaseMode == 2 || band.spectral);
        d.analog = d.zeroPhase || settings.phaseMode != 0;
        // Scaled first, then limited: 20 dB at a scale of 200 % becomes 40 and is held at 30.
        if (isGainShape (band.shape))
            band.gain = std::clamp (band.gain * settings.gainScale / 100.0, -30.0, 30.0);
        if (d.analog)
        {
            // Has to be a named local, so that it lives until the design call below has returned.
            const AnalogOnlyDesignScope curvesOnly;
            designBandFilter (d.design, band, false, sampleRate, 0.0);
        }
        else
        {
            designBandFilter (d.design, band, false, sampleRate, 0.0);
        }
    }

    // Also true when no band is active, which yields a flat Stereo curve at 0 dB. One placed band
    // replaces the Stereo view by its pair, or by both pairs.
    const bool stereoView = ! (placementUsed[left] || placementUsed[right] || placementUsed[mid] || placementUsed[side]);
    const bool leftRight = placementUsed[left] || placementUsed[right];
    const bool midSide = placementUsed[mid] || placementUsed[side];
    const std::array<bool, 5> present { stereoView, leftRight, leftRight, midSide, midSide };

    std::array<std::vector<double>, 5> channelDb;
    for (std::size_t p = 0; p < 5; ++p)
        if (present[p])
            channelDb[p].resize (points);
    std::array<std::vector<double>, bandSlots> bandDb;
    for (std::size_t b = 0; b < bandSlots; ++b)
        if (drawn[b].design.count > 0)
            bandDb[b].resize (points);

    for (std::size_t i = 0; i < points; ++i)
    {
        const double f = grid[i];
        // t gathers the ordinary bands in slot order and g the zero-phase ones. In Linear Phase
        // every band goes into t as a magnitude and g stays the identity.
        auto t = identityResponse(), g = identityResponse();
        for (std::size_t b = 0; b < bandSlots; ++b)
        {
            const auto& d = drawn[b];
            if (d.design.count == 0)
                continue;
            const Complex h = d.analog ? analogDesignResponse (d.design, f) : digitalCascadeResponse (d.design, f, sampleRate);
            // The band's own response, whatever its placement. It is rounded here, so the values
            // are copied unchanged into the result later.
            bandDb[b][i] = roundToHundredths (magnitudeDb (h));
            if (settings.phaseMode == 2)
                t = applyPlacementResponse (d.placement, std::abs (h), t);
            else if (d.zeroPhase)
                g = applyPlacementResponse (d.placement, std::abs (h), g);
            else
                t = applyPlacementResponse (d.placement, h, t);
        }
        // The product g * t puts the zero-phase bands last. The order matters, because left/right
        // and mid/side matrices do not commute in general.
        ResponseMatrix r {};
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 2; ++col)
                r[(std::size_t) row][(std::size_t) col] = g[(std::size_t) row][0] * t[0][(std::size_t) col]
                                                          + g[(std::size_t) row][1] * t[1][(std::size_t) col];
        // Left and Right read the diagonal only, without crosstalk; Mid and Side convert the
        // matrix to the sum and difference basis. With 1.5 on the diagonal and 0.5 off it, Mid
        // reads 2, about 6 dB, and Side 1, or 0 dB.
        const Complex view[5] = { r[0][0], r[0][0], r[1][1], (r[0][0] + r[0][1] + r[1][0] + r[1][1]) / 2.0,
                                  (r[0][0] - r[0][1] - r[1][0] + r[1][1]) / 2.0 };
        for (std::size_t p = 0; p < 5; ++p)
            if (present[p])
                channelDb[p][i] = magnitudeDb (view[p]);
    }

    ResponseCurves curves;
    // The var takes a counted reference to the object, so the raw pointer stays valid while curves
    // holds it and must not be deleted.
    auto* channels = new juce::DynamicObject();
    curves.eqChannels = juce::var (channels);
    for (std::size_t p = 0; p < 5; ++p)
        if (present[p])
            channels->setProperty (placementNames[p], roundedArray (channelDb[p]));
    auto* bands = new juce::DynamicObject();
    curves.bandCurves = juce::var (bands);
    for (std::size_t b = 0; b < bandSlots; ++b)
        if (! bandDb[b].empty())
        {
            juce::Array<juce::var> curve;
            curve.ensureStorageAllocated ((int) points);
            for (const double v : bandDb[b])
                curve.add (v);
            // Keys count from 1, so slot 0 is stored as "1".
            bands->setProperty (juce::String ((int) b + 1), curve);
        }
    curves.defaultPlacement = placementNames[firstPlacement < 0 ? 0 : firstPlacement];
    return curves;
}

} // namespace orvik::veskel
