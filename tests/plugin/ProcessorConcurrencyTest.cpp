#include <atomic>
#include <cmath>
#include <thread>

#include "tests/plugin/ProcessorTestSupport.h"
#include "tests/support/Signals.h"

namespace orvik::testing
{
namespace
{

constexpr double rate = 48000.0;
constexpr int capacity = 256;
constexpr float input = 0.5f;
constexpr int fadeLength = 1440;

struct Candidate
{
    juce::String document;
    float gain = 0.0f; // steady output for the constant input
    int latency = 0;
};

// Steady output and latency of a document, measured on a rack of its own.
bool measure (Candidate& candidate)
{
    Rack rack;
    const auto xml = juce::parseXML (candidate.document);
    if (xml == nullptr || rack.readState (*xml).failed() || rack.prepare (2, rate).failed())
        return false;
    candidate.latency = rack.latencySamples;
    std::vector<std::vector<float>> signal (2, std::vector<float> (2048, input));
    if (! render (rack, signal, 256))
        return false;
    candidate.gain = signal[0].back();
    for (std::size_t i = (std::size_t) candidate.latency; i < signal[0].size(); ++i)
        if (signal[0][i] != candidate.gain || signal[1][i] != candidate.gain)
            return false;
    return true;
}

// Documents of four shapes, every path of each as late as the others (16
// or 32 samples, so that some installs keep the latency and cross-fade and
// others switch), and steady gains on a grid of 0.05 so that no fade sample
// is taken for a rack of its own.
std::vector<Candidate> makeDocuments (int count, const char* quality)
{
    Rng rng (17);
    std::vector<Candidate> documents;
    while ((int) documents.size() < count)
    {
        const int latency = rng.integer (0, 1) == 0 ? 16 : 32;
        const float target = 0.05f * (float) rng.integer (2, 16);
        const auto attributes = juce::String ("quality='") + quality + "'";
        Candidate candidate;
        switch (rng.integer (0, 3))
        {
            case 0:
            {
                // A chain of one to four modules whose gains multiply to the target.
                const int modules = rng.integer (1, 4);
                juce::String text;
                float rest = 20.0f * std::log10 (target / input);
                for (int m = 0; m < modules; ++m)
                {
                    const float gainDb = m + 1 < modules ? (float) rng.uniform (-6.0, 6.0) : rest;
                    rest -= gainDb;
                    text << gainModule (uuidFor (m), gainDb, m == 0 ? latency : 0);
                }
                candidate.document = rackDocument (text, {}, attributes);
                break;
            }
            case 1:
            {
                // Two buses fed in parallel, each with its own module.
                const auto modules = gainModule (uuidFor (0), -6.0f, latency) + gainModule (uuidFor (1), -12.0f, latency, "bus='fx'");
                candidate.document = rackDocument (
                    modules, "<Graph><Bus id='main'/><Bus id='fx'/><Route id='in' source='input' port='main-input' destination='fx'/></Graph>",
                    attributes + " outputGainDb='0'");
                break;
            }
            case 2:
            {
                // A ducked main bus whose detector listens to the (silent) sidechain.
                const auto modules = gainModule (uuidFor (0), 0.0f, latency);
                candidate.document = rackDocument (modules,
                                                   "<Graph><Bus id='main' gainDb='-2'><Ducking source='external' port='main-input' depthDb='6' "
                                                   "thresholdDb='-30' attackMs='5' releaseMs='100'/></Bus></Graph>",
                                                   attributes);
                break;
            }
            default:
            {
                // A send chain across three buses.
                const auto modules = gainModule (uuidFor (0), -3.0f, latency, "bus='b1'") + gainModule (uuidFor (1), -3.0f, 0, "bus='b2'");
                candidate.document = rackDocument (modules,
                                                   "<Graph><Bus id='main'/><Bus id='b1'/><Bus id='b2'/>"
                                                   "<Route id='s1' source='input' port='main-input' destination='b1'/>"
                                                   "<Route id='s2' source='bus' sourceId='b1' port='post-level' destination='b2'/></Graph>",
                                                   attributes);
                break;
            }
        }
        if (! measure (candidate) || candidate.latency != latency || candidate.gain <= 0.0f)
            continue;

        // The rack's output gain brings the steady level onto the grid.
        auto xml = juce::parseXML (candidate.document);
        const double correction = 20.0 * std::log10 (target / candidate.gain);
        if (std::fabs (correction) > 24.0)
            continue;
        xml->setAttribute ("outputGainDb", correction);
        xml->setAttribute ("schemaVersion", 2);
        candidate.document = xml->toString();
        if (measure (candidate) && std::fabs (candidate.gain - target) < 1e-5f)
            documents.push_back (candidate);
    }
    return documents;
}

// Classifies a recorded output: every sample must be silence, the steady
// output of one of the documents, or part of a linear fade of fadeLength
// samples that starts at such a level and ends at another. Returns the
// first offending index, or -1.
long long firstUnexplainedSample (const std::vector<float>& out, const std::vector<float>& levels, int& fades)
{
    const auto findLevel = [&] (float v, float tolerance) -> const float* {
        for (const auto& level : levels)
            if (std::fabs (v - level) <= tolerance)
                return &level;
        return nullptr;
    };
    bool inFade = false;
    float from = 0.0f, to = 0.0f;
    int step = 0;
    bool haveLevel = false;
    float last = 0.0f;
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const float v = out[i];
        if (inFade)
        {
            const float expected = from + (to - from) * (float) (step + 1) / (float) fadeLength;
            if (std::fabs (v - expected) <= 1e-5f)
            {
                if (++step == fadeLength)
                    inFade = false;
                last = v;
                continue;
            }
            inFade = false; // a newer install cut the fade short
        }
        if (v == 0.0f)
        {
            haveLevel = false;
            continue;
        }
        if (const auto* level = findLevel (v, 2e-5f))
        {
            haveLevel = true;
            last = *level;
            continue;
        }
        if (! haveLevel)
        {
            // The rack faded from was itself still filling its latency when
            // the mix began: the level it mixes from shows in the slope.
            if (i + 1 >= out.size())
                return (long long) i;
            const auto* start = findLevel (v - (out[i + 1] - v), 0.01f);
            if (start == nullptr)
                return (long long) i;
            last = *start;
        }
        const auto* target = findLevel (last + (v - last) * (float) fadeLength, 0.01f);
        if (target == nullptr || std::fabs (v - (last + (*target - last) / (float) fadeLength)) > 1e-5f)
            return (long long) i;
        inFade = true;
        from = last;
        to = *target;
        step = 1;
        ++fades;
    }
    return -1;
}

class AudioThread
{
public:
    AudioThread (PluginProcessor& p, std::size_t recordCapacity) : processor (p), recording (recordCapacity, 0.0f)
    {
        thread = std::thread ([this] { run(); });
    }
    ~AudioThread() { stop(); }

    void stop()
    {
        stopping.store (true);
        if (thread.joinable())
            thread.join();
    }

private:
    PluginProcessor& processor;
    std::atomic<bool> stopping { false };

public:
    std::atomic<long long> rendered { 0 };
    std::atomic<bool> channelsDiffer { false };
    std::atomic<bool> notFinite { false };
    std::atomic<float> largest { 0.0f };
    std::size_t recorded = 0; // read after stop()
    std::vector<float> recording;

private:
    void run()
    {
        static constexpr int sizes[] = { 64, 1, 100, 256, 7, 300, 513, 32 };
        std::vector<std::vector<float>> signal (2, std::vector<float> (1024, input));
        juce::MidiBuffer midi;
        for (int k = 0; ! stopping.load(); ++k)
        {
            const int n = sizes[k % (int) std::size (sizes)];
            for (auto& channel : signal)
                std::fill_n (channel.begin(), n, input);
            float* channels[2] = { signal[0].data(), signal[1].data() };
            juce::AudioBuffer<float> buffer (channels, 2, n);
            processor.processBlock (buffer, midi);
            for (int i = 0; i < n; ++i)
            {
                const float left = signal[0][(std::size_t) i];
                if (left != signal[1][(std::size_t) i])
                    channelsDiffer.store (true);
                if (! std::isfinite (left))
                    notFinite.store (true);
                if (std::fabs (left) > largest.load())
                    largest.store (std::fabs (left));
                if (recorded < recording.size())
                    recording[recorded++] = left;
            }
            rendered.fetch_add (n);
        }
    }

    std::thread thread;
};

std::unique_ptr<PluginProcessor> playing (const Candidate& first)
{
    auto processor = makeRackProcessor();
    EXPECT_TRUE (install (*processor, first.document, false).wasOk());
    processor->prepareToPlay (rate, capacity);
    EXPECT_TRUE (processor->isReady());
    return processor;
}

void waitForAudio (const AudioThread& audio, long long samples)
{
    const auto target = audio.rendered.load() + samples;
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (audio.rendered.load() < target && juce::Time::getMillisecondCounter() < deadline)
        std::this_thread::yield();
}

TEST (ProcessorConcurrency, InstallsRacingTheAudioThreadOnlyEverGiveARackAMixOfTwoOrSilence)
{
    const auto documents = makeDocuments (200, "1x");
    std::vector<float> levels;
    for (const auto& d : documents)
        levels.push_back (d.gain);

    const auto processor = playing (documents.front());
    ASSERT_TRUE (processor->isReady());

    AudioThread audio (*processor, 8u << 20);
    Rng rng (3);
    for (std::size_t i = 1; i < documents.size(); ++i)
    {
        if (i % 13 == 0)
        {
            EXPECT_TRUE (install (*processor, rackDocument ({}, {}, "quality='3x'")).failed());
        }
        const bool editorSide = i % 7 != 0;
        const auto installed = install (*processor, documents[i].document, editorSide);
        ASSERT_TRUE (installed.wasOk()) << installed.getErrorMessage();
        if (i % 3 == 0)
            processor->releaseRetiredRack();
        if (i % 50 == 0)
            processor->prepareToPlay (rate, capacity);
        waitForAudio (audio, rng.integer (0, 2000));
    }
    waitForAudio (audio, 4000);
    audio.stop();

    EXPECT_FALSE (audio.channelsDiffer.load());
    EXPECT_FALSE (audio.notFinite.load());
    const std::vector<float> out (audio.recording.begin(), audio.recording.begin() + (long) audio.recorded);
    int fades = 0;
    const auto bad = firstUnexplainedSample (out, levels, fades);
    EXPECT_EQ (bad, -1) << "sample " << bad << " = " << (bad >= 0 ? out[(std::size_t) bad] : 0.0f) << ", before it "
                        << (bad > 0 ? out[(std::size_t) bad - 1] : 0.0f);
    // How many fades the audio thread catches depends on the machine's load;
    // one shows the check saw fades at all.
    EXPECT_GT (fades, 0);
    EXPECT_GT (out.size(), 100000u);
}

// With every install an editor-side one that keeps the latency, each swap
// cross-fades and the audio thread renders the audible rack through the
// swap: nothing is ever silent.
TEST (ProcessorConcurrency, CrossFadingInstallsNeverFallSilent)
{
    auto documents = makeDocuments (120, "1x");
    documents.erase (std::remove_if (documents.begin(), documents.end(), [] (const Candidate& d) { return d.latency != 16; }),
                     documents.end());
    std::vector<float> levels;
    for (const auto& d : documents)
        levels.push_back (d.gain);

    const auto processor = playing (documents.front());
    ASSERT_TRUE (processor->isReady());

    AudioThread audio (*processor, 4u << 20);
    waitForAudio (audio, 4096);
    Rng rng (5);
    for (std::size_t i = 1; i < documents.size(); ++i)
    {
        ASSERT_TRUE (install (*processor, documents[i].document, true).wasOk());
        processor->releaseRetiredRack();
        waitForAudio (audio, rng.integer (0, 1600));
    }
    audio.stop();

    const std::vector<float> out (audio.recording.begin() + 4096, audio.recording.begin() + (long) audio.recorded);
    EXPECT_EQ (std::count (out.begin(), out.end(), 0.0f), 0);
    int fades = 0;
    EXPECT_EQ (firstUnexplainedSample (out, levels, fades), -1);
    EXPECT_GT (fades, 10);
}

// Racks inside the framework oversampler: their filters ring on every
// switch, so the check is the race detector's and that the output stays
// finite and bounded.
TEST (ProcessorConcurrency, OversampledRacksSurviveTheSameRace)
{
    auto documents = makeDocuments (24, "2x");
    const auto fourTimes = makeDocuments (24, "4x");
    documents.insert (documents.end(), fourTimes.begin(), fourTimes.end());
    float loudest = 0.0f;
    for (const auto& d : documents)
        loudest = std::max (loudest, d.gain);

    const auto processor = playing (documents.front());
    ASSERT_TRUE (processor->isReady());

    AudioThread audio (*processor, 0);
    Rng rng (9);
    for (std::size_t i = 1; i < documents.size(); ++i)
    {
        ASSERT_TRUE (install (*processor, documents[(i * 7) % documents.size()].document, i % 5 != 0).wasOk());
        processor->releaseRetiredRack();
        waitForAudio (audio, rng.integer (0, 3000));
    }
    audio.stop();
    EXPECT_FALSE (audio.notFinite.load());
    EXPECT_LE (audio.largest.load(), 1.25f * loudest);
}

} // namespace
} // namespace orvik::testing
