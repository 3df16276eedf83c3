// A shell for tests without a window: records the events the page would hear.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace ql_test {

struct RecordingShell : quorlink_desktop::shell::Shell {
    std::mutex mu;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lk(mu);
        events.emplace_back(event, payload);
    }
    // The events' names, in order.
    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        std::vector<std::string> names;
        for (auto& e : events) names.push_back(e.first);
        return names;
    }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> all() {
        std::lock_guard lk(mu);
        return events;
    }
};

}  // namespace ql_test
