/*
 * Stateless rules between the controls and the pitch correction. Controls are first reduced to
 * CorrectionSettings, which the note choice checks again on every call before it searches the
 * allowed notes around a pitch. The latency depends on mode and rate alone.
 */
#include "Core/CTune/TuneSettings.h"

#include <algorithm>
#include <cmath>

#include "Core/ScaleMasks.h"

namespace orvik::tune
{

bool isValidSettings (const CorrectionSettings& s) noexcept
{
    const auto within = [] (double x, double lo, double hi) { return std::isfinite (x) && x >= lo && x <= hi; };
    // The unsigned casts turn a negative value into a huge one, so one comparison covers both
    // ends.
    return (unsigned) s.customNoteMask <= 4095u && (unsigned) s.key <= 11u && s.noteOverride >= -1 && s.noteOverride <= 11
           && s.leanDirection >= -1 && s.leanDirection <= 1 && (unsigned) s.scaleId <= 8u && within (s.hardNatural, 0.0, 100.0)
           && within (s.amount, 0.0, 1.0) && within (s.voiceTuning, -50.0, 50.0) && (unsigned) s.effectiveMode <= 2u;
}

CorrectionSettings deriveCorrection (const RackSettings& s, bool lowLatency) noexcept
{
    CorrectionSettings c;
    c.key = s.key;
    c.noteOverride = s.noteOverride;
    c.customNoteMask = s.customNoteMask;
    c.hardNatural = s.hardNatural;
    c.amount = s.amount;
    c.voiceTuning = s.voiceTuning;
    c.bypass = s.bypass;
    // Exactly +-33 % is no lean.
    c.leanDirection = s.lean < -33.0f ? -1 : s.lean > 33.0f ? 1 : 0;
    c.scaleId = scaleOrder[(std::size_t) std::clamp (s.scale, 0, scaleCount - 1)];
    c.effectiveMode = s.mode == studio && lowLatency ? live : s.mode;
    return c;
}

int chooseScaleNote (const CorrectionSettings& s, double midi) noexcept
{
    if (! std::isfinite (midi) || midi < 0.0 || midi > 127.0 || ! isValidSettings (s))
        return -1;
    // Cents to semitones, for the decision only: at +50, a pitch of 60.2 is judged as 60.7.
    double p = midi + s.voiceTuning / 100.0;

    if (s.noteOverride >= 0)
    {
        // The forced pitch class in the nearest octave.
        const double octaves = std::round ((p - s.noteOverride) / 12.0);
        return (int) std::clamp (octaves * 12.0 + s.noteOverride, 0.0, 127.0);
    }

    // Not symmetric: a downward lean moves the decision point further.
    if (s.leanDirection > 0)
        p += 0.19;
    else if (s.leanDirection < 0)
        p -= 0.41;
    // Bits count from the key, not from C: with key 2, bit 0 allows D.
    const int mask = s.customNoteMask != 0 ? s.customNoteMask : scaleMasks[(std::size_t) s.scaleId];
    // At least 13 successive notes remain even at the ends of 0..127, so one allowed degree is
    // enough to find a candidate.
    const int first = std::max ((int) std::floor (p) - 12, 0);
    const int last = std::min ((int) std::ceil (p), 115) + 12;
    int best = -1;
    double bestDistance = 0.0;
    for (int n = first; n <= last; ++n)
    {
        // C++ remainders keep the sign: note 5 in key 9 gives -4, which the added 12 turns into
        // degree 8.
        const int degree = ((n - s.key) % 12 + 12) % 12;
        if ((mask & (1 << degree)) == 0)
            continue;
        // A later candidate must be strictly closer: ties go down.
        const double distance = std::fabs (n - p);
        if (best < 0 || distance < bestDistance)
        {
            best = n;
            bestDistance = distance;
        }
    }
    return best;
}

// Rounded to whole samples: at 48000 Hz, 2400 for STUDIO and 105 for LIVE.
int latencyOfMode (std::int32_t mode, double sampleRate) noexcept
{
    if (mode == studio)
        return (int) std::lround (0.05 * sampleRate);
    if (mode == live)
        return (int) std::lround (0.0021875 * sampleRate);
    return 0;
}

} // namespace orvik::tune
