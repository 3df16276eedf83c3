#include "rc_net/http_client.hpp"

#include <cstdlib>
#include <functional>
#include <mutex>

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

namespace rc_net::http {

namespace {

struct Sink {
    std::string body;
    std::size_t limit = 0;
    bool too_large = false;
    std::size_t received = 0;
    CURL* c = nullptr;
    const std::function<void(std::string_view, std::int64_t)>* on_chunk = nullptr;
};

size_t on_data(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* s = static_cast<Sink*>(user);
    size_t n = size * nmemb;
    if (s->received + n > s->limit) {
        s->too_large = true;
        return 0;
    }
    s->received += n;
    if (s->on_chunk && *s->on_chunk) {
        curl_off_t len = -1;
        curl_easy_getinfo(s->c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        (*s->on_chunk)(std::string_view(ptr, n), static_cast<std::int64_t>(len));
    } else {
        s->body.append(ptr, n);
    }
    return n;
}

struct Easy {
    CURL* c = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        if (headers) curl_slist_free_all(headers);
        if (c) curl_easy_cleanup(c);
    }
};

}  // namespace

std::expected<Response, Failure> perform(const Request& req) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto no_answer = [&](std::string_view why, bool too_large = false) {
        return std::unexpected(Failure{Failure::Kind::no_answer, 0,
                                       fmt::format("error sending request for url ({}): {}", req.url, why),
                                       std::string(why), too_large});
    };
    Easy e;
    if (!e.c) return no_answer("cannot start the HTTP client");
    Sink sink{{}, req.max_body_bytes, false, 0, e.c, &req.on_chunk};
    char errbuf[CURL_ERROR_SIZE] = "";
    CURL* c = e.c;
    const char* protocols = req.https_only ? "https" : "http,https";
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    if (req.max_redirects > 0) {
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.connect_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    if (req.stall_window.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_window.count()));
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
    // libcurl ignores SSL_CERT_FILE; the program's one trust setting is passed on here.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (req.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        std::string ct = "Content-Type: " + req.content_type;
        e.headers = curl_slist_append(e.headers, ct.c_str());
        // No "Expect: 100-continue" round trip for small bodies.
        e.headers = curl_slist_append(e.headers, "Expect:");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, e.headers);
    } else if (req.method != "GET") {
        return no_answer(fmt::format("unsupported method {}", req.method));
    }

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    std::string why = *errbuf ? errbuf : curl_easy_strerror(rc);
    if (sink.too_large) why = fmt::format("the answer is larger than {} bytes", req.max_body_bytes);
    if (rc != CURLE_OK && status == 0) return no_answer(why, sink.too_large);
    if (rc != CURLE_OK)
        return std::unexpected(Failure{Failure::Kind::body_unreadable, status,
                                       fmt::format("error reading response body: {}", why), why,
                                       sink.too_large});
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    return Response{status, std::move(sink.body), location ? location : ""};
}

std::string_view reason_phrase(long status) {
    namespace bh = boost::beast::http;
    if (status < 100 || status > 999) return {};
    // Beast also names three statuses of one server's own (444, 499, 599) that no standard registers.
    if (status == 444 || status == 499 || status == 599) return {};
    // And lacks two that are registered (RFC 8297, RFC 8470).
    if (status == 103) return "Early Hints";
    if (status == 425) return "Too Early";
    auto s = bh::int_to_status(static_cast<unsigned>(status));
    if (s == bh::status::unknown) return {};
    auto r = bh::obsolete_reason(s);
    return std::string_view(r.data(), r.size());
}

std::string status_text(long status) {
    auto r = reason_phrase(status);
    return fmt::format("{} {}", status, r.empty() ? std::string_view("<unknown status code>") : r);
}

}  // namespace rc_net::http
