// Calling the dispatcher from a test and waiting for the answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"

namespace ql_test {

// The answer as text: the JSON result, "bytes", or "error: " and the message.
struct Waiting : quorlink_desktop::shell::Reply {
    std::promise<std::string> promise;
    std::shared_future<std::string> answer = promise.get_future().share();
    void resolve(const nlohmann::ordered_json& v) override { promise.set_value(v.dump()); }
    void resolve_bytes(std::vector<std::uint8_t>) override { promise.set_value("bytes"); }
    void reject(std::string m) override { promise.set_value("error: " + m); }
    std::string get(std::chrono::seconds limit = std::chrono::seconds(30)) const {
        if (answer.wait_for(limit) != std::future_status::ready) return "(no answer)";
        return answer.get();
    }
};

// An answer given inside the call, kept as it came.
struct Recorded : quorlink_desktop::shell::Reply {
    std::optional<nlohmann::ordered_json> value;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<std::string> error;
    void resolve(const nlohmann::ordered_json& v) override { value = v; }
    void resolve_bytes(std::vector<std::uint8_t> b) override { bytes = std::move(b); }
    void reject(std::string m) override { error = std::move(m); }
};

inline std::shared_ptr<Waiting> call(const quorlink_desktop::AppHandle& h, std::string cmd, nlohmann::json args) {
    auto r = std::make_shared<Waiting>();
    EXPECT_TRUE(quorlink_desktop::invoke_handler(h, {cmd, std::move(args), r})) << cmd;
    return r;
}

}  // namespace ql_test
