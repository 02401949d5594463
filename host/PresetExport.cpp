#include "host/PresetExport.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/CShadel/IrFile.h"
#include "Core/CShadel/IrLibrary.h"

namespace orvik
{

juce::String exportPresetFileName (const juce::var& name)
{
    juce::String kept;
    if (name.isString())
    {
        // Cut first: a long name can come out shorter than the cut.
        const auto text = name.toString().substring (0, 90);
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            if (c < 32 || c == 127 || juce::String ("\"#@,;:<>*^|?\\/").containsChar (c))
                continue;
            kept += juce::String::charToString (c);
        }
    }
    // A leading dot would hide the file, and a leading tilde makes the
    // framework read the name as a path from the home folder; with nothing
    // left it would be named by its extension alone.
    kept = kept.trimCharactersAtStart (".~");
    if (kept.isEmpty())
        kept = "Orvik";
    return kept + ".orvikpreset";
}

juce::File exportPresetTarget (const juce::File& chosen)
{
    const auto name = chosen.getFileName();
    const int dot = name.lastIndexOfChar ('.');
    const auto stem = dot >= 0 ? name.substring (0, dot) : name;
    return chosen.getParentDirectory().getChildFile (stem + ".orvikpreset");
}

NewFileResult writeNewFile (const juce::File& target, const void* data, std::size_t size, int mode)
{
    const auto path = target.getFullPathName();
    int fd;
    do
        fd = ::open (path.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode_t) mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno == EEXIST ? NewFileResult::exists : NewFileResult::failed;

    // From here on the file is ours (it did not exist before), so a failure
    // may and must remove it: a half-written preset or IR would later pass
    // for a whole one.
    bool ok = shadel::writeFully (fd, static_cast<const char*> (data), size) && ::fsync (fd) == 0;
    ok = ::close (fd) == 0 && ok;
    if (! ok)
        ::unlink (path.toRawUTF8());
    return ok ? NewFileResult::written : NewFileResult::failed;
}

int exportPresetIrs (const juce::XmlElement& document, const juce::File& destinationFolder, const juce::File& libraryFolder)
{
    int present = 0;
    for (const auto& digest : shadel::collectUserIrReferences (document))
    {
        const auto destination = destinationFolder.getChildFile (digest + ".wav");
        juce::MemoryBlock bytes;
        if (shadel::readWholeFile (destination, shadel::maxIrFileBytes, bytes) == shadel::FileRead::ok)
        {
            present += shadel::sha256Hex (bytes) == digest.toLowerCase() ? 1 : 0;
            continue;
        }
        // The library's file is copied only when its bytes are the IR its
        // name promises, and only to a name nothing occupies yet.
        if (shadel::readWholeFile (libraryFolder.getChildFile (digest.toLowerCase() + ".wav"), shadel::maxIrFileBytes, bytes)
                == shadel::FileRead::ok
            && shadel::sha256Hex (bytes) == digest.toLowerCase()
            && writeNewFile (destination, bytes.getData(), bytes.getSize(), 0644) == NewFileResult::written)
            ++present;
    }
    return present;
}

} // namespace orvik
