#include "tools/shadel-irs/IrSynthesis.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace orvik::shadel::synthesis
{

// clang-format off
const SpaceDesign factorySpaces[5] = {
    // file                   ch  s     pre   low  mid  high  build  early spread level cross seed
    { "shadel-courier.wav",   2,  2.2,  8.0,  1.6, 1.4, 0.8,  25.0,  12,   40.0,  2.0,  0.0,  0x5ade1c0a },
    { "ember-chamber.wav",    2,  2.0,  12.0, 1.5, 1.2, 0.5,  35.0,  10,   30.0,  1.6,  0.0,  0xe3bec4a3 },
    { "silver-hall.wav",      4,  2.6,  24.0, 2.4, 2.1, 1.3,  60.0,  16,   80.0,  1.4,  0.6,  0x511e4a11 },
    { "stone-room.wav",       2,  1.0,  3.0,  0.7, 0.75, 0.55, 10.0, 20,   25.0,  2.5,  0.0,  0x570e4007 },
    { "adlib-plate.wav",      2,  2.6,  0.0,  2.0, 2.1, 1.6,  2.0,   0,    0.0,   0.0,  0.0,  0xad11b1a7 },
};
// clang-format on

namespace
{

// A fixed sequence per seed on every machine: the files must come out the
// same wherever the tool runs.
class Noise
{
public:
    explicit Noise (std::uint64_t seed) : state (seed) {}

    std::uint64_t next() noexcept
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    // Uniform in [-1, 1).
    double bipolar() noexcept { return (double) (next() >> 11) * 0x1.0p-52 - 1.0; }
    double unit() noexcept { return (double) (next() >> 11) * 0x1.0p-53; }

private:
    std::uint64_t state;
};

struct Biquad
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, s1 = 0, s2 = 0;

    static Biquad butterworth (double cutoffHz, bool highPass)
    {
        const double k = std::tan (std::numbers::pi * cutoffHz / factoryRate);
        const double g = 1.0 / (1.0 + std::numbers::sqrt2 * k + k * k);
        Biquad f;
        f.b0 = highPass ? g : k * k * g;
        f.b1 = highPass ? -2.0 * g : 2.0 * k * k * g;
        f.b2 = f.b0;
        f.a1 = 2.0 * (k * k - 1.0) * g;
        f.a2 = (1.0 - std::numbers::sqrt2 * k + k * k) * g;
        return f;
    }

    double run (double x) noexcept
    {
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

// Decay of a level to -60 dB over rt60 seconds.
double decay (double seconds, double rt60) noexcept
{
    return std::exp (-6.907755278982137 * seconds / rt60);
}

// One path of the space: a tail of three independently decaying bands of
// noise and, on top, a few early reflections.
std::vector<double> renderPath (const SpaceDesign& d, int length, Noise& noise, double delayMs, double level)
{
    std::vector<double> out ((std::size_t) length, 0.0);
    const int start = (int) std::lround ((d.preDelayMs + delayMs) * factoryRate / 1000.0);
    const double buildUp = std::max (1.0, d.buildUpMs * factoryRate / 1000.0);

    auto low = Biquad::butterworth (500.0, false);
    auto midLow = Biquad::butterworth (500.0, true);
    auto midHigh = Biquad::butterworth (4000.0, false);
    auto high = Biquad::butterworth (4000.0, true);
    for (int i = start; i < length; ++i)
    {
        const double t = (i - start) / factoryRate;
        const double onset = (i - start) < buildUp ? 0.5 - 0.5 * std::cos (std::numbers::pi * (i - start) / buildUp) : 1.0;
        const double lowBand = low.run (noise.bipolar()) * decay (t, d.rt60LowSeconds);
        const double midBand = midHigh.run (midLow.run (noise.bipolar())) * decay (t, d.rt60MidSeconds);
        const double highBand = 0.8 * high.run (noise.bipolar()) * decay (t, d.rt60HighSeconds);
        out[(std::size_t) i] = level * onset * (lowBand + midBand + highBand);
    }

    // Early reflections crowd towards the end of their spread, as paths of
    // more bounces arrive more densely; each is a short smear rather than a
    // single sample, as a real wall's reflection is.
    for (int k = 0; k < d.earlyReflections; ++k)
    {
        const double place = std::pow ((k + 0.5 + 0.4 * noise.bipolar()) / d.earlyReflections, 0.7);
        const double ms = d.earlySpreadMs * place;
        const int at = start + (int) std::lround (ms * factoryRate / 1000.0);
        const double sign = noise.bipolar() < 0.0 ? -1.0 : 1.0;
        const double amplitude = level * d.earlyLevel * (0.6 + 0.4 * noise.unit()) * decay (ms / 1000.0, d.rt60MidSeconds)
                                 * 0.02 * sign;
        const double smear[] = { 0.25, 0.5, 0.25 };
        for (int j = 0; j < 3; ++j)
            if (at + j < length)
                out[(std::size_t) (at + j)] += amplitude * smear[j];
    }

    // The file ends on silence, without the click of a cut tail.
    const int fade = length / 7;
    for (int i = length - fade; i < length; ++i)
        out[(std::size_t) i] *= 0.5 + 0.5 * std::cos (std::numbers::pi * (i - (length - fade)) / fade);
    return out;
}

double energy (const std::vector<double>& path)
{
    double sum = 0.0;
    for (const double x : path)
        sum += x * x;
    return sum;
}

} // namespace

juce::AudioBuffer<float> renderSpace (const SpaceDesign& d)
{
    const int length = (int) std::lround (d.seconds * factoryRate);
    std::vector<std::vector<double>> paths;
    for (int c = 0; c < d.channels; ++c)
    {
        Noise noise (d.seed * 0x2545f4914f6cdd1dull + (std::uint64_t) c);
        // A true-stereo space's cross paths (LR and RL, channels 1 and 2)
        // arrive a little later and lower than its direct ones.
        const bool cross = d.channels == 4 && (c == 1 || c == 2);
        paths.push_back (renderPath (d, length, noise, cross ? 0.7 : 0.0, cross ? d.crossLevel : 1.0));
    }

    // The louder input side carries unit energy, so the wet signal comes
    // out near the dry signal's level.
    const double pair = d.channels == 4 ? std::max (energy (paths[0]) + energy (paths[1]), energy (paths[2]) + energy (paths[3]))
                                        : std::max (energy (paths[0]), energy (paths[1]));
    const double scale = 1.0 / std::sqrt (pair);

    juce::AudioBuffer<float> samples (d.channels, length);
    for (int c = 0; c < d.channels; ++c)
        for (int i = 0; i < length; ++i)
            samples.setSample (c, i, (float) (paths[(std::size_t) c][(std::size_t) i] * scale));
    return samples;
}

juce::MemoryBlock encodeWav (const juce::AudioBuffer<float>& samples)
{
    juce::MemoryBlock bytes;
    {
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
            new juce::MemoryOutputStream (bytes, false), factoryRate, (unsigned int) samples.getNumChannels(), factoryBits, {}, 0));
        if (writer == nullptr || ! writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples()))
            return {};
    }
    return bytes;
}

bool writeFactorySpaces (const juce::File& folder, juce::String& error)
{
    if (! folder.createDirectory())
    {
        error = "Cannot create " + folder.getFullPathName();
        return false;
    }
    for (const auto& design : factorySpaces)
    {
        const auto bytes = encodeWav (renderSpace (design));
        const auto file = folder.getChildFile (design.fileName);
        if (bytes.isEmpty() || ! file.replaceWithData (bytes.getData(), bytes.getSize()))
        {
            error = "Cannot write " + file.getFullPathName();
            return false;
        }
    }
    return true;
}

} // namespace orvik::shadel::synthesis
