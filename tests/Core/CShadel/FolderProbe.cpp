// A shared object that links the engine as a plug-in does, so a test can ask
// from inside it where the factory IRs are looked for.

#include "Core/CShadel/ImpulseResponse.h"

extern "C" __attribute__ ((visibility ("default"))) const char* orvikProbeFactoryIrFolder()
{
    static const juce::String path = orvik::shadel::factoryIrFolder ({}).getFullPathName();
    return path.toRawUTF8();
}
