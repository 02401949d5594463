#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "Core/CVeskel/BandDesign.h"
#include "Core/CVeskel/VeskelSettings.h"
#include "engine/dsp/FftPlan.h"

namespace orvik::veskel
{

// Natural Phase: a short FIR after the band filter bank that corrects the
// bank's digital response towards the bands' s-domain response, magnitude
// and phase, delayed by half its length. Per frequency the correction is
// the 2 x 2 matrix A D^-1 (A the s-domain, D the digital placement
// product), so Left, Right, Mid and Side bands are corrected exactly; it
// becomes L taps through a W = 4L point transform and is applied by direct
// convolution over a doubled history. A new correction is cross-faded in
// over 20 ms.
//
// The design runs on the thread that owns the engine, in steps of bounded
// work, as the convolver's kernel build does: on the audio thread a step
// costs at most a quarter of a 64-sample callback (the step budget below),
// and a large design spreads over a few callbacks, during which the
// instance counts as busy and the old correction plays on.
class NaturalPhaseCorrector
{
public:
    // How a new correction reaches the audio.
    enum class Arrival
    {
        now,     // designed to the end at once and in use at once (preparation)
        reset,   // designed in steps, then in use at once (an instance not yet heard)
        fading   // designed in steps, then cross-faded in over 20 ms
    };

    // L, W, the transform, every buffer zeroed and set 0 a pure delay of
    // L / 2. Message side.
    bool prepare (int channels, double sampleRate);

    // Starts the correction of the bands the filter bank realises, from
    // the bank's own static designs (a band the bank designed as a dynamic
    // one is designed again as a static one, as the correction wants).
    // With Arrival::now it is complete on return. Audio thread.
    void buildCorrection (const Settings& bankSettings, const std::array<BandDesign, bandSlots>& bankDesigns,
                          Arrival arrival) noexcept;

    // Advances a design by about `budget` units. Audio thread.
    void designStep (std::int64_t budget) noexcept;

    // The budget of one step of n samples at the prepared rate: a quarter
    // of those samples' time on this project's reference machine.
    std::int64_t stepBudget (int samples) const noexcept;

    // History, position and any fade cleared (the design is left alone).
    void clearSignal() noexcept;

    // In place, after the filter bank. Audio thread.
    void process (float* const* channels, int sampleCount) noexcept;

    bool designing() const noexcept { return designState != idle; }
    // 5.106's waiting flag: a design under way or a fade running.
    bool waiting() const noexcept { return designing() || fading; }

    int latency() const noexcept { return length / 2; }

    // Set s, entry e (0 left to left, 1 right to left, 2 left to right,
    // 3 right to right): L taps, time-reversed (index L - 1 - t holds tap t).
    const double* kernel (int set, int entry) const noexcept
    {
        return kernels.data() + ((std::size_t) set * 4 + (std::size_t) entry) * (std::size_t) length;
    }

    // The design's units: a band designed again, and one bin per band
    // section (both responses).
    static constexpr std::int64_t redesignUnits = 6144;

    FftPlan transform;
    std::vector<double> kernels;       // 2 sets x 4 entries x L
    std::vector<double> historyLeft;   // 2L
    std::vector<double> historyRight;  // 2L
    std::vector<std::complex<double>> transformBuffer; // W
    std::vector<std::complex<double>> correction;      // 4 x (W/2 + 1)
    std::vector<double> blackman;      // L
    std::uint8_t crossTerms[2] {};
    std::array<BandDesign, bandSlots> designs {};
    std::array<std::int32_t, bandSlots> placements {};
    std::array<std::uint8_t, bandSlots> redesign {};
    std::array<Band, bandSlots> bands {};

    double sampleRate = 48000.0;
    std::int32_t channels = 2;
    std::int32_t length = 128;        // L
    std::int32_t transformSize = 512; // W
    std::int32_t position = 0;
    std::int32_t activeSet = 0;
    std::int32_t fadeLength = 960;
    std::int32_t fadePosition = 0;
    bool fading = false;
    // Build units spent since preparation (the measure of the budget).
    std::int64_t unitsSpent = 0;

private:
    enum DesignState : std::int32_t
    {
        idle,
        redesigning,
        bins,
        entries
    };

    void finishDesign() noexcept;

    std::int32_t designState = idle;
    std::int32_t designProgress = 0;
    std::int32_t designCount = 0;
    std::int32_t totalSections = 0;
    std::int32_t targetSet = 1;
    Arrival arrival = Arrival::now;
    bool designCrossTerms = false;
};

} // namespace orvik::veskel
