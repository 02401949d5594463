#pragma once

#include <cstddef>

#include "engine/registry/ParameterDescriptor.h"
#include "engine/registry/TimingClamp.h"

namespace orvik::shadel
{

inline constexpr std::size_t shadelParameterCount = 15;

// What the render path plays: the parameter values as real quantities,
// sanitised, with the bypass flag of the call.
struct ShadelRuntime
{
    float mix = 0.3f;              // 0..1
    float reverseBalance = 0.7f;   // share of the reverse paths in the wet signal
    float predelayMs = 0.0f;       // 0..500
    float toneHz = 5500.0f;        // wet low-pass, 200..20000
    float width = 1.0f;            // side gain of the wet signal, 0..2
    float layerAmount = 0.0f;      // 0..1
    int layerPitch = -12;          // semitones: -12, -7, 0, +7 or +12
    float layerTimeMs = 30.0f;     // 0..200
    float layerDriftCents = 12.0f; // 0..50
    float layerToneHz = 4500.0f;   // 1000..16000
    float layerVerb = 0.6f;        // share of the layer sent into the convolution
    float duck = 0.0f;             // 0..1
    float layerWidth = 1.0f;       // 0..1
    bool bypass = false;
};

// The 15 descriptors, built once (safely against concurrent first calls).
ParameterSpan buildShadelParameterDescriptors();
ParameterSpan getShadelParameterDescriptors();

// Exactly 15 values, each finite and within 0..1.
bool validateShadelParameters (const float* values, std::size_t count) noexcept;

// The runtime the values ask for, sanitised. hostTempo is the tempo the
// adapter stores (0 before the first setTempo, which counts as 140 BPM).
// values must hold 15 entries. Audio-thread safe.
ShadelRuntime mapShadelRuntime (const float* values, bool bypass, double hostTempo) noexcept;

// The synced pre-delay the values ask for before its 500 ms limit, in ms.
double syncedPredelayMs (const float* values, double hostTempo) noexcept;

// {"predelayDivision", wanted, 500} when the synced pre-delay asks for more
// than the line holds; empty otherwise or for a list that is not 15 long.
TimingReport reportShadelSyncClamp (const float* values, std::size_t count, double bpm);

} // namespace orvik::shadel
