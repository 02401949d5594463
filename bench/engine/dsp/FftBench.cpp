#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <complex>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "engine/dsp/FftPlan.h"

// fftExecute against FFTW's complex double transform at the sizes the
// equaliser's linear-phase and spectral modes use. Each iteration runs one
// forward and one inverse transform and rescales by 1/N (exact: N is a power
// of two) so the data stays bounded; both sides do the same work around the
// transforms, and the time is reported per transform.

namespace
{

constexpr int orders[] = { 8, 10, 12, 14 };

struct Buffer
{
    explicit Buffer (int n)
        : size (n), data (static_cast<fftw_complex*> (fftw_malloc (sizeof (fftw_complex) * static_cast<size_t> (n))))
    {
        std::mt19937 rng (1);
        std::uniform_real_distribution<double> dist (-1.0, 1.0);
        for (int i = 0; i < n; ++i)
        {
            data[i][0] = dist (rng);
            data[i][1] = dist (rng);
        }
    }
    ~Buffer() { fftw_free (data); }
    Buffer (const Buffer&) = delete;
    Buffer& operator= (const Buffer&) = delete;

    void rescale() noexcept
    {
        const double s = 1.0 / size;
        for (int i = 0; i < size; ++i)
        {
            data[i][0] *= s;
            data[i][1] *= s;
        }
    }

    std::complex<double>* asComplex() noexcept { return reinterpret_cast<std::complex<double>*> (data); }

    int size;
    fftw_complex* data;
};

void orvikFft (benchmark::State& state, int order)
{
    orvik::FftPlan plan;
    orvik::fftSetup (plan, order);
    Buffer buffer (plan.size);
    for (auto _ : state)
    {
        orvik::fftExecute (plan, buffer.asComplex(), false);
        orvik::fftExecute (plan, buffer.asComplex(), true);
        buffer.rescale();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (2 * state.iterations());
}

void fftwFft (benchmark::State& state, int order)
{
    const int n = 1 << order;
    Buffer buffer (n);
    // Planning with FFTW_MEASURE overwrites the array; refill it afterwards.
    fftw_plan forward = fftw_plan_dft_1d (n, buffer.data, buffer.data, FFTW_FORWARD, FFTW_MEASURE);
    fftw_plan backward = fftw_plan_dft_1d (n, buffer.data, buffer.data, FFTW_BACKWARD, FFTW_MEASURE);
    Buffer fresh (n);
    std::copy (fresh.data[0], fresh.data[0] + 2 * n, buffer.data[0]);
    for (auto _ : state)
    {
        fftw_execute (forward);
        fftw_execute (backward);
        buffer.rescale();
        benchmark::ClobberMemory();
    }
    fftw_destroy_plan (forward);
    fftw_destroy_plan (backward);
    state.SetItemsProcessed (2 * state.iterations());
}

// Keeps the console output and remembers the best time per transform of
// every benchmark over its repetitions: on a shared machine the fastest
// repetition is the one least disturbed by other work.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
            {
                const double t = run.real_accumulated_time / static_cast<double> (2 * run.iterations);
                const auto name = run.run_name.function_name;
                const auto found = seconds.find (name);
                if (found == seconds.end() || t < found->second)
                    seconds[name] = t;
            }
    }

    std::map<std::string, double> seconds;
};

} // namespace

int main (int argc, char** argv)
{
    for (const int order : orders)
    {
        const auto n = std::to_string (1 << order);
        benchmark::RegisterBenchmark (("fftExecute/" + n).c_str(), orvikFft, order)->Repetitions (10);
        benchmark::RegisterBenchmark (("fftwComplexDouble/" + n).c_str(), fftwFft, order)->Repetitions (10);
    }

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    std::printf ("\n%8s %14s %14s %8s\n", "N", "fftExecute ns", "FFTW ns", "ratio");
    for (const int order : orders)
    {
        const auto n = std::to_string (1 << order);
        const auto ours = reporter.seconds.find ("fftExecute/" + n);
        const auto theirs = reporter.seconds.find ("fftwComplexDouble/" + n);
        if (ours == reporter.seconds.end() || theirs == reporter.seconds.end())
            continue;
        std::printf ("%8s %14.1f %14.1f %8.2f\n", n.c_str(), ours->second * 1e9, theirs->second * 1e9,
                     ours->second / theirs->second);
    }
    benchmark::Shutdown();
    return 0;
}
