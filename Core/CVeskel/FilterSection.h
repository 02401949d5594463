#pragma once

#include <complex>

namespace orvik::veskel
{

// One section in two descriptions: the s-domain target (s normalised to f0,
// so the response at f Hz is at s = j f / f0) and the digital biquad the
// audio path runs,
//     y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
// First-order when N2 and D2 are both 0.
struct FilterSection
{
    double N0 = 1.0, N1 = 0.0, N2 = 0.0; // numerator, ascending powers of s
    double D0 = 1.0, D1 = 0.0, D2 = 0.0; // denominator
    double f0 = 1000.0;                  // Hz
    double b0 = 1.0, b1 = 0.0, b2 = 0.0;
    double a1 = 0.0, a2 = 0.0;
};

// The designs' per-thread switches live in a few slots named by thread id,
// not in thread-local storage: in a plug-in loaded at run time a
// thread_local gets its storage from malloc the first time each thread
// touches it (on the audio thread, an allocation), and the static TLS model
// takes every such variable of the library out of the small reserve that a
// host shares among all the libraries it loads, which a host loading many
// of our plug-ins runs out of. A thread that turns a switch on takes a slot
// lock-free and gives it back when its last scope ends; with every slot
// taken the switch stays off, which costs speed, not results.
struct DesignThreadSlot;

// While on for a thread, designs made on that thread fill only the
// s-domain parts and leave the digital coefficients at identity: the
// curve-only callers (editor curves, auto-gain estimate, spectral weights)
// skip every digitisation. Per thread, so a curve drawn on the message
// thread never disturbs a design on the audio thread. Any thread,
// lock-free.
bool analogOnlyDesign() noexcept;

// Turns analogOnlyDesign on for the calling thread for its own lifetime.
class AnalogOnlyDesignScope
{
public:
    AnalogOnlyDesignScope() noexcept;
    ~AnalogOnlyDesignScope();
    AnalogOnlyDesignScope (const AnalogOnlyDesignScope&) = delete;
    AnalogOnlyDesignScope& operator= (const AnalogOnlyDesignScope&) = delete;

private:
    DesignThreadSlot* slot;
    bool previous = false;
};

// (N0 + N1 x + N2 x^2) / (D0 + D1 x + D2 x^2) at x = j f / f0.
std::complex<double> analogSectionResponse (const FilterSection& section, double f) noexcept;

// Its squared magnitude; infinite at a pole.
double analogSectionPower (const FilterSection& section, double f) noexcept;

// Squared magnitude of the digital section at omega radians per sample.
double digitalSectionPower (const FilterSection& section, double omega) noexcept;

// The four digitisations. Each writes b0..a2 and leaves the s-domain parts;
// each returns at once under analogOnlyDesign. None fails: where a matched
// method finds no valid stable result, the bilinear coefficients stay. All
// work on fixed-size locals: the audio thread redesigns dynamic bands.

// Bilinear transform prewarped at the section frequency (held to 0.49 fs).
void digitiseBilinear (FilterSection& section, double sampleRate) noexcept;

// Second order: poles at the exact images of the analog poles, numerator
// matched in magnitude at DC, Nyquist and the section frequency; notch
// numerators get their zeros exactly on the unit circle.
void digitiseMatched (FilterSection& section, double sampleRate) noexcept;

// Second order: matched poles refined with the numerator by an iterated
// weighted least-squares fit of the magnitude on a logarithmic grid; kept
// only when it beats the bilinear section. fast (dynamic bands): fewer
// points and iterations, and the bilinear result kept where it is already
// exact.
void digitiseMatchedFit (FilterSection& section, bool fast, double sampleRate) noexcept;

// First order: matched pole, magnitude exact at DC and Nyquist. Unless
// alwaysMatched, used only where its worst dB error beats the bilinear one.
void digitiseFirstOrderMatched (FilterSection& section, bool alwaysMatched, double sampleRate) noexcept;

// The matched fit's grid: 40 points, the section frequency, three around
// the pole frequency and one at the zeros.
inline constexpr int maxFitPoints = 45;

// The fit's points, one array per term so that two points load as a
// pair; one slot more than the grid holds, so a pair never reads past it.
struct FitPoints
{
    double omega[maxFitPoints + 1] {};
    double p0[maxFitPoints + 1] {};
    double p1[maxFitPoints + 1] {};
    double p2[maxFitPoints + 1] {};
    double target[maxFitPoints + 1] {};
    double weight[maxFitPoints + 1] {}; // 1, 1e3 at the section frequency, 0 in the padding slot
    int count = 0;

    void set (int i, double omega) noexcept;
};

// The logarithmic grid from 10 Hz to Nyquist depends on the rate alone.
struct FitGrid
{
    double sampleRate = 0.0;
    int points = 0;
    FitPoints grid {};
};

// The last grid of each length (the full fit's and the dynamic one's). A
// caller that designs over and over (an engine, whose dynamic bands are
// redesigned every 16 samples) owns one and names it on the designing
// thread with FitGridScope, so it pays no trigonometry for the grid; without
// one, each fit lays its grid afresh on its own stack.
struct FitGridCache
{
    FitGrid grids[2] {};
};

// Names a cache for the fits made on the calling thread during its
// lifetime. Lock-free.
class FitGridScope
{
public:
    explicit FitGridScope (FitGridCache& cache) noexcept;
    ~FitGridScope();
    FitGridScope (const FitGridScope&) = delete;
    FitGridScope& operator= (const FitGridScope&) = delete;

private:
    DesignThreadSlot* slot;
    FitGridCache* previous = nullptr;
};

// The fit's 5 x 5 normal equations a x = b (a symmetric), by Gaussian
// elimination with partial pivoting after scaling to a unit diagonal;
// false on a diagonal entry that is not positive, a zero or non-finite
// pivot or a non-finite solution value. a and b are overwritten.
bool solveNormalEquations (double (&a)[5][5], double (&b)[5], double (&x)[5]) noexcept;

} // namespace orvik::veskel
