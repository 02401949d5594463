#include "host/HostRequest.h"

namespace orvik
{

// The document edit requests: "state", "document", "apply", "bus-level",
// "parameter-gesture" and "external-key".
std::span<const HostOperationEntry> editOperations()
{
    return {};
}

} // namespace orvik
