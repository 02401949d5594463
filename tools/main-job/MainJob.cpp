/*
 * Picks the plug-ins to render, renders each in a child process and turns the results into table
 * rows. runPlugin is the parent's half: it starts the worker with workerArguments, reads the
 * printed text through parseReport, then measures the WAV file the worker wrote.
 * renderThroughPlugin is the worker's half, and its figures travel back through formatReport. The
 * halves share no memory, only arguments, printed lines and files, so each writer and its reader
 * must change together. A failure on either side ends as text in the row, which formatTable shows
 * in place of the figures.
 */
#include "tools/main-job/MainJob.h"

#include "engine/registry/ModuleTable.h"
#include "plugin/Deliverables.h"
#include "tools/host/PluginHost.h"
#include "tools/host/ProcessRun.h"
#include "tools/host/Signals.h"
#include "tools/main-job/DemoRack.h"
#include "tools/main-job/Measure.h"

#include <cmath>

namespace orvik::tools
{
namespace
{

bool hasEngine (std::string_view typeId)
{
    const auto* row = registry::findModuleRow (typeId);
    return row != nullptr && row->createEngine != nullptr;
}

// The length is passed along because a string_view need not end in a null.
juce::String text (std::string_view view)
{
    return juce::String::fromUTF8 (view.data(), (int) view.size());
}

// Searching from the end lets the worker's last word win over lines printed before it. Only the
// first "=" is cut, so "error=rate=0" gives "rate=0"; without such a line the result is empty and
// runPlugin words the failure itself.
juce::String lastErrorLine (const juce::String& output)
{
    const auto lines = juce::StringArray::fromLines (output.trim());
    for (int i = lines.size(); --i >= 0;)
        if (lines[i].startsWith ("error="))
            return lines[i].fromFirstOccurrenceOf ("=", false, false);
    return {};
}

// Silence measures as minus infinity, so that is spelled out. Padding never cuts: -0.5 at width 7
// with two decimals gets two spaces before "-0.50", while a longer number keeps its digits and
// pushes the row out.
juce::String figure (double value, int width, int decimals)
{
    const auto shown = std::isfinite (value) ? juce::String (value, decimals) : juce::String (value < 0.0 ? "-inf" : "inf");
    return shown.paddedLeft (' ', width);
}

} // namespace

std::vector<JobPlugin> deliverablePlugins (const juce::File& pluginFolder)
{
    std::vector<JobPlugin> plugins;
    // An empty typeId marks the rack, which is taken without asking for an engine.
    for (const auto& row : deliverables)
        if (row.typeId.empty() || hasEngine (row.typeId))
        {
            const auto name = text (row.deliverable);
            plugins.push_back ({ name, pluginFolder.getChildFile ("VST3").getChildFile (name + ".vst3"), row.typeId.empty() });
        }
    return plugins;
}

// Only the file name decides, so a copy of the rack in another folder still gets the demo chain,
// and a name missing from the table is treated as a single-module plug-in.
JobPlugin pluginFromBundle (const juce::File& bundle)
{
    const auto name = bundle.getFileNameWithoutExtension();
    const auto* row = findDeliverable (name.toStdString());
    return { name, bundle, row != nullptr && row->typeId.empty() };
}

// The condition is the exact opposite of the one in deliverablePlugins, so each deliverable falls
// into one list or the other.
juce::StringArray deliverablesWithoutEngine()
{
    juce::StringArray names;
    for (const auto& row : deliverables)
        if (! row.typeId.empty() && ! hasEngine (row.typeId))
            names.add (text (row.deliverable));
    return names;
}

Levels measure (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    return { peakDbfs (audio), integratedLufs (audio, sampleRate) };
}

// Stops at the first step that fails. The output file is written last, so a failure before that
// leaves none behind.
juce::Result renderThroughPlugin (const juce::File& bundle, bool rack, const juce::File& inputFile, const juce::File& outputFile,
                                  int blockSize, RenderReport& report)
{
    juce::AudioBuffer<float> input;
    double rate = 0.0;
    if (const auto read = readAudioFile (inputFile, input, rate); read.failed())
        return read;

    PluginHost host;
    if (const auto loaded = host.load (bundle); loaded.failed())
        return loaded;
    if (rack)
    {
        juce::MemoryBlock chained;
        if (const auto built = withDemoChain (host.saveState(), chained); built.failed())
            return built;
        host.restoreState (chained);
    }
    if (const auto prepared = host.prepare (rate, blockSize); prepared.failed())
        return prepared;
    // A rack that refused the state would pass the audio through and look
    // like a chain that does nothing.
    if (rack)
        if (const auto types = rackModuleTypes (host.saveState()); types != demoChain())
            return juce::Result::fail ("The rack did not take the demo chain from its host state; it holds "
                                       + (types.isEmpty() ? juce::String ("no modules") : types.joinIntoString (", ")) + ".");

    juce::AudioBuffer<float> output;
    RenderStats stats;
    if (const auto rendered = host.render (input, output, blockSize, &stats); rendered.failed())
        return rendered;
    if (output.getNumChannels() < 1)
        return juce::Result::fail ("The plug-in has no output channels.");

    report.latencySamples = host.latencySamples();
    report.cpuPercent = stats.cpuPercent;
    return writeWavFile (outputFile, output, rate);
}

juce::StringArray workerArguments (const JobPlugin& plugin, const juce::File& inputFile, const juce::File& outputFile,
                                   int blockSize)
{
    juce::StringArray arguments { "--render", plugin.bundle.getFullPathName(), "--in", inputFile.getFullPathName(), "--out",
                                  outputFile.getFullPathName(), "--block", juce::String (blockSize) };
    if (plugin.rack)
        arguments.add ("--demo-chain");
    return arguments;
}

juce::String formatReport (const RenderReport& report)
{
    return "latency=" + juce::String (report.latencySamples) + "\ncpu_percent=" + juce::String (report.cpuPercent, 6) + "\n";
}

// A plug-in may print to the same output, so other lines are skipped and a repeated key takes its
// last valid value. Both keys are required: "latency=64" and "cpu_percent=1.250000" give 64 and
// 1.25, while "latency=-1" isn't all digits and leaves no report.
std::optional<RenderReport> parseReport (const juce::String& printed)
{
    std::optional<int> latency;
    std::optional<double> cpu;
    for (const auto& line : juce::StringArray::fromLines (printed))
    {
        const auto value = line.fromFirstOccurrenceOf ("=", false, false).trim();
        if (line.startsWith ("latency=") && value.containsOnly ("0123456789") && value.isNotEmpty())
            latency = value.getIntValue();
        else if (line.startsWith ("cpu_percent=") && value.isNotEmpty())
            cpu = value.getDoubleValue();
    }
    if (! latency || ! cpu)
        return std::nullopt;
    return RenderReport { *latency, *cpu };
}

// Every way out returns a row with its name and input levels; the output figures are set only when
// failure is still empty at the end.
JobRow runPlugin (const juce::File& executable, const JobPlugin& plugin, const JobInput& input, const juce::File& outputFolder,
                  int blockSize, int timeoutMs)
{
    JobRow row;
    row.name = plugin.name;
    row.input = input.levels;

    // A file left by an earlier run must not pass for this one's.
    const auto outputFile = outputFolder.getChildFile (plugin.name + ".wav");
    if (outputFile.exists() && ! outputFile.deleteFile())
    {
        row.failure = "\"" + outputFile.getFullPathName() + "\" could not be replaced.";
        return row;
    }
    if (! plugin.bundle.exists())
    {
        row.failure = "There is no plug-in at \"" + plugin.bundle.getFullPathName() + "\".";
        return row;
    }

    juce::StringArray command (executable.getFullPathName());
    command.addArray (workerArguments (plugin, input.file, outputFile, blockSize));
    const auto run = runProcess (command, timeoutMs);
    const auto report = parseReport (run.output);
    // The order matters: an exit status says nothing about a process that never started or was
    // stopped at the time limit. Status 0 without a full report counts as a failure too.
    if (! run.started)
        row.failure = "The renderer " + executable.getFullPathName() + " could not be started.";
    else if (run.timedOut)
        row.failure = "The render did not finish within " + juce::String (timeoutMs / 1000) + " s.";
    else if (run.exitCode != 0 || ! report)
    {
        const auto error = lastErrorLine (run.output);
        // The framework reports 0 for a process a signal ended.
        if (error.isNotEmpty())
            row.failure = error;
        else if (run.exitCode != 0)
            row.failure = "The render stopped without a result (exit status " + juce::String (run.exitCode) + ").";
        else
            row.failure = "The render crashed or was killed before it finished.";
    }
    if (row.failure.isNotEmpty())
        return row;

    juce::AudioBuffer<float> output;
    double outputRate = 0.0;
    // An exit status of 0 isn't enough: the file must also open and match the input in length and
    // rate, 432000 samples at 48000 Hz for the demo signal, or the levels would not be comparable.
    if (const auto read = readAudioFile (outputFile, output, outputRate); read.failed())
        row.failure = read.getErrorMessage();
    else if (output.getNumSamples() != input.samples || outputRate != input.sampleRate)
        row.failure = "The output holds " + juce::String (output.getNumSamples()) + " samples at " + juce::String (outputRate)
                      + " Hz instead of " + juce::String (input.samples) + " at " + juce::String (input.sampleRate) + " Hz.";
    if (row.failure.isNotEmpty())
        return row;

    // report holds a value here, as a missing one has set failure and returned above.
    row.latencySamples = report->latencySamples;
    row.cpuPercent = report->cpuPercent;
    row.output = measure (output, outputRate);
    return row;
}

juce::String formatTable (const std::vector<JobRow>& rows)
{
    int nameWidth = 7; // "Plug-in"
    for (const auto& row : rows)
        nameWidth = std::max (nameWidth, row.name.length());

    // Cells arrive already padded to their column's width, such as 7 for latency and 12 for output
    // loudness, so the headings and the figure calls must keep the same widths.
    const auto line = [&] (const juce::String& name, const juce::StringArray& cells)
    {
        auto text = name.paddedRight (' ', nameWidth);
        for (const auto& cell : cells)
            text << "  " << cell;
        return text.trimEnd() + "\n";
    };

    juce::String table;
    table << line ("Plug-in", { "Latency", "In peak", "In loudness", "Out peak", "Out loudness", "   CPU" });
    table << line ("", { "samples", "   dBFS", "       LUFS", "    dBFS", "        LUFS", "% real" });
    for (const auto& row : rows)
    {
        if (row.failure.isNotEmpty())
            table << line (row.name, { "failed: " + row.failure });
        else
            table << line (row.name, { juce::String (row.latencySamples).paddedLeft (' ', 7), figure (row.input.peakDbfs, 7, 2),
                                       figure (row.input.loudnessLufs, 11, 2), figure (row.output.peakDbfs, 8, 2),
                                       figure (row.output.loudnessLufs, 12, 2), figure (row.cpuPercent, 6, 2) });
    }
    return table;
}

} // namespace orvik::tools
