#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <juce_core/juce_core.h>

#include "engine/CoreAdapter.h"
#include "engine/registry/TimingClamp.h"

// The note values that every tempo-synced time offers, in the order of the
// division parameters' choices (not sorted by length), and the clamp report
// the editor shows beside the meters.
namespace orvik
{

inline constexpr int syncDivisionCount = 18;

// Quarter-note beats of each division; the thirds are the nearest doubles.
inline constexpr std::array<double, syncDivisionCount> kSyncDivisionBeats = {
    1.0 / 16.0, // "1/64"
    1.0 / 12.0, // "1/32 T"
    1.0 / 8.0,  // "1/32"
    1.0 / 6.0,  // "1/16 T"
    1.0 / 4.0,  // "1/16"
    3.0 / 8.0,  // "1/16 D"
    1.0 / 3.0,  // "1/8 T"
    1.0 / 2.0,  // "1/8"
    3.0 / 4.0,  // "1/8 D"
    2.0 / 3.0,  // "1/4 T"
    1.0,        // "1/4"
    3.0 / 2.0,  // "1/4 D"
    4.0 / 3.0,  // "1/2 T"
    2.0,        // "1/2"
    3.0,        // "1/2 D"
    4.0,        // "1 bar"
    8.0,        // "2 bars"
    16.0,       // "4 bars"
};

// The 18 labels in table order, the choice names of every division
// parameter (minimum 0, maximum 17, 18 steps, unit "enum").
juce::StringArray syncDivisionChoices();

// The division's length at a tempo: the index held to 0..17, a tempo
// outside 20..999 BPM (NaN included) taken as 140. Inline, so that the
// shared DSP below the module library times its synced delays by it too.
inline double syncDivisionMs (int index, double bpm) noexcept
{
    const auto i = (std::size_t) (index < 0 ? 0 : (index >= syncDivisionCount ? syncDivisionCount - 1 : index));
    return kSyncDivisionBeats[i] * 60000.0 / clampModuleTempo (bpm);
}

// Appends the entry only when the applied time differs from the wanted one
// by more than 0.05 ms.
void addSyncClamp (TimingReport& report, const juce::String& parameter, double wantedMs, double appliedMs);

// Every synced time that the module of this type cannot play exactly with
// these normalised values at this tempo, in the module's own order.
// Message thread; never fails. Each time module writes its case as the
// timing entry of its own declaration: it reports nothing unless count is
// its full parameter count, reads the values through its converter (bypass
// off) and adds one addSyncClamp per synced time it plays otherwise. An
// unknown type, or a type without such an entry, gives an empty report.
TimingReport reportSyncClamps (std::string_view typeId, const float* values, std::size_t count, double bpm);

} // namespace orvik
