// One HTTP request at a time over libcurl, for the account server, the
// identity provider and the identity provider's key set.
//
// perform() blocks its thread until the answer is in or the time limit has
// passed: call it from the blocking pool or a thread of its own, never from
// the runtime's workers. Redirects are followed only where a request asks
// (a request may carry a credential in its body). TLS is verified against the
// system's trust, or against SSL_CERT_FILE when that is set. Only http and
// https are spoken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace rc_net::http {

struct Request {
    std::string method = "POST";  // "GET" or "POST"
    std::string url;
    std::string body;             // POST only
    std::string content_type;     // POST only
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // the whole request; 0: none
    std::size_t max_body_bytes = std::size_t{4} << 20;
    std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own
    // Non-zero: the request stops once under one byte a second arrived for this long.
    std::chrono::seconds stall_window{0};
    int max_redirects = 0;    // redirects to follow; 0: handed back, never followed
    bool https_only = false;  // across redirects too
    std::string user_agent = "Quorlink";
    // When set, the body goes here chunk by chunk, not into Response::body;
    // content_length is the announced length, -1 when none was announced.
    std::function<void(std::string_view chunk, std::int64_t content_length)> on_chunk;
};

struct Response {
    long status = 0;
    std::string body;
    std::string redirect_url;  // where a 3xx answer points (never followed)
};

struct Failure {
    enum class Kind {
        no_answer,      // not sent, or no status line came back (the URL is named)
        body_unreadable,  // a status came, the body did not arrive whole
    };
    Kind kind = Kind::no_answer;
    long status = 0;  // body_unreadable only
    std::string description;
    std::string reason;       // the description without the URL or its framing
    bool too_large = false;   // the body passed max_body_bytes
};

std::expected<Response, Failure> perform(const Request& req);

// The standard reason phrase of a status ("Unauthorized" for 401), or an
// empty view for a status without one.
std::string_view reason_phrase(long status);

// "{status} {reason}", with "<unknown status code>" for a status without one.
std::string status_text(long status);

}  // namespace rc_net::http
