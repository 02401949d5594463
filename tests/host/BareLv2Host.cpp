/*
 * Reads an LV2 bundle's Turtle by pattern matching and drives the plug-in straight through LV2's C
 * interface. load fills in the URI, the binary's path and a port list ordered by index; render
 * needs all of them, so a successful load must come first. render then finds the descriptor by
 * that URI, instantiates it, connects buffers it owns itself and passes the input through block by
 * block. Instance and buffers last for one render call, so this class carries only the loaded
 * description from one call to the next.
 */
#include "tests/host/BareLv2Host.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>

namespace orvik::tools
{
namespace
{

// Both directions of the URID mapping share one numbering: ids finds the number for a URI, and
// uris holds that URI at position number - 1. The two features below carry this object's address
// as their handle, so it must stay in place and outlive the instance that was given them.
class UridMap
{
public:
    LV2_URID map (const char* uri)
    {
        // Numbers start at 1 because LV2 reserves 0 for "no URID". emplace leaves a known URI
        // alone, so mapping A, B, A gives 1, 2, 1, and uris grows only for the first two.
        const auto [it, added] = ids.emplace (uri, (LV2_URID) uris.size() + 1);
        if (added)
            uris.push_back (it->first);
        return it->second;
    }

    const char* unmap (LV2_URID id) const { return id >= 1 && id <= uris.size() ? uris[id - 1].c_str() : nullptr; }

    // A lambda without captures converts to the plain function pointer LV2 expects, so the object
    // has to come back through the handle.
    LV2_URID_Map mapFeature { this, [] (LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*> (h)->map (uri); } };
    LV2_URID_Unmap unmapFeature { this, [] (LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<UridMap*> (h)->unmap (id); } };

private:
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> uris;
};

// Returns the first capture group, so a pattern must have one. No match gives an empty string,
// which load takes as a missing entry.
juce::String firstMatch (const std::string& text, const std::regex& pattern)
{
    std::smatch match;
    return std::regex_search (text, match, pattern) ? juce::String (match[1].str()) : juce::String();
}

} // namespace

juce::Result BareLv2Host::load (const juce::File& bundleIn)
{
    bundle = bundleIn;
    const auto manifest = bundle.getChildFile ("manifest.ttl").loadFileAsString().toStdString();
    uri = firstMatch (manifest, std::regex (R"(<([^<>\s]+)>\s+a\s+lv2:Plugin)"));
    const auto library = firstMatch (manifest, std::regex (R"(lv2:binary\s+<([^<>]+)>)"));
    // A manifest may point to several files with rdfs:seeAlso; the dsp.ttl ending picks the one
    // whose ports are read below.
    const auto description = firstMatch (manifest, std::regex (R"(rdfs:seeAlso\s+<([^<>]*dsp\.ttl)>)"));
    if (uri.isEmpty() || library.isEmpty() || description.isEmpty())
        return juce::Result::fail ("no plug-in, binary or description in " + bundle.getChildFile ("manifest.ttl").getFullPathName());
    binary = bundle.getChildFile (library);

    // The wrapper writes one "lv2:port [ ... ] , [ ... ] ;" list.
    const auto turtle = bundle.getChildFile (description).loadFileAsString();
    const auto list = turtle.fromFirstOccurrenceOf ("lv2:port [", false, false).upToFirstOccurrenceOf ("\n\t] ;", false, false);
    portList.clear();
    // fromTokens splits at single characters, not at a whole separator string, so "] , [" is first
    // turned into one control character. The empty last argument means quotes get no special
    // treatment.
    for (const auto& block : juce::StringArray::fromTokens (list.replace ("] , [", "\x01"), "\x01", ""))
    {
        const auto text = block.toStdString();
        Port port;
        const auto index = firstMatch (text, std::regex (R"(lv2:index\s+(\d+))"));
        if (index.isEmpty())
            return juce::Result::fail ("a port without an index in " + bundle.getFullPathName());
        port.index = index.getIntValue();
        port.input = block.contains ("lv2:InputPort");
        port.audio = block.contains ("lv2:AudioPort");
        port.atom = block.contains ("atom:AtomPort");
        port.control = block.contains ("lv2:ControlPort");
        port.optional = block.contains ("lv2:connectionOptional");
        // A port without lv2:default yields an empty match, which reads as 0.
        port.defaultValue = firstMatch (text, std::regex (R"(lv2:default\s+([-0-9.eE]+))")).getFloatValue();
        portList.push_back (port);
    }
    // render uses port.index directly as a position in its buffer vectors, so after sorting,
    // position and index must agree. Indices 0, 1, 1 fail at position 2, and 0, 2 at position 1.
    std::sort (portList.begin(), portList.end(), [] (const Port& a, const Port& b) { return a.index < b.index; });
    for (std::size_t i = 0; i < portList.size(); ++i)
        if (portList[i].index != (int) i)
            return juce::Result::fail ("the port indices of " + bundle.getFullPathName() + " are not 0 to n-1");
    return juce::Result::ok();
}

int BareLv2Host::optionalPorts() const
{
    return (int) std::count_if (portList.begin(), portList.end(), [] (const Port& p) { return p.optional; });
}

// blockSize must be at least 1, as it is the step of the loop over the input. The input needs at
// least one channel if the plug-in has required audio inputs.
juce::Result BareLv2Host::render (bool connectOptional, const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output,
                                  int blockSize)
{
    // Left loaded: JUCE's plug-ins keep threads and singletons that outlive
    // their last instance, and unloading them under those is no part of
    // what is tested here.
    auto* library = dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return juce::Result::fail ("cannot load " + binary.getFullPathName() + ": " + juce::String (dlerror()));
    const auto entry = reinterpret_cast<LV2_Descriptor_Function> (dlsym (library, "lv2_descriptor"));
    const LV2_Descriptor* descriptor = nullptr;
    // The descriptor function returns null past its last plug-in, so descriptor ends up null both
    // when no URI matches and when the symbol is missing; one check below covers both.
    for (std::uint32_t i = 0; entry != nullptr && (descriptor = entry (i)) != nullptr; ++i)
        if (uri == descriptor->URI)
            break;
    if (descriptor == nullptr)
        return juce::Result::fail (binary.getFullPathName() + " has no plug-in " + uri);

    UridMap urids;
    // The options hold pointers to these two values, not copies. The minimum is 1 because the last
    // block of a render can be any length up to blockSize.
    std::int32_t maxBlock = blockSize, minBlock = 1;
    const LV2_URID intType = urids.map (LV2_ATOM__Int);
    const LV2_Options_Option options[] {
        { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__maxBlockLength), sizeof (std::int32_t), intType, &maxBlock },
        { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__minBlockLength), sizeof (std::int32_t), intType, &minBlock },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    const LV2_Feature mapFeature { LV2_URID__map, &urids.mapFeature };
    const LV2_Feature unmapFeature { LV2_URID__unmap, &urids.unmapFeature };
    const LV2_Feature optionsFeature { LV2_OPTIONS__options, const_cast<LV2_Options_Option*> (options) };
    const LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    const LV2_Feature* features[] { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr };

    // LV2 requires the bundle path to end with a directory separator.
    const auto path = bundle.getFullPathName() + "/";
    auto* instance = descriptor->instantiate (descriptor, 48000.0, path.toRawUTF8(), features);
    if (instance == nullptr)
        return juce::Result::fail (uri + " would not instantiate");

    // Buffers for every port; only the required ones are connected unless
    // connectOptional.
    std::vector<std::vector<float>> audio (portList.size());
    std::vector<float> controls (portList.size(), 0.0f);
    constexpr std::uint32_t atomCapacity = 65536;
    // 64-bit elements give the atom buffers the 8-byte alignment LV2 asks for; 65536 bytes make
    // 8192 of them. The outer vectors get their full size here, so the addresses handed to
    // connect_port stay valid.
    std::vector<std::vector<std::uint64_t>> atoms (portList.size());
    std::vector<int> mainInputs, mainOutputs;
    for (const auto& port : portList)
    {
        const auto i = (std::size_t) port.index;
        if (port.audio)
        {
            audio[i].assign ((std::size_t) blockSize, 0.0f);
            if (! port.optional)
                (port.input ? mainInputs : mainOutputs).push_back (port.index);
        }
        else if (port.atom)
        {
            atoms[i].assign (atomCapacity / sizeof (std::uint64_t), 0);
        }
        // Enabled reads 1 and free wheeling 0, as their defaults say.
        controls[i] = port.defaultValue;
        if (! port.optional || connectOptional)
        {
            void* data = port.audio ? static_cast<void*> (audio[i].data())
                         : port.atom ? static_cast<void*> (atoms[i].data())
                                     : static_cast<void*> (&controls[i]);
            descriptor->connect_port (instance, (std::uint32_t) port.index, data);
        }
    }
    if (descriptor->activate != nullptr)
        descriptor->activate (instance);

    const auto sequenceType = urids.map (LV2_ATOM__Sequence);
    const auto chunkType = urids.map (LV2_ATOM__Chunk);
    // The atom headers are set again before every run, since the plug-in writes its own result
    // over the output's. Sizes leave out the 8-byte atom header: an empty input sequence is 8, its
    // body alone, and an output offers 65536 - 8 = 65528.
    const auto runBlock = [&] (int n)
    {
        for (const auto& port : portList)
            if (port.atom)
            {
                auto* sequence = reinterpret_cast<LV2_Atom_Sequence*> (atoms[(std::size_t) port.index].data());
                sequence->body.unit = 0;
                sequence->body.pad = 0;
                // An empty sequence in; all the room there is out.
                sequence->atom.type = port.input ? sequenceType : chunkType;
                sequence->atom.size = port.input ? (std::uint32_t) sizeof (LV2_Atom_Sequence_Body) : atomCapacity - (std::uint32_t) sizeof (LV2_Atom);
            }
        descriptor->run (instance, (std::uint32_t) n);
    };

    // The audio buffers are still all zero here, so this is the silent block; its output is never
    // copied.
    runBlock (blockSize);
    const auto total = input.getNumSamples();
    output.setSize ((int) mainOutputs.size(), total);
    for (int position = 0; position < total; position += blockSize)
    {
        // With 1000 samples and blocks of 256, the last block starts at 768 and runs 232 samples.
        const auto n = std::min (blockSize, total - position);
        // Missing input channels repeat the last one, so mono input feeds both sides of a stereo
        // plug-in. Optional audio inputs are not in mainInputs and stay silent.
        for (std::size_t c = 0; c < mainInputs.size(); ++c)
            std::copy_n (input.getReadPointer (std::min ((int) c, input.getNumChannels() - 1), position), n,
                         audio[(std::size_t) mainInputs[c]].data());
        runBlock (n);
        for (std::size_t c = 0; c < mainOutputs.size(); ++c)
            output.copyFrom ((int) c, position, audio[(std::size_t) mainOutputs[c]].data(), n);
    }

    // LV2 wants deactivate before cleanup, and both while the buffers, options and URID map above
    // still exist.
    if (descriptor->deactivate != nullptr)
        descriptor->deactivate (instance);
    descriptor->cleanup (instance);
    return juce::Result::ok();
}

} // namespace orvik::tools
