// The rack's exported AU factory (macOS only). It is the framework's factory
// with one change: the Open entry of the record it returns also makes the
// instance's first factory preset current. The logic is
// orvik::au::openAndSelectFirstPreset; this file adapts an Audio Unit SDK
// instance to it.

#include "plugin/AudioUnitFactory.h"

#include <AudioToolbox/AudioToolbox.h>
#include <CoreFoundation/CoreFoundation.h>
#include <AudioUnitSDK/AUBase.h>
#include <AudioUnitSDK/ComponentBase.h>

#include <atomic>

// The framework's factory, built into the same bundle by its AU wrapper.
extern "C" void* JuceAUFactory (const AudioComponentDescription* description);

namespace orvik::au
{
namespace
{

using OpenEntry = decltype (AudioComponentPlugInInterface::Open);

// The framework's Open; every record the framework's factory makes carries
// the same one.
std::atomic<OpenEntry> frameworkOpen { nullptr };

class SdkInstance final : public AudioUnitInstance
{
public:
    SdkInstance (void* recordIn, AudioComponentInstance componentIn) : record (recordIn), component (componentIn) {}

    Status open() override
    {
        const auto standard = frameworkOpen.load (std::memory_order_acquire);
        return standard != nullptr ? standard (record, component) : (Status) kAudio_ParamError;
    }

    Status copyFactoryPresets (PresetArray& presets) override
    {
        auto* unit = audioUnit();
        if (unit == nullptr)
            return (Status) kAudioUnitErr_Uninitialized;
        CFArrayRef array = nullptr;
        const auto status = unit->GetPresets (&array);
        presets = array;
        return status;
    }

    long presetCount (PresetArray presets) override { return (long) CFArrayGetCount (static_cast<CFArrayRef> (presets)); }

    void makeFactoryPresetCurrent (PresetArray presets, long index) override
    {
        const auto* preset = static_cast<const AUPreset*> (CFArrayGetValueAtIndex (static_cast<CFArrayRef> (presets), (CFIndex) index));
        if (auto* unit = audioUnit(); unit != nullptr && preset != nullptr)
            unit->SetAFactoryPresetAsCurrent (*preset);
    }

    void releasePresets (PresetArray presets) override { CFRelease (static_cast<CFArrayRef> (presets)); }

private:
    // After the framework's Open the instance lives in the record's storage.
    ausdk::AUBase* audioUnit() const
    {
        auto* instance = static_cast<ausdk::AudioComponentPlugInInstance*> (record);
        return dynamic_cast<ausdk::AUBase*> (reinterpret_cast<ausdk::ComponentBase*> (&instance->mInstanceStorage));
    }

    void* record;
    AudioComponentInstance component;
};

OSStatus openAndSelectFirstPreset (void* record, AudioComponentInstance component)
{
    SdkInstance instance (record, component);
    return (OSStatus) openAndSelectFirstPreset (instance);
}

} // namespace
} // namespace orvik::au

extern "C" __attribute__ ((visibility ("default"))) void* C_PelloryAUFactory (const AudioComponentDescription* description)
{
    using namespace orvik::au;
    auto* record = static_cast<AudioComponentPlugInInterface*> (JuceAUFactory (description));
    OpenEntry standard = nullptr;
    withRackOpen (record, &openAndSelectFirstPreset, standard);
    if (standard != nullptr)
        frameworkOpen.store (standard, std::memory_order_release);
    return record;
}
