#include "plugin/AudioUnitFactory.h"

namespace orvik::au
{

Status openAndSelectFirstPreset (AudioUnitInstance& instance)
{
    if (const auto opened = instance.open(); opened != 0)
        return opened;

    PresetArray presets = nullptr;
    const auto queried = instance.copyFactoryPresets (presets);
    if (presets != nullptr)
    {
        if (queried == 0 && instance.presetCount (presets) >= 1)
            instance.makeFactoryPresetCurrent (presets, 0);
        instance.releasePresets (presets);
    }
    // A preset that could not be selected is no reason to fail an open
    // instance.
    return 0;
}

} // namespace orvik::au
