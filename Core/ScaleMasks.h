#pragma once

#include <array>

// The scales of the pitch modules as note masks: bit r set means the note r
// semitones above the key belongs to the scale (bit 0 is the key itself).
// The pitch correction, the harmoniser and the key links between them read
// this one table, so a linked module always means the same notes by a scale.
namespace orvik
{

inline constexpr int scaleCount = 9;

// By internal scale number: Chromatic, Major, Minor, Harmonic Minor, Melodic
// Minor, Harmonic Major, Major Pentatonic, Minor Pentatonic, Blues.
inline constexpr std::array<int, scaleCount> scaleMasks = { 4095, 2741, 1453, 2477, 2733, 2485, 661, 1193, 1257 };

// From a scale choice index ("Major", "Minor", "Chromatic", "Harmonic Minor",
// ... "Blues", the order of the pitch correction's "scale" list, whose first
// three are the harmoniser's) to the internal number: only the first three
// are renumbered.
inline constexpr std::array<int, scaleCount> scaleOrder = { 1, 2, 0, 3, 4, 5, 6, 7, 8 };

// The mask of a scale choice index; 0 for an index outside the list.
constexpr int scaleMaskOfChoice (int choice) noexcept
{
    return choice >= 0 && choice < scaleCount ? scaleMasks[(std::size_t) scaleOrder[(std::size_t) choice]] : 0;
}

} // namespace orvik
