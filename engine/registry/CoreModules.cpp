/*
 * Holds the fixed table of core module types and finds a row by its exact type id. The table is
 * constant and nothing here changes it, so lookups need no lock.
 */
#include "engine/registry/CoreModules.h"

namespace orvik::registry
{
namespace
{

// Each module adds its builder here when it arrives.
constexpr CoreModuleRow coreModules[] = {
    { "c-1176",       nullptr },
    { "c-la-2a",      nullptr },
    { "c-la-3a",      nullptr },
    { "c-cl1b",       nullptr },
    { "c-buscomp",    nullptr },
    { "c-distress",   nullptr },
    { "c-limiter",    nullptr },
    { "c-vt-7",       nullptr },
    { "c-de-esser",   nullptr },
    { "c-air",        nullptr },
    { "c-tape",       nullptr },
    { "c-1073",       nullptr },
    { "c-mixbus",     nullptr },
    { "c-channel",    nullptr },
    { "c-4000e",      nullptr },
    { "c-eqp-1a",     nullptr },
    { "c-heat",       nullptr },
    { "c-vorrin",     nullptr },
    { "c-tape-delay", nullptr },
    { "c-201",        nullptr },
    { "c-glimra",     nullptr },
    { "c-224",        nullptr },
    { "c-tune",       nullptr },
    { "c-voices",     nullptr },
    { "c-harmony",    nullptr },
    { "c-ce-1",       nullptr },
    { "c-doubler",    nullptr },
};

// Catches a row added or dropped by accident; a deliberate change must update the number too.
static_assert (std::size (coreModules) == 27);

} // namespace

// The returned row lives as long as the program, but its builder may be null, so test it before
// calling.
const CoreModuleRow* findCoreModule (std::string_view typeId) noexcept
{
    for (const auto& row : coreModules)
        if (row.typeId == typeId)
            return &row;
    return nullptr;
}

// True for a listed type even while its builder is null.
bool isCoreModule (std::string_view typeId) noexcept
{
    return findCoreModule (typeId) != nullptr;
}

} // namespace orvik::registry
