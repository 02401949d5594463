/*
 * Wraps the convolution set as a rack module. Preparation loads the IR, transforms it for the
 * timing, builds a set and replaces the module's state only once all of that has succeeded.
 * Processing compares parameters, bypass and tempo with the last ones used and retunes the set
 * only on a change, then renders in place between two peak measurements. A missing IR does not
 * fail preparation: the module then runs with silent wet paths and a message for display.
 */
#include "Core/CShadel/ShadelEngine.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "Core/CShadel/ImpulseResponse.h"
#include "Core/CShadel/IrLibrary.h"
#include "Core/CShadel/ShadelConvolution.h"
#include "Core/CShadel/ShadelParameters.h"
#include "Core/CShadel/ShadelResource.h"
#include "engine/CoreAdapter.h"

namespace orvik::shadel
{

// Reverse IR length in samples, or -1 when the timing alone does not give one (no sync and a rise
// of 0). One beat at 120 BPM is 0.5 s, or 24000 samples at 48 kHz; four beats at 40 BPM would be 6
// s and are held at 4 s.
int impliedReverseLength (const ShadelTiming& timing, double rate) noexcept
{
    double rise = timing.riseSeconds;
    if (timing.riseSync)
        rise = std::clamp (60.0 / timing.tempoBpm * timing.riseBeats, 0.001, 4.0);
    else if (rise == 0.0)
        return -1;
    const double samples = std::round (rise * rate);
    // Results below 2 all become 1, a length that gives no anticipation.
    return samples < 2.0 ? 1 : (int) samples;
}

namespace
{

// What the last successful preparation made, for "display", latency and tail.
struct Summary
{
    std::array<float, irOverviewPoints> forwardOverview {};
    std::array<float, irOverviewPoints> reverseOverview {};
    int forwardLength = 0;
    int reverseLength = 0;
    int anticipation = 0;
    juce::String irMessage; // not empty while the IR is missing
};

class ShadelEngineAdapter final : public ModuleEngine
{
public:
    ShadelEngineAdapter (const juce::XmlElement* element, const juce::String& folder) : factoryFolder (folder)
    {
        // A constructor cannot return the error, so it is kept and handed out by prepare().
        parseResult = parseShadelResource (element, resource);
    }

    // Everything is made in local variables first. A return on failure therefore leaves the
    // previous set, summary and runtime in place, and process() can go on with them.
    juce::Result prepare (int maxBlock, int numChannels, const float* values, std::size_t count, double sampleRate,
                          bool bypass) override
    {
        if (parseResult.failed())
            return parseResult;
        if (! validateShadelParameters (values, count))
            return juce::Result::fail ("Invalid C-Shadel configuration");
        if ((numChannels != 1 && numChannels != 2) || maxBlock < 1 || maxBlock > 8192 || ! std::isfinite (sampleRate)
            || sampleRate < 44100.0 || sampleRate > 192000.0)
            return juce::Result::fail ("C-Shadel supports mono/stereo, 44.1..192 kHz, blocks 1..8192.");

        ImpulseResponse ir;
        // A failure here is not returned; it selects the branch without engines below.
        const auto loaded = loadIr (ir);

        ShadelTiming timing;
        timing.riseSeconds = resource.riseSeconds;
        timing.space = resource.space;
        timing.riseSync = resource.riseSync;
        timing.riseBeats = resource.riseBeats;
        // With sync on, 140 BPM is used until setTempo() has brought a tempo above 0. The tempo is
        // fixed into the reverse IR here; a later change reaches only the runtime until the next
        // preparation.
        timing.tempoBpm = resource.riseSync ? (hostTempo > 0.0 ? hostTempo : 140.0) : resource.tempoBpm;
        timing.stretch = resource.stretch;
        timing.anticipate = resource.anticipate;
        ShadelTiming checked;
        if (const auto valid = validateRiseSpace (timing, checked); valid.failed())
            return valid;

        const auto runtime = mapShadelRuntime (values, bypass, hostTempo);
        std::unique_ptr<ShadelConvolution> built;
        Summary made;
        if (loaded.wasOk())
        {
            TransformedIr transformed;
            if (const auto t = prepareTransformedIr (ir, checked, maxBlock, numChannels, sampleRate, transformed); t.failed())
                return t;
            if (const auto b = buildShadelConvolution (&transformed, transformed.anticipationLatency, maxBlock, numChannels,
                                                       sampleRate, runtime, built);
                b.failed())
                return b;
            made.forwardOverview = transformed.forwardOverview;
            made.reverseOverview = transformed.reverseOverview;
            made.forwardLength = transformed.forwardLength;
            made.reverseLength = transformed.reverseLength;
            made.anticipation = transformed.anticipationLatency;
        }
        else
        {
            // The latency is what it will be once the IR is back, where the
            // timing alone fixes it; otherwise the rack re-prepares then.
            const int reverse = impliedReverseLength (checked, sampleRate);
            // Same rule as for a loaded IR: a reverse length of 24000 gives a latency of 23999.
            made.anticipation = checked.anticipate && reverse >= 2 ? reverse - 1 : 0;
            made.irMessage = loaded.getErrorMessage();
            if (const auto b = buildShadelConvolution (nullptr, made.anticipation, maxBlock, numChannels, sampleRate, runtime, built);
                b.failed())
                return b;
        }

        // From here on nothing returns an error, so the set and the values describing it change
        // together.
        set = std::move (built);
        summary = made;
        timingUsed = checked;
        loadedAssetId = ir.assetId;
        loadedSha256 = ir.sha256;
        state = runtime;
        rate = sampleRate;
        // Remembered so that a first process() call with the same values does not start the ramps
        // again.
        std::copy (values, values + shadelParameterCount, lastValues.begin());
        lastBypass = bypass;
        // The runtime was mapped with the current host tempo, so an earlier tempo change is
        // already dealt with.
        runtimeDirty = false;
        preparedChannels = numChannels;
        meters = {};
        return juce::Result::ok();
    }

    bool process (float* const* channels, int numChannels, int numSamples, const float* values, std::size_t count,
                  bool bypass) override
    {
        if (set == nullptr || channels == nullptr || numSamples < 0 || numChannels != preparedChannels
            || ! validateShadelParameters (values, count))
            return false;
        // Null channels are refused before peakOf() reads them.
        for (int c = 0; c < numChannels; ++c)
            if (channels[c] == nullptr)
                return false;

        // Mapping the runtime and designing filters for every block would be wasted work while
        // nothing has changed.
        if (bypass != lastBypass || runtimeDirty || ! std::equal (lastValues.begin(), lastValues.end(), values))
        {
            runtimeDirty = false;
            state = mapShadelRuntime (values, bypass, hostTempo);
            // Not at once: the ramps glide to the new targets over 20 ms, which avoids clicks.
            designShadelFilter (*set, state, false);
            std::copy (values, values + shadelParameterCount, lastValues.begin());
            lastBypass = bypass;
        }

        meters = {};
        // An empty block leaves the meters at zero, yet any parameter change above has already
        // been taken over.
        if (numChannels < 1 || numSamples < 1)
            return renderShadelConvolution (set.get(), channels, numChannels, numSamples);
        // Measured before rendering, because the output overwrites the input.
        meters[MeterSnapshot::inputPeak] = peakOf (channels, numChannels, numSamples);
        if (! renderShadelConvolution (set.get(), channels, numChannels, numSamples))
            return false;
        meters[MeterSnapshot::outputPeak] = peakOf (channels, numChannels, numSamples);
        return true;
    }

    // Comes from the last preparation and stays the same under bypass, as the set keeps delaying
    // the dry signal.
    int getLatencySamples() override { return set != nullptr ? summary.anticipation : 0; }

    MeterSnapshot getMeters() override { return meters; }

    double getTailSeconds() override
    {
        if (set == nullptr)
            return 0.0;
        // The two IRs sound side by side, so the longer one counts. With 96000 forward, 24000
        // reverse and 23999 samples of anticipation at 48 kHz this is about 2.5 s plus the fixed
        // 0.9 s.
        return (std::max (summary.forwardLength, summary.reverseLength) + summary.anticipation) / rate + 0.6 + 0.3;
    }

    void setTempo (bool, double bpm) override
    {
        const double tempo = clampModuleTempo (bpm);
        if (tempo != hostTempo)
        {
            // Only noted here; the next process() or prepare() maps the runtime with it. An
            // unchanged tempo leaves the flag alone and so causes no retuning.
            hostTempo = tempo;
            runtimeDirty = true;
        }
    }

    // Answers "display" from the summary of the last successful preparation, and any other op with
    // an empty var.
    juce::var handleCommand (const juce::var& message, const float*, std::size_t) override
    {
        if (message.getProperty ("op", {}).toString() != "display")
            return {};
        const auto overview = [] (const std::array<float, irOverviewPoints>& points) {
            juce::Array<juce::var> list;
            for (const float p : points)
                list.add ((double) p);
            return juce::var (list);
        };
        auto* reply = new juce::DynamicObject();
        reply->setProperty ("forward", overview (summary.forwardOverview));
        reply->setProperty ("reverse", overview (summary.reverseOverview));
        reply->setProperty ("forwardFrames", summary.forwardLength);
        reply->setProperty ("reverseFrames", summary.reverseLength);
        reply->setProperty ("latency", summary.anticipation);
        if (summary.irMessage.isNotEmpty())
            reply->setProperty ("irMessage", summary.irMessage);
        // The object is reference counted, and this var takes over the raw pointer.
        return juce::var (reply);
    }

private:
    static float peakOf (float* const* channels, int numChannels, int numSamples) noexcept
    {
        float peak = 0.0f;
        // Non-finite samples are skipped, so one NaN cannot spoil the reading; a block without
        // finite samples gives 0.
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < numSamples; ++i)
                if (const float m = std::fabs (channels[c][i]); std::isfinite (m))
                    peak = std::max (peak, m);
        return peak;
    }

    // The resource's IR into ir, by digest from the library or by its
    // factory row; the sentence names which IR could not be loaded.
    juce::Result loadIr (ImpulseResponse& ir) const
    {
        // No factory row means a user IR, found in the library by its digest.
        if (resource.factoryIr == nullptr)
        {
            // Library files are looked up under the lower-case digest, which matters where file
            // names are case-sensitive.
            const auto digest = resource.userSha256.toLowerCase();
            const auto file = irLibraryFolder().getChildFile (digest + ".wav");
            // Tested apart from loading, so that an absent file gets its own message instead of a
            // general load error.
            if (! file.existsAsFile())
                return juce::Result::fail (missingUserIrMessage (digest));
            const auto r = loadImpulseResponse (ir, file, userIrAssetId, digest);
            return r.wasOk() ? r : juce::Result::fail ("C-Shadel user IR " + digest.substring (0, 8) + ": " + r.getErrorMessage());
        }
        const auto& row = *resource.factoryIr;
        const auto r = loadImpulseResponse (ir, factoryIrFolder (factoryFolder).getChildFile (row.fileName), row.assetId, row.sha256);
        return r.wasOk() ? r : juce::Result::fail (juce::String (row.assetId) + ": " + r.getErrorMessage());
    }

    juce::String factoryFolder;
    ShadelIrResource resource;
    juce::Result parseResult = juce::Result::ok();

    double hostTempo = 0.0; // 0 until the first setTempo
    // Set by a tempo change, which the comparison of parameter values in process() could not
    // notice.
    bool runtimeDirty = false;
    ShadelTiming timingUsed;
    juce::String loadedAssetId, loadedSha256;
    ShadelRuntime state;
    Summary summary;
    // Null until a preparation succeeds; process() then refuses, and latency and tail are 0.
    std::unique_ptr<ShadelConvolution> set;

    std::array<float, shadelParameterCount> lastValues {};
    bool lastBypass = false;
    int preparedChannels = 0;
    double rate = 0.0;
    MeterSnapshot meters;
};

} // namespace

// Bad module XML does not show here: the engine is still created, and its prepare() returns the
// error.
std::unique_ptr<ModuleEngine> createShadelEngine (const juce::XmlElement* moduleElement, const juce::String& factoryFolder)
{
    return std::make_unique<ShadelEngineAdapter> (moduleElement, factoryFolder);
}

} // namespace orvik::shadel
