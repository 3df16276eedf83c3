// What the application logic needs of the desktop shell. The WebKitGTK
// window implements it; tests give their own, so commands and tasks are
// tested without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <rc_net/error.hpp>

namespace quorlink_desktop::shell {

// The means to answer one call of the page. Exactly one of the three is
// called, once, from any thread.
class Reply {
public:
    virtual ~Reply() = default;
    virtual void resolve(const nlohmann::ordered_json& value) = 0;
    virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;
    virtual void reject(std::string message) = 0;
};

// One call of the page: the command name, its argument object, the answer.
struct Invocation {
    std::string cmd;
    nlohmann::json args;
    std::shared_ptr<Reply> reply;
};

// Launch at login: the application's own preference command drives it; the
// page has no grant for it.
class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    virtual rc_net::Result<void> enable() = 0;
    virtual rc_net::Result<void> disable() = 0;
    virtual bool is_enabled() = 0;
};

class Shell {
public:
    virtual ~Shell() = default;
    // Pushes an event to every listener of the page; callable from any thread.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    // The address of the page shown in the window labelled `label`. Callable
    // from any thread; `done` runs once (in the window shell on its own
    // thread) with none when there is no such window, else the URL or the
    // shell's error text. It may never run once the event loop has ended:
    // callers keep a deadline. A shell without windows (tests) has none.
    using UrlDone = std::function<void(std::optional<rc_net::Result<std::string>>)>;
    virtual void webview_url(std::string label, UrlDone done) {
        (void)label;
        done(std::nullopt);
    }
    // Starts loading `url` in the window labelled `label`; `done` as above,
    // with the shell's error when the window is gone or refuses the URL.
    using NavigateDone = std::function<void(rc_net::Result<void>)>;
    virtual void navigate(std::string label, std::string url, NavigateDone done) {
        (void)url;
        done(rc_net::fail("no window labelled \"{}\"", label));
    }
};

}  // namespace quorlink_desktop::shell
