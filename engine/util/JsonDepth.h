#pragma once

#include <juce_core/juce_core.h>

namespace orvik
{

// The deepest nesting of arrays and objects a stored JSON document may
// have: the object itself and 64 levels below it, the innermost of which
// may be an empty array or object.
inline constexpr int maxJsonNesting = 65;

// The most digits a number may have before its point or exponent.
inline constexpr std::size_t maxJsonLeadingDigits = 18;

// The most digits, leading zeros aside, a number's exponent may have.
inline constexpr std::size_t maxJsonExponentDigits = 9;

// JUCE's JSON parser recurses once per array or object level without a
// limit, so a hostile text nested a few ten thousand levels deep overflows
// any thread stack. False when the parser must not see the text: it would
// open more than maxDepth arrays and objects at once, or its bytes are not
// UTF-8 (the parser steps through them as other characters, past the end).
// Also false for a number with more than maxJsonLeadingDigits digits before
// its point or exponent, or more than maxJsonExponentDigits in its exponent,
// which the parser would overflow on, and for a minus sign outside strings
// without a digit after it (white space between them aside): after a
// value's minus sign the parser takes the next character as a digit
// unchecked, overflows after a letter and 18 digits and, when it is the
// text's end, reads on past it. Reads the text up to its first NUL, where
// the parser then stops too. Brackets, digits and minus signs inside strings
// ('"' or '\'' quoted, backslash escapes) do not count; a bracket the parser
// would refuse is counted as it stands, since the parser stops there. Says
// nothing about whether the text is JSON.
bool jsonSafeToParse (const juce::String& text, int maxDepth = maxJsonNesting);

} // namespace orvik
