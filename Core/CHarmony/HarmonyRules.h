#pragma once

#include <array>

// Key, scale and diatonic intervals of the harmoniser. A 12-bit note mask,
// relative to the key, says which pitch classes belong to the scale; the
// table built from key and mask snaps a tracked note to the scale and gives
// each voice's Unison, Third, Fifth or Octave above or below it, counted in
// scale notes (so thirds come major or minor by degree).
namespace orvik::harmony
{

struct IntervalTable
{
    std::array<int, 12> stepDown {}; // to the nearest scale note at or below, 0 or negative
    std::array<int, 12> stepUp {};   // to the nearest scale note strictly above, 1..12
    std::array<std::array<int, 4>, 12> above {};
    std::array<std::array<int, 4>, 12> below {};
    int key = 0;
    int mask = 0; // 0 until the first build
};

// Rebuilds the table for key 0..11 and a mask; a mask outside 1..4095 is
// taken as chromatic. Nothing is done when both equal the stored ones.
// Rows of degrees outside the mask keep what they held.
void buildIntervalTable (IntervalTable& table, int key, int mask) noexcept;

// The scale note nearest a fractional MIDI note; an exact tie goes down.
int nearestScaleNote (const IntervalTable& table, double midi) noexcept;

// Semitones from note to a voice's interval (0 Unison, 1 Third, 2 Fifth,
// 3 Octave), upwards or, with below, downwards.
int intervalSemitones (const IntervalTable& table, int note, int interval, bool below) noexcept;

} // namespace orvik::harmony
