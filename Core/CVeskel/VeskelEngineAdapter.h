#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Core/CVeskel/SpectrumAnalyser.h"
#include "Core/CVeskel/VeskelEngine.h"
#include "engine/ModuleEngine.h"

namespace orvik
{

// The equaliser behind the engine interface. It owns the engine pair, the
// analyser rings, the last accepted values and a pending copy of the last
// refused ones: a refused configuration is not offered again until the
// values change, and the engine plays on with what it accepted.
class VeskelEngineAdapter final : public ModuleEngine
{
public:
    VeskelEngineAdapter();
    ~VeskelEngineAdapter() override;

    // A monotonic clock resolving well below a millisecond.
    static double monotonicSeconds() noexcept;

    juce::Result prepare (int maxBlock, int numChannels, const float* values, std::size_t count, double sampleRate,
                          bool bypass) override;
    bool process (float* const* channels, int numChannels, int numSamples, const float* values, std::size_t count,
                  bool bypass) override;
    int getLatencySamples() override;
    MeterSnapshot getMeters() override;
    // The latency over 44100 (at every rate) plus 0.25 s.
    double getTailSeconds() override;
    void setExternalKey (const float* const* keyChannels, int numKeyChannels, bool flag) override;
    bool hasKeyDetector() override { return true; }
    // The editor's commands ("band-listen", "spectrum", "match-reset",
    // "match-capture", "match", "sketch"); a command never changes the
    // module's values, "match" and "sketch" only propose some. Message
    // thread, one command at a time (the rack holds its edit lock); the
    // audio thread may be writing the analyser rings meanwhile.
    juce::var handleCommand (const juce::var& message, const float* values, std::size_t count) override;

    // The response cache: the curves drawn from responseValues, rebuilt
    // only when the values change, and the revision that lets the editor
    // skip curves it already has.
    std::vector<float> responseValues;
    juce::var eqChannels, bandCurves;
    std::int32_t responseRevision = 0;
    juce::String defaultPlacement;
    // The band the editor listens to, -1 for none: written by the message
    // thread, read once per block.
    std::atomic<std::int32_t> bandListen { -1 };
    veskel::SpectrumAnalyser analyser;
    // The captured reference spectrum on the fit grid, or empty.
    std::vector<double> matchReference;
    double sampleRate = 48000.0;
    // Seconds on the monotonic clock at the previous "spectrum", 0 for none.
    double lastSpectrumTime = 0.0;
    // The clock "spectrum" reads; tests may set their own.
    double (*secondsNow)() noexcept = monotonicSeconds;
    const float* const* keyChannels = nullptr;
    std::int32_t keyChannelCount = 0;
    bool keyInUse = false;
    veskel::Engine engine;
    std::vector<float> acceptedValues, pendingValues;
    bool acceptedBypass = false, hasPending = false, pendingBypass = false;
    MeterSnapshot meters {};
    // Configurations offered to the engine since preparation.
    std::uint64_t updatesOffered = 0;
};

std::unique_ptr<ModuleEngine> createVeskelAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik
