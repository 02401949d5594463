#include "Core/CShadel/IrFile.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::shadel
{
namespace
{

class Descriptor
{
public:
    explicit Descriptor (int d) noexcept : fd (d) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;

    int get() const noexcept { return fd; }
    bool close() noexcept
    {
        const int d = fd;
        fd = -1;
        return d < 0 || ::close (d) == 0;
    }

private:
    int fd;
};

// Reads up to size bytes; fewer only at the end of the file. -1 on error.
std::int64_t readFully (int fd, char* data, std::int64_t size) noexcept
{
    std::int64_t done = 0;
    while (done < size)
    {
        const auto n = ::read (fd, data + done, (std::size_t) (size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

std::uint32_t littleEndian32 (const unsigned char* p) noexcept
{
    return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24);
}

void appendChunk (juce::MemoryOutputStream& out, const char* id, const unsigned char* body, std::uint32_t size)
{
    out.write (id, 4);
    out.writeInt ((int) size);
    out.write (body, size);
    if ((size & 1) != 0)
        out.writeByte (0);
}

// Unique between processes by the process id (a forked child inherits the
// generator's state) and between threads by each thread's own generator.
juce::String uniqueSuffix()
{
    static thread_local std::mt19937_64 generator (std::random_device {}());
    return juce::String (::getpid()) + "-" + juce::String::toHexString ((juce::int64) generator()).paddedLeft ('0', 16);
}

} // namespace

bool writeFully (int fd, const char* data, std::size_t size) noexcept
{
    std::size_t done = 0;
    while (done < size)
    {
        const auto n = ::write (fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (std::size_t) n;
    }
    return true;
}

FileRead readWholeFile (const juce::File& file, std::int64_t limit, juce::MemoryBlock& bytes)
{
    Descriptor fd (::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? FileRead::missing : FileRead::unreadable;

    struct stat info {};
    if (::fstat (fd.get(), &info) != 0)
        return FileRead::unreadable;
    if (! S_ISREG (info.st_mode))
        return FileRead::missing;
    if (info.st_size > limit)
        return FileRead::tooLarge;

    // The size is what the file held when it was opened; one byte more is
    // asked for, and while the file keeps giving more, up to one byte past
    // the limit, so that a file grown meanwhile is still bounded.
    std::int64_t capacity = info.st_size + 1;
    juce::MemoryBlock read ((std::size_t) capacity);
    std::int64_t got = 0;
    for (;;)
    {
        const auto n = readFully (fd.get(), static_cast<char*> (read.getData()) + got, capacity - got);
        if (n < 0)
            return FileRead::unreadable;
        got += n;
        if (got > limit)
            return FileRead::tooLarge;
        if (got < capacity)
            break;
        capacity = std::min (limit + 1, 2 * capacity);
        read.setSize ((std::size_t) capacity);
    }
    read.setSize ((std::size_t) got);
    bytes = std::move (read);
    return FileRead::ok;
}

juce::String sha256Hex (const void* data, std::size_t size)
{
    return juce::SHA256 (data, size).toHexString().toLowerCase();
}

bool IrWavReader::open (const juce::MemoryBlock& fileBytes)
{
    reader.reset();
    wav.reset();
    declaredChannels = 0;

    const auto* bytes = static_cast<const unsigned char*> (fileBytes.getData());
    const std::size_t size = fileBytes.getSize();
    if (size < 12 || std::memcmp (bytes, "RIFF", 4) != 0 || std::memcmp (bytes + 8, "WAVE", 4) != 0)
        return false;

    // A RIFF size past the end of the file is taken as the end of the file,
    // as the reader does; bytes after a shorter RIFF form are not read.
    const std::size_t end = std::min<std::uint64_t> (size, 8 + (std::uint64_t) littleEndian32 (bytes + 4));
    const unsigned char* format = nullptr;
    const unsigned char* data = nullptr;
    std::uint32_t formatSize = 0, dataSize = 0;
    std::size_t position = 12;
    while (position + 8 <= end)
    {
        const auto* id = bytes + position;
        const auto chunkSize = littleEndian32 (bytes + position + 4);
        const std::size_t body = position + 8;
        if (chunkSize > end - body)
            return false;
        if (std::memcmp (id, "fmt ", 4) == 0)
        {
            if (format != nullptr || data != nullptr || chunkSize < 16)
                return false;
            format = bytes + body;
            formatSize = chunkSize;
        }
        else if (std::memcmp (id, "data", 4) == 0)
        {
            if (format == nullptr || data != nullptr)
                return false;
            data = bytes + body;
            dataSize = chunkSize;
        }
        position = body + chunkSize + (chunkSize & 1);
    }
    if (data == nullptr)
        return false;

    // Past 64 channels JUCE's layout guess for an extensible format counts
    // channel types beyond its own enumeration. No IR has that many: the
    // count alone is known, for the callers' channel check.
    declaredChannels = format[2] | (format[3] << 8);
    if (declaredChannels > 64)
        return true;

    // An extensible format's speaker mask only names a layout, which an IR
    // does not use; JUCE reads it into a signed integer it then negates, so
    // it is cleared.
    juce::MemoryBlock formatCopy (format, formatSize);
    auto* fields = static_cast<unsigned char*> (formatCopy.getData());
    if (fields[0] == 0xfe && fields[1] == 0xff && formatSize >= 24)
        std::memset (fields + 20, 0, 4);

    juce::MemoryOutputStream out (wav, false);
    out.write ("RIFF", 4);
    out.writeInt ((int) (4 + 8 + formatSize + (formatSize & 1) + 8 + dataSize + (dataSize & 1)));
    out.write ("WAVE", 4);
    appendChunk (out, "fmt ", fields, formatSize);
    appendChunk (out, "data", data, dataSize);
    out.flush();

    reader.reset (juce::WavAudioFormat().createReaderFor (new juce::MemoryInputStream (wav, false), true));
    if (reader == nullptr)
        return false;
    const auto bits = reader->bitsPerSample;
    const bool convertible = reader->usesFloatingPointData ? bits == 32 : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (! convertible)
        reader.reset();
    return reader != nullptr;
}

int IrWavReader::channels() const noexcept
{
    return reader != nullptr ? (int) reader->numChannels : declaredChannels;
}

double IrWavReader::sampleRate() const noexcept
{
    return reader != nullptr ? reader->sampleRate : 0.0;
}

std::int64_t IrWavReader::length() const noexcept
{
    return reader != nullptr ? reader->lengthInSamples : 0;
}

bool IrWavReader::readAll (juce::AudioBuffer<float>& samples)
{
    if (reader == nullptr || channels() < 1 || length() < 1 || length() > std::numeric_limits<int>::max())
        return false;
    samples.setSize (channels(), (int) length());
    samples.clear();
    return reader->read (samples.getArrayOfWritePointers(), channels(), 0, (int) length());
}

bool replaceFileAtomically (const juce::File& target, const void* data, std::size_t size, const juce::String& expectedSha256)
{
    const auto folder = target.getParentDirectory();
    juce::File temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt)
    {
        temporary = folder.getChildFile (target.getFileName() + "." + uniqueSuffix() + ".tmp");
        fd = ::open (temporary.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    Descriptor file (fd);
    bool ok = writeFully (fd, static_cast<const char*> (data), size) && ::fsync (fd) == 0;
    if (ok && expectedSha256.isNotEmpty())
    {
        // What reached the file, read back through the same descriptor.
        juce::MemoryBlock written (size);
        ok = ::lseek (fd, 0, SEEK_SET) == 0 && readFully (fd, static_cast<char*> (written.getData()), (std::int64_t) size) == (std::int64_t) size
             && sha256Hex (written) == expectedSha256;
    }
    ok = file.close() && ok;
    ok = ok && ::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0;
    if (! ok)
    {
        ::unlink (temporary.getFullPathName().toRawUTF8());
        return false;
    }

    if (const int directory = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); directory >= 0)
    {
        ::fsync (directory);
        ::close (directory);
    }
    return true;
}

} // namespace orvik::shadel
