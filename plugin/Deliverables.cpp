#include "plugin/Deliverables.h"

namespace orvik
{

// clang-format off
const std::array<DeliverableConstants, deliverableCount> deliverables { {
    // deliverable   exported AU factory     type id         display name  editor aspect    code
    { "C-Pellory",   "C_PelloryAUFactory",   "",             "",           0.0,             fourCharacterCode ("Orvk") },
    { "C-Spoolet",   "C_SpooletAUFactory",   "c-tape-delay", "C-Spoolet",  1536.0 / 203.0,  fourCharacterCode ("Ci17") },
    { "C-Tenzo",     "C_TenzoAUFactory",     "c-distress",   "C-Tenzo",    768.0 / 109.0,   fourCharacterCode ("Ci06") },
    { "C-Strake",    "C_StrakeAUFactory",    "c-1176",       "C-Strake",   768.0 / 103.0,   fourCharacterCode ("Ci03") },
    { "C-Ravell",    "C_RavellAUFactory",    "c-201",        "C-Ravell",   128.0 / 17.0,    fourCharacterCode ("Ci16") },
    { "C-Welkin",    "C_WelkinAUFactory",    "c-eqp-1a",     "C-Welkin",   768.0 / 101.0,   fourCharacterCode ("Ci01") },
    { "C-Marlo",     "C_MarloAUFactory",     "c-tune",       "C-Marlo",    1040.0 / 177.0,  fourCharacterCode ("Ci22") },
    { "C-Solvane",   "C_SolvaneAUFactory",   "c-la-3a",      "C-Solvane",  768.0 / 101.0,   fourCharacterCode ("Ci07") },
    { "C-Cindra",    "C_CindraAUFactory",    "c-heat",       "C-Cindra",   768.0 / 103.0,   fourCharacterCode ("Ci11") },
    { "C-Multa",     "C_MultaAUFactory",     "c-voices",     "C-Multa",    512.0 / 65.0,    fourCharacterCode ("Ci10") },
    { "C-Ceilo",     "C_CeiloAUFactory",     "c-limiter",    "C-Ceilo",    512.0 / 73.0,    fourCharacterCode ("Ci09") },
    { "C-Choran",    "C_ChoranAUFactory",    "c-harmony",    "C-Choran",   768.0 / 91.0,    fourCharacterCode ("Ci13") },
    { "C-Sibra",     "C_SibraAUFactory",     "c-de-esser",   "C-Sibra",    768.0 / 103.0,   fourCharacterCode ("Ci02") },
    { "C-Wavra",     "C_WavraAUFactory",     "c-ce-1",       "C-Wavra",    384.0 / 43.0,    fourCharacterCode ("Ci18") },
    { "C-Twinnet",   "C_TwinnetAUFactory",   "c-doubler",    "C-Twinnet",  768.0 / 101.0,   fourCharacterCode ("Ci15") },
    { "C-Dunmore",   "C_DunmoreAUFactory",   "c-1073",       "C-Dunmore",  768.0 / 103.0,   fourCharacterCode ("Ci21") },
    { "C-Orrin",     "C_OrrinAUFactory",     "c-la-2a",      "C-Orrin",    48.0 / 7.0,      fourCharacterCode ("Ci04") },
    { "C-Summet",    "C_SummetAUFactory",    "c-mixbus",     "C-Summet",   128.0 / 17.0,    fourCharacterCode ("Ci19") },
    { "C-Azolla",    "C_AzollaAUFactory",    "c-cl1b",       "C-Azolla",   768.0 / 97.0,    fourCharacterCode ("Ci05") },
    { "C-Vorrin",    "C_VorrinAUFactory",    "c-vorrin",     "C-Vorrin",   208.0 / 33.0,    fourCharacterCode ("Ci14") },
    { "C-Bindle",    "C_BindleAUFactory",    "c-buscomp",    "C-Bindle",   768.0 / 101.0,   fourCharacterCode ("Ci08") },
    { "C-Sirrel",    "C_SirrelAUFactory",    "c-air",        "C-Sirrel",   512.0 / 69.0,    fourCharacterCode ("Ci12") },
    { "C-Kelvane",   "C_KelvaneAUFactory",   "c-vt-7",       "C-Kelvane",  732.0 / 103.0,   fourCharacterCode ("Ci20") },
} };
// clang-format on

const DeliverableConstants* findDeliverable (std::string_view name) noexcept
{
    for (const auto& row : deliverables)
        if (row.deliverable == name)
            return &row;
    return nullptr;
}

} // namespace orvik
