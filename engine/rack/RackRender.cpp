/*
 * Renders audio blocks through the prepared modules and gathers their meters. A block is cut into
 * chunks; each one is copied into the dry delay ring, run through the modules either in plain
 * order or along the routing graph, then mixed, panned and crossfaded with the delayed dry signal.
 * Graph edges are delay rings: a write leaves the position alone and the read advances it, so an
 * edge needs its write before its single read in each chunk. Meter values leave through atomics,
 * so rendering takes no lock for them.
 */
#include "engine/rack/Rack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <juce_audio_basics/juce_audio_basics.h>

#include "engine/registry/ModuleTable.h"

namespace orvik
{
namespace
{

// Raises an atomic maximum; the editor side reads and resets it.
inline void raiseMax (std::atomic<float>& target, float value) noexcept
{
    auto current = target.load (std::memory_order_relaxed);
    // A failed exchange reloads current, so the loop ends once the value is stored or another
    // thread has stored one at least as large. A NaN compares false and is never stored.
    while (value > current && ! target.compare_exchange_weak (current, value, std::memory_order_relaxed))
    {
    }
}

// Low 32 bits: float sum of squares; high 32 bits: samples summed.
inline void addEnergy (std::atomic<std::uint64_t>& word, float e, int n) noexcept
{
    // Sum and count share one word so that a reader can never pair a new sum with an old count.
    // When the exchange fails, current holds the fresh word and the whole update is computed
    // again.
    auto current = word.load (std::memory_order_relaxed);
    for (;;)
    {
        auto sum = std::bit_cast<float> ((std::uint32_t) (current & 0xffffffffu));
        auto count = (std::uint32_t) (current >> 32);
        // Halving both parts keeps their ratio, the mean square, while bounding the count: sum
        // 8000 over 16777216 samples becomes 4000 over 8388608. Older samples weigh less after
        // each halving.
        if (count >= 16777216u)
        {
            sum *= 0.5f;
            count >>= 1;
        }
        sum += e;
        count += (std::uint32_t) n;
        const auto next = ((std::uint64_t) count << 32) | std::bit_cast<std::uint32_t> (sum);
        if (word.compare_exchange_weak (current, next, std::memory_order_relaxed))
            return;
    }
}

inline float sanitised (float x) noexcept
{
    return std::isfinite (x) ? x : 0.0f;
}

using Chunk = Rack::StereoChunk;

// A ring access of n samples from pos splits into at most two runs.
template <typename Body>
inline void forRingRuns (int pos, int n, int ringLength, Body&& body) noexcept
{
    // With a ring of 100, pos 90 and n 30, the first run covers ring slots 90 to 99 and the second
    // puts chunk samples 10 to 29 at slots 0 to 19. pos must lie inside the ring and n must not
    // exceed its length, or the second run would pass the end.
    const int first = std::min (n, ringLength - pos);
    body (pos, 0, first);
    if (first < n)
        body (0, first, n - first);
}

using Floats4 = float __attribute__ ((vector_size (16)));
using Floats2 = float __attribute__ ((vector_size (8)));
using Doubles2 = double __attribute__ ((vector_size (16)));

// Sum of squares in double and the largest magnitude of one channel's
// chunk, four samples at a time (no particular summation order is needed).
inline void squaresAndPeak (const float* x, int n, double& sum, float& peak) noexcept
{
    Doubles2 acc0 {}, acc1 {};
    Floats4 top {};
    // The cast keeps the bits: this mask clears the sign bit of each float, which yields its
    // absolute value.
    const Floats4 magnitude = (Floats4) (std::uint32_t __attribute__ ((vector_size (16)))) { 0x7fffffffu, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu };
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        Floats4 v;
        Floats2 first, second;
        // memcpy allows x to have any alignment, which a direct vector load would not.
        std::memcpy (&v, x + i, sizeof v);
        std::memcpy (&first, x + i, sizeof first);
        std::memcpy (&second, x + i + 2, sizeof second);
        const auto lo = __builtin_convertvector (first, Doubles2);
        const auto hi = __builtin_convertvector (second, Doubles2);
        acc0 += lo * lo;
        acc1 += hi * hi;
        const auto a = (Floats4) ((std::uint32_t __attribute__ ((vector_size (16)))) v & (std::uint32_t __attribute__ ((vector_size (16)))) magnitude);
        // A NaN fails this comparison and is left out of the peak, as it is by std::max in the
        // tail loop. It does reach the sum, which processModule therefore tests before use.
        top = a > top ? a : top;
    }
    double s = (acc0[0] + acc0[1]) + (acc1[0] + acc1[1]);
    float p = std::max (std::max (top[0], top[1]), std::max (top[2], top[3]));
    // Handles the last n % 4 samples; for n = 10 the vector loop takes 8 and this one 2.
    for (; i < n; ++i)
    {
        s += (double) x[i] * x[i];
        p = std::max (p, std::fabs (x[i]));
    }
    sum = s;
    peak = p;
}

// One pass over a module's chunk for the meters: the scope ring frames
// (channel 0, and channel 1 or 0 again), the per-channel peaks when asked
// for, and the sum of squares over all channels in double.
double meterChunk (const float* const* channels, int numChannels, int n, std::atomic<std::uint64_t>* ring,
                   std::uint32_t waveStart, float* peaks) noexcept
{
    const float* left = channels[0];
    const float* right = channels[numChannels > 1 ? 1 : 0];
    // The mask replaces a modulo and needs waveFrames to be a power of two; waveStart itself keeps
    // counting and may wrap.
    const int start = (int) (waveStart & (PreparedModule::waveFrames - 1));
    forRingRuns (start, n, PreparedModule::waveFrames, [&] (int at, int from, int length) {
        auto* frame = ring + at;
        for (int i = 0; i < length; ++i)
            frame[i].store (PreparedModule::packFrame (left[from + i], right[from + i]), std::memory_order_relaxed);
    });

    double sumLeft = 0.0, sumRight = 0.0;
    float peakLeft = 0.0f, peakRight = 0.0f;
    squaresAndPeak (left, n, sumLeft, peakLeft);
    // For mono the right sum stays 0 and the right peak repeats the left, so the caller can divide
    // the returned sum by the channel count.
    if (numChannels > 1)
        squaresAndPeak (right, n, sumRight, peakRight);
    else
        peakRight = peakLeft;
    if (peaks != nullptr)
    {
        peaks[0] = peakLeft;
        peaks[1] = peakRight;
    }
    return sumLeft + sumRight;
}

// Stores a chunk at writePos with the edge's gain already applied, so whatever is read later is at
// its final edge level. The position is not moved here; readEdge does that.
void writeEdge (graph::Edge& edge, const float* const* sources, int count, int n) noexcept
{
    for (int c = 0; c < count && c < edge.channels; ++c)
    {
        auto* ring = edge.ring[(std::size_t) c].data();
        const float gain = edge.gain[(std::size_t) c];
        const float* source = sources[c];
        forRingRuns (edge.writePos, n, edge.ringLength, [&] (int at, int from, int length) {
            for (int i = 0; i < length; ++i)
                ring[at + i] = source[from + i] * gain;
        });
    }
}

void readEdge (graph::Edge& edge, float* const* targets, int count, int n) noexcept
{
    // For a ring of 1000 with writePos 100 and delay 300, start is -200 and wraps to 800. The ring
    // must hold at least delay + n samples, otherwise the write made just before would have
    // overwritten samples still to be read. With delay 0 the read returns the chunk just written.
    int start = edge.writePos - edge.delay;
    if (start < 0)
        start += edge.ringLength;
    for (int c = 0; c < count && c < edge.channels; ++c)
    {
        const auto* ring = edge.ring[(std::size_t) c].data();
        float* target = targets[c];
        forRingRuns (start, n, edge.ringLength, [&] (int at, int from, int length) {
            // Adding lets several edges meet in one target, so callers must clear the target
            // first.
            for (int i = 0; i < length; ++i)
                target[from + i] += ring[at + i];
        });
    }
    // Moves the edge on by one chunk. A second read in the same chunk would shift its timing, and
    // leaving out the read would make the next write land on the same slots.
    edge.writePos = (edge.writePos + n) % edge.ringLength;
}

// An edge carries one or two channels; mono sources feed both rings from
// channel 0.
void writeEdgeFrom (graph::Edge& edge, Chunk& source, int numChannels, int n) noexcept
{
    const float* sources[2] = { source[0].data(), source[numChannels > 1 ? 1 : 0].data() };
    writeEdge (edge, sources, edge.channels, n);
}

void readEdgeInto (graph::Edge& edge, Chunk& target, int n) noexcept
{
    float* targets[2] = { target[0].data(), target[1].data() };
    readEdge (edge, targets, edge.channels, n);
}

} // namespace

// Runs one module in place over a chunk and meters it before and after. An index without an engine
// counts as success and leaves the audio as it is; false is returned only when the engine's own
// process call fails.
bool Rack::processModule (std::size_t index, float* const* channels, int numChannels, int n) noexcept
{
    if (index >= preparedModules.size() || preparedModules[index] == nullptr)
        return true;
    auto& m = *preparedModules[index];

    const auto sequence = m.liveSequence.load (std::memory_order_acquire);
    // An odd counter means that a write is in progress, so the previous values stay in use for
    // this chunk.
    if (sequence != m.copiedSequence && (sequence & 1u) == 0)
    {
        // Acquire loads keep the second look at the counter after them.
        std::array<float, registry::maxParameterCount> local;
        for (std::size_t v = 0; v < m.valueCount; ++v)
            local[v] = m.liveValues[v].load (std::memory_order_acquire);
        // The values are kept only if the counter did not move while they were copied. If it went
        // from 4 to 6, the local copy may mix two sets and is dropped; copiedSequence stays
        // unchanged, so the next chunk tries again.
        if (m.liveSequence.load (std::memory_order_relaxed) == sequence)
        {
            std::copy_n (local.begin(), m.valueCount, m.engineValues.begin());
            m.copiedSequence = sequence;
        }
    }

    const auto waveStart = m.waveIndex.load (std::memory_order_relaxed);
    const int right = numChannels > 1 ? 1 : 0;
    // The input must be metered before the engine runs, because the engine overwrites the same
    // channels. Both scope rings use the same waveStart, and waveIndex advances only after both
    // are filled.
    const double inputSum = meterChunk (channels, numChannels, n, m.waveIn.get(), waveStart, nullptr);

    const bool bypassed = m.bypass.load (std::memory_order_acquire);
    if (! m.engine->process (channels, numChannels, n, m.engineValues.data(), m.valueCount, bypassed))
        return false;

    if (m.loudnessMeter != nullptr)
        feedLoudnessMeter (*m.loudnessMeter, channels, numChannels, n);

    float peaks[2] = { 0.0f, 0.0f };
    const double outputSum = meterChunk (channels, numChannels, n, m.waveOut.get(), waveStart, peaks);
    m.waveIndex.store (waveStart + (std::uint32_t) n, std::memory_order_relaxed);

    const auto snapshot = m.engine->getMeters();
    raiseMax (m.peakMax, std::max (peaks[0], peaks[right]));
    raiseMax (m.peakLeft, peaks[0]);
    raiseMax (m.peakRight, peaks[right]);
    if (m.meters != 0)
    {
        namespace kept = registry::meters;
        if ((m.meters & kept::truePeak) != 0)
            raiseMax (m.truePeakMax, snapshot[MeterSnapshot::outputTruePeak]);
        if ((m.meters & kept::tapeRecord) != 0)
        {
            raiseMax (m.tapeRecordPeakMax, snapshot[MeterSnapshot::tapeRecordPeak]);
            m.tapeRecordRms.store (snapshot[MeterSnapshot::tapeRecordRms], std::memory_order_relaxed);
        }
        // A bypassed engine does not raise these maxima, while the true peak and tape readings
        // above are taken in either state.
        if (! bypassed)
        {
            if ((m.meters & kept::punchAndLevel) != 0)
            {
                raiseMax (m.punchPeakMax, snapshot[MeterSnapshot::punchPeak]);
                raiseMax (m.levelPeakMax, snapshot[MeterSnapshot::levelPeak]);
            }
            if ((m.meters & kept::sibilance) != 0)
                raiseMax (m.sibilanceMax, snapshot[MeterSnapshot::sibilance]);
            if ((m.meters & kept::compressorAndGate) != 0)
            {
                raiseMax (m.compressorDbMax, snapshot[MeterSnapshot::compressorReductionDb]);
                raiseMax (m.gateDbMax, snapshot[MeterSnapshot::expanderReductionDb]);
            }
        }
    }
    raiseMax (m.gainReductionMax, bypassed ? 0.0f : snapshot[MeterSnapshot::gainReductionDb]);

    if (n > 0)
    {
        // Averages the channels so that the count can be in frames: channel sums of 6 and 4 give 5
        // over n frames. A non-finite energy is skipped, since adding it once would spoil the
        // running sum for good.
        const auto outputEnergy = (float) (outputSum / numChannels);
        const auto inputEnergy = (float) (inputSum / numChannels);
        if (std::isfinite (outputEnergy))
            addEnergy (m.outputEnergy, outputEnergy, n);
        if (std::isfinite (inputEnergy))
            addEnergy (m.inputEnergy, inputEnergy, n);
    }
    return true;
}

// Renders one chunk along the plan: input and key edges are filled first, then each bus gathers
// its incoming edges, runs its modules, ducking and level, and fills its taps, and finally the
// output edges are summed back into channels. plan.busOrder must place a bus after those that feed
// it, because reading an edge before its write would return old ring contents.
bool Rack::renderGraph (float* const* channels, int channelCount, int n, const float* const* keyChannels,
                        int numKeyChannels, int keyOffset) noexcept
{
    for (int c = 0; c < channelCount; ++c)
        for (int i = 0; i < n; ++i)
            inputScratch[(std::size_t) c][(std::size_t) i] = channels[c][i] * plan.inputGain;
    for (const auto e : plan.inputEdges)
        writeEdgeFrom (plan.edges[(std::size_t) e], inputScratch, channelCount, n);

    // A key counts as present only if every pointer needed for its channel count is set.
    const bool keyPresent = numKeyChannels >= 1 && keyChannels != nullptr && keyChannels[0] != nullptr
                            && (numKeyChannels < 2 || keyChannels[1] != nullptr);
    if (plan.usesExternalKey)
    {
        for (int i = 0; i < n; ++i)
        {
            // Without a key, silence is still written, so that the key edges keep advancing and
            // hold no samples from an earlier key.
            float left = 0.0f, right = 0.0f;
            if (keyPresent)
            {
                // keyOffset is the chunk's start within the whole block, because the key pointers,
                // unlike channels, are not moved on per chunk.
                left = sanitised (keyChannels[0][keyOffset + i]);
                right = numKeyChannels >= 2 ? sanitised (keyChannels[1][keyOffset + i]) : left;
            }
            keyStereo[0][(std::size_t) i] = left;
            keyStereo[1][(std::size_t) i] = right;
            if (channelCount >= 2)
            {
                keyLayout[0][(std::size_t) i] = left;
                keyLayout[1][(std::size_t) i] = right;
            }
            else
                keyLayout[0][(std::size_t) i] = 0.5f * (left + right);
        }
        for (const auto e : plan.externalEdges)
            writeEdgeFrom (plan.edges[(std::size_t) e], keyLayout, channelCount, n);
        for (const auto e : plan.keyEdges)
            writeEdgeFrom (plan.edges[(std::size_t) e], keyStereo, 2, n);
    }

    const bool graphHasBuses = ! graph.buses.empty();
    for (const auto b : plan.busOrder)
    {
        auto& bus = plan.buses[(std::size_t) b];
        auto& buffer = busBuffers[(std::size_t) b];
        for (auto& ch : buffer)
            std::fill_n (ch.begin(), n, 0.0f);
        for (const auto e : bus.incomingEdges)
            readEdgeInto (plan.edges[(std::size_t) e], buffer, n);
        for (const auto e : bus.busInputTaps)
            writeEdgeFrom (plan.edges[(std::size_t) e], buffer, channelCount, n);

        float* busChannels[2] = { buffer[0].data(), buffer[1].data() };
        for (const auto module : bus.modules)
        {
            const auto index = (std::size_t) module;
            for (const auto e : plan.preModuleTaps[index])
                writeEdgeFrom (plan.edges[(std::size_t) e], buffer, channelCount, n);

            const int keyEdge = index < plan.moduleKeyEdge.size() ? plan.moduleKeyEdge[index] : -1;
            auto* prepared = index < preparedModules.size() ? preparedModules[index].get() : nullptr;
            if (keyEdge >= 0 && prepared != nullptr)
            {
                for (auto& ch : keyScratch)
                    std::fill_n (ch.begin(), n, 0.0f);
                // The edge is read even if the engine will not be given the key, because the read
                // is what advances the ring.
                readEdgeInto (plan.edges[(std::size_t) keyEdge], keyScratch, n);
                const float* keys[2] = { keyScratch[0].data(), keyScratch[1].data() };
                // With the fallback enabled and no key present, the engine gets no external key at
                // all instead of a silent one.
                if (keyPresent || ! selfKeyFallback)
                    prepared->engine->setExternalKey (keys, 2, keyPresent);
                const bool ok = processModule (index, busChannels, channelCount, n);
                // The key is withdrawn before any return, because keyScratch is reused by later
                // modules and by the ducking below.
                prepared->engine->setExternalKey (nullptr, 0, false);
                if (! ok)
                    return false;
            }
            else if (! processModule (index, busChannels, channelCount, n))
                return false;

            for (const auto e : plan.postModuleTaps[index])
                writeEdgeFrom (plan.edges[(std::size_t) e], buffer, channelCount, n);
        }

        if (bus.duckingEdge >= 0)
        {
            auto& edge = plan.edges[(std::size_t) bus.duckingEdge];
            for (auto& ch : keyScratch)
                std::fill_n (ch.begin(), n, 0.0f);
            readEdgeInto (edge, keyScratch, n);
            float largest = 0.0f;
            for (int i = 0; i < n; ++i)
            {
                float x = std::fabs (keyScratch[0][(std::size_t) i]);
                if (edge.channels == 2)
                    x = std::max (x, std::fabs (keyScratch[1][(std::size_t) i]));
                // The envelope lives in the bus and carries over between chunks. It follows rises
                // with the attack coefficient and falls with the release coefficient.
                bus.envelope += ((double) x - bus.envelope) * (x > bus.envelope ? bus.attackCoeff : bus.releaseCoeff);
                // The small offset keeps the logarithm finite in silence, where the level reads
                // -240 dB.
                const double level = 20.0 * std::log10 (bus.envelope + 1e-12);
                // Reduction grows linearly over the 6 dB above the threshold and then stays at
                // depthDb. With threshold -30, depth 12 and level -27, r is 3 / 6 * 12 = 6 dB, a
                // gain of about 0.5; from -24 upwards it is the full 12 dB.
                const double r = std::min (std::max ((level - bus.thresholdDb) / 6.0, 0.0), 1.0) * bus.depthDb;
                if (r > 0.0)
                {
                    const auto g = (float) std::pow (10.0, -r / 20.0);
                    for (int c = 0; c < channelCount; ++c)
                        buffer[(std::size_t) c][(std::size_t) i] *= g;
                }
                largest = std::max (largest, (float) r);
            }
            if (b < maxBuses)
                raiseMax (duckingDb[(std::size_t) b], largest);
        }

        for (const auto e : bus.preLevelTaps)
            writeEdgeFrom (plan.edges[(std::size_t) e], buffer, channelCount, n);

        if (graphHasBuses && b < maxBuses)
        {
            auto& ramp = busRamp[(std::size_t) b];
            // The target is read again for every chunk, so a level change takes effect by a ramp
            // without a new preparation. One ramp value serves all channels of a sample, which
            // keeps the stereo balance steady while it moves.
            ramp.setTarget (busGainTarget[(std::size_t) b].load (std::memory_order_relaxed));
            if (ramp.isRamping())
            {
                for (int i = 0; i < n; ++i)
                {
                    const float g = ramp.next();
                    for (int c = 0; c < channelCount; ++c)
                        buffer[(std::size_t) c][(std::size_t) i] *= bus.balanceGain[(std::size_t) c] * g;
                }
            }
            else
            {
                for (int c = 0; c < channelCount; ++c)
                    juce::FloatVectorOperations::multiply (buffer[(std::size_t) c].data(), ramp.current * bus.balanceGain[(std::size_t) c], n);
            }
        }
        else
        {
            // A graph without buses of its own, or a bus beyond maxBuses, has no ramp slot and
            // takes the fixed level from the plan.
            for (int c = 0; c < channelCount; ++c)
                juce::FloatVectorOperations::multiply (buffer[(std::size_t) c].data(), bus.levelGain[(std::size_t) c], n);
        }

        for (const auto e : bus.postLevelTaps)
            writeEdgeFrom (plan.edges[(std::size_t) e], buffer, channelCount, n);
    }

    for (auto& ch : outputAccum)
        std::fill_n (ch.begin(), n, 0.0f);
    for (const auto e : plan.outputEdges)
    {
        auto& edge = plan.edges[(std::size_t) e];
        if (edge.busOutput && edge.sourceBus >= 0 && edge.sourceBus < maxBuses)
        {
            // Measures the bus at the delayed position that readEdgeInto is about to use, so the
            // peak includes the edge gain. This has to come first, since the read moves writePos.
            int start = edge.writePos - edge.delay;
            if (start < 0)
                start += edge.ringLength;
            for (int c = 0; c < edge.channels; ++c)
            {
                float peak = 0.0f;
                int pos = start;
                for (int i = 0; i < n; ++i)
                {
                    peak = std::max (peak, std::fabs (edge.ring[(std::size_t) c][(std::size_t) pos]));
                    if (++pos == edge.ringLength)
                        pos = 0;
                }
                raiseMax (busPeaks[(std::size_t) edge.sourceBus][(std::size_t) c], peak);
            }
        }
        readEdgeInto (edge, outputAccum, n);
    }

    for (int c = 0; c < channelCount; ++c)
        for (int i = 0; i < n; ++i)
            channels[c][i] = outputAccum[(std::size_t) c][(std::size_t) i] * plan.outputGain;
    return true;
}

// Entry point for one block, processed in place. It returns false if entry is refused, if the
// arguments do not match the preparation or if a module fails; in the last case channels may be
// partly processed and the block's input and output peaks are not stored.
bool Rack::process (float* const* channels, int channelCount, int numSamples, const float* const* keyChannels,
                    int numKeyChannels) noexcept
{
    if (! tryEnterAudio())
        return false;

    // Built only after a successful entry, so every return below is paired with exactly one
    // leaveAudio.
    struct Leave
    {
        Rack& rack;
        ~Leave() { rack.leaveAudio(); }
    } leave { *this };

    if (channels == nullptr || numSamples < 0 || channelCount != numChannels)
        return false;
    if (numSamples == 0)
        return true;
    for (int c = 0; c < channelCount; ++c)
        if (channels[c] == nullptr)
            return false;

    const juce::ScopedNoDenormals noDenormals;

    // Cleared once per block, so after the chunks have raised it the value is the largest
    // reduction of this block.
    for (auto& d : duckingDb)
        d.store (0.0f, std::memory_order_relaxed);
    // The first argument is true only until one block has passed this point after tempoSent was
    // cleared.
    for (auto& prepared : preparedModules)
        if (prepared != nullptr)
            prepared->engine->setTempo (! tempoSent, tempoBpm);
    tempoSent = true;
    bypassRamp.setTarget (rackBypass.load (std::memory_order_relaxed) ? 1.0f : 0.0f);

    float blockInputPeak = 0.0f, blockOutputPeak = 0.0f;
    // The ring is one longer than the latency, so the slot after the one just written holds the
    // oldest sample. With latency 3 and 4 slots, writing slot 0 reads slot 1, written three
    // samples earlier. With latency 0 the only slot is read straight back.
    const int ringLength = latencySamples + 1;
    Chunk dry;

    for (int p = 0; p < numSamples; p += chunkSize)
    {
        const int n = std::min (chunkSize, numSamples - p);
        float* chunk[2] = { channels[0] + p, channelCount > 1 ? channels[1] + p : nullptr };

        int q = dryRingPos;
        for (int i = 0; i < n; ++i)
        {
            const int next = q + 1 == ringLength ? 0 : q + 1;
            for (int c = 0; c < channelCount; ++c)
            {
                float x = chunk[c][i];
                // The cleaned sample goes back into the chunk as well, so modules and dry path
                // both get 0 in place of NaN or infinity.
                if (! std::isfinite (x))
                    chunk[c][i] = x = 0.0f;
                blockInputPeak = std::max (blockInputPeak, std::fabs (x));
                auto& ring = dryRing[(std::size_t) c];
                ring[(std::size_t) q] = x;
                dry[(std::size_t) c][(std::size_t) i] = ring[(std::size_t) next];
            }
            q = next;
        }
        // Stored after the loop because all channels share one position.
        dryRingPos = q;

        // A trivial plan needs no edges: the modules run in index order directly on the caller's
        // buffer, and the result is metered as bus 0.
        if (plan.trivial)
        {
            for (std::size_t m = 0; m < preparedModules.size(); ++m)
                if (! processModule (m, chunk, channelCount, n))
                    return false;
            for (int c = 0; c < channelCount; ++c)
            {
                float peak = 0.0f;
                for (int i = 0; i < n; ++i)
                    peak = std::max (peak, std::fabs (chunk[c][i]));
                raiseMax (busPeaks[0][(std::size_t) c], peak);
            }
        }
        else if (! renderGraph (chunk, channelCount, n, keyChannels, numKeyChannels, p))
            return false;

        if (plan.mixPanActive)
            for (int c = 0; c < channelCount; ++c)
                for (int i = 0; i < n; ++i)
                    chunk[c][i] = (dry[(std::size_t) c][(std::size_t) i] * (1.0f - plan.mix) * plan.outputGain + plan.mix * chunk[c][i])
                                  * plan.panGains[(std::size_t) c];

        for (int i = 0; i < n; ++i)
        {
            // A ramp value of 1 means fully bypassed. The modules still run then, so their state
            // is current when bypass ends, and the dry signal is the delayed one, so switching
            // does not shift the timing. With g 0.25, dry 0.8 and wet 0.4, the output is 0.2 + 0.3
            // = 0.5.
            const float g = bypassRamp.next();
            for (int c = 0; c < channelCount; ++c)
            {
                const float out = sanitised (dry[(std::size_t) c][(std::size_t) i] * g + chunk[c][i] * (1.0f - g));
                chunk[c][i] = out;
                blockOutputPeak = std::max (blockOutputPeak, std::fabs (out));
            }
        }
    }

    // Plain stores, unlike the raised maxima: these hold the peaks of the latest block only.
    inputPeak.store (blockInputPeak, std::memory_order_relaxed);
    outputPeak.store (blockOutputPeak, std::memory_order_relaxed);
    // Taken again after each block, so a tail that changes during playback reaches the stored
    // value.
    updateTailSeconds();
    return true;
}

} // namespace orvik
