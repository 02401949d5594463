/*
 * Turns blocks of audio into the tape machine's output, in place. A block is cut into chunks, and
 * each chunk into runs during which the cross-fade between the two coefficient sets stays in one
 * state. A run steps the ramps, hum and generators first, then upsamples if needed, calls the
 * kernel, adds hum, downsamples and mixes with the delayed dry signal. Settings arrive between
 * blocks: levels become ramp targets at once, while a new design waits until a run can start it.
 * prepare must succeed before setSettings or process do anything.
 */
#include "Core/CTape/TapeEngine.h"

#include <algorithm>
#include <cmath>

#include "Core/CTape/TapeParameters.h"
#include "Core/CTape/TapeTables.h"
#include "engine/CoreFrame.h"
#include "engine/SettingsGate.h"
#include "engine/util/TargetClones.h"

namespace orvik::tape
{
namespace
{

// The settings' ranges, from the parameter list; built on the message side
// by the first engine's constructor. The switches and the bypass are flags.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    static const Gate gate (buildTapeParameterDescriptors(),
                            { Gate::plain ("input", &Settings::inputDb), Gate::plain ("output", &Settings::outputDb),
                              Gate::choice ("ips", &Settings::speed), Gate::choice ("tape", &Settings::tape),
                              Gate::choice ("cal", &Settings::cal), Gate::choice ("path", &Settings::path),
                              Gate::plain ("bias", &Settings::bias), Gate::plain ("hf-record-eq", &Settings::hfRecordEq),
                              Gate::plain ("sync-lf", &Settings::syncLf), Gate::plain ("sync-hf", &Settings::syncHf),
                              Gate::plain ("repro-lf", &Settings::reproLf), Gate::plain ("repro-hf", &Settings::reproHf),
                              Gate::choice ("emphasis", &Settings::emphasis), Gate::plain ("hum", &Settings::humDb),
                              Gate::plain ("hiss", &Settings::hissDb),
                              Gate::choice ("hum-frequency", &Settings::humFrequency) });
    return gate;
}

// What the coefficient sets are designed from; every other field is a level,
// a noise control or the bypass.
bool sameDesign (const Settings& a, const Settings& b) noexcept
{
    // Must list each field that updateCoefficients reads. One left out would change in settings
    // without the filters being redesigned.
    return a.speed == b.speed && a.tape == b.tape && a.cal == b.cal && a.path == b.path && a.emphasis == b.emphasis
           && a.autoCal == b.autoCal && a.bias == b.bias && a.hfRecordEq == b.hfRecordEq && a.syncLf == b.syncLf
           && a.syncHf == b.syncHf && a.reproLf == b.reproLf && a.reproHf == b.reproHf;
}

// A xorshift state of zero stays zero for good, so neither seed may be 0.
constexpr std::uint32_t generatorSeeds[2] = { 0x01234567u, 0x089ABCDEu };

// Mains hum at -81 dBFS and its third harmonic at -101 dBFS.
constexpr double humFundamental = 8.912509381337459e-05;
constexpr double humThird = 8.91250938133746e-06;
constexpr double twoPi = 6.283185307179586;

// +10 dB per pink-chain shelf: sqrt (10) - 1.
constexpr double pinkShelfGain = 2.1622776601683795;
// The low shelves sit a decade apart and run in series, so their gains add up to 30 dB at the
// bottom. That staircase approximates pink noise's fall of 10 dB per decade.
constexpr double pinkShelfHz[3] = { 20.0, 200.0, 2000.0 };

// Samples in a ramp, for example 0.03 s at 96000 Hz = 2880. The floor of 1 matters because the
// ramp and cross-fade steps are divided by this length.
int rampLength (double seconds, double rate) noexcept
{
    return std::max (1, (int) std::lround (seconds * rate));
}

} // namespace

Engine::Engine()
{
    // The gate is a function static, built on first use. Calling it here keeps that work out of
    // the first setSettings on the audio thread.
    settingsGate();
    designOversamplingFir (up);
    designOversamplingFir (down);
    generators[0] = generatorSeeds[0];
    generators[1] = generatorSeeds[1];
}

Engine::~Engine()
{
    destroyOversamplingFir (dry);
}

bool Engine::validate (const Settings& s) noexcept
{
    return settingsGate().accepts (s);
}

bool Engine::prepare (int channelCount, bool allowOversampling, double sampleRate)
{
    // A refused configuration returns before anything is written, so an earlier preparation stays
    // usable.
    if (! isSupportedConfiguration (channelCount, sampleRate))
        return false;

    hostRate = sampleRate;
    numChannels = channelCount;
    // 48000 Hz runs the kernel at 96000 Hz, while 88200 Hz and above run it at the host rate. This
    // must be set before dry.prepare, because getLatencySamples depends on it: 10 + 47 = 57 host
    // samples oversampled, 20 otherwise.
    oversampled = allowOversampling && sampleRate < 88000.0;
    up.clear();
    down.clear();
    fs = oversampled ? sampleRate * 2.0 : sampleRate;

    dry.prepare (getLatencySamples());

    // Both tables must be in place before the first use of a set: updateCoefficients dereferences
    // curves and the kernel dereferences halfBandTaps.
    curves = &buildMagnetisationCurves();
    halfBandTaps = &buildHalfBandTaps();

    for (auto* ramp : { &inputGain, &outputGain, &humGain, &tapePathOn, &noiseOn, &crossfade })
        ramp->length = rampLength (0.03, fs);
    // The mix ramp advances once per host sample, in processChunk, so its length comes from the
    // host rate: 480 samples at 48000 Hz.
    mix.length = rampLength (0.01, hostRate);
    for (int i = 0; i < 3; ++i)
        pinkShelves[i].design (pinkShelfHz[i], fs, pinkShelfGain, false);

    prepared = true;
    settings = Settings {};
    active = 0;
    updateCoefficients (sets[0], settings);
    sets[1] = sets[0];
    pending = false;
    // This only sets targets, which would start ramps from the old values. The reset that follows
    // puts the ramps on their targets and clears the states of both sets.
    updateNoiseLevels (settings);
    reset();
    return true;
}

// Compares with the last accepted settings, not with the design now running. While a design waits,
// a change of levels alone leaves pendingSettings as it is; its outdated levels do no harm, as
// only its design fields are used.
bool Engine::setSettings (const Settings& next, bool immediate)
{
    if (! prepared || ! validate (next))
        return false;

    if (! equals (next, settings))
    {
        if (! sameDesign (next, settings))
        {
            if (immediate)
            {
                // Redesigns the running set in place, keeping its filter states, and drops both a
                // running cross-fade and a waiting design.
                updateCoefficients (sets[active], next);
                crossfade.current = crossfade.target = 1.0f;
                crossfade.remaining = 0;
                pending = false;
            }
            else
            {
                pendingSettings = next;
                pending = true;
            }
        }
        updateNoiseLevels (next);
        settings = next;
    }

    if (immediate)
    {
        // Reached when an earlier, non-immediate call left a design waiting and this call brought
        // no new one. An immediate call has to leave nothing outstanding.
        if (pending)
        {
            updateCoefficients (sets[active], pendingSettings);
            pending = false;
        }
        crossfade.current = crossfade.target = 1.0f;
        crossfade.remaining = 0;
        jumpRamps();
    }
    return true;
}

// The cross-fade is not in the list; both callers settle it at 1 themselves.
void Engine::jumpRamps() noexcept
{
    for (auto* ramp : { &inputGain, &outputGain, &humGain, &tapePathOn, &noiseOn, &mix })
        ramp->jump();
}

void Engine::updateNoiseLevels (const Settings& s) noexcept
{
    inputGain.setTarget (decibelsToGain (s.inputDb));
    outputGain.setTarget (decibelsToGain (s.outputDb));
    humGain.setTarget (decibelsToGain (s.humDb));
    noiseOn.setTarget (s.noise ? 1.0f : 0.0f);
    // Gates the hiss only. Hum follows the noise switch alone and so is also present on the INPUT
    // path.
    tapePathOn.setTarget (s.path == pathSync || s.path == pathRepro ? 1.0f : 0.0f);
    mix.setTarget (s.bypass || s.path == pathThru ? 1.0f : 0.0f);

    // The levels are RMS levels (the generator's uniform values have an RMS
    // of 1 / sqrt 3) at a noise density that does not follow the rate. A
    // higher calibration level records the program hotter against the same
    // tape noise: the noise comes back lower by as much.
    const auto& row = noiseRows[eqStandard (s)];
    // With hissDb at 0, a calibration level of 6 dB gives m = 0 and one of 9 dB would give m = -3,
    // so both noises drop by 3 dB.
    const double m = s.hissDb - (calibrationLevelDb[s.cal] - 6.0);
    // White noise of fixed power spreads over a band that widens with the rate. At 192000 Hz the
    // amplitude is raised by sqrt 2 to keep the density of 96000 Hz; sqrt 3 undoes the generator's
    // RMS of 1 / sqrt 3.
    const double scale = std::sqrt (fs / 96000.0) * std::sqrt (3.0);
    hissLevel = decibelsToGain ((float) (row.hissBaseDb + hissOffsetDb[s.tape] + 18.3 + m)) * scale;
    lowNoiseLevel = decibelsToGain ((float) (row.lowNoiseBaseDb + lowNoiseOffsetDb[s.tape] + 10.4 + m)) * scale;
    hissShelf.designDb (row.hissShelfHz, fs, row.hissShelfDb, true);
    // Radians per internal sample, from 2 pi times 50 or 60 Hz. 50 Hz at 96000 Hz gives about
    // 0.00327.
    humIncrement = (s.humFrequency == 0 ? 314.1592653589793 : 376.99111843077515) / fs;
}

// The filters are recursive, so a non-finite value in a state would feed itself on. Both sets are
// cleared because both may be running in a cross-fade. Coefficients stay.
void Engine::clearState() noexcept
{
    up.clear();
    down.clear();
    for (auto& set : sets)
        set.clearStates();
    for (auto& shelf : pinkShelves)
        shelf.clear();
    hissShelf.clear();
}

// Does not touch pending: a design still waiting starts in the next run.
void Engine::reset() noexcept
{
    clearState();
    dry.clear();
    crossfade.current = crossfade.target = 1.0f;
    crossfade.remaining = 0;
    crossfade.step = 0.0f;
    humPhase = 0.0;
    generators[0] = generatorSeeds[0];
    generators[1] = generatorSeeds[1];
    jumpRamps();
    inputPeak = outputPeak = 0.0f;
}

// Call only once the previous cross-fade has ended, since the set overwritten here is the one that
// was fading out. Copying the running set first gives the new design its states, so it carries on
// from the same signal history; the old set stays in the other slot as the fade's source.
void Engine::startPendingDesign() noexcept
{
    const int next = 1 - active;
    sets[next] = sets[active];
    updateCoefficients (sets[next], pendingSettings);
    active = next;
    pending = false;
}

// Working arrays on processChunk's stack. The host-sample arrays are filled once per chunk and
// indexed from its start; the internal ones are refilled by each run and indexed from the run's
// start, so offsets of the two kinds must not be mixed.
struct Engine::Chunk
{
    float* const* channels;
    int start, count;
    float in[2][chunkSamples];
    float dry[2][chunkSamples];
    float mix[chunkSamples];

    // Per internal sample of the current run.
    double inputGain[maxKernelFrames], outputGain[maxKernelFrames];
    float fade[maxKernelFrames];     // the cross-fade towards the newer set
    double noiseLevel[maxKernelFrames]; // noise on x tape path on
    double hum[maxKernelFrames];
    DoublePair uniform[maxKernelFrames]; // the generators' values
};

void Engine::makeNoise (const Chunk& chunk, int from, int to, DoublePair* noise) noexcept
{
    // On copies, whose states stay in registers (see processSample).
    OnePoleShelf pink0 = pinkShelves[0], pink1 = pinkShelves[1], pink2 = pinkShelves[2], hiss = hissShelf;
    for (int f = from; f < to; ++f)
    {
        // The pink chain runs on every sample; the hiss shelf only while
        // noise is heard.
        const DoublePair q = chunk.uniform[f];
        const DoublePair p1 = pink0.run (q);
        const DoublePair p2 = pink1.run (p1);
        const DoublePair p3 = pink2.run (p2);
        const double b = chunk.noiseLevel[f];
        // With the level at zero the hiss shelf's state stands still, whereas the pink chain's
        // stays current for when the noise returns.
        noise[f] = b > 0.0 ? b * (hiss.run (q) * hissLevel + p3 * lowNoiseLevel) : DoublePair {};
    }
    // Only the states go back; the coefficients were not changed.
    pinkShelves[0].s = pink0.s;
    pinkShelves[1].s = pink1.s;
    pinkShelves[2].s = pink2.s;
    hissShelf.s = hiss.s;
}

int Engine::processRun (Chunk& chunk, int from) noexcept
{
    const int framesPerSample = oversampled ? 2 : 1;

    // Where this run's cross-fade state ends. A design waiting for the
    // cross-fade starts on the internal sample after it ends; a run ends
    // before a host sample in which that happens, unless it is the run's
    // first.
    const int remaining = crossfade.remaining;
    int swapFrame = -1;
    // With two internal samples per host sample the old fade may end halfway. If remaining is 1,
    // sample 0 takes its last step and the new design starts at sample 1.
    if (pending && remaining < framesPerSample)
        swapFrame = remaining;
    int end = chunk.count;
    if (swapFrame >= 0)
        end = from + (swapFrame + crossfade.length + framesPerSample - 1) / framesPerSample;
    else if (remaining > 0)
        end = from + (pending ? remaining / framesPerSample : (remaining + framesPerSample - 1) / framesPerSample);
    end = std::min (end, chunk.count);
    const bool twoSets = swapFrame >= 0 || remaining > 0;
    const int frames = (end - from) * framesPerSample;

    // What a non-finite output leaves running: ramps, hum, generators. Each
    // ramp steps once per internal sample; one that stands still gives its
    // value throughout.
    const auto follow = [frames] (Ramp& ramp, auto&& store) __attribute__ ((always_inline)) {
        if (ramp.remaining == 0)
            for (int f = 0; f < frames; ++f)
                store (f, ramp.current);
        else
            for (int f = 0; f < frames; ++f)
            {
                ramp.advance();
                store (f, ramp.current);
            }
    };
    float noiseOnNow[maxKernelFrames], humGainNow[maxKernelFrames];
    follow (inputGain, [&] (int f, float v) { chunk.inputGain[f] = v; });
    follow (outputGain, [&] (int f, float v) { chunk.outputGain[f] = v; });
    // Must come before tapePathOn, whose store multiplies by noiseOnNow.
    follow (noiseOn, [&] (int f, float v) { noiseOnNow[f] = v; });
    follow (tapePathOn, [&] (int f, float v) { chunk.noiseLevel[f] = (double) noiseOnNow[f] * (double) v; });
    follow (humGain, [&] (int f, float v) { humGainNow[f] = v; });
    for (int f = 0; f < frames; ++f)
    {
        if (f == swapFrame)
        {
            // The cross-fade towards the design that starts here (the sets
            // change over when the kernel reaches this sample).
            crossfade.current = 0.0f;
            crossfade.target = 1.0f;
            crossfade.remaining = crossfade.length;
            crossfade.step = 1.0f / (float) crossfade.length;
        }
        // Advancing right after the restart makes the first weight 1 / length, not 0, and the
        // weight reaches 1 after length samples.
        crossfade.advance();
        chunk.fade[f] = crossfade.current;
    }

    for (int f = 0; f < frames; ++f)
    {
        // The phase moves on even while the hum is silent. Taking off one full turn leaves the
        // third harmonic continuous too, as that is three of its turns.
        humPhase += humIncrement;
        if (humPhase > twoPi)
            humPhase -= twoPi;
        const double a = (double) humGainNow[f] * (double) noiseOnNow[f];
        chunk.hum[f] = a > 0.0 ? a * (humFundamental * std::sin (humPhase) + humThird * std::sin (3.0 * humPhase)) : 0.0;
    }

    for (int f = 0; f < frames; ++f)
        for (int ch = 0; ch < 2; ++ch)
        {
            // A xorshift step per channel and internal sample, whether or not noise is heard. Read
            // as signed and scaled by 2^-31, the state gives values in [-1, 1).
            auto& s = generators[ch];
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            chunk.uniform[f][ch] = (double) (std::int32_t) s * 0x1p-31;
        }

    // The rest restarts from the host sample after a non-finite output, on
    // cleared states.
    int first = from;
    while (first < end)
    {
        const int count = end - first;
        const int f0 = (first - from) * framesPerSample;
        float frameIn[2][maxKernelFrames];
        for (int ch = 0; ch < numChannels; ++ch)
        {
            if (oversampled)
                up.upBlock (ch, chunk.in[ch] + first, frameIn[ch] + f0, count);
            else
                std::copy_n (chunk.in[ch] + first, count, frameIn[ch] + f0);
        }
        // The kernel works on two lanes. In mono the second carries the same input and its result
        // is not written out.
        if (numChannels == 1)
            std::copy_n (frameIn[0] + f0, frames - f0, frameIn[1] + f0);

        DoublePair x[maxKernelFrames], noise[maxKernelFrames], y[maxKernelFrames], other[maxKernelFrames];
        for (int f = f0; f < frames; ++f)
            x[f] = DoublePair { frameIn[0][f], frameIn[1][f] } * chunk.inputGain[f];
        makeNoise (chunk, f0, frames, noise);

        int blendFrom = f0;
        // On a restart f0 is at least framesPerSample and so past swapFrame, which keeps the
        // design from being started twice.
        if (swapFrame >= f0)
        {
            // The running set up to the swap, then both.
            if (swapFrame > 0)
                processSample (sets[active], swapFrame, x, noise, y);
            startPendingDesign();
            blendFrom = swapFrame;
        }
        if (blendFrom < frames)
        {
            const int n = frames - blendFrom;
            processSample (sets[active], n, x + blendFrom, noise + blendFrom, y + blendFrom);
            if (twoSets)
            {
                processSample (sets[1 - active], n, x + blendFrom, noise + blendFrom, other + blendFrom);
                for (int f = blendFrom; f < frames; ++f)
                {
                    const double b = chunk.fade[f];
                    // b weights the newer set. At 1 the sum is skipped, so a non-finite value from
                    // the older set cannot get in through 0 * other.
                    if (b < 1.0)
                        y[f] = b * y[f] + (1.0 - b) * other[f];
                }
            }
        }

        // frameOut counts from the run's start, wet from the chunk's.
        float frameOut[2][maxKernelFrames], wet[2][chunkSamples];
        for (int f = f0; f < frames; ++f)
        {
            // Hum joins after the playback chain, so the output gain scales it but the input gain
            // does not.
            const DoublePair out = (y[f] + chunk.hum[f]) * chunk.outputGain[f];
            frameOut[0][f] = (float) out[0];
            frameOut[1][f] = (float) out[1];
        }
        for (int ch = 0; ch < numChannels; ++ch)
        {
            if (oversampled)
                down.downBlock (ch, frameOut[ch] + f0, wet[ch] + first, count);
            else
                std::copy_n (frameOut[ch] + f0, count, wet[ch] + first);
        }

        int next = end;
        for (int n = first; n < end; ++n)
        {
            const float m = chunk.mix[n];
            bool cleared = false;
            for (int ch = 0; ch < numChannels; ++ch)
            {
                const float d = chunk.dry[ch][n], w = wet[ch][n];
                // At full mix the dry sample passes unchanged, whatever w holds. Below that it is
                // a linear blend: w = 0.4, d = 0.8 and m = 0.25 give 0.5.
                float out = m >= 1.0f ? d : w + (d - w) * m;
                if (! std::isfinite (out))
                {
                    clearState();
                    cleared = true;
                    // Replaced before the peak is taken, so the meter stays finite. The remaining
                    // channel of this host sample is still written.
                    out = 0.0f;
                }
                outputPeak = std::max (outputPeak, std::fabs (out));
                chunk.channels[ch][chunk.start + n] = out;
            }
            if (cleared)
            {
                // What follows in wet was computed from the bad states, so it is dropped and
                // recomputed from the next host sample.
                next = n + 1;
                break;
            }
        }
        first = next;
    }
    return end;
}

void Engine::processChunk (float* const* channels, int start, int count) noexcept
{
    Chunk chunk;
    chunk.channels = channels;
    chunk.start = start;
    chunk.count = count;
    for (int ch = 0; ch < numChannels; ++ch)
    {
        // Later stages read this copy, because the output overwrites the channels and a restart
        // needs the input again.
        sanitiseBlock (channels[ch] + start, chunk.in[ch], count, inputPeak);
        // The dry line advances once per chunk, outside the runs, so a restart does not feed it
        // the same samples twice.
        dry.block (ch, chunk.in[ch], chunk.dry[ch], count);
    }
    if (numChannels == 1)
        std::copy_n (chunk.in[0], count, chunk.in[1]);
    for (int n = 0; n < count; ++n)
    {
        mix.advance();
        chunk.mix[n] = mix.current;
    }

    for (int from = 0; from < count;)
        from = processRun (chunk, from);
}

ORVIK_CLONE_FOR_AVX2
bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;

    inputPeak = outputPeak = 0.0f;
    // A chunk holds half of maxKernelFrames, so that it still fits the kernel's buffers when
    // oversampling doubles it.
    for (int start = 0; start < numSamples; start += chunkSamples)
        processChunk (channels, start, std::min (chunkSamples, numSamples - start));
    return true;
}

// The input peak belongs to the signal before the input gain, the output peak to the final signal
// after the dry mix.
void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
}

} // namespace orvik::tape
