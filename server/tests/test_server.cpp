#include "test_server.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "credentials.hpp"
#include "form.hpp"
#include "ql_test/process.hpp"
#include "rc_net/http_client.hpp"

namespace rc_test {

namespace {
// As the real server runs: several threads, some of them the server's own.
rc_signal::ServerOptions threaded(rc_signal::ServerOptions o) {
    o.threads = 3;
    return o;
}
}  // namespace

InProcServer::InProcServer(rc_signal::ServerOptions opts) : server_(ioc_, threaded(std::move(opts))) {
    auto p = server_.listen();
    if (!p) throw std::runtime_error(p.error().message);
    port_ = *p;
    for (int i = 0; i < server_threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

InProcServer::~InProcServer() {
    std::promise<void> stopped;
    asio::post(ioc_, [&] {
        server_.stop();
        stopped.set_value();
    });
    stopped.get_future().wait();
    ioc_.stop();
    for (auto& t : threads_) t.join();
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string announced_url(const std::string& log_path) {
    const std::string banner = "listening on ";
    std::string url;
    eventually([&] {
        std::istringstream in(slurp(log_path));
        for (std::string l; std::getline(in, l);)
            if (l.starts_with(banner + "ws")) url = l.substr(banner.size());
        return !url.empty();
    }, std::chrono::seconds(30));  // a loaded machine starts the server slowly
    return url;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await sleep_for(std::chrono::milliseconds(20));
    }
    co_return true;
}

std::string seed_account(rc_signal::Accounts& accounts, const std::string& sub, const std::string& email) {
    accounts.login(sub, email);
    auto e = accounts.begin_enroll(sub, email);
    if (!e) throw std::runtime_error(e.error().message);
    auto key = rc_signal::base32_decode(e->secret_base32);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The step before now is still accepted, and leaves the current code to the test.
    auto v = accounts.check_totp(sub, rc_signal::totp_at(*key, now.count() - 30));
    if (v.kind != rc_signal::TotpVerdict::Kind::ok) throw std::runtime_error("seeding: " + v.message());
    return *key;
}

Seeded seed(rc_signal::Accounts& accounts, const std::vector<std::pair<std::string, std::string>>& account_device) {
    Seeded s;
    for (const auto& [acct, dev] : account_device) {
        if (!s.totp_key.contains(acct)) s.totp_key[acct] = seed_account(accounts, acct, acct + "@example.com");
        s.session[dev] = accounts.issue_session(acct, dev).token;
    }
    return s;
}

std::string current_code(const std::string& totp_key) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return rc_signal::totp_at(totp_key, now.count());
}

rc_signal::ServerOptions stand_in_options() {
    rc_signal::ServerOptions o;
    o.sign_in.client_id = test_client_id;
    o.sign_in.stand_in_idp = true;
    return o;
}

namespace {

std::string pct(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

rc_net::http::Response must(const rc_net::http::Request& r) {
    auto got = rc_net::http::perform(r);
    if (!got) throw std::runtime_error(got.error().description);
    return *got;
}

}  // namespace

std::string stand_in_id_token(const std::string& base, const std::string& email, const std::string& client_id) {
    std::string verifier = rc_signal::random_token();
    std::string challenge = rc_signal::base64url(rc_signal::sha256(verifier));
    std::string redirect = "http://127.0.0.1:9/callback";
    rc_net::http::Request consent;
    consent.url = base + "/idp/authorize?response_type=code&client_id=" + pct(client_id) +
                  "&redirect_uri=" + pct(redirect) + "&scope=openid%20email%20profile&code_challenge=" + challenge +
                  "&code_challenge_method=S256&state=s";
    consent.body = "decision=allow&email=" + pct(email);
    consent.content_type = "application/x-www-form-urlencoded";
    auto back = must(consent);
    auto q = back.redirect_url.find('?');
    auto fields = rc_signal::form_fields(q == std::string::npos ? "" : back.redirect_url.substr(q + 1));
    if (back.status != 302 || !fields || !fields->contains("code"))
        throw std::runtime_error("the stand-in's consent did not redirect with a code: " + back.body);

    rc_net::http::Request exchange;
    exchange.url = base + "/idp/token";
    exchange.content_type = "application/x-www-form-urlencoded";
    exchange.body = "grant_type=authorization_code&code=" + pct(fields->at("code")) + "&client_id=" + pct(client_id) +
                    "&redirect_uri=" + pct(redirect) + "&code_verifier=" + verifier;
    auto tok = must(exchange);
    auto j = nlohmann::json::parse(tok.body, nullptr, false);
    if (tok.status != 200 || !j.is_object() || !j.contains("id_token"))
        throw std::runtime_error("the stand-in's token endpoint refused: " + tok.body);
    return j["id_token"].get<std::string>();
}

Posted post_json(const std::string& base, const std::string& path, const nlohmann::json& body) {
    rc_net::http::Request r;
    r.url = base + path;
    r.body = body.dump();
    r.content_type = "application/json";
    auto got = must(r);
    return Posted{got.status, nlohmann::json::parse(got.body, nullptr, false)};
}

std::string oathtool_code(const std::string& secret_base32, int steps_ahead) {
    std::string out = ql_test::run_capture(fmt::format("oathtool --totp -b -N 'now + {} seconds' '{}'", 30 * steps_ahead,
                                                       secret_base32));
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace rc_test
