#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvik::installer
{

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
// The checks that guard JUCE's parsers scan decoded characters; a lax
// decoding (an over-long '<', say) would let the parser see a character the
// check never counted.
bool isStrictUtf8 (std::string_view text);

// Decodes the character at `position` of strict UTF-8 text and moves past it.
char32_t nextCharacter (std::string_view text, std::size_t& position);

} // namespace orvik::installer
