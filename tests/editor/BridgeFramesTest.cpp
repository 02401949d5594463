// The frames between the editor and its web view child: the child is
// another process, so what arrives from it is outside input.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "editor/webview/BridgeFrames.h"

namespace orvik::bridge::testing
{
namespace
{

// Builds the two lengths of a frame with no bounds check, message first and then body, so a test
// can feed the decoder headers that encodeFrame would refuse to make.
std::string header (std::uint32_t messageBytes, std::uint32_t bodyBytes)
{
    std::string out;
    putLength (out, messageBytes);
    putLength (out, bodyBytes);
    return out;
}

TEST (BridgeFrames, FramesSurviveAnySplitOfTheStream)
{
    // The explicit length 3 keeps the zero byte inside the body; built from the literal alone, the
    // string would end after "x".
    const std::string stream = encodeFrame ("{\"t\":\"a\"}") + encodeFrame ("{\"t\":\"b\"}", std::string ("x\0y", 3))
                               + encodeFrame ("{}", "body");
    // Pieces of 1 byte cut through every header and payload, while 1000 is more than the whole
    // stream, so a single feed then delivers all three frames.
    for (std::size_t piece : { 1, 3, 8, 9, 1000 })
    {
        SCOPED_TRACE (piece);
        FrameDecoder decoder;
        std::vector<Frame> frames;
        for (std::size_t at = 0; at < stream.size(); at += piece)
        {
            decoder.feed (stream.data() + at, std::min (piece, stream.size() - at));
            Frame frame;
            // One feed can complete several frames or none, so the decoder is drained each time,
            // and a partial frame stays in it for the next feed.
            while (decoder.next (frame) == FrameDecoder::Result::frame)
                frames.push_back (frame);
        }
        ASSERT_EQ (frames.size(), 3u);
        EXPECT_EQ (frames[0].message, "{\"t\":\"a\"}");
        EXPECT_EQ (frames[0].body, "");
        EXPECT_EQ (frames[1].body, std::string ("x\0y", 3));
        EXPECT_EQ (frames[2].message, "{}");
        EXPECT_EQ (frames[2].body, "body");
        EXPECT_EQ (decoder.buffered(), 0u);
    }
}

TEST (BridgeFrames, AHeaderOverABoundBreaksTheStreamForGood)
{
    struct Case
    {
        const char* what;
        std::uint32_t messageBytes, bodyBytes;
    };
    // Each bound is passed by exactly one. In the last row, a sum of the lengths taken in 32 bits
    // would wrap to 0xfffffffe.
    const Case cases[] = {
        { "empty message", 0, 0 },
        { "message over its bound", maxMessageBytes + 1, 0 },
        { "body over its bound", 2, maxBodyBytes + 1 },
        { "both at their largest value", 0xffffffffu, 0xffffffffu },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        FrameDecoder decoder;
        // Only two bytes follow the header, so the decoder must refuse on the lengths alone,
        // without waiting for the payload they announce.
        const auto bad = header (c.messageBytes, c.bodyBytes) + "{}";
        decoder.feed (bad.data(), bad.size());
        Frame frame;
        EXPECT_EQ (decoder.next (frame), FrameDecoder::Result::broken);
        // After a bad header the next frame's start is unknown, so even a valid frame stays
        // refused, and its bytes are not kept.
        const auto good = encodeFrame ("{}");
        decoder.feed (good.data(), good.size());
        EXPECT_EQ (decoder.next (frame), FrameDecoder::Result::broken);
        EXPECT_EQ (decoder.buffered(), 0u);
    }
}

TEST (BridgeFrames, TheEncoderSendsNothingOverABound)
{
    EXPECT_EQ (encodeFrame (""), "");
    EXPECT_EQ (encodeFrame (std::string (maxMessageBytes + 1, ' ')), "");
    EXPECT_EQ (encodeFrame ("{}", std::string (maxBodyBytes + 1, ' ')), "");
    // The bound itself is still allowed: a message of exactly maxMessageBytes is encoded whole
    // behind its header.
    EXPECT_EQ (encodeFrame (std::string (maxMessageBytes, ' ')).size(), frameHeaderBytes + maxMessageBytes);
}

// A user library at its 16 MiB bound inside its save request, and a 4 MiB
// rack document, cross a real socket pair whole while the writer blocks on
// the socket's buffer.
TEST (BridgeFrames, LargestRequestsCrossASocketPairWhole)
{
    const std::string library (16u * 1024 * 1024, 'L');
    const std::string saveRequest = "{\"op\":\"user-library-save\",\"library\":\"" + library + "\"}";
    const std::string documentRequest = "{\"op\":\"document\",\"xml\":\"" + std::string (4u * 1024 * 1024, 'D') + "\"}";
    ASSERT_LE (saveRequest.size(), maxBodyBytes);

    int fds[2];
    ASSERT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    bool written = false;
    // Writing needs its own thread: on one thread, writeAll would wait for room in the socket that
    // only the read loop below can make.
    std::thread writer ([&] {
        written = writeAll (fds[0], encodeFrame ("{\"t\":\"call\",\"id\":1}", saveRequest))
                  && writeAll (fds[0], encodeFrame ("{\"t\":\"call\",\"id\":2}", documentRequest));
        ::close (fds[0]);
    });

    FrameDecoder decoder;
    std::vector<Frame> frames;
    char buffer[65536];
    for (;;)
    {
        // Read returns 0 once the writer has closed its end and everything sent is consumed, which
        // ends the loop.
        const auto n = ::read (fds[1], buffer, sizeof buffer);
        if (n <= 0)
            break;
        decoder.feed (buffer, (std::size_t) n);
        Frame frame;
        while (decoder.next (frame) == FrameDecoder::Result::frame)
            frames.push_back (std::move (frame));
    }
    // The join must come before written is read, since it is a plain bool set on the other thread.
    writer.join();
    ::close (fds[1]);
    EXPECT_TRUE (written);
    ASSERT_EQ (frames.size(), 2u);
    EXPECT_EQ (frames[0].message, "{\"t\":\"call\",\"id\":1}");
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text.
    EXPECT_TRUE (frames[0].body == saveRequest);
    EXPECT_TRUE (frames[1].body == documentRequest);
}

TEST (BridgeFrames, WritingToAGonePeerFailsWithoutASignal)
{
    int fds[2];
    ASSERT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close (fds[1]);
    // By default this write would raise SIGPIPE and end the test program; writeAll must report
    // false instead.
    EXPECT_FALSE (writeAll (fds[0], encodeFrame ("{}")));
    ::close (fds[0]);
}

} // namespace
} // namespace orvik::bridge::testing
