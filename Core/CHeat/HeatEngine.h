#pragma once

#include "Core/CHeat/HeatSettings.h"
#include "Core/CHeat/HeatShapers.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/LinearRamp.h"
#include "engine/dsp/StateVariableFilter.h"
#include "engine/dsp/TwiceRatePath.h"

namespace orvik::heat
{

// The saturation engine. Each channel is split at the low cut: the band
// above it is driven into the chosen style's shaper, the band below passes
// untouched. Only the harmonics the shaper adds (shaped minus clean) are
// filtered, by a 5 Hz DC blocker, a tilt around 1 kHz and the high cut, and
// then added back, scaled by the style's level compensation. Dry/wet mix,
// output gain and the bypass fade follow at the host rate. Below 88 kHz
// the shaping runs at twice the rate through the shared half-band pair and
// the engine reports 47 samples of latency.
class Engine
{
public:
    // Designs the half-band pair and builds the shared curve table and the
    // settings gate (message side).
    Engine();

    // Message side (allocates the dry lines). 1 or 2 channels, finite
    // 44100..192000 Hz; a refusal changes nothing. Builds the
    // level-compensation table, loads the default settings and resets.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false. A settings set with any field
    // out of range is refused whole, leaving settings and ramps untouched.
    bool setSettings (const Settings& settings, bool immediate);

    // Audio thread. In place; false leaves the buffers untouched.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread: clears every filter, follower, shaper memory, ring and
    // dry line, lands every ramp on the settings and ends a style fade.
    void reset() noexcept;

    // Audio thread: the last block's input and output peaks.
    void fillMeters (MeterSnapshot& meters) const;
    float getInputPeak() const noexcept { return inputPeak; }
    float getOutputPeak() const noexcept { return outputPeak; }

    bool isOversampled() const noexcept { return path.isOversampled(); }

    // Host samples: 47 at twice the rate, else 0.
    int getLatencySamples() const noexcept { return path.getLatencySamples(); }

    // The shaping rate as of the last prepare.
    double getRunningRate() const noexcept { return path.getInternalRate(); }

    const Settings& getSettings() const noexcept { return settings; }

    // The make-up factor of a style at a whole dB of drive (0..24).
    double getLevelCompensation (int style, int driveDb) const noexcept { return compensation[style][driveDb]; }

private:
    static constexpr int chunkSamples = 64;
    static constexpr int chunkFrames = 2 * chunkSamples;
    // Lanes of the per-frame arrays: frame f's channels at 2 f and 2 f + 1,
    // after two frames of history and with one frame past the end, so that
    // chunks of an odd frame count run as whole quads.
    static constexpr int historyLanes = 4;
    static constexpr int laneCapacity = historyLanes + 2 * (chunkFrames + 1);

    // A ramp's values for the frames or host samples of a chunk.
    struct RampRow
    {
        float values[chunkFrames + 1];
        bool moving;
    };

    // The kernel's per-frame values, lane arrays as above (data() points at
    // frame 0).
    struct LaneArray
    {
        alignas (32) double storage[laneCapacity];
        double* data() noexcept { return storage + historyLanes; }
        const double* data() const noexcept { return storage + historyLanes; }
    };

    void updateCoefficients (const Settings& next);
    void applyTargets (const Settings& next);
    void designFilters (const Settings& next);
    void clearSignalState() noexcept;
    void jumpRamps() noexcept;

    // Audio thread: host samples start .. start + numSamples (at most
    // chunkSamples) of the block.
    // The chunk loop is inlined into process and the kernel's stages are
    // functions of their own, each built for AVX2 and the baseline and
    // picked at load time, so that every one stays small enough for its
    // helpers to be inlined.
    [[gnu::always_inline]] inline void processChunk (float* const* channels, int start, int numSamples) noexcept;
    // Audio thread: the ramp rows of a chunk and what follows from them.
    [[gnu::always_inline]] inline void fillRows (int numFrames, int numSamples) noexcept;
    // Audio thread: kernel frames from .. to of the chunk, from frames
    // (per channel) to wetFrames, in stages: low cut and followers (a chain
    // from frame to frame), the core deficit and the shapers (whole quads),
    // the harmonics' filters and the output sum (a chain again).
    [[gnu::always_inline]] inline void runFrames (int from, int to) noexcept;
    void splitBands (int from, int to) noexcept;
    void coreDeficit (int from, int to) noexcept;
    template <int Style>
    [[gnu::always_inline]] inline void shapeFrames (ShaperMemory (&memory)[2], int from, int to, double* y) noexcept;
    void shapeWarm (int from, int to, double* y) noexcept;
    void shapeHot (int from, int to, double* y) noexcept;
    void shapeConsole (int from, int to, double* y) noexcept;
    [[gnu::always_inline]] inline void shapeStyleFrames (int style, int from, int to, double* y) noexcept;
    void filterHarmonics (int from, int to) noexcept;
    // The compensation factor at a drive gain, for a style and, fading, its
    // predecessor.
    double compensationAt (float driveGain, float crossFadeValue) const noexcept;

    Settings settings;
    bool prepared = false;
    double hostRate = 48000.0;
    int numChannels = 0;

    TwiceRatePath path;

    // Filters at the running rate, both channels side by side (lanes 0 and
    // 1; 2 and 3 repeat them): the low cut splits the bands, the high cut
    // limits the harmonics; the one-poles are the 5 Hz DC blocker and the
    // 1 kHz tilt.
    StateVariableFilter lowCut, highCut; // coefficients
    dsp::FloatLanes lowCutIc1 {}, lowCutIc2 {}, highCutIc1 {}, highCutIc2 {};
    float dcG = 0.0f, toneG = 0.0f;
    dsp::FloatLanes dcState {}, toneState {};

    // Followers per channel: mean square (30 ms), envelope (5 ms attack,
    // 120 ms release), the 20 Hz low-pass of the driven signal, and the
    // previous core deficit.
    dsp::DoublePair meanSquare {}, envelope {}, lows {}, previousDeficit {};
    double meanSquareCoefficient = 0.0, attackCoefficient = 0.0, releaseCoefficient = 0.0;
    double lowsCoefficient = 0.0, lowsTimeConstant = 0.0; // samples, r / (2 pi 20)

    ShaperMemory memories[numStyles][2];
    CompensationTable compensation {};
    const CurveTable& curveTable;

    LinearRamp driveGain, tone, halfAsymmetry, bias, crossFade; // running rate
    LinearRamp mix, outputGain, bypass;                         // host rate
    int currentStyle = warm, previousStyle = warm;
    bool levelCompensation = true;

    // Per chunk.
    RampRow driveRow, toneRow, asymmetryRow, biasRow, crossFadeRow;
    RampRow mixRow, outputRow, bypassRow;
    float toneLow[chunkFrames + 1], toneHigh[chunkFrames + 1];
    double compensationRow[chunkFrames + 1];
    bool biasActive = false;

    alignas (32) float frames[2][chunkFrames + 1];
    alignas (32) float wetFrames[2][chunkFrames];
    LaneArray inputs, highs, drivenHighs, gains, meanSquares, envelopes, lowsLanes, tanhEnvelopes;
    LaneArray ironOut, deficits, driven, curveValues, residuals, shaped, previousShaped;

    float inputPeak = 0.0f, outputPeak = 0.0f;
};

} // namespace orvik::heat
