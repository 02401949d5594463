/*
 * Shifts pitch and formants for up to four voices by re-spacing windowed grains of the input. Each
 * sample enters the input ring and the tracker, whose period lays down marks that all voices
 * share; each voice adds grains cut around those marks to its own output ring, which is read
 * lookahead samples late. prepare must come first, because process takes remainders by the ring
 * sizes it sets; it leaves counters and marks as they are, so it expects a fresh object.
 */
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Shared/PitchTracker.h"
#include "Shared/Psola/PsolaVoice.h"

namespace orvik::testing
{

// The PSOLA voice written the plain way, one step of the algorithm after
// the other: rings indexed by position modulo their lengths, every window
// by std::cos. The voice's kernel is held to it.
struct PlainPsola
{
    PitchTracker tracker;
    std::array<PsolaVoiceControl, 4> controls {};
    std::array<double, 4> next {};
    std::array<float, 4> peaks {};
    std::vector<float> in;
    std::array<std::vector<float>, 4> out;
    std::array<PitchMark, 1024> marks {};
    std::uint64_t write = 0, count = 0, n = 0;
    double nextMark = 0.0, rate = 48000.0, maxPeriod = 0.0;
    int lookahead = 0;
    bool low = false;

    void prepare (bool lowLatency, double fs)
    {
        rate = fs;
        low = lowLatency;
        lookahead = (int) std::lround ((low ? 0.02 : 0.05) * fs);
        maxPeriod = fs / 65.0;
        in.assign ((std::size_t) (lookahead + (int) (0.12 * fs) + (int) (6.0 * maxPeriod) + 16), 0.0f);
        for (auto& o : out)
            o.assign ((std::size_t) (lookahead + (int) (8.0 * maxPeriod) + 16), 0.0f);
        tracker.preparePitchTracker (fs);
    }

    void process (double x, double& left, double& right)
    {
        in[n % in.size()] = (float) x;
        tracker.pushPitchSample (x);
        const bool v = tracker.voiced;
        const double c = v ? tracker.periodSamples : 0.005 * rate;
        // Strictly greater, so a mark appears only once the period after it is in the ring,
        // including the second sample of the linear read.
        while ((double) n > nextMark + c)
        {
            marks[write] = { nextMark, c, v };
            write = (write + 1) % 1024;
            count = std::min<std::uint64_t> (count + 1, 1024);
            nextMark += c;
        }
        left = right = 0.0;
        const double t = (double) n - lookahead;
        const std::size_t r = n % out[0].size();
        if (t < 0.0)
            next.fill (0.0);
        else
            for (int i = 0; i < 4; ++i)
            {
                const auto& ctl = controls[(std::size_t) i];
                double h = 2.0 * maxPeriod;
                // Low latency needs a shorter horizon: at 48 kHz the full one is about 1477
                // samples, more than the lookahead of 960, so grains would want marks not yet
                // placed. A period of 240 at formant 1 gives 302.
                if (low)
                    h = std::min (1.25 * c / std::clamp (ctl.formantRatio, 0.5, 1.0) + 2.0, 2.0 * maxPeriod);
                double p = next[(std::size_t) i];
                while (t >= p - h)
                {
                    if (count == 0)
                    {
                        p += 0.005 * rate;
                        continue;
                    }
                    const double target = p - ctl.delaySamples;
                    const PitchMark* best = nullptr;
                    double bestDistance = 1e300;
                    for (std::uint64_t j = 0; j < count; ++j)
                    {
                        const auto& m = marks[(write + 1024 - 1 - j) % 1024];
                        if (std::fabs (m.position - target) < bestDistance)
                        {
                            best = &m;
                            bestDistance = std::fabs (m.position - target);
                        }
                        // Marks get older as j grows, so once one lies this far before the target
                        // no later one can be nearer.
                        if (m.position < target - bestDistance)
                            break;
                    }
                    // The schedule still advances, so a voice switched on again resumes at the
                    // current time.
                    if (! ctl.active)
                    {
                        p += best->period;
                        continue;
                    }
                    const double a = best->voiced ? ctl.pitchRatio : 1.0;
                    const double f = best->voiced ? ctl.formantRatio : 1.0;
                    const double q = best->period / f;
                    // Grains overlap a / f times as densely as at ratio 1, so a = 2, f = 1 halves
                    // the gain; the floor of 0.5 caps the boost at two.
                    const double g = ctl.gain / std::max (a / f, 0.5);
                    for (double k = std::ceil (p - q); k <= std::floor (p + q); k += 1.0)
                    {
                        // The slot for this time has already been played; adding to it would sound
                        // one ring length later.
                        if (k < t)
                            continue;
                        const double u = (k - p) / q;
                        // One output step moves f input samples, which scales the formants
                        // independently of the grain spacing.
                        const double s = best->position + u * best->period;
                        if (s < 0.0)
                            continue;
                        const auto i0 = (std::uint64_t) std::floor (s);
                        const double w = s - std::floor (s);
                        const double y = in[i0 % in.size()] + (in[(i0 + 1) % in.size()] - in[i0 % in.size()]) * w;
                        auto& o = out[(std::size_t) i];
                        o[((std::uint64_t) k + (std::uint64_t) lookahead) % o.size()] += (float) (y * (0.5 + 0.5 * std::cos (M_PI * u)) * g);
                    }
                    p += best->period / a;
                }
                next[(std::size_t) i] = p;
            }
        for (int i = 0; i < 4; ++i)
        {
            const float value = out[(std::size_t) i][r];
            // Grains are added into slots, so each must be zero before the ring comes round again.
            out[(std::size_t) i][r] = 0.0f;
            peaks[(std::size_t) i] = std::max (peaks[(std::size_t) i], std::fabs (value));
            left += controls[(std::size_t) i].gainLeft * value;
            right += controls[(std::size_t) i].gainRight * value;
        }
        ++n;
    }
};

} // namespace orvik::testing
