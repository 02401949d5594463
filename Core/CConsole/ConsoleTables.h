#pragma once

namespace orvik::console
{

// The fitted coefficients of the console models. Row i of modelTable is
// column i of a model row, one value per kind and model: channel GRAPHITE,
// IVORY, AMBER, then mix bus GRAPHITE, IVORY, AMBER (modelColumn). Rows 0-7,
// 8-15 and 16-23 are the same eight shaper coefficients fitted at drive 0,
// 6 and 12 dB: the level term c0 (dB), c1..c5, the clip ceiling c6 and the
// clip asymmetry c7.
inline constexpr int modelRows = 34;
inline constexpr int modelColumns = 6;
extern const double modelTable[modelRows][modelColumns];

namespace model
{
inline constexpr int shaperAtDrive0 = 0, shaperAtDrive6 = 8, shaperAtDrive12 = 16;
inline constexpr int highPassHz = 24, highPassQ1 = 25, lowPassHz = 26, lowPassQ = 27, highPassOrder = 28,
                     highPassQ2 = 29, noiseFloorAtDrive0Db = 30, noiseFloorAtDrive12Db = 31, noiseTiltAtDrive0Db = 32,
                     noiseTiltAtDrive12Db = 33;
} // namespace model

inline constexpr int modelColumn (int kind, int console) noexcept
{
    return kind * 3 + console;
}

// The mic-preamp variant of each channel model, c0..c7 in the shaper's
// order.
extern const double micTable[3][8];

// The channel positions' component tolerances: level offset (dB),
// nonlinearity scale, high-pass corner scale, low-pass corner scale. The mix
// bus uses position 0.
struct Component
{
    double levelOffsetDb, nonlinearityScale, highPassScale, lowPassScale;
};
extern const Component componentTable[8];

} // namespace orvik::console
