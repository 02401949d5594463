/*
 * Runs the web page in a child process and exchanges frames with it over a socket pair, each a
 * JSON message with an optional body. Outgoing frames are queued under a lock and written by one
 * thread. Another thread reads, answers resource requests itself and queues the rest for the
 * message thread, which embeds the child's window, calls native functions and listeners, and hands
 * script results to their callbacks. Once the connection is marked lost, sends are refused for the
 * rest of the object's life.
 */
#include "editor/Browser.h"

#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "editor/webview/BridgeFrames.h"
#include "engine/util/JsonDepth.h"

// POSIX leaves this declaration to the program; it passes the editor's environment on to the
// child.
extern char** environ;

namespace orvik
{

namespace
{

std::string toText (const juce::var& value)
{
    return juce::JSON::toString (value, true).toStdString();
}

// JSON from the child or the page: checked before the parser sees it.
// Messages and calls are objects; a script's result may be any value.
juce::var parseGuarded (std::string_view text, bool anyValue = false)
{
    const auto string = juce::String::fromUTF8 (text.data(), (int) text.size());
    if (! jsonSafeToParse (string))
        return {};
    // fromString takes bare values such as 3 or "text", which the two-argument parse below rejects
    // in favour of objects and arrays. Failures on either path come back as a void value, on which
    // property lookups also give void.
    if (anyValue)
        return juce::JSON::fromString (string);
    juce::var parsed;
    if (juce::JSON::parse (string, parsed).failed())
        return {};
    return parsed;
}

juce::var objectOf (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    // The returned var takes over this reference-counted object, so there is nothing to delete.
    auto* object = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        object->setProperty (name, value);
    return juce::var (object);
}

// Frames not yet taken by the child: a few of the largest at once.
constexpr std::size_t maxOutgoingBytes = 4 * (std::size_t) bridge::maxBodyBytes;

} // namespace

// Like the other with... methods, callable on a temporary or moved options value: each step
// changes it and moves it on to the next call in the chain.
PluginEditor::Browser::Options PluginEditor::Browser::Options::withInitialisationData (const juce::Identifier& name, const juce::var& value) &&
{
    initialisationData.set (name, value);
    return std::move (*this);
}

PluginEditor::Browser::Options PluginEditor::Browser::Options::withNativeFunction (const juce::String& name, NativeFunction function) &&
{
    // A second function under the same name replaces the first.
    nativeFunctions[name] = std::move (function);
    return std::move (*this);
}

PluginEditor::Browser::Options PluginEditor::Browser::Options::withEventListener (const juce::String& name, EventListener listener) &&
{
    eventListeners[name] = std::move (listener);
    return std::move (*this);
}

PluginEditor::Browser::Options PluginEditor::Browser::Options::withResourceProvider (ResourceProvider provider) &&
{
    resourceProvider = std::move (provider);
    return std::move (*this);
}

// A failed start is not reported here: isConnected() stays false and messages are dropped.
PluginEditor::Browser::Browser (Options optionsToUse) : options (std::move (optionsToUse))
{
    if (options.helper == juce::File())
        options.helper = defaultHelper();
    spawn();
}

PluginEditor::Browser::~Browser()
{
    // Shutting the socket ends the reader's read and, through its end of
    // file, the child's main loop.
    {
        // Set under the lock so that the writer cannot miss the wake-up between testing its
        // condition and going to sleep.
        const std::lock_guard<std::mutex> lock (outgoingLock);
        stopWriting = true;
    }
    outgoingReady.notify_all();
    if (channel >= 0)
        ::shutdown (channel, SHUT_RDWR);
    // Both threads use the descriptor, so they are joined before it is closed; otherwise they
    // could touch an unrelated file that was given the same number.
    if (writer.joinable())
        writer.join();
    if (reader.joinable())
        reader.join();
    // Follows the reader's join, since the reader could otherwise trigger a new update after the
    // cancel.
    cancelPendingUpdate();
    embedded.reset();
    if (channel >= 0)
        ::close (channel);
    if (child > 0)
    {
        // A child stuck in the web engine must not keep the editor's
        // destruction waiting.
        ::kill (child, SIGTERM);
        int status = 0;
        // Collects the exit status so that no zombie process stays behind, and waits again when a
        // signal interrupts the call.
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
}

juce::File PluginEditor::Browser::defaultHelper()
{
    // For a plain binary such as /a/b/plug.so this gives /a/b/orvik-webview; for a bundle
    // directory, the helper is looked for among its executables.
    const auto application = juce::File::getSpecialLocation (juce::File::currentApplicationFile);
    const auto folder = application.isDirectory() ? application.getChildFile ("Contents/MacOS") : application.getParentDirectory();
    return folder.getChildFile ("orvik-webview");
}

// Builds the script as text, with the data and the function names inserted as JSON, which serves
// as JavaScript literals. Each function name becomes a read-only property of window that forwards
// to native.call, so its arguments travel as one JSON array. dispatch goes through a copy of the
// listeners, so that one may remove itself while it is called.
juce::String PluginEditor::Browser::pageShim (const juce::NamedValueSet& initialisationData, const juce::StringArray& functionNames)
{
    auto* data = new juce::DynamicObject();
    for (const auto& entry : initialisationData)
        data->setProperty (entry.name, entry.value);
    const auto dataText = juce::JSON::toString (juce::var (data), true);

    // The page reaches the native side only through these; a call's
    // promise resolves with the native function's one reply.
    return "(function () {\n"
           "  'use strict';\n"
           "  const handlers = webkit.messageHandlers;\n"
           "  const listeners = new Map();\n"
           "  const native = {\n"
           "    initialisationData: Object.freeze(" + dataText + "),\n"
           "    call(name, ...args) {\n"
           "      return handlers.orvikHost.postMessage(JSON.stringify({ name: String(name), args: args }))\n"
           "        .then((text) => JSON.parse(text));\n"
           "    },\n"
           "    emit(name, payload) {\n"
           "      handlers.orvikEvent.postMessage(JSON.stringify({ name: String(name), payload: payload === undefined ? null : payload }));\n"
           "    },\n"
           "    addEventListener(name, listener) {\n"
           "      if (! listeners.has(name)) listeners.set(name, new Set());\n"
           "      listeners.get(name).add(listener);\n"
           "      return () => listeners.get(name).delete(listener);\n"
           "    },\n"
           "    dispatch(name, payload) {\n"
           "      for (const listener of Array.from(listeners.get(name) || [])) listener(payload);\n"
           "    },\n"
           "  };\n"
           "  Object.defineProperty(window, 'ORVIK_NATIVE', { value: Object.freeze(native) });\n"
           "  for (const name of " + juce::JSON::toString (juce::var (functionNames), true) + ")\n"
           "    Object.defineProperty(window, name, { value: (...args) => native.call(name, ...args) });\n"
           "})();\n";
}

void PluginEditor::Browser::spawn()
{
    int fds[2];
    // Close-on-exec keeps both ends out of other programs the process starts. A stray copy of the
    // child's end would hold the connection open after the child is gone, and the reader would see
    // no end of file.
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    channel = fds[0];
    // The child finds its end at descriptor 3; dup2 onto itself would keep
    // the close-on-exec flag, so the end is moved off 3 first.
    int childEnd = fds[1];
    if (childEnd == 3)
    {
        childEnd = ::fcntl (fds[1], F_DUPFD_CLOEXEC, 4);
        ::close (fds[1]);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // The copy made by dup2 lacks the close-on-exec flag, so descriptor 3 survives into the helper
    // while the original end closes there.
    posix_spawn_file_actions_adddup2 (&actions, childEnd, 3);
    const auto path = options.helper.getFullPathName().toStdString();
    std::vector<std::string> words { path, "3" };
    for (const auto& word : options.helperArguments)
        words.push_back (word.toStdString());
    // These pointers lead into the strings of words, which must not change or grow until the child
    // has been spawned.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back (word.data());
    argv.push_back (nullptr);
    const int spawned = ::posix_spawn (&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    ::close (childEnd);
    // posix_spawn returns the error number itself. Resetting child keeps the destructor from
    // signalling a process that was not started; the channel is still closed there.
    if (spawned != 0)
    {
        child = -1;
        return;
    }
    // Must come before the first send, which refuses while this is false.
    connected.store (true, std::memory_order_release);
    juce::StringArray names;
    for (const auto& entry : options.nativeFunctions)
        names.add (entry.first);
    // Queued ahead of anything a caller can send, so the child has the script before it is told to
    // open a page.
    send (objectOf ({ { "t", "user-script" } }), pageShim (options.initialisationData, names).toStdString());
    // Started last, when the channel and the first frame are in place. The writer tests the queue
    // before it sleeps, so the frame queued earlier needs no further wake-up.
    writer = std::thread ([this] { writeLoop(); });
    reader = std::thread ([this] { readLoop(); });
}

void PluginEditor::Browser::writeLoop()
{
    for (;;)
    {
        std::string frame;
        {
            std::unique_lock<std::mutex> lock (outgoingLock);
            outgoingReady.wait (lock, [this] { return stopWriting || ! outgoing.empty(); });
            // Stopping takes precedence over waiting frames, which are dropped.
            if (stopWriting)
                return;
            frame = std::move (outgoing.front());
            outgoing.pop_front();
            outgoingBytes -= frame.size();
        }
        // Written with the lock released, so a slow child holds up this thread and not the callers
        // of send.
        if (! bridge::writeAll (channel, frame))
        {
            connected.store (false, std::memory_order_release);
            return;
        }
    }
}

void PluginEditor::Browser::readLoop()
{
    bridge::FrameDecoder decoder;
    char buffer[65536];
    while (true)
    {
        const auto n = ::read (channel, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the stream, from the child's exit or the destructor's shutdown; a
        // negative value here is a real error.
        if (n <= 0)
            break;
        decoder.feed (buffer, (std::size_t) n);
        bridge::Frame frame;
        auto status = decoder.next (frame);
        // A stream keeps no message boundaries: one read may bring several frames or a part of
        // one. The loop takes what is complete before reading again.
        for (; status == bridge::FrameDecoder::Result::frame; status = decoder.next (frame))
        {
            auto message = parseGuarded (frame.message);
            // An unreadable message costs that one frame; the stream goes on.
            if (! message.isObject())
                continue;
            if (message["t"].toString() == "resource")
            {
                answerResource (message);
                continue;
            }
            {
                const std::lock_guard<std::mutex> lock (queueLock);
                queue.push_back ({ std::move (message), std::move (frame.body) });
            }
            // Several triggers may merge into one update, which is why handleAsyncUpdate takes the
            // whole queue.
            triggerAsyncUpdate();
        }
        if (status == bridge::FrameDecoder::Result::broken)
            break;
    }
    // A broken stream or a child that is gone: nothing more is sent.
    connected.store (false, std::memory_order_release);
    ::shutdown (channel, SHUT_RDWR);
}

// Runs on the reader thread, and so does the provider. The root followed by "a/b.js" is asked for
// as "/a/b.js". A request that finds nothing, or a resource over the body limit, is answered with
// its id but no type or data, so that the child can end the request.
void PluginEditor::Browser::answerResource (const juce::var& message)
{
    const auto uri = message["uri"].toString();
    const juce::String root (resourceProviderRoot);
    std::optional<Resource> resource;
    // Only addresses below the root are the provider's; the rest of the
    // address is its path.
    if (uri.startsWith (root) && options.resourceProvider)
        resource = options.resourceProvider ("/" + uri.substring (root.length()));
    if (resource && resource->data.size() <= bridge::maxBodyBytes)
        send (objectOf ({ { "t", "resource" }, { "id", message["id"] }, { "mime", resource->mimeType } }),
              std::string_view (reinterpret_cast<const char*> (resource->data.data()), resource->data.size()));
    else
        send (objectOf ({ { "t", "resource" }, { "id", message["id"] } }));
}

void PluginEditor::Browser::handleAsyncUpdate()
{
    std::vector<Incoming> taken;
    {
        const std::lock_guard<std::mutex> lock (queueLock);
        // Swapping keeps the lock short: the reader can go on queueing while the handlers run, and
        // they may take long.
        taken.swap (queue);
    }
    // A handler may destroy this browser, for example by closing the editor. The frames are in a
    // local vector, so the loop can notice and leave without touching a member.
    juce::WeakReference<Browser> self (this);
    for (const auto& incoming : taken)
    {
        if (self == nullptr)
            return;
        handle (incoming);
    }
}

// Runs on the message thread and chooses by the message's "t" field; unknown kinds are ignored.
// Navigation requests are answered with the same id and a verdict from pageAboutToLoad.
void PluginEditor::Browser::handle (const Incoming& incoming)
{
    const auto& message = incoming.message;
    const auto type = message["t"].toString();
    if (type == "plug")
    {
        const auto window = (juce::int64) message["window"];
        // The first valid window is kept; later ones are ignored.
        if (window > 0 && embedded == nullptr)
        {
            // The page may take keyboard focus, but its window may not resize this component.
            embedded = std::make_unique<juce::XEmbedComponent> ((unsigned long) window, true, false);
            addAndMakeVisible (*embedded);
            // The component may have had its size for a while, so no resize need follow to place
            // the new window.
            resized();
        }
    }
    else if (type == "policy")
        send (objectOf ({ { "t", "policy" }, { "id", message["id"] }, { "allow", pageAboutToLoad (message["uri"].toString()) } }));
    else if (type == "new-window")
        newWindowAttemptingToLoad (message["uri"].toString());
    else if (type == "call")
        handleCall ((juce::int64) message["id"], incoming.body);
    else if (type == "event")
    {
        const auto event = parseGuarded (incoming.body);
        const auto found = options.eventListeners.find (event["name"].toString());
        if (found != options.eventListeners.end())
            found->second (event["payload"]);
    }
    else if (type == "script-result")
    {
        const auto found = scriptCallbacks.find ((juce::int64) message["id"]);
        if (found != scriptCallbacks.end())
        {
            // Taken out of the map before the call, because the callback may run another script,
            // which changes the map, or destroy the browser.
            auto callback = std::move (found->second);
            scriptCallbacks.erase (found);
            callback (parseGuarded (incoming.body, true));
        }
    }
}

// Each failure to find a function is answered too, since the page's promise would otherwise stay
// pending. Missing arguments, or ones that are not an array, become an empty list.
void PluginEditor::Browser::handleCall (juce::int64 id, const std::string& body)
{
    const auto call = parseGuarded (body);
    const auto found = options.nativeFunctions.find (call["name"].toString());
    if (! call.isObject() || found == options.nativeFunctions.end())
    {
        sendReply (id, objectOf ({ { "ok", false }, { "message", "The page called no native function of this editor." } }));
        return;
    }
    juce::Array<juce::var> arguments;
    if (const auto* list = call["args"].getArray())
        arguments = *list;
    // The function may keep the completion beyond this browser's life; the weak reference then
    // turns a late reply into nothing.
    juce::WeakReference<Browser> self (this);
    found->second (arguments, [self, id] (const juce::var& reply) {
        if (auto* browser = self.get())
            browser->sendReply (id, reply);
    });
}

void PluginEditor::Browser::sendReply (juce::int64 id, const juce::var& reply)
{
    // Measured as UTF-8 bytes, the form in which the body is sent, and not in characters.
    const auto text = toText (reply);
    const auto header = objectOf ({ { "t", "reply" }, { "id", id } });
    if (text.size() <= bridge::maxBodyBytes)
        send (header, text);
    else
        // The page's promise still resolves, with a reason.
        send (header, toText (objectOf ({ { "ok", false }, { "message", "The reply is too large for the web view." } })));
}

// Queues a frame and returns without waiting for the child, so true means accepted and not
// delivered. Called from the message thread and, for resources, from the reader, hence the lock
// around the queue and its byte count.
bool PluginEditor::Browser::send (const juce::var& message, std::string_view body)
{
    if (! isConnected())
        return false;
    auto frame = bridge::encodeFrame (toText (message), body);
    // An empty result means that there is no frame to send.
    if (frame.empty())
        return false;
    {
        const std::lock_guard<std::mutex> lock (outgoingLock);
        // A child that stopped reading is given up rather than let the
        // editor's memory grow without end.
        if (outgoingBytes + frame.size() > maxOutgoingBytes)
        {
            connected.store (false, std::memory_order_release);
            return false;
        }
        // Counts the whole encoded frame, just as the writer subtracts it, so the total returns to
        // 0 when the queue is empty.
        outgoingBytes += frame.size();
        outgoing.push_back (std::move (frame));
    }
    outgoingReady.notify_one();
    return true;
}

void PluginEditor::Browser::notify (const char* kind, const juce::String& text, const juce::var& payload)
{
    // The observer is set after construction, so the messages sent by spawn pass without one.
    if (observer)
        observer (*this, { kind, text, payload });
}

void PluginEditor::Browser::goToURL (const juce::String& url)
{
    notify ("go", url);
    send (objectOf ({ { "t", "go" }, { "uri", url } }));
}

void PluginEditor::Browser::evaluateJavascript (const juce::String& script, std::function<void (const juce::var&)> callback)
{
    notify ("script", script);
    // Kept apart from runScript so that emitEvent, which also runs a script, is observed once as
    // an event and not again as a script.
    runScript (script, std::move (callback));
}

void PluginEditor::Browser::runScript (const juce::String& script, std::function<void (const juce::var&)> callback)
{
    // Id 0 stands for no callback; real ids start at 1. When the send fails, the stored callback
    // is dropped without being called, as no result can arrive for it.
    juce::int64 id = 0;
    if (callback)
    {
        id = nextScriptId++;
        scriptCallbacks[id] = std::move (callback);
    }
    if (! send (objectOf ({ { "t", "script" }, { "id", id } }), script.toStdString()) && id != 0)
        scriptCallbacks.erase (id);
}

void PluginEditor::Browser::emitEvent (const juce::String& name, const juce::var& payload)
{
    notify ("event", name, payload);
    // Both values go in as JSON, which quotes and escapes them: "gain" with 0.5 becomes
    // dispatch("gain", 0.5). The test in front makes the script do nothing on a page without the
    // shim.
    runScript ("window.ORVIK_NATIVE && window.ORVIK_NATIVE.dispatch(" + juce::JSON::toString (name, true) + ", "
                   + juce::JSON::toString (payload, true) + ");",
               {});
}

void PluginEditor::Browser::setZoom (double factor)
{
    notify ("zoom", {}, factor);
    send (objectOf ({ { "t", "zoom" }, { "level", factor } }));
}

// The default rule for navigation, which a subclass may replace. It runs on the message thread,
// and the child's request is answered with its result.
bool PluginEditor::Browser::pageAboutToLoad (const juce::String& url)
{
    return pageAllowed (url);
}

// By default a request for a new window is dropped; a subclass can act on the address.
void PluginEditor::Browser::newWindowAttemptingToLoad (const juce::String&)
{
}

void PluginEditor::Browser::resized()
{
    // Before the child has announced its window there is nothing to place; handle calls this again
    // once there is.
    if (embedded != nullptr)
        embedded->setBounds (getLocalBounds());
}

} // namespace orvik
