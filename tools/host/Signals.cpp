/*
 * Generates repeatable test signals and moves audio between files and float buffers held whole in
 * memory. The file functions report trouble through their result and fill the caller's buffer or
 * disk file as they go.
 */
#include "tools/host/Signals.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <limits>

namespace orvik::tools
{

// The match is exact and case-sensitive; any other name gives an empty optional.
std::optional<Signal> signalFromName (const juce::String& name)
{
    if (name == "noise")
        return Signal::noise;
    if (name == "sine")
        return Signal::sine;
    if (name == "impulse")
        return Signal::impulse;
    return std::nullopt;
}

juce::AudioBuffer<float> generateSignal (Signal signal, double sampleRate, int samples, int channels)
{
    juce::AudioBuffer<float> audio (channels, samples);
    audio.clear();
    // The generator is created anew with the same seed on each call, so equal lengths give equal
    // noise. One value is drawn per sample and copied to every channel, so the channel count does
    // not change the sequence.
    juce::Random random (0x0481f1c5);
    for (int i = 0; i < samples; ++i)
    {
        float value = 0.0f;
        switch (signal)
        {
            case Signal::noise:   value = signalPeak * (2.0f * random.nextFloat() - 1.0f); break;
            // The phase comes from the sample index, so no rounding error builds up. At 48000 Hz
            // one period is 48 samples, and sample 12 reaches the peak of 0.5.
            case Signal::sine:    value = signalPeak * (float) std::sin (juce::MathConstants<double>::twoPi * sineHz * i / sampleRate); break;
            case Signal::impulse: value = i == 0 ? signalPeak : 0.0f; break;
        }
        for (int c = 0; c < channels; ++c)
            audio.setSample (c, i, value);
    }
    return audio;
}

juce::Result readAudioFile (const juce::File& file, juce::AudioBuffer<float>& audio, double& sampleRate)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));
    if (reader == nullptr)
        return juce::Result::fail ("\"" + file.getFullPathName() + "\" could not be read as a WAV or AIFF file.");
    if (reader->numChannels < 1 || reader->numChannels > 64 || reader->sampleRate <= 0.0)
        return juce::Result::fail ("\"" + file.getFullPathName() + "\" has no usable channel layout or sample rate.");
    // The reader's length is 64-bit but a buffer's is an int, so this must come before the cast
    // below.
    if (reader->lengthInSamples > std::numeric_limits<int>::max())
        return juce::Result::fail ("\"" + file.getFullPathName() + "\" is too long to render in one piece.");

    const auto length = (int) reader->lengthInSamples;
    audio.setSize ((int) reader->numChannels, length);
    if (! reader->read (&audio, 0, length, 0, true, true))
        return juce::Result::fail ("\"" + file.getFullPathName() + "\" could not be read to its end.");
    // Set only on success, whereas the buffer may already have been resized when the read fails.
    sampleRate = reader->sampleRate;
    return juce::Result::ok();
}

juce::Result writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate)
{
    // A FileOutputStream on an existing file continues at its end, so an old file must go first.
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
        return juce::Result::fail ("\"" + file.getFullPathName() + "\" could not be opened for writing.");

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned int) audio.getNumChannels(), 32, {}, 0));
    // Without a writer the stream still belongs to the unique_ptr, which closes it on this return;
    // ownership is given up only after this check.
    if (writer == nullptr)
        return juce::Result::fail ("No WAV writer for " + juce::String (audio.getNumChannels()) + " channels at "
                                   + juce::String (sampleRate) + " Hz.");
    stream.release(); // the writer owns it now
    if (! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
        return juce::Result::fail ("\"" + file.getFullPathName() + "\" could not be written.");
    return juce::Result::ok();
}

} // namespace orvik::tools
