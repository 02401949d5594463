/*
 * Turns a state document into the racks that are stored and played. installDocument reads it into
 * a new document rack, tries to apply it as live edits, and otherwise prepares a second rack for
 * playing, with its oversamplers and delay. Each check that can refuse the document comes before
 * the audio thread is held, so a refused install never reaches the swap. After the swap the slots,
 * macros, links and reported latency are brought in line, and only then is the audio released.
 * keepWetLockedMix adjusts a document before passing it on to the same path.
 */
#include "plugin/PluginProcessor.h"

#include <cmath>
#include <utility>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/util/XmlTag.h"

namespace orvik
{
namespace
{

const juce::XmlElement* childWithTag (const juce::XmlElement& parent, juce::StringRef tag)
{
    for (const auto* child : parent.getChildIterator())
        if (hasTag (*child, tag))
            return child;
    return nullptr;
}

juce::XmlElement* childWithTag (juce::XmlElement& parent, juce::StringRef tag)
{
    // as_const picks the const overload; without it this function would call itself for ever.
    // Casting the const away is allowed because the parent came in as non-const.
    return const_cast<juce::XmlElement*> (childWithTag (std::as_const (parent), tag));
}

// The n-th "Module" element of the first "Modules" child, or null.
juce::XmlElement* moduleElement (juce::XmlElement& root, int n)
{
    auto* modules = childWithTag (root, "Modules");
    if (modules == nullptr)
        return nullptr;
    // The index goes down only on a "Module" element, since the tag is tested first. With n = 1
    // and the children Module, other, Module, the result is the third child.
    for (auto* child : modules->getChildIterator())
        if (hasTag (*child, "Module") && n-- == 0)
            return child;
    return nullptr;
}

// The last "Parameter" child with that id, created when there is none.
juce::XmlElement& parameterElement (juce::XmlElement& parameters, const juce::String& id)
{
    juce::XmlElement* found = nullptr;
    // The loop runs to the end on purpose, so the last of several equal ids wins. The earlier ones
    // stay in the document unchanged.
    for (auto* child : parameters.getChildIterator())
        if (hasTag (*child, "Parameter") && child->getStringAttribute ("id") == id)
            found = child;
    if (found == nullptr)
    {
        found = parameters.createNewChildElement ("Parameter");
        found->setAttribute ("id", id);
    }
    return *found;
}

int aggregateLatency (const Rack& rack)
{
    const std::lock_guard lock (rack.mutex);
    return rack.latencySamples;
}

// What cannot play on a mono bus (the equaliser's off-centre bands) goes
// off. Editor-side installs switch off only what was already on in the same
// place (so that the edit which enabled or moved it is refused by the
// preparation); other installs switch off all of it. Returns how many parts
// were switched off in the temporary rack.
int switchOffMonoBands (Rack& temporary, const std::vector<ModuleRecord>& oldModules, bool editorSide)
{
    int total = 0;
    for (const auto& module : temporary.getModules())
    {
        const auto* row = registry::findModuleRow (registry::toView (module.typeId));
        if (row == nullptr || row->switchOffForMono == nullptr)
            continue;
        const ModuleRecord* old = nullptr;
        if (editorSide)
        {
            for (const auto& candidate : oldModules)
                if (candidate.uuid == module.uuid && candidate.typeId == module.typeId)
                    old = &candidate;
            // A module that is new in an editor-side install had nothing switched on before, so it
            // is left as it is.
            if (old == nullptr)
                continue;
        }

        auto values = module.values;
        // The function changes a copy of the values. What it switched off counts only if the rack
        // then accepts that copy.
        const int switched = row->switchOffForMono (values, old != nullptr ? &old->values : nullptr);
        if (switched > 0 && temporary.setModuleParameters (module.uuid, values, false).wasOk())
            total += switched;
    }
    return total;
}

} // namespace

// Passing null for automation keeps the present slot rows, and an empty preservedRoot keeps the
// stored one. A given preservedRoot is moved from only after the swap, so the caller still owns it
// when the install fails. transitionAllowed permits both the live-edit shortcut and a fade.
juce::Result PluginProcessor::installDocument (const juce::XmlElement& document, const juce::var& newEditorDocument,
                                               bool replaceEditorDocument, bool transitionAllowed,
                                               std::unique_ptr<juce::XmlElement>& preservedRoot, const AutomationState* automation)
{
    const std::lock_guard lock (mutex);
    const auto fail = [this] (const juce::Result& result) {
        statusText = result.getErrorMessage();
        return result;
    };

    if (replaceEditorDocument && ! newEditorDocument.isVoid())
        if (const auto valid = validateJsonObject (newEditorDocument); valid.failed())
            return fail (valid);

    auto newDocumentRack = std::make_unique<Rack>();
    if (const auto read = newDocumentRack->readState (document); read.failed())
        return fail (read);
    const auto newModules = newDocumentRack->getModules();

    // A single-module build takes exactly one module of its own type; an empty document is refused
    // as well.
    if (! isRack() && (newModules.size() != 1 || newModules.front().typeId != typeId))
        return fail (juce::Result::fail ("This effect requires its own single-module state."));

    // The playing rack is loaded from this canonical form, never from the
    // given document itself.
    const auto canonical = newDocumentRack->writeState();
    // These flags come from the given document, and a missing attribute reads as false, so a
    // document without "bypass" turns the bypass off.
    const bool bypassAttribute = document.getBoolAttribute ("bypass");
    const bool lowLatencyAttribute = document.getBoolAttribute ("lowLatency");
    const bool fixedLatencyAttribute = document.getBoolAttribute ("fixedLatency");

    // An in-place edit stores the editor document too, so it may only take
    // the shortcut when that keeps the host state within its bound; the
    // full install below reports an oversized one.
    const auto editorDocumentFits = [&] {
        if (! replaceEditorDocument || newEditorDocument.isVoid())
            return true;
        // The quick test adds the new text's escaped length to the size of the state without an
        // editor document. It needs a base size from an earlier full install; otherwise, or when
        // the sum is too large, the state is written out and measured.
        if (hostState.baseSize > 0 && hostState.baseSize + escapedJsonLength (newEditorDocument) <= quickAcceptHostStateBytes)
            return true;
        const auto state = writeHostState (*this, *newDocumentRack, newEditorDocument, hostState.preservedRoot.get());
        return xmlTextBytes (*state) <= maxHostStateBytes;
    };
    // applyLiveEdits stands last because it acts on the racks: it may run only once the other
    // conditions hold. If it refuses, the full install below takes over.
    if (transitionAllowed && automation == nullptr && preservedRoot == nullptr && editorDocumentFits()
        && applyLiveEdits (*newDocumentRack, *canonical).wasOk())
    {
        if (replaceEditorDocument)
            hostState.editorDocument = newEditorDocument.clone();
        bypassParameter->setValueNotifyingHost (bypassAttribute ? 1.0f : 0.0f);
        // Reads the parameter back after setting it, so the rack follows the value the parameter
        // really holds.
        racks.documentRack().rackBypass.store (bypassValue() >= 0.5f, std::memory_order_relaxed);
        racks.documentRack().setUiState (childWithTag (document, "UiState"));
        if (automationSide.linksSignatureDiffers (racks.documentRack().getModules()))
        {
            racks.holdAudio();
            rebuildLinks();
            // The audio is let go only if it was playing; before a rack is ready it stays held.
            if (ready.load (std::memory_order_acquire))
                racks.releaseAudio();
        }
        return juce::Result::ok();
    }

    auto& bank = automationSide.getBank();
    std::vector<automation::AutomationSnapshot> snapshots;
    // Taken before anything is swapped. The whole word is kept, counter and value, so that a host
    // write arriving during the install shows up as a different word.
    for (int i = 0; i < bank.slotCount; ++i)
        if (const auto& row = bank.bindings[(std::size_t) i]; row.status == automation::BindingStatus::bound)
            snapshots.push_back ({ i, row.uuid, row.typeId, row.parameter, row.parameterSchema,
                                   bank.slots[(std::size_t) i]->getValueWord() });

    if (automation != nullptr || preservedRoot != nullptr)
        endEditorGesture();

    auto newPlayingRack = std::make_unique<Rack>();
    const auto oldModules = racks.documentRack().getModules();
    const bool isPrepared = prepared.load (std::memory_order_acquire);

    std::unique_ptr<juce::XmlElement> withoutMonoBands;
    int bandsSwitchedOff = 0;
    if (isPrepared && mainChannels == 1)
    {
        // Works on a scratch rack, so the bands go off only in what is played. The document rack
        // keeps them on, and the saved state does not lose them.
        Rack temporary;
        if (temporary.readState (*canonical).wasOk())
        {
            bandsSwitchedOff = switchOffMonoBands (temporary, oldModules, transitionAllowed && automation == nullptr);
            if (bandsSwitchedOff > 0)
                withoutMonoBands = temporary.writeState();
        }
    }
    const auto& playDocument = withoutMonoBands != nullptr ? *withoutMonoBands : *canonical;

    std::unique_ptr<juce::XmlElement> keyedDocument;
    if (externalKeySwitch != nullptr)
    {
        // The key setting goes into a copy of the play document, so neither the stored state nor
        // the racks measured for fixed latency see it.
        keyedDocument = std::make_unique<juce::XmlElement> (playDocument);
        keyedDocument->setAttribute ("schemaVersion", 2);
        if (auto* first = moduleElement (*keyedDocument, 0))
            first->setAttribute ("key", "external");
        newPlayingRack->selfKeyFallback = true;
    }
    if (const auto read = newPlayingRack->readState (keyedDocument != nullptr ? *keyedDocument : playDocument); read.failed())
        return fail (read);
    newPlayingRack->tempoBpm = tempo.load (std::memory_order_relaxed);

    // A module without an engine does not refuse the install: the document is stored, but nothing
    // is prepared and the audio stays silent.
    int unavailable = 0;
    for (const auto& module : newModules)
        if (! registry::isIntegrated (module.typeId))
            ++unavailable;

    const auto defaultQuality = [&] {
        if (newModules.empty())
            return juce::String ("1x");
        const auto* row = registry::findModuleRow (registry::toView (typeId));
        if (row == nullptr || row->buildQuality.empty())
            return juce::String ("2x");
        return juce::String::fromUTF8 (row->buildQuality.data(), (int) row->buildQuality.size());
    };
    const auto quality = document.hasAttribute ("quality") ? document.getStringAttribute ("quality") : defaultQuality();
    if (quality != "1x" && quality != "2x" && quality != "4x")
        return fail (juce::Result::fail ("Rack quality is 1x, 2x or 4x."));
    const int requested = quality == "1x" ? 1 : quality == "2x" ? 2 : 4;
    int factor = 1;
    if (isPrepared && ! newModules.empty())
    {
        factor = requested;
        // Halves the factor until the inner rate is at most 192 kHz: at 96 kHz a request for 4x
        // gives 384 kHz and drops to 2x, while at 48 kHz 4x just fits.
        while (factor > 1 && factor * hostRate > 192000.0)
            factor /= 2;
    }

    newPlayingRack->lowLatency = lowLatencyAttribute;

    int natural = 0, pad = 0;
    std::unique_ptr<RackOversampler> mainOversampler, keyOversampler;
    const bool plays = isPrepared && unavailable == 0;
    if (plays)
    {
        if (const auto preparation = newPlayingRack->prepare (mainChannels, factor * hostRate); preparation.failed())
            return fail (preparation);
        const int latency = aggregateLatency (*newPlayingRack);
        natural = latency;
        if (factor > 1)
        {
            mainOversampler = createRackOversampler (mainChannels, factor, maximumBlock);
            if (getBusCount (true) >= 2)
                keyOversampler = createRackOversampler (2, factor, maximumBlock);
            // Pads the rack's latency to a whole number of host samples. With a factor of 4 and a
            // latency of 10, pad is 2 and 12 / 4 gives 3 host samples, to which the oversampler's
            // own latency is added. The outer remainder makes the pad 0 when the latency already
            // divides evenly.
            pad = (factor - latency % factor) % factor;
            natural = (pad + latency) / factor + oversamplerLatency (mainOversampler.get());
        }
    }

    int reported = natural;
    // With fixed latency the report is the largest over the factors this host rate allows, so that
    // a change of quality need not change it. Each other factor is measured on a temporary rack,
    // and a failure in one of them refuses the install.
    if (plays && ! newModules.empty() && fixedLatencyAttribute)
        for (const int candidate : { 1, 2, 4 })
        {
            if (candidate == factor || candidate * hostRate > 192000.0)
                continue;
            Rack temporary;
            temporary.lowLatency = lowLatencyAttribute;
            if (const auto read = temporary.readState (playDocument); read.failed())
                return fail (read);
            if (const auto preparation = temporary.prepare (mainChannels, candidate * hostRate); preparation.failed())
                return fail (preparation);
            const int latency = aggregateLatency (temporary);
            const int oversampling = candidate == 1 ? 0 : oversamplerLatency (createRackOversampler (mainChannels, candidate, maximumBlock).get());
            // Rounds up to whole host samples, which matches the padding above: a latency of 10 at
            // 4x gives 13 / 4 = 3.
            reported = std::max (reported, oversampling + (latency + candidate - 1) / candidate);
        }

    // A given editor document is copied: a JSON object is shared by
    // reference, and the caller's later changes to its own must not reach
    // the stored state.
    const juce::var nextEditorDocument = replaceEditorDocument ? newEditorDocument.clone() : hostState.editorDocument;
    std::int64_t baseSize = 0;
    {
        const auto state = writeHostState (*this, *newDocumentRack, nextEditorDocument,
                                           preservedRoot != nullptr ? preservedRoot.get() : hostState.preservedRoot.get());
        const auto size = xmlTextBytes (*state);
        if (size > maxHostStateBytes)
            return fail (juce::Result::fail ("Combined host state exceeds 8 MiB."));
        // Stored without the editor document's share, so the quick test of a later live edit can
        // add the length of its own text.
        baseSize = nextEditorDocument.isVoid() ? size : size - escapedJsonLength (nextEditorDocument);
    }

    // A fade needs a rack that is already playing. While the transport is stopped, a change of
    // reported latency also rules it out.
    const bool fade = transitionAllowed && plays && ready.load (std::memory_order_acquire) && racks.playingRack() != nullptr
                      && (reported == reportedLatency.load() || transportPlaying.load (std::memory_order_relaxed))
                      && racks.getBlockCapacity() > 0;

    auto context = std::make_unique<RenderContext>();
    const int oversamplingLatency = oversamplerLatency (mainOversampler.get());
    context->mainOversampler = std::move (mainOversampler);
    context->keyOversampler = std::move (keyOversampler);
    context->pad = pad;
    if (reported > natural)
    {
        // Makes up the difference between what is reported and what the rack needs: 5 reported
        // against 3 natural gives a delay of 2 samples. It is cleared because a new AudioBuffer
        // holds undefined samples.
        context->compensation = juce::AudioBuffer<float> (mainChannels, reported - natural);
        context->compensation.clear();
    }

    // While a fade has not begun to mix, the retired rack is what is heard.
    // The replaced racks go when this frame ends, after the audio thread
    // has been let go of them and the snapshot is withdrawn.
    RackSwap::Replaced replaced;
    TransitionSnapshot snapshot;
    // Declared after the replaced racks and the snapshot, so it is destroyed before them. If the
    // frame is left early, the snapshot is withdrawn before the racks it may refer to are freed.
    struct Withdraw
    {
        RackSwap& racks;
        bool pending = false;
        ~Withdraw()
        {
            if (pending)
                racks.withdrawTransitionSnapshot();
        }
    } withdraw { racks };
    if (fade)
    {
        withdraw.pending = true;
        snapshot = racks.audibleRack();
        racks.publishTransitionSnapshot (snapshot);
    }

    racks.holdAudio();
    // A fade lasts 30 ms, 1440 samples at 48 kHz, and at least one sample, because 0 means no
    // fade.
    replaced = racks.swap (std::move (newDocumentRack), std::move (newPlayingRack), std::move (context),
                           fade ? std::max (1, (int) std::lround (hostRate * 0.03)) : 0, oversamplingLatency + reported);
    // Both are kept, since the host rate may have lowered the factor that is in use below the one
    // requested.
    requestedQuality = requested;
    qualityFactor = factor;
    hostState.baseSize = baseSize;

    // Only a given document is stored, and as the copy the state was written
    // from: assigning the stored document over itself would have the
    // framework's var free its object before copying it.
    if (replaceEditorDocument)
        hostState.editorDocument = nextEditorDocument;
    if (preservedRoot != nullptr)
        hostState.preservedRoot = std::move (preservedRoot);

    const float bypass = bypassAttribute ? 1.0f : 0.0f;
    // With a transition the host is told of the new bypass. Otherwise it is set without notice,
    // through the base class where setValue is public, and only when the editor document is
    // replaced too; in the remaining case the bypass stays as it was.
    if (transitionAllowed)
        bypassParameter->setValueNotifyingHost (bypass);
    else if (replaceEditorDocument)
        static_cast<juce::AudioProcessorParameter&> (*bypassParameter).setValue (bypass);

    if (automation != nullptr)
    {
        // All rows are released first, so a slot the new set does not mention does not keep its
        // old binding.
        for (int i = 0; i < bank.slotCount; ++i)
            releaseAutomationBinding (i);
        const automation::ScopedWriteOrigin origin (bank, automation::WriteOrigin::internal);
        for (std::size_t k = 0; k < automation->bindings.size(); ++k)
        {
            const auto& binding = automation->bindings[k];
            // A slot out of range is skipped, but k still advances, so each value stays paired
            // with its binding.
            if (binding.slot < 0 || binding.slot >= bank.slotCount)
                continue;
            bank.setBinding (binding.slot, { binding.uuid, binding.typeId, binding.parameter, binding.parameterSchema },
                             automation::BindingStatus::missingModule);
            if (k < automation->values.size())
                bank.slots[(std::size_t) binding.slot]->setValue (automation->values[k]);
        }
    }

    bool rowsChanged = false;
    if (! isRack() && newModules.size() == 1)
        if (const auto* entry = registry::findCatalogueEntry (registry::toView (typeId)))
        {
            const auto descriptors = registry::getParameterDescriptors (registry::toView (typeId));
            const auto& module = newModules.front();
            // In a single-module build slot i drives descriptor i. The rows are written again on
            // each full install because the module's uuid comes from the document and may differ.
            for (int i = 0; i < bank.slotCount && (std::size_t) i < descriptors.size(); ++i)
                rowsChanged = bank.setBinding (i, { module.uuid, typeId, descriptors[(std::size_t) i].id, entry->parameterSchema },
                                               automation::BindingStatus::bound)
                              || rowsChanged;
        }

    // Runs after the swap and after the rows are written, since it has to match these rows to the
    // new modules.
    rebindAutomation (transitionAllowed, snapshots);
    const bool macrosChanged = applyMacroMapping (
        *canonical, transitionAllowed,
        automation != nullptr && automation->macrosPresent ? automation->macroPositions.data() : nullptr);

    automationSide.setLinkScope (document.getStringAttribute ("linkScope"));
    rebuildLinks();

    if (automation != nullptr || rowsChanged || macrosChanged)
        updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withParameterInfoChanged (true));

    ++automationRevision;
    resetMeters();
    reportedLatency.store (reported);
    tail.store (plays ? racks.playingRack()->tailSeconds.load() : 0.0);
    setLatencySamples (reported);
    // Stored after the swap, the bindings and the latency are settled, and with release order, so
    // a thread that reads true with acquire also sees that work.
    ready.store (plays, std::memory_order_release);

    if (unavailable > 0)
        statusText = juce::String (unavailable)
                     + " unavailable module(s) preserved. Audio is silent until the missing engines are resolved.";
    else if (isPrepared)
        statusText = describeReadyRack (newModules);
    else
        statusText = "State accepted; host preparation pending.";
    if (bandsSwitchedOff > 0)
        statusText << " C-Veskel: " << bandsSwitchedOff
                   << " band(s) placed Left, Right, Mid or Side are not applied on this mono bus; they play again on a stereo bus.";

    // If nothing can play, the hold from before the swap stays in force.
    if (ready.load (std::memory_order_acquire))
        racks.releaseAudio();
    if (fade)
    {
        racks.withdrawTransitionSnapshot();
        withdraw.pending = false;
    }
    return juce::Result::ok();
}

// Installs a document while keeping the mix of each wet-locked "c-glimra" module. A module counts
// when the present rack holds the same uuid with its lock on; the document then gets the present
// mix and a lock set to 1, whatever it asked for.
juce::Result PluginProcessor::keepWetLockedMix (const juce::XmlElement& document)
{
    const std::lock_guard lock (mutex);
    static const int mixIndex = registry::findParameterIndex ("c-glimra", "mix");
    static const int wetLockIndex = registry::findParameterIndex ("c-glimra", "wet-lock");

    std::unique_ptr<juce::XmlElement> adjusted;
    if (mixIndex >= 0 && wetLockIndex >= 0)
    {
        const auto current = racks.documentRack().getModules();
        if (const auto* modules = childWithTag (document, "Modules"))
        {
            // Counts "Module" elements just as moduleElement does, so the same index finds the
            // matching element in the copy.
            int index = 0;
            for (const auto* element : modules->getChildIterator())
            {
                if (! hasTag (*element, "Module"))
                    continue;
                if (element->getStringAttribute ("typeId") == "c-glimra")
                    for (const auto& module : current)
                    {
                        // Written as a negated comparison so that a NaN lock value counts as
                        // unlocked.
                        if (module.typeId != "c-glimra" || module.uuid != element->getStringAttribute ("uuid")
                            || (std::size_t) std::max (mixIndex, wetLockIndex) >= module.values.size()
                            || ! (module.values[(std::size_t) wetLockIndex] >= 0.5f))
                            continue;
                        // The copy is made at the first locked module only; without one the given
                        // document is installed as it is.
                        if (adjusted == nullptr)
                            adjusted = std::make_unique<juce::XmlElement> (document);
                        auto* target = moduleElement (*adjusted, index);
                        if (target == nullptr)
                            continue;
                        auto* parameters = childWithTag (*target, "Parameters");
                        if (parameters == nullptr)
                            parameters = target->createNewChildElement ("Parameters");
                        parameterElement (*parameters, "mix").setAttribute ("value", (double) module.values[(std::size_t) mixIndex]);
                        parameterElement (*parameters, "wet-lock").setAttribute ("value", 1);
                    }
                ++index;
            }
        }
    }

    std::unique_ptr<juce::XmlElement> noRoot;
    return installDocument (adjusted != nullptr ? *adjusted : document, {}, false, true, noRoot, nullptr);
}

void PluginProcessor::releaseRetiredRack()
{
    const std::lock_guard lock (mutex);
    racks.releaseRetiredRack();
}

} // namespace orvik
