/*
 * Checks and decodes UTF-8 one character at a time. nextCharacter reads a whole sequence without
 * testing its length or continuation bytes, so isStrictUtf8 tests both before calling it, and
 * other callers must pass text that isStrictUtf8 has accepted.
 */
#include "installer/Text.h"

namespace orvik::installer
{
namespace
{

// The length of the sequence a lead byte starts, or 0 for a byte no
// sequence starts with.
int sequenceLength (unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef)
        return 3;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 4;
    return 0;
}

} // namespace

char32_t nextCharacter (std::string_view text, std::size_t& position)
{
    const auto lead = (unsigned char) text[position];
    const auto length = sequenceLength (lead);
    if (length <= 1)
    {
        ++position;
        return lead;
    }
    // Keeps the lead byte's payload bits: for C3 A9 the mask is 1F, leaving 3, and the loop makes
    // it E9.
    char32_t c = lead & (0x7f >> length);
    for (int i = 1; i < length; ++i)
        c = (c << 6) | ((unsigned char) text[position + (std::size_t) i] & 0x3f);
    position += (std::size_t) length;
    return c;
}

bool isStrictUtf8 (std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto length = sequenceLength ((unsigned char) text[i]);
        if (length == 0 || i + (std::size_t) length > text.size())
            return false;
        for (int k = 1; k < length; ++k)
            if (((unsigned char) text[i + (std::size_t) k] & 0xc0) != 0x80)
                return false;
        const auto start = i;
        const auto c = nextCharacter (text, i);
        // E0 80 BC decodes to 3C, which needs one byte and not three, so it is refused as
        // over-long.
        const auto shortest = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (shortest != (int) (i - start) || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff)
            return false;
    }
    return true;
}

} // namespace orvik::installer
