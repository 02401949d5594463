/*
 * Builds the equaliser's parameter descriptors once and hands out a view of them. The list is
 * filled group by group through small appenders, which compose ids and names and pass everything
 * to one descriptor factory. The order of the appends is the order of the values, so it has to
 * agree with the positions in the index namespace, which the settings conversion reads by number.
 * Limits and choice orders given here are also repeated in the migration and the validation.
 */
#include "Core/CVeskel/VeskelParameters.h"

#include <cmath>

#include "engine/registry/ParameterRegistry.h"

namespace orvik::veskel
{
namespace
{

// The equaliser keeps its names in mixed case: the short name is the
// group's own name, without the band number.
ParameterDescriptor makeDescriptor (const juce::String& id, const juce::String& name, const juce::String& shortName,
                                    const char* unit, int steps, int logarithmic, double minimum, double maximum,
                                    double defaultValue, const juce::StringArray& choices, bool nameDefaultChoice)
{
    ParameterDescriptor d;
    d.id = id;
    d.name = name;
    d.label = shortName;
    d.unit = unit;
    d.steps = steps;
    d.minimum = minimum;
    d.maximum = maximum;
    // Only 1 selects the logarithmic law; any other value gives the linear one.
    d.law = logarithmic == 1 ? 1 : 0;
    d.choices = choices;
    // Comes after the steps, range and law are set, because the conversion works from the
    // descriptor itself.
    d.defaultNormalised = d.toNormalised (defaultValue);

    // The default doubles as an index into the choices: 1.0 for "phase.resolution" gives "Medium".
    // A parameter without choices fails the size test and gets a number, so callers may pass true
    // for plain numeric parameters too.
    const auto choice = (int) std::lround (defaultValue);
    if (nameDefaultChoice && choice >= 0 && choice < choices.size())
        d.defaultText = choices[choice];
    else
        d.defaultText = registry::formatDefaultNumber (defaultValue);
    return d;
}

// Bands count from 1 here, while the settings count from 0. The migration composes the same
// "band.N." text by itself, so a change of format has to be made there as well.
juce::String bandPrefix (int band)
{
    return "band." + juce::String (band) + ".";
}

juce::String bandName (int band, const char* name)
{
    return "Band " + juce::String (band) + " " + name;
}

// Each group has its own loop because the layout is group by group, not band by band. The first
// group fills 24 x 7 = 168 places, the next 24 x 3 = 72, which puts the shared attack at 240.
// Swapping two lines would make stored values land on the wrong parameters without changing the
// count.
std::vector<ParameterDescriptor> buildList()
{
    std::vector<ParameterDescriptor> list;
    list.reserve (parameterCount);

    // The order is that of the Shape enum, 0 to 8. Flat tilt (9) is not offered, as the settings
    // derive it from the Tilt Shelf and its switch.
    const juce::StringArray shapes { "Bell",  "Low Shelf", "High Shelf", "Low Cut",  "High Cut",
                                     "Notch", "Band Pass", "Tilt Shelf", "All Pass" };
    // Stereo has to stay first: the mono rule treats index 0 as the one placement that can play.
    const juce::StringArray placements { "Stereo", "Left", "Right", "Mid", "Side" };

    // clang-format off
    for (int n = 1; n <= bandCount; ++n)
    {
        const auto prefix = bandPrefix (n);
        addVeskelBandParameter (list, prefix, "enabled",   "Enabled",   "boolean", 2, 0, 0.0,  1.0,     0.0,    {});
        addVeskelBandParameter (list, prefix, "shape",     "Shape",     "enum",    9, 0, 0.0,  8.0,     0.0,    shapes);
        // The mono pass finds this value two places after "enabled", so the two must keep that
        // distance.
        addVeskelBandParameter (list, prefix, "placement", "Placement", "enum",    5, 0, 0.0,  4.0,     0.0,    placements);
        addVeskelBandParameter (list, prefix, "frequency", "Frequency", "Hz",      0, 1, 10.0, 30000.0, 1000.0, {});
        addVeskelBandParameter (list, prefix, "gain",      "Gain",      "dB",      0, 0, -30.0, 30.0,   0.0,    {});
        // The migration clamps Q to these same limits.
        addVeskelBandParameter (list, prefix, "q",         "Q",         "ratio",   0, 1, 0.05, 40.0,    1.0,    {});
        addVeskelBandParameter (list, prefix, "slope",     "Slope",     "dB/oct",  0, 0, 6.0,  96.0,    12.0,   {});
    }

    for (int n = 1; n <= bandCount; ++n)
    {
        // Band 2's threshold, for example, sits at 168 + 3 x 1 + 1 = 172.
        addVeskelBandDynamicsParameter (list, n, "dynamic",   "Dynamic",   "boolean", 2, 0.0,   1.0,  0.0,   {});
        addVeskelBandDynamicsParameter (list, n, "threshold", "Threshold", "dB",      0, -60.0, 0.0,  -24.0, {});
        addVeskelBandDynamicsParameter (list, n, "range",     "Range",     "dB",      0, -30.0, 30.0, -6.0,  {});
    }

    // The migration looks up this id and the next one by name and fails if either is missing.
    list.push_back (makeDescriptor ("dynamics.attack",  "Dynamics Attack",  "Dynamics Attack",  "ms", 0, 1, 0.5, 500.0,  3.8,   {}, false));
    list.push_back (makeDescriptor ("dynamics.release", "Dynamics Release", "Dynamics Release", "ms", 0, 1, 5.0, 5000.0, 270.0, {}, false));

    for (int n = 1; n <= bandCount; ++n)
    {
        addVeskelBandSpectralParameter (list, n, "spectral",  "Spectral",         "boolean", 2, 1.0,   0.0);
        addVeskelBandSpectralParameter (list, n, "density",   "Spectral Density", "%",       0, 100.0, 50.0);
        addVeskelBandSpectralParameter (list, n, "brickwall", "Brickwall",        "boolean", 2, 1.0,   0.0);
        // Has an effect only while the band's shape is Tilt Shelf; with other shapes the
        // conversion ignores it.
        addVeskelBandSpectralParameter (list, n, "flatTilt",  "Flat Tilt",        "boolean", 2, 1.0,   0.0);
    }

    list.push_back (makeDescriptor ("phase.mode", "Phase Mode", "Phase Mode", "enum", 3, 0, 0.0, 2.0, 0.0,
                                    { "Zero Latency", "Natural Phase", "Linear Phase" }, true));
    list.push_back (makeDescriptor ("phase.resolution", "Resolution", "Resolution", "enum", 5, 0, 0.0, 4.0, 1.0,
                                    { "Low", "Medium", "High", "Very High", "Maximum" }, true));

    // In this appender the logarithmic flag follows the default, so the 1 near the end of the two
    // frequency lines selects the law. The last entry, for band 24, falls at 340 + 7 x 23 + 6 =
    // 507, just before "audition".
    for (int n = 1; n <= bandCount; ++n)
    {
        addVeskelBandDetectorParameter (list, n, "attack",          "Attack",            "%",       0, 0.0,  100.0,   50.0,    0, {});
        addVeskelBandDetectorParameter (list, n, "release",         "Release",           "%",       0, 0.0,  100.0,   50.0,    0, {});
        addVeskelBandDetectorParameter (list, n, "autoThreshold",   "Auto Threshold",    "boolean", 2, 0.0,  1.0,     0.0,     0, {});
        addVeskelBandDetectorParameter (list, n, "sidechain",       "Side Chain",        "enum",    2, 0.0,  1.0,     0.0,     0, { "Internal", "External" });
        addVeskelBandDetectorParameter (list, n, "sidechainFilter", "Side Chain Filter", "enum",    2, 0.0,  1.0,     0.0,     0, { "Band", "Free" });
        addVeskelBandDetectorParameter (list, n, "sidechainLow",    "Side Chain Low",    "Hz",      0, 10.0, 20000.0, 10.0,    1, {});
        addVeskelBandDetectorParameter (list, n, "sidechainHigh",   "Side Chain High",   "Hz",      0, 10.0, 20000.0, 20000.0, 1, {});
    }

    // With "Off" at index 0, item n is band n, giving 25 choices from 0 to 24. The conversion
    // relies on this: solo choice 3 becomes band slot 2, and "Off" becomes -1.
    juce::StringArray bands { "Off" };
    for (int n = 1; n <= bandCount; ++n)
        bands.add ("Band " + juce::String (n));
    list.push_back (makeDescriptor ("audition", "Side Chain Audition", "Side Chain Audition", "enum", 25, 0, 0.0, 24.0,
                                    0.0, bands, true));

    // These eight take the positions 509 to 516 in this order, and the bypass switches follow from
    // 517.
    addVeskelGlobalParameter (list, "character",      "Character",       "enum",    3,  { "Clean", "Subtle", "Warm" }, 0.0,    2.0,   0.0);
    addVeskelGlobalParameter (list, "gainScale",      "Gain Scale",      "%",       0,  {},                            0.0,    200.0, 100.0);
    addVeskelGlobalParameter (list, "output.level",   "Output Level",    "dB",      0,  {},                            -36.0,  36.0,  0.0);
    addVeskelGlobalParameter (list, "output.pan",     "Output Pan",      "%",       0,  {},                            -100.0, 100.0, 0.0);
    addVeskelGlobalParameter (list, "output.panMode", "Output Pan Mode", "enum",    2,  { "Left/Right", "Mid/Side" },  0.0,    1.0,   0.0);
    addVeskelGlobalParameter (list, "output.invert",  "Output Invert",   "boolean", 2,  {},                            0.0,    1.0,   0.0);
    addVeskelGlobalParameter (list, "autoGain",       "Auto Gain",       "boolean", 2,  {},                            0.0,    1.0,   0.0);
    addVeskelGlobalParameter (list, "solo",           "Solo",            "enum",    25, bands,                         0.0,    24.0,  0.0);
    // clang-format on

    // Unlike every other per-band name, the bypass switches carry a
    // lower-case "bypass", and their short name is the whole name.
    for (int n = 1; n <= bandCount; ++n)
        addVeskelGlobalParameter (list, bandPrefix (n) + "bypass", "Band " + juce::String (n) + " bypass", "boolean", 2,
                                  {}, 0.0, 1.0, 0.0);

    // Holds the last position, 541. A parameter added after it also needs a larger parameterCount,
    // since the value check refuses a list of any other length.
    addVeskelGlobalParameter (list, "curve.model", "Curve model", "enum", 2, { "Studio", "Rack EQ" }, 0.0, 1.0, 0.0);

    // Checks the total only, and only in debug builds; two entries in the wrong order would pass.
    jassert (list.size() == parameterCount);
    return list;
}

} // namespace

// Takes a finished prefix instead of a band number and recovers the number from it: "band.7." with
// "gain" gives the id "band.7.gain" and the name "Band 7 Gain".
void addVeskelBandParameter (std::vector<ParameterDescriptor>& list, const juce::String& prefix, const char* key,
                             const char* name, const char* unit, int steps, int logarithmic, double minimum,
                             double maximum, double defaultValue, const juce::StringArray& choices)
{
    // The band number is the text between "band." and the key's dot.
    const auto number = prefix.fromFirstOccurrenceOf (".", false, false).upToFirstOccurrenceOf (".", false, false);
    list.push_back (makeDescriptor (prefix + key, "Band " + number + " " + name, name, unit, steps, logarithmic, minimum,
                                    maximum, defaultValue, choices, false));
}

void addVeskelBandDynamicsParameter (std::vector<ParameterDescriptor>& list, int band, const char* key, const char* name,
                                     const char* unit, int steps, double minimum, double maximum, double defaultValue,
                                     const juce::StringArray& choices)
{
    list.push_back (makeDescriptor (bandPrefix (band) + key, bandName (band, name), name, unit, steps, 0, minimum,
                                    maximum, defaultValue, choices, false));
}

void addVeskelBandSpectralParameter (std::vector<ParameterDescriptor>& list, int band, const char* key, const char* name,
                                     const char* unit, int steps, double maximum, double defaultValue)
{
    list.push_back (makeDescriptor (bandPrefix (band) + key, bandName (band, name), name, unit, steps, 0, 0.0, maximum,
                                    defaultValue, {}, false));
}

// Naming the default choice affects just the two enums of this group: "sidechain" shows
// "Internal", while "attack" has no choices and shows its number.
void addVeskelBandDetectorParameter (std::vector<ParameterDescriptor>& list, int band, const char* key, const char* name,
                                     const char* unit, int steps, double minimum, double maximum, double defaultValue,
                                     int logarithmic, const juce::StringArray& choices)
{
    list.push_back (makeDescriptor (bandPrefix (band) + key, bandName (band, name), name, unit, steps, logarithmic,
                                    minimum, maximum, defaultValue, choices, true));
}

// The id arrives complete, so the per-band bypass switches can use this appender by adding their
// own prefix. The name serves as the short name too.
void addVeskelGlobalParameter (std::vector<ParameterDescriptor>& list, const juce::String& id, const juce::String& name,
                               const char* unit, int steps, const juce::StringArray& choices, double minimum,
                               double maximum, double defaultValue)
{
    list.push_back (makeDescriptor (id, name, name, unit, steps, 0, minimum, maximum, defaultValue, choices, true));
}

ParameterSpan buildVeskelParameterDescriptors()
{
    // The returned span points into this list, which stays valid because the list is const and
    // static. The first call allocates the whole list; later calls, such as the one in each
    // settings conversion, only read its address and size.
    static const auto list = buildList();
    return { list.data(), list.size() };
}

} // namespace orvik::veskel
