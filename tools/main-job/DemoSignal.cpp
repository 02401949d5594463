#include "tools/main-job/DemoSignal.h"

#include <cmath>

namespace orvik::tools
{
namespace
{

constexpr double twoPi = juce::MathConstants<double>::twoPi;

// Sections, in seconds.
constexpr double drumsEnd = 2.0;
constexpr double tonesEnd = 4.0;
constexpr double burstsEnd = 5.5;
constexpr double quietEnd = 7.0;
constexpr double fadeSeconds = 0.005; // at each section edge, so edges do not click

double envelope (double t, double start, double end)
{
    if (t < start || t >= end)
        return 0.0;
    return std::min ({ 1.0, (t - start) / fadeSeconds, (end - t) / fadeSeconds });
}

// A bar of a kick on the beats, a snare on the off-beats and hats on the
// eighths, at 120 BPM; left and right differ in the hats' pan.
void addDrums (juce::AudioBuffer<float>& audio, double rate, double start, double end, float level, juce::Random& random)
{
    constexpr double beat = 0.5;
    for (int i = (int) (start * rate); i < std::min (audio.getNumSamples(), (int) (end * rate)); ++i)
    {
        const auto t = i / rate;
        const auto gate = envelope (t, start, end);
        const auto inBeat = std::fmod (t - start, beat);
        const auto inOffBeat = std::fmod (t - start + beat / 2.0, beat);
        const auto inEighth = std::fmod (t - start, beat / 4.0);

        // The kick's pitch falls from 150 to 50 Hz; its phase is the
        // integral of that sweep.
        const auto kickPhase = twoPi * (50.0 * inBeat + 100.0 * 0.03 * (1.0 - std::exp (-inBeat / 0.03)));
        const auto kick = 0.9 * std::exp (-inBeat / 0.12) * std::sin (kickPhase);
        const auto snare = 0.6 * std::exp (-inOffBeat / 0.06) * (2.0 * random.nextDouble() - 1.0);
        const auto hat = 0.25 * std::exp (-inEighth / 0.012) * (2.0 * random.nextDouble() - 1.0);

        audio.addSample (0, i, (float) (level * gate * (kick + snare + 0.6 * hat)));
        audio.addSample (1, i, (float) (level * gate * (kick + snare + hat)));
    }
}

// A chord with a high partial that swells from quiet to loud, so a
// compressor's gain reduction can be heard to grow; slightly detuned
// between the channels.
void addTones (juce::AudioBuffer<float>& audio, double rate, double start, double end, float level)
{
    constexpr double frequencies[] = { 110.0, 138.6, 165.0, 330.0, 3000.0 };
    constexpr double amplitudes[] = { 0.35, 0.25, 0.25, 0.15, 0.05 };
    for (int i = (int) (start * rate); i < std::min (audio.getNumSamples(), (int) (end * rate)); ++i)
    {
        const auto t = i / rate;
        const auto swell = 0.1 + 0.9 * (t - start) / (end - start);
        for (int c = 0; c < audio.getNumChannels(); ++c)
        {
            double sum = 0.0;
            for (size_t k = 0; k < std::size (frequencies); ++k)
                sum += amplitudes[k] * std::sin (twoPi * frequencies[k] * (1.0 + 0.002 * c) * t);
            audio.addSample (c, i, (float) (level * envelope (t, start, end) * swell * sum));
        }
    }
}

// 80 ms bursts every 250 ms, alternately broadband and a band around 7 kHz
// (noise ring-modulated by a 7 kHz sine), leaning left and right in turn.
void addBursts (juce::AudioBuffer<float>& audio, double rate, double start, double end, juce::Random& random)
{
    constexpr double period = 0.25;
    constexpr double burst = 0.08;
    for (int i = (int) (start * rate); i < std::min (audio.getNumSamples(), (int) (end * rate)); ++i)
    {
        const auto t = i / rate;
        const auto index = (int) ((t - start) / period);
        const auto burstStart = start + index * period;
        const auto gate = envelope (t, burstStart, burstStart + burst) * envelope (t, start, end);
        const auto noise = 2.0 * random.nextDouble() - 1.0;
        const auto value = index % 2 == 0 ? 0.7 * noise : 0.6 * noise * std::sin (twoPi * 7000.0 * t);
        audio.addSample (0, i, (float) (gate * value * (index % 4 < 2 ? 1.0 : 0.6)));
        audio.addSample (1, i, (float) (gate * value * (index % 4 < 2 ? 0.6 : 1.0)));
    }
}

// A 440 Hz tone peaking near -40 dBFS over noise 20 dB below it: where an
// expander or a gate would close and a compressor lets go.
void addQuiet (juce::AudioBuffer<float>& audio, double rate, double start, double end, juce::Random& random)
{
    for (int i = (int) (start * rate); i < std::min (audio.getNumSamples(), (int) (end * rate)); ++i)
    {
        const auto t = i / rate;
        const auto value = 0.015 * std::sin (twoPi * 440.0 * t) + 0.0015 * (2.0 * random.nextDouble() - 1.0);
        for (int c = 0; c < audio.getNumChannels(); ++c)
            audio.addSample (c, i, (float) (envelope (t, start, end) * value));
    }
}

} // namespace

juce::AudioBuffer<float> generateDemoSignal (double rate)
{
    juce::AudioBuffer<float> audio (demoChannels, (int) std::lround (demoSeconds * rate));
    audio.clear();
    juce::Random random (0x6d61696e);

    addDrums (audio, rate, 0.0, drumsEnd, 1.0f, random);
    addTones (audio, rate, drumsEnd, tonesEnd, 1.0f);
    addBursts (audio, rate, tonesEnd, burstsEnd, random);
    addQuiet (audio, rate, burstsEnd, quietEnd, random);
    addDrums (audio, rate, quietEnd, demoSeconds, 1.0f, random);
    addTones (audio, rate, quietEnd, demoSeconds, 1.0f);

    const auto peak = audio.getMagnitude (0, audio.getNumSamples());
    if (peak > 0.0f)
        audio.applyGain (demoPeak / peak);
    return audio;
}

} // namespace orvik::tools
