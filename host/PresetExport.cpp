#include "host/PresetExport.h"

namespace orvik
{

juce::String exportPresetFileName (const juce::var& name)
{
    juce::String kept;
    if (name.isString())
    {
        // Cut first: a long name can come out shorter than the cut.
        const auto text = name.toString().substring (0, 90);
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            if (c < 32 || c == 127 || juce::String ("\"#@,;:<>*^|?\\/").containsChar (c))
                continue;
            kept += juce::String::charToString (c);
        }
    }
    // A leading dot would hide the file, and a leading tilde makes the
    // framework read the name as a path from the home folder; with nothing
    // left it would be named by its extension alone.
    kept = kept.trimCharactersAtStart (".~");
    if (kept.isEmpty())
        kept = "Orvik";
    return kept + ".orvikpreset";
}

} // namespace orvik
