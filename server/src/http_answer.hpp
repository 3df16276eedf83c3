// One HTTP request as rc-signal's HTTP side sees it, and its answer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace rc_signal {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query
    std::string content_type;
    std::string body;
};

struct HttpAnswer {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static HttpAnswer json(unsigned status, const nlohmann::json& value) {
        return HttpAnswer{status, "application/json", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
    }
    // {"error": text}, the form the program shows to its user.
    static HttpAnswer error(unsigned status, std::string text) { return json(status, {{"error", std::move(text)}}); }
};

}  // namespace rc_signal
