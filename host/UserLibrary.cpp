#include "host/UserLibrary.h"

#include <cmath>
#include <cstring>

#include "engine/util/JsonDepth.h"
#include "host/FactoryPresets.h"
#include "host/HostReplies.h"

namespace orvik
{
namespace
{

// One per process, kept until it ends: the framework's lock counts entries
// of one process, so instances of this process share it.
juce::InterProcessLock& userLibraryLock()
{
    static juce::InterProcessLock lock ("CorvaneAudioLab.Orvik.UserLibrary");
    return lock;
}

// Holds the lock while it lives, when it could be taken within the wait;
// the lock orders well-behaved writers but is no precondition, so a
// timeout or a lock that cannot be made goes on without it.
class LibraryLockHold
{
public:
    LibraryLockHold() : entered (userLibraryLock().enter (userLibraryLockWaitMs)) {}
    ~LibraryLockHold()
    {
        if (entered)
            userLibraryLock().exit();
    }
    LibraryLockHold (const LibraryLockHold&) = delete;
    LibraryLockHold& operator= (const LibraryLockHold&) = delete;

private:
    const bool entered;
};

// What the JSON writer can write so that its reader takes it back: finite
// numbers (the writer gives out words no reader takes for the others), no
// values JSON has no form for, and no more nesting than a stored document
// may have.
bool isWritableJson (const juce::var& value, int depth)
{
    if (value.isDouble())
        return std::isfinite ((double) value);
    if (value.isVoid() || value.isBool() || value.isInt() || value.isInt64() || value.isString())
        return true;
    if (depth > maxJsonNesting)
        return false;
    if (const auto* array = value.getArray())
    {
        for (const auto& element : *array)
            if (! isWritableJson (element, depth + 1))
                return false;
        return true;
    }
    if (auto* object = value.getDynamicObject(); object != nullptr && ! value.isMethod())
    {
        for (const auto& property : object->getProperties())
            if (! isWritableJson (property.value, depth + 1))
                return false;
        return true;
    }
    return false;
}

// True when nothing but white space follows the first value of a JSON
// text, which the framework's parser reads and stops after; the text has
// passed jsonSafeToParse.
bool endsAfterFirstValue (const juce::String& text)
{
    int depth = 0;
    bool inString = false, started = false;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (started && depth == 0)
        {
            if (! juce::CharacterFunctions::isWhitespace (c))
                return false;
            continue;
        }
        if (inString)
        {
            if (c == '\\')
                p.getAndAdvance();
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
        {
            ++depth;
            started = true;
        }
        else if (c == '}' || c == ']')
            --depth;
    }
    return true;
}

} // namespace

juce::Result readUserLibrary (juce::var& library, const juce::File& file)
{
    library = juce::var();
    const LibraryLockHold hold;
    if (! file.existsAsFile())
        return juce::Result::ok();
    if (file.getSize() > maxUserLibraryBytes)
        return juce::Result::fail ("The user library is larger than 16 MiB.");

    const auto damaged = juce::Result::fail ("The user library file is damaged: " + file.getFullPathName());
    juce::MemoryBlock bytes;
    if (! readBoundedFile (file, maxUserLibraryBytes, bytes))
    {
        // Grown past the bound since the size was read, or no regular file.
        return file.getSize() > maxUserLibraryBytes ? juce::Result::fail ("The user library is larger than 16 MiB.") : damaged;
    }
    // The writer puts no NUL into the file; text after one would be lost
    // on the next save.
    const auto* data = static_cast<const char*> (bytes.getData());
    if (bytes.isEmpty() || std::memchr (data, 0, bytes.getSize()) != nullptr)
        return damaged;
    const auto text = juce::String::fromUTF8 (data, (int) bytes.getSize());
    juce::var parsed;
    if (! jsonSafeToParse (text) || juce::JSON::parse (text, parsed).failed() || ! isJsonObject (parsed)
        || ! endsAfterFirstValue (text) || ! isWritableJson (parsed, 1))
        return damaged;
    library = parsed;
    return juce::Result::ok();
}

juce::Result writeUserLibrary (const juce::var& library, const juce::File& file)
{
    if (! isJsonObject (library) || library.isMethod())
        return juce::Result::fail ("The user library must be an object.");
    if (! isWritableJson (library, 1))
        return juce::Result::fail ("The user library must hold finite values and remain within depth bounds.");
    const auto text = juce::JSON::toString (library, true, 15);
    if ((juce::int64) text.getNumBytesAsUTF8() > maxUserLibraryBytes)
        return juce::Result::fail ("The user library would exceed 16 MiB.");

    const LibraryLockHold hold;
    if (const auto created = file.getParentDirectory().createDirectory(); created.failed())
        return created;

    // Deleted when it goes out of scope, whether or not it was moved.
    const juce::TemporaryFile temporary (file);
    {
        juce::FileOutputStream out (temporary.getFile());
        if (! out.openedOk() || ! out.write (text.toRawUTF8(), text.getNumBytesAsUTF8()))
            return juce::Result::fail ("Could not write the user library.");
        out.flush();
        if (out.getStatus().failed())
            return juce::Result::fail ("Could not write the user library.");
    }
    if (! temporary.overwriteTargetFileWithTemporary())
        return juce::Result::fail ("Could not replace the user library.");
    return juce::Result::ok();
}

} // namespace orvik
