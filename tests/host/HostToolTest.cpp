// orvik-host as a user runs it: the built executable on the fixture plug-in,
// its printed key=value lines, the WAV and state files it writes, and its
// exit status.

#include "tools/host/ProcessRun.h"
#include "tools/host/Signals.h"

#include <gtest/gtest.h>

#include <map>

namespace orvik::tools
{
namespace
{

// What one run of the tool left behind. exitCode stays -1 when the tool did not start or was
// killed, so a check for 0 or 2 fails then too.
struct Run
{
    int exitCode = -1;
    juce::String output; // stdout and stderr together
    std::map<juce::String, juce::String> values;

    // A key that was not printed reads as an empty string, so a comparison fails with a readable
    // message and the map is left unchanged.
    juce::String operator[] (const juce::String& key) const
    {
        const auto it = values.find (key);
        return it != values.end() ? it->second : juce::String();
    }

    // The value of "parameter.<n>.<field>" for the parameter named name.
    juce::String parameter (const juce::String& name, const juce::String& field) const
    {
        // The name is matched first, then its key leads to the sibling field: "parameter.3.name"
        // is cut to "parameter.3." with the dot kept, and "value" is appended. The match is
        // case-sensitive, and an unknown name gives an empty string.
        for (const auto& [key, value] : values)
            if (key.startsWith ("parameter.") && key.endsWith (".name") && value == name)
                return (*this)[key.upToLastOccurrenceOf (".", true, false) + field];
        return {};
    }
};

Run runTool (const juce::StringArray& arguments)
{
    juce::StringArray command (ORVIK_HOST_TOOL);
    command.addArray (arguments);

    // Bounded: a hung tool is killed and fails the test instead of stalling
    // the suite.
    const auto process = runProcess (command, 30000);
    Run run;
    // Stored before the checks below, so that the output is there for the caller's failure message
    // even when the run timed out.
    run.output = process.output;
    if (! process.started)
    {
        ADD_FAILURE() << "could not start " << ORVIK_HOST_TOOL;
        return run;
    }
    if (process.timedOut)
    {
        ADD_FAILURE() << "orvik-host did not finish within 30 s";
        return run;
    }
    run.exitCode = (int) process.exitCode;

    // Each line is split at its first '=', so a value may itself contain one, and a repeated key
    // keeps its last value. Per-case lines start with "sweep " and hold several pairs, so they are
    // left to the sweep test; "sweep_cases=20" has no space there and is kept.
    for (const auto& line : juce::StringArray::fromLines (run.output))
        if (line.containsChar ('=') && ! line.startsWith ("sweep "))
            run.values[line.upToFirstOccurrenceOf ("=", false, false)] = line.fromFirstOccurrenceOf ("=", false, false);
    return run;
}

// The stereo WAV file a run wrote, checked for its rate and length.
juce::AudioBuffer<float> readOutput (const juce::File& file, double expectedRate, int expectedSamples)
{
    juce::AudioBuffer<float> audio;
    double rate = 0.0;
    const auto read = readAudioFile (file, audio, rate);
    EXPECT_TRUE (read.wasOk()) << read.getErrorMessage();
    EXPECT_EQ (rate, expectedRate);
    EXPECT_EQ (audio.getNumChannels(), 2);
    EXPECT_EQ (audio.getNumSamples(), expectedSamples);
    // A buffer of the wrong shape is emptied, so the callers' loops over its channels do nothing
    // and cannot read past its end. The mismatch has already been recorded above.
    if (audio.getNumChannels() != 2 || audio.getNumSamples() != expectedSamples)
        audio.setSize (0, 0);
    return audio;
}

// Nine decimals keep the rounding error below 1e-9. Over the 4096-sample delay range that is a few
// millionths of a sample, so 100 / 4096 still comes out as a delay of 100.
juce::String normalised (float value)
{
    return juce::String (value, 9);
}

// Runs each test once per plug-in format, with the bundle's path as the parameter. Files go into a
// directory of the test's own, which is created on first use and removed afterwards.
class HostTool : public ::testing::TestWithParam<const char*>
{
protected:
    void TearDown() override { directory.deleteRecursively(); }

    // Creates the directory if needed but not the file, so a test can still check that the tool
    // wrote it.
    juce::File file (const juce::String& name)
    {
        if (! directory.isDirectory())
            directory.createDirectory();
        return directory.getChildFile (name);
    }

    juce::String bundle() const { return GetParam(); }

    // createTempFile only picks an unused name. Nothing exists on disk until file() is called.
    juce::File directory = juce::File::createTempFile ("orvik-host-test");
};

TEST_P (HostTool, ListsParametersWithTheValuesSet)
{
    // 36 / 48 is 0.75, which on the -24 to 24 dB scale is 12 dB. Delay is not set and has to show
    // its default.
    const auto run = runTool ({ bundle(), "--list-parameters", "--set", "Gain=" + normalised (36.0f / 48.0f) });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_EQ (run["plugin"], "OrvikFixture");
    EXPECT_EQ (run["inputs"], "2");
    EXPECT_EQ (run["outputs"], "2");
    // Only the start of the text is compared, which leaves the number of decimals and the unit
    // open.
    EXPECT_TRUE (run.parameter ("Gain", "text").startsWith ("12")) << run.output;
    EXPECT_EQ (run.parameter ("Gain", "value"), "0.750000");
    EXPECT_EQ (run.parameter ("Delay", "value"), "0.000000");
    EXPECT_TRUE (run.parameter ("Delay", "id").isNotEmpty());
}

TEST_P (HostTool, RendersAGeneratedImpulseWithGainAndDelay)
{
    const auto out = file ("impulse.wav");
    // 12 / 48 is 0.25, or -12 dB, and the delay is 100 samples. At 44100 Hz, 0.05 s gives 2205
    // samples, which is 34 blocks of 64 and a last one of 29.
    const auto run = runTool ({ bundle(), "--set", "Gain=" + normalised (12.0f / 48.0f), "--set",
                                "Delay=" + normalised (100.0f / 4096.0f), "--generate", "impulse", "--seconds", "0.05",
                                "--rate", "44100", "--block", "64", "--out", out.getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_EQ (run["rate"], "44100");
    EXPECT_EQ (run["block"], "64");
    EXPECT_EQ (run["latency"], "100");
    EXPECT_EQ (run["samples"], "2205");
    // A peak of about 0.5 is -6.02 dB, and the gain of -12 dB takes it to -18.02 dB.
    EXPECT_EQ (run["input_peak_db"], "-6.02");
    EXPECT_EQ (run["output_peak_db"], "-18.02");

    const auto audio = readOutput (out, 44100.0, 2205);
    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        // 0.2511886 is the gain for -12 dB, 10 to the power of -12 / 20. The impulse enters at
        // sample 0 and so leaves at sample 100.
        EXPECT_NEAR (audio.getSample (c, 100), signalPeak * 0.2511886f, 1.0e-6f);
        // Together these two ranges cover all samples but the impulse: 0 to 99 before it and 101
        // to 2204 after it.
        EXPECT_FLOAT_EQ (audio.getMagnitude (c, 0, 100), 0.0f);
        EXPECT_FLOAT_EQ (audio.getMagnitude (c, 101, 2205 - 101), 0.0f);
    }
}

TEST_P (HostTool, RendersAFileAtItsOwnRate)
{
    const auto in = file ("in.wav");
    const auto out = file ("out.wav");
    // One channel of 0.1 s. The run below gives no --rate, so the 96000 it prints can only come
    // from the file.
    const auto sine = generateSignal (Signal::sine, 96000.0, 9600, 1);
    ASSERT_TRUE (writeWavFile (in, sine, 96000.0).wasOk());

    const auto run = runTool ({ bundle(), "--in", in.getFullPathName(), "--out", out.getFullPathName(), "--block", "100" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_EQ (run["rate"], "96000");
    EXPECT_EQ (run["latency"], "0");

    // The mono file feeds both inputs; at the default -6 dB and no delay.
    const auto audio = readOutput (out, 96000.0, 9600);
    const auto factor = juce::Decibels::decibelsToGain (-6.0f);
    // Steps of 7 share no factor with the block size of 100, so the checks reach every position
    // within a block without comparing each sample.
    for (int c = 0; c < audio.getNumChannels(); ++c)
        for (int i = 0; i < 9600; i += 7)
            ASSERT_NEAR (audio.getSample (c, i), factor * sine.getSample (0, i), 1.0e-6f) << c << ", " << i;

    // An explicit rate that differs from the file's is refused as a bad argument, with status 2,
    // instead of resampling.
    const auto mismatch = runTool ({ bundle(), "--in", in.getFullPathName(), "--rate", "48000" });
    EXPECT_EQ (mismatch.exitCode, 2);
    EXPECT_TRUE (mismatch.output.contains ("does not convert rates")) << mismatch.output;
}

TEST_P (HostTool, SweepPrintsOneLinePerCase)
{
    // Every case passes in both formats: the tool sends a VST3 plug-in no
    // block above the prepared size (see the host library's tests). Which
    // faults fail a case is tested on in-process plug-ins (SweepTest).
    const auto run = runTool ({ bundle(), "--sweep", "--set", "Delay=" + normalised (64.0f / 4096.0f) });
    EXPECT_EQ (run.exitCode, 0) << run.output;
    // Lines are counted here as well as read from the summary, so the two have to agree. The
    // spaces around "latency=64 delay=64" keep a value such as 640 from matching.
    int lines = 0;
    for (const auto& line : juce::StringArray::fromLines (run.output))
        if (line.startsWith ("sweep "))
        {
            ++lines;
            EXPECT_TRUE (line.contains (" latency=64 delay=64 ")) << line;
            EXPECT_TRUE (line.endsWith ("result=pass")) << line;
        }
    EXPECT_EQ (lines, 20);
    EXPECT_EQ (run["sweep_cases"], "20");
    EXPECT_EQ (run["sweep_failures"], "0");
}

TEST_P (HostTool, StateWrittenByOneRunRestoresInTheNext)
{
    const auto state = file ("fixture.state");
    // 30 / 48 is 0.625, or 6 dB. Neither value is the plug-in's default, so the second run cannot
    // show them by chance.
    const auto first = runTool ({ bundle(), "--set", "Gain=" + normalised (30.0f / 48.0f), "--set",
                                  "Delay=" + normalised (9.0f / 4096.0f), "--latency", "--state-out", state.getFullPathName() });
    ASSERT_EQ (first.exitCode, 0) << first.output;
    EXPECT_EQ (first["latency"], "9");
    EXPECT_TRUE (state.existsAsFile());
    EXPECT_EQ (first["state_bytes"], juce::String (state.getSize()));

    // This run sets no parameters, so what it prints comes from the state file. The latency shows
    // that the restored delay also reached the plug-in's processing and not just its parameter
    // list.
    const auto second = runTool ({ bundle(), "--state-in", state.getFullPathName(), "--list-parameters", "--latency" });
    ASSERT_EQ (second.exitCode, 0) << second.output;
    EXPECT_EQ (second.parameter ("Gain", "value"), "0.625000");
    EXPECT_EQ (second["latency"], "9");
}

// Test names may not contain a dot, so the extension loses its first character: ".vst3" becomes
// "vst3".
INSTANTIATE_TEST_SUITE_P (Formats, HostTool, ::testing::Values (ORVIK_FIXTURE_VST3, ORVIK_FIXTURE_LV2),
                          [] (const auto& info) { return juce::File (info.param).getFileExtension().substring (1).toStdString(); });

TEST (HostToolCommandLine, RefusesBadArgumentsWithStatusTwo)
{
    // message is only a part of the expected output, so the wording around it may change.
    struct Case
    {
        juce::StringArray arguments;
        const char* message;
    };
    // The rows with an option start with a bundle that loads, so the option itself is what gets
    // refused. The empty list runs the tool with no arguments at all.
    const Case cases[] = {
        { {}, "No plug-in bundle given." },
        { { ORVIK_FIXTURE_VST3, "--bogus" }, "Unknown option --bogus." },
        { { ORVIK_FIXTURE_VST3, "--rate" }, "--rate needs a value." },
        { { ORVIK_FIXTURE_VST3, "--rate", "5" }, "--rate takes a number from 8000 to 768000" },
        { { ORVIK_FIXTURE_VST3, "--block", "1.5" }, "--block takes a whole number" },
        { { ORVIK_FIXTURE_VST3, "--set", "Gain" }, "--set takes <param>=<normalised value>" },
        { { ORVIK_FIXTURE_VST3, "--set", "Gain=loud" }, "--set takes <param>=<normalised value>" },
        { { ORVIK_FIXTURE_VST3, "--set", "Gain=2" }, "must be a normalised value from 0 to 1" },
        { { ORVIK_FIXTURE_VST3, "--set", "Volume=0.5" }, "has no parameter \"Volume\"" },
        { { ORVIK_FIXTURE_VST3, "--generate", "pink" }, "--generate takes noise, sine or impulse" },
        { { ORVIK_FIXTURE_VST3, ORVIK_FIXTURE_LV2 }, "Only one plug-in bundle can be given" },
        { { "/nonexistent/Nothing.vst3" }, "There is no plug-in at \"/nonexistent/Nothing.vst3\"." },
        { { ORVIK_FIXTURE_VST3, "--in", "/nonexistent/in.wav" }, "could not be read as a WAV or AIFF file" },
        { { ORVIK_FIXTURE_VST3, "--state-in", "/nonexistent/state" }, "is not a state file this tool reads" },
    };
    // The checks do not stop the loop, so one run reports each row that fails.
    for (const auto& c : cases)
    {
        const auto run = runTool (c.arguments);
        EXPECT_EQ (run.exitCode, 2) << c.arguments.joinIntoString (" ") << "\n" << run.output;
        EXPECT_TRUE (run.output.contains (c.message)) << c.arguments.joinIntoString (" ") << "\n" << run.output;
    }
}

TEST (HostToolCommandLine, HelpNamesEveryOption)
{
    // Help needs no bundle and counts as success. The option names are repeated here by hand, so a
    // new option is covered only once it is added to this list.
    const auto run = runTool ({ "--help" });
    EXPECT_EQ (run.exitCode, 0);
    for (const auto* option : { "--uri", "--list-parameters", "--set", "--rate", "--block", "--in", "--generate", "--seconds",
                                "--out", "--latency", "--state-in", "--state-out", "--sweep" })
        EXPECT_TRUE (run.output.contains (option)) << option;
}

} // namespace
} // namespace orvik::tools
