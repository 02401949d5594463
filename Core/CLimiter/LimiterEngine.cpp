#include "Core/CLimiter/LimiterEngine.h"

#include <algorithm>
#include <cmath>

#include "Core/CLimiter/LimiterParameters.h"
#include "engine/CoreFrame.h"
#include "engine/SettingsGate.h"
#include "engine/util/TargetClones.h"

namespace orvik::limiter
{
namespace
{

constexpr double pi = 3.14159265358979323846;
constexpr double kaiserBeta = 8.0;
constexpr double besselI0OfBeta = 427.56411572180474; // I0 (8)
constexpr double gainFloor = 1e-12;                   // -240 dB: the reduction never runs to infinity
constexpr std::uint64_t sumRefreshInterval = 8192;    // running sums are rebuilt this often against drift

// Zeroth-order modified Bessel function of the first kind, by its power
// series (40 terms reach double precision well beyond the Kaiser window's
// argument of 8).
double besselI0 (double z) noexcept
{
    double sum = 0.0, term = 1.0;
    for (int k = 0; k < 40; ++k)
    {
        if (k > 0)
            term *= (z / 2.0) / k;
        sum += term * term;
    }
    return sum;
}

double gainToReductionDb (double gain) noexcept
{
    return -20.0 * std::log10 (std::max (gainFloor, gain));
}

// The settings' ranges, from the parameter list; built on the message side
// by the engine's first preparation.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    static const Gate gate (buildLimiterParameterDescriptors(),
                            { Gate::plain ("threshold", &Settings::threshold), Gate::plain ("out-ceiling", &Settings::outCeiling),
                              Gate::plain ("release", &Settings::release), Gate::plain ("lookahead", &Settings::lookahead),
                              Gate::percent ("stereo-link", &Settings::stereoLink) });
    return gate;
}

} // namespace

__attribute__ ((always_inline)) inline void Engine::MinimumQueue::push (std::uint64_t position, double gain) noexcept
{
    const auto size = (std::int64_t) entries.size();
    while (tail != head)
    {
        const auto last = tail == 0 ? size - 1 : tail - 1;
        if (entries[(std::size_t) last].gain < gain)
            break;
        tail = last;
    }
    entries[(std::size_t) tail] = { position, gain };
    tail = tail + 1 == size ? 0 : tail + 1;
}

__attribute__ ((always_inline)) inline void Engine::MinimumQueue::dropExpired (std::uint64_t p, int windowLength) noexcept
{
    const auto size = (std::int64_t) entries.size();
    while (head != tail && entries[(std::size_t) head].position + (std::uint64_t) windowLength <= p)
        head = head + 1 == size ? 0 : head + 1;
}

bool Engine::prepare (int channelCount, bool, double rate)
{
    if (! isSupportedConfiguration (channelCount, rate))
        return false;

    settingsGate();
    sampleRate = rate;
    numChannels = channelCount;
    capacity = (int) std::lround (rate * (lowLatency ? 0.001 : 0.005));
    gainRingSize = 4 * (std::int64_t) capacity + 8;

    for (int ch = 0; ch < 2; ++ch)
    {
        for (auto* ring : { &mainRing[ch], &dryRing[ch] })
        {
            ring->buffer.assign ((std::size_t) capacity + detectorDelay + 1, 0.0f);
            ring->position = 0;
            ring->length = capacity + detectorDelay;
        }
        for (auto* ring : { &requiredGain[ch], &firstStage[ch], &secondStage[ch] })
            ring->assign ((std::size_t) gainRingSize, 1.0);
        queue[ch].entries.assign ((std::size_t) gainRingSize, QueueEntry {});
        queue[ch].clear();
    }

    designTruePeakFilters();

    const int kernelRamp = std::max (1, (int) std::lround (0.03 * rate));
    driveRamp.reset (kernelRamp, 1.0f);
    ceilingRamp.reset (kernelRamp, 1.0f);
    compensationRamp.reset (kernelRamp, 1.0f);
    bypassRamp.reset (std::max (1, (int) std::lround (0.01 * rate)), 0.0f);

    // A new engine starts from the default settings; a repeated preparation
    // keeps the ones it had, so one whose new settings are then refused
    // plays on as before instead of falling back to values nobody chose.
    prepared = true;
    counter = 0;
    updateCoefficients (settings);
    reset();
    return true;
}

void Engine::designTruePeakFilters() noexcept
{
    double bank[phases][taps] {};
    for (int p = 0; p < phases; ++p)
    {
        const double fraction = p / (double) phases;
        double sum = 0.0;
        for (int j = 0; j < taps; ++j)
        {
            const double x = (j - taps / 2) + fraction;
            const double sinc = std::fabs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
            const double a = x / (taps / 2);
            const double window = std::fabs (a) >= 1.0 ? 0.0 : besselI0 (kaiserBeta * std::sqrt (1.0 - a * a)) / besselI0OfBeta;
            bank[p][j] = sinc * window;
            sum += bank[p][j];
        }
        // Unit gain at DC for every phase, so a constant reads as itself.
        for (int j = 0; j < taps; ++j)
            bank[p][j] /= sum;
    }

    for (int j = 0; j < halfTaps; ++j)
    {
        const auto mirrored = taps - 1 - j;
        for (int p = 1; p <= 4; ++p)
            foldedBank[p - 1][j / 4][j % 4] = 0.5 * (bank[p][j] + bank[p][mirrored]);
        for (int p = 1; p <= 3; ++p)
            foldedBank[3 + p][j / 4][j % 4] = 0.5 * (bank[p][j] - bank[p][mirrored]);
    }
}

void Engine::updateCoefficients (const Settings& next) noexcept
{
    double d = (double) next.outCeiling - (double) next.threshold;
    if (next.gainLink)
        d = std::max (d, 0.0);

    driveGain = decibelsToGain ((float) d);
    ceilingGain = std::pow (10.0, next.outCeiling / 20.0);
    compensationGain = next.gainLink ? decibelsToGain ((float) -d) : 1.0f;
    driveRamp.setTarget (driveGain);
    ceilingRamp.setTarget ((float) ceilingGain);
    compensationRamp.setTarget (compensationGain);
    bypassRamp.setTarget (next.bypass ? 1.0f : 0.0f);

    truePeakOn = next.truePeak;
    autoReleaseOn = next.autoRelease;
    stereoLink = next.stereoLink;

    // Program-dependent release: a fast state at half the release time
    // recovers from short peaks, while a slow state that climbs over 400 ms
    // and falls at five times the release holds sustained limiting steady.
    const double r = next.release * 0.001;
    const double fast = next.autoRelease ? r / 2.0 : r;
    releaseCoefficient = std::exp (-1.0 / (std::max (1e-6, fast) * sampleRate));
    slowReleaseCoefficient = std::exp (-1.0 / (std::max (1e-6, 5.0 * r) * sampleRate));
    slowAttackCoefficient = 1.0 - std::exp (-1.0 / (0.4 * sampleRate));

    const long wanted = std::lround (next.lookahead * 0.001 * sampleRate);
    const int newWindow = wanted < 2 ? 2 : (int) std::min<long> (wanted, capacity);
    if (newWindow != window)
    {
        window = newWindow;
        if (prepared)
            resizePeakWindow (counter > 0);
    }
}

bool Engine::setSettings (const Settings& next, bool immediate)
{
    if (! settingsGate().apply (prepared, next, settings, [this] (const Settings& s) { updateCoefficients (s); }))
        return false;
    if (immediate)
    {
        driveRamp.reset (driveRamp.length, driveGain);
        ceilingRamp.reset (ceilingRamp.length, (float) ceilingGain);
        compensationRamp.reset (compensationRamp.length, compensationGain);
        bypassRamp.reset (bypassRamp.length, settings.bypass ? 1.0f : 0.0f);
    }
    return true;
}

void Engine::resizePeakWindow (bool floor) noexcept
{
    windowOffset = capacity - window;
    firstLength = window / 2 < 2 ? 1 : window / 2;
    secondLength = window - firstLength + 1;
    firstScale = 1.0 / firstLength;
    secondScale = 1.0 / secondLength;

    const std::uint64_t n = counter;
    for (int ch = 0; ch < 2; ++ch)
    {
        auto& q = queue[ch];
        q.clear();
        if (n == 0)
            q.push (0, 1.0);
        else
        {
            const std::uint64_t e = n < (std::uint64_t) windowOffset + 1 ? 0 : n - (std::uint64_t) windowOffset - 1;
            const std::uint64_t from = e >= (std::uint64_t) (window - 1) ? e - (std::uint64_t) (window - 1) : 0;
            for (auto position = from; position <= e; ++position)
                q.push (position, requiredGain[ch][(std::size_t) ringIndex (position)]);
        }

        if (floor)
        {
            // The window grew while running: gains required by peaks that the
            // old window had not reached yet now fall inside the averages'
            // span too, so the recent smoothed gains are held under the
            // deepest pending requirement.
            const auto lookBack = std::min<std::uint64_t> (n, 2 * (std::uint64_t) capacity + 2);
            double m = 1.0;
            for (std::uint64_t i = 1; i <= lookBack; ++i)
                m = std::min (m, requiredGain[ch][(std::size_t) ringIndex (n - i)]);
            const auto span = std::min<std::uint64_t> (n, (std::uint64_t) capacity + 2);
            for (std::uint64_t i = 1; i <= span; ++i)
            {
                const auto index = (std::size_t) ringIndex (n - i);
                firstStage[ch][index] = std::min (firstStage[ch][index], m);
                secondStage[ch][index] = std::min (secondStage[ch][index], m);
            }
            fastReleaseDb[ch] = std::max (fastReleaseDb[ch], gainToReductionDb (m));
        }
    }
    recomputeRunningSums();
}

void Engine::recomputeRunningSums() noexcept
{
    // Positions before 0 wrap onto entries still holding their initial 1.0.
    const auto last = (std::int64_t) ringIndex (counter + (std::uint64_t) gainRingSize - 1);
    const auto at = [&] (const std::vector<double>& ring, int back) {
        auto index = last - back;
        if (index < 0)
            index += gainRingSize;
        return ring[(std::size_t) index];
    };
    for (int ch = 0; ch < 2; ++ch)
    {
        firstSum[ch] = 0.0;
        for (int i = 0; i < firstLength; ++i)
            firstSum[ch] += at (firstStage[ch], i);
        secondSum[ch] = 0.0;
        for (int i = 0; i < secondLength; ++i)
            secondSum[ch] += at (secondStage[ch], i);
    }
}

void Engine::reset() noexcept
{
    for (int ch = 0; ch < 2; ++ch)
    {
        for (auto* ring : { &mainRing[ch], &dryRing[ch] })
        {
            std::fill (ring->buffer.begin(), ring->buffer.end(), 0.0f);
            ring->position = 0;
        }
        for (auto* ring : { &requiredGain[ch], &firstStage[ch], &secondStage[ch] })
            std::fill (ring->begin(), ring->end(), 1.0);
        detection[ch] = {};
        output[ch] = {};
        previousInterpolated[ch] = 0.0;
        fastReleaseDb[ch] = 0.0;
        slowReleaseDb[ch] = 0.0;
    }
    counter = 0;
    jumpToTarget (driveRamp);
    jumpToTarget (ceilingRamp);
    jumpToTarget (compensationRamp);
    bypassRamp.reset (bypassRamp.length, settings.bypass ? 1.0f : 0.0f);
    resizePeakWindow (false);
    inputPeak = outputPeak = outputTruePeak = 0.0f;
    smallestGain = 1.0;
}

// Inlined into both builds of process.
__attribute__ ((always_inline)) inline std::pair<double, double> Engine::measureTruePeak (const History& history) const noexcept
{
    const double* newest = history.newestFirst();
    const double* oldest = history.oldestFirst();
    Double4 a1 {}, a2 {}, a3 {}, a4 {}, b1 {}, b2 {}, b3 {};
#pragma GCC unroll 4
    for (int v = 0; v < halfTaps / 4; ++v)
    {
        // The newest sample was stored a moment ago as a scalar; a vector
        // load spanning it would stall until the store completes.
        Double4 n, o;
        if (v == 0)
            n = Double4 { history.latest, newest[1], newest[2], newest[3] };
        else
            __builtin_memcpy (&n, newest + 4 * v, sizeof (n));
        __builtin_memcpy (&o, oldest + 4 * v, sizeof (o));
        const Double4 s = n + o, d = n - o;
        a1 += foldedBank[0][v] * s;
        a2 += foldedBank[1][v] * s;
        a3 += foldedBank[2][v] * s;
        a4 += foldedBank[3][v] * s;
        b1 += foldedBank[4][v] * d;
        b2 += foldedBank[5][v] * d;
        b3 += foldedBank[6][v] * d;
    }
    // The seven sums at once, each as (x0 + x1) + (x2 + x3): first pairs of
    // rows interleaved, then halves.
    const Double4 zero {};
    const Double4 a12 = __builtin_shufflevector (a1, a2, 0, 4, 2, 6) + __builtin_shufflevector (a1, a2, 1, 5, 3, 7);
    const Double4 a34 = __builtin_shufflevector (a3, a4, 0, 4, 2, 6) + __builtin_shufflevector (a3, a4, 1, 5, 3, 7);
    const Double4 b12 = __builtin_shufflevector (b1, b2, 0, 4, 2, 6) + __builtin_shufflevector (b1, b2, 1, 5, 3, 7);
    const Double4 b3z = __builtin_shufflevector (b3, zero, 0, 4, 2, 6) + __builtin_shufflevector (b3, zero, 1, 5, 3, 7);
    const Double4 a = __builtin_shufflevector (a12, a34, 0, 1, 4, 5) + __builtin_shufflevector (a12, a34, 2, 3, 6, 7);
    const Double4 b = __builtin_shufflevector (b12, b3z, 0, 1, 4, 5) + __builtin_shufflevector (b12, b3z, 2, 3, 6, 7);
    // The larger of |A + B| and |A - B| is |A| + |B|; phase 4 has B = 0.
    using Bits4 = std::uint64_t __attribute__ ((vector_size (32)));
    constexpr std::uint64_t noSign = ~0ull >> 1;
    const Bits4 magnitudeMask = { noSign, noSign, noSign, noSign };
    const Double4 larger = (Double4) ((Bits4) a & magnitudeMask) + (Double4) ((Bits4) b & magnitudeMask);
    const double interpolated = std::max (std::max (larger[0], larger[1]), std::max (larger[2], larger[3]));
    return { interpolated, std::fabs (newest[taps / 2]) };
}

template <int numChannelsInUse>
__attribute__ ((always_inline)) inline void Engine::processFrames (float* const* channels, int numSamples) noexcept
{
    inputPeak = outputPeak = outputTruePeak = 0.0f;
    smallestGain = 1.0;

    // The rings never move while prepared; plain pointers keep the kernel
    // from reloading them after every store.
    double* required[2] = { requiredGain[0].data(), requiredGain[1].data() };
    double* first[2] = { firstStage[0].data(), firstStage[1].data() };
    double* second[2] = { secondStage[0].data(), secondStage[1].data() };

    auto k = ringIndex (counter);
    for (int i = 0; i < numSamples; ++i)
    {
        float x[2] {};
        for (int ch = 0; ch < numChannelsInUse; ++ch)
        {
            x[ch] = sanitiseInput (channels[ch][i]);
            inputPeak = std::max (inputPeak, std::fabs (x[ch]));
        }

        const float drive = driveRamp.next();
        const double ceiling = std::min (ceilingGain, (double) ceilingRamp.next());
        const float compensation = compensationRamp.next();
        const float bypass = bypassRamp.next();

        // Detection: how far the driven signal's peak around the sample 16
        // behind would exceed the ceiling, in dB.
        double reductionDb[2] {};
        for (int ch = 0; ch < numChannelsInUse; ++ch)
        {
            detection[ch].push ((double) (x[ch] * drive));
            const auto [interpolated, centre] = measureTruePeak (detection[ch]);
            // The interpolated maximum of the previous sample covers the span
            // on the centre's other side.
            const double peak = truePeakOn ? std::max ({ previousInterpolated[ch], interpolated, centre }) : centre;
            previousInterpolated[ch] = interpolated;
            reductionDb[ch] = peak > ceiling ? 20.0 * std::log10 (peak / ceiling) : 0.0;
        }
        if constexpr (numChannelsInUse == 2)
        {
            const double larger = std::max (reductionDb[0], reductionDb[1]);
            for (auto& r : reductionDb)
                r += stereoLink * (larger - r);
        }

        // Gain computer. A requirement written now enters the sliding minimum
        // C - W samples later and stays W samples; the two averages together
        // span W, so the gain reaches full depth exactly as the sample it was
        // measured on leaves the delay line.
        const std::uint64_t p = counter >= (std::uint64_t) windowOffset ? counter - (std::uint64_t) windowOffset : 0;
        const auto back = [&] (std::int64_t distance) {
            const auto index = k - distance;
            return (std::size_t) (index < 0 ? index + gainRingSize : index);
        };
        const std::size_t pIndex = counter >= (std::uint64_t) windowOffset ? back (windowOffset) : 0;
        const std::size_t firstOut = back (firstLength), secondOut = back (secondLength);
        double gain[2] {};
        for (int ch = 0; ch < numChannelsInUse; ++ch)
        {
            required[ch][k] = reductionDb[ch] == 0.0 ? 1.0 : std::exp (-reductionDb[ch] * decibelsToLogGainDouble);

            auto& q = queue[ch];
            q.push (p, required[ch][pIndex]);
            q.dropExpired (p, window);
            const double minimum = q.front();

            const double level = minimum >= 1.0 ? 0.0 : gainToReductionDb (minimum);
            double& fast = fastReleaseDb[ch];
            fast = level >= fast ? level : level + (fast - level) * releaseCoefficient;
            double reduction = fast;
            if (autoReleaseOn)
            {
                double& slow = slowReleaseDb[ch];
                if (level > slow)
                    slow += (level - slow) * slowAttackCoefficient;
                else
                    slow = level + (slow - level) * slowReleaseCoefficient;
                reduction = std::max (reduction, slow);
            }
            const double g1 = std::min (minimum, reduction > 0.0 ? std::exp (-reduction * decibelsToLogGainDouble) : 1.0);

            first[ch][k] = g1;
            firstSum[ch] += g1 - first[ch][firstOut];
            const double a1 = firstSum[ch] * firstScale;
            second[ch][k] = a1;
            secondSum[ch] += a1 - second[ch][secondOut];
            gain[ch] = std::min (1.0, secondSum[ch] * secondScale);
        }

        if (++counter % sumRefreshInterval == 0)
            recomputeRunningSums();
        k = k + 1 == gainRingSize ? 0 : k + 1;

        for (int ch = 0; ch < numChannelsInUse; ++ch)
        {
            const float main = mainRing[ch].push (x[ch] * drive);
            const float dry = dryRing[ch].push (x[ch]);
            smallestGain = std::min (smallestGain, gain[ch]);

            float y = (float) (gain[ch] * (double) main * (double) compensation);
            if (bypass >= 1.0f)
                y = dry;
            else if (bypass > 0.0f)
                y += (dry - y) * bypass;
            if (! std::isfinite (y))
            {
                reset();
                k = 0;
                y = 0.0f;
            }

            output[ch].push ((double) y);
            const auto [interpolated, centre] = measureTruePeak (output[ch]);
            outputPeak = std::max (outputPeak, std::fabs (y));
            outputTruePeak = std::max (outputTruePeak, (float) std::max (interpolated, centre));
            channels[ch][i] = y;
        }
    }
}

// On x86-64 Linux built twice, for AVX2 and for the baseline, picked once at
// load time: the true-peak dot products run twice as wide with AVX2. Both
// builds run the same additions and multiplications in the same order (no
// fused multiply-add), so they give the same bits.
ORVIK_CLONE_FOR_AVX2
bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;
    if (numChannels == 2)
        processFrames<2> (channels, numSamples);
    else
        processFrames<1> (channels, numSamples);
    return true;
}

void Engine::fillMeters (MeterSnapshot& meters) const noexcept
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
    meters[MeterSnapshot::gainReductionDb] = smallestGain >= 1.0 ? 0.0f : (float) gainToReductionDb (smallestGain);
    meters[MeterSnapshot::outputTruePeak] = outputTruePeak;
}

} // namespace orvik::limiter
