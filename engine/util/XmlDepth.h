#pragma once

#include <string_view>

#include <juce_core/juce_core.h>

namespace orvik
{

// JUCE's XML parser recurses once per element level, so a hostile document
// nested a few thousand levels deep overflows a small host thread stack.
// Texts from outside are checked before they are parsed. The bound is far
// above any document the system writes, which still leaves room for newer
// children that must be kept and written back.
inline constexpr int maxXmlNesting = 256;

// False when JUCE's parser must not see the text: it would nest elements
// deeper than maxDepth, never return (a processing instruction inside an
// element followed by character data: the parser skips the instruction,
// rewinds to it to read the text, and again), or read past the end of the
// text; also for a document type declaration, whose entities expand into
// markup the text does not show, and for bytes that are not UTF-8, which
// the parser steps through as other characters. The count follows the
// parser itself, error recovery included: after a broken attribute it reads
// the rest of the tag as content, so markup in what looks like a quoted
// value can still nest. Says nothing about whether the text is a document:
// the parser decides that afterwards. Also false for a character reference
// that is malformed or stands for no character the parser can keep (NUL,
// or a number whose low 32 bits are negative): the parser goes on with the
// number it made, and the text it keeps would not read back as it stood.
bool xmlSafeToParse (const juce::String& text, int maxDepth = maxXmlNesting);

// JUCE steps through UTF-8 by the lead byte alone: a lead byte without its
// continuation bytes makes its parsers skip whatever follows, the
// terminator included, and a stray continuation byte reads as an ASCII
// character (0xBC as '<'). False for such bytes, which cannot come from the
// system's own writers.
bool stepsLikeItsBytes (std::string_view bytes);

} // namespace orvik
