/*
 * Checks two ways of reading numbers from text: scanNumber takes the longest number at the start
 * and reports how many characters it used, and parseWholeNumber accepts the text just when a
 * number fills it to the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/util/NumberText.h"

using namespace orvik;

namespace
{

TEST (NumberText, ScansTheLongestNumberLikeStrtod)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char* text;
        double value;
        std::size_t length; // 0: no number
    };
    // The length counts leading white space and the sign, so "  -12.5dB" gives 2 + 5 = 7. An
    // unfinished tail is left out: "0x1p" stops after "0x1". Hex fractions count in sixteenths, so
    // "0X.8" is 8 / 16. Overflow and underflow still use up the whole number.
    const Case cases[] = {
        { "0.5", 0.5, 3 },
        { "  -12.5dB", -12.5, 7 },
        { "+3", 3.0, 2 },
        { ".25", 0.25, 3 },
        { "7.", 7.0, 2 },
        { "1e3x", 1000.0, 3 },
        { "1e", 1.0, 1 },         // an exponent needs digits
        { "1e+", 1.0, 1 },
        { "2E-2", 0.02, 4 },
        { "0x1A", 26.0, 4 },
        { "0x1.8p1", 3.0, 7 },
        { "0X.8", 0.5, 4 },
        { "0x", 0.0, 1 },         // "0" and then an x
        { "0xg", 0.0, 1 },
        { "0x1p", 1.0, 3 },
        { "1,5", 1.0, 1 },
        { "inf", inf, 3 },
        { "-Infinity", -inf, 9 },
        { "infinit", inf, 3 },
        { "1e400", inf, 5 },
        { "-1e400", -inf, 6 },
        { "1" "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
          "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
          "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
          "0000000000", inf, 317 },
        { "1e-400", 0.0, 6 },
        { "0.000001e-320", 0.0, 13 },
        { "4e-320", 4e-320, 6 },  // subnormal, kept
        { "0x1p-2000", 0.0, 9 },
        { "0x1p2000", inf, 8 },
        { "", 0.0, 0 },
        { "   ", 0.0, 0 },
        { "-", 0.0, 0 },
        { "--1", 0.0, 0 },
        { "+-1", 0.0, 0 },
        { ".", 0.0, 0 },
        { "e5", 0.0, 0 },
        { "x", 0.0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto scan = scanNumber (c.text);
        EXPECT_EQ (scan.length, c.length);
        if (c.length > 0)
        {
            EXPECT_EQ (scan.value, c.value);
        }
    }

    // NaN equals nothing, itself included, so it can't go in the table, which compares with
    // EXPECT_EQ.
    EXPECT_TRUE (std::isnan (scanNumber ("nan(123)").value));
    EXPECT_EQ (scanNumber ("nan(123)").length, 8u);
    EXPECT_EQ (scanNumber ("NaN(").length, 3u);
    // 0.0 == -0.0, so the sign needs its own test; it survives underflow too.
    EXPECT_TRUE (std::signbit (scanNumber ("-0").value));
    EXPECT_TRUE (std::signbit (scanNumber ("-1e-400").value));
}

TEST (NumberText, WholeTextOnly)
{
    double value = 9.0;
    EXPECT_TRUE (parseWholeNumber ("-0.125", value));
    EXPECT_EQ (value, -0.125);
    value = 9.0;
    // "0x" fails because the number ends after "0". A refused text leaves value as it was, which
    // the 9.0 set beforehand shows.
    for (const char* text : { "0.5 ", "0.5x", "", " ", "1,0", "0x" })
    {
        SCOPED_TRACE (text);
        EXPECT_FALSE (parseWholeNumber (text, value));
        EXPECT_EQ (value, 9.0);
    }
    EXPECT_TRUE (parseWholeNumber (" 2", value)); // leading white space, as strtod allows
    EXPECT_EQ (value, 2.0);
}

} // namespace
