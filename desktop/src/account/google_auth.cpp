#include "account/google_auth.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <rc_net/async.hpp>
#include <rc_net/blocking.hpp>
#include <rc_net/http_client.hpp>
#include <rc_net/web_crypto.hpp>

#include "config.hpp"
#include "platform/open_url.hpp"

namespace quorlink_desktop::google_auth {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using rc_net::fail;

namespace {

using rc_net::tuple_awaitable;
constexpr std::size_t redirect_read_bytes = 4096;
// A browser that connected sends its request at once; this bounds a silent one.
constexpr auto request_read_wait = std::chrono::seconds(10);

}  // namespace

FlowSettings settings_from_environment() {
    FlowSettings s;
    s.auth_endpoint = google_auth_url();
    s.token_endpoint = google_token_url();
    s.opener = url_opener();
    return s;
}

std::string q(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string urldecode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size()) {
            int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) bytes += static_cast<char>(hi * 16 + lo);
            else bytes += '%';
            i += 2;
        } else {
            bytes += c;
        }
    }
    return utf8_lossy(bytes);
}

std::pair<std::string, std::string> gen_pkce() {
    std::string verifier = rc_net::web::base64url(rc_net::web::random_bytes(32));
    return {verifier, rc_net::web::base64url(rc_net::web::sha256(verifier))};
}

std::string build_auth_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                           std::string_view challenge, std::string_view state) {
    return fmt::format(
        "{}?response_type=code&client_id={}&redirect_uri={}&scope={}&code_challenge={}&code_challenge_method=S256"
        "&access_type=offline&prompt=consent&state={}",
        endpoint, q(client_id), q(redirect_uri), q("openid email profile"), q(challenge), q(state));
}

std::vector<std::pair<std::string, std::string>> token_form(std::string_view code, std::string_view client_id,
                                                            const std::optional<std::string>& client_secret,
                                                            std::string_view redirect_uri, std::string_view verifier) {
    std::vector<std::pair<std::string, std::string>> f{{"code", std::string(code)},
                                                       {"client_id", std::string(client_id)},
                                                       {"redirect_uri", std::string(redirect_uri)},
                                                       {"grant_type", "authorization_code"},
                                                       {"code_verifier", std::string(verifier)}};
    if (client_secret && !client_secret->empty()) f.emplace_back("client_secret", *client_secret);
    return f;
}

Redirect parse_redirect(std::string_view request_bytes) {
    std::string text = utf8_lossy(request_bytes);
    std::string_view line = text;
    line = line.substr(0, line.find('\n'));
    // The second word of the request line is the target; method and path are not checked.
    std::string_view target;
    {
        constexpr std::string_view ws = " \t\r\v\f";
        auto w1 = line.find_first_not_of(ws);
        auto e1 = w1 == std::string_view::npos ? w1 : line.find_first_of(ws, w1);
        auto w2 = e1 == std::string_view::npos ? e1 : line.find_first_not_of(ws, e1);
        if (w2 != std::string_view::npos) target = line.substr(w2, line.find_first_of(ws, w2) - w2);
    }
    Redirect r;
    auto qm = target.find('?');
    if (qm == std::string_view::npos) return r;
    std::string_view query = target.substr(qm + 1);
    query = query.substr(0, query.find('?'));
    while (true) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            auto key = piece.substr(0, eq);
            auto value = piece.substr(eq + 1);
            if (key == "code") r.code = urldecode(value);
            else if (key == "state") r.state = urldecode(value);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return r;
}

std::string reply_page() {
    std::string body = "<html><body style='font-family:sans-serif'>You can close this tab and return to Quorlink.</body></html>";
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

namespace {

// Waits for the browser's request on the listener; the bytes of its first read.
asio::awaitable<rc_net::Result<std::string>> read_redirect(tcp::acceptor& listener, std::chrono::seconds wait) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    asio::steady_timer deadline(ex, wait);
    auto accepted = co_await (listener.async_accept(sock, tuple_awaitable) || deadline.async_wait(tuple_awaitable));
    if (accepted.index() == 1) co_return fail("no browser redirect within {} s", wait.count());
    if (auto [ec] = std::get<0>(accepted); ec) co_return fail("accept loopback redirect");

    std::array<char, redirect_read_bytes> buf{};
    asio::steady_timer read_deadline(ex, request_read_wait);
    auto read = co_await (sock.async_read_some(asio::buffer(buf), tuple_awaitable) ||
                          read_deadline.async_wait(tuple_awaitable));
    std::size_t n = 0;
    if (read.index() == 0) {
        auto [ec, got] = std::get<0>(read);
        n = ec ? 0 : got;  // a read error counts as nothing read
    }
    std::string reply = reply_page();
    co_await asio::async_write(sock, asio::buffer(reply), tuple_awaitable);
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    co_return std::string(buf.data(), n);
}

}  // namespace

asio::awaitable<rc_net::Result<std::string>> run_loopback_flow(std::string client_id,
                                                               std::optional<std::string> client_secret,
                                                               FlowSettings settings) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener(ex);
    boost::system::error_code ec;
    tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    listener.open(loopback.protocol(), ec);
    if (!ec) listener.bind(loopback, ec);
    if (!ec) listener.listen(1, ec);
    if (ec) co_return fail("bind loopback");
    auto local = listener.local_endpoint(ec);
    if (ec) co_return fail("{}", ec.message());

    std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", local.port());
    auto [verifier, challenge] = gen_pkce();
    std::string state = rc_net::web::base64url(rc_net::web::random_bytes(16));
    std::string url = build_auth_url(settings.auth_endpoint, client_id, redirect_uri, challenge, state);

    if (!platform::open_url(settings.opener, url)) co_return fail("open browser for Google consent");

    auto op = read_redirect(listener, settings.redirect_wait);
    auto request = co_await std::move(op);
    listener.close(ec);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto got = parse_redirect(*request);
    // The state check comes first: a redirect without it, an error one too, fails here.
    if (got.state != state) co_return fail("oauth state mismatch — aborting (possible CSRF)");
    if (got.code.empty()) co_return fail("no authorization code returned (consent denied?)");

    std::string form;
    for (const auto& [k, v] : token_form(got.code, client_id, client_secret, redirect_uri, verifier))
        form += (form.empty() ? "" : "&") + k + "=" + q(v);
    rc_net::http::Request req;
    req.url = settings.token_endpoint;
    req.body = std::move(form);
    req.content_type = "application/x-www-form-urlencoded";
    req.timeout = settings.exchange_wait;
    auto job = [req = std::move(req)] { return rc_net::http::perform(req); };
    auto answer = co_await rc_net::run_blocking(std::move(job));
    if (!answer) {
        if (answer.error().kind == rc_net::http::Failure::Kind::no_answer) co_return fail("token exchange");
        co_return fail("read token response");
    }
    std::string body = utf8_lossy(answer->body);
    if (answer->status < 200 || answer->status >= 300)
        co_return fail("token exchange rejected ({}): {}", rc_net::http::status_text(answer->status), trim(body));
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("id_token") || !j["id_token"].is_string()) co_return fail("parse token response");
    co_return j["id_token"].get<std::string>();
}

}  // namespace quorlink_desktop::google_auth
