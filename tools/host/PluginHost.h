#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace orvik::tools
{

// One host parameter of a loaded plug-in as the host sees it.
struct ParameterInfo
{
    int index = 0;
    juce::String id;
    juce::String name;
    float value = 0.0f; // normalised
    juce::String text;
};

// What one render measured.
struct RenderStats
{
    std::int64_t samples = 0;
    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
    double outputRms = 0.0;
    // Time spent inside the plug-in's process calls, as a share of the
    // audio's duration.
    double cpuPercent = 0.0;
};

// Loads one VST3 or LV2 plug-in from its bundle and runs it offline: sets
// parameters, prepares it at a rate and block size, renders buffers through
// it, reads its latency and state. Everything here runs on the thread that
// owns the juce::MessageManager (a juce::ScopedJuceInitialiser_GUI in main or
// in the test), which is also the thread the hosted formats expect.
class PluginHost
{
public:
    PluginHost();
    ~PluginHost();

    // Takes an instance made elsewhere (tests build in-process ones).
    explicit PluginHost (std::unique_ptr<juce::AudioPluginInstance> instance);

    // bundle: a ".vst3" bundle, or an ".lv2" bundle directory. lv2Uri picks
    // one plug-in of an LV2 bundle; empty takes the bundle's only one.
    juce::Result load (const juce::File& bundle, const juce::String& lv2Uri = {});

    bool isLoaded() const noexcept { return instance != nullptr; }
    juce::AudioPluginInstance& plugin() const noexcept { return *instance; }
    juce::String formatName() const;
    int mainInputChannels() const;
    int outputChannels() const;

    std::vector<ParameterInfo> parameters() const;

    // key: a parameter index, its id or its name (ids before names, names
    // without regard to case); value: normalised, 0..1.
    juce::Result setParameter (const juce::String& key, float normalisedValue);

    // Prepares for rendering. Hosted plug-ins may receive values set here
    // only with the next processed block (LV2), and hosts learn the latency
    // of a preparation late (a VST3 host reads it before it activates the
    // plug-in, an LV2 host after each block). So the plug-in is prepared
    // twice around a silent block, and a second silent block lets an LV2
    // plug-in report the latency of the final preparation.
    juce::Result prepare (double sampleRate, int blockSize);

    double sampleRate() const noexcept { return preparedRate; }
    int blockSize() const noexcept { return preparedBlock; }

    // The latency the plug-in reported to this host, in samples.
    int latencySamples() const;

    // Runs input through the plug-in in blocks of blockSize (which may exceed
    // the prepared block size; a VST3 plug-in, whose format forbids that, gets
    // such blocks in pieces of the prepared size) and returns the output
    // channels. Input
    // channel c feeds plug-in input c, the last one repeating for the rest of
    // the main bus; inputs beyond the main bus (a sidechain) get silence.
    juce::Result render (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int blockSize,
                         RenderStats* stats = nullptr);

    juce::MemoryBlock saveState() const;
    void restoreState (const juce::MemoryBlock& state);

private:
    void processSilence (int samples);

    juce::AudioPluginFormatManager formats;
    juce::AudioPluginFormat* vst3 = nullptr; // owned by formats
    juce::AudioPluginFormat* lv2 = nullptr;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::AudioBuffer<float> scratch;
    juce::MidiBuffer midi;
    double preparedRate = 0.0;
    int preparedBlock = 0;
};

// Plug-in URIs an LV2 bundle's manifest declares, in the order written.
juce::StringArray lv2PluginUris (const juce::File& bundle);

} // namespace orvik::tools
