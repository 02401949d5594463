#pragma once

// The child's reader of the editor's messages: one JSON object whose values
// are strings, numbers, booleans or null, nothing nested. The child cannot
// use a JavaScript engine of its own for this (a JSC context in the web
// view's process stops WebKit's page loads), and links nothing of ours.
// Anything else, trailing bytes included, is refused. Header only and
// standard C++ only.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::bridge
{

struct FlatValue
{
    enum class Kind
    {
        null,
        boolean,
        number,
        text
    };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
};

using FlatObject = std::map<std::string, FlatValue>;

namespace flatjson
{

inline void skipSpace (std::string_view in, std::size_t& at)
{
    while (at < in.size() && (in[at] == ' ' || in[at] == '\t' || in[at] == '\n' || in[at] == '\r'))
        ++at;
}

inline void appendUtf8 (std::string& out, std::uint32_t code)
{
    if (code < 0x80)
        out += static_cast<char> (code);
    else if (code < 0x800)
    {
        out += static_cast<char> (0xc0 | (code >> 6));
        out += static_cast<char> (0x80 | (code & 0x3f));
    }
    else if (code < 0x10000)
    {
        out += static_cast<char> (0xe0 | (code >> 12));
        out += static_cast<char> (0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char> (0x80 | (code & 0x3f));
    }
    else
    {
        out += static_cast<char> (0xf0 | (code >> 18));
        out += static_cast<char> (0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char> (0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char> (0x80 | (code & 0x3f));
    }
}

inline std::optional<std::uint32_t> hex4 (std::string_view in, std::size_t at)
{
    if (at + 4 > in.size())
        return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i)
    {
        const char c = in[i];
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= static_cast<std::uint32_t> (c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= static_cast<std::uint32_t> (c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= static_cast<std::uint32_t> (c - 'A' + 10);
        else
            return std::nullopt;
    }
    return value;
}

// A string from its opening quote; the escapes decoded, a lone surrogate
// refused (it has no UTF-8 form).
inline std::optional<std::string> readString (std::string_view in, std::size_t& at)
{
    if (at >= in.size() || in[at] != '"')
        return std::nullopt;
    ++at;
    std::string out;
    while (at < in.size())
    {
        const char c = in[at++];
        if (c == '"')
            return out;
        if (static_cast<unsigned char> (c) < 0x20)
            return std::nullopt;
        if (c != '\\')
        {
            out += c;
            continue;
        }
        if (at >= in.size())
            return std::nullopt;
        const char e = in[at++];
        switch (e)
        {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
            {
                auto code = hex4 (in, at);
                if (! code)
                    return std::nullopt;
                at += 4;
                if (*code >= 0xdc00 && *code <= 0xdfff)
                    return std::nullopt;
                if (*code >= 0xd800 && *code <= 0xdbff)
                {
                    if (at + 6 > in.size() || in[at] != '\\' || in[at + 1] != 'u')
                        return std::nullopt;
                    const auto low = hex4 (in, at + 2);
                    if (! low || *low < 0xdc00 || *low > 0xdfff)
                        return std::nullopt;
                    at += 6;
                    *code = 0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00);
                }
                appendUtf8 (out, *code);
                break;
            }
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// A number in JSON's own grammar (no leading '+', no leading zeros, digits
// on both sides of a point), read as a double.
inline std::optional<double> readNumber (std::string_view in, std::size_t& at)
{
    const std::size_t start = at;
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < in.size() && in[at] >= '0' && in[at] <= '9')
            ++at;
        return at - from;
    };
    if (at < in.size() && in[at] == '-')
        ++at;
    const std::size_t intStart = at;
    const auto intDigits = digits();
    if (intDigits == 0 || (intDigits > 1 && in[intStart] == '0'))
        return std::nullopt;
    if (at < in.size() && in[at] == '.')
    {
        ++at;
        if (digits() == 0)
            return std::nullopt;
    }
    if (at < in.size() && (in[at] == 'e' || in[at] == 'E'))
    {
        ++at;
        if (at < in.size() && (in[at] == '+' || in[at] == '-'))
            ++at;
        if (digits() == 0)
            return std::nullopt;
    }
    const std::string token (in.substr (start, at - start));
    // A number too large for a double has no value the editor meant.
    const double value = std::strtod (token.c_str(), nullptr);
    if (! std::isfinite (value))
        return std::nullopt;
    return value;
}

inline bool readWord (std::string_view in, std::size_t& at, std::string_view word)
{
    if (in.substr (at, word.size()) != word)
        return false;
    at += word.size();
    return true;
}

} // namespace flatjson

// The object, or nothing when the text is not exactly one flat JSON object.
// A name given twice keeps its last value, as JavaScript's parser does.
inline std::optional<FlatObject> readFlatObject (std::string_view in)
{
    using namespace flatjson;
    std::size_t at = 0;
    skipSpace (in, at);
    if (at >= in.size() || in[at] != '{')
        return std::nullopt;
    ++at;
    FlatObject object;
    skipSpace (in, at);
    if (at < in.size() && in[at] == '}')
        ++at;
    else
        for (;;)
        {
            skipSpace (in, at);
            auto name = readString (in, at);
            if (! name)
                return std::nullopt;
            skipSpace (in, at);
            if (at >= in.size() || in[at] != ':')
                return std::nullopt;
            ++at;
            skipSpace (in, at);
            if (at >= in.size())
                return std::nullopt;
            FlatValue value;
            const char c = in[at];
            if (c == '"')
            {
                auto text = readString (in, at);
                if (! text)
                    return std::nullopt;
                value.kind = FlatValue::Kind::text;
                value.text = std::move (*text);
            }
            else if (c == '-' || (c >= '0' && c <= '9'))
            {
                const auto number = readNumber (in, at);
                if (! number)
                    return std::nullopt;
                value.kind = FlatValue::Kind::number;
                value.number = *number;
            }
            else if (readWord (in, at, "true") || readWord (in, at, "false"))
            {
                value.kind = FlatValue::Kind::boolean;
                value.boolean = c == 't';
            }
            else if (! readWord (in, at, "null"))
                return std::nullopt;
            object[std::move (*name)] = std::move (value);
            skipSpace (in, at);
            if (at < in.size() && in[at] == ',')
            {
                ++at;
                continue;
            }
            if (at < in.size() && in[at] == '}')
            {
                ++at;
                break;
            }
            return std::nullopt;
        }
    skipSpace (in, at);
    if (at != in.size())
        return std::nullopt;
    return object;
}

// A JSON string of bytes: quotes, backslashes and control characters
// escaped, every other byte as it is.
inline std::string quoteJson (std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char> (c);
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (byte < 0x20)
        {
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
        else
            out += c;
    }
    return out + "\"";
}

} // namespace orvik::bridge
