/*
 * Measures the plugin's block processing with 64 modules loaded, in two pairs of benchmarks.
 * preparedRack builds a preset as text, installs it in a new processor and prepares that;
 * renderBlocks then times one block per iteration. Within a pair only one thing differs, macros
 * still or moving, or the link scope absent or present, so the difference in time is the cost of
 * that feature.
 */
#include <benchmark/benchmark.h>

#include "plugin/PluginProcessor.h"
#include "tests/support/FakeModules.h"

namespace
{

juce::String uuidFor (int i)
{
    return juce::String::formatted ("%08x-0000-4000-8000-%012x", i + 1, i + 1);
}

// 64 modules of one type; every macro binds the first parameter named of
// all 64, so a move of the four macros is 256 real-time writes.
std::unique_ptr<orvik::PluginProcessor> preparedRack (const juce::String& typeId, const juce::String& parameter,
                                                      const juce::String& extraParameters, const juce::String& scope = "bench")
{
    juce::String modules, bindings;
    for (int i = 0; i < 64; ++i)
    {
        modules << "<Module uuid='" << uuidFor (i) << "' typeId='" << typeId << "'><Parameters>" << extraParameters
                << "</Parameters></Module>";
        // The bindings are JSON inside the XML text, hence the escaped double quotes. The finished
        // list is reused unchanged for each of the four macros, so all four drive the same 64
        // parameters.
        bindings << (i > 0 ? ", " : "") << "{\"moduleUuid\": \"" << uuidFor (i) << "\", \"parameter\": \"" << parameter
                 << "\", \"anchorsNormalized\": [0, 0.5, 1]}";
    }
    juce::String macros;
    for (int m = 0; m < 4; ++m)
        macros << (m > 0 ? ", " : "") << "{\"bindings\": [" << bindings << "]}";
    const auto text = "<OrvikPreset schemaVersion='1' engine='Orvik' quality='1x' linkScope='" + scope + "'><Modules>" + modules
                      + "</Modules><UiState>{\"macros\": [" + macros + "]}</UiState></OrvikPreset>";

    auto processor = std::make_unique<orvik::PluginProcessor> ("", "", 0.0, 0u);
    const auto xml = juce::parseXML (text);
    std::unique_ptr<juce::XmlElement> noRoot;
    // The null test has to come first, because the install call dereferences xml. A null return
    // tells renderBlocks to skip the benchmark.
    if (xml == nullptr || processor->installDocument (*xml, {}, false, false, noRoot, nullptr).failed())
        return nullptr;
    processor->prepareToPlay (48000.0, 64);
    // The move is needed: a conditional expression does not move a local implicitly, and a
    // unique_ptr cannot be copied.
    return processor->isReady() ? std::move (processor) : nullptr;
}

// One 64-sample block per iteration; with moving set, all four macros move
// before every block.
void renderBlocks (benchmark::State& state, orvik::PluginProcessor* processor, bool moving)
{
    if (processor == nullptr)
    {
        state.SkipWithError ("the rack did not prepare");
        return;
    }
    // The 64 samples match the block size given to prepareToPlay.
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    int block = 0;
    for (auto _ : state)
    {
        // Every macro gets a value unlike its last one: block 0 sets 0.00, 0.01, 0.02 and 0.03,
        // block 1 sets 0.01 to 0.04, and after 0.99 a macro wraps to 0. The setValue calls are
        // part of the measured time.
        if (moving)
            for (int m = 0; m < 4; ++m)
                processor->getMacro (m)->setValue ((float) ((block + m) % 100) / 100.0f);
        // processBlock works in place, so without this the last output would be the next input.
        buffer.clear();
        processor->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0)[0]);
        ++block;
    }
}

void BM_MacrosStill (benchmark::State& state)
{
    const auto processor = preparedRack ("test-recorder", "latency", {});
    renderBlocks (state, processor.get(), false);
}

void BM_MacrosMoving (benchmark::State& state)
{
    const auto processor = preparedRack ("test-recorder", "latency", {});
    renderBlocks (state, processor.get(), true);
}

// 64 console channels in one link group: the per-block link step reads
// their cell 64 times and finds nothing new. Without a scope nothing links.
void renderChannels (benchmark::State& state, const juce::String& scope)
{
    // Switched on before the rack is built and off after the last block. renderBlocks returns
    // normally for a null processor too, so the reset is still reached.
    orvik::testing::useLinkedTypeStandIns (true);
    const auto processor = preparedRack ("c-channel", "drive", "<Parameter id='group' value='0.25'/>", scope);
    renderBlocks (state, processor.get(), false);
    orvik::testing::useLinkedTypeStandIns (false);
}

void BM_LinksOff (benchmark::State& state)
{
    renderChannels (state, {});
}

void BM_LinksQuiet (benchmark::State& state)
{
    renderChannels (state, "bench");
}

BENCHMARK (BM_MacrosStill);
BENCHMARK (BM_MacrosMoving);
BENCHMARK (BM_LinksOff);
BENCHMARK (BM_LinksQuiet);

} // namespace
