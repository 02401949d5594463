#include "tools/page-catalogue/PageCatalogue.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "engine/registry/ModuleResources.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::tools
{
namespace
{

// A JSON string; everything outside printable ASCII (and the characters
// that mean something in HTML) is escaped as UTF-16 units, so the file
// reads the same whatever encoding the page guesses.
void appendText (std::string& out, const juce::String& text)
{
    out += '"';
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = (std::uint32_t) p.getAndAdvance();
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += (char) c;
        }
        else if (c < 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '&')
        {
            const auto unit = [&out] (std::uint32_t u) {
                char buffer[16];
                std::snprintf (buffer, sizeof buffer, "\\u%04x", (unsigned) u);
                out += buffer;
            };
            if (c >= 0x10000)
            {
                unit (0xd800 + ((c - 0x10000) >> 10));
                unit (0xdc00 + ((c - 0x10000) & 0x3ff));
            }
            else
                unit (c);
        }
        else
            out += (char) c;
    }
    out += '"';
}

void appendText (std::string& out, std::string_view text)
{
    appendText (out, juce::String::fromUTF8 (text.data(), (int) text.size()));
}

template <typename Number>
void appendNumber (std::string& out, Number value)
{
    if (! std::isfinite (value))
    {
        out += "null";
        return;
    }
    char buffer[64];
    const auto written = std::to_chars (buffer, buffer + sizeof buffer, value);
    out.append (buffer, written.ptr);
}

void appendKey (std::string& out, const char* key)
{
    out += '"';
    out += key;
    out += "\":";
}

void appendDescriptor (std::string& out, const ParameterDescriptor& d)
{
    out += "{";
    appendKey (out, "id");
    appendText (out, d.id);
    out += ',';
    appendKey (out, "name");
    appendText (out, d.name);
    out += ',';
    appendKey (out, "label");
    appendText (out, d.label);
    out += ',';
    appendKey (out, "unit");
    appendText (out, d.unit);
    out += ',';
    appendKey (out, "defaultText");
    appendText (out, d.defaultText);
    out += ',';
    appendKey (out, "defaultNormalised");
    appendNumber (out, d.defaultNormalised);
    out += ',';
    appendKey (out, "steps");
    appendNumber (out, d.steps);
    out += ',';
    appendKey (out, "minimum");
    appendNumber (out, d.minimum);
    out += ',';
    appendKey (out, "maximum");
    appendNumber (out, d.maximum);
    out += ',';
    appendKey (out, "law");
    appendNumber (out, d.law);
    out += ',';
    appendKey (out, "choices");
    out += '[';
    for (int i = 0; i < d.choices.size(); ++i)
    {
        if (i > 0)
            out += ',';
        appendText (out, d.choices[i]);
    }
    out += "]}";
}

} // namespace

std::string buildPageCatalogue()
{
    std::string out = "// Written by tools/page-catalogue from the module registry; do not edit.\n"
                      "window.ORVIK_CATALOGUE = Object.freeze([\n";
    bool first = true;
    for (const auto* row : registry::moduleRows())
    {
        const auto& entry = row->entry;
        if (! first)
            out += ",\n";
        first = false;
        out += "{";
        appendKey (out, "typeId");
        appendText (out, entry.typeId);
        out += ',';
        appendKey (out, "displayName");
        appendText (out, entry.displayName);
        out += ',';
        appendKey (out, "integrated");
        out += entry.integrated ? "true" : "false";
        out += ',';
        appendKey (out, "description");
        appendText (out, entry.description);
        out += ',';
        appendKey (out, "parameterSchema");
        appendNumber (out, entry.parameterSchema);
        out += ',';
        // What a new module of the type carries beside its values (the
        // convolver's default IR); the page sends it with the new module.
        if (const auto element = registry::makeDefaultModuleElement (entry.typeId))
            if (const auto resource = registry::describeShadelResource (*element); resource.isObject())
            {
                appendKey (out, "defaultResource");
                out += juce::JSON::toString (resource, true).toStdString();
                out += ',';
            }
        appendKey (out, "parameters");
        out += "[\n";
        const auto descriptors = registry::getParameterDescriptors (entry.typeId);
        for (std::size_t i = 0; i < descriptors.size(); ++i)
        {
            if (i > 0)
                out += ",\n";
            appendDescriptor (out, descriptors[i]);
        }
        out += "]}";
    }
    out += "\n]);\n";
    return out;
}

} // namespace orvik::tools
