#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <juce_core/juce_core.h>

#include "Shared/OnePole.h"
#include "Shared/TapeEcho/TapeEchoSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/LinearRamp.h"

namespace orvik::tapeecho
{

// The tape echo of the two tape echo modules: a loop of tape past one record
// head and three playback heads, its speed free or locked to a tempo
// division and modulated by wow, flutter and a slow drift, with a band
// limit and bass and treble shelves in the echo path, a soft limit and a
// saturating record stage, splice dropouts, and a spring reverb of three
// all-pass lines fed from the input. The tape runs on the mono sum; the
// echo and the spring are panned back onto one or two channels.
//
// Threads: prepare and commands on the message side (prepare while the
// audio thread is held out); process, setTempo and setSettings without
// immediate on the audio thread. Only the splice request crosses from the
// message side while audio runs, and only the head display values cross
// back, each a single atomic word.
class Unit
{
public:
    // Samples the kernel works through at a time. Every read of the tape
    // loop and of the spring lines lies further back than this (the shortest
    // echo is 69 ms, the shortest spring line 33.7 ms), so a chunk's reads
    // can all be taken before its writes.
    static constexpr int chunkSamples = 64;
    static constexpr int allpassStages = 24;
    static constexpr int springLineCount = 3;

    Unit() = default;
    Unit (const Unit&) = delete;
    Unit& operator= (const Unit&) = delete;

    // Message side. 1 or 2 channels at a finite 44100..192000 Hz (the unit
    // never oversamples). Sizes and clears every buffer and state and puts
    // the settings it holds in force at once: its built-in ones the first
    // time, afterwards the last settings it accepted, so that a module
    // whose new values are then refused plays on as before.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Refused (false, nothing applied) before preparation or when a field
    // is out of range. Changed settings move the tape section and the ramp
    // targets; immediate lands every speed, pre-delay and ramp on its
    // target. Audio thread when immediate is false; no allocation.
    bool setSettings (const Settings& next, bool immediate);

    // Audio thread (and the rack's preparation). The tempo arrives held to
    // 20..999 BPM; a new one moves the synced speed and pre-delay targets,
    // and force makes the speed and pre-delay jump to their targets.
    void setTempo (bool force, double bpm) noexcept;

    // Audio thread. In place; false (the block untouched) before
    // preparation, for a null array or channel, a negative count or another
    // channel count than prepared.
    bool process (float* const* channels, int numChannels, int numSamples) noexcept;

    // Audio thread: input and output peaks, and the record head's peak and
    // RMS, of the last block.
    void fillMeters (MeterSnapshot& meters) const noexcept;

    // Seconds until the echoes and the spring die away below -120 dB;
    // +infinity when the loop gain reaches 1.
    double getTailSeconds() const noexcept { return tailSeconds; }

    // Message side: "splice" asks for a splice dropout at the next block
    // (answer: an empty object); "display" answers {"heads": [three delays
    // in ms, 0 for a head the mode does not read]} as of the last block.
    // Anything else answers void.
    juce::var handleCommand (const juce::var& message, const float* values, std::size_t count);

    // What the commands do, for callers that hold the unit itself.
    void requestSplice() noexcept { spliceRequest.store (1, std::memory_order_release); }
    float getHeadDisplayMs (int head) const noexcept
    {
        return headDisplayMs[(std::size_t) head].load (std::memory_order_relaxed);
    }

    bool isPrepared() const noexcept { return prepared; }
    const Settings& getSettings() const noexcept { return settings; }
    double getTempo() const noexcept { return tempo; }
    double getSpeedRatio() const noexcept { return speedRatio; }
    double getTargetSpeedRatio() const noexcept { return targetSpeedRatio; }
    double getPredelaySamples() const noexcept { return predelay; }
    double getTargetPredelaySamples() const noexcept { return targetPredelay; }
    int getSpliceLength() const noexcept { return spliceLength; }
    int getLevelRampLength() const noexcept { return echoLevelRamp.length; }
    int getBypassRampLength() const noexcept { return bypassRamp.length; }

    // Buffer sizes in samples, 0 before preparation.
    std::size_t getTapeLoopSize() const noexcept { return tapeLoop.size(); }
    std::size_t getPredelayBufferSize() const noexcept { return predelayBuffer.size(); }
    std::size_t getSpringLineSize() const noexcept { return springLines[0].size(); }

private:
    friend struct UnitProbe; // the tests' view of the signal state

    // One chunk of the kernel, sample by sample: the mono input and its
    // saturated form, the per-sample speed terms, the head sum, and what the
    // tape and the spring produce. The speed terms run a quad at a time from
    // any start, so their rows reach three samples past the chunk; every row
    // only ever holds finite values.
    struct TapeRows
    {
        static constexpr int padded = chunkSamples + 4;
        alignas (32) float mono[chunkSamples] {};
        alignas (32) float saturated[chunkSamples] {};
        alignas (32) float echo[chunkSamples] {};
        alignas (32) float spring[chunkSamples] {};
        alignas (32) float record[chunkSamples] {};
        alignas (32) double ratio[padded] {};
        alignas (32) double wow[padded] {};
        alignas (32) double flutter[padded] {};
        alignas (32) double drift[padded] {};
        alignas (32) double speed[padded] {};
        alignas (32) double heads[chunkSamples] {};
        alignas (32) double predelay[chunkSamples] {};
    };

    void allocateBuffers (double sampleRate);
    void updateParameters (const Settings& s, bool immediate) noexcept;
    void updateTail (const Settings& s) noexcept;
    double computeTargetSpeedRatio() const noexcept;
    double computeTargetPredelay() const noexcept;
    void clearSignalState() noexcept;
    void jumpRamps() noexcept;
    void publishHeadDisplay() noexcept;

    template <int channelCount>
    void processChunk (float* const* channels, int start, int numSamples) noexcept;
    void runTape (int from, int count) noexcept;
    void runSpring (int from, int count) noexcept;
    template <int channelCount>
    int mixChunk (const float (&in)[2][chunkSamples], const float (&ramps)[8][chunkSamples], float (&out)[2][chunkSamples],
                  int from, int end) const noexcept;

    // Message side to audio thread, and back.
    std::atomic<std::uint8_t> spliceRequest { 0 };
    std::array<std::atomic<float>, headCount> headDisplayMs {};

    Settings settings; // in force
    bool prepared = false;
    int numChannels = 0;
    double rate = 48000.0;
    double tempo = 140.0;
    double tailSeconds = 0.0;

    // The tape section, from the settings in force.
    Settings section;
    unsigned headMask = 0;
    bool springOn = false;
    float headFeedback = 0.0f, inputGain = 1.0f, bassAmount = 0.0f, trebleAmount = 0.0f;
    double wowDepth = 0.0, flutterDepth = 0.0;
    std::array<double, headCount> headSamples {}; // head times x rate

    OnePole tapeLowPass, tapeHighPass, bassBand, trebleBand, springTone, springLowCut;

    std::vector<float> tapeLoop, predelayBuffer;
    std::array<std::vector<float>, springLineCount> springLines;
    std::size_t tapeWrite = 0, predelayWrite = 0, springWrite = 0; // the three lines move together
    std::array<std::size_t, springLineCount> springLineDelay {};
    // One lane per spring line (the fourth idles at 0), stage by stage.
    alignas (32) std::array<dsp::DoubleQuad, allpassStages> allpass {};

    int spliceCountdown = 0, spliceLength = 0;
    std::uint32_t noise = 12345;
    double wowPhase = 0.0, flutterPhase = 0.0, drift = 0.0;
    double wowStep = 0.0, flutterStep = 0.0, driftStep = 0.0;
    double speedRatio = 1.0, targetSpeedRatio = 1.0, speedSmoothing = 0.0;
    double predelay = 0.0, targetPredelay = 0.0, predelaySmoothing = 0.0;

    LinearRamp echoLevelRamp, springLevelRamp, dryGainRamp, outputGainRamp, echoPanRamp, springPanRamp, mixRamp,
        bypassRamp;

    TapeRows rows;

    float inputPeak = 0.0f, outputPeak = 0.0f, recordPeak = 0.0f;
    double recordMeanSquare = 0.0, meterCoefficient = 0.0;
};

} // namespace orvik::tapeecho
