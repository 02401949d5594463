// The rack's AU factory logic against a fake Audio Unit instance and a
// fake plug-in interface record.

#include "plugin/AudioUnitFactory.h"
#include "plugin/Deliverables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::au
{
namespace
{

constexpr Status openFailed = -10875; // any error code of the framework's Open

// An instance whose framework Open and preset list are scripted, and which
// records what was asked of it.
class FakeInstance final : public AudioUnitInstance
{
public:
    Status openStatus = 0;
    Status queryStatus = 0;
    bool givesArray = true;
    std::vector<std::string> factoryPresets { "Current Rack" };

    int opens = 0, queries = 0, releases = 0;
    PresetArray released = nullptr;
    long currentIndex = -1; // -1: the framework's default current preset, untouched

    Status open() override
    {
        ++opens;
        return openStatus;
    }

    Status copyFactoryPresets (PresetArray& presets) override
    {
        ++queries;
        presets = givesArray ? &factoryPresets : nullptr;
        return queryStatus;
    }

    long presetCount (PresetArray presets) override
    {
        EXPECT_EQ (presets, &factoryPresets);
        return (long) factoryPresets.size();
    }

    void makeFactoryPresetCurrent (PresetArray presets, long index) override
    {
        EXPECT_EQ (presets, &factoryPresets);
        EXPECT_EQ (releases, 0) << "used after release";
        currentIndex = index;
    }

    void releasePresets (PresetArray presets) override
    {
        ++releases;
        released = presets;
    }

    std::string currentName() const { return currentIndex >= 0 ? factoryPresets[(std::size_t) currentIndex] : "<default>"; }
};

TEST (RackAudioUnitOpen, MakesTheFirstFactoryPresetCurrent)
{
    FakeInstance unit;
    EXPECT_EQ (openAndSelectFirstPreset (unit), 0);
    EXPECT_EQ (unit.opens, 1);
    EXPECT_EQ (unit.currentIndex, 0);
    EXPECT_EQ (unit.currentName(), "Current Rack");
    EXPECT_EQ (unit.releases, 1);
    EXPECT_EQ (unit.released, &unit.factoryPresets);

    // Preset 0, whatever follows it.
    FakeInstance several;
    several.factoryPresets = { "Current Rack", "Other" };
    EXPECT_EQ (openAndSelectFirstPreset (several), 0);
    EXPECT_EQ (several.currentName(), "Current Rack");
}

TEST (RackAudioUnitOpen, AFailingOpenReturnsItsErrorAndQueriesNoPresets)
{
    for (const auto error : { openFailed, (Status) -50, (Status) 1 })
    {
        FakeInstance unit;
        unit.openStatus = error;
        EXPECT_EQ (openAndSelectFirstPreset (unit), error);
        EXPECT_EQ (unit.opens, 1);
        EXPECT_EQ (unit.queries, 0);
        EXPECT_EQ (unit.releases, 0);
        EXPECT_EQ (unit.currentIndex, -1);
    }
}

TEST (RackAudioUnitOpen, PresetsThatCannotBeSelectedLeaveTheInstanceOpen)
{
    struct Case
    {
        const char* what;
        Status queryStatus;
        bool givesArray;
        std::vector<std::string> presets;
        int releases;
    };
    const Case cases[] = {
        { "empty list", 0, true, {}, 1 },
        { "query error with a list", -50, true, { "Current Rack" }, 1 },
        { "query error without a list", -50, false, { "Current Rack" }, 0 },
        { "no list", 0, false, { "Current Rack" }, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        FakeInstance unit;
        unit.queryStatus = c.queryStatus;
        unit.givesArray = c.givesArray;
        unit.factoryPresets = c.presets;
        EXPECT_EQ (openAndSelectFirstPreset (unit), 0);
        EXPECT_EQ (unit.queries, 1);
        EXPECT_EQ (unit.currentIndex, -1);
        EXPECT_EQ (unit.releases, c.releases);
    }
}

// The framework's plug-in interface record: Open first, then the rest.
struct FakeRecord
{
    Status (*Open) (void* self, void* component);
    Status (*Close) (void* self);
    void* (*Lookup) (short selector);
    void* reserved;
};

// The framework's Open of the fake record opens the FakeInstance it is given.
Status frameworkOpen (void*, void* component)
{
    return static_cast<FakeInstance*> (component)->open();
}

Status frameworkClose (void*)
{
    return 0;
}

void* frameworkLookup (short)
{
    return nullptr;
}

decltype (FakeRecord::Open) standardOpen = nullptr;

// The rack's Open on the fake: the logic, reaching the framework's Open
// through the entry the wrapper handed back.
Status rackOpen (void* self, void* component)
{
    class Adapter final : public AudioUnitInstance
    {
    public:
        Adapter (void* s, FakeInstance& u) : self (s), unit (u) {}
        Status open() override { return standardOpen (self, &unit); }
        Status copyFactoryPresets (PresetArray& presets) override { return unit.copyFactoryPresets (presets); }
        long presetCount (PresetArray presets) override { return unit.presetCount (presets); }
        void makeFactoryPresetCurrent (PresetArray presets, long index) override { unit.makeFactoryPresetCurrent (presets, index); }
        void releasePresets (PresetArray presets) override { unit.releasePresets (presets); }

    private:
        void* self;
        FakeInstance& unit;
    };
    Adapter adapter (self, *static_cast<FakeInstance*> (component));
    return openAndSelectFirstPreset (adapter);
}

// What the deliverable's exported factory returns: the rack wraps the
// framework's record, every single-module build hands it out as it is.
FakeRecord* exportedFactory (const DeliverableConstants& row, FakeRecord* frameworkRecord)
{
    return row.typeId.empty() ? withRackOpen (frameworkRecord, &rackOpen, standardOpen) : frameworkRecord;
}

TEST (RackAudioUnitFactory, WrapsOnlyTheOpenEntryOfTheRack)
{
    for (const auto& row : deliverables)
    {
        SCOPED_TRACE (std::string (row.deliverable));
        const bool rack = row.typeId.empty();
        FakeRecord record { &frameworkOpen, &frameworkClose, &frameworkLookup, &standardOpen };
        standardOpen = nullptr;
        auto* exported = exportedFactory (row, &record);
        ASSERT_EQ (exported, &record);
        EXPECT_EQ (exported->Open == &rackOpen, rack);
        EXPECT_EQ (exported->Close, &frameworkClose);
        EXPECT_EQ (exported->Lookup, &frameworkLookup);
        EXPECT_EQ (exported->reserved, &standardOpen);

        // Opening an instance: the rack's current preset becomes preset 0,
        // a single-module build's stays the framework's default.
        FakeInstance unit;
        EXPECT_EQ (exported->Open (exported, &unit), 0);
        EXPECT_EQ (unit.opens, 1);
        EXPECT_EQ (unit.currentName(), rack ? "Current Rack" : "<default>");
        EXPECT_EQ (unit.queries, rack ? 1 : 0);

        FakeInstance failing;
        failing.openStatus = openFailed;
        EXPECT_EQ (exported->Open (exported, &failing), openFailed);
        EXPECT_EQ (failing.queries, 0);
    }

    // No record from the framework: none from the rack.
    EXPECT_EQ (withRackOpen<FakeRecord> (nullptr, &rackOpen, standardOpen), nullptr);
}

} // namespace
} // namespace orvik::au
