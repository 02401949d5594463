/*
 * Tests how a four-path impulse response is turned into a forward and a reverse version for the
 * engine: accepted ranges, lengths, latency, energy, overview points and both ways of changing the
 * length. Most tests build decaying noise with roomPaths, load it through identified and pass it
 * with a ShadelTiming to prepareTransformedIr. The stretch is also called directly and held
 * against referenceStretch, a slow double-precision version kept in this file. Refusals are
 * checked by their exact message, and in several tests by a marker value that must survive in the
 * output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "Core/CShadel/IrTransform.h"

using namespace orvik::shadel;

namespace
{

// These texts are compared in full, so a change of wording in the implementation has to be made
// here as well.
const char* const formatMessage = "C-Shadel supports mono/stereo, 44.1..192 kHz, blocks 1..8192.";
const char* const boundMessage = "C-Shadel transformed IR exceeds its eight-second preparation bound.";
const char* const guardMessage = "C-Shadel IR transform failed its shared-energy normalisation guard.";

constexpr double twoPi = 2.0 * std::numbers::pi;

// Calls value path by path with the sample index rising. roomPaths relies on this order, because
// its generator carries state from one call to the next.
juce::AudioBuffer<float> fourPaths (int length, const std::function<float (int path, int i)>& value)
{
    juce::AudioBuffer<float> b (numIrPaths, length);
    for (int p = 0; p < numIrPaths; ++p)
        for (int i = 0; i < length; ++i)
            b.setSample (p, i, value (p, i));
    return b;
}

// A decaying noise burst on the direct paths, quieter on the cross paths.
juce::AudioBuffer<float> roomPaths (int length, double rate)
{
    // The fixed seed makes two calls with the same arguments return identical buffers.
    juce::Random random (7);
    return fourPaths (length, [&] (int p, int i) {
        const float level = p == pathLL || p == pathRR ? 0.5f : 0.1f;
        // Noise in -1..1 is scaled by the level, so no sample exceeds 0.5. The envelope reaches
        // about 0.001 after 0.4 seconds, which is sample 19200 at 48 kHz.
        return level * (random.nextFloat() * 2.0f - 1.0f) * (float) std::exp (-6.9 * i / (0.4 * rate));
    });
}

// Takes the buffer by value, so a caller can keep its own copy to compare with. A failed load is
// reported with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value; the test then goes on with whatever ir holds.
ImpulseResponse identified (juce::AudioBuffer<float> paths, double rate)
{
    ImpulseResponse ir;
    EXPECT_TRUE (identifyImpulseResponse (ir, std::move (paths), "CVL_IR_USER", juce::String::repeatedString ("5", 64), rate).wasOk());
    return ir;
}

ShadelTiming timing (double riseSeconds, double space, bool stretch = false)
{
    ShadelTiming t;
    t.riseSeconds = riseSeconds;
    t.space = space;
    t.stretch = stretch;
    return t;
}

// The frequency of a buffer's strongest partial in a window, by a fine
// direct search of the DFT magnitude.
double dominantHz (const float* x, int start, int count, double rate, double lowHz, double highHz)
{
    // Tries whole hertz from lowHz to highHz. The strict comparison below keeps the lower of two
    // equal magnitudes, and silence returns 0.
    double best = 0.0, bestHz = 0.0;
    for (double hz = lowHz; hz <= highHz; hz += 1.0)
    {
        std::complex<double> sum;
        for (int i = 0; i < count; ++i)
        {
            // The Hann window keeps a partial's energy close to its own frequency, so the cut
            // edges of the excerpt do not move the maximum.
            const double w = 0.5 - 0.5 * std::cos (twoPi * i / count);
            sum += w * (double) x[start + i] * std::polar (1.0, -twoPi * hz * i / rate);
        }
        if (std::abs (sum) > best)
        {
            best = std::abs (sum);
            bestHz = hz;
        }
    }
    return bestHz;
}

// The stretch of one path written out from its definition, every step in
// double precision, with a direct DFT in place of the FFT. It holds the
// implementation to the algorithm; slow, so only for short signals.
std::vector<double> referenceStretch (const std::vector<double>& x, int newLength, double rate)
{
    const int length = (int) x.size();
    const double r = (double) newLength / length;
    // The frame is the first power of two from 2048 up that covers 2048 samples' worth of time at
    // 48 kHz. Rates below 48 kHz stay at 2048.
    int n = 2048;
    while (n < (int) (2048.0 * std::max (1.0, rate / 48000.0)))
        n *= 2;
    const int hs = n / 4;
    // Output frames are hs apart and input frames ha apart. Going from 600 to 900 samples gives r
    // = 1.5, so hs = 512 makes ha about 341.33. The input step is fractional, which is why samples
    // are interpolated below.
    const double ha = hs / r;
    const int half = n / 2;
    std::vector<double> w ((std::size_t) n);
    // A periodic Hann window, divided by n and not n - 1. It is applied before the transform and
    // again before the overlap-add.
    for (int k = 0; k < n; ++k)
        w[(std::size_t) k] = 0.5 - 0.5 * std::cos (twoPi * k / n);

    // The DFT factor for bin b and sample k repeats every n, so one table indexed by b * k modulo
    // n serves both the forward and the inverse transform.
    std::vector<std::complex<double>> twiddle ((std::size_t) n);
    for (int k = 0; k < n; ++k)
        twiddle[(std::size_t) k] = std::polar (1.0, -twoPi * k / n);

    std::vector<double> acc ((std::size_t) newLength, 0.0), wsum ((std::size_t) newLength, 0.0);
    std::vector<double> prevPhi ((std::size_t) half + 1), prevSyn ((std::size_t) half + 1);
    // Frames reach before the start and past the end of the signal; both sides read as silence.
    const auto at = [&] (std::int64_t i) { return i >= 0 && i < length ? x[(std::size_t) i] : 0.0; };
    // The count runs past the last frame that can touch the output. For 600 to 900 samples at 48
    // kHz frames 0..6 are computed, while frame 4 already starts at output sample 1024.
    for (int frame = 0; frame <= (n + newLength) / hs + 1; ++frame)
    {
        std::vector<double> in ((std::size_t) n);
        for (int k = 0; k < n; ++k)
        {
            // The middle of the window, k = n / 2, sits on input position frame * ha, just as it
            // sits on frame * hs in the output. Frame 0 is therefore centred on sample 0, half of
            // it before the signal.
            const double pos = frame * hs / r - n / 2 + k;
            const double f = std::floor (pos);
            const double t = pos - f;
            // Linear interpolation between the two neighbouring samples: at position 341.25 sample
            // 341 counts 0.75 and sample 342 counts 0.25.
            in[(std::size_t) k] = (at ((std::int64_t) f) * (1.0 - t) + at ((std::int64_t) f + 1) * t) * w[(std::size_t) k];
        }
        std::vector<double> mag ((std::size_t) half + 1), phi ((std::size_t) half + 1), adv ((std::size_t) half + 1), syn ((std::size_t) half + 1);
        for (int b = 0; b <= half; ++b)
        {
            std::complex<double> sum;
            for (int k = 0; k < n; ++k)
                sum += in[(std::size_t) k] * twiddle[(std::size_t) (((std::int64_t) b * k) % n)];
            mag[(std::size_t) b] = std::abs (sum);
            phi[(std::size_t) b] = std::arg (sum);
            // The first frame has no predecessor to measure an advance from, so it keeps its own
            // phases.
            if (frame == 0)
                adv[(std::size_t) b] = phi[(std::size_t) b];
            else
            {
                const double omega = twoPi * b / n;
                // How far the measured phase advance departs from that of a tone exactly on the
                // bin. Wrapped to half a turn either way, it gives the true frequency. A 1000 Hz
                // tone at 48 kHz lies a third of a bin below bin 43 of 2048; with ha = 341.33 the
                // wrapped value there is about -0.35 radians.
                double d = phi[(std::size_t) b] - prevPhi[(std::size_t) b] - omega * ha;
                d -= twoPi * std::round (d / twoPi);
                // d / ha + omega is the frequency in radians per sample. Multiplied by the output
                // hop, it continues from the phase that the previous frame was actually written
                // with.
                adv[(std::size_t) b] = (d / ha + omega) * hs + prevSyn[(std::size_t) b];
            }
        }
        std::vector<int> peaks;
        for (int b = 0; b <= half; ++b)
        {
            const auto m = [&] (int j) { return mag[(std::size_t) j]; };
            // A peak must stand above two bins on either side. The lower side is compared
            // strictly, so on a flat top the lowest bin wins. Bins 0 and 1 look only upwards, and
            // the top two bins only downwards, which keeps the indices within 0..half.
            const bool peak = b == 0   ? m (0) >= m (1) && m (0) >= m (2)
                              : b == 1 ? m (1) >= m (2) && m (1) >= m (3)
                                       : m (b) > m (b - 1) && m (b) > m (b - 2) && (b > half - 2 || (m (b) >= m (b + 1) && m (b) >= m (b + 2)));
            if (peak)
                peaks.push_back (b);
        }
        for (int b = 0; b <= half; ++b)
        {
            // Starting from b itself means that a frame without peaks lets each bin advance on its
            // own.
            int p = b, distance = 1 << 30;
            // With peaks at bins 10 and 14, bin 12 is equally far from both and stays with 10.
            for (const int q : peaks) // ascending: a tie keeps the lower
                if (std::abs (q - b) < distance)
                {
                    distance = std::abs (q - b);
                    p = q;
                }
            // A bin near a peak takes the peak's new phase plus the offset it had from the peak in
            // the input. This keeps the partial's bins in step with each other; separate advances
            // would let them drift apart and smear the sound.
            syn[(std::size_t) b] = p == b ? adv[(std::size_t) b] : adv[(std::size_t) p] + phi[(std::size_t) b] - phi[(std::size_t) p];
        }
        // The next frame needs both sets: the measured phases to find the frequency, the written
        // ones to continue from. Mixing them up would break the phase from frame to frame.
        prevPhi = phi;
        prevSyn = syn;
        std::vector<std::complex<double>> bins ((std::size_t) half + 1);
        for (int b = 0; b <= half; ++b)
            bins[(std::size_t) b] = std::polar (mag[(std::size_t) b], syn[(std::size_t) b]);
        for (int k = 0; k < n; ++k)
        {
            // The inverse of a real signal's spectrum from its bins 0..N/2:
            // bins 1..N/2-1 stand for their mirror images too.
            double s = bins[0].real() + bins[(std::size_t) half].real() * (k % 2 == 0 ? 1.0 : -1.0);
            for (int b = 1; b < half; ++b)
                s += 2.0 * (bins[(std::size_t) b] * std::conj (twiddle[(std::size_t) (((std::int64_t) b * k) % n)])).real();
            // The forward sum is unscaled, so the whole factor 1 / n falls here.
            s /= n;
            const int position = frame * hs - n / 2 + k;
            if (position >= 0 && position < newLength)
            {
                // The second windowing fades each frame at its edges. The squared window is summed
                // alongside because every sample has passed through the window twice.
                acc[(std::size_t) position] += s * w[(std::size_t) k];
                wsum[(std::size_t) position] += w[(std::size_t) k] * w[(std::size_t) k];
            }
        }
    }
    std::vector<double> out ((std::size_t) newLength);
    // Dividing by the summed squares undoes the overlap gain, also near the ends where fewer
    // frames meet. Below 1e-9 there is nothing meaningful to divide by, and the sample is 0.
    for (int j = 0; j < newLength; ++j)
        out[(std::size_t) j] = wsum[(std::size_t) j] > 1e-9 ? acc[(std::size_t) j] / wsum[(std::size_t) j] : 0.0;
    return out;
}

} // namespace

// Limits are inclusive: space 0.25 to 2, beats 1/32 to 16, and a rise of either 0 or 0.001 to 4
// seconds, so 0.0009 is refused although 0 passes. The seconds are checked even with riseSync on,
// as it is in every case here.
TEST (IrTransform, RiseSpaceBounds)
{
    struct Case
    {
        double riseSeconds, space, riseBeats;
        bool accepted;
    };
    // NaN makes every ordered comparison false, so a check that only looks for values too small or
    // too large would accept it.
    const double nan = std::nan ("");
    const Case cases[] = {
        { 0.5, 1.0, 1.0, true },      { 0.0, 1.0, 1.0, true },      { 0.001, 0.25, 0.03125, true }, { 4.0, 2.0, 16.0, true },
        { 0.0009, 1.0, 1.0, false },  { 4.001, 1.0, 1.0, false },   { -0.5, 1.0, 1.0, false },      { nan, 1.0, 1.0, false },
        { 0.5, 0.249, 1.0, false },   { 0.5, 2.01, 1.0, false },    { 0.5, nan, 1.0, false },       { 0.5, INFINITY, 1.0, false },
        { 0.5, 1.0, 0.03, false },    { 0.5, 1.0, 16.5, false },    { 0.5, 1.0, nan, false },
    };
    for (const auto& c : cases)
    {
        ShadelTiming wanted = timing (c.riseSeconds, c.space);
        wanted.riseBeats = c.riseBeats;
        wanted.riseSync = true;
        wanted.tempoBpm = 97.0;
        wanted.anticipate = true;
        ShadelTiming stored;
        // A marker that no case uses: finding it again shows that a refusal left stored alone.
        stored.riseSeconds = 1.5;
        const auto result = validateRiseSpace (wanted, stored);
        EXPECT_EQ (result.wasOk(), c.accepted) << c.riseSeconds << " " << c.space << " " << c.riseBeats;
        if (c.accepted)
        {
            EXPECT_EQ (stored.riseSeconds, c.riseSeconds);
            EXPECT_EQ (stored.space, c.space);
            EXPECT_EQ (stored.riseBeats, c.riseBeats);
            EXPECT_TRUE (stored.riseSync);
            EXPECT_EQ (stored.tempoBpm, 97.0);
            EXPECT_TRUE (stored.anticipate);
        }
        else
        {
            EXPECT_EQ (result.getErrorMessage(), "C-Shadel RISE/SPACE is outside the declared prototype bounds.");
            EXPECT_EQ (stored.riseSeconds, 1.5);
        }
    }
}

// Each refused case breaks one limit and keeps the other values valid, so the shared message can
// only come from that limit. The rates lie one hertz outside the range.
TEST (IrTransform, EngineFormatAndStoredIrAreChecked)
{
    const auto ir = identified (roomPaths (480, 48000.0), 48000.0);
    struct Case
    {
        int maxBlock, channels;
        double rate;
        bool accepted;
    };
    const Case cases[] = {
        { 64, 2, 48000.0, true },  { 1, 1, 44100.0, true },   { 8192, 2, 192000.0, true }, { 0, 2, 48000.0, false },
        { 8193, 2, 48000.0, false }, { 64, 0, 48000.0, false }, { 64, 3, 48000.0, false },   { 64, 2, 44099.0, false },
        { 64, 2, 192001.0, false }, { 64, 2, std::nan (""), false },
    };
    for (const auto& c : cases)
    {
        TransformedIr result;
        const auto outcome = prepareTransformedIr (ir, timing (0.01, 1.0), c.maxBlock, c.channels, c.rate, result);
        EXPECT_EQ (outcome.wasOk(), c.accepted) << c.maxBlock << " " << c.channels << " " << c.rate;
        if (! c.accepted)
        {
            EXPECT_EQ (outcome.getErrorMessage(), juce::String (formatMessage));
        }
    }

    // The engine format passed with it is valid, so the refusal has to come from the check of the
    // impulse response.
    ImpulseResponse never; // nothing loaded
    TransformedIr result;
    EXPECT_EQ (prepareTransformedIr (never, timing (0.5, 1.0), 64, 2, 48000.0, result).getErrorMessage(),
               "C-Shadel requires an identified four-path LL/LR/RL/RR IR, 8..384 kHz, at most 4 seconds.");
}

// The forward length is the duration of the loaded IR times space at the engine rate: 1 s with
// space 1.5 at 96 kHz gives 144000. The reverse length is the rise at the engine rate, or the IR's
// own duration without space when the rise is 0, here 96000. EXPECT lets the loop go on, so one
// run reports all failing cases by name.
TEST (IrTransform, Lengths)
{
    struct Case
    {
        const char* name;
        int irLength;
        double irRate, engineRate;
        ShadelTiming timing;
        int forward, reverse;
    };
    // The rise of 0.5 s left in place would give 24000 samples at 48 kHz. No synced case expects
    // that, so a tempo that is ignored shows up.
    const auto synced = [] (double beats, double bpm) {
        auto t = timing (0.5, 1.0);
        t.riseSync = true;
        t.riseBeats = beats;
        t.tempoBpm = bpm;
        return t;
    };
    // A synced rise lasts beats * 60 / BPM seconds, held to 1 ms..4 s. 16 beats at 120 BPM are 8 s
    // and become 4 s; 1/32 beat at 999 BPM is about 1.877 ms, or 90 samples at 48 kHz; at 5000 BPM
    // it is 0.375 ms and is raised to 1 ms, or 48 samples.
    const Case cases[] = {
        { "same rate", 24000, 48000.0, 48000.0, timing (0.5, 1.0), 24000, 24000 },
        { "space and rise 0", 44100, 44100.0, 96000.0, timing (0.0, 1.5), 144000, 96000 },
        { "rise 0.001 at 44.1 kHz", 441, 44100.0, 44100.0, timing (0.001, 0.25), 110, 44 },
        { "half a sample rounds up", 4410, 44100.0, 44100.0, timing (0.5, 0.25), 1103, 22050 },
        { "16 beats at 120 BPM limited to 4 s", 4800, 48000.0, 48000.0, synced (16.0, 120.0), 4800, 192000 },
        { "1/32 beat at 999 BPM", 480, 48000.0, 48000.0, synced (0.03125, 999.0), 480, 90 },
        { "synced rise below 1 ms", 480, 48000.0, 48000.0, synced (0.03125, 5000.0), 480, 48 },
        { "under 2 samples become 1", 1, 384000.0, 44100.0, timing (0.001, 0.25), 1, 44 },
        { "4 s IR with space 2: exactly 8 s", 32000, 8000.0, 44100.0, timing (4.0, 2.0), 352800, 176400 },
        { "stretched", 4800, 48000.0, 96000.0, timing (0.0, 1.7, true), 16320, 9600 },
    };
    for (const auto& c : cases)
    {
        const auto ir = identified (roomPaths (c.irLength, c.irRate), c.irRate);
        TransformedIr result;
        const auto outcome = prepareTransformedIr (ir, c.timing, 64, 2, c.engineRate, result);
        EXPECT_TRUE (outcome.wasOk()) << c.name << ": " << outcome.getErrorMessage();
        EXPECT_EQ (result.forwardLength, c.forward) << c.name;
        EXPECT_EQ (result.reverseLength, c.reverse) << c.name;
        EXPECT_EQ (result.forward.getNumSamples(), c.forward) << c.name;
        EXPECT_EQ (result.reverse.getNumSamples(), c.reverse) << c.name;
        EXPECT_EQ (result.forward.getNumChannels(), numIrPaths);
        EXPECT_EQ (result.anticipationLatency, 0) << c.name;
        EXPECT_EQ (result.assetId, "CVL_IR_USER");
        EXPECT_EQ (result.sha256, juce::String::repeatedString ("5", 64));
    }
}

// The IR lasts 4 s, so space 2.0001 asks for 8.0004 s and is just too long, while a space of 2
// passes in the Lengths test.
TEST (IrTransform, EightSecondBound)
{
    const auto ir = identified (roomPaths (32000, 8000.0), 8000.0);
    TransformedIr result;
    // A value that no preparation here would produce, used to see whether a refused call wrote to
    // the result.
    result.forwardLength = 77;
    EXPECT_EQ (prepareTransformedIr (ir, timing (0.5, 2.0001), 64, 2, 48000.0, result).getErrorMessage(), juce::String (boundMessage));
    EXPECT_EQ (result.forwardLength, 77) << "a refusal changed the result";

    // prepareTransformedIr does not repeat the 4-second rise limit of validateRiseSpace; it
    // refuses only beyond 8 s. Exactly 8 s passes and gives 384000 samples at 48 kHz.
    auto t = timing (8.0001, 1.0);
    EXPECT_EQ (prepareTransformedIr (ir, t, 64, 2, 48000.0, result).getErrorMessage(), juce::String (boundMessage));
    t.riseSeconds = 8.0;
    ASSERT_TRUE (prepareTransformedIr (ir, t, 64, 2, 48000.0, result).wasOk());
    EXPECT_EQ (result.reverseLength, 384000);
    // The rise is still the accepted 8 s, so this refusal is due to the NaN alone.
    t.space = std::nan ("");
    EXPECT_EQ (prepareTransformedIr (ir, t, 64, 2, 48000.0, result).getErrorMessage(), juce::String (boundMessage));
}

TEST (IrTransform, AnticipationLatency)
{
    const auto ir = identified (roomPaths (480, 48000.0), 48000.0);
    struct Case
    {
        double riseSeconds;
        bool anticipate;
        int latency;
    };
    // With anticipation the latency is the reverse length less one: 0.01 s is 480 samples at 48
    // kHz and gives 479, 0.001 s is 48 and gives 47.
    const Case cases[] = { { 0.01, true, 479 }, { 0.01, false, 0 }, { 0.001, true, 47 } };
    for (const auto& c : cases)
    {
        auto t = timing (c.riseSeconds, 1.0);
        t.anticipate = c.anticipate;
        TransformedIr result;
        ASSERT_TRUE (prepareTransformedIr (ir, t, 64, 2, 48000.0, result).wasOk());
        EXPECT_EQ (result.anticipationLatency, c.latency) << c.riseSeconds << " " << c.anticipate;
    }
    // A reverse IR of one sample delays nothing.
    const auto oneSample = identified (roomPaths (1, 44100.0), 44100.0);
    // A rise of 0 takes the length of the IR, which is what brings the reverse down to a single
    // sample.
    auto t = timing (0.0, 1.0);
    t.anticipate = true;
    TransformedIr result;
    ASSERT_TRUE (prepareTransformedIr (oneSample, t, 64, 2, 44100.0, result).wasOk());
    EXPECT_EQ (result.reverseLength, 1);
    EXPECT_EQ (result.anticipationLatency, 0);
}

// With equal rates, space 1 and rise 0, both outputs are as long as the IR and the normalisation
// gain has to be exactly 1. The samples are compared without tolerance, so any interpolation or
// rescaling on this route fails the test.
TEST (IrTransform, SameRateVarispeedCopiesAndReverses)
{
    const auto paths = roomPaths (3000, 48000.0);
    const auto ir = identified (paths, 48000.0);
    TransformedIr result;
    ASSERT_TRUE (prepareTransformedIr (ir, timing (0.0, 1.0), 64, 2, 48000.0, result).wasOk());
    for (int p = 0; p < numIrPaths; ++p)
        for (int i = 0; i < 3000; ++i)
        {
            ASSERT_EQ (result.forward.getSample (p, i), paths.getSample (p, i)) << p << " " << i;
            ASSERT_EQ (result.reverse.getSample (p, i), paths.getSample (p, 2999 - i)) << p << " " << i;
        }
    EXPECT_EQ (result.forwardOverview, irOverview (paths, 3000));
    EXPECT_EQ (result.reverseOverview, irOverview (result.reverse, 3000));
    // The noise decays, so its overview differs from that of its mirror image. This catches one
    // overview being stored for both.
    EXPECT_NE (result.forwardOverview, result.reverseOverview);
}

TEST (IrTransform, EnergyIsNormalisedToTheLoadedIr)
{
    // The pair energy per second of the loaded IR, at the engine rate.
    const auto ir = identified (roomPaths (9600, 48000.0), 48000.0);
    // Taken from ir.paths, the loaded buffer itself, at its own rate of 48 kHz.
    const double loaded = pairEnergy (ir.paths, 9600);
    struct Case
    {
        double engineRate, space, rise;
        bool stretch;
    };
    const Case cases[] = { { 96000.0, 1.5, 0.05, false }, { 44100.0, 0.5, 0.3, false }, { 48000.0, 1.3, 0.1, true }, { 88200.0, 0.7, 0.0, true } };
    for (const auto& c : cases)
    {
        TransformedIr result;
        ASSERT_TRUE (prepareTransformedIr (ir, timing (c.rise, c.space, c.stretch), 64, 2, c.engineRate, result).wasOk());
        // The target sum of squares falls as the engine rate rises: half the loaded sum at 96 kHz,
        // about 1.088 times at 44.1 kHz. Twice as many samples at half the amplitude give half the
        // sum and the same level after convolution.
        const double target = loaded * 48000.0 / c.engineRate;
        // Float samples scaled in double and rounded once: relative errors
        // near 1e-7 per sample, which average out in the sum.
        EXPECT_NEAR (pairEnergy (result.forward, result.forwardLength) / target, 1.0, 1e-5) << c.engineRate;
        EXPECT_NEAR (pairEnergy (result.reverse, result.reverseLength) / target, 1.0, 1e-5) << c.engineRate;
    }
}

TEST (IrTransform, NormalisationGuard)
{
    struct Case
    {
        const char* name;
        float value; // every sample of LL
        double target;
        double gain;
    };
    const Case cases[] = {
        { "unity", 0.5f, 0.25 * 100, 1.0 },
        { "gain of 32", 0.5f, 25.0 * 1024, 32.0 },
        { "gain above 32", 0.5f, 25.0 * 1100, 0.0 },
        { "silent", 0.0f, 1.0, 0.0 },
        { "energy of 1e-20", 1e-11f, 1.0, 0.0 },
        { "not finite", INFINITY, 1.0, 0.0 },
        { "target not finite", 0.5f, INFINITY, 0.0 },
    };
    for (const auto& c : cases)
    {
        // Only LL carries signal, so the pair energy is the energy of that one path.
        auto buffer = fourPaths (100, [&] (int p, int) { return p == pathLL ? c.value : 0.0f; });
        const double gain = normaliseEnergy (buffer, 100, c.target);
        EXPECT_NEAR (gain, c.gain, 1e-9) << c.name;
        // A refused buffer must keep its samples, the infinite ones included.
        EXPECT_EQ (buffer.getSample (pathLL, 50), c.gain == 0.0 ? c.value : (float) (c.value * c.gain)) << c.name;
    }

    // The stretch reads its first frame around the start and its others far
    // past the end of a short reverse IR: a response that starts late then
    // comes out all zeros.
    const auto late = identified (fourPaths (48000, [] (int p, int i) { return p == pathLL && i > 5000 ? 0.1f : 0.0f; }), 48000.0);
    TransformedIr result;
    result.reverseLength = 55;
    // A rise of 0.001 s squeezes 48000 samples into 48, so the output hop of 512 becomes 512000
    // input samples. Frame 0 sees only input up to sample 1023, before the signal begins, and
    // frame 1 is already past the end. The silent result cannot be normalised, and the earlier
    // reverseLength must remain.
    EXPECT_EQ (prepareTransformedIr (late, timing (0.001, 1.0, true), 64, 2, 48000.0, result).getErrorMessage(), juce::String (guardMessage));
    EXPECT_EQ (result.reverseLength, 55);
    // With 24000 samples the input hop is only 1024, so frames do land on the signal and the same
    // IR is accepted.
    EXPECT_TRUE (prepareTransformedIr (late, timing (0.5, 1.0, true), 64, 2, 48000.0, result).wasOk());
}

// Paths 0..3 hold 1, 2, 3 and 4. The first pair gives 1 + 4 per sample and the second 9 + 16; the
// larger pair counts, not the total of 30. The second call shows that only the requested number of
// samples is summed.
TEST (IrTransform, PairEnergyTakesTheLouderInputSide)
{
    const auto buffer = fourPaths (4, [] (int p, int) { return (float) (p + 1); });
    EXPECT_EQ (pairEnergy (buffer, 4), 4.0 * (9 + 16));
    EXPECT_EQ (pairEnergy (buffer, 2), 2.0 * (9 + 16));
}

TEST (IrTransform, Overview)
{
    auto buffer = fourPaths (256, [] (int, int) { return 0.0f; });
    buffer.setSample (pathRL, 5, -0.7f);
    buffer.setSample (pathLL, 4, 0.2f);
    buffer.setSample (pathLR, 200, 0.3f);
    buffer.setSample (pathRR, 255, 0.9f);
    auto overview = irOverview (buffer, 256);
    for (int m = 0; m < irOverviewPoints; ++m)
    {
        const float expected = m == 2 ? 0.7f : m == 100 ? 0.3f : m == 127 ? 0.9f : 0.0f;
        EXPECT_EQ (overview[(std::size_t) m], expected) << m;
    }

    // Shorter than 128: points whose range holds no sample are 0.
    auto shorter = fourPaths (100, [] (int, int i) { return (float) (i + 1); });
    overview = irOverview (shorter, 100);
    for (int m = 0; m < irOverviewPoints; ++m)
    {
        // The integer division gives point 0 the empty range 0..0 and point 1 the range 0..1.
        // Since the ramp rises, the largest value in a range is its last sample, which equals end.
        const int begin = m * 100 / 128, end = (m + 1) * 100 / 128;
        EXPECT_EQ (overview[(std::size_t) m], begin < end ? (float) end : 0.0f) << m;
    }
    EXPECT_EQ (overview[0], 0.0f);
    EXPECT_EQ (overview[1], 1.0f);
}

// 48 and 96 kHz lie exactly on a limit and keep the smaller size; 50 kHz needs 2133 samples and
// 96.1 kHz needs 4100, so each moves to the next power of two.
TEST (IrTransform, StretchFrameSizes)
{
    struct Case
    {
        double rate;
        int size;
    };
    const Case cases[] = { { 44100.0, 2048 }, { 48000.0, 2048 }, { 50000.0, 4096 }, { 88200.0, 4096 },
                           { 96000.0, 4096 }, { 96100.0, 8192 }, { 176400.0, 8192 }, { 192000.0, 8192 } };
    for (const auto& c : cases)
        EXPECT_EQ (stretchFftSize (c.rate), c.size) << c.rate;
}

TEST (IrTransform, StretchFollowsItsDefinition)
{
    struct Case
    {
        int length, newLength;
        double rate;
    };
    // Longer and shorter, and a larger transform at 96 kHz.
    const Case cases[] = { { 600, 900, 48000.0 }, { 900, 500, 44100.0 }, { 1500, 2600, 96000.0 } };
    for (const auto& c : cases)
    {
        // A tone gives the frames a clear peak to lock to, and the noise fills the other bins, so
        // both the peak search and the phases around a peak are exercised. The decay makes the
        // signal differ from frame to frame.
        std::vector<double> x ((std::size_t) c.length);
        juce::Random random (3);
        for (int i = 0; i < c.length; ++i)
            x[(std::size_t) i] = (0.6 * std::sin (twoPi * 1000.0 * i / c.rate) + 0.3 * (random.nextDouble() - 0.5)) * std::exp (-3.0 * i / c.length);
        juce::AudioBuffer<float> buffer (1, c.length);
        for (int i = 0; i < c.length; ++i)
            buffer.setSample (0, i, (float) x[(std::size_t) i]);
        // Rounds the reference input to the float values the implementation receives; otherwise
        // the input rounding would count as an error of the stretch.
        for (auto& v : x)
            v = (double) (float) v;

        const auto expected = referenceStretch (x, c.newLength, c.rate);
        const auto stretched = stretchIr (buffer, c.newLength, false, c.rate);
        // The loop below reads newLength samples, so a wrong length has to end the test here.
        ASSERT_EQ (stretched.getNumSamples(), c.newLength);
        double largest = 0.0, peak = 0.0;
        for (int j = 0; j < c.newLength; ++j)
        {
            largest = std::max (largest, std::abs ((double) stretched.getSample (0, j) - expected[(std::size_t) j]));
            peak = std::max (peak, std::abs (expected[(std::size_t) j]));
        }
        // Single-precision transforms against double precision throughout:
        // measured 1.1e-7 to 1.3e-7 of the peak; a phase given to a bin by
        // the wrong peak, a hop or a window off is off by far more.
        EXPECT_LT (largest, 1e-6 * peak) << c.length << " to " << c.newLength << ": " << largest << " of " << peak;
    }
}

TEST (IrTransform, StretchKeepsPitchVarispeedDoesNot)
{
    const double rate = 48000.0;
    const int length = 9600;
    // The decay is slow, down to about 0.37 at the end, so the tone is still strong in the window
    // measured below.
    auto tone = fourPaths (length, [&] (int p, int i) {
        return p == pathLL ? (float) (0.5 * std::sin (twoPi * 1000.0 * i / rate) * std::exp (-1.0 * i / length)) : 0.0f;
    });
    const auto stretched = stretchIr (tone, 2 * length, false, rate);
    const auto slowed = resampleIr (tone, 2 * length);
    ASSERT_EQ (stretched.getNumSamples(), 2 * length);
    ASSERT_EQ (slowed.getNumSamples(), 2 * length);
    // A 4096-sample window in the middle: a resolution near 12 Hz, so a few
    // hertz of tolerance tell 1000 Hz from 500 Hz with room to spare.
    EXPECT_NEAR (dominantHz (stretched.getReadPointer (pathLL), 8000, 4096, rate, 400.0, 1200.0), 1000.0, 3.0);
    // Played over twice the samples, each cycle takes twice as long, which halves 1000 Hz to 500
    // Hz.
    EXPECT_NEAR (dominantHz (slowed.getReadPointer (pathLL), 8000, 4096, rate, 400.0, 1200.0), 500.0, 3.0);

    // The silent paths stay silent and a path stretches as it would alone.
    juce::AudioBuffer<float> alone (1, length);
    // Comparing this one-channel run for exact equality shows that no state or phase leaks from
    // one path into another.
    alone.copyFrom (0, 0, tone, pathLL, 0, length);
    const auto single = stretchIr (alone, 2 * length, false, rate);
    for (int j = 0; j < 2 * length; ++j)
    {
        ASSERT_EQ (stretched.getSample (pathLL, j), single.getSample (0, j)) << j;
        ASSERT_EQ (stretched.getSample (pathLR, j), 0.0f) << j;
        ASSERT_EQ (stretched.getSample (pathRR, j), 0.0f) << j;
    }

    // Same length: a copy.
    const auto same = stretchIr (tone, length, true, rate);
    // The attack option is on in this call and must make no difference when the length stays the
    // same.
    for (int j = 0; j < length; ++j)
        ASSERT_EQ (same.getSample (pathLL, j), tone.getSample (pathLL, j));
}

TEST (IrTransform, StretchKeepsTheAttack)
{
    const double rate = 44100.0;
    const int length = 6000;
    juce::Random random (11);
    // The strongest early peak sits on path RL at sample 1234.
    auto ir = fourPaths (length, [&] (int, int i) { return (float) (0.3 * (random.nextDouble() - 0.5) * std::exp (-4.0 * i / length)); });
    // The noise stays within 0.15, so this sample is the clear maximum. It is negative, which
    // requires the search to go by magnitude.
    ir.setSample (pathRL, 1234, -0.9f);
    const int newLength = 11000;
    const auto plain = stretchIr (ir, newLength, false, rate);
    const auto kept = stretchIr (ir, newLength, true, rate);

    const int tenMs = 441;
    // The original is kept until 10 ms after the peak, 1234 + 441 = sample 1675, and then
    // crossfades into the stretch until sample 2116. All paths use this one position although the
    // peak is on RL; separate positions would treat the paths differently in time.
    const int a = 1234 + tenMs;
    for (int p = 0; p < numIrPaths; ++p)
        for (int j = 0; j < newLength; ++j)
        {
            const float x = j < length ? ir.getSample (p, j) : 0.0f;
            float expected = plain.getSample (p, j);
            if (j < a)
                expected = x;
            else if (j < a + tenMs)
            {
                const double blend = (double) (j - a) / tenMs;
                // Evaluated in double and rounded once. The comparison is exact, so the
                // implementation has to blend with the same precision.
                expected = (float) (x + ((double) plain.getSample (p, j) - x) * blend);
            }
            ASSERT_EQ (kept.getSample (p, j), expected) << "path " << p << ", sample " << j;
        }
}

TEST (IrTransform, ResampleCopiesAtTheSameLength)
{
    const auto paths = roomPaths (500, 48000.0);
    const auto same = resampleIr (paths, 500);
    for (int p = 0; p < numIrPaths; ++p)
        for (int i = 0; i < 500; ++i)
            ASSERT_EQ (same.getSample (p, i), paths.getSample (p, i));
    // For a real change of length this test looks only at the shape of the result, not at its
    // samples.
    const auto shorter = resampleIr (paths, 123);
    EXPECT_EQ (shorter.getNumSamples(), 123);
    EXPECT_EQ (shorter.getNumChannels(), numIrPaths);
}

TEST (IrTransform, StretchedForwardKeepsItsFirstMilliseconds)
{
    // Through the whole preparation: STRETCH with space 2 leaves the first
    // 10 ms after the strongest early peak as the IR was (times the one
    // normalisation gain).
    const double rate = 48000.0;
    const auto paths = roomPaths (4800, rate);
    const auto ir = identified (paths, rate);
    TransformedIr result;
    ASSERT_TRUE (prepareTransformedIr (ir, timing (0.05, 2.0, true), 64, 2, rate, result).wasOk());
    EXPECT_EQ (result.forwardLength, 9600);
    // Finds the largest magnitude over all paths; the first one found wins a tie.
    int peakAt = 0, peakPath = 0;
    float largest = 0.0f;
    for (int p = 0; p < numIrPaths; ++p)
        for (int i = 0; i < 4800; ++i)
            if (std::abs (paths.getSample (p, i)) > largest)
            {
                largest = std::abs (paths.getSample (p, i));
                peakAt = i;
                peakPath = p;
            }
    // The gain is not reported by the preparation, so it is read off at the peak, where rounding
    // matters least. The same factor must then explain every path up to 480 samples, or 10 ms,
    // past the peak; beyond that the crossfade begins.
    const double gain = (double) result.forward.getSample (peakPath, peakAt) / paths.getSample (peakPath, peakAt);
    // Doubling the length roughly doubles the energy, so the gain should be near the square root
    // of one half, about 0.71.
    EXPECT_GT (gain, 0.5);
    EXPECT_LT (gain, 0.9); // twice the length: about half the energy per sample
    // Within a few float roundings of the samples (at most 0.5): a stretched
    // attack would differ by a hundred times more.
    for (int p = 0; p < numIrPaths; ++p)
        for (int i = 0; i < peakAt + 480; ++i)
            ASSERT_NEAR (result.forward.getSample (p, i), paths.getSample (p, i) * gain, 1e-6) << p << " " << i;
}
