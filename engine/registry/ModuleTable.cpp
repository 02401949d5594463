#include "engine/registry/ModuleTable.h"

#include "engine/ModuleEngine.h"

#include "Core/C1176/FetParameters.h"
#include "Core/CAir/AirAdapter.h"
#include "Core/CChannel/ChannelParameters.h"
#include "Core/CHarmony/HarmonyParameters.h"
#include "Core/CMixBus/MixBusParameters.h"
#include "Core/CTune/TuneParameters.h"
#include "Core/CBusComp/BusCompAdapter.h"
#include "Core/CCL1B/Cl1bParameters.h"
#include "Core/CDistress/DistressParameters.h"
#include "Core/CDeEsser/DeEsserParameters.h"
#include "Core/CClip/ClipEngineAdapter.h"
#include "Core/CClip/ClipParameters.h"
#include "Core/CVt7/Vt7Parameters.h"
#include "Core/CVeskel/ProcessingPlan.h"
#include "Core/CVeskel/VeskelParameters.h"
#include "Core/COpto/LevelerParameters.h"
#include "Core/CLimiter/LimiterParameters.h"

namespace orvik::registry
{
namespace
{

// Each module fills its row when it arrives.
constexpr ModuleRow modules[] = {
    // typeId          core   descriptors  engine   check    plan     timing
    { "c-1176",        true,  &fet::buildFetParameterDescriptors, &fet::createFetAdapter, nullptr, nullptr, nullptr },
    { "c-la-2a",       true,  &opto::buildValveLevelerParameterDescriptors, &opto::createValveLevelerAdapter, nullptr, nullptr, nullptr },
    { "c-la-3a",       true,  &opto::buildSolidStateLevelerParameterDescriptors, &opto::createSolidStateLevelerAdapter, nullptr, nullptr, nullptr },
    { "c-cl1b",        true,  &cl1b::buildCl1bParameterDescriptors, &cl1b::createCl1bAdapter, nullptr, nullptr, nullptr },
    { "c-buscomp",     true,  &buscomp::buildBusCompParameterDescriptors, &buscomp::createBusCompAdapter, nullptr, nullptr, nullptr },
    { "c-distress",    true,  &distress::buildDistressParameterDescriptors, &distress::createDistressAdapter, nullptr, nullptr, nullptr },
    { "c-limiter",     true,  &limiter::buildLimiterParameterDescriptors, &limiter::createLimiterAdapter, nullptr, nullptr, nullptr },
    { "c-vt-7",        true,  &vt7::buildVt7ParameterDescriptors, &vt7::createVt7Adapter, nullptr, nullptr, nullptr },
    { "c-de-esser",    true,  &deesser::buildDeEsserParameterDescriptors, &deesser::createDeEsserAdapter, nullptr, nullptr, nullptr },
    { "c-air",         true,  &air::buildAirParameterDescriptors, &air::createAirAdapter, nullptr, nullptr, nullptr },
    { "c-tape",        true,  nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-1073",        true,  nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-mixbus",      true,  &cmixbus::buildMixBusParameterDescriptors, nullptr, nullptr, nullptr, nullptr },
    { "c-channel",     true,  &cchannel::buildChannelParameterDescriptors, nullptr, nullptr, nullptr, nullptr },
    { "c-4000e",       true,  nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-eqp-1a",      true,  nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-heat",        true,  nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-vorrin",      true,  nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-tape-delay",  true,  nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-201",         true,  nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-glimra",      true,  nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-224",         true,  nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-tune",        true,  &tune::buildTuneParameterDescriptors, nullptr, nullptr, nullptr, nullptr },
    { "c-voices",      true,  nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-harmony",     true,  &harmony::buildHarmonyParameterDescriptors, nullptr, nullptr, nullptr, nullptr },
    { "c-ce-1",        true,  nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-doubler",     true,  nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-shadel",      false, nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-veskel",      false, &veskel::buildVeskelParameterDescriptors, nullptr, &veskel::checkVeskelValues, &veskel::sameVeskelProcessingPlan, nullptr },
    { "c-2mixbus",     false, nullptr,     nullptr, nullptr, nullptr, nullptr },
    { "c-clip",        false, &clip::buildClipParameterDescriptors, &clip::createClipAdapter, nullptr, nullptr, nullptr },
};

constexpr bool eachTypeOnce()
{
    for (std::size_t i = 0; i < std::size (modules); ++i)
        for (std::size_t j = i + 1; j < std::size (modules); ++j)
            if (modules[i].typeId == modules[j].typeId)
                return false;
    return std::size (modules) == 31;
}
static_assert (eachTypeOnce(), "every catalogue type has exactly one row");

const ModuleRow* findBuiltInRow (std::string_view typeId) noexcept
{
    for (const auto& row : modules)
        if (row.typeId == typeId)
            return &row;
    return nullptr;
}

} // namespace

const ModuleRow* findModuleRow (std::string_view typeId) noexcept
{
    if (const auto* row = detail::findTestModuleRow (typeId))
        return row;
    return findBuiltInRow (typeId);
}

bool isCoreModule (std::string_view typeId) noexcept
{
    const auto* row = findBuiltInRow (typeId);
    return row != nullptr && row->core;
}

} // namespace orvik::registry
