#pragma once

#include "engine/dsp/LaneMath.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/RampedBiquad.h"

namespace orvik::dunmore
{

// What a bank is designed for: the switches of the settings (the band gains
// move within a design, these need a new one).
struct FilterRequest
{
    int input = 0;        // 0 line, 1 mic
    int midFrequency = 3; // 0..6
    int lowFrequency = 3; // 0..4
    int highPass = 0;     // 0..4
    bool eq = true;

    bool operator== (const FilterRequest&) const = default;
};

// The smoothed band gains a stepped design follows, in dB.
struct BandGains
{
    double high = 0.0, mid = 0.0, low = 0.0;
};

// The chain, in order.
enum Stage
{
    inputTransformer,
    ultrasonicLowPass,
    highPassSection, // second order
    highPassShelf,   // first order
    lowResonator,
    lowLowPass,      // first order
    midPeak,
    midColour,
    highShelf,
    outputLowPass,   // first order
    outputShelf,     // first order
    numStages
};

// The stepped stages glide to a new design over this many frames, which is
// also how often the engine moves the band gains.
inline constexpr int steppedRampFrames = 16;

// An analog stage with the frequency variable in hertz (s = j f):
// (b2 s^2 + b1 s + b0) / (s^2 + a1 s + a0), or, first order,
// (b1 s + b0) / (s + a0); prewarped at min(0.49 fsi, frequency).
struct AnalogStage
{
    double b2 = 0.0, b1 = 0.0, b0 = 1.0, a1 = 0.0, a0 = 1.0;
    double frequency = 1000.0;
    bool firstOrder = false;
};

// The eleven stages of one design for both channels: one set of
// coefficients per stage (the channels share it), states per channel, and
// the low band's mix with its glide.
struct FilterBank
{
    FilterRequest header;
    RampedBiquadPair stages[numStages];
    double mix = 0.0, mixStep = 0.0;
    int mixRemaining = 0;

    // Audio thread, once per frame whether the bank plays or not.
    void stepMix() noexcept
    {
        if (mixRemaining > 0)
        {
            mix += mixStep;
            --mixRemaining;
        }
    }

    // Both channels' section states (the coefficients' own scalar states
    // too, which a per-channel form of the chain uses); designs kept.
    void clearStates() noexcept
    {
        for (auto& stage : stages)
        {
            stage.clearStates();
            stage.coefficients.s1 = stage.coefficients.s2 = 0.0;
        }
    }
};

// The fixed stages of a request: 0, 1, 2 and 3 (with the high-pass on), 7,
// 9 and 10. Stages 2 and 3 of highPass 0 are not used.
AnalogStage structuralStage (int stage, const FilterRequest& request) noexcept;

// The stepped stages 4, 5, 6 and 8 from the band gains, and the low band's
// mix factor c (g - 1 boosting, 1 - 1 / g cutting, 0 with the band off).
AnalogStage steppedStage (int stage, const FilterRequest& request, const BandGains& gains) noexcept;
double lowBandMix (const FilterRequest& request, double lowGainDb) noexcept;

// The bilinear transform prewarped at min(0.49 fsi, the stage's frequency),
// set at once (rampFrames 0) or gliding there in rampFrames equal steps
// from where the coefficients stand. Writes coefficients only, no states.
void designStage (RampedBiquad& target, const AnalogStage& analog, double fsi, int rampFrames) noexcept;

// Takes the request as the bank's header and designs its fixed stages at
// once.
void designInductorEq (FilterBank& bank, const FilterRequest& request, double fsi) noexcept;

// Designs the stepped stages and the mix for the header's frequencies and
// these gains, gliding over steppedRampFrames when ramped.
void designSteppedEq (FilterBank& bank, const BandGains& gains, double fsi, bool ramped) noexcept;

namespace detail
{
[[gnu::always_inline]] inline dsp::DoublePair settledPair (RampedBiquadPair& s, dsp::DoublePair x) noexcept
{
    const auto& c = s.coefficients;
    const dsp::DoublePair y = c.b0 * x + s.s1;
    s.s1 = c.b1 * x - c.a1 * y + s.s2;
    s.s2 = c.b2 * x - c.a2 * y;
    return y;
}
} // namespace detail

// The clipping amplifier: past 2.4 the excess is bent by a tanh toward 4.
[[gnu::always_inline]] inline dsp::DoublePair softClip (dsp::DoublePair y) noexcept
{
    const dsp::DoublePair magnitude = dsp::absPair (y);
    const auto over = magnitude > 2.4;
    if ((over[0] | over[1]) == 0)
        return y;
    const dsp::DoublePair bent = 2.4 + 1.6 * dsp::tanhPair ((magnitude - 2.4) / 1.6);
    return over ? dsp::copySignPair (bent, y) : y;
}

// The low band, stages 4 and 5 in series (P): boosting, y + c P(y);
// cutting, the band fed back from the output, out = y + c P(out), solved
// through both stages' direct terms so that the loop has no delay. At DC
// either form gives 10^(gain / 20).
[[gnu::always_inline]] inline dsp::DoublePair processLowBand (FilterBank& bank, dsp::DoublePair y) noexcept
{
    auto& resonator = bank.stages[lowResonator];
    auto& lowPass = bank.stages[lowLowPass];
    const double c = bank.mix;
    if (c >= 0.0)
        return y + c * lowPass.processPair (resonator.processPair (y));

    resonator.advanceRamp (1);
    lowPass.advanceRamp (1);
    const double t4 = resonator.coefficients.b0, t5 = lowPass.coefficients.b0;
    const dsp::DoublePair out = (y + c * (t5 * resonator.s1 + lowPass.s1)) / (1.0 - c * t4 * t5);
    detail::settledPair (lowPass, detail::settledPair (resonator, out));
    return out;
}

// One frame of both channels through the bank at the internal rate. The
// mix is stepped by the caller (once per frame, for both banks).
[[gnu::always_inline]] inline dsp::DoublePair processBankFrame (FilterBank& bank, dsp::DoublePair x) noexcept
{
    using dsp::DoublePair;
    auto* s = bank.stages;
    DoublePair y = s[ultrasonicLowPass].processPair (s[inputTransformer].processPair (x));
    y = softClip (y);
    if (! bank.header.eq)
        return y;
    if (bank.header.highPass > 0)
        y = s[highPassShelf].processPair (s[highPassSection].processPair (y));

    y = processLowBand (bank, y);
    y = s[midPeak].processPair (y);
    y = s[midColour].processPair (y);
    y = s[highShelf].processPair (y);
    y = s[outputLowPass].processPair (y);
    y = s[outputShelf].processPair (y);
    return softClip (y);
}

} // namespace orvik::dunmore
