#pragma once

#include <limits>

namespace orvik
{

// One module's meters since the last read; maxima are reset by the read.
struct ModuleMeters
{
    float compressorDb = 0.0f;
    float gateDb = 0.0f;
    float sibilance = 0.0f;
    float truePeak = 0.0f;
    float tapeRecordPeak = 0.0f;
    float tapeRecordRms = 0.0f;
    float punchPeak = 0.0f;
    float levelPeak = 0.0f;
    double latencyMs = -1.0; // unknown
    float integratedLufs = -std::numeric_limits<float>::infinity();
    float shortTermLufs = -std::numeric_limits<float>::infinity();
    float peakL = 0.0f;
    float peakR = 0.0f;
    float outputPeak = 0.0f;
    float outputRms = 0.0f;
    float inputRms = 0.0f;
    float gainReductionDb = 0.0f;
};

} // namespace orvik
