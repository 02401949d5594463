/*
 * Settles the kernel's rate and keeps the filters and dry delay matched to it; the filters are
 * designed once, in the constructor, so prepare only clears them.
 */
#include "engine/dsp/TwiceRatePath.h"

namespace orvik
{

TwiceRatePath::TwiceRatePath() noexcept
{
    designOversamplingFir (signalUp);
    designOversamplingFir (signalDown);
    designOversamplingFir (keyUp);
}

TwiceRatePath::~TwiceRatePath()
{
    destroyOversamplingFir (dry);
}

void TwiceRatePath::prepare (bool allowOversampling, double hostRate)
{
    oversampled = allowOversampling && hostRate < 88000.0;
    internalRate = oversampled ? hostRate * 2.0 : hostRate;
    // getLatencySamples reads the oversampled flag, so this must follow its assignment above.
    dry.prepare (getLatencySamples());
    clearFilters();
}

void TwiceRatePath::clearFilters() noexcept
{
    signalUp.clear();
    signalDown.clear();
    keyUp.clear();
}

void TwiceRatePath::clear() noexcept
{
    clearFilters();
    dry.clear();
}

} // namespace orvik
