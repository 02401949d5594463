#pragma once

#include <array>
#include <cstddef>

#include <juce_core/juce_core.h>

namespace orvik
{

// The levels and gain-reduction values an engine reports for its last block.
// Floats an engine does not fill stay 0.
struct MeterSnapshot
{
    enum Index
    {
        inputPeak = 0,
        outputPeak = 1,
        gainReductionDb = 4,
        compressorReductionDb = 5,
        expanderReductionDb = 6,
        sibilance = 7,
        outputTruePeak = 8,
        tapeRecordPeak = 9,
        tapeRecordRms = 10,
        punchPeak = 11,
        levelPeak = 12,
        count = 13
    };

    std::array<float, count> values {};

    float& operator[] (int i) noexcept { return values[(std::size_t) i]; }
    float operator[] (int i) const noexcept { return values[(std::size_t) i]; }
};

// Every module of a rack runs behind this interface. The rack prepares it on
// the message side (audio held out), then hands it audio on the audio thread
// in chunks of at most 64 samples together with the module's complete
// normalised value list.
class ModuleEngine
{
public:
    virtual ~ModuleEngine() = default;

    // Message side, audio held out. Resets all DSP state and applies the
    // values at once.
    virtual juce::Result prepare (int maxBlock, int numChannels, const float* values, std::size_t count,
                                  double sampleRate, bool bypass) = 0;

    // Audio thread. In place; false leaves the block as it came in.
    virtual bool process (float* const* channels, int numChannels, int numSamples, const float* values,
                          std::size_t count, bool bypass) = 0;

    // Samples at the prepared rate.
    virtual int getLatencySamples() = 0;

    // Audio thread, after every process call.
    virtual MeterSnapshot getMeters() = 0;

    virtual double getTailSeconds() { return 0.25; }

    // Audio thread. The key channels stay valid until the next call, which
    // the rack makes with (null, 0) after the chunk.
    virtual void setExternalKey (const float* const* keyChannels, int numKeyChannels, bool flag) {}

    virtual bool hasKeyDetector() { return false; }

    // Audio thread once per block (force only on the first block after a
    // preparation); message side before prepare.
    virtual void setTempo (bool force, double bpm) {}

    // Message side: takes effect at the next preparation.
    virtual void setLowLatency (bool enabled) {}

    // Message side: analysis snapshot.
    virtual juce::var query (bool reset) { return {}; }

    // Message side: the message names its operation in "op".
    virtual juce::var handleCommand (const juce::var& message, const float* values, std::size_t count) = 0;
};

} // namespace orvik
