#pragma once

// The frames between the editor and its web view child over one stream
// socket. A frame is an 8-byte header, the message's length and the body's
// length (unsigned 32-bit, little endian), then the message (JSON text) and
// the body (raw bytes: a served file, or the JSON text of a request or a
// reply, which as a string inside the message would grow by its escapes). Header only and standard C++ only: the child links nothing
// of the plug-in's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvik::bridge
{

// What a message names (an address, a script of the editor's, ids).
inline constexpr std::uint32_t maxMessageBytes = 1u * 1024 * 1024;

// A served file at its largest (16 MiB), or a 16 MiB user library with the
// request or reply around it.
inline constexpr std::uint32_t maxBodyBytes = 17u * 1024 * 1024;

inline constexpr std::size_t frameHeaderBytes = 8;

struct Frame
{
    std::string message;
    std::string body;
};

inline void putLength (std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char> ((value >> (8 * i)) & 0xffu);
}

inline std::uint32_t getLength (const char* in)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t> (static_cast<unsigned char> (in[i])) << (8 * i);
    return value;
}

// The frame's bytes, or empty when a part exceeds its bound or the message
// is empty (nothing is sent then).
inline std::string encodeFrame (std::string_view message, std::string_view body = {})
{
    if (message.empty() || message.size() > maxMessageBytes || body.size() > maxBodyBytes)
        return {};
    std::string out;
    out.reserve (frameHeaderBytes + message.size() + body.size());
    putLength (out, static_cast<std::uint32_t> (message.size()));
    putLength (out, static_cast<std::uint32_t> (body.size()));
    out.append (message);
    out.append (body);
    return out;
}

// Frames out of a byte stream that arrives in pieces of any size. The peer
// is another process that may be broken, so a header over a bound, or an
// empty message, is taken as a broken stream: the decoder stops for good
// rather than wait for or hold what the header claims.
class FrameDecoder
{
public:
    enum class Result
    {
        needMore,
        frame,
        broken
    };

    // Appends bytes to what waits to be decoded (nothing once broken).
    void feed (const char* data, std::size_t size)
    {
        if (! isBroken)
            pending.append (data, size);
    }

    // The next whole frame, when one is there.
    Result next (Frame& frame)
    {
        if (isBroken)
            return Result::broken;
        if (pending.size() - offset < frameHeaderBytes)
            return compact(), Result::needMore;
        const auto messageBytes = getLength (pending.data() + offset);
        const auto bodyBytes = getLength (pending.data() + offset + 4);
        if (messageBytes == 0 || messageBytes > maxMessageBytes || bodyBytes > maxBodyBytes)
        {
            isBroken = true;
            pending.clear();
            offset = 0;
            return Result::broken;
        }
        const std::size_t total = frameHeaderBytes + messageBytes + std::size_t (bodyBytes);
        if (pending.size() - offset < total)
            return compact(), Result::needMore;
        frame.message.assign (pending, offset + frameHeaderBytes, messageBytes);
        frame.body.assign (pending, offset + frameHeaderBytes + messageBytes, bodyBytes);
        offset += total;
        return Result::frame;
    }

    bool broken() const { return isBroken; }

    // Bytes received and not yet handed out as a frame.
    std::size_t buffered() const { return pending.size() - offset; }

private:
    void compact()
    {
        if (offset > 0)
        {
            pending.erase (0, offset);
            offset = 0;
        }
    }

    std::string pending;
    std::size_t offset = 0;
    bool isBroken = false;
};

// Writes all bytes to a socket, through interruptions and short writes;
// false once the peer is gone. A non-blocking socket is waited on until it
// takes more. MSG_NOSIGNAL: a child that died must not
// take the host down with SIGPIPE.
inline bool writeAll (int fd, std::string_view bytes)
{
    while (! bytes.empty())
    {
        const auto n = ::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            pollfd wait { fd, POLLOUT, 0 };
            ::poll (&wait, 1, -1);
            continue;
        }
        if (n <= 0)
            return false;
        bytes.remove_prefix (static_cast<std::size_t> (n));
    }
    return true;
}

} // namespace orvik::bridge
