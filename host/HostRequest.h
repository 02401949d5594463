#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <string_view>

#include <juce_core/juce_core.h>

namespace orvik
{

class PluginProcessor;

// One operation of the host request protocol: reads its arguments from the
// request (an object whose "op" named it) and answers with a fresh reply
// object, a refusal (buildErrorReply) included. It runs on the message
// thread with the processor's mutex held, after the dispatcher has released
// a retired rack and brought host automation into the document.
using HostOperation = juce::var (*) (PluginProcessor& processor, const juce::var& request);

// An operation as a request group lists it.
struct HostOperationEntry
{
    std::string_view op;
    HostOperation run;
};

// The protocol's operations in the order "op" is matched against them.
inline constexpr std::array<std::string_view, 25> hostOperationNames {
    "bus-level",
    "automation",
    "automation-bind",
    "automation-release",
    "state",
    "meters",
    "parameter-gesture",
    "apply",
    "document",
    "macros",
    "external-key",
    "macro-set",
    "factory-module",
    "factory-presets",
    "user-library",
    "user-library-save",
    "module-analysis",
    "module-scope",
    "module-query",
    "import-preset",
    "load-factory-preset",
    "shadel-ir-library",
    "shadel-ir-import",
    "shadel-ir-locate",
    "export",
};

// The operation behind each name, in the order of hostOperationNames; null
// where no group serves the name.
using HostOperationTable = std::array<HostOperation, hostOperationNames.size()>;

// Every request group's operations, each group in a file of its own; an
// operation joins the protocol with its entry in its group's list.
std::span<const HostOperationEntry> editOperations();       // host/EditRequests.cpp
std::span<const HostOperationEntry> automationOperations(); // host/AutomationRequests.cpp
std::span<const HostOperationEntry> meterOperations();      // host/MeterRequests.cpp
std::span<const HostOperationEntry> presetOperations();     // host/PresetRequests.cpp

// Places the groups' entries at their names. Fails, naming it, on the first
// entry whose name is not a protocol operation or is served already, or
// that has no function; the entries before it are placed.
juce::Result makeHostOperationTable (std::initializer_list<std::span<const HostOperationEntry>> groups,
                                     HostOperationTable& table);

// The table of the four groups above, made once.
const HostOperationTable& hostOperationTable();

// One request through a table: the processor's mutex held throughout; a
// request that is no object with a text "op" changes nothing; otherwise the
// retired rack is released and host automation synchronised, the state
// revision of "apply" and "document" checked, and the first operation of
// that exact name runs. Every outcome is a reply object.
juce::var dispatchHostRequest (PluginProcessor& processor, const juce::var& request, const HostOperationTable& table);

} // namespace orvik
