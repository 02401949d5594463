/*
 * Exercises how host automation slots take on module parameters, hold values and pass them to the
 * document. The tests install small XML documents into a processor, bind or write slots, then read
 * the result back from the slot, its binding status or a freshly written document. A host write
 * stays in its slot until syncHostAutomation carries it over, so the order of write, install and
 * sync matters in the later tests. Values are normalised to 0..1 on both sides, which lets slot
 * and document be compared directly. The text tests check conversion between such values and what
 * a host displays or a user types.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/registry/EngineFactory.h"
#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"
#include "plugin/Macros.h"
#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

using automation::BindingStatus;

// Gives no Parameters element, so the values later read for this module are ones the processor
// filled in itself.
juce::String clipModule (const juce::String& uuid)
{
    return "<Module uuid='" + uuid + "' typeId='c-clip'/>";
}

// Finds the module by UUID rather than by position, so a test may drop or reorder modules and
// still read the right one. The document is written anew on each call and so shows the state after
// the latest sync or install.
float documentValue (PluginProcessor& processor, const juce::String& uuid, int parameter)
{
    const auto document = processor.writeDocument();
    for (auto* m : document->getChildByName ("Modules")->getChildIterator())
        if (m->getStringAttribute ("uuid") == uuid)
            if (auto* p = m->getChildByName ("Parameters")->getChildElement (parameter))
                return (float) p->getDoubleAttribute ("value");
    // A function that returns a value cannot use a fatal ASSERT, so the failure is recorded and -1
    // returned. That lies outside 0..1 and cannot pass for a real normalised value.
    ADD_FAILURE() << "no module " << uuid;
    return -1.0f;
}

// A single-module processor needs no binding calls: slot i stands for descriptor i from the start,
// and its ID comes from the parameter's own ID. Reordering the descriptors would therefore move
// parameters to other slots.
TEST (AutomationSlots, SingleModuleSlotsAreTheTypesParametersAndSnapAtTheSlot)
{
    bool sawFourSteps = false;
    for (const auto& row : deliverables)
    {
        if (row.typeId.empty())
            continue;
        auto processor = makeProcessor (row);
        const auto descriptors = registry::getParameterDescriptors (row.typeId);
        // Fatal on purpose, since the loop below indexes the descriptors by slot number. Types
        // with more than 1024 parameters get slots for the first 1024.
        ASSERT_EQ (processor->getSlotCount(), (int) std::min<std::size_t> (descriptors.size(), 1024)) << row.typeId;
        for (int i = 0; i < processor->getSlotCount(); ++i)
        {
            const auto& d = descriptors[(std::size_t) i];
            auto* slot = processor->getSlot (i);
            EXPECT_EQ (slot->getParameterID(), "effect." + d.id);
            EXPECT_EQ (processor->getBinding (i).parameter, d.id);
            // The harmoniser's linked note set belongs to its key link and is
            // never bound, so its slot stays inactive.
            const bool bindable = ! (row.typeId == "c-harmony" && d.id == "linked-notes");
            // The unbound parameter still occupies its position, ID and label, so the slots after
            // it keep their numbers.
            EXPECT_EQ (processor->getBinding (i).status, bindable ? BindingStatus::bound : BindingStatus::unknownParameter)
                << row.typeId << " " << d.id;
            EXPECT_EQ (slot->getName (100), bindable ? d.label : "(inactive) " + d.label);
            // Four steps sit at 0, 1/3, 2/3 and 1. Writing 0.4 gives 0.4 * 3 = 1.2, which rounds
            // to step 1, so the slot must already hold 1/3 when read back.
            if (d.steps == 4)
            {
                sawFourSteps = true;
                slot->setValue (0.4f);
                EXPECT_FLOAT_EQ (slot->getValue(), 1.0f / 3.0f) << row.typeId << " " << d.id;
            }
        }
    }
    // Keeps the snapping check from passing merely because no parameter reached it.
    EXPECT_TRUE (sawFourSteps) << "no built module has a four-step parameter to check snapping on";
}

// A slot packs its value and a write counter into one word. The counter must rise even when the
// stored value stays the same, because that is how a repeated host write can be told from no
// write.
TEST (AutomationSlots, StoresAreFiniteClampedAndAlwaysCounted)
{
    auto processor = makeRackProcessor();
    auto* slot = processor->getSlot (3);
    struct Case
    {
        float written, stored;
    };
    // Positive infinity becomes 0, not 1: non-finite input is replaced before clamping could
    // apply. The second 0.4 leaves the value unchanged and checks the counter alone.
    const Case cases[] = {
        { std::numeric_limits<float>::quiet_NaN(), 0.0f }, { std::numeric_limits<float>::infinity(), 0.0f },
        { 1.7f, 1.0f }, { -3.0f, 0.0f }, { 0.4f, 0.4f }, { 0.4f, 0.4f },
    };
    for (const auto& c : cases)
    {
        const auto before = slot->getValueWord();
        slot->setValue (c.written);
        EXPECT_EQ (slot->getValue(), c.stored) << c.written;
        EXPECT_EQ (automation::wordCounter (slot->getValueWord()), automation::wordCounter (before) + 1) << c.written;
    }
    // The rack does not snap at the slot: its slots have no steps.
    EXPECT_FALSE (slot->isDiscrete());
    // IDs count from one and are padded to four digits, while getSlot counts from zero: index 3 is
    // 0004 and index 1023 is 1024.
    EXPECT_EQ (slot->getParameterID(), "orvik.auto.0004");
    EXPECT_EQ (processor->getSlot (1023)->getParameterID(), "orvik.auto.1024");
}

// Every test starts with its own processor holding two modules and no bindings, so the first bind
// in a test takes slot 0.
class Binding : public ::testing::Test
{
protected:
    // The last four digits show up in slot names in upper case, here as 9F3A.
    const juce::String uuid = "00000001-0000-4000-8000-000000009f3a";
    // uuidFor counts from one in hexadecimal: index 7 ends in 0008, and index 50, used further
    // down, ends in 0033.
    const juce::String other = uuidFor (7);
    std::unique_ptr<PluginProcessor> processor = makeRackProcessor();

    void SetUp() override
    {
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs against
        // a half-installed rack.
        ASSERT_TRUE (install (*processor, rackDocument (clipModule (uuid) + gainModule (other, 3.0f, 0))).wasOk());
    }
};

// Follows one binding through its whole life: free, bound, orphaned by a removed module,
// mismatched by another type, bound again. Slot 1 is bound alongside it to show that trouble in
// one row leaves its neighbour alone.
TEST_F (Binding, LifecycleNamesAndStatuses)
{
    auto* slot0 = processor->getSlot (0);
    EXPECT_EQ (slot0->getName (100), "Free 0001");

    int slot = -1;
    const auto revision = processor->automationRevision.load();
    ASSERT_TRUE (processor->bindAutomation (uuid, "drive", &slot).wasOk());
    EXPECT_EQ (slot, 0);
    EXPECT_EQ (processor->automationRevision.load(), revision + 1);
    EXPECT_EQ (slot0->getName (100), "C-Shearn 9F3A Drive");
    // The host's length limit cuts the name: the first eight characters are just the module's
    // name.
    EXPECT_EQ (slot0->getName (8), "C-Shearn");
    EXPECT_EQ (slot0->getLabel(), "dB");
    EXPECT_EQ (processor->getBinding (0).status, BindingStatus::bound);
    // Binding loads the document's current value into the slot, so taking a slot does not itself
    // change the sound.
    EXPECT_FLOAT_EQ (slot0->getValue(), documentValue (*processor, uuid, 0));

    // The same parameter again: the first slot, nothing raised.
    int again = -1;
    ASSERT_TRUE (processor->bindAutomation (uuid, "drive", &again).wasOk());
    EXPECT_EQ (again, 0);
    EXPECT_EQ (processor->automationRevision.load(), revision + 1);

    ASSERT_TRUE (processor->bindAutomation (other, "invert", &slot).wasOk());
    EXPECT_EQ (slot, 1);
    EXPECT_EQ (processor->getSlot (1)->getText (1.0f, 100), "ON");
    EXPECT_EQ (processor->getSlot (1)->getValueForText ("off"), 0.0f);
    EXPECT_EQ (processor->getSlot (1)->getLabel(), "");

    struct Failure
    {
        juce::String uuid, parameter, message;
    };
    // The last row uses an ID that exists on the clip module but not on the gain module:
    // parameters are looked up within the type of the module named by the UUID.
    const Failure failures[] = {
        { uuidFor (99), "drive", "Module UUID not found." },
        { uuid, "nonsense", "Unknown parameter ID for c-clip." },
        { other, "drive", "Unknown parameter ID for test-gain." },
    };
    for (const auto& f : failures)
    {
        const auto result = processor->bindAutomation (f.uuid, f.parameter, &slot);
        EXPECT_EQ (result.getErrorMessage(), f.message);
        EXPECT_EQ (processor->getStatusText(), f.message);
    }

    // The module goes: the binding stays, inactive, and drives nothing.
    ASSERT_TRUE (install (*processor, rackDocument (gainModule (other, 3.0f, 0))).wasOk());
    // The row remembers enough to keep its name without the module, but unit and default fall back
    // to empty and zero.
    EXPECT_EQ (processor->getBinding (0).status, BindingStatus::missingModule);
    EXPECT_EQ (slot0->getName (100), "(inactive) C-Shearn 9F3A Drive");
    EXPECT_EQ (slot0->getLabel(), "");
    EXPECT_EQ (slot0->getDefaultValue(), 0.0f);
    EXPECT_EQ (processor->getBinding (1).status, BindingStatus::bound);

    // Another type under the same UUID.
    ASSERT_TRUE (install (*processor, rackDocument (gainModule (uuid, 0.0f, 0) + gainModule (other, 3.0f, 0))).wasOk());
    // A binding records the type it was made for, so a matching UUID alone does not revive it.
    EXPECT_EQ (processor->getBinding (0).status, BindingStatus::typeChanged);

    // Back again: active once more.
    ASSERT_TRUE (install (*processor, rackDocument (clipModule (uuid) + gainModule (other, 3.0f, 0))).wasOk());
    EXPECT_EQ (processor->getBinding (0).status, BindingStatus::bound);
    EXPECT_EQ (slot0->getName (100), "C-Shearn 9F3A Drive");

    EXPECT_TRUE (processor->releaseAutomationBinding (1));
    // Releasing a slot that is already free reports false, so callers can tell whether anything
    // changed.
    EXPECT_FALSE (processor->releaseAutomationBinding (1));
    EXPECT_EQ (processor->getSlot (1)->getName (100), "Free 0002");
    EXPECT_EQ (processor->getSlot (1)->getDefaultValue(), 0.0f);
}

// Restores saved rows together with a document, which skips the checks bindAutomation makes. The
// install must still succeed, and each row that does not fit keeps its slot with a status saying
// why.
TEST_F (Binding, RestoredBindingsThatNoLongerFitStayInactive)
{
    const int schema = registry::findCatalogueEntry ("test-gain")->parameterSchema;
    AutomationState automation;
    // Each row after the first breaks one thing: the schema number, the parameter ID, then the
    // module. Row 2 keeps the current schema so that the unknown ID alone decides its status.
    automation.bindings = {
        { 0, uuid, "c-clip", "drive", registry::findCatalogueEntry ("c-clip")->parameterSchema },
        { 1, other, "test-gain", "gain", schema + 1 },
        { 2, other, "test-gain", "nonsense", schema },
        { 3, uuidFor (50), "c-clip", "drive", 1 },
    };
    automation.values = { 0.5f, 0.5f, 0.5f, 0.5f };
    const auto document = parse (rackDocument (clipModule (uuid) + gainModule (other, 3.0f, 0)));
    std::unique_ptr<juce::XmlElement> noRoot;
    ASSERT_TRUE (processor->installDocument (*document, {}, false, false, noRoot, &automation).wasOk()) << processor->getStatusText();

    const auto gainLabel = registry::getParameterDescriptors ("test-gain")[0].label;
    struct Case
    {
        int slot;
        BindingStatus status;
        juce::String name;
    };
    // Names use the best information left. A schema mismatch still finds the label, an unknown
    // parameter shows its raw ID, and a missing module is named from the type stored in the row.
    const Case cases[] = {
        { 0, BindingStatus::bound, "C-Shearn 9F3A Drive" },
        { 1, BindingStatus::schemaChanged, "(inactive) C-Fake 0008 " + gainLabel },
        { 2, BindingStatus::unknownParameter, "(inactive) C-Fake 0008 nonsense" },
        { 3, BindingStatus::missingModule, "(inactive) C-Shearn 0033 Drive" },
    };
    for (const auto& c : cases)
    {
        auto* slot = processor->getSlot (c.slot);
        EXPECT_EQ (processor->getBinding (c.slot).status, c.status) << c.slot;
        EXPECT_EQ (slot->getName (100), c.name) << c.slot;
        if (c.status != BindingStatus::bound)
        {
            EXPECT_EQ (slot->getLabel(), "") << c.slot;
            EXPECT_EQ (slot->getDefaultValue(), 0.0f) << c.slot;
            EXPECT_EQ (slot->getText (0.5f, 100), "0.500") << c.slot; // no descriptor behind it
        }
    }

    // Inactive slots drive nothing, and a row of an older schema is not the
    // parameter's slot: binding it again takes a free one.
    processor->getSlot (1)->setValue (1.0f);
    EXPECT_FALSE (processor->syncHostAutomation());
    // 3 dB on a -24..24 range is 27 / 48 = 0.5625. Had the inactive slot been applied, the
    // document would hold 1.0.
    EXPECT_NEAR (documentValue (*processor, other, 0), registry::getParameterDescriptors ("test-gain")[0].toNormalised (3.0), 1e-6f);
    EXPECT_EQ (processor->findAutomationSlot (other, "gain"), -1);
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (other, "gain", &slot).wasOk());
    // Slots 0 to 3 are held by the restored rows, inactive ones included, so the first free one is
    // 4.
    EXPECT_EQ (slot, 4);
}

TEST (AutomationBinding, AllSlotsInUseCountsInactiveRows)
{
    // The built type with the most bindable parameters fills the slots with
    // the fewest modules.
    const auto bindable = [] (std::string_view typeId) {
        std::vector<juce::String> ids;
        const auto* row = registry::findModuleRow (typeId);
        for (const auto& d : registry::getParameterDescriptors (typeId))
            if (row == nullptr
                || std::find (row->unboundParameters.begin(), row->unboundParameters.end(), d.id.toStdString()) == row->unboundParameters.end())
                ids.push_back (d.id);
        return ids;
    };
    std::string_view type;
    // Types whose engine this build cannot create are passed over, because their modules could not
    // be installed.
    for (const auto& row : deliverables)
        if (! row.typeId.empty() && registry::createModuleEngine (row.typeId, nullptr) != nullptr
            && bindable (row.typeId).size() > bindable (type).size())
            type = row.typeId;
    const auto descriptors = bindable (type);
    // Requires at least 16 bindable parameters, as 1024 / 16 = 64, so no more than 64 modules are
    // needed.
    ASSERT_GE (descriptors.size() * 64, 1024u);
    const juce::String typeId (type.data(), type.size());
    // Rounds up: with 100 parameters it gives (1024 + 99) / 100 = 11 modules, the last one partly
    // bound.
    const int modulesNeeded = (int) ((1024 + descriptors.size() - 1) / descriptors.size());
    juce::String modules;
    // The replacement further down searches for this exact text, so both spellings must stay the
    // same or the first module would not change type.
    for (int i = 0; i < modulesNeeded; ++i)
        modules << "<Module uuid='" << uuidFor (i) << "' typeId='" << typeId << "'/>";
    auto processor = makeRackProcessor();
    ASSERT_TRUE (install (*processor, rackDocument (modules)).wasOk()) << processor->getStatusText();
    int bound = 0;
    // Binding in order gives the first module the lowest slots, which is why slots 0 and 2 below
    // are both its rows.
    for (int i = 0; i < modulesNeeded && bound < 1024; ++i)
        for (std::size_t p = 0; p < descriptors.size() && bound < 1024; ++p, ++bound)
            ASSERT_TRUE (processor->bindAutomation (uuidFor (i), descriptors[p], nullptr).wasOk()) << bound;

    // The first module changes type; its rows turn inactive but still hold
    // their slots.
    ASSERT_TRUE (install (*processor, rackDocument (modules.replace ("<Module uuid='" + uuidFor (0) + "' typeId='" + typeId + "'/>",
                                                                     gainModule (uuidFor (0), 0.0f, 0)))).wasOk());
    ASSERT_EQ (processor->getBinding (0).status, BindingStatus::typeChanged);
    const auto full = processor->bindAutomation (uuidFor (0), "gain", nullptr);
    EXPECT_EQ (full.getErrorMessage(), "All 1024 host automation slots are in use. Release unused or inactive slots first.");

    // Frees a row of the changed module; the next bind must reuse that gap.
    ASSERT_TRUE (processor->releaseAutomationBinding (2));
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "gain", &slot).wasOk());
    EXPECT_EQ (slot, 2);
}

TEST (AutomationBinding, ValueTexts)
{
    const auto gain = registry::getParameterDescriptors ("test-gain");
    const auto latency = gain[1];
    // The number of decimals shrinks as the value grows: 0.00 but 24.0. NaN is shown as the low
    // end of the range.
    EXPECT_EQ (automation::formatParameterValue (gain[0], 0.5f), "0.00");
    EXPECT_EQ (automation::formatParameterValue (gain[0], 1.0f), "24.0");
    EXPECT_EQ (automation::formatParameterValue (gain[0], std::numeric_limits<float>::quiet_NaN()), "-24.0");
    EXPECT_EQ (automation::formatParameterValue (latency, 37.0f / 4096.0f), "37");
    EXPECT_EQ (automation::formatParameterValue (gain[2], 0.8f), "ON");
    // parseBooleanText serves numeric parameters too. Blanks are ignored and (12 + 24) / 48 =
    // 0.75, while 99 is clamped to the top, 24 dB.
    EXPECT_FLOAT_EQ (automation::parseBooleanText (gain[0], " 12 "), 0.75f);
    EXPECT_FLOAT_EQ (automation::parseBooleanText (gain[0], "99"), 1.0f);
    EXPECT_FLOAT_EQ (automation::parseBooleanText (gain[2], "on"), 1.0f);
    EXPECT_FLOAT_EQ (automation::parseBooleanText (gain[2], "yes"), 0.0f); // neither a choice name nor a number
    // Rounds to the nearest whole step, so 37.4 becomes 37 before it is normalised.
    EXPECT_FLOAT_EQ (automation::parseBooleanText (latency, "37.4"), 37.0f / 4096.0f);
}

// What a user types into a host's parameter field: a number with anything
// after it, or texts whose exponent no float can hold, which once overflowed
// the reader's digit count. Each reads as the nearest end or as nothing.
TEST (AutomationBinding, TypedTextsReadAsTheirLeadingNumber)
{
    const auto gain = registry::getParameterDescriptors ("test-gain"); // -24..24 dB
    const auto latency = gain[1];                                      // 0..4096 in whole steps
    // A macro reads its text as a percentage, so 50 means 0.5 here but 50 steps for latency and an
    // out-of-range 50 dB for gain.
    macros::Parameter macro (0);
    struct Case
    {
        const char* text;
        float gainValue, latencyValue, macroValue;
    };
    // Text without a leading number reads as zero in the parameter's own unit, not as normalised
    // zero: 0 dB is the middle of the gain range, hence 0.5. For -6 dB the gain is 18 / 48 =
    // 0.375, while latency and macro clamp to 0.
    const Case cases[] = {
        { "-6 dB", 0.375f, 0.0f, 0.0f },
        { "12.0dB", 0.75f, 12.0f / 4096.0f, 0.12f },
        { "50 %", 1.0f, 50.0f / 4096.0f, 0.5f },
        { "1e99999999999", 1.0f, 1.0f, 1.0f },
        { "-1e99999999999", 0.0f, 0.0f, 0.0f },
        { "1e-99999999999", 0.5f, 0.0f, 0.0f },
        { "99999999999999999999999999999", 1.0f, 1.0f, 1.0f },
        { "nan", 0.5f, 0.0f, 0.0f },
        { "-", 0.5f, 0.0f, 0.0f },
        { "", 0.5f, 0.0f, 0.0f },
        { "dB 6", 0.5f, 0.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_FLOAT_EQ (automation::parseBooleanText (gain[0], c.text), c.gainValue);
        EXPECT_FLOAT_EQ (automation::parseBooleanText (latency, c.text), c.latencyValue);
        EXPECT_FLOAT_EQ (macro.getValueForText (c.text), c.macroValue);
    }
}

// Covers a host write that arrives in the middle of an install. The rebind must notice it and
// leave the slot alone instead of overwriting it with the document's value.
TEST_F (Binding, AHostWriteBetweenSnapshotAndRebindWins)
{
    ASSERT_TRUE (processor->bindAutomation (other, "gain", nullptr).wasOk());
    auto* slot = processor->getSlot (0);
    HostWriteDuringInstall writer (*slot, 0.9f);
    auto* bypass = processor->getBypassParameter();
    bypass->addListener (&writer);
    // The bypass is announced to the host between snapshot and rebind; the
    // dropped module makes this a whole install.
    ASSERT_TRUE (install (*processor, rackDocument (gainModule (other, -12.0f, 0), {}, "bypass='1'")).wasOk());
    bypass->removeListener (&writer);
    // Without this the checks below could not show that the write happened during the install.
    ASSERT_TRUE (writer.fired);

    // The document first holds its own value; the next sync applies the host's.
    EXPECT_NEAR (documentValue (*processor, other, 0), 0.25f, 1e-6f);
    // The slot and the document differ on purpose here: -12 dB is 12 / 48 = 0.25, while the slot
    // keeps the host's 0.9 for the sync to pick up.
    EXPECT_FLOAT_EQ (slot->getValue(), 0.9f);
    EXPECT_TRUE (processor->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentValue (*processor, other, 0), 0.9f);
}

// The counterpart of the test above: with no host write, the document wins. The slot moves from 3
// dB (0.5625) to -12 dB (0.25), and the sync returns false because the install's own store must
// not count as a host change.
TEST_F (Binding, AnInstallWithoutHostWritesCarriesTheDocumentValueToTheSlot)
{
    ASSERT_TRUE (processor->bindAutomation (other, "gain", nullptr).wasOk());
    ASSERT_TRUE (install (*processor, rackDocument (clipModule (uuid) + gainModule (other, -12.0f, 0)), false).wasOk());
    EXPECT_NEAR (processor->getSlot (0)->getValue(), 0.25f, 1e-6f);
    EXPECT_FALSE (processor->syncHostAutomation());
}

} // namespace
} // namespace orvik::testing
