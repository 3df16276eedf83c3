// Two machines of one account, each a core in a process of its own with its
// own HOME, against rc-signal and its stand-in identity provider in the
// test network: presence, the own-device connect (answered by the core, or
// by the page's own peer connection, played here by the test), the host's
// grace, the supervisor's redial, and presence across a server restart.
// In-process: the presence back-off and the host-event loop's peer-gone paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <rc_net/signal.hpp>

#include "account/presence.hpp"
#include "app.hpp"
#include "filelog.hpp"
#include "ql_test/prerequisite.hpp"
#include "ql_test/sqlite.hpp"
#include "own_device_support.hpp"
#include "recording_shell.hpp"
#include "ql_test/session_fixture.hpp"
#include "ql_test/support.hpp"
#include "test_server.hpp"

using namespace std::chrono_literals;
using json = nlohmann::json;
using ql_test::CorePeer;
namespace asio = boost::asio;

namespace {

// The "[presence]" lines of a log, without their time stamps.
std::vector<std::string> presence_lines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
        if (auto at = l.find("[presence]"); at != std::string::npos) out.push_back(l.substr(at));
    return out;
}

class OwnDevices : public ::testing::Test {
protected:
    ql_test::TempDir dir;
    rc_signal::ServerOptions opts = [this] {
        auto o = rc_test::stand_in_options();
        o.accounts.state_file = (dir.path() / "rc-signal.db").string();
        return o;
    }();
    std::optional<rc_test::InProcServer> srv{std::in_place, opts};
    std::optional<ql_test::CodeClock> codes;

    void SetUp() override {
        QL_REQUIRE(ql_test::on_path("oathtool"), "oathtool (package oathtool)");
        QL_REQUIRE(ql_test::on_path("curl"), "curl (package curl)");
    }

    std::vector<std::string> env(const std::string& name, bool host, const std::string& email = "ana@example.com") {
        auto home = dir.path() / name;
        std::filesystem::create_directories(home);
        auto e = ql_test::machine_env(home.string(), name, email, srv->http_base(), rc_test::test_client_id,
                                      QL_FAKE_BROWSER);
        if (host) {
            e.push_back("RC_SYNTH_CAPTURE=1");
            e.push_back("RC_SYNTH_SIZE=640x400");  // the picture's size is not the matter here
        }
        return e;
    }
    std::string log_of(const std::string& name) { return ql_test::read_file(dir.path() / name / "quorlink.log"); }

    // Browser sign-in and the second factor: set up on the account's first
    // machine, checked on the others.
    void make_ready(CorePeer& m, std::optional<ql_test::CodeClock>& account_codes) {
        auto st = json::parse(m.call("auth_sign_in"));
        ASSERT_EQ(st["signed_in"], true) << st;
        if (!account_codes) {
            auto e = json::parse(m.call("auth_begin_enroll"));
            account_codes.emplace(e["secret_base32"].get<std::string>());
        }
        auto ready = m.call("auth_submit_totp", {{"code", account_codes->next()}});
        ASSERT_EQ(json::parse(ready)["has_session"], true) << ready;
    }
    void make_ready(CorePeer& m) { make_ready(m, codes); }
    // The id the server gave the machine that enrolled under `name`.
    std::string device_id_named(const std::string& name) {
        for (auto& row : ql_test::sqlite_rows(opts.accounts.state_file.value(), "SELECT id, name FROM devices"))
            if (row[1] == name) return row[0];
        return "";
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

    // A made-up device and another account's available one look alike.
    CorePeer other(env("bob", true, "bob@example.com"));
    std::optional<ql_test::CodeClock> bob_codes;
    make_ready(other, bob_codes);
    ASSERT_EQ(other.call("presence_start"), "null");
    ASSERT_TRUE(rc_test::eventually([&] { return srv->stats().devices == 2; }, 10s));
    auto bob_desk = device_id_named("bob's PC");
    ASSERT_FALSE(bob_desk.empty());
    for (const auto& refused : {std::string("no-such-device"), bob_desk}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(laptop.call("connect_my_device", {{"target", refused}, {"totp", "000000"}, {"frames", 0}}),
                  "error: device not available");
    }
    EXPECT_TRUE(other.event_names().empty()) << "bob's host was asked";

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

    std::string target = devices_of(laptop, 1)[0]["device_id"];

    auto port = srv->port();
    srv.reset();
    // Refused while the server is down: the pause doubles each time.
    ASSERT_TRUE(rc_test::eventually([&] {
        return log_of("desk").find("[presence] reconnecting in 4s") != std::string::npos;
    }, 15s)) << log_of("desk");
    auto again = opts;
    again.port = port;
    srv.emplace(again);
    auto lines = presence_lines(log_of("desk"));
    ASSERT_GE(lines.size(), 6u) << log_of("desk");
    const char* want[] = {"[presence] socket ended",   "[presence] reconnecting in 1s", "[presence] channel error: ",
                          "[presence] reconnecting in 2s", "[presence] channel error: ", "[presence] reconnecting in 4s"};
    for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_TRUE(lines[i].starts_with(want[i])) << lines[i];
    // Back after its back-off; the sessions survived in the server's state file.
    EXPECT_TRUE(rc_test::eventually([&] { return srv->stats().devices == 1; }, 15s)) << log_of("desk");
    EXPECT_EQ(devices_of(laptop, 1).size(), 1u);

    EXPECT_EQ(desk.call("presence_stop"), "null");
    EXPECT_TRUE(rc_test::eventually([&] { return srv->stats().devices == 0; }));
    EXPECT_EQ(json::parse(desk.call("auth_status"))["advertising"], false);
    // A host that stopped presence is not there to connect to.
    EXPECT_EQ(laptop.call("connect_my_device", {{"target", target}, {"totp", ""}, {"frames", 0}}),
              "error: device not available");
    EXPECT_EQ(desk.call("presence_stop"), "null");  // twice: nothing
    EXPECT_EQ(desk.call("consent_respond", {{"requestId", "x"}, {"allow", true}}), "null");

    ASSERT_EQ(desk.call("presence_start"), "null");
    EXPECT_TRUE(rc_test::eventually([&] { return srv->stats().devices == 1; }));
    EXPECT_EQ(desk.call("auth_sign_out"), "null");
    EXPECT_TRUE(rc_test::eventually([&] { return srv->stats().devices == 0; }));
    EXPECT_EQ(desk.call("auth_status"),
              R"({"signed_in":false,"email":"","enrolled":false,"has_session":false,"advertising":false})");
    // Signed out, nothing of the account works, and nothing is left to redial.
    for (const char* cmd : {"presence_start", "list_my_devices"})
        EXPECT_EQ(desk.call(cmd), "error: sign in and complete 2FA first") << cmd;
    for (const char* cmd : {"connect_my_device", "connect_my_device_begin"})
        EXPECT_EQ(desk.call(cmd, {{"target", target}, {"totp", "123456"}, {"frames", 0}}),
                  "error: sign in and complete 2FA first")
            << cmd;
    EXPECT_EQ(desk.call("redial_my_device"), "error: no reconnect target (disconnected on purpose?)");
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

    // The host dies (a quit would end the session on purpose); a new start
    // of it restores its session and advertises by itself.
    desk->kill();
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
    desk->kill();
    desk.reset();
    ASSERT_TRUE(laptop.wait_event("link-lost", 40s)) << log_of("laptop");
    desk.emplace(desk_env);
    EXPECT_TRUE(laptop.wait_event("reconnect-needs-auth", 60s)) << log_of("laptop");
    EXPECT_NE(log_of("laptop").find("[reconnect] auth rejected - asking the user to re-verify"), std::string::npos);
}

namespace {

// Counts the frames a session receives until its stream ends.
asio::awaitable<void> count_frames(rc_net::IncomingReceiver rx, std::shared_ptr<std::atomic<int>> frames) {
    for (;;) {
        auto next = rx.recv();
        auto got = co_await std::move(next);
        if (!got) co_return;
        if (got->get_if<rc_net::Incoming::Frame>()) ++*frames;
    }
}

std::vector<rc_net::RtcIceServer> ice_of(const json& list) {
    std::vector<rc_net::signal::IceServer> out;
    for (auto& e : list)
        out.push_back({e["urls"].get<std::vector<std::string>>(),
                       e.contains("username") ? std::optional(e["username"].get<std::string>()) : std::nullopt,
                       e.contains("credential") ? std::optional(e["credential"].get<std::string>()) : std::nullopt});
    return rc_net::signal::to_rtc(out);
}

}  // namespace

TEST_F(OwnDevices, the_page_answers_the_host_s_offer_with_its_own_peer_connection_and_redials_by_the_ticket) {
    CorePeer desk(env("desk", true)), laptop(env("laptop", false));
    make_ready(desk);
    make_ready(laptop);
    ASSERT_EQ(desk.call("presence_start"), "null");
    auto list = devices_of(laptop, 1);
    ASSERT_EQ(list.size(), 1u) << list;
    std::string target = list[0]["device_id"];

    // The page's side: answers a DeviceOffer with a peer connection of its own
    // and hands the answer to the core.
    rc_net::test::Runtime rt;
    auto page_answers = [&](const std::string& reply) -> std::shared_ptr<std::atomic<int>> {
        auto offer = json::parse(reply, nullptr, false);
        EXPECT_TRUE(offer.is_object() && offer.begin().key() == "ice_servers" && offer["offer"].is_string()) << reply;
        if (!offer.is_object() || !offer["offer"].is_string()) return nullptr;
        auto answer = rt.run(rc_net::Session::answer(offer["offer"], ice_of(offer["ice_servers"])));
        EXPECT_TRUE(answer) << answer.error().message;
        if (!answer) return nullptr;
        EXPECT_EQ(laptop.call("connect_my_device_answer", {{"sdp", answer->sdp}}), "null");
        auto frames = std::make_shared<std::atomic<int>>(0);
        asio::co_spawn(rt.io(), count_frames(std::move(answer->incoming), frames), asio::detached);
        return frames;
    };

    auto first_offer = laptop.call("connect_my_device_begin", {{"target", target}, {"totp", codes->next()}});
    auto first = page_answers(first_offer);
    ASSERT_TRUE(first);
    ASSERT_TRUE(desk.wait_event("being-controlled", 15s)) << log_of("desk");
    EXPECT_TRUE(rc_test::eventually([&] { return *first > 0; }, 20s)) << "no video reached the page";
    // The page's peer connection is the session: the core holds none.
    EXPECT_EQ(json::parse(laptop.call("engine_status"))["session_active"], false);

    // The page's redial: a fresh offer through the stored ticket, no code.
    auto again = laptop.call("redial_my_device");
    EXPECT_NE(json::parse(again, nullptr, false).value("offer", ""), json::parse(first_offer).value("offer", ""));
    auto second = page_answers(again);
    ASSERT_TRUE(second);
    ASSERT_TRUE(desk.wait_event("being-controlled", 15s)) << log_of("desk");
    EXPECT_TRUE(rc_test::eventually([&] { return *second > 0; }, 20s)) << "no video after the redial";

    // Given up half-way: the pending connect's socket closes, the host installs nothing.
    auto sockets = srv->stats().open_sockets.load();
    auto third = json::parse(laptop.call("connect_my_device_begin", {{"target", target}, {"totp", ""}}), nullptr, false);
    ASSERT_TRUE(third.is_object() && third.contains("offer")) << third;
    EXPECT_EQ(laptop.call("connect_my_device_abort"), "null");
    EXPECT_TRUE(rc_test::eventually([&] { return srv->stats().open_sockets <= sockets; }, 10s));
    EXPECT_EQ(laptop.call("connect_my_device_answer", {{"sdp", "v=0"}}), "error: no device connect in progress");
    EXPECT_EQ(laptop.call("redial_my_device"), "error: no reconnect target (disconnected on purpose?)");
    auto names = desk.event_names();
    EXPECT_EQ(std::ranges::count(names, "being-controlled"), 2) << log_of("desk");
}

TEST(PresenceBackOff, doubles_to_a_minute_and_starts_again_after_a_connection_that_lived_over_a_minute) {
    using quorlink_desktop::presence_delay;
    std::vector<long> waits;
    for (auto planned = 1s; waits.size() < 9;) {
        auto d = presence_delay(planned, 2s);
        waits.push_back(d.now.count());
        planned = d.next;
    }
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
    struct Case {
        std::chrono::seconds planned;
        std::chrono::milliseconds lived;
        long now, next;
    };
    const Case cases[] = {
        {32s, 60001ms, 1, 2},  // lived over a minute
        {32s, 60s, 32, 60},    // a minute exactly is not over it
        {60s, 10min, 1, 2},
    };
    for (const auto& c : cases) {
        auto d = presence_delay(c.planned, c.lived);
        EXPECT_EQ(d.now.count(), c.now) << c.planned.count() << " " << c.lived.count();
        EXPECT_EQ(d.next.count(), c.next) << c.planned.count() << " " << c.lived.count();
    }
}

TEST(PresenceBackOff, a_command_ends_the_wait_at_once_and_only_a_consent_goes_on) {
    using rc_net::signal::HostCmd;
    rc_net::test::Runtime rt;
    struct Case {
        const char* name;
        std::optional<HostCmd> cmd;  // none: the channel closes
        std::chrono::seconds wait;
        bool goes_on;
    };
    const Case cases[] = {
        {"consent", HostCmd{HostCmd::Consent{"r1", true}}, 1h, true},
        {"stop", HostCmd{HostCmd::Stop{}}, 1h, false},
        {"closed", std::nullopt, 1h, false},
        {"the wait runs out", std::nullopt, 0s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ch = rc_net::signal::make_host_channels();
        if (c.cmd) ASSERT_TRUE(rt.run(ch.cmd_tx.send(*c.cmd)));
        else if (c.wait > 0s) ch.cmd_tx.close();
        // A command the wait does not see leaves it an hour long: past the run's limit.
        EXPECT_EQ(rt.run(quorlink_desktop::presence_back_off(ch.cmd_rx, c.wait), 10s), c.goes_on);
    }
}

namespace {

// The host-event loop of one presence in-process, fed by the test.
class HostEventLoop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log_dir = new ql_test::TempDir;
        ::setenv("RC_LOG_FILE", (log_dir->path() / "quorlink.log").c_str(), 1);
        quorlink_desktop::filelog::init();
    }
    static void TearDownTestSuite() {
        ::unsetenv("RC_LOG_FILE");
        delete log_dir;
    }
    ~HostEventLoop() override {
        events.close();
        if (loop.valid()) loop.wait_for(10s);
    }

    std::shared_ptr<rc_net::Session> unconnected() {
        auto o = rt.run(rc_net::Session::offer({}));
        if (!o) throw std::runtime_error(o.error().message);
        return o->session;
    }
    bool send(rc_net::signal::HostEvent ev) { return rt.run(events.send(std::move(ev))); }
    std::string log() { return ql_test::read_file(log_dir->path() / "quorlink.log"); }
    // Waits for the first of `lines` to be logged after `from`; which one, or "".
    std::string next_line(std::size_t from, std::initializer_list<const char*> lines) {
        std::string found;
        rc_test::eventually([&] {
            auto l = log().substr(std::min(from, log().size()));
            for (auto* want : lines)
                if (l.find(want) != std::string::npos) found = want;
            return !found.empty();
        }, 10s);
        return found;
    }

    static inline ql_test::TempDir* log_dir = nullptr;
    ql_test::RecordingShell shell;
    rc_net::test::Runtime rt;
    quorlink_desktop::AppHandle h{std::make_shared<quorlink_desktop::App>(), &rt.io(), &shell, nullptr};
    rc_net::signal::HostEventTx events;
    std::future<void> loop = [this] {
        auto ch = rc_net::signal::make_host_channels();
        events = std::move(ch.event_tx);
        return rt.start(quorlink_desktop::host_event_loop(h, h.state->host_gen, h.state->capture_height,
                                                          std::move(ch.event_rx)));
    }();
};

}  // namespace

TEST_F(HostEventLoop, peer_gone_ends_the_session_at_once_only_when_verification_is_off_or_the_session_closed) {
    using PeerGone = rc_net::signal::HostEvent::PeerGone;
    constexpr const char* at_once = "[host] session ended (peer gone)";
    constexpr const char* verifying = "[host] peer-gone - verifying against the transport";
    struct Case {
        std::optional<std::string> verify;  // RC_PEERGONE_VERIFY; none: unset
        bool closed_before;
        const char* line;
    };
    const Case cases[] = {
        {"0", false, at_once},     {"00", false, verifying}, {" 0", false, verifying}, {"false", false, verifying},
        {"1", false, verifying},   {std::nullopt, false, verifying}, {std::nullopt, true, at_once},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verify.value_or("(unset)") + (c.closed_before ? ", closed" : ""));
        ql_test::ScopedEnv verify("RC_PEERGONE_VERIFY", c.verify);
        auto s = unconnected();
        if (c.closed_before) (void)rt.run(s->close());
        h.state->session.set(s);
        auto gen = h.state->host_gen->load();
        auto ended = std::ranges::count(shell.seen(), "control-ended");
        auto from = log().size();
        ASSERT_TRUE(send({PeerGone{s}}));
        ASSERT_EQ(next_line(from, {at_once, verifying}), c.line) << log().substr(from);
        if (c.line == at_once) {
            EXPECT_TRUE(rc_test::eventually([&] { return std::ranges::count(shell.seen(), "control-ended") == ended + 1; }));
            EXPECT_EQ(h.state->session.get(), nullptr);
            EXPECT_TRUE(s->is_closed());
            EXPECT_EQ(h.state->host_gen->load(), gen + 1);
        } else {
            EXPECT_EQ(h.state->session.get(), s);
            EXPECT_FALSE(s->is_closed());
            // The grace ends it once its transport is gone.
            (void)rt.run(s->close());
            EXPECT_TRUE(rc_test::eventually([&] { return h.state->session.get() == nullptr; }));
        }
    }
}

TEST_F(HostEventLoop, a_stale_peer_gone_closes_its_own_session_and_leaves_the_newer_one) {
    auto older = unconnected(), newer = unconnected();
    h.state->session.set(newer);
    auto gen = h.state->host_gen->load();
    ASSERT_TRUE(send({rc_net::signal::HostEvent::PeerGone{older}}));
    EXPECT_EQ(next_line(0, {"[host] stale peer-gone ignored (a newer session is live)"}),
              "[host] stale peer-gone ignored (a newer session is live)");
    EXPECT_TRUE(rc_test::eventually([&] { return older->is_closed(); }));
    EXPECT_EQ(h.state->session.get(), newer);
    EXPECT_FALSE(newer->is_closed());
    EXPECT_EQ(h.state->host_gen->load(), gen);
    EXPECT_TRUE(shell.seen().empty());
}
