/*
 * Merges neighbouring text nodes throughout an element tree, turns their line ends into \n and
 * removes text that is only white space. settleXmlText keeps a list of pending elements, and
 * settleChildren reworks the direct children of each before its remaining child elements are
 * queued.
 */
#include "engine/util/XmlText.h"

#include <vector>

namespace orvik
{
namespace
{

void settleChildren (juce::XmlElement& parent)
{
    for (auto* child = parent.getFirstChildElement(); child != nullptr;)
    {
        auto* next = child->getNextElement();
        if (! child->isTextElement())
        {
            child = next;
            continue;
        }
        auto text = child->getText();
        while (next != nullptr && next->isTextElement())
        {
            text << next->getText();
            auto* after = next->getNextElement();
            parent.removeChildElement (next, true);
            next = after;
        }
        // The pair goes first, or \r\n would become two line ends. Merging beforehand lets a pair
        // split over two nodes count as one.
        text = text.replace ("\r\n", "\n").replace ("\r", "\n");
        if (text.containsNonWhitespaceChars())
            child->setText (text);
        else
            parent.removeChildElement (child, true);
        child = next;
    }
}

} // namespace

void settleXmlText (juce::XmlElement& element)
{
    // Without recursion: kept elements may nest as deep as the reader allows.
    std::vector<juce::XmlElement*> pending { &element };
    while (! pending.empty())
    {
        auto* parent = pending.back();
        pending.pop_back();
        settleChildren (*parent);
        for (auto* child : parent->getChildIterator())
            if (! child->isTextElement())
                pending.push_back (child);
    }
}

} // namespace orvik
