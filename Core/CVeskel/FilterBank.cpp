/*
 * Filters audio through cascades of band sections, held in two complete banks so that new settings
 * can fade in. prepare sets the rate and channel count and must come before process, which refuses
 * to run without it. update designs the idle bank, hands over the running state of unchanged bands
 * and starts a fade; process then runs both banks until the fade ends and swaps them. Within a
 * bank the bands run in series, and a dynamic band follows its detector and redesigns its sections
 * at control steps. The free functions beside the class derive plain settings, solo filters and
 * placement matrices.
 */
#include "Core/CVeskel/FilterBank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/dsp/Lanes.h"
#include "engine/util/TargetClones.h"

namespace orvik::veskel
{

using dsp::absPair;
using dsp::BitsPair;
using dsp::bitsOf;
using dsp::DoublePair;
using dsp::fromBits;
using dsp::pairOf;

namespace
{

// Copying the bytes lets a frame be read without it having the alignment of the vector type.
DoublePair load (const double* p) noexcept
{
    DoublePair v;
    std::memcpy (&v, p, sizeof v);
    return v;
}

void store (double* p, DoublePair v) noexcept
{
    std::memcpy (p, &v, sizeof v);
}

// Compares settings outside the bands, which update compares separately. A field left out here
// would count as unchanged, and an edit to it alone would be dropped.
bool sameGlobals (const Settings& a, const Settings& b) noexcept
{
    return a.attackMs == b.attackMs && a.releaseMs == b.releaseMs && a.bypass == b.bypass && a.phaseMode == b.phaseMode
           && a.resolution == b.resolution && a.gainScale == b.gainScale && a.soloBand == b.soloBand
           && a.character == b.character && a.autoGain == b.autoGain && a.midSide == b.midSide && a.invert == b.invert
           && a.outputLevel == b.outputLevel && a.outputPan == b.outputPan;
}

// The sections of one band over frames [from, to), both lanes side by side.
// A lane the placement leaves alone runs the identity section, which passes
// its value through unchanged. Per sample and lane the section is
//     y = b0 x + b1 x1 + b2 x2 - a2 y2 - a1 y1
// (the y1 term last keeps the recursion short); a non-finite y clears the
// section's memories in that lane and passes 0; y is stored as 0 below
// 1e-300.
ORVIK_CLONE_FOR_AVX2
void runSections (const BandDesign& design, bool lane0, bool lane1, SectionMemory* memories, double (*frames)[2],
                  int from, int to) noexcept
{
    const DoublePair tiny = pairOf (1e-300), largest = pairOf (std::numeric_limits<double>::max());
    // A lane mask is all ones or all zeros, so ANDing it with a coefficient's bits keeps the value
    // or turns it into 0.0 without a branch.
    const BitsPair on0 { lane0 ? -1 : 0, lane1 ? -1 : 0 };
    const BitsPair identity0 { lane0 ? 0 : -1, lane1 ? 0 : -1 };
    for (int k = 0; k < design.count; ++k)
    {
        const auto& s = design.sections[(std::size_t) k];
        // Lanes the band does not act on get b0 = 1 and zeros.
        const DoublePair b0 = fromBits ((bitsOf (pairOf (s.b0)) & on0) | (bitsOf (pairOf (1.0)) & identity0));
        const DoublePair b1 = fromBits (bitsOf (pairOf (s.b1)) & on0);
        const DoublePair b2 = fromBits (bitsOf (pairOf (s.b2)) & on0);
        const DoublePair a1 = fromBits (bitsOf (pairOf (s.a1)) & on0);
        const DoublePair a2 = fromBits (bitsOf (pairOf (s.a2)) & on0);
        auto& m = memories[k];
        DoublePair x1 = load (m.x1), x2 = load (m.x2), y1 = load (m.y1), y2 = load (m.y2);
        for (int i = from; i < to; ++i)
        {
            const DoublePair x = load (frames[i]);
            const DoublePair t = b0 * x + b1 * x1 + b2 * x2 - a2 * y2;
            DoublePair y = t - a1 * y1;
            x2 = x1;
            x1 = x;
            y2 = y1;
            const auto magnitude = absPair (y);
            // Stops a decaying tail from sinking into subnormal numbers, which are slow on many
            // processors. Only the memory is flushed; the output keeps its value.
            y1 = fromBits (bitsOf (y) & (magnitude >= tiny));
            // Infinity and NaN both fail this comparison, so one test finds either.
            const BitsPair finite = magnitude <= largest;
            // Rarely taken. The masks act per lane, so a blown-up left lane restarts from zero
            // while the right lane's memories stay intact.
            if (__builtin_expect ((finite[0] & finite[1]) == 0, 0))
            {
                y = fromBits (bitsOf (y) & finite);
                x1 = fromBits (bitsOf (x1) & finite);
                x2 = fromBits (bitsOf (x2) & finite);
                y1 = fromBits (bitsOf (y1) & finite);
                y2 = fromBits (bitsOf (y2) & finite);
            }
            store (frames[i], y);
        }
        store (m.x1, x1);
        store (m.x2, x2);
        store (m.y1, y1);
        store (m.y2, y2);
    }
}

// Mid and Side bands run on (mid, side) and come back to left and right.
void toMidSide (double (*frames)[2], int from, int to) noexcept
{
    // The halving sits on this side, so the way back is a plain sum and difference: left 0.8,
    // right 0.2 gives mid 0.5, side 0.3, then 0.8 and 0.2 again.
    for (int i = from; i < to; ++i)
    {
        const double l = frames[i][0], r = frames[i][1];
        frames[i][0] = (l + r) / 2.0;
        frames[i][1] = (l - r) / 2.0;
    }
}

void fromMidSide (double (*frames)[2], int from, int to) noexcept
{
    for (int i = from; i < to; ++i)
    {
        const double m = frames[i][0], s = frames[i][1];
        frames[i][0] = m + s;
        frames[i][1] = m - s;
    }
}

void runBandSections (const BandDesign& design, std::int32_t placement, SectionMemory* memories, double (*frames)[2],
                      int from, int to) noexcept
{
    // An empty range is normal: a control step on the first frame of a sub-block has nothing to
    // catch up with. Leaving here also spares the mid/side round trip.
    if (design.count == 0 || from >= to)
        return;
    switch (placement)
    {
        case left: runSections (design, true, false, memories, frames, from, to); break;
        case right: runSections (design, false, true, memories, frames, from, to); break;
        case mid:
            // Mid travels in lane 0 and side in lane 1, so the lane flags choose which of them is
            // filtered while the other passes through the identity section.
            toMidSide (frames, from, to);
            runSections (design, true, false, memories, frames, from, to);
            fromMidSide (frames, from, to);
            break;
        case side:
            toMidSide (frames, from, to);
            runSections (design, false, true, memories, frames, from, to);
            fromMidSide (frames, from, to);
            break;
        default: runSections (design, true, true, memories, frames, from, to); break;
    }
}

double runDetector (DynamicsState& d, double x, int lane) noexcept
{
    for (int k = 0; k < d.detectorSectionCount && k < 2; ++k)
        x = runDetectorSection (d.detectorSections[k], d.detectorMemory[lane][k], x);
    return x;
}

// One dynamic band's detector on one sample: the level it reads, and its
// outputs kept for side-chain audition.
double detect (DynamicsState& d, const Band& band, bool stereoEngine, double l, double r) noexcept
{
    // A band on one signal uses detector memory lane 0 whatever its placement, and both audition
    // outputs get the same value, so it is heard in both channels.
    switch (band.placement)
    {
        case left: d.detectorLeft = d.detectorRight = runDetector (d, l, 0); return std::fabs (d.detectorLeft);
        case right: d.detectorLeft = d.detectorRight = runDetector (d, r, 0); return std::fabs (d.detectorLeft);
        case mid: d.detectorLeft = d.detectorRight = runDetector (d, (l + r) / 2.0, 0); return std::fabs (d.detectorLeft);
        case side: d.detectorLeft = d.detectorRight = runDetector (d, (l - r) / 2.0, 0); return std::fabs (d.detectorLeft);
        default: break;
    }
    const double yl = runDetector (d, l, 0);
    d.detectorLeft = yl;
    if (! stereoEngine)
    {
        d.detectorRight = yl;
        return std::fabs (yl);
    }
    // The right channel needs its own detector memory. The louder channel then sets the level, so
    // both channels receive one common gain.
    const double yr = runDetector (d, r, 1);
    d.detectorRight = yr;
    return std::max (std::fabs (yl), std::fabs (yr));
}

} // namespace

// Moves the gain scale into the bands and sets the output-stage fields to neutral. A gain of 12 dB
// at 150 percent becomes 18 dB; 24 dB would become 36 and is held to 30. The scale returns as 100,
// so applying this twice changes nothing more. designAllBands does not read gainScale, so scaling
// has to happen on the settings beforehand.
Settings applyGainScale (const Settings& settings) noexcept
{
    Settings s = settings;
    for (auto& b : s.bands)
        if (isGainShape (b.shape))
            b.gain = std::clamp (b.gain * settings.gainScale / 100.0, -30.0, 30.0);
    s.gainScale = 100.0;
    s.character = 0;
    s.autoGain = false;
    s.midSide = false;
    s.invert = false;
    s.outputLevel = 0.0;
    s.outputPan = 0.0;
    s.soloBand = -1;
    return s;
}

// Gives the 2 by 2 response after one more band. The band's matrix multiplies m from the left
// because it acts on what the earlier bands put out; rows are outputs, columns inputs.
ResponseMatrix applyPlacementResponse (std::int32_t placement, std::complex<double> h, const ResponseMatrix& m) noexcept
{
    using C = std::complex<double>;
    C p[2][2] = { { h, 0.0 }, { 0.0, h } };
    switch (placement)
    {
        case left: p[1][1] = 1.0; break;
        case right: p[0][0] = 1.0; break;
        case mid:
            // Follows from encoding to mid/side, scaling mid by h and decoding. h = 1 gives the
            // identity; h = 0 leaves 0.5 on the diagonal and -0.5 off it, which is the side signal
            // alone.
            p[0][0] = p[1][1] = (1.0 + h) / 2.0;
            p[0][1] = p[1][0] = (h - 1.0) / 2.0;
            break;
        case side:
            p[0][0] = p[1][1] = (1.0 + h) / 2.0;
            p[0][1] = p[1][0] = (1.0 - h) / 2.0;
            break;
        default: break;
    }
    ResponseMatrix out {};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            out[(std::size_t) r][(std::size_t) c] = p[r][0] * m[0][(std::size_t) c] + p[r][1] * m[1][(std::size_t) c];
    return out;
}

void initialiseBandDesigns (std::array<BandDesign, bandSlots>& designs) noexcept
{
    for (auto& d : designs)
        resetSectionCascade (d);
}

// Builds a filter that lets through the region a band works on. Shelves become steep cuts placed
// past their corner, so a low shelf at 200 Hz is heard through a high cut at 380 Hz.
void designSoloFilter (BandDesign& design, const Band& band, double sampleRate) noexcept
{
    Band b = band;
    switch (band.shape)
    {
        case lowShelf:
            b.shape = highCut;
            b.frequency = std::min (1.9 * band.frequency, 30000.0);
            b.q = 1.0;
            b.slope = 48.0;
            break;
        case highShelf:
            b.shape = lowCut;
            b.frequency = std::max (0.53 * band.frequency, 10.0);
            b.q = 1.0;
            b.slope = 48.0;
            break;
        // A cut is soloed by its opposite at the same frequency, Q and slope, which plays the part
        // the cut removes.
        case lowCut: b.shape = highCut; break;
        case highCut: b.shape = lowCut; break;
        case bell:
        case notch:
        {
            // Two band passes in series: one with a higher Q, then a broader one at 96 dB/oct. A
            // bell with Q 1 gets Q 2.97 followed by Q 0.4.
            b.shape = bandPass;
            b.q = band.q * 2.97;
            b.slope = 12.0;
            designBandFilter (design, b, false, sampleRate, 0.0);
            Band second = b;
            second.q = band.q * (band.shape == bell ? 0.4 : 0.9);
            second.slope = 96.0;
            BandDesign more;
            designBandFilter (more, second, false, sampleRate, 0.0);
            for (int i = 0; i < more.count && design.count < maxSections; ++i)
                design.sections[(std::size_t) design.count++] = more.sections[(std::size_t) i];
            // Scaling the numerator of one section scales the whole cascade and leaves its poles
            // alone. A bell with negative gain is soloed without this factor.
            if (band.shape == bell && band.gain > 0.0 && design.count > 0)
            {
                const double g = std::pow (10.0, band.gain / 20.0);
                auto& s = design.sections[0];
                s.b0 *= g;
                s.b1 *= g;
                s.b2 *= g;
            }
            return;
        }
        default: break;
    }
    designBandFilter (design, b, false, sampleRate, 0.0);
}

FilterBank::FilterBank() : banks (std::make_unique<std::array<DesignBank, 2>>())
{
    for (auto& bank : *banks)
    {
        initialiseBandDesigns (bank.activeDesigns);
        initialiseBandDesigns (bank.staticDesigns);
    }
}

void FilterBank::prepare (double rate, int channelCount) noexcept
{
    sampleRate = rate;
    channels = channelCount;
    prepared = true;
    // The fade lasts 20 ms, 960 samples at 48 kHz. It is at least 1 because process divides by it.
    fadeLength = std::max (1, (int) std::ceil (0.02 * rate));
    buildImmediately();
}

// Restarts from filterSettings with cleared memories and no fade, so whatever was ringing in the
// filters is cut off. Both banks end up equal.
void FilterBank::buildImmediately() noexcept
{
    const FitGridScope scope (fitGrids);
    auto& first = (*banks)[0];
    designAllBands (first, filterSettings, nullptr);
    (*banks)[1] = first;
    activeBank = 0;
    fadePosition = 0;
    fading = false;
    holdingDesigns = true;
}

// Fills a bank for s with cleared memories. staticDesigns hold the bands without any dynamic gain;
// activeDesigns start as copies and are what runBank plays and redesigns.
void FilterBank::designAllBands (DesignBank& bank, const Settings& s, const DesignBank* reuse) noexcept
{
    bank.settings = s;
    bank.auditionBand = -1;
    std::memset (bank.memories, 0, sizeof bank.memories);
    for (std::size_t i = 0; i < bandSlots; ++i)
    {
        const auto& band = s.bands[i];
        bank.dynamics[i] = DynamicsState {};
        const bool gainDynamic = band.active && band.dynamic && isGainShape (band.shape);
        // Equal band settings give an equal static design, so it is copied. This relies on both
        // banks sharing one sample rate, which holds because prepare rebuilds them together.
        if (reuse != nullptr && reuse->settings.bands[i] == band)
            bank.staticDesigns[i] = reuse->staticDesigns[i];
        else
            designBandFilter (bank.staticDesigns[i], band, gainDynamic && band.range != 0.0, sampleRate, 0.0);
        bank.activeDesigns[i] = bank.staticDesigns[i];
        if (gainDynamic)
        {
            setUpBandDynamics (bank.dynamics[i], band, s.attackMs, s.releaseMs, sampleRate);
            // The lowest-numbered dynamic band with audition on wins; later ones are ignored.
            if (band.audition && bank.auditionBand < 0)
                bank.auditionBand = (std::int32_t) i;
        }
    }
}

// Returns false for invalid settings, and also while a fade runs unless immediate is set; the
// caller then has to offer the settings again. Settings equal to the current ones return true
// without starting a fade.
bool FilterBank::update (const Settings& s, bool immediate) noexcept
{
    if (! validateVeskelSettings (s, channels == 1 ? 1 : 2))
        return false;
    // Both banks are playing during a fade, so there is no idle one to design into.
    if (! immediate && fading)
        return false;
    if (holdingDesigns && s.bands == filterSettings.bands && sameGlobals (s, filterSettings))
        return true;
    filterSettings = s;
    if (immediate || ! holdingDesigns)
    {
        buildImmediately();
        return true;
    }

    const FitGridScope scope (fitGrids);
    const auto& current = (*banks)[(std::size_t) activeBank];
    auto& next = (*banks)[(std::size_t) (1 - activeBank)];
    designAllBands (next, s, &current);
    const bool sameTimes = current.settings.attackMs == s.attackMs && current.settings.releaseMs == s.releaseMs;
    for (std::size_t i = 0; i < bandSlots; ++i)
    {
        // A changed band starts from cleared memories, as the old ones belong to other
        // coefficients. An unchanged band carries on where it was, so it does not ring in afresh
        // during the fade.
        if (! (current.settings.bands[i] == s.bands[i]))
            continue;
        std::memcpy (next.memories[i], current.memories[i], sizeof next.memories[i]);
        // The dynamics state includes the envelope's attack and release coefficients, so it
        // carries over only when both times are equal. The active design goes with it, because it
        // must match the gain that state records as applied.
        if (sameTimes)
        {
            next.dynamics[i] = current.dynamics[i];
            next.activeDesigns[i] = current.activeDesigns[i];
        }
    }
    fadePosition = 0;
    fading = true;
    return true;
}

void FilterBank::runBank (DesignBank& bank, double (*frames)[2], int n) noexcept
{
    // Bypass leaves the frames as they came, so a fade into or out of it blends filtered and dry
    // sound.
    if (bank.settings.bypass != 0)
        return;
    const bool stereoEngine = channels == 2;
    for (std::size_t b = 0; b < bandSlots; ++b)
    {
        auto& design = bank.activeDesigns[b];
        auto& d = bank.dynamics[b];
        const auto& band = bank.settings.bands[b];
        if (! d.dynamicsOn)
        {
            runBandSections (design, band.placement, bank.memories[b], frames, 0, n);
            continue;
        }

        // The detector reads the band's input, which the band's sections
        // have not touched past `start`; at each control step the sections
        // catch up with the design they had, and a redesign applies from
        // that sample on.
        const bool fromKey = band.externalSidechain && keyUsable;
        const bool listened = bank.auditionBand == (std::int32_t) b;
        int start = 0;
        for (int i = 0; i < n; ++i)
        {
            const double l = fromKey ? keyFrames[i][0] : frames[i][0];
            const double r = fromKey ? keyFrames[i][1] : frames[i][1];
            const double level = detect (d, band, stereoEngine, l, r);
            if (listened)
            {
                audition[i][0] = d.detectorLeft;
                audition[i][1] = d.detectorRight;
            }
            // One-pole follower with separate rise and fall rates. With an attack coefficient of
            // 0.1, a level of 1 lifts the envelope from 0 to 0.1, then to 0.19.
            d.envelope += (level - d.envelope) * (level > d.envelope ? d.envelopeAttack : d.envelopeRelease);
            // Tested before the decrement: a countdown of 4 lets three samples pass and acts on
            // the fourth. It lives in the state, so the spacing holds across sub-blocks.
            if (d.countdown-- > 1)
                continue;
            d.countdown = controlInterval;
            if (! runControlStep (d, band))
                continue;
            // Must run before design is overwritten below: it refers to the bank's own entry, and
            // frames before i still belong to the old gain.
            runBandSections (design, band.placement, bank.memories[b], frames, start, i);
            start = i;
            d.appliedGainDb = d.gainDb;
            // With next to no dynamic gain the stored static design serves, which saves a
            // redesign.
            if (std::fabs (d.gainDb) < 0.005)
                design = bank.staticDesigns[b];
            else
                designBandFilter (design, band, true, sampleRate, d.gainDb);
        }
        runBandSections (design, band.placement, bank.memories[b], frames, start, n);
    }
    // The audition replaces the output only after the bands have run, so their memories and
    // envelopes stay current.
    if (bank.auditionBand >= 0)
        std::memcpy (frames, audition, sizeof (double) * 2 * (std::size_t) n);
}

// Filters ch in place and returns false, leaving the buffers untouched, when unprepared or when
// the arguments do not fit. A missing or incomplete key is no failure: bands set to it listen to
// their own input instead.
bool FilterBank::process (float* const* ch, int channelCount, int sampleCount, const float* const* key,
                          int keyChannelCount) noexcept
{
    if (! prepared || channelCount != channels || sampleCount < 0 || ch == nullptr || ch[0] == nullptr)
        return false;
    // One buffer for both channels is refused, since writing the right channel would overwrite the
    // left.
    if (channels == 2 && (ch[1] == nullptr || ch[1] == ch[0]))
        return false;
    if (sampleCount == 0)
        return true;

    keyUsable = key != nullptr && keyChannelCount > 0 && key[0] != nullptr && (keyChannelCount < 2 || key[1] != nullptr);
    const FitGridScope scope (fitGrids);
    constexpr double floatMax = 3.4028234663852886e38;
    for (int start = 0; start < sampleCount; start += subBlock)
    {
        const int n = std::min (subBlock, sampleCount - start);
        for (int i = 0; i < n; ++i)
        {
            const double l = ch[0][start + i];
            const double r = channels == 2 ? (double) ch[1][start + i] : 0.0;
            // A NaN or infinity is replaced before it can enter the filter memories and envelopes.
            work[i][0] = std::isfinite (l) ? l : 0.0;
            work[i][1] = std::isfinite (r) ? r : 0.0;
        }
        if (keyUsable)
            for (int i = 0; i < n; ++i)
            {
                const double kl = key[0][start + i];
                keyFrames[i][0] = std::isfinite (kl) ? kl : 0.0;
                // A one-channel key feeds both lanes, and a non-finite right sample takes the left
                // value.
                const double kr = keyChannelCount >= 2 ? (double) key[1][start + i] : keyFrames[i][0];
                keyFrames[i][1] = std::isfinite (kr) ? kr : keyFrames[i][0];
            }

        if (! fading)
            runBank ((*banks)[(std::size_t) activeBank], work, n);
        else
        {
            // The old bank plays until the fade's last sample; the new one
            // goes on from there alone.
            std::memcpy (incoming, work, sizeof (double) * 2 * (std::size_t) n);
            // With a fade of 960 at position 940 and 64 frames to do, the old bank runs 20 frames
            // and the new one all 64.
            const int faded = std::min (n, fadeLength - fadePosition);
            runBank ((*banks)[(std::size_t) activeBank], work, faded);
            runBank ((*banks)[(std::size_t) (1 - activeBank)], incoming, n);
            for (int i = 0; i < n; ++i)
            {
                if (i < faded)
                {
                    // Counting from 1 makes the last faded sample reach k = fadeLength, full
                    // weight for the new bank, so the frames after it join without a step.
                    const int k = fadePosition + i + 1;
                    for (int c = 0; c < 2; ++c)
                        work[i][c] = work[i][c] + (incoming[i][c] - work[i][c]) * k / fadeLength;
                }
                else
                {
                    work[i][0] = incoming[i][0];
                    work[i][1] = incoming[i][1];
                }
            }
            fadePosition += faded;
            if (fadePosition >= fadeLength)
            {
                // From here the old bank is idle, and update can accept new settings again.
                activeBank = 1 - activeBank;
                fading = false;
            }
        }

        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
            {
                const double v = work[i][c];
                // NaN fails both comparisons and becomes 0, as do values too large for a float,
                // whose conversion would be undefined.
                ch[c][start + i] = (v >= -floatMax && v <= floatMax) ? (float) v : 0.0f;
            }
    }
    return true;
}

// The largest cut among the dynamic bands as a positive number: applied gains of -6, -2 and 3 dB
// give 6. Boosts do not count, and the result is 0 when nothing is reduced.
double FilterBank::gainReductionDb() const noexcept
{
    double most = 0.0;
    for (const auto& d : activeDesignBank().dynamics)
        if (d.dynamicsOn)
            most = std::max (most, -d.appliedGainDb);
    return most;
}

} // namespace orvik::veskel
