// orvik-host: loads one built VST3 or LV2 plug-in and renders audio through
// it offline, without a display. Prints key=value lines for scripts.

#include "tools/host/CommandLine.h"
#include "tools/host/PluginHost.h"
#include "tools/host/Signals.h"
#include "tools/host/Sweep.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

namespace
{

using orvik::tools::PluginHost;

// Status of a run that went through to its end but had at least one failing sweep case. It differs
// from exitError so that a script can tell a plug-in that failed the check from a run that broke
// off on bad arguments, a plug-in or a file.
constexpr int exitCheckFailed = 1;
using orvik::tools::exitError;
// 67,108,864 bytes. A state file of exactly this size is still read; one byte more is refused.
constexpr std::int64_t maxStateBytes = 64 * 1024 * 1024;

// The defaults and limits quoted here are plain text, repeated from Options, parse() and
// maxStateBytes, so a change there has to be made here too.
const char* const usage = R"(Usage: orvik-host <bundle> [options]

  <bundle>                a .vst3 bundle or an .lv2 bundle folder
  --uri <uri>             the plug-in to open from an LV2 bundle holding several
  --list-parameters       print every parameter: index, id, name, value, text
  --set <param>=<value>   set a parameter, named by index, id or name, to a
                          normalised value from 0 to 1 (repeatable)
  --rate <hz>             sample rate (default: the input file's, else 48000)
  --block <samples>       block size (default 512)
  --in <file>             input signal (WAV or AIFF)
  --generate <signal>     noise, sine (1 kHz) or impulse, peak -6 dBFS
                          (default noise when rendering without --in)
  --seconds <s>           length of the generated signal (default 1)
  --out <file>            write the output as 32-bit float WAV
  --latency               prepare and print the latency the plug-in reports
  --state-in <file>       restore the plug-in state from a file first
  --state-out <file>      save the plug-in state to a file at the end
  --sweep                 44.1/48/96/192 kHz x blocks 1/64/512/4096, and a
                          block twice the prepared size: noise in, no NaN,
                          infinity or subnormal out, impulse delay = latency

Exit status: 0 done, 1 a sweep case failed, 2 a usage, plug-in or file error.
)";

// Filled by parse() and then only read by run(). A default-constructed juce::File means that the
// option was not given.
struct Options
{
    juce::File bundle;
    juce::String uri;
    bool listParameters = false;
    // Kept in command-line order with duplicates, so a later --set for the same parameter is
    // applied after the earlier one.
    std::vector<std::pair<juce::String, float>> sets;
    // Empty unless --rate is given, because run() treats the two cases differently: an explicit
    // rate must equal the input file's, while the 48000 default gives way to it.
    std::optional<double> rate;
    int block = 512;
    juce::File input;
    // Stays empty when only --out asks for a render; run() then falls back to noise.
    std::optional<orvik::tools::Signal> generate;
    double seconds = 1.0;
    juce::File output;
    bool latency = false;
    juce::File stateIn;
    juce::File stateOut;
    bool sweep = false;
    bool help = false;
};

// Accepts text only if all of it, apart from surrounding spaces, is one finite number: " 0.5 "
// gives 0.5, while "12x", "" and "inf" give nothing.
std::optional<double> parseNumber (const juce::String& text)
{
    const auto utf8 = text.trim().toStdString();
    if (utf8.empty())
        return std::nullopt;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a stale value would
    // make a good number look bad.
    errno = 0;
    const auto value = std::strtod (utf8.c_str(), &end);
    // "1e999" is caught by errno and "12x" by the end pointer. "nan" and "inf" parse without an
    // error, and a NaN would pass the range checks in parse(), since both of its comparisons are
    // false.
    if (errno != 0 || end != utf8.c_str() + utf8.size() || ! std::isfinite (value))
        return std::nullopt;
    return value;
}

// Resolves a relative path against the working directory; getChildFile returns an absolute path as
// it is.
juce::File fileArgument (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

// Reads the arguments into options; the first problem found is the result.
juce::Result parse (const juce::StringArray& args, Options& options)
{
    using juce::Result;
    bool haveBundle = false;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto arg = args[i];
        // Each option whose branch below reads value must be listed here. One left out would get
        // an empty value, and its real value would then be taken for the bundle.
        const auto takesValue = arg == "--uri" || arg == "--set" || arg == "--rate" || arg == "--block" || arg == "--in"
                                || arg == "--generate" || arg == "--seconds" || arg == "--out" || arg == "--state-in"
                                || arg == "--state-out";
        if (takesValue && i + 1 >= args.size())
            return Result::fail (arg + " needs a value.");
        // Steps past the value, so the loop does not see it as an argument of its own. It is taken
        // whatever it looks like: in "--uri --sweep" the URI is "--sweep".
        const auto value = takesValue ? args[++i] : juce::String();
        // Empty for options without a value and for text that is no number; outOfRange counts both
        // as out of range.
        const auto number = parseNumber (value);
        const auto outOfRange = [&] (double low, double high)
        {
            return ! number || *number < low || *number > high;
        };
        const auto rangeError = [&] (double low, double high)
        {
            return Result::fail (arg + " takes a number from " + juce::String (low) + " to " + juce::String (high)
                                 + ", not \"" + value + "\".");
        };

        if (arg == "--help" || arg == "-h")
            options.help = true;
        else if (arg == "--uri")
            options.uri = value;
        else if (arg == "--list-parameters")
            options.listParameters = true;
        else if (arg == "--set")
        {
            // Splits at the last "=", so a parameter name may hold one itself: "A=B=0.5" gives the
            // key "A=B" and 0.5. Without any "=" both halves are the whole text, which is why the
            // check below also looks for the sign.
            const auto key = value.upToLastOccurrenceOf ("=", false, false).trim();
            const auto parsed = parseNumber (value.fromLastOccurrenceOf ("=", false, false));
            if (! value.contains ("=") || key.isEmpty() || ! parsed)
                return Result::fail ("--set takes <param>=<normalised value>, not \"" + value + "\".");
            // The key stays plain text, as no plug-in is loaded yet to look it up in; run() hands
            // it to the host.
            options.sets.emplace_back (key, (float) *parsed);
        }
        else if (arg == "--rate")
        {
            if (outOfRange (8000.0, 768000.0))
                return rangeError (8000.0, 768000.0);
            options.rate = *number;
        }
        else if (arg == "--block")
        {
            // outOfRange has to come first: it is true for a missing number, which keeps the floor
            // test from reading an empty optional. 512.5 passes the range and fails the floor
            // test.
            if (outOfRange (1.0, 65536.0) || *number != std::floor (*number))
                return Result::fail ("--block takes a whole number of samples from 1 to 65536, not \"" + value + "\".");
            options.block = (int) *number;
        }
        else if (arg == "--in")
            options.input = fileArgument (value);
        else if (arg == "--generate")
        {
            options.generate = orvik::tools::signalFromName (value);
            if (! options.generate)
                return Result::fail ("--generate takes noise, sine or impulse, not \"" + value + "\".");
        }
        else if (arg == "--seconds")
        {
            if (outOfRange (0.001, 3600.0))
                return rangeError (0.001, 3600.0);
            options.seconds = *number;
        }
        else if (arg == "--out")
            options.output = fileArgument (value);
        else if (arg == "--latency")
            options.latency = true;
        else if (arg == "--state-in")
            options.stateIn = fileArgument (value);
        else if (arg == "--state-out")
            options.stateOut = fileArgument (value);
        else if (arg == "--sweep")
            options.sweep = true;
        else if (arg.startsWith ("-"))
            return Result::fail ("Unknown option " + arg + ".");
        else if (haveBundle)
            return Result::fail ("Only one plug-in bundle can be given; \"" + arg + "\" is a second one.");
        else
        {
            options.bundle = fileArgument (arg);
            haveBundle = true;
        }
    }

    // --help needs no bundle, but a faulty argument anywhere on the line has already returned its
    // error from the loop.
    if (! options.help && ! haveBundle)
        return Result::fail ("No plug-in bundle given.");
    // Tested after the loop, so the order of the two options does not matter.
    if (options.input != juce::File() && options.generate)
        return Result::fail ("--in and --generate exclude each other.");
    return Result::ok();
}

// The early returns in run() all go through here, so they end with status 2.
int fail (const juce::String& message)
{
    return orvik::tools::failWith ("orvik-host", message);
}

void print (const juce::String& key, const juce::String& value)
{
    std::cout << key << "=" << value << "\n";
}

// A gain of 0.5 prints as "-6.02" and silence as "-inf". The floor of -1000 dB lies below the
// smallest positive float, about -897 dB, so a very quiet signal is not clamped to JUCE's default
// floor of -100 dB.
juce::String decibels (float gain)
{
    return gain > 0.0f ? juce::String (juce::Decibels::gainToDecibels (gain, -1000.0f), 2) : juce::String ("-inf");
}

void listParameters (const PluginHost& host)
{
    const auto parameters = host.parameters();
    print ("parameters", juce::String ((int) parameters.size()));
    for (const auto& p : parameters)
    {
        // Index 3 gives keys such as "parameter.3.id".
        const auto prefix = "parameter." + juce::String (p.index) + ".";
        print (prefix + "id", p.id);
        print (prefix + "name", p.name);
        print (prefix + "value", juce::String (p.value, 6));
        print (prefix + "text", p.text);
    }
}

// Works in a fixed order: load, restore state, set parameters, get the input, prepare, list,
// render, sweep, save state. Options that were not given skip their step, except that preparing is
// done in each run that gets that far.
int run (const Options& options)
{
    PluginHost host;
    if (const auto loaded = host.load (options.bundle, options.uri); loaded.failed())
        return fail (loaded.getErrorMessage());

    print ("plugin", host.plugin().getName());
    print ("format", host.formatName());
    print ("inputs", juce::String (host.mainInputChannels()));
    print ("outputs", juce::String (host.outputChannels()));

    // Restored before the --set values, so those override what the state file holds.
    if (options.stateIn != juce::File())
    {
        // The size is checked before loading, so an oversized file is not pulled into memory.
        if (! options.stateIn.existsAsFile() || options.stateIn.getSize() > maxStateBytes)
            return fail ("\"" + options.stateIn.getFullPathName() + "\" is not a state file this tool reads (missing, or over 64 MiB).");
        juce::MemoryBlock state;
        if (! options.stateIn.loadFileAsData (state))
            return fail ("\"" + options.stateIn.getFullPathName() + "\" could not be read.");
        host.restoreState (state);
    }

    for (const auto& [key, value] : options.sets)
        if (const auto set = host.setParameter (key, value); set.failed())
            return fail (set.getErrorMessage());

    // Prepared before anything is read back: some formats hand restored and
    // set values to the plug-in, and the plug-in's own back to the host, only
    // with audio.
    juce::AudioBuffer<float> input;
    auto rate = options.rate.value_or (48000.0);
    // Any one of --in, --generate and --out starts a render; --seconds alone does not.
    const auto rendering = options.input != juce::File() || options.generate || options.output != juce::File();
    if (options.input != juce::File())
    {
        double fileRate = 0.0;
        if (const auto read = orvik::tools::readAudioFile (options.input, input, fileRate); read.failed())
            return fail (read.getErrorMessage());
        if (options.rate && *options.rate != fileRate)
            return fail ("The input file runs at " + juce::String (fileRate) + " Hz but --rate asks for "
                         + juce::String (*options.rate) + " Hz; this tool does not convert rates.");
        rate = fileRate;
    }
    else if (rendering)
    {
        const auto samples = (int) std::lround (options.seconds * rate);
        // A plug-in without a main input still gets a one-channel buffer, because the signal also
        // carries the length of the render.
        input = orvik::tools::generateSignal (options.generate.value_or (orvik::tools::Signal::noise), rate, std::max (1, samples),
                                              std::max (1, host.mainInputChannels()));
    }

    if (const auto prepared = host.prepare (rate, options.block); prepared.failed())
        return fail (prepared.getErrorMessage());
    if (rendering || options.latency)
    {
        print ("rate", juce::String (rate));
        print ("block", juce::String (options.block));
        print ("latency", juce::String (host.latencySamples()));
    }

    // Listed ahead of the render, so the values are those the render starts from.
    if (options.listParameters)
        listParameters (host);

    int status = 0;
    if (rendering)
    {
        juce::AudioBuffer<float> output;
        orvik::tools::RenderStats stats;
        if (const auto rendered = host.render (input, output, options.block, &stats); rendered.failed())
            return fail (rendered.getErrorMessage());
        print ("samples", juce::String (stats.samples));
        print ("input_peak_db", decibels (stats.inputPeak));
        print ("output_peak_db", decibels (stats.outputPeak));
        print ("output_rms_db", decibels ((float) stats.outputRms));
        print ("cpu_percent", juce::String (stats.cpuPercent, 3));
        // Without --out the render still runs for its printed figures, and the audio is dropped.
        if (options.output != juce::File())
        {
            if (const auto written = orvik::tools::writeWavFile (options.output, output, rate); written.failed())
                return fail (written.getErrorMessage());
            print ("out", options.output.getFullPathName());
        }
    }

    if (options.sweep)
    {
        int failures = 0;
        const auto cases = orvik::tools::standardSweep();
        for (const auto& settings : cases)
        {
            const auto result = orvik::tools::runSweepCase (host, settings);
            // std::endl flushes after each case, so the finished ones stay visible if the plug-in
            // crashes in a later one.
            std::cout << "sweep " << describe (result) << std::endl;
            failures += result.passed() ? 0 : 1;
        }
        print ("sweep_cases", juce::String ((int) cases.size()));
        print ("sweep_failures", juce::String (failures));
        // Sets the status instead of returning, so --state-out still gets its file after a failed
        // sweep.
        if (failures > 0)
            status = exitCheckFailed;
    }

    if (options.stateOut != juce::File())
    {
        // Taken last, so it holds whatever the render and the sweep changed in the plug-in.
        const auto state = host.saveState();
        if (! options.stateOut.replaceWithData (state.getData(), state.getSize()))
            return fail ("\"" + options.stateOut.getFullPathName() + "\" could not be written.");
        print ("state_out", options.stateOut.getFullPathName());
        print ("state_bytes", juce::String ((juce::int64) state.getSize()));
    }
    return status;
}

} // namespace

int main (int argc, char* argv[])
{
    // Options is named explicitly because no argument lets the compiler deduce it. The PluginHost
    // lives inside run(), so it is destroyed before runCommandLine shuts JUCE down.
    return orvik::tools::runCommandLine<Options> (argc, argv, "orvik-host", usage, parse, [] (const Options& options) {
        return run (options);
    });
}
