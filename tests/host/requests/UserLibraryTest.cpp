/*
 * Drives readUserLibrary and writeUserLibrary against a library file in a temporary folder and
 * checks the results, the values and the bytes left on disk. The fixture writes text for the
 * reading tests and lists the folder after saves, so a leftover temporary file shows. Saved files
 * are compared with a one-line JSON form, in which a helper also builds objects of an exact size.
 * A missing file reads as an empty value with success, while a file that holds no whole object
 * fails and still clears the value.
 */
#include "host/UserLibrary.h"
#include "tests/host/requests/RequestTestSupport.h"

namespace orvik::testing
{
namespace
{

const juce::String notAnObject = "The user library must be an object.";

// Gives the text a save is expected to put on disk: one line, at most 15 decimal places. Tests
// compare file bytes with it, so it has to follow the writer's format.
juce::String oneLine (const juce::var& value)
{
    return juce::JSON::toString (value, true, 15);
}

// The library file in a temporary folder of its own.
class UserLibraryTest : public ::testing::Test
{
protected:
    // Returns the file so that the call can be nested, as in readUserLibrary (library, write
    // (fits)). It uses EXPECT because the ASSERT macros need a function that returns void.
    juce::File write (const juce::String& text) const
    {
        // The framework deletes a file replaced by no data.
        if (text.isEmpty())
            EXPECT_TRUE (file.deleteFile() && file.create().wasOk());
        else
            EXPECT_TRUE (file.replaceWithData (text.toRawUTF8(), text.getNumBytesAsUTF8()));
        return file;
    }
    juce::String damaged() const { return "The user library file is damaged: " + file.getFullPathName(); }
    juce::String fileBytes() const { return file.loadFileAsString(); }
    // Names in the library's folder: nothing but the library, so no
    // temporary file stayed behind.
    juce::StringArray folderContents() const
    {
        juce::StringArray names;
        // Hidden files are listed too, as no flag leaves them out, but subfolders are not entered.
        for (const auto& child : file.getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            names.add (child.getFileName());
        names.sort (false);
        return names;
    }

    // Declared before the file, which is taken from it: members are initialised in this order.
    ScopedRequestFolders folders;
    const juce::File file = folders.userLibrary;
};

// An object whose one-line text is exactly `bytes` long.
juce::var objectOfSize (std::size_t bytes)
{
    // The frame {"pad": ""} takes 11 bytes and the rest is filled with x, one byte each: asking
    // for 20 bytes gives 9 of them. The size must be at least 11, since the subtraction is
    // unsigned.
    const auto empty = oneLine (json ("{\"pad\": \"\"}")).getNumBytesAsUTF8();
    auto* object = new juce::DynamicObject();
    object->setProperty ("pad", juce::String::repeatedString ("x", (int) (bytes - empty)));
    return juce::var (object);
}

TEST_F (UserLibraryTest, ReadingWithoutAFileGivesTheEmptyValue)
{
    juce::var library (42);
    ASSERT_TRUE (readUserLibrary (library, file).wasOk());
    EXPECT_TRUE (library.isVoid());
    EXPECT_FALSE (file.exists());
}

TEST_F (UserLibraryTest, AFileThatHoldsNoWholeObjectIsDamaged)
{
    // An empty file counts as damaged, unlike a missing one. Arrays and plain values are whole
    // JSON but no object, {} {} has text after its object, and 1e999 is beyond the range of a
    // double.
    const char* texts[] = {
        "",
        " ",
        "[]",
        "[{}]",
        "null",
        "5",
        "\"library\"",
        "true",
        "{\"a\": 1",
        "{\"a\": }",
        "{} {}",
        "{\"a\": 1e999}",
    };
    for (const char* text : texts)
    {
        SCOPED_TRACE (text);
        write (text);
        juce::var library (42);
        EXPECT_EQ (readUserLibrary (library, file).getErrorMessage(), damaged());
        EXPECT_TRUE (library.isVoid());
    }

    // Text after a NUL, which a save would lose, bytes that are no UTF-8,
    // and nesting too deep for the parser (checked before it runs).
    for (const auto& bytes : { juce::MemoryBlock ("{\"a\": 1}\0{\"b\": 2}", 17), juce::MemoryBlock ("{\"a\": \"b\xff\"}", 11),
                               juce::MemoryBlock ((juce::String::repeatedString ("[", 100000)).toRawUTF8(), 100000) })
    {
        // Written as raw bytes, since write() takes a string and would not carry a NUL or broken
        // UTF-8. The sizes are given by hand: 8 bytes, the NUL and 8 more make 17, where a string
        // length would stop at 8.
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
        juce::var library (42);
        EXPECT_EQ (readUserLibrary (library, file).getErrorMessage(), damaged());
        EXPECT_TRUE (library.isVoid());
    }
}

TEST_F (UserLibraryTest, AnObjectReadsBackAsStored)
{
    write ("{}");
    juce::var library;
    ASSERT_TRUE (readUserLibrary (library, file).wasOk());
    EXPECT_TRUE (library.getDynamicObject() != nullptr && ! library.isArray());
    EXPECT_EQ (library.getDynamicObject()->getProperties().size(), 0);

    // The deepest nesting a stored document may have is still read.
    const auto deepest = "{\"a\": " + juce::String::repeatedString ("[", maxJsonNesting - 1)
                         + juce::String::repeatedString ("]", maxJsonNesting - 1) + "}";
    // The outer object is one level, so maxJsonNesting - 1 arrays inside it reach the bound
    // exactly. The write that follows shows that what can be read can be saved again.
    write (deepest);
    ASSERT_TRUE (readUserLibrary (library, file).wasOk());
    ASSERT_TRUE (writeUserLibrary (library, file).wasOk());
    EXPECT_EQ (fileBytes(), oneLine (json (deepest)));
}

TEST_F (UserLibraryTest, AFileOfExactlySixteenMiBIsReadAndOneByteMoreIsNot)
{
    const auto fits = oneLine (objectOfSize ((std::size_t) maxUserLibraryBytes));
    ASSERT_EQ ((juce::int64) fits.getNumBytesAsUTF8(), maxUserLibraryBytes);
    juce::var library;
    ASSERT_TRUE (readUserLibrary (library, write (fits)).wasOk());
    EXPECT_EQ (library["pad"].toString().length(), (int) maxUserLibraryBytes - 11);

    // A trailing space keeps the JSON valid, so only the size can be the reason for refusal. The
    // library still holds the object read above, and the failed read has to clear it.
    write (fits + " ");
    ASSERT_EQ (file.getSize(), maxUserLibraryBytes + 1);
    EXPECT_EQ (readUserLibrary (library, file).getErrorMessage(), "The user library is larger than 16 MiB.");
    EXPECT_TRUE (library.isVoid());
}

TEST_F (UserLibraryTest, ASaveRoundTripsEveryKindOfValueAndLeavesNoTemporaryFile)
{
    const auto stored = json (R"({"presets": [{"name": "Lead \u00e9 \"quoted\"", "rating": 4, "gain": -3.25, "tags": ["a", "b"],
                                  "favourite": true, "folder": null, "big": 9007199254740993, "small": 1.5e-7}],
                                  "folders": {"Vocals": {"open": false, "order": [3, 1, 2]}}, "version": 2})");
    // The folder does not exist yet: it is made with its parents.
    const auto nested = folders.root.getChildFile ("new/deeper/User Library.json");
    ASSERT_TRUE (writeUserLibrary (stored, nested).wasOk());
    juce::var library;
    ASSERT_TRUE (readUserLibrary (library, nested).wasOk());
    // Two juce::var objects are equal only if they are the same object, so the contents are
    // compared as text.
    EXPECT_EQ (oneLine (library), oneLine (stored));
    EXPECT_EQ (nested.loadFileAsString(), oneLine (stored));

    // Replacing an existing library.
    ASSERT_TRUE (writeUserLibrary (stored, file).wasOk());
    ASSERT_TRUE (writeUserLibrary (json ("{\"version\": 3}"), file).wasOk());
    EXPECT_EQ (fileBytes(), "{\"version\": 3}");
    EXPECT_EQ (folderContents(), juce::StringArray ("User Library.json"));
}

TEST_F (UserLibraryTest, ARefusedSaveWritesNothing)
{
    struct Case
    {
        juce::var library;
        juce::String message;
    };
    // Built by hand because JSON text has no way to write infinity or NaN. The raw pointers have
    // no owner until a juce::var takes them in the table below.
    auto* withInfinity = new juce::DynamicObject();
    withInfinity->setProperty ("gain", std::numeric_limits<double>::infinity());
    auto* withNan = new juce::DynamicObject();
    withNan->setProperty ("inner", json ("{\"list\": [1, 2]}"));
    // The NaN sits one object down, so a check of the outermost properties alone would miss it.
    withNan->getProperty ("inner").getDynamicObject()->setProperty ("value", std::nan (""));
    // Starts with one object and wraps it maxJsonNesting times, which gives one level too many.
    // With a bound of 3 it would be {"a": {"a": {"a": {}}}}, 4 levels.
    auto tooDeep = json ("{}");
    for (int level = 0; level < maxJsonNesting; ++level)
    {
        auto* outer = new juce::DynamicObject();
        outer->setProperty ("a", tooDeep);
        tooDeep = juce::var (outer);
    }
    const juce::String bounds = "The user library must hold finite values and remain within depth bounds.";
    // Void and undefined are two different empty values in JUCE, and both are refused as no
    // object. The last case is a single byte over the limit.
    const Case cases[] = {
        { json ("[]"), notAnObject },
        { json ("[{\"a\": 1}]"), notAnObject },
        { juce::var ("library"), notAnObject },
        { juce::var (5), notAnObject },
        { juce::var (true), notAnObject },
        { juce::var(), notAnObject },
        { juce::var::undefined(), notAnObject },
        { juce::var (withInfinity), bounds },
        { juce::var (withNan), bounds },
        { tooDeep, bounds },
        { objectOfSize ((std::size_t) maxUserLibraryBytes + 1), "The user library would exceed 16 MiB." },
    };

    // The pass without a file has to come first: the second pass creates the library and nothing
    // removes it.
    for (const bool existing : { false, true })
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.message + (existing ? " (over a library)" : ""));
            if (existing)
                write ("{\"kept\": 1}");
            EXPECT_EQ (writeUserLibrary (c.library, file).getErrorMessage(), c.message);
            EXPECT_EQ (file.existsAsFile(), existing);
            if (existing)
            {
                EXPECT_EQ (fileBytes(), "{\"kept\": 1}");
            }
            EXPECT_EQ (folderContents(), existing ? juce::StringArray ("User Library.json") : juce::StringArray());
        }
}

TEST_F (UserLibraryTest, ASaveOfExactlySixteenMiBIsWritten)
{
    ASSERT_TRUE (writeUserLibrary (objectOfSize ((std::size_t) maxUserLibraryBytes), file).wasOk());
    EXPECT_EQ (file.getSize(), maxUserLibraryBytes);
}

TEST_F (UserLibraryTest, ASaveThatCannotReplaceTheFileLeavesWhatWasThere)
{
    // A folder where the library should be: the text is written, but
    // cannot take the folder's place, and the temporary file goes.
    ASSERT_TRUE (file.createDirectory().wasOk());
    // A folder with something in it cannot be removed as an empty one, and the file shows that the
    // contents survive.
    ASSERT_TRUE (file.getChildFile ("inside.txt").replaceWithText ("kept"));
    EXPECT_EQ (writeUserLibrary (json ("{\"a\": 1}"), file).getErrorMessage(), "Could not replace the user library.");
    EXPECT_EQ (file.getChildFile ("inside.txt").loadFileAsString(), "kept");
    EXPECT_EQ (folderContents(), juce::StringArray ("User Library.json"));
    // Reading treats a folder in the library's place as no library: success and an empty value,
    // not damage.
    juce::var library (1);
    EXPECT_TRUE (readUserLibrary (library, file).wasOk());
    EXPECT_TRUE (library.isVoid());

    // A file where its folder should be: the framework's own message.
    const auto blocked = folders.root.getChildFile ("blocker");
    ASSERT_TRUE (blocked.replaceWithText ("not a folder"));
    const auto result = writeUserLibrary (json ("{\"a\": 1}"), blocked.getChildFile ("User Library.json"));
    EXPECT_TRUE (result.failed());
    // The wording belongs to the framework, so the test asks only that there is a message and that
    // it is not the library's general one.
    EXPECT_NE (result.getErrorMessage(), "Could not write the user library.");
    EXPECT_FALSE (result.getErrorMessage().isEmpty());
    EXPECT_EQ (blocked.loadFileAsString(), "not a folder");
}

} // namespace
} // namespace orvik::testing
