#pragma once

#include <juce_core/juce_core.h>

namespace orvik
{

// JUCE's XML parser recurses once per element level, so a hostile document
// nested a few thousand levels deep overflows a small host thread stack.
// Texts from outside are measured with this scanner before they are parsed.
// The bound is far above any document the system writes, which still leaves
// room for newer children that must be kept and written back.
inline constexpr int maxXmlNesting = 256;

// False when JUCE's parser must not see the text: it nests elements deeper
// than maxDepth, or inside an element a processing instruction is followed
// by character data (the parser skips the instruction, rewinds to it to read
// the text and never returns). Comments, CDATA, processing instructions and
// declarations do not count as levels; quoted attribute values may hold '>'
// and '/'. Works on text that is not well formed too: the parser decides
// that afterwards.
bool xmlSafeToParse (const juce::String& text, int maxDepth = maxXmlNesting);

} // namespace orvik
