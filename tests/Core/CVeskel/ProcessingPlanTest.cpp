/*
 * Checks the plan that deriveVeskelProcessingPlan makes from settings and a sample rate: the block
 * and FFT sizes, and the latency they add up to. One test rebuilds the expected plan for a full
 * grid of inputs, two more pin which bands open the spectral path and where the rate classes
 * change, and the last compares whole parameter lists. The plans come from a Settings and a rate
 * alone, so the cases need no engine and no audio. The latency is the value to protect, because
 * the rack relies on it staying put during live edits.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Core/CVeskel/ProcessingPlan.h"
#include "Core/CVeskel/VeskelParameters.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"

using namespace orvik;
using namespace orvik::veskel;

namespace
{

enum class Bands
{
    none,           // no dynamic gain band
    dynamic,        // one active dynamic Bell, spectral switch off
    dynamicSpectral // the same with its spectral switch on
};

// The one band sits at index 9 and keeps its default placement, frequency and gain; only its
// switches and shape are set. With Bands::none no band is touched, so the plan depends on mode,
// resolution, character and rate alone.
Settings settingsFor (int mode, int resolution, Bands bands, int character = 0)
{
    Settings s;
    s.phaseMode = mode;
    s.resolution = resolution;
    s.character = character;
    if (bands != Bands::none)
    {
        auto& b = s.bands[9];
        b.active = true;
        b.dynamic = true;
        b.shape = bell;
        b.spectral = bands == Bands::dynamicSpectral;
    }
    return s;
}

// The sizes at each rate class, by resolution, as the plan's table lists
// them; the latencies below are worked out from these by hand.
struct RateRow
{
    // Both rates of a row must give identical plans; the test runs the row once for each.
    double rates[2];
    int partition, natural;
    // Three entries only: resolutions 3 and 4 have no spectral size, so index these arrays only
    // when res is 2 or less.
    int spectral[3];
    int linear[5];
    // Half the linear FFT plus one partition: at 48 kHz and resolution 1, 8192 / 2 + 1024 = 5120.
    int linearLatency[5];
    // Spectral frame plus natural block: at 48 kHz and resolution 1, 4096 + 64 = 4160.
    int naturalSpectralLatency[3];
};
// clang-format off
const RateRow rows[] = {
    { { 44100, 48000 },   1024, 64,  { 2048, 4096, 8192 },   { 4096, 8192, 16384, 32768, 131072 },    { 3072, 5120, 9216, 17408, 66560 },     { 2112, 4160, 8256 } },
    { { 88200, 96000 },   2048, 128, { 4096, 8192, 16384 },  { 8192, 16384, 32768, 65536, 262144 },   { 6144, 10240, 18432, 34816, 133120 },  { 4224, 8320, 16512 } },
    { { 176400, 192000 }, 4096, 256, { 8192, 16384, 32768 }, { 16384, 32768, 65536, 131072, 262144 }, { 12288, 20480, 36864, 69632, 135168 }, { 8448, 16640, 33024 } },
};
// clang-format on

// Every rate, resolution and mode, with and without dynamic bands.
TEST (ProcessingPlan, EveryRateResolutionAndMode)
{
    int checked = 0;
    for (const auto& row : rows)
        for (const double rate : row.rates)
            for (int res = 0; res < 5; ++res)
                for (int mode = 0; mode < 3; ++mode)
                    for (const auto bands : { Bands::none, Bands::dynamic, Bands::dynamicSpectral })
                        for (const int character : { 0, 2 })
                        {
                            // The members are compared one by one below, so a failure needs this
                            // trace to tell which of the combinations it came from.
                            SCOPED_TRACE (::testing::Message() << rate << " Hz, resolution " << res << ", mode " << mode
                                                             << ", bands " << (int) bands << ", character " << character);
                            ProcessingPlan want;
                            want.phaseMode = mode;
                            const bool fftPossible = res <= 2;
                            if (mode == 2)
                            {
                                want.resolution = res;
                                // In Linear Phase a dynamic gain band is enough, with or without
                                // its spectral switch. The spectral path then takes the
                                // convolver's place, and linearFftSize stays at its default.
                                if (fftPossible && bands != Bands::none)
                                {
                                    want.partitionSize = row.partition;
                                    want.spectralFftSize = row.spectral[res];
                                    // A frame plus a partition gives the convolver's figure: 2048
                                    // + 1024 = 3072, just as 4096 / 2 + 1024 = 3072.
                                    want.latency = row.linearLatency[res]; // the same as the convolver's
                                }
                                else
                                {
                                    want.linearFftSize = row.linear[res];
                                    want.partitionSize = row.partition;
                                    want.latency = row.linearLatency[res];
                                }
                            }
                            else
                            {
                                // Mode 1 keeps its block even when the spectral path is open,
                                // which is why the two latencies add up there; mode 0 has none.
                                want.naturalBlock = mode == 1 ? row.natural : 0;
                                // Outside Linear Phase the spectral switch must be on as well; a
                                // plain dynamic band leaves the latency as it was.
                                if (fftPossible && bands == Bands::dynamicSpectral)
                                {
                                    want.resolution = res;
                                    want.spectralFftSize = row.spectral[res];
                                    want.latency = mode == 1 ? row.naturalSpectralLatency[res] : row.spectral[res];
                                }
                                else
                                {
                                    // With no spectral path the resolution has no effect in these
                                    // modes. Storing -1 in place of the chosen value lets plans
                                    // that differ only in resolution compare equal.
                                    want.resolution = -1;
                                    want.latency = want.naturalBlock;
                                }
                            }
                            // A character adds three samples on top of whichever path runs, so it
                            // has to come after the latency is set above.
                            if (character != 0)
                            {
                                want.characterLatency = 3;
                                want.latency += 3;
                            }
                            const auto got = deriveVeskelProcessingPlan (settingsFor (mode, res, bands, character), rate);
                            EXPECT_EQ (got.phaseMode, want.phaseMode);
                            EXPECT_EQ (got.resolution, want.resolution);
                            EXPECT_EQ (got.naturalBlock, want.naturalBlock);
                            EXPECT_EQ (got.linearFftSize, want.linearFftSize);
                            EXPECT_EQ (got.partitionSize, want.partitionSize);
                            EXPECT_EQ (got.spectralFftSize, want.spectralFftSize);
                            EXPECT_EQ (got.characterLatency, want.characterLatency);
                            EXPECT_EQ (got.latency, want.latency);
                            ++checked;
                        }
    // Six rates, five resolutions, three modes, three band states and two characters make 540
    // plans; a loop that skipped some would show here.
    EXPECT_EQ (checked, 6 * 5 * 3 * 3 * 2);
}

TEST (ProcessingPlan, OnlyActiveDynamicGainBandsOpenTheSpectralPath)
{
    struct Case
    {
        const char* what;
        // Lambdas without captures convert to this plain function pointer; each one edits a band
        // that starts from the defaults.
        void (*band) (Band&);
        int mode;
        int latency;
    };
    // In mode 0 the latency alone tells whether the path opened: 0 when shut, 4096 when open. The
    // mode 1 row expects 4096 + 64 = 4160. The linear rows expect 5120 on either path.
    const Case cases[] = {
        { "spectral Bell", [] (Band& b) { b.active = b.dynamic = b.spectral = true; }, 0, 4096 },
        { "spectral Low Cut", [] (Band& b) { b.active = b.dynamic = b.spectral = true; b.shape = lowCut; }, 0, 0 },
        { "spectral Notch", [] (Band& b) { b.active = b.dynamic = b.spectral = true; b.shape = notch; }, 0, 0 },
        { "spectral flat tilt", [] (Band& b) { b.active = b.dynamic = b.spectral = true; b.shape = flatTilt; }, 0, 4096 },
        { "spectral Tilt Shelf", [] (Band& b) { b.active = b.dynamic = b.spectral = true; b.shape = tiltShelf; }, 1, 4160 },
        { "inactive", [] (Band& b) { b.dynamic = b.spectral = true; }, 0, 0 },
        { "static", [] (Band& b) { b.active = b.spectral = true; }, 0, 0 },
        { "linear: dynamic High Shelf", [] (Band& b) { b.active = b.dynamic = true; b.shape = highShelf; }, 2, 5120 },
        { "linear: dynamic Band Pass", [] (Band& b) { b.active = b.dynamic = true; b.shape = bandPass; }, 2, 5120 },
    };
    for (const auto& c : cases)
    {
        Settings s;
        s.phaseMode = c.mode;
        c.band (s.bands[0]);
        const auto plan = deriveVeskelProcessingPlan (s, 48000.0);
        EXPECT_EQ (plan.latency, c.latency) << c.what;
    }

    // Linear Phase, Medium: the convolver alone and the spectral path have
    // the same latency, so dynamic bands may come and go.
    auto linear = settingsFor (2, 1, Bands::none);
    const auto convolver = deriveVeskelProcessingPlan (linear, 48000.0);
    EXPECT_EQ (convolver.linearFftSize, 8192);
    // Only active and dynamic are set, not spectral, which is enough in Linear Phase to swap the
    // convolver for the spectral path.
    linear.bands[3].active = linear.bands[3].dynamic = true; // a dynamic Low Shelf ...
    linear.bands[3].shape = lowShelf;
    const auto spectral = deriveVeskelProcessingPlan (linear, 48000.0);
    EXPECT_EQ (spectral.linearFftSize, 0);
    EXPECT_EQ (spectral.spectralFftSize, 4096);
    EXPECT_EQ (spectral.latency, convolver.latency);
}

TEST (ProcessingPlan, RateClassBoundariesAreStrict)
{
    struct Case
    {
        double rate;
        int natural;
    };
    // A boundary rate belongs to the lower class: 50000 Hz still gets 64, 50001 Hz gets 128. Low
    // rates such as 22050 Hz share the lowest class.
    const Case cases[] = { { 50000.0, 64 }, { 50001.0, 128 }, { 100000.0, 128 }, { 100000.5, 256 }, { 22050.0, 64 } };
    for (const auto& c : cases)
    {
        const auto plan = deriveVeskelProcessingPlan (settingsFor (1, 1, Bands::none), c.rate);
        EXPECT_EQ (plan.naturalBlock, c.natural) << c.rate;
        EXPECT_EQ (plan.latency, c.natural) << c.rate;
    }
    // The natural block of 128 plus the character's 3 samples.
    EXPECT_EQ (deriveVeskelProcessingPlan (settingsFor (1, 1, Bands::none, 2), 96000.0).latency, 131);
}

// The rack applies a live edit only when the latency stays; a wrong answer
// changes the latency while audio plays.
TEST (ProcessingPlan, SameListsSamePlan)
{
    const auto defaults = registry::getDefaultParameterValues ("c-veskel");
    // Each call edits a fresh copy of the defaults, so no case sees another's changes. The pairs
    // apply in order, and a repeated index takes its last value.
    const auto with = [&] (std::initializer_list<std::pair<std::size_t, float>> changes) {
        auto v = defaults;
        for (const auto& [i, value] : changes)
            v[i] = value;
        return v;
    };
    // Three switches of the band at index 5, at positions 35, 183 and 262: the list holds the
    // bands' values in separate groups, with strides of 7, 3 and 4. Positions 7 * 5 and bypassBase
    // + 5 must name the same band, or the bypass case below would prove nothing.
    const auto spectralBell = with ({ { 7 * 5, 1.0f }, { 168 + 3 * 5, 1.0f }, { 242 + 4 * 5, 1.0f } });
    struct Case
    {
        const char* what;
        std::vector<float> a, b;
        bool same;
    };
    // An edit is "same" when the derived plan stays equal, even if the sound changes. Threshold,
    // gain and output edits qualify; bypassing the only spectral band closes its path and does
    // not. Warm and Subtle add the same latency, so switching between them keeps the plan.
    const Case cases[] = {
        { "identical", defaults, defaults, true },
        { "band gains only", with ({ { 4, 0.9f }, { 7 * 12 + 4, 0.1f } }), with ({ { 4, 0.2f } }), true },
        { "output level and pan", defaults, with ({ { index::outputLevel, 0.8f }, { index::outputPan, 0.1f } }), true },
        { "bypass switches", defaults, with ({ { index::bypassBase + 3, 1.0f } }), true },
        { "phase mode", defaults, with ({ { index::phaseMode, 0.5f } }), false },
        { "resolution in Zero Latency", defaults, with ({ { index::resolution, 1.0f } }), true },
        { "resolution in Linear Phase", with ({ { index::phaseMode, 1.0f } }),
          with ({ { index::phaseMode, 1.0f }, { index::resolution, 0.0f } }), false },
        { "character", defaults, with ({ { index::character, 0.5f } }), false },
        { "Warm to Subtle", with ({ { index::character, 1.0f } }), with ({ { index::character, 0.5f } }), true },
        { "a spectral dynamic Bell appears", defaults, spectralBell, false },
        { "its threshold moves", spectralBell, with ({ { 7 * 5, 1.0f }, { 168 + 3 * 5, 1.0f }, { 242 + 4 * 5, 1.0f }, { 169 + 3 * 5, 0.1f } }), true },
        { "its band is bypassed", spectralBell, with ({ { 7 * 5, 1.0f }, { 168 + 3 * 5, 1.0f }, { 242 + 4 * 5, 1.0f }, { index::bypassBase + 5, 1.0f } }), false },
    };
    // Both entry points must agree: the comparison itself and the registry's lookup by module
    // name.
    for (const auto& c : cases)
    {
        EXPECT_EQ (sameVeskelProcessingPlan (c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.same) << c.what;
        EXPECT_EQ (registry::keepsLatency ("c-veskel", c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.same) << c.what;
    }

    // Lists of another length prove nothing.
    EXPECT_FALSE (sameVeskelProcessingPlan (defaults.data(), 541, defaults.data(), 541));
    // The data is the same on both sides here, so only the length can make the answer false.
    EXPECT_FALSE (sameVeskelProcessingPlan (defaults.data(), 542, defaults.data(), 541));
    EXPECT_FALSE (registry::keepsLatency ("c-veskel", defaults.data(), 543, defaults.data(), 543));
}

} // namespace
