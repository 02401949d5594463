#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/Core/C4000E/E4000Reference.h"
#include "tests/Core/C4000E/E4000TestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::e4000;
using namespace orvik::e4000::testing;

namespace
{

// Settings with every section at work: the four bands, both filters, the
// compressor (its threshold where the program crosses it) and the
// expander.
Settings everySection (int routing)
{
    Settings s;
    s.routing = routing;
    s.highPassHz = 80.0f;
    s.lowPassHz = 12000.0f;
    s.hfGainDb = 6.0f;
    s.hmfGainDb = -4.0f;
    s.hmfQ = 2.2f;
    s.lmfGainDb = 5.0f;
    s.lmfFrequencyHz = 400.0f;
    s.lfGainDb = 3.0f;
    s.compEnable = true;
    s.compThresholdDb = -12.0f;
    s.compRatio = 6.0f;
    s.gateEnable = true;
    s.gateThresholdDb = -10.0f;
    return s;
}

struct Case
{
    std::string name;
    Settings first, then; // then arrives halfway, while playing
    int keyChannels = 0;
    bool keyFromHalfway = false; // the key arrives with the change
    std::optional<Settings> later; // a second change, after the second half
};

std::vector<Case> cases()
{
    std::vector<Case> list;
    list.push_back ({ "defaults", Settings {}, Settings {} });
    for (int routing = 0; routing < 4; ++routing)
    {
        auto moved = everySection (routing);
        moved.hfGainDb = -9.0f;
        moved.highPassHz = 200.0f;
        moved.compRatio = 20.0f;
        moved.inputDb = 6.0f;
        moved.outputDb = -3.0f;
        list.push_back ({ "every section, routing " + std::to_string (routing), everySection (routing), moved });
    }
    auto black = everySection (filtersEqDyn);
    black.revision = 1;
    black.hfBell = true;
    black.lfBell = true;
    black.lfGainDb = -6.0f;
    black.sidechainFilters = true;
    black.fastAttack = true;
    black.gateMode = gate1;
    black.gateRangeDb = 20.0f;
    auto bypassed = black;
    bypassed.bypass = true;
    list.push_back ({ "BLACK bells, detector filters, fast attack, gate, then bypass", black, bypassed });
    auto off = black;
    off.compEnable = false;
    off.gateEnable = false;
    list.push_back ({ "dynamics switched off while playing", black, off });
    for (const int keys : { 1, 2 })
    {
        auto keyedFirst = everySection (dynFiltersEq);
        keyedFirst.sidechainFilters = true;
        auto keyedThen = keyedFirst;
        keyedThen.sidechainFilters = false;
        keyedThen.gateMode = gate2;
        list.push_back ({ std::to_string (keys) + "-channel key", keyedFirst, keyedThen, keys });
    }
    // The detector filters of a mono strip's second channel block wait
    // unused until a key arrives.
    auto detectorFilters = everySection (filtersEqDyn);
    detectorFilters.sidechainFilters = true;
    list.push_back ({ "key arriving while playing, detector filters", detectorFilters, detectorFilters, 2, true });
    // With the filters on the detector the audio path's copies stand idle;
    // a second change must glide the detector's from where they are.
    auto moved = detectorFilters;
    moved.highPassHz = 250.0f;
    moved.lowPassHz = 4000.0f;
    auto back = moved;
    back.highPassHz = 40.0f;
    back.lowPassHz = 16000.0f;
    list.push_back ({ "detector filters changed twice", detectorFilters, moved, 0, false, back });
    return list;
}

// The engine against its plain per-sample form at three rates (two of them
// oversampled) and both channel counts, with a settings change halfway that
// starts every glide. The program is music-like at three times its level,
// so that the input stage reaches both knees.
TEST (E4000Reference, EngineMatchesThePlainForm)
{
    for (const auto& c : cases())
        for (const double rate : { 44100.0, 48000.0, 96000.0 })
            for (const int channels : { 1, 2 })
            {
                SCOPED_TRACE (c.name + ", " + std::to_string ((int) rate) + " Hz, " + std::to_string (channels) + " ch");
                const int half = (int) (0.2 * rate);
                Signal program = orvik::testing::musicLike (rate, 2 * half, channels, 5);
                for (auto& ch : program)
                    for (auto& x : ch)
                        x *= 3.0f;
                const Signal key = orvik::testing::musicLike (rate, 2 * half, c.keyChannels > 0 ? c.keyChannels : 1, 9);
                const Signal* keyUsed = c.keyChannels > 0 ? &key : nullptr;

                Prepared fast (c.first, rate, channels);
                Reference plain;
                ASSERT_TRUE (plain.prepare (channels, rate) && plain.setSettings (c.first, true));

                Signal a (program.size()), b (program.size());
                for (std::size_t ch = 0; ch < program.size(); ++ch)
                {
                    a[ch].assign (program[ch].begin(), program[ch].begin() + half);
                    b[ch].assign (program[ch].begin() + half, program[ch].end());
                }
                Signal keyA, keyB;
                for (const auto& k : key)
                {
                    keyA.emplace_back (k.begin(), k.begin() + half);
                    keyB.emplace_back (k.begin() + half, k.end());
                }
                const bool keyedFirst = keyUsed != nullptr && ! c.keyFromHalfway;
                const auto engineA = run (fast.engine, a, 64, keyedFirst ? &keyA : nullptr);
                const auto plainA = run (plain, a, 64, keyedFirst ? &keyA : nullptr);
                ASSERT_TRUE (fast.engine.setSettings (c.then, false));
                ASSERT_TRUE (plain.setSettings (c.then, false));
                const auto engineB = run (fast.engine, b, 64, keyUsed != nullptr ? &keyB : nullptr);
                const auto plainB = run (plain, b, 64, keyUsed != nullptr ? &keyB : nullptr);
                if (c.later)
                {
                    // The second half over again after a second change,
                    // which glides each section from where it stands.
                    ASSERT_TRUE (fast.engine.setSettings (*c.later, false));
                    ASSERT_TRUE (plain.setSettings (*c.later, false));
                    const auto engineC = run (fast.engine, b);
                    const auto plainC = run (plain, b);
                    EXPECT_LE (largestDifference (engineC.out, plainC.out), 2.4e-7f);
                }

                // Everything but the dynamics gives the same bits; their
                // logarithm and exponential are the lane kernels', within two
                // double ulps of the library's, which can round a sample to
                // the neighbouring float: measured up to 3e-8, and two float
                // steps at the outputs' level (below 2) is 2.4e-7.
                const float largest = std::max (largestDifference (engineA.out, plainA.out), largestDifference (engineB.out, plainB.out));
                EXPECT_LE (largest, 2.4e-7f);
                // The readings in dB, to the same rounding.
                for (std::size_t block = 0; block < engineB.meters.size(); ++block)
                    for (const int meter : { 0, 1, 4, 5, 6 })
                        ASSERT_NEAR (engineB.meters[block][meter], plainB.meters[block][meter], 1e-5f) << "block " << block << " meter " << meter;
            }
}

// However the host cuts the stream into blocks, the output is the same,
// bit for bit: every section, the key, a change while playing, mono and
// stereo, with and without oversampling.
TEST (E4000Reference, BlockSizeDoesNotShow)
{
    for (const double rate : { 44100.0, 96000.0 })
        for (const int channels : { 1, 2 })
        {
            SCOPED_TRACE (std::to_string ((int) rate) + " Hz, " + std::to_string (channels) + " ch");
            const int length = 3000, change = 1001; // the change arrives at the same sample for every block size
            Signal program = orvik::testing::musicLike (rate, length, channels, 3);
            for (auto& ch : program)
                for (auto& x : ch)
                    x *= 3.0f;
            const Signal key = orvik::testing::musicLike (rate, length, 2, 4);
            auto first = everySection (filtersDynEq);
            first.sidechainFilters = true;
            auto then = first;
            then.lfGainDb = -8.0f;
            then.outputDb = 4.0f;

            const auto render = [&] (int block) {
                Prepared p (first, rate, channels);
                Signal out;
                Signal a (program.size()), b (program.size()), keyA, keyB;
                for (std::size_t ch = 0; ch < program.size(); ++ch)
                {
                    a[ch].assign (program[ch].begin(), program[ch].begin() + change);
                    b[ch].assign (program[ch].begin() + change, program[ch].end());
                }
                for (const auto& k : key)
                {
                    keyA.emplace_back (k.begin(), k.begin() + change);
                    keyB.emplace_back (k.begin() + change, k.end());
                }
                auto ra = run (p.engine, a, block, &keyA);
                EXPECT_TRUE (p.engine.setSettings (then, false));
                auto rb = run (p.engine, b, block, &keyB);
                for (std::size_t ch = 0; ch < program.size(); ++ch)
                    ra.out[ch].insert (ra.out[ch].end(), rb.out[ch].begin(), rb.out[ch].end());
                return ra.out;
            };
            const auto reference = render (64);
            for (const int block : { 1, 7, 13, 11 })
                EXPECT_EQ (render (block), reference) << "blocks of " << block;
        }
}

} // namespace
