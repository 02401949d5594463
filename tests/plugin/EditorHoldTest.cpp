/*
 * Exercises the time window after an editor edit in which a host write to the same slot is
 * refused, here set to 250 ms through an environment variable. The first test follows the values:
 * a write inside the window changes nothing, and one after it goes through. The second makes an
 * edit and a host write back to back and reads the log the processor leaves behind. Both set the
 * variable before the processor is built and clear it at the end.
 */
#include <cstdlib>
#include <thread>

#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

// The hold is read once per process, so this runs in a binary of its own.
TEST (EditorHold, HostWritesInsideTheHoldAreDroppedForGood)
{
    setenv ("ORVIK_EDITOR_HOLD_MS", "250", 1);
    auto processor = preparedRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "gain", &slot).wasOk());
    auto* s = processor->getSlot (slot);

    ASSERT_TRUE (processor->setParameterFromEditor (uuidFor (0), "gain", 0.75f).wasOk());
    const auto edited = juce::Time::getMillisecondCounter();
    std::this_thread::sleep_until (std::chrono::steady_clock::now() + std::chrono::milliseconds (100));
    // On a stalled machine the write below could fall after the hold and be accepted, so the
    // elapsed time is checked first. The subtraction is unsigned and stays right if the
    // millisecond counter wraps.
    ASSERT_LT (juce::Time::getMillisecondCounter() - edited, 250u) << "the test machine stalled";
    const auto word = s->getValueWord();
    s->setValue (0.25f);
    EXPECT_EQ (s->getValueWord(), word); // not stored, not counted
    EXPECT_FALSE (processor->syncHostAutomation());

    // With the 100 ms above, this is at least 300 ms after the edit, past the 250 ms hold.
    std::this_thread::sleep_until (std::chrono::steady_clock::now() + std::chrono::milliseconds (200));
    EXPECT_FLOAT_EQ (s->getValue(), 0.75f); // the dropped write never lands
    s->setValue (0.5f);
    EXPECT_FLOAT_EQ (s->getValue(), 0.5f);
    EXPECT_TRUE (processor->syncHostAutomation());
    EXPECT_FLOAT_EQ (s->getValue(), 0.5f);
    unsetenv ("ORVIK_EDITOR_HOLD_MS");
}

TEST (EditorHold, TheDebugLogMarksHeldOffWrites)
{
    const juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    ASSERT_TRUE (folder.getFile().getChildFile ("automation-debug.on").create());
    const auto log = folder.getFile().getChildFile ("automation-debug.log");
    setenv ("ORVIK_USER_LIBRARY", folder.getFile().getChildFile ("User Library.json").getFullPathName().toRawUTF8(), 1);
    setenv ("ORVIK_EDITOR_HOLD_MS", "250", 1);
    {
        // The inner scope destroys the processor before the log is read and its folder deleted.
        auto processor = preparedRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
        int slot = -1;
        ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "gain", &slot).wasOk());
        ASSERT_TRUE (processor->setParameterFromEditor (uuidFor (0), "gain", 0.75f).wasOk());
        processor->getSlot (slot)->setValue (0.25f);
        processor->syncHostAutomation();
    }
    unsetenv ("ORVIK_EDITOR_HOLD_MS");
    unsetenv ("ORVIK_USER_LIBRARY");

    // One line: the held-off host write (the binding and the editor edit
    // are not host writes, and nothing was taken into the document).
    const auto text = log.loadFileAsString();
    const auto time = text.upToFirstOccurrenceOf (" ", false, false);
    EXPECT_TRUE (time.isNotEmpty() && time.containsOnly ("0123456789")) << text;
    EXPECT_EQ (text.fromFirstOccurrenceOf (" ", false, false), "host lane 0 = 0.250000  LEFT OUT (editor hold)\r\n");
    folder.getFile().deleteRecursively();
}

} // namespace
} // namespace orvik::testing
