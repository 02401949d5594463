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

// Whether JUCE's JSON parser may see the text. It recurses once per array
// or object level without a limit, so deeper text than `limit` is refused.
// It gathers a number's leading digits in a signed 64-bit integer and an
// exponent's in an int, overflowing past 18 and 9 digits. Strings may be
// quoted with '"' or '\'', and what they hold does not count. Outside strings
// every byte below 0x80 of strict UTF-8 text is a character as the parser
// reads it. (The plug-ins guard their JSON the same way; the installer
// shares no code with them.)
bool safeToParse (std::string_view text, int limit)
{
    constexpr std::size_t maxLeadingDigits = 18;
    constexpr std::size_t maxExponentDigits = 9;
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (quote != 0)
        {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c >= '0' && c <= '9')
        {
            const char before = i > 0 ? text[i - 1] : ' ';
            const bool afterExponentSign = (before == '+' || before == '-') && i > 1 && (text[i - 2] == 'e' || text[i - 2] == 'E');
            const bool exponent = before == 'e' || before == 'E' || afterExponentSign;
            const bool leading = ! (before >= '0' && before <= '9') && before != '.' && ! exponent;
            std::size_t end = i, significant = 0;
            for (; end < text.size() && text[end] >= '0' && text[end] <= '9'; ++end)
                if (significant > 0 || text[end] != '0')
                    ++significant;
            if ((leading && end - i > maxLeadingDigits) || (exponent && significant > maxExponentDigits))
                return false;
            i = end - 1;
        }
        else if (c == '"' || c == '\'')
            quote = c;
        else if (c == '[' || c == '{')
        {
            if (++depth > limit)
                return false;
        }
        else if ((c == ']' || c == '}') && depth > 0)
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
        || ! safeToParse (text, maxManifestNesting))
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
