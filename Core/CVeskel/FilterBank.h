#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>

#include "Core/CVeskel/BandDesign.h"
#include "Core/CVeskel/BandDynamics.h"
#include "Core/CVeskel/FilterSection.h"
#include "Core/CVeskel/VeskelSettings.h"

namespace orvik::veskel
{

// The memories of one section for both channel lanes: x[n-1], x[n-2],
// y[n-1], y[n-2]. Lane 0 is left (or mid, or side), lane 1 right.
struct SectionMemory
{
    double x1[2] {}, x2[2] {}, y1[2] {}, y2[2] {};
};

// One complete copy of what the bank plays: the filter settings it was
// built from, every band's active and static design, dynamics and
// section memories.
struct DesignBank
{
    Settings settings {};
    std::array<BandDesign, bandSlots> activeDesigns {};
    std::array<BandDesign, bandSlots> staticDesigns {};
    std::array<DynamicsState, bandSlots> dynamics {};
    std::int32_t auditionBand = -1;
    SectionMemory memories[bandSlots][maxSections] {};
};

// A 2 x 2 complex response (row = output channel, column = input).
using ResponseMatrix = std::array<std::array<std::complex<double>, 2>, 2>;

// The settings with every gain shape's gain scaled by gainScale (held to
// +-30 dB) and the output globals neutral: what the bank must realise.
Settings applyGainScale (const Settings& settings) noexcept;

// P x matrix, P the band's placement matrix for the band response h.
ResponseMatrix applyPlacementResponse (std::int32_t placement, std::complex<double> h, const ResponseMatrix& matrix) noexcept;

inline ResponseMatrix identityResponse() noexcept
{
    return { { { 1.0, 0.0 }, { 0.0, 1.0 } } };
}

// 24 empty designs (no sections, gain 1).
void initialiseBandDesigns (std::array<BandDesign, bandSlots>& designs) noexcept;

// The filter a soloed or listened band is heard through. Audio thread.
void designSoloFilter (BandDesign& design, const Band& band, double sampleRate) noexcept;

// The engine's band filter bank: two design banks, the active one playing,
// a changed configuration built into the other and cross-faded in over
// 20 ms. Update and processing run on the thread that owns the engine (the
// audio thread between blocks), so the banks need no locks.
class FilterBank
{
public:
    FilterBank();

    // Rate, channel count and fade length; bank 0 built from the stored
    // filter settings and copied to bank 1. Message side.
    void prepare (double sampleRate, int channels) noexcept;

    // False when the settings are invalid for the channel count, or (not
    // immediate) while a cross-fade runs. Audio thread.
    bool update (const Settings& filterSettings, bool immediate) noexcept;

    // In place; false (audio untouched) unless prepared with this channel
    // count and given valid pointers. key may be null. Audio thread.
    bool process (float* const* channels, int channelCount, int sampleCount, const float* const* key,
                  int keyChannelCount) noexcept;

    // Fills one bank from the filter settings: designs (a band whose record
    // equals that of `reuse` takes its static design from there, which is
    // the same design), reset dynamics set up for the dynamic bands,
    // cleared memories. Audio thread.
    void designAllBands (DesignBank& bank, const Settings& filterSettings, const DesignBank* reuse) noexcept;

    // The largest dynamic cut of the active bank's bands, dB (0 when none).
    double gainReductionDb() const noexcept;

    const DesignBank& activeDesignBank() const noexcept { return (*banks)[(std::size_t) activeBank]; }
    DesignBank& designBank (int i) noexcept { return (*banks)[(std::size_t) i]; }

    Settings filterSettings {}; // the settings the banks were last built from
    std::unique_ptr<std::array<DesignBank, 2>> banks;
    double sampleRate = 48000.0;
    std::int32_t channels = 2;
    std::int32_t activeBank = 0;
    std::int32_t fadeLength = 960;
    std::int32_t fadePosition = 0;
    bool prepared = false;
    bool fading = false;

private:
    void buildImmediately() noexcept;
    void runBank (DesignBank& bank, double (*frames)[2], int n) noexcept;

    // Frames of one sub-block as (left, right) doubles, for each bank and
    // the key; the audition band's detector outputs.
    static constexpr int subBlock = 64;
    alignas (16) double work[subBlock][2] {};
    alignas (16) double incoming[subBlock][2] {};
    alignas (16) double keyFrames[subBlock][2] {};
    alignas (16) double audition[subBlock][2] {};
    bool keyUsable = false;

    bool holdingDesigns = false;
    FitGridCache fitGrids; // the dynamic redesigns' grids, at this bank's rate
};

} // namespace orvik::veskel
