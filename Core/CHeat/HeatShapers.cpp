/*
 * Builds the curve and make-up tables, then shapes single samples with the arithmetic of the
 * header's lanes. shapeStyle derives an operating point and a driven input, renders the curve
 * through its antiderivatives and divides the drive back out. Its result depends on the inputs
 * held in ShaperMemory, so each channel's samples must arrive in order.
 */
#include "Core/CHeat/HeatShapers.h"

#include <cmath>

namespace orvik::heat
{
namespace
{

// ln cosh in full precision, for the tables.
double lnCoshExact (double y) noexcept
{
    const double a = std::fabs (y);
    return (std::log1p (std::exp (-2.0 * a)) + a) - 0.69314718055994530942;
}

} // namespace

const CurveTable& buildCurveTable()
{
    static const CurveTable table = [] {
        CurveTable t {};
        constexpr double step = 1.0 / curveStepsPerUnit;
        for (int i = 0; i < curvePoints; ++i)
            t[(std::size_t) (curvePoints + i)] = lnCoshExact (i * step);
        // F2 by Simpson's rule over each step, from F2 (0) = 0.
        for (int i = 1; i < curvePoints; ++i)
        {
            const double x = i * step;
            // Simpson's factor is step / 6 = 1 / (6 * 128) = 1 / 768, so it must change with
            // curveStepsPerUnit. The end points come from the F1 half, which the loop above has to
            // fill first.
            t[(std::size_t) i] = t[(std::size_t) i - 1]
                                 + (t[(std::size_t) (curvePoints + i - 1)] + 4.0 * lnCoshExact (x - 0.5 * step)
                                    + t[(std::size_t) (curvePoints + i)])
                                       / 768.0;
        }
        return t;
    }();
    return table;
}

void buildLevelCompensationTable (CompensationTable& table)
{
    constexpr double amplitude = 0.12589254117941673; // -18 dBFS
    constexpr int length = 256;
    const double pi = std::acos (-1.0);
    for (int i = 0; i < compensationSteps; ++i)
    {
        const double g = std::pow (10.0, i / 20.0);
        const double e = g * amplitude / std::sqrt (2.0);
        // Mirrors consoleGain on the driven sine's RMS. At i = 0, e = 0.126 / 1.414 = 0.089 and q
        // = sqrt (0.063 / 0.089) = 0.84, so the reduction acts at every step.
        const double q = e > 0.063 ? std::sqrt (0.063 / e) : 1.0;
        double sine = 0.0, shaped[3] = { 0.0, 0.0, 0.0 };
        for (int n = 0; n < length; ++n)
        {
            const double s = amplitude * std::sin (2.0 * pi * n / length);
            sine += s * s;
            // The gains and offsets repeat styleRows, with asymmetry and bias at zero; a change
            // there needs one here. Dividing by g leaves only the curve's compression to be made
            // up.
            const double y[3] = {
                (std::tanh (g * s + 0.3) - std::tanh (0.3)) / (1.0 - std::tanh (0.3) * std::tanh (0.3)) / g,
                (std::tanh (2.0 * g * s + 0.12) - std::tanh (0.12)) / ((1.0 - std::tanh (0.12) * std::tanh (0.12)) * 2.0) / g,
                (std::tanh (g * s * q + 0.15) - std::tanh (0.15)) / (1.0 - std::tanh (0.15) * std::tanh (0.15)) / (q * g),
            };
            for (int style = 0; style < 3; ++style)
                shaped[style] += y[style] * y[style];
        }
        table[warm][i] = std::sqrt (sine / shaped[0]);
        table[hot][i] = std::sqrt (sine / shaped[1]);
        table[console][i] = std::sqrt (sine / shaped[2]);
        table[iron][i] = 1.0;
    }
}

double antiderivativeStep (ShaperMemory& memory, double u, double k, double c) noexcept
{
    lanes::OperatingPoint<double> point;
    lanes::operatingPoint (k, c, point);
    const double p = memory.previous;
    double atU, atP, mean;
    lanes::curveIntegral (k, point, u, atU);
    lanes::curveIntegral (k, point, p, atP);
    // Both integrals use the present c; mixing operating points would leave an offset that a small
    // u - p magnifies.
    lanes::firstOrderMean (k, point, u, p, atU, atP, mean);
    memory.previous = u;
    return mean;
}

double tanhThreePointStep (const CurveTable& table, double x0, double x1, double x2) noexcept
{
    double result;
    lanes::tanhThreePoint (table, x0, x1, x2, result);
    return result;
}

double shapeStyle (const CurveTable& table, int style, ShaperMemory& memory, double h, double gD, double aH,
                   double bias, double envelope, double meanSquare, double ironOut) noexcept
{
    if (style == iron)
        return ironOut;

    const double k = styleRows[style].k;
    double tanhEnvelope;
    lanes::tanhOf (envelope, tanhEnvelope);
    double c;
    lanes::operatingOffset (aH, styleRows[style].o, bias, tanhEnvelope, c);
    double gC = 1.0;
    if (style == console)
        lanes::consoleGain (meanSquare, gC);
    const double u = (h * gD) * gC;

    lanes::OperatingPoint<double> point;
    lanes::operatingPoint (k, c, point);
    if (style == hot)
    {
        if (memory.fresh)
        {
            double f;
            lanes::curve (k, point, u, f);
            memory.previous = memory.beforePrevious = u;
            memory.previousResidual = f - u;
            memory.fresh = false;
        }
        double r;
        lanes::hotResidual (table, point, u, memory.previous, memory.beforePrevious, r);
        // The three-point residual lags by about one sample; extrapolating half a step from the
        // previous one halves that lag. For constant input the weights sum to 1.
        const double y = ((1.5 * r - 0.5 * memory.previousResidual) + u) / gD;
        memory.previousResidual = r;
        memory.beforePrevious = memory.previous;
        memory.previous = u;
        return y;
    }

    if (memory.fresh)
    {
        memory.previous = u;
        memory.fresh = false;
    }
    // Read before the step, which overwrites memory.previous with u.
    const double p = memory.previous;
    const double mean = antiderivativeStep (memory, u, k, c);
    // Only mean - (u + p) / 2 is delayed, while u passes at once. With u == p this reduces to the
    // plain curve over the gain.
    return ((u + mean) - (u + p) / 2.0) / (gD * gC);
}

} // namespace orvik::heat
