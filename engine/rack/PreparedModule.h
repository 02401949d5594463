#pragma once

#include <array>
#include <bit>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/ModuleEngine.h"
#include "engine/rack/LoudnessMeter.h"
#include "engine/rack/ModuleRecord.h"
#include "engine/registry/ParameterValidation.h"

namespace orvik
{

// The real-time record of one prepared module: its engine, the live values
// the message side and host automation write, the audio thread's copy of
// them, and the meters and scope rings the audio thread fills.
struct PreparedModule
{
    static constexpr int waveFrames = 8192;

    explicit PreparedModule (const ModuleRecord& record);

    static std::uint64_t packFrame (float left, float right) noexcept
    {
        return (std::uint64_t) std::bit_cast<std::uint32_t> (left) | ((std::uint64_t) std::bit_cast<std::uint32_t> (right) << 32);
    }
    static void unpackFrame (std::uint64_t frame, float& left, float& right) noexcept
    {
        left = std::bit_cast<float> ((std::uint32_t) (frame & 0xffffffffu));
        right = std::bit_cast<float> ((std::uint32_t) (frame >> 32));
    }

    std::unique_ptr<ModuleEngine> engine;
    std::unique_ptr<LoudnessMeter> loudnessMeter; // for types that ask for one
    std::string_view typeId; // the catalogue row's text; empty without a row
    unsigned meters = 0;     // the type's registry::meters flags
    std::size_t valueCount = 0;
    std::unique_ptr<std::atomic<float>[]> liveValues;
    // Odd while a writer changes liveValues.
    std::atomic<std::uint64_t> liveSequence { 0 };
    std::array<float, registry::maxParameterCount> engineValues {};
    // The sequence engineValues were last copied at; audio thread only. The
    // copy is skipped while the counter has not moved.
    std::uint64_t copiedSequence = 0;
    std::atomic<bool> bypass { false };

    std::atomic<float> peakLeft { 0.0f }, peakRight { 0.0f }, peakMax { 0.0f };
    std::atomic<float> gainReductionMax { 0.0f };
    std::atomic<float> compressorDbMax { 0.0f }, gateDbMax { 0.0f };
    std::atomic<float> sibilanceMax { 0.0f };
    std::atomic<float> truePeakMax { 0.0f };
    std::atomic<float> tapeRecordPeakMax { 0.0f }, tapeRecordRms { 0.0f };
    std::atomic<float> punchPeakMax { 0.0f }, levelPeakMax { 0.0f };
    std::atomic<std::uint64_t> outputEnergy { 0 }, inputEnergy { 0 };

    // Stereo frames for the scope, left in the low and right in the high 32
    // bits, one atomic word each: the editor reads them while the audio
    // thread writes, and a frame never tears.
    std::unique_ptr<std::atomic<std::uint64_t>[]> waveIn, waveOut;
    std::atomic<std::uint32_t> waveIndex { 0 };
};

} // namespace orvik
