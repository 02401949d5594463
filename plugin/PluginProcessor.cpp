/*
 * Builds the processor of a rack or of a single module and answers the host's and editor's simpler
 * questions. Construction fixes the bus layout, then registers the parameters in a set order:
 * bypass, external sidechain switch, automation slots, macros. A single-module build finally
 * installs a one-module document and binds that module's parameters to slots. Most getters of
 * plain fields take the recursive mutex, because message-side threads write them, while the tail
 * is atomic and read without it. Destruction retires the link timer before it takes that mutex.
 */
#include "plugin/PluginProcessor.h"

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"

namespace orvik
{
namespace
{

using Channels = juce::AudioChannelSet;

// An empty type id stands for the rack, which has the bus whatever modules it holds.
bool hasSidechainBus (const juce::String& typeId)
{
    return typeId.isEmpty() || registry::hasKeyDetector (registry::toView (typeId));
}

} // namespace

// Static and fed from the constructor's argument, because the base class needs the layout before
// any member of this class exists.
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
    // The upper 48 bits are random and the lower 16 count: the first processor ends in 1, the
    // 65535th in 65535, and the next wraps to 0.
    return (random & ~std::uint64_t { 0xffff }) | (std::uint64_t) (count % 65536u);
}

// The build's parameters, one slot each: none in the rack.
ParameterSpan slotDescriptors (const juce::String& typeId)
{
    return typeId.isEmpty() ? ParameterSpan {} : registry::getParameterDescriptors (registry::toView (typeId));
}

} // namespace

PluginProcessor::PluginProcessor (const juce::String& type, const juce::String& name, double aspect, std::uint32_t,
                                  EditorFactory factory)
    : juce::AudioProcessor (busesFor (type)), editorAspect (aspect), typeId (type), displayName (name), editorFactory (factory),
      automationSide (type.isEmpty(), slotDescriptors (type), newInstanceId())
{
    // Built here so that no later caller's thread (possibly a host's
    // real-time one) pays for the index tables.
    (void) registry::findParameterIndex ("c-veskel", "band.1.frequency");

    const auto folder = userLibraryFile().getParentDirectory();
    // An existing file of this name turns the log on; its content is not read.
    if (folder.getChildFile ("automation-debug.on").existsAsFile())
        automationSide.enableDebugLog (folder.getChildFile ("automation-debug.log"));

    auto bypass = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "orvik.bypass", 1 },
                                                              isRack() ? "Rack Bypass" : "Bypass", false);
    // addParameter takes ownership, so the plain pointer is kept first; it stays valid as long as
    // the processor does.
    bypassParameter = bypass.get();
    addParameter (bypass.release());

    // The rack has the sidechain bus too but gets no such switch.
    if (! isRack() && hasSidechainBus (typeId))
    {
        auto key = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "effect.external-key", 1 }, "External Sidechain",
                                                               false);
        externalKeySwitch = key.get();
        addParameter (key.release());
    }

    const auto descriptors = slotDescriptors (typeId);
    // Rack slots are created without a descriptor. The test also keeps the empty span of the rack
    // from being indexed.
    for (int i = 0; i < automationSide.getSlotCount(); ++i)
        addParameter (automationSide.createSlot (i, isRack() ? nullptr : &descriptors[(std::size_t) i]).release());

    // Without a message manager there is nobody to deliver ticks, so linkTimer stays null, which
    // retireLinkTimer accepts.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
    {
        linkTimer = std::make_unique<LinkTimer> (*this);
        linkTimer->startTimer (100);
    }

    for (int i = 0; i < macros::macroCount; ++i)
        if (auto macro = automationSide.createMacro (i))
            addParameter (macro.release());

    if (! isRack())
    {
        // A throwaway rack supplies a valid document with one module. Its uuid is the one written
        // into that document, so after the install it names the module to bind.
        Rack temporary;
        juce::String uuid;
        if (temporary.addModule (typeId, &uuid).wasOk())
        {
            auto document = temporary.writeState();
            document->setAttribute ("quality", "1x");
            // Binding waits for a successful install. If adding or installing fails, the
            // constructor still completes, with the slots left unbound.
            if (keepWetLockedMix (*document).wasOk())
                for (const auto& descriptor : descriptors)
                    (void) bindAutomation (uuid, descriptor.id, nullptr);
        }
    }
}

PluginProcessor::~PluginProcessor()
{
    // Comes before the lock: a tick holds the timer's mutex while it waits for the processor's, so
    // detaching with the processor's mutex held could deadlock.
    retireLinkTimer();

    const std::lock_guard lock (mutex);
    endEditorGesture();
    // The audio thread is held out before the link cells are given back, since its link step works
    // on the entries that point to them.
    racks.holdAudio();
    racks.withdrawTransitionSnapshot();
    automationSide.releaseLinkCells();
}

const juce::String PluginProcessor::getName() const
{
    // The rack is built with an empty display name and takes the fixed one.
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
    return editorFactory != nullptr ? editorFactory (*this) : nullptr;
}

bool PluginProcessor::hasEditor() const
{
    return editorFactory != nullptr;
}

int PluginProcessor::getNumPrograms()
{
    // One nominal program, because some hosts cope badly with a plug-in that reports none.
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
    // Main input and output must match and be mono or stereo, so mono in with stereo out is
    // refused, as is a disabled main bus.
    if (input != output || (output != Channels::mono() && output != Channels::stereo()))
        return false;
    if (layouts.inputBuses.size() == 2)
    {
        const auto& sidechain = layouts.inputBuses.getReference (1);
        // The sidechain is independent of the main width: a stereo key on a mono main bus passes,
        // and so does a disabled one.
        if (! sidechain.isDisabled() && sidechain != Channels::mono() && sidechain != Channels::stereo())
            return false;
    }
    return true;
}

juce::File PluginProcessor::userLibraryFile()
{
    // A relative path is ignored, as it would depend on the host's working directory.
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

int PluginProcessor::getMacroSkippedCount() const
{
    const std::lock_guard lock (mutex);
    return automationSide.getMacroSkippedCount();
}

double PluginProcessor::getHostRate() const
{
    const std::lock_guard lock (mutex);
    return hostRate;
}

int PluginProcessor::getMainChannels() const
{
    const std::lock_guard lock (mutex);
    return mainChannels;
}

int PluginProcessor::getSidechainChannels() const
{
    const std::lock_guard lock (mutex);
    return sidechainChannels;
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
    // Writes the document rack, the one edits go to, not the rack that is playing.
    return racks.documentRack().writeState();
}

bool PluginProcessor::beginEditorGesture (int slot)
{
    const std::lock_guard lock (mutex);
    return automationSide.beginEditorGesture (slot);
}

void PluginProcessor::endEditorGesture()
{
    const std::lock_guard lock (mutex);
    automationSide.endEditorGesture();
}

int PluginProcessor::getEditorGestureSlot() const
{
    const std::lock_guard lock (mutex);
    return automationSide.getEditorGestureSlot();
}

} // namespace orvik
