// The core without a window, in a process of its own: one machine for the
// tests of own devices. It runs the start-up auth task as the program does
// and takes commands on stdin, one JSON line each {"id":N,"cmd":…,"args":…};
// it prints "reply N {json}" (or "error N text", "bytes N count") per
// command and "event NAME {payload}" per event, one line each.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "account/account.hpp"
#include "commands.hpp"
#include "filelog.hpp"
#include "runtime.hpp"
#include "shell/autostart.hpp"

namespace {

using namespace quorlink_desktop;

std::mutex out_mu;

void say(const std::string& line) {
    std::lock_guard lk(out_mu);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

struct PrintingShell : shell::Shell {
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        say(fmt::format("event {} {}", event, payload.dump()));
    }
};

struct PrintingReply : shell::Reply {
    explicit PrintingReply(long id) : id(id) {}
    long id;
    void resolve(const nlohmann::ordered_json& v) override { say(fmt::format("reply {} {}", id, v.dump())); }
    void resolve_bytes(std::vector<std::uint8_t> b) override { say(fmt::format("bytes {} {}", id, b.size())); }
    void reject(std::string m) override { say(fmt::format("error {} {}", id, m)); }
};

}  // namespace

int main() {
    filelog::init();
    Runtime runtime(4);
    PrintingShell shell;
    // Launch at login as the program does it: an XDG autostart file under HOME.
    shell::AutostartFile autostart("/usr/bin/quorlink");
    AppHandle h{std::make_shared<App>(), &runtime.context(), &shell, &autostart};
    boost::asio::co_spawn(runtime.context(), auth_task(h), boost::asio::detached);
    say("ready");
    for (std::string line; std::getline(std::cin, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("id") || !j.contains("cmd")) {
            say("error -1 malformed command line");
            continue;
        }
        long id = j["id"].get<long>();
        auto args = j.value("args", nlohmann::json::object());
        if (!invoke_handler(h, {j["cmd"].get<std::string>(), args, std::make_shared<PrintingReply>(id)}))
            say(fmt::format("error {} Command {} not found", id, j["cmd"].get<std::string>()));
    }
    // Stdin closed: the machine goes away as a quit does.
    auto stop = boost::asio::co_spawn(runtime.context(), net_stop(*h.state), boost::asio::use_future);
    stop.wait_for(std::chrono::seconds(5));
    std::fflush(stdout);
    std::_Exit(0);
}
