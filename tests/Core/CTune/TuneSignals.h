#pragma once

#include <cmath>
#include <functional>
#include <vector>

namespace orvik::testing
{

// A voice-like tone: eight harmonics falling as 1/k (those below 0.45 of the
// rate), peak about 0.3, whose fundamental follows midiAt (seconds ->
// fractional MIDI note).
inline std::vector<float> sungTone (double rate, int length, const std::function<double (double)>& midiAt)
{
    std::vector<float> out ((std::size_t) length);
    double phase = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const double f = 440.0 * std::exp2 ((midiAt (i / rate) - 69.0) / 12.0);
        double x = 0.0;
        for (int k = 1; k <= 8 && k * f < 0.45 * rate; ++k)
            x += std::sin (2.0 * M_PI * k * phase) / k;
        out[(std::size_t) i] = (float) (0.11 * x);
        phase += f / rate;
        phase -= std::floor (phase);
    }
    return out;
}

// A held note with vibrato: centre (fractional MIDI), depth in semitones
// either side, rate in Hz.
inline std::function<double (double)> vibrato (double centre, double depth, double hz)
{
    return [=] (double t) { return centre + depth * std::sin (2.0 * M_PI * hz * t); };
}

} // namespace orvik::testing
