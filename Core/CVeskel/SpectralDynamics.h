#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "Core/CVeskel/VeskelSettings.h"
#include "engine/dsp/FftPlan.h"

namespace orvik::veskel
{

// One band in the spectral processor: its static response as a gain curve
// in dB per bin, the curve it glides along, and the shape and state of its
// dynamic gain.
struct SpectralBand
{
    enum State : std::int32_t
    {
        idle = 0,
        inUse = 1,
        fadingOut = 2
    };

    std::int32_t state = idle;
    Band band {};
    bool needsCurves = false;
    bool dynamicActive = false;
    bool perBin = false;
    std::int32_t firstBin = 0, lastBin = -1;
    bool autoThresholdStarted = false;
    double autoThresholdDb = -60.0;
    double broadbandGainDb = 0.0;
    double attackCoefficient = 1.0, releaseCoefficient = 1.0; // per frame
    std::vector<float> staticDb, curveDb, dynamicShape, detectorWeight, binGainDb;
    // The band was reset on an instance not yet heard: its curve takes the
    // static one at once when its curves are computed, with no glide.
    bool snapCurve = false;
};

// Bands in the short-time Fourier domain: frames of N samples every N/4
// under a square-root Hann window, added back under the same window. Each
// band's static response is a gain curve per bin; a dynamic band adds a
// gain shaped like itself, from each bin's own level blended with the
// band's whole level by its density. The latency is N, plus P in Linear
// Phase, where the output is written P samples later so that the total is
// the convolver's. Runs on the thread that owns the engine.
class SpectralDynamics
{
public:
    // Refused unless N is a power of two with a plan and 0 <= partition <= N
    // (a partition above 0 is Linear Phase). All bands idle. Message side.
    bool prepare (int channels, int frameLength, int partition, double sampleRate);

    // The gain-scaled settings and, per band, whether this processor
    // realises it. immediate: curves computed now and taken at once, fading
    // bands gone. spread (with immediate, on an instance not yet heard):
    // only as many curves as a frame may compute are computed now, the
    // others in the frames to come, each taken at once when it is. Audio
    // thread.
    void configure (const Settings& filterSettings, const std::array<bool, bandSlots>& handedOver, bool immediate,
                    bool spread = false) noexcept;

    // In place. key: the external key's channels or null. Audio thread.
    void process (float* const* channels, int sampleCount, const float* const* key, int keyChannels) noexcept;

    // Rings, key hold, frame count and positions cleared; the hop counter
    // starts at frameOffset; bands in use keep their curves with no dynamic
    // gain, fading bands go idle.
    void reset (int frameOffset) noexcept;

    // Rings, positions and counters cleared (an engine reset).
    void clearSignal() noexcept;

    // Band in use whose curves are still to be computed after a spread
    // configuration.
    bool curvesPending() const noexcept;

    // The detection measures on the current spectra (or the key's).
    double bandLevelDb (const SpectralBand& band, std::int32_t placement, bool fromKey) const noexcept;
    double binPower (std::int32_t placement, int bin, bool fromKey) const noexcept;

    double reductionDb() const noexcept { return maxReductionDb; }
    int latency() const noexcept { return frameLength + outputDelay; }

    FftPlan transform;
    std::vector<double> window;
    std::vector<double> inputLeft, inputRight;
    std::vector<double> outputLeft, outputRight;
    std::vector<double> keyLeft, keyRight;
    std::vector<std::complex<double>> frameBuffer;
    std::vector<std::complex<double>> spectrumLeft, spectrumRight, keySpectrumLeft, keySpectrumRight, auditionLeft,
        auditionRight;
    std::int32_t keyHold = 0;
    std::int32_t auditionBand = -1;
    std::int32_t framesSeen = 0;
    double maxReductionDb = 0.0;
    std::array<SpectralBand, bandSlots> bands {};
    double sampleRate = 48000.0;
    std::int32_t channels = 2;
    std::int32_t frameLength = 4096;
    std::int32_t hop = 1024;
    std::int32_t binCount = 2049;
    std::int32_t outputDelay = 0;
    double windowSum = 0.0, windowPowerSum = 0.0;
    double curveCoefficient = 0.0, autoThresholdCoefficient = 0.0;
    std::int32_t writeIndex = 0, readIndex = 0, hopCounter = 0;
    std::int32_t inputMask = 4095, outputMask = 4095;
    // Curves computed in the current frame (the audition band's not
    // counted).
    std::int32_t curvesThisFrame = 0;
    bool keySpectraValid = false;
    // Per-bin scratch of a band's work in a frame: powers (also the band
    // level's), gains in dB and linear.
    mutable std::vector<double> levelPowers;
    std::vector<double> binGainScratch, linearGainScratch;

private:
    void frame() noexcept;
    void analyse (const std::vector<double>& left, const std::vector<double>& right,
                  std::vector<std::complex<double>>& outLeft, std::vector<std::complex<double>>& outRight) noexcept;
    void computeCurves (SpectralBand& band) noexcept;
    void processBand (int index) noexcept;
};

} // namespace orvik::veskel
