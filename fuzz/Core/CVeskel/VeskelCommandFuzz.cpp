// The equaliser's editor commands as the page sends them: JSON text, checked
// for nesting and parsed as the request layer does, then handed to the
// module's command slot with its values. The module has played noise
// through three bands, learned a few frames and captured a reference, so
// every command can succeed. Every input that parses as an object must end
// one of three ways:
//   - no reply, for an operation that is not one of the six;
//   - a refusal, {"error": one of the operation's own texts}, and nothing
//     of the command state changed;
//   - the operation's reply keys in their order, with arrays of one number
//     per grid point, each finite and rounded to two decimals, and for a fit
//     a proposal that the rack's validation takes, on free bands only, and
//     whose worst error is that of the curves it sends.
// Anything else stops the run with the input and what went wrong. Each
// input runs on a stack sized for the most deeply nested command accepted,
// from the state the first input met.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "Core/CVeskel/VeskelCommands.h"
#include "Core/CVeskel/VeskelEngineAdapter.h"
#include "Core/CVeskel/VeskelParameters.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"
#include "engine/util/JsonDepth.h"
#include "fuzz/support/FuzzSupport.h"

namespace
{

using orvik::VeskelEngineAdapter;

// Callers rely on this not returning: they go on to use the pointer or index they have just
// tested, as checkArray does after its null test.
[[noreturn]] void violation (const char* what, const juce::String& detail)
{
    orvik::fuzzing::violation ("veskel-command", what, detail);
}

// Stands in for real time, so that a run can be repeated. It only moves forward: 0.1 s per learned
// frame and 0.05 s per parsed command. It is not part of CommandState, so restoring the state does
// not turn it back.
double clockSeconds = 1000.0;
double fuzzClock() noexcept { return clockSeconds; }

// What a command may change.
struct CommandState
{
    int listen;
    std::uint64_t keySeen;
    std::array<std::vector<double>, 3> held, sums;
    std::array<std::int32_t, 3> counts;
    std::vector<double> reference;
    std::vector<float> responseValues;
    // Copying a juce::var that holds an object copies a counted reference, not the content. sameAs
    // therefore compares which object these two point at, and would not see an edit made inside
    // the same object.
    juce::var eqChannels, bandCurves;
    std::int32_t revision;
    juce::String placement;
    double lastTime;

    static CommandState of (const VeskelEngineAdapter& a)
    {
        // The values are matched to the fields by position, so they must stay in the order of the
        // declarations. A new field also needs a line in restore and, unless it changes on every
        // command like the time, one in sameAs.
        return { a.bandListen.load(), a.analyser.keySeenMark, a.analyser.heldRows, a.analyser.learnedSums, a.analyser.learnedCounts,
                 a.matchReference, a.responseValues, a.eqChannels, a.bandCurves, a.responseRevision, a.defaultPlacement,
                 a.lastSpectrumTime };
    }

    // Writes the snapshot straight into the adapter's fields. This spares a new module for each
    // input and keeps what one command learned, captured or reset from reaching the next.
    void restore (VeskelEngineAdapter& a) const
    {
        a.bandListen.store (listen);
        a.analyser.keySeenMark = keySeen;
        a.analyser.heldRows = held;
        a.analyser.learnedSums = sums;
        a.analyser.learnedCounts = counts;
        a.matchReference = reference;
        a.responseValues = responseValues;
        a.eqChannels = eqChannels;
        a.bandCurves = bandCurves;
        a.responseRevision = revision;
        a.defaultPlacement = placement;
        a.lastSpectrumTime = lastTime;
    }

    // Everything but the clock, which every "spectrum" reads.
    bool sameAs (const CommandState& o) const
    {
        return listen == o.listen && keySeen == o.keySeen && held == o.held && sums == o.sums && counts == o.counts
               && reference == o.reference && responseValues == o.responseValues
               && eqChannels.getDynamicObject() == o.eqChannels.getDynamicObject()
               && bandCurves.getDynamicObject() == o.bandCurves.getDynamicObject() && revision == o.revision
               && placement == o.placement;
    }
};

// Built once and shared by the whole run. values is settled in the constructor and only read
// afterwards, which is why later checks can expect the response curves to stay as they were.
struct Module
{
    std::vector<float> values = orvik::registry::getDefaultParameterValues ("c-veskel");
    VeskelEngineAdapter adapter;
    CommandState start {};

    void set (const juce::String& id, double real)
    {
        const auto i = orvik::registry::findParameterIndex ("c-veskel", id);
        if (i < 0)
            violation ("no such parameter", id);
        const auto& d = orvik::registry::getParameterDescriptors ("c-veskel")[(std::size_t) i];
        // Parameters are stored normalised. A stepped one divides the step number by the last
        // step: with 2 steps, 1 becomes 1.0; with 4 steps, 1 would become 1/3. Others go through
        // their descriptor's own scale.
        values[(std::size_t) i] = d.steps >= 2 ? (float) (real / (d.steps - 1)) : d.toNormalised (real);
    }

    // The order counts. The bands are set before prepare reads the values, audio is played before
    // frames are learned, and frames are learned before the capture, which is refused when there
    // are none. The snapshot comes last, so that each input starts with all of this in place.
    Module()
    {
        set ("band.2.enabled", 1);
        set ("band.2.gain", 6.0);
        set ("band.3.enabled", 1);
        set ("band.3.placement", 3);
        set ("band.3.frequency", 4000.0);
        set ("band.3.gain", -5.0);
        set ("band.5.enabled", 1);
        set ("band.5.shape", 1);
        set ("band.5.frequency", 120.0);
        set ("band.5.gain", 3.0);
        set ("band.1.bypass", 1); // free, but switched off
        adapter.secondsNow = fuzzClock;
        if (adapter.prepare (64, 2, values.data(), values.size(), 48000.0, false).failed())
            violation ("the module does not prepare", {});
        play (8192, true);
        learn (3);
        if (! adapter.handleCommand (juce::JSON::parse (R"({"op": "match-capture", "tap": "post"})"), values.data(), values.size())
                  .hasProperty ("referenceReady"))
            violation ("no reference", {});
        // Learned again after the capture, so that the starting state holds learned frames beside
        // the reference, and both a match and a further capture have something to work on.
        learn (3);
        adapter.handleCommand (juce::JSON::parse (R"({"op": "spectrum"})"), values.data(), values.size());
        start = CommandState::of (adapter);
    }

    // Plays blocks of 64, the size given to prepare; a count that is not a multiple of 64 is
    // rounded up. The generator starts from the same seed on each call, so each call plays the
    // same noise.
    void play (int samples, bool withKey)
    {
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        std::vector<float> l (64), r (64), k (64);
        for (int done = 0; done < samples; done += 64)
        {
            for (int i = 0; i < 64; ++i)
            {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                // The top 24 bits, divided by 2 to the 24th, give 0 up to just under 1, and so
                // samples from -0.5 to just under 0.5. For example, 8388608 becomes 0.0.
                l[(std::size_t) i] = (float) ((double) (state >> 40) / 16777216.0 - 0.5);
                // The right channel is neither equal nor opposite to the left, so both their sum
                // and their difference carry signal: a left sample of 0.4 gives -0.2 on the right
                // and 0.1 on the key.
                r[(std::size_t) i] = -0.5f * l[(std::size_t) i];
                k[(std::size_t) i] = 0.25f * l[(std::size_t) i];
            }
            float* ch[2] = { l.data(), r.data() };
            const float* key[1] = { k.data() };
            adapter.setExternalKey (withKey ? key : nullptr, withKey ? 1 : 0, withKey);
            if (! adapter.process (ch, 2, 64, values.data(), values.size(), false))
                violation ("the module refuses a block", {});
        }
        // The key buffer is local to this call, so the adapter is told to drop it before the
        // buffer goes away.
        adapter.setExternalKey (nullptr, 0, false);
    }

    void learn (int frames)
    {
        for (int i = 0; i < frames; ++i)
        {
            play (8192, true);
            // The clock moves before the command, so each learning request comes at a later time
            // than the one before it. Three frames take it from 1000.0 to about 1000.3.
            clockSeconds += 0.1;
            adapter.handleCommand (juce::JSON::parse (R"({"op": "spectrum", "learn": true})"), values.data(), values.size());
        }
    }
};

bool roundedNumber (const juce::var& v)
{
    // The type is tested first because a juce::var holding text would also convert to a double.
    if (! (v.isDouble() || v.isInt() || v.isInt64()))
        return false;
    const double d = (double) v;
    // Scaled by 100, a rounded value must lie next to a whole number: 6.25 gives 625 and passes,
    // while 6.254 gives 625.4 and fails. The small tolerance is for binary fractions and grows
    // with the value.
    return std::isfinite (d) && std::fabs (d * 100.0 - std::round (d * 100.0)) < 1e-6 * std::max (1.0, std::fabs (d * 100.0));
}

void checkArray (const juce::var& v, int length, const char* what, const juce::String& text)
{
    const auto* a = v.getArray();
    if (a == nullptr || a->size() != length)
        violation ("an array of the wrong length", juce::String (what) + "\n" + text);
    for (const auto& x : *a)
        if (! roundedNumber (x))
            violation ("a number that is not finite or not rounded", juce::String (what) + ": " + x.toString() + "\n" + text);
}

// The argument must be an object, as there is no null test. Properties keep the order they were
// added in, so comparing the result with a list checks the order of the keys too.
juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    for (const auto& p : object.getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    return keys;
}

// Checks the reply shared by "match" and "sketch". It lays the proposal over a copy of the
// module's values, so the validation sees the complete set while m.values stays as it is for later
// inputs.
void checkFit (Module& m, const juce::var& reply, const juce::String& text)
{
    if (keysOf (reply) != juce::StringArray { "parameters", "bands", "worstErrorDb", "hz", "curve", "fitted" })
        violation ("fit reply keys", juce::JSON::toString (reply, true) + "\n" + text);
    for (const char* key : { "hz", "curve", "fitted" })
        checkArray (reply[key], 121, key, text);
    const auto free = orvik::veskel::listFreeBands (m.values.data());
    const int bands = (int) reply["bands"];
    if (bands < 0 || bands > (int) free.size() || bands > 24)
        violation ("more bands than free ones", text);
    auto applied = m.values;
    juce::StringArray seen;
    auto* parameters = reply["parameters"].getDynamicObject();
    if (parameters == nullptr)
        violation ("no parameters object", text);
    for (const auto& p : parameters->getProperties())
    {
        const auto id = p.name.toString();
        const auto i = orvik::registry::findParameterIndex ("c-veskel", id);
        if (i < 0 || ! id.startsWith ("band."))
            violation ("a proposal for no parameter", id + "\n" + text);
        // "band.7.gain" is cut to "7.gain", then to "7". Ids count bands from 1 and the free list
        // from 0, so band 7 is looked up as 6.
        const int band = id.fromFirstOccurrenceOf ("band.", false, false).upToFirstOccurrenceOf (".", false, false).getIntValue();
        if (std::find (free.begin(), free.end(), band - 1) == free.end())
            violation ("a proposal for a band that is not free", id + "\n" + text);
        // A band usually gets several parameters but counts once, so that the number of distinct
        // bands can be compared with the reply's own count.
        seen.addIfNotAlreadyThere (juce::String (band));
        applied[(std::size_t) i] = (float) (double) p.value;
    }
    if (seen.size() != bands)
        violation ("the proposal does not cover the fitted bands", text);
    for (const int channels : { 1, 2 })
        if (const auto r = orvik::registry::validateParameterValues ("c-veskel", applied.data(), applied.size(), channels);
            r.failed() && ! (channels == 1 && r.getErrorMessage().contains ("mono")))
            violation ("the proposal fails the rack's validation", r.getErrorMessage() + "\n" + text);
    const auto* curve = reply["curve"].getArray();
    const auto* fitted = reply["fitted"].getArray();
    double worst = 0.0;
    for (int i = 0; i < 121; ++i)
        worst = std::max (worst, std::fabs ((double) (*curve)[i] - (double) (*fitted)[i]));
    // Rounding to two decimals can move each curve value by 0.005, so their difference by 0.01,
    // and the reported error by another 0.005. That makes 0.015 at most, which the limit of 0.0201
    // covers.
    if (! roundedNumber (reply["worstErrorDb"]) || std::fabs (worst - (double) reply["worstErrorDb"]) > 0.0201)
        violation ("the worst error is not the curves'", juce::String (worst) + " vs " + reply["worstErrorDb"].toString() + "\n" + text);
}

void checkOne (Module& m, const juce::String& text, bool hasNul)
{
    // This has to come before the parse, which recurses once per level of nesting; the stack is
    // measured for accepted depths only.
    if (! orvik::jsonSafeToParse (text))
        return;
    juce::var message;
    const auto json = juce::JSON::parse (text, message);
    // Compares the result for the whole text with that for the part before the first NUL. It runs
    // before the failure return, so that texts the parser refuses are compared too, by their error
    // messages.
    if (hasNul)
    {
        juce::var cut;
        const auto cutJson = juce::JSON::parse (orvik::fuzzing::upToFirstNul (text), cut);
        if (cutJson.getErrorMessage() != json.getErrorMessage() || juce::JSON::toString (cut) != juce::JSON::toString (message))
            violation ("the parser read past a NUL the check stopped at", text);
    }
    if (json.failed())
        return;

    m.start.restore (m.adapter);
    clockSeconds += 0.05;
    const auto reply = m.adapter.handleCommand (message, m.values.data(), m.values.size());
    // An op that is not text is turned into text, so the number 5 becomes "5" and falls under the
    // unknown operations, as does a message that is an array.
    const auto op = message.isObject() ? message.getProperty ("op", {}).toString() : juce::String();
    static const juce::StringArray ops { "band-listen", "spectrum", "match-reset", "match-capture", "match", "sketch" };
    if (! message.isObject() || ! ops.contains (op))
    {
        if (! reply.isVoid())
            violation ("a reply to no operation", text);
        if (! CommandState::of (m.adapter).sameAs (m.start))
            violation ("no operation changed the state", text);
        return;
    }
    if (! reply.isObject())
        violation ("no reply to an operation", text);

    if (reply.hasProperty ("error"))
    {
        static const std::map<juce::String, juce::StringArray> refusals {
            { "band-listen", { "Invalid band number." } },
            { "match-capture", { "Nothing learned yet: play the reference with LEARN on." } },
            { "match", { "No free band: disable a band to receive the fit.", "Nothing learned yet: play the programme with LEARN on.",
                         "No external spectrum learned: connect the host sidechain and play it with LEARN on.",
                         "No reference captured yet." } },
            { "sketch", { "No free band: disable a band to receive the fit.", "Draw at least two points." } },
        };
        // "spectrum" and "match-reset" have no entry, so an error from either is itself a
        // violation. A new refusal text in the module has to be added to this table.
        const auto found = refusals.find (op);
        if (keysOf (reply).size() != 1 || found == refusals.end() || ! found->second.contains (reply["error"].toString()))
            violation ("a refusal that is not the operation's", juce::JSON::toString (reply, true) + "\n" + text);
        if (! CommandState::of (m.adapter).sameAs (m.start))
            violation ("a refusal changed the state", text);
        return;
    }

    const auto keys = keysOf (reply);
    if (op == "band-listen")
    {
        const int listen = m.adapter.bandListen.load();
        if (! keys.isEmpty() || listen < -1 || listen > 23)
            violation ("band listening", juce::String (listen) + "\n" + text);
    }
    else if (op == "spectrum")
    {
        const juce::StringArray full { "hz", "pre", "post", "external", "responseRevision", "eq", "eqChannels", "bandCurves", "learned",
                                       "referenceReady" };
        // The shorter form lacks "eq", "eqChannels" and "bandCurves" but still carries the
        // revision. Both forms are accepted for any spectrum request.
        const juce::StringArray skipped { "hz", "pre", "post", "external", "responseRevision", "learned", "referenceReady" };
        if (keys != full && keys != skipped)
            violation ("spectrum reply keys", keys.joinIntoString (", ") + "\n" + text);
        for (const char* key : { "hz", "pre", "post", "external" })
            checkArray (reply[key], 241, key, text);
        if (keys == full)
            checkArray (reply["eq"], 241, "eq", text);
        if ((int) reply["responseRevision"] != m.start.revision)
            violation ("the curves were drawn again for the same values", text);
        // One command may add one learned frame at most, and whether it does is left open, as it
        // depends on the input.
        const int learned = (int) reply["learned"];
        if (learned != m.start.counts[0] && learned != m.start.counts[0] + 1)
            violation ("learned frames", text);
    }
    else if (op == "match-reset")
    {
        if (keys != juce::StringArray { "learned", "referenceReady" } || (int) reply["learned"] != 0
            || m.adapter.analyser.learnedFrames (0) != 0)
            violation ("match-reset", text);
    }
    else if (op == "match-capture")
    {
        if (keys != juce::StringArray { "referenceReady", "learned" } || m.adapter.matchReference.size() != 121)
            violation ("match-capture", text);
    }
    else
    {
        // Only "match" and "sketch" are left at this point, and both answer with a fit.
        checkFit (m, reply, text);
    }
}

// A command nested as deep as one may be: sketch points inside arrays.
juce::String deepestCommand()
{
    // The nesting sits under "extra", beside two proper points, the fewest a sketch accepts. The
    // run that measures the stack thus meets the deep parse and the fit as well.
    const int levels = orvik::maxJsonNesting - 2;
    return R"({"op": "sketch", "points": [[100, 3], [1000, -2]], "extra": )" + juce::String::repeatedString ("[", levels)
           + juce::String::repeatedString ("]", levels) + "}";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // Must be declared before stackBytes, whose initialiser runs a command on this module. Both
    // are set up on the first input only.
    static Module module;
    static const auto stackBytes = [] {
        const auto deepest = deepestCommand();
        juce::var message;
        if (juce::JSON::parse (deepest, message).failed() || ! orvik::jsonSafeToParse (deepest))
            violation ("the deepest command is refused", deepest);
        const auto bytes = orvik::fuzzing::stackFor ([&] { checkOne (module, deepest, false); });
        std::fprintf (stderr, "veskel-command: inputs run on a stack of %zu KiB\n", bytes / 1024);
        return bytes;
    }();

    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);
    const bool hasNul = std::memchr (data, 0, size) != nullptr;
    orvik::fuzzing::runOnStack (stackBytes, [&] { checkOne (module, text, hasNul); });
    return 0;
}
