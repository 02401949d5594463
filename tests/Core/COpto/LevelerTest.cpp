#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "Core/COpto/Leveler.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::opto;
namespace sig = orvik::testing;

namespace
{

using Signal = std::vector<std::vector<float>>;

constexpr int chunk = 64;

Settings defaultsOf (const LevelerProfile& p)
{
    Settings s;
    s.gain = p.defaultGainPosition;
    return s;
}

double toDb (double linear)
{
    return 20.0 * std::log10 (linear);
}

// One engine, prepared and set, fed in rack-sized chunks; remembers the
// gain-reduction meter of every chunk.
struct Rig
{
    Rig (const LevelerProfile& p, int channels, double rate, const Settings& s, bool allowOversampling = true)
        : engine (p), numChannels (channels)
    {
        EXPECT_TRUE (engine.prepare (channels, allowOversampling, rate));
        EXPECT_TRUE (engine.setSettings (s, true));
    }

    void run (Signal& signal, const Signal* key = nullptr)
    {
        const int length = (int) signal[0].size();
        for (int start = 0; start < length; start += chunk)
        {
            const int n = std::min (chunk, length - start);
            float* io[2] {};
            const float* keys[2] {};
            for (int c = 0; c < numChannels; ++c)
                io[c] = signal[(std::size_t) c].data() + start;
            if (key != nullptr)
            {
                for (std::size_t c = 0; c < key->size(); ++c)
                    keys[c] = (*key)[c].data() + start;
                engine.setExternalKey (keys, (int) key->size());
            }
            ASSERT_TRUE (engine.process (io, numChannels, n));
            engine.setExternalKey (nullptr, 0);
            MeterSnapshot m;
            engine.fillMeters (m);
            reductions.push_back (m[MeterSnapshot::gainReductionDb]);
        }
    }

    Leveler engine;
    int numChannels;
    std::vector<float> reductions;
};

Signal sines (double rate, int length, std::initializer_list<double> amplitudes, double frequency = 1000.0)
{
    Signal s;
    double phase = 0.0;
    for (const auto a : amplitudes)
    {
        s.push_back (sig::sine (frequency, rate, length, a, phase));
        phase += 0.7;
    }
    return s;
}

// RMS of the last `window` samples.
double tailRms (const std::vector<float>& x, int window)
{
    double sum = 0.0;
    for (std::size_t i = x.size() - (std::size_t) window; i < x.size(); ++i)
        sum += (double) x[i] * x[i];
    return std::sqrt (sum / window);
}

// Drives a cell with 1 for `loudSeconds`, then with 0 for `quietSeconds`;
// returns the last output.
double driveCell (OpticalCell& cell, double rate, double loudSeconds, double quietSeconds)
{
    double y = 0.0;
    for (int i = 0; i < (int) std::lround (loudSeconds * rate); ++i)
        y = Leveler::stepOpticalCell (cell, 1.0);
    for (int i = 0; i < (int) std::lround (quietSeconds * rate); ++i)
        y = Leveler::stepOpticalCell (cell, 0.0);
    return y;
}

// The valve cell: three followers in parallel, the 5 s memory carrying 58 %.
TEST (OpticalCell, ValveCellReleasesInThreeStrands)
{
    constexpr double rate = 48000.0;
    for (const double quiet : { 0.05, 0.5, 2.0 })
    {
        OpticalCell cell;
        Leveler::designCellTimeConstants (cell, valveLevelerProfile, rate);
        const double y = driveCell (cell, rate, 2.0, quiet);
        const double expected = 0.09 * std::exp (-quiet / 0.014) + 0.33 * std::exp (-quiet / 0.17) + 0.58 * std::exp (-quiet / 5.0);
        EXPECT_NEAR (y, expected, 1e-4) << quiet;
    }
}

// The solid-state cell's main follower releases at about 0.112 s after a
// short burst, about 0.54 s after a few hundred milliseconds and 0.85 s
// after sustained program; a 35 s slow follower holds 56 % as a floor.
TEST (OpticalCell, SolidStateReleaseFollowsTheProgramHistory)
{
    constexpr double rate = 48000.0;
    struct Case
    {
        double loudSeconds;
        double shortestSeconds, longestSeconds; // effective release time of f1
    };
    const Case cases[] = { { 0.005, 0.112, 0.14 }, { 0.3, 0.5, 0.65 }, { 20.0, 0.8, 0.86 } };
    for (const auto& c : cases)
    {
        OpticalCell cell;
        Leveler::designCellTimeConstants (cell, solidStateLevelerProfile, rate);
        driveCell (cell, rate, c.loudSeconds, 0.0);
        const double before = cell.f1;
        driveCell (cell, rate, 0.0, 0.01);
        const double seconds = -0.01 / std::log (cell.f1 / before);
        EXPECT_GT (seconds, c.shortestSeconds) << c.loudSeconds;
        EXPECT_LT (seconds, c.longestSeconds) << c.loudSeconds;
    }

    OpticalCell cell;
    Leveler::designCellTimeConstants (cell, solidStateLevelerProfile, rate);
    // Three seconds after sustained program the main follower is nearly
    // gone while the slow one, falling no faster than 35 s, holds the output.
    const double held = driveCell (cell, rate, 20.0, 3.0);
    EXPECT_LT (cell.f1, 0.05);
    EXPECT_GT (cell.s, std::exp (-3.0 / 35.0));
    EXPECT_NEAR (held, (double) 0.56f * cell.s, 1e-12);
}

// The three release strands of the solid-state main follower, solved from
// how fast it falls. After a loud history the first quiet sample takes the
// share c = 1 - f1'/f1 off the follower, and c blends the strands' per-
// sample coefficients by the memories: b of the component's own release,
// a - b of the medium one and 1 - a of the short one, with a = min(1, m1/f1)
// and b = min(a, m2/f1). Histories from a few milliseconds of program to
// twenty seconds, some with a quiet stretch after them, give the blends; a
// least-squares solve gives each strand's coefficient, and so its time.
TEST (OpticalCell, SolidStateReleaseStrandsAreSolvedFromTheFollower)
{
    struct History
    {
        double loudSeconds, quietSeconds;
    };
    const History histories[] = { { 0.002, 0.0 }, { 0.02, 0.0 }, { 0.1, 0.0 }, { 0.3, 0.0 }, { 1.0, 0.0 },
                                  { 20.0, 0.0 }, { 0.3, 0.2 }, { 3.0, 0.5 }, { 20.0, 1.0 } };
    for (const double rate : { 44100.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        // Normal equations of c = sum over strands of weight x coefficient.
        double normal[3][3] {}, right[3] {};
        std::vector<std::pair<std::array<double, 3>, double>> rows;
        for (const auto& h : histories)
        {
            OpticalCell cell;
            Leveler::designCellTimeConstants (cell, solidStateLevelerProfile, rate);
            driveCell (cell, rate, h.loudSeconds, h.quietSeconds);
            const double a = std::min (1.0, cell.m1 / cell.f1), b = std::min (a, cell.m2 / cell.f1);
            const std::array<double, 3> weights { b, a - b, 1.0 - a }; // own, medium, short
            const double before = cell.f1;
            Leveler::stepOpticalCell (cell, 0.0);
            const double c = 1.0 - cell.f1 / before;
            rows.push_back ({ weights, c });
            for (int i = 0; i < 3; ++i)
            {
                for (int j = 0; j < 3; ++j)
                    normal[i][j] += weights[(std::size_t) i] * weights[(std::size_t) j];
                right[i] += weights[(std::size_t) i] * c;
            }
        }
        // Gaussian elimination; the system is small and well conditioned
        // (the histories span the blends).
        for (int k = 0; k < 3; ++k)
            for (int i = k + 1; i < 3; ++i)
            {
                const double f = normal[i][k] / normal[k][k];
                for (int j = k; j < 3; ++j)
                    normal[i][j] -= f * normal[k][j];
                right[i] -= f * right[k];
            }
        double coefficient[3];
        for (int i = 2; i >= 0; --i)
        {
            double sum = right[i];
            for (int j = i + 1; j < 3; ++j)
                sum -= normal[i][j] * coefficient[j];
            coefficient[i] = sum / normal[i][i];
        }

        // The blend law holds for every history, not only on average.
        for (const auto& [weights, c] : rows)
            EXPECT_NEAR (weights[0] * coefficient[0] + weights[1] * coefficient[1] + weights[2] * coefficient[2], c, c * 1e-9);

        // Per-sample coefficient 1 - exp(-1 / (seconds x rate)). The solve is
        // exact but for double rounding: the times come within 5e-12 of the
        // strands' (measured); 1e-9 leaves room for another compiler's
        // rounding and shows any strand that moved.
        const double seconds[3] = { 0.85, 0.54, 0.112 };
        for (int i = 0; i < 3; ++i)
        {
            const double measured = -1.0 / (rate * std::log (1.0 - coefficient[i]));
            EXPECT_NEAR (measured, seconds[i], seconds[i] * 1e-9) << "strand " << i;
        }
    }
}

// The engine steps both channels' cells side by side; each lane must follow
// exactly the single cell fed the same detector, bursts and gaps alike.
TEST (OpticalCell, PairedCellsStepExactlyAsSingleCells)
{
    constexpr double rate = 96000.0;
    for (const auto* profile : { &valveLevelerProfile, &solidStateLevelerProfile })
    {
        OpticalCell single[2];
        OpticalCellPair pair;
        for (auto& cell : single)
            Leveler::designCellTimeConstants (cell, *profile, rate);
        Leveler::designCellTimeConstants (pair, *profile, rate);
        sig::Rng rng (5);
        for (int i = 0; i < 200000; ++i)
        {
            // Loud and quiet stretches of a few thousand samples, different per lane.
            const double x[2] = { (i / 3000) % 3 == 0 ? 0.0 : rng.uniform (0.0, 2.0),
                                  (i / 7000) % 2 == 0 ? rng.uniform (0.0, 0.5) : 0.0 };
            const auto y = Leveler::stepOpticalCell (pair, dsp::DoublePair { x[0], x[1] });
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ (y[c], Leveler::stepOpticalCell (single[c], x[c])) << i << " " << c;
        }
    }
}

// Runs a mono engine at the host rate for 40 s of a steady signal (a
// constant, or one alternating in sign every sample) and returns the cell
// gain it settles at.
double settledCellGain (const LevelerProfile& p, const Settings& s, float level, bool alternating)
{
    constexpr double rate = 48000.0;
    Rig rig (p, 1, rate, s, false);
    Signal signal { std::vector<float> ((std::size_t) rate * 40, level) };
    if (alternating)
        for (std::size_t i = 1; i < signal[0].size(); i += 2)
            signal[0][i] = -level;
    rig.run (signal);

    const double settledDb = rig.reductions.back();
    const double secondEarlier = rig.reductions[rig.reductions.size() - 1 - (std::size_t) rate / chunk];
    EXPECT_NEAR (settledDb, secondEarlier, 1e-4) << "not settled";
    EXPECT_GT (settledDb, 1.0);
    return std::pow (10.0, -settledDb / 20.0);
}

// The detector level that holds the cell at gain g: 1 / (1 + level^5) = g.
double cellLevel (double g)
{
    return std::pow (1.0 / g - 1.0, 0.2);
}

// Detection and the cell settle exactly on a constant input: the input
// transformer passes DC at x / sqrt(1 + (0.3 x)^2), the detector hears
// (g + L (1 - g)) of it times the detector gain, the cell's followers and its
// smoothing all reach their input, and the cell gain is 1 / (1 + level^5).
// From the settled gain reduction the detector gain and the LIMIT share can
// be read back.
TEST (Leveler, SettledGainReductionShowsDetectorGainAndLimitShare)
{
    struct Case
    {
        const char* what;
        const LevelerProfile& profile;
        bool limit;
        float dc;
        double detectorDb; // at the default peak reduction
        double share;
    };
    const Case cases[] = {
        { "valve, COMPRESS", valveLevelerProfile, false, 0.2f, 16.85, 0.0 },
        { "valve, LIMIT", valveLevelerProfile, true, 0.2f, 16.85, 0.04 },
        { "solid-state, COMPRESS", solidStateLevelerProfile, false, 0.5f, 8.12, 0.0 },
        { "solid-state, LIMIT", solidStateLevelerProfile, true, 0.5f, 8.12, 0.045 },
    };
    for (const auto& c : cases)
    {
        auto s = defaultsOf (c.profile);
        s.limit = c.limit;
        const double g = settledCellGain (c.profile, s, c.dc, false);
        const double level = cellLevel (g);
        const double heard = c.dc / std::sqrt (0.09 * c.dc * c.dc + 1.0);
        const double tabled = c.profile.peakReductionGain (35.0);
        if (c.limit)
        {
            const double share = (level / (tabled * heard) - g) / (1.0 - g);
            EXPECT_NEAR (share, c.share, 2e-4) << c.what;
        }
        else
        {
            const double detectorDb = toDb (level / (heard * g));
            EXPECT_NEAR (detectorDb, c.detectorDb, 0.005) << c.what;
            EXPECT_NEAR (detectorDb, toDb (tabled), 1e-3) << c.what;
        }
    }
}

// A signal alternating between +a and -a every sample: the rectifier takes
// the signal as a straight line between samples, so each interval averages
// a / 2 (not a). At that frequency the trapezoidal low-passes pass nothing,
// so the input transformer is transparent, and the valve detector's 5 kHz
// roll-off keeps 1 - 0.35 of the signal.
TEST (Leveler, RectifierAveragesTheLineBetweenSamples)
{
    struct Case
    {
        const char* what;
        const LevelerProfile& profile;
        float amplitude;
        double heardShare;
    };
    const Case cases[] = {
        { "valve", valveLevelerProfile, 0.4f, 0.5 * (1.0 - 0.35) },
        { "solid-state", solidStateLevelerProfile, 1.0f, 0.5 },
    };
    for (const auto& c : cases)
    {
        const double g = settledCellGain (c.profile, defaultsOf (c.profile), c.amplitude, true);
        const double heard = c.amplitude * c.heardShare;
        EXPECT_NEAR (toDb (cellLevel (g) / (heard * g)), toDb (c.profile.peakReductionGain (35.0)), 0.01) << c.what;
    }
}

// With peak reduction 0 the cell stays open and the output level is the
// makeup of the gain table (the amplifier and transformers are transparent
// at -40 dBFS and 1 kHz to well under the tolerance).
TEST (Leveler, OutputLevelIsTheTabledMakeup)
{
    constexpr double rate = 48000.0;
    constexpr double toleranceDb = 0.002;
    for (const auto* p : { &valveLevelerProfile, &solidStateLevelerProfile })
    {
        auto s = defaultsOf (*p);
        s.peakReduction = 0.0f;
        Rig rig (*p, 1, rate, s);
        auto signal = sines (rate, (int) rate * 2, { 0.01 });
        const auto input = signal;
        rig.run (signal);

        const int window = (int) rate / 2; // whole cycles
        const double measuredDb = toDb (tailRms (signal[0], window) / tailRms (input[0], window));
        const double tabledDb = toDb (p->makeupGain (p->defaultGainPosition));
        EXPECT_NEAR (measuredDb, tabledDb, toleranceDb);
        EXPECT_NEAR (measuredDb, p == &valveLevelerProfile ? -0.017 : -0.001, toleranceDb);
        for (const auto gr : rig.reductions)
            ASSERT_EQ (gr, 0.0f);
    }
}

TEST (Leveler, GainZeroSilencesTheOutput)
{
    for (const auto* p : { &valveLevelerProfile, &solidStateLevelerProfile })
    {
        auto s = defaultsOf (*p);
        s.gain = 0.0f;
        Rig rig (*p, 2, 44100.0, s);
        auto signal = sig::musicLike (44100.0, 8192, 2, 3);
        rig.run (signal);
        for (const auto& ch : signal)
            for (const auto x : ch)
                ASSERT_EQ (x, 0.0f);
    }
}

// The meter shows the cell alone: the makeup sits behind the cell and the
// detector, so turning the gain knob changes no reading.
TEST (Leveler, GainReductionMeterLeavesOutTheMakeup)
{
    for (const auto* p : { &valveLevelerProfile, &solidStateLevelerProfile })
    {
        auto low = defaultsOf (*p), high = low;
        high.gain = 80.0f;
        Rig a (*p, 2, 48000.0, low), b (*p, 2, 48000.0, high);
        auto sa = sig::musicLike (48000.0, 48000, 2, 5), sb = sa;
        a.run (sa);
        b.run (sb);
        EXPECT_EQ (a.reductions, b.reductions);
        EXPECT_GT (*std::max_element (a.reductions.begin(), a.reductions.end()), 1.0f);
    }
}

// Attenuation of each channel against the same run with the cell held open.
struct ChannelAttenuation
{
    double left, right;
};

ChannelAttenuation attenuation (const LevelerProfile& p, bool linked)
{
    constexpr double rate = 48000.0;
    const int length = (int) rate * 2, window = (int) rate / 2;
    auto s = defaultsOf (p);
    s.linked = linked;
    auto open = s;
    open.peakReduction = 0.0f;

    Rig working (p, 2, rate, s), reference (p, 2, rate, open);
    auto a = sines (rate, length, { 0.5, 0.01 }), b = a;
    working.run (a);
    reference.run (b);
    return { toDb (tailRms (a[0], window) / tailRms (b[0], window)), toDb (tailRms (a[1], window) / tailRms (b[1], window)) };
}

TEST (Leveler, LinkedCellsShareTheLouderDetector)
{
    for (const auto* p : { &valveLevelerProfile, &solidStateLevelerProfile })
    {
        const auto linked = attenuation (*p, true);
        EXPECT_LT (linked.left, -3.0);
        EXPECT_NEAR (linked.right, linked.left, 0.3);

        const auto dual = attenuation (*p, false);
        EXPECT_LT (dual.left, -3.0);
        EXPECT_GT (dual.right, -0.05);
    }
}

TEST (Leveler, LinkHasNoEffectOnMono)
{
    for (const auto* p : { &valveLevelerProfile, &solidStateLevelerProfile })
    {
        auto linked = defaultsOf (*p), dual = linked;
        dual.linked = false;
        Rig a (*p, 1, 48000.0, linked), b (*p, 1, 48000.0, dual);
        auto sa = sig::musicLike (48000.0, 24000, 1, 8), sb = sa;
        a.run (sa);
        b.run (sb);
        EXPECT_EQ (sa, sb);
    }
}

TEST (Leveler, KeyReplacesTheProgramInTheDetector)
{
    constexpr double rate = 48000.0;
    const int length = (int) rate;
    for (const auto* p : { &valveLevelerProfile, &solidStateLevelerProfile })
    {
        const auto s = defaultsOf (*p);

        // A silent key keeps a loud program from being levelled.
        Rig silentKey (*p, 2, rate, s);
        auto loud = sines (rate, length, { 0.5, 0.5 });
        const Signal silence (2, std::vector<float> ((std::size_t) length, 0.0f));
        silentKey.run (loud, &silence);
        for (const auto gr : silentKey.reductions)
            ASSERT_EQ (gr, 0.0f);

        // A loud key levels a quiet program; a mono engine hears the louder
        // of two key channels.
        Rig mono (*p, 1, rate, s);
        auto quiet = sines (rate, length, { 0.01 });
        const Signal key { std::vector<float> ((std::size_t) length, 0.0f), sig::sine (1000.0, rate, length, 0.5) };
        mono.run (quiet, &key);
        EXPECT_GT (mono.reductions.back(), 3.0f);
    }
}

// The key is heard as if it had passed the input gain and the cell: a key
// equal to the program levels it as the program itself would (only the
// input transformer, transparent at 1 kHz, is missing from the key path). A
// key heard unreduced, or without the input trim, would drive the cell to a
// different depth.
TEST (Leveler, KeyIsHeardThroughInputGainAndCell)
{
    constexpr double rate = 48000.0;
    const int length = (int) rate * 2;
    for (const auto* p : { &valveLevelerProfile, &solidStateLevelerProfile })
    {
        auto s = defaultsOf (*p);
        s.inputTrim = 6.0f;
        Rig internal (*p, 2, rate, s), keyed (*p, 2, rate, s);
        auto a = sines (rate, length, { 0.3, 0.3 }), b = a;
        const auto key = a;
        internal.run (a);
        keyed.run (b, &key);
        EXPECT_GT (internal.reductions.back(), 3.0f);
        EXPECT_NEAR (keyed.reductions.back(), internal.reductions.back(), 0.01);
    }
}

// HF emphasis 1 puts a first-order 3.8 kHz high-pass before the detector:
// low program hardly reaches it, high program still does.
TEST (Leveler, HfEmphasisTiltsTheDetectorTowardsHighs)
{
    constexpr double rate = 48000.0;
    const int length = (int) rate;
    for (const auto* p : { &valveLevelerProfile, &solidStateLevelerProfile })
    {
        const auto settled = [&] (double frequency, float emphasis) {
            auto s = defaultsOf (*p);
            s.hfEmphasis = emphasis;
            Rig rig (*p, 1, rate, s);
            auto signal = Signal { sig::sine (frequency, rate, length, 0.6) };
            rig.run (signal);
            return rig.reductions.back();
        };
        const float lowFlat = settled (100.0, 0.0f), lowTilted = settled (100.0, 1.0f);
        const float highFlat = settled (12000.0, 0.0f), highTilted = settled (12000.0, 1.0f);
        EXPECT_GT (lowFlat, 3.0f);
        EXPECT_LT (lowTilted, 0.2f * lowFlat);
        EXPECT_GT (highTilted, 0.7f * highFlat);
    }
}

// Calibration adds to the detector gain in dB: 28 on the valve table plus
// 6.1 dB levels like 39. Headroom lowers the level inside the unit and
// restores it at the output: transparent while the cell is open, less
// levelling while it works.
TEST (Leveler, CalibrationAndHeadroomShiftTheDetector)
{
    constexpr double rate = 48000.0;
    const int length = (int) rate;
    const auto& p = valveLevelerProfile;
    const auto run = [&] (float peakReduction, float calibration, float headroom, double amplitude) {
        auto s = defaultsOf (p);
        s.peakReduction = peakReduction;
        s.calibration = calibration;
        s.headroom = headroom;
        Rig rig (p, 1, rate, s);
        auto signal = Signal { sig::sine (1000.0, rate, length, amplitude) };
        rig.run (signal);
        return std::pair { rig.reductions.back(), tailRms (signal[0], length / 2) };
    };

    const auto calibrated = run (28.0f, 6.1f, 0.0f, 0.3);
    const auto tabled = run (39.0f, 0.0f, 0.0f, 0.3);
    EXPECT_GT (tabled.first, 3.0f);
    EXPECT_NEAR (calibrated.first, tabled.first, 1e-3);

    const auto open = run (0.0f, 0.0f, 0.0f, 0.01), openWithHeadroom = run (0.0f, 0.0f, 6.0f, 0.01);
    EXPECT_NEAR (toDb (openWithHeadroom.second / open.second), 0.0, 1e-3);
    const auto working = run (35.0f, 0.0f, 0.0f, 0.3), workingWithHeadroom = run (35.0f, 0.0f, 6.0f, 0.3);
    EXPECT_LT (workingWithHeadroom.first, working.first - 1.0f);
}

// Mix glides over 20 ms and bypass over 10 ms at the host rate, each as a
// straight cross-fade against the dry path delayed by the latency; a twin
// engine left alone supplies the wet signal.
TEST (Leveler, MixAndBypassGlideAtTheHostRate)
{
    struct Case
    {
        const char* what;
        double rate;
        int latency;
        bool bypass;
        int rampSamples;
    };
    const Case cases[] = {
        { "mix to 0.5 at 48 kHz", 48000.0, 47, false, 960 },
        { "bypass at 48 kHz", 48000.0, 47, true, 480 },
        { "bypass at 96 kHz", 96000.0, 0, true, 960 },
    };
    for (const auto& c : cases)
    {
        const auto& p = valveLevelerProfile;
        const auto s = defaultsOf (p);
        Rig changed (p, 1, c.rate, s), twin (p, 1, c.rate, s);
        const int before = 64 * 20, length = before + c.rampSamples + 256;
        auto a = Signal { sig::whiteNoise (length, 0.5, 4) };
        const auto input = a;

        Signal head { std::vector<float> (a[0].begin(), a[0].begin() + before) }, twinHead = head;
        changed.run (head);
        twin.run (twinHead);
        auto next = s;
        next.mix = c.bypass ? 1.0f : 0.5f;
        next.bypass = c.bypass;
        ASSERT_TRUE (changed.engine.setSettings (next, false));

        Signal tail { std::vector<float> (a[0].begin() + before, a[0].end()) }, twinTail = tail;
        changed.run (tail);
        twin.run (twinTail);
        for (int j = 0; j < (int) tail[0].size(); ++j)
        {
            const float dry = input[0][(std::size_t) (before + j - c.latency)];
            const float wet = twinTail[0][(std::size_t) j];
            const double progress = std::min (1.0, (j + 1.0) / c.rampSamples);
            const double expected = c.bypass ? wet + (dry - wet) * progress : dry + (wet - dry) * (1.0 - 0.5 * progress);
            ASSERT_NEAR (tail[0][(std::size_t) j], expected, 2e-5) << c.what << " at " << j;
        }
    }
}

// The valve amplifier ends in a soft clip at 1.6: driven far past it, the
// output swings just under 1.6 each way (measured peak to peak, since the
// output high-pass recentres the asymmetric clipped wave; and at a rate that
// needs no oversampling, whose reconstruction would add its own overshoot).
// The solid-state amplifier has no clip.
TEST (Leveler, ValveOutputClipsSoftlyAtItsLevel)
{
    constexpr double rate = 96000.0;
    const auto swingOf = [&] (const LevelerProfile& p) {
        auto s = defaultsOf (p);
        s.peakReduction = 0.0f;
        s.gain = 100.0f;
        Rig rig (p, 1, rate, s);
        auto signal = Signal { sig::sine (1000.0, rate, (int) rate, 0.5) };
        rig.run (signal);
        const auto [low, high] = std::minmax_element (signal[0].begin() + (long) signal[0].size() / 2, signal[0].end());
        return *high - *low;
    };
    const float valve = swingOf (valveLevelerProfile);
    EXPECT_GT (valve, 3.0f);
    EXPECT_LT (valve, 3.25f);
    EXPECT_GT (swingOf (solidStateLevelerProfile), 10.0f);
}

// Any profile runs, not only the two built-in ones, whose kernels are built
// with their stages fixed. A profile that differs from a built-in one only
// in a clip stage the program never reaches (none on the valve profile for
// a quiet program; one far above what the solid-state amplifier can give)
// runs the general kernel, and must give the built-in one's output to the
// bit, keyed or not, mono or stereo.
TEST (Leveler, ProfilesBeyondTheBuiltInOnesRunTheSameKernel)
{
    auto valveWithoutClip = valveLevelerProfile;
    valveWithoutClip.outputClipLevel = 0.0f;
    auto solidStateWithClip = solidStateLevelerProfile;
    solidStateWithClip.outputClipLevel = 1000.0f;
    const std::pair<const LevelerProfile*, const LevelerProfile*> pairs[] = {
        { &valveLevelerProfile, &valveWithoutClip },
        { &solidStateLevelerProfile, &solidStateWithClip },
    };
    for (const auto& [builtIn, variant] : pairs)
        for (const int channels : { 1, 2 })
            for (const bool keyed : { false, true })
            {
                auto s = defaultsOf (*builtIn);
                s.peakReduction = 70.0f;
                s.limit = keyed;
                s.linked = channels == 2 && ! keyed;
                Rig a (*builtIn, channels, 48000.0, s), b (*variant, channels, 48000.0, s);
                auto sa = sig::musicLike (48000.0, 24000, channels, 4), sb = sa;
                for (auto& ch : sa)
                    for (auto& v : ch)
                        v *= 0.5f;
                sb = sa;
                const auto key = sig::musicLike (48000.0, 24000, 2, 12);
                a.run (sa, keyed ? &key : nullptr);
                b.run (sb, keyed ? &key : nullptr);
                EXPECT_GT (*std::max_element (a.reductions.begin(), a.reductions.end()), 3.0f);
                for (int c = 0; c < channels; ++c)
                    ASSERT_EQ (sa[(std::size_t) c], sb[(std::size_t) c]) << channels << " channels, keyed " << keyed;
            }
}

// The kernel takes its frames in groups of four; blocks whose frames do not
// fill the last group (an odd block while oversampled, any block not a
// multiple of four at the host rate) must give the bits of any other split.
TEST (Leveler, BlockSizeDoesNotChangeTheOutput)
{
    for (const auto* p : { &valveLevelerProfile, &solidStateLevelerProfile })
        for (const double rate : { 44100.0, 96000.0 })
        {
            auto s = defaultsOf (*p);
            s.peakReduction = 70.0f;
            const auto input = sig::musicLike (rate, 20000, 2, 7);
            Signal outputs[2];
            const int blockSizes[2] = { 64, 37 };
            for (int k = 0; k < 2; ++k)
            {
                Leveler engine (*p);
                ASSERT_TRUE (engine.prepare (2, true, rate));
                ASSERT_TRUE (engine.setSettings (s, true));
                outputs[k] = input;
                for (int start = 0; start < (int) input[0].size(); start += blockSizes[k])
                {
                    float* io[2] = { outputs[k][0].data() + start, outputs[k][1].data() + start };
                    ASSERT_TRUE (engine.process (io, 2, std::min (blockSizes[k], (int) input[0].size() - start)));
                }
            }
            EXPECT_EQ (outputs[0], outputs[1]) << rate;
            EXPECT_NE (outputs[0], input);
        }
}

TEST (Leveler, MixZeroIsTheDryPathDelayedByTheLatency)
{
    auto s = defaultsOf (valveLevelerProfile);
    s.mix = 0.0f;
    Rig rig (valveLevelerProfile, 2, 48000.0, s);
    ASSERT_TRUE (rig.engine.isOversampled());
    auto signal = sig::musicLike (48000.0, 4096, 2, 6);
    const auto input = signal;
    rig.run (signal);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < signal[c].size(); ++i)
            ASSERT_EQ (signal[c][i], i >= 47 ? input[c][i - 47] : 0.0f) << i;
}

// A second preparation forgets everything the first run left behind.
TEST (Leveler, PrepareStartsOver)
{
    for (const auto* p : { &valveLevelerProfile, &solidStateLevelerProfile })
    {
        const auto s = defaultsOf (*p);
        Rig used (*p, 2, 48000.0, s), fresh (*p, 2, 48000.0, s);
        auto loud = sig::musicLike (48000.0, 96000, 2, 1);
        for (auto& ch : loud)
            for (auto& x : ch)
                x *= 4.0f;
        const Signal key = loud;
        used.run (loud, &key);

        ASSERT_TRUE (used.engine.prepare (2, true, 48000.0));
        ASSERT_TRUE (used.engine.setSettings (s, true));
        auto a = sig::musicLike (48000.0, 24000, 2, 2), b = a;
        used.run (a);
        fresh.run (b);
        EXPECT_EQ (a, b);
    }
}

TEST (Leveler, RefusesOutOfRangeSettingsAsAWhole)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* what;
        void (*change) (Settings&);
    };
    const Case refused[] = {
        { "peak reduction below 0", [] (Settings& s) { s.peakReduction = -0.01f; } },
        { "peak reduction above 100", [] (Settings& s) { s.peakReduction = 100.01f; } },
        { "gain above 100", [] (Settings& s) { s.gain = 101.0f; } },
        { "gain NaN", [] (Settings& s) { s.gain = nan; } },
        { "HF emphasis above 1", [] (Settings& s) { s.hfEmphasis = 1.01f; } },
        { "mix below 0", [] (Settings& s) { s.mix = -0.1f; } },
        { "input trim above 24", [] (Settings& s) { s.inputTrim = 24.5f; } },
        { "output trim infinite", [] (Settings& s) { s.outputTrim = -inf; } },
        { "calibration above 12", [] (Settings& s) { s.calibration = 12.5f; } },
        { "headroom below -12", [] (Settings& s) { s.headroom = -12.5f; } },
    };
    const Settings reference = defaultsOf (valveLevelerProfile);
    for (const auto& c : refused)
    {
        Leveler engine (valveLevelerProfile);
        auto bad = reference;
        c.change (bad);
        bad.limit = true; // a field in range that must not be applied either
        EXPECT_FALSE (engine.setSettings (reference, true)) << "unprepared";
        ASSERT_TRUE (engine.prepare (1, true, 48000.0));
        EXPECT_FALSE (engine.setSettings (bad, false)) << c.what;
        EXPECT_FALSE (engine.setSettings (bad, true)) << c.what;

        // It plays exactly as an engine that never saw the refused set.
        Rig untouched (valveLevelerProfile, 1, 48000.0, reference);
        auto a = Signal { sig::sine (1000.0, 48000.0, 9600, 0.5) }, b = a;
        float* ia[] = { a[0].data() };
        float* ib[] = { b[0].data() };
        ASSERT_TRUE (engine.process (ia, 1, 9600));
        ASSERT_TRUE (untouched.engine.process (ib, 1, 9600));
        EXPECT_EQ (a, b) << c.what;
    }

    Leveler engine (valveLevelerProfile);
    ASSERT_TRUE (engine.prepare (2, true, 96000.0));
    const Settings edges { 100.0f, 100.0f, true, 1.0f, false, 1.0f, 24.0f, -24.0f, 12.0f, -12.0f, true };
    EXPECT_TRUE (engine.setSettings (edges, false));
    const Settings lowEdges { 0.0f, 0.0f, false, 0.0f, true, 0.0f, -24.0f, 24.0f, -12.0f, 12.0f, false };
    EXPECT_TRUE (engine.setSettings (lowEdges, true));
}

TEST (Leveler, RefusesBadBuffersAndMetersEachBlock)
{
    Leveler engine (solidStateLevelerProfile);
    std::vector<float> left (64, 0.25f), right (64, -0.5f);
    float* io[] = { left.data(), right.data() };
    EXPECT_FALSE (engine.process (io, 2, 64)) << "unprepared";

    ASSERT_TRUE (engine.prepare (2, true, 44100.0));
    float* withNull[] = { left.data(), nullptr };
    EXPECT_FALSE (engine.process (nullptr, 2, 64));
    EXPECT_FALSE (engine.process (withNull, 2, 64));
    EXPECT_FALSE (engine.process (io, 1, 64));
    EXPECT_FALSE (engine.process (io, 2, -1));
    EXPECT_EQ (left, std::vector<float> (64, 0.25f));

    right[10] = 100.0f; // clamped to 64 on the way in
    ASSERT_TRUE (engine.process (io, 2, 64));
    MeterSnapshot m;
    engine.fillMeters (m);
    EXPECT_EQ (m[MeterSnapshot::inputPeak], 64.0f);
    float outPeak = 0.0f;
    for (const auto* ch : { &left, &right })
        for (const auto x : *ch)
            outPeak = std::max (outPeak, std::fabs (x));
    EXPECT_EQ (m[MeterSnapshot::outputPeak], outPeak);
    EXPECT_GT (m[MeterSnapshot::gainReductionDb], 0.0f);

    ASSERT_TRUE (engine.process (io, 2, 0));
    engine.fillMeters (m);
    EXPECT_EQ (m[MeterSnapshot::inputPeak], 0.0f);
    EXPECT_EQ (m[MeterSnapshot::outputPeak], 0.0f);
    EXPECT_EQ (m[MeterSnapshot::gainReductionDb], 0.0f);

    for (const double rate : { 44099.0, 192001.0, std::numeric_limits<double>::quiet_NaN() })
        EXPECT_FALSE (engine.prepare (2, true, rate)) << rate;
    for (const int channels : { 0, 3 })
        EXPECT_FALSE (engine.prepare (channels, true, 48000.0)) << channels;
    EXPECT_TRUE (engine.prepare (1, true, 44100.0));
    EXPECT_TRUE (engine.isOversampled());
    EXPECT_TRUE (engine.prepare (1, true, 192000.0));
    EXPECT_FALSE (engine.isOversampled());
}

} // namespace
