/*
 * Keeps WAV impulse responses in a folder under the SHA-256 of their bytes, with a JSON index that
 * adds display names. An import reads the source once, checks and hashes those bytes, stores them
 * under the digest, and then updates the index while holding IndexLock. The stored audio is the
 * authority and the index is a convenience: a scan decodes and hashes the candidate files again
 * and takes nothing but names from the index, so a lost or damaged index costs names, not IRs.
 * Index text goes through strict UTF-8, depth and type checks on the way in, and has its long
 * decimals rounded on the way out.
 */
#include "Core/CShadel/IrLibrary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "Core/CShadel/IrFile.h"
#include "Core/CShadel/ShadelResource.h"
#include "engine/util/JsonDepth.h"
#include "engine/util/NumberText.h"
#include "engine/util/XmlTag.h"

namespace orvik::shadel
{
namespace
{

const char* const indexFileName = "library.json";

// Serves both as the precision asked of the JSON writer and as the limit irLibraryIndexText
// enforces on the text it gets back.
constexpr int maxIndexDecimals = 15;

// How long an import waits for another process's index update before it
// goes on without the lock, as it would with no lock at all.
constexpr int indexLockTimeoutMs = 2000;

// Tells importIrIntoLibrary whether it may write the index back. A file that could be read but did
// not parse also counts as read, so the next import starts it again from an empty object.
enum class IndexState
{
    absent,     // no index yet
    read,       // read; what it holds may be rewritten
    untouchable // there but too large or unreadable: rewriting would drop every entry in it
};

// Holds a real object, not a void var: importIrIntoLibrary sets a property on the result without a
// null check.
juce::var emptyIndex()
{
    return juce::var (new juce::DynamicObject());
}

// UTF-8 as RFC 3629 has it: shortest forms only, no surrogates, nothing past
// U+10FFFF. JUCE's writer turns a character past that into escapes that
// read back as two other characters.
bool isStrictUtf8 (std::string_view bytes)
{
    // Each pass consumes one whole character, so the index advances in the body: by 1 for ASCII,
    // by extra + 1 for a longer sequence.
    for (std::size_t i = 0; i < bytes.size();)
    {
        const auto b = (unsigned char) bytes[i];
        if (b < 0x80)
        {
            ++i;
            continue;
        }
        int extra = 0;
        // c collects the code point and least is the smallest one that needs this many bytes. The
        // bytes C0 AF give c = 0x2f, below least = 0x80, so this overlong form of "/" is refused.
        std::uint32_t c = 0, least = 0;
        if ((b & 0xe0) == 0xc0)
            extra = 1, c = b & 0x1f, least = 0x80;
        else if ((b & 0xf0) == 0xe0)
            extra = 2, c = b & 0x0f, least = 0x800;
        else if ((b & 0xf8) == 0xf0)
            extra = 3, c = b & 0x07, least = 0x10000;
        else
            return false;
        // The last continuation byte sits at i + extra, so this refuses a sequence cut off by the
        // end of the buffer before the loop below reads past it.
        if (i + (std::size_t) extra >= bytes.size())
            return false;
        for (int k = 1; k <= extra; ++k)
        {
            const auto next = (unsigned char) bytes[i + (std::size_t) k];
            if ((next & 0xc0) != 0x80)
                return false;
            c = (c << 6) | (next & 0x3f);
        }
        // The lead-byte masks alone let through values up to 0x1fffff (F5 to F7, or F4 with a high
        // second byte), so the upper limit has to be tested on the assembled value.
        if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            return false;
        i += (std::size_t) extra + 1;
    }
    return true;
}

bool isHighSurrogate (juce::juce_wchar c) { return c >= 0xd800 && c <= 0xdbff; }
bool isLowSurrogate (juce::juce_wchar c) { return c >= 0xdc00 && c <= 0xdfff; }

// JUCE's writer escapes a character past U+FFFF as a UTF-16 pair, which its
// parser reads back as two lone surrogates: a name with such a character
// would change at every rewrite. Pairs are joined again after parsing.
juce::String joinSurrogates (const juce::String& text)
{
    // Looks for a high surrogate first, so text without one is returned as it came and is not
    // rebuilt character by character.
    bool any = false;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        any = any || isHighSurrogate (*p);
    if (! any)
        return text;
    juce::String joined;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // D83D DE00 becomes 0x10000 + (0x3d << 10) + 0x200 = U+1F600. The second unit is consumed
        // only when it is a low surrogate; a high one on its own, also at the end of the text, is
        // kept as it is.
        if (isHighSurrogate (c) && isLowSurrogate (*p))
            joined += juce::String::charToString ((juce::juce_wchar) (0x10000 + ((c - 0xd800) << 10) + (p.getAndAdvance() - 0xdc00)));
        else
            joined += juce::String::charToString (c);
    }
    return joined;
}

// Walks arrays and objects recursively and builds new containers, leaving the parsed value alone.
// Property names are joined as well as values. The recursion is as deep as the JSON, which
// parseIrLibraryIndex has put through its depth check before calling this.
juce::var joinSurrogates (const juce::var& value)
{
    if (value.isString())
        return joinSurrogates (value.toString());
    if (const auto* array = value.getArray())
    {
        juce::Array<juce::var> joined;
        for (const auto& element : *array)
            joined.add (joinSurrogates (element));
        return joined;
    }
    if (auto* object = value.getDynamicObject())
    {
        auto* joined = new juce::DynamicObject();
        for (const auto& property : object->getProperties())
            joined->setProperty (joinSurrogates (property.name.toString()), joinSurrogates (property.value));
        // The var takes shared ownership of the object allocated above; nothing else deletes it.
        return juce::var (joined);
    }
    return value;
}

// The result is an object in every case, so state is the only sign of why it is empty. A caller
// that means to write the index back must look at state first.
juce::var readIndex (const juce::File& folder, IndexState& state)
{
    juce::MemoryBlock bytes;
    switch (readWholeFile (folder.getChildFile (indexFileName), maxIrLibraryIndexBytes, bytes))
    {
        case FileRead::missing:
            state = IndexState::absent;
            return emptyIndex();
        case FileRead::tooLarge:
        // The empty object serves lookups only: names are simply not found, while the file on disk
        // stays as it is.
        case FileRead::unreadable:
            state = IndexState::untouchable;
            return emptyIndex();
        case FileRead::ok:
            break;
    }
    state = IndexState::read;
    return parseIrLibraryIndex ({ static_cast<const char*> (bytes.getData()), bytes.getSize() });
}

// The index's display name for a digest, cut to the name bound; empty when
// it has none.
juce::String indexedName (const juce::var& index, const juce::String& digest)
{
    // The index is a file that may hold any JSON, so the index, the record and the name are each
    // checked for their type; a wrong one reads as "no name".
    const auto* object = index.getDynamicObject();
    if (object == nullptr)
        return {};
    const auto* record = object->getProperty (digest).getDynamicObject();
    if (record == nullptr)
        return {};
    const auto name = record->getProperty ("name");
    return name.isString() ? name.toString().substring (0, maxIrNameLength) : juce::String();
}

// Serialises the index's read-modify-write between the importers of every
// process (JUCE's lock file, named after the folder) and, since such locks
// belong to a whole process, between this process's threads. A lock not
// had in time is gone on without.
class IndexLock
{
public:
    // Takes the thread mutex first, waiting as long as needed, and then the process lock with its
    // timeout. The name is derived from the folder's full path, so processes that use the same
    // path meet at the same lock, while other folders get locks of their own.
    explicit IndexLock (const juce::File& folder)
        : threads (threadMutex()),
          processes ("orvik-ir-library-" + sha256Hex (folder.getFullPathName().toRawUTF8(), folder.getFullPathName().getNumBytesAsUTF8()).substring (0, 16))
    {
        entered = processes.enter (indexLockTimeoutMs);
    }
    // The process lock is given up here, before the members are destroyed and the mutex is
    // released, so the next thread finds the process lock already free. A lock that was not
    // obtained must not be exited.
    ~IndexLock()
    {
        if (entered)
            processes.exit();
    }
    IndexLock (const IndexLock&) = delete;
    IndexLock& operator= (const IndexLock&) = delete;

private:
    // One mutex for the whole process, so imports into different folders also wait for each other.
    static std::mutex& threadMutex()
    {
        static std::mutex m;
        return m;
    }

    // Members are initialised in declaration order: the mutex has to stay above the process lock
    // for the thread lock to be taken first.
    std::lock_guard<std::mutex> threads;
    juce::InterProcessLock processes;
    bool entered = false;
};

// Goes from header facts to the decoded samples, so the format, rate and length limits hold before
// memory for the samples is allocated. The entry is written only after the last check; a failed
// call leaves it unchanged.
juce::Result validateIrBytes (const juce::MemoryBlock& bytes, const juce::File& file, IrLibraryEntry& entry)
{
    IrWavReader reader;
    if (! reader.open (bytes))
        return juce::Result::fail ("Only WAV files can be imported as an C-Shadel IR.");
    const int channels = reader.channels();
    // Has to come before the rate and length checks: for a file with too many channels the reader
    // knows nothing but the channel count.
    if (channels != 1 && channels != 2 && channels != 4)
        return juce::Result::fail ("An C-Shadel IR has 1 (mono), 2 (stereo) or 4 (LL/LR/RL/RR) channels.");
    const double rate = reader.sampleRate();
    // Written as a negated range so that a NaN rate fails too.
    if (! (rate >= 8000.0 && rate <= 384000.0))
        return juce::Result::fail ("An C-Shadel IR must be recorded at 8 to 384 kHz.");
    const auto length = reader.length();
    // At 48 kHz the limit is 192000 frames, and exactly 4 seconds still passes. This also bounds
    // the buffer readAll fills below.
    if (length <= 0 || (double) length > 4.0 * rate)
        return juce::Result::fail ("An C-Shadel IR lasts at most 4 seconds.");

    juce::AudioBuffer<float> samples;
    if (! reader.readAll (samples))
        return juce::Result::fail ("The IR could not be decoded.");

    double energy = 0.0;
    for (int c = 0; c < channels; ++c)
    {
        const float* x = samples.getReadPointer (c);
        for (int i = 0; i < samples.getNumSamples(); ++i)
        {
            // The finite test is needed beside the limit, because a NaN compares false with 8.0f
            // and would pass.
            if (! std::isfinite (x[i]) || std::abs (x[i]) > 8.0f)
                return juce::Result::fail ("The IR has non-finite or excessive samples.");
            energy += (double) x[i] * (double) x[i];
        }
    }
    // This is a sum over all channels and samples, not an average. Four mono seconds at 48 kHz
    // with each sample at 8.0 give 192000 * 64 = 12288000 and are refused, although no single
    // sample breaks the limit above.
    if (! (energy > 1e-20 && energy < 1e6))
        return juce::Result::fail ("The IR is silent or far too loud.");

    entry.sha256 = sha256Hex (bytes);
    entry.channels = channels;
    entry.sampleRate = rate;
    entry.seconds = (double) length / rate;
    // A name set beforehand wins. scanIrLibrary uses this to pass in the index's name; without
    // one, a library file shows its own stem, the digest.
    if (entry.name.isEmpty())
        entry.name = file.getFileNameWithoutExtension().substring (0, maxIrNameLength);
    return juce::Result::ok();
}

// Hands the bytes back along with the verdict, so importIrIntoLibrary can store exactly what was
// checked.
juce::Result readAndValidate (const juce::File& file, IrLibraryEntry& entry, juce::MemoryBlock& bytes)
{
    switch (readWholeFile (file, maxIrFileBytes, bytes))
    {
        case FileRead::missing: return juce::Result::fail ("The IR file does not exist.");
        case FileRead::tooLarge: return juce::Result::fail ("The IR is larger than 32 MiB.");
        case FileRead::unreadable: return juce::Result::fail ("The IR file could not be read.");
        case FileRead::ok: break;
    }
    return validateIrBytes (bytes, file, entry);
}

// False for a missing, oversized or unreadable file as well as for changed content, so an import
// replaces a damaged copy and leaves an intact one alone.
bool holdsDigest (const juce::File& file, const juce::String& digest)
{
    juce::MemoryBlock bytes;
    return readWholeFile (file, maxIrFileBytes, bytes) == FileRead::ok && sha256Hex (bytes) == digest;
}

} // namespace

juce::File irLibraryFolder()
{
    // A relative value is ignored and the default used, so the library's place does not depend on
    // the working directory.
    const auto path = juce::SystemStats::getEnvironmentVariable ("ORVIK_IR_LIBRARY", {});
    if (path.isNotEmpty() && juce::File::isAbsolutePath (path))
        return juce::File (path);
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile ("Library/Application Support")
        .getChildFile ("Corvane Audio Lab/Orvik/IRs");
}

juce::String missingUserIrMessage (const juce::String& digest)
{
    return "C-Shadel user IR " + digest.substring (0, 8)
           + " is missing from the IR library: use LOCATE MISSING IR (no substitute was loaded).";
}

juce::Result validateIrFile (const juce::File& file, IrLibraryEntry& entry)
{
    juce::MemoryBlock bytes;
    return readAndValidate (file, entry, bytes);
}

juce::Result importIrIntoLibrary (const juce::File& file, IrLibraryEntry& entry, const juce::String& expectedSha256,
                                  const juce::File& folder)
{
    // Clears a name the caller may have left in the entry; validateIrBytes would otherwise keep it
    // instead of taking the file's name.
    entry = {};
    juce::MemoryBlock bytes;
    if (const auto valid = readAndValidate (file, entry, bytes); valid.failed())
        return valid;
    // entry.sha256 is lower case, so the expected digest is lowered to match. Nothing has been
    // written yet when a wrong file is turned away.
    if (expectedSha256.isNotEmpty() && expectedSha256.toLowerCase() != entry.sha256)
        return juce::Result::fail ("This file is not the missing IR: its content (SHA-256) is different.");
    if (! folder.isDirectory() && folder.createDirectory().failed())
        return juce::Result::fail ("The IR library folder could not be created.");

    // The audio is stored before the index mentions it, and outside the lock: the name comes from
    // the content, so two importers of the same IR write the same bytes. The digest passed along
    // makes the copy be verified before it replaces the target.
    const auto target = folder.getChildFile (entry.sha256 + ".wav");
    if (! holdsDigest (target, entry.sha256) && ! replaceFileAtomically (target, bytes.getData(), bytes.getSize(), entry.sha256))
        return juce::Result::fail ("The IR could not be copied into the library.");

    // Held to the end of the function, so the read, the change and the write form one step.
    // Reading the index before taking the lock could drop an entry another importer adds in
    // between.
    const IndexLock lock (folder);
    auto state = IndexState::absent;
    auto index = readIndex (folder, state);
    if (const auto known = indexedName (index, entry.sha256); known.isNotEmpty())
        entry.name = known;
    if (state != IndexState::untouchable)
    {
        auto* record = new juce::DynamicObject();
        record->setProperty ("name", entry.name);
        record->setProperty ("channels", entry.channels);
        record->setProperty ("seconds", entry.seconds);
        record->setProperty ("sampleRate", entry.sampleRate);
        // Replaces the whole record for this digest, so the facts are refreshed, while the other
        // entries go back as they were read.
        index.getDynamicObject()->setProperty (entry.sha256, juce::var (record));
        writeIrLibraryIndex (folder, index); // the IR is in the library either way
    }
    return juce::Result::ok();
}

// Reads, decodes and hashes each candidate on every call, so the cost grows with the size of the
// library. Files that fail a check are left out without an error.
std::vector<IrLibraryEntry> scanIrLibrary (const juce::File& folder)
{
    auto state = IndexState::absent;
    const auto index = readIndex (folder, state);
    std::vector<IrLibraryEntry> entries;
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.wav"))
    {
        const auto digest = file.getFileNameWithoutExtension();
        // The extension is compared exactly, so "X.WAV" is passed over whatever the wildcard
        // matches. Testing the name first also spares reading files that cannot belong to the
        // library.
        if (file.getFileExtension() != ".wav" || ! isSha256Hex (digest))
            continue;
        IrLibraryEntry entry;
        // Set before validation, which fills in the file's stem only when the name is empty.
        entry.name = indexedName (index, digest);
        if (validateIrFile (file, entry).wasOk() && entry.sha256 == digest)
            entries.push_back (std::move (entry));
    }
    // Natural order puts "IR 2" before "IR 10". Equal names fall back to the digest, so the order
    // does not depend on how the folder is listed.
    std::stable_sort (entries.begin(), entries.end(), [] (const IrLibraryEntry& a, const IrLibraryEntry& b) {
        const int order = a.name.compareNatural (b.name, false);
        return order != 0 ? order < 0 : a.sha256 < b.sha256;
    });
    return entries;
}

juce::var irLibraryEntryToVar (const IrLibraryEntry& entry)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("sha256", entry.sha256);
    object->setProperty ("name", entry.name);
    object->setProperty ("channels", entry.channels);
    object->setProperty ("seconds", entry.seconds);
    object->setProperty ("sampleRate", entry.sampleRate);
    return juce::var (object);
}

// Drops the state, so the caller cannot tell a missing index from an untouchable one.
juce::var readIrLibraryIndex (const juce::File& folder)
{
    auto state = IndexState::absent;
    return readIndex (folder, state);
}

juce::var parseIrLibraryIndex (std::string_view bytes)
{
    // JUCE's string reads a lead byte's continuation bytes without looking
    // for the end of the buffer, so the bytes are checked before they
    // become a string.
    if (! isStrictUtf8 (bytes))
        return emptyIndex();
    // readIndex passes at most 16 MiB, well within the int this length is cast to.
    const auto text = juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    juce::var parsed;
    // The depth check has to stay ahead of the parser. The last test refuses valid JSON with an
    // array or a plain value at its root.
    if (! jsonSafeToParse (text) || juce::JSON::parse (text, parsed).failed() || parsed.getDynamicObject() == nullptr)
        return emptyIndex();
    return joinSurrogates (parsed);
}

juce::String irLibraryIndexText (const juce::var& index)
{
    // JUCE's writer gives a double up to 20 decimals (17 significant
    // digits); the index keeps at most 15, rounded. Only number tokens
    // outside strings change.
    const auto text = juce::JSON::toString (index, false, maxIndexDecimals);
    // Points into text, which therefore has to stay alive and unchanged through the loop.
    const auto* raw = text.toRawUTF8();
    const std::size_t size = text.getNumBytesAsUTF8();
    std::string out;
    out.reserve (size);
    bool inString = false;
    for (std::size_t i = 0; i < size;)
    {
        const char c = raw[i];
        if (inString)
        {
            out += c;
            // An escape is copied as a pair, so the quote in \" does not end the string and digits
            // after it are not taken for a number.
            if (c == '\\' && i + 1 < size)
                out += raw[++i];
            else if (c == '"')
                inString = false;
            ++i;
            continue;
        }
        if (c == '"')
        {
            inString = true;
            out += c;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9'))
        {
            out += c;
            ++i;
            continue;
        }
        // Finds the end of the number, remembering the last decimal point and whether an exponent
        // was seen. A minus sign belongs to the token only at its start or once an exponent has
        // begun.
        std::size_t end = i + 1, point = std::string::npos;
        bool exponent = false;
        for (; end < size; ++end)
        {
            const char d = raw[end];
            if (d == '.')
                point = end;
            else if (d == 'e' || d == 'E' || d == '+' || (d == '-' && exponent))
                exponent = true;
            else if (d < '0' || d > '9')
                break;
        }
        const std::string_view token (raw + i, end - i);
        double value = 0.0;
        // Whole numbers, exponent forms and tokens with up to 15 decimals are copied untouched.
        // 0.30000000000000004 has 17 decimals, so it is rounded to 0.300000000000000 and trimmed
        // below to 0.3.
        if (point == std::string::npos || exponent || end - point - 1 <= (std::size_t) maxIndexDecimals
            || ! parseWholeNumber (token, value))
        {
            out.append (token);
        }
        else
        {
            char digits[64];
            const auto written = std::to_chars (digits, digits + sizeof (digits), value, std::chars_format::fixed, maxIndexDecimals);
            std::string rounded (digits, written.ptr);
            // Stops at one digit after the point: 2.000000000000000 becomes 2.0 and still reads
            // back as a floating-point number.
            while (rounded.size() > 1 && rounded.back() == '0' && rounded[rounded.size() - 2] != '.')
                rounded.pop_back();
            out += rounded;
        }
        i = end;
    }
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}

// Takes no lock itself; a caller that changes an index it has read needs IndexLock around both
// steps, as in importIrIntoLibrary.
bool writeIrLibraryIndex (const juce::File& folder, const juce::var& index)
{
    const auto text = irLibraryIndexText (index);
    return replaceFileAtomically (folder.getChildFile (indexFileName), text.toRawUTF8(), text.getNumBytesAsUTF8());
}

// Looks at fixed levels only: the first "Modules" child, its modules, and the first "ShadelIR"
// child of each. References to other assets and malformed digests are skipped.
juce::StringArray collectUserIrReferences (const juce::XmlElement& rackDocument)
{
    juce::StringArray digests;
    for (const auto* modules : rackDocument.getChildIterator())
    {
        if (! hasTag (*modules, "Modules"))
            continue;
        for (const auto* module : modules->getChildIterator())
            for (const auto* ir : module->getChildIterator())
                if (hasTag (*ir, "ShadelIR"))
                {
                    const auto digest = ir->getStringAttribute ("sha256");
                    if (ir->getStringAttribute ("assetId") == userIrAssetId && isSha256Hex (digest) && ! digests.contains (digest))
                        digests.add (digest);
                    // Leaves after the module's first "ShadelIR" whether or not it was added, so a
                    // later one in the same module is not looked at.
                    break;
                }
        break;
    }
    return digests;
}

} // namespace orvik::shadel
