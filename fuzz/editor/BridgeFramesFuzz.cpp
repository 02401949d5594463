// Bytes from the web view child: the frame decoder over the stream, cut in
// pieces the input chooses, and the child's reader of the editor's flat
// JSON messages on every frame's message. Every stream decodes to the same
// frames however it is cut; the frames, encoded again, are exactly the
// bytes consumed; a broken stream broke at a header over a bound; what is
// left waits for a frame that is not yet whole. A message the flat reader
// accepts, written again, reads back to the same object.

#include <cstdio>
#include <string>
#include <vector>

#include "editor/webview/BridgeFrames.h"
#include "editor/webview/FlatJson.h"
#include "fuzz/support/FuzzSupport.h"

namespace
{

using namespace orvik::bridge;

constexpr const char* target = "bridge-frames";

struct Decoded
{
    std::vector<Frame> frames;
    bool broken = false;
    std::size_t left = 0;
};

Decoded decode (std::string_view stream, std::size_t piece)
{
    Decoded out;
    FrameDecoder decoder;
    for (std::size_t at = 0; at < stream.size(); at += piece)
    {
        decoder.feed (stream.data() + at, std::min (piece, stream.size() - at));
        Frame frame;
        FrameDecoder::Result result;
        while ((result = decoder.next (frame)) == FrameDecoder::Result::frame)
            out.frames.push_back (frame);
    }
    out.broken = decoder.broken();
    out.left = decoder.buffered();
    return out;
}

std::string writeFlat (const FlatObject& object)
{
    std::string out = "{";
    for (const auto& [name, value] : object)
    {
        if (out.size() > 1)
            out += ",";
        out += quoteJson (name) + ":";
        switch (value.kind)
        {
            case FlatValue::Kind::null: out += "null"; break;
            case FlatValue::Kind::boolean: out += value.boolean ? "true" : "false"; break;
            case FlatValue::Kind::text: out += quoteJson (value.text); break;
            case FlatValue::Kind::number:
            {
                char buffer[40];
                std::snprintf (buffer, sizeof buffer, "%.17g", value.number);
                out += buffer;
                break;
            }
        }
    }
    return out + "}";
}

bool sameObject (const FlatObject& a, const FlatObject& b)
{
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    {
        if (i->first != j->first || i->second.kind != j->second.kind || i->second.boolean != j->second.boolean
            || i->second.text != j->second.text)
            return false;
        if (i->second.number != j->second.number)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks how the stream arrives; the headers' lengths are
    // the stream's own.
    const std::size_t piece = 1 + data[0] % 13;
    const std::string_view stream (reinterpret_cast<const char*> (data + 1), size - 1);

    const auto whole = decode (stream, stream.size() + 1);
    const auto cut = decode (stream, piece);
    if (whole.frames.size() != cut.frames.size() || whole.broken != cut.broken || whole.left != cut.left)
        orvik::fuzzing::violation (target, "the frames depend on how the stream was cut", juce::String (piece));

    std::string again;
    for (std::size_t i = 0; i < whole.frames.size(); ++i)
    {
        const auto& frame = whole.frames[i];
        if (frame.message != cut.frames[i].message || frame.body != cut.frames[i].body)
            orvik::fuzzing::violation (target, "a frame differs with the cut", juce::String ((int) i));
        const auto encoded = encodeFrame (frame.message, frame.body);
        if (encoded.empty())
            orvik::fuzzing::violation (target, "a decoded frame is over a bound", juce::String ((int) i));
        again += encoded;
    }
    if (stream.substr (0, again.size()) != again)
        orvik::fuzzing::violation (target, "the frames encoded again are not the bytes consumed", {});

    const auto rest = stream.substr (again.size());
    if (whole.broken)
    {
        if (rest.size() < frameHeaderBytes)
            orvik::fuzzing::violation (target, "broken without a whole header", {});
        const auto messageBytes = getLength (rest.data());
        const auto bodyBytes = getLength (rest.data() + 4);
        if (messageBytes != 0 && messageBytes <= maxMessageBytes && bodyBytes <= maxBodyBytes)
            orvik::fuzzing::violation (target, "broken at a header within the bounds", {});
        if (whole.left != 0)
            orvik::fuzzing::violation (target, "a broken decoder still holds bytes", {});
    }
    else
    {
        if (whole.left != rest.size())
            orvik::fuzzing::violation (target, "bytes lost or invented", {});
        if (rest.size() >= frameHeaderBytes
            && frameHeaderBytes + getLength (rest.data()) + std::size_t (getLength (rest.data() + 4)) <= rest.size())
            orvik::fuzzing::violation (target, "a whole frame was left waiting", {});
    }

    // The stream without a header: the same bytes as one message.
    std::vector<std::string_view> messages;
    for (const auto& frame : whole.frames)
        messages.push_back (frame.message);
    messages.push_back (stream);
    for (const auto message : messages)
    {
        const auto object = readFlatObject (message);
        if (! object)
            continue;
        const auto written = writeFlat (*object);
        const auto back = readFlatObject (written);
        if (! back || ! sameObject (*object, *back))
            orvik::fuzzing::violation (target, "an accepted message does not read back the same", juce::String (written));
    }
    return 0;
}
