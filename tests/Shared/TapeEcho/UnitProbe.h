#pragma once

#include <cstdint>
#include <vector>

#include "Shared/TapeEcho/TapeEchoUnit.h"

// The tests' view of the unit's signal state, to inject a fault and to look
// at what the record head wrote.
namespace orvik::tapeecho
{

struct UnitProbe
{
    static std::vector<float>& tapeLoop (Unit& unit) { return unit.tapeLoop; }
    static std::size_t tapeWrite (const Unit& unit) { return unit.tapeWrite; }
    static std::uint32_t noise (const Unit& unit) { return unit.noise; }
    static double wowPhase (const Unit& unit) { return unit.wowPhase; }
};

} // namespace orvik::tapeecho
