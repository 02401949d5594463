// The two files the build seals into every payload bundle, as the installer
// reads them back from a bundle it is about to install: the first byte
// picks the Info.plist reader (even) or the digest list parser (odd), the
// rest is the file. Every input must end one of two ways:
//   - refused, with a reason;
//   - accepted, and then: a digest list written back gives the very same
//     bytes; an Info.plist's string values written by the build's writer
//     read back the same (the writer may only decline more values than its
//     documents hold markup for).
// Anything else stops the run with the input and what went wrong. The
// Info.plist reader runs on a stack sized for the most deeply nested
// property list it accepts.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz/support/FuzzSupport.h"
#include "installer/platform/BundleDigests.h"
#include "installer/platform/InfoPlistFormat.h"

namespace
{

using namespace orvik::installer;

[[noreturn]] void violation (const char* what, std::string_view input)
{
    orvik::fuzzing::violation ("installer-bundle-files", what, juce::String::fromUTF8 (input.data(), (int) input.size()));
}

void checkPlist (std::string_view text)
{
    std::string error;
    const auto values = plist::read (text, &error);
    if (! values)
    {
        if (error.empty())
            violation ("a property list refused without a reason", text);
        return;
    }
    const auto written = plist::write (*values);
    if (! written)
    {
        if (6 + 4 * values->size() <= (std::size_t) plist::maxMarkup)
            violation ("the writer declines values the reader gave", text);
        return;
    }
    std::string again;
    if (plist::read (*written, &again) != values)
        violation ("the values written do not read back the same", *written + "\n" + again + "\n--- input:\n" + std::string (text));
}

void checkDigests (std::string_view text)
{
    std::string error;
    const auto entries = digests::parse (text, &error);
    if (! entries)
    {
        if (error.empty())
            violation ("a digest list refused without a reason", text);
        return;
    }
    if (digests::write (*entries) != text)
        violation ("an accepted digest list is not its own written form", text);
}

// The deepest property list the reader accepts: arrays nested as far as the
// markup limit lets them.
std::string deepestPlist()
{
    const int levels = (plist::maxMarkup - 6) / 2; // <plist>, <dict>, <key> and their ends around the arrays
    std::string text = "<plist><dict><key>A</key>";
    for (int i = 0; i < levels; ++i)
        text += "<array>";
    for (int i = 0; i < levels; ++i)
        text += "</array>";
    return text + "</dict></plist>";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static const auto stackBytes = []
    {
        const auto deepest = deepestPlist();
        if (! plist::read (deepest))
            violation ("the deepest property list is refused", deepest);
        const auto bytes = orvik::fuzzing::stackFor ([&] { checkPlist (deepest); });
        std::fprintf (stderr, "installer-bundle-files: property lists run on a stack of %zu KiB\n", bytes / 1024);
        return bytes;
    }();

    if (size == 0)
        return 0;
    const std::string_view text (reinterpret_cast<const char*> (data) + 1, size - 1);
    if ((data[0] & 1) == 0)
        orvik::fuzzing::runOnStack (stackBytes, [&] { checkPlist (text); });
    else
        checkDigests (text);
    return 0;
}
