#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvik
{

// The four constants each build constructs its processor with, and the
// name under which it exports its AU factory. An empty type id is the rack.
struct DeliverableConstants
{
    std::string_view deliverable;
    std::string_view exportedFactory;
    std::string_view typeId;
    double editorAspect; // only its sign is read: above 0 selects the single-module editor
    std::uint32_t code;  // four characters, the first in the top byte

    // The module type's catalogue display name; empty for the rack.
    std::string_view displayName() const noexcept;
};

constexpr std::uint32_t fourCharacterCode (std::string_view text) noexcept
{
    return ((std::uint32_t) (unsigned char) text[0] << 24) | ((std::uint32_t) (unsigned char) text[1] << 16)
           | ((std::uint32_t) (unsigned char) text[2] << 8) | (std::uint32_t) (unsigned char) text[3];
}

inline constexpr int deliverableCount = 23;

extern const std::array<DeliverableConstants, deliverableCount> deliverables;

// The row of a deliverable by its name ("C-Strake"), or null.
const DeliverableConstants* findDeliverable (std::string_view name) noexcept;

} // namespace orvik
