#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Core/CVeskel/BandDesign.h"
#include "Core/CVeskel/FilterBank.h"
#include "Core/CVeskel/LinearPhase.h"
#include "Core/CVeskel/NaturalPhase.h"
#include "Core/CVeskel/OutputStage.h"
#include "Core/CVeskel/ProcessingPlan.h"
#include "Core/CVeskel/SpectralDynamics.h"
#include "Core/CVeskel/VeskelSettings.h"

namespace orvik::veskel
{

// One complete instance of the equaliser's signal path and, on the
// adapter's instance, the pair members: a second instance (the companion)
// where the plan needs one, onto which changes that cannot be cross-faded
// inside one instance are prepared from a clean state and then cross-faded
// in. Preparation runs with the audio thread held out; everything else on
// the audio thread.
class Engine
{
public:
    Engine();
    ~Engine();
    Engine (const Engine&) = delete;
    Engine& operator= (const Engine&) = delete;

    // The main instance and, when the plan needs it, the companion.
    // Message side.
    bool preparePair (int channels, const Settings& settings, double sampleRate);

    // One instance; a refusal leaves it unprepared. Message side.
    bool prepare (int channels, const Settings& settings, double sampleRate);
    void prepareOutputStage (int channels, double sampleRate);
    bool prepareNaturalPhase (int channels, double sampleRate);
    bool prepareLinearPhase (int channels, int kernelLength, int partition, double sampleRate);
    bool prepareSpectralDynamics (int channels, int frameLength, int partition, double sampleRate);

    // The single step through which settings reach every path of this
    // instance; false (nothing changed) when the filter bank refuses them.
    // Audio thread.
    bool applySettings (const Settings& settings, bool immediate) noexcept;

    // Pair: true when the settings were taken (in place, unchanged, or a
    // switch started). Audio thread.
    bool updateConfiguration (const Settings& settings, bool immediate) noexcept;
    // One instance. Audio thread.
    bool applyInPlace (const Settings& settings, bool immediate) noexcept;
    // Whether a change from `current` (the active instance's) to `next`
    // needs the other instance. Audio thread.
    bool needsCompanionSwitch (const Settings& current, const Settings& next) const noexcept;
    // The idle instance, from a clean state. Audio thread.
    bool reconfigureCompanion (const Settings& settings, int listenBand, int spectralFrameOffset) noexcept;
    void resetSpectralDynamics (int frameOffset) noexcept;

    // Pair: the active instance, or both during a switch. Audio thread.
    bool process (float* const* channels, int channelCount, int sampleCount, const float* const* key,
                  int keyChannelCount) noexcept;
    // One instance. Audio thread.
    bool processInstance (float* const* channels, int channelCount, int sampleCount, const float* const* key,
                          int keyChannelCount) noexcept;
    // -1..23; anything else is ignored. Audio thread, before each block.
    void setListenBand (int index) noexcept;

    // Pair helpers.
    Engine& activeInstance() noexcept { return companionActive && companion != nullptr ? *companion : *this; }
    const Engine& activeInstance() const noexcept
    {
        return companionActive && companion != nullptr ? *companion : *this;
    }
    Engine* idleInstance() noexcept;
    bool switchRunning() const noexcept { return switchPosition >= 0; }
    // The instance takes no new configuration while its bank fades, its
    // natural-phase correction is being designed or fading in, or its
    // convolver builds kernels or has a finished set waiting.
    bool busy() const noexcept;
    // A reconfigured idle instance still designing its correction or
    // computing spectral curves: its output is not complete yet.
    bool stillBuilding() const noexcept;
    // Samples of this instance's stream until the next step that may end
    // that (a design step or a spectral frame).
    int samplesToNextBuildStep() const noexcept;
    double gainReductionDb() const noexcept;

    // Instance members.
    FilterBank bank; // holds the filter settings it was built from
    OutputStage output;
    BandDesign soloDesign {};
    Band soloBand {};
    double soloMemories[2][maxSections][4] {};
    double soloMix = 0.0;
    bool soloActive = false;
    std::int32_t soloIndex = -1;
    NaturalPhaseCorrector natural;
    LinearPhaseConvolver linear;
    SpectralDynamics spectral;
    Settings settings {};
    ProcessingPlan plan {};
    std::vector<float> dryDelay[2];
    double sampleRate = 48000.0;
    double bypassMix = 0.0;
    std::int32_t channels = 2;
    std::int32_t delayIndex = 0;
    std::int32_t rampLength = 960;
    bool prepared = false;

    // Pair members.
    std::unique_ptr<Engine> companion;
    float switchScratch[2][256] {};
    bool companionActive = false;
    std::int32_t switchPosition = -1;
    std::int32_t listenBand = -1;
    std::int32_t switchLength = 1;

private:
    void setUpListen (const Settings& s) noexcept;
    void runSolo (float* const* ch, int n) noexcept;
    void rebuildBank() noexcept;

    // The input delayed by the latency, per piece.
    float dry[2][256] {};
    // Set while the companion reconfiguration applies settings on the
    // audio thread: the natural-phase design and the spectral curves then
    // go in bounded steps instead of all at once.
    bool resettingOnAudioThread = false;

    // The convolver's kernel build and the natural-phase design advance at
    // every 64th sample of the instance's own stream, one budget a step: a
    // rack chunk (at most 64 samples) holds at most one step, and the
    // moment a build completes does not depend on how the audio was cut
    // into blocks.
    static constexpr int buildInterval = 64;
    std::int32_t buildCountdown = buildInterval;
    void runLinearPhase (float* const* channels, int sampleCount) noexcept;
    void runNaturalPhase (float* const* channels, int sampleCount) noexcept;
};

} // namespace orvik::veskel
