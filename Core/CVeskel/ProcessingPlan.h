#pragma once

#include <cstddef>
#include <cstdint>

#include "Core/CVeskel/VeskelSettings.h"

namespace orvik::veskel
{

// Which blocks an instance runs and the latency it reports. An update whose
// plan differs from the running one needs a new preparation, so the
// latency never changes while audio plays.
struct ProcessingPlan
{
    std::int32_t phaseMode = 0;
    std::int32_t resolution = 0;       // -1 without an FFT path
    std::int32_t naturalBlock = 0;     // natural-phase block latency, samples
    std::int32_t linearFftSize = 0;    // linear-phase kernel and FFT length; 0: no convolver
    std::int32_t partitionSize = 0;    // convolver or linear-mode spectral partition
    std::int32_t spectralFftSize = 0;  // spectral-dynamics frame; 0: no spectral path
    std::int32_t characterLatency = 0; // 3 when the character stage runs
    std::int32_t latency = 0;          // total, samples

    bool operator== (const ProcessingPlan&) const = default;
};

// Pure. Audio thread.
ProcessingPlan deriveVeskelProcessingPlan (const Settings& settings, double sampleRate) noexcept;

// Whether two value lists give the same plan (and so the same latency):
// both of the equaliser's full length, converted with bypass off, planned
// at 48 kHz. The rack's latency test for live edits; audio thread.
bool sameVeskelProcessingPlan (const float* oldValues, std::size_t oldCount, const float* newValues,
                               std::size_t newCount) noexcept;

} // namespace orvik::veskel
