// orvik-webview: the editor's web view in a process of its own. The host
// process may carry another GTK or libsoup, and a crash of the web engine
// must not take the host down, so the editor spawns this program and talks
// to it over one stream socket (the descriptor number is the argument).
// Every page resource, navigation and native call is decided by the editor;
// this side only carries them. Links nothing of the plug-in's.

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <fcntl.h>

#include "editor/webview/BridgeFrames.h"
#include "editor/webview/FlatJson.h"

namespace
{

using orvik::bridge::Frame;
using orvik::bridge::FrameDecoder;

constexpr const char* scheme = "orvik";

// State shared by the callbacks below, without locks: GTK, WebKit and the channel watch all call
// in on the main loop's thread.
int channel = -1;
FrameDecoder decoder;
WebKitWebView* view = nullptr;
// One counter serves resources, policies and calls, so an id stands for one request across all
// three maps. It starts at 1, which leaves 0 free to mean "no id" in handle.
guint64 nextId = 1;
// Each entry in the wait maps owns a reference, released in handle once the editor's answer has
// been passed on.
std::map<guint64, WebKitURISchemeRequest*> resourceWaits;
std::map<guint64, WebKitPolicyDecision*> policyWaits;
// A reply waits with the page's script context, in which its value is made.
struct ReplyWait
{
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};
std::map<guint64, ReplyWait> replyWaits;

// Without a running main loop there is nothing to leave, and gtk_main_quit may only be called
// inside one; send can reach this before gtk_main starts.
void quit()
{
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

// WebKit's getters may return null, from which no std::string can be built, so null is written as
// "".
std::string quoted (const char* text)
{
    return orvik::bridge::quoteJson (text != nullptr ? text : "");
}

// The header is JSON; the body travels beside it unescaped. An empty frame counts as a failure
// just like a failed write, and either one ends the program, because the editor would otherwise
// miss a message without knowing. The body is not needed after the return, so callers may free it.
void send (const std::string& message, std::string_view body = {})
{
    const auto frame = orvik::bridge::encodeFrame (message, body);
    if (frame.empty() || ! orvik::bridge::writeAll (channel, frame))
        quit();
}

std::string idText (guint64 id)
{
    return std::to_string (id);
}

// Each resource request waits for the editor's serveResource.
void onSchemeRequest (WebKitURISchemeRequest* request, gpointer)
{
    const auto id = nextId++;
    // The request must outlive this callback, since the answer comes in a later turn of the main
    // loop; the added reference keeps it alive until then.
    resourceWaits[id] = WEBKIT_URI_SCHEME_REQUEST (g_object_ref (request));
    send ("{\"t\":\"resource\",\"id\":" + idText (id) + ",\"uri\":" + quoted (webkit_uri_scheme_request_get_uri (request)) + "}");
}

// Navigation waits for the editor's page filter; new windows are never
// opened, the editor is only told.
gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    // Leaves response decisions to WebKit's default handling. This has to come before the cast
    // below, as a response decision is not a navigation decision.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
    const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        webkit_policy_decision_ignore (decision);
        send ("{\"t\":\"new-window\",\"uri\":" + quoted (uri) + "}");
        return TRUE;
    }
    const auto id = nextId++;
    policyWaits[id] = WEBKIT_POLICY_DECISION (g_object_ref (decision));
    send ("{\"t\":\"policy\",\"id\":" + idText (id) + ",\"uri\":" + quoted (uri) + "}");
    // TRUE claims the decision although it is still open; handle uses or ignores it when the
    // "policy" answer with this id arrives.
    return TRUE;
}

GtkWidget* onCreate (WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    // Null means no view is made for the page's request to open one.
    return nullptr;
}

// A native call: the page's message (the JSON text of the function's name
// and arguments) goes to the editor as it is; the promise resolves with the
// reply's text, which the shim parses.
gboolean onCall (WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer)
{
    char* text = jsc_value_is_string (value) ? jsc_value_to_string (value) : nullptr;
    if (text == nullptr)
    {
        webkit_script_message_reply_return_error_message (reply, "The native call needs a text message.");
        return TRUE;
    }
    // Counts UTF-8 bytes, not characters, as the limit is on the frame's body: "é" takes 2.
    // Checked here because a frame that send cannot deliver would end the whole program.
    if (std::strlen (text) > orvik::bridge::maxBodyBytes)
    {
        // The page's promise fails; the channel stays whole.
        g_free (text);
        webkit_script_message_reply_return_error_message (reply, "The request is too large for the editor.");
        return TRUE;
    }
    const auto id = nextId++;
    // Both references are released in the "reply" branch of handle. The reply is not a GObject,
    // hence its own ref function.
    replyWaits[id] = { webkit_script_message_reply_ref (reply), JSC_CONTEXT (g_object_ref (jsc_value_get_context (value))) };
    send ("{\"t\":\"call\",\"id\":" + idText (id) + "}", text);
    g_free (text);
    return TRUE;
}

// One way: an event has no id and gets no answer, and a value that is not a string is dropped.
void onEvent (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    JSCValue* value = webkit_javascript_result_get_js_value (result);
    if (! jsc_value_is_string (value))
        return;
    char* text = jsc_value_to_string (value);
    send ("{\"t\":\"event\"}", text);
    g_free (text);
}

void onScriptResult (GObject* source, GAsyncResult* result, gpointer data)
{
    // The id itself was stored in the pointer, so there is nothing to free.
    const auto id = GPOINTER_TO_SIZE (data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish (WEBKIT_WEB_VIEW (source), result, &error);
    // Stays "null" when the script failed, returned undefined or gave a value without JSON, so the
    // editor gets a result for its id in each case.
    std::string text = "null";
    if (value != nullptr)
    {
        if (! jsc_value_is_undefined (value))
            if (char* written = jsc_value_to_json (value, 0))
            {
                text = written;
                g_free (written);
            }
        g_object_unref (value);
    }
    if (error != nullptr)
        g_error_free (error);
    send ("{\"t\":\"script-result\",\"id\":" + idText (id) + "}", text);
}

// Hands the map's reference over to the caller, who must release it. The entry is erased first, so
// a second answer with the same id gets nullptr and is ignored. Fits only maps of pointers, which
// is why the "reply" branch looks up its struct by hand.
template <typename Map>
auto take (Map& waits, guint64 id) -> typename Map::mapped_type
{
    const auto found = waits.find (id);
    if (found == waits.end())
        return nullptr;
    auto item = found->second;
    waits.erase (found);
    return item;
}

std::string stringProperty (const orvik::bridge::FlatObject& object, const char* name)
{
    const auto found = object.find (name);
    return found != object.end() && found->second.kind == orvik::bridge::FlatValue::Kind::text ? found->second.text : std::string();
}

double numberProperty (const orvik::bridge::FlatObject& object, const char* name)
{
    const auto found = object.find (name);
    return found != object.end() && found->second.kind == orvik::bridge::FlatValue::Kind::number ? found->second.number : 0.0;
}

bool boolProperty (const orvik::bridge::FlatObject& object, const char* name)
{
    const auto found = object.find (name);
    return found != object.end() && found->second.kind == orvik::bridge::FlatValue::Kind::boolean && found->second.boolean;
}

// Carries out one message from the editor. A message that does not parse, an unknown type or an id
// nobody waits for is skipped, and the channel goes on.
void handle (const Frame& frame)
{
    const auto parsed = orvik::bridge::readFlatObject (frame.message);
    if (! parsed)
        return;
    const auto& message = *parsed;
    const auto type = stringProperty (message, "t");
    const auto idNumber = numberProperty (message, "id");
    // Range check before the cast, since converting a negative, NaN or huge double to an integer
    // is undefined. Below 9.0e15 a double still holds every whole number exactly. 7.0 becomes 7; a
    // missing id becomes 0, which no request ever has.
    const auto id = idNumber >= 1 && idNumber < 9.0e15 ? (guint64) idNumber : 0;
    if (type == "resource")
    {
        if (auto* request = take (resourceWaits, id))
        {
            const auto mime = stringProperty (message, "mime");
            // No MIME type means the editor does not serve this URI. An empty body with a type is
            // still served, as 0 bytes.
            if (mime.empty())
            {
                GError* error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not served.");
                webkit_uri_scheme_request_finish_error (request, error);
                g_error_free (error);
            }
            else
            {
                // g_bytes_new copies the body, which is needed because WebKit reads the stream
                // later, when onChannel has reused the frame.
                GBytes* bytes = g_bytes_new (frame.body.data(), frame.body.size());
                GInputStream* stream = g_memory_input_stream_new_from_bytes (bytes);
                webkit_uri_scheme_request_finish (request, stream, (gint64) frame.body.size(), mime.c_str());
                g_object_unref (stream);
                g_bytes_unref (bytes);
            }
            g_object_unref (request);
        }
    }
    else if (type == "policy")
    {
        if (auto* decision = take (policyWaits, id))
        {
            // A missing or mistyped "allow" reads as false, so the navigation is refused.
            if (boolProperty (message, "allow"))
                webkit_policy_decision_use (decision);
            else
                webkit_policy_decision_ignore (decision);
            g_object_unref (decision);
        }
    }
    else if (type == "reply")
    {
        const auto found = replyWaits.find (id);
        if (found != replyWaits.end())
        {
            // Copied out before the erase, which invalidates the iterator.
            const auto wait = found->second;
            replyWaits.erase (found);
            GBytes* bytes = g_bytes_new (frame.body.data(), frame.body.size());
            JSCValue* text = jsc_value_new_string_from_bytes (wait.context, bytes);
            webkit_script_message_reply_return_value (wait.reply, text);
            g_object_unref (text);
            g_bytes_unref (bytes);
            webkit_script_message_reply_unref (wait.reply);
            g_object_unref (wait.context);
        }
    }
    else if (type == "user-script")
    {
        auto* manager = webkit_web_view_get_user_content_manager (view);
        // Runs in the top frame before the page's own scripts, on documents loaded after it is
        // added, so the editor has to send it ahead of "go".
        auto* script = webkit_user_script_new (frame.body.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script (manager, script);
        webkit_user_script_unref (script);
    }
    else if (type == "go")
        webkit_web_view_load_uri (view, stringProperty (message, "uri").c_str());
    else if (type == "script")
        webkit_web_view_evaluate_javascript (view, frame.body.data(), (gssize) frame.body.size(), nullptr, nullptr, nullptr,
                                             id != 0 ? onScriptResult : nullptr, GSIZE_TO_POINTER (id));
    else if (type == "zoom")
        webkit_web_view_set_zoom_level (view, numberProperty (message, "level"));
    else if (type == "quit")
        quit();
}

gboolean onChannel (gint fd, GIOCondition condition, gpointer)
{
    // One read per wake-up. What does not fit stays in the socket and the watch fires again:
    // 150000 bytes need at least three reads.
    char buffer[65536];
    const auto n = ::read (fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return G_SOURCE_CONTINUE;
    // 0 means the editor closed its end; with any other error the channel is lost too, and the
    // program ends with it.
    if (n <= 0)
    {
        quit();
        return G_SOURCE_REMOVE;
    }
    decoder.feed (buffer, (std::size_t) n);
    Frame frame;
    // A read may hold part of a frame or several, so complete ones are handled until the decoder
    // has no more. One left behind would wait until further bytes arrived.
    for (;;)
    {
        const auto status = decoder.next (frame);
        if (status == FrameDecoder::Result::frame)
            handle (frame);
        else
        {
            // Once the framing is broken, the start of the next frame cannot be trusted, so there
            // is no resuming.
            if (status == FrameDecoder::Result::broken)
            {
                quit();
                return G_SOURCE_REMOVE;
            }
            break;
        }
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: orvik-webview <socket descriptor>\n");
        return 2;
    }
    // The descriptor must be open already. Close-on-exec then keeps it out of the processes WebKit
    // starts, which could otherwise hold the socket open, and non-blocking mode keeps a read from
    // stalling the main loop.
    channel = std::atoi (argv[1]);
    if (channel < 0 || ::fcntl (channel, F_GETFD) < 0)
    {
        std::fprintf (stderr, "orvik-webview: no socket at descriptor %s\n", argv[1]);
        return 2;
    }
    ::fcntl (channel, F_SETFD, FD_CLOEXEC);
    ::fcntl (channel, F_SETFL, ::fcntl (channel, F_GETFL) | O_NONBLOCK);

    gtk_init (&argc, &argv);

    auto* context = webkit_web_context_get_default();
    // Registered before the view exists, so its first load can already use the scheme.
    webkit_web_context_register_uri_scheme (context, scheme, onSchemeRequest, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager (context);
    webkit_security_manager_register_uri_scheme_as_secure (security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled (security, scheme);

    auto* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply (manager, "orvikHost", nullptr);
    // The detail after "::" must match the registered handler name, or the signal never reaches
    // the callback.
    g_signal_connect (manager, "script-message-with-reply-received::orvikHost", G_CALLBACK (onCall), nullptr);
    webkit_user_content_manager_register_script_message_handler (manager, "orvikEvent");
    g_signal_connect (manager, "script-message-received::orvikEvent", G_CALLBACK (onEvent), nullptr);

    view = WEBKIT_WEB_VIEW (webkit_web_view_new_with_user_content_manager (manager));
    auto* settings = webkit_web_view_get_settings (view);
    webkit_settings_set_enable_developer_extras (settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically (settings, FALSE);
    g_signal_connect (view, "decide-policy", G_CALLBACK (onDecidePolicy), nullptr);
    g_signal_connect (view, "create", G_CALLBACK (onCreate), nullptr);

    // The editor's X window takes this plug in through XEmbed.
    GtkWidget* plug = gtk_plug_new (0);
    gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (view));
    gtk_widget_show_all (plug);
    // Sent once the plug is shown, so the window id the editor embeds belongs to an existing
    // window.
    send ("{\"t\":\"plug\",\"window\":" + std::to_string ((unsigned long) gtk_plug_get_id (GTK_PLUG (plug))) + "}");

    // Watched last, because handle uses view unchecked; anything the editor sent earlier waits in
    // the socket. Hang-up and error also lead to onChannel, whose read then ends the loop.
    g_unix_fd_add (channel, (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR), onChannel, nullptr);
    gtk_main();
    return 0;
}
