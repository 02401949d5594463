#pragma once

#include <juce_core/juce_core.h>

namespace orvik
{

// The user library: one JSON object the editor's page keeps for the user,
// in one file shared by every instance of every plug-in of the suite. It is
// stored and returned whole; its members are the page's. Both operations
// run under the inter-process lock "CorvaneAudioLab.Orvik.UserLibrary",
// taken after the processor's mutex; a write replaces the file through a
// temporary file beside it, so the file is always either the old or the new
// library, whole. Message side.

// The most bytes the file, or the text a write would give it, may have.
inline constexpr juce::int64 maxUserLibraryBytes = 16777216;

// How long an operation waits for another process's hold on the lock
// before it goes on without it, so that a stuck process cannot hang the
// editor.
inline constexpr int userLibraryLockWaitMs = 5000;

// Sets library to the stored object, or to void when there is no file.
// On failure library is void.
juce::Result readUserLibrary (juce::var& library, const juce::File& file);

// Stores library, which must be an object of finite values. Before the
// lock is taken the object is checked and written as text, so a refused
// library never waits for it; on failure the file is as it was.
juce::Result writeUserLibrary (const juce::var& library, const juce::File& file);

} // namespace orvik
