/*
 * Solves for the taps a half-band target leaves free, so that the weighted stopband peak of the
 * rescaled filter comes out as low as possible. The design turns each target into a linear model
 * on a frequency grid, response = base + phi x, in which the fixed taps and the even-tap sum are
 * already built in. It then alternates between a weighted least-squares solve through the Cholesky
 * routine and an update of the grid weights from the errors that solve leaves. After a fixed
 * number of passes the solution is written back into the half-tap array and mirrored into the
 * even-index taps. A solve that meets a non-positive pivot throws and ends the design.
 */
#include "tools/vt7-halfband/HalfbandDesign.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvik::tools
{
namespace
{

// In place: A (n x n, symmetric positive definite, row-major) and b.
void solveCholesky (std::vector<double>& a, std::vector<double>& b, int n)
{
    for (int j = 0; j < n; ++j)
    {
        // Only the lower triangle is read, and the factor L overwrites it column by column, so
        // column j relies on the columns before it being finished.
        double d = a[(std::size_t) (j * n + j)];
        for (int k = 0; k < j; ++k)
            d -= a[(std::size_t) (j * n + k)] * a[(std::size_t) (j * n + k)];
        // Written as a negated comparison so that a NaN pivot throws as well as a zero or negative
        // one.
        if (! (d > 0.0))
            throw std::runtime_error ("half-band design: singular normal equations");
        d = std::sqrt (d);
        a[(std::size_t) (j * n + j)] = d;
        for (int i = j + 1; i < n; ++i)
        {
            double s = a[(std::size_t) (i * n + j)];
            for (int k = 0; k < j; ++k)
                s -= a[(std::size_t) (i * n + k)] * a[(std::size_t) (j * n + k)];
            a[(std::size_t) (i * n + j)] = s / d;
        }
    }
    // Forward substitution with L, leaving the intermediate vector in b.
    for (int i = 0; i < n; ++i)
    {
        double s = b[(std::size_t) i];
        for (int k = 0; k < i; ++k)
            s -= a[(std::size_t) (i * n + k)] * b[(std::size_t) k];
        b[(std::size_t) i] = s / a[(std::size_t) (i * n + i)];
    }
    // Back substitution with the transpose of L, hence the swapped indices (k, i); b ends up
    // holding the solution.
    for (int i = n - 1; i >= 0; --i)
    {
        double s = b[(std::size_t) i];
        for (int k = i + 1; k < n; ++k)
            s -= a[(std::size_t) (k * n + i)] * b[(std::size_t) k];
        b[(std::size_t) i] = s / a[(std::size_t) (i * n + i)];
    }
}

const HalfbandTarget targets[] = {
    { 119, { -1.441364475e-05, 2.560716757e-05, -4.758975031e-05, 8.118036317e-05 }, 0.3179250636, 0.4999764637, 0.28 },
    { 79, { -0.0001030247568, 0.0001857938535, -0.0003459157732, 0.0005886403209 }, 0.3175875735, 0.4998346915, 0.28 },
    { 51, { 9.495770344e-05, -0.0003065069578, 0.0007643893534, -0.001619642239 }, 0.3165120919, 0.4999999762, 0.30 },
    // Flat within 0.06 dB to 0.2 asks for about 6.9e-3 on 0.3..0.32, against
    // 1.2e-4 from 0.32.
    { 39, { -0.0002128302392, 0.0007842774294, -0.002096664015, 0.004657589669 }, 0.3154763846, 0.4998797645, 0.32, 0.30, 57.0 },
};

constexpr int iterations = 3000;
constexpr int gridPerTap = 40;

} // namespace

const HalfbandTarget* valveCascadeTargets (int& count)
{
    // The table has static storage, so the caller must not free the pointer.
    count = (int) std::size (targets);
    return targets;
}

std::vector<double> designHalfbandPrototype (const HalfbandTarget& t)
{
    // a[j], j = 1..K, is the tap 2j - 1 places from the centre; the zero-phase
    // response of the prototype is 0.5 + 2 sum a[j] cos ((2j - 1) w).
    const int k = (t.taps + 1) / 4;
    std::vector<double> a ((std::size_t) k + 1, 0.0);
    std::vector<bool> fixed ((std::size_t) k + 1, false);
    const auto hold = [&] (int j, double value) {
        a[(std::size_t) j] = value;
        fixed[(std::size_t) j] = true;
    };
    // The innermost tap and the four outermost are pinned. For 39 taps k is 10, so a[1] and a[7]
    // to a[10] are held, a[2] balances and a[3] to a[6] are the four unknowns.
    hold (1, t.nearCentre);
    for (int i = 0; i < 4; ++i)
        hold (k - i, t.fixedTaps[i]);

    // The first free tap takes up whatever keeps the even-tap sum.
    int balancing = -1;
    std::vector<int> free;
    for (int j = 1; j <= k; ++j)
        if (! fixed[(std::size_t) j])
        {
            if (balancing < 0)
                balancing = j;
            else
                free.push_back (j);
        }
    double fixedHalfSum = 0.0;
    for (int j = 1; j <= k; ++j)
        if (fixed[(std::size_t) j])
            fixedHalfSum += a[(std::size_t) j];
    // What the balancing and free taps must add up to, since each a[j] occurs twice in the
    // even-tap sum. For the 39-tap target this is 0.24994 - 0.31861, about -0.0687.
    const double balance = 0.5 * t.evenSum - fixedHalfSum;

    // The running filter: even taps scaled to sum to 0.5.
    const double scale = 0.5 / t.evenSum;
    const int n = (int) free.size();
    const double lowest = t.looseRatio > 0.0 ? t.looseStart : t.stopStart;
    const int gridSize = gridPerTap * k;
    std::vector<double> base ((std::size_t) gridSize), weight ((std::size_t) gridSize), phi ((std::size_t) (gridSize * n));
    for (int i = 0; i < gridSize; ++i)
    {
        // The grid includes both ends. Without a loose band it begins exactly at stopStart, so the
        // division by looseRatio below is never reached with a zero ratio.
        const double f = lowest + (0.5 - lowest) * i / (gridSize - 1);
        const double w = 2.0 * M_PI * f;
        const double balancingCos = std::cos ((2 * balancing - 1) * w);
        double response = 0.5 + scale * 2.0 * balance * balancingCos;
        for (int j = 1; j <= k; ++j)
            if (fixed[(std::size_t) j])
                response += scale * 2.0 * a[(std::size_t) j] * std::cos ((2 * j - 1) * w);
        base[(std::size_t) i] = response;
        // An error in the loose band counts for 1 / looseRatio of one in the stopband, so with 57
        // a level of 1.2e-4 above the edge balances about 6.8e-3 below it.
        weight[(std::size_t) i] = f < t.stopStart ? 1.0 / t.looseRatio : 1.0;
        // Raising a free tap lowers the balancing tap by the same amount, so each column is a
        // difference of two cosines and no choice of x can change the even-tap sum.
        for (int v = 0; v < n; ++v)
            phi[(std::size_t) (i * n + v)] = scale * 2.0 * (std::cos ((2 * free[(std::size_t) v] - 1) * w) - balancingCos);
    }

    std::vector<double> u ((std::size_t) gridSize, 1.0 / gridSize), x ((std::size_t) n, 0.0);
    for (int iteration = 0; iteration < iterations; ++iteration)
    {
        std::vector<double> normal ((std::size_t) (n * n), 0.0), rhs ((std::size_t) n, 0.0);
        for (int i = 0; i < gridSize; ++i)
        {
            // The weight is squared because it scales the error, while u multiplies the squared
            // error.
            const double ww = u[(std::size_t) i] * weight[(std::size_t) i] * weight[(std::size_t) i];
            const double* row = &phi[(std::size_t) (i * n)];
            for (int r = 0; r < n; ++r)
            {
                rhs[(std::size_t) r] -= ww * row[r] * base[(std::size_t) i];
                for (int c = 0; c <= r; ++c)
                    normal[(std::size_t) (r * n + c)] += ww * row[r] * row[c];
            }
        }
        for (int r = 0; r < n; ++r)
            for (int c = r + 1; c < n; ++c)
                normal[(std::size_t) (r * n + c)] = normal[(std::size_t) (c * n + r)];
        solveCholesky (normal, rhs, n);
        x = rhs;

        double total = 0.0;
        for (int i = 0; i < gridSize; ++i)
        {
            double e = base[(std::size_t) i];
            for (int v = 0; v < n; ++v)
                e += phi[(std::size_t) (i * n + v)] * x[(std::size_t) v];
            // Points with a large weighted error gain influence on the next solve, which presses
            // the peaks down towards a common level. The update is a product, so a weight that
            // reaches zero stays there.
            u[(std::size_t) i] *= std::fabs (e) * weight[(std::size_t) i];
            total += u[(std::size_t) i];
        }
        // Keeps the weights summing to 1; the errors are far below 1, so without this the repeated
        // products would underflow long before the last pass.
        for (auto& q : u)
            q /= total;
    }

    double otherHalfSum = fixedHalfSum;
    for (int v = 0; v < n; ++v)
    {
        a[(std::size_t) free[(std::size_t) v]] = x[(std::size_t) v];
        otherHalfSum += x[(std::size_t) v];
    }
    // Set last, because it depends on the solved taps, and it restores the half sum to evenSum /
    // 2.
    a[(std::size_t) balancing] = 0.5 * t.evenSum - otherHalfSum;

    // Even-index taps h[0], h[2], ...: h[2m] is the tap 2K - 1 - 2m places
    // before the centre, that is a[K - m] for m < K and its mirror after.
    std::vector<double> even ((std::size_t) (2 * k));
    // With k = 10, a[10] goes to places 0 and 19 and a[1] to places 9 and 10. The taps are
    // returned unscaled, so they sum to evenSum and not to 0.5.
    for (int m = 0; m < k; ++m)
    {
        even[(std::size_t) m] = a[(std::size_t) (k - m)];
        even[(std::size_t) (2 * k - 1 - m)] = a[(std::size_t) (k - m)];
    }
    return even;
}

} // namespace orvik::tools
