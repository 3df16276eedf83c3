#include "platform/x11_connection.hpp"

#include <X11/Xlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace quorlink_desktop::platform {

namespace {

// Registry of our live connections, consulted by the process-wide handlers.
std::mutex registry_mu;
std::vector<XConnection*> registry;
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

XConnection* find_locked(Display* dpy) {
    for (auto* c : registry)
        if (c->dpy() == dpy) return c;
    return nullptr;
}

int on_x_error(Display* dpy, XErrorEvent* ev) {
    XErrorHandler chain = nullptr;
    {
        std::lock_guard lock(registry_mu);
        if (auto* c = find_locked(dpy)) {
            c->note_error(ev->error_code, ev->request_code, ev->minor_code);
            return 0;
        }
        chain = previous_error_handler;
    }
    return chain ? chain(dpy, ev) : 0;
}

int on_io_error(Display* dpy) {
    XIOErrorHandler chain = nullptr;
    {
        std::lock_guard lock(registry_mu);
        if (auto* c = find_locked(dpy)) {
            c->note_lost();
            // Returning hands over to the per-display exit handler below,
            // which returns too: Xlib then marks the display dead.
            return 0;
        }
        chain = previous_io_handler;
    }
    return chain ? chain(dpy) : 0;
}

void on_io_exit(Display*, void* user) {
    static_cast<XConnection*>(user)->note_lost();
}

// At every open, not once: a toolkit that opens its display later installs
// handlers of its own over ours, and those would end the process on our
// connections' errors. Theirs become the ones we pass other displays to.
void install_handlers() {
    std::lock_guard lock(registry_mu);
    if (XErrorHandler prev = XSetErrorHandler(on_x_error); prev != on_x_error) previous_error_handler = prev;
    if (XIOErrorHandler prev = XSetIOErrorHandler(on_io_error); prev != on_io_error) previous_io_handler = prev;
}

}  // namespace

std::string display_name_for_messages() {
    const char* name = XDisplayName(nullptr);
    return name ? name : "";
}

rc_net::Result<std::unique_ptr<XConnection>> XConnection::open() {
    install_handlers();
    std::string name = display_name_for_messages();
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return rc_net::fail("cannot open X display \"{}\"", name);
    std::unique_ptr<XConnection> conn(new XConnection(dpy, DisplayString(dpy)));
    XSetIOErrorExitHandler(dpy, on_io_exit, conn.get());
    std::lock_guard lock(registry_mu);
    registry.push_back(conn.get());
    return conn;
}

XConnection::XConnection(Display* dpy, std::string name) : dpy_(dpy), name_(std::move(name)) {}

XConnection::~XConnection() {
    // Still registered while closing: errors of the last flushed requests
    // must reach our handler, not Xlib's default, which exits. Closing a
    // display whose server is gone is safe: Xlib only frees.
    XCloseDisplay(dpy_);
    std::lock_guard lock(registry_mu);
    std::erase(registry, this);
}

void XConnection::note_error(unsigned char error_code, unsigned char request_code,
                             unsigned char minor_code) {
    // Called with registry_mu held. Keep the first error: later ones are
    // usually its consequences.
    if (!error_) error_ = PendingError{error_code, request_code, minor_code};
}

std::optional<std::string> XConnection::take_error() {
    std::optional<PendingError> e;
    {
        std::lock_guard lock(registry_mu);
        e = std::exchange(error_, std::nullopt);
    }
    if (!e) return std::nullopt;
    char text[256] = {};
    XGetErrorText(dpy_, e->error_code, text, sizeof text);
    return fmt::format("X error {} ({}) on request {}.{}", int(e->error_code), text,
                       int(e->request_code), int(e->minor_code));
}

}  // namespace quorlink_desktop::platform
