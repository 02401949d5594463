#include "Core/CVeskel/CutFilters.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Core/CVeskel/BandTransforms.h"

namespace orvik::veskel
{
namespace
{

constexpr double pi = std::numbers::pi;
constexpr double maxSectionQ = 28.284271247461902; // 20 sqrt 2

// The prototype depends on nothing but its constants: built once while the
// library loads, so no brickwall designed on the audio thread pays for its
// complex Landen steps, nor waits on a first-use guard.
struct EllipticRoots
{
    std::complex<double> zeros[6];
    std::complex<double> poles[6];
};

EllipticRoots buildEllipticRoots() noexcept
{
    EllipticRoots roots;
    makeEllipticPrototype (roots.zeros, roots.poles);
    return roots;
}

const EllipticRoots ellipticRoots = buildEllipticRoots();

void designBrickwall (BandDesign& design, bool high, double fc, double sampleRate) noexcept
{
    design.brickwall = 1;
    const auto& zeros = ellipticRoots.zeros;
    const auto& poles = ellipticRoots.poles;

    // In prototype order, no sorting: each section pairs a pole with the
    // zero of the same index, as the prototype built them.
    for (int i = 0; i < 6; ++i)
    {
        auto* s = appendSection (design, fc);
        if (s == nullptr)
            return;
        const double z = std::norm (zeros[i]), p = std::norm (poles[i]);
        const double d1 = -2.0 * poles[i].real();
        if (high)
        {
            // Unit gain at DC, a null at |z|.
            s->N0 = p;
            s->N2 = p / z;
            s->D0 = p;
            s->D1 = d1;
            s->D2 = 1.0;
        }
        else
        {
            // The same with s replaced by 1/s.
            s->N0 = p / z;
            s->N2 = p;
            s->D0 = 1.0;
            s->D1 = d1;
            s->D2 = p;
        }
        digitiseBilinear (*s, sampleRate);
    }
}

} // namespace

std::complex<double> landenCd (std::complex<double> u) noexcept
{
    auto w = std::cos (u * (0.5 * pi));
    for (int i = 6; i >= 0; --i)
    {
        const double kappa = elliptic::landenK[i];
        w = (1.0 + kappa) * w / (1.0 + kappa * w * w);
    }
    return w;
}

void makeEllipticPrototype (std::complex<double> (&zeros)[6], std::complex<double> (&poles)[6]) noexcept
{
    using namespace elliptic;
    const double epsP = std::sqrt (std::pow (10.0, passbandRippleDb / 10.0) - 1.0);
    const std::complex<double> j (0.0, 1.0);

    // asne (j / eps_p, k1) by the Landen sequence of k1: its imaginary
    // part, divided by the order, moves the poles off the imaginary axis by
    // just enough for the ripple.
    std::complex<double> w = j / epsP;
    double previous = discrimination;
    for (int m = 0; m < 7; ++m)
    {
        const double next = landenK1[m];
        w = 2.0 * w / ((1.0 + std::sqrt (1.0 - previous * previous * w * w)) * (1.0 + next));
        previous = next;
    }
    const auto asne = (2.0 / pi) * std::asin (w);
    const auto sigma0 = -j * asne / (double) order;

    for (int i = 0; i < 6; ++i)
    {
        const double u = (2.0 * i + 1.0) / order;
        zeros[i] = j / (selectivity * landenCd ({ u, 0.0 }));
        poles[i] = j * landenCd (u - j * sigma0);
    }
}

void designCutFilter (BandDesign& design, const Band& band, double slope, double fc, double sampleRate) noexcept
{
    const bool high = band.shape == highCut;
    if (band.brickwall)
    {
        designBrickwall (design, high, fc, sampleRate);
        return;
    }

    const double r = slope / 6.0;
    const int whole = (int) std::ceil (r - 1e-9);
    const int n = std::clamp (whole, 1, 16);
    const double missing = std::clamp (n - r, 0.0, 1.0);

    // One section carries an extra real zero whose value softens its
    // roll-off by 6 dB/oct beyond it: small at whole multiples of 6 (at
    // 12 dB/oct set by Q), rising towards 1 as the slope falls to the order
    // below.
    const double start = whole == 2 ? std::clamp (0.0887 / band.q, 0.0354, 1.0) : 1.0 / 12.0;
    const double zero = zeroLaw (missing, start);

    if (n % 2 == 1)
        if (auto* s = appendSection (design, fc))
        {
            const double e = whole < 2 ? 0.0 : zero;
            if (high)
            {
                s->N0 = 1.0;
                s->N1 = e;
            }
            else
            {
                s->N0 = e;
                s->N1 = 1.0;
            }
            s->D0 = 1.0;
            s->D1 = 1.0;
            digitiseFirstOrderMatched (*s, high, sampleRate);
        }

    if (whole < 2)
        return;

    const double qScale = 1.0 - 0.33 * missing * std::sqrt (2.0 / std::max (n, 2));
    for (int j = 0; j < n / 2; ++j)
    {
        auto* s = appendSection (design, fc);
        if (s == nullptr)
            return;
        const int i = 2 * j + 1;
        double qi = qScale / (2.0 * std::sin (i * pi / (2.0 * n)));
        if (j == 0)
            qi *= band.q;
        qi = std::min (qi, maxSectionQ);
        const double b = (j == 0 && n % 2 == 0) ? zero : 0.0;

        s->D0 = 1.0;
        s->D1 = 1.0 / qi;
        s->D2 = 1.0;
        if (high)
        {
            s->N0 = 1.0;
            s->N1 = b;
            s->N2 = 0.0;
            digitiseMatched (*s, sampleRate);
        }
        else
        {
            s->N0 = 0.0;
            s->N1 = b;
            s->N2 = 1.0;
            digitiseMatchedFit (*s, false, sampleRate);
        }
    }
}

} // namespace orvik::veskel
