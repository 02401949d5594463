// orvik-main-job: renders a demo signal through the rack and through every
// single-module plug-in whose module has an engine, writes one WAV file per
// plug-in and prints a table of latency, levels, loudness and CPU load.

#include "tools/host/CommandLine.h"
#include "tools/host/Signals.h"
#include "tools/main-job/DemoRack.h"
#include "tools/main-job/DemoSignal.h"
#include "tools/main-job/MainJob.h"

#include <juce_events/juce_events.h>

#include <iostream>

namespace
{

using namespace orvik::tools;

constexpr int exitFailures = 1;
// Passed to every worker as --block and printed in the job's heading, so the text and the renders
// agree.
constexpr int blockSize = 512;
// Applies to each child process, not to the whole job: 180000 ms gives every plug-in three
// minutes, and the renders run one after another.
constexpr int renderTimeoutMs = 180000;

const char* const usage = R"(Usage: orvik-main-job [options]

  --plugins <folder>   the build's plug-in folder, holding VST3/<name>.vst3
                       (default: this build's)
  --bundle <path>      render this bundle instead of the deliverables
                       (repeatable; the row is named after the file, and
                       C-Pellory.vst3 is the rack and gets the demo chain)
  --out <folder>       where the demo signal and the rendered files go
                       (default: ./main-job)

Exit status: 0 every plug-in rendered, 1 some failed (their rows say why),
2 a usage or file error.
)";

struct Options
{
    juce::File pluginFolder { ORVIK_DEFAULT_PLUGIN_FOLDER };
    // Left empty, the job renders the deliverables of pluginFolder; one entry is enough to replace
    // that whole list.
    std::vector<juce::File> bundles;
    // The output folder; for a worker, the file it writes.
    juce::File out = juce::File::getCurrentWorkingDirectory().getChildFile ("main-job");
    bool help = false;

    // The worker, one plug-in in a process of its own (--render, --in,
    // --block and --out as the output file).
    juce::File render;
    juce::File renderInput;
    int renderBlock = blockSize;
    bool renderDemoChain = false;
};

// Relative paths are taken from the working directory, while an absolute one passes through
// getChildFile unchanged. The first bad argument ends the parse with a message.
juce::Result parse (const juce::StringArray& args, Options& options)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    for (int i = 0; i < args.size(); ++i)
    {
        const auto arg = args[i];
        const auto takesValue = arg == "--plugins" || arg == "--bundle" || arg == "--out" || arg == "--render" || arg == "--in"
                                || arg == "--block";
        if (takesValue && i + 1 >= args.size())
            return juce::Result::fail (arg + " needs a value.");
        // The value is consumed whatever it looks like, so "--out --bundle" names a folder called
        // --bundle. Stepping i here makes the loop go on with the next option.
        const auto value = takesValue ? args[++i] : juce::String();

        if (arg == "--help" || arg == "-h")
            options.help = true;
        else if (arg == "--plugins")
            options.pluginFolder = cwd.getChildFile (value);
        else if (arg == "--bundle")
            options.bundles.push_back (cwd.getChildFile (value));
        else if (arg == "--out")
            options.out = cwd.getChildFile (value);
        else if (arg == "--render")
            options.render = cwd.getChildFile (value);
        else if (arg == "--in")
            options.renderInput = cwd.getChildFile (value);
        else if (arg == "--demo-chain")
            options.renderDemoChain = true;
        else if (arg == "--block")
        {
            // The length limit keeps the number well inside an int before getIntValue reads it:
            // "512" passes, "0" fails the last test, "-5" the first. An empty value needs its own
            // test, since containsOnly accepts it.
            if (! value.containsOnly ("0123456789") || value.isEmpty() || value.length() > 5 || value.getIntValue() < 1)
                return juce::Result::fail ("--block takes a whole number of samples from 1 to 99999, not \"" + value + "\".");
            options.renderBlock = value.getIntValue();
        }
        else
            return juce::Result::fail ("Unknown argument \"" + arg + "\".");
    }
    // Checked after the loop because the two options may come in either order.
    if (options.render != juce::File() && options.renderInput == juce::File())
        return juce::Result::fail ("--render needs --in.");
    return juce::Result::ok();
}

int fail (const juce::String& message)
{
    return orvik::tools::failWith ("orvik-main-job", message);
}

// The child's side of runPlugin. Standard output is the channel back to the parent, so the keys
// printed here must match those that parseReport and lastErrorLine look for.
int renderOne (const Options& options)
{
    RenderReport report;
    const auto rendered = renderThroughPlugin (options.render, options.renderDemoChain, options.renderInput, options.out, options.renderBlock, report);
    if (rendered.failed())
    {
        std::cout << "error=" << rendered.getErrorMessage() << std::endl;
        return exitError;
    }
    std::cout << formatReport (report) << std::flush;
    return 0;
}

// A folder or demo file that can't be written ends the job, while a plug-in's failure only fills
// its row and the loop goes on.
int runJob (const Options& options)
{
    if (! options.out.isDirectory() && ! options.out.createDirectory())
        return fail ("The output folder \"" + options.out.getFullPathName() + "\" could not be created.");

    const auto demo = generateDemoSignal();
    // Measured once from the buffer and copied into each row. The sample count, 9 s x 48000 =
    // 432000, is also what runPlugin requires of every output file.
    JobInput input { options.out.getChildFile ("demo-input.wav"), demo.getNumSamples(), demoSampleRate,
                     measure (demo, demoSampleRate) };
    // Has to be on disk before the loop, since each worker opens this file itself.
    if (const auto written = writeWavFile (input.file, demo, demoSampleRate); written.failed())
        return fail (written.getErrorMessage());

    auto plugins = deliverablePlugins (options.pluginFolder);
    if (! options.bundles.empty())
    {
        plugins.clear();
        for (const auto& bundle : options.bundles)
            plugins.push_back (pluginFromBundle (bundle));
    }

    std::cout << "Demo signal: " << juce::String (demo.getNumSamples() / demoSampleRate, 1) << " s, " << demo.getNumChannels()
              << " channels, " << juce::String (demoSampleRate, 0) << " Hz, " << input.file.getFullPathName() << "\n"
              << "Rendering " << plugins.size() << " plug-in" << (plugins.size() == 1 ? "" : "s") << " in blocks of "
              << blockSize << " samples.\n\n"
              << std::flush;

    // The program starts itself again with --render, which sends main to renderOne in the child.
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    std::vector<JobRow> rows;
    int failures = 0;
    for (const auto& plugin : plugins)
    {
        // One render at a time, so the job's own renders don't compete for the processor while
        // their CPU load is taken.
        rows.push_back (runPlugin (self, plugin, input, options.out, blockSize, renderTimeoutMs));
        failures += rows.back().failure.isNotEmpty() ? 1 : 0;
    }

    std::cout << formatTable (rows) << "\n";
    // These notes speak of the built-in list, so they are left out when bundles were given by
    // path.
    if (options.bundles.empty())
    {
        std::cout << "The rack (C-Pellory) runs the demo chain " << demoChain().joinIntoString (" > ")
                  << ", each module at its defaults, set through its host state.\n";
        if (const auto left = deliverablesWithoutEngine(); ! left.isEmpty())
            std::cout << "Not rendered (no engine for their module type yet): " << left.joinIntoString (", ") << ".\n";
    }
    std::cout << "Rendered files: " << options.out.getFullPathName() << "\n";
    if (failures > 0)
    {
        std::cout << failures << " of " << plugins.size() << " plug-ins failed.\n" << std::flush;
        return exitFailures;
    }
    std::cout << std::flush;
    return 0;
}

} // namespace

int main (int argc, char* argv[])
{
    // A set render path marks a worker; without it the process is the parent that starts the
    // workers.
    return orvik::tools::runCommandLine<Options> (argc, argv, "orvik-main-job", usage, parse, [] (const Options& options) {
        return options.render != juce::File() ? renderOne (options) : runJob (options);
    });
}
