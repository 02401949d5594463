// Stands in for orvik-webview in the bridge's concurrency test: no GTK, no
// display. It asks for as many resources and makes as many native calls as
// its argument says, all at once, answers every script that wants a result,
// and when every request has its answer reports the counts as an event
// and waits for the editor to close the socket.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "editor/webview/BridgeFrames.h"
#include "editor/webview/FlatJson.h"

using namespace orvik::bridge;

int main (int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const int fd = std::atoi (argv[1]);
    const int count = std::atoi (argv[2]);
    for (int i = 1; i <= count; ++i)
    {
        writeAll (fd, encodeFrame ("{\"t\":\"resource\",\"id\":" + std::to_string (i) + ",\"uri\":\"orvik://app/rack/index.html\"}"));
        writeAll (fd, encodeFrame ("{\"t\":\"call\",\"id\":" + std::to_string (i) + "}",
                                   "{\"name\":\"echo\",\"args\":[{\"n\":" + std::to_string (i) + "}]}"));
    }
    int resources = 0, replies = 0, wrongReplies = 0, scripts = 0;
    bool reported = false;
    FrameDecoder decoder;
    char buffer[65536];
    for (;;)
    {
        const auto n = ::read (fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        decoder.feed (buffer, (std::size_t) n);
        Frame frame;
        while (decoder.next (frame) == FrameDecoder::Result::frame)
        {
            const auto message = readFlatObject (frame.message);
            if (! message || ! message->count ("t"))
                continue;
            const auto& type = message->at ("t").text;
            const double id = message->count ("id") ? message->at ("id").number : 0;
            if (type == "resource")
                resources += message->count ("mime") && frame.body == "<head>page" ? 1 : 0;
            else if (type == "reply")
            {
                // Each call's reply is its own argument back.
                if (frame.body == "{\"n\": " + std::to_string ((int) id) + "}")
                    ++replies;
                else
                    ++wrongReplies;
            }
            else if (type == "script" && id != 0)
            {
                ++scripts;
                writeAll (fd, encodeFrame ("{\"t\":\"script-result\",\"id\":" + std::to_string ((long long) id) + "}", "true"));
            }
        }
        if (! reported && resources + replies + wrongReplies == 2 * count)
        {
            reported = true;
            writeAll (fd, encodeFrame ("{\"t\":\"event\"}", "{\"name\":\"done\",\"payload\":{\"resources\":" + std::to_string (resources)
                                                                + ",\"replies\":" + std::to_string (replies) + ",\"scripts\":"
                                                                + std::to_string (scripts) + "}}"));
        }
    }
    return 0;
}
