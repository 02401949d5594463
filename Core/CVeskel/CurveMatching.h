#pragma once

#include <utility>
#include <vector>

#include "Core/CVeskel/VeskelSettings.h"

namespace orvik::veskel
{

// Curves here are dB values on a grid of frequencies (Hz), one per point;
// the commands use fitGrid. Everything runs on the message thread.

struct FitOptions
{
    int maxBands = 12;
    double toleranceDb = 0.5;     // no band is placed once the error is below this everywhere
    double limitDb = 24.0;        // the match target's bound, either way
    double smoothingOctaves = 1.0 / 3.0;
    double amountPercent = 100.0; // of the difference the match target follows
};

struct FitResult
{
    std::vector<Band> bands; // in the order they were placed
    std::vector<double> fitted; // their summed response
    double worstErrorDb = 0.0;
};

// A fitted band: a Stereo Bell, Low Shelf or High Shelf at 12 dB/oct with
// every other field at its default, held to the fit's limits.
Band makeFittedBand (std::int32_t shape, double frequency, double gainDb, double q) noexcept;

// Frequency 10..22000 Hz, gain -30..30 dB, q 0.1..20 for a Bell and
// 0.3..2 for a shelf: wherever the fit moves a band, it stays designable.
void limitFittedBand (Band& band) noexcept;

// The reference minus the programme, smoothed, its mean over 100 Hz..10 kHz
// taken away, scaled by the amount and held to the limit.
std::vector<double> fitMatchCurve (const std::vector<double>& grid, const std::vector<double>& programme,
                                   const std::vector<double>& reference, const FitOptions& options);

// Straight lines in dB over log frequency through (hz, dB) points sorted
// by frequency (at least one), flat beyond the first and the last.
std::vector<double> sketchTargetCurve (const std::vector<double>& grid, const std::vector<std::pair<double, double>>& points);

// Each point the plain average of the curve over the points within
// widthOctaves / 2 of it; a width of 0 or less leaves the curve as it is.
std::vector<double> smoothCurveOctaves (const std::vector<double>& grid, const std::vector<double>& curve, double widthOctaves);

// Places bands one at a time where the smoothed remaining error is largest
// (a shelf where the error reaches an end of the grid from its outer
// quarter, a bell elsewhere, as wide as the error), refines each new band
// and then all of them together.
FitResult fitFreeBands (const std::vector<double>& grid, const std::vector<double>& target, const FitOptions& options,
                        double sampleRate);

// Damped least squares (Levenberg-Marquardt) on (gain, log2 frequency,
// log2 q) of the band at index which, or of every band for -1, against the
// target, with the other bands' responses held. Stops early when a step
// cannot lower the squared error.
void fitBandsToCurve (const std::vector<double>& grid, const std::vector<double>& target, std::vector<Band>& bands,
                      int which, int iterations, double sampleRate);

// A band's analog magnitude in dB, designed without digitisation.
std::vector<double> bandResponseDb (const std::vector<double>& grid, const Band& band, double sampleRate);

// The bands' responses summed point by point (zeros for none).
std::vector<double> fittedResponse (const std::vector<double>& grid, const std::vector<Band>& bands, double sampleRate);

} // namespace orvik::veskel
