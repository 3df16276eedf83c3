// The desktop shell over WebKitGTK 4.1: the window "main" with its webview,
// the page's files on the secure scheme quorlink://, the command bridge
// (script message with reply), events pushed into the page, the grant table
// for shell calls, and the process and update plugins.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <rc_net/error.hpp>

#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace quorlink_desktop::shell {

inline constexpr const char* page_scheme = "quorlink";
inline constexpr const char* page_origin = "quorlink://localhost/";
// Commands whose answer is bytes are fetched from here: POST {page_origin}ipc/{cmd}.
inline constexpr std::string_view ipc_path = "/ipc/";

struct Setup {
    Context context;
    // Application commands; false when the name is none of them.
    std::function<bool(Invocation)> invoke_handler;
    // Runs once the shell is built, before the first event.
    std::function<void(Shell&)> setup_hook;
    // Process plugin: the executable taken at start-up and the arguments to relaunch with.
    std::filesystem::path exe_path;
    std::vector<std::string> argv;
    // Runs on the main thread just before a relaunch: what the process holds
    // (a session, keys pressed on the display) ends as on quit.
    std::function<void()> before_relaunch;
};

class WebkitShell;

// Opens the display and builds the window; fails when there is no display.
rc_net::Result<std::unique_ptr<WebkitShell>> build(Setup setup);

class WebkitShell : public Shell {
public:
    ~WebkitShell() override;
    // Runs the GTK event loop until the window closes or the page exits the process.
    int run();
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void webview_url(std::string label, UrlDone done) override;
    void navigate(std::string label, std::string url, NavigateDone done) override;

    struct Impl;

private:
    friend rc_net::Result<std::unique_ptr<WebkitShell>> build(Setup setup);
    explicit WebkitShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorlink_desktop::shell
