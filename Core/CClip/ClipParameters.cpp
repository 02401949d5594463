/*
 * Turns a fixed table of records into parameter descriptors on the first call, then hands each
 * caller a pointer and count into that one stored list.
 */
#include "Core/CClip/ClipParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"

namespace orvik::clip
{

ParameterSpan buildClipParameterDescriptors()
{
    // The first call allocates and builds the list, and concurrent first calls wait for it. Being
    // const and static, it never reallocates, so the pointer returned below holds until static
    // destruction.
    static const auto list = [] {
        const std::vector<ParameterRecord> records = {
            { "drive", "Drive", "dB", 0.0, 24.0, 0.0, 0, 0, {} },
            { "ceiling", "Ceiling", "dBFS at nonlinear stage", -24.0, 0.0, -1.0, 0, 0, {} },
            { "shape", "Shape", "ratio", 0.0, 1.0, 0.5, 0, 0, {} },
            { "output", "Output", "dB", -24.0, 24.0, 0.0, 0, 0, {} },
        };
        auto descriptors = registry::buildParameterDescriptors (records);
        // The clipper's labels are its names as written.
        for (auto& d : descriptors)
            d.label = d.name;
        return descriptors;
    }();
    return { list.data(), list.size() };
}

} // namespace orvik::clip
