#include "plugin/PluginProcessor.h"

#include <sched.h>

#include "editor/PluginEditor.h"
#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"

namespace orvik
{
namespace
{

using Channels = juce::AudioChannelSet;

bool hasSidechainBus (const juce::String& typeId)
{
    return typeId.isEmpty() || registry::hasKeyDetector (registry::toView (typeId));
}

} // namespace

juce::AudioProcessor::BusesProperties PluginProcessor::busesFor (const juce::String& typeId)
{
    auto buses = BusesProperties()
                     .withInput ("Input", Channels::stereo(), true)
                     .withOutput ("Output", Channels::stereo(), true);
    if (hasSidechainBus (typeId))
        buses = buses.withInput ("Sidechain", Channels::stereo(), false);
    return buses;
}

namespace
{

// Low 16 bits of every instance id: how many processors this process has
// built, so two instances never share an id even with equal random parts.
std::atomic<std::uint32_t> constructedProcessors { 0 };

std::uint64_t newInstanceId()
{
    const auto count = constructedProcessors.fetch_add (1) + 1;
    const auto random = (std::uint64_t) juce::Random::getSystemRandom().nextInt64();
    return (random & ~std::uint64_t { 0xffff }) | (std::uint64_t) (count % 65536u);
}

} // namespace

PluginProcessor::PluginProcessor (const juce::String& type, const juce::String& name, double aspect, std::uint32_t)
    : juce::AudioProcessor (busesFor (type)), editorAspect (aspect), typeId (type), displayName (name),
      documentRack (std::make_unique<Rack>()), playingRack (std::make_unique<Rack>())
{
    instanceId = newInstanceId();

    // Built here so that no later caller's thread (possibly a host's
    // real-time one) pays for the index tables.
    (void) registry::findParameterIndex ("c-veskel", "band.1.frequency");

    const auto folder = userLibraryFile().getParentDirectory();
    if (folder.getChildFile ("automation-debug.on").existsAsFile())
    {
        automationDebugLog = folder.getChildFile ("automation-debug.log");
        bank.debugEnabled = true;
    }

    auto bypass = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "orvik.bypass", 1 },
                                                              isRack() ? "Rack Bypass" : "Bypass", false);
    bypassParameter = bypass.get();
    addParameter (bypass.release());

    if (! isRack() && hasSidechainBus (typeId))
    {
        auto key = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "effect.external-key", 1 }, "External Sidechain",
                                                               false);
        externalKeySwitch = key.get();
        addParameter (key.release());
    }

    const auto descriptors = isRack() ? ParameterSpan {} : registry::getParameterDescriptors (registry::toView (typeId));
    bank.singleModule = ! isRack();
    bank.slotCount = isRack() ? automation::maxSlots : (int) std::min (descriptors.size(), (std::size_t) automation::maxSlots);
    for (int i = 0; i < bank.slotCount; ++i)
    {
        auto slot = std::make_unique<automation::Slot> (bank, i, isRack() ? nullptr : &descriptors[(std::size_t) i]);
        bank.slots[(std::size_t) i] = slot.get();
        addParameter (slot.release());
    }

    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
    {
        linkTimer = std::make_unique<LinkTimer> (*this);
        linkTimer->startTimer (100);
    }

    for (int i = 0; i < macros::macroCount; ++i)
    {
        auto macro = std::make_unique<macros::Parameter> (i);
        macroParameters[(std::size_t) i] = macro.get();
        if (isRack())
            addParameter (macro.release());
        else
            macroHolders[(std::size_t) i] = std::move (macro);
    }

    if (! isRack())
    {
        Rack temporary;
        juce::String uuid;
        if (temporary.addModule (typeId, &uuid).wasOk())
        {
            auto document = temporary.writeState();
            document->setAttribute ("quality", "1x");
            if (keepWetLockedMix (*document).wasOk())
                for (const auto& descriptor : descriptors)
                    (void) bindAutomation (uuid, descriptor.id, nullptr);
        }
    }
}

PluginProcessor::~PluginProcessor()
{
    retireLinkTimer();

    const std::lock_guard lock (mutex);
    endEditorGesture();
    holdAudio();
    withdrawTransitionSnapshot();
    releaseLinkCells();
}

void PluginProcessor::holdAudio() noexcept
{
    entryWord.fetch_or (held, std::memory_order_acq_rel);
    while ((entryWord.load (std::memory_order_acquire) & audioInside) != 0)
        sched_yield();
}

void PluginProcessor::withdrawTransitionSnapshot() noexcept
{
    // Sequentially consistent with the audio thread's claim of
    // snapshotInUse and its read of the pointer: either it sees null, or
    // this side sees the claim and waits.
    transitionSnapshot.exchange (nullptr);
    while (snapshotInUse.load() != 0)
        sched_yield();
}

void PluginProcessor::resetMeters() noexcept
{
    silenceMeters();
    meters.sidechainPeak.store (0.0f, std::memory_order_relaxed);
}

const juce::String PluginProcessor::getName() const
{
    return displayName.isNotEmpty() ? displayName : juce::String ("C-Pellory");
}

bool PluginProcessor::supportsDoublePrecisionProcessing() const
{
    return false;
}

double PluginProcessor::getTailLengthSeconds() const
{
    return tail.load (std::memory_order_relaxed);
}

bool PluginProcessor::acceptsMidi() const
{
    return false;
}

bool PluginProcessor::producesMidi() const
{
    return false;
}

bool PluginProcessor::isMidiEffect() const
{
    return false;
}

juce::AudioProcessorParameter* PluginProcessor::getBypassParameter() const
{
    return bypassParameter;
}

juce::AudioProcessorEditor* PluginProcessor::createEditor()
{
    return new PluginEditor (*this);
}

bool PluginProcessor::hasEditor() const
{
    return true;
}

int PluginProcessor::getNumPrograms()
{
    return 1;
}

int PluginProcessor::getCurrentProgram()
{
    return 0;
}

void PluginProcessor::setCurrentProgram (int)
{
}

const juce::String PluginProcessor::getProgramName (int)
{
    return "Current Rack";
}

void PluginProcessor::changeProgramName (int, const juce::String&)
{
}

bool PluginProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (layouts.inputBuses.size() < 1 || layouts.inputBuses.size() > 2 || layouts.outputBuses.size() != 1)
        return false;
    const auto input = layouts.getMainInputChannelSet();
    const auto output = layouts.getMainOutputChannelSet();
    if (input != output || (output != Channels::mono() && output != Channels::stereo()))
        return false;
    if (layouts.inputBuses.size() == 2)
    {
        const auto& sidechain = layouts.inputBuses.getReference (1);
        if (! sidechain.isDisabled() && sidechain != Channels::mono() && sidechain != Channels::stereo())
            return false;
    }
    return true;
}

juce::File PluginProcessor::userLibraryFile()
{
    const auto path = juce::SystemStats::getEnvironmentVariable ("ORVIK_USER_LIBRARY", {});
    if (path.isNotEmpty() && juce::File::isAbsolutePath (path))
        return juce::File (path);
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile ("Library/Application Support")
        .getChildFile ("Corvane Audio Lab/Orvik/User Library.json");
}

juce::String PluginProcessor::getStatusText() const
{
    const std::lock_guard lock (mutex);
    return statusText;
}

automation::Slot* PluginProcessor::getSlot (int index) const noexcept
{
    return index >= 0 && index < bank.slotCount ? bank.slots[(std::size_t) index] : nullptr;
}

macros::Parameter* PluginProcessor::getMacro (int index) const noexcept
{
    return index >= 0 && index < macros::macroCount ? macroParameters[(std::size_t) index] : nullptr;
}

int PluginProcessor::getMacroSkippedCount() const
{
    const std::lock_guard lock (mutex);
    return macroSkippedCount;
}

int PluginProcessor::getQualityFactor() const
{
    const std::lock_guard lock (mutex);
    return qualityFactor;
}

int PluginProcessor::getRequestedQuality() const
{
    const std::lock_guard lock (mutex);
    return requestedQuality;
}

std::unique_ptr<juce::XmlElement> PluginProcessor::writeDocument()
{
    const std::lock_guard lock (mutex);
    return documentRack->writeState();
}

void PluginProcessor::endEditorGesture()
{
    const std::lock_guard lock (mutex);
    if (editorGestureSlot < 0)
        return;
    if (auto* slot = getSlot (editorGestureSlot))
        slot->endChangeGesture();
    editorGestureSlot = -1;
}

juce::String PluginProcessor::computeLinkSignature (const std::vector<ModuleRecord>& modules) const
{
    auto signature = linkScope;
    for (const auto& module : modules)
    {
        const auto type = registry::toView (module.typeId);
        for (const char* id : { "group", "group-enable", "key-link" })
            if (const auto index = registry::findParameterIndex (type, id); index >= 0 && (std::size_t) index < module.values.size())
                signature << "|" << module.uuid << ":" << id << "=" << juce::String (module.values[(std::size_t) index], 3);
    }
    return signature;
}

int editorHoldMilliseconds()
{
    const auto text = juce::SystemStats::getEnvironmentVariable ("ORVIK_EDITOR_HOLD_MS", {});
    if (text.isEmpty() || ! text.containsOnly ("0123456789"))
        return 0;
    // Saturates instead of overflowing on long digit strings.
    int value = 0;
    for (const auto c : text)
        value = std::min (value * 10 + (int) (c - '0'), 5001);
    return std::clamp (value, 0, 5000);
}

graph::Graph copyRackGraph (const Rack& rack)
{
    const std::lock_guard lock (rack.mutex);
    return rack.graph;
}

} // namespace orvik
