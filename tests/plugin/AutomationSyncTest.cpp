/*
 * Writes parameter values the way a host and the editor would and checks that slot, document,
 * latency and saved state agree afterwards. A host value goes into a slot and waits there until
 * syncHostAutomation takes it over, and the result of that call tells whether the document
 * changed. An editor value reaches slot and document within its own call, framed by change
 * gestures. In a rack a parameter has to be bound to a slot before any of this works, while a
 * single-module build is addressed by parameter index. The last tests follow the same traffic
 * through a log file, which is written only when a marker file lies beside the user library.
 */
#include <cstdlib>

#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

// Looks the value up by position, not by id, so both indices have to exist and follow the order in
// the written document. In the gain module, for example, 0 is read as gain and 2 as invert.
float documentValue (PluginProcessor& processor, int module, int parameter)
{
    // The document is kept in a local because m points into its tree.
    const auto document = processor.writeDocument();
    const auto* m = document->getChildByName ("Modules")->getChildElement (module);
    return (float) m->getChildByName ("Parameters")->getChildElement (parameter)->getDoubleAttribute ("value");
}

juce::String deEsserRack()
{
    // The de-esser is given without parameters and so starts at its own values; the second module
    // is set to 0 dB and no latency.
    return rackDocument ("<Module uuid='" + uuidFor (0) + "' typeId='c-de-esser'/>" + gainModule (uuidFor (1), 0.0f, 0), {},
                         "quality='1x'");
}

TEST (AutomationSync, HostValuesReachTheDocumentSnappedOncePerChange)
{
    auto processor = preparedRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "invert", &slot).wasOk());
    processor->getSlot (slot)->setValue (0.7f);
    EXPECT_FLOAT_EQ (processor->getSlot (slot)->getValue(), 0.7f); // the rack's slots have no steps
    // Read after the binding, so that the difference below counts the sync alone.
    const auto revision = processor->automationRevision.load();
    EXPECT_TRUE (processor->syncHostAutomation());
    // 0.7 snaps to 1 for the two-way switch, while the slot still holds 0.7. The second sync below
    // must return false despite that difference, or the same value would be taken again on each
    // pass.
    EXPECT_EQ (documentValue (*processor, 0, 2), 1.0f);
    EXPECT_EQ (processor->automationRevision.load(), revision + 1);
    EXPECT_FALSE (processor->syncHostAutomation());
}

TEST (AutomationSync, TheRackLeavesALatencyChangingValueInTheSlot)
{
    auto processor = preparedRack (deEsserRack());
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "smoothing", &slot).wasOk());
    const float before = documentValue (*processor, 0, 1);
    const auto latency = processor->getLatencySamples();
    processor->getSlot (slot)->setValue (0.9f);
    // False here means that the document was left alone, not that no value was waiting: the value
    // would have moved the latency, and the rack does not take such a change from a slot.
    EXPECT_FALSE (processor->syncHostAutomation());
    EXPECT_EQ (documentValue (*processor, 0, 1), before);
    EXPECT_FLOAT_EQ (processor->getSlot (slot)->getValue(), 0.9f);
    // Consumed: a later sync does not try it again.
    EXPECT_FALSE (processor->syncHostAutomation());

    // The playing rack refuses it too, and keeps playing at its latency.
    auto signal = constantSignal (2, 2048, 0.25f);
    // Four blocks of 512 let the audio side meet the 0.9 that is still in the slot.
    renderBlocks (*processor, signal, 512);
    EXPECT_EQ (processor->getLatencySamples(), latency);
}

TEST (AutomationSync, ABuiltDeEsserReinstallsForALatencyChange)
{
    auto processor = makeProcessor (*findDeliverable ("C-Sibra"));
    processor->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (processor->isReady());
    // No binding is made in this build: the parameter's index in the registry serves as its slot
    // number and as its place in the document.
    const int smoothing = registry::findParameterIndex ("c-de-esser", "smoothing");
    const auto latency = processor->getLatencySamples();
    const auto revision = processor->automationRevision.load();

    processor->getSlot (smoothing)->setValue (0.2f);
    processor->getSlot (smoothing)->setValue (0.9f); // the last one of the pass counts
    EXPECT_TRUE (processor->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentValue (*processor, 0, smoothing), 0.9f);
    EXPECT_NE (processor->getLatencySamples(), latency);
    // Only a rise is asked for, because re-installing the module may count more than one change.
    EXPECT_GT (processor->automationRevision.load(), revision);
    EXPECT_FALSE (processor->syncHostAutomation());
}

// The host automates the pitch correction's mode, which moves its latency:
// the build re-installs its module with the new mode, so the value the host
// holds, the document and the saved state agree, and a session saved after
// the change reopens with it.
TEST (AutomationSync, ABuiltPitchCorrectionReopensWithItsAutomatedMode)
{
    const auto& row = *findDeliverable ("C-Marlo");
    auto processor = makeProcessor (row);
    processor->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (processor->isReady());
    const int mode = registry::findParameterIndex ("c-tune", "mode");
    // The latency of the mode the build starts in. Both automated modes have to come out below it.
    const auto studioLatency = processor->getLatencySamples();

    // One processor goes through both values, so the second turn moves from 0.5 to 1.0 and not
    // from the starting mode.
    for (const float value : { 0.5f, 1.0f }) // LIVE, then "0 MS"
    {
        processor->getSlot (mode)->setValue (value);
        EXPECT_TRUE (processor->syncHostAutomation());
        EXPECT_FLOAT_EQ (documentValue (*processor, 0, mode), value);
        EXPECT_LT (processor->getLatencySamples(), studioLatency);
        auto signal = constantSignal (2, 2048, 0.25f);
        renderBlocks (*processor, signal, 512);

        juce::MemoryBlock saved;
        processor->getStateInformation (saved);
        auto reopened = makeProcessor (row);
        // The state is loaded before preparation, so prepareToPlay has to build the engine with
        // the saved mode at once; otherwise the latency below would be that of the starting mode.
        reopened->setStateInformation (saved.getData(), (int) saved.getSize());
        reopened->prepareToPlay (48000.0, 512);
        ASSERT_TRUE (reopened->isReady());
        EXPECT_FLOAT_EQ (reopened->getSlot (mode)->getValue(), value);
        EXPECT_FLOAT_EQ (documentValue (*reopened, 0, mode), value);
        EXPECT_EQ (reopened->getLatencySamples(), processor->getLatencySamples());
        juce::MemoryBlock again;
        reopened->getStateInformation (again);
        // The two states are compared byte for byte, which shows that loading and saving again
        // neither drops nor adds anything.
        EXPECT_EQ (again, saved) << value;
    }
}

TEST (EditorEdits, ReachBothRacksAndTheHostWithoutAHoldByDefault)
{
    // The expectations below hold for the default only, so the test stops here when the
    // environment sets a hold.
    ASSERT_EQ (std::getenv ("ORVIK_EDITOR_HOLD_MS"), nullptr);
    auto processor = preparedRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "gain", &slot).wasOk());
    auto* s = processor->getSlot (slot);

    // Slot and document both have the value when this call returns, with no sync in between.
    ASSERT_TRUE (processor->setParameterFromEditor (uuidFor (0), "gain", 0.75f).wasOk());
    EXPECT_FLOAT_EQ (s->getValue(), 0.75f);
    EXPECT_FLOAT_EQ (documentValue (*processor, 0, 0), 0.75f);
    EXPECT_FALSE (processor->syncHostAutomation()); // not copied back

    // The same value again sends nothing.
    const auto word = s->getValueWord();
    ASSERT_TRUE (processor->setParameterFromEditor (uuidFor (0), "gain", 0.75f).wasOk());
    // The word is compared because the value would read 0.75 after a second send as well.
    EXPECT_EQ (s->getValueWord(), word);

    s->setValue (0.25f); // the host, at once: no hold
    EXPECT_FLOAT_EQ (s->getValue(), 0.25f);
    EXPECT_TRUE (processor->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentValue (*processor, 0, 0), 0.25f);

    // No module in the rack has this uuid. The refusal is returned and also shown as the status
    // text.
    const auto refused = processor->setParameterFromEditor (uuidFor (9), "gain", 0.5f);
    EXPECT_TRUE (refused.failed());
    EXPECT_EQ (processor->getStatusText(), refused.getErrorMessage());

    processor->endEditorGesture(); // none open: nothing happens
    processor->endEditorGesture();
}

// Records one parameter's change gestures: "b" for a begin, "e" for an end.
class GestureLog final : public juce::AudioProcessorParameter::Listener
{
public:
    // The listener interface demands this method; leaving it empty keeps the log down to the order
    // of the gestures.
    void parameterValueChanged (int, float) override {}
    void parameterGestureChanged (int, bool starting) override { events << (starting ? "b" : "e"); }

    juce::String events;
};

TEST (AutomationSync, TheEditorsOpenGestureFramesItsWritesUntilItEnds)
{
    auto processor = preparedRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "gain", &slot).wasOk());
    auto* s = processor->getSlot (slot);
    GestureLog log;
    s->addListener (&log);
    juce::MemoryBlock saved;
    // Saved now so that a valid state is at hand for the load during the open gesture.
    processor->getStateInformation (saved);

    // Only a bound slot takes one.
    EXPECT_FALSE (processor->beginEditorGesture (slot + 1));
    EXPECT_FALSE (processor->beginEditorGesture (-1));
    // -1 stands for no open gesture, so a refused begin must not leave its slot number behind.
    EXPECT_EQ (processor->getEditorGestureSlot(), -1);

    ASSERT_TRUE (processor->beginEditorGesture (slot));
    EXPECT_EQ (processor->getEditorGestureSlot(), slot);
    ASSERT_TRUE (processor->setParameterFromEditor (uuidFor (0), "gain", 0.6f).wasOk());
    ASSERT_TRUE (processor->setParameterFromEditor (uuidFor (0), "gain", 0.7f).wasOk());
    EXPECT_EQ (log.events, "b"); // both writes inside the open gesture
    EXPECT_FLOAT_EQ (s->getValue(), 0.7f);
    processor->endEditorGesture();
    EXPECT_EQ (log.events, "be");
    EXPECT_EQ (processor->getEditorGestureSlot(), -1);

    // Outside it a write brings its own.
    ASSERT_TRUE (processor->setParameterFromEditor (uuidFor (0), "gain", 0.55f).wasOk());
    EXPECT_EQ (log.events, "bebe");

    // A new gesture ends the open one, and so does a host-state load.
    ASSERT_TRUE (processor->beginEditorGesture (slot));
    ASSERT_TRUE (processor->beginEditorGesture (slot));
    // The first begin adds "b"; the second closes that gesture and opens its own, adding "eb".
    // "bebe" thus grows to "bebebeb", with one gesture still open.
    EXPECT_EQ (log.events, "bebebeb");
    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    // The revision of 1 proves that the state was accepted; a refused load would say nothing about
    // the gesture.
    EXPECT_EQ (processor->getStateRevision(), 1u) << processor->getStatusText();
    EXPECT_EQ (log.events, "bebebebe");
    EXPECT_EQ (processor->getEditorGestureSlot(), -1);
    // The log is destroyed before the processor, so the slot has to let go of it first.
    s->removeListener (&log);
}

// Gives each test a folder of its own for the library, the marker and the log, and leads the
// processor there through the environment. The folder has to be set up before a processor is made,
// so the tests create theirs in their own bodies.
class DebugLog : public ::testing::Test
{
protected:
    juce::TemporaryFile folder;
    juce::File library, marker, log;

    void SetUp() override
    {
        // TemporaryFile only picks a free name; the folder has to be made here.
        ASSERT_TRUE (folder.getFile().createDirectory());
        library = folder.getFile().getChildFile ("User Library.json");
        marker = folder.getFile().getChildFile ("automation-debug.on");
        log = folder.getFile().getChildFile ("automation-debug.log");
        setenv ("ORVIK_USER_LIBRARY", library.getFullPathName().toRawUTF8(), 1);
    }
    void TearDown() override
    {
        // The variable belongs to the whole process and would reach later tests if it stayed set.
        unsetenv ("ORVIK_USER_LIBRARY");
        folder.getFile().deleteRecursively();
    }

    // Causes one log line of each kind, in this order: the host's write, its take-over by the
    // sync, and an editor change. A failed ASSERT in here leaves only this function, not the
    // calling test.
    void exercise()
    {
        auto processor = preparedRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
        ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "gain", nullptr).wasOk());
        processor->getSlot (0)->setValue (0.5f);
        processor->syncHostAutomation();
        // The module keeps its uuid, so the rack is edited and not replaced. 6 dB is 0.625 as a
        // normalised gain, the value the log shows.
        ASSERT_TRUE (install (*processor, gainRack ({ { 6.0f, 0 } }, "quality='1x'")).wasOk()); // in place
    }
};

TEST_F (DebugLog, WithTheMarkerEveryLaneIsLogged)
{
    ASSERT_TRUE (marker.create());
    exercise();
    // Loaded as raw bytes so that the line ends can be checked too.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (log.loadFileAsData (bytes));
    const auto text = bytes.toString();
    const auto lines = juce::StringArray::fromTokens (text, "\n", "");
    ASSERT_EQ (lines.size(), 4) << text; // three lines and what follows the last line end
    const auto expected = { juce::String (" host lane 0 = 0.500000"),
                            " taken lane 0 " + uuidFor (0) + " gain = 0.500000",
                            juce::String (" editor lane 0 gain = 0.625000") };
    int i = 0;
    for (const auto& tail : expected)
    {
        const auto& line = lines[i++];
        // Splitting at the line feed alone leaves the carriage return on each line, so this also
        // checks the two-character line end.
        EXPECT_TRUE (line.endsWith (tail + "\r")) << line;
        const auto time = line.upToFirstOccurrenceOf (" ", false, false);
        // The time differs from run to run, so only its form and range are checked.
        EXPECT_TRUE (time.containsOnly ("0123456789") && time.isNotEmpty() && time.getLargeIntValue() < 1048576) << line;
    }
    EXPECT_TRUE (lines[3].isEmpty());
    EXPECT_FALSE (text.startsWith ("\xef\xbb\xbf"));
}

TEST_F (DebugLog, WithoutTheMarkerNothingIsWritten)
{
    // These are the same writes as in the test with the marker, so only the marker can make the
    // difference.
    exercise();
    EXPECT_FALSE (log.exists());
}

TEST_F (DebugLog, OnlyTheLast256HostWritesSurviveBetweenSyncs)
{
    ASSERT_TRUE (marker.create());
    auto processor = preparedRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
    ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "gain", nullptr).wasOk());
    // No sync runs between these writes, so all 300 compete for the 256 places. The first 44,
    // numbers 0 to 43, are lost, and the oldest one kept is 44 / 1000 = 0.044.
    for (int i = 0; i < 300; ++i)
        processor->getSlot (0)->setValue ((float) i / 1000.0f);
    processor->syncHostAutomation();
    // The file is read while the processor still lives, so the lines have to be on disk when the
    // sync returns. The trim removes the last line end, which could otherwise count as an empty
    // line.
    const auto lines = juce::StringArray::fromLines (log.loadFileAsString().trimEnd());
    const auto hostLines = lines.size() - 1; // and one taken lane
    EXPECT_EQ (hostLines, 256);
    EXPECT_TRUE (lines[0].endsWith ("host lane 0 = 0.044000")) << lines[0];
}

} // namespace
} // namespace orvik::testing
