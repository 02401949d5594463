#include "Core/CVeskel/ProcessingPlan.h"

#include <algorithm>

#include "Core/CVeskel/VeskelParameters.h"

namespace orvik::veskel
{
namespace
{

// Sizes at the base rate class, by resolution. Maximum is 131072, twice
// the step above it, and does not grow past twice at higher rates.
constexpr std::int32_t linearKernelSizes[] = { 4096, 8192, 16384, 32768, 131072 };
constexpr std::int32_t spectralFrameSizes[] = { 2048, 4096, 8192 };

constexpr std::int32_t characterDelay = 3; // the character stage's half-band pair

bool hasDynamicGainBand (const Settings& s, bool spectralOnly) noexcept
{
    for (const auto& band : s.bands)
        if (band.active && band.dynamic && isGainShape (band.shape) && (! spectralOnly || band.spectral))
            return true;
    return false;
}

} // namespace

ProcessingPlan deriveVeskelProcessingPlan (const Settings& s, double sampleRate) noexcept
{
    // Both tests strict: 50 kHz itself is still the base class.
    const int rateClass = sampleRate > 100000.0 ? 2 : (sampleRate > 50000.0 ? 1 : 0);
    const std::int32_t factor = 1 << rateClass;

    const auto resolution = std::clamp (s.resolution, 0, 4);
    const std::int32_t partition = 1024 * factor;
    const std::int32_t natural = 64 * factor;
    const std::int32_t spectralFrame = spectralFrameSizes[std::min (resolution, 2)] * factor;
    const std::int32_t linearKernel = linearKernelSizes[resolution] * (resolution == 4 ? std::min (factor, 2) : factor);

    ProcessingPlan plan;
    plan.phaseMode = s.phaseMode;
    plan.resolution = s.resolution;

    const bool linear = s.phaseMode == 2;
    bool spectral = false;
    bool convolver = linear;
    if (resolution <= 2)
    {
        if (linear)
        {
            // Any dynamic gain band moves the whole linear mode into the
            // spectral path; its latency equals the convolver's (N = 2 S).
            spectral = hasDynamicGainBand (s, false);
            convolver = ! spectral;
        }
        else
        {
            spectral = hasDynamicGainBand (s, true);
        }
    }

    if (! linear)
    {
        plan.naturalBlock = s.phaseMode == 1 ? natural : 0;
        if (spectral)
        {
            plan.spectralFftSize = spectralFrame;
            plan.latency = plan.naturalBlock + spectralFrame;
        }
        else
        {
            plan.resolution = -1;
            plan.latency = plan.naturalBlock;
        }
    }
    else if (spectral)
    {
        plan.partitionSize = partition;
        plan.spectralFftSize = spectralFrame;
        plan.latency = partition + spectralFrame;
    }
    else if (convolver)
    {
        plan.linearFftSize = linearKernel;
        plan.partitionSize = partition;
        plan.latency = partition + linearKernel / 2;
    }

    if (s.character != 0)
    {
        plan.characterLatency = characterDelay;
        plan.latency += characterDelay;
    }
    return plan;
}

bool sameVeskelProcessingPlan (const float* oldValues, std::size_t oldCount, const float* newValues,
                               std::size_t newCount) noexcept
{
    if (oldCount != newCount || oldCount != parameterCount || oldValues == nullptr || newValues == nullptr)
        return false;
    const auto before = deriveVeskelProcessingPlan (convertVeskelParameters (oldValues, false), 48000.0);
    const auto after = deriveVeskelProcessingPlan (convertVeskelParameters (newValues, false), 48000.0);
    return before == after;
}

} // namespace orvik::veskel
