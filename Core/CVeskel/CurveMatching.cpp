/*
 * Turns a pair of spectra or a sketched line into a target curve in dB and fits equaliser bands to
 * such a curve. fitFreeBands places bands one at a time where the remaining error peaks, has
 * fitBandsToCurve refine each new band alone, and finally refines them all together. The model is
 * the sum of the bands' s-domain responses in dB, so one band's share can be replaced without
 * recomputing the others. Grid frequencies must be above 0 Hz, because distances along the grid
 * are log2 ratios.
 */
#include "Core/CVeskel/CurveMatching.h"

#include <algorithm>
#include <cmath>

#include "Core/CVeskel/BandDesign.h"

namespace orvik::veskel
{

// The shape is set before limitFittedBand runs, since the q range depends on it. The slope stays
// at 12 dB/oct: the fit moves only gain, frequency and q.
Band makeFittedBand (std::int32_t shape, double frequency, double gainDb, double q) noexcept
{
    Band b;
    b.active = true;
    b.shape = shape;
    b.placement = stereo;
    b.frequency = frequency;
    b.gain = gainDb;
    b.q = q;
    b.slope = 12.0;
    limitFittedBand (b);
    return b;
}

// Trial bands of the fit pass through here too, so an accepted step lies within these ranges. A q
// of 5 stands on a bell but becomes 2 on a shelf.
void limitFittedBand (Band& b) noexcept
{
    b.frequency = std::clamp (b.frequency, 10.0, 22000.0);
    b.gain = std::clamp (b.gain, -30.0, 30.0);
    b.q = b.shape == bell ? std::clamp (b.q, 0.1, 20.0) : std::clamp (b.q, 0.3, 2.0);
}

// An unweighted mean of the points up to half the width away on either side: 1/3 octave around
// 1000 Hz takes in 891 to 1122 Hz. Near the grid's ends the window is one-sided. The grid needs at
// least as many points as the curve.
std::vector<double> smoothCurveOctaves (const std::vector<double>& grid, const std::vector<double>& curve, double width)
{
    // The negated test also returns the curve unchanged for a NaN width.
    if (! (width > 0.0))
        return curve;
    const double reach = width / 2.0;
    std::vector<double> out (curve.size());
    for (std::size_t i = 0; i < curve.size(); ++i)
    {
        double sum = 0.0;
        int count = 0;
        // The point itself counts whatever its log2 distance evaluates to, so count is at least 1
        // and the division below is defined.
        for (std::size_t j = 0; j < curve.size(); ++j)
            if (j == i || std::fabs (std::log2 (grid[j] / grid[i])) <= reach)
            {
                sum += curve[j];
                ++count;
            }
        out[i] = sum / count;
    }
    return out;
}

std::vector<double> fitMatchCurve (const std::vector<double>& grid, const std::vector<double>& programme,
                                   const std::vector<double>& reference, const FitOptions& options)
{
    // Inputs of unequal length are cut to the shortest, and the returned target has that length.
    const std::size_t n = std::min ({ grid.size(), programme.size(), reference.size() });
    std::vector<double> difference (n);
    for (std::size_t i = 0; i < n; ++i)
        difference[i] = reference[i] - programme[i];
    // Smoothing comes before the limit, so that limitDb clips the smoothed curve and not single
    // narrow spikes.
    difference = smoothCurveOctaves (std::vector<double> (grid.begin(), grid.begin() + (std::ptrdiff_t) n), difference,
                                     options.smoothingOctaves);
    // Only the shape is matched: the overall level difference between the
    // two recordings is not the equaliser's to correct.
    double sum = 0.0;
    int count = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (grid[i] >= 100.0 && grid[i] <= 10000.0)
        {
            sum += difference[i];
            ++count;
        }
    // With no grid point between 100 Hz and 10 kHz nothing is subtracted.
    const double mean = count > 0 ? sum / count : 0.0;
    std::vector<double> target (n);
    // The amount is applied before the limit: a difference of 8 dB with a mean of 2 dB at 50 %
    // gives 3 dB. limitDb must not be negative, as std::clamp needs its bounds in order.
    for (std::size_t i = 0; i < n; ++i)
        target[i] = std::clamp ((difference[i] - mean) * options.amountPercent / 100.0, -options.limitDb, options.limitDb);
    return target;
}

// Joins the points by straight lines over log frequency and holds the end values beyond them. The
// points must ascend in frequency and lie above 0 Hz. Between 0 dB at 100 Hz and 6 dB at 1000 Hz,
// 316 Hz gets 3 dB.
std::vector<double> sketchTargetCurve (const std::vector<double>& grid, const std::vector<std::pair<double, double>>& points)
{
    std::vector<double> target (grid.size(), 0.0);
    if (points.empty())
        return target;
    for (std::size_t i = 0; i < grid.size(); ++i)
    {
        const double f = grid[i];
        if (f <= points.front().first)
            target[i] = points.front().second;
        else if (f >= points.back().first)
            target[i] = points.back().second;
        else
        {
            // The first point at or above f; the one before lies below it,
            // so equal frequencies never divide by zero.
            std::size_t k = 1;
            // This stops within the list, because the last point is known to lie above f here.
            while (points[k].first < f)
                ++k;
            const auto [h0, d0] = points[k - 1];
            const auto [h1, d1] = points[k];
            target[i] = d0 + (d1 - d0) * std::log (f / h0) / std::log (h1 / h0);
        }
    }
    return target;
}

std::vector<double> bandResponseDb (const std::vector<double>& grid, const Band& band, double sampleRate)
{
    BandDesign design;
    {
        // The curve is read from the s-domain sections, so digital coefficients are not needed.
        // The braces end the scope as soon as the design is made.
        const AnalogOnlyDesignScope curvesOnly;
        designBandFilter (design, band, false, sampleRate, 0.0);
    }
    std::vector<double> out (grid.size());
    // The floor of 1e-9, or -180 dB, keeps the logarithm finite at an exact null.
    for (std::size_t i = 0; i < grid.size(); ++i)
        out[i] = 20.0 * std::log10 (std::max (std::abs (analogDesignResponse (design, grid[i])), 1e-9));
    return out;
}

// Bands in series multiply, so their dB curves add; an empty list gives a flat 0 dB.
std::vector<double> fittedResponse (const std::vector<double>& grid, const std::vector<Band>& bands, double sampleRate)
{
    std::vector<double> sum (grid.size(), 0.0);
    for (const auto& b : bands)
    {
        const auto r = bandResponseDb (grid, b, sampleRate);
        for (std::size_t i = 0; i < sum.size(); ++i)
            sum[i] += r[i];
    }
    return sum;
}

namespace
{

// Solves a x = g in place by Gauss-Jordan elimination with partial
// pivoting; false on a pivot of 1e-12 or less in magnitude.
bool solveGaussJordan (std::vector<double>& a, std::vector<double>& g, int n)
{
    const auto at = [&a, n] (int r, int c) -> double& { return a[(std::size_t) (r * n + c)]; };
    for (int c = 0; c < n; ++c)
    {
        int pivot = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs (at (r, c)) > std::fabs (at (pivot, c)))
                pivot = r;
        // The negated comparison makes a NaN pivot fail as well. By then a and g may be partly
        // reduced, so a caller that wants to try again needs its own copies.
        if (! (std::fabs (at (pivot, c)) > 1e-12))
            return false;
        if (pivot != c)
        {
            for (int k = 0; k < n; ++k)
                std::swap (at (pivot, k), at (c, k));
            std::swap (g[(std::size_t) pivot], g[(std::size_t) c]);
        }
        const double inverse = 1.0 / at (c, c);
        // Starting at c is enough: the columns to the left are already 0 in this row.
        for (int k = c; k < n; ++k)
            at (c, k) *= inverse;
        g[(std::size_t) c] *= inverse;
        for (int r = 0; r < n; ++r)
        {
            if (r == c || at (r, c) == 0.0)
                continue;
            // Taken as a copy, since the first pass of the loop below overwrites this element.
            const double factor = at (r, c);
            for (int k = c; k < n; ++k)
                at (r, k) -= factor * at (c, k);
            g[(std::size_t) r] -= factor * g[(std::size_t) c];
        }
    }
    return true;
}

double squaredError (const std::vector<double>& target, const std::vector<double>& model) noexcept
{
    double cost = 0.0;
    for (std::size_t i = 0; i < target.size(); ++i)
        cost += (target[i] - model[i]) * (target[i] - model[i]);
    return cost;
}

// The band moved by one step of parameter p: gain in dB, or log2 of the
// frequency or of q.
Band movedBand (Band b, int p, double step) noexcept
{
    // Exponential steps keep frequency and q positive and have the same relative size everywhere:
    // 0.0001 octave is as fine at 50 Hz as at 5 kHz.
    if (p == 0)
        b.gain += step;
    else if (p == 1)
        b.frequency *= std::exp2 (step);
    else
        b.q *= std::exp2 (step);
    limitFittedBand (b);
    return b;
}

} // namespace

// Levenberg-Marquardt least squares over gain, log2 frequency and log2 q. With which = -1 all
// bands move together; an index moves that band alone, while the others still count in the model.
// Bands are changed in place, and only when a trial lowers the squared error, so the fit ends no
// worse than it began. Mismatched lengths or an index out of range leave them untouched.
void fitBandsToCurve (const std::vector<double>& grid, const std::vector<double>& target, std::vector<Band>& bands,
                      int which, int iterations, double sampleRate)
{
    const std::size_t n = grid.size();
    if (bands.empty() || n == 0 || target.size() != n || which < -1 || which >= (int) bands.size())
        return;
    std::vector<std::size_t> refined;
    for (std::size_t b = 0; b < bands.size(); ++b)
        if (which < 0 || (std::size_t) which == b)
            refined.push_back (b);
    const int parameters = 3 * (int) refined.size();

    // One response per band, including those held fixed; accepted trials replace their entries, so
    // this stays in step with bands and model.
    std::vector<std::vector<double>> responses;
    for (const auto& b : bands)
        responses.push_back (bandResponseDb (grid, b, sampleRate));
    std::vector<double> model (n, 0.0);
    for (const auto& r : responses)
        for (std::size_t i = 0; i < n; ++i)
            model[i] += r[i];
    double cost = squaredError (target, model);
    double lambda = 0.01;

    // Step sizes for the one-sided differences: 0.001 dB, then 0.0001 octave for frequency and for
    // q.
    static constexpr double steps[3] = { 0.001, 0.0001, 0.0001 };
    std::vector<double> jacobian (n * (std::size_t) parameters), normal, gradient, solved;
    std::vector<double> residual (n);
    std::vector<Band> candidates (refined.size());
    std::vector<std::vector<double>> candidateResponses (refined.size());
    std::vector<double> candidateModel (n);

    for (int iteration = 0; iteration < iterations; ++iteration)
    {
        for (std::size_t i = 0; i < n; ++i)
            residual[i] = target[i] - model[i];
        // Each column from the band's own response alone: the other bands
        // add to the model in dB and do not move with it.
        for (std::size_t k = 0; k < refined.size(); ++k)
        {
            const auto& current = responses[refined[k]];
            for (int p = 0; p < 3; ++p)
            {
                const auto moved = bandResponseDb (grid, movedBand (bands[refined[k]], p, steps[p]), sampleRate);
                // Columns run gain, frequency, q for each refined band; the solution is read back
                // in the same order.
                const std::size_t column = 3 * k + (std::size_t) p;
                for (std::size_t i = 0; i < n; ++i)
                    jacobian[i * (std::size_t) parameters + column] = (moved[i] - current[i]) / steps[p];
            }
        }
        std::vector<double> a ((std::size_t) (parameters * parameters), 0.0), g ((std::size_t) parameters, 0.0);
        for (int r = 0; r < parameters; ++r)
        {
            // The product of the Jacobian's transpose with itself is symmetric, so only the upper
            // half is summed and then mirrored.
            for (int c = r; c < parameters; ++c)
            {
                double s = 0.0;
                for (std::size_t i = 0; i < n; ++i)
                    s += jacobian[i * (std::size_t) parameters + (std::size_t) r] * jacobian[i * (std::size_t) parameters + (std::size_t) c];
                a[(std::size_t) (r * parameters + c)] = a[(std::size_t) (c * parameters + r)] = s;
            }
            // The residual is target minus model, so the solved step is added to the parameters,
            // not subtracted.
            double s = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                s += jacobian[i * (std::size_t) parameters + (std::size_t) r] * residual[i];
            g[(std::size_t) r] = s;
        }

        bool accepted = false;
        for (int attempt = 0; attempt < 6 && ! accepted; ++attempt)
        {
            // The solver overwrites both arguments, so each attempt starts from fresh copies.
            normal = a;
            solved = g;
            // Damping scales the diagonal: a small lambda leaves nearly the full Gauss-Newton
            // step, a large one shortens it.
            for (int d = 0; d < parameters; ++d)
                normal[(std::size_t) (d * parameters + d)] *= 1.0 + lambda;
            if (! solveGaussJordan (normal, solved, parameters))
            {
                lambda *= 10.0;
                continue;
            }
            candidateModel = model;
            for (std::size_t k = 0; k < refined.size(); ++k)
            {
                auto b = bands[refined[k]];
                b.gain += solved[3 * k];
                // The solution is in octaves: 1 doubles the frequency and -1 halves it.
                b.frequency *= std::exp2 (solved[3 * k + 1]);
                b.q *= std::exp2 (solved[3 * k + 2]);
                limitFittedBand (b);
                candidates[k] = b;
                candidateResponses[k] = bandResponseDb (grid, b, sampleRate);
                // Exchanging the old curve for the new one updates the model without touching the
                // bands that stay put.
                const auto& old = responses[refined[k]];
                for (std::size_t i = 0; i < n; ++i)
                    candidateModel[i] += candidateResponses[k][i] - old[i];
            }
            const double candidateCost = squaredError (target, candidateModel);
            if (std::isfinite (candidateCost) && candidateCost < cost)
            {
                for (std::size_t k = 0; k < refined.size(); ++k)
                {
                    bands[refined[k]] = candidates[k];
                    responses[refined[k]] = candidateResponses[k];
                }
                model = candidateModel;
                cost = candidateCost;
                // Lambda carries over to the next iteration: from 0.01, one refusal raises it to
                // 0.1 and an acceptance then lowers it to 0.033.
                lambda = std::max (1e-6, lambda / 3.0);
                accepted = true;
            }
            else
            {
                lambda *= 10.0;
            }
        }
        // Six refusals have raised lambda a millionfold without any gain, so the fit ends with the
        // bands last accepted.
        if (! accepted)
            break;
    }
}

// Greedy placement followed by a joint refinement. The refinement needs grid and target of equal
// length; otherwise the bands stay as first placed. With no bands placed, the fitted curve is flat
// and the worst error is the target's own peak.
FitResult fitFreeBands (const std::vector<double>& grid, const std::vector<double>& target, const FitOptions& options,
                        double sampleRate)
{
    FitResult result;
    const int n = (int) std::min (grid.size(), target.size());
    std::vector<double> fitted ((std::size_t) n, 0.0), residual ((std::size_t) n), smooth ((std::size_t) n);
    const int most = std::min (options.maxBands, (int) bandSlots);
    for (int placed = 0; placed < most && n > 0; ++placed)
    {
        double largest = 0.0;
        for (int i = 0; i < n; ++i)
        {
            residual[(std::size_t) i] = target[(std::size_t) i] - fitted[(std::size_t) i];
            // The stopping test uses the raw error, while the peak is sought on the smoothed one,
            // so that a lone spike does not decide where a band goes.
            largest = std::max (largest, std::fabs (residual[(std::size_t) i]));
        }
        for (int i = 0; i < n; ++i)
        {
            double sum = 0.0;
            int count = 0;
            // A window of 1/12 octave on either side.
            for (int j = 0; j < n; ++j)
                if (j == i || std::fabs (std::log2 (grid[(std::size_t) j] / grid[(std::size_t) i])) <= 1.0 / 12.0)
                {
                    sum += residual[(std::size_t) j];
                    ++count;
                }
            smooth[(std::size_t) i] = sum / count;
        }
        int c = 0;
        // The strict comparison keeps the lowest of equal peaks.
        for (int i = 1; i < n; ++i)
            if (std::fabs (smooth[(std::size_t) i]) > std::fabs (smooth[(std::size_t) c]))
                c = i;
        if (! (largest >= options.toleranceDb))
            break;

        // The region around the peak where the smoothed error keeps its
        // sign and more than half its size; h and m are its first points
        // outside, or the grid's ends.
        const double e = smooth[(std::size_t) c];
        const auto inside = [&] (int j) {
            const double s = smooth[(std::size_t) j];
            return std::fabs (s) > std::fabs (e) / 2.0 && (s > 0.0) == (e > 0.0);
        };
        int h = 0;
        for (int j = c; j >= 1; --j)
            if (! inside (j))
            {
                h = j;
                break;
            }
        int m = n - 1;
        for (int j = c; j <= n - 2; ++j)
            if (! inside (j))
            {
                m = j;
                break;
            }

        const double gain = std::clamp (e, -30.0, 30.0);
        Band band;
        // An error that runs to an end of the grid and peaks in its outer quarter gets a shelf,
        // with its frequency at the region's inner edge. For n = 100 that means c below 25 or
        // above 75.
        if (h == 0 && c < n / 4)
            band = makeFittedBand (lowShelf, grid[(std::size_t) m], gain, 1.0);
        else if (m == n - 1 && c > 3 * n / 4)
            band = makeFittedBand (highShelf, grid[(std::size_t) h], gain, 1.0);
        else
        {
            // A region one octave wide gives q = 1.4. The floor of 0.1 octave also covers h and m
            // on the same point, where the width is 0: 1.4 / 0.1 = 14 is then held to 12.
            const double width = std::log2 (grid[(std::size_t) m] / grid[(std::size_t) h]);
            band = makeFittedBand (bell, grid[(std::size_t) c], gain, std::clamp (1.4 / std::max (0.1, width), 0.2, 12.0));
        }
        result.bands.push_back (band);
        // Only the new band moves here, so the earlier ones keep their places until the joint pass
        // at the end.
        fitBandsToCurve (grid, target, result.bands, (int) result.bands.size() - 1, 12, sampleRate);
        fitted = fittedResponse (grid, result.bands, sampleRate);
    }
    // Bands placed early were fitted without the later ones, so all are now adjusted to each
    // other.
    if (! result.bands.empty())
        fitBandsToCurve (grid, target, result.bands, -1, 20, sampleRate);

    // Computed afresh, as the joint pass has moved the bands since the loop's last curve.
    result.fitted = fittedResponse (grid, result.bands, sampleRate);
    for (int i = 0; i < n; ++i)
        result.worstErrorDb = std::max (result.worstErrorDb, std::fabs (target[(std::size_t) i] - result.fitted[(std::size_t) i]));
    return result;
}

} // namespace orvik::veskel
