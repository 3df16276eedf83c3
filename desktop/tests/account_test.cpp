// The account commands end to end against rc-signal's account half and its
// stand-in identity provider, and the start-up task that restores, keeps
// and renews the session from the stored device token.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <rc_net/blocking.hpp>
#include <rc_net/signal_ws.hpp>

#include "account/account.hpp"
#include "account/device_creds.hpp"
#include "command_call.hpp"
#include "config.hpp"
#include "filelog.hpp"
#include "ql_test/prerequisite.hpp"
#include "ql_test/process.hpp"
#include "ql_test/runtime.hpp"
#include "ql_test/secrets.hpp"
#include "recording_shell.hpp"
#include "scripted_http.hpp"
#include "ql_test/support.hpp"
#include "test_server.hpp"

using namespace quorlink_desktop;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The program's settings pointed at an in-process rc-signal with its
// stand-in identity provider; the device token in the file only (no bus).
class Account : public ::testing::Test {
protected:
    std::optional<rc_test::InProcServer> srv{std::in_place, rc_test::stand_in_options()};
    ql_test::TempHome home;
    ql_test::TempDir tmp;
    ql_test::ScopedEnv signal{"RC_SIGNAL_URL", srv->url()};
    ql_test::ScopedEnv client{"RC_GOOGLE_CLIENT_ID", rc_test::test_client_id};
    ql_test::ScopedEnv auth{"RC_GOOGLE_AUTH_URL", srv->http_base() + "/idp/authorize"};
    ql_test::ScopedEnv token{"RC_GOOGLE_TOKEN_URL", srv->http_base() + "/idp/token"};
    ql_test::ScopedEnv opener{"RC_URL_OPENER", QL_FAKE_BROWSER};
    ql_test::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
    ql_test::ScopedEnv user{"USER", "ana"};
    ql_test::ScopedEnv log_file{"RC_LOG_FILE", (tmp.path() / "quorlink.log").string()};
    ql_test::RecordingShell shell;
    ql_test::Runtime rt{4};
    AppHandle h{std::make_shared<App>(), &rt.io(), &shell, nullptr};

    Account() { filelog::init(); }

    std::string call(const char* cmd, json args = json::object()) { return ql_test::call(h, cmd, args)->get(60s); }
    std::string log() { return ql_test::read_file(tmp.path() / "quorlink.log"); }
    fs::path token_file() { return home.path() / ".quorlink" / "device.token"; }

    // Signs in, sets up 2FA with a code from oathtool and verifies it: the TOTP secret.
    std::string ready() {
        EXPECT_EQ(json::parse(call("auth_sign_in"))["signed_in"], true);
        auto enrol = json::parse(call("auth_begin_enroll"));
        std::string secret = enrol["secret_base32"];
        auto status = call("auth_submit_totp", {{"code", " " + rc_test::oathtool_code(secret) + "\n"}});
        EXPECT_EQ(status, R"({"signed_in":true,"email":"ana@example.com","enrolled":true,"has_session":true,"advertising":false})");
        return secret;
    }
    // The start-up task of a fresh process with this HOME.
    AppHandle restart() { return AppHandle{std::make_shared<App>(), &rt.io(), &shell, nullptr}; }
};

constexpr const char* signed_out_status =
    R"({"signed_in":false,"email":"","enrolled":false,"has_session":false,"advertising":false})";
const std::string session_answer =
    ql_test::http_response(200, "OK", "application/json", R"({"session":"s-late","email":"ana@example.com","expires_in":60})");

// Another machine of the account: a session of the next code's step, and its presence socket.
struct OtherMachine {
    std::string session;
    rc_net::signal::Ws ws;
};

}  // namespace

TEST_F(Account, sign_in_two_factor_devices_and_sign_out_end_to_end) {
    QL_REQUIRE(ql_test::on_path("oathtool"), "oathtool (package oathtool)");
    QL_REQUIRE(ql_test::on_path("curl"), "curl (package curl)");
    // Both programs write their diagnostics to this process's standard error.
    auto err_path = tmp.path() / "stderr.txt";
    std::optional<ql_test::StderrToFile> err(std::in_place, err_path.string());
    std::vector<std::string> secrets{"000000"};
    EXPECT_EQ(call("auth_status"), R"({"signed_in":false,"email":"","enrolled":false,"has_session":false,"advertising":false})");
    EXPECT_EQ(call("list_my_devices"), "error: sign in and complete 2FA first");
    EXPECT_EQ(call("auth_begin_enroll"), "error: not signed in");
    EXPECT_EQ(call("auth_submit_totp", {{"code", "123456"}}), "error: not signed in");

    EXPECT_EQ(call("auth_sign_in"),
              R"({"signed_in":true,"email":"ana@example.com","enrolled":false,"has_session":false,"advertising":false})");
    auto enrol = json::parse(call("auth_begin_enroll"));
    std::string secret = enrol["secret_base32"];
    secrets.push_back(secret);
    auto code = [&](int step = 0) { return secrets.emplace_back(rc_test::oathtool_code(secret, step)); };
    EXPECT_EQ(enrol.begin().key(), "otpauth_url");
    EXPECT_EQ(call("auth_submit_totp", {{"code", "000000"}}).rfind("error: invalid 2FA code", 0), 0u);
    EXPECT_EQ(call("auth_submit_totp", {}), "error: invalid args `code` for command `auth_submit_totp`: command "
                                            "auth_submit_totp missing required key code");
    // White space around the digits, Unicode's too, is not part of the code.
    // (The previous step's code, so that two later steps are left.)
    auto ready_status =
        R"({"signed_in":true,"email":"ana@example.com","enrolled":true,"has_session":true,"advertising":false})";
    EXPECT_EQ(call("auth_submit_totp", {{"code", "\xE2\x80\x83" + code(-1) + " \n"}}), ready_status);
    EXPECT_NE(log().find("[auth] device enrolled — this device stays signed in"), std::string::npos) << log();
    struct stat st{};
    ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto first_id = h.state->auth.get().device_id;
    ASSERT_TRUE(first_id);
    secrets.push_back(ql_test::read_file(token_file()));
    // A later code check enrols this machine anew, in place of the first enrolment.
    EXPECT_EQ(call("auth_submit_totp", {{"code", code()}}), ready_status);
    secrets.push_back(ql_test::read_file(token_file()));
    secrets.push_back(h.state->auth.get().session.value_or(""));
    auto own_id = h.state->auth.get().device_id;
    ASSERT_TRUE(own_id);
    EXPECT_NE(own_id, first_id);

    // The account's other machine advertises itself; this one is not listed to itself.
    auto id_token = *h.state->auth.get().id_token;
    secrets.push_back(id_token);
    auto other = rc_test::post_json(srv->http_base(), "/auth/totp", {{"code", code(1)}, {"id_token", id_token}});
    ASSERT_EQ(other.status, 200) << other.body;
    secrets.push_back(other.body["session"]);
    // It is trusted under this machine's name.
    auto other_dev =
        rc_test::post_json(srv->http_base(), "/auth/device-enroll", {{"name", device_name()}, {"session", other.body["session"]}});
    ASSERT_EQ(other_dev.status, 200) << other_dev.body;
    secrets.push_back(other_dev.body["device_token"]);
    std::string other_id = other_dev.body["id"];
    auto register_host = [](std::string url, std::string session) -> asio::awaitable<std::vector<rc_net::signal::Ws>> {
        std::vector<rc_net::signal::Ws> out;
        auto ws = co_await rc_net::signal::connect_ws(url);
        rc_net::signal::Msg reg = rc_net::signal::Msg::Register{session, "Desk <b>"};
        co_await rc_net::signal::send(*ws, reg);
        co_await rc_net::signal::recv(*ws);
        out.push_back(std::move(*ws));
        co_return out;
    };
    auto other_ws = rt.run(register_host(srv->url(), other.body["session"]));
    auto own_ws = rt.run(register_host(srv->url(), *h.state->auth.get().session));
    auto listed = json::parse(call("list_my_devices"));
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["name"], "Desk <b>");
    EXPECT_EQ(listed[0]["paired"], false);
    EXPECT_NE(listed[0]["device_id"], *own_id);

    // Sign-out revokes this machine, by its id, and forgets every credential;
    // the other machine of the same name keeps its trust.
    auto trusted = [&] {
        auto listed = rc_test::post_json(srv->http_base(), "/auth/trusted-list", {{"session", other.body["session"]}});
        std::set<std::string> ids;
        for (const auto& d : listed.body["devices"]) ids.insert(d["id"].get<std::string>());
        return ids;
    };
    EXPECT_EQ(trusted(), (std::set<std::string>{*own_id, other_id}));
    EXPECT_EQ(call("auth_sign_out"), "null");
    EXPECT_EQ(trusted(), std::set<std::string>{other_id});
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_EQ(call("auth_status"), R"({"signed_in":false,"email":"","enrolled":false,"has_session":false,"advertising":false})");
    EXPECT_EQ(call("auth_sign_out"), "null");  // twice: nothing more happens

    // A token the server refuses is not echoed either.
    secrets.push_back("eyJhbGciOiJSUzI1NiJ9.not-a-token." + secrets.back());
    EXPECT_EQ(rc_test::post_json(srv->http_base(), "/auth/login", {{"id_token", secrets.back()}}).status, 401);

    // Nothing of the credentials reached the program's log or either program's standard error.
    err.reset();
    auto written = log() + ql_test::read_file(err_path);
    EXPECT_NE(written.find("[rc-signal] sign-in refused"), std::string::npos) << "the server's lines were not caught";
    EXPECT_EQ(ql_test::secrets_in(written, secrets), std::vector<std::string>{}) << written;
}

TEST_F(Account, a_restart_restores_the_session_and_renews_it) {
    QL_REQUIRE(ql_test::on_path("oathtool"), "oathtool (package oathtool)");
    QL_REQUIRE(ql_test::on_path("curl"), "curl (package curl)");
    ready();
    auto id = h.state->auth.get().device_id;
    auto before = h.state->auth.get().session;

    auto again = restart();
    AuthTaskTimings t;
    t.renew_every = 1s;
    asio::co_spawn(rt.io(), auth_task(again, t), asio::detached);
    ASSERT_TRUE(rc_test::eventually([&] { return again.state->auth.get().session.has_value(); }, 10s)) << log();
    auto a = again.state->auth.get();
    EXPECT_EQ(a.email, "ana@example.com");
    EXPECT_TRUE(a.enrolled);
    EXPECT_FALSE(a.id_token);
    EXPECT_EQ(a.device_id, id);
    EXPECT_NE(a.session, before);
    EXPECT_NE(log().find("[auth] session restored from device token (ana@example.com)"), std::string::npos) << log();
    ASSERT_TRUE(rc_test::eventually([&] { return !shell.all().empty(); }));
    EXPECT_EQ(shell.all()[0].first, "auth-restored");
    EXPECT_EQ(shell.all()[0].second.dump(),
              R"({"signed_in":true,"email":"ana@example.com","enrolled":true,"has_session":true,"advertising":false})");
    auto restored = a.session;
    ASSERT_TRUE(rc_test::eventually([&] { return log().find("[auth] session renewed") != std::string::npos; }, 10s));
    EXPECT_NE(again.state->auth.get().session, restored);
    // A restored session has no identity token: enrolment and code checks need a sign-in.
    EXPECT_EQ(ql_test::call(again, "auth_begin_enroll", json::object())->get(), "error: not signed in");
}

// Two tests, each with its own runtime: the outage's task, still retrying,
// never meets the other's live server.
TEST_F(Account, an_outage_keeps_the_token) {
    ql_test::write_file(token_file(), "not-a-token");
    // No server at all, on a port whose digits include 401: the token stays.
    srv.reset();
    ql_test::ScopedEnv down("RC_SIGNAL_URL", fmt::format("ws://127.0.0.1:{}/ws", ql_test::closed_port(40100)));
    AuthTaskTimings t;
    t.first_retry = 1s;
    asio::co_spawn(rt.io(), auth_task(restart(), t), asio::detached);
    ASSERT_TRUE(rc_test::eventually([&] { return log().find("(retry in 2s)") != std::string::npos; }, 10s)) << log();
    EXPECT_NE(log().find("[auth] session restore deferred (retry in 1s): cannot reach the sign-in server: "),
              std::string::npos)
        << log();
    EXPECT_EQ(ql_test::read_file(token_file()), "not-a-token");
}

TEST_F(Account, a_rejected_token_is_deleted) {
    ql_test::write_file(token_file(), "not-a-token");
    // The server answers that it does not know the token: it is deleted.
    auto fresh = restart();
    asio::co_spawn(rt.io(), auth_task(fresh), asio::detached);
    ASSERT_TRUE(rc_test::eventually([&] { return !fs::exists(token_file()); }, 10s)) << log();
    EXPECT_NE(log().find("[auth] device token rejected — revoked or server reset; clearing it"), std::string::npos);
    EXPECT_FALSE(fresh.state->auth.get().session);
    EXPECT_TRUE(shell.all().empty());
}

// The refusal of a token that a sign-in replaced while it was out: the new
// token is not the one refused and stays.
TEST_F(Account, a_refused_token_replaced_meanwhile_leaves_the_new_one) {
    srv.reset();
    ql_test::ScriptedHttp gate("", {{"/auth/device-session",
                                     ql_test::http_response(401, "Unauthorized", "application/json",
                                                            R"({"error":"invalid device token"})")}});
    ql_test::ScopedEnv url("RC_SIGNAL_URL", fmt::format("ws://127.0.0.1:{}/ws", gate.port()));
    gate.hold("/auth/device-session");
    ql_test::write_file(token_file(), "tok-old");
    asio::co_spawn(rt.io(), auth_task(restart()), asio::detached);
    ASSERT_TRUE(gate.wait_for("/auth/device-session", 1)) << log();
    ASSERT_TRUE(device_creds::store("tok-new"));
    gate.release("/auth/device-session");
    ASSERT_TRUE(rc_test::eventually([&] { return log().find("clearing it") != std::string::npos; }, 10s)) << log();
    // The clear is handed to the pool right after its line.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(rc_net::wait_blocking_idle(10s));
    EXPECT_EQ(ql_test::read_file(token_file()), "tok-new");
}

// A sign-out while the start-up task's request is out: its answer is not
// kept, neither the restore's nor a renewal's. Each request is held at a
// scripted server until the sign-out is done; the task's next request shows
// that it has dealt with the answer.
TEST_F(Account, a_sign_out_voids_the_answer_of_a_restore_or_renewal_still_out) {
    srv.reset();
    ql_test::ScriptedHttp gate("", {{"/auth/device-session", session_answer}});
    ql_test::ScopedEnv url("RC_SIGNAL_URL", fmt::format("ws://127.0.0.1:{}/ws", gate.port()));
    gate.hold("/auth/device-session");
    ql_test::write_file(token_file(), "tok-1");
    AuthTaskTimings t;
    t.renew_every = 50ms;
    asio::co_spawn(rt.io(), auth_task(h, t), asio::detached);
    // The restore, then two renewals.
    for (std::size_t asked = 1; asked <= 2; ++asked) {
        ASSERT_TRUE(gate.wait_for("/auth/device-session", asked)) << log();
        EXPECT_EQ(call("auth_sign_out"), "null");
        // A later enrolment's token, for the next renewal to ask with.
        ql_test::write_file(token_file(), fmt::format("tok-{}", asked + 1));
        gate.release("/auth/device-session");
        ASSERT_TRUE(gate.wait_for("/auth/device-session", asked + 1)) << log();
        EXPECT_EQ(call("auth_status"), signed_out_status) << "request " << asked;
    }
    EXPECT_EQ(log().find("[auth] session restored"), std::string::npos) << log();
    EXPECT_EQ(log().find("[auth] session renewed"), std::string::npos) << log();
    EXPECT_TRUE(shell.all().empty());
}

// A sign-out while the code check or this machine's enrolment is out: the
// session is not kept, no device token stays behind, and a device the
// server trusted meanwhile is revoked.
TEST_F(Account, a_sign_out_voids_a_code_check_or_enrolment_still_out) {
    srv.reset();
    for (const char* held : {"/auth/totp", "/auth/device-enroll"}) {
        SCOPED_TRACE(held);
        ql_test::ScriptedHttp gate(ql_test::http_response(200, "OK", "application/json", "{}"),
                                   {{"/auth/totp", session_answer},
                                    {"/auth/device-enroll", ql_test::http_response(200, "OK", "application/json",
                                                                                   R"({"id":"d-late","device_token":"tok-late"})")}});
        ql_test::ScopedEnv url("RC_SIGNAL_URL", fmt::format("ws://127.0.0.1:{}/ws", gate.port()));
        auto app = restart();
        app.state->auth.with([](AuthStore& a) { a.id_token = "id-token"; });
        gate.hold(held);
        auto checked = ql_test::call(app, "auth_submit_totp", {{"code", "123456"}});
        ASSERT_TRUE(gate.wait_for(held, 1));
        EXPECT_EQ(ql_test::call(app, "auth_sign_out", json::object())->get(), "null");
        gate.release(held);
        EXPECT_EQ(checked->get(), signed_out_status);
        EXPECT_FALSE(fs::exists(token_file()));
        EXPECT_FALSE(app.state->auth.get().device_id);
        bool enrolled = std::string_view(held) == "/auth/device-enroll";
        EXPECT_EQ(gate.count("/auth/device-enroll"), enrolled ? 1u : 0u);
        EXPECT_EQ(gate.count("/auth/trusted-revoke"), enrolled ? 1u : 0u);
        if (enrolled) {
            EXPECT_NE(gate.last_request().find(R"("id":"d-late")"), std::string::npos) << gate.last_request();
        }
    }
}

TEST_F(Account, a_harness_run_skips_restore) {
    ql_test::write_file(token_file(), "tok");
    ql_test::ScopedEnv role("RC_AUTOVIEW", "");
    rt.run(auth_task(restart()));
    EXPECT_NE(log().find("[harness] harness role: skipping session restore + presence"), std::string::npos);
    EXPECT_EQ(ql_test::read_file(token_file()), "tok");
}
