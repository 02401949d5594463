/*
 * Checks the conversion of QVX module members, given as JSON, into the parameters of this
 * program's module types. Spot rows pin single conversions by value, while vocabulary rows feed
 * every member they list to find table rows that name unknown parameters, write values off their
 * grid or let infinities through. Both go through mapQvxParameterValues, whose values stand in the
 * order of the type's registered descriptors. mapQvxParameters is checked for the XML it writes,
 * including the timing attributes of the convolution resource.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Core/CShadel/ShadelResource.h"
#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"
#include "host/QvxParameterMap.h"

namespace orvik
{
namespace
{

// ASSERT macros cannot be used in a function that returns a value, so a parse failure is recorded
// with its text and the caller goes on with whatever value is left.
juce::var parseJson (const juce::String& text)
{
    juce::var value;
    EXPECT_TRUE (juce::JSON::parse (text, value).wasOk()) << text;
    return value;
}

// May be empty for a type without registered parameters; the vocabulary tests skip such types
// where an empty list would make the check meaningless.
ParameterSpan listOf (const juce::String& typeId)
{
    return registry::getParameterDescriptors (registry::toView (typeId));
}

// The position found here also indexes the mapped values, since both follow the descriptor order.
// It is -1 when the id is unknown.
int indexOf (const juce::String& typeId, const juce::String& id)
{
    const auto list = listOf (typeId);
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id == id)
            return (int) i;
    return -1;
}

// One parameter of one converted QVX module, in the parameter's own unit.
struct Spot
{
    // The QVX module key, which prefixes the member names. Several keys can lead to one type: comp
    // and comp2 are separate keys, and limiter, tlim and limiterx2 all become c-limiter.
    const char* key;
    const char* typeId;
    const char* members; // the module object, JSON
    const char* parameter;
    // Choices are given by their index and switches as 0 or 1.
    double expected;
    // Set for rows where the QVX value is a knob position that is carried over as a position, or
    // mirrored: e4000_lpf at 0.25 is expected at 0.75.
    bool normalised = false; // expected is the stored value, else in the parameter's unit
};

// Each row checks one conversion rule of a table against the type's real
// list; the members are named with the module key as prefix.
const Spot spots[] = {
    // Equaliser: shape numbers, slopes, Q law and the cut-without-slope rule.
    { "curve", "c-veskel", R"({"curve_b1_on": 1})", "band.1.enabled", 1 },
    { "curve", "c-veskel", R"({"curve_b1_on": 1})", "band.1.q", 0.025 },
    { "curve", "c-veskel", R"({"curve_b1_on": 1})", "band.3.shape", 0 },
    { "curve", "c-veskel", R"({"curve_b1_on": 1})", "curve.model", 1 },
    { "curve", "c-veskel", R"({"curve_b2_shape": 2, "curve_b2_slope": 0})", "band.2.shape", 3 },
    { "curve", "c-veskel", R"({"curve_b2_shape": 2, "curve_b2_slope": 0})", "band.2.bypass", 1 },
    { "curve", "c-veskel", R"({"curve_b2_shape": 2, "curve_b2_slope": 4})", "band.2.slope", 24 },
    { "curve", "c-veskel", R"({"curve_b2_shape": 2, "curve_b2_slope": 4})", "band.2.bypass", 0 },
    { "curve", "c-veskel", R"({"curve_b2_shape": 4, "curve_b2_slope": 99})", "band.2.slope", 72 },
    { "curve", "c-veskel", R"({"curve_b3_shape": 8})", "band.3.shape", 7 },
    { "curve", "c-veskel", R"({"curve_b3_shape": 8})", "band.3.flatTilt", 1 },
    { "curve", "c-veskel", R"({"curve_b3_shape": 7})", "band.3.flatTilt", 0 },
    { "curve", "c-veskel", R"({"curve_b3_shape": 12})", "band.3.shape", 8 },
    { "curve", "c-veskel", R"({"curve_b3_shape": "1"})", "band.3.shape", 1 },
    { "curve", "c-veskel", R"({"curve_b4_q": 0.5})", "band.4.q", 1.0 },
    { "curve", "c-veskel", R"({"curve_b5_dyn": -2})", "band.5.dynamic", 1 },
    { "curve", "c-veskel", R"({"curve_b5_dyn": 0.0005})", "band.5.dynamic", 0 },
    { "curve", "c-veskel", R"({"curve_b8_gain": 4.5})", "band.8.gain", 4.5 },
    // Pitch correction.
    { "pitch", "c-tune", R"({"pitch_scale": 1})", "scale", 0 },
    { "pitch", "c-tune", R"({"pitch_scale": 2})", "scale", 1 },
    { "pitch", "c-tune", R"({"pitch_scale": 5})", "scale", 2 },
    { "pitch", "c-tune", R"({"pitch_retune_ms": 150})", "hard-natural", 100 },
    { "pitchx2", "c-tune", R"({"pitchx2_root": 4, "pitch_root": 9})", "key", 4 },
    // Compressors.
    { "comp", "c-1176", R"({"comp_all_in": true, "comp_ratio": 2})", "ratio", 4 },
    { "comp", "c-1176", R"({"comp_ratio": 8})", "ratio", 1 },
    { "comp", "c-1176", R"({"comp_ratio": 12.5})", "ratio", 3 },
    { "comp", "c-1176", R"({"comp_attack_ms": 0.02})", "attack", 7 },
    { "comp", "c-1176", R"({"comp_attack_ms": 0.8})", "attack", 1 },
    { "comp", "c-1176", R"({"comp_release_ms": 575})", "release", 4 },
    { "comp", "c-1176", R"({"comp_threshold_db": -30, "comp_input_db": -30})", "input", -48 },
    { "comp", "c-1176", R"({"comp_threshold_db": -10, "comp_input_db": -5})", "input", -15 },
    { "comp", "c-1176", R"({"comp_mix": 0.25})", "mix", 25 },
    { "comp2", "c-la-2a", R"({"fx_comp2_compress": 40, "fx_comp_compress": 70})", "peak-reduction", 40 },
    { "cl1b", "c-cl1b", R"({"cl1b_threshold": 0.29})", "threshold", -24 },
    { "cl1b", "c-cl1b", R"({"cl1b_threshold": 0.6})", "threshold", -36 },
    { "cl1b", "c-cl1b", R"({"cl1b_threshold": 2})", "threshold", -50 },
    { "cl1b", "c-cl1b", R"({"cl1b_output_db": 4})", "output-volume", 1 },
    { "distress", "c-distress", R"({"distress_mix": 0.5})", "mix", 50 },
    { "tdeess", "c-de-esser", R"({"tdeess_wide": 0})", "band-mode", 1 },
    { "tdeess", "c-de-esser", R"({"tdeess_wide": 1})", "band-mode", 0 },
    { "limiter", "c-limiter", R"({"fx_lim_drive_db": 1, "lim_drive_db": 6})", "threshold", -6 },
    { "tlim", "c-limiter", R"({"tlim_release": 0.1})", "release", 100 },
    { "limiterx2", "c-limiter", R"({"limiterx2_threshold": -9, "lim_drive_db": 6})", "threshold", -9 },
    // Equalisers, chorus and tape: choices land on their grid, values out
    // of range at its ends.
    { "eqp1a", "c-eqp-1a", R"({"eqp1a_high_freq": 4.4})", "high-frequency", 4 },
    { "eqp1a", "c-eqp-1a", R"({"eqp1a_high_freq": 4.6})", "high-frequency", 5 },
    { "eqp1a", "c-eqp-1a", R"({"eqp1a_low_boost": 12})", "low-boost", 10 },
    { "ce1", "c-ce-1", R"({"ce1_intensity": 0.3})", "chorus-intensity", 30 },
    { "ce1", "c-ce-1", R"({"ce1_input_high": true})", "input-level", 1 },
    { "tape", "c-tape", R"({"tape_mode": 2})", "path", 2 },
    { "tape", "c-tape", R"({"tape_ips": "2"})", "ips", 2 },
    { "heat", "c-heat", R"({"heat_lowcut": 0.5})", "low-cut", 0.5, true },
    { "heat", "c-heat", R"({"heat_output_db": -30})", "output", -24 },
    // Preamplifier: the gain knobs' QVX scale is -1..1.
    { "pre1073", "c-1073", R"({"pre1073_hf": 0.5})", "high-gain", 8 },
    { "pre1073", "c-1073", R"({"pre1073_mid_gain": -0.5})", "mid-gain", -9 },
    { "pre1073", "c-1073", R"({"pre1073_gain": 7})", "input-gain", 7 },
    { "pre1073", "c-1073", R"({"pre1073_micz_lo": 1})", "mic-z", 1 },
    { "pre1073", "c-1073", R"({})", "mic-z", 0 },
    // Shimmer reverb.
    { "glimra", "c-glimra", R"({"glimra_decay": 0.5})", "end", 0.5, true },
    { "glimra", "c-glimra", R"({"glimra_lo_cut": 5})", "damping-low", 20 },
    // Saturation, clipping, air, console.
    { "clip", "c-clip", R"({"clip_ceiling": -2})", "ceiling", -2 },
    { "tair", "c-air", R"({"tair_trim": -3})", "trim", -3 },
    { "e4000", "c-4000e", R"({"e4000_lpf": 0.25})", "low-pass", 0.75, true },
    { "e4000", "c-4000e", R"({"e4000_lf_gain": 0.2})", "lf-gain", 3 },
    // Time modules.
    { "spool", "c-tape-delay", R"({"spool_time": 400})", "head-select", 2 },
    { "spool", "c-tape-delay", R"({"spool_time": 100})", "head-select", 0 },
    // The delay knob's 0..100 % spans the tape speeds that put the head at
    // the wanted time.
    { "spool", "c-tape-delay", R"({"spool_time": 100})", "delay", 100 * std::log (177.0 / 100.0) / std::log (177.0 / 69.0) },
    // 120 BPM, division 8 (a half beat): 250 ms on the second head.
    { "spool", "c-tape-delay", R"({"spool_time": 20, "spool_sync": 1, "spool_bpm": 120, "spool_division": 8})", "head-select", 1 },
    { "spool", "c-tape-delay", R"({"spool_time": 20, "spool_sync": 1, "spool_bpm": 120, "spool_division": 8})", "delay", 100 * std::log (337.0 / 250.0) / std::log (177.0 / 69.0) },
    // Division 11 (one beat) is 500 ms: past the last head, the knob at its end.
    { "spool", "c-tape-delay", R"({"spool_sync": 1, "spool_bpm": 120, "spool_division": 11})", "head-select", 2 },
    { "spool", "c-tape-delay", R"({"spool_sync": 2, "spool_division": 11})", "sync", 1 },
    { "spool", "c-tape-delay", R"({"spool_sync": 2, "spool_division": 11})", "sync-division", 10 },
    { "spool", "c-tape-delay", R"({})", "echo-level", 100 },
    { "echo201", "c-201", R"({"echo201_bass": 0.25})", "bass", 3 },
    { "verb224", "c-224", R"({"verb224_mid": 0.5})", "decay", 0.5, true },
    { "width", "c-doubler", R"({"width_doubler_mix": 0.4, "fx_width_mix": 60})", "mix", 60 },
    { "width", "c-doubler", R"({"width_doubler_mix": 0.4})", "mix", 40 },
    { "harmony", "c-harmony", R"({"harmony_v2_level": -6})", "voice.2.gain", -6 },
    { "voices", "c-voices", R"({"voices_v3_gain": -6, "voices_v3_level": 2})", "voice.3.level", -6 },
    { "voices", "c-voices", R"({"voices_v2_pan": -0.25})", "voice.2.pan", -25 },
    { "voices", "c-voices", R"({"voices_width": 30})", "spread", 30 },
    { "harmony", "c-harmony", R"({"harmony_v1_pan": 0.5})", "voice.1.pan", 50 },
};

// Worked rows: on the 1176, a threshold of -10 and an input of -5 add up to an input of -15, while
// -30 and -30 add up to -60 and are expected at -48. On the tape delay, 100 ms falls on the first
// head, which spans 177 ms at 0 % down to 69 ms at 100 %. The scale is logarithmic, so the knob
// stands at ln(177/100) / ln(177/69), about 60.6 %. A synced 250 ms falls on the second head at
// about 31.7 %.
TEST (QvxParameterMap, SpotCasesOfEveryTypeWithAList)
{
    for (const auto& spot : spots)
    {
        SCOPED_TRACE (juce::String (spot.key) + " " + spot.members + " -> " + spot.parameter);
        const int index = indexOf (spot.typeId, spot.parameter);
        // Stops before the index is used, because -1 cast to size_t would read far outside the
        // list.
        ASSERT_GE (index, 0) << "no such parameter";
        const auto& d = listOf (spot.typeId)[(std::size_t) index];
        const auto mapped = mapQvxParameterValues (spot.typeId, spot.key, parseJson (spot.members));
        // The values are matched to descriptors by position alone, so the counts must agree before
        // one is read.
        ASSERT_EQ (mapped.values.size(), listOf (spot.typeId).size());
        const float stored = mapped.values[(std::size_t) index];
        // Besides being close to the expected value, the stored one must lie on the parameter's
        // own grid.
        EXPECT_TRUE (d.isSnapped (stored)) << stored;
        // Values in the parameter's unit are clamped to its range.
        const double expected = spot.normalised ? d.toPlain ((float) spot.expected)
                                                : juce::jlimit (d.minimum, d.maximum, spot.expected);
        // Values are stored as normalised floats: 1e-6 of the range covers
        // their rounding.
        const double tolerance = 1e-6 * (d.maximum - d.minimum) + 1e-9;
        EXPECT_NEAR (d.toPlain (stored), expected, tolerance);
    }
}

// Members a table reads, per QVX key: every one present makes every row
// write, so each id a row names must be one of the type's parameters.
struct Vocabulary
{
    // Key and type are both needed: the key comp appears twice, once for c-1176 and once for
    // c-la-2a, with different members.
    const char* key;
    const char* typeId;
    // Names are separated by spaces. A plain name gets the key and an underscore in front, so
    // b1_on under curve becomes curve_b1_on. A leading @ marks a name used whole, so @lim_drive_db
    // is read as lim_drive_db.
    const char* members;
    // Compared as one string joined by spaces, so the ids must stand in the order in which the
    // mapping reports them.
    const char* absent = ""; // ids the table names that the type does not have, which the rows then skip
};

const Vocabulary vocabularies[] = {
    { "curve", "c-veskel", "b1_on b1_byp b1_shape b1_freq b1_q b1_gain b1_mode b1_slope b1_dyn b1_thr b1_att b1_rel "
                           "b8_on b8_byp b8_shape b8_freq b8_q b8_gain b8_mode b8_slope b8_dyn b8_thr b8_att b8_rel output hdr_autogain" },
    { "pitch", "c-tune", "root scale amount retune_ms" },
    { "eqp1a", "c-eqp-1a", "low_freq low_boost low_atten high_freq high_boost high_atten bandwidth atten_sel output_db" },
    { "tdeess", "c-de-esser", "freq threshold listen wide" },
    { "comp", "c-1176", "threshold_db input_db cla_output_db mix ratio all_in attack_ms release_ms" },
    { "comp", "c-la-2a", "@fx_comp_compress @fx_comp_la2a_limit @fx_comp_la2a_hifreq mix output_db" },
    { "cl1b", "c-cl1b", "ratio attack release threshold output_db parallel lowcut select" },
    { "distress", "c-distress", "input output attack release ratio mix" },
    { "ce1", "c-ce-1", "mode intensity vib_rate vib_depth mix input_high" },
    { "tair", "c-air", "high mid trim" },
    { "echo201", "c-201", "mode rate intensity input mix echo_vol reverb_vol bass treble", "mix" },
    { "spool", "c-tape-delay", "time sync division bpm feedback mix output" },
    { "verb224", "c-224", "program mid bass predelay crossover diffusion mix" },
    { "tape", "c-tape", "mode type cal ips input output" },
    { "limiter", "c-limiter", "@lim_drive_db @lim_ceiling_db @lim_auto_release @lim_release_ms @lim_true_peak" },
    { "tlim", "c-limiter", "threshold ceiling release auto link" },
    { "heat", "c-heat", "style lowcut highcut drive tone mix output_db auto" },
    { "clip", "c-clip", "drive ceiling softness" },
    { "width", "c-doubler", "detune_cents delay_ms amount doubler_mix @fx_width_mix" },
    { "harmony", "c-harmony", "mix width key scale level v1_on v1_delay v1_pan v1_formant v1_level v1_pitch "
                              "v4_on v4_delay v4_pan v4_formant v4_level v4_pitch", "spread voice.1.pitch voice.4.pitch" },
    { "voices", "c-voices", "mix width v1_on v1_delay v1_pan v1_formant v1_gain v1_pitch" },
    { "e4000", "c-4000e", "line fader hpf lpf eq_in comp_thresh gate_thresh comp_ratio comp_release gate_range comp_in "
                          "gate_in comp_fast lf_gain lf_freq lf_q lf_bell lmf_gain lmf_freq lmf_q lmf_bell hmf_gain "
                          "hmf_freq hmf_q hmf_bell hf_gain hf_freq hf_q hf_bell", "lf-q lmf-bell hmf-bell hf-q" },
    { "pre1073", "c-1073", "gain pad eql phase hpf hf mid_freq mid_gain low_freq low_gain fader micz_lo" },
    { "glimra", "c-glimra", "predelay decay size mix mod_depth lo_cut hi_cut" },
    { "demon", "c-vorrin", "lower_semis upper_semis lower_mix upper_mix @fx_demon_mix width" },
    { "shadel", "c-shadel", "mix width predelay_ms duck character tone" },
};

// Gives all members the same value, which need not make sense for each of them; the callers look
// at which rows write and whether the results are valid, not at the sound.
juce::var objectWithEvery (const Vocabulary& v, double value)
{
    auto object = std::make_unique<juce::DynamicObject>();
    for (const auto& member : juce::StringArray::fromTokens (v.members, " ", ""))
        object->setProperty (member.startsWithChar ('@') ? member.substring (1) : juce::String (v.key) + "_" + member, value);
    // The var takes over the object by reference counting, so the unique_ptr has to give up its
    // ownership here.
    return juce::var (object.release());
}

// The ignored ids must match the absent list exactly. A new misspelt id fails, and so does an id
// still listed as absent after the type has gained that parameter.
TEST (QvxParameterMap, EveryTableRowNamesAParameterOfItsType)
{
    for (const auto& v : vocabularies)
    {
        SCOPED_TRACE (v.typeId);
        if (listOf (v.typeId).empty())
            continue; // the type's list is not there yet
        // Both values are tried because a switch member can steer which rows write: comp_all_in,
        // for example, overrides the ratio when it is on.
        for (const double value : { 1.0, 0.0 })
            EXPECT_EQ (mapQvxParameterValues (v.typeId, v.key, objectWithEvery (v, value)).ignoredIds.joinIntoString (" "), v.absent);
    }
}

// An infinite member must count as missing. It must not reach a stored value, either directly or
// through a formula that uses it.
TEST (QvxParameterMap, NonFiniteMembersLeaveTheDefault)
{
    // 1e400 overflows the parser's double to infinity.
    for (const auto& v : vocabularies)
    {
        SCOPED_TRACE (v.typeId);
        const auto list = listOf (v.typeId);
        if (list.empty())
            continue;
        auto text = juce::String ("{");
        for (const auto& member : juce::StringArray::fromTokens (v.members, " ", ""))
            text << "\"" << (member.startsWithChar ('@') ? member.substring (1) : juce::String (v.key) + "_" + member) << "\": 1e400, ";
        // Removes the comma and blank left after the last member, which would make the JSON
        // invalid.
        text = text.dropLastCharacters (2) + "}";
        const auto object = parseJson (text);
        const auto withInfinity = mapQvxParameterValues (v.typeId, v.key, object);
        // The result for an object without members is the reference for rows that write even when
        // their members are missing.
        const auto empty = mapQvxParameterValues (v.typeId, v.key, parseJson ("{}"));
        for (std::size_t i = 0; i < list.size(); ++i)
        {
            // Finiteness and grid are checked for every parameter, including those the vocabulary
            // does not touch.
            EXPECT_TRUE (std::isfinite (withInfinity.values[i]) && list[i].isSnapped (withInfinity.values[i])) << list[i].id;
            // Rows that always write (formulas of missing members) may
            // differ from the default; they must then agree with the
            // missing-member result or the plain default.
            EXPECT_TRUE (withInfinity.values[i] == empty.values[i] || withInfinity.values[i] == list[i].defaultNormalised)
                << list[i].id << " " << withInfinity.values[i];
        }
    }
}

// Checks the XML form: a Parameters child with one entry per descriptor, in list order, including
// parameters that no QVX member sets.
TEST (QvxParameterMap, WritesOneSnappedParameterPerDescriptorInOrder)
{
    for (const auto& v : vocabularies)
    {
        SCOPED_TRACE (v.typeId);
        const auto list = listOf (v.typeId);
        juce::XmlElement module ("Module");
        // 0.37 is neither end of a unit range nor a whole number, so choices and switches have to
        // be snapped before they are written.
        mapQvxParameters (v.typeId, v.key, objectWithEvery (v, 0.37), module);
        const auto* parameters = module.getChildByName ("Parameters");
        // The pointer is used right below, so the test has to stop here if the element was not
        // written.
        ASSERT_NE (parameters, nullptr);
        ASSERT_EQ ((std::size_t) parameters->getNumChildElements(), list.size());
        for (std::size_t i = 0; i < list.size(); ++i)
        {
            const auto* p = parameters->getChildElement ((int) i);
            EXPECT_EQ (p->getTagName(), "Parameter");
            EXPECT_EQ (p->getStringAttribute ("id"), list[i].id);
            // The attribute is text read back as a double, while the grid check works on the float
            // that would be stored.
            EXPECT_TRUE (list[i].isSnapped ((float) p->getDoubleAttribute ("value"))) << list[i].id;
        }
    }
}

// In the second row, division 4 gives 2 beats, 800 ms gives 0.8 s, and a space of 40 gives 0.95,
// which is 0.25 + 0.40 * 1.75. The third row goes past the limits and lands on 8 beats, 4 s and a
// space of 2; its sync value of -1 still counts as on. In the last row the division is below the
// range and gives 0.5 beats, and the infinite members fall back to the values of the empty first
// row.
TEST (QvxParameterMap, ConvolutionResourceTiming)
{
    struct Case
    {
        const char* members;
        int riseSync;
        double riseBeats, riseSeconds, space;
    };
    const Case cases[] = {
        { R"({})", 0, 0.5, 0.05, 0.25 },
        { R"({"shadel_sync_on": 1, "shadel_division": 4, "shadel_rise_ms": 800, "shadel_space": 40})", 1, 2, 0.8, 0.95 },
        { R"({"shadel_sync_on": -1, "shadel_division": 30, "shadel_rise_ms": 9000, "shadel_space": 500})", 1, 8, 4, 2 },
        { R"({"shadel_division": -3, "shadel_rise_ms": 1e400, "shadel_space": 1e400})", 0, 0.5, 0.05, 0.25 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.members);
        // The mapping changes the ShadelIR element of an existing module, so the test starts from
        // the default resource, which already has one.
        const auto module = shadel::makeDefaultShadelResource();
        mapQvxParameters ("c-shadel", "shadel", parseJson (c.members), *module);
        const auto* ir = module->getChildByName ("ShadelIR");
        ASSERT_NE (ir, nullptr);
        EXPECT_EQ (ir->getIntAttribute ("riseSync"), c.riseSync);
        // The beat values are exact in binary and are compared as such. The seconds and the space
        // come out of decimal arithmetic and get a small tolerance below.
        EXPECT_DOUBLE_EQ (ir->getDoubleAttribute ("riseBeats"), c.riseBeats);
        // The fallback of -1 makes an attribute that was not written fail, where a fallback of 0
        // would let it pass.
        EXPECT_EQ (ir->getDoubleAttribute ("tempoBpm", -1), 0);
        EXPECT_NEAR (ir->getDoubleAttribute ("riseSeconds"), c.riseSeconds, 1e-12);
        EXPECT_NEAR (ir->getDoubleAttribute ("space"), c.space, 1e-12);
        // The IR itself stays the default's.
        EXPECT_EQ (ir->getStringAttribute ("assetId"), "CVL_IR_SHADEL_COURIER_01");
        // The edited element must still be accepted by the resource parser, so the limits applied
        // in the mapping have to stay within what the parser allows.
        shadel::ShadelIrResource resource;
        EXPECT_TRUE (shadel::parseShadelResource (module.get(), resource).wasOk());
    }
}

} // namespace
} // namespace orvik
