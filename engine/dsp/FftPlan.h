#pragma once

#include <complex>
#include <vector>

namespace orvik
{

// A radix-2 complex FFT plan. Value type, owned by its user; empty (size 0)
// until fftSetup succeeds.
struct FftPlan
{
    std::vector<std::complex<double>> twiddles; // N/2 entries: exp(-2 pi i k / N)
    std::vector<int> bitReverse;                // N entries: i with its lowest `order` bits reversed
    int order = 0;                              // log2 N, 1..22
    int size = 0;                               // N; 0 while no plan is set up
};

constexpr int fftMinOrder = 1;
constexpr int fftMaxOrder = 22;

// Message thread, while preparing (allocates). Sets the plan up for
// 2^order points and returns true; any order outside 1..22 returns false and
// leaves the plan as it was.
bool fftSetup (FftPlan& plan, int order);

// Audio-thread safe: transforms plan.size values in place, unscaled in both
// directions (forward then inverse multiplies by N). Forward uses
// exp(-2 pi i k n / N), inverse exp(+2 pi i k n / N). Does nothing for an
// empty plan.
void fftExecute (const FftPlan& plan, std::complex<double>* data, bool inverse) noexcept;

// Releases the bit-reversal table, then the twiddles; the plan is empty
// afterwards.
void destroyFftPlan (FftPlan& plan) noexcept;

} // namespace orvik
