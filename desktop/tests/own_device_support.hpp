// Machines of one account for the own-device tests: a headless core in a
// process of its own (core_peer), TOTP codes from oathtool that each step
// serves once, and the settings that point a machine at rc-signal and its
// stand-in identity provider.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ql_test/process.hpp"

namespace ql_test {

// The settings of one machine: its own HOME (prefs, token, log), the
// account's e-mail at the stand-in, no Secret Service.
inline std::vector<std::string> machine_env(const std::string& home, const std::string& user, const std::string& email,
                                            const std::string& http_base, const std::string& client_id,
                                            const std::string& fake_browser) {
    return {"HOME=" + home,
            "USER=" + user,
            "RC_LOG_FILE=" + home + "/quorlink.log",
            "RC_SIGNAL_URL=ws" + http_base.substr(4) + "/ws",
            "RC_GOOGLE_CLIENT_ID=" + client_id,
            "RC_GOOGLE_AUTH_URL=" + http_base + "/idp/authorize",
            "RC_GOOGLE_TOKEN_URL=" + http_base + "/idp/token",
            "RC_URL_OPENER=" + fake_browser,
            "FAKE_BROWSER_EMAIL=" + email,
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
            "-RC_AUTOHOST",
            "-RC_AUTOVIEW"};
}

// TOTP codes of one account: each 30 s step is accepted once, and a code
// of the next step already is; a third code in one step waits for the next.
class CodeClock {
public:
    explicit CodeClock(std::string secret) : secret_(std::move(secret)) {}
    std::string next() {
        auto now = unix_now();
        std::int64_t step = std::max(now / 30, last_ + 1);
        // The server accepts one step ahead of its clock.
        while (unix_now() / 30 + 1 < step) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        last_ = step;
        auto out = run_capture(fmt::format("oathtool --totp -b -N @{} '{}'", step * 30 + 1, secret_));
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

private:
    static std::int64_t unix_now() {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::string secret_;
    std::int64_t last_ = 0;
};

#ifdef QL_CORE_PEER
// A machine: the core in a process of its own, driven by commands.
class CorePeer {
public:
    explicit CorePeer(std::vector<std::string> env) : child_(Child::piped({QL_CORE_PEER}, std::move(env))) {
        std::signal(SIGPIPE, SIG_IGN);  // a machine that died must not take the test with it
        auto l = child_.read_line(std::chrono::seconds(10));
        EXPECT_EQ(l, "ready");
    }

    // The answer: the JSON text of the result, "error: " and the message, or "bytes N".
    std::string call(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
        long id = ++next_id_;
        nlohmann::json line = {{"id", id}, {"cmd", cmd}, {"args", args}};
        child_.write(line.dump() + "\n");
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (auto it = answers_.find(id); it != answers_.end()) return it->second;
            if (!pump(end)) break;
        }
        return "(no answer to " + cmd + ")";
    }
    // Waits for an event by name; its payload, or none after the limit.
    std::optional<nlohmann::json> wait_event(const std::string& name, std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t i = seen_; i < events_.size(); ++i)
                if (events_[i].first == name) {
                    seen_ = i + 1;
                    return events_[i].second;
                }
            if (std::chrono::steady_clock::now() >= end || !pump(end)) return std::nullopt;
        }
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (auto& e : events_) out.push_back(e.first);
        return out;
    }
    void kill() { child_.kill(); }

private:
    bool pump(std::chrono::steady_clock::time_point end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        auto line = child_.read_line(std::max(left, std::chrono::milliseconds(1)));
        if (!line) return false;
        auto sp = line->find(' ');
        std::string kind = line->substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : line->substr(sp + 1);
        auto sp2 = rest.find(' ');
        std::string head = rest.substr(0, sp2);
        std::string tail = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
        if (kind == "event") events_.emplace_back(head, nlohmann::json::parse(tail, nullptr, false));
        else if (kind == "reply") answers_[std::stol(head)] = tail;
        else if (kind == "error") answers_[std::stol(head)] = "error: " + tail;
        else if (kind == "bytes") answers_[std::stol(head)] = "bytes " + tail;
        return true;
    }

    Child child_;
    long next_id_ = 0;
    std::map<long, std::string> answers_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    std::size_t seen_ = 0;
};
#endif

}  // namespace ql_test
