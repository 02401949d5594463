#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <juce_core/juce_core.h>

// The collection manifest "collection.json": the bundles one installer
// carries, the rules they keep across formats, and where each format's
// bundles live below an install root.
namespace orvik::installer
{

inline constexpr std::string_view rackIdentifier = "com.corvaneaudiolab.orvik";
inline constexpr std::string_view rackCode = "ORVK";

// Folder below the install root, and bundle extension, per format.
extern const std::map<std::string, std::filesystem::path, std::less<>> formatFolders;
extern const std::map<std::string, std::string, std::less<>> formatExtensions;

// The manifest file in the installer's resources folder, and the folder of
// its bundles beside it.
inline constexpr std::string_view manifestFileName = "collection.json";
inline constexpr std::string_view payloadFolderName = "Payload";

// A manifest is a few kilobytes; anything near this is not one.
inline constexpr std::size_t maxManifestBytes = 1 << 20;
// The manifest is an object of arrays of objects; JUCE's JSON parser
// recurses once per level, so deeper text is refused before it is parsed.
inline constexpr int maxManifestNesting = 16;

namespace messages
{
inline constexpr std::string_view incomplete = "Incomplete collection manifest.";
inline constexpr std::string_view invalidBundle = "Invalid or duplicate bundle in the collection.";
inline constexpr std::string_view invalidCode = "Invalid product code in the collection.";
inline constexpr std::string_view duplicateProduct = "Duplicate product in the collection.";
inline constexpr std::string_view missingFormat = "The collection is missing a corresponding plug-in format.";
} // namespace messages

// The manifest text read as JSON; an empty value when the text is too long,
// not strict UTF-8, nested too deeply, holds a number JUCE's parser would
// overflow on, or is not JSON. Never throws.
juce::var parseManifest (std::string_view text);

// The manifest file read and parsed; an empty value when it is missing,
// unreadable or refused by parseManifest.
juce::var readManifest (const std::filesystem::path& file);

// A name that stays inside the folder it is appended to: not empty, no
// folder separator, not "." or "..".
bool isSinglePathComponent (const juce::String& name);

// A bundle name of the format: a single path component with a non-empty
// stem and exactly the format's extension (case included).
bool isBundleNameOfFormat (const juce::String& name, const juce::String& format);

// The string property of an object, or nothing when absent or not a string.
std::optional<juce::String> stringProperty (const juce::var& object, const juce::Identifier& key);

// The manifest rules, checked in order before anything is touched: the
// first broken rule's message, or nothing when the manifest keeps them all.
std::optional<std::string> checkManifest (const juce::var& manifest);

} // namespace orvik::installer
