// editor-page-host: the real editor of one deliverable, whose web view has
// no child, answering a page that another web engine shows (the chromium
// harness in tests/editor/page). One JSON object per line: requests on
// stdin, answers and the scripts the editor sends its page on stdout, logs
// on stderr. Meanwhile an audio thread plays a test signal through the
// prepared processor in real time, so that meters and scopes move.
//
//   editor-page-host --deliverable <name>
//
// The page's files come from the editor's resource provider and its calls
// and events go to the editor's own native function and listeners, all
// taken from the options the editor's web view was built from.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include "editor/Browser.h"
#include "editor/CreatePluginEditor.h"
#include "editor/FileChooserLayer.h"
#include "editor/PluginEditor.h"
#include "engine/util/JsonDepth.h"
#include "plugin/PluginEntry.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
// Far beyond a host state (8 MiB) or a library save (16 MiB) in base64.
constexpr std::size_t maxLineBytes = 64u * 1024u * 1024u;

juce::var objectOf (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        object->setProperty (name, value);
    return juce::var (object);
}

juce::var parseGuarded (const juce::String& text)
{
    if (! jsonSafeToParse (text))
        return {};
    juce::var parsed;
    if (juce::JSON::parse (text, parsed).failed())
        return {};
    return parsed;
}

juce::String toBase64 (const void* data, std::size_t size)
{
    juce::MemoryOutputStream out;
    juce::Base64::convertToBase64 (out, data, size);
    return out.toString();
}

// The protocol's own descriptor: whatever else the process prints to its
// standard output (the framework, a library) goes to stderr instead, so
// that it can never break a line of the protocol. Lines come from the
// message thread and the reader thread, one whole line at a time.
class Output
{
public:
    Output()
    {
        const int protocol = ::dup (STDOUT_FILENO);
        ::dup2 (STDERR_FILENO, STDOUT_FILENO);
        file = ::fdopen (protocol, "w");
    }

    void line (const juce::var& message)
    {
        auto text = juce::JSON::toString (message, true).toStdString();
        text.push_back ('\n');
        const std::lock_guard<std::mutex> lock (writing);
        if (file == nullptr)
            return;
        std::fwrite (text.data(), 1, text.size(), file);
        std::fflush (file);
    }

private:
    std::mutex writing;
    std::FILE* file = nullptr;
};

// Plays a steady stereo test signal through the processor block by block
// at the pace of real time: two tones whose level swells and falls over
// two seconds between -30 and -6 dBFS, so that level readings keep
// changing. Sleeping between blocks is the only wait.
class AudioPlayer
{
public:
    explicit AudioPlayer (juce::AudioProcessor& processorToPlay)
        : processor (processorToPlay),
          buffer (juce::jmax (2, processorToPlay.getTotalNumInputChannels(), processorToPlay.getTotalNumOutputChannels()), blockSize)
    {
        thread = std::thread ([this] { run(); });
    }

    ~AudioPlayer()
    {
        stopping.store (true, std::memory_order_release);
        thread.join();
    }

private:
    void run()
    {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::duration_cast<clock::duration> (std::chrono::duration<double> (blockSize / sampleRate));
        auto next = clock::now();
        while (! stopping.load (std::memory_order_acquire))
        {
            fill();
            processor.processBlock (buffer, midi);
            midi.clear();
            next += period;
            const auto now = clock::now();
            // After a stall (a loaded machine) the pace starts again from
            // now rather than rendering the missed blocks in a burst.
            if (next + 4 * period < now)
                next = now;
            std::this_thread::sleep_until (next);
        }
    }

    void fill() noexcept
    {
        constexpr double twoPi = 6.283185307179586;
        buffer.clear();
        auto* left = buffer.getWritePointer (0);
        auto* right = buffer.getWritePointer (1);
        for (int i = 0; i < blockSize; ++i)
        {
            const double swell = 0.5 - 0.5 * std::cos (twoPi * 0.5 * time);
            const double gain = std::pow (10.0, (-30.0 + 24.0 * swell) / 20.0);
            left[i] = (float) (gain * std::sin (twoPi * 220.0 * time));
            right[i] = (float) (gain * std::sin (twoPi * 330.0 * time));
            time += 1.0 / sampleRate;
            if (time >= 2.0)
                time -= 2.0;
        }
    }

    juce::AudioProcessor& processor;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    double time = 0.0;
    std::atomic<bool> stopping { false };
    std::thread thread;
};

// The editor's file dialogs, chosen by the harness: each dialog that opens
// is told on stdout ({"kind":"chooser"}), and a "choose" request gives its
// file, or none for a cancel. No window and no chooser program is started.
class RelayedChoosers : public FileChooserLayer
{
public:
    struct Open
    {
        std::map<juce::int64, Answer> answers;
        juce::int64 nextDialog = 1;
    };

    RelayedChoosers (Output& outputToUse, std::shared_ptr<Open> openToUse) : output (outputToUse), open (std::move (openToUse)) {}

    std::unique_ptr<Dialog> create (const Settings& settings, juce::Component&) override
    {
        return std::make_unique<RelayedDialog> (settings, output, open);
    }

private:
    class RelayedDialog : public Dialog
    {
    public:
        RelayedDialog (const Settings& settingsToUse, Output& outputToUse, std::shared_ptr<Open> openToUse)
            : settings (settingsToUse), output (outputToUse), open (std::move (openToUse))
        {
        }

        // A dialog the editor closes never answers.
        ~RelayedDialog() override { open->answers.erase (dialog); }

        void launch (Answer answer) override
        {
            dialog = open->nextDialog++;
            open->answers[dialog] = std::move (answer);
            output.line (objectOf ({ { "kind", "chooser" },
                                     { "dialog", dialog },
                                     { "title", settings.title },
                                     { "startAt", settings.startAt.getFullPathName() },
                                     { "patterns", settings.patterns },
                                     { "save", settings.save } }));
        }

    private:
        const Settings settings;
        Output& output;
        std::shared_ptr<Open> open;
        juce::int64 dialog = 0;
    };

    Output& output;
    std::shared_ptr<Open> open;
};

// Answers every request but resources on the message thread, where the
// editor's functions run.
class Session
{
public:
    Session (PluginProcessor& processorToUse, PluginEditor& editorToUse, Output& outputToUse)
        : processor (processorToUse), editor (editorToUse), browser (*editorToUse.getBrowser()), output (outputToUse)
    {
        editor.setFileChooserLayer (std::make_unique<RelayedChoosers> (output, dialogs));
        editor.setPageObserver ([this] (const PluginEditor::Browser& view, const PluginEditor::PageMessage& message) {
            if (&view != &browser)
            {
                // The palette's page is not shown; what it was sent is told.
                output.line (objectOf ({ { "kind", "palette" },
                                         { "message", objectOf ({ { "kind", message.kind }, { "text", message.text }, { "payload", message.payload } }) } }));
                return;
            }
            if (message.kind == "script")
                output.line (objectOf ({ { "kind", "script" }, { "script", message.text } }));
            else if (message.kind == "event")
                output.line (objectOf ({ { "kind", "script" }, { "script", PluginEditor::Browser::eventScript (message.text, message.payload) } }));
        });
    }

    ~Session()
    {
        editor.setPageObserver ({});
        *alive = false;
    }

    void handle (const juce::var& request)
    {
        const auto id = request["id"];
        const auto kind = request["kind"].toString();
        const auto& options = browser.getOptions();
        if (kind == "shim")
            output.line (objectOf ({ { "id", id }, { "shim", browser.pageShim() } }));
        else if (kind == "call")
            call (id, request);
        else if (kind == "event")
        {
            // Like a call: the page's own message text, or name and payload.
            const auto event = request.hasProperty ("body") ? parseGuarded (request["body"].toString()) : request;
            const auto found = options.eventListeners.find (event["name"].toString());
            const bool heard = event.isObject() && found != options.eventListeners.end();
            if (heard)
                found->second (event["payload"]);
            output.line (objectOf ({ { "id", id }, { "ok", heard }, { "editor", editorState() } }));
        }
        else if (kind == "save-state")
        {
            juce::MemoryBlock state;
            processor.getStateInformation (state);
            output.line (objectOf ({ { "id", id }, { "base64", toBase64 (state.getData(), state.getSize()) } }));
        }
        else if (kind == "load-state")
        {
            juce::MemoryOutputStream bytes;
            const bool decoded = juce::Base64::convertFromBase64 (bytes, request["base64"].toString());
            if (decoded)
                processor.setStateInformation (bytes.getData(), (int) bytes.getDataSize());
            output.line (objectOf ({ { "id", id }, { "ok", decoded }, { "editor", editorState() } }));
        }
        else if (kind == "editor")
            output.line (objectOf ({ { "id", id }, { "editor", editorState() } }));
        else if (kind == "resize")
        {
            // As a host resizes the editor's window from its right edge:
            // through the constrainer, the width governing.
            const juce::Rectangle<int> bounds (0, 0, (int) request["width"], (int) request["height"]);
            if (auto* constrainer = editor.getConstrainer())
                constrainer->setBoundsForComponent (&editor, bounds, false, false, false, true);
            else
                editor.setBounds (bounds);
            output.line (objectOf ({ { "id", id }, { "editor", editorState() } }));
        }
        else if (kind == "emit")
        {
            // As the palette hands the main page its actions.
            browser.emitEvent (request["name"].toString(), request["payload"]);
            output.line (objectOf ({ { "id", id }, { "ok", true } }));
        }
        else if (kind == "choose")
        {
            const auto found = dialogs->answers.find ((juce::int64) request["dialog"]);
            const bool open = found != dialogs->answers.end();
            if (open)
            {
                auto answer = std::move (found->second);
                dialogs->answers.erase (found);
                const auto path = request["path"].toString();
                answer (path.isNotEmpty() && juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File());
            }
            output.line (objectOf ({ { "id", id }, { "ok", open }, { "editor", editorState() } }));
        }
        else if (kind == "policy")
            output.line (objectOf ({ { "id", id }, { "allow", browser.pageAboutToLoad (request["url"].toString()) } }));
        else
            output.line (objectOf ({ { "id", id }, { "ok", false }, { "message", "No such request kind: " + kind } }));
    }

private:
    // The page's call as the editor's web view takes it: its text (when
    // the harness relays the page's own message) or a name and arguments.
    void call (const juce::var& id, const juce::var& request)
    {
        const auto& functions = browser.getOptions().nativeFunctions;
        juce::var message = request;
        if (request.hasProperty ("body"))
            message = parseGuarded (request["body"].toString());
        const auto found = functions.find (message["name"].toString());
        if (! message.isObject() || found == functions.end())
        {
            // The web view's own answer to a call it cannot place.
            answer (id, objectOf ({ { "ok", false }, { "message", "The page called no native function of this editor." } }));
            return;
        }
        juce::Array<juce::var> arguments;
        if (const auto* list = message["args"].getArray())
            arguments = *list;
        found->second (arguments, [this, id, alive = alive] (const juce::var& reply) {
            if (*alive)
                answer (id, reply);
        });
    }

    void answer (const juce::var& id, const juce::var& reply)
    {
        output.line (objectOf ({ { "id", id }, { "reply", reply }, { "editor", editorState() } }));
    }

    juce::var editorState() const
    {
        const auto& view = editor.getViewState();
        return objectOf ({ { "width", editor.getWidth() },
                           { "height", editor.getHeight() },
                           { "pageZoom", browser.getZoom() },
                           { "rack", processor.isRack() },
                           { "zoom", view.zoom },
                           { "sizeGeneration", (juce::int64) view.sizeGeneration },
                           { "illustrated", editor.isIllustrated() } });
    }

    PluginProcessor& processor;
    PluginEditor& editor;
    PluginEditor::Browser& browser;
    Output& output;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    std::shared_ptr<RelayedChoosers::Open> dialogs = std::make_shared<RelayedChoosers::Open>();
};

// Reads request lines from stdin. Resources are answered here, as the web
// view's reader thread answers them, by the stateless provider; the rest
// goes to the message thread in order. End of input ends the program.
void readRequests (Session& session, PluginEditor::Browser::ResourceProvider provider, Output& output)
{
    std::string pending;
    char chunk[65536];
    bool overlong = false;
    const auto take = [&] (const std::string& text) {
        const auto line = juce::String::fromUTF8 (text.data(), (int) text.size());
        auto request = parseGuarded (line);
        if (! request.isObject())
        {
            std::fprintf (stderr, "editor-page-host: a request line is no JSON object\n");
            return;
        }
        if (request["kind"].toString() == "resource")
        {
            const auto resource = provider ? provider (request["path"].toString()) : std::optional<Resource>();
            if (resource)
                output.line (objectOf ({ { "id", request["id"] }, { "ok", true }, { "mime", resource->mimeType },
                                         { "base64", toBase64 (resource->data.data(), resource->data.size()) } }));
            else
                output.line (objectOf ({ { "id", request["id"] }, { "ok", false } }));
            return;
        }
        juce::MessageManager::callAsync ([&session, request] { session.handle (request); });
    };
    for (;;)
    {
        const auto n = ::read (STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::size_t start = 0;
        for (std::size_t i = 0; i < (std::size_t) n; ++i)
        {
            if (chunk[i] != '\n')
                continue;
            if (! overlong)
            {
                pending.append (chunk + start, i - start);
                take (pending);
            }
            pending.clear();
            overlong = false;
            start = i + 1;
        }
        if (! overlong)
            pending.append (chunk + start, (std::size_t) n - start);
        if (pending.size() > maxLineBytes)
        {
            std::fprintf (stderr, "editor-page-host: a request line is over %zu bytes and is dropped\n", maxLineBytes);
            pending.clear();
            overlong = true;
        }
    }
    juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
}

int run (const juce::String& deliverable)
{
    Output output;
    const juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<juce::AudioProcessor> base;
    try
    {
        base.reset (createDeliverableProcessor (deliverable.toStdString(), &createPluginEditor));
    }
    catch (const std::invalid_argument&)
    {
        std::fprintf (stderr, "editor-page-host: no deliverable is called \"%s\"\n", deliverable.toRawUTF8());
        return 2;
    }
    auto& processor = dynamic_cast<PluginProcessor&> (*base);
    // Beside a single-module plug-in lie its own module's presets only.
    const auto modulePresets = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                   .getSiblingFile ("module-presets")
                                   .getChildFile (processor.getTypeId());
    if (! processor.isRack() && juce::SystemStats::getEnvironmentVariable ("ORVIK_FACTORY_PRESETS", {}).isEmpty())
        ::setenv ("ORVIK_FACTORY_PRESETS", modulePresets.getFullPathName().toRawUTF8(), 1);
    processor.prepareToPlay (sampleRate, blockSize);
    if (! processor.isPrepared())
    {
        std::fprintf (stderr, "editor-page-host: the processor did not prepare: %s\n", processor.getStatusText().toRawUTF8());
        return 1;
    }
    int status = 0;
    {
        AudioPlayer player (processor);
        std::unique_ptr<juce::AudioProcessorEditor> editorBase (processor.createEditorIfNeeded());
        auto* editor = dynamic_cast<PluginEditor*> (editorBase.get());
        if (editor == nullptr || editor->getBrowser() == nullptr)
        {
            std::fprintf (stderr, "editor-page-host: the processor made no editor with a web view\n");
            status = 1;
        }
        else if (editor->getBrowser()->isConnected())
        {
            // A web view child would answer the page itself.
            std::fprintf (stderr, "editor-page-host: the editor started a web view child; run the program where no orvik-webview lies beside it\n");
            status = 1;
        }
        else
        {
            Session session (processor, *editor, output);
            auto provider = editor->getBrowser()->getOptions().resourceProvider;
            std::thread reader ([&session, &output, provider] { readRequests (session, provider, output); });
            juce::MessageManager::getInstance()->runDispatchLoop();
            reader.join();
        }
        editorBase.reset();
    }
    processor.releaseResources();
    return status;
}

} // namespace
} // namespace orvik

int main (int argc, char** argv)
{
    std::signal (SIGPIPE, SIG_IGN);
    juce::String deliverable;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp (argv[i], "--deliverable") == 0)
            deliverable = juce::String::fromUTF8 (argv[i + 1]);
    if (deliverable.isEmpty())
    {
        std::fprintf (stderr, "usage: editor-page-host --deliverable <name>\n");
        return 2;
    }
    return orvik::run (deliverable);
}
