/*
 * Runs audio through a saturating console model in scalar arithmetic. Settings pass through
 * design, which turns them into filter coefficients, shaping terms and ramp targets; process then
 * takes each frame through input clamping, the optional doubling of the rate, the per-side shaper,
 * and the noise, gain and bypass steps. Filter, noise and ramp state carries over between calls,
 * so frames must arrive in order. The per-side arrays hold two entries, so the channel count must
 * be 1 or 2.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "Core/CConsole/ConsoleSettings.h"
#include "engine/dsp/BiquadDesign.h"
#include "engine/dsp/DryDelayPair.h"
#include "engine/dsp/HalfBandFir.h"

// The console stage written out plainly: one frame, one side and one sample
// of the twice-rate kernel at a time, every coefficient derived per design
// from its own copy of the model tables. The engine runs chunks, stages and
// lane pairs instead and is held to this form.

namespace orvik::testing::plain
{

// clang-format off
// Columns: channel GRAPHITE, IVORY, AMBER, mix bus GRAPHITE, IVORY, AMBER.
inline constexpr double models[34][6] = {
    { -0.0948636, -0.0110615, -0.0559459, 0.208569, 0.0568398, 0.026417 },
    { 0.00115153, -0.00850592, -2.47276e-05, 0.0698546, 0.000945104, 0.000864008 },
    { 0.00232863, 0.0154373, 6.64781e-06, -0.0648036, 0.0044102, -0.00116218 },
    { 0.00201496, 0.0650034, 0.000267023, 0.0135696, 0.013276, 0.00536446 },
    { 0.00353246, -0.0803369, -7.55466e-05, -0.0180271, 0.00767335, -0.0096551 },
    { 9.46542e-06, 1.41447e-05, -2.46514e-08, 0.000935277, 1.33961e-05, 4.23433e-05 },
    { 0.825487, 0.807993, 0.856848, 0.872496, 0.91544, 0.998116 },
    { -0.0127359, -0.0303467, 0.123961, 0.117911, -0.052122, -0.00264731 },
    { 0.522533, 1.33479, 1.35028, 1.64197, 0.732229, 1.52843 },
    { 0.0202144, -0.0211416, 0.000449255, 0.186173, 0.00409138, -0.00751062 },
    { -0.000834207, 0.0223897, -0.000418873, -0.181081, 0.0141066, 0.0102199 },
    { 0.0310786, 0.209919, -0.0028367, 0.034066, 0.0489392, -0.000134932 },
    { -0.00129714, -0.194135, 0.000922265, -0.0436733, 0.050457, 0.000107305 },
    { 3.5296e-05, -0.000148838, -7.44565e-06, 0.0032619, 4.54015e-05, -0.000448464 },
    { 0.837188, 0.657729, 0.754673, 0.850433, 0.821322, 0.998702 },
    { 0.0203129, 0.0285388, 0.166002, 0.124145, -0.0471256, -0.0033667 },
    { 5.18744, 6.55135, 5.58378, 6.58244, 6.61801, 6.34076 },
    { 0.0689928, -0.132868, -0.00310228, 0.292134, -0.00503554, 0.0290321 },
    { 0.00757424, -0.0396653, 0.00178248, -0.276079, -0.284147, -0.0364159 },
    { 0.117179, 1.1076, 0.033072, 0.0611527, 0.260737, -0.00153992 },
    { -0.0612345, -0.689687, -0.018883, -0.0743355, 0.292881, 0.00170073 },
    { 0.0002189, -0.00470035, -4.49785e-07, 0.0137959, -0.000412939, 0.00495627 },
    { 0.659084, 0.272096, 0.443854, 0.818671, 0.391596, 0.681768 },
    { 0.137515, -0.0516381, 0.158357, 0.108726, -0.0506683, -0.008248 },
    { 5.31529, 21.2756, 6.63307, 7.79346, 23.4977, 8.25605 },
    { 0.455592, 1.6316, 0.59961, 0.480331, 1.96072, 0.468273 },
    { 25398.7, 25993.1, 60448.1, 31682.2, 26564.2, 46541.4 },
    { 0.6818, 0.704965, 0.791648, 0.67331, 0.868554, 0.724664 },
    { 4, 4, 2, 4, 4, 4 },
    { 1.15253, 0.497523, 0.854485, 1.58224, 0.499737, 1.50647 },
    { -110.91, -105.541, -108.805, -107.921, -101.275, -111.203 },
    { -110.924, -105.76, -108.315, -107.858, -101.203, -111.207 },
    { 13.5877, 10.6025, 14.6123, 1.42598, 5.36671, 11.6244 },
    { 13.8005, 9.91791, 14.8744, 1.61046, 6.02573, 11.9462 },
};

// One row per console. In design, columns 0 to 5 shift the first six model terms, column 6
// rescales the saturation ceiling and column 7 replaces its asymmetry.
inline constexpr double mics[3][8] = {
    { 6.5796, -0.367049, -0.132085, 0.443551, 0.209027, 0.000967297, 0.0743888, 0.169421 },
    { 7.54695, -0.0566122, -0.311588, 0.979603, -0.361208, -0.0028039, 0.0398536, 0.3 },
    { 7.35483, 0.00400126, -0.0169722, 0.041429, -0.13479, 2.12485e-06, 0.0474814, 0.270612 },
};

// level offset (dB), nonlinearity scale, high-pass scale, low-pass scale
inline constexpr double components[8][4] = {
    { 0, 1, 1, 1 }, { 0.08, 1.18, 1.1, 0.96 }, { -0.06, 0.86, 0.92, 1.05 }, { 0.11, 1.07, 1.16, 0.93 },
    { -0.09, 0.78, 0.88, 1.08 }, { 0.04, 1.26, 1.05, 0.98 }, { -0.12, 0.92, 0.95, 1.03 }, { 0.06, 1.12, 0.9, 0.95 },
};
// clang-format on

inline double model (int kind, int console, int i)
{
    // Kind 0 reads columns 0 to 2 and kind 1 columns 3 to 5, so kind 1 with console 2 lands on
    // column 5.
    return models[i][kind * 3 + console];
}

// The level term c0 of a model at a drive, without the mic variant: the
// static gain of a small signal in dB.
inline double levelTermDb (int kind, int console, double drive)
{
    // Rows 0, 8 and 16 hold the term at drives of 0, 6 and 12 dB. A drive of 9 gives t = 1.5,
    // halfway between the last two: 2.855 dB for channel GRAPHITE. Drive is not clamped here, so
    // values outside 0 to 12 extrapolate.
    const double t = drive / 6.0;
    return t < 1.0 ? model (kind, console, 0) + (model (kind, console, 8) - model (kind, console, 0)) * t
                   : model (kind, console, 8) + (model (kind, console, 16) - model (kind, console, 8)) * (t - 1.0);
}

// A linear glide advanced once per frame. The length must be at least 1 because towards divides by
// it.
struct Ramp
{
    float current = 0.0f, target = 0.0f, step = 0.0f;
    int remaining = 0, length = 1;

    void towards (float newTarget)
    {
        // An unchanged target must not restart a glide that is still under way.
        if (newTarget == target)
            return;
        target = newTarget;
        remaining = length;
        // A retarget in mid-glide starts from the current value and takes the full length again,
        // so the value does not jump.
        step = (target - current) / (float) length;
    }

    void jump()
    {
        current = target;
        remaining = 0;
    }

    void tick()
    {
        // The count drops inside the first condition, so the second branch sees the reduced count.
        // With a length of 4, three ticks add the step and the fourth assigns the target, which
        // removes the accumulated rounding error.
        if (remaining > 0 && --remaining == 0)
            current = target;
        else if (remaining > 0)
            current += step;
    }
};

class Console
{
public:
    Console (int kindToUse, int channelCount, double rate) : kind (kindToUse), channels (channelCount), baseRate (rate)
    {
        designOversamplingFir (up);
        designOversamplingFir (down);
        // 44.1 and 48 kHz run the shaper at twice the rate; 88.2 kHz and above run it directly.
        oversampled = rate < 88000.0;
        processingRate = oversampled ? 2.0 * rate : rate;
        // The dry path is delayed only when the half-band filters sit in the wet path, so that the
        // bypass fade mixes aligned signals.
        dry.prepare (oversampled ? 47 : 0);
        // Lengths are set before design, since towards reads them. At 48 kHz they are 1440 frames
        // here and 480 for bypass.
        gain.length = level.length = std::max (1, (int) std::lround (0.03 * rate));
        bypass.length = std::max (1, (int) std::lround (0.01 * rate));
        design (settings, 0);
        for (auto* r : { &gain, &level, &bypass })
            r->jump();
    }

    void setSettings (const console::Settings& next, bool immediate)
    {
        // An immediate change also applies when the settings are equal, because it has to finish
        // glides still in progress.
        if (immediate)
        {
            settings = next;
            design (settings, 0);
            for (auto* r : { &gain, &level, &bypass })
                r->jump();
        }
        else if (! (next == settings))
        {
            settings = next;
            // The filter ramp is counted in samples at the processing rate, about 960 for 10 ms at
            // 96 kHz. The shaping terms and side gains are replaced at once.
            design (settings, (int) (0.01 * processingRate));
        }
    }

    // In place, one frame at a time.
    void process (std::vector<std::vector<float>>& signal)
    {
        // The first channel sets the frame count, so there must be at least one channel and the
        // others must be no shorter.
        for (std::size_t i = 0; i < signal[0].size(); ++i)
        {
            float x[2] {}, dryOut[2] {};
            for (int ch = 0; ch < channels; ++ch)
            {
                float v = signal[(std::size_t) ch][i];
                // std::clamp passes NaN through, and a NaN would then stay in the recursive
                // filters. Infinities become silence here too, rather than 64.
                if (! std::isfinite (v))
                    v = 0.0f;
                x[ch] = std::clamp (v, -64.0f, 64.0f);
                dryOut[ch] = dry.step (ch, x[ch]);
            }

            double wet[2] {};
            if (oversampled)
            {
                std::pair<float, float> phases[2];
                for (int ch = 0; ch < channels; ++ch)
                    phases[ch] = up.upStep (ch, x[ch]);
                // Each side's filters are recursive, so its earlier phase must be processed before
                // the later one. Both results are narrowed to float before the down filter.
                float first[2] {}, second[2] {};
                for (int ch = 0; ch < channels; ++ch)
                    first[ch] = (float) processSample (ch, phases[ch].first);
                for (int ch = 0; ch < channels; ++ch)
                    second[ch] = (float) processSample (ch, phases[ch].second);
                for (int ch = 0; ch < channels; ++ch)
                    wet[ch] = down.downStep (ch, first[ch], second[ch]);
            }
            else
                for (int ch = 0; ch < channels; ++ch)
                    wet[ch] = (float) processSample (ch, x[ch]);

            // The ramps tick once per frame, outside the channel loop, so both channels share the
            // same values.
            gain.tick();
            level.tick();
            bypass.tick();
            for (int ch = 0; ch < channels; ++ch)
            {
                auto& s = noiseState[ch];
                // This xorshift generator would stay at zero if its state were ever zero, so both
                // seeds are nonzero. They differ to give the two sides different noise.
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                // Maps the 32-bit state onto -1 to 1; a state of 2147483648 gives 0.
                const float white = (float) ((double) s * (1.0 / 2147483648.0) - 1.0);
                const double noise = sides[ch].tilt.processSample (white);
                float out = (float) ((wet[ch] + noise * (double) level.current) * (double) gain.current);
                // A finished bypass returns the delayed dry sample itself, free of the rounding in
                // the crossfade formula. The wet path keeps running, so its state is current when
                // bypass ends.
                if (bypass.current > 0.0f)
                    out = bypass.current >= 1.0f ? dryOut[ch] : out + (dryOut[ch] - out) * bypass.current;
                signal[(std::size_t) ch][i] = out;
            }
        }
    }

    bool isOversampled() const { return oversampled; }

private:
    // What one channel needs for shaping. Entries 1 to 5 of k weight the curve and 6 and 7 set its
    // ceiling; entry 0 stays unused because the level term goes into the gains.
    struct Side
    {
        RampedBiquad hp1, hp2, lp, tilt;
        double k[8] {};
        bool fourth = false;
        double gain = 1.0;
    };

    double processSample (int side, double x)
    {
        auto& s = sides[side];
        x = s.hp1.processSample (x);
        if (s.fourth)
            x = s.hp2.processSample (x);
        // Bounds the argument of the cubic terms, whatever level the high-pass delivers.
        const double f = std::clamp (x, -1.2, 1.2);
        const double a = std::fabs (f);
        // Terms in f * f, f * f * a and the square root are even and make the curve asymmetric;
        // the others are odd. The square root is a rounded absolute value, and subtracting 0.001
        // makes zero input give zero.
        double y = f + s.k[1] * f * f + s.k[2] * f * f * a + s.k[3] * f * a + s.k[4] * f * f * f
                   + s.k[5] * (std::sqrt (f * f + 1e-6) - 0.001);
        const double c = y >= 0.0 ? s.k[6] * (1.0 + s.k[7]) : s.k[6] * (1.0 - s.k[7]);
        const double r = 0.85 * c;
        if (std::fabs (y) > r)
        {
            // Above 85 % of the ceiling the curve bends with a slope that starts at 1 and
            // approaches c. With c = 0.8 the knee is 0.68, and y = 0.8 gives u = 1 and about
            // 0.765.
            const double u = (std::fabs (y) - r) / (c - r);
            y = std::copysign (r + (c - r) * u / std::sqrt (u * u + 1.0), y);
        }
        return s.lp.processSample (y) * s.gain;
    }

    void design (const console::Settings& st, int n)
    {
        const bool active = st.group >= 1 && st.groupEnable;
        // An active group adds its drive and trim and substitutes its own noise switch. Drives of
        // 8 and 6 dB sum to 14 and are held at 12, the last tabulated point.
        const double m = std::clamp (active ? (double) st.driveDb + st.groupDriveDb : (double) st.driveDb, 0.0, 12.0);
        const double trim = active ? (double) st.trimDb + st.groupTrimDb : (double) st.trimDb;
        const bool noiseOn = active ? st.groupNoise : st.noise;
        const auto R = [&] (int i) { return model (kind, st.console, i); };

        double c[8];
        const double t = m / 6.0;
        for (int i = 0; i < 8; ++i)
            c[i] = t < 1.0 ? R (i) + (R (8 + i) - R (i)) * t : R (8 + i) + (R (16 + i) - R (8 + i)) * (t - 1.0);
        // The offsets are taken against the 6 dB rows, so at that drive the first seven terms
        // equal the mic row exactly; at other drives the model's own drive dependence remains. The
        // last term ignores drive.
        if (kind == 0 && st.mic)
        {
            const double* M = mics[st.console];
            for (int i = 0; i < 6; ++i)
                c[i] += M[i] - R (8 + i);
            c[6] = c[6] * M[6] / R (14);
            c[7] = M[7];
        }

        const double Y = R (32) + (R (33) - R (32)) * m / 12.0 - 18.06;
        // A squared is the shelf's high-frequency power-free amplitude gain, Y in dB. The constant
        // is the same formula at -30, so Y is effectively held between -30 and 30.
        const double A = Y >= -30.0 ? std::pow (10.0, std::min (Y, 30.0) / 40.0) : 0.1778279410038923;
        double S = 0.0;
        for (int i = 1; i <= 64; ++i)
        {
            // Samples the shelf's power at 64 even steps up to half the base rate, 375 Hz to 24
            // kHz at 48 kHz. Dividing by the root of the mean keeps the noise level independent of
            // the tilt.
            const double f = i * baseRate / 128.0;
            const std::complex<double> s (0.0, f);
            const auto num = A * A * s * s + 2000.0 * std::pow (A, 1.5) * s + 1e6 * A;
            const auto den = s * s + 2000.0 * std::sqrt (A) * s + 1e6 * A;
            S += std::max (std::norm (num) / std::max (std::norm (den), 1e-300), 1e-300);
        }
        const double normalisation = 1.0 / std::sqrt (S / 64.0);

        double L[2];
        for (int side = 0; side < 2; ++side)
        {
            // The mix bus uses the neutral row for both sides. A varied pair takes neighbouring
            // rows and wraps, so channel 7 pairs with row 0; side 0 is not wrapped, so the channel
            // must lie in 0 to 7.
            const int P = kind == 1 ? 0 : (side == 0 ? st.channel : (st.channel + (st.pairingVaried ? 1 : 0)) % 8);
            const double* comp = components[P];
            auto& sd = sides[side];
            for (int i = 1; i <= 5; ++i)
                sd.k[i] = comp[1] * c[i];
            sd.k[6] = c[6];
            sd.k[7] = c[7];
            sd.fourth = R (28) > 3.0;
            const double fh = comp[2] * R (24), fl = comp[3] * R (26);
            designBilinearBiquad (sd.hp1, { 1.0, 0.0, 0.0, fh / R (25), fh * fh }, n, processingRate, 0.0);
            designBilinearBiquad (sd.hp2, { 1.0, 0.0, 0.0, fh / R (29), fh * fh }, n, processingRate, 0.0);
            designBilinearBiquad (sd.lp, { 0.0, 0.0, fl * fl, fl / R (27), fl * fl }, n, processingRate, std::min (20000.0, fl));

            // The shelf written out as its bilinear transform at h.
            const double h = std::max (std::min (1000.0 * std::sqrt (A), 0.45 * baseRate), 1.0);
            // Prewarping makes the digital shelf match the analogue one at h. The base rate is
            // used because the noise is added after downsampling.
            const double K = h / std::tan (std::numbers::pi * h / baseRate);
            const double D = K * K + 2000.0 * std::sqrt (A) * K + 1e6 * A;
            sd.tilt.b0 = (A * A * K * K + 2000.0 * std::pow (A, 1.5) * K + 1e6 * A) / D;
            sd.tilt.b1 = 2.0 * (1e6 * A - A * A * K * K) / D;
            sd.tilt.b2 = (A * A * K * K - 2000.0 * std::pow (A, 1.5) * K + 1e6 * A) / D;
            sd.tilt.a1 = 2.0 * (1e6 * A - K * K) / D;
            sd.tilt.a2 = (K * K - 2000.0 * std::sqrt (A) * K + 1e6 * A) / D;

            L[side] = c[0] + comp[0];
        }
        const double mean = (L[0] + L[1]) / 2.0;
        // The shared gain carries the mean level and each side only its deviation. Offsets of 0.08
        // and -0.06 dB leave 0.07 and -0.07 dB here.
        for (int side = 0; side < 2; ++side)
            sides[side].gain = std::pow (10.0, (L[side] - mean) / 20.0);
        gain.towards (std::exp (0.115129255f * (float) (trim + mean)));
        // The noise is later multiplied by the shared gain, so the mean level is divided out in
        // advance. Trim is not, and therefore still moves the noise.
        level.towards (noiseOn ? (float) (std::pow (10.0, (R (30) + (R (31) - R (30)) * m / 12.0 + 4.77) / 20.0) * normalisation
                                          / std::exp (0.115129255 * mean))
                               : 0.0f);
        bypass.towards (st.bypass ? 1.0f : 0.0f);
    }

    const int kind, channels;
    const double baseRate;
    double processingRate;
    bool oversampled;
    console::Settings settings;
    Side sides[2];
    Ramp gain, level, bypass;
    std::uint32_t noiseState[2] = { 0x2545F491u, 0x9E3779B9u };
    HalfBandFir up, down;
    DryDelayPair dry;
};

} // namespace orvik::testing::plain
