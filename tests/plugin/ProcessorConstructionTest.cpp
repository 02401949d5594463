/*
 * Builds the processor of each row in the deliverables table, and a bare rack, without a message
 * manager, and checks what a host sees before and after it prepares: buses, parameter order,
 * status text and silence. Further tests cover the layout rule, the link timer and two settings
 * read from the environment. Processors come from makeProcessor or makeRackProcessor, audio runs
 * in place through renderBlocks, and prepareToPlay is the step that takes a built module from
 * silence to sound. The message manager and the environment belong to the whole process, so a test
 * that touches either has to restore it before it ends.
 */
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/plugin/ProcessorTestSupport.h"
#include "tests/support/Signals.h"

namespace orvik::testing
{
namespace
{

using Channels = juce::AudioChannelSet;

// The length is passed along because a string_view need not end in a null character.
juce::String text (std::string_view view)
{
    return juce::String (view.data(), view.size());
}

// Rows expected to have both a sidechain bus and an external key switch. The rack is absent
// because it has the bus but not the switch.
const std::set<std::string_view> keyedDeliverables { "C-Strake", "C-Azolla", "C-Orrin", "C-Solvane", "C-Bindle", "C-Sibra", "C-Tenzo" };

// Only hosted parameters carry an ID, hence the cast. The marker text makes a parameter of another
// kind fail the comparison instead of dereferencing null.
juce::String parameterId (juce::AudioProcessorParameter* parameter)
{
    auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter);
    return hosted != nullptr ? hosted->getParameterID() : juce::String ("<not hosted>");
}

int versionHint (juce::AudioProcessorParameter* parameter)
{
    return parameter->getVersionHint();
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnvironment
{
public:
    ScopedEnvironment (const char* name, const char* value) : variable (name)
    {
        // The old value is copied before the change, since setenv or unsetenv may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv (name))
        {
            // Kept apart from the string so that a variable that was set but empty is restored as
            // empty, not removed.
            hadValue = true;
            previous = old;
        }
        // A null value removes the variable for the scope, which lets a test tell "unset" from
        // "set to nothing".
        if (value != nullptr)
            setenv (name, value, 1);
        else
            unsetenv (name);
    }
    ~ScopedEnvironment()
    {
        if (hadValue)
            setenv (variable, previous.c_str(), 1);
        else
            unsetenv (variable);
    }

private:
    // The pointer is stored, not the characters, so the name has to outlive the object. The tests
    // pass string literals.
    const char* variable;
    bool hadValue = false;
    std::string previous;
};

TEST (ProcessorConstruction, EveryDeliverableBuildsHeadlesslyWithItsBusesAndParameters)
{
    // A message manager left behind by another test would give the processors a link timer and
    // break the null check near the end of the loop.
    ASSERT_EQ (juce::MessageManager::getInstanceWithoutCreating(), nullptr);
    // Collects one code per row. A duplicate would leave the set smaller than the table, which the
    // size check after the loop catches.
    std::set<std::uint32_t> codes;
    for (const auto& row : deliverables)
    {
        SCOPED_TRACE (text (row.deliverable));
        const auto processor = makeProcessor (row);
        // An empty type ID is what marks the rack row; every other expectation in the loop
        // branches on it.
        const bool rack = row.typeId.empty();
        const bool keyed = keyedDeliverables.count (row.deliverable) > 0;
        codes.insert (row.code);

        EXPECT_EQ (processor->isRack(), rack);
        // A single-module build is named after its type's display name.
        EXPECT_EQ (row.displayName(), rack ? std::string_view() : row.deliverable);
        EXPECT_EQ (processor->getName(), rack ? juce::String ("C-Pellory") : text (row.deliverable));
        // Exactly 0.0 goes with the rack and nothing else, so the comparison allows no tolerance.
        EXPECT_EQ (rack, row.editorAspect == 0.0);
        EXPECT_EQ (processor->editorAspect, row.editorAspect);
        EXPECT_EQ (processor->getNumPrograms(), 1);
        EXPECT_EQ (processor->getCurrentProgram(), 0);
        EXPECT_EQ (processor->getProgramName (0), "Current Rack");
        // Index 3 is past the single program and still has to give the same name.
        EXPECT_EQ (processor->getProgramName (3), "Current Rack");
        EXPECT_FALSE (processor->supportsDoublePrecisionProcessing());
        EXPECT_FALSE (processor->acceptsMidi() || processor->producesMidi() || processor->isMidiEffect());
        // Built without the entry point's editor factory (tests/editor).
        EXPECT_FALSE (processor->hasEditor());
        EXPECT_EQ (processor->getTailLengthSeconds(), 0.0);

        // Buses: main input and output, plus a disabled stereo sidechain in
        // the rack and the keyed builds.
        const int inputs = rack || keyed ? 2 : 1;
        // Fatal checks, because the lines below dereference buses by index.
        ASSERT_EQ (processor->getBusCount (true), inputs);
        ASSERT_EQ (processor->getBusCount (false), 1);
        EXPECT_EQ (processor->getBus (true, 0)->getName(), "Input");
        EXPECT_EQ (processor->getBus (false, 0)->getName(), "Output");
        EXPECT_EQ (processor->getBus (true, 0)->getCurrentLayout(), Channels::stereo());
        EXPECT_EQ (processor->getBus (false, 0)->getCurrentLayout(), Channels::stereo());
        if (inputs == 2)
        {
            EXPECT_EQ (processor->getBus (true, 1)->getName(), "Sidechain");
            EXPECT_FALSE (processor->getBus (true, 1)->isEnabled());
            // The bus is disabled, so its current layout is empty; the stereo layout it would take
            // when enabled is its default one.
            EXPECT_EQ (processor->getBus (true, 1)->getDefaultLayout(), Channels::stereo());
        }
        // A disabled sidechain adds no channels, so the total stays 2 even with two input buses.
        EXPECT_EQ (processor->getTotalNumInputChannels(), 2);

        // Host parameters, in the order that fixes their host indices.
        const auto& parameters = processor->getParameters();
        // Index of the next parameter to check; each group below advances it. In a keyed build
        // bypass is 0, the key switch 1 and the slots start at 2. In the rack the slots are 1 to
        // 1024 and the macros 1025 to 1028, 1029 parameters in all.
        int next = 0;
        ASSERT_GE (parameters.size(), 1);
        EXPECT_EQ (parameterId (parameters[next]), "orvik.bypass");
        EXPECT_EQ (parameters[next]->getName (64), rack ? "Rack Bypass" : "Bypass");
        EXPECT_EQ (versionHint (parameters[next]), 1);
        EXPECT_EQ (parameters[next]->getDefaultValue(), 0.0f);
        EXPECT_EQ (processor->getBypassParameter(), parameters[next]);
        ++next;
        // The rack takes this check too: its sidechain bus comes without a key switch parameter.
        EXPECT_EQ (processor->getExternalKeySwitch() != nullptr, keyed);
        if (keyed)
        {
            EXPECT_EQ (parameterId (parameters[next]), "effect.external-key");
            EXPECT_EQ (parameters[next]->getName (64), "External Sidechain");
            EXPECT_EQ (versionHint (parameters[next]), 1);
            EXPECT_EQ (parameters[next]->getValue(), 0.0f);
            ++next;
        }

        const auto descriptors = registry::getParameterDescriptors (row.typeId);
        // The rack has a fixed number of slots whatever it holds, while a single-module build has
        // one per parameter descriptor.
        const int slots = rack ? 1024 : (int) descriptors.size();
        EXPECT_EQ (processor->getSlotCount(), slots);
        // Expected start values in descriptor order, narrowed to float as parameters report them.
        // They pass through attribute text, so the comparison below accepts a rounding difference
        // of a few units in the last place.
        std::vector<float> documentValues;
        if (! rack)
        {
            const auto document = processor->writeDocument();
            // Each level is tested for null before the next, since a document may lack a module or
            // its parameter list.
            const auto* modules = document->getChildByName ("Modules");
            const auto* module = modules != nullptr ? modules->getChildByName ("Module") : nullptr;
            const auto* list = module != nullptr ? module->getChildByName ("Parameters") : nullptr;
            // A type that cannot build its own document keeps unbound slots at 0.
            if (list != nullptr)
                for (auto* p : list->getChildIterator())
                    documentValues.push_back ((float) p->getDoubleAttribute ("value"));
            // Fills missing entries with 0 and makes every slot index valid for the loop below.
            documentValues.resize (descriptors.size(), 0.0f);
        }
        // Only a lower bound, to make the indexing safe. The exact count is checked further down,
        // where the rack adds four macros.
        ASSERT_GE (parameters.size(), next + slots);
        for (int i = 0; i < slots; ++i)
        {
            auto* slot = parameters[next + i];
            // Slot IDs count from 1 and are padded to four digits: i = 0 gives orvik.auto.0001 and
            // i = 1023 gives orvik.auto.1024. A built module uses its descriptor's ID instead, so
            // its slots follow descriptor order.
            const auto expected = rack ? "orvik.auto." + juce::String (i + 1).paddedLeft ('0', 4)
                                       : "effect." + descriptors[(std::size_t) i].id;
            ASSERT_EQ (parameterId (slot), expected) << i;
            EXPECT_EQ (versionHint (slot), 2);
            // A built module's slots start at its document's values.
            if (rack)
                EXPECT_EQ (slot->getValue(), 0.0f);
            else
                EXPECT_FLOAT_EQ (slot->getValue(), documentValues[(std::size_t) i]) << i;
            EXPECT_TRUE (slot->isAutomatable());
            // The host's parameter and the processor's slot have to be the same object, not two
            // that agree.
            EXPECT_EQ (slot, processor->getSlot (i));
        }
        if (rack)
        {
            // Both ends are spelled out so that they do not depend on the padding expression used
            // in the loop.
            EXPECT_EQ (parameterId (parameters[next]), "orvik.auto.0001");
            EXPECT_EQ (parameterId (parameters[next + 1023]), "orvik.auto.1024");
            EXPECT_EQ (parameters[next]->getName (64), "Free 0001");
            EXPECT_EQ (parameters[next + 1023]->getName (64), "Free 1024");
            EXPECT_EQ (parameters[next]->getDefaultValue(), 0.0f);
        }
        next += slots;

        if (rack)
        {
            // An exact count: nothing may follow the macros.
            ASSERT_EQ (parameters.size(), next + 4);
            for (int m = 0; m < 4; ++m)
            {
                auto* macro = parameters[next + m];
                EXPECT_EQ (parameterId (macro), "orvik.macro." + juce::String (m + 1));
                // Macros 1 and 2 carry hint 3, macros 3 and 4 carry hint 4. JUCE uses the hint
                // when ordering Audio Unit parameters, so changing one can move parameters in a
                // host.
                EXPECT_EQ (versionHint (macro), m < 2 ? 3 : 4);
                EXPECT_EQ (macro->getValue(), 0.5f);
                EXPECT_EQ (macro->getName (64), "MACRO " + juce::String (m + 1));
                EXPECT_EQ (macro, processor->getMacro (m));
            }
        }
        else
        {
            // The macros exist but the host never sees them.
            EXPECT_EQ (parameters.size(), next);
            // Index 3 is the last of the four macros, and fatal because the next line dereferences
            // it.
            ASSERT_NE (processor->getMacro (3), nullptr);
            EXPECT_EQ (processor->getMacro (3)->getValue(), 0.5f);
        }

        // No timer, because no message manager exists in this test.
        EXPECT_EQ (processor->getLinkTimer(), nullptr);
        EXPECT_FALSE (processor->isReady());
        EXPECT_FALSE (processor->isPrepared());
        // A single-module build installs its own document, which before the
        // host prepares is only accepted; a type whose parameter list is not
        // built yet is refused and leaves that install's text.
        if (rack)
        {
            EXPECT_EQ (processor->getStatusText(), "Empty development rack; host preparation pending.");
        }
        else if (row.typeId == "c-harmony")
        {
            // Binding every parameter includes the linked note set, which
            // is never bindable; the last word is that refusal.
            EXPECT_EQ (processor->getStatusText(), "Unknown parameter ID for c-harmony.");
        }
        else if (! descriptors.empty())
        {
            EXPECT_EQ (processor->getStatusText(), "State accepted; host preparation pending.");
        }
        else
        {
            // Checks only that construction replaced the rack's initial text, without fixing the
            // wording of the refusal.
            EXPECT_NE (processor->getStatusText(), "Empty development rack; host preparation pending.");
        }
    }
    EXPECT_EQ (codes.size(), deliverables.size());
    // The first character lands in the highest byte: O is 0x4f, r 0x72, v 0x76 and k 0x6b.
    EXPECT_EQ (fourCharacterCode ("Orvk"), 0x4f72766bu);
    // Compared exactly, so the table has to hold this very double.
    EXPECT_EQ (findDeliverable ("C-Spoolet")->editorAspect, 7.5665024630541868);
    // The bytes 43 69 31 37 are the characters Ci17.
    EXPECT_EQ (findDeliverable ("C-Spoolet")->code, 0x43693137u);

    // An entry point can only name a row of the table.
    EXPECT_THROW (std::unique_ptr<juce::AudioProcessor> (createDeliverableProcessor ("C-Nowhere")), std::invalid_argument);
}

TEST (ProcessorConstruction, ABuiltModuleStartsWithItsOwnDocumentAndStaysHeldUntilPrepared)
{
    const auto processor = makeProcessor (*findDeliverable ("C-Strake"));
    EXPECT_EQ (processor->getStatusText(), "State accepted; host preparation pending.");
    const auto document = processor->writeDocument();
    const auto* modules = document->getChildByName ("Modules");
    ASSERT_NE (modules, nullptr);
    // Fatal, because the next line reads child 0 without a null check.
    ASSERT_EQ (modules->getNumChildElements(), 1);
    EXPECT_EQ (modules->getChildElement (0)->getStringAttribute ("typeId"), "c-1176");
    EXPECT_EQ (document->getStringAttribute ("quality"), "1x");

    // Every slot is bound to its own parameter of the one module.
    const auto descriptors = registry::getParameterDescriptors ("c-1176");
    // A bound slot shows its parameter's label, where a free rack slot shows a name such as "Free
    // 0001". A slot bound out of order would show another label.
    for (int i = 0; i < processor->getSlotCount(); ++i)
        EXPECT_EQ (processor->getSlot (i)->getName (64), descriptors[(std::size_t) i].label);

    // Nothing plays before the host prepares.
    auto signal = constantSignal (2, 512, 0.25f);
    // The input is a non-zero constant and rendering is in place, so zeros afterwards prove that
    // the processor cleared the buffer and did not pass it through.
    renderBlocks (*processor, signal, 512);
    EXPECT_TRUE (allZero (signal));
    expectSilentMeters (*processor);
}

TEST (ProcessorConstruction, EveryBuiltModulePlaysOnceTheHostPrepares)
{
    for (const auto& row : deliverables)
    {
        const auto descriptors = registry::getParameterDescriptors (row.typeId);
        // Leaves out the rack, types without descriptors and types for which no engine can be
        // created, as this test needs a module that can play.
        if (row.typeId.empty() || descriptors.empty() || registry::createModuleEngine (row.typeId, nullptr) == nullptr)
            continue;
        SCOPED_TRACE (text (row.deliverable));
        const auto processor = makeProcessor (row);
        processor->prepareToPlay (48000.0, 512);
        ASSERT_TRUE (processor->isReady()) << processor->getStatusText();
        // Used for both numbers in the status text, so the match also requires every slot to be
        // bound.
        const auto slots = juce::String ((int) descriptors.size());
        EXPECT_EQ (processor->getStatusText(), "Native serial audio ready: 1 module(s), rack quality 1x. Host automation: " + slots + " of "
                                                   + slots + " slots bound, block rate. Partial engine capabilities remain under development.");
        auto signal = musicLike (48000.0, 4096, 2, 5);
        // Eight blocks of 512. The check below asks only for some non-zero sample, not for a level
        // or a sound.
        renderBlocks (*processor, signal, 512);
        EXPECT_FALSE (allZero (signal));
    }
}

// The harmoniser's own document binds every parameter, and binding its
// linked note set is refused: that text stands only until the host
// prepares, which installs the document and plays it.
TEST (ProcessorConstruction, TheHarmoniserRefusalStandsOnlyUntilTheHostPrepares)
{
    // Built without preparing, so the refusal from binding is still the last status text written.
    const auto processor = makeProcessor (*findDeliverable ("C-Choran"));
    EXPECT_EQ (processor->getStatusText(), "Unknown parameter ID for c-harmony.");
    processor->prepareToPlay (44100.0, 256);
    ASSERT_TRUE (processor->isReady()) << processor->getStatusText();
    EXPECT_TRUE (processor->getStatusText().startsWith ("Native serial audio ready: 1 module(s)")) << processor->getStatusText();
    // 2205 samples at 44100 Hz are 50 ms.
    EXPECT_EQ (processor->getLatencySamples(), 2205);
    auto signal = musicLike (44100.0, 4096, 2, 6);
    renderBlocks (*processor, signal, 256);
    EXPECT_FALSE (allZero (signal));
}

TEST (ProcessorConstruction, TheRackIsSilentUntilItsFirstInstall)
{
    const auto processor = makeRackProcessor();
    // Each signal is exactly one block long, so each size is a single call. No document is
    // installed and prepareToPlay is never called, so the callback has to cope with any of these
    // sizes unprepared.
    for (const int block : { 1, 64, 1000 })
    {
        auto signal = constantSignal (2, block, 0.5f);
        renderBlocks (*processor, signal, block);
        EXPECT_TRUE (allZero (signal)) << block;
    }
    // The meters have to keep their silent readings although non-zero input was passed in.
    expectSilentMeters (*processor);
}

// The cases describe one rule: exactly one output, a main input of the same mono or stereo layout,
// and at most one sidechain that is mono, stereo or disabled. The sidechain's width need not match
// the main bus.
TEST (ProcessorConstruction, LayoutRule)
{
    const auto processor = makeRackProcessor();
    struct Case
    {
        const char* name;
        // In bus order: the main input first, then the sidechain.
        std::vector<Channels> inputs;
        std::vector<Channels> outputs;
        bool supported;
    };
    const Case cases[] = {
        { "stereo", { Channels::stereo() }, { Channels::stereo() }, true },
        { "mono", { Channels::mono() }, { Channels::mono() }, true },
        { "mono with stereo sidechain", { Channels::mono(), Channels::stereo() }, { Channels::mono() }, true },
        { "stereo with mono sidechain", { Channels::stereo(), Channels::mono() }, { Channels::stereo() }, true },
        { "disabled sidechain", { Channels::stereo(), Channels::disabled() }, { Channels::stereo() }, true },
        { "stereo in, mono out", { Channels::stereo() }, { Channels::mono() }, false },
        { "mono in, stereo out", { Channels::mono() }, { Channels::stereo() }, false },
        { "5.1 sidechain", { Channels::stereo(), Channels::create5point1() }, { Channels::stereo() }, false },
        { "5.1 main", { Channels::create5point1() }, { Channels::create5point1() }, false },
        { "three inputs", { Channels::stereo(), Channels::stereo(), Channels::stereo() }, { Channels::stereo() }, false },
        { "no input", {}, { Channels::stereo() }, false },
        { "two outputs", { Channels::stereo() }, { Channels::stereo(), Channels::stereo() }, false },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.addArray (c.inputs.data(), (int) c.inputs.size());
        layout.outputBuses.addArray (c.outputs.data(), (int) c.outputs.size());
        EXPECT_EQ (processor->isBusesLayoutSupported (layout), c.supported) << c.name;
    }
}

TEST (ProcessorConstruction, TheLinkTimerExistsOnlyWithAMessageManager)
{
    {
        // The initialiser creates the message manager and removes it at the end of this block. The
        // processor is declared after it and so is destroyed first, while its timer can still be
        // stopped normally.
        const juce::ScopedJuceInitialiser_GUI gui;
        const auto processor = makeRackProcessor();
        ASSERT_NE (processor->getLinkTimer(), nullptr);
        EXPECT_TRUE (processor->getLinkTimer()->isTimerRunning());
        // In milliseconds, so the timer is set for ten callbacks a second.
        EXPECT_EQ (processor->getLinkTimer()->getTimerInterval(), 100);
    }
    // Confirms that the manager is gone, which the next line and the headless construction test
    // both depend on.
    EXPECT_EQ (juce::MessageManager::getInstanceWithoutCreating(), nullptr);
    EXPECT_EQ (makeRackProcessor()->getLinkTimer(), nullptr);
}

TEST (ProcessorConstruction, EditorHoldMilliseconds)
{
    struct Case
    {
        const char* value;
        int expected;
    };
    // Only plain digits count: a sign, a space, a unit or an empty string gives 0. Larger numbers
    // are held at 5000, including one too big for a signed 64-bit integer, so overflow must not
    // wrap to something small. Leading zeros are still decimal, so "007" gives 7.
    const Case cases[] = {
        { "250", 250 }, { "0", 0 }, { "5000", 5000 }, { "5001", 5000 }, { "99999", 5000 }, { "12345678901234567890", 5000 },
        { "-5", 0 }, { "12ms", 0 }, { " 250", 0 }, { "250 ", 0 }, { "", 0 }, { nullptr, 0 }, { "+7", 0 }, { "007", 7 },
    };
    for (const auto& c : cases)
    {
        // Made afresh for each case, so the earlier value is back before the next one starts.
        const ScopedEnvironment environment ("ORVIK_EDITOR_HOLD_MS", c.value);
        // The placeholder is needed because a null char pointer must not be streamed.
        EXPECT_EQ (editorHoldMilliseconds(), c.expected) << (c.value != nullptr ? c.value : "(unset)");
    }
}

TEST (ProcessorConstruction, UserLibraryFile)
{
    // The file expected when the variable is unset or holds a path that cannot be used.
    const auto fallback = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                              .getChildFile ("Library/Application Support/Corvane Audio Lab/Orvik/User Library.json");
    {
        const ScopedEnvironment environment ("ORVIK_USER_LIBRARY", nullptr);
        EXPECT_EQ (PluginProcessor::userLibraryFile(), fallback);
    }
    {
        // A relative path is ignored, as its meaning would depend on the host's working directory.
        const ScopedEnvironment environment ("ORVIK_USER_LIBRARY", "relative/library.json");
        EXPECT_EQ (PluginProcessor::userLibraryFile(), fallback);
    }
    {
        const ScopedEnvironment environment ("ORVIK_USER_LIBRARY", "/tmp/orvik-test/Library.json");
        EXPECT_EQ (PluginProcessor::userLibraryFile().getFullPathName(), "/tmp/orvik-test/Library.json");
    }
    {
        // JUCE treats a leading tilde as absolute and expands it to the home directory, so this
        // path is accepted. The expected file is built with the same expansion and holds for any
        // user.
        const ScopedEnvironment environment ("ORVIK_USER_LIBRARY", "~/Orvik/Library.json");
        EXPECT_EQ (PluginProcessor::userLibraryFile(), juce::File ("~/Orvik/Library.json"));
        EXPECT_NE (PluginProcessor::userLibraryFile(), fallback);
    }
}

} // namespace
} // namespace orvik::testing
