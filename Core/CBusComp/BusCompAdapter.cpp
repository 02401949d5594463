/*
 * Builds the bus compressor's module from the generic adapter unchanged, because its engine
 * range-checks settings through its own gate.
 */
#include "Core/CBusComp/BusCompAdapter.h"

#include "Core/CBusComp/BusCompEngine.h"
#include "engine/CoreAdapter.h"

namespace orvik::buscomp
{

std::unique_ptr<ModuleEngine> createBusCompAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertBusCompParameters, expectedCount,
                                                                             "C-Bindle");
}

} // namespace orvik::buscomp
