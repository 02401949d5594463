#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <juce_gui_extra/juce_gui_extra.h>

#include "editor/PluginEditor.h"
#include "editor/ResourceProvider.h"

namespace orvik
{

// The editor's web view: the page runs in the child program orvik-webview,
// whose GTK plug this component holds through XEmbed. The child asks for
// every resource, navigation and native call over one socket; a reader
// thread takes its frames and hands all but resource requests (which the
// stateless provider answers there) to the message thread.
class PluginEditor::Browser : public juce::Component, private juce::AsyncUpdater
{
public:
    // Called on the message thread with the page's arguments; the
    // completion takes the one reply and may be called later (after a
    // dialog), or never once the browser is gone.
    using NativeFunction = std::function<void (const juce::Array<juce::var>& arguments, std::function<void (const juce::var&)> completion)>;
    using EventListener = std::function<void (const juce::var& payload)>;
    using ResourceProvider = std::function<std::optional<Resource> (const juce::String& path)>;

    struct Options
    {
        // The web view host; by default orvik-webview beside the running
        // binary (the plug-in's .so, or the program).
        juce::File helper;
        // Given to the helper after its socket's descriptor.
        juce::StringArray helperArguments;
        juce::NamedValueSet initialisationData;
        std::map<juce::String, NativeFunction> nativeFunctions;
        std::map<juce::String, EventListener> eventListeners;
        ResourceProvider resourceProvider;

        Options withInitialisationData (const juce::Identifier& name, const juce::var& value) &&;
        Options withNativeFunction (const juce::String& name, NativeFunction function) &&;
        Options withEventListener (const juce::String& name, EventListener listener) &&;
        Options withResourceProvider (ResourceProvider provider) &&;
    };

    explicit Browser (Options options);
    ~Browser() override;

    // Where orvik-webview is looked for when the options name none.
    static juce::File defaultHelper();

    // The script run before any of a page's own: the initialisation data
    // and the page's side of native calls and events.
    static juce::String pageShim (const juce::NamedValueSet& initialisationData, const juce::StringArray& functionNames);

    void goToURL (const juce::String& url);
    // Runs a script in the page; the callback, when given, gets its result
    // (void when it has none or failed) on the message thread.
    void evaluateJavascript (const juce::String& script, std::function<void (const juce::var&)> callback = {});
    void emitEvent (const juce::String& name, const juce::var& payload);
    void setZoom (double factor);

    // Told of every navigation, script, event and zoom before it goes to the
    // child (also when there is none), on the message thread.
    void setObserver (PageObserver newObserver) { observer = std::move (newObserver); }
    const Options& getOptions() const noexcept { return options; }

    // True while the child runs and the channel is whole.
    bool isConnected() const noexcept { return connected.load (std::memory_order_acquire); }
    // True once the child's window is embedded.
    bool hasPage() const noexcept { return embedded != nullptr; }

    virtual bool pageAboutToLoad (const juce::String& url);
    virtual void newWindowAttemptingToLoad (const juce::String& url);

    void resized() override;

private:
    struct Incoming
    {
        juce::var message;
        std::string body;
    };

    void spawn();
    void readLoop();
    void writeLoop();
    void handleAsyncUpdate() override;
    void handle (const Incoming& incoming);
    void answerResource (const juce::var& message);
    void handleCall (juce::int64 id, const std::string& body);
    bool send (const juce::var& message, std::string_view body = {});
    void runScript (const juce::String& script, std::function<void (const juce::var&)> callback);
    void notify (const char* kind, const juce::String& text, const juce::var& payload = {});
    void sendReply (juce::int64 id, const juce::var& reply);

    Options options;
    PageObserver observer;
    int channel = -1;
    pid_t child = -1;
    std::atomic<bool> connected { false };
    // Frames wait here for the writer thread: the reader must never block
    // on a write, or a child that writes while the editor writes to it
    // would leave both waiting for the other to read.
    std::mutex outgoingLock;
    std::condition_variable outgoingReady;
    std::deque<std::string> outgoing;
    std::size_t outgoingBytes = 0;
    bool stopWriting = false;
    std::thread writer;
    std::mutex queueLock;
    std::vector<Incoming> queue;
    std::thread reader;
    std::unique_ptr<juce::XEmbedComponent> embedded;
    juce::int64 nextScriptId = 1;
    std::map<juce::int64, std::function<void (const juce::var&)>> scriptCallbacks;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Browser)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Browser)
};

} // namespace orvik
