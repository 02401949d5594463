/*
 * Passes racks between the message side and the audio thread through one atomic entry word, and
 * cross-fades from the rack heard before to the new one. An install holds the audio thread out,
 * swaps the racks, starts the fade counter and releases; the caller deletes what the swap returned
 * only after that. The render path counts the fade down and raises a finished flag, which lets the
 * message side free the retired rack without another hold. While the racks are held, a published
 * snapshot can stand in for them, guarded by its own in-use flag.
 */
#include "plugin/RackSwap.h"

#include <sched.h>

#include <utility>

namespace orvik
{

RackSwap::RackSwap() : document (std::make_unique<Rack>()), playing (std::make_unique<Rack>())
{
}

RackSwap::~RackSwap() = default;

void RackSwap::holdAudio() noexcept
{
    // The bit goes in before the wait, so that a tryEnter from here on finds a word other than 0
    // and fails; only a block already inside has to be waited for.
    entryWord.fetch_or (held, std::memory_order_acq_rel);
    while ((entryWord.load (std::memory_order_acquire) & audioInside) != 0)
        sched_yield();
}

void RackSwap::releaseAudio() noexcept
{
    // The store clears both bits, so the audio thread must be outside: a block still inside would
    // later subtract its bit from 0 and wrap the word.
    entryWord.store (0, std::memory_order_release);
}

bool RackSwap::isAudioHeldOut() const noexcept
{
    return (entryWord.load (std::memory_order_acquire) & (held | audioInside)) == held;
}

TransitionSnapshot RackSwap::audibleRack() noexcept
{
    // The counter starts at fill plus fade length, so while it is at least the fade length the new
    // rack has not been mixed in. With a fill of 100 and a fade of 480 it starts at 580, and the
    // retired rack alone is heard down to 480.
    const int counter = fadeCounter.load (std::memory_order_acquire);
    if (counter > 0 && counter >= fadeLength && retired != nullptr)
        return { retired.get(), retiredContext.get() };
    return { playing.get(), context.get() };
}

void RackSwap::publishTransitionSnapshot (TransitionSnapshot& snapshot) noexcept
{
    transitionSnapshot.exchange (&snapshot);
}

void RackSwap::withdrawTransitionSnapshot() noexcept
{
    // Sequentially consistent with the audio thread's claim of
    // snapshotInUse and its read of the pointer: either it sees null, or
    // this side sees the claim and waits.
    transitionSnapshot.exchange (nullptr);
    while (snapshotInUse.load() != 0)
        sched_yield();
}

RackSwap::Replaced RackSwap::swap (std::unique_ptr<Rack> newDocumentRack, std::unique_ptr<Rack> newPlayingRack,
                                   std::unique_ptr<RenderContext> newContext, int newFadeLength, int fillSamples)
{
    Replaced replaced;
    replaced.playingRack = std::exchange (playing, std::move (newPlayingRack));
    replaced.documentRack = std::exchange (document, std::move (newDocumentRack));
    replaced.renderContext = std::exchange (context, std::move (newContext));
    replaced.retiredRack = std::move (retired);
    replaced.retiredRenderContext = std::move (retiredContext);
    // The old counter is compared with the old fade length below, so fadeLength may change only
    // after that choice. With no new fade, all the replaced racks go back to the caller.
    const int counter = fadeCounter.exchange (0);
    fadeFinished.exchange (0);
    if (newFadeLength > 0)
    {
        if (counter > 0 && counter >= fadeLength && replaced.retiredRack != nullptr)
        {
            // A second install during the first one's wait: what is heard
            // stays retired, the intermediate rack goes.
            retired = std::move (replaced.retiredRack);
            retiredContext = std::move (replaced.retiredRenderContext);
        }
        else
        {
            retired = std::move (replaced.playingRack);
            retiredContext = std::move (replaced.renderContext);
        }
        fadeLength = newFadeLength;
        fadeCounter.store (fillSamples + fadeLength, std::memory_order_release);
    }
    return replaced;
}

void RackSwap::releaseRetiredRack()
{
    // The acquire pairs with the release store at the end of the fade: once the flag is seen, the
    // counter is 0 as well and no later block reaches for this retired rack.
    if (retired == nullptr || fadeFinished.load (std::memory_order_acquire) == 0)
        return;
    retiredContext.reset();
    retired.reset();
    fadeFinished.store (0, std::memory_order_relaxed);
}

void RackSwap::dropRetiredRack()
{
    retiredContext.reset();
    retired.reset();
    fadeCounter.exchange (0);
}

void RackSwap::releasePlayingRack()
{
    context.reset();
    retiredContext.reset();
    retired.reset();
    fadeCounter.exchange (0);
    auto old = std::exchange (playing, std::make_unique<Rack>());
    old.reset();
}

void RackSwap::setBlockCapacity (int maximumBlockSize)
{
    if (maximumBlockSize != blockCapacity || scratch.getNumChannels() != 2)
    {
        scratch = juce::AudioBuffer<float> (2, maximumBlockSize);
        scratch.clear();
    }
    blockCapacity = maximumBlockSize;
}

bool RackSwap::renderWithCrossFade (float* const* channels, int n, int mainChannels, const float* const* key, int keyChannels,
                                    bool bypass) noexcept
{
    const int initial = fadeCounter.load (std::memory_order_acquire);
    Rack* fading = initial > 0 ? retired.get() : nullptr;
    int r = fading != nullptr ? initial : 0;
    if (r > 0)
        fading->rackBypass.store (bypass, std::memory_order_relaxed);

    // A capacity of 0 would give empty chunks and a loop that never ends.
    const int capacity = std::max (blockCapacity, 1);
    const bool haveKey = key != nullptr && keyChannels >= 1;
    for (int o = 0; o < n;)
    {
        const int chunk = std::min (capacity, n - o);
        float* main[2] = { channels[0] + o, mainChannels > 1 ? channels[1] + o : nullptr };
        float* old[2] = { nullptr, nullptr };
        if (r > 0)
            for (int c = 0; c < mainChannels; ++c)
            {
                old[c] = scratch.getWritePointer (c);
                // Both racks render in place, so the input is copied before the playing rack
                // overwrites it.
                std::copy_n (main[c], chunk, old[c]);
            }
        const float* keyAt[2] = { haveKey ? key[0] + o : nullptr, haveKey && keyChannels > 1 ? key[1] + o : nullptr };

        if (! renderRackOversampled (*playing, context.get(), main, mainChannels, chunk, haveKey ? keyAt : nullptr,
                                     haveKey ? keyChannels : 0))
            return false;
        if (context != nullptr)
            applyCompensationDelay (*context, main, mainChannels, chunk);

        if (r > 0)
        {
            if (! renderRackOversampled (*fading, retiredContext.get(), old, mainChannels, chunk, haveKey ? keyAt : nullptr,
                                         haveKey ? keyChannels : 0))
                r = 0; // the chunk keeps the new rack's output
            else if (retiredContext != nullptr)
                applyCompensationDelay (*retiredContext, old, mainChannels, chunk);
        }

        if (r > 0)
        {
            // The new rack is still filling its latency: the retired rack alone.
            const int h = std::max (r - fadeLength, 0);
            // With fadeLength 4, r at 6 and a chunk of 8, h and m are 2: two samples of the
            // retired rack, then four mixed with weights 0.25, 0.5, 0.75 and 1, and the last two
            // stay the new rack's alone.
            const int m = std::min (h, chunk);
            for (int c = 0; c < mainChannels; ++c)
                std::copy_n (old[c], m, main[c]);
            r -= m;
            if (h < chunk)
                for (int i = m; i < chunk && r >= 1; ++i, --r)
                {
                    const float w = (float) (fadeLength + 1 - r) / (float) fadeLength;
                    for (int c = 0; c < mainChannels; ++c)
                        main[c][i] = (main[c][i] - old[c][i]) * w + old[c][i];
                }
        }
        o += chunk;
    }

    if (initial > 0)
    {
        fadeCounter.store (r, std::memory_order_release);
        if (r == 0)
            fadeFinished.store (1, std::memory_order_release);
    }
    return true;
}

bool RackSwap::claimTransition() noexcept
{
    std::uint8_t expected = 0;
    // One claim holds at a time. It must be ended even when claimedTransition gives null, or
    // withdrawTransitionSnapshot would wait forever.
    return snapshotInUse.compare_exchange_strong (expected, 1);
}

const TransitionSnapshot* RackSwap::claimedTransition() const noexcept
{
    const auto* snapshot = transitionSnapshot.load();
    return snapshot != nullptr && snapshot->rack != nullptr && entryWord.load (std::memory_order_acquire) == held ? snapshot : nullptr;
}

void RackSwap::endTransition() noexcept
{
    snapshotInUse.exchange (0);
}

} // namespace orvik
