#include "installer/Collection.h"

#include <fstream>
#include <set>

#include "installer/Text.h"

namespace orvik::installer
{

const std::map<std::string, std::filesystem::path, std::less<>> formatFolders {
    { "AU", "Library/Audio/Plug-Ins/Components" },
    { "VST3", "Library/Audio/Plug-Ins/VST3" },
    { "Standalone", "Applications" },
};

const std::map<std::string, std::string, std::less<>> formatExtensions {
    { "AU", "component" },
    { "VST3", "vst3" },
    { "Standalone", "app" },
};

namespace
{

// The deepest nesting of arrays and objects in JSON text, counted outside
// strings; stops counting once past the limit.
bool nestingWithin (std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const auto c = text[i];
        if (inString)
        {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > limit)
                return false;
        }
        else if (c == ']' || c == '}')
            --depth;
    }
    return true;
}

bool isAsciiLetterOrDigit (juce::juce_wchar c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The product code as the rules compare it, or nothing when it is not four
// letters or digits. Codes are four-character type codes, so only ASCII
// letters count: upper-casing never changes their length.
std::optional<juce::String> normalisedCode (const juce::var& entry)
{
    const auto code = stringProperty (entry, "code");
    if (! code || code->length() != 4)
        return std::nullopt;
    for (auto c : *code)
        if (! isAsciiLetterOrDigit (c))
            return std::nullopt;
    return code->toUpperCase();
}

} // namespace

juce::var parseManifest (std::string_view text)
{
    if (text.size() > maxManifestBytes || text.find ('\0') != std::string_view::npos
        || ! isStrictUtf8 (text)
        || ! nestingWithin (text, maxManifestNesting))
        return {};
    juce::var manifest;
    if (juce::JSON::parse (juce::String::fromUTF8 (text.data(), (int) text.size()), manifest).failed())
        return {};
    return manifest;
}

juce::var readManifest (const std::filesystem::path& file)
{
    std::ifstream in (file, std::ios::binary);
    if (! in)
        return {};
    std::string text;
    text.resize (maxManifestBytes + 1);
    in.read (text.data(), (std::streamsize) text.size());
    text.resize ((std::size_t) in.gcount());
    if (text.size() > maxManifestBytes)
        return {};
    return parseManifest (text);
}

bool isSinglePathComponent (const juce::String& name)
{
    return name.isNotEmpty() && name != "." && name != ".." && ! name.containsChar ('/');
}

bool isBundleNameOfFormat (const juce::String& name, const juce::String& format)
{
    const auto extension = formatExtensions.find (format.toStdString());
    if (extension == formatExtensions.end() || ! isSinglePathComponent (name))
        return false;
    const auto suffix = "." + juce::String (extension->second);
    return name.length() > suffix.length() && name.endsWith (suffix);
}

std::optional<juce::String> stringProperty (const juce::var& object, const juce::Identifier& key)
{
    const auto* properties = object.getDynamicObject();
    if (properties == nullptr || ! properties->hasProperty (key))
        return std::nullopt;
    const auto& value = properties->getProperty (key);
    if (! value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<std::string> checkManifest (const juce::var& manifest)
{
    const auto* bundles = manifest.getDynamicObject() != nullptr ? manifest["bundles"].getArray() : nullptr;
    const auto version = stringProperty (manifest, "version");
    if (bundles == nullptr || bundles->size() < 3 || ! version || version->isEmpty())
        return std::string (messages::incomplete);

    std::set<juce::String> names;
    std::map<juce::String, juce::String> identifierOfCode;
    std::map<juce::String, juce::String> codeOfIdentifier;
    std::map<juce::String, std::set<juce::String>> identifiersOfFormat;

    for (const auto& entry : *bundles)
    {
        const auto format = stringProperty (entry, "format");
        const auto identifier = stringProperty (entry, "id");
        const auto name = stringProperty (entry, "name");
        if (! format || ! formatFolders.contains (format->toStdString()) || ! identifier || identifier->isEmpty() || ! name
            || ! isBundleNameOfFormat (*name, *format) || names.contains (*name))
            return std::string (messages::invalidBundle);

        const auto code = normalisedCode (entry);
        if (! code || (*code == juce::String (rackCode.data())) != (*identifier == juce::String (rackIdentifier.data())))
            return std::string (messages::invalidCode);
        const auto knownIdentifier = identifierOfCode.find (*code);
        const auto knownCode = codeOfIdentifier.find (*identifier);
        if ((knownIdentifier != identifierOfCode.end() && knownIdentifier->second != *identifier)
            || (knownCode != codeOfIdentifier.end() && knownCode->second != *code))
            return std::string (messages::invalidCode);
        identifierOfCode[*code] = *identifier;
        codeOfIdentifier[*identifier] = *code;
        names.insert (*name);

        if (! identifiersOfFormat[*format].insert (*identifier).second)
            return std::string (messages::duplicateProduct);
    }

    const auto& au = identifiersOfFormat["AU"];
    const auto& vst3 = identifiersOfFormat["VST3"];
    const auto& standalone = identifiersOfFormat["Standalone"];
    const auto rack = juce::String (rackIdentifier.data());
    if (! au.contains (rack) || au != vst3 || standalone != std::set<juce::String> { rack } || au.size() < 2)
        return std::string (messages::missingFormat);
    return std::nullopt;
}

} // namespace orvik::installer
