/*
 * Holds the table of constants that tells the builds apart, with lookups by deliverable name and
 * into the module catalogue. The rows are constant expressions, so the table is filled before any
 * dynamic initialisation runs and can be read from other static constructors. Its size is fixed by
 * deliverableCount: a row too many does not compile, while a missing one leaves an empty row at
 * the end, so the count and the rows must change together.
 */
#include "plugin/Deliverables.h"

#include "engine/registry/ModuleCatalogue.h"

namespace orvik
{

// clang-format off
const std::array<DeliverableConstants, deliverableCount> deliverables { {
    // deliverable  exported AU factory     type id         editor aspect       code
    { "C-Pellory",  "C_PelloryAUFactory",   "",             0.0,                fourCharacterCode ("Orvk") },
    { "C-Spoolet",  "C_SpooletAUFactory",   "c-tape-delay", 1536.0 / 203.0,     fourCharacterCode ("Ci17") },
    { "C-Tenzo",    "C_TenzoAUFactory",     "c-distress",   768.0 / 109.0,      fourCharacterCode ("Ci06") },
    { "C-Strake",   "C_StrakeAUFactory",    "c-1176",       768.0 / 103.0,      fourCharacterCode ("Ci03") },
    { "C-Ravell",   "C_RavellAUFactory",    "c-201",        128.0 / 17.0,       fourCharacterCode ("Ci16") },
    { "C-Welkin",   "C_WelkinAUFactory",    "c-eqp-1a",     768.0 / 101.0,      fourCharacterCode ("Ci01") },
    { "C-Marlo",    "C_MarloAUFactory",     "c-tune",       1040.0 / 177.0,     fourCharacterCode ("Ci22") },
    { "C-Solvane",  "C_SolvaneAUFactory",   "c-la-3a",      768.0 / 101.0,      fourCharacterCode ("Ci07") },
    { "C-Cindra",   "C_CindraAUFactory",    "c-heat",       768.0 / 103.0,      fourCharacterCode ("Ci11") },
    { "C-Multa",    "C_MultaAUFactory",     "c-voices",     512.0 / 65.0,       fourCharacterCode ("Ci10") },
    { "C-Ceilo",    "C_CeiloAUFactory",     "c-limiter",    512.0 / 73.0,       fourCharacterCode ("Ci09") },
    { "C-Choran",   "C_ChoranAUFactory",    "c-harmony",    768.0 / 91.0,       fourCharacterCode ("Ci13") },
    { "C-Sibra",    "C_SibraAUFactory",     "c-de-esser",   768.0 / 103.0,      fourCharacterCode ("Ci02") },
    { "C-Wavra",    "C_WavraAUFactory",     "c-ce-1",       384.0 / 43.0,       fourCharacterCode ("Ci18") },
    { "C-Twinnet",  "C_TwinnetAUFactory",   "c-doubler",    768.0 / 101.0,      fourCharacterCode ("Ci15") },
    { "C-Dunmore",  "C_DunmoreAUFactory",   "c-1073",       768.0 / 103.0,      fourCharacterCode ("Ci21") },
    { "C-Orrin",    "C_OrrinAUFactory",     "c-la-2a",      48.0 / 7.0,         fourCharacterCode ("Ci04") },
    { "C-Summet",   "C_SummetAUFactory",    "c-mixbus",     128.0 / 17.0,       fourCharacterCode ("Ci19") },
    { "C-Azolla",   "C_AzollaAUFactory",    "c-cl1b",       768.0 / 97.0,       fourCharacterCode ("Ci05") },
    { "C-Vorrin",   "C_VorrinAUFactory",    "c-vorrin",     208.0 / 33.0,       fourCharacterCode ("Ci14") },
    { "C-Bindle",   "C_BindleAUFactory",    "c-buscomp",    768.0 / 101.0,      fourCharacterCode ("Ci08") },
    { "C-Sirrel",   "C_SirrelAUFactory",    "c-air",        512.0 / 69.0,       fourCharacterCode ("Ci12") },
    { "C-Kelvane",  "C_KelvaneAUFactory",   "c-vt-7",       732.0 / 103.0,      fourCharacterCode ("Ci20") },
} };
// clang-format on

std::string_view DeliverableConstants::displayName() const noexcept
{
    // An empty type id gives an empty name whatever the catalogue returns for it, and so does a
    // type the catalogue does not know. The result is a view, so no text is copied.
    const auto* entry = registry::findCatalogueEntry (typeId);
    return typeId.empty() || entry == nullptr ? std::string_view() : entry->displayName;
}

const DeliverableConstants* findDeliverable (std::string_view name) noexcept
{
    // The match is exact and case-sensitive: "C-Strake" finds the fourth row, "c-strake" gives
    // null. The pointer refers into the static table, so it stays valid for the whole run and the
    // caller must not free it.
    for (const auto& row : deliverables)
        if (row.deliverable == name)
            return &row;
    return nullptr;
}

} // namespace orvik
