/*
 * Turns a key and a 12-bit note mask into lookup tables, then answers from them without searching.
 * buildIntervalTable must have run before the two lookups mean anything. Degrees are semitones
 * above the key, so one mask serves all twelve keys.
 */
#include "Core/CHarmony/HarmonyRules.h"

#include <cmath>

namespace orvik::harmony
{

namespace
{

constexpr int chromatic = 4095;

// The second remainder brings negative numbers into 0..11: -1 becomes 11.
inline int pitchClass (int x) noexcept
{
    return ((x % 12) + 12) % 12;
}

inline bool inMask (int mask, int pc) noexcept
{
    return ((mask >> pitchClass (pc)) & 1) != 0;
}

} // namespace

void buildIntervalTable (IntervalTable& table, int key, int mask) noexcept
{
    const int effective = mask >= 1 && mask <= chromatic ? mask : chromatic;
    if (key == table.key && effective == table.mask)
        return;
    table.key = key;
    table.mask = effective;

    for (int j = 0; j < 12; ++j)
    {
        int d = 0;
        // The mask has at least one bit set here, so the search meets a note within twelve steps.
        while (d < 12 && ! inMask (effective, j - d))
            ++d;
        table.stepDown[(std::size_t) j] = -d;
        int u = 1;
        while (u < 12 && ! inMask (effective, j + u))
            ++u;
        table.stepUp[(std::size_t) j] = u;
    }

    for (int j = 0; j < 12; ++j)
    {
        if (! inMask (effective, j))
            continue;
        for (const int t : { 1, -1 })
        {
            // Sparse scales that run out of notes keep the octave for third and fifth.
            std::array<int, 4> row { 0, 12 * t, 12 * t, 12 * t };
            if (effective == chromatic)
            {
                row[1] = 4 * t;
                row[2] = 7 * t;
            }
            else
            {
                // The octave of j itself counts as a scale note met.
                int met = 0;
                // In a major scale, degree 0 meets 2, 4, 5 and 7, giving a third of 4 and a fifth
                // of 7; degree 2 meets 4 and 5 first, giving a third of 3.
                for (int s = 1; s <= 12; ++s)
                {
                    if (! inMask (effective, j + s * t))
                        continue;
                    ++met;
                    if (met == 2)
                        row[1] = s * t;
                    if (met == 4)
                    {
                        row[2] = s * t;
                        break;
                    }
                }
            }
            (t > 0 ? table.above : table.below)[(std::size_t) j] = row;
        }
    }
}

int nearestScaleNote (const IntervalTable& table, double midi) noexcept
{
    const double f = std::floor (midi);
    const int j = pitchClass ((int) f - table.key);
    const double lower = f + table.stepDown[(std::size_t) j];
    const double upper = f + table.stepUp[(std::size_t) j];
    return (int) ((upper - midi) >= (midi - lower) ? lower : upper);
}

int intervalSemitones (const IntervalTable& table, int note, int interval, bool below) noexcept
{
    const auto j = (std::size_t) pitchClass (note - table.key);
    const auto i = (std::size_t) (interval & 3);
    return below ? table.below[j][i] : table.above[j][i];
}

} // namespace orvik::harmony
