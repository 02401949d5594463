// The main-job program as the README's second command runs it: the built
// executable on real bundles, its table, and the files it wrote, which are
// read back and measured here on their own (libebur128's sample peak and
// integrated loudness) to check every figure the table prints.

#include "tools/host/PluginHost.h"
#include "tools/host/ProcessRun.h"
#include "tools/host/Signals.h"
#include "tools/main-job/DemoRack.h"
#include "tools/main-job/MainJob.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

namespace orvik::tools
{
namespace
{

// Nine seconds at 48 kHz, 432000 samples per channel.
constexpr int demoSamples = 9 * 48000;
// Rounding to two decimals moves a figure by up to 0.005; the extra 0.0001 absorbs floating-point
// error.
constexpr double printedTolerance = 0.0051; // figures are printed with two decimals

// The rows of a printed table by plug-in name: the cells after the name.
std::map<juce::String, juce::StringArray> parseTable (const juce::String& output)
{
    std::map<juce::String, juce::StringArray> rows;
    bool inTable = false;
    for (const auto& line : juce::StringArray::fromLines (output))
    {
        if (line.startsWith ("Plug-in "))
        {
            inTable = true;
            continue;
        }
        // Skips everything before the header and any indented line inside the table. An empty line
        // is not indented, so it reaches the check below, which ends the table.
        if (! inTable || line.startsWithChar (' '))
            continue;
        if (line.isEmpty())
            break;
        juce::StringArray cells;
        cells.addTokens (line, " ", "");
        cells.removeEmptyStrings();
        // The name is the first word, so this works only for plug-in names without spaces. A
        // failure message is split into words as well, and callers join the cells with single
        // spaces to get it back.
        const auto name = cells[0];
        cells.remove (0);
        rows[name] = cells;
    }
    return rows;
}

struct FileLevels
{
    juce::AudioBuffer<float> audio;
    double sampleRate = 0.0;
    double peakDbfs = 0.0;
    double loudnessLufs = 0.0;
};

FileLevels measureFile (const juce::File& file)
{
    FileLevels levels;
    const auto read = readAudioFile (file, levels.audio, levels.sampleRate);
    EXPECT_TRUE (read.wasOk()) << read.getErrorMessage();
    const auto channels = (unsigned int) levels.audio.getNumChannels();
    const auto frames = (size_t) levels.audio.getNumSamples();
    // Without channels there is nothing to measure, so the levels keep their zero defaults; the
    // expectation above has already recorded a failed read.
    if (read.failed() || channels == 0)
        return levels;

    // Both modes have to be requested here, since libebur128 computes only what the state was
    // created for. Its destroy function takes the address of a pointer, hence the small lambda as
    // deleter.
    const std::unique_ptr<ebur128_state, void (*) (ebur128_state*)> state (
        ebur128_init (channels, (unsigned long) levels.sampleRate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK),
        [] (ebur128_state* s) { ebur128_destroy (&s); });
    // libebur128 takes whole frames while JUCE keeps one array per channel. In stereo, frame 3
    // lands at indexes 6 and 7.
    std::vector<float> interleaved (frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned int c = 0; c < channels; ++c)
            interleaved[i * channels + c] = levels.audio.getSample ((int) c, (int) i);
    EXPECT_EQ (ebur128_add_frames_float (state.get(), interleaved.data(), frames), EBUR128_SUCCESS);
    EXPECT_EQ (ebur128_loudness_global (state.get(), &levels.loudnessLufs), EBUR128_SUCCESS);

    // The peak is that of the loudest channel, not a sum or an average.
    double peak = 0.0;
    for (unsigned int c = 0; c < channels; ++c)
    {
        double channelPeak = 0.0;
        ebur128_sample_peak (state.get(), c, &channelPeak);
        peak = std::max (peak, channelPeak);
    }
    // Converts a linear peak to decibels: 1.0 gives 0 and 0.5 gives about -6.02. Silence gives
    // minus infinity.
    levels.peakDbfs = 20.0 * std::log10 (peak);
    return levels;
}

// The latency the plug-in reports here, the rack with the job's chain.
int reportedLatency (const JobPlugin& plugin)
{
    // Loads the bundle in the test's own process, so the figure does not come from the program
    // under test. A result of -1 means loading or preparing failed, and checkRow then skips its
    // sample comparison.
    PluginHost host;
    const auto loaded = host.load (plugin.bundle);
    EXPECT_TRUE (loaded.wasOk()) << loaded.getErrorMessage();
    if (loaded.failed())
        return -1;
    // The chain goes in before prepare, so the latency read at the end is that of the rack with
    // its modules loaded.
    if (plugin.rack)
    {
        juce::MemoryBlock chained;
        EXPECT_TRUE (withDemoChain (host.saveState(), chained).wasOk());
        host.restoreState (chained);
    }
    if (host.prepare (48000.0, 512).failed())
        return -1;
    return host.latencySamples();
}

ProcessRun runJob (const juce::StringArray& arguments)
{
    juce::StringArray command (ORVIK_MAIN_JOB);
    command.addArray (arguments);
    // The exit code is left to the caller, because one test expects success and another expects
    // failure.
    auto run = runProcess (command, 120000);
    EXPECT_TRUE (run.started && ! run.timedOut) << run.output;
    return run;
}

// A bundle whose response is known: output[i + latency] = gain x input[i].
struct Known
{
    juce::String name;
    juce::File bundle;
    // NaN marks a plug-in whose response is not known in advance; its table figures are still
    // checked, but not its individual samples.
    double gainDb;
};

class MainJob : public ::testing::Test
{
protected:
    // createTempFile only picks an unused name, so the folder has to be created here.
    void SetUp() override { ASSERT_TRUE (out.createDirectory()); }
    void TearDown() override { out.deleteRecursively(); }

    // Checks one rendered row against its file, the input and the plug-in.
    void checkRow (const std::map<juce::String, juce::StringArray>& table, const Known& plugin, const FileLevels& input)
    {
        SCOPED_TRACE (plugin.name.toStdString());
        // A failed ASSERT leaves only this function; the calling test carries on with its next
        // row.
        ASSERT_EQ (table.count (plugin.name), 1u);
        const auto& cells = table.at (plugin.name);
        // The cells are latency, input peak, input loudness, output peak, output loudness, and a
        // last figure that is only required to be positive.
        ASSERT_EQ (cells.size(), 6) << cells.joinIntoString (" ");

        const auto latency = reportedLatency (pluginFromBundle (plugin.bundle));
        EXPECT_EQ (cells[0], juce::String (latency));
        EXPECT_NEAR (cells[1].getDoubleValue(), input.peakDbfs, printedTolerance);
        EXPECT_NEAR (cells[2].getDoubleValue(), input.loudnessLufs, printedTolerance);

        const auto output = measureFile (out.getChildFile (plugin.name + ".wav"));
        EXPECT_EQ (output.sampleRate, 48000.0);
        EXPECT_EQ (output.audio.getNumChannels(), 2);
        // Fatal, because the loop below indexes up to the last demo sample.
        ASSERT_EQ (output.audio.getNumSamples(), demoSamples);
        EXPECT_NEAR (cells[3].getDoubleValue(), output.peakDbfs, printedTolerance);
        EXPECT_NEAR (cells[4].getDoubleValue(), output.loudnessLufs, printedTolerance);
        EXPECT_GT (cells[5].getDoubleValue(), 0.0);

        // The file is this plug-in's render of the demo signal, delayed by
        // the latency the table names.
        if (! std::isnan (plugin.gainDb) && latency >= 0)
        {
            // Turns decibels into a linear factor; -6 dB becomes about 0.501.
            const auto gain = (float) std::pow (10.0, plugin.gainDb / 20.0);
            float worst = 0.0f;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i + latency < demoSamples; ++i)
                    worst = std::max (worst, std::abs (output.audio.getSample (c, i + latency) - gain * input.audio.getSample (c, i)));
            // The largest deviation allowed is 0.0001 of full scale, about -80 dBFS.
            EXPECT_LT (worst, 1.0e-4f);
        }
    }

    juce::File out = juce::File::createTempFile ("orvik-main-job-test");
};

TEST_F (MainJob, EveryFigureOfTheTableIsWhatItsFilesHold)
{
    constexpr auto unknown = std::numeric_limits<double>::quiet_NaN();
    // The fixture plug-in is the one with a known gain, so it alone gets the sample-by-sample
    // check.
    std::vector<Known> plugins { { "OrvikFixture", juce::File (ORVIK_FIXTURE_VST3), -6.0 } };
#ifdef ORVIK_DELIVERABLE_PLUGINS
    const auto vst3 = juce::File (ORVIK_DELIVERABLE_PLUGINS).getChildFile ("VST3");
    plugins.push_back ({ "C-Pellory", vst3.getChildFile ("C-Pellory.vst3"), unknown }); // runs the demo chain
    plugins.push_back ({ "C-Strake", vst3.getChildFile ("C-Strake.vst3"), unknown });
#else
    (void) unknown;
#endif
    juce::StringArray arguments { "--out", out.getFullPathName() };
    for (const auto& plugin : plugins)
        arguments.addArray ({ "--bundle", plugin.bundle.getFullPathName() });

    const auto run = runJob (arguments);
    ASSERT_EQ (run.exitCode, 0u) << run.output;
    const auto table = parseTable (run.output);
    // Catches rows for plug-ins that were not asked for, which the loop over the expected ones
    // would miss.
    EXPECT_EQ (table.size(), plugins.size()) << run.output;

    const auto input = measureFile (out.getChildFile ("demo-input.wav"));
    // Fatal, because checkRow reads the input at the same indexes as the output.
    ASSERT_EQ (input.audio.getNumSamples(), demoSamples);
    EXPECT_EQ (input.audio.getNumChannels(), 2);
    for (const auto& plugin : plugins)
        checkRow (table, plugin, input);
}

TEST_F (MainJob, APluginThatFailsGetsARowSayingWhyAndTheJobExitsNonZero)
{
    // Two different failures: one path that does not exist, and one folder that exists but holds
    // no plug-in.
    const auto missing = out.getChildFile ("Missing.vst3");
    const auto empty = out.getChildFile ("Empty.vst3");
    ASSERT_TRUE (empty.createDirectory());
    // Left by an earlier run: must not pass for this run's output.
    ASSERT_TRUE (out.getChildFile ("Missing.wav").replaceWithText ("stale"));

    // The working fixture comes last, so its row also shows that the job went on after three
    // failures, one of them a crash.
    const auto run = runJob ({ "--out", out.getFullPathName(), "--bundle", missing.getFullPathName(), "--bundle",
                               empty.getFullPathName(), "--bundle", ORVIK_CRASHING_VST3, "--bundle", ORVIK_FIXTURE_VST3 });
    EXPECT_EQ (run.exitCode, 1u) << run.output;
    const auto table = parseTable (run.output);
    ASSERT_EQ (table.size(), 4u) << run.output;
    // Rebuilds the message from its cells; at() throws if the name has no row.
    const auto row = [&] (const char* name) { return table.at (name).joinIntoString (" "); };
    EXPECT_TRUE (row ("Missing").startsWith ("failed: There is no plug-in at")) << run.output;
    EXPECT_TRUE (row ("Empty").startsWith ("failed: ") && row ("Empty").contains ("no VST3 plug-in")) << run.output;
    EXPECT_EQ (row ("Crashing"), "failed: The render crashed or was killed before it finished.") << run.output;
    // The stale file has to be gone, so that a failed plug-in leaves nothing that could be taken
    // for a render.
    EXPECT_FALSE (out.getChildFile ("Missing.wav").exists());
    EXPECT_TRUE (run.output.contains ("3 of 4 plug-ins failed.")) << run.output;

    // The others still render.
    checkRow (table, { "OrvikFixture", juce::File (ORVIK_FIXTURE_VST3), -6.0 }, measureFile (out.getChildFile ("demo-input.wav")));
}

TEST (MainJobPlugins, TheRackAndEverySingleModulePluginWithAnEngine)
{
    // The test puts nothing in this folder; the checks concern the names and the paths derived
    // from it.
    const auto folder = juce::File ("/plugins");
    const auto plugins = deliverablePlugins (folder);
    ASSERT_FALSE (plugins.empty());
    EXPECT_EQ (plugins[0].name, "C-Pellory");
    EXPECT_EQ (plugins[0].bundle, folder.getChildFile ("VST3/C-Pellory.vst3"));
    EXPECT_TRUE (plugins[0].rack);
    EXPECT_FALSE (plugins[1].rack);

    juce::StringArray names;
    for (const auto& plugin : plugins)
        names.add (plugin.name);
    // Every single-module plug-in's type has an engine now, the grain
    // effect last: the rack and all 22 render.
    EXPECT_TRUE (names.contains ("C-Strake"));
    EXPECT_TRUE (names.contains ("C-Ceilo"));
    EXPECT_TRUE (names.contains ("C-Spoolet"));
    EXPECT_TRUE (names.contains ("C-Ravell"));
    EXPECT_TRUE (names.contains ("C-Multa"));
    EXPECT_TRUE (names.contains ("C-Choran"));
    EXPECT_TRUE (names.contains ("C-Vorrin"));
    EXPECT_TRUE (deliverablesWithoutEngine().isEmpty());
    // One rack plus 22 single-module plug-ins. Adding names does not remove duplicates, so a
    // plug-in listed twice would also break this count.
    EXPECT_EQ (names.size(), 23);
}

} // namespace
} // namespace orvik::tools
