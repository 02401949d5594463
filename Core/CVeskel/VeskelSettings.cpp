#include "Core/CVeskel/VeskelSettings.h"

#include <cmath>

#include "Core/CVeskel/VeskelParameters.h"

namespace orvik::veskel
{
namespace
{

class Reader
{
public:
    explicit Reader (const float* values) noexcept : d (buildVeskelParameterDescriptors()), v (values) {}

    // The real value in double precision, through the parameter's own law.
    double plain (std::size_t i) const noexcept { return d[i].toPlain (v[i]); }

    // The equaliser's switches are on above the middle, not at the upper
    // grid point: a host that sends 0.7 for a switch gets it on.
    bool on (std::size_t i) const noexcept { return v[i] > 0.5f; }

    // round ((steps - 1) x v), the product in single precision, halves away
    // from zero. NaN and values too large to round give -1, which the
    // check refuses instead of a wrapped index that it might accept.
    int choice (std::size_t i) const noexcept { return roundIndex ((float) (d[i].steps - 1) * v[i]); }

    static int roundIndex (float x) noexcept { return std::fabs (x) < 1e9f ? (int) std::lround (x) : -1; }

private:
    ParameterSpan d;
    const float* v;
};

bool within (double x, double lo, double hi) noexcept
{
    return x >= lo && x <= hi; // false for NaN
}

bool withinMagnitude (double x, double limit) noexcept
{
    return std::fabs (x) <= limit;
}

bool unsignedAtMost (std::int32_t x, std::uint32_t limit) noexcept
{
    return (std::uint32_t) x <= limit;
}

} // namespace

Settings convertVeskelParameters (const float* v, bool bypass) noexcept
{
    const Reader read (v);
    Settings s;

    const bool rackCurve = read.on (index::curveModel);
    const int audition = read.choice (index::audition);

    for (std::size_t b = 0; b < (std::size_t) bandCount; ++b)
    {
        auto& band = s.bands[b];
        const auto a = index::bandBase + 7 * b;
        const auto dyn = index::dynamicsBase + 3 * b;
        const auto spec = index::spectralBase + 4 * b;
        const auto det = index::detectorBase + 7 * b;

        band.rackCurve = rackCurve;
        band.active = read.on (a) && v[index::bypassBase + b] < 0.5f;
        band.shape = read.choice (a + 1);
        band.placement = read.choice (a + 2);
        band.frequency = read.plain (a + 3);
        band.gain = read.plain (a + 4);
        band.q = read.plain (a + 5);

        // Slopes that land within a thousandth of a multiple of 6 are that
        // multiple, so a slope set as 24 dB/oct is not a blend of orders.
        const auto slope = read.plain (a + 6);
        const auto multiple = 6.0 * std::round (slope / 6.0);
        band.slope = std::fabs (slope - multiple) < 0.001 ? multiple : slope;

        band.dynamic = read.on (dyn);
        band.threshold = read.plain (dyn + 1);
        band.range = read.plain (dyn + 2);

        band.spectral = read.on (spec);
        band.density = read.plain (spec + 1);
        band.brickwall = read.on (spec + 2);
        if (read.on (spec + 3) && band.shape == tiltShelf)
            band.shape = flatTilt;

        band.attack = read.plain (det);
        band.release = read.plain (det + 1);
        band.autoThreshold = read.on (det + 2);
        band.externalSidechain = read.on (det + 3);
        band.freeSidechainFilter = read.on (det + 4);
        band.sidechainLow = read.plain (det + 5);
        band.sidechainHigh = read.plain (det + 6);

        band.audition = audition == (int) b + 1;
    }

    s.attackMs = read.plain (index::attackMs);
    s.releaseMs = read.plain (index::releaseMs);
    s.character = read.choice (index::character);
    s.gainScale = read.plain (index::gainScale);
    s.outputLevel = read.plain (index::outputLevel);
    s.outputPan = read.plain (index::outputPan);
    s.midSide = read.on (index::outputPanMode);
    s.invert = read.on (index::outputInvert);
    s.autoGain = read.on (index::autoGain);
    const auto solo = read.choice (index::solo);
    s.soloBand = solo < 0 ? -2 : solo - 1; // a NaN stays refusable
    s.phaseMode = read.choice (index::phaseMode);
    s.resolution = read.choice (index::resolution);
    s.bypass = bypass ? 1 : 0;
    return s;
}

bool validateVeskelSettings (const Settings& s, int channelMode) noexcept
{
    if (! within (s.attackMs, 0.5, 500.0) || ! within (s.releaseMs, 5.0, 5000.0))
        return false;
    if (! unsignedAtMost (s.phaseMode, 2) || ! unsignedAtMost (s.resolution, 4))
        return false;
    if (s.soloBand < -1 || s.soloBand > 23)
        return false;
    if (! within (s.gainScale, 0.0, 200.0) || ! unsignedAtMost (s.character, 2))
        return false;
    if (! withinMagnitude (s.outputLevel, 36.0) || ! withinMagnitude (s.outputPan, 100.0))
        return false;

    for (const auto& band : s.bands)
    {
        if (! within (band.threshold, -60.0, 0.0) || ! withinMagnitude (band.range, 30.0))
            return false;
        if (! within (band.density, 0.0, 100.0) || ! within (band.attack, 0.0, 100.0)
            || ! within (band.release, 0.0, 100.0))
            return false;
        if (! within (band.sidechainLow, 10.0, 20000.0) || ! within (band.sidechainHigh, 10.0, 20000.0))
            return false;
        if (! unsignedAtMost (band.shape, 9) || ! unsignedAtMost (band.placement, 4))
            return false;
        if (! within (band.frequency, 10.0, 30000.0) || ! withinMagnitude (band.gain, 30.0)
            || ! within (band.q, 0.05, 40.0) || ! within (band.slope, 6.0, 96.0))
            return false;
        if (channelMode == 1 && band.active && band.placement != stereo)
            return false;
    }
    return true;
}

bool checkVeskelValues (const float* values, std::size_t count, int channelMode) noexcept
{
    if (values == nullptr || count != parameterCount)
        return false;
    return validateVeskelSettings (convertVeskelParameters (values, false), channelMode);
}

} // namespace orvik::veskel
