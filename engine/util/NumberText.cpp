/*
 * Reads a number at the front of a text through std::from_chars, which takes no account of the
 * locale, and adds what that call does not accept: leading white space, a plus sign and the 0x
 * prefix. scanNumber does this work, and parseWholeNumber and leadingNumber each judge its value
 * and length for their own purpose. A number beyond the double range goes through overflows, which
 * decides between infinity and zero.
 */
#include "engine/util/NumberText.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace orvik
{
namespace
{

bool isCSpace (char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDecimalDigit (char c) noexcept
{
    return c >= '0' && c <= '9';
}

bool isHexDigit (char c) noexcept
{
    return isDecimalDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// from_chars reports a number beyond the double range without a value. Its
// magnitude tells overflow from underflow: the two limits lie more than 600
// decades apart, so the exponent of the leading digit is enough.
// digits is the matched text without sign or "0x"; hex text counts its
// exponent in bits, decimal text in decades.
bool overflows (std::string_view digits, bool hex) noexcept
{
    const char exponentMark = hex ? 'p' : 'e';
    const int digitScale = hex ? 4 : 1;

    long integerDigits = 0;
    long leadingFractionZeros = 0;
    bool afterPoint = false;
    bool significant = false;
    std::size_t i = 0;

    for (; i < digits.size(); ++i)
    {
        const char c = digits[i];
        // In hex text 'e' is a digit, so only 'p' or 'P' ends the digits there.
        if (c == exponentMark || c == exponentMark - ('a' - 'A'))
            break;
        if (c == '.')
        {
            afterPoint = true;
            continue;
        }
        if (! significant && c == '0')
        {
            if (afterPoint)
                ++leadingFractionZeros;
            continue;
        }
        significant = true;
        if (! afterPoint)
            ++integerDigits;
    }

    long exponent = 0;
    if (i < digits.size())
    {
        ++i;
        bool negative = false;
        if (i < digits.size() && (digits[i] == '+' || digits[i] == '-'))
            negative = digits[i++] == '-';
        // Growth stops at seven digits, so a long exponent cannot overflow the long, yet still
        // counts as huge.
        for (; i < digits.size() && isDecimalDigit (digits[i]); ++i)
            if (exponent < 1000000)
                exponent = exponent * 10 + (digits[i] - '0');
        if (negative)
            exponent = -exponent;
    }

    // 123.4e400 has three integer digits, so 2 + 400 is above zero and it overflows; 0.001e-400
    // has two zeros after the point, so -3 - 400 makes it an underflow.
    const long leading = integerDigits > 0 ? (integerDigits - 1) * digitScale
                                           : -(leadingFractionZeros + 1) * digitScale;
    return significant && leading + exponent > 0;
}

} // namespace

NumberScan scanNumber (std::string_view text) noexcept
{
    std::size_t start = 0;
    while (start < text.size() && isCSpace (text[start]))
        ++start;

    bool negative = false;
    std::size_t body = start;
    if (body < text.size() && (text[body] == '+' || text[body] == '-'))
        negative = text[body++] == '-';

    // from_chars takes a minus sign itself; a second sign is no number.
    if (body >= text.size() || text[body] == '+' || text[body] == '-')
        return {};

    const char* const first = text.data() + body;
    const char* const last = text.data() + text.size();

    bool hex = false;
    const char* digits = first;
    // The prefix counts only with a hex digit behind it, or behind a point: 0x.8 is hex, while 0xg
    // reads as the 0 alone, with length 1.
    if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')
        && (isHexDigit (first[2]) || (first[2] == '.' && last - first > 3 && isHexDigit (first[3]))))
    {
        hex = true;
        digits = first + 2;
    }

    double value = 0.0;
    const auto result = hex ? std::from_chars (digits, last, value, std::chars_format::hex)
                            : std::from_chars (digits, last, value);

    if (result.ec == std::errc::result_out_of_range)
    {
        const std::string_view matched (digits, static_cast<std::size_t> (result.ptr - digits));
        value = overflows (matched, hex) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    else if (result.ec != std::errc {})
    {
        return {};
    }

    // The sign goes on last, so it also reaches an infinity or a zero. The length runs from the
    // start of text, white space and sign included: 4 for " -12 dB".
    return { negative ? -value : value, static_cast<std::size_t> (result.ptr - text.data()) };
}

bool parseWholeNumber (std::string_view text, double& value) noexcept
{
    const auto scan = scanNumber (text);
    // The first test refuses an empty text, whose length of 0 would otherwise match its size.
    if (scan.length == 0 || scan.length != text.size())
        return false;
    value = scan.value;
    return true;
}

double leadingNumber (std::string_view text) noexcept
{
    const auto scan = scanNumber (text);
    return scan.length == 0 || std::isnan (scan.value) ? 0.0 : scan.value;
}

} // namespace orvik
