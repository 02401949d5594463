/*
 * Offers documents to a processor and checks everything an install can touch: result, status text,
 * latency, quality, sound and the document written back. A refused document must leave all but the
 * status text as it was, and an accepted one plays only once the host has prepared the processor.
 * Most checks go through the install helper, while installDocument is called directly where an
 * editor object, a host root or saved automation comes along. Sound is judged by rendering a
 * constant until it settles, so those checks also move the processor on in time.
 */
#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

// The gain the processor applies once every latency and fade has passed.
float steadyGain (PluginProcessor& processor, int length = 8192)
{
    // Only the last sample of the first channel counts. 8192 samples leave room for a 30 ms fade,
    // 1440 samples at 48 kHz, and for latencies of a few dozen samples; a longer latency needs a
    // larger length.
    auto signal = constantSignal (2, length, 0.5f);
    renderBlocks (processor, signal, 512);
    return signal[0].back() / 0.5f;
}

juce::String writtenDocument (PluginProcessor& processor)
{
    // The comparison is made on text, so even a changed order of attributes would count as a
    // difference.
    return processor.writeDocument()->toString();
}

TEST (DocumentInstall, ARefusedDocumentLeavesWhatPlays)
{
    // The gain of -6 dB and the latency of 20 identify this rack: no document offered below has
    // both, so a partial install would show in one of them.
    const auto processor = preparedRack (gainRack ({ { -6.0f, 20 } }, "quality='1x'"));
    ASSERT_EQ (processor->getLatencySamples(), 20);
    const auto before = writtenDocument (*processor);
    const auto status = processor->getStatusText();

    struct Case
    {
        juce::String document;
        // Expected twice, as the error of the result and as the status text.
        const char* message;
    };
    // The quality is matched exactly, so '2X' fails, and it is checked even when the rack has no
    // modules. The value 1.5 fails because parameter values are normalised and end at 1.
    const Case cases[] = {
        { "<OrvikPreset schemaVersion='3' engine='Orvik'><Modules/></OrvikPreset>", "Unsupported Orvik schema; original state left untouched" },
        { gainRack ({ { 0.0f, 0 } }, "quality='8x'"), "Rack quality is 1x, 2x or 4x." },
        { gainRack ({ { 0.0f, 0 } }, "quality='2X'"), "Rack quality is 1x, 2x or 4x." },
        { rackDocument ({}, {}, "quality='8x'"), "Rack quality is 1x, 2x or 4x." },
        { rackDocument ("<Module uuid='" + uuidFor (1) + "' typeId='test-no-engine'/>"), "Registry has no matching engine factory" },
        { rackDocument (gainModule (uuidFor (1), 0.0f, 0) + gainModule (uuidFor (1), 0.0f, 0)), "Missing, malformed or duplicate module UUID" },
        { rackDocument ("<Module uuid='" + uuidFor (1) + "' typeId='test-gain'><Parameters><Parameter id='gain' value='1.5'/></Parameters></Module>"),
          "Invalid module parameter value" },
    };
    // A refusal has to be the same for installs that may fade and for those that switch at once.
    for (const bool transitionAllowed : { true, false })
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.document);
            const auto result = install (*processor, c.document, transitionAllowed);
            ASSERT_TRUE (result.failed());
            EXPECT_EQ (result.getErrorMessage(), c.message);
            EXPECT_EQ (processor->getStatusText(), c.message);
            EXPECT_TRUE (processor->isReady());
            EXPECT_EQ (processor->getLatencySamples(), 20);
            EXPECT_EQ (writtenDocument (*processor), before);
            // Rendering after the refusal also shows that no fade to another rack has begun. It
            // leaves the old rack playing, which is where the next case starts.
            EXPECT_NEAR (steadyGain (*processor), decibels (-6.0f), 1e-6f);
        }

    // An editor document that is not an object is refused the same way.
    const auto xml = parse (gainRack ({ { 6.0f, 0 } }));
    // The call takes the root by reference and may empty it, so even a missing one needs a
    // variable.
    std::unique_ptr<juce::XmlElement> noRoot;
    // The XML part is valid and would give 6 dB. That the gain stays at -6 dB shows that one half
    // is not installed without the other.
    const auto result = processor->installDocument (*xml, juce::var ("text"), true, true, noRoot, nullptr);
    EXPECT_EQ (result.getErrorMessage(), "Expected a JSON object.");
    EXPECT_EQ (processor->getLatencySamples(), 20);
    EXPECT_NEAR (steadyGain (*processor), decibels (-6.0f), 1e-6f);
    (void) status;
}

TEST (DocumentInstall, UnavailableModulesAreKeptAsSilentData)
{
    const auto processor = preparedRack (gainRack ({ { -6.0f, 20 } }, "quality='1x'"));
    // The gain module next to the unknown one could play by itself with a latency of 10. The rack
    // is silent as a whole all the same, and reports a latency of 0.
    const auto document = rackDocument (gainModule (uuidFor (1), 0.0f, 10) + "<Module uuid='" + uuidFor (2)
                                        + "' typeId='c-future'><Stuff keep='1'/></Module>");
    ASSERT_TRUE (install (*processor, document).wasOk());
    EXPECT_EQ (processor->getStatusText(),
               "1 unavailable module(s) preserved. Audio is silent until the missing engines are resolved.");
    EXPECT_EQ (processor->getLatencySamples(), 0);
    EXPECT_EQ (processor->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor->isReady());
    // Prepared speaks of the host's preparation, which still stands; ready needs engines that can
    // play. This is why a later complete document sounds without another prepareToPlay.
    EXPECT_TRUE (processor->isPrepared());
    auto signal = constantSignal (2, 2048, 0.5f);
    renderBlocks (*processor, signal, 512);
    // The buffer came in at 0.5, so the input has to be cleared and not passed through.
    EXPECT_TRUE (allZero (signal));
    expectSilentMeters (*processor);

    const auto written = writtenDocument (*processor);
    EXPECT_TRUE (written.contains ("c-future"));
    // The unknown child was given in single quotes and comes back in double ones: it has been
    // parsed and written again, with its content intact.
    EXPECT_TRUE (written.contains ("<Stuff keep=\"1\"/>"));

    // Two unavailable modules are counted; a complete document plays again.
    ASSERT_TRUE (install (*processor, rackDocument ("<Module uuid='" + uuidFor (3) + "' typeId='c-later'/><Module uuid='" + uuidFor (4)
                                                    + "' typeId='c-later'/>"))
                     .wasOk());
    EXPECT_TRUE (processor->getStatusText().startsWith ("2 unavailable module(s) preserved."));
    ASSERT_TRUE (install (*processor, gainRack ({ { 6.0f, 0 } }, "quality='1x'")).wasOk());
    EXPECT_TRUE (processor->isReady());
    EXPECT_NEAR (steadyGain (*processor), decibels (6.0f), 1e-6f);
}

// The factor is the largest one up to the request that keeps the engine rate within 192 kHz. With
// 4x at 88.2 kHz, 352.8 kHz is too high and 176.4 kHz fits, so the factor is 2; at 192 kHz only 1
// is left. An empty rack runs at 1x, and a missing attribute asks for 2x with modules and 1x
// without.
TEST (DocumentInstall, QualityTable)
{
    struct Case
    {
        const char* quality; // null: no attribute
        bool modules;
        double rate;
        int factor;
        int requested;
    };
    const Case cases[] = {
        { nullptr, true, 48000.0, 2, 2 }, { nullptr, false, 48000.0, 1, 1 }, { "4x", false, 48000.0, 1, 4 },
        { "1x", true, 48000.0, 1, 1 },    { "2x", true, 44100.0, 2, 2 },     { "2x", true, 96000.0, 2, 2 },
        { "2x", true, 192000.0, 1, 2 },   { "4x", true, 44100.0, 4, 4 },     { "4x", true, 48000.0, 4, 4 },
        { "4x", true, 96000.0, 2, 4 },    { "4x", true, 192000.0, 1, 4 },    { "4x", true, 88200.0, 2, 4 },
    };
    for (const auto& c : cases)
    {
        // The null case needs its own branch, since it means that the attribute is left out, not
        // that it is empty.
        const juce::String attributes = c.quality != nullptr ? juce::String ("quality='") + c.quality + "'" : juce::String();
        const auto document = c.modules ? gainRack ({ { 0.0f, 3 } }, attributes) : rackDocument ({}, {}, attributes);
        SCOPED_TRACE (document + " at " + juce::String (c.rate));
        const auto processor = preparedRack (document, c.rate);
        EXPECT_EQ (processor->getQualityFactor(), c.factor);
        EXPECT_EQ (processor->getRequestedQuality(), c.requested);
        // When both numbers agree the expected text ends in a full stop, so a bracket with a
        // request would fail the check.
        const auto part = ", rack quality " + juce::String (c.factor) + "x"
                          + (c.factor != c.requested ? " (" + juce::String (c.requested) + "x requested; the engines run up to 192 kHz)"
                                                     : juce::String ("."));
        EXPECT_TRUE (processor->getStatusText().contains (part)) << processor->getStatusText();
    }

    // Without the attribute, the valve compressor's own build runs at 1x;
    // the same document in the rack at 2x.
    const auto valve = rackDocument ("<Module uuid='" + uuidFor (1) + "' typeId='c-vt-7'/>");
    const auto kelvane = makeProcessor (*findDeliverable ("C-Kelvane"));
    // Installed before preparation, so the engine is built from this document when prepareToPlay
    // runs.
    ASSERT_TRUE (install (*kelvane, valve, false).wasOk()) << kelvane->getStatusText();
    kelvane->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (kelvane->isReady()) << kelvane->getStatusText();
    EXPECT_EQ (kelvane->getRequestedQuality(), 1);
    EXPECT_EQ (kelvane->getQualityFactor(), 1);
    // The document is the same, so the different default has to come from the kind of build.
    const auto valveRack = preparedRack (valve);
    EXPECT_EQ (valveRack->getRequestedQuality(), 2);
    EXPECT_EQ (valveRack->getQualityFactor(), 2);

    // Before preparation the factor is 1 whatever was asked for.
    const auto unprepared = makeRackProcessor();
    ASSERT_TRUE (install (*unprepared, gainRack ({ { 0.0f, 0 } })).wasOk());
    // The request is known as soon as the document is accepted, but the factor depends on the
    // sample rate and has to wait for the host.
    EXPECT_EQ (unprepared->getRequestedQuality(), 2);
    EXPECT_EQ (unprepared->getQualityFactor(), 1);
    EXPECT_EQ (unprepared->getStatusText(), "State accepted; host preparation pending.");
}

TEST (DocumentInstall, ASingleModuleBuildTakesOnlyItsOwnModule)
{
    const auto processor = makeSingleModuleProcessor ("test-gain");
    processor->prepareToPlay (48000.0, 256);
    // Nothing has been installed yet: a single-module build is ready with a module of its own.
    ASSERT_TRUE (processor->isReady()) << processor->getStatusText();
    ASSERT_TRUE (install (*processor, gainRack ({ { -12.0f, 4 } }, "quality='1x'")).wasOk());
    ASSERT_EQ (processor->getLatencySamples(), 4);

    // Three ways to miss the rule of exactly one module of the build's own type: the right type
    // twice, one module of another type, and none.
    const juce::String refused[] = {
        gainRack ({ { 0.0f, 0 }, { 0.0f, 0 } }),
        rackDocument ("<Module uuid='" + uuidFor (1) + "' typeId='test-recorder'/>"),
        rackDocument ({}),
    };
    for (const auto& document : refused)
    {
        const auto result = install (*processor, document);
        EXPECT_EQ (result.getErrorMessage(), "This effect requires its own single-module state.") << document;
        EXPECT_EQ (processor->getStatusText(), "This effect requires its own single-module state.");
        EXPECT_EQ (processor->getLatencySamples(), 4);
        EXPECT_TRUE (processor->isReady());
        // The -12 dB and the latency of 4 come from the install above, so the accepted module is
        // still the one playing.
        EXPECT_NEAR (steadyGain (*processor), decibels (-12.0f), 1e-6f);
    }
}

TEST (DocumentInstall, ReleaseKeepsTheDocumentForTheNextPreparation)
{
    const auto processor = preparedRack (gainRack ({ { -6.0f, 30 } }, "quality='2x'"), 48000.0, 512);
    const auto document = writtenDocument (*processor);
    // At 2x this is more than the module's own latency of 30 can explain; the check near the end
    // relies on the two being different.
    const int latencyAt48 = processor->getLatencySamples();

    processor->releaseResources();
    EXPECT_FALSE (processor->isReady());
    EXPECT_FALSE (processor->isPrepared());
    EXPECT_EQ (processor->getTailLengthSeconds(), 0.0);
    auto signal = constantSignal (2, 1024, 0.5f);
    // A host may still send blocks after the release, and they have to come out silent.
    renderBlocks (*processor, signal, 512);
    EXPECT_TRUE (allZero (signal));
    expectSilentMeters (*processor);

    // At 192 kHz the same document runs at 1x: its latency is the module's own.
    processor->prepareToPlay (192000.0, 256);
    EXPECT_TRUE (processor->isReady());
    // The document keeps asking for 2x although the rack now runs at 1x: what is stored is the
    // request, not the factor in use.
    EXPECT_EQ (writtenDocument (*processor), document);
    EXPECT_EQ (processor->getQualityFactor(), 1);
    EXPECT_EQ (processor->getLatencySamples(), 30);
    EXPECT_NE (latencyAt48, 30);
    EXPECT_NEAR (steadyGain (*processor), decibels (-6.0f), 1e-5f);
}

TEST (DocumentInstall, AnInstallBeforePreparationIsOnlyAccepted)
{
    const auto processor = makeRackProcessor();
    ASSERT_TRUE (install (*processor, gainRack ({ { 3.0f, 12 } }, "quality='1x'")).wasOk());
    EXPECT_EQ (processor->getStatusText(), "State accepted; host preparation pending.");
    // The module's latency of 12 is not reported until an engine exists.
    EXPECT_EQ (processor->getLatencySamples(), 0);
    EXPECT_FALSE (processor->isReady());

    processor->prepareToPlay (44100.0, 128);
    EXPECT_TRUE (processor->isReady());
    EXPECT_EQ (processor->getLatencySamples(), 12);
    EXPECT_NEAR (steadyGain (*processor), decibels (3.0f), 1e-5f);
}

TEST (DocumentInstall, TheCombinedHostStateIsBoundedBeforeAnythingIsSwapped)
{
    // The gain of -6 dB tells the old rack from the 6 dB of the document that comes with the
    // oversized object.
    const auto processor = preparedRack (gainRack ({ { -6.0f, 0 } }, "quality='1x'"));
    const auto before = writtenDocument (*processor);

    // Three million '<' pass the JSON bound but take four bytes each as XML text.
    auto large = std::make_unique<juce::DynamicObject>();
    // In XML each '<' is written as "&lt;", so 3 MiB of text grow to 12 MiB and pass the limit of
    // 8 MiB.
    large->setProperty ("text", juce::String::repeatedString ("<", 3 * 1024 * 1024));
    // The var counts references and takes the object over, so the pointer has to give it up.
    const juce::var oversized (large.release());
    // Shows that the refusal below comes from the combined size and not from the check of the
    // object itself.
    ASSERT_TRUE (validateJsonObject (oversized).wasOk());

    const auto xml = parse (gainRack ({ { 6.0f, 0 } }, "quality='1x'"));
    std::unique_ptr<juce::XmlElement> noRoot;
    auto result = processor->installDocument (*xml, oversized, true, true, noRoot, nullptr);
    EXPECT_EQ (result.getErrorMessage(), "Combined host state exceeds 8 MiB.");
    EXPECT_EQ (processor->getStatusText(), "Combined host state exceeds 8 MiB.");
    EXPECT_EQ (writtenDocument (*processor), before);
    EXPECT_NEAR (steadyGain (*processor), decibels (-6.0f), 1e-6f);

    auto small = std::make_unique<juce::DynamicObject>();
    // 1 MiB grows to 4 MiB and fits. The XML document is the same as before, so the size alone
    // decides.
    small->setProperty ("text", juce::String::repeatedString ("<", 1024 * 1024));
    result = processor->installDocument (*xml, juce::var (small.release()), true, true, noRoot, nullptr);
    EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_NEAR (steadyGain (*processor), decibels (6.0f), 1e-6f);
}

TEST (DocumentInstall, AHostStateLoadRestoresItsBindingsAndMacroPositions)
{
    const auto processor = preparedRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
    AutomationState automation;
    // Bindings and values run in parallel: the 0.25 pushed next belongs to this binding of slot 3.
    automation.bindings.push_back ({ 3, uuidFor (0), "test-gain", "gain", 1 });
    automation.values.push_back (0.25f);
    automation.macroPositions = { 0.1f, 0.5f, 0.5f, 0.9f };
    automation.macrosPresent = true;

    // The saved document holds the value the slot had when it was saved.
    const auto xml = parse (gainRack ({ { -12.0f, 0 } }, "quality='1x'"));
    auto root = std::make_unique<juce::XmlElement> ("OrvikPluginState");
    const auto revision = processor->automationRevision.load();
    ASSERT_TRUE (processor->installDocument (*xml, {}, false, false, root, &automation).wasOk());
    // The pointer was passed without a move, so it being empty shows that the processor now owns
    // the root.
    EXPECT_EQ (root, nullptr); // taken over

    EXPECT_EQ (processor->getSlot (3)->getValue(), 0.25f);
    EXPECT_EQ (processor->getBinding (3).status, automation::BindingStatus::bound);
    EXPECT_EQ (processor->getMacro (0)->getValue(), 0.1f);
    EXPECT_EQ (processor->getMacro (3)->getValue(), 0.9f);
    // Binding, slot value and macros arrive together and count as one change, not one each.
    EXPECT_EQ (processor->automationRevision.load(), revision + 1);
    EXPECT_TRUE (processor->getStatusText().contains ("Host automation: 1 of 1024 slots bound, block rate.")) << processor->getStatusText();
}

// A shimmer reverb module as a document fragment; mix and wet lock given
// as normalised values.
juce::String shimmerModule (const juce::String& uuid, float mix, float wetLock)
{
    // The values pass through text and are later compared exactly, so they have to be short
    // decimals that read back as the same float.
    return "<Module uuid='" + uuid + "' typeId='c-glimra'><Parameters><Parameter id='mix' value='" + juce::String (mix)
           + "'/><Parameter id='wet-lock' value='" + juce::String (wetLock) + "'/></Parameters></Module>";
}

// The normalised value of a parameter of the module with this uuid in the
// document the processor plays.
float playedValue (PluginProcessor& processor, const juce::String& uuid, const char* id)
{
    // Searches by uuid and id, so the result does not depend on the order of modules or
    // parameters. A missing element at any level only ends its loop.
    const auto document = processor.writeDocument();
    for (auto* modules : document->getChildWithTagNameIterator ("Modules"))
        for (auto* module : modules->getChildWithTagNameIterator ("Module"))
            if (module->getStringAttribute ("uuid") == uuid)
                for (auto* parameters : module->getChildWithTagNameIterator ("Parameters"))
                    for (auto* parameter : parameters->getChildWithTagNameIterator ("Parameter"))
                        if (parameter->getStringAttribute ("id") == id)
                            return (float) parameter->getDoubleAttribute ("value");
    // Normalised values start at 0, so -1 can only mean that the module or the parameter is not
    // there.
    return -1.0f;
}

// A preset load keeps the mix of a shimmer reverb whose wet lock is on (and
// its lock), matched by uuid; an unlocked one, and one the current rack does
// not have, take the preset's mix.
TEST (DocumentInstall, PresetLoadKeepsTheMixOfWetLockedShimmerReverbs)
{
    const auto locked = uuidFor (1), unlocked = uuidFor (2), added = uuidFor (3);
    const auto processor = preparedRack (rackDocument (shimmerModule (locked, 0.4f, 1.0f) + shimmerModule (unlocked, 0.4f, 0.0f)));
    ASSERT_EQ (playedValue (*processor, locked, "mix"), 0.4f);

    // The preset turns both locks round, off for the locked module and on for the unlocked one.
    // This shows that the lock in the rack now playing decides, not the one in the preset.
    const auto preset = parse (rackDocument (shimmerModule (locked, 0.8f, 0.0f) + shimmerModule (unlocked, 0.8f, 1.0f)
                                             + shimmerModule (added, 0.7f, 1.0f)));
    // The call also installs the preset, as the values read from the processor afterwards show.
    ASSERT_TRUE (processor->keepWetLockedMix (*preset).wasOk());
    EXPECT_EQ (playedValue (*processor, locked, "mix"), 0.4f);
    EXPECT_EQ (playedValue (*processor, locked, "wet-lock"), 1.0f);
    EXPECT_EQ (playedValue (*processor, unlocked, "mix"), 0.8f);
    EXPECT_EQ (playedValue (*processor, unlocked, "wet-lock"), 1.0f); // the preset's own lock
    // Its lock is on in the preset, but the rack had no such module before and so there is no mix
    // to keep.
    EXPECT_EQ (playedValue (*processor, added, "mix"), 0.7f);

    // The lock the second module took from that preset holds at the next
    // load; one the rack plays no more is gone.
    const auto next = parse (rackDocument (shimmerModule (unlocked, 0.1f, 0.0f) + shimmerModule (added, 0.2f, 0.0f)));
    ASSERT_TRUE (processor->keepWetLockedMix (*next).wasOk());
    EXPECT_EQ (playedValue (*processor, unlocked, "mix"), 0.8f);
    EXPECT_EQ (playedValue (*processor, added, "mix"), 0.7f);
    EXPECT_EQ (playedValue (*processor, locked, "mix"), -1.0f);
}

} // namespace
} // namespace orvik::testing
