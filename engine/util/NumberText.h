#pragma once

#include <cstddef>
#include <string_view>

namespace orvik
{

// A number read from the front of a text: its value and how many characters
// it took (0 when the text does not start with a number).
struct NumberScan
{
    double value = 0.0;
    std::size_t length = 0;
};

// Reads the longest number at the front of text with the grammar of the C
// library's strtod in the "C" locale: leading white space, an optional sign,
// then decimal digits with an optional point and exponent, or "0x" with hex
// digits, an optional point and a binary exponent, or inf, infinity, nan and
// nan(chars) in any case. Overflow gives an infinity, underflow a zero, as
// strtod does. Independent of the process locale (documents written on one
// host must read the same on a host with a comma decimal separator).
// Pure and allocation-free.
NumberScan scanNumber (std::string_view text) noexcept;

// True when text is one number by that grammar and nothing follows it; value
// is then set (it may be infinite or NaN, callers check), else left alone.
bool parseWholeNumber (std::string_view text, double& value) noexcept;

// A value a user typed into a host's parameter field: the number at its
// front, anything after it ignored ("-3 dB", "50 %"), 0 when it starts with
// none or reads as NaN. Replaces juce::String::getDoubleValue there, whose
// exponent count overflows on texts such as "1e99999999999"; here such a
// text reads as an infinity, which the callers clamp.
double leadingNumber (std::string_view text) noexcept;

} // namespace orvik
