#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "installer/platform/Platform.h"

// The XML property lists bundles carry in "Contents/Info.plist", as the
// build writes them: a <plist> holding one <dict>. The installer reads its
// top-level string values; the other value kinds (integers, booleans,
// arrays, nested dictionaries, ...) are checked for form and skipped.
namespace orvik::installer::plist
{

// An Info.plist is a few hundred bytes; the limits keep a hostile one from
// costing more than a moment. Every element starts with '<', so the count of
// '<' bounds the nesting JUCE's parser recurses through.
inline constexpr std::size_t maxBytes = 256 << 10;
inline constexpr int maxMarkup = 512;

// The top-level string values, or nothing with the reason in `error`.
// Refused before parsing: text that is not strict UTF-8, characters XML does
// not allow, entity references other than the five predefined ones and
// character references (so no document type can define or pull in text),
// processing instructions after the XML declaration, and more markup than
// maxMarkup.
std::optional<InfoPlist> read (std::string_view text, std::string* error = nullptr);

// The values as a property list that read gives back unchanged, or nothing
// when a key or value is not strict UTF-8, holds a character XML does not
// allow, or there are too many to read back.
std::optional<std::string> write (const InfoPlist& values);

} // namespace orvik::installer::plist
