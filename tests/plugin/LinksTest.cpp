#include <cmath>

#include "Shared/PitchTracker.h"
#include "tests/plugin/LinkTestSupport.h"
#include "tests/support/Signals.h"

namespace orvik::testing
{
namespace
{

TEST (LinkRegistry, ScopesAreCheckedAndShareOneCellPerGroup)
{
    struct Case
    {
        const char* name;
        juce::String scope;
        int group;
        bool found;
    };
    const Case cases[] = {
        { "plain scope", "Studio 1_a-b.c", 1, true },
        { "key link group", "Studio 1_a-b.c", 5, true },
        { "32 characters", juce::String::repeatedString ("x", 32), 1, true },
        { "empty", "", 1, false },
        { "33 characters", juce::String::repeatedString ("x", 33), 1, false },
        { "a slash", "a/b", 1, false },
        { "a non-ASCII letter", juce::String (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9")), 1, false },
        { "group 0", "Studio", 0, false },
        { "group 6", "Studio", 6, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (findLinkCell (c.scope, c.group) != nullptr, c.found) << c.name;

    auto* cell = findLinkCell ("Studio", 2);
    EXPECT_EQ (findLinkCell ("Studio", 2), cell);
    EXPECT_NE (findLinkCell ("Studio", 3), cell);
    EXPECT_NE (findLinkCell ("studio", 2), cell);
}

TEST (LinkRegistry, CellsPublishAsOneConsistentChange)
{
    auto* cell = findLinkCell ("publish", 1);
    ASSERT_NE (cell, nullptr);
    auto& registry = LinkRegistry::instance();
    EXPECT_EQ (registry.readLocked (*cell).sequence, 0);
    EXPECT_EQ (registry.publish (*cell, { 0.1f, 0.2f, 0.3f }, 42u), 2);
    EXPECT_EQ (registry.publish (*cell, { 0.4f, 0.5f, 0.6f }, 43u), 4);

    LinkReading reading;
    ASSERT_TRUE (tryReadLinkCell (*cell, reading));
    EXPECT_EQ (reading.sequence, 4);
    EXPECT_EQ (reading.owner, 43u);
    EXPECT_EQ (reading.values, (std::array<float, 3> { 0.4f, 0.5f, 0.6f }));

    // A writer inside: no reading.
    cell->sequence.fetch_add (1);
    EXPECT_FALSE (tryReadLinkCell (*cell, reading));
    cell->sequence.fetch_sub (1);
}

TEST (KeyLinkForms, TheHarmoniserReadsAndWritesThePitchCorrectionForm)
{
    LinkEntry harmoniser;
    harmoniser.harmoniser = true;
    const LinkEntry tune;

    struct Case
    {
        int scale;          // pitch-correction scale index
        int harmoniserIndex; // Major, Minor, Chromatic
        int emptySetMask;    // what an empty note set becomes
    };
    // Major, Minor, Chromatic keep an empty set; the others spell their notes.
    const Case cases[] = {
        { 0, 0, 0 }, { 1, 1, 0 }, { 2, 2, 0 }, { 3, 1, 2477 }, { 4, 1, 2733 },
        { 5, 0, 2485 }, { 6, 0, 661 }, { 7, 1, 1193 }, { 8, 1, 1257 },
    };
    const float key = 7.0f / 11.0f;
    for (const auto& c : cases)
    {
        const std::array<float, 3> cell { key, (float) c.scale / 8.0f, 0.0f };
        const auto form = cellToModuleForm (harmoniser, cell);
        EXPECT_EQ (form[0], key) << c.scale;
        EXPECT_EQ (form[1], (float) c.harmoniserIndex * 0.5f) << c.scale;
        EXPECT_EQ (form[2], (float) c.emptySetMask / 4095.0f) << c.scale;

        // A set of its own passes as it is.
        const std::array<float, 3> withSet { key, (float) c.scale / 8.0f, 5.0f / 4095.0f };
        EXPECT_EQ (cellToModuleForm (harmoniser, withSet)[2], 5.0f / 4095.0f) << c.scale;
        // The pitch-correction module takes the cell as it is.
        EXPECT_EQ (cellToModuleForm (tune, cell), cell) << c.scale;
    }

    // Back to the cell: Major, Minor, Chromatic are pitch-correction 0, 1, 2.
    for (int index = 0; index < 3; ++index)
    {
        const auto cell = moduleToCellForm (harmoniser, { key, (float) index * 0.5f, 9.0f / 4095.0f });
        EXPECT_EQ (cell, (std::array<float, 3> { key, (float) index * 0.125f, 9.0f / 4095.0f })) << index;
    }
}

using GroupLinks = LinkedTypesFixture;

TEST_F (GroupLinks, MembersInOneProcessorFollowWithinOneSync)
{
    const auto a = uuidFor (0), b = uuidFor (1), other = uuidFor (2), none = uuidFor (3);
    auto processor = preparedRack (
        linkedRack (channelModule (a, groupB) + channelModule (b, groupB) + channelModule (other, groupC) + channelModule (none, groupNone),
                    "one-processor"));
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (a, "group-drive", &slot).wasOk());
    processor->getSlot (slot)->setValue (0.75f);
    EXPECT_TRUE (processor->syncHostAutomation());

    EXPECT_FLOAT_EQ (documentParameter (*processor, b, "group-drive"), 0.75f);
    EXPECT_FLOAT_EQ (documentParameter (*processor, other, "group-drive"), 0.5f);
    EXPECT_FLOAT_EQ (documentParameter (*processor, none, "group-drive"), 0.5f);
    renderOneBlock (*processor);
    EXPECT_FLOAT_EQ (playedParameter (b, "c-channel", "group-drive"), 0.75f);
    EXPECT_FLOAT_EQ (playedParameter (other, "c-channel", "group-drive"), 0.5f);
    EXPECT_FALSE (processor->syncHostAutomation());
}

TEST_F (GroupLinks, AnotherProcessorInTheScopeFollowsOnItsNextBlockAndSync)
{
    const auto channel = uuidFor (0), remote = uuidFor (10), bus = uuidFor (11), elsewhere = uuidFor (20);
    auto first = preparedRack (linkedRack (channelModule (channel, groupB), "shared"));
    auto second = preparedRack (linkedRack (channelModule (remote, groupB) + mixBusModule (bus, groupB), "shared"));
    auto outside = preparedRack (linkedRack (channelModule (elsewhere, groupB), "another"));

    int slot = -1;
    ASSERT_TRUE (first->bindAutomation (channel, "group-output", &slot).wasOk());
    first->getSlot (slot)->setValue (0.8f);
    EXPECT_TRUE (first->syncHostAutomation());

    // The audio thread takes it over before the message side has.
    renderOneBlock (*second);
    EXPECT_FLOAT_EQ (playedParameter (remote, "c-channel", "group-output"), 0.8f);
    EXPECT_FLOAT_EQ (playedParameter (bus, "c-mixbus", "group-trim"), 0.8f); // trim stands for output
    EXPECT_FLOAT_EQ (documentParameter (*second, remote, "group-output"), 0.5f);

    EXPECT_TRUE (second->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentParameter (*second, remote, "group-output"), 0.8f);
    EXPECT_FLOAT_EQ (documentParameter (*second, bus, "group-trim"), 0.8f);
    EXPECT_FALSE (second->syncHostAutomation());

    // Another scope, and the writer itself, have nothing to take over.
    EXPECT_FALSE (outside->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentParameter (*outside, elsewhere, "group-output"), 0.5f);
    EXPECT_FALSE (first->syncHostAutomation());

    // Every linked module counts once as a user of its cell, until its
    // processor rebuilds without it or goes.
    auto* cell = findLinkCell ("shared", 2);
    EXPECT_EQ (cell->users.load(), 3);
    ASSERT_TRUE (install (*second, linkedRack (channelModule (remote, groupB), "shared"), false).wasOk());
    EXPECT_EQ (cell->users.load(), 2);
    second.reset();
    EXPECT_EQ (cell->users.load(), 1);
}

TEST_F (GroupLinks, TheWriterNeverReappliesItsOwnWrite)
{
    const auto channel = uuidFor (0), remote = uuidFor (10);
    auto first = preparedRack (linkedRack (channelModule (channel, groupA), "owner"));
    auto second = preparedRack (linkedRack (channelModule (remote, groupA), "owner"));
    int slot = -1;
    ASSERT_TRUE (first->bindAutomation (channel, "group-drive", &slot).wasOk());

    first->getSlot (slot)->setValue (0.7f);
    EXPECT_TRUE (first->syncHostAutomation());
    // The host moves on before the next sync: the writer's audio thread
    // must not put its own published value back over the newer one.
    first->getSlot (slot)->setValue (0.9f);
    renderOneBlock (*first);
    EXPECT_FLOAT_EQ (playedParameter (channel, "c-channel", "group-drive"), 0.9f);
    renderOneBlock (*second);
    EXPECT_FLOAT_EQ (playedParameter (remote, "c-channel", "group-drive"), 0.7f);

    EXPECT_TRUE (first->syncHostAutomation());
    renderOneBlock (*second);
    EXPECT_FLOAT_EQ (playedParameter (remote, "c-channel", "group-drive"), 0.9f);
    renderOneBlock (*first);
    EXPECT_FLOAT_EQ (playedParameter (channel, "c-channel", "group-drive"), 0.9f);
}

TEST_F (GroupLinks, OnlyAValidScopeLinks)
{
    for (const juce::String& scope : { juce::String(), juce::String::repeatedString ("s", 33), juce::String ("a/b"), juce::String ("Valid scope_1.2-3") })
    {
        const bool valid = scope == "Valid scope_1.2-3";
        auto processor = preparedRack (linkedRack (channelModule (uuidFor (0), groupD) + channelModule (uuidFor (1), groupD), scope));
        int slot = -1;
        ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "group-noise", &slot).wasOk());
        processor->getSlot (slot)->setValue (1.0f);
        processor->syncHostAutomation();
        EXPECT_EQ (documentParameter (*processor, uuidFor (1), "group-noise"), valid ? 1.0f : 0.0f) << scope;
    }
}

TEST_F (GroupLinks, EnablingAGroupFromTheHostLinksAtTheNextTimerTick)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    const auto a = uuidFor (0), b = uuidFor (1);
    auto processor = preparedRack (linkedRack (channelModule (a, groupB) + channelModule (b, groupB, false), "switch"));
    ASSERT_NE (processor->getLinkTimer(), nullptr);
    auto& timer = const_cast<PluginProcessor::LinkTimer&> (*processor->getLinkTimer());
    int drive = -1, enable = -1;
    ASSERT_TRUE (processor->bindAutomation (a, "group-drive", &drive).wasOk());
    ASSERT_TRUE (processor->bindAutomation (b, "group-enable", &enable).wasOk());

    processor->getSlot (drive)->setValue (0.75f);
    processor->syncHostAutomation();
    EXPECT_FLOAT_EQ (documentParameter (*processor, b, "group-drive"), 0.5f);

    // Switched on: the sync only notes it; the tick rebuilds and b takes
    // the group's values.
    processor->getSlot (enable)->setValue (1.0f);
    processor->syncHostAutomation();
    EXPECT_FLOAT_EQ (documentParameter (*processor, b, "group-drive"), 0.5f);
    timer.timerCallback();
    EXPECT_FLOAT_EQ (documentParameter (*processor, b, "group-drive"), 0.75f);
    renderOneBlock (*processor);
    EXPECT_FLOAT_EQ (playedParameter (b, "c-channel", "group-drive"), 0.75f);

    processor->getSlot (drive)->setValue (0.25f);
    timer.timerCallback();
    EXPECT_FLOAT_EQ (documentParameter (*processor, b, "group-drive"), 0.25f);
}

using KeyLinks = LinkedTypesFixture;

// A pitch-correction module in one processor, a harmoniser in another.
TEST_F (KeyLinks, ScaleAndNoteSetConvertBetweenTheTypesAndTheKeyPassesAsItIs)
{
    const auto tune = uuidFor (0), harmony = uuidFor (10);
    const float key = 3.0f / 11.0f;
    auto correction = preparedRack (linkedRack (
        linkedModule (tune, "c-tune", { { "key", key }, { "scale", 1.0f }, { "key-link", 1.0f }, { "custom-notes", 0.0f } }), "keys"));
    auto harmoniser = preparedRack (linkedRack (
        linkedModule (harmony, "c-harmony", { { "key", 0.0f }, { "scale", 0.0f }, { "key-link", 1.0f }, { "key-set", 0.0f } }), "keys"));

    // Blues with its own notes: the harmoniser sees Minor with the Blues notes.
    EXPECT_FLOAT_EQ (documentParameter (*harmoniser, harmony, "key"), key);
    EXPECT_FLOAT_EQ (documentParameter (*harmoniser, harmony, "scale"), 0.5f);
    EXPECT_FLOAT_EQ (documentParameter (*harmoniser, harmony, "linked-notes"), 1257.0f / 4095.0f);
    renderOneBlock (*harmoniser);
    EXPECT_FLOAT_EQ (playedParameter (harmony, "c-harmony", "scale"), 0.5f);
    EXPECT_FLOAT_EQ (playedParameter (harmony, "c-harmony", "linked-notes"), 1257.0f / 4095.0f);

    // The harmoniser moves to Chromatic: its own note set goes, and the
    // pitch correction gets scale index 2 with no notes of its own.
    ASSERT_TRUE (harmoniser->setParameterFromEditor (harmony, "scale", 1.0f).wasOk());
    EXPECT_TRUE (harmoniser->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentParameter (*harmoniser, harmony, "linked-notes"), 0.0f);
    renderOneBlock (*harmoniser);
    EXPECT_FLOAT_EQ (playedParameter (harmony, "c-harmony", "linked-notes"), 0.0f);
    renderOneBlock (*correction);
    EXPECT_FLOAT_EQ (playedParameter (tune, "c-tune", "scale"), 0.25f);
    EXPECT_FLOAT_EQ (playedParameter (tune, "c-tune", "custom-notes"), 0.0f);
    EXPECT_FLOAT_EQ (playedParameter (tune, "c-tune", "key"), key);
    EXPECT_TRUE (correction->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentParameter (*correction, tune, "scale"), 0.25f);
    EXPECT_FLOAT_EQ (documentParameter (*correction, tune, "key"), key);

    // Major from the pitch correction: Major with no notes, and the key
    // arrival marks the harmoniser's key as set.
    ASSERT_TRUE (correction->setParameterFromEditor (tune, "scale", 0.0f).wasOk());
    EXPECT_TRUE (correction->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentParameter (*harmoniser, harmony, "key-set"), 0.0f);
    renderOneBlock (*harmoniser);
    EXPECT_FLOAT_EQ (playedParameter (harmony, "c-harmony", "scale"), 0.0f);
    EXPECT_FLOAT_EQ (playedParameter (harmony, "c-harmony", "linked-notes"), 0.0f);
    EXPECT_FLOAT_EQ (playedParameter (harmony, "c-harmony", "key-set"), 1.0f);
    EXPECT_FLOAT_EQ (playedParameter (harmony, "c-harmony", "key"), key);
    EXPECT_TRUE (harmoniser->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentParameter (*harmoniser, harmony, "scale"), 0.0f);
    EXPECT_FLOAT_EQ (documentParameter (*harmoniser, harmony, "key-set"), 1.0f);
    EXPECT_FLOAT_EQ (documentParameter (*harmoniser, harmony, "key"), key);
}

TEST_F (KeyLinks, AModuleWithKeyLinkOffKeepsItsOwnKey)
{
    const auto linked = uuidFor (0), alone = uuidFor (1);
    auto processor = preparedRack (linkedRack (
        linkedModule (linked, "c-tune", { { "key", 0.0f }, { "key-link", 1.0f } })
            + linkedModule (alone, "c-tune", { { "key", 0.0f }, { "key-link", 0.0f } })
            + linkedModule (uuidFor (2), "c-tune", { { "key", 0.0f }, { "key-link", 1.0f } }),
        "solo"));
    ASSERT_TRUE (processor->setParameterFromEditor (linked, "key", 5.0f / 11.0f).wasOk());
    EXPECT_TRUE (processor->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentParameter (*processor, uuidFor (2), "key"), 5.0f / 11.0f);
    EXPECT_FLOAT_EQ (documentParameter (*processor, alone, "key"), 0.0f);
}

// The pitch of the last half second of a rendered channel, by the shared
// tracker.
double endPitch (const std::vector<float>& x)
{
    PitchTracker tracker;
    tracker.preparePitchTracker (48000.0);
    double midi = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (tracker.pushPitchSample (x[i]) && tracker.voiced && i + 24000 >= x.size())
            midi = 12.0 * std::log2 (tracker.frequencyHz / 440.0) + 69.0;
    return midi;
}

// Two pitch corrections with their real engines: the first passes the voice
// through uncorrected, the second corrects it; a key set on the first
// changes the notes the second corrects to.
TEST (KeyLinksWithTheEngine, ALinkedKeyMovesTheNotesTheOtherModuleCorrectsTo)
{
    const auto first = uuidFor (0), second = uuidFor (1);
    auto processor = preparedRack (linkedRack (
        linkedModule (first, "c-tune", { { "scale", 0.0f }, { "key-link", 1.0f }, { "amount", 0.0f } })
            + linkedModule (second, "c-tune", { { "scale", 0.0f }, { "key-link", 1.0f }, { "hard-natural", 0.0f } }),
        "tuning"));
    // C# sung 30 cents sharp: C major has no C#, D is nearer than C.
    const auto voice = sine (440.0 * std::exp2 ((61.3 - 69.0) / 12.0), 48000.0, 48000, 0.5);
    std::vector<std::vector<float>> signal { voice, voice };
    renderBlocks (*processor, signal, 512);
    EXPECT_NEAR (endPitch (signal[0]), 62.0, 0.03); // the tracker reads a clean tone to about 2 cents

    // D major has C#.
    ASSERT_TRUE (processor->setParameterFromEditor (first, "key", 2.0f / 11.0f).wasOk());
    EXPECT_TRUE (processor->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentParameter (*processor, second, "key"), 2.0f / 11.0f);
    signal = { voice, voice };
    renderBlocks (*processor, signal, 512);
    EXPECT_NEAR (endPitch (signal[0]), 61.0, 0.03);
}

} // namespace
} // namespace orvik::testing
