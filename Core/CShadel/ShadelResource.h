#pragma once

#include <memory>

#include <juce_core/juce_core.h>

namespace orvik::shadel
{

// One impulse response that ships with the plug-in, in its factory IR
// folder (see factoryIrFolder).
struct FactoryIr
{
    const char* assetId;
    const char* fileName;
    const char* sha256; // of the file's bytes, 64 lower-case hex digits
};

inline constexpr int numFactoryIrs = 5;
extern const FactoryIr kFactoryIrs[numFactoryIrs];

// The asset id under which a module names an IR of the user's library.
inline constexpr const char* userIrAssetId = "CVL_IR_USER";

// The factory row with exactly this asset id, or null.
const FactoryIr* findFactoryIr (const juce::String& assetId) noexcept;

// A convolution module's "ShadelIR" element once read: which IR, and the
// settings that shape it at preparation.
struct ShadelIrResource
{
    const FactoryIr* factoryIr = nullptr; // null for a user IR
    juce::String userSha256;              // the user IR's digest; empty for a factory IR
    double riseSeconds = 0.5;
    double space = 1.0;
    bool riseSync = false;
    double riseBeats = 1.0;
    double tempoBpm = 120.0;
    bool stretch = false;
    bool anticipate = false;
};

// The "Module" element of a new convolution module: type "c-shadel" with the
// first factory IR and the default timing in its "ShadelIR" child.
std::unique_ptr<juce::XmlElement> makeDefaultShadelResource();

// Reads the module element's resource strictly. On failure resource is left
// as it was and the result carries the one sentence that says why; no other
// IR is ever put in place of one the element names but cannot prove.
// moduleElement may be null.
juce::Result parseShadelResource (const juce::XmlElement* moduleElement, ShadelIrResource& resource);

// Exactly 64 characters, each one of "0123456789abcdef".
bool isSha256Hex (const juce::String& text);

// The attribute as a number written with nothing around it: not empty, no
// leading or trailing white space, one number in the C library's grammar
// (read without regard to the process locale) and finite. value is set to
// what the conversion read (0 when it read nothing) in every case.
bool readStrictNumberAttribute (const juce::XmlElement& element, const char* name, double& value);

} // namespace orvik::shadel
