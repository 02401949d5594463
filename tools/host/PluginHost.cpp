/*
 * Opens one VST3 or LV2 plug-in and runs audio through it offline. Loading fills the instance,
 * preparing sizes a shared scratch buffer and records the rate and block size, and rendering then
 * copies input into that buffer piece by piece, lets the plug-in process it in place and copies
 * the result out. A new load clears the recorded preparation, so the plug-in must be prepared
 * again before it can render. With no plug-in loaded, the queries return zero or empty values, and
 * setting a parameter, preparing and rendering return a failed result.
 */
#include "tools/host/PluginHost.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>

namespace orvik::tools
{
namespace
{

juce::String quoted (const juce::File& file)
{
    return "\"" + file.getFullPathName() + "\"";
}

// Tries the id a hosted plug-in's parameter carries, then the id of a parameter built in this
// process, and falls back to the index as decimal text. Listing and lookup both use it, so an id
// shown by parameters() is one setParameter can match.
juce::String parameterId (const juce::AudioProcessorParameter& parameter)
{
    if (auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*> (&parameter))
        return hosted->getParameterID();
    if (auto* withId = dynamic_cast<const juce::AudioProcessorParameterWithID*> (&parameter))
        return withId->getParameterID();
    return juce::String (parameter.getParameterIndex());
}

juce::String valueText (const juce::AudioProcessorParameter& parameter)
{
    auto text = parameter.getCurrentValueAsText();
    const auto label = parameter.getLabel().trim();
    // The unit is added only when the text lacks it: "3.0" with label "dB" becomes "3.0 dB", while
    // "3.0 dB" stays as it is.
    if (label.isNotEmpty() && ! text.endsWith (label))
        text << " " << label;
    return text;
}

// The limit of nine digits keeps the number at or below 999999999, which fits an int, so
// getIntValue cannot overflow. A sign, a space or an empty key makes it no index.
bool isIndex (const juce::String& key)
{
    return key.isNotEmpty() && key.containsOnly ("0123456789") && key.length() <= 9;
}

} // namespace

juce::StringArray lv2PluginUris (const juce::File& bundle)
{
    const auto manifest = bundle.getChildFile ("manifest.ttl");
    if (! manifest.existsAsFile())
        return {};

    // Enough Turtle for the manifests plug-in builders write: a subject, as
    // a URI or a prefixed name of a declared prefix, followed by
    // "a lv2:Plugin" (or the full class URI).
    static const std::regex prefix (R"(@prefix\s+([A-Za-z][\w.-]*)?:\s*<([^<>\s]*)>\s*\.)");
    // Group 1 holds a full URI; otherwise groups 2 and 3 hold the prefix and the local name. Group
    // 2 stays unmatched for the empty prefix, as in ":gain", and then reads as an empty string.
    static const std::regex subject (
        R"((?:<([^<>\s]+)>|(?:^|[\s.;])([A-Za-z][\w.-]*)?:([\w.-]*))\s+a\s+(lv2:Plugin|<http://lv2plug\.in/ns/lv2core#Plugin>)\s*[;.,])");
    const auto text = manifest.loadFileAsString().toStdString();
    std::map<std::string, std::string> prefixes;
    // All prefixes are gathered before any subject is resolved, so their place in the text does
    // not matter. A prefix declared twice keeps the later URI, and the empty prefix is stored
    // under an empty key.
    for (auto it = std::sregex_iterator (text.begin(), text.end(), prefix); it != std::sregex_iterator(); ++it)
        prefixes[(*it)[1].str()] = (*it)[2].str();
    juce::StringArray uris;
    for (auto it = std::sregex_iterator (text.begin(), text.end(), subject); it != std::sregex_iterator(); ++it)
    {
        // With prefix "ex" bound to "urn:demo:", the subject "ex:gain" becomes "urn:demo:gain". A
        // name whose prefix was not declared is skipped, and a plug-in declared twice is listed
        // once.
        if ((*it)[1].matched)
            uris.addIfNotAlreadyThere (juce::String ((*it)[1].str()));
        else if (const auto found = prefixes.find ((*it)[2].str()); found != prefixes.end())
            uris.addIfNotAlreadyThere (juce::String (found->second + (*it)[3].str()));
    }
    return uris;
}

PluginHost::PluginHost()
{
    // The raw pointers are kept because load must ask one particular format to scan a bundle,
    // while the manager creates the instance from the resulting description.
    formats.addFormat (vst3 = new juce::VST3PluginFormat());
    formats.addFormat (lv2 = new juce::LV2PluginFormat());
}

// Delegates first, so the formats are registered here too and load still works later. The adopted
// plug-in does not count as prepared: render refuses it until prepare has run.
PluginHost::PluginHost (std::unique_ptr<juce::AudioPluginInstance> adopted) : PluginHost()
{
    instance = std::move (adopted);
}

PluginHost::~PluginHost()
{
    // Runs while the instance still exists. The members are then destroyed in reverse order of
    // declaration, so the instance goes before the formats that may have created it.
    if (instance != nullptr)
        instance->releaseResources();
}

juce::Result PluginHost::load (const juce::File& bundle, const juce::String& lv2Uri)
{
    // The old plug-in goes before any check of the new path, so a failed load leaves the host
    // empty rather than holding the previous plug-in.
    if (instance != nullptr)
        instance->releaseResources();
    instance.reset();
    preparedRate = 0.0;
    preparedBlock = 0;

    if (! bundle.exists())
        return juce::Result::fail ("There is no plug-in at " + quoted (bundle) + ".");

    juce::OwnedArray<juce::PluginDescription> found;
    if (bundle.hasFileExtension ("vst3"))
    {
        vst3->findAllTypesForFile (found, bundle.getFullPathName());
        if (found.isEmpty())
            return juce::Result::fail (quoted (bundle) + " holds no VST3 plug-in that this host can open.");
    }
    else if (bundle.isDirectory() && bundle.hasFileExtension ("lv2"))
    {
        const auto uris = lv2PluginUris (bundle);
        if (uris.isEmpty())
            return juce::Result::fail (quoted (bundle) + " is not an LV2 bundle: its manifest.ttl declares no plug-in.");

        auto uri = lv2Uri;
        if (uri.isEmpty())
        {
            // An empty URI is accepted only when there is no choice to make; with several plug-ins
            // the message lists their URIs so the caller can pick one.
            if (uris.size() > 1)
                return juce::Result::fail ("The LV2 bundle " + quoted (bundle) + " holds " + juce::String (uris.size())
                                           + " plug-ins (" + uris.joinIntoString (", ") + "); name the one to open by its URI.");
            uri = uris[0];
        }
        else if (! uris.contains (uri))
        {
            return juce::Result::fail ("The LV2 bundle " + quoted (bundle) + " declares no plug-in " + uri + ".");
        }

        // The LV2 world reads every bundle of the folder the bundle sits in.
        lv2->searchPathsForPlugins (juce::FileSearchPath (bundle.getParentDirectory().getFullPathName()), false);
        // LV2 plug-ins are looked up by URI, not by path, so the search above has to come first to
        // make this bundle known.
        lv2->findAllTypesForFile (found, uri);
        if (found.isEmpty())
            return juce::Result::fail ("The LV2 plug-in " + uri + " in " + quoted (bundle) + " could not be read.");
    }
    else
    {
        return juce::Result::fail (quoted (bundle) + " is neither a VST3 bundle (.vst3) nor an LV2 bundle folder (.lv2).");
    }

    juce::String error;
    // Only the first description is opened, even if a VST3 bundle yields several. The 48000 Hz and
    // 512 samples are starting values for creation and are not recorded, so prepare still has to
    // set the real ones.
    instance = formats.createPluginInstance (*found[0], 48000.0, 512, error);
    // Full stops at the end of the format's message are trimmed so the sentence does not end in
    // two.
    if (instance == nullptr)
        return juce::Result::fail ("The plug-in " + found[0]->name + " could not be opened: "
                                   + (error.isNotEmpty() ? error.trimCharactersAtEnd (".") : juce::String ("no reason given")) + ".");

    return juce::Result::ok();
}

juce::String PluginHost::formatName() const
{
    if (instance == nullptr)
        return {};
    return instance->getPluginDescription().pluginFormatName;
}

int PluginHost::mainInputChannels() const
{
    return instance != nullptr ? instance->getMainBusNumInputChannels() : 0;
}

// Counts the channels of all output buses, unlike mainInputChannels, which leaves out inputs
// beyond the main bus.
int PluginHost::outputChannels() const
{
    return instance != nullptr ? instance->getTotalNumOutputChannels() : 0;
}

std::vector<ParameterInfo> PluginHost::parameters() const
{
    std::vector<ParameterInfo> list;
    if (instance == nullptr)
        return list;
    for (auto* parameter : instance->getParameters())
        list.push_back ({ parameter->getParameterIndex(), parameterId (*parameter), parameter->getName (1024),
                          parameter->getValue(), valueText (*parameter) });
    return list;
}

// Resolves the key in three passes, by index, by id and by name, and stops at the first hit. With
// ten parameters, "3" picks index 3 even if another parameter has the id "3", while "12" is past
// the end and is tried as an id, then as a name.
juce::Result PluginHost::setParameter (const juce::String& key, float normalisedValue)
{
    if (instance == nullptr)
        return juce::Result::fail ("No plug-in is loaded.");
    // NaN is neither below 0 nor above 1, so the range test alone would let it through.
    if (! std::isfinite (normalisedValue) || normalisedValue < 0.0f || normalisedValue > 1.0f)
        return juce::Result::fail ("The value for parameter \"" + key + "\" must be a normalised value from 0 to 1.");

    const auto& all = instance->getParameters();
    juce::AudioProcessorParameter* target = nullptr;
    if (isIndex (key) && key.getIntValue() < all.size())
        target = all[key.getIntValue()];
    // Ids are compared exactly, with case, and over the whole list before any name, so an id late
    // in the list wins over an equal name near its start.
    for (int i = 0; target == nullptr && i < all.size(); ++i)
        if (parameterId (*all[i]) == key)
            target = all[i];
    for (int i = 0; target == nullptr && i < all.size(); ++i)
        if (all[i]->getName (1024).equalsIgnoreCase (key))
            target = all[i];
    if (target == nullptr)
        return juce::Result::fail ("The plug-in has no parameter \"" + key + "\" (by index, id or name).");

    target->setValueNotifyingHost (normalisedValue);
    return juce::Result::ok();
}

juce::Result PluginHost::prepare (double rate, int block)
{
    if (instance == nullptr)
        return juce::Result::fail ("No plug-in is loaded.");
    // Written as a negated range so that NaN, which fails every comparison, is refused as well.
    if (! (rate >= 1000.0 && rate <= 1.0e6))
        return juce::Result::fail ("The sample rate " + juce::String (rate) + " Hz is out of range.");
    if (block < 1)
        return juce::Result::fail ("The block size must be at least one sample.");

    instance->releaseResources();
    // The plug-in processes in place, so the buffer needs room for its inputs or its outputs,
    // whichever are more: four inputs with a sidechain and two outputs give four channels. One
    // channel is the minimum, even for a plug-in without audio.
    scratch.setSize (std::max (1, std::max (instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels())), block);
    preparedRate = rate;
    preparedBlock = block;

    instance->prepareToPlay (rate, block);
    processSilence (block);
    instance->releaseResources();
    // No release follows this preparation, so the plug-in stays active for render, having already
    // processed one block of silence.
    instance->prepareToPlay (rate, block);
    processSilence (block);
    return juce::Result::ok();
}

int PluginHost::latencySamples() const
{
    return instance != nullptr ? instance->getLatencySamples() : 0;
}

// Needs a loaded plug-in and a scratch buffer of at least this many samples; prepare ensures both
// before calling. The view shares the scratch memory, so clearing it also removes what the
// previous block left there.
void PluginHost::processSilence (int samples)
{
    juce::AudioBuffer<float> view (scratch.getArrayOfWritePointers(), scratch.getNumChannels(), samples);
    view.clear();
    midi.clear();
    instance->processBlock (view, midi);
}

juce::Result PluginHost::render (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int block,
                                 RenderStats* stats)
{
    if (instance == nullptr)
        return juce::Result::fail ("No plug-in is loaded.");
    if (preparedBlock == 0)
        return juce::Result::fail ("The plug-in has not been prepared.");
    if (block < 1)
        return juce::Result::fail ("The block size must be at least one sample.");

    const auto channels = scratch.getNumChannels();
    // Grows the buffer when the block exceeds the prepared size. The old contents need not
    // survive, since each piece is cleared before use.
    if (scratch.getNumSamples() < block)
        scratch.setSize (channels, block, false, false, true);

    const auto total = input.getNumSamples();
    const auto inputChannels = input.getNumChannels();
    const auto mainInputs = instance->getMainBusNumInputChannels();
    const auto outputs = instance->getTotalNumOutputChannels();
    // The output is resized before any input is read, so the two must be different buffers.
    output.setSize (outputs, total, false, false, true);

    // A VST3 host never sends more than the prepared block
    // (processData.numSamples <= maxSamplesPerBlock is part of the format's
    // contract, and JUCE 7.0.5's VST3 client mangles the excess), so larger
    // blocks go to a VST3 plug-in in pieces of the prepared size. LV2 and
    // in-process plug-ins get the whole block.
    const auto call = formatName() == "VST3" ? std::min (block, preparedBlock) : block;

    std::int64_t ticks = 0;
    for (int position = 0; position < total; position += call)
    {
        // The last piece may be shorter: 1000 samples in calls of 512 go as 512 and 488.
        const auto n = std::min (call, total - position);
        juce::AudioBuffer<float> view (scratch.getArrayOfWritePointers(), channels, n);
        // Clearing gives silence to inputs that are not filled below, such as a sidechain, instead
        // of the previous piece's output.
        view.clear();
        // Mono input into a stereo main bus sends channel 0 to both inputs. Without input channels
        // the copy is skipped, as the index would be -1, and the plug-in gets silence.
        if (inputChannels > 0)
            for (int c = 0; c < std::min (mainInputs, channels); ++c)
                view.copyFrom (c, 0, input, std::min (c, inputChannels - 1), position, n);

        // A plug-in may write events into this buffer, and they must not come back as input to the
        // next piece.
        midi.clear();
        // The ticks enclose the process call alone, so the copying around it does not count
        // towards the load.
        const auto start = juce::Time::getHighResolutionTicks();
        instance->processBlock (view, midi);
        ticks += juce::Time::getHighResolutionTicks() - start;

        for (int c = 0; c < outputs; ++c)
            output.copyFrom (c, position, view, c, 0, n);
    }

    if (stats != nullptr)
    {
        stats->samples = total;
        stats->inputPeak = total > 0 ? input.getMagnitude (0, total) : 0.0f;
        stats->outputPeak = total > 0 ? output.getMagnitude (0, total) : 0.0f;
        double sum = 0.0;
        for (int c = 0; c < outputs; ++c)
            for (int i = 0; i < total; ++i)
                sum += (double) output.getSample (c, i) * output.getSample (c, i);
        // One figure over all channels together: two channels of four samples, all at 0.5, sum to
        // 2.0, and the root of 2.0 / 8 is 0.5.
        stats->outputRms = total > 0 && outputs > 0 ? std::sqrt (sum / ((double) total * outputs)) : 0.0;
        const auto seconds = juce::Time::highResolutionTicksToSeconds (ticks);
        // At a prepared rate of 48000 Hz, 48000 samples last one second, so 0.02 seconds of
        // processing give 2 percent.
        stats->cpuPercent = total > 0 ? 100.0 * seconds / (total / preparedRate) : 0.0;
    }
    return juce::Result::ok();
}

juce::MemoryBlock PluginHost::saveState() const
{
    juce::MemoryBlock state;
    if (instance != nullptr)
        instance->getStateInformation (state);
    return state;
}

void PluginHost::restoreState (const juce::MemoryBlock& state)
{
    if (instance != nullptr)
        instance->setStateInformation (state.getData(), (int) state.getSize());
}

} // namespace orvik::tools
