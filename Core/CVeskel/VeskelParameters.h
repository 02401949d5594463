#pragma once

#include <vector>

#include <juce_core/juce_core.h>

#include "engine/registry/ParameterDescriptor.h"

namespace orvik::veskel
{

inline constexpr int bandCount = 24;
inline constexpr std::size_t parameterCount = 542;

// Positions in the value list. Presets, documents and host automation store
// values by these positions, so they never move.
namespace index
{
inline constexpr std::size_t bandBase = 0;            // 7 per band: enabled .. slope
inline constexpr std::size_t dynamicsBase = 168;      // 3 per band: dynamic, threshold, range
inline constexpr std::size_t attackMs = 240;
inline constexpr std::size_t releaseMs = 241;
inline constexpr std::size_t spectralBase = 242;      // 4 per band: spectral, density, brickwall, flatTilt
inline constexpr std::size_t phaseMode = 338;
inline constexpr std::size_t resolution = 339;
inline constexpr std::size_t detectorBase = 340;      // 7 per band: attack .. sidechainHigh
inline constexpr std::size_t audition = 508;
inline constexpr std::size_t character = 509;
inline constexpr std::size_t gainScale = 510;
inline constexpr std::size_t outputLevel = 511;
inline constexpr std::size_t outputPan = 512;
inline constexpr std::size_t outputPanMode = 513;
inline constexpr std::size_t outputInvert = 514;
inline constexpr std::size_t autoGain = 515;
inline constexpr std::size_t solo = 516;
inline constexpr std::size_t bypassBase = 517;        // 1 per band
inline constexpr std::size_t curveModel = 541;
} // namespace index

// The 542 parameters of "c-veskel" (schema 3), built once on first use
// under a function-local static (concurrent first callers wait) and shared
// read-only for the life of the process.
ParameterSpan buildVeskelParameterDescriptors();

// The appenders the builder fills its list with, one per group shape. Each
// adds one descriptor at the end of `list`. Their default texts differ on
// purpose: the band appender writes every default as a number, even for a
// choice such as "shape"; the detector and global appenders name the
// default choice.

// Group A: id prefix + key, name "Band n " + name.
void addVeskelBandParameter (std::vector<ParameterDescriptor>& list, const juce::String& bandPrefix, const char* key,
                             const char* name, const char* unit, int steps, int logarithmic, double minimum,
                             double maximum, double defaultValue, const juce::StringArray& choices);

// Group B: always linear.
void addVeskelBandDynamicsParameter (std::vector<ParameterDescriptor>& list, int band, const char* key, const char* name,
                                     const char* unit, int steps, double minimum, double maximum, double defaultValue,
                                     const juce::StringArray& choices);

// Group C: minimum 0, linear, no choices.
void addVeskelBandSpectralParameter (std::vector<ParameterDescriptor>& list, int band, const char* key, const char* name,
                                     const char* unit, int steps, double maximum, double defaultValue);

// Group D.
void addVeskelBandDetectorParameter (std::vector<ParameterDescriptor>& list, int band, const char* key, const char* name,
                                     const char* unit, int steps, double minimum, double maximum, double defaultValue,
                                     int logarithmic, const juce::StringArray& choices);

// Globals: always linear.
void addVeskelGlobalParameter (std::vector<ParameterDescriptor>& list, const juce::String& id, const juce::String& name,
                               const char* unit, int steps, const juce::StringArray& choices, double minimum,
                               double maximum, double defaultValue);

} // namespace orvik::veskel
