#include "host/HostRequest.h"

namespace orvik
{

// The meter, analysis and module requests: "meters", "module-analysis",
// "module-scope", "module-query", "factory-module" and the IR library's
// "shadel-ir-library", "shadel-ir-import" and "shadel-ir-locate".
std::span<const HostOperationEntry> meterOperations()
{
    return {};
}

} // namespace orvik
