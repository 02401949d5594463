#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <juce_audio_basics/juce_audio_basics.h>

#include "engine/rack/Rack.h"
#include "plugin/RackOversampling.h"

namespace orvik
{

// The racks of a processor and how they pass between the threads: the
// document rack that message-side edits change, the playing rack that the
// audio thread renders, the retired rack a cross-fade still needs, their
// render contexts, the cross-fade, the transition snapshot and the entry
// word.
//
// Threads: the message side calls everything not marked "Audio thread",
// with the processor's mutex held; it replaces or frees racks only while it
// holds the audio thread out through the entry word. The audio thread
// enters by compare-and-swap, renders, counts the fade down and leaves; its
// entry points never lock, allocate or wait.
class RackSwap
{
public:
    // Entry word bits: the audio thread is inside a block / a holder owns the racks.
    static constexpr std::uint32_t audioInside = 1;
    static constexpr std::uint32_t held = 2;

    // Two empty racks, held.
    RackSwap();
    ~RackSwap();

    RackSwap (const RackSwap&) = delete;
    RackSwap& operator= (const RackSwap&) = delete;

    // The message side's racks. The audio thread may use the playing rack
    // only inside the entry word.
    Rack& documentRack() noexcept { return *document; }
    const Rack& documentRack() const noexcept { return *document; }
    Rack* playingRack() noexcept { return playing.get(); }
    const Rack* playingRack() const noexcept { return playing.get(); }

    // Sets the held bit and waits until the audio thread is out of its block.
    void holdAudio() noexcept;
    // Lets the audio thread enter again; only once a ready rack plays.
    void releaseAudio() noexcept;
    // True while the racks are held and the audio thread is outside.
    bool isAudioHeldOut() const noexcept;

    // The rack heard now, with its context: the retired rack while an
    // earlier fade has not begun to mix, else the playing rack.
    TransitionSnapshot audibleRack() noexcept;
    // Publishes the rack of a cross-fading install, which the audio thread
    // renders while the racks are held. The snapshot must stay until
    // withdrawTransitionSnapshot returns.
    void publishTransitionSnapshot (TransitionSnapshot& snapshot) noexcept;
    // Takes the transition snapshot back and waits until no render uses it.
    void withdrawTransitionSnapshot() noexcept;

    // What a swap replaced. The caller deletes it once the audio thread has
    // been let go, so no engine is destroyed while the audio thread waits.
    struct Replaced
    {
        std::unique_ptr<Rack> documentRack, playingRack, retiredRack;
        std::unique_ptr<RenderContext> renderContext, retiredRenderContext;
    };

    // The audio thread held out (the caller held it): the new racks and
    // context take over and the fade ends. With fadeLength above 0 a
    // cross-fade starts: the rack heard so far stays as the retired rack
    // (an earlier retired rack stays instead while its fade has not begun
    // to mix) and plays alone for fillSamples, then the two are mixed over
    // fadeLength samples.
    Replaced swap (std::unique_ptr<Rack> newDocumentRack, std::unique_ptr<Rack> newPlayingRack,
                   std::unique_ptr<RenderContext> newContext, int fadeLength, int fillSamples);

    // Frees the retired rack once the audio thread has finished fading it out.
    void releaseRetiredRack();
    // Frees the retired rack at once and ends the fade; the audio thread is held out.
    void dropRetiredRack();
    // Frees both render contexts and the retired rack, ends the fade, and
    // gives up the playing rack with its engines for a new empty one; the
    // audio thread is held out. The document rack stays.
    void releasePlayingRack();

    // The scratch buffer holds blocks of up to this many samples (0 before
    // the first preparation). Set with the audio thread held out.
    int getBlockCapacity() const noexcept { return blockCapacity; }
    void setBlockCapacity (int maximumBlockSize);

    // Audio thread: compare-and-swap of the entry word from 0 to 1. On
    // failure `found` is the word as it was.
    bool tryEnter (std::uint32_t& found) noexcept
    {
        found = 0;
        return entryWord.compare_exchange_strong (found, audioInside, std::memory_order_acquire, std::memory_order_relaxed);
    }
    // Audio thread, after a successful tryEnter.
    void leave() noexcept { entryWord.fetch_sub (audioInside, std::memory_order_release); }

    // Audio thread: whether a transition render is in progress.
    bool isTransitionInUse() const noexcept { return snapshotInUse.load() != 0; }
    // Audio thread, inside: samples the fade still has to go (0: no fade).
    int getFadeRemaining() const noexcept { return fadeCounter.load (std::memory_order_relaxed); }
    // Audio thread, inside: the retired rack while it fades out, else null.
    Rack* fadingRack() noexcept { return getFadeRemaining() >= 1 ? retired.get() : nullptr; }

    // Audio thread, inside: renders numSamples of mainChannels channels in
    // place through the playing rack (and, while a fade runs, the retired
    // rack on a copy), in chunks of the block capacity, and counts the fade
    // down. False when the playing rack refused; the channels then hold
    // nothing usable and the fade has not moved.
    bool renderWithCrossFade (float* const* channels, int numSamples, int mainChannels, const float* const* key, int keyChannels,
                              bool bypass) noexcept;

    // Audio thread, outside: marks the transition snapshot in use; false
    // when it already is.
    bool claimTransition() noexcept;
    // Audio thread, after a claim: the published snapshot while the racks
    // are held with the audio thread outside, else null.
    const TransitionSnapshot* claimedTransition() const noexcept;
    // Audio thread: ends a claim.
    void endTransition() noexcept;

private:
    std::unique_ptr<Rack> document, playing;
    std::unique_ptr<Rack> retired;
    juce::AudioBuffer<float> scratch;
    std::int32_t blockCapacity = 0;
    std::atomic<std::int32_t> fadeCounter { 0 };
    std::atomic<std::uint8_t> fadeFinished { 0 };
    // Written before the fade counter is published under the hold.
    std::int32_t fadeLength = 0;
    std::atomic<std::uint32_t> entryWord { held };
    std::unique_ptr<RenderContext> context, retiredContext;
    std::atomic<TransitionSnapshot*> transitionSnapshot { nullptr };
    std::atomic<std::uint8_t> snapshotInUse { 0 };
};

} // namespace orvik
