#pragma once

#include <memory>
#include <vector>

#include "Core/C2MixBus/TwoBusOversampler.h"
#include "Core/C2MixBus/TwoBusParameters.h"
#include "Core/C2MixBus/TwoBusStage.h"
#include "engine/util/TargetClones.h"

namespace orvik::twobus
{

// The two-bus mix engine: fifteen normalised parameter values per block
// (engineParameters), smoothed; input and output gain around the tape and
// model stages of each channel; then mid/side, with a width control on the
// side and a "3D" term that subtracts a delayed, 90-degree-shifted copy of
// the mid from the side. The mid and side come out 33 samples late, the
// delay of the quadrature filter, so a stereo engine has 33 samples of
// latency (plus 64 while oversampled) and a mono one none. A bypass
// cross-fade mixes in the dry input delayed to match. Refuses nothing:
// bad samples become 0, and samples are held to +-1,000,000.
class Engine
{
public:
    // All storage is made here; prepare only sizes the 3D delay.
    Engine();

    // The initial state: cleared stages, factors 1, rate 48000, unit gains.
    void initState() noexcept;

    // Message side (resizes the 3D delay): designs for every oversampling
    // index at this rate, ramps of 12 ms, and a full reset. The first block
    // after it applies its values without ramps.
    void prepare (double sampleRate);

    // Audio thread. numChannels (1 or 2) float channels of numSamples in
    // place; params holds the fifteen normalised values. forceBypass puts
    // out the delayed dry signal only.
    void process (float* const* channels, int numChannels, int numSamples, const float* params, bool forceBypass) noexcept;

    // Audio thread: the held peaks (each block's peak, or 0.9 of the held
    // one, whichever is larger) and the last block's punch value (its input
    // peak while "Tape Ena" is on, else 0) and stage-output peak.
    float getHeldInputPeak() const noexcept { return heldInputPeak; }
    float getHeldStagePeak() const noexcept { return heldStagePeak; }
    float getPunchPeak() const noexcept { return punchPeak; }
    float getLevelPeak() const noexcept { return levelPeak; }

    double getSampleRate() const noexcept { return sampleRate; }

    // The fixed 66-tap quadrature filter, centred on tap 33.
    static constexpr int quadratureTaps = 66;
    static constexpr int quadratureDelay = 33;
    static const double quadratureFilter[quadratureTaps];

    static constexpr double gainSmoothing = 0.9992700243548398;

private:
    // A linear ramp of one parameter that advances only when read and lands
    // exactly on its target.
    struct Ramp
    {
        double current = 0.0, target = 0.0, step = 0.0;
        int remaining = 0, length = 0;

        void jump (double value) noexcept;
        void towards (double value) noexcept;
        double next() noexcept;
    };

    void resetStages() noexcept;
    void updateParameters (const float* params) noexcept;
    // Audio thread: up to maxStageFrames samples from start.
    ORVIK_CLONE_FOR_AVX2 void processChunk (float* const* channels, int numChannels, int start, int count, bool forceBypass,
                       float& inputPeak, float& stagePeak) noexcept;

    std::unique_ptr<StageBlock[]> blocks;
    std::unique_ptr<Oversampler[]> oversamplers;
    std::unique_ptr<StageScratch> scratch;
    Ramp ramps[numEngineParameters];

    static constexpr int dryLength = 256, ringLength = 64;
    float dry[2][dryLength] {};
    int dryPosition = 0;
    float midRing[ringLength] {}, sideRing[ringLength] {};
    int ringPosition = 0;
    // The quadrature filter's history of mids, written twice (at p and
    // p + 66) so that the newest 66 are always contiguous.
    double quadratureHistory[2 * quadratureTaps] {};
    int quadraturePosition = 0;
    std::vector<double> threeDDelay;
    int threeDPosition = 0;

    int dryDelay = 0;
    int oversamplingIndex = 0;
    double sampleRate = 48000.0;
    double inputGain = 1.0, outputGain = 1.0, inputTarget = 1.0, outputTarget = 1.0;
    double gainCoefficient = gainSmoothing;
    bool firstBlock = true;
    bool tapeOn = false;
    bool widthOn = false, threeDOn = false;

    float heldInputPeak = 0.0f, heldStagePeak = 0.0f, punchPeak = 0.0f, levelPeak = 0.0f;
};

} // namespace orvik::twobus
