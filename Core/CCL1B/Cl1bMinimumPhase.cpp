#include "Core/CCL1B/Cl1bEngine.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "engine/dsp/FftPlan.h"

namespace orvik::cl1b
{
namespace
{

constexpr int designOrder = 11;
constexpr int designSize = 1 << designOrder; // 2048 bins across the host rate
constexpr int designHalf = designSize / 2;

// The wanted magnitude in dB below 0: flat to 19.32 kHz, then 0.0445 dB/Hz,
// steepening by another 0.011 dB/Hz above 21.1 kHz, floored at -128 dB.
double attenuationDb (double hz)
{
    return std::min (128.0, 0.0445 * std::max (hz - 19320.0, 0.0) + 0.011 * std::max (hz - 21100.0, 0.0));
}

} // namespace

// Homomorphic design: the real cepstrum of the wanted log magnitude, folded
// onto positive quefrencies, is the cepstrum of the minimum-phase filter with
// that magnitude. Its first taps carry almost all of the energy (its delay
// at DC is about a sample), so the band limit is not counted as latency.
void Engine::designMinimumPhaseFilter (double rate)
{
    minimumPhaseEnabled = rate < 88200.0;
    clearMinimumPhaseHistory();
    if (! minimumPhaseEnabled)
        return;

    FftPlan plan;
    if (! fftSetup (plan, designOrder))
    {
        minimumPhaseEnabled = false;
        return;
    }

    constexpr double ln10Over20 = 0.11512925464970228;
    std::vector<std::complex<double>> bins ((std::size_t) designSize);
    for (int i = 0; i < designSize; ++i)
    {
        const double hz = std::min (i, designSize - i) * rate / designSize;
        bins[(std::size_t) i] = { -attenuationDb (hz) * ln10Over20, 0.0 };
    }

    fftExecute (plan, bins.data(), true);

    // Keep quefrency 0 and the middle once, double the causal half, drop the
    // rest; the 1/N of the inverse transform is folded in here.
    for (int n = 0; n < designSize; ++n)
    {
        const double scale = (n == 0 || n == designHalf) ? 1.0 / designSize : n < designHalf ? 2.0 / designSize : 0.0;
        bins[(std::size_t) n] *= scale;
    }

    fftExecute (plan, bins.data(), false);
    for (auto& z : bins)
        z = std::exp (z);
    fftExecute (plan, bins.data(), true);

    // The tail is faded out over its second half with a raised cosine so
    // the truncation to 192 taps does not ripple the pass band.
    constexpr int fadeStart = minimumPhaseTaps / 2;
    constexpr int fadeLength = minimumPhaseTaps - 1 - fadeStart;
    for (int n = 0; n < minimumPhaseTaps; ++n)
    {
        double h = bins[(std::size_t) n].real() / designSize;
        if (n >= fadeStart)
            h *= (std::cos ((n - fadeStart) * 3.14159265358979323846 / fadeLength) + 1.0) / 2.0;
        minimumPhaseCoefficients[(std::size_t) n] = (float) h;
    }

    // Unit gain at DC.
    double sum = 0.0;
    for (const float tap : minimumPhaseCoefficients)
        sum += tap;
    for (auto& tap : minimumPhaseCoefficients)
        tap = (float) (tap / sum);

    destroyFftPlan (plan);
}

} // namespace orvik::cl1b
