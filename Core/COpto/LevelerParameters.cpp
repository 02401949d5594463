/*
 * Holds the parameter lists of the two levellers and turns normalised values into Settings. One
 * conversion serves both: a layout gives the index of each field, and the descriptors go to the
 * reader along with the values. Records, layout and value list must therefore keep the same order.
 * Each list is a function-local static built at the first call, which allocates, so that call must
 * come before any conversion on the audio thread.
 */
#include "Core/COpto/LevelerParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::opto
{
namespace
{

// The span only points into the vector, so pass a list with static lifetime; a temporary would
// leave it dangling.
ParameterSpan keep (const std::vector<ParameterDescriptor>& list)
{
    return { list.data(), list.size() };
}

// Where each settings field sits in a type's list; -1: the type has no such
// parameter and the field stays 0.
struct Layout
{
    int peakReduction, gain, mode, hfEmphasis, stereoBehavior, mix, inputTrim, outputTrim, calibration, headroom;
};

constexpr Layout valveLayout { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
// Mix follows the trims in this list, hence 7, 5, 6 where the valve list has 5, 6, 7.
constexpr Layout solidStateLayout { 0, 1, 2, 3, 4, 7, 5, 6, -1, -1 };

Settings convert (ParameterSpan d, const Layout& at, const float* v, bool bypass)
{
    const registry::SettingsReader read (d, v);
    // The sign test must come before the cast, which would turn -1 into a huge index.
    const auto plain = [&] (int i) { return i < 0 ? 0.0f : read.plain ((std::size_t) i); };

    Settings s;
    s.peakReduction = plain (at.peakReduction);
    s.gain = plain (at.gain);
    // Mode, emphasis, stereo behavior and mix are read without the -1 test, so a layout must give
    // them real indices.
    s.limit = read.on ((std::size_t) at.mode);
    s.hfEmphasis = read.percent ((std::size_t) at.hfEmphasis);
    // Choice 0 is "Linked" in both lists; reordering the strings would invert this flag.
    s.linked = read.choice ((std::size_t) at.stereoBehavior) == 0;
    s.mix = read.percent ((std::size_t) at.mix);
    s.inputTrim = plain (at.inputTrim);
    s.outputTrim = plain (at.outputTrim);
    s.calibration = plain (at.calibration);
    s.headroom = plain (at.headroom);
    s.bypass = bypass;
    return s;
}

} // namespace

ParameterSpan buildValveLevelerParameterDescriptors()
{
    static const auto list = [] {
        // The default gain 21.1 lies 13.1/14 of the way from profile point 8 (-14.82 dB) to 22
        // (1.0 dB), which gives about -0.02 dB of makeup.
        const std::vector<ParameterRecord> records = {
            { "peak-reduction", "Peak Reduction", "position", 0.0, 100.0, 35.0, 0, 0, {} },
            { "gain", "Gain", "position", 0.0, 100.0, 21.1, 0, 0, {} },
            { "mode", "Mode", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "COMPRESS", "LIMIT" } },
            { "hf-emphasis", "HF Emphasis", "%", 0.0, 100.0, 0.0, 0, 0, {} },
            { "stereo-behavior", "Stereo Behavior", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "Linked", "Dual mono" } },
            { "mix", "Mix", "%", 0.0, 100.0, 100.0, 0, 0, {} },
            { "input-trim", "Input Trim", "dB", -24.0, 24.0, 0.0, 0, 0, {} },
            { "output-trim", "Output Trim", "dB", -24.0, 24.0, 0.0, 0, 0, {} },
            { "calibration", "Calibration", "dB", -12.0, 12.0, 0.0, 0, 0, {} },
            { "headroom", "Headroom", "dB", -12.0, 12.0, 0.0, 0, 0, {} },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return keep (list);
}

ParameterSpan buildSolidStateLevelerParameterDescriptors()
{
    static const auto list = [] {
        // Here 46.5 lies 0.72 of the way from 37.5 (-4.4 dB) to 50 (1.71 dB), again about 0 dB.
        const std::vector<ParameterRecord> records = {
            { "peak-reduction", "Peak Reduction", "position", 0.0, 100.0, 35.0, 0, 0, {} },
            { "gain", "Gain", "position", 0.0, 100.0, 46.5, 0, 0, {} },
            { "mode", "Mode", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "COMPRESS", "LIMIT" } },
            { "hf-contour", "HF Contour", "%", 0.0, 100.0, 0.0, 0, 0, {} },
            { "stereo-behavior", "Stereo Behavior", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "Linked", "Dual mono" } },
            { "input-trim", "Input Trim", "dB", -24.0, 24.0, 0.0, 0, 0, {} },
            { "output-trim", "Output Trim", "dB", -24.0, 24.0, 0.0, 0, 0, {} },
            { "mix", "Mix", "%", 0.0, 100.0, 100.0, 0, 0, {} },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return keep (list);
}

Settings convertValveLevelerParameters (const float* values, std::size_t, bool bypass)
{
    return convert (buildValveLevelerParameterDescriptors(), valveLayout, values, bypass);
}

Settings convertSolidStateLevelerParameters (const float* values, std::size_t, bool bypass)
{
    return convert (buildSolidStateLevelerParameterDescriptors(), solidStateLayout, values, bypass);
}

} // namespace orvik::opto
