#pragma once

// The stored coefficient data of the two-bus mix module's tape and model
// stages (Core/C2MixBus/TwoBusDesigns.cpp, written by tools/twobus-designs).
namespace orvik::twobus
{

inline constexpr int maxModes = 25;
inline constexpr int numDesigns = 23; // 0 tape, 1..11 "B" textures 0..10, 12..22 "A"
inline constexpr int numDesignRates = 3;
inline constexpr double designRates[numDesignRates] = { 44100.0, 48000.0, 96000.0 };
inline constexpr int extendedSetSize = 49;
inline constexpr int crossCount = 13; // K, D0..D5, R0..R5
inline constexpr int envelopeRowSize = 10;
inline constexpr int softClipPoints = 129;

// A first-order complex resonator: pole a + jw, weight c + je. A mode with
// w = 0 is a real one and stands for itself only; any other stands for
// itself and its conjugate.
struct Mode
{
    double a, w, c, e;
};

struct StoredBank
{
    double directGain;
    int numModes;
    Mode modes[maxModes];
};

// One point of a soft-clip table: the value and the slope times the step
// (1.5 / 128).
struct SoftClipPoint
{
    double value, slope;
};

// [design rate][design][linear, quadratic, cubic].
extern const StoredBank storedBanks[numDesignRates][numDesigns][3];
// Of the families tape, "B", "A".
extern const double familyExtendedSets[3][extendedSetSize];
// Of designs 1, 12 and 17.
extern const double ownExtendedSets[3][extendedSetSize];
extern const double envelopeBlendSet[extendedSetSize];
extern const double defaultCrossRows[3][crossCount];
// [running-rate index][family] and [over-rate index][family].
extern const double envelopeRows[3][3][envelopeRowSize];
extern const double overRateEnvelopeRows[3][3][envelopeRowSize];
// Designs 0, 1 and 12 at a base rate of 48 kHz, by family.
extern const double baseRate48EnvelopeRows[3][envelopeRowSize];
// The tape stage at a base rate of 96 kHz.
extern const double tape96EnvelopeRow[envelopeRowSize];
extern const double tape96CrossCoefficients[crossCount];
// Table 0 for the tape stage, table 1 for the model stages.
extern const SoftClipPoint softClipTables[2][softClipPoints];

} // namespace orvik::twobus
