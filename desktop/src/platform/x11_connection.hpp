// One Xlib connection that never ends the process. Xlib's default handlers
// exit on any protocol error and on a lost connection; for our connections
// the process-wide handlers installed here record the error instead, and a
// lost server turns into lost() == true. Connections that are not ours (the
// window toolkit's) still reach the handlers that were installed before.
//
// One gap remains: a server that dies in the middle of XOpenDisplay, after
// the connection is accepted, still ends the process, because libX11 reads
// the per-display exit handler before any hook of ours can replace it.
//
// A connection is used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "rc_net/error.hpp"

typedef struct _XDisplay Display;

namespace quorlink_desktop::platform {

// How long an X server may take to accept a connection and answer before
// callers give up on it (Xlib itself waits forever).
inline constexpr std::chrono::milliseconds x_answer_timeout{5000};

class XConnection {
public:
    // Opens $DISPLAY. The error names the display.
    static rc_net::Result<std::unique_ptr<XConnection>> open();
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* dpy() const { return dpy_; }
    // The display name as Xlib resolved it (":1", "host:0.0"...).
    const std::string& name() const { return name_; }
    // True once the server connection broke; every later call is a no-op.
    bool lost() const { return lost_.load(std::memory_order_acquire); }

    // Text of the first protocol error since the previous call, or none.
    // Call after a round trip (XSync) to see the errors of earlier requests.
    std::optional<std::string> take_error();

    // Used by the process-wide handlers only.
    void note_error(unsigned char error_code, unsigned char request_code, unsigned char minor_code);
    void note_lost() { lost_.store(true, std::memory_order_release); }

private:
    XConnection(Display* dpy, std::string name);

    Display* dpy_;
    std::string name_;
    std::atomic<bool> lost_{false};
    struct PendingError {
        unsigned char error_code, request_code, minor_code;
    };
    std::optional<PendingError> error_;  // guarded by the registry's mutex
};

// The name that $DISPLAY gives (empty text when unset), for messages.
std::string display_name_for_messages();

}  // namespace quorlink_desktop::platform
