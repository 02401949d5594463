/*
 * Runs audio through the band filters and the stages behind them, and changes their settings while
 * sound is playing. prepare sizes the stages by the plan, applySettings shares the bands out among
 * bank, convolver and spectral processor, and processInstance runs these, then the output stage,
 * the solo path and the bypass. Some changes touch several stages at once; updateConfiguration
 * sets these up on a second Engine, the companion, and process plays both until it has crossfaded
 * to the new one. Gradual changes are refused while an earlier one is under way, so the caller has
 * to offer them again.
 */
#include "Core/CVeskel/VeskelEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvik::veskel
{
namespace
{

// Longer blocks are cut into pieces of at most this many samples, so dry and switchScratch need to
// hold no more than this per channel.
constexpr int piece = 256;

int twentyMilliseconds (double rate) noexcept
{
    return std::max (1, (int) std::ceil (0.02 * rate));
}

// The globals an in-place change compares, beside the 24 bands.
bool sameConfiguration (const Settings& a, const Settings& b) noexcept
{
    // A setting missing from this comparison would be lost when it is the sole change:
    // applyInPlace takes the two as equal and reports success without applying anything.
    return a.bands == b.bands && a.attackMs == b.attackMs && a.releaseMs == b.releaseMs && a.bypass == b.bypass
           && a.phaseMode == b.phaseMode && a.resolution == b.resolution && a.gainScale == b.gainScale
           && a.soloBand == b.soloBand && a.character == b.character && a.autoGain == b.autoGain
           && a.midSide == b.midSide && a.invert == b.invert && a.outputLevel == b.outputLevel
           && a.outputPan == b.outputPan;
}

// The band heard through the solo path, as the editor's listen choice or
// the "solo" parameter asks: its record with the gain a gain shape plays.
Band listenedBand (const Settings& s, int index) noexcept
{
    // gainScale is a percentage: -12 dB at 50 becomes -6 dB, and 20 dB at 200 stops at 30 dB.
    // Shapes without a gain keep their record as it is.
    Band b = s.bands[(std::size_t) index];
    if (isGainShape (b.shape))
        b.gain = std::clamp (b.gain * s.gainScale / 100.0, -30.0, 30.0);
    return b;
}

} // namespace

Engine::Engine()
{
    resetSectionCascade (soloDesign);
}

Engine::~Engine() = default;

Engine* Engine::idleInstance() noexcept
{
    if (companion == nullptr)
        return nullptr;
    return companionActive ? this : companion.get();
}

bool Engine::busy() const noexcept
{
    // The plan is asked before each optional stage, since a stage it does not use has been
    // replaced by an empty one. While this is true, applyInPlace turns gradual changes away.
    return bank.fading || (plan.naturalBlock != 0 && natural.waiting()) || (plan.linearFftSize != 0 && linear.busy());
}

bool Engine::stillBuilding() const noexcept
{
    return (plan.naturalBlock != 0 && natural.designing()) || (plan.spectralFftSize != 0 && spectral.curvesPending());
}

double Engine::gainReductionDb() const noexcept
{
    const double bankReduction = bank.gainReductionDb();
    return plan.spectralFftSize != 0 ? std::max (bankReduction, spectral.reductionDb()) : bankReduction;
}

bool Engine::preparePair (int channelCount, const Settings& s, double rate)
{
    switchPosition = -1;
    companionActive = false;
    if (! prepare (channelCount, s, rate))
        return false;
    // Without a companion, updateConfiguration makes each change in place. Where one is needed it
    // is prepared with the same settings and rate, so that both plans are equal, which
    // reconfigureCompanion demands before it touches the idle engine.
    const bool needed = plan.spectralFftSize != 0 || (plan.characterLatency != 0 && plan.linearFftSize == 0);
    if (needed)
    {
        if (companion == nullptr)
            companion = std::make_unique<Engine>();
        if (! companion->prepare (channelCount, s, rate))
            return false;
    }
    else
        companion.reset();
    companionActive = false;
    switchPosition = -1;
    listenBand = -1;
    switchLength = twentyMilliseconds (rate);
    return true;
}

bool Engine::prepare (int channelCount, const Settings& s, double rate)
{
    // Stays false on each early return below, so that processInstance refuses to run on stages
    // that were set up in part.
    prepared = false;
    if (! validateVeskelSettings (s, channelCount == 1 ? 1 : 2))
        return false;
    sampleRate = rate;
    channels = channelCount;
    plan = deriveVeskelProcessingPlan (s, rate);
    settings = s;
    if ((channelCount != 1 && channelCount != 2) || ! std::isfinite (rate) || rate < 44100.0 || rate > 192000.0)
        return false;
    // Filter settings left from another channel count would be refused;
    // the immediate application below replaces them anyway.
    if (! validateVeskelSettings (bank.filterSettings, channelCount == 1 ? 1 : 2))
        bank.filterSettings = Settings {};

    bank.prepare (rate, channelCount);
    prepareOutputStage (channelCount, rate);
    // Blocks the plan does not use give their memory back.
    if (plan.naturalBlock == 0)
        natural = NaturalPhaseCorrector {};
    if (plan.linearFftSize == 0)
        linear = LinearPhaseConvolver {};
    if (plan.spectralFftSize == 0)
        spectral = SpectralDynamics {};
    if (plan.naturalBlock != 0 && ! prepareNaturalPhase (channelCount, rate))
        return false;
    if (plan.linearFftSize != 0 && ! prepareLinearPhase (channelCount, plan.linearFftSize, plan.partitionSize, rate))
        return false;
    if (plan.spectralFftSize != 0
        && ! prepareSpectralDynamics (channelCount, plan.spectralFftSize, plan.phaseMode == 2 ? plan.partitionSize : 0, rate))
        return false;

    // One slot more than the latency: processInstance writes a slot and reads the one after it,
    // which is the oldest. With a latency of 3 the ring has 4 slots and the read is 3 samples old;
    // with 0 it has one slot and returns the sample just written.
    for (auto& line : dryDelay)
        line.assign ((std::size_t) plan.latency + 1, 0.0f);
    delayIndex = 0;
    rampLength = twentyMilliseconds (rate);
    buildCountdown = buildInterval;
    resetSectionCascade (soloDesign);
    std::memset (soloMemories, 0, sizeof soloMemories);
    soloIndex = -1;
    // An engine that starts bypassed begins at the dry end of the bypass fade. Without latency
    // this mix stays at 0, because the bank and the output stage handle the bypass themselves.
    bypassMix = (s.bypass == 1 && plan.latency != 0) ? 1.0 : 0.0;
    prepared = true;
    if (! applySettings (s, true))
    {
        prepared = false;
        return false;
    }
    return true;
}

void Engine::prepareOutputStage (int channelCount, double rate)
{
    output.prepare (rate, channelCount);
}

bool Engine::prepareNaturalPhase (int channelCount, double rate)
{
    return natural.prepare (channelCount, rate);
}

bool Engine::prepareLinearPhase (int channelCount, int kernelLength, int partition, double rate)
{
    return linear.prepare (channelCount, kernelLength, partition, rate);
}

bool Engine::prepareSpectralDynamics (int channelCount, int frameLength, int partition, double rate)
{
    return spectral.prepare (channelCount, frameLength, partition, rate);
}

void Engine::rebuildBank() noexcept
{
    bank.prepare (sampleRate, channels);
}

// Shares the bands out first, then updates each stage the plan uses, then the listen filter and
// the output stage. immediate makes the new state hold at once and clears the convolver's and the
// spectral processor's signal; otherwise the stages move to it over time. The plan must already
// fit the settings: applyInPlace and reconfigureCompanion check that, and prepare derives it.
// settings is replaced last, because the output part compares the new settings with the old.
bool Engine::applySettings (const Settings& s, bool immediate) noexcept
{
    const Settings filter = applyGainScale (s);
    Settings bankSettings = filter;
    const bool spectralPath = plan.spectralFftSize != 0;
    std::array<bool, bandSlots> handedOver {};
    std::array<Band, bandSlots> linearBands {};
    if (s.phaseMode == 2)
    {
        // The convolver, or with dynamic gain bands the spectral processor,
        // realises every band: the bank plays none.
        for (std::size_t i = 0; i < bandSlots; ++i)
        {
            if (spectralPath)
                handedOver[i] = filter.bands[i].active;
            else
                linearBands[i] = filter.bands[i];
            bankSettings.bands[i].active = false;
        }
    }
    else if (s.resolution <= 2)
        for (std::size_t i = 0; i < bandSlots; ++i)
        {
            // A dynamic gain band marked spectral goes to the spectral processor and is switched
            // off in the bank, or it would be applied twice. The other bands stay with the bank.
            auto& b = bankSettings.bands[i];
            if (b.active && b.dynamic && isGainShape (b.shape))
            {
                handedOver[i] = b.spectral;
                if (b.spectral)
                    b.active = false;
            }
        }
    // With latency the bypass is a fade to the delayed dry signal at the end of processInstance,
    // so the bank has to go on filtering; it gets the bypass itself when the plan has no latency.
    bankSettings.bypass = plan.latency != 0 ? 0 : filter.bypass;

    // Comes before the other stages are touched, so that a refusal leaves them and settings as
    // they were.
    if (! bank.update (bankSettings, immediate || plan.phaseMode == 2))
        return false;

    if (plan.naturalBlock != 0)
    {
        // The bank's designs of the configuration it now builds or plays.
        const auto& built = bank.fading ? bank.designBank (1 - bank.activeBank) : bank.activeDesignBank();
        using Arrival = NaturalPhaseCorrector::Arrival;
        natural.buildCorrection (bankSettings, built.staticDesigns,
                                 ! immediate ? Arrival::fading : resettingOnAudioThread ? Arrival::reset : Arrival::now);
    }
    if (plan.linearFftSize != 0)
    {
        // The kernel is built in small steps from runLinearPhase while audio runs. An immediate
        // change cannot wait for these and finishes the build here.
        linear.startKernelBuild (linearBands);
        if (immediate)
            linear.finishBuildNow();
    }
    if (spectralPath)
        spectral.configure (filter, handedOver, immediate, resettingOnAudioThread);
    if (immediate)
    {
        if (plan.linearFftSize != 0)
            linear.clearSignal();
        if (spectralPath)
            spectral.clearSignal();
        bypassMix = (filter.bypass != 0 && plan.latency != 0) ? 1.0 : 0.0;
    }

    setUpListen (s);
    // A gradual change leaves soloMix alone, and runSolo ramps it sample by sample.
    if (immediate)
        soloMix = (s.bypass == 0 && soloActive) ? 1.0 : 0.0;

    const bool outputSame = s.character == settings.character && s.autoGain == settings.autoGain
                            && s.midSide == settings.midSide && s.invert == settings.invert
                            && s.outputLevel == settings.outputLevel && s.outputPan == settings.outputPan
                            && s.gainScale == settings.gainScale;
    // Auto gain forces this part on each change, even if no output setting differs, because its
    // estimate depends on the bands. The bypass is passed on just for a plan without latency, as
    // with the bank. An estimate is skipped and taken as 0 dB while auto gain is off.
    if (! (outputSame && ! immediate && ! s.autoGain))
    {
        const double autoGainDb = s.autoGain ? estimateAutoGainDb (filter, sampleRate, channels) : 0.0;
        const bool bypassThrough = s.bypass != 0 && plan.latency == 0;
        const bool bandsSame = s.bands == settings.bands && s.gainScale == settings.gainScale;
        output.configure (OutputSettings::of (s), immediate, bypassThrough, bandsSame ? -1 : plan.latency, autoGainDb);
    }
    settings = s;
    return true;
}

void Engine::setUpListen (const Settings& s) noexcept
{
    // The editor's listen choice goes before the "solo" parameter. If the band is missing or
    // inactive, the early returns leave soloBand and soloDesign in place, so runSolo can fade out
    // through the filter that was heard.
    const int index = soloIndex >= 0 ? soloIndex : s.soloBand;
    if (index < 0 || index >= (int) bandSlots)
    {
        soloActive = false;
        return;
    }
    soloActive = s.bands[(std::size_t) index].active;
    if (! soloActive)
        return;
    const Band copy = listenedBand (s, index);
    // The memories belong to the old coefficients and are cleared with a new design. An unchanged
    // band keeps design and memories, so its sound runs on without a break.
    if (! (copy == soloBand) || soloDesign.count == 0)
    {
        designSoloFilter (soloDesign, copy, sampleRate);
        std::memset (soloMemories, 0, sizeof soloMemories);
    }
    soloBand = copy;
}

void Engine::setListenBand (int index) noexcept
{
    // -1 hands the choice back to the "solo" parameter. A repeated index returns early.
    if (index < -1 || index > 23 || index == soloIndex)
        return;
    soloIndex = index;
    setUpListen (settings);
}

bool Engine::applyInPlace (const Settings& s, bool immediate) noexcept
{
    if (! prepared || ! validateVeskelSettings (s, channels == 1 ? 1 : 2))
        return false;
    // Another plan means other latency or buffer sizes, and those are set up in prepare, not here.
    if (! (deriveVeskelProcessingPlan (s, sampleRate) == plan))
        return false;
    if (! immediate && busy())
        return false;
    if (sameConfiguration (s, settings))
        return true;
    return applySettings (s, immediate);
}

// Tells whether a change reaches parts that an in-place update would move separately. With a
// spectral processor that is a change to bands on both sides, bank and spectral, or to a band
// together with a global setting. Without one it takes two or more changed bands together with a
// global setting: a single band and a new output level are still changed in place.
bool Engine::needsCompanionSwitch (const Settings& current, const Settings& next) const noexcept
{
    const auto& active = activeInstance();
    const bool linearMode = active.plan.phaseMode == 2;
    const bool spectralResolution = active.plan.resolution <= 2;
    int changed = 0;
    bool spectralMarked = false, plainMarked = false;
    for (std::size_t b = 0; b < bandSlots; ++b)
    {
        const auto& c = current.bands[b];
        const auto& n = next.bands[b];
        if ((! c.active && ! n.active) || (c == n && current.gainScale == next.gainScale))
            continue;
        ++changed;
        // Both the old and the new record are looked at. A dynamic bell that goes from spectral to
        // plain marks both sides, since it has to vanish from one processor and appear in the
        // other.
        for (const Band* side : { &c, &n })
        {
            if (! side->active)
                continue;
            if (linearMode)
                spectralMarked = true;
            else if (side->dynamic && isGainShape (side->shape) && spectralResolution)
                (side->spectral ? spectralMarked : plainMarked) = true;
            else
                plainMarked = true;
        }
    }
    // Auto gain counts as a changed global while it is on, because a changed band then moves the
    // output gain as well.
    bool globals = current.character != next.character || current.autoGain != next.autoGain
                   || current.midSide != next.midSide || current.invert != next.invert
                   || current.outputLevel != next.outputLevel || current.outputPan != next.outputPan
                   || current.soloBand != next.soloBand || current.autoGain;
    if (! globals)
        globals = current.bypass != next.bypass;

    if (active.plan.spectralFftSize != 0)
        return (spectralMarked && plainMarked) || ((spectralMarked || plainMarked) && globals);
    return changed >= 2 && globals;
}

bool Engine::updateConfiguration (const Settings& s, bool immediate) noexcept
{
    auto& active = activeInstance();
    if (immediate)
    {
        // The change goes to the engine being heard. A switch still running is dropped afterwards,
        // and the active engine stays the active one.
        if (! active.applyInPlace (s, true))
            return false;
        switchPosition = -1;
        return true;
    }
    if (switchRunning())
        return false;
    if (companion == nullptr || ! needsCompanionSwitch (active.settings, s))
        return active.applyInPlace (s, false);
    if (active.busy())
        return false;
    // The idle instance's frames fall half a hop away from the active one's.
    const int hop = active.plan.spectralFftSize != 0 ? active.spectral.hop : 0;
    // The remainder keeps the offset within one hop: with hop = 512 and hopCounter = 100 the idle
    // engine starts at 356, which is 256 away. The frame work of the two engines then falls at
    // different times.
    const int offset = hop > 0 ? (hop / 2 + active.spectral.hopCounter) % hop : 0;
    auto* idle = idleInstance();
    if (idle == nullptr || ! idle->reconfigureCompanion (s, listenBand, offset))
        return false;
    switchPosition = 0;
    return true;
}

bool Engine::reconfigureCompanion (const Settings& s, int listen, int offset) noexcept
{
    if (! prepared || ! validateVeskelSettings (s, channels == 1 ? 1 : 2))
        return false;
    const auto next = deriveVeskelProcessingPlan (s, sampleRate);
    // Everything up to here leaves the engine as it was. From here on its signal state is erased,
    // which is possible because it is not being heard.
    if (! (next == plan) || next.linearFftSize != 0)
        return false;

    for (auto& line : dryDelay)
        std::fill (line.begin(), line.end(), 0.0f);
    delayIndex = 0;
    resetSectionCascade (soloDesign);
    std::memset (soloMemories, 0, sizeof soloMemories);
    soloIndex = listen;
    if (plan.naturalBlock != 0)
        natural.clearSignal();
    prepareOutputStage (channels, sampleRate);

    if (sameConfiguration (s, settings))
    {
        setUpListen (s);
        soloMix = (soloActive && s.bypass == 0) ? 1.0 : 0.0;
        bypassMix = (s.bypass != 0 && plan.latency > 0) ? 1.0 : 0.0;
    }
    else
    {
        // Tells applySettings that this immediate change runs on the audio thread; the flag
        // reaches the natural phase stage as Arrival::reset and goes to the spectral processor as
        // well.
        resettingOnAudioThread = true;
        const bool applied = applySettings (s, true);
        resettingOnAudioThread = false;
        if (! applied)
            return false;
    }

    // Follows applySettings so that the frame offset is the last word on where the spectral frames
    // fall.
    if (plan.spectralFftSize != 0)
        resetSpectralDynamics (offset);
    rebuildBank();
    return true;
}

void Engine::resetSpectralDynamics (int frameOffset) noexcept
{
    spectral.reset (frameOffset);
}

bool Engine::process (float* const* ch, int channelCount, int sampleCount, const float* const* key,
                      int keyChannelCount) noexcept
{
    if (! switchRunning())
        return activeInstance().processInstance (ch, channelCount, sampleCount, key, keyChannelCount);

    if ((channelCount != 1 && channelCount != 2) || sampleCount < 0)
        return false;
    if (sampleCount == 0)
        return true;
    if (ch == nullptr || ch[0] == nullptr || (channelCount == 2 && (ch[1] == nullptr || ch[1] == ch[0])))
        return false;

    auto& active = activeInstance();
    auto* idle = idleInstance();
    if (idle == nullptr)
        return false;
    // The idle engine starts from cleared delay lines, so its output has no past until the latency
    // has gone by; the spectral processor gets switchLength on top of that. With a latency of 1000
    // and a switchLength of 960, a spectral plan waits 1960 samples and ends at 2920.
    const int wait = (active.plan.spectralFftSize != 0 ? switchLength : 0) + active.plan.latency;
    const int total = wait + switchLength;

    int done = 0;
    while (done < sampleCount && switchRunning())
    {
        // A reconfigured instance still designing or computing curves is
        // not complete: both play, the active one is heard, and the switch
        // counts from the moment the other is complete.
        // Its steps and frames fall on its own stream, so the pieces of a
        // hold end where one may complete it.
        const bool holding = switchPosition == 0 && idle->stillBuilding();
        const int n = std::min ({ piece, sampleCount - done, holding ? idle->samplesToNextBuildStep() : total - switchPosition });
        float* real[2] = { ch[0] + done, channelCount == 2 ? ch[1] + done : nullptr };
        float* scratch[2] = { switchScratch[0], switchScratch[1] };
        // Both engines work in place, so the input is copied before the active one overwrites it.
        for (int c = 0; c < channelCount; ++c)
            std::memcpy (scratch[c], real[c], sizeof (float) * (std::size_t) n);
        const float* movedKey[2] = { nullptr, nullptr };
        const float* const* keyPiece = nullptr;
        if (key != nullptr && keyChannelCount > 0)
        {
            for (int c = 0; c < std::min (keyChannelCount, 2); ++c)
                movedKey[c] = key[c] != nullptr ? key[c] + done : nullptr;
            keyPiece = movedKey;
        }
        if (! active.processInstance (real, channelCount, n, keyPiece, keyChannelCount)
            || ! idle->processInstance (scratch, channelCount, n, keyPiece, keyChannelCount))
            return false;
        if (holding)
        {
            done += n;
            continue;
        }
        for (int j = 0; j < n; ++j)
        {
            const int p = switchPosition + j;
            if (p < wait)
                continue;
            // The weight runs from 1 / switchLength to exactly 1, so the last sample of the fade
            // is the new engine's alone and the change of roles after it makes no step.
            const double z = (double) (p - wait + 1) / switchLength;
            for (int c = 0; c < channelCount; ++c)
                real[c][j] = (float) ((1.0 - z) * real[c][j] + z * scratch[c][j]);
        }
        switchPosition += n;
        done += n;
        if (switchPosition >= total)
        {
            companionActive = ! companionActive;
            switchPosition = -1;
        }
    }
    // The switch ended inside this block. What is left goes through the newly active engine alone,
    // with the key pointers moved by the same number of samples.
    if (done < sampleCount)
    {
        float* rest[2] = { ch[0] + done, channelCount == 2 ? ch[1] + done : nullptr };
        const float* movedKey[2] = { nullptr, nullptr };
        const float* const* keyRest = nullptr;
        if (key != nullptr && keyChannelCount > 0)
        {
            for (int c = 0; c < std::min (keyChannelCount, 2); ++c)
                movedKey[c] = key[c] != nullptr ? key[c] + done : nullptr;
            keyRest = movedKey;
        }
        return activeInstance().processInstance (rest, channelCount, sampleCount - done, keyRest, keyChannelCount);
    }
    return true;
}

// Filters the dry signal, which has been delayed by the latency, and fades it in over the
// processed one, so that both line up in time. It reads dry from index 0 and therefore fits the
// piece just written by processInstance. A bypass fades the listening out, and once the mix has
// reached 0 the filter no longer runs.
void Engine::runSolo (float* const* ch, int n) noexcept
{
    const double target = (soloActive && settings.bypass == 0) ? 1.0 : 0.0;
    if (target == 0.0 && soloMix == 0.0)
        return;
    const bool stereoEngine = channels == 2;
    for (int i = 0; i < n; ++i)
    {
        if (soloMix != target)
            soloMix = std::clamp (soloMix + (target > soloMix ? 1.0 : -1.0) / rampLength, 0.0, 1.0);
        double solo[2] { dry[0][i], stereoEngine ? (double) dry[1][i] : 0.0 };
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < soloDesign.count; ++k)
            {
                const auto& s = soloDesign.sections[(std::size_t) k];
                double* m = soloMemories[c][k];
                const double x = solo[c];
                // m[0] and m[1] are the last two inputs of the section, m[2] and m[3] its last two
                // outputs.
                double y = s.b0 * x + s.b1 * m[0] + s.b2 * m[1] - s.a1 * m[2] - s.a2 * m[3];
                // The output is fed back through m[2], so one NaN or infinity would stay in the
                // section for good. The tiny bound ends a decaying tail before it reaches the slow
                // subnormal range.
                if (! std::isfinite (y) || std::fabs (y) <= 1e-300)
                    y = 0.0;
                m[1] = m[0];
                m[0] = x;
                m[3] = m[2];
                m[2] = y;
                solo[c] = y;
            }
        // Lets the listener hear the part of the image that the band works on. With 0.8 left and
        // 0.2 right, mid plays 0.5 on both sides, and side plays 0.3 and -0.3.
        if (stereoEngine)
            switch (soloBand.placement)
            {
                case left: solo[1] = 0.0; break;
                case right: solo[0] = 0.0; break;
                case mid: solo[0] = solo[1] = (solo[0] + solo[1]) / 2.0; break;
                case side:
                {
                    const double l = solo[0], r = solo[1];
                    solo[0] = (l - r) / 2.0;
                    solo[1] = (r - l) / 2.0;
                    break;
                }
                default: break;
            }
        for (int c = 0; c < channels; ++c)
        {
            const double out = ch[c][i];
            ch[c][i] = (float) (out + (solo[c] - out) * soloMix);
        }
    }
}

void Engine::runLinearPhase (float* const* p, int n) noexcept
{
    for (int done = 0; done < n;)
    {
        // Cuts the audio where a build step is due, so steps fall at the same spacing whatever the
        // host's block size. With 100 samples left on the countdown and 256 to play, 100 are
        // played, one step is made, and the countdown starts again. The rest carries over to the
        // next call.
        const int m = std::min (n - done, buildCountdown);
        float* q[2] = { p[0] + done, channels == 2 ? p[1] + done : nullptr };
        linear.process (q, m);
        done += m;
        buildCountdown -= m;
        if (buildCountdown == 0)
        {
            buildCountdown = buildInterval;
            if (linear.buildState != LinearPhaseConvolver::idle)
                linear.buildKernelStep (kernelBuildBudget * buildInterval / kernelBuildPiece);
        }
    }
}

void Engine::runNaturalPhase (float* const* p, int n) noexcept
{
    for (int done = 0; done < n;)
    {
        // The same countdown as in runLinearPhase; processInstance runs one of the two methods at
        // most, so they do not disturb each other.
        const int m = std::min (n - done, buildCountdown);
        float* q[2] = { p[0] + done, channels == 2 ? p[1] + done : nullptr };
        natural.process (q, m);
        done += m;
        buildCountdown -= m;
        if (buildCountdown == 0)
        {
            buildCountdown = buildInterval;
            if (natural.designing())
                natural.designStep (natural.stepBudget (buildInterval));
        }
    }
}

int Engine::samplesToNextBuildStep() const noexcept
{
    // The largest int means that no step is pending, and process then takes its piece size
    // instead. With both stages at work the nearer step decides, because a hold has to end right
    // where a build may be complete.
    int most = std::numeric_limits<int>::max();
    if (plan.naturalBlock != 0 && natural.designing())
        most = buildCountdown;
    if (plan.spectralFftSize != 0 && spectral.curvesPending())
        most = std::min (most, spectral.hop - spectral.hopCounter);
    return most;
}

bool Engine::processInstance (float* const* ch, int channelCount, int sampleCount, const float* const* key,
                              int keyChannelCount) noexcept
{
    if (! prepared || sampleCount < 0 || channelCount != channels)
        return false;
    if (sampleCount == 0)
        return true;
    if (ch == nullptr || ch[0] == nullptr || (channels == 2 && (ch[1] == nullptr || ch[1] == ch[0])))
        return false;

    const bool bypassed = settings.bypass == 1;
    // Without latency and listening nobody needs the dry copy, so the block goes through bank and
    // output stage in one call. soloMix is part of the test to let a listening fade finish on the
    // long path.
    if (plan.latency == 0 && soloMix == 0.0 && ! soloActive)
    {
        if (! bank.process (ch, channelCount, sampleCount, key, keyChannelCount))
            return false;
        output.process (ch, sampleCount, bypassed);
        return true;
    }

    const int ringLength = plan.latency + 1;
    for (int start = 0; start < sampleCount; start += piece)
    {
        const int n = std::min (piece, sampleCount - start);
        float* p[2] = { ch[0] + start, channels == 2 ? ch[1] + start : nullptr };
        for (int i = 0; i < n; ++i)
        {
            for (int c = 0; c < channels; ++c)
            {
                // Cleared before the sample enters the ring or a filter, where it would live on in
                // the history.
                if (! std::isfinite (p[c][i]))
                    p[c][i] = 0.0f;
                auto& ring = dryDelay[c];
                ring[(std::size_t) delayIndex] = p[c][i];
                dry[c][i] = ring[(std::size_t) ((delayIndex + 1) % ringLength)];
            }
            delayIndex = (delayIndex + 1) % ringLength;
        }

        const float* movedKey[2] = { nullptr, nullptr };
        const float* const* keyPiece = nullptr;
        if (key != nullptr && keyChannelCount > 0)
        {
            for (int c = 0; c < std::min (keyChannelCount, 2); ++c)
                movedKey[c] = key[c] != nullptr ? key[c] + start : nullptr;
            keyPiece = movedKey;
        }

        // The convolver replaces the bank. In phase mode 2 without a convolver neither runs, and
        // the spectral processor below plays all bands; in the other modes it follows the bank and
        // works on its output.
        if (plan.linearFftSize != 0)
            runLinearPhase (p, n);
        else if (plan.phaseMode != 2)
        {
            if (! bank.process (p, channels, n, keyPiece, keyChannelCount))
                return false;
            if (plan.naturalBlock != 0)
                runNaturalPhase (p, n);
        }
        if (plan.spectralFftSize != 0)
            spectral.process (p, n, keyPiece, keyPiece != nullptr ? keyChannelCount : 0);

        output.process (p, n, plan.latency == 0 ? bypassed : false);
        // Placed after the output stage, so level, pan and character do not colour the band being
        // listened to.
        runSolo (p, n);

        // The bypass comes last and fades to the delayed input, so going in or out of it neither
        // shifts the signal in time nor makes a step. At a full mix the dry sample is copied and
        // not computed, which keeps it exact.
        const double target = (bypassed && plan.latency > 0) ? 1.0 : 0.0;
        for (int i = 0; i < n; ++i)
        {
            if (bypassMix != target)
                bypassMix = std::clamp (bypassMix + (target > bypassMix ? 1.0 : -1.0) / rampLength, 0.0, 1.0);
            for (int c = 0; c < channels; ++c)
            {
                float out = p[c][i];
                if (bypassMix >= 1.0)
                    out = dry[c][i];
                else if (bypassMix > 0.0)
                    out = (float) (out + ((double) dry[c][i] - out) * bypassMix);
                p[c][i] = std::isfinite (out) ? out : 0.0f;
            }
        }
    }
    return true;
}

} // namespace orvik::veskel
