/*
 * Builds the JSON replies that describe the processor to the page. Each reply starts as a fresh
 * object and is filled through setReplyProperty. The state reply is the largest: it first has the
 * authoring request built, which can change the document, then adds the preset chain if the page
 * has stored no document, and then the remaining values. The state reply and the preset chain both
 * lock the processor's mutex, one inside the other, so that mutex must be recursive.
 */
#include "host/HostReplies.h"

#include "plugin/Macros.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

// A value the JSON writer can give out: the framework writes an undefined
// value as a word no JSON reader takes, so it goes out as null.
juce::var forJson (const juce::var& value)
{
    return value.isUndefined() ? juce::var() : value;
}

} // namespace

// Assigns a new object instead of clearing the old one. Copies of a juce::var share their object,
// so clearing it would also empty whatever else still refers to it.
void newReplyObject (juce::var& reply)
{
    reply = juce::var (new juce::DynamicObject());
}

juce::var newReplyObject()
{
    return juce::var (new juce::DynamicObject());
}

bool isJsonObject (const juce::var& value)
{
    return ! value.isArray() && value.getDynamicObject() != nullptr;
}

bool isHostBypassed (const PluginProcessor& processor)
{
    const auto* bypass = processor.getBypassParameter();
    // A processor without a bypass parameter counts as not bypassed. The switch is on from the
    // middle of its range: 0.5 is on, 0.49 is off.
    return bypass != nullptr && parameterValue (*bypass) >= 0.5f;
}

void setReplyProperty (juce::var& reply, const juce::Identifier& name, const juce::var& value)
{
    if (auto* object = isJsonObject (reply) ? reply.getDynamicObject() : nullptr)
        object->setProperty (name, value);
}

juce::var buildErrorReply (PluginProcessor& processor, const juce::String& message)
{
    juce::var reply;
    newReplyObject (reply);
    setReplyProperty (reply, "ok", false);
    setReplyProperty (reply, "message", message);
    setReplyProperty (reply, "ready", processor.isReady());
    setReplyProperty (reply, "latencySamples", processor.getReportedLatency());
    // juce::var has no unsigned 64-bit type, so the revision goes out as a signed one; readers of
    // it must accept that form.
    setReplyProperty (reply, "stateRevision", (juce::int64) processor.getStateRevision());
    return reply;
}

juce::var buildStateReply (PluginProcessor& processor, bool includeDocument)
{
    const std::lock_guard lock (processor.getMutex());

    // The authoring request brings host automation into the document, which
    // may install it again (a latency change); the values below are read
    // after it so that the reply describes one state.
    const auto activeRequest = processor.buildAuthoringRequest();
    const auto editorDocument = processor.getEditorDocument();
    // Void and undefined are separate states of a juce::var, and both mean that the page has
    // stored nothing yet.
    const bool withoutDocument = editorDocument.isVoid() || editorDocument.isUndefined();
    const auto presetChain = withoutDocument ? buildPresetChain (processor) : juce::var();

    juce::var reply;
    newReplyObject (reply);
    setReplyProperty (reply, "ok", true);
    // The clone gives the reply its own copy, so later changes to the stored document cannot reach
    // it and changes to the reply cannot reach the document.
    if (includeDocument)
        setReplyProperty (reply, "document", forJson (editorDocument.clone()));
    setReplyProperty (reply, "editorZoom", (int) processor.getEditorSize().zoom);
    if (withoutDocument)
        setReplyProperty (reply, "presetChain", presetChain);
    setReplyProperty (reply, "latencySamples", processor.getReportedLatency());
    // Before the processor is prepared the rate is given as 0, so the page must not divide by it
    // unchecked.
    setReplyProperty (reply, "sampleRate", processor.isPrepared() ? processor.getHostRate() : 0.0);
    setReplyProperty (reply, "ready", processor.isReady());
    setReplyProperty (reply, "globalBypass", isHostBypassed (processor));
    setReplyProperty (reply, "forcedBypass", processor.wasHostBypassed());
    setReplyProperty (reply, "message", processor.getStatusText());
    setReplyProperty (reply, "activeRequest", activeRequest);
    setReplyProperty (reply, "stateRevision", (juce::int64) processor.getStateRevision());
    setReplyProperty (reply, "automationRevision", (juce::int64) processor.automationRevision.load());
    // Left out entirely when there is no switch, whereas describeExternalKey on its own would
    // report "available" as false.
    if (processor.getExternalKeySwitch() != nullptr)
        setReplyProperty (reply, "externalKey", describeExternalKey (processor, false));
    return reply;
}

juce::var describeExternalKey (PluginProcessor& processor, bool resetLevel)
{
    const auto* key = processor.getExternalKeySwitch();
    auto& meters = processor.getProcessorMeters();
    // The audio thread raises the level without a lock; taking it by
    // exchange loses no block's peak.
    const float level = resetLevel ? meters.sidechainPeak.exchange (0.0f) : meters.sidechainPeak.load();

    juce::var reply;
    newReplyObject (reply);
    setReplyProperty (reply, "available", key != nullptr);
    // The null test must come first, as it keeps parameterValue from being given a missing switch.
    // Without a switch "on" is simply false.
    setReplyProperty (reply, "on", key != nullptr && parameterValue (*key) >= 0.5f);
    setReplyProperty (reply, "channels", (int) meters.sidechainChannels.load());
    setReplyProperty (reply, "level", (double) level);
    return reply;
}

juce::var buildPresetChain (PluginProcessor& processor)
{
    const std::lock_guard lock (processor.getMutex());
    auto& rack = processor.getDocumentRack();
    // Must precede writeState, so that the written document carries the host's present bypass and
    // not an older flag.
    rack.rackBypass.store (isHostBypassed (processor), std::memory_order_relaxed);
    const auto document = rack.writeState();
    auto chain = readUiStateJson (*document);
    // A UiState without a module array is no usable chain, and the caller gets void instead of a
    // partial object.
    if (isJsonObject (chain) && chain["modules"].isArray())
        return chain;
    return {};
}

} // namespace orvik
