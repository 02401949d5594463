#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "Core/CShadel/IrFile.h"
#include "editor/PluginEditor.h"
#include "tests/host/requests/RequestTestSupport.h"

namespace juce
{
// The framework's own step of its Linux message loop (no modal loops in
// this build, so no runDispatchLoopUntil): one pending message, or false
// when there is none.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace orvik::testing
{

// Runs every message already posted, and those they post in turn.
inline void dispatchPendingMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

// A folder for the user's home (with a documents folder in it) and the
// request folders, HOME pointed at it while this lives.
class ScopedDialogFolders : public ScopedRequestFolders
{
public:
    ScopedDialogFolders() : home (root.getChildFile ("home")), documents (home.getChildFile ("Documents"))
    {
        documents.createDirectory();
        if (const char* old = std::getenv ("HOME"))
            savedHome = juce::String::fromUTF8 (old);
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    }

    ~ScopedDialogFolders()
    {
        setenv ("HOME", savedHome.toRawUTF8(), 1);
    }

    const juce::File home, documents;

private:
    juce::String savedHome;
};

inline juce::MemoryBlock savedState (PluginProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

// A short mono impulse response as WAV bytes.
inline juce::MemoryBlock impulseWav (float first = 1.0f)
{
    juce::MemoryBlock bytes;
    {
        auto* stream = new juce::MemoryOutputStream (bytes, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream, 48000.0, 1, 24, {}, 0));
        if (writer == nullptr)
        {
            delete stream;
            ADD_FAILURE() << "no WAV writer";
            return bytes;
        }
        juce::AudioBuffer<float> samples (1, 480);
        for (int i = 0; i < samples.getNumSamples(); ++i)
            samples.setSample (0, i, first * std::pow (0.98f, (float) i) * (i % 2 == 0 ? 1.0f : -0.5f));
        writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
    }
    return bytes;
}

inline juce::File writeBytes (const juce::File& file, const juce::MemoryBlock& bytes)
{
    EXPECT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    return file;
}

inline juce::String digestOf (const juce::MemoryBlock& bytes)
{
    return shadel::sha256Hex (bytes);
}

} // namespace orvik::testing
