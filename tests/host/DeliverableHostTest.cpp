// The built rack and C-Strake bundles in our host, as VST3 and as LV2: the
// parameter list a host sees, host writes reaching the processor, and the
// sweep (rates x block sizes, noise and impulse, latency by impulse). The
// same sweep runs in-process, where blocks above the prepared size reach
// the processor whole in every case.

#include "plugin/Deliverables.h"
#include "plugin/PluginEntry.h"
#include "plugin/PluginProcessor.h"
#include "tests/host/InProcessInstance.h"
#include "tools/host/PluginHost.h"
#include "tools/host/Signals.h"
#include "tools/host/Sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

namespace orvik::tools
{
namespace
{

std::unique_ptr<PluginProcessor> makeDeliverable (const char* name)
{
    std::unique_ptr<juce::AudioProcessor> created (createDeliverableProcessor (name));
    auto* processor = dynamic_cast<PluginProcessor*> (created.get());
    if (processor != nullptr)
        created.release();
    return std::unique_ptr<PluginProcessor> (processor);
}

// The id a parameter of ours has in the framework's plug-in wrappers: its
// own id when it carries one in the with-id base, else its index.
juce::String wrapperId (const juce::AudioProcessorParameter& parameter)
{
    if (auto* withId = dynamic_cast<const juce::AudioProcessorParameterWithID*> (&parameter))
        return withId->paramID;
    return juce::String (parameter.getParameterIndex());
}

// The id under which a host of the format sees it: VST3 hosts a 31-bit hash
// of the wrapper id, LV2 hosts a URI below the plug-in's own (which JUCE's
// LV2 host marks "des:").
juce::String hostSideId (const juce::String& format, const juce::String& lv2Uri, const juce::AudioProcessorParameter& parameter)
{
    const auto id = wrapperId (parameter);
    if (format == "VST3")
        return juce::String ((juce::uint32) id.hashCode() & 0x7fffffffu);
    // JUCE's LV2 wrapper writes ids as Turtle names, with '.' and a leading
    // digit turned into '_'.
    auto name = id.replaceCharacter ('.', '_');
    if (juce::CharacterFunctions::isDigit (name[0]))
        name = "_" + name.substring (1);
    return "des:" + lv2Uri + ":" + name;
}

struct Built
{
    const char* deliverable;
    const char* format;
    const char* bundle;
    const char* lv2Uri;
};

void PrintTo (const Built& built, std::ostream* stream)
{
    *stream << built.bundle;
}

class BuiltDeliverable : public ::testing::TestWithParam<Built>
{
protected:
    void SetUp() override
    {
        const auto loaded = host.load (juce::File (GetParam().bundle), GetParam().lv2Uri);
        ASSERT_TRUE (loaded.wasOk()) << loaded.getErrorMessage();
        reference = makeDeliverable (GetParam().deliverable);
        ASSERT_NE (reference, nullptr);
    }

    bool isRack() const { return juce::String (GetParam().deliverable) == "C-Pellory"; }

    const ParameterInfo* find (const std::vector<ParameterInfo>& list, const juce::String& id) const
    {
        for (const auto& p : list)
            if (p.id == id)
                return &p;
        return nullptr;
    }

    juce::String hostId (const juce::String& processorId) const
    {
        for (auto* parameter : reference->getParameters())
            if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter);
                hosted != nullptr && hosted->getParameterID() == processorId)
                return hostSideId (GetParam().format, GetParam().lv2Uri, *parameter);
        return {};
    }

    PluginHost host;
    std::unique_ptr<PluginProcessor> reference; // the same deliverable, built in this process
};

TEST_P (BuiltDeliverable, HostSeesTheProcessorsParameterList)
{
    const bool vst3 = juce::String (GetParam().format) == "VST3";
    EXPECT_EQ (host.formatName(), GetParam().format);
    EXPECT_EQ (host.plugin().getName(), isRack() ? "C-Pellory" : GetParam().deliverable);
    EXPECT_EQ (host.mainInputChannels(), 2);
    EXPECT_EQ (host.outputChannels(), 2);

    // The rack: bypass, 1024 slots, four macros. C-Strake: bypass, the
    // external-key switch, one slot per c-1176 parameter. An LV2 host adds
    // the format's own switch, the plug-in's "enabled" port.
    const auto list = host.parameters();
    const auto& expected = reference->getParameters();
    EXPECT_EQ (expected.size(), isRack() ? 1 + 1024 + 4 : 2 + 9);
    ASSERT_EQ ((int) list.size(), expected.size() + (vst3 ? 0 : 1));
    if (! vst3)
    {
        ASSERT_NE (find (list, "sym:enabled"), nullptr);
        EXPECT_EQ (find (list, "sym:enabled")->name, "Bypass");
    }

    std::set<juce::String> ids;
    for (const auto& p : list)
        ids.insert (p.id);
    EXPECT_EQ (ids.size(), list.size()) << "two parameters share an id";

    for (int i = 0; i < expected.size(); ++i)
    {
        const auto& parameter = *expected[i];
        SCOPED_TRACE (testing::Message() << i << " " << wrapperId (parameter));
        // A VST3 host keeps the processor's order; an LV2 host sorts by URI.
        const auto* seen = vst3 ? &list[(std::size_t) i] : find (list, hostSideId (GetParam().format, GetParam().lv2Uri, parameter));
        ASSERT_NE (seen, nullptr);
        EXPECT_EQ (seen->id, hostSideId (GetParam().format, GetParam().lv2Uri, parameter));
        EXPECT_EQ (seen->name, parameter.getName (1024));
        // LV2 hosts read defaults from the plug-in's description, written
        // with six decimals.
        EXPECT_NEAR (seen->value, parameter.getValue(), 1.0e-6f);
        // VST3 hosts ask the plug-in for value texts; LV2 hosts know only
        // the names of steps.
        if (vst3 || parameter.getNumSteps() <= 5)
        {
            auto text = parameter.getCurrentValueAsText();
            if (parameter.getLabel().isNotEmpty() && ! text.endsWith (parameter.getLabel()))
                text << " " << parameter.getLabel();
            if (vst3 || parameter.isDiscrete())
            {
                EXPECT_EQ (seen->text, text);
            }
        }
    }

    // The anchors, by id.
    EXPECT_EQ (find (list, hostId ("orvik.bypass"))->name, isRack() ? "Rack Bypass" : "Bypass");
    if (isRack())
    {
        EXPECT_EQ (find (list, hostId ("orvik.auto.0001"))->name, "Free 0001");
        EXPECT_EQ (find (list, hostId ("orvik.auto.1024"))->name, "Free 1024");
        if (vst3)
        {
            EXPECT_EQ (list[1].name, "Free 0001");
            EXPECT_EQ (list[1025].name, "MACRO 1");
            EXPECT_EQ (list[1028].name, "MACRO 4");
        }
    }
    else
    {
        EXPECT_EQ (find (list, hostId ("effect.external-key"))->name, "External Sidechain");
        EXPECT_EQ (find (list, hostId ("effect.input"))->name, "INPUT");
        EXPECT_EQ (find (list, hostId ("effect.ratio"))->text, "4:1");
        EXPECT_EQ (find (list, hostId ("effect.model"))->text, "Bluey");
        if (vst3)
        {
            EXPECT_EQ (find (list, hostId ("effect.input"))->text, "-36.0 knob mark");
            EXPECT_EQ (list[2].name, "INPUT");
        }
    }
}

TEST_P (BuiltDeliverable, HostWritesMoveTheValueTheProcessorReports)
{
    // LV2 plug-ins take host values with the next block.
    ASSERT_TRUE (host.prepare (48000.0, 512).wasOk());

    struct Case
    {
        const char* id;
        float written;
        const char* text; // the step the plug-in names for the value
    };
    // (An LV2 plug-in's bypass follows the format's "enabled" port, which
    // the wrapper writes into it every block, so it is left out here.)
    const Case rackCases[] = {
        { "orvik.auto.0001", 0.3f, nullptr },
        { "orvik.auto.1024", 0.75f, nullptr },
        { "orvik.macro.2", 0.25f, nullptr },
    };
    // Ratio has five steps: 0.6 is "12:1"; model two: 0.8 is "Blacky".
    const Case strakeCases[] = {
        { "effect.ratio", 0.6f, "12:1" },
        { "effect.model", 0.8f, "Blacky" },
        { "effect.external-key", 1.0f, "On" },
    };
    for (const auto& c : isRack() ? std::vector<Case> (std::begin (rackCases), std::end (rackCases))
                                  : std::vector<Case> (std::begin (strakeCases), std::end (strakeCases)))
    {
        SCOPED_TRACE (c.id);
        const auto id = hostId (c.id);
        ASSERT_TRUE (host.setParameter (id, c.written).wasOk());
        juce::AudioBuffer<float> output;
        ASSERT_TRUE (host.render (juce::AudioBuffer<float> (2, 512), output, 512).wasOk());
        const auto list = host.parameters();
        const auto* seen = find (list, id);
        ASSERT_NE (seen, nullptr);
        EXPECT_NEAR (seen->value, c.written, 1.0e-6f);
        if (c.text != nullptr)
        {
            EXPECT_EQ (seen->text, c.text);
        }
    }
}

// Gives the rack one c-1176 module. It runs at the rack's 2x up to 96 kHz,
// so the rack's own oversampler adds to the latency.
void addStrakeModule (PluginProcessor& rack)
{
    Rack temporary;
    juce::String uuid;
    ASSERT_TRUE (temporary.addModule ("c-1176", &uuid).wasOk());
    const auto document = temporary.writeState();
    ASSERT_TRUE (rack.keepWetLockedMix (*document).wasOk());
}

enum class Setup
{
    strake,        // C-Strake at its defaults
    emptyRack,     // the rack as it starts
    rackWithStrake // the rack with one c-1176 module
};

void expectSweepPasses (PluginHost& host, Setup setup)
{
    int checked = 0;
    for (const auto& settings : standardSweep())
    {
        const auto result = runSweepCase (host, settings);
        EXPECT_TRUE (result.passed()) << describe (result);
        switch (setup)
        {
            case Setup::strake:
                // The FET limiter runs 2x oversampled below 88 kHz.
                EXPECT_EQ (result.reportedLatency, settings.sampleRate < 88000.0 ? 47 : 0) << describe (result);
                break;
            case Setup::emptyRack:
                EXPECT_EQ (result.reportedLatency, 0) << describe (result);
                break;
            case Setup::rackWithStrake:
                // 2x up to 96 kHz; at 192 kHz the rack and the module run at 1x.
                EXPECT_EQ (result.reportedLatency > 0, settings.sampleRate <= 96000.0) << describe (result);
                break;
        }
        ++checked;
    }
    EXPECT_EQ (checked, 20);
}

// The rack at its start-up state, an empty rack: its latency is 0 and the
// impulse must come through at once. (The rack with a module is swept in
// process below: a hosted rack gets modules only from a restored state.)
TEST_P (BuiltDeliverable, PassesTheSweep)
{
    expectSweepPasses (host, isRack() ? Setup::emptyRack : Setup::strake);
}

// The bundle's entry point gives the processor its editor: the LV2
// bundle's description lists its interface, and a VST3 host opens and
// closes it. (JUCE's LV2 host embeds the interface in a window of the
// display, which a test machine has none of.)
TEST_P (BuiltDeliverable, OffersTheEditor)
{
    ASSERT_TRUE (host.plugin().hasEditor());
    if (juce::String (GetParam().format) != "VST3")
        return;
    std::unique_ptr<juce::AudioProcessorEditor> editor (host.plugin().createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    EXPECT_GT (editor->getWidth(), 0);
    EXPECT_GT (editor->getHeight(), 0);
}

#define ORVIK_BUILT(deliverable, uri)                                                                                      \
    Built { deliverable, "VST3", ORVIK_PLUGINS "/VST3/" deliverable ".vst3", uri },                                        \
        Built { deliverable, "LV2", ORVIK_PLUGINS "/LV2/" deliverable ".lv2", uri }

INSTANTIATE_TEST_SUITE_P (Bundles, BuiltDeliverable,
                          ::testing::Values (ORVIK_BUILT ("C-Pellory", ORVIK_RACK_LV2_URI), ORVIK_BUILT ("C-Strake", ORVIK_STRAKE_LV2_URI)),
                          [] (const auto& info)
                          {
                              return juce::String (info.param.deliverable).removeCharacters ("-").toStdString() + "_"
                                     + info.param.format;
                          });

TEST (BuiltStrake, MixAtZeroPassesTheInputDelayedByItsLatency)
{
    for (const auto* bundle : { ORVIK_PLUGINS "/VST3/C-Strake.vst3", ORVIK_PLUGINS "/LV2/C-Strake.lv2" })
    {
        SCOPED_TRACE (bundle);
        PluginHost host;
        ASSERT_TRUE (host.load (juce::File (bundle)).wasOk());
        // A host write that reaches the engine: with the mix at 0 the output
        // is the dry path, which the engine delays by its latency. The write
        // comes after the preparation: JUCE's LV2 host prepares by building
        // a new instance and restoring the old one's state into it.
        ASSERT_TRUE (host.prepare (48000.0, 256).wasOk());
        const auto list = host.parameters();
        const auto mix = std::find_if (list.begin(), list.end(), [] (const ParameterInfo& p) { return p.name == "MIX"; });
        ASSERT_NE (mix, list.end());
        ASSERT_TRUE (host.setParameter (mix->id, 0.0f).wasOk());
        const auto latency = host.latencySamples();
        EXPECT_EQ (latency, 47);

        const int length = 16384;
        const auto input = generateSignal (Signal::noise, 48000.0, length, 2);
        juce::AudioBuffer<float> output;
        ASSERT_TRUE (host.render (input, output, 256).wasOk());
        // Past the 20 ms the mix ramps over.
        float largest = 0.0f;
        for (int c = 0; c < 2; ++c)
            for (int i = 4096; i < length; ++i)
                largest = std::max (largest, std::abs (output.getSample (c, i) - input.getSample (c, i - latency)));
        EXPECT_LT (largest, 1.0e-5f);
    }
}

// A deliverable's processor in this process behind the hosted-plug-in
// interface the host library drives.
class InProcess final : public InProcessInstance
{
public:
    explicit InProcess (std::unique_ptr<PluginProcessor> processorIn)
        : InProcessInstance (processorIn->getName()), processor (std::move (processorIn))
    {
    }

    void prepareToPlay (double rate, int block) override
    {
        processor->setRateAndBufferSizeDetails (rate, block);
        processor->prepareToPlay (rate, block);
        setLatencySamples (processor->getLatencySamples());
    }

    void releaseResources() override { processor->releaseResources(); }
    // Audio thread.
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override { processor->processBlock (buffer, midi); }

private:
    std::unique_ptr<PluginProcessor> processor;
};

TEST (DeliverableInProcess, PassesTheSweepWithBlocksLargerThanPrepared)
{
    for (const auto* name : { "C-Pellory", "C-Strake" })
    {
        SCOPED_TRACE (name);
        const bool rack = juce::String (name) == "C-Pellory";
        auto processor = makeDeliverable (name);
        ASSERT_NE (processor, nullptr);
        if (rack)
            addStrakeModule (*processor);
        PluginHost host (std::make_unique<InProcess> (std::move (processor)));
        expectSweepPasses (host, rack ? Setup::rackWithStrake : Setup::strake);
    }
}

} // namespace
} // namespace orvik::tools
