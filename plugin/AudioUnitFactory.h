#pragma once

#include <cstdint>

namespace orvik::au
{

// An Audio Unit status code (0 is no error).
using Status = std::int32_t;

// The opaque array of factory presets an Audio Unit instance hands out;
// its owner releases it through the instance that gave it.
using PresetArray = const void*;

// What the rack's Open needs of one Audio Unit instance. On macOS an
// adapter implements it on the Audio Unit SDK; the tests use a fake.
class AudioUnitInstance
{
public:
    virtual ~AudioUnitInstance() = default;

    // The framework's standard Open, which creates the instance and, through
    // it, the processor.
    virtual Status open() = 0;
    // The instance's factory presets, the list hosts read as its
    // factory-presets property. May leave `presets` null.
    virtual Status copyFactoryPresets (PresetArray& presets) = 0;
    virtual long presetCount (PresetArray presets) = 0;
    // Makes the preset at `index` of the array the instance's current one.
    virtual void makeFactoryPresetCurrent (PresetArray presets, long index) = 0;
    virtual void releasePresets (PresetArray presets) = 0;
};

// The rack's Open: the framework's Open, then its first factory preset
// (the processor's one program, "Current Rack") made current, so hosts show
// it as the current preset. An error of the framework's Open comes back
// unchanged and nothing else happens; when the presets cannot be read or
// there are none, the instance stays open with its current preset as the
// framework left it, and the result is still 0.
Status openAndSelectFirstPreset (AudioUnitInstance& instance);

// The rack's factory: the framework's plug-in interface record with its
// Open entry (the record's first function pointer) replaced by `rackOpen`;
// every other entry stays the framework's. The replaced entry is handed
// back in `standardOpen` for the rack's Open to call. A null record (the
// framework could not make one) stays null.
template <typename Record>
Record* withRackOpen (Record* record, decltype (Record::Open) rackOpen, decltype (Record::Open)& standardOpen) noexcept
{
    if (record == nullptr)
        return nullptr;
    standardOpen = record->Open;
    record->Open = rackOpen;
    return record;
}

} // namespace orvik::au
