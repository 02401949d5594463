#pragma once

#include <juce_core/juce_core.h>

namespace orvik
{

// JUCE writes text children as they are but its parser does not read all of
// them back: it turns CR LF and a lone CR into LF, joins neighbouring text
// and drops text that is only white space. Text children that came from
// CDATA sections or character references can hold exactly that, so a kept
// element would write other bytes after its first save and load. This puts
// the text children of element and of everything below it in the form the
// parser gives for the writer's text, so every save writes the same bytes.
void settleXmlText (juce::XmlElement& element);

} // namespace orvik
