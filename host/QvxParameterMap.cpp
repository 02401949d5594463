#include "host/QvxParameterMap.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <span>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik
{
namespace
{

// A QVX module object as the tables read it. Members are named with the
// module's key as prefix, so a second instance (key "pitchx2") reads its
// own members; a name given with a leading '@' is global to the preset and
// is read as written.
class QvxMembers
{
public:
    QvxMembers (const juce::var& object, const juce::String& key) : object (object), prefix (key + "_") {}

    bool has (const juce::String& member) const
    {
        const auto* o = object.getDynamicObject();
        return o != nullptr && o->hasProperty (name (member));
    }

    // Through the framework's conversion (true 1, numeric text its number);
    // a missing member, an object or an array reads 0.
    double number (const juce::String& member) const
    {
        if (! has (member))
            return 0.0;
        const auto& value = object[name (member)];
        if (value.isObject() || value.isArray())
            return 0.0;
        return (double) value;
    }

    const juce::String& key() const noexcept { return keyText; }

private:
    juce::Identifier name (const juce::String& member) const
    {
        return member.startsWithChar ('@') ? juce::Identifier (member.substring (1)) : juce::Identifier (prefix + member);
    }

    const juce::var& object;
    juce::String prefix;
    juce::String keyText = prefix.dropLastCharacters (1);
};

// Truncation towards zero. Anything that is not a finite number counts as
// negative, which the table's clamps then turn into their lowest entry; a
// huge value stays huge instead of wrapping round.
int whole (double x) noexcept
{
    if (! std::isfinite (x))
        return -1;
    if (x >= (double) INT_MAX)
        return INT_MAX;
    if (x <= (double) INT_MIN)
        return INT_MIN;
    return (int) x;
}

// The values of one module type under construction. A later write to the
// same parameter replaces an earlier one, as the tables rely on.
class ParameterSink
{
public:
    explicit ParameterSink (const juce::String& typeId) : list (registry::getParameterDescriptors (registry::toView (typeId)))
    {
        for (const auto& d : list)
            result.values.push_back (d.defaultNormalised);
    }

    // A value in the parameter's own unit.
    void real (const juce::String& id, double value)
    {
        if (! std::isfinite (value))
            return;
        const int index = find (id);
        if (index < 0)
            return;
        const auto& d = list[(std::size_t) index];
        value = std::clamp (value, std::min (d.minimum, d.maximum), std::max (d.minimum, d.maximum));
        store (index, (double) d.toNormalised (value));
    }

    // A normalised value.
    void norm (const juce::String& id, double value)
    {
        if (! std::isfinite (value))
            return;
        const int index = find (id);
        if (index >= 0)
            store (index, value);
    }

    QvxParameterValues take() { return std::move (result); }
    ParameterSpan descriptors() const noexcept { return list; }

private:
    int find (const juce::String& id)
    {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].id == id)
                return (int) i;
        result.ignoredIds.addIfNotAlreadyThere (id);
        return -1;
    }

    void store (int index, double normalised)
    {
        if (! std::isfinite (normalised))
            return;
        const auto& d = list[(std::size_t) index];
        result.values[(std::size_t) index] = snapToGrid ((float) std::clamp (normalised, 0.0, 1.0), d.steps);
    }

    ParameterSpan list;
    QvxParameterValues result;
};

enum class Kind
{
    real, // the member times the scale, in the parameter's unit
    norm  // the member is the normalised value
};

// One plain table row: applied only when the member exists.
struct Row
{
    const char* member;
    const char* parameter;
    Kind kind;
    double scale = 1.0;
};

void applyRow (const QvxMembers& in, ParameterSink& out, const juce::String& member, const juce::String& parameter, Kind kind,
               double scale = 1.0)
{
    if (! in.has (member))
        return;
    if (kind == Kind::real)
        out.real (parameter, in.number (member) * scale);
    else
        out.norm (parameter, in.number (member));
}

void applyRows (const QvxMembers& in, ParameterSink& out, std::span<const Row> rows)
{
    for (const auto& row : rows)
        applyRow (in, out, row.member, row.parameter, row.kind, row.scale);
}

// A formula of members: left at the default when a member it reads holds a
// number that is not finite.
bool allFinite (std::initializer_list<double> values)
{
    return std::all_of (values.begin(), values.end(), [] (double v) { return std::isfinite (v); });
}

constexpr Kind real = Kind::real;
constexpr Kind norm = Kind::norm;

void mapVeskel (const QvxMembers& in, ParameterSink& out)
{
    // QVX's shape numbers against the equaliser's choice order.
    static constexpr int shapeChoice[10] = { 0, 1, 3, 2, 4, 5, 6, 7, 7, 8 };
    static constexpr double slopeDbPerOctave[11] = { 0, 6, 12, 18, 24, 30, 36, 42, 48, 60, 72 };

    out.real ("curve.model", 1.0);
    for (int n = 1; n <= 8; ++n)
    {
        const juce::String m = "b" + juce::String (n) + "_";
        const juce::String p = "band." + juce::String (n) + ".";
        applyRow (in, out, m + "on", p + "enabled", real);
        applyRow (in, out, m + "byp", p + "bypass", real);
        const int shapeWhole = whole (in.number (m + "shape"));
        const int s = std::clamp (shapeWhole, 0, 9);
        out.real (p + "shape", shapeChoice[s]);
        out.real (p + "flatTilt", shapeWhole == 8 ? 1.0 : 0.0);
        applyRow (in, out, m + "freq", p + "frequency", real);
        if (const double q = in.number (m + "q"); std::isfinite (q))
            out.real (p + "q", q >= 0.0 ? 0.025 * std::pow (1600.0, std::min (1.0, q)) : 0.025);
        applyRow (in, out, m + "gain", p + "gain", real);
        applyRow (in, out, m + "mode", p + "placement", real);
        const int slope = whole (in.number (m + "slope"));
        if (slope >= 1)
            out.real (p + "slope", slopeDbPerOctave[std::min (slope, 10)]);
        else if (s == 2 || s == 4)
            out.real (p + "bypass", 1.0); // a cut filter without a slope plays as nothing
        if (const double dyn = in.number (m + "dyn"); std::isfinite (dyn))
            out.real (p + "dynamic", std::abs (dyn) > 0.001 ? 1.0 : 0.0);
        applyRow (in, out, m + "dyn", p + "range", real);
        applyRow (in, out, m + "thr", p + "threshold", norm);
        applyRow (in, out, m + "att", p + "attack", real);
        applyRow (in, out, m + "rel", p + "release", real);
    }
    applyRow (in, out, "output", "output.level", real);
    applyRow (in, out, "hdr_autogain", "autoGain", real);
}

void mapShadel (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "mix", "mix", real, 0.01 },
        { "width", "width", real, 0.01 },
        { "predelay_ms", "predelayMs", real },
        { "duck", "duck", real },
    };
    static constexpr double reverseBalance[3] = { 0.45, 0.8, 1.0 };
    applyRows (in, out, rows);
    out.real ("reverseBalance", reverseBalance[std::clamp (whole (in.number ("character")), 0, 2)]);
    if (in.has ("tone"))
        out.real ("toneHz", 200.0 * std::pow (100.0, in.number ("tone") * 0.01));
}

// The convolution resource's timing, written as the resource holds it.
void mapShadelResource (const QvxMembers& in, juce::XmlElement& moduleElement)
{
    auto* resource = moduleElement.getChildByName ("ShadelIR");
    if (resource == nullptr)
        return;
    static constexpr double riseBeats[9] = { 0.5, 0.75, 1, 1.5, 2, 3, 4, 6, 8 };
    const auto finiteOr = [] (double v, double fallback) { return std::isfinite (v) ? v : fallback; };
    resource->setAttribute ("riseSync", in.number ("sync_on") != 0.0 ? 1 : 0);
    resource->setAttribute ("riseBeats", riseBeats[std::clamp (whole (in.number ("division")), 0, 8)]);
    resource->setAttribute ("tempoBpm", 0);
    // A number that is not finite takes the low end of the range, as a
    // missing member does.
    resource->setAttribute ("riseSeconds", std::clamp (finiteOr (in.number ("rise_ms"), 0.0) * 0.001, 0.05, 4.0));
    resource->setAttribute ("space", std::clamp (finiteOr (in.number ("space"), 0.0) * 1.75 * 0.01 + 0.25, 0.25, 2.0));
}

void mapGlimra (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "predelay", "start", norm },         { "decay", "end", norm },
        { "size", "size", norm },              { "mix", "mix", norm },
        { "mod_depth", "modulation", norm },   { "lo_cut", "damping-low", real },
        { "hi_cut", "damping-high", real },
    };
    applyRows (in, out, rows);
}

void mapVorrin (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "lower_semis", "lower-pitch", real }, { "upper_semis", "upper-pitch", real },
        { "lower_mix", "lower-level", norm },   { "upper_mix", "upper-level", norm },
        { "@fx_demon_mix", "mix", real },       { "width", "voice-width", real, 100.0 },
    };
    out.real ("demon-mode", 1.0); // the second voice model
    applyRows (in, out, rows);
}

void mapTune (const QvxMembers& in, ParameterSink& out)
{
    applyRow (in, out, "root", "key", real);
    if (const double scale = in.number ("scale"); std::isfinite (scale))
        out.real ("scale", scale == 1.0 ? 0.0 : scale == 2.0 ? 1.0 : 2.0);
    applyRow (in, out, "amount", "amount", real);
    if (const double retune = in.number ("retune_ms"); std::isfinite (retune))
        out.real ("hard-natural", std::clamp (retune, 0.0, 100.0));
}

void mapDunmore (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "gain", "input-gain", real },           { "pad", "pad", real },
        { "eql", "eq", real },                    { "phase", "phase", real },
        { "hpf", "high-pass", real },             { "hf", "high-gain", real, 16.0 },
        { "mid_freq", "mid-frequency", real },    { "mid_gain", "mid-gain", real, 18.0 },
        { "low_freq", "low-frequency", real },    { "low_gain", "low-gain", real, 16.0 },
        { "fader", "output", real },
    };
    applyRows (in, out, rows);
    if (const double micz = in.number ("micz_lo"); std::isfinite (micz))
        out.real ("mic-z", micz != 0.0 ? 1.0 : 0.0);
}

void mapEqp1a (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "low_freq", "low-frequency", real },   { "low_boost", "low-boost", real },
        { "low_atten", "low-atten", real },      { "high_freq", "high-frequency", real },
        { "high_boost", "high-boost", real },    { "high_atten", "high-atten", real },
        { "bandwidth", "bandwidth", real },      { "atten_sel", "atten-frequency", real },
        { "output_db", "output-trim", real },
    };
    applyRows (in, out, rows);
}

void mapDeEsser (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "freq", "frequency", real },
        { "threshold", "sensitivity", norm },
        { "listen", "detector-audition", real },
    };
    applyRows (in, out, rows);
    if (const double wide = in.number ("wide"); std::isfinite (wide))
        out.real ("band-mode", wide == 0.0 ? 1.0 : 0.0);
}

void mapFet (const QvxMembers& in, ParameterSink& out)
{
    if (const double t = in.number ("threshold_db"), i = in.number ("input_db"); allFinite ({ t, i }))
        out.real ("input", std::clamp (t + i, -48.0, 0.0));
    applyRow (in, out, "cla_output_db", "output", real);
    applyRow (in, out, "mix", "mix", norm);
    if (const double ratio = in.number ("ratio"), allIn = in.number ("all_in"); allFinite ({ ratio, allIn }))
        out.real ("ratio", allIn != 0.0 ? 4.0 : ratio <= 4.0 ? 0.0 : ratio <= 8.0 ? 1.0 : ratio <= 12.0 ? 2.0 : 3.0);
    // The knobs run the other way round: 7 is the fastest setting.
    if (const double attack = in.number ("attack_ms"); std::isfinite (attack))
        out.real ("attack", std::clamp ((attack - 0.02) * -6.0 / 0.78 + 7.0, 1.0, 7.0));
    if (const double release = in.number ("release_ms"); std::isfinite (release))
        out.real ("release", std::clamp ((release - 50.0) * -6.0 / 1050.0 + 7.0, 1.0, 7.0));
}

void mapLeveler (const QvxMembers& in, ParameterSink& out)
{
    const juce::String global = "@fx_" + in.key() + "_";
    applyRow (in, out, global + "compress", "peak-reduction", real);
    applyRow (in, out, global + "la2a_limit", "mode", real);
    applyRow (in, out, global + "la2a_hifreq", "hf-emphasis", real);
    applyRow (in, out, "mix", "mix", norm);
    applyRow (in, out, "output_db", "output-trim", real);
}

void mapCl1b (const QvxMembers& in, ParameterSink& out)
{
    // QVX's threshold knob against its dB legend.
    static constexpr double knob[5] = { 0.0, 0.29, 0.5, 0.75, 1.0 };
    static constexpr double thresholdDb[5] = { -3.0, -24.0, -32.0, -42.0, -50.0 };

    applyRow (in, out, "ratio", "ratio", norm);
    applyRow (in, out, "attack", "attack", norm);
    applyRow (in, out, "release", "release", norm);
    if (const double threshold = in.number ("threshold"); std::isfinite (threshold))
    {
        const double t = std::clamp (threshold, 0.0, 1.0);
        int i = 0;
        while (i < 3 && t > knob[i + 1])
            ++i;
        const double f = (t - knob[i]) / (knob[i + 1] - knob[i]);
        out.real ("threshold", thresholdDb[i] + f * (thresholdDb[i + 1] - thresholdDb[i]));
    }
    if (const double output = in.number ("output_db"); std::isfinite (output))
        out.real ("output-volume", output - 3.0);
    applyRow (in, out, "parallel", "parallel", norm);
    applyRow (in, out, "lowcut", "sidechain-low-cut", real);
    applyRow (in, out, "select", "timing", real);
}

void mapDistress (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "input", "input", real },     { "output", "output", real }, { "attack", "attack", real },
        { "release", "release", real }, { "ratio", "ratio", real },   { "mix", "mix", norm },
    };
    applyRows (in, out, rows);
}

void mapCe1 (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "mode", "mode", real },                { "intensity", "chorus-intensity", norm },
        { "vib_rate", "vibrato-rate", norm },    { "vib_depth", "vibrato-depth", norm },
        { "mix", "mix", norm },                  { "input_high", "input-level", real },
    };
    applyRows (in, out, rows);
}

void mapAir (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "high", "high-air", norm },
        { "mid", "mid-air", norm },
        { "trim", "trim", real },
    };
    applyRows (in, out, rows);
}

void mapEcho201 (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "mode", "mode", real },             { "rate", "repeat-rate", norm },
        { "intensity", "intensity", norm },   { "input", "input-volume", norm },
        { "mix", "mix", norm },               { "echo_vol", "echo-volume", norm },
        { "reverb_vol", "reverb-volume", norm }, { "bass", "bass", real, 12.0 },
        { "treble", "treble", real, 12.0 },
    };
    applyRows (in, out, rows);
}

void mapTapeDelay (const QvxMembers& in, ParameterSink& out)
{
    // The playback heads' distances from the record head, in ms at the
    // nominal speed, and the speed range the delay knob spans.
    static constexpr double headMs[3] = { 177.0, 337.0, 489.0 };
    static const double speedRange = std::log (177.0 / 69.0);
    static constexpr double divisionBeats[18] = { 1.0 / 24, 1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6, 1.0 / 4,
                                                  3.0 / 8,  1.0 / 3,  1.0 / 2,  3.0 / 4, 2.0 / 3, 1.0,
                                                  3.0 / 2,  4.0 / 3,  2.0,      3.0,     4.0,     8.0 };

    const auto headAndDelay = [&out] (double timeMs) {
        const int head = timeMs > 337.0 ? 2 : timeMs > 177.0 ? 1 : 0;
        out.real ("head-select", head);
        out.norm ("delay", std::clamp (std::log (headMs[head] / timeMs) / speedRange, 0.0, 1.0));
    };

    const double time = in.number ("time");
    if (std::isfinite (time))
        headAndDelay (std::max (time, 1.0));
    const int sync = whole (in.number ("sync"));
    const int division = whole (in.number ("division"));
    out.real ("sync", sync == 2 ? 1.0 : 0.0);
    out.real ("sync-division", division >= 1 ? std::min (division, 17) - 1 : 0);
    if (const double bpm = in.number ("bpm"); sync == 1 && std::isfinite (bpm) && bpm > 0.0)
        headAndDelay (std::max (60000.0 / bpm * divisionBeats[std::clamp (division, 0, 17)], 1e-300));
    out.real ("reverb-level", 0.0);
    out.real ("echo-level", 100.0);
    static constexpr Row rows[] = {
        { "feedback", "feedback", real },
        { "mix", "mix", real },
        { "output", "output", real },
    };
    applyRows (in, out, rows);
}

void mapReverb224 (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "program", "program", real },    { "mid", "decay", norm },           { "bass", "bass", norm },
        { "predelay", "pre-delay", norm }, { "crossover", "crossover", norm }, { "diffusion", "diffusion", norm },
        { "mix", "mix", norm },
    };
    applyRows (in, out, rows);
}

void mapTape (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "mode", "path", real }, { "type", "tape", real },    { "cal", "cal", real },
        { "ips", "ips", real },   { "input", "input", real },  { "output", "output", real },
    };
    applyRows (in, out, rows);
}

void mapLimiter (const QvxMembers& in, ParameterSink& out)
{
    // The rack's own limiter keeps its settings under global names; any
    // other limiter module under its key.
    static constexpr Row rackLimiter[] = {
        { "@lim_drive_db", "threshold", real, -1.0 },   { "@lim_ceiling_db", "out-ceiling", real },
        { "@lim_auto_release", "auto-release", real },  { "@lim_release_ms", "release", real },
        { "@lim_true_peak", "true-peak", real },
    };
    static constexpr Row moduleLimiter[] = {
        { "threshold", "threshold", real },  { "ceiling", "out-ceiling", real },  { "release", "release", real, 1000.0 },
        { "auto", "auto-release", real },    { "link", "stereo-link", norm },
    };
    if (in.key() == "limiter")
        applyRows (in, out, rackLimiter);
    else
        applyRows (in, out, moduleLimiter);
}

void mapHeat (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "style", "style", real },  { "lowcut", "low-cut", norm },       { "highcut", "high-cut", norm },
        { "drive", "drive", norm },  { "tone", "tone", norm },            { "mix", "mix", norm },
        { "output_db", "output", real }, { "auto", "level-compensation", real },
    };
    applyRows (in, out, rows);
}

void mapClip (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "drive", "drive", real },
        { "ceiling", "ceiling", real },
        { "softness", "shape", norm },
    };
    applyRows (in, out, rows);
}

void mapDoubler (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "detune_cents", "detune", real }, { "delay_ms", "delay", real },  { "amount", "amount", norm },
        { "doubler_mix", "mix", norm },     { "@fx_width_mix", "mix", real },
    };
    applyRows (in, out, rows);
}

void mapVoiceModule (const QvxMembers& in, ParameterSink& out, bool harmony)
{
    applyRow (in, out, "mix", "mix", real);
    applyRow (in, out, "width", "spread", real);
    if (harmony)
    {
        applyRow (in, out, "key", "key", real);
        applyRow (in, out, "scale", "scale", real);
        applyRow (in, out, "level", "level", real);
    }
    for (int v = 1; v <= 4; ++v)
    {
        const juce::String m = "v" + juce::String (v) + "_";
        const juce::String p = "voice." + juce::String (v) + ".";
        applyRow (in, out, m + "on", p + "enable", real);
        applyRow (in, out, m + "delay", p + "timing", real);
        applyRow (in, out, m + "pan", p + "pan", real, 100.0);
        applyRow (in, out, m + "formant", p + "formant", real);
        applyRow (in, out, m + (harmony ? "level" : "gain"), p + (harmony ? "gain" : "level"), real);
        applyRow (in, out, m + "pitch", p + "pitch", real);
    }
}

void mapVoices (const QvxMembers& in, ParameterSink& out) { mapVoiceModule (in, out, false); }
void mapHarmony (const QvxMembers& in, ParameterSink& out) { mapVoiceModule (in, out, true); }

void mapE4000 (const QvxMembers& in, ParameterSink& out)
{
    static constexpr Row rows[] = {
        { "line", "input", norm },                   { "fader", "output", real },
        { "hpf", "high-pass", norm },
    };
    static constexpr Row dynamics[] = {
        { "eq_in", "eq-in", real },                  { "comp_thresh", "comp-threshold", norm },
        { "gate_thresh", "gate-threshold", norm },   { "comp_ratio", "comp-ratio", norm },
        { "comp_release", "comp-release", norm },    { "gate_range", "gate-range", norm },
        { "comp_in", "comp-enable", real },          { "gate_in", "gate-enable", real },
        { "comp_fast", "fast-attack", real },
    };
    applyRows (in, out, rows);
    out.norm ("low-pass", 1.0 - in.number ("lpf")); // QVX's knob is the cut, ours the open end
    applyRows (in, out, dynamics);
    for (const char* band : { "lf", "lmf", "hmf", "hf" })
    {
        const juce::String b (band);
        applyRow (in, out, b + "_gain", b + "-gain", real, 15.0);
        applyRow (in, out, b + "_freq", b + "-frequency", norm);
        applyRow (in, out, b + "_q", b + "-q", norm);
        applyRow (in, out, b + "_bell", b + "-bell", real);
    }
}

using MapFunction = void (*) (const QvxMembers&, ParameterSink&);

struct TypeTable
{
    const char* typeId;
    MapFunction map;
};

// One table per module type; "c-voices" and "c-harmony" share theirs.
constexpr TypeTable typeTables[] = {
    { "c-veskel", mapVeskel },       { "c-shadel", mapShadel },       { "c-glimra", mapGlimra },
    { "c-vorrin", mapVorrin },       { "c-tune", mapTune },           { "c-1073", mapDunmore },
    { "c-eqp-1a", mapEqp1a },        { "c-de-esser", mapDeEsser },    { "c-1176", mapFet },
    { "c-la-2a", mapLeveler },       { "c-cl1b", mapCl1b },           { "c-distress", mapDistress },
    { "c-ce-1", mapCe1 },            { "c-air", mapAir },             { "c-201", mapEcho201 },
    { "c-tape-delay", mapTapeDelay },{ "c-224", mapReverb224 },       { "c-tape", mapTape },
    { "c-limiter", mapLimiter },     { "c-heat", mapHeat },           { "c-clip", mapClip },
    { "c-doubler", mapDoubler },     { "c-voices", mapVoices },       { "c-harmony", mapHarmony },
    { "c-4000e", mapE4000 },
};

} // namespace

QvxParameterValues mapQvxParameterValues (const juce::String& typeId, const juce::String& key, const juce::var& moduleObject)
{
    const QvxMembers in (moduleObject, key);
    ParameterSink out (typeId);
    for (const auto& table : typeTables)
        if (typeId == table.typeId)
            table.map (in, out);
    return out.take();
}

void mapQvxParameters (const juce::String& typeId, const juce::String& key, const juce::var& moduleObject,
                       juce::XmlElement& moduleElement)
{
    const auto mapped = mapQvxParameterValues (typeId, key, moduleObject);
    const auto list = registry::getParameterDescriptors (registry::toView (typeId));
    auto* parameters = moduleElement.createNewChildElement ("Parameters");
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        auto* parameter = parameters->createNewChildElement ("Parameter");
        parameter->setAttribute ("id", list[i].id);
        parameter->setAttribute ("value", (double) mapped.values[i]);
    }
    if (typeId == "c-shadel")
        mapShadelResource (QvxMembers (moduleObject, key), moduleElement);
}

} // namespace orvik
