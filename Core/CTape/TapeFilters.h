#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/CoreFrame.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/StateVariableFilter.h"

// The tape kernel's filter primitives. Coefficients are shared by both
// channels; states are kept per channel, side by side in the lanes of a
// DoublePair (double precision) or FloatLanes (the single-precision state-
// variable filters). A design writes coefficients only, so a filter keeps
// its state through a redesign.
namespace orvik::tape
{

using dsp::DoublePair;
using dsp::FloatLanes;

// The bilinear one-pole's prewarped angle, held to [0.001 Hz, 0.49 fs].
inline double prewarpAngle (double frequency, double fs) noexcept
{
    const double f = frequency < 0.001 ? 0.001 : std::min (frequency, 0.49 * fs);
    return std::numbers::pi * f / fs;
}

// A first-order shelf around a trapezoidal one-pole low-pass lp:
// x + k lp (low shelf) or x + k (x - lp) (high shelf), k = gain - 1. Its
// inverse run undoes the forward run of the same coefficients exactly, which
// is how the playback side takes off the record equalisation.
struct OnePoleShelf
{
    double G = 0.0; // g / (1 + g), g = tan (w)
    double k = 0.0; // linear gain - 1
    bool high = false;
    double inverseFeed = 0.0;        // k (1 - G)
    double inverseDenominator = 1.0; // 1 + k (1 - G) high, 1 + k G low
    DoublePair s {};

    void design (double frequency, double fs, double gainTerm, bool highShelf) noexcept
    {
        const double g = std::tan (prewarpAngle (frequency, fs));
        G = g / (1.0 + g);
        k = gainTerm;
        high = highShelf;
        inverseFeed = k * (1.0 - G);
        inverseDenominator = high ? 1.0 + k * (1.0 - G) : 1.0 + k * G;
    }

    // A shelf of gain dB, as the engine turns decibels into gains.
    void designDb (double frequency, double fs, double dB, bool highShelf) noexcept
    {
        design (frequency, fs, (double) decibelsToGain ((float) dB) - 1.0, highShelf);
    }

    void clear() noexcept { s = DoublePair {}; }

    [[gnu::always_inline]] DoublePair run (DoublePair x) noexcept
    {
        const DoublePair v = (x - s) * G;
        const DoublePair lp = s + v;
        s = lp + v;
        return high ? x + k * (x - lp) : x + k * lp;
    }

    [[gnu::always_inline]] DoublePair runInverse (DoublePair y) noexcept
    {
        const DoublePair x = high ? (y + inverseFeed * s) / inverseDenominator : (y - inverseFeed * s) / inverseDenominator;
        s = s + 2.0 * G * (x - s);
        return x;
    }
};

// The kit's state-variable filter (its design and step) on both channels in
// single precision. The bell is formed in double: x + (A - 1) k band.
struct Svf
{
    StateVariableFilter coefficients; // design only; its own states stay unused
    FloatLanes k {}, a1 {}, a2 {}, a3 {};
    double bellFactor = 0.0; // (A - 1) k
    FloatLanes ic1 {}, ic2 {};

    void design (double frequency, double fs, float damping) noexcept
    {
        coefficients.design (frequency, fs, damping);
        const auto& c = coefficients;
        k = FloatLanes {} + c.k;
        a1 = FloatLanes {} + c.a1;
        a2 = FloatLanes {} + c.a2;
        a3 = FloatLanes {} + c.a3;
    }

    void designQ (double frequency, double fs, double q) noexcept
    {
        design (frequency, fs, (float) (1.0 / std::max (q, 0.001)));
    }

    void designBell (double frequency, double fs, float damping, double dB) noexcept
    {
        design (frequency, fs, damping);
        bellFactor = ((double) decibelsToGain ((float) dB) - 1.0) * (double) coefficients.k;
    }

    void clear() noexcept { ic1 = ic2 = FloatLanes {}; }

    [[gnu::always_inline]] FloatLanes step (FloatLanes x, FloatLanes& band) noexcept
    {
        return StateVariableFilter::stepOf (x, ic1, ic2, a1, a2, a3, band);
    }

    [[gnu::always_inline]] FloatLanes highPass (FloatLanes x) noexcept
    {
        FloatLanes band;
        const FloatLanes low = step (x, band);
        return x - k * band - low;
    }

    [[gnu::always_inline]] FloatLanes lowPass (FloatLanes x) noexcept
    {
        FloatLanes band;
        return step (x, band);
    }

    [[gnu::always_inline]] FloatLanes notch (FloatLanes x) noexcept
    {
        FloatLanes band;
        step (x, band);
        return x - k * band;
    }

    [[gnu::always_inline]] DoublePair bell (FloatLanes x) noexcept
    {
        FloatLanes band;
        step (x, band);
        return dsp::pairFromLanes (x) + bellFactor * dsp::pairFromLanes (band);
    }
};

struct AlignmentRow;

// Two chains of two shelves from neighbouring rows of an alignment table,
// blended by where the knob stands between the rows' positions. Inactive at
// the knob's calibrated position, where it passes its input untouched.
struct InterpolatedShelfPair
{
    bool active = false;
    double fraction = 0.0;
    OnePoleShelf chains[2][2];

    // Keeps the shelves' states; when inactive changes nothing else.
    void design (const AlignmentRow* table, int rows, bool highShelves, double position, double reference, double fs,
                 double frequencyFactor) noexcept;

    void clear() noexcept
    {
        for (auto& chain : chains)
            for (auto& shelf : chain)
                shelf.clear();
    }

    // Both chains run every sample.
    [[gnu::always_inline]] DoublePair process (DoublePair x) noexcept
    {
        if (! active)
            return x;
        const DoublePair z0 = chains[0][1].run (chains[0][0].run (x));
        const DoublePair z1 = chains[1][1].run (chains[1][0].run (x));
        return z0 + fraction * (z1 - z0);
    }
};

// A level, switch or cross-fade that moves linearly over a fixed number of
// samples. Any new target restarts it, however close to the last one.
struct Ramp
{
    float current = 0.0f, target = 0.0f, step = 0.0f;
    int remaining = 0, length = 1;

    void setTarget (float next) noexcept
    {
        if (next == target)
            return;
        target = next;
        remaining = length;
        step = (target - current) / (float) length;
    }

    [[gnu::always_inline]] void advance() noexcept
    {
        if (remaining > 0)
        {
            current += step;
            if (--remaining == 0)
                current = target;
        }
    }

    void jump() noexcept
    {
        current = target;
        remaining = 0;
        step = 0.0f;
    }
};

} // namespace orvik::tape
