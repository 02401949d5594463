/*
 * Answers the requests that read rather than edit: level meters, key analysis, scopes, module
 * queries, factory modules and the IR library. Each operation builds a fresh reply, taking
 * settings from the document rack and live readings from the playing rack, which can be null and
 * is tested before each use. Several readings are consumed as they are read, so a second request
 * soon after the first sees only what has arrived in between. The operations are private here and
 * reach the dispatcher through the table at the end.
 */
#include "host/MeterRequests.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/CShadel/IrLibrary.h"
#include "Core/CShadel/ShadelResource.h"
#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"
#include "host/AuthoringRequestWriter.h"
#include "host/FactoryPresets.h"
#include "host/HostReplies.h"
#include "host/HostRequest.h"
#include "plugin/LiveEdits.h"
#include "plugin/Macros.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

// A readout's RMS: none counted since the last request reads as null.
juce::var channelRms (std::atomic<std::uint64_t>& count, const std::atomic<float>& meanSquare)
{
    // Taking the count and zeroing it in one atomic step starts the next interval without losing a
    // count added between a read and a reset. The mean square itself is left in place, so the
    // count alone tells a fresh value from an old one.
    const auto counted = count.exchange (0);
    if (counted < 1)
        return {};
    return std::sqrt (std::max (0.0, (double) meanSquare.load()));
}

// Adds the readings that only certain module types have. Types not listed get nothing extra, so a
// reader of the reply must treat these properties as optional.
void addModuleExtras (PluginProcessor& processor, juce::var& entry, const ModuleRecord& module, const ModuleMeters& m)
{
    const auto& type = module.typeId;
    if (type == "c-2mixbus")
    {
        setReplyProperty (entry, "punchPeak", m.punchPeak);
        setReplyProperty (entry, "levelPeak", m.levelPeak);
    }
    else if (type == "c-veskel")
    {
        setReplyProperty (entry, "peakL", m.peakL);
        setReplyProperty (entry, "peakR", m.peakR);
    }
    else if (type == "c-4000e")
    {
        setReplyProperty (entry, "compressorDb", m.compressorDb);
        setReplyProperty (entry, "gateDb", m.gateDb);
    }
    else if (type == "c-de-esser")
        setReplyProperty (entry, "sibilance", m.sibilance);
    else if (type == "c-limiter")
        setReplyProperty (entry, "truePeak", m.truePeak);
    else if (type == "c-tape-delay")
    {
        setReplyProperty (entry, "tapeRecordPeak", m.tapeRecordPeak);
        setReplyProperty (entry, "tapeRecordRms", m.tapeRecordRms);
    }
    else if (type == "c-channel")
    {
        // The group of the last link entry that names this module.
        const auto& automation = processor.getAutomation();
        int members = 0;
        // The count is assigned, not summed: if two entries name the module and their cells have 3
        // and then 2 users, the reply says 2. A last entry without a cell gives 0.
        for (int i = 0; i < automation.getLinkCount(); ++i)
        {
            const auto& link = automation.getLinkEntry (i);
            if (link.moduleUuid == module.uuid)
                members = link.cell != nullptr ? (int) link.cell->users.load() : 0;
        }
        setReplyProperty (entry, "members", members);
    }
}

// Collects the whole meter picture in one reply. Document modules and buses decide which entries
// appear, while the playing rack fills in the readings, so an entry can exist with default values
// when no rack is playing.
juce::var meters (PluginProcessor& processor, const juce::var&)
{
    auto& m = processor.getProcessorMeters();
    auto reply = newReplyObject();
    setReplyProperty (reply, "ok", true);
    const bool prepared = processor.isPrepared();
    // Zero channels before preparation leaves the four per-channel lists empty instead of filled
    // with zeros, which would look like measured silence.
    const int channels = prepared ? std::min (2, processor.getMainChannels()) : 0;
    if (prepared)
        setReplyProperty (reply, "channelMode", channels == 1 ? "MONO" : "STEREO");

    juce::Array<juce::var> inPeaks, outPeaks, inRms, outRms;
    for (int c = 0; c < channels && processor.isPrepared(); ++c)
    {
        const auto i = (std::size_t) c;
        // Exchanging with zero makes this the peak since the previous request and not a running
        // maximum.
        inPeaks.add ((double) m.inputPeak[i].exchange (0.0f));
        outPeaks.add ((double) m.outputPeak[i].exchange (0.0f));
        inRms.add (channelRms (m.inputCount[i], m.inputMeanSquare[i]));
        outRms.add (channelRms (m.outputCount[i], m.outputMeanSquare[i]));
    }
    setReplyProperty (reply, "inputChannelPeaks", inPeaks);
    setReplyProperty (reply, "outputChannelPeaks", outPeaks);
    setReplyProperty (reply, "inputChannelRms", inRms);
    if (processor.isRack())
    {
        // The negative value marks "no block measured since the last request", which becomes null.
        // Zero could not serve as the mark, because a silent block really has zero power.
        const double power = m.inputBlockPower.exchange (-1.0);
        setReplyProperty (reply, "inputBlockRms", power < 0.0 ? juce::var() : juce::var (std::sqrt (power)));
    }
    setReplyProperty (reply, "outputChannelRms", outRms);
    // Unlike the channel peaks, these two are only loaded, so reading them here does not reset
    // them.
    setReplyProperty (reply, "inputPeak", (double) m.rackInputPeak.load());
    setReplyProperty (reply, "outputPeak", (double) m.rackOutputPeak.load());
    setReplyProperty (reply, "latencySamples", processor.getReportedLatency());
    setReplyProperty (reply, "ready", processor.isReady());
    setReplyProperty (reply, "globalBypass", isHostBypassed (processor));
    setReplyProperty (reply, "forcedBypass", processor.wasHostBypassed());
    // The reply's variant type has no unsigned 64-bit form, so revisions travel as signed
    // integers, the form that isCurrentRevision accepts when the value comes back.
    setReplyProperty (reply, "stateRevision", (juce::int64) processor.getStateRevision());
    setReplyProperty (reply, "automationRevision", (juce::int64) processor.automationRevision.load());
    if (processor.getExternalKeySwitch() != nullptr)
        setReplyProperty (reply, "externalKey", describeExternalKey (processor, true));

    juce::Array<juce::var> macroList;
    const auto& automation = processor.getAutomation();
    for (int i = 0; i < macros::macroCount; ++i)
    {
        auto macro = newReplyObject();
        const auto* parameter = automation.getMacro (i);
        // A macro without a parameter still gets an entry, with an empty name and value 0, so that
        // list positions keep matching macro indices.
        setReplyProperty (macro, "name", parameter != nullptr ? parameter->getName (1024) : juce::String());
        setReplyProperty (macro, "value", parameter != nullptr ? (double) parameter->getValue() : 0.0);
        setReplyProperty (macro, "bindings", (int) automation.getMacroState (i).targetCount);
        macroList.add (macro);
    }
    setReplyProperty (reply, "macros", macroList);
    const double tempo = processor.getTempo();
    setReplyProperty (reply, "tempoBpm", tempo);
    setReplyProperty (reply, "tempoFromHost", processor.isTempoKnown());
    setReplyProperty (reply, "transportPlaying", processor.isTransportPlaying());

    const auto modules = processor.getDocumentRack().getModules();
    juce::Array<juce::var> timing;
    // One entry per reported clamp: a module with two clamped times appears twice, and one with
    // none does not appear. The current tempo is passed in, so the report can differ between
    // requests without an edit.
    for (const auto& module : modules)
        for (const auto& clamp : registry::getTimingReport (registry::toView (module.typeId), module.values.data(),
                                                           module.values.size(), tempo))
        {
            auto entry = newReplyObject();
            setReplyProperty (entry, "uuid", module.uuid);
            setReplyProperty (entry, "typeId", module.typeId);
            setReplyProperty (entry, "parameter", clamp.parameter);
            setReplyProperty (entry, "wantedMs", clamp.wantedMs);
            setReplyProperty (entry, "appliedMs", clamp.appliedMs);
            timing.add (entry);
        }
    setReplyProperty (reply, "timing", timing);

    const auto graph = copyRackGraph (processor.getDocumentRack());
    auto busPeaks = newReplyObject();
    // "main" is read here, whether or not the graph lists it, and skipped in the loop. Since
    // reading resets a bus's peaks, a second read would replace the values just stored with
    // whatever arrived in the meantime.
    addBusPeaks (processor, busPeaks, "main");
    for (const auto& bus : graph.buses)
        if (bus.id != "main")
            addBusPeaks (processor, busPeaks, bus.id);
    setReplyProperty (reply, "busPeaks", busPeaks);

    auto* playing = processor.getPlayingRack();
    auto ducking = newReplyObject();
    for (const auto& bus : graph.buses)
        if (bus.duckingEnabled)
            setReplyProperty (ducking, bus.id, playing != nullptr ? (double) playing->getBusDuckingDb (bus.id) : 0.0);
    setReplyProperty (reply, "ducking", ducking);

    juce::Array<juce::var> moduleList;
    for (const auto& module : modules)
    {
        // The module list comes from the document, so with no playing rack each module is still
        // reported, from a default readout.
        const auto readout = playing != nullptr ? playing->readModuleMeters (module.uuid) : ModuleMeters {};
        auto entry = newReplyObject();
        setReplyProperty (entry, "uuid", module.uuid);
        setReplyProperty (entry, "typeId", module.typeId);
        setReplyProperty (entry, "gainReductionDb", readout.gainReductionDb);
        setReplyProperty (entry, "outputPeak", readout.outputPeak);
        addModuleExtras (processor, entry, module, readout);
        // Unknown readings are left out: JSON has no infinity.
        if (readout.latencyMs >= 0.0)
            setReplyProperty (entry, "latencyMs", readout.latencyMs);
        if (std::isfinite (readout.integratedLufs))
            setReplyProperty (entry, "integratedLufs", readout.integratedLufs);
        if (std::isfinite (readout.shortTermLufs))
            setReplyProperty (entry, "shortTermLufs", readout.shortTermLufs);
        setReplyProperty (entry, "outputRms", readout.outputRms);
        setReplyProperty (entry, "inputRms", readout.inputRms);
        moduleList.add (entry);
    }
    setReplyProperty (reply, "modules", moduleList);
    return reply;
}

// Accepts numeric and boolean values only. Text, null, NaN and infinities become 0, so one bad
// field in a module's answer cannot spread through the sums and comparisons that use it.
double numberOr0 (const juce::var& value)
{
    if (! (value.isDouble() || value.isInt() || value.isInt64() || value.isBool()))
        return 0.0;
    const double x = (double) value;
    return std::isfinite (x) ? x : 0.0;
}

// Turns the pitch-class weights a module has gathered into a key suggestion. It tries all 24
// combinations of tonic and mode with estimateKey, keeps the best, and reports separately whether
// there is enough material to believe it.
juce::var moduleAnalysis (PluginProcessor& processor, const juce::var& request)
{
    auto* playing = processor.getPlayingRack();
    const auto answer = playing != nullptr ? playing->queryModule (request["uuid"].toString(), (bool) request["restart"])
                                           : juce::var();
    if (! isJsonObject (answer))
        return buildErrorReply (processor, "This module has nothing to analyse, or it is not playing.");

    std::array<double, 12> weights {};
    const auto& classes = answer["pitchClasses"];
    // A missing or short list leaves the remaining weights at 0, and entries past the twelfth are
    // ignored.
    if (const auto* list = classes.getArray())
        for (int i = 0; i < 12 && i < list->size(); ++i)
            weights[(std::size_t) i] = numberOr0 (list->getReference (i));
    double heard = 0.0;
    for (const double w : weights)
        heard += w;

    // A correlation cannot fall below -1, so starting at -2 lets the first finite score win. With
    // all weights zero every score is 0, and the result stays at tonic 0, major, which the
    // availability test then rejects.
    double best = -2.0;
    int key = 0;
    bool minor = false;
    for (int tonic = 0; tonic < 12; ++tonic)
        for (const bool isMinor : { false, true })
        {
            const double score = estimateKey (weights, isMinor ? minorKeyProfile : majorKeyProfile, tonic);
            if (score > best) // ties keep the earlier candidate; NaN never wins
            {
                best = score;
                key = tonic;
                minor = isMinor;
            }
        }

    int strongClasses = 0;
    // A class counts as strong from 4 percent of the total. With weights 5, 4, 0.7 and 0.3 the
    // total is 10 and the threshold 0.4, so three classes count. The test for a positive weight
    // matters when nothing was heard: 0 >= 0 would otherwise count all twelve.
    for (const double w : weights)
        if (w > 0.0 && w >= 0.04 * heard)
            ++strongClasses;
    const double voicedSeconds = numberOr0 (answer["voicedSeconds"]);
    const double driftCents = numberOr0 (answer["driftCents"]);

    auto reply = newReplyObject();
    setReplyProperty (reply, "ok", true);
    if (classes.isArray())
        setReplyProperty (reply, "pitchClasses", classes.clone());
    // The key and scale below are sent in any case; this flag says whether they mean something. It
    // takes three voiced seconds, three strong classes and a positive correlation together.
    setReplyProperty (reply, "keyAvailable", voicedSeconds >= 3.0 && strongClasses >= 3 && best > 0.0);
    setReplyProperty (reply, "heard", heard);
    setReplyProperty (reply, "voicedSeconds", voicedSeconds);
    setReplyProperty (reply, "voiced", (bool) answer["voiced"]);
    setReplyProperty (reply, "inputMidi", numberOr0 (answer["inputMidi"]));
    setReplyProperty (reply, "correctedMidi", numberOr0 (answer["correctedMidi"]));
    setReplyProperty (reply, "key", key);
    setReplyProperty (reply, "scale", minor ? "Minor" : "Major");
    setReplyProperty (reply, "confidence", heard > 0.0 ? best : 0.0);
    setReplyProperty (reply, "driftCents", driftCents);
    // The correction runs against the drift and is limited to 50 cents either way: a drift of 12
    // suggests -12, and a drift of -80 suggests 50.
    setReplyProperty (reply, "suggestVoiceTuning", std::clamp (-driftCents, -50.0, 50.0));
    setReplyProperty (reply, "driftPrompt", numberOr0 (answer["weight"]) > 0.0 && std::fabs (driftCents) >= 5.0);
    return reply;
}

juce::var moduleScope (PluginProcessor& processor, const juce::var& request)
{
    auto* playing = processor.getPlayingRack();
    // The rate handed to the scope is the host's multiplied by the quality factor: a factor of 2
    // at 48000 gives 96000.
    const double rate = (double) processor.getQualityFactor() * processor.getHostRate();
    const auto scope = playing != nullptr ? playing->getModuleScope (request["uuid"].toString(), rate) : juce::var();
    if (! isJsonObject (scope))
        return buildErrorReply (processor, "This module is not running.");
    auto reply = newReplyObject();
    setReplyProperty (reply, "ok", true);
    // Only these five properties are passed on. Cloning keeps the reply's arrays separate from
    // those the module answered with.
    for (const char* key : { "rate", "pre", "post", "waveIn", "waveOut" })
        setReplyProperty (reply, key, scope[key].clone());
    return reply;
}

// A band of the equaliser placed off centre (left, right, mid or side)
// cannot play on one channel: the engine must see it disabled there.
void applyMonoBandRule (std::vector<float>& values)
{
    constexpr int bands = 24, stride = 7;
    for (int k = 0; k < bands; ++k)
    {
        // Each band takes seven consecutive values, with its switch first and its placement two
        // further on: band 3 uses indices 21 and 23. A list too short for a band's placement ends
        // the loop.
        const auto enabled = (std::size_t) (stride * k), placement = enabled + 2;
        if (placement >= values.size())
            break;
        // Placement is rounded in quarters, and only 0 is centre: 0.1 gives 0.4, rounds to 0 and
        // keeps the band, while 0.25 gives 1 and switches it off.
        if (values[enabled] > 0.5f && std::lround (values[placement] * 4.0f) != 0)
            values[enabled] = 0.0f;
    }
}

// Forwards a query to the playing module together with the document's current values for its
// parameters that are bound to automation slots. An unknown uuid simply yields no overrides, and
// the playing rack's answer decides the outcome.
juce::var moduleQuery (PluginProcessor& processor, const juce::var& request)
{
    // The overrides are read from the document, so host automation has to be in it first.
    processor.syncHostAutomation();
    const auto uuid = request["uuid"].toString();
    std::vector<Rack::ValueOverride> overrides;
    for (const auto& module : processor.getDocumentRack().getModules())
    {
        if (! module.uuid.equalsIgnoreCase (uuid))
            continue;
        // A copy, because the mono rule changes values that must stay as they are in the document.
        auto values = module.values;
        if (processor.getMainChannels() == 1 && module.typeId == "c-veskel")
            applyMonoBandRule (values);
        for (int slot = 0; slot < processor.getAutomation().getSlotCount(); ++slot)
        {
            const auto binding = processor.getBinding (slot);
            // Type and uuid must both match, so a binding that carries this uuid but another
            // module type contributes nothing.
            if (binding.status != automation::BindingStatus::bound || binding.typeId != module.typeId
                || ! binding.uuid.equalsIgnoreCase (uuid))
                continue;
            const int index = registry::findParameterIndex (registry::toView (module.typeId), binding.parameter);
            if (index >= 0 && (std::size_t) index < values.size())
                overrides.push_back ({ index, values[(std::size_t) index] });
        }
    }

    auto* playing = processor.getPlayingRack();
    const auto answer = playing != nullptr ? playing->sendModuleCommand (uuid, request["query"], overrides.data(), (int) overrides.size())
                                           : juce::var();
    if (! isJsonObject (answer))
        return buildErrorReply (processor, "This module does not answer that request, or it is not playing.");
    if (answer.getDynamicObject()->hasProperty ("error"))
        return buildErrorReply (processor, answer["error"].toString());
    // Cloned before "ok" is added, so that the answer object obtained from the module is not
    // modified.
    auto reply = answer.clone();
    setReplyProperty (reply, "ok", true);
    return reply;
}

// One module of a factory preset, for the palette: read into a rack of the
// request's own that is never prepared, so no engine is made and neither of
// the processor's racks changes.
juce::var factoryModule (PluginProcessor& processor, const juce::var& request)
{
    const auto& id = request["id"];
    // The id is checked before a path is built from it, so only known preset ids lead to a file
    // lookup.
    if (! id.isString() || ! isFactoryPresetId (id.toString()))
        return buildErrorReply (processor, "Unknown factory preset.");
    constexpr juce::int64 maximumBytes = 4 * 1024 * 1024;
    const auto file = factoryPresetFile (factoryPresetFolder(), id.toString());
    if (! file.existsAsFile() || file.getSize() > maximumBytes)
        return buildErrorReply (processor, "Factory preset unavailable.");

    Rack preset;
    const auto loaded = preset.loadPresetFile (file);
    if (loaded.failed())
        return buildErrorReply (processor, loaded.getErrorMessage());
    const auto uuid = request["uuid"].toString();
    // The uuid is compared exactly here, including case, unlike in moduleQuery. A module that
    // matches but is not integrated ends in the same refusal as an unknown one.
    for (const auto& module : preset.getModules())
        if (module.uuid == uuid && registry::isIntegrated (module.typeId))
        {
            auto reply = newReplyObject();
            setReplyProperty (reply, "ok", true);
            setReplyProperty (reply, "module", describeModuleResource (module, false));
            return reply;
        }
    return buildErrorReply (processor, "Unknown module in factory preset.");
}

juce::var irLibrary (PluginProcessor&, const juce::var&)
{
    const auto folder = shadel::irLibraryFolder();
    juce::Array<juce::var> irs;
    // The folder is scanned afresh on each request. An empty result is still a success with an
    // empty list, and the folder's path is sent along either way.
    for (const auto& entry : shadel::scanIrLibrary (folder))
        irs.add (shadel::irLibraryEntryToVar (entry));
    auto reply = newReplyObject();
    setReplyProperty (reply, "ok", true);
    setReplyProperty (reply, "irs", irs);
    setReplyProperty (reply, "folder", folder.getFullPathName());
    return reply;
}

// The shared answer of the two chooser requests. It only carries a flag; no file is chosen or read
// here.
juce::var chooserReply()
{
    auto reply = newReplyObject();
    setReplyProperty (reply, "ok", true);
    setReplyProperty (reply, "chooser", true);
    return reply;
}

juce::var irImport (PluginProcessor&, const juce::var&)
{
    return chooserReply();
}

juce::var irLocate (PluginProcessor& processor, const juce::var& request)
{
    if (! shadel::isSha256Hex (request["sha256"].toString()))
        return buildErrorReply (processor, "LOCATE MISSING IR needs the missing IR's SHA-256.");
    return chooserReply();
}

// Order does not matter, since entries are placed by name, but each name must occur in
// hostOperationNames and in no other group. A mismatch stops the merge, which would also leave the
// preset group after this one unserved.
constexpr HostOperationEntry entries[] = {
    { "meters", &meters },
    { "module-analysis", &moduleAnalysis },
    { "module-scope", &moduleScope },
    { "module-query", &moduleQuery },
    { "factory-module", &factoryModule },
    { "shadel-ir-library", &irLibrary },
    { "shadel-ir-import", &irImport },
    { "shadel-ir-locate", &irLocate },
};

} // namespace

double estimateKey (const std::array<double, 12>& weights, const std::array<double, 12>& profile, int tonic) noexcept
{
    // Equal values have no spread; their mean, rounded, would leave a
    // spread of rounding errors that correlates with anything.
    const auto [lowW, highW] = std::minmax_element (weights.begin(), weights.end());
    const auto [lowP, highP] = std::minmax_element (profile.begin(), profile.end());
    if (! (*lowW < *highW) || ! (*lowP < *highP))
        return 0.0;
    std::array<double, 12> y {};
    double meanX = 0.0, meanY = 0.0;
    for (int i = 0; i < 12; ++i)
    {
        // Rotates the profile so that its index 0 falls on the tonic: for tonic 9, class 9 reads
        // profile[0] and class 0 reads profile[3]. Adding 12 keeps the index from going negative
        // when i is below the tonic.
        y[(std::size_t) i] = profile[(std::size_t) ((12 + i - tonic) % 12)];
        meanX += weights[(std::size_t) i];
        meanY += y[(std::size_t) i];
    }
    meanX /= 12.0;
    meanY /= 12.0;
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (int i = 0; i < 12; ++i)
    {
        const double dx = weights[(std::size_t) i] - meanX, dy = y[(std::size_t) i] - meanY;
        xy += dx * dy;
        xx += dx * dx;
        yy += dy * dy;
    }
    // Very small differences can square to zero even though the values vary, so the spreads are
    // tested again before the division.
    return xx > 0.0 && yy > 0.0 ? xy / std::sqrt (xx * yy) : 0.0;
}

void addBusPeaks (PluginProcessor& processor, juce::var& object, const juce::String& busId)
{
    juce::Array<juce::var> peaks;
    auto* playing = processor.getPlayingRack();
    if (processor.isPrepared() && playing != nullptr)
    {
        const auto read = playing->readBusPeaks (busId);
        for (int c = 0; c < std::min (2, processor.getMainChannels()); ++c)
            peaks.add ((double) read[(std::size_t) c]);
    }
    // The property is set even when no peaks could be read, so the bus is present with an empty
    // list.
    setReplyProperty (object, busId, peaks);
}

// The meter, analysis and module requests: "meters", "module-analysis",
// "module-scope", "module-query", "factory-module" and the IR library's
// "shadel-ir-library", "shadel-ir-import" and "shadel-ir-locate".
std::span<const HostOperationEntry> meterOperations()
{
    // The span refers to the constant array above, which lasts as long as the program, so callers
    // may keep it.
    return entries;
}

} // namespace orvik
