// Two machines of one account, each a core in a process of its own with its
// own HOME, against rc-signal and its stand-in identity provider in the
// test network: presence, the own-device connect, the host's grace, the
// supervisor's redial, and presence across a server restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "ql_test/prerequisite.hpp"
#include "own_device_support.hpp"
#include "support.hpp"
#include "test_server.hpp"

using namespace std::chrono_literals;
using json = nlohmann::json;
using ql_test::CorePeer;

namespace {

class OwnDevices : public ::testing::Test {
protected:
    ql_test::TempDir dir;
    rc_signal::ServerOptions opts = [this] {
        auto o = rc_test::stand_in_options();
        o.accounts.state_file = (dir.path() / "rc-signal.json").string();
        return o;
    }();
    std::optional<rc_test::InProcServer> srv{std::in_place, opts};
    std::optional<ql_test::CodeClock> codes;

    void SetUp() override {
        QL_REQUIRE(ql_test::on_path("oathtool"), "oathtool (package oathtool)");
        QL_REQUIRE(ql_test::on_path("curl"), "curl (package curl)");
    }

    std::vector<std::string> env(const std::string& name, bool host) {
        auto home = dir.path() / name;
        std::filesystem::create_directories(home);
        auto e = ql_test::machine_env(home.string(), name, "ana@example.com", srv->http_base(), rc_test::test_client_id,
                                      QL_FAKE_BROWSER);
        if (host) e.push_back("RC_SYNTH_CAPTURE=1");
        return e;
    }
    std::string log_of(const std::string& name) { return ql_test::read_file(dir.path() / name / "quorlink.log"); }

    // Browser sign-in and the second factor: set up on the first machine, checked on the others.
    void make_ready(CorePeer& m) {
        auto st = json::parse(m.call("auth_sign_in"));
        ASSERT_EQ(st["signed_in"], true) << st;
        if (!codes) {
            auto e = json::parse(m.call("auth_begin_enroll"));
            codes.emplace(e["secret_base32"].get<std::string>());
        }
        auto ready = m.call("auth_submit_totp", {{"code", codes->next()}});
        ASSERT_EQ(json::parse(ready)["has_session"], true) << ready;
    }
    // The other machines as this one lists them, once `count` are online.
    json devices_of(CorePeer& m, std::size_t count) {
        json list;
        rc_test::eventually([&] {
            list = json::parse(m.call("list_my_devices"), nullptr, false);
            return list.is_array() && list.size() == count;
        }, 10s, 100ms);
        return list;
    }
};

}  // namespace

TEST_F(OwnDevices, the_viewer_connects_to_its_own_host_by_2fa_and_the_grace_ends_the_session) {
    CorePeer desk(env("desk", true)), laptop(env("laptop", false));
    make_ready(desk);
    make_ready(laptop);
    EXPECT_EQ(laptop.call("list_my_devices"), "[]");
    EXPECT_EQ(desk.call("presence_start"), "null");
    EXPECT_EQ(json::parse(desk.call("auth_status"))["advertising"], true);
    auto list = devices_of(laptop, 1);
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["name"], "desk's PC");
    EXPECT_EQ(list[0]["paired"], false);
    std::string target = list[0]["device_id"];

    // An offline device and a made-up one look alike.
    EXPECT_EQ(laptop.call("connect_my_device", {{"target", "no-such-device"}, {"totp", "000000"}, {"frames", 0}}),
              "error: device not available");

    EXPECT_EQ(laptop.call("connect_my_device", {{"target", " " + target + " "}, {"totp", codes->next()}, {"frames", 0}}),
              "null");
    auto asked = desk.wait_event("incoming-connect-auto", 10s);
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)["from"], "laptop's PC");
    auto controlled = desk.wait_event("being-controlled", 10s);
    ASSERT_TRUE(controlled);
    EXPECT_EQ(controlled->dump(), R"({"from":"a device"})");
    // The host's picture reaches the viewer's page slot.
    bool picture = rc_test::eventually([&] { return laptop.call("take_frame").rfind("bytes 0", 0) != 0; }, 20s, 100ms);
    EXPECT_TRUE(picture) << "no picture from the host";
    // Now paired: the next connect needs no code.
    EXPECT_EQ(devices_of(laptop, 1)[0]["paired"], true);
    EXPECT_EQ(json::parse(laptop.call("engine_status"))["session_active"], true);

    // The viewer goes away without a word; the host's grace ends its session.
    laptop.kill();
    auto ended = desk.wait_event("control-ended", 45s);
    EXPECT_TRUE(ended) << log_of("desk");
    EXPECT_NE(log_of("desk").find("[host] peer-gone - verifying against the transport"), std::string::npos);
    EXPECT_EQ(json::parse(desk.call("engine_status"))["session_active"], false);
}

TEST_F(OwnDevices, presence_comes_back_after_a_server_restart_and_ends_on_stop_and_sign_out) {
    CorePeer desk(env("desk", true)), laptop(env("laptop", false));
    make_ready(desk);
    make_ready(laptop);
    ASSERT_EQ(desk.call("presence_start"), "null");
    ASSERT_EQ(devices_of(laptop, 1).size(), 1u);

    auto port = srv->port();
    srv.reset();
    auto again = opts;
    again.port = port;
    srv.emplace(again);
    // Back after its back-off; the sessions survived in the server's state file.
    EXPECT_TRUE(rc_test::eventually([&] { return srv->stats().devices == 1; }, 15s)) << log_of("desk");
    auto log = log_of("desk");
    EXPECT_NE(log.find("[presence] reconnecting in 1s"), std::string::npos) << log;
    EXPECT_EQ(devices_of(laptop, 1).size(), 1u);

    EXPECT_EQ(desk.call("presence_stop"), "null");
    EXPECT_TRUE(rc_test::eventually([&] { return srv->stats().devices == 0; }));
    EXPECT_EQ(json::parse(desk.call("auth_status"))["advertising"], false);
    EXPECT_EQ(desk.call("presence_stop"), "null");  // twice: nothing
    EXPECT_EQ(desk.call("consent_respond", {{"requestId", "x"}, {"allow", true}}), "null");

    ASSERT_EQ(desk.call("presence_start"), "null");
    EXPECT_TRUE(rc_test::eventually([&] { return srv->stats().devices == 1; }));
    EXPECT_EQ(desk.call("auth_sign_out"), "null");
    EXPECT_TRUE(rc_test::eventually([&] { return srv->stats().devices == 0; }));
    EXPECT_EQ(desk.call("auth_status"),
              R"({"signed_in":false,"email":"","enrolled":false,"has_session":false,"advertising":false})");
    EXPECT_EQ(desk.call("presence_start"), "error: sign in and complete 2FA first");
}

TEST_F(OwnDevices, the_supervisor_redials_a_host_that_came_back_and_asks_again_when_the_code_is_spent) {
    auto desk_env = env("desk", true);
    std::optional<CorePeer> desk(std::in_place, desk_env);
    CorePeer laptop(env("laptop", false));
    make_ready(*desk);
    // The host makes itself available at every start.
    ASSERT_EQ(desk->call("prefs_set", {{"autoAvailable", true}, {"autostart", false}}), "null");
    ASSERT_EQ(desk->call("presence_start"), "null");
    make_ready(laptop);
    auto list = devices_of(laptop, 1);
    ASSERT_EQ(list.size(), 1u);
    std::string target = list[0]["device_id"];
    ASSERT_EQ(laptop.call("connect_my_device", {{"target", target}, {"totp", codes->next()}, {"frames", 0}}), "null");

    // The host dies; a new start of it restores its session and advertises by itself.
    desk.reset();
    ASSERT_TRUE(laptop.wait_event("link-lost", 40s)) << log_of("laptop");
    desk.emplace(desk_env);
    ASSERT_TRUE(laptop.wait_event("link-restored", 60s)) << log_of("laptop");
    EXPECT_NE(log_of("desk").find("[auth] auto-available: now advertising for control"), std::string::npos);
    EXPECT_TRUE(desk->wait_event("being-controlled", 10s));

    // The server forgets its tickets in a restart: the redial falls back on
    // the connect's 2FA code, which has been spent, and asks the user.
    auto port = srv->port();
    srv.reset();
    auto again = opts;
    again.port = port;
    srv.emplace(again);
    ASSERT_TRUE(rc_test::eventually([&] { return srv->stats().devices == 1; }, 15s));
    desk.reset();
    ASSERT_TRUE(laptop.wait_event("link-lost", 40s)) << log_of("laptop");
    desk.emplace(desk_env);
    EXPECT_TRUE(laptop.wait_event("reconnect-needs-auth", 60s)) << log_of("laptop");
    EXPECT_NE(log_of("laptop").find("[reconnect] auth rejected - asking the user to re-verify"), std::string::npos);
}
