// orvik-bundle-seal: the build's last step on a payload bundle. Writes the
// bundle's "Contents/Info.plist" from Key=Value arguments, when given, and
// then seals the bundle: the SHA-256 list of all its other files, which the
// installer checks in place of a code signature.
//
//   orvik-bundle-seal <bundle> [CFBundleIdentifier=<id> ...]

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "installer/platform/BundleDigests.h"
#include "installer/platform/InfoPlistFormat.h"
#include "installer/platform/PosixFiles.h"

namespace
{

int fail (const std::string& message)
{
    std::fprintf (stderr, "orvik-bundle-seal: %s\n", message.c_str());
    return 1;
}

} // namespace

int main (int argc, char** argv)
{
    using namespace orvik::installer;
    if (argc < 2)
        return fail ("usage: orvik-bundle-seal <bundle> [Key=Value ...]");
    const std::filesystem::path bundle (argv[1]);

    InfoPlist values;
    for (int i = 2; i < argc; ++i)
    {
        const std::string pair (argv[i]);
        const auto equals = pair.find ('=');
        if (equals == std::string::npos || equals == 0)
            return fail ("not a Key=Value pair: " + pair);
        values[pair.substr (0, equals)] = pair.substr (equals + 1);
    }

    if (! values.empty())
    {
        const auto text = plist::write (values);
        if (! text)
            return fail ("the values cannot be written as a property list");
        const auto file = bundle / "Contents/Info.plist";
        if (const auto error = posix::createFolders (file.parent_path(), 0755, {}))
            return fail (file.parent_path().string() + ": " + error.message());
        posix::FileDescriptor out (::open (file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (! out.valid() || ::write (out.get(), text->data(), text->size()) != (ssize_t) text->size() || out.close())
            return fail (file.string() + ": " + posix::lastError().message());
    }

    if (const auto error = digests::sealBundle (bundle))
        return fail (bundle.string() + ": " + error.message());
    std::string why;
    if (! digests::checkBundle (bundle, &why))
        return fail (bundle.string() + " does not check out after sealing: " + why);
    return 0;
}
