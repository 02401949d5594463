#pragma once

#include <array>
#include <atomic>
#include <cmath>

#include <juce_core/juce_core.h>

#include "Shared/Psola/PsolaVoice.h"

// What the two owners of a PSOLA voice (the ensemble and the harmoniser)
// do alike around it: the output stage that lays the voices over the
// delayed dry signal, and the voice levels the editor's display reads.
namespace orvik::psola
{

// One channel's output: the dry signal at full level with the voices on
// top, faded to the dry signal while bypass is above 0.
inline double mixOutput (double dry, double wet, double mix, double bypass) noexcept
{
    double out = dry + mix * wet;
    if (bypass > 0.0)
        out = bypass >= 1.0 ? dry : out + (dry - out) * bypass;
    return out;
}

// The four voice peaks of the last block: written by the audio thread at
// block end, read by the display command on the message side. Single words,
// so relaxed order is enough.
struct PublishedLevels
{
    std::array<std::atomic<float>, psolaVoiceCount> levels {};

    void publish (const PsolaVoice& voice) noexcept
    {
        for (std::size_t i = 0; i < levels.size(); ++i)
            levels[i].store (voice.peaks[i], std::memory_order_relaxed);
    }

    // {"levels": [four numbers]} for "display"; a void value otherwise.
    juce::var display (const juce::var& message) const
    {
        if (message.getProperty ("op", {}).toString() != "display")
            return {};
        juce::Array<juce::var> values;
        for (const auto& level : levels)
            values.add ((double) level.load (std::memory_order_relaxed));
        auto* reply = new juce::DynamicObject();
        reply->setProperty ("levels", values);
        return juce::var (reply);
    }
};

} // namespace orvik::psola
