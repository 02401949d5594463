// Writes the convolution module's factory impulse responses into a folder
// (normally Core/CShadel/irs). The digests compiled into the factory table
// are those of the files this writes; after a change to the designs, copy
// the new digests (sha256sum) into Core/CShadel/ShadelResource.cpp.

#include <cstdio>

#include "tools/shadel-irs/IrSynthesis.h"

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    juce::String error;
    if (! orvik::shadel::synthesis::writeFactorySpaces (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]), error))
    {
        std::fprintf (stderr, "%s\n", error.toRawUTF8());
        return 1;
    }
    return 0;
}
