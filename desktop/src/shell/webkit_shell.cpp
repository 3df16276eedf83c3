#include "shell/webkit_shell.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "shell/bridge_script.hpp"
#include "shell/grants.hpp"
#include "shell/icon.hpp"

namespace quorlink_desktop::shell {

using rc_net::fail;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// Runs fn on the GTK thread (at once when called there inside the loop).
void on_main(std::function<void()> fn) {
    auto* f = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// The answer to one script message. The page's promise resolves with an
// envelope ({"ok": value} or {"bytes": base64}) that the bridge script
// unwraps; a rejection carries the plain message.
class WebkitReply : public Reply {
public:
    WebkitReply(WebKitScriptMessageReply* r, JSCContext* ctx)
        : reply_(webkit_script_message_reply_ref(r)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
    ~WebkitReply() override {
        if (!done_) reject("internal error: the command gave no answer");
    }
    void resolve(const ojson& value) override {
        ojson env;
        env["ok"] = value;
        finish_json(dump(env));
    }
    // Base64 in a string value, not in JSON text: a 1080p picture parsed as
    // JSON costs the page milliseconds on every pull.
    void resolve_bytes(std::vector<std::uint8_t> bytes) override {
        gchar* b64 = g_base64_encode(bytes.data(), bytes.size());
        std::string text(b64);
        g_free(b64);
        finish([text = std::move(text)](WebKitScriptMessageReply* r, JSCContext* c) {
            JSCValue* env = jsc_value_new_object(c, nullptr, nullptr);
            JSCValue* str = jsc_value_new_string(c, text.c_str());
            jsc_value_object_set_property(env, "bytes", str);
            webkit_script_message_reply_return_value(r, env);
            g_object_unref(str);
            g_object_unref(env);
        });
    }
    void reject(std::string message) override {
        finish([message = std::move(message)](WebKitScriptMessageReply* r, JSCContext*) {
            webkit_script_message_reply_return_error_message(r, message.c_str());
        });
    }

private:
    void finish_json(std::string text) {
        finish([text = std::move(text)](WebKitScriptMessageReply* r, JSCContext* c) {
            JSCValue* v = jsc_value_new_from_json(c, text.c_str());
            webkit_script_message_reply_return_value(r, v);
            g_object_unref(v);
        });
    }
    void finish(std::function<void(WebKitScriptMessageReply*, JSCContext*)> fn) {
        if (done_.exchange(true)) return;
        WebKitScriptMessageReply* r = std::exchange(reply_, nullptr);
        JSCContext* c = std::exchange(ctx_, nullptr);
        on_main([r, c, fn = std::move(fn)] {
            fn(r, c);
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* ctx_;
    std::atomic<bool> done_{false};
};

// The answer to one command fetched from the page's own scheme: bytes go
// out as the raw body, so a picture costs no base64 on either side. A JSON
// result is the body as JSON text; a rejection is status 500 with the text.
class SchemeReply : public Reply {
public:
    explicit SchemeReply(WebKitURISchemeRequest* r) : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
    ~SchemeReply() override {
        if (!done_) reject("internal error: the command gave no answer");
    }
    void resolve(const ojson& value) override {
        auto text = dump(value);
        finish(200, "application/json", std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    void resolve_bytes(std::vector<std::uint8_t> bytes) override {
        finish(200, "application/octet-stream", std::move(bytes));
    }
    void reject(std::string message) override {
        finish(500, "text/plain", std::vector<std::uint8_t>(message.begin(), message.end()));
    }

    // Answers on the GTK thread; the request is only touched there.
    static void respond(WebKitURISchemeRequest* req, int status, const char* type, std::vector<std::uint8_t> body) {
        auto* held = new std::vector<std::uint8_t>(std::move(body));
        GBytes* gb = g_bytes_new_with_free_func(
            held->data(), held->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, held);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
        webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
        webkit_uri_scheme_response_set_content_type(resp, type);
        // fetch sees only the headers given here, not the content type above.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", type);
        webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(gb);
    }

private:
    void finish(int status, const char* type, std::vector<std::uint8_t> body) {
        if (done_.exchange(true)) return;
        WebKitURISchemeRequest* r = std::exchange(req_, nullptr);
        on_main([r, status, type, body = std::move(body)]() mutable {
            respond(r, status, type, std::move(body));
            g_object_unref(r);
        });
    }

    WebKitURISchemeRequest* req_;
    std::atomic<bool> done_{false};
};

// The argument object of a command fetched from the scheme: the request's
// body as JSON, {} when it has none. None when it is not a JSON object.
std::optional<json> scheme_args(WebKitURISchemeRequest* req) {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
    if (!in) return json::object();
    std::string text;
    char buf[4096];
    constexpr std::size_t limit = 1 << 20;
    for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > limit) {
            g_object_unref(in);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    if (text.empty()) return json::object();
    json args = json::parse(text, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return std::nullopt;
    return args;
}

// Updater state shared with the threads that do the blocking work.
struct UpdaterState {
    std::mutex mutex;
    std::optional<update::Offer> offer;
    std::optional<std::vector<std::uint8_t>> verified;
    bool busy = false;
};

// What a thread of the shell's own may reach of the shell: its events, as
// long as the shell exists. The updater's thread may outlive the window.
struct EventLine {
    std::mutex mutex;
    Shell* shell = nullptr;  // none once the shell is gone
    void emit(std::string_view event, const ojson& payload) {
        std::lock_guard lock(mutex);
        if (shell) shell->emit(event, payload);
    }
};

}  // namespace

struct WebkitShell::Impl {
    Setup setup;
    WebkitShell* self = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool fullscreen = false;
    int last_w = 0, last_h = 0;
    std::vector<std::shared_ptr<Reply>> fullscreen_waiters;
    std::shared_ptr<UpdaterState> updater = std::make_shared<UpdaterState>();
    std::shared_ptr<EventLine> events = std::make_shared<EventLine>();
    int exit_code = 0;

    // The webview of the window labelled `label`; the shell has one window.
    // None once the window is closed.
    WebKitWebView* webview_of(const std::string& label) const {
        return label == setup.context.window.label ? view : nullptr;
    }

    bool from_page() const {
        if (!view) return false;
        const char* uri = webkit_web_view_get_uri(view);
        return uri && g_str_has_prefix(uri, page_origin);
    }

    void dispatch(Invocation inv) {
        auto reply = inv.reply;
        if (is_shell_call(inv.cmd)) {
            if (!granted(inv.cmd)) return reply->reject(refused_text(inv.cmd));
            if (!shell_call(inv)) reply->reject(not_found_text(inv.cmd));
            return;
        }
        std::string cmd = inv.cmd;
        if (!setup.invoke_handler || !setup.invoke_handler(std::move(inv))) reply->reject(not_found_text(cmd));
    }

    ojson size_json(int w, int h) const {
        ojson j;
        j["width"] = w;
        j["height"] = h;
        return j;
    }
    int scale() const { return gtk_widget_get_scale_factor(window); }

    // The shell's own interfaces; false for a granted name it does not offer.
    bool shell_call(const Invocation& inv) {
        // "shell:{interface}.{operation}"
        const auto dot = inv.cmd.find('.');
        const std::string op = inv.cmd.substr(dot + 1);
        const std::string plugin = inv.cmd.substr(shell_call_prefix.size(), dot - shell_call_prefix.size());
        auto& r = *inv.reply;
        GdkWindow* gdk = gtk_widget_get_window(window);
        auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
        if (plugin == "app") {
            if (op == "name") return r.resolve(setup.context.product), true;
            if (op == "version") return r.resolve(setup.context.version), true;
            if (op == "identifier") return r.resolve(setup.context.identifier), true;
            if (op == "shell_version")
                return r.resolve(fmt::format("webkitgtk-{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                             webkit_get_micro_version())),
                       true;
            if (op == "supports_multiple_windows") return r.resolve(false), true;
            return false;
        }
        if (plugin == "event") {
            // Listening lives in the page's script; nothing to do here.
            return r.resolve(nullptr), true;
        }
        if (plugin == "window") {
            if (op == "title") return r.resolve(gtk_window_get_title(GTK_WINDOW(window))), true;
            if (op == "scale_factor") return r.resolve(scale()), true;
            if (op == "inner_size") {
                return r.resolve(size_json(gtk_widget_get_allocated_width(GTK_WIDGET(view)) * scale(),
                                           gtk_widget_get_allocated_height(GTK_WIDGET(view)) * scale())),
                       true;
            }
            if (op == "outer_size") {
                GdkRectangle rect{};
                if (gdk) gdk_window_get_frame_extents(gdk, &rect);
                return r.resolve(size_json(rect.width * scale(), rect.height * scale())), true;
            }
            if (op == "is_fullscreen") return r.resolve(fullscreen), true;
            if (op == "is_maximized") return r.resolve(gtk_window_is_maximized(GTK_WINDOW(window)) != 0), true;
            if (op == "is_minimized") return r.resolve((state & GDK_WINDOW_STATE_ICONIFIED) != 0), true;
            if (op == "is_focused") return r.resolve(gtk_window_is_active(GTK_WINDOW(window)) != 0), true;
            if (op == "is_visible") return r.resolve(gtk_widget_get_visible(window) != 0), true;
            if (op == "is_resizable") return r.resolve(gtk_window_get_resizable(GTK_WINDOW(window)) != 0), true;
            if (op == "is_decorated") return r.resolve(gtk_window_get_decorated(GTK_WINDOW(window)) != 0), true;
            if (op == "is_closable" || op == "is_maximizable" || op == "is_minimizable" || op == "is_enabled")
                return r.resolve(true), true;
            if (op == "is_always_on_top") return r.resolve(false), true;
            if (op == "toggle_maximize") {
                if (gtk_window_is_maximized(GTK_WINDOW(window))) gtk_window_unmaximize(GTK_WINDOW(window));
                else gtk_window_maximize(GTK_WINDOW(window));
                return r.resolve(nullptr), true;
            }
            if (op == "set_fullscreen") {
                auto it = inv.args.is_object() ? inv.args.find("value") : inv.args.end();
                if (it == inv.args.end() || !it->is_boolean())
                    return r.reject(fmt::format("invalid args `value` for command `{}`", inv.cmd)), true;
                bool want = it->get<bool>();
                if (want == fullscreen) return r.resolve(fullscreen), true;
                // X11 full screen is asynchronous: answer on the state change, or after a
                // short wait when no window manager acts on it. The answer is the state
                // the window is in then, so the page never shows a change that did not happen.
                fullscreen_waiters.push_back(inv.reply);
                if (want) gtk_window_fullscreen(GTK_WINDOW(window));
                else gtk_window_unfullscreen(GTK_WINDOW(window));
                g_timeout_add(
                    fullscreen_wait_ms,
                    [](gpointer p) -> gboolean {
                        static_cast<Impl*>(p)->release_fullscreen_waiters();
                        return G_SOURCE_REMOVE;
                    },
                    this);
                return true;
            }
            return false;
        }
        if (plugin == "webview") {
            if (op == "list_webviews") return r.resolve(ojson::array({setup.context.window.label})), true;
            if (op == "webview_size")
                return r.resolve(size_json(gtk_widget_get_allocated_width(GTK_WIDGET(view)) * scale(),
                                           gtk_widget_get_allocated_height(GTK_WIDGET(view)) * scale())),
                       true;
            return false;
        }
        if (plugin == "process") {
            if (op == "exit") {
                int code = 0;
                if (inv.args.is_object() && inv.args.contains("code") && inv.args["code"].is_number_integer())
                    code = inv.args["code"].get<int>();
                exit_code = code;
                r.resolve(nullptr);
                gtk_main_quit();
                return true;
            }
            if (op == "restart") {
                relaunch(r);
                return true;
            }
            return false;
        }
        if (plugin == "updater") return updater_call(op, inv.reply);
        return false;
    }

    static constexpr guint fullscreen_wait_ms = 1500;

    void release_fullscreen_waiters() {
        for (auto& w : std::exchange(fullscreen_waiters, {})) w->resolve(fullscreen);
    }

    void relaunch(Reply& r) {
        // The path taken at start-up: after an in-place update procfs would name the old, deleted file.
        std::vector<char*> args;
        for (auto& a : setup.argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (setup.before_relaunch) setup.before_relaunch();
        ::execv(setup.exe_path.c_str(), args.data());
        r.reject(fmt::format("cannot relaunch {}: {}", setup.exe_path.string(), g_strerror(errno)));
    }

    bool updater_call(const std::string& op, std::shared_ptr<Reply> reply) {
        if (op != "check" && op != "download" && op != "install" && op != "download_and_install") return false;
        auto st = updater;
        auto settings = setup.context.update;
        auto exe = setup.exe_path;
        auto events_line = events;
        // An installed package is updated by the package manager: no offer, and
        // nothing downloaded that could not be installed.
        if (auto why = update::package_managed(exe)) return reply->reject(*why), true;
        {
            std::lock_guard lock(st->mutex);
            if (st->busy) return reply->reject("an update operation is already running"), true;
            st->busy = true;
        }
        // Network and disk work stays off the GTK thread.
        std::thread([op, st, settings, exe, events_line, reply] {
            auto done = [&] {
                std::lock_guard lock(st->mutex);
                st->busy = false;
            };
            auto progress = [events_line](std::string_view ev, const ojson& data) {
                ojson p;
                p["event"] = ev;
                p["data"] = data;
                events_line->emit("quorlink://update-progress", p);
            };
            if (op == "check") {
                auto res = update::check(settings);
                done();
                if (!res) return reply->reject(res.error().message);
                std::lock_guard lock(st->mutex);
                st->offer = *res;
                st->verified.reset();
                if (!*res) return reply->resolve(nullptr);
                ojson j;
                j["version"] = (*res)->version;
                j["currentVersion"] = settings.current_version;
                j["notes"] = (*res)->notes;
                j["date"] = (*res)->pub_date;
                return reply->resolve(j);
            }
            std::optional<update::Offer> offer;
            std::optional<std::vector<std::uint8_t>> verified;
            {
                std::lock_guard lock(st->mutex);
                offer = st->offer;
                verified = st->verified;
            }
            if (op == "download" || op == "download_and_install") {
                if (!offer) return done(), reply->reject("no update to download: check for updates first");
                auto bytes = update::download(settings, *offer, progress);
                if (!bytes) return done(), reply->reject(bytes.error().message);
                verified = std::move(*bytes);
                if (op == "download") {
                    std::lock_guard lock(st->mutex);
                    st->verified = verified;
                }
            }
            if (op == "install" || op == "download_and_install") {
                if (!verified) return done(), reply->reject("no verified update to install: download it first");
                auto ok = update::install(*verified, exe);
                if (!ok) return done(), reply->reject(fmt::format("cannot install the update: {}", ok.error().message));
                std::lock_guard lock(st->mutex);
                st->verified.reset();
                st->offer.reset();
            }
            done();
            reply->resolve(nullptr);
        }).detach();
        return true;
    }

    // Signal handlers.
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        auto r = std::make_shared<WebkitReply>(reply, jsc_value_get_context(value));
        // Grants and commands are for the embedded page only, never remote content.
        if (!impl->from_page()) {
            r->reject("commands are only available to the application's own page");
            return TRUE;
        }
        char* text = jsc_value_to_json(value, 0);
        json msg = json::parse(text ? text : "", nullptr, false);
        g_free(text);
        if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
            r->reject("malformed command message");
            return TRUE;
        }
        json args = msg.contains("args") ? msg["args"] : json::object();
        impl->dispatch(Invocation{msg["cmd"].get<std::string>(), std::move(args), r});
        return TRUE;
    }

    static void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(req);
        std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
        if (path.rfind(ipc_path, 0) == 0) return impl->scheme_command(req, uri, path.substr(ipc_path.size()));
        if (path.empty() || path == "/") path = "/" + impl->setup.context.window.page;
        std::optional<std::vector<std::uint8_t>> bytes;
        if (uri && g_str_has_prefix(uri, page_origin)) bytes = impl->setup.context.files(path);
        const bool found = bytes.has_value();
        if (!found) {
            static constexpr char missing[] = "not found";
            bytes.emplace(missing, missing + sizeof missing - 1);
        }
        GBytes* gb = g_bytes_new(bytes->data(), bytes->size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
        webkit_uri_scheme_response_set_status(resp, found ? 200 : 404, nullptr);
        webkit_uri_scheme_response_set_content_type(resp, found ? std::string(mime_type(path)).c_str() : "text/plain");
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(gb);
    }

    // A command fetched by the page as POST {page_origin}ipc/{cmd}; the same
    // commands and the same checks as the script message.
    void scheme_command(WebKitURISchemeRequest* req, const char* uri, std::string cmd) {
        const char* method = webkit_uri_scheme_request_get_http_method(req);
        auto refuse = [req](int status, std::string text) {
            SchemeReply::respond(req, status, "text/plain", std::vector<std::uint8_t>(text.begin(), text.end()));
        };
        if (!uri || !g_str_has_prefix(uri, page_origin) || !from_page())
            return refuse(403, "commands are only available to the application's own page");
        if (!method || std::string_view(method) != "POST") return refuse(405, "commands are posted");
        auto args = scheme_args(req);
        if (!args || cmd.empty()) return refuse(400, "malformed command message");
        dispatch(Invocation{std::move(cmd), std::move(*args), std::make_shared<SchemeReply>(req)});
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The window shows the embedded page only; no other windows.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !g_str_has_prefix(uri, page_origin)) {
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        bool fs = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (ev->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
            impl->fullscreen = fs;
            impl->release_fullscreen_waiters();
        }
        return FALSE;
    }

    static void on_size_allocate(GtkWidget*, GdkRectangle* a, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (a->width == impl->last_w && a->height == impl->last_h) return;
        impl->last_w = a->width;
        impl->last_h = a->height;
        impl->self->emit("quorlink://resize", impl->size_json(a->width * impl->scale(), a->height * impl->scale()));
    }
};

WebkitShell::WebkitShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->self = this;
    impl_->events->shell = this;
}

WebkitShell::~WebkitShell() {
    std::lock_guard lock(impl_->events->mutex);
    impl_->events->shell = nullptr;
}

rc_net::Result<std::unique_ptr<WebkitShell>> build(Setup setup) {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return fail("cannot open the display {}", display && *display ? display : "(DISPLAY is not set)");
    }
    auto impl = std::make_unique<WebkitShell::Impl>();
    impl->setup = std::move(setup);
    auto* raw = impl.get();
    std::unique_ptr<WebkitShell> shell(new WebkitShell(std::move(impl)));
    const auto& win = raw->setup.context.window;

    g_set_application_name(raw->setup.context.product.c_str());
    if (GdkPixbuf* icon = make_window_icon()) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }

    WebKitWebContext* ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, page_scheme, &WebkitShell::Impl::on_scheme_request, raw, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, page_scheme);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "quorlink", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::quorlink",
                     G_CALLBACK(&WebkitShell::Impl::on_script_message), raw);
    WebKitUserScript* script = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    raw->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ctx);
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(raw->view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(raw->view, "decide-policy", G_CALLBACK(&WebkitShell::Impl::on_decide_policy), raw);
    // Closing the window destroys the view; closures queued from other threads find it gone.
    g_signal_connect(raw->view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         static_cast<WebkitShell::Impl*>(p)->view = nullptr;
                     }), raw);
    g_signal_connect(raw->view, "size-allocate", G_CALLBACK(&WebkitShell::Impl::on_size_allocate), raw);

    raw->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(raw->window), win.title.c_str());
    gtk_window_set_role(GTK_WINDOW(raw->window), win.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(raw->window), win.width, win.height);
    GdkGeometry hints{};
    hints.min_width = win.min_width;
    hints.min_height = win.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(raw->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(raw->window), GTK_WIDGET(raw->view));
    g_signal_connect(raw->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(raw->window, "window-state-event", G_CALLBACK(&WebkitShell::Impl::on_window_state), raw);

    webkit_web_view_load_uri(raw->view, (std::string(page_origin) + win.page).c_str());
    gtk_widget_show_all(raw->window);

    if (raw->setup.setup_hook) raw->setup.setup_hook(*shell);
    return shell;
}

int WebkitShell::run() {
    gtk_main();
    return impl_->exit_code;
}

void WebkitShell::emit(std::string_view event, const ojson& payload) {
    std::string js = fmt::format("window.__QUORLINK__ && window.__QUORLINK__.__emit({}, {});",
                                 ojson(event).dump(-1, ' ', true, ojson::error_handler_t::replace),
                                 payload.dump(-1, ' ', true, ojson::error_handler_t::replace));
    Impl* impl = impl_.get();
    on_main([impl, js = std::move(js)] {
        if (!impl->view) return;
        webkit_web_view_evaluate_javascript(impl->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void WebkitShell::webview_url(std::string label, UrlDone done) {
    Impl* impl = impl_.get();
    on_main([impl, label = std::move(label), done = std::move(done)] {
        WebKitWebView* view = impl->webview_of(label);
        if (!view) return done(std::nullopt);
        const char* uri = webkit_web_view_get_uri(view);
        // A dead web process takes the view's address with it; the history
        // entry of the page it showed stays.
        if (!uri || !*uri) {
            WebKitBackForwardListItem* item =
                webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view));
            uri = item ? webkit_back_forward_list_item_get_uri(item) : nullptr;
        }
        if (!uri || !*uri) return done(rc_net::Result<std::string>(fail("the webview has no page loaded")));
        done(rc_net::Result<std::string>(uri));
    });
}

void WebkitShell::navigate(std::string label, std::string url, NavigateDone done) {
    Impl* impl = impl_.get();
    on_main([impl, label = std::move(label), url = std::move(url), done = std::move(done)] {
        WebKitWebView* view = impl->webview_of(label);
        if (!view) return done(fail("no window labelled \"{}\"", label));
        GError* err = nullptr;
        // load_uri itself reports nothing; refuse what it could not load.
        if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, &err)) {
            std::string why = err ? err->message : "invalid URL";
            g_clear_error(&err);
            return done(fail("cannot navigate to {}: {}", url, why));
        }
        webkit_web_view_load_uri(view, url.c_str());
        done({});
    });
}

}  // namespace quorlink_desktop::shell
