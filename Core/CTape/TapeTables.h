#pragma once

#include "Core/CTape/TapeSettings.h"

namespace orvik::tape
{

// The measured tables the tape model is parameterised by. Frequencies in Hz,
// gains in dB.

// One tape formulation at one equalisation standard (row = tape x 5 +
// eqStandard): the playback head's responses, the shape of its
// magnetisation curve and the record equalisation.
struct ModelRow
{
    double playbackLevelDb;              // c0, after the record/playback inversion
    double highPassHz, highPassQ;        // c1, c2
    double bumpHz, bumpDb, bumpQ;        // c3 .. c5: the head bump
    double secondBellHz, secondBellDb;   // c6, c7 (Q 0.8)
    double shelfHz, shelfDb;             // c8, c9: playback high shelf
    double thirdBellHz, thirdBellDb, thirdBellQ; // c10 .. c12
    double lowPassHz;                    // c13 (Q 1/sqrt 2)
    double notchHz, notchQ;              // c14, c15: the gap notch, 0 Hz = none
    double curveB, curveA, curveC, curveP; // c16 .. c19: magnetisation curve shape
    double recordShelf1Hz, recordShelf1Db; // c20, c21
    double recordShelf2Hz, recordShelf2Db; // c22, c23
    double levelOffsetDb;                // c24: bias reference level 10^((c24 - 3.236) / 20)
};

inline constexpr int numModelRows = 20;
extern const ModelRow modelRows[numModelRows];

// The recorder at one bias voltage: overall gain, two high shelves before
// its own magnetisation curve, and that curve's shape.
struct BiasRow
{
    double volts, gainDb;
    double shelf1Hz, shelf1Db, shelf2Hz, shelf2Db;
    double curveB, curveA, curveC, curveP;
};

inline constexpr int numBiasRows = 10;
extern const BiasRow biasRows[numBiasRows];

// The row whose gain and shelves are 0 dB: its curve is the nominal one.
inline constexpr int nominalBiasRow = 5;

// An alignment knob position and the two shelves it stands for.
struct AlignmentRow
{
    double position;
    double shelf1Hz, shelf1Db, shelf2Hz, shelf2Db;
};

inline constexpr int numHfRecordEqRows = 7;
inline constexpr int numLfAlignmentRows = 6;
inline constexpr int numHfAlignmentRows = 6;
extern const AlignmentRow hfRecordEqRows[numHfRecordEqRows];   // high shelves
extern const AlignmentRow lfAlignmentRows[numLfAlignmentRows]; // low shelves, frequencies x the speed factor
extern const AlignmentRow hfAlignmentRows[numHfAlignmentRows]; // high shelves

// The knobs' calibrated positions and the nominal bias: where each table's
// shelves are 0 dB. Single-precision values, as the controls hold them.
inline constexpr float hfRecordEqReference = 1.8f;
inline constexpr float lfAlignmentReference = 8.8f;
inline constexpr float hfAlignmentReference = 3.5f;
inline constexpr float biasReferenceVolts = 10.18f;

// Tape noise per eqStandard: low-frequency and hiss levels, the hiss's high
// shelf.
struct NoiseRow
{
    double lowNoiseBaseDb, hissBaseDb, hissShelfDb, hissShelfHz;
};

extern const NoiseRow noiseRows[5];

// By `cal`, `tape` and `speed`.
inline constexpr double calibrationLevelDb[4] = { 3.0, 6.0, 7.5, 9.0 };
inline constexpr double tapeReferenceLevelDb[4] = { 3.0, 6.0, 9.0, 9.0 };
inline constexpr double lfAlignmentFrequencyFactor[3] = { 0.5, 1.0, 2.0 };
inline constexpr double hissOffsetDb[4] = { 0.5, 0.0, 0.0, 0.0 };
inline constexpr double lowNoiseOffsetDb[4] = { -10.0, 0.0, -7.0, -7.0 };

// 0 7.5 ips NAB, 1 7.5 ips CCIR, 2 15 ips NAB, 3 15 ips CCIR, 4 30 ips
// (which has one equalisation only).
inline int eqStandard (const Settings& s) noexcept
{
    return s.speed == 2 ? 4 : s.speed * 2 + s.emphasis;
}

inline int modelRowIndex (const Settings& s) noexcept
{
    return s.tape * 5 + eqStandard (s);
}

} // namespace orvik::tape
