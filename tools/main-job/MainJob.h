#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace orvik::tools
{

// One plug-in the job renders through: its deliverable name and bundle.
struct JobPlugin
{
    juce::String name;
    juce::File bundle;
    bool rack = false; // gets the demo chain through its host state
};

// The rack and every single-module deliverable whose module type has an
// engine, as VST3 bundles of a build's plug-in folder
// (<folder>/VST3/<deliverable>.vst3), in the deliverables' order.
std::vector<JobPlugin> deliverablePlugins (const juce::File& pluginFolder);

// A bundle given by path, named after its file; the rack's bundle
// ("C-Pellory.vst3") is the rack.
JobPlugin pluginFromBundle (const juce::File& bundle);

// The single-module deliverables left out because their module type has no
// engine yet.
juce::StringArray deliverablesWithoutEngine();

// Level and loudness of one file.
struct Levels
{
    double peakDbfs = 0.0;
    double loudnessLufs = 0.0;
};

Levels measure (const juce::AudioBuffer<float>& audio, double sampleRate);

// One row of the table: the measurements, or why there are none.
struct JobRow
{
    juce::String name;
    juce::String failure; // empty when the plug-in rendered
    int latencySamples = 0;
    Levels input;
    Levels output;
    double cpuPercent = 0.0;
};

// What one render reported.
struct RenderReport
{
    int latencySamples = 0;
    double cpuPercent = 0.0;
};

// Loads the plug-in, gives a rack the demo chain through its host state,
// prepares it at the file's rate and blockSize, renders the input file
// through it and writes the output file (same length, the plug-in's output
// channels, 32-bit float WAV). Runs on the message thread.
juce::Result renderThroughPlugin (const juce::File& bundle, bool rack, const juce::File& inputFile, const juce::File& outputFile,
                                  int blockSize, RenderReport& report);

// The demo signal as written to the output folder, with what was measured
// of it.
struct JobInput
{
    juce::File file;
    int samples = 0;
    double sampleRate = 0.0;
    Levels levels;
};

// Renders one plug-in in a child process (executable run with the worker
// arguments), so a plug-in that crashes or hangs costs its own row only,
// then measures the file it wrote.
JobRow runPlugin (const juce::File& executable, const JobPlugin& plugin, const JobInput& input,
                  const juce::File& outputFolder, int blockSize, int timeoutMs);

// The arguments that make the main-job program render one plug-in and
// print its report (the other side of runPlugin).
juce::StringArray workerArguments (const JobPlugin& plugin, const juce::File& inputFile, const juce::File& outputFile,
                                   int blockSize);

// The worker's printed report, and its reading.
juce::String formatReport (const RenderReport& report);
std::optional<RenderReport> parseReport (const juce::String& printed);

// The table: a header, then one line per row; a failed row names the
// failure in place of its figures.
juce::String formatTable (const std::vector<JobRow>& rows);

} // namespace orvik::tools
