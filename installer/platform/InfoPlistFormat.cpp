/*
 * Turns property list XML into a map of top-level strings and back. On reading, unsafeText first
 * screens the raw text, because JUCE's parser is only given input it handles within bounds; then
 * JUCE builds the tree, and Reader walks it, checking the values and collecting the strings of the
 * outermost dictionary. Writing checks each key and value against the same character rules before
 * escaping it, and limits the entries by the markup count that reading enforces.
 */
#include "installer/platform/InfoPlistFormat.h"

#include <set>

#include <juce_core/juce_core.h>

#include "installer/Text.h"

namespace orvik::installer::plist
{
namespace
{

// Leaves out the control characters other than tab, line feed and carriage return, the surrogates
// d800 to dfff, and fffe and ffff.
bool isXmlCharacter (char32_t c)
{
    return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd)
           || (c >= 0x10000 && c <= 0x10ffff);
}

bool isDigit (char c, bool hex)
{
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// The reference starting at text[at] == '&' is one JUCE expands by itself:
// a predefined entity or a character reference to a character XML allows.
// Anything else would send JUCE to the document type for a definition,
// which may nest, recurse or name a file.
bool isPlainReference (std::string_view text, std::size_t at)
{
    const auto rest = text.substr (at + 1);
    for (std::string_view named : { "amp;", "lt;", "gt;", "quot;", "apos;" })
        if (rest.starts_with (named))
            return true;
    if (! rest.starts_with ('#'))
        return false;
    const bool hex = rest.size() > 1 && rest[1] == 'x';
    const std::size_t first = hex ? 2 : 1;
    // Enough digits for the highest character, 10ffff or 1114111, and few enough that stoul cannot
    // overflow. Longer references are refused even if zeros pad them: in "&#00000065;" the scan
    // stops after seven digits at a digit, not at ';'.
    const std::size_t maxDigits = hex ? 6 : 7;
    std::size_t end = first;
    while (end < rest.size() && end - first < maxDigits && isDigit (rest[end], hex))
        ++end;
    if (end == first || end >= rest.size() || rest[end] != ';')
        return false;
    // At least one digit is certain here, so stoul does not throw. "&#x41;" gives first 2, end 4
    // and the value 65, which passes; "&#0;" gives 0, which XML does not allow.
    const auto value = std::stoul (std::string (rest.substr (first, end - first)), nullptr, hex ? 16 : 10);
    return isXmlCharacter ((char32_t) value);
}

// The reason the text must not reach JUCE, or nothing when it may. The order matters: the size
// check bounds the work of the rest, and the UTF-8 check comes before characters are decoded. The
// scan knows no context, so a '<' or '&' inside a comment or CDATA section counts like any other.
std::optional<std::string> unsafeText (std::string_view text)
{
    if (text.size() > maxBytes)
        return "the property list is too large";
    if (! isStrictUtf8 (text))
        return "the property list is not UTF-8";
    int markup = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        // nextCharacter moves `i` past the character, so `at` keeps where it began. The tests
        // below need both: what follows a '<' is at `i`, while a reference is judged from its '&'.
        const auto at = i;
        const auto c = nextCharacter (text, i);
        if (! isXmlCharacter (c))
            return "the property list holds a character XML does not allow";
        if (c == '<' && ++markup > maxMarkup)
            return "the property list has too much markup";
        // JUCE's parser loops for ever on a processing instruction followed
        // by text inside an element; the XML declaration at the very start
        // is the only one a property list needs.
        if (c == '<' && at > 0 && text.substr (i).starts_with ('?'))
            return "the property list holds a processing instruction";
        if (c == '&' && ! isPlainReference (text, at))
            return "the property list holds an entity reference this reader does not expand";
    }
    return std::nullopt;
}

// Tags compare exactly: JUCE's own tag test ignores case.
bool isTag (const juce::XmlElement& node, const char* tag)
{
    return ! node.isTextElement() && node.getTagName() == tag;
}

// The indentation between elements, which arrives as text nodes because read keeps whitespace-only
// text.
bool isBlankText (const juce::XmlElement& node)
{
    return node.isTextElement() && ! node.getText().containsNonWhitespaceChars();
}

// The text of an element that holds text only; nothing when it holds an
// element.
std::optional<juce::String> textContent (const juce::XmlElement& element)
{
    // An element without children gives an empty string, which is a valid value and distinct from
    // nothing.
    juce::String text;
    for (const auto* node : element.getChildIterator())
    {
        if (! node->isTextElement())
            return std::nullopt;
        text += node->getText();
    }
    return text;
}

// Checks a parsed tree by recursion: value and dictionary call each other for nested containers,
// to a depth the markup limit bounds. Both return false with the reason in `error`, and callers
// pass that up untouched, so the innermost reason is the one reported.
struct Reader
{
    std::string error;

    bool fail (std::string why)
    {
        error = std::move (why);
        return false;
    }

    bool value (const juce::XmlElement& element)
    {
        const auto tag = element.getTagName();
        // Only the shape is checked: the text of a number, date or data element is not
        // interpreted.
        if (tag == "string" || tag == "integer" || tag == "real" || tag == "date" || tag == "data")
            return textContent (element) ? true : fail ("a <" + tag.toStdString() + "> holds an element");
        if (tag == "true" || tag == "false")
        {
            for (const auto* node : element.getChildIterator())
                if (! isBlankText (*node))
                    return fail ("a <" + tag.toStdString() + "> is not empty");
            return true;
        }
        if (tag == "array")
        {
            for (const auto* node : element.getChildIterator())
                if (! isBlankText (*node) && (node->isTextElement() || ! value (*node)))
                    return error.empty() ? fail ("an <array> holds text") : false;
            return true;
        }
        // Without a map, so strings of nested dictionaries never mix with the top-level ones.
        if (tag == "dict")
            return dictionary (element, nullptr);
        return fail ("<" + tag.toStdString() + "> is not a property list value");
    }

    // A dictionary's key and value pairs; its string values go to `strings`
    // when given.
    bool dictionary (const juce::XmlElement& element, InfoPlist* strings)
    {
        std::set<juce::String> keys;
        const juce::XmlElement* key = nullptr;
        for (const auto* node : element.getChildIterator())
        {
            if (isBlankText (*node))
                continue;
            if (node->isTextElement())
                return fail ("a <dict> holds text");
            // `key` is the key still waiting for its value. In <key>A</key><string>x</string> the
            // first node sets it and the second uses it up. With two keys in a row the second is
            // taken as the value of the first, and value refuses it.
            if (key == nullptr)
            {
                if (! isTag (*node, "key"))
                    return fail ("a <dict> value has no <key>");
                key = node;
                continue;
            }
            const auto name = textContent (*key);
            if (! name)
                return fail ("a <key> holds an element");
            // Keys of every value kind are remembered, not just those with strings; otherwise a
            // repeated key could pass unseen or replace an earlier string.
            if (! keys.insert (*name).second)
                return fail ("the key \"" + name->toStdString() + "\" appears twice");
            if (! value (*node))
                return false;
            // Dereferencing is fine here: value has just accepted this <string>, so it holds text
            // only.
            if (strings != nullptr && isTag (*node, "string"))
                (*strings)[name->toStdString()] = textContent (*node)->toStdString();
            key = nullptr;
        }
        return key == nullptr ? true : fail ("a <key> has no value");
    }
};

// '&' has to go first, or the references added by the later replacements would be escaped again:
// "<" would end up as "&amp;lt;".
juce::String escaped (const std::string& text)
{
    return juce::String::fromUTF8 (text.data(), (int) text.size())
        .replace ("&", "&amp;")
        .replace ("<", "&lt;")
        .replace (">", "&gt;")
        // JUCE's reader turns a line-ending CR into LF, a reference it keeps
        .replace ("\r", "&#13;");
}

bool isWritable (const std::string& text)
{
    if (! isStrictUtf8 (text))
        return false;
    for (std::size_t i = 0; i < text.size();)
        if (! isXmlCharacter (nextCharacter (text, i)))
            return false;
    return true;
}

} // namespace

std::optional<InfoPlist> read (std::string_view text, std::string* error)
{
    const auto refuse = [error] (std::string why) -> std::optional<InfoPlist>
    {
        if (error != nullptr)
            *error = std::move (why);
        return std::nullopt;
    };
    if (const auto unsafe = unsafeText (text))
        return refuse (*unsafe);

    juce::XmlDocument document (juce::String::fromUTF8 (text.data(), (int) text.size()));
    // Keeps a value made of spaces only, which would otherwise read back as empty. The price is
    // the blank nodes between elements that the walks skip.
    document.setEmptyTextElementsIgnored (false);
    const auto root = document.getDocumentElement();
    if (root == nullptr)
        return refuse ("not XML: " + document.getLastParseError().toStdString());
    if (! isTag (*root, "plist"))
        return refuse ("the document is not a <plist>");

    const juce::XmlElement* dictionary = nullptr;
    for (const auto* node : root->getChildIterator())
    {
        if (isBlankText (*node))
            continue;
        if (dictionary != nullptr || ! isTag (*node, "dict"))
            return refuse ("a <plist> holds more than one <dict>");
        dictionary = node;
    }
    if (dictionary == nullptr)
        return refuse ("the <plist> holds no <dict>");

    Reader reader;
    InfoPlist values;
    if (! reader.dictionary (*dictionary, &values))
        return refuse (reader.error);
    return values;
}

std::optional<std::string> write (const InfoPlist& values)
{
    // the markup the document needs: six around the dictionary, four per entry
    if (6 + 4 * values.size() > (std::size_t) maxMarkup)
        return std::nullopt;
    juce::String text ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                       "<plist version=\"1.0\">\n<dict>\n");
    // The map iterates in key order, so equal values give equal text.
    for (const auto& [key, value] : values)
    {
        if (! isWritable (key) || ! isWritable (value))
            return std::nullopt;
        text << "\t<key>" << escaped (key) << "</key>\n\t<string>" << escaped (value) << "</string>\n";
    }
    text << "</dict>\n</plist>\n";
    return text.toStdString();
}

} // namespace orvik::installer::plist
