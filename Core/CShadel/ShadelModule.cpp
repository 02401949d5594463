#include "Core/CShadel/ShadelEngine.h"
#include "Core/CShadel/ShadelParameters.h"
#include "Core/CShadel/ShadelResource.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::shadel
{

extern const registry::ModuleRow moduleRow;

namespace
{

// The framework's factory: the module's own element, the factory IRs beside
// the binary.
std::unique_ptr<ModuleEngine> createFromRow (std::size_t, const juce::XmlElement* moduleElement)
{
    return createShadelEngine (moduleElement, {});
}

} // namespace

// "c-shadel", the convolution module. Its adapter is its own: the IR comes
// from the resource element, not from the values.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-shadel", "C-Shadel", true, "original-shadel-convolution",
               "four-path forward/reversed impulse-response convolution with rise, space, pre-verb and shadow layer", 1 },
    .core = false,
    .buildDescriptors = &buildShadelParameterDescriptors,
    .createEngine = &createFromRow,
    .timingReport = &reportShadelSyncClamp,
    .makeDefaultModuleElement = &makeDefaultShadelResource,
};

} // namespace orvik::shadel
