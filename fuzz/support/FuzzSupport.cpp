#include "fuzz/support/FuzzSupport.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <cstring>

namespace orvik::fuzzing
{
namespace
{

void* runBody (void* body)
{
    (*static_cast<const std::function<void()>*> (body))();
    return nullptr;
}

void startAndJoin (pthread_attr_t& attributes, const std::function<void()>& body)
{
    pthread_t thread;
    if (pthread_create (&thread, &attributes, &runBody, const_cast<std::function<void()>*> (&body)) != 0)
        violation ("fuzz", "no thread for the input", {});
    pthread_join (thread, nullptr);
    pthread_attr_destroy (&attributes);
}

// Below the painted bytes lie the poisoned redzones of the frames that ran
// there; reading them is the point.
__attribute__ ((no_sanitize ("address"))) std::size_t untouchedBytes (const unsigned char* bytes, std::size_t size,
                                                                     unsigned char paint)
{
    std::size_t n = 0;
    while (n < size && bytes[n] == paint)
        ++n;
    return n;
}

} // namespace

void violation (const char* target, const char* what, const juce::String& detail)
{
    std::fprintf (stderr, "\n*** %s: %s\n%s\n", target, what, detail.toRawUTF8());
    std::fflush (stderr);
    __builtin_trap();
}

void runOnStack (std::size_t bytes, const std::function<void()>& body)
{
    pthread_attr_t attributes;
    pthread_attr_init (&attributes);
    pthread_attr_setstacksize (&attributes, bytes);
    startAndJoin (attributes, body);
}

std::size_t stackFor (const std::function<void()>& body)
{
    constexpr std::size_t size = 32 << 20;
    constexpr unsigned char paint = 0xa5;
    auto* memory = static_cast<unsigned char*> (mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (memory == MAP_FAILED)
        violation ("fuzz", "no memory to measure the stack", {});
    std::memset (memory, paint, size);

    pthread_attr_t attributes;
    pthread_attr_init (&attributes);
    pthread_attr_setstack (&attributes, memory, size);
    startAndJoin (attributes, body);

    const auto used = size - untouchedBytes (memory, size, paint);
    ASAN_UNPOISON_MEMORY_REGION (memory, size);
    munmap (memory, size);

    const auto page = (std::size_t) sysconf (_SC_PAGESIZE);
    return (used * 5 / 4 + page - 1) / page * page;
}

juce::String upToFirstNul (const juce::String& text)
{
    // Copied as bytes: a string made from a bare character pointer sizes its
    // buffer by the characters' own encodings but copies the bytes as they
    // stand, which overlong forms make longer.
    const auto* raw = text.toRawUTF8();
    return juce::String::fromUTF8 (raw, (int) std::strlen (raw));
}

} // namespace orvik::fuzzing
