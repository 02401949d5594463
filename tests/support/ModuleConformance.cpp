/*
 * Puts one module type through one named check and returns what went wrong as readable sentences.
 * The entry point picks a check, which builds fresh engines through the registry, prepares them
 * with a list of normalised values in descriptor order, streams test signals through them in short
 * blocks and compares the result with what the row promises. The row also carries the exceptions a
 * type may claim: tolerances, intended refusals, flags and clamped parameters. A failure is
 * appended to a shared list rather than thrown, so a check can usually go on to the next
 * configuration. An engine has to be prepared before it plays, and the refusal checks deliberately
 * test what happens otherwise.
 */
#include "tests/support/ModuleConformance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include "engine/ModuleEngine.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleResources.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/RealtimeCheck.h"
#include "tests/support/Signals.h"

namespace orvik::testing
{
namespace
{

// Block length given to prepare and to process alike. The loops that step through a signal by hand
// use lengths that are whole multiples of it; another length would make their last block run past
// the end of the vectors.
constexpr int chunk = 64;

// One combination of sample rate and channel count under which an engine is prepared and played.
struct Config
{
    double rate;
    int channels;
};

// Prefix of the failure messages, such as "48000 Hz, 2 ch". The stream prints a whole rate of up
// to six digits without decimals, where std::to_string would give "48000.000000".
std::string describe (const Config& c)
{
    std::ostringstream s;
    s << c.rate << " Hz, " << c.channels << " ch";
    return s.str();
}

// The rate is the outer loop, so the channel counts of one rate come one after another before the
// next rate starts.
std::vector<Config> allConfigs()
{
    std::vector<Config> configs;
    for (const auto rate : conformanceRates)
        for (const auto channels : conformanceChannels)
            configs.push_back ({ rate, channels });
    return configs;
}

// The defaults with the row's mode values laid over them.
std::vector<float> baseValues (const ConformanceRow& row)
{
    auto values = registry::getDefaultParameterValues (row.typeId);
    for (const auto& [id, value] : row.modeValues)
    {
        // An id that the type's list lacks gives a negative index and is passed over, leaving the
        // defaults as they are. Without the test the cast to size_t would turn it into a huge
        // index.
        const auto index = registry::findParameterIndex (row.typeId, id);
        if (index >= 0)
            values[(std::size_t) index] = value;
    }
    return values;
}

// The fills cover the whole list, so the minima and maxima overwrite the row's mode values too;
// only the defaults keep them. A ValueList other than minima or maxima comes back as the base
// values.
std::vector<float> makeList (const ConformanceRow& row, ValueList list)
{
    auto values = baseValues (row);
    if (list == ValueList::minima)
        std::fill (values.begin(), values.end(), 0.0f);
    else if (list == ValueList::maxima)
        std::fill (values.begin(), values.end(), 1.0f);
    return values;
}

// The latency values are laid on after the mode values, so they win where both name the same
// parameter.
std::vector<float> latencyList (const ConformanceRow& row)
{
    auto values = baseValues (row);
    for (const auto& [id, value] : row.latencyValues)
    {
        const auto index = registry::findParameterIndex (row.typeId, id);
        if (index >= 0)
            values[(std::size_t) index] = value;
    }
    return values;
}

// The text a refused preparation must give, compared character for character. The row's own
// message comes first, then the catalogue's display name, and the row's display name serves types
// without a catalogue entry: "C-Fake" becomes "Invalid C-Fake configuration".
std::string expectedMessage (const ConformanceRow& row)
{
    if (! row.configurationMessage.empty())
        return row.configurationMessage;
    std::string name = row.displayName;
    if (const auto* entry = registry::findCatalogueEntry (row.typeId))
        name = std::string (entry->displayName);
    return "Invalid " + name + " configuration";
}

// The list and the channel count must both match; the rate plays no part, so an intended refusal
// holds at all the rates.
bool intendedRefusal (const ConformanceRow& row, ValueList list, int channels)
{
    for (const auto& r : row.intendedRefusals)
        if (r.list == list && r.numChannels == channels)
            return true;
    return false;
}

// A new engine as the rack makes one for a new module: types that keep a
// resource in their module element get the element a new module starts with.
std::unique_ptr<ModuleEngine> createEngine (const ConformanceRow& row)
{
    const auto element = registry::makeDefaultModuleElement (row.typeId);
    return registry::createModuleEngine (row.typeId, element.get());
}

// Empty when the engine prepared in full, else why not.
std::string reducedPreparation (const ConformanceRow& row, ModuleEngine& engine)
{
    // A row without this callback makes no statement about reduced preparation, and the empty
    // string then counts as prepared in full.
    return row.preparedInFull ? row.preparedInFull (engine) : std::string {};
}

// A planar multichannel buffer with its pointer array, sized once.
struct Block
{
    // The pointers are taken once the channel vectors have their final size. Resizing a channel
    // later would leave them dangling, and a copied Block would still point into the buffers of
    // the original.
    Block (int channels, int samples) : data ((std::size_t) channels, std::vector<float> ((std::size_t) samples, 0.0f))
    {
        for (auto& ch : data)
            pointers.push_back (ch.data());
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

// Gives back an engine ready to play, or null after adding one failure that says why. Callers
// therefore skip a null engine without reporting it again.
std::unique_ptr<ModuleEngine> prepared (const ConformanceRow& row, const Config& c, const std::vector<float>& values,
                                        bool bypass, std::vector<std::string>& failures)
{
    auto engine = createEngine (row);
    if (engine == nullptr)
    {
        failures.push_back ("no engine for " + row.typeId);
        return nullptr;
    }
    const auto result = engine->prepare (chunk, c.channels, values.data(), values.size(), c.rate, bypass);
    if (result.failed())
    {
        failures.push_back (describe (c) + ": prepare failed: " + result.getErrorMessage().toStdString());
        return nullptr;
    }
    // A preparation can succeed and still leave the engine short of something the row asks for.
    // Measuring such an engine would judge a reduced version of the module, so it counts as a
    // failure here.
    if (const auto reduced = reducedPreparation (row, *engine); ! reduced.empty())
    {
        failures.push_back (describe (c) + ": " + reduced);
        return nullptr;
    }
    return engine;
}

// Runs a whole signal (one vector per channel) through the engine in
// chunks; false when any chunk is refused.
bool runSignal (ModuleEngine& engine, std::vector<std::vector<float>>& signal, const std::vector<float>& values, bool bypass)
{
    return processInChunks (engine, signal, values, bypass, chunk);
}

bool allFinite (const std::vector<std::vector<float>>& signal)
{
    for (const auto& ch : signal)
        for (const auto x : ch)
            if (! std::isfinite (x))
                return false;
    return true;
}

// Sends an impulse at sample 0 through every channel and takes the index of the loudest output
// sample as the true delay. With a reported latency of 100 and a peak at 101 the difference is 1:
// a failure at tolerance 0, a pass at tolerance 1.
void checkLatency (const ConformanceRow& row, std::vector<std::string>& failures)
{
    if (! row.measureWetLatency)
        return;
    const auto values = latencyList (row);
    for (const auto& c : allConfigs())
    {
        auto engine = prepared (row, c, values, false, failures);
        if (engine == nullptr)
            continue;
        const int reported = engine->getLatencySamples();
        // The extra samples leave room for a peak that comes later than reported. A reported 64
        // gives 4160 samples, so a peak is found anywhere up to index 4159.
        const int length = reported + 4096;
        std::vector<std::vector<float>> signal ((std::size_t) c.channels, std::vector<float> ((std::size_t) length, 0.0f));
        for (auto& ch : signal)
            ch[0] = row.impulseAmplitude;
        if (! runSignal (*engine, signal, values, false))
        {
            failures.push_back (describe (c) + ": process refused the impulse");
            continue;
        }
        for (int ch = 0; ch < c.channels; ++ch)
        {
            const auto& out = signal[(std::size_t) ch];
            // Magnitudes are compared because the module may invert the polarity. Among equal
            // peaks max_element returns the first, so the earliest one counts.
            const auto peak = std::max_element (out.begin(), out.end(), [] (float a, float b) { return std::fabs (a) < std::fabs (b); });
            const int measured = (int) (peak - out.begin());
            // Silence has to be tested first: when all samples are zero the search returns index
            // 0, which would pass for a perfect match at a reported latency of 0.
            if (*peak == 0.0f)
                failures.push_back (describe (c) + ": the impulse never came out");
            else if (std::abs (measured - reported) > row.latencyTolerance)
                failures.push_back (describe (c) + ": reported latency " + std::to_string (reported) + ", impulse peak at "
                                    + std::to_string (measured) + " (channel " + std::to_string (ch) + ")");
        }
    }
}

// Bypass must be a pure delay of the reported latency. The engine is prepared bypassed and stays
// so for the whole signal, so no change between wet and bypassed sound enters the comparison.
void checkBypass (const ConformanceRow& row, std::vector<std::string>& failures)
{
    const auto values = baseValues (row);
    for (const auto& c : allConfigs())
    {
        auto engine = prepared (row, c, values, true, failures);
        if (engine == nullptr)
            continue;
        const int latency = engine->getLatencySamples();
        const int length = latency + 2048;
        std::vector<std::vector<float>> input;
        // Each channel gets its own seed, 11 for the first and 12 for the second, so that swapped
        // or duplicated channels show up as differences.
        for (int ch = 0; ch < c.channels; ++ch)
            input.push_back (whiteNoise (length, 0.5, 11 + (std::uint64_t) ch));
        // Processing overwrites its buffer, so the untouched input is kept aside for the
        // comparison.
        auto output = input;
        if (! runSignal (*engine, output, values, true))
        {
            failures.push_back (describe (c) + ": process refused in bypass");
            continue;
        }
        for (int ch = 0; ch < c.channels; ++ch)
        {
            int wrong = 0, first = -1;
            for (int i = 0; i < length; ++i)
            {
                // The first `latency` samples must be silent. With a latency of 100, output sample
                // 99 is expected to be 0 and sample 100 to equal input sample 0.
                const float expected = i >= latency ? input[(std::size_t) ch][(std::size_t) (i - latency)] : 0.0f;
                if (std::fabs (output[(std::size_t) ch][(std::size_t) i] - expected) > 1e-6f)
                {
                    // Wrong samples are counted and only the first index is kept, which gives one
                    // message per channel instead of one per sample. A first index of 0 points to
                    // a wrong delay, a late one to something that starts during the signal.
                    if (first < 0)
                        first = i;
                    ++wrong;
                }
            }
            if (wrong > 0)
                failures.push_back (describe (c) + ": bypass differs from the input delayed by " + std::to_string (latency)
                                    + " in " + std::to_string (wrong) + " samples, first at " + std::to_string (first));
        }
    }
}

// Asks for two things only: no block is refused, and no output sample is NaN or infinite. How the
// result sounds is not judged. The values 100 and -100 are finite but far above full scale, so
// they catch overflow inside a module rather than missing input checks.
void checkNonFinite (const ConformanceRow& row, std::vector<std::string>& failures)
{
    const auto values = baseValues (row);
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float bad[] = { nan, inf, -inf, 100.0f, -100.0f };

    for (const auto& c : allConfigs())
    {
        auto engine = prepared (row, c, values, false, failures);
        if (engine == nullptr)
            continue;
        // Music, then chunks of each bad value, a chunk with scattered bad
        // samples, then music again to see processing carry on.
        const int length = chunk * 40;
        auto signal = musicLike (c.rate, length, c.channels, 3);
        // The bad values fill chunks 4, 6, 8, 10 and 12, each followed by at least one chunk of
        // music. Chunk 15 gets the scattered ones below, and chunks 16 to 39 show whether the
        // state has recovered.
        for (int k = 0; k < 5; ++k)
            for (auto& ch : signal)
                std::fill_n (ch.begin() + chunk * (4 + 2 * k), chunk, bad[k]);
        // One generator runs on across the channels, so the bad samples fall at different places
        // in each. The fixed seed repeats the same pattern in every configuration with the same
        // channel count.
        Rng rng (5);
        for (auto& ch : signal)
            for (int i = 0; i < chunk; ++i)
                if (rng.uniform() < 0.3)
                    ch[(std::size_t) (chunk * 15 + i)] = bad[rng.integer (0, 4)];

        if (! runSignal (*engine, signal, values, false))
            failures.push_back (describe (c) + ": process refused non-finite input");
        else if (! allFinite (signal))
            failures.push_back (describe (c) + ": non-finite output");
    }
}

// Plays both ends of the parameter ranges as well as the defaults. A list must be accepted and
// give finite output, unless the row names it as an intended refusal for this channel count, in
// which case accepting it is the failure.
void checkExtremes (const ConformanceRow& row, std::vector<std::string>& failures)
{
    for (const auto list : { ValueList::defaults, ValueList::minima, ValueList::maxima })
    {
        const auto values = makeList (row, list);
        const char* listName = list == ValueList::defaults ? "defaults" : list == ValueList::minima ? "minima" : "maxima";
        for (const auto& c : allConfigs())
        {
            // The engine is not made through prepared(), which would record an intended refusal as
            // a failure.
            auto engine = createEngine (row);
            if (engine == nullptr)
            {
                failures.push_back ("no engine for " + row.typeId);
                // The type does not depend on the configuration, so the check stops here instead
                // of repeating the same message for the others.
                return;
            }
            const auto result = engine->prepare (chunk, c.channels, values.data(), values.size(), c.rate, false);
            const bool intended = intendedRefusal (row, list, c.channels);
            if (intended)
            {
                if (result.wasOk())
                    failures.push_back (describe (c) + ": " + listName + " should be refused");
                // An intended refusal has nothing left to play, whichever way the preparation
                // went.
                continue;
            }
            if (result.failed())
            {
                failures.push_back (describe (c) + ": " + listName + " refused: " + result.getErrorMessage().toStdString());
                continue;
            }
            if (const auto reduced = reducedPreparation (row, *engine); ! reduced.empty())
            {
                failures.push_back (describe (c) + ": " + listName + ": " + reduced);
                continue;
            }
            auto signal = musicLike (c.rate, chunk * 12, c.channels, 9);
            if (! runSignal (*engine, signal, values, false))
                failures.push_back (describe (c) + ": " + listName + " refused in process");
            else if (! allFinite (signal))
                failures.push_back (describe (c) + ": " + listName + " gave non-finite output");
        }
    }
}

// Lists with one value out of range each: unless a row declares otherwise
// the converters do not clamp, so every parameter except an OFF/ON switch or
// a declared flag (whose flag cannot leave its range) or a declared clamped
// parameter must be refused by the engine's settings check.
std::vector<std::pair<std::string, std::vector<float>>> outOfRangeLists (const ConformanceRow& row)
{
    // Each remaining parameter yields two lists, with the others at their base values. A parameter
    // "gainDb" gives "gainDb=2.000000" and "gainDb=-1.000000"; these names later identify the
    // culprit in the messages.
    std::vector<std::pair<std::string, std::vector<float>>> lists;
    const auto defaults = baseValues (row);
    const auto descriptors = registry::getParameterDescriptors (row.typeId);
    for (std::size_t i = 0; i < descriptors.size(); ++i)
    {
        const auto& d = descriptors[i];
        const auto listed = [id = d.id.toStdString()] (const std::vector<std::string>& ids) {
            return std::find (ids.begin(), ids.end(), id) != ids.end();
        };
        // A row can widen the exemption to two-step parameters that are booleans by unit or have
        // two choices of whatever wording. Without it only the exact pair below is exempt.
        const bool ruleFlag = row.twoStepItemsAreFlags && d.steps == 2 && (d.unit == "boolean" || d.choices.size() == 2);
        // The comparison is exact in case and order: choices named "Off" and "On", or "ON" before
        // "OFF", do not match and need one of the other three exemptions.
        if (d.choices == juce::StringArray { "OFF", "ON" } || ruleFlag || listed (row.flagParameters)
            || listed (row.clampedParameters))
            continue;
        // Both values lie a full unit outside the normalised range of 0 to 1, so snapping to a
        // parameter's steps cannot bring them back inside.
        for (const float bad : { 2.0f, -1.0f })
        {
            auto values = defaults;
            values[i] = bad;
            lists.emplace_back (d.id.toStdString() + "=" + std::to_string (bad), values);
        }
    }
    return lists;
}

// A module that refuses nothing at prepare: it accepts any list there, but a
// block with the wrong value count or channel count is refused at process,
// left as it came in, and changes nothing of what follows; out-of-range
// values play on, finite.
void checkPlaysOnUnlessMiscounted (const ConformanceRow& row, std::vector<std::string>& failures)
{
    const auto defaults = registry::getDefaultParameterValues (row.typeId);
    auto shortList = defaults;
    // pop_back on an empty vector is undefined, hence the guard. With n values the two wrong lists
    // hold n - 1 and n + 1.
    if (! shortList.empty())
        shortList.pop_back();
    auto longList = defaults;
    longList.push_back (0.0f);

    for (const auto& c : allConfigs())
    {
        for (const auto* list : { &shortList, &longList })
        {
            auto engine = createEngine (row);
            if (engine == nullptr)
            {
                failures.push_back ("no engine for " + row.typeId);
                return;
            }
            const auto result = engine->prepare (chunk, c.channels, list->data(), list->size(), c.rate, false);
            if (result.failed())
                failures.push_back (describe (c) + ": a list of " + std::to_string (list->size())
                                    + " values was refused at prepare: " + result.getErrorMessage().toStdString());
        }

        // Two engines prepared alike: the reference never receives the miscounted blocks, so a
        // later difference means that a refusal left something behind. The comparison is exact,
        // which asks for an engine that gives the same output for the same input.
        auto reference = prepared (row, c, defaults, false, failures);
        auto tested = prepared (row, c, defaults, false, failures);
        if (reference == nullptr || tested == nullptr)
            return;
        // Turns mono into stereo and stereo into mono. This holds for channel counts of 1 and 2
        // only; a configuration with 3 would ask for a block of 0 channels.
        const int otherChannels = 3 - c.channels;
        auto music = musicLike (c.rate, chunk * 24, c.channels, 21);
        auto other = musicLike (c.rate, chunk, otherChannels, 22);
        const auto otherBefore = other;
        std::vector<float*> otherPointers;
        for (auto& ch : other)
            otherPointers.push_back (ch.data());
        auto expected = music, actual = music;
        std::vector<float*> ep ((std::size_t) c.channels), ap ((std::size_t) c.channels);
        for (int start = 0, k = 0; start < chunk * 24; start += chunk, ++k)
        {
            for (int ch = 0; ch < c.channels; ++ch)
            {
                ep[(std::size_t) ch] = expected[(std::size_t) ch].data() + start;
                ap[(std::size_t) ch] = actual[(std::size_t) ch].data() + start;
            }
            // Block 8, samples 512 to 575 of the stream, is played by neither engine. The tested
            // one has eight blocks of history by then, and the fifteen that follow reveal whether
            // the refusals disturbed it.
            if (k == 8)
            {
                if (tested->process (ap.data(), c.channels, chunk, shortList.data(), shortList.size(), false))
                    failures.push_back (describe (c) + ": process accepted a short list");
                if (tested->process (ap.data(), c.channels, chunk, longList.data(), longList.size(), false))
                    failures.push_back (describe (c) + ": process accepted a long list");
                if (tested->process (otherPointers.data(), otherChannels, chunk, defaults.data(), defaults.size(), false))
                    failures.push_back (describe (c) + ": process accepted " + std::to_string (otherChannels) + " channels");
                if (other != otherBefore)
                    failures.push_back (describe (c) + ": a refused block of " + std::to_string (otherChannels) + " channels was changed");
                // The reference has not processed this block, so its buffer still holds the raw
                // input and serves as the record of how the refused block should look.
                for (int ch = 0; ch < c.channels; ++ch)
                    if (! std::equal (ep[(std::size_t) ch], ep[(std::size_t) ch] + chunk, ap[(std::size_t) ch]))
                        failures.push_back (describe (c) + ": a refused process changed the block");
                continue;
            }
            reference->process (ep.data(), c.channels, chunk, defaults.data(), defaults.size(), false);
            tested->process (ap.data(), c.channels, chunk, defaults.data(), defaults.size(), false);
        }
        if (expected != actual)
            failures.push_back (describe (c) + ": after the refused blocks the output differs from an engine that never saw them");
    }

    // Out-of-range values, from the preparation on and back to the defaults.
    const Config c { 48000.0, 2 };
    for (const auto& [name, bad] : outOfRangeLists (row))
    {
        auto engine = prepared (row, c, bad, false, failures);
        if (engine == nullptr)
            return;
        auto music = musicLike (c.rate, chunk * 16, c.channels, 23);
        std::vector<float*> pointers ((std::size_t) c.channels);
        // Eight blocks with the bad values are followed by eight with the defaults. State that
        // went non-finite in the first half would still be heard in the second.
        for (int k = 0; k < 16; ++k)
        {
            for (int ch = 0; ch < c.channels; ++ch)
                pointers[(std::size_t) ch] = music[(std::size_t) ch].data() + k * chunk;
            const auto& values = k < 8 ? bad : defaults;
            if (! engine->process (pointers.data(), c.channels, chunk, values.data(), values.size(), false))
            {
                failures.push_back ("process refused " + name);
                break;
            }
        }
        if (! allFinite (music))
            failures.push_back (name + " gave non-finite output");
    }
}

// Wrong value counts are tried in every configuration on fresh engines. Then each out-of-range
// list is sent to a prepared engine, once at prepare and once in the middle of a stream, and its
// output is compared with that of a reference engine that never saw the list.
void checkRefusal (const ConformanceRow& row, std::vector<std::string>& failures)
{
    if (row.refusesNothingAtPrepare)
    {
        checkPlaysOnUnlessMiscounted (row, failures);
        return;
    }
    const auto message = expectedMessage (row);
    const auto defaults = baseValues (row);
    auto shortList = defaults;
    if (! shortList.empty())
        shortList.pop_back();
    auto longList = defaults;
    longList.push_back (0.0f);

    for (const auto& c : allConfigs())
    {
        // Wrong counts at prepare: refused with the message, engine unusable.
        for (const auto* list : { &shortList, &longList })
        {
            auto engine = createEngine (row);
            if (engine == nullptr)
            {
                failures.push_back ("no engine for " + row.typeId);
                return;
            }
            const auto result = engine->prepare (chunk, c.channels, list->data(), list->size(), c.rate, false);
            if (result.wasOk())
                failures.push_back (describe (c) + ": a list of " + std::to_string (list->size()) + " values was accepted");
            else if (result.getErrorMessage().toStdString() != message)
                failures.push_back (describe (c) + ": refusal says \"" + result.getErrorMessage().toStdString() + "\"");
            Block block (c.channels, chunk);
            // The process call has the right counts and good values, so only the failed
            // preparation can be the reason for refusing it.
            if (engine->process (block.pointers.data(), c.channels, chunk, defaults.data(), defaults.size(), false))
                failures.push_back (describe (c) + ": process ran after a refused preparation");
        }
    }

    // The per-parameter refusals run at one configuration; they are about
    // the settings check, not the rate.
    const Config c { 48000.0, 2 };
    for (const auto& [name, bad] : outOfRangeLists (row))
    {
        // At prepare: refused with the message; the engine then plays on
        // with what it had, exactly like one that never saw the bad list.
        auto reference = prepared (row, c, defaults, false, failures);
        auto tested = prepared (row, c, defaults, false, failures);
        if (reference == nullptr || tested == nullptr)
            return;
        // This is a second preparation: the first succeeded with the defaults and must remain in
        // force after the refusal, unless the row says that a refusal unprepares the engine.
        const auto result = tested->prepare (chunk, c.channels, bad.data(), bad.size(), c.rate, false);
        if (result.wasOk())
        {
            failures.push_back ("prepare accepted " + name);
            continue;
        }
        if (result.getErrorMessage().toStdString() != message)
            failures.push_back ("prepare with " + name + " says \"" + result.getErrorMessage().toStdString() + "\"");
        if (row.refusedPreparationUnprepares)
        {
            // Unprepared now: blocks are refused and left as they came in,
            // until a preparation succeeds again.
            auto block = musicLike (c.rate, chunk, c.channels, 23);
            const auto before = block;
            std::vector<float*> bp ((std::size_t) c.channels);
            for (int ch = 0; ch < c.channels; ++ch)
                bp[(std::size_t) ch] = block[(std::size_t) ch].data();
            if (tested->process (bp.data(), c.channels, chunk, defaults.data(), defaults.size(), false))
                failures.push_back ("process ran after refusing prepare with " + name);
            if (block != before)
                failures.push_back ("a refused process after refusing " + name + " changed the block");
            // Brings the tested engine back to a prepared state, since the comparison below needs
            // it to play.
            tested->prepare (chunk, c.channels, defaults.data(), defaults.size(), c.rate, false);
        }
        // The reference is prepared again as well, to match an engine that had to be. Neither has
        // played a block yet, so preparing once more with the same defaults is expected to leave
        // it where it was.
        reference->prepare (chunk, c.channels, defaults.data(), defaults.size(), c.rate, false);

        // At process: false, the block untouched, and nothing applied.
        auto music = musicLike (c.rate, chunk * 24, c.channels, 21);
        auto expected = music, actual = music;
        std::vector<float*> ep ((std::size_t) c.channels), ap ((std::size_t) c.channels);
        for (int start = 0, k = 0; start < chunk * 24; start += chunk, ++k)
        {
            for (int ch = 0; ch < c.channels; ++ch)
            {
                ep[(std::size_t) ch] = expected[(std::size_t) ch].data() + start;
                ap[(std::size_t) ch] = actual[(std::size_t) ch].data() + start;
            }
            if (k == 8)
            {
                // Neither engine processes this chunk, so the streams stay
                // aligned; the refused calls must leave it as it came in.
                if (! row.refusedValuesPlayOn && tested->process (ap.data(), c.channels, chunk, bad.data(), bad.size(), false))
                    failures.push_back ("process accepted " + name);
                // A wrong count is refused even by types that play on with refused values, so this
                // call needs no exemption.
                if (tested->process (ap.data(), c.channels, chunk, shortList.data(), shortList.size(), false))
                    failures.push_back ("process accepted a short list");
                for (int ch = 0; ch < c.channels; ++ch)
                    if (! std::equal (ep[(std::size_t) ch], ep[(std::size_t) ch] + chunk, ap[(std::size_t) ch]))
                        failures.push_back ("a refused process with " + name + " changed the block");
                if (! row.refusedValuesPlayOn)
                    continue;
                // The refused values stay pending and the engine plays this
                // chunk with what it had, as the reference does.
                reference->process (ep.data(), c.channels, chunk, defaults.data(), defaults.size(), false);
                tested->process (ap.data(), c.channels, chunk, bad.data(), bad.size(), false);
                continue;
            }
            reference->process (ep.data(), c.channels, chunk, defaults.data(), defaults.size(), false);
            tested->process (ap.data(), c.channels, chunk, defaults.data(), defaults.size(), false);
        }
        float largest = 0.0f;
        for (std::size_t ch = 0; ch < expected.size(); ++ch)
            for (std::size_t i = 0; i < expected[ch].size(); ++i)
                largest = std::max (largest, std::fabs (expected[ch][i] - actual[ch][i]));
        // A tolerance of 0 demands equal samples throughout. Otherwise the largest difference in
        // the whole stream decides: with a tolerance of 0.001, a difference of 0.0005 passes and
        // 0.002 fails. It is computed in both cases because the message quotes it.
        if (row.refusalTolerance == 0.0f ? expected != actual : ! (largest <= row.refusalTolerance))
            failures.push_back ("after refusing " + name + " the output differs from an engine that never saw it by up to "
                                + std::to_string (largest));
    }
}

// Values each parameter is tried at: every grid point of a short choice,
// else both ends and the middle.
std::vector<float> probeValues (const ParameterDescriptor& d)
{
    // Three steps give 0, 0.5 and 1; four give 0, 1/3, 2/3 and 1. The lower bound of 2 also keeps
    // the divisor from becoming zero. Other step counts fall through to the three fixed values.
    if (d.steps >= 2 && d.steps <= 16)
    {
        std::vector<float> grid;
        for (int k = 0; k < d.steps; ++k)
            grid.push_back ((float) k / (float) (d.steps - 1));
        return grid;
    }
    return { 0.0f, 0.5f, 1.0f };
}

// Holds the type's table row against the engine. The key detector flag must agree, and changing
// one parameter at a time from the defaults shows which ones move the latency. The row fails both
// for keeping a latency that moves and for declaring a parameter that never moved it.
void checkDeclared (const ConformanceRow& row, std::vector<std::string>& failures)
{
    const auto* declared = registry::findModuleRow (row.typeId);
    if (declared == nullptr)
    {
        failures.push_back ("no row for " + row.typeId);
        return;
    }
    const auto defaults = baseValues (row);
    const auto descriptors = registry::getParameterDescriptors (row.typeId);
    const auto exempt = [&] (const std::string& id) {
        return std::find (row.undeclaredLatencyParameters.begin(), row.undeclaredLatencyParameters.end(), id)
               != row.undeclaredLatencyParameters.end();
    };
    // Gathered over all probed rates: a parameter counts as moving the latency if one value at one
    // rate did so. Exempt parameters are marked too.
    std::vector<bool> moves (descriptors.size(), false);

    for (const auto& c : allConfigs())
    {
        auto engine = prepared (row, c, defaults, false, failures);
        if (engine == nullptr)
            continue;
        if (engine->hasKeyDetector() != declared->keyDetector)
        {
            failures.push_back (describe (c) + ": the engine " + (declared->keyDetector ? "has no" : "has a")
                                + " key detector, its row says otherwise");
            return;
        }

        // The latency follows the rate, not the channel count; mono is left
        // out of the probes to keep the check short.
        if (c.channels != 2)
            continue;
        // An empty list of probe rates means that all of them are probed. The key detector has
        // already been compared at this point, so that test is not narrowed.
        if (! row.declaredProbeRates.empty()
            && std::find (row.declaredProbeRates.begin(), row.declaredProbeRates.end(), c.rate) == row.declaredProbeRates.end())
            continue;
        const int base = engine->getLatencySamples();
        // One engine is prepared anew for each probe, while the other stays on the defaults and
        // supplies the base latency.
        auto probe = createEngine (row);
        for (std::size_t i = 0; i < descriptors.size(); ++i)
        {
            const auto id = descriptors[i].id.toStdString();
            for (const float v : probeValues (descriptors[i]))
            {
                auto values = defaults;
                values[i] = v;
                // A probe equal to the defaults cannot move anything, and the short circuit saves
                // its preparation. A refused one has no latency to compare; refusals are the
                // business of other checks.
                if (values == defaults || probe->prepare (chunk, c.channels, values.data(), values.size(), c.rate, false).failed())
                    continue;
                const int latency = probe->getLatencySamples();
                if (latency == base)
                    continue;
                moves[i] = true;
                // The row must answer that these two lists do not share a latency. If a parameter
                // takes it from 0 to 128 and keepsLatency still says yes, the failure names the
                // parameter, the value and both figures.
                if (! exempt (id) && registry::keepsLatency (row.typeId, defaults.data(), defaults.size(), values.data(), values.size()))
                    failures.push_back (describe (c) + ": " + id + " = " + std::to_string (v) + " moves the latency from "
                                        + std::to_string (base) + " to " + std::to_string (latency)
                                        + ", but the row keeps it");
            }
        }
    }

    // A declared parameter that never moves the latency would refuse
    // automation for nothing.
    for (const auto id : declared->latencyParameters)
    {
        const auto index = registry::findParameterIndex (row.typeId, juce::String (std::string (id)));
        // The negative index is handled first because it must not reach the lookup in `moves`.
        if (index < 0)
            failures.push_back ("declared latency parameter " + std::string (id) + " is not in the list");
        else if (! moves[(std::size_t) index])
            failures.push_back ("declared latency parameter " + std::string (id) + " never moved the latency");
    }
}

// The lists the real-time check plays: the three of every check and one of
// random values on the parameters' grids.
struct NamedList
{
    std::string name;
    std::vector<float> values;
};

std::vector<NamedList> realtimeLists (const ConformanceRow& row)
{
    std::vector<NamedList> lists { { "defaults", makeList (row, ValueList::defaults) },
                                   { "minima", makeList (row, ValueList::minima) },
                                   { "maxima", makeList (row, ValueList::maxima) } };
    // The seed is fixed, so the random list is the same in each run and a failure can be
    // reproduced.
    Rng rng (77);
    const auto descriptors = registry::getParameterDescriptors (row.typeId);
    auto random = lists[0].values;
    for (std::size_t i = 0; i < random.size(); ++i)
        random[i] = snapToGrid ((float) rng.uniform(), descriptors[i].steps);
    lists.push_back ({ "random", random });
    return lists;
}

// `to` as an engine prepared with `from` may play it: a latency the
// preparation fixed cannot move while playing, so the parameters that move
// it (declared or not) keep `from`'s values. A type that compares whole
// lists and still sees another latency plays `from` itself.
std::vector<float> playableAfter (const ConformanceRow& row, const std::vector<float>& from, const std::vector<float>& to)
{
    // With latency as a declared parameter, going from latency 0.5 and gain 0.2 to latency 1.0 and
    // gain 0.9 gives latency 0.5 and gain 0.9: the gain changes, the latency stays.
    auto values = to;
    std::vector<std::string> ids (row.undeclaredLatencyParameters);
    if (const auto* declared = registry::findModuleRow (row.typeId))
        for (const auto id : declared->latencyParameters)
            ids.emplace_back (id);
    for (const auto& id : ids)
        if (const auto index = registry::findParameterIndex (row.typeId, juce::String (id)); index >= 0)
            values[(std::size_t) index] = from[(std::size_t) index];
    if (! registry::keepsLatency (row.typeId, from.data(), from.size(), values.data(), values.size()))
        values = from;
    return values;
}

// Every list is played by an engine prepared with it, so that lists whose
// latency differs from the defaults' run too; each engine also plays the
// other lists as far as its latency allows, so that settings changes run
// under the checker as well. A refused block is a failure of the check: the
// code it should have proven never ran.
void checkRealtime (const ConformanceRow& row, CheckOutcome& outcome)
{
    // Sixteen blocks give each of the four lists a run of four on every engine.
    constexpr int blocksPerEngine = 16;
    const auto lists = realtimeLists (row);

    for (const auto& c : allConfigs())
    {
        // One engine with its whole programme worked out beforehand: the values for each block,
        // and the names of the lists they came from for the messages.
        struct Player
        {
            std::string name;
            std::unique_ptr<ModuleEngine> engine;
            std::vector<std::vector<float>> plays; // one list per block
            std::vector<std::string> playNames;
        };
        // Setup, body and afterwards share these by reference: the first fills them, the second
        // plays from them and the third reads the refusals.
        std::vector<Player> players;
        std::vector<std::vector<float>> signal, key;
        std::vector<float*> pointers, keyPointers;
        // Written by the body, read after it: block index refused per player.
        std::vector<int> refusedAt;

        // Work that allocates belongs in here: engines, value lists, signals and pointer arrays.
        // The body is then left with indexing and engine calls, so what the checker reports comes
        // from the module.
        const auto setup = [&] {
            for (const auto& list : lists)
            {
                // The name is turned back into its ValueList so that the row's intended refusals
                // apply, to the random list as well.
                const auto valueList = list.name == "minima"   ? ValueList::minima
                                       : list.name == "maxima" ? ValueList::maxima
                                       : list.name == "random" ? ValueList::random
                                                               : ValueList::defaults;
                if (intendedRefusal (row, valueList, c.channels))
                    continue;
                std::vector<std::string> failures;
                auto engine = prepared (row, c, list.values, false, failures);
                // A null engine must not get past this point, since the body dereferences it
                // without a test.
                if (engine == nullptr)
                    failRealtimeSetup (list.name + ": " + (failures.empty() ? std::string ("no engine") : failures.front()));
                Player player { list.name, std::move (engine), {}, {} };
                for (int k = 0; k < blocksPerEngine; ++k)
                {
                    // Blocks 0 to 3 play the defaults, 4 to 7 the minima, 8 to 11 the maxima and
                    // 12 to 15 the random list, each adapted to the latency this engine was
                    // prepared with.
                    const auto& other = lists[(std::size_t) (k / 4) % lists.size()];
                    player.plays.push_back (playableAfter (row, list.values, other.values));
                    player.playNames.push_back (other.name);
                }
                players.push_back (std::move (player));
            }
            refusedAt.assign (players.size(), -1);
            // Each player has its own stretch of 1024 samples, so no engine is fed the output of
            // the one before it.
            signal = musicLike (c.rate, chunk * blocksPerEngine * (int) players.size(), c.channels, 4);
            key = musicLike (c.rate, chunk, 2, 8);
            pointers.resize ((std::size_t) c.channels);
            keyPointers = { key[0].data(), key[1].data() };
        };
        const auto body = [&] {
            for (std::size_t p = 0; p < players.size(); ++p)
            {
                auto& engine = *players[p].engine;
                for (int k = 0; k < blocksPerEngine; ++k)
                {
                    const auto& values = players[p].plays[(std::size_t) k];
                    // True for blocks 4, 5, 10 and 11, so bypass is switched on and off twice
                    // while the checker watches.
                    const bool bypass = (k / 2) % 3 == 2;
                    // Player 1 at block 3 starts at (16 + 3) * 64 = sample 1216.
                    const auto offset = (std::size_t) ((int) p * blocksPerEngine + k) * chunk;
                    for (int ch = 0; ch < c.channels; ++ch)
                        pointers[(std::size_t) ch] = signal[(std::size_t) ch].data() + offset;
                    engine.setTempo (k == 0, 90.0 + k);
                    // The key is attached for odd blocks and taken away after them, so both paths
                    // run. It has two channels even when the audio is mono.
                    if (k % 2 == 1)
                        engine.setExternalKey (keyPointers.data(), 2, true);
                    // Only the number of the first refused block is stored. Building the message
                    // here would allocate and be blamed on the engine.
                    if (! engine.process (pointers.data(), c.channels, chunk, values.data(), values.size(), bypass)
                        && refusedAt[p] < 0)
                        refusedAt[p] = k;
                    // The result is dropped; the call is there so that reading the meters runs
                    // under the checker too.
                    engine.getMeters();
                    if (k % 2 == 1)
                        engine.setExternalKey (nullptr, 0, false);
                }
            }
        };
        // Turns the stored block numbers into text such as "process refused the minima list in
        // block 4 of the engine prepared with the defaults list". An empty string means that
        // nothing was refused.
        const auto afterwards = [&] {
            std::string refused;
            for (std::size_t p = 0; p < players.size(); ++p)
                if (const int k = refusedAt[p]; k >= 0)
                    refused += (refused.empty() ? "" : "; ") + std::string ("process refused the ")
                               + players[p].playNames[(std::size_t) k] + " list in block " + std::to_string (k)
                               + " of the engine prepared with the " + players[p].name + " list";
            return refused;
        };
        const auto verdict = runRealtimeChecked (setup, body, afterwards);
        // A checker that is not available ends the check at once and marks it as skipped, with the
        // reason, instead of letting it pass unproven.
        if (! verdict.available)
        {
            outcome.skipped = true;
            outcome.skipReason = verdict.detail;
            return;
        }
        if (! verdict.clean)
            outcome.failures.push_back (describe (c) + ": " + verdict.detail);
    }
}

} // namespace

const char* checkName (Check check)
{
    switch (check)
    {
        case Check::latency: return "Latency";
        case Check::bypass: return "Bypass";
        case Check::nonFinite: return "NonFinite";
        case Check::extremes: return "Extremes";
        case Check::refusal: return "Refusal";
        case Check::realtime: return "Realtime";
        case Check::declared: return "Declared";
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when a Check is added. This line answers for values outside the listed ones.
    return "?";
}

// Makes a type id usable as part of an identifier: "test-gain" becomes "test_gain". Two ids that
// differ only in a dash against an underscore would end up with the same name.
std::string conformanceName (const std::string& typeId)
{
    auto name = typeId;
    std::replace (name.begin(), name.end(), '-', '_');
    return name;
}

// Runs the chosen check and returns its outcome; an empty failure list without the skipped mark is
// a pass.
CheckOutcome runConformanceCheck (const ConformanceRow& row, Check check)
{
    CheckOutcome outcome;
    // A type without descriptors would give the parameter loops nothing to do and could pass
    // without being tested, so it fails before a check is chosen.
    if (registry::getParameterDescriptors (row.typeId).empty())
    {
        outcome.failures.push_back (row.typeId + " has no parameter list");
        return outcome;
    }
    switch (check)
    {
        case Check::latency: checkLatency (row, outcome.failures); break;
        case Check::bypass: checkBypass (row, outcome.failures); break;
        case Check::nonFinite: checkNonFinite (row, outcome.failures); break;
        case Check::extremes: checkExtremes (row, outcome.failures); break;
        case Check::refusal: checkRefusal (row, outcome.failures); break;
        // The real-time check receives the whole outcome because it can also mark itself as
        // skipped; the others only add failures.
        case Check::realtime: checkRealtime (row, outcome); break;
        case Check::declared: checkDeclared (row, outcome.failures); break;
    }
    return outcome;
}

} // namespace orvik::testing
