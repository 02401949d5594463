#include "host/HostRequest.h"

namespace orvik
{

// The automation and macro requests: "automation", "automation-bind",
// "automation-release", "macros" and "macro-set".
std::span<const HostOperationEntry> automationOperations()
{
    return {};
}

} // namespace orvik
