// rc-signal's account half: ID tokens, the second factor against oathtool,
// trusted devices, the state file and the endpoints' answers to bad requests.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "credentials.hpp"
#include "id_token.hpp"
#include "ql_test/prerequisite.hpp"
#include "ql_test/process.hpp"
#include "ql_test/sqlite.hpp"
#include "rc_net/atomic_file.hpp"
#include "rc_net/http_client.hpp"
#include "rc_net/signal_ws.hpp"
#include "stand_in_idp.hpp"
#include "test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using rc_net::signal::Msg;
using rc_test::InProcServer;
using rc_test::post_json;
using namespace std::chrono_literals;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A folder of the test's own, gone at its end.
struct ScratchDir {
    fs::path path;
    explicit ScratchDir(const char* name) : path(fs::temp_directory_path() / fmt::format("{}-{}", name, ::getpid())) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchDir() { fs::remove_all(path); }
};

std::string error_of(const rc_test::Posted& p) {
    return fmt::format("{} {}", p.status, p.body.is_object() ? p.body.value("error", "") : p.body.dump());
}

TEST(IdToken, verification_table) {
    rc_signal::StandInIdp idp, other;
    rc_signal::IdTokenRules rules{"client-1", {"https://issuer.example"}};
    auto now = unix_now();
    json good = {{"iss", "https://issuer.example"}, {"aud", "client-1"}, {"sub", "u1"}, {"email", "u@example.com"},
                 {"email_verified", true}, {"iat", now}, {"exp", now + 600}};
    auto with = [&](const char* key, json value) {
        json c = good;
        if (value.is_null()) c.erase(key);
        else c[key] = value;
        return idp.sign(c);
    };
    std::string valid = idp.sign(good);
    // The same header and signature over another payload.
    auto d1 = valid.find('.'), d2 = valid.rfind('.');
    json forged_claims = good;
    forged_claims["email"] = "mallory@example.com";
    std::string forged = valid.substr(0, d1 + 1) + rc_signal::base64url(forged_claims.dump()) + valid.substr(d2);
    std::string none_alg = rc_signal::base64url(R"({"alg":"none","kid":"x"})") + "." +
                           rc_signal::base64url(good.dump()) + ".";

    struct Row {
        const char* name;
        std::string token;
        const char* outcome;  // "ok" or the first failing check
    } rows[] = {
        {"valid", valid, "ok"},
        {"audience in a list", with("aud", json::array({"other", "client-1"})), "ok"},
        {"e-mail verified as text", with("email_verified", "true"), "ok"},
        {"payload changed after signing", forged, "bad signature"},
        {"signed by another key", other.sign(good), "unknown signing key"},
        {"wrong audience", with("aud", "client-2"), "wrong audience"},
        {"no audience", with("aud", nullptr), "wrong audience"},
        {"wrong issuer", with("iss", "https://evil.example"), "wrong issuer"},
        {"expired", with("exp", now - 120), "expired"},
        {"expired within the leeway", with("exp", now - 30), "ok"},
        {"issued in the future", with("iat", now + 3600), "issued in the future"},
        {"not valid for an hour", with("nbf", now + 3600), "not valid yet"},
        {"not valid for seconds within the leeway", with("nbf", now + 30), "ok"},
        {"valid since a while", with("nbf", now - 3600), "ok"},
        {"no expiry", with("exp", nullptr), "bad time claim"},
        {"expiry with a fraction", with("exp", static_cast<double>(now) + 600.5), "bad time claim"},
        {"expiry as text", with("exp", std::to_string(now + 600)), "bad time claim"},
        {"expiry past any clock", with("exp", 1e300), "bad time claim"},
        {"expiry past the year 9999", with("exp", std::int64_t{253402300800}), "bad time claim"},
        {"expiry before 1970", with("exp", -1), "bad time claim"},
        {"not-before with a fraction", with("nbf", static_cast<double>(now) - 0.5), "bad time claim"},
        {"issued-at as text", with("iat", "now"), "bad time claim"},
        {"no e-mail", with("email", nullptr), "no subject or e-mail"},
        {"e-mail not verified", with("email_verified", false), "e-mail not verified"},
        {"algorithm none", none_alg, "unsupported algorithm"},
        {"two parts", "abc.def", "malformed token"},
        {"four parts", valid + ".x", "malformed token"},
        {"not base64url", "a+b.c/d.e=f", "malformed token"},
        {"header not JSON", rc_signal::base64url("nope") + ".e30.", "malformed token"},
        {"empty", "", "malformed token"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = rc_signal::verify_id_token(r.token, idp.keys(), rules, now);
        EXPECT_EQ(got ? std::string("ok") : got.error().message, r.outcome);
        if (got) {
            EXPECT_EQ(got->sub, "u1");
        }
    }
}

TEST(Accounts, tokens_expire_with_their_lifetimes_and_device_use_renews_them) {
    std::int64_t clock = unix_now();
    rc_signal::AccountOptions o;
    o.session_ttl = 60s;
    o.device_ttl = 600s;
    rc_signal::Accounts a(o, [&] { return clock; });
    rc_test::seed_account(a, "sub", "e@example.com");  // seeded on the real clock, harmless here
    auto s = a.issue_session("sub", std::nullopt, /*may_enroll=*/true);
    EXPECT_TRUE(a.session(s.token));
    auto dev = a.enroll_device(s.token, "Desk");
    ASSERT_TRUE(dev) << dev.error().message;
    EXPECT_EQ(a.session(s.token)->device, dev->id);  // the session now speaks for the new device
    clock += 61;
    EXPECT_FALSE(a.session(s.token));
    EXPECT_FALSE(a.enroll_device(s.token, "Desk"));
    using Kind = rc_signal::Accounts::DeviceSession::Kind;
    clock += 500;  // 561 s after the enrolment
    auto again = a.device_session(dev->device_token);
    ASSERT_EQ(again.kind, Kind::ok);
    EXPECT_EQ(again.session.device_id, dev->id);
    clock += 599;  // within the lifetime counted from the last use
    EXPECT_EQ(a.device_session(dev->device_token).kind, Kind::ok);
    clock += 601;
    EXPECT_EQ(a.device_session(dev->device_token).kind, Kind::unknown);
    EXPECT_TRUE(a.trusted("sub").empty());
    EXPECT_FALSE(a.session("not a token"));
}

struct Signed {
    std::string id_token;
    std::string secret;
};

// Signs in at the stand-in and sets up the second factor; the session of the first code.
Signed sign_up(const InProcServer& srv, const std::string& email) {
    Signed s{rc_test::stand_in_id_token(srv.http_base(), email), ""};
    auto e = post_json(srv.http_base(), "/auth/enroll", {{"id_token", s.id_token}});
    if (e.status != 200) throw std::runtime_error(error_of(e));
    s.secret = e.body["secret_base32"];
    return s;
}

TEST(Accounts, second_factor_with_codes_from_oathtool) {
    QL_REQUIRE(ql_test::on_path("oathtool"), "oathtool (package oathtool)");
    InProcServer srv(rc_test::stand_in_options());
    auto base = srv.http_base();
    auto id = rc_test::stand_in_id_token(base, "ana@example.com");

    auto login = post_json(base, "/auth/login", {{"id_token", id}});
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.body["email"], "ana@example.com");
    EXPECT_EQ(login.body["enrolled"], false);
    EXPECT_TRUE(login.body["sub"].is_string());

    auto e = post_json(base, "/auth/enroll", {{"id_token", id}});
    ASSERT_EQ(e.status, 200) << e.body;
    std::string secret = e.body["secret_base32"];
    EXPECT_EQ(e.body["otpauth_url"], "otpauth://totp/Quorlink%3Aana%40example.com?secret=" + secret +
                                         "&issuer=Quorlink&algorithm=SHA1&digits=6&period=30");
    // Until a code is accepted the account has no second factor, and a new enrolment replaces the secret.
    auto e2 = post_json(base, "/auth/enroll", {{"id_token", id}});
    ASSERT_EQ(e2.status, 200);
    EXPECT_NE(e2.body["secret_base32"], secret);
    EXPECT_EQ(error_of(post_json(base, "/auth/totp", {{"code", rc_test::oathtool_code(secret)}, {"id_token", id}})),
              "401 invalid 2FA code");
    secret = e2.body["secret_base32"];

    std::string code = rc_test::oathtool_code(secret);
    auto ok = post_json(base, "/auth/totp", {{"code", code}, {"id_token", id}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body["email"], "ana@example.com");
    EXPECT_EQ(ok.body["expires_in"], 7200);
    EXPECT_EQ(ok.body["session"].get<std::string>().size(), 43u);
    // A code is good once.
    EXPECT_EQ(error_of(post_json(base, "/auth/totp", {{"code", code}, {"id_token", id}})),
              "401 this 2FA code was already used — wait for the next one");
    // The next step's code is accepted within the skew window.
    auto next = post_json(base, "/auth/totp", {{"code", rc_test::oathtool_code(secret, 1)}, {"id_token", id}});
    EXPECT_EQ(next.status, 200) << next.body;
    EXPECT_NE(next.body["session"], ok.body["session"]);

    EXPECT_EQ(post_json(base, "/auth/login", {{"id_token", id}}).body["enrolled"], true);
    // A second factor in place is not replaced by the identity alone.
    EXPECT_EQ(error_of(post_json(base, "/auth/enroll", {{"id_token", id}})), "409 2FA is already set up for this account");
}

TEST(Accounts, wrong_codes_lock_the_account_for_a_while) {
    QL_REQUIRE(ql_test::on_path("oathtool"), "oathtool (package oathtool)");
    auto opts = rc_test::stand_in_options();
    opts.accounts.totp_attempts = 3;
    // Long enough that a busy machine's steps stay inside the lock.
    opts.accounts.totp_lock = 5s;
    InProcServer srv(opts);
    auto s = sign_up(srv, "bo@example.com");
    auto base = srv.http_base();
    auto attempt = [&](const std::string& code) {
        return error_of(post_json(base, "/auth/totp", {{"code", code}, {"id_token", s.id_token}}));
    };
    std::string right = rc_test::oathtool_code(s.secret);
    std::string wrong = right == "000000" ? "111111" : "000000";
    const std::regex locked("429 too many wrong 2FA codes — try again in [1-5] s");
    EXPECT_EQ(attempt(wrong), "401 invalid 2FA code");
    EXPECT_EQ(attempt(wrong), "401 invalid 2FA code");
    auto third = attempt(wrong);
    EXPECT_TRUE(std::regex_match(third, locked)) << third;
    // While locked even the right code is refused; the own-device connect is refused the same way.
    auto during = attempt(right);
    EXPECT_TRUE(std::regex_match(during, locked)) << during;
    std::this_thread::sleep_for(5100ms);
    EXPECT_EQ(attempt(rc_test::oathtool_code(s.secret)).substr(0, 4), "200 ");
}

// Registers a presence socket with the session; gives the registered device id.
asio::awaitable<std::string> register_host(rc_net::signal::Ws& ws, std::string url, std::string session) {
    auto c = co_await rc_net::signal::connect_ws(url);
    if (!c) throw std::runtime_error(c.error().message);
    ws = std::move(*c);
    Msg reg = Msg::Register{session, "Desk"};
    co_await rc_net::signal::send(ws, reg);
    auto r = co_await rc_net::signal::recv(ws);
    if (!r || !r->get_if<Msg::Registered>()) throw std::runtime_error("not registered");
    co_return r->get_if<Msg::Registered>()->device_id;
}

TEST(Accounts, devices_enrol_list_and_are_revoked_by_id) {
    QL_REQUIRE(ql_test::on_path("oathtool"), "oathtool (package oathtool)");
    InProcServer srv(rc_test::stand_in_options());
    auto base = srv.http_base();
    auto s = sign_up(srv, "cy@example.com");
    // Two machines of one account, both named "Desk": the current code and the next step's.
    std::string sessions[2], ids[2], tokens[2];
    for (int i = 0; i < 2; ++i) {
        auto t = post_json(base, "/auth/totp", {{"code", rc_test::oathtool_code(s.secret, i)}, {"id_token", s.id_token}});
        ASSERT_EQ(t.status, 200) << t.body;
        sessions[i] = t.body["session"];
        auto d = post_json(base, "/auth/device-enroll", {{"name", "Desk"}, {"session", sessions[i]}});
        ASSERT_EQ(d.status, 200) << d.body;
        ids[i] = d.body["id"];
        tokens[i] = d.body["device_token"];
    }
    ASSERT_NE(ids[0], ids[1]);
    auto listed = post_json(base, "/auth/trusted-list", {{"session", sessions[1]}});
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body["devices"].size(), 2u);

    // The first machine advertises itself; the second sees it, the first does not see itself.
    rc_test::Client cl(1);
    rc_net::signal::Ws host;
    EXPECT_EQ(cl.run(register_host(host, srv.url(), sessions[0])), ids[0]);
    EXPECT_EQ(post_json(base, "/auth/devices", {{"session", sessions[1]}}).body,
              json::parse(fmt::format(R"({{"devices":[{{"device_id":"{}","name":"Desk","paired":false}}]}})", ids[0])));
    EXPECT_EQ(post_json(base, "/auth/devices", {{"session", sessions[0]}}).body, json::parse(R"({"devices":[]})"));

    // Revoking one machine by its id leaves its namesake trusted.
    auto revoked = post_json(base, "/auth/trusted-revoke", {{"id", ids[0]}, {"session", sessions[1]}});
    EXPECT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(error_of(post_json(base, "/auth/device-session", {{"device_token", tokens[0]}})),
              "401 invalid device token (401)");
    EXPECT_EQ(post_json(base, "/auth/device-session", {{"device_token", tokens[1]}}).status, 200);
    EXPECT_EQ(error_of(post_json(base, "/auth/devices", {{"session", sessions[0]}})), "401 invalid session");
    auto gone = cl.run([](rc_net::signal::Ws& ws) -> asio::awaitable<std::string> {
        for (;;) {
            auto m = co_await rc_net::signal::recv(ws);
            if (!m) co_return "(no error)";
            if (auto* e = m->get_if<Msg::Error>()) co_return e->reason;
        }
    }(host));
    EXPECT_EQ(gone, "device revoked");
    EXPECT_EQ(post_json(base, "/auth/trusted-list", {{"session", sessions[1]}}).body["devices"].size(), 1u);
    EXPECT_EQ(error_of(post_json(base, "/auth/trusted-revoke", {{"id", ids[0]}, {"session", sessions[1]}})),
              "404 no such device");
    // Another account cannot revoke this one's device.
    auto other = sign_up(srv, "dee@example.com");
    auto ot = post_json(base, "/auth/totp", {{"code", rc_test::oathtool_code(other.secret)}, {"id_token", other.id_token}});
    ASSERT_EQ(ot.status, 200);
    EXPECT_EQ(error_of(post_json(base, "/auth/trusted-revoke", {{"id", ids[1]}, {"session", ot.body["session"]}})),
              "404 no such device");
}

// What a copied device token can do: sessions, within a budget, but no new
// trusted device; only the session of a 2FA code enrols one, once, and an
// account trusts a bounded number.
TEST(Accounts, only_the_session_of_a_2fa_code_enrols_a_device_and_only_once) {
    QL_REQUIRE(ql_test::on_path("oathtool"), "oathtool (package oathtool)");
    auto opts = rc_test::stand_in_options();
    opts.accounts.max_devices = 2;
    InProcServer srv(opts);
    auto base = srv.http_base();
    auto s = sign_up(srv, "hal@example.com");
    // The three codes a moment accepts, oldest first: each opens a session.
    std::string sessions[3];
    for (int i = 0; i < 3; ++i) {
        auto t = post_json(base, "/auth/totp", {{"code", rc_test::oathtool_code(s.secret, i - 1)}, {"id_token", s.id_token}});
        ASSERT_EQ(t.status, 200) << t.body;
        sessions[i] = t.body["session"];
    }
    std::string token;
    auto enrol = [&](const std::string& session) {
        auto d = post_json(base, "/auth/device-enroll", {{"name", "Desk"}, {"session", session}});
        if (d.status == 200) token = d.body["device_token"];
        return error_of(d);
    };
    auto device_session = [&] {
        auto d = post_json(base, "/auth/device-session", {{"device_token", token}});
        return d.status == 200 ? d.body["session"].get<std::string>() : error_of(d);
    };
    const std::string once = "403 a device is enrolled only with the session of a 2FA code, and only once";
    EXPECT_EQ(enrol(sessions[0]), "200 ");
    EXPECT_EQ(enrol(sessions[0]), once);
    std::string stolen = device_session();
    ASSERT_EQ(stolen.size(), 43u) << stolen;
    EXPECT_EQ(enrol(stolen), once);
    EXPECT_EQ(enrol(sessions[1]), "200 ");
    EXPECT_EQ(enrol(sessions[2]),
              "409 this account already trusts 2 devices, the most it may: sign out on one you no longer use");
    EXPECT_EQ(post_json(base, "/auth/trusted-list", {{"session", sessions[2]}}).body["devices"].size(), 2u);
    // Sessions of a token come within a budget; the refusal is not one the program deletes its token for.
    std::string refused;
    for (int i = 0; i < 25 && refused.empty(); ++i)
        if (auto got = device_session(); got.size() != 43) refused = got;
    // The wait it names counts down from 3 s while the loop runs.
    EXPECT_TRUE(std::regex_match(
        refused, std::regex("429 too many sessions asked for with this device token: try again in [1-3] s")))
        << refused;
    EXPECT_EQ(refused.find("401"), std::string::npos);
}

TEST(Accounts, a_device_session_replaces_the_last_and_keeps_to_its_budget) {
    std::int64_t clock = unix_now();
    rc_signal::AccountOptions o;
    o.device_session_burst = 3;
    o.device_session_interval = 10s;
    o.replaced_session_grace = 60s;
    rc_signal::Accounts a(o, [&] { return clock; });
    rc_test::seed_account(a, "sub", "ivy@example.com");
    auto enrolling = a.issue_session("sub", std::nullopt, true);
    auto dev = a.enroll_device(enrolling.token, "Desk");
    ASSERT_TRUE(dev);
    using Kind = rc_signal::Accounts::DeviceSession::Kind;
    auto first = a.device_session(dev->device_token);
    auto second = a.device_session(dev->device_token);
    ASSERT_EQ(second.kind, Kind::ok);
    // A replaced session serves the requests already under way, for a minute.
    clock += 59;
    EXPECT_TRUE(a.session(first.session.token));
    clock += 2;
    EXPECT_FALSE(a.session(enrolling.token));
    EXPECT_FALSE(a.session(first.session.token));
    EXPECT_TRUE(a.session(second.session.token));
    // A burst of three, then one each ten seconds.
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
        auto d = a.device_session(dev->device_token);
        got.push_back(d.kind == Kind::ok ? "ok" : fmt::format("wait {}", d.retry_after_s));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"ok", "ok", "ok", "wait 10"}));
    clock += 10;
    EXPECT_EQ(a.device_session(dev->device_token).kind, Kind::ok);
    EXPECT_EQ(a.device_session(dev->device_token).kind, Kind::too_many);
}

// Wrong codes count for a day, whatever came between them, and the count is
// kept in the store: a restart forgets none.
TEST(Accounts, the_daily_cap_of_wrong_codes_slides_and_survives_a_restart) {
    ScratchDir dir("rc-signal-cap");
    std::int64_t clock = unix_now();
    rc_signal::AccountOptions o;
    o.totp_attempts = 100;  // the run of wrong codes is not the matter here
    o.totp_daily_max = 3;
    o.state_file = (dir.path / "accounts.db").string();
    auto accounts = std::make_unique<rc_signal::Accounts>(o, [&] { return clock; });
    ASSERT_TRUE(accounts->load());
    auto key = rc_test::seed_account(*accounts, "sub", "jo@example.com");
    auto right = [&] { return rc_signal::totp_at(key, clock); };
    auto check = [&](const std::string& code) { return accounts->check_totp("sub", code).message(); };
    const std::string wrong = "000000" == right() ? "111111" : "000000";
    EXPECT_EQ(check(wrong), "invalid 2FA code");
    clock += 3600;
    EXPECT_EQ(check(right()), "");  // a success resets nothing of the day's count
    EXPECT_EQ(check(wrong), "invalid 2FA code");
    clock += 3600;
    EXPECT_EQ(check(wrong), "too many wrong 2FA codes in a day — try again in 79200 s");
    accounts.reset();
    accounts = std::make_unique<rc_signal::Accounts>(o, [&] { return clock; });
    ASSERT_TRUE(accounts->load());
    clock += 30;
    EXPECT_EQ(check(right()), "too many wrong 2FA codes in a day — try again in 79170 s");
    // A day after the first wrong code, one more may be tried.
    clock += 79170;
    EXPECT_EQ(check(right()), "");
    EXPECT_EQ(check(wrong), "too many wrong 2FA codes in a day — try again in 3600 s");
}

// The same on the server, whichever way a code comes: the sign-in's check
// and an own-device connect.
TEST(Accounts, the_daily_cap_holds_on_the_server_across_a_restart) {
    QL_REQUIRE(ql_test::on_path("oathtool"), "oathtool (package oathtool)");
    ScratchDir dir("rc-signal-cap-server");
    auto opts = rc_test::stand_in_options();
    opts.accounts.totp_attempts = 100;
    opts.accounts.totp_daily_max = 2;
    opts.accounts.state_file = (dir.path / "accounts.db").string();
    auto srv = std::make_unique<InProcServer>(opts);
    auto s = sign_up(*srv, "lu@example.com");
    auto attempt = [&](const std::string& code) {
        return error_of(post_json(srv->http_base(), "/auth/totp", {{"code", code}, {"id_token", s.id_token}}));
    };
    const std::string right = rc_test::oathtool_code(s.secret), wrong = right == "000000" ? "111111" : "000000";
    const std::string capped = "429 too many wrong 2FA codes in a day — try again in ";
    EXPECT_EQ(attempt(wrong), "401 invalid 2FA code");
    EXPECT_TRUE(attempt(wrong).starts_with(capped));
    std::string sub = post_json(srv->http_base(), "/auth/login", {{"id_token", s.id_token}}).body["sub"];
    srv = std::make_unique<InProcServer>(opts);
    s.id_token = rc_test::stand_in_id_token(srv->http_base(), "lu@example.com");  // the new stand-in's key
    EXPECT_TRUE(attempt(right).starts_with(capped));
    auto host = srv->accounts().issue_session(sub, "dev-host").token;
    auto viewer = srv->accounts().issue_session(sub, "dev-view").token;
    rc_test::Client cl(1);
    auto connect = cl.run([](std::string u, std::string host, std::string viewer, std::string code) -> asio::awaitable<std::string> {
        rc_net::signal::Ws h;
        co_await register_host(h, u, host);
        auto v = co_await rc_net::signal::connect_ws(u);
        Msg ask = Msg::Connect{viewer, "Lap", "dev-host", code, {}};
        co_await rc_net::signal::send(*v, ask);
        for (;;) {
            auto m = co_await rc_net::signal::recv(*v);
            if (!m) co_return m.error().message;
            if (auto* r = m->get_if<Msg::ConnectResult>()) co_return r->reason;
        }
    }(srv->url(), host, viewer, right));
    EXPECT_TRUE(connect.starts_with(capped.substr(4))) << connect;
}

// Sessions asked for with a device token while the device is revoked: none
// of them outlives the revoke, whichever came first.
TEST(Accounts, a_revoke_racing_device_sessions_leaves_none_behind) {
    rc_signal::AccountOptions o;
    o.device_session_burst = 1000000;  // the race, not the budget
    rc_signal::Accounts a(o);
    rc_test::seed_account(a, "sub", "gil@example.com");
    constexpr int rounds = 20, users = 4;
    for (int r = 0; r < rounds; ++r) {
        auto dev = a.enroll_device(a.issue_session("sub", std::nullopt, true).token, "Desk");
        ASSERT_TRUE(dev);
        std::atomic<int> started{0};
        std::vector<std::string> issued[users];
        std::vector<std::thread> threads;
        for (int u = 0; u < users; ++u)
            threads.emplace_back([&, u] {
                // Until the token is refused.
                for (auto s = a.device_session(dev->device_token); s.kind == rc_signal::Accounts::DeviceSession::Kind::ok;
                     s = a.device_session(dev->device_token)) {
                    if (issued[u].empty()) ++started;
                    issued[u].push_back(s.session.token);
                }
            });
        // The revoke lands while every user is asking.
        while (started < users) std::this_thread::yield();
        ASSERT_TRUE(a.revoke("sub", dev->id));
        for (auto& t : threads) t.join();
        for (const auto& tokens : issued)
            for (const auto& t : tokens) ASSERT_FALSE(a.session(t)) << "round " << r;
    }
}

TEST(Accounts, state_file_keeps_digests_and_survives_a_restart) {
    QL_REQUIRE(ql_test::on_path("oathtool"), "oathtool (package oathtool)");
    ScratchDir dir("rc-signal-state");
    auto opts = rc_test::stand_in_options();
    const auto state = dir.path / "accounts.db";
    opts.accounts.state_file = state.string();
    std::string session, device_token, code, id_token;
    {
        InProcServer srv(opts);
        auto s = sign_up(srv, "eve@example.com");
        id_token = s.id_token;
        code = rc_test::oathtool_code(s.secret);
        auto t = post_json(srv.http_base(), "/auth/totp", {{"code", code}, {"id_token", id_token}});
        ASSERT_EQ(t.status, 200);
        session = t.body["session"];
        auto d = post_json(srv.http_base(), "/auth/device-enroll", {{"name", "Desk"}, {"session", session}});
        device_token = d.body["device_token"];
        // Written before the answer: another reader of the store sees the device at once.
        auto rows = ql_test::sqlite_rows(state.string(), "SELECT token_sha256 FROM devices");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], rc_signal::token_digest(device_token));
    }
    // What a stopped server leaves on disk, its write-ahead log too if any.
    std::string bytes = rc_test::slurp(state.string()) + rc_test::slurp(state.string() + "-wal");
    EXPECT_TRUE(bytes.starts_with(std::string("SQLite format 3\0", 16)));
    EXPECT_EQ(bytes.find(session), std::string::npos);
    EXPECT_EQ(bytes.find(device_token), std::string::npos);
    EXPECT_NE(bytes.find(rc_signal::token_digest(device_token)), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    InProcServer again(opts);
    // A clean stop keeps the live sessions for the next start.
    EXPECT_EQ(post_json(again.http_base(), "/auth/devices", {{"session", session}}).status, 200);
    EXPECT_EQ(post_json(again.http_base(), "/auth/device-session", {{"device_token", device_token}}).status, 200);
    // The restarted stand-in signs with a key of its own.
    id_token = rc_test::stand_in_id_token(again.http_base(), "eve@example.com");
    EXPECT_EQ(post_json(again.http_base(), "/auth/login", {{"id_token", id_token}}).body["enrolled"], true);
    // The used time step is remembered too.
    EXPECT_EQ(error_of(post_json(again.http_base(), "/auth/totp", {{"code", code}, {"id_token", id_token}})),
              "401 this 2FA code was already used — wait for the next one");
}

// A server that ran with the older JSON state file keeps its accounts: the
// file becomes the store at its first start, and a copy of it stays.
TEST(Accounts, an_older_json_state_file_is_carried_over_once) {
    ScratchDir dir("rc-signal-carry");
    const auto state = dir.path / "state.json";
    std::string key = "0123456789abcdefghij";
    std::string device_token = rc_signal::random_token(), session = rc_signal::random_token();
    auto now = unix_now();
    json old = {{"version", 1},
                {"accounts", {{{"sub", "sub-k"}, {"email", "kim@example.com"}, {"last_step", 0}, {"locks", 0},
                               {"locked_until", 0}, {"totp", rc_signal::base32_encode(key)}}}},
                {"devices", {{{"id", "dev-k"}, {"account", "sub-k"}, {"name", "Desk"},
                              {"token_sha256", rc_signal::token_digest(device_token)}, {"last_used", now}}}},
                {"sessions", {{{"sha256", rc_signal::token_digest(session)}, {"account", "sub-k"}, {"device", "dev-k"},
                               {"expires", now + 3600}}}}};
    ASSERT_TRUE(rc_net::write_file_atomic(state, old.dump(1), 0600, true));
    auto opts = rc_test::stand_in_options();
    opts.accounts.state_file = state.string();
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "second start");
        InProcServer srv(opts);
        auto base = srv.http_base();
        auto restored = post_json(base, "/auth/device-session", {{"device_token", device_token}});
        EXPECT_EQ(restored.status, 200) << restored.body;
        EXPECT_EQ(restored.body["device_id"], "dev-k");
        if (start == 0) {
            EXPECT_EQ(post_json(base, "/auth/trusted-list", {{"session", session}}).body,
                      json::parse(R"({"devices":[{"id":"dev-k","name":"Desk"}]})"));
            // What the session was issued by is not known: it enrols nothing.
            EXPECT_EQ(post_json(base, "/auth/device-enroll", {{"name", "Lap"}, {"session", session}}).status, 403);
        }
        auto rows = ql_test::sqlite_rows(state.string(), "SELECT sub, email, totp FROM accounts");
        EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"sub-k", "kim@example.com", rc_signal::base32_encode(key)}}));
    }
    EXPECT_EQ(rc_test::slurp(state.string() + ".v1.json"), old.dump(1));
    struct stat st{};
    ASSERT_EQ(::stat((state.string() + ".v1.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Accounts, key_set_is_fetched_from_the_providers_address) {
    InProcServer provider(rc_test::stand_in_options());
    rc_signal::ServerOptions o;
    o.sign_in.client_id = rc_test::test_client_id;
    o.sign_in.issuers = {std::string(rc_signal::StandInIdp::issuer)};
    o.sign_in.keys_url = provider.http_base() + "/idp/certs";
    InProcServer srv(o);
    auto id = rc_test::stand_in_id_token(provider.http_base(), "fay@example.com");
    auto login = post_json(srv.http_base(), "/auth/login", {{"id_token", id}});
    EXPECT_EQ(login.status, 200) << login.body;
    // A token for another client is refused with the text the program recognises.
    auto other = rc_test::stand_in_id_token(provider.http_base(), "fay@example.com", "another-client");
    EXPECT_EQ(error_of(post_json(srv.http_base(), "/auth/login", {{"id_token", other}})), "401 invalid Google token");
}

TEST(Accounts, endpoints_answer_bad_requests_with_their_reason) {
    InProcServer srv(rc_test::stand_in_options());
    rc_signal::ServerOptions unconfigured;
    InProcServer bare(unconfigured);
    auto base = srv.http_base();
    auto raw = [](std::string url, std::string method, std::string body) {
        rc_net::http::Request r;
        r.method = method;
        r.url = url;
        r.body = body;
        r.content_type = "application/json";
        auto got = rc_net::http::perform(r);
        if (!got) return std::string("(no answer)");
        auto j = json::parse(got->body, nullptr, false);
        return fmt::format("{} {}", got->status, j.is_object() ? j.value("error", "") : "");
    };
    struct Row {
        std::string url, method, body, want;
    } rows[] = {
        {base + "/auth/login", "POST", "not json", "400 bad request: the body is not a JSON object"},
        {base + "/auth/login", "POST", "[]", "400 bad request: the body is not a JSON object"},
        {base + "/auth/login", "POST", "{}", "400 bad request: \"id_token\" is missing"},
        {base + "/auth/login", "POST", R"({"id_token":5})", "400 bad request: \"id_token\" is not a string"},
        {base + "/auth/login", "POST", R"({"id_token":"a.b.c"})", "401 invalid Google token"},
        {base + "/auth/totp", "POST", R"({"id_token":"x"})", "400 bad request: \"code\" is missing"},
        {base + "/auth/devices", "POST", R"({"session":"nope"})", "401 invalid session"},
        {base + "/auth/device-session", "POST", R"({"device_token":"nope"})", "401 invalid device token (401)"},
        {base + "/auth/login", "GET", "", "405 method not allowed"},
        {base + "/auth/other", "POST", "{}", "404 not found"},
        {base + "/other", "GET", "", "404 not found"},
        {bare.http_base() + "/auth/login", "POST", R"({"id_token":"a.b.c"})",
         "503 sign-in is not configured on this server"},
        {bare.http_base() + "/idp/certs", "GET", "", "404 not found"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.method + " " + r.url + " " + r.body);
        EXPECT_EQ(raw(r.url, r.method, r.body), r.want);
    }
}

}  // namespace
