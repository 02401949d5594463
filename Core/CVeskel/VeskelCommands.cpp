/*
 * Answers the editor's command messages: spectrum rows with response curves, learning and
 * capturing of a reference, band listening, and proposals that fit free bands to a match or a
 * sketch. handleCommand picks the branch by "op". Matching to a captured reference takes several
 * commands that share the analyser's averages and matchReference: learn through "spectrum", then
 * "match-capture", learn again, then "match". A proposal goes back as parameter values for the
 * caller to apply; values itself is read and not written. A request that cannot be met returns an
 * error text, an unknown one an empty value.
 */
#include "Core/CVeskel/VeskelCommands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "Core/CVeskel/CurveMatching.h"
#include "Core/CVeskel/ResponseCurves.h"
#include "Core/CVeskel/VeskelEngineAdapter.h"
#include "Core/CVeskel/VeskelParameters.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik
{
namespace veskel
{

std::vector<int> listFreeBands (const float* values)
{
    // Band b has seven values in a row and its switch is the first of them, so band 2 starts at
    // bandBase + 14. The test is written as "not greater", which makes a NaN count as off and its
    // band as free.
    std::vector<int> free;
    for (int b = 0; b < bandCount; ++b)
        if (! (values[index::bandBase + 7 * (std::size_t) b] > 0.5f))
            free.push_back (b);
    return free;
}

juce::var fittedBandParameters (const std::vector<Band>& fitted, const std::vector<int>& freeBands, const float* values)
{
    const auto descriptors = registry::getParameterDescriptors ("c-veskel");
    auto* parameters = new juce::DynamicObject();
    // The var takes ownership of the new object at once; parameters stays a plain pointer to it
    // and is good for as long as a var holds the object.
    juce::var reply (parameters);
    const std::size_t count = std::min (fitted.size(), freeBands.size());
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& band = fitted[i];
        const auto b = (std::size_t) freeBands[i];
        const auto first = index::bandBase + 7 * b;
        const juce::String prefix = "band." + juce::String ((int) b + 1) + ".";
        // k is the place of a value among the band's seven: 3 is frequency, 4 gain, 5 q and 6
        // slope. If the descriptor list is too short for it, the result is 0 instead of a read
        // past the end.
        const auto normalised = [&] (std::size_t k, double v) {
            return descriptors.size() > first + k ? (double) descriptors[first + k].toNormalised (v) : 0.0;
        };
        parameters->setProperty (prefix + "enabled", 1.0);
        parameters->setProperty (prefix + "shape", (double) (float) (band.shape / 8.0));
        parameters->setProperty (prefix + "placement", 0.0);
        parameters->setProperty (prefix + "frequency", normalised (3, std::clamp (band.frequency, 10.0, 30000.0)));
        parameters->setProperty (prefix + "gain", normalised (4, std::clamp (band.gain, -30.0, 30.0)));
        parameters->setProperty (prefix + "q", normalised (5, std::clamp (band.q, 0.05, 40.0)));
        parameters->setProperty (prefix + "slope", normalised (6, 12.0));
        if (values[index::bypassBase + b] > 0.5f)
            parameters->setProperty (prefix + "bypass", 0.0);
    }
    return reply;
}

juce::var makeVeskelErrorReply (const juce::String& text)
{
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("error", text);
    return juce::var (reply);
}

namespace
{

// A number argument read as a double and held to lo..hi before any
// conversion to int: a value outside int's range must not reach the
// conversion. A NaN keeps the fallback.
int clampedInteger (const juce::var& v, int lo, int hi, int fallback) noexcept
{
    const double d = (double) v;
    if (std::isnan (d))
        return fallback;
    // The conversion cuts the fraction off, so 2.9 gives 2; an infinity stops at its bound.
    return (int) std::clamp (d, (double) lo, (double) hi);
}

double clampedDouble (const juce::var& v, double lo, double hi, double fallback) noexcept
{
    const double d = (double) v;
    return std::isnan (d) ? fallback : std::clamp (d, lo, hi);
}

bool sameValues (const float* values, const std::vector<float>& stored) noexcept
{
    // A NaN equals nothing, itself included, so a NaN among the values makes the caller build the
    // curves again at each request. values must hold at least as many numbers as stored.
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (! (values[i] == stored[i]))
            return false;
    return true;
}

struct Reply
{
    // value owns the object, and object is the borrowed pointer that put writes through. The order
    // of the two members matters, since value is initialised from object.
    juce::DynamicObject* object = new juce::DynamicObject();
    juce::var value { object };

    Reply& put (const char* key, const juce::var& v)
    {
        object->setProperty (key, v);
        return *this;
    }
};

} // namespace
} // namespace veskel

double VeskelEngineAdapter::monotonicSeconds() noexcept
{
    // The steady clock does not follow changes of the system time, so a later reading is not below
    // an earlier one.
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

juce::var VeskelEngineAdapter::handleCommand (const juce::var& message, const float* values, std::size_t count)
{
    using namespace veskel;
    // The count is checked here once, because the branches below index values by fixed positions.
    if (count != parameterCount || values == nullptr || ! message.isObject())
        return {};
    const auto op = message.getProperty ("op", {}).toString();
    const auto argument = [&message] (const char* key) { return message.getProperty (key, {}); };
    const auto present = [&message] (const char* key) { return message.hasProperty (key); };

    if (op == "band-listen")
    {
        const auto band = argument ("band");
        const double n = (double) band;
        // Text and booleans are refused although they would convert to a number. A NaN fails the
        // negated range test, and 7.5 fails the test for a whole number.
        if (! (band.isInt() || band.isInt64() || band.isDouble()) || ! (n >= 0.0 && n <= 24.0) || n != std::floor (n))
            return makeVeskelErrorReply ("Invalid band number.");
        // The message counts bands from 1, the engine from 0: 3 is stored as 2, and 0 as -1, which
        // stands for no listen choice.
        bandListen.store ((std::int32_t) n - 1, std::memory_order_relaxed);
        return Reply().value;
    }

    if (op == "spectrum")
    {
        SpectrumAnalyser::DisplayOptions options;
        // Presence is asked first because a missing argument would convert to 0 and replace the
        // default of 2.
        if (present ("resolution"))
            options.resolution = clampedInteger (argument ("resolution"), 0, 3, options.resolution);
        if (present ("speed"))
            options.speed = clampedInteger (argument ("speed"), 0, 4, options.speed);
        if (present ("tilt"))
            options.tilt = clampedDouble (argument ("tilt"), 0.0, 6.0, options.tilt);
        options.freeze = (bool) argument ("freeze");
        const bool learn = (bool) argument ("learn");

        const double now = secondsNow();
        // The first request has no earlier one to measure from and counts as 0.1 s. After a long
        // pause the held rows fall as if one second had passed.
        const double dt = lastSpectrumTime > 0.0 ? std::min (1.0, now - lastSpectrumTime) : 0.1;
        lastSpectrumTime = now;

        const auto& grid = analyserGrid();
        std::vector<double> pre (grid.size()), post (grid.size()), external (grid.size());
        // An input or output row that cannot be shown is sent as zeros of the grid's length,
        // whereas the key row is sent as an empty value, which tells the editor that there is no
        // key.
        if (! analyser.spectrumRow (SpectrumAnalyser::preRow, options, dt, grid, pre))
            std::fill (pre.begin(), pre.end(), 0.0);
        if (! analyser.spectrumRow (SpectrumAnalyser::postRow, options, dt, grid, post))
            std::fill (post.begin(), post.end(), 0.0);
        const bool keyShown = analyser.spectrumRow (SpectrumAnalyser::keyRow, options, dt, grid, external);
        // Learning uses the fit's grid and not the display's, because "match-capture" and "match"
        // later ask for averages of exactly that length. A row without signal gains no frame while
        // the others still do.
        if (learn)
            for (const int row : { SpectrumAnalyser::preRow, SpectrumAnalyser::postRow, SpectrumAnalyser::keyRow })
                analyser.learnRow (row, options.resolution, fitGrid());

        Reply reply;
        reply.put ("hz", roundedArray (grid)).put ("pre", roundedArray (pre)).put ("post", roundedArray (post));
        reply.put ("external", keyShown ? roundedArray (external) : juce::var());

        // The curves are kept between requests and built again once a value has changed. The
        // revision number lets the editor say which curves it already has, so that they need not
        // be sent with each spectrum.
        if (! (eqChannels.isObject() && sameValues (values, responseValues)))
        {
            auto curves = buildResponseCurves (values, sampleRate);
            eqChannels = std::move (curves.eqChannels);
            bandCurves = std::move (curves.bandCurves);
            defaultPlacement = curves.defaultPlacement;
            // Wraps rather than overflows; the editor only compares it.
            responseRevision = (std::int32_t) ((std::uint32_t) responseRevision + 1u);
            std::copy_n (values, count, responseValues.begin());
        }
        reply.put ("responseRevision", (int) responseRevision);
        // The fallback ~responseRevision differs from responseRevision in every bit, so a NaN
        // cannot pass for a known revision and the curves are sent.
        const bool known = present ("responseRevision")
                           && clampedInteger (argument ("responseRevision"), std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max(), ~responseRevision)
                                  == responseRevision;
        if (! known)
        {
            const auto placement = argument ("placement").toString();
            auto* channels = eqChannels.getDynamicObject();
            // A placement for which there is no curve falls back to the default one instead of
            // yielding an empty "eq".
            const auto named = placement.isNotEmpty() && channels->hasProperty (placement) ? placement : defaultPlacement;
            reply.put ("eq", channels->getProperty (named)).put ("eqChannels", eqChannels).put ("bandCurves", bandCurves);
        }
        reply.put ("learned", analyser.learnedFrames (SpectrumAnalyser::preRow)).put ("referenceReady", ! matchReference.empty());
        return reply.value;
    }

    if (op == "match-reset")
    {
        analyser.clearLearned();
        if ((bool) argument ("clearReference"))
            matchReference.clear();
        return Reply().put ("learned", 0).put ("referenceReady", ! matchReference.empty()).value;
    }

    if (op == "match-capture")
    {
        // Any tap other than "post", a missing one included, reads the input row.
        const int row = argument ("tap").toString() == "post" ? SpectrumAnalyser::postRow : SpectrumAnalyser::preRow;
        std::vector<double> spectrum (fitGrid().size());
        if (! analyser.learnedSpectrum (row, spectrum))
            return makeVeskelErrorReply ("Nothing learned yet: play the reference with LEARN on.");
        matchReference = std::move (spectrum);
        // Emptied after the capture, so that the programme learned next does not mix with the
        // reference in one average.
        analyser.clearLearned();
        return Reply().put ("referenceReady", true).put ("learned", 0).value;
    }

    if (op == "match" || op == "sketch")
    {
        const auto freeBands = listFreeBands (values);
        if (freeBands.empty())
            return makeVeskelErrorReply ("No free band: disable a band to receive the fit.");
        // At least 1 after the check above, which keeps the bounds of the clamp below in order. A
        // request for 10 bands with 3 free gives 3.
        const int freeCount = (int) freeBands.size();
        FitOptions options;
        // Never more bands than can be handed out: a fit with more would
        // report a curve and an error that the proposal does not reach.
        options.maxBands = present ("maxBands") ? clampedInteger (argument ("maxBands"), 1, freeCount, 1)
                                                : std::min (options.maxBands, freeCount);

        const auto& grid = fitGrid();
        std::vector<double> target;
        if (op == "match")
        {
            std::vector<double> programme (grid.size()), reference (grid.size());
            if (! analyser.learnedSpectrum (SpectrumAnalyser::preRow, programme))
                return makeVeskelErrorReply ("Nothing learned yet: play the programme with LEARN on.");
            if (argument ("target").toString() == "external")
            {
                if (! analyser.learnedSpectrum (SpectrumAnalyser::keyRow, reference))
                    return makeVeskelErrorReply (
                        "No external spectrum learned: connect the host sidechain and play it with LEARN on.");
            }
            else
            {
                // The size test also catches an empty reference, the state that "match-reset"
                // leaves when it is told to clear it.
                if (matchReference.size() != grid.size())
                    return makeVeskelErrorReply ("No reference captured yet.");
                reference = matchReference;
            }
            if (present ("amount"))
                options.amountPercent = clampedDouble (argument ("amount"), 0.0, 200.0, options.amountPercent);
            if (present ("limit"))
                options.limitDb = clampedDouble (argument ("limit"), 1.0, 30.0, options.limitDb);
            if (present ("smoothing"))
                options.smoothingOctaves = clampedDouble (argument ("smoothing"), 0.0, 2.0, options.smoothingOctaves);
            target = fitMatchCurve (grid, programme, reference, options);
        }
        else
        {
            std::vector<std::pair<double, double>> points;
            if (const auto* list = argument ("points").getArray())
                for (const auto& element : *list)
                    if (const auto* pair = element.getArray(); pair != nullptr && pair->size() == 2)
                    {
                        const double hz = (double) pair->getReference (0);
                        const double dB = (double) pair->getReference (1);
                        // A frequency that is zero, negative or NaN fails this test and its point
                        // is dropped; a NaN level keeps its point and counts as 0 dB.
                        if (hz > 0.0)
                            points.emplace_back (hz, std::isnan (dB) ? 0.0 : std::clamp (dB, -30.0, 30.0));
                    }
            // Points of equal frequency keep the order in which they were sent.
            std::stable_sort (points.begin(), points.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });
            if (points.size() < 2)
                return makeVeskelErrorReply ("Draw at least two points.");
            target = sketchTargetCurve (grid, points);
        }

        const auto fit = fitFreeBands (grid, target, options, sampleRate);
        Reply reply;
        reply.put ("parameters", fittedBandParameters (fit.bands, freeBands, values));
        reply.put ("bands", (int) fit.bands.size());
        reply.put ("worstErrorDb", roundToHundredths (fit.worstErrorDb));
        reply.put ("hz", roundedArray (grid)).put ("curve", roundedArray (target)).put ("fitted", roundedArray (fit.fitted));
        return reply.value;
    }

    return {};
}

} // namespace orvik
