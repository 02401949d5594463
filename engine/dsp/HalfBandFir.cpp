#include "engine/dsp/HalfBandFir.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

namespace orvik
{

namespace
{

constexpr double kaiserBeta = 8.96;

// Zeroth-order modified Bessel function of the first kind by its power
// series; 48 terms are far past convergence for arguments up to beta.
double besselI0 (double x) noexcept
{
    const double half = x / 2.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < halfBandTaps; ++k)
    {
        const double ratio = half / k;
        term *= ratio * ratio;
        sum += term;
    }
    return sum;
}

} // namespace

void designOversamplingFir (HalfBandFir& record) noexcept
{
    constexpr double pi = std::numbers::pi;
    constexpr double halfSpan = halfBandTaps - 1; // 47: outermost odd distance

    double h[halfBandTaps];
    double sum = 0.0;
    const double i0Beta = besselI0 (kaiserBeta);

    for (int i = 0; i < halfBandTaps; ++i)
    {
        const double c = 2.0 * i - halfSpan; // -47, -45, ..., 47 at the doubled rate
        const double r = c / halfSpan;
        const double x = kaiserBeta * std::sqrt (std::max (0.0, 1.0 - r * r));
        const double window = besselI0 (x) / i0Beta;
        h[i] = std::sin (pi * c / 2.0) / (pi * c) * window;
        sum += h[i];
    }

    // Normalised so the odd taps carry half the DC gain and the 0.5 centre
    // tap the other half: unity gain through the full filter.
    float coefficients[halfBandTaps];
    for (int i = 0; i < halfBandTaps; ++i)
        coefficients[i] = static_cast<float> (0.5 * h[i] / sum);

    for (auto& ch : record.channels)
        std::copy (coefficients, coefficients + halfBandTaps, ch.coefficients);

    record.clear();
}

void HalfBandFir::clear() noexcept
{
    for (auto& ch : channels)
    {
        std::fill (std::begin (ch.upRing), std::end (ch.upRing), 0.0f);
        std::fill (std::begin (ch.downRingBranch), std::end (ch.downRingBranch), 0.0f);
        std::fill (std::begin (ch.downRingCentre), std::end (ch.downRingCentre), 0.0f);
        ch.upPosition = 0;
        ch.downPosition = 0;
    }
}

} // namespace orvik
