#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

constexpr float input = 0.5f;
constexpr int fadeLength = 1440; // 30 ms at 48 kHz

// A rack of one "test-gain" module; with a constant input its output is
// input x gain once its latency has filled. Each call names the module
// afresh, so that every install replaces the rack instead of editing it in
// place.
juce::String rackOf (float gainDb, int latency)
{
    static int serial = 0;
    return rackDocument (gainModule (uuidFor (serial++), gainDb, latency), {}, "quality='1x'");
}

class CrossFade : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = makeRackProcessor();
        ASSERT_TRUE (install (*processor, rackOf (-6.0f, 100), false).wasOk());
        processor->prepareToPlay (48000.0, 512);
        ASSERT_TRUE (processor->isReady());
        render (8192); // steady
    }

    std::vector<float> render (int length, int block = 512)
    {
        auto signal = constantSignal (2, length, input);
        renderBlocks (*processor, signal, block);
        EXPECT_EQ (signal[0], signal[1]);
        return signal[0];
    }

    // Old alone for `hold` samples, then the linear mix to the new rack.
    static void expectFade (const std::vector<float>& out, float from, float to, int hold)
    {
        for (int i = 0; i < hold; ++i)
            ASSERT_EQ (out[(std::size_t) i], from) << "hold sample " << i;
        for (int i = hold; i < hold + fadeLength; ++i)
        {
            const float w = (float) (i - hold + 1) / (float) fadeLength;
            ASSERT_NEAR (out[(std::size_t) i], from + (to - from) * w, 2e-6f) << "fade sample " << i;
        }
        for (std::size_t i = (std::size_t) (hold + fadeLength); i < out.size(); ++i)
            ASSERT_EQ (out[i], to) << "after the fade, sample " << i;
    }

    std::unique_ptr<PluginProcessor> processor;
    const float a = input * decibels (-6.0f);
    const float b = input * decibels (6.0f);
    const float c = input * decibels (0.0f);
};

TEST_F (CrossFade, TheRetiredRackHoldsWhileTheNewOneFillsItsLatencyThenTheyMixLinearly)
{
    // Latency 100 on both sides: the counter starts at 100 + 1440 = 1540.
    ASSERT_TRUE (install (*processor, rackOf (6.0f, 100)).wasOk());
    const auto out = render (4096);
    expectFade (out, a, b, 100);
    EXPECT_NEAR (out[100], a + (b - a) / 1440.0f, 1e-6f);
    processor->releaseRetiredRack();

    // Block sizes that cut the hold and the fade anywhere give the same.
    ASSERT_TRUE (install (*processor, rackOf (-6.0f, 100)).wasOk());
    expectFade (render (4096, 37), b, a, 100);
    ASSERT_TRUE (install (*processor, rackOf (6.0f, 100)).wasOk());
    expectFade (render (4096, 1), a, b, 100);
}

TEST_F (CrossFade, PreparationAndHostStateLoadsNeverFade)
{
    // A host-side install switches at once: the new rack fills its latency
    // with silence, and the old one is never heard again.
    ASSERT_TRUE (install (*processor, rackOf (6.0f, 100), false).wasOk());
    auto out = render (2048);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ (out[(std::size_t) i], 0.0f) << i;
    for (std::size_t i = 100; i < out.size(); ++i)
        ASSERT_EQ (out[i], b) << i;

    ASSERT_TRUE (install (*processor, rackOf (-6.0f, 100)).wasOk()); // an editor install: fading
    render (100);
    processor->prepareToPlay (48000.0, 512);
    out = render (2048);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ (out[(std::size_t) i], 0.0f) << i;
    for (std::size_t i = 100; i < out.size(); ++i)
        ASSERT_EQ (out[i], a) << i;
}

TEST_F (CrossFade, AChangedLatencyFadesOnlyWhileTheTransportPlays)
{
    ASSERT_TRUE (install (*processor, rackOf (6.0f, 50)).wasOk());
    auto out = render (2048);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ (out[(std::size_t) i], 0.0f) << i;
    for (std::size_t i = 50; i < out.size(); ++i)
        ASSERT_EQ (out[i], b) << i;

    TestPlayHead head;
    head.playing = true;
    processor->setPlayHead (&head);
    render (8192);
    ASSERT_TRUE (install (*processor, rackOf (-6.0f, 100)).wasOk());
    expectFade (render (4096), b, a, 100);
    processor->setPlayHead (nullptr);
}

TEST_F (CrossFade, ASecondInstallDuringTheWaitKeepsTheFirstRetiredRack)
{
    ASSERT_TRUE (install (*processor, rackOf (6.0f, 100)).wasOk());
    const auto first = render (50);
    for (const float x : first)
        ASSERT_EQ (x, a);

    // Still waiting (1490 >= 1440): the rack heard is still the first one,
    // and the fade runs from it to the newest.
    ASSERT_TRUE (install (*processor, rackOf (0.0f, 100)).wasOk());
    const auto out = render (4096);
    expectFade (out, a, c, 100);
    for (const float x : out)
        ASSERT_NE (x, b);
}

TEST_F (CrossFade, AnInstallWhileMixingFadesFromTheRackThatWasPlaying)
{
    ASSERT_TRUE (install (*processor, rackOf (6.0f, 100)).wasOk());
    render (300); // mixing has begun

    ASSERT_TRUE (install (*processor, rackOf (0.0f, 100)).wasOk());
    expectFade (render (4096), b, c, 100);
}

} // namespace
} // namespace orvik::testing
