// rc-signal against guessing and squatting share codes and against more
// sockets than it serves: each limit refuses with its own text while other
// sources go on pairing, and the server's memory stays flat under a flood.
// A failing random source fails only the request that drew from it.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
// OpenSSL's replaceable random method is the seam through which its source fails.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include "rc_net/http_client.hpp"
#include "ql_test/process.hpp"
#include "rendezvous.hpp"
#include "signal_client.hpp"
#include "test_server.hpp"

namespace {

namespace asio = boost::asio;
using rc_test::Client;
using rc_test::expect;
using rc_test::InProcServer;
using rc_test::open;
using rc_test::outcome;
using rc_test::put;
using rc_test::Msg;
using rc_test::Ws;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Three sources inside the test network: loopback and the two ends of the veth pair.
const char* const lo = "127.0.0.1";
const char* const net_a = "10.203.0.1";
const char* const net_b = "10.203.0.2";

rc_signal::ServerOptions limit_options() {
    rc_signal::ServerOptions o;
    o.address = "0.0.0.0";  // the namespace's addresses only
    o.hello_timeout = 5s;
    o.share.max_misses_per_source = 5;
    o.share.max_waiting_per_source = 3;
    o.share.max_waiting = 5;
    return o;
}

std::string url_at(const InProcServer& s, const char* addr) {
    return fmt::format("ws://{}:{}/ws", addr, s.port());
}

// A share-code socket that says hello and waits.
asio::awaitable<Ws> waiting(std::string url, std::string role, std::string code) {
    Ws ws = co_await open(url);
    PUT(ws, Msg::Hello{role, code});
    co_await expect<Msg::Config>(ws);
    co_return ws;
}

// A hello's outcome: "config" when admitted, else the error; the socket then closes.
asio::awaitable<std::string> try_hello(std::string url, std::string code) {
    Ws ws = co_await open(url);
    PUT(ws, Msg::Hello{"viewer", code});
    co_return co_await outcome(ws);
}

// A whole honest pairing by code: the viewer receives the host's offer.
asio::awaitable<std::string> pair_once(std::string host_url, std::string viewer_url, std::string code) {
    Ws h = co_await waiting(host_url, "host", code);
    Ws v = co_await open(viewer_url);
    PUT(v, Msg::Hello{"viewer", code});
    co_await expect<Msg::Config>(v);
    co_await expect<Msg::PeerJoined>(h);
    PUT(h, Msg::Offer{"o"});
    auto got = co_await expect<Msg::Offer>(v);
    PUT(v, Msg::Answer{"a"});
    co_await expect<Msg::Answer>(h);
    co_return got.sdp;
}

TEST(ShareCodeLimits, guesses_from_one_source_are_refused_after_the_limit_while_another_source_pairs) {
    InProcServer srv(limit_options());
    Client cl;
    const auto mine = url_at(srv, lo);
    // Five codes that nobody hosts, each given up: the limit.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(cl.run(try_hello(mine, fmt::format("GUESS{}", i))), "config");
    }
    ASSERT_TRUE(rc_test::eventually([&] { return srv.stats().waiting == 0; }));
    // The sixth miss passes the limit; from then on the source is refused, with the wait.
    cl.run(try_hello(mine, "GUESS5"));
    ASSERT_TRUE(rc_test::eventually([&] { return srv.stats().waiting == 0; }));
    EXPECT_EQ(cl.run(try_hello(mine, "GUESS6")),
              "error:too many share codes that nobody answered from your address: try again in 60 s");
    // Refusals are not misses themselves, and a refused socket is closed.
    auto refused_twice = cl.run([](std::string u) -> asio::awaitable<std::string> {
        Ws ws = co_await open(u);
        PUT(ws, Msg::Hello{"host", "ANY"});
        auto first = co_await outcome(ws);
        co_return first + " / " + co_await outcome(ws);
    }(mine));
    EXPECT_TRUE(refused_twice.starts_with("error:too many share codes that nobody answered"));
    EXPECT_NE(refused_twice.find(" / failed:"), std::string::npos) << refused_twice;
    EXPECT_GE(srv.stats().refused_guessing, 2u);

    // Another source still pairs, as does a pair whose two ends come from two sources.
    // A pair's sockets count against their source until the server has seen them go.
    auto rooms_gone = [&] { return rc_test::eventually([&] { return srv.stats().rooms == 0; }); };
    EXPECT_EQ(cl.run(pair_once(url_at(srv, net_a), url_at(srv, net_a), "HONEST")), "o");
    ASSERT_TRUE(rooms_gone());
    EXPECT_EQ(cl.run(pair_once(url_at(srv, net_a), url_at(srv, net_b), "HONEST2")), "o");
    ASSERT_TRUE(rooms_gone());
    // A taken code counts as a miss too.
    auto taken = cl.run([](std::string a, std::string b) -> asio::awaitable<std::string> {
        Ws h = co_await waiting(a, "host", "TAKEN");
        Ws v = co_await waiting(a, "viewer", "TAKEN");
        co_return co_await try_hello(b, "TAKEN");
    }(url_at(srv, net_a), url_at(srv, net_b)));
    EXPECT_EQ(taken, "error:share code in use");

    // Sockets that carry a session token are no guesses: presence registers from the refused source.
    auto session = rc_test::seed(srv.accounts(), {{"acct-x", "dev-x"}}).session.at("dev-x");
    auto registered = cl.run([](std::string u, std::string s) -> asio::awaitable<std::string> {
        Ws ws = co_await open(u);
        PUT(ws, Msg::Register{s, "Desk"});
        co_return co_await outcome(ws);
    }(mine, session));
    EXPECT_EQ(registered, "registered");
}

TEST(ShareCodeLimits, waiting_sockets_are_capped_per_source_and_in_total) {
    InProcServer srv(limit_options());
    Client cl;
    // g++ 12 destroys temporaries of a co_await expression twice: every argument is named.
    auto got = cl.run([](std::string lo_url, std::string a_url, std::string b_url,
                         const rc_signal::ServerStats* st) -> asio::awaitable<std::string> {
        std::vector<Ws> held;
        auto hold = [&](const std::string& u, std::string role, std::string code) { return waiting(u, role, code); };
        auto ask = [&](const std::string& u, std::string code) { return try_hello(u, code); };
        // Both join orders wait legitimately: hosts and viewers alike.
        for (int i = 0; i < 3; ++i) {
            auto w = hold(lo_url, i % 2 ? "viewer" : "host", fmt::format("W{}", i));
            held.push_back(co_await std::move(w));
        }
        auto a3 = ask(lo_url, "W3");
        std::string out = co_await std::move(a3);
        for (const char* code : {"W4", "W5"}) {
            auto w = hold(a_url, "host", code);
            held.push_back(co_await std::move(w));
        }
        // Five wait in all: the cap, for every source.
        auto a6 = ask(b_url, "W6");
        out += " | " + co_await std::move(a6);
        // A join that meets its other side is not held to the server's cap.
        Ws v = co_await open(b_url);
        PUT(v, Msg::Hello{"viewer", "W4"});
        out += " | " + co_await outcome(v);
        out += " | " + co_await outcome(held[3]);
        // A source at its cap joins no room, not even one with its other side there.
        auto a5 = ask(lo_url, "W5");
        out += " | " + co_await std::move(a5);
        auto was_waiting = st->waiting.load();
        held.pop_back();  // W5 leaves: room for one more
        auto left = rc_test::until([&] { return st->waiting < was_waiting; });
        co_await std::move(left);
        auto a7 = ask(b_url, "W7");
        out += " | " + co_await std::move(a7);
        co_return out;
    }(url_at(srv, lo), url_at(srv, net_a), url_at(srv, net_b), &srv.stats()));
    EXPECT_EQ(got,
              "error:too many share codes waiting from your address (at most 3): try again later"
              " | error:too many share codes waiting on this server: try again later"
              " | config | peer-joined"
              " | error:too many share codes waiting from your address (at most 3): try again later"
              " | config");
}

TEST(ShareCodeLimits, a_socket_waits_at_most_the_room_lifetime_then_it_is_told_and_closed) {
    auto o = limit_options();
    o.share.room_lifetime = 1s;
    InProcServer srv(o);
    Client cl;
    auto url = url_at(srv, lo);
    auto got = cl.run([](std::string u) -> asio::awaitable<std::string> {
        // A squatter that keeps its socket alive: the lifetime ends it anyway.
        Ws squat = co_await waiting(u, "viewer", "SQUAT");
        std::string out = co_await outcome(squat);
        out += " / " + co_await outcome(squat);
        // A pair that met but never finishes is closed one lifetime after it met.
        Ws h = co_await waiting(u, "host", "STUCK");
        Ws v = co_await waiting(u, "viewer", "STUCK");
        co_await expect<Msg::PeerJoined>(h);
        out += " | " + co_await outcome(h) + " | " + co_await outcome(v);
        co_return out;
    }(url), 20s);
    EXPECT_TRUE(got.starts_with("error:nobody joined with this share code within 1 s / failed:")) << got;
    EXPECT_TRUE(got.ends_with("| error:the connection was not made within 1 s | error:the connection was not made within 1 s"))
        << got;
    ASSERT_TRUE(rc_test::eventually([&] { return srv.stats().open_sockets == 0; }));
    EXPECT_EQ(srv.stats().rooms, 0u);
    EXPECT_EQ(srv.stats().waiting, 0u);
}

TEST(ShareCodeLimits, a_full_source_table_forgets_the_oldest_counts_but_never_a_block_or_a_source_in_a_room) {
    auto o = limit_options();
    o.share.max_sources = 2;
    o.share.max_misses_per_source = 1;
    InProcServer srv(o);
    Client cl;
    auto settled = [&] { ASSERT_TRUE(rc_test::eventually([&] { return srv.stats().waiting == 0; })); };
    // Loopback misses twice: blocked. The first veth end misses once: a partial count. The table is full.
    std::string got = cl.run(try_hello(url_at(srv, lo), "L0"));
    settled();
    cl.run(try_hello(url_at(srv, lo), "L1"));
    settled();
    got += " | " + cl.run(try_hello(url_at(srv, net_a), "A0"));
    settled();
    got += " | " + cl.run([](std::string a, std::string b, std::string l) -> asio::awaitable<std::string> {
        // A new source takes the partial count's place, and waits in a room.
        Ws hold = co_await waiting(b, "host", "HOLD");
        std::string out = "config";
        // Now every entry is blocked or in a room: a new source is refused, the block still holds.
        auto a1 = try_hello(a, "A1");
        out += " | " + co_await std::move(a1);
        auto l2 = try_hello(l, "L2");
        out += " | " + co_await std::move(l2);
        co_return out;
    }(url_at(srv, net_a), url_at(srv, net_b), url_at(srv, lo)));
    settled();  // the room is left: its source's count may give way now
    got += " | " + cl.run(pair_once(url_at(srv, net_a), url_at(srv, net_a), "PAIR"));
    EXPECT_EQ(got,
              "config | config | config"
              " | error:too many addresses are trying share codes on this server: try again later"
              " | error:too many share codes that nobody answered from your address: try again in 60 s"
              " | o");
}

// The rendezvous alone, with sockets that record what they are told: a
// room-lifetime timer can fire just as its socket meets its other side,
// which real sockets cannot be made to do on demand.
struct RecordingPeer : rc_signal::Peer {
    std::vector<std::string> told;
    std::vector<std::uint64_t> waits;
    bool closed = false;
    void send(const Msg& m) override {
        auto* e = m.get_if<Msg::Error>();
        told.push_back(e ? "error:" + e->reason : std::string(m.type()));
    }
    void send_and_close(const Msg& m) override {
        send(m);
        closed = true;
    }
    bool is_closed() const override { return closed; }
    void hold_for_answer(bool) override {}
    void limit_wait(std::chrono::milliseconds, std::uint64_t gen) override { waits.push_back(gen); }
    void probe(std::chrono::milliseconds, std::uint64_t) override {}
};

TEST(ShareCodeLimits, a_lifetime_timer_that_fires_as_its_socket_meets_the_other_side_ends_nothing) {
    rc_signal::ServerOptions o;
    rc_signal::ServerStats stats;
    rc_signal::Accounts accounts(o.accounts);
    rc_signal::Rendezvous rz(o, stats, accounts);
    auto host = std::make_shared<RecordingPeer>();
    auto viewer = std::make_shared<RecordingPeer>();
    host->source = viewer->source = "192.0.2.1";
    rz.on_message(host, Msg::Hello{"host", "RACE"});
    auto fired = host->waits.back();
    rz.on_message(viewer, Msg::Hello{"viewer", "RACE"});
    // The host's timer fired before the viewer met it; its handler runs only now.
    rz.wait_expired(host, fired);
    EXPECT_FALSE(host->closed);
    EXPECT_EQ(host->told, (std::vector<std::string>{"config", "peer-joined"}));
    // The wait the meeting armed still ends a pair that never finishes.
    rz.wait_expired(host, host->waits.back());
    EXPECT_TRUE(host->closed);
    EXPECT_EQ(host->told.back(), "error:the connection was not made within 180 s");
}

TEST(ConnectionCap, sockets_past_the_cap_are_told_503_and_closed_and_room_comes_back) {
    auto o = limit_options();
    o.max_connections = 3;
    InProcServer srv(o);
    Client cl;
    auto url = url_at(srv, lo);
    auto base = fmt::format("http://{}:{}", lo, srv.port());
    auto got = cl.run([](std::string u, std::string b,
                         const rc_signal::ServerStats* st) -> asio::awaitable<std::string> {
        std::vector<Ws> held;
        for (int i = 0; i < 3; ++i) held.push_back(co_await waiting(u, "host", fmt::format("C{}", i)));
        auto ws = co_await rc_net::signal::connect_ws(u);
        std::string out = ws ? "connected" : ws.error().message;
        rc_net::http::Request req;
        req.url = b + "/auth/login";
        req.body = "{}";
        auto http = rc_net::http::perform(req);  // the test's own thread; the server runs on its own
        out += " | " + (http ? fmt::format("{} {}", http->status, http->body) : http.error().description);
        held.pop_back();
        auto left = rc_test::until([&] { return st->open_sockets <= 2; });
        co_await std::move(left);
        Ws again = co_await waiting(u, "host", "C9");
        out += " | admitted";
        co_return out;
    }(url, base, &srv.stats()));
    EXPECT_NE(got.find("503"), std::string::npos) << got;
    EXPECT_NE(got.find("too many connections: try again later"), std::string::npos) << got;
    // The program's own client passes the server's reason on.
    EXPECT_TRUE(got.starts_with(
        "signaling server refused the connection: HTTP 503: too many connections: try again later | "))
        << got;
    EXPECT_TRUE(got.ends_with("| admitted")) << got;
    EXPECT_GE(srv.stats().refused_busy, 2u);
}

TEST(ConnectionCap, one_source_past_its_own_cap_is_told_503_while_others_connect) {
    auto o = limit_options();
    o.max_connections_per_source = 3;
    InProcServer srv(o);
    Client cl;
    auto session = rc_test::seed(srv.accounts(), {{"acct-n", "dev-n"}}).session.at("dev-n");
    auto got = cl.run([](std::string l, std::string a, std::string base, std::string session,
                         const rc_signal::ServerStats* st) -> asio::awaitable<std::string> {
        // Signed-in sockets count too: two share-code sockets and a presence fill loopback's three.
        std::vector<Ws> held;
        held.push_back(co_await waiting(l, "host", "P0"));
        held.push_back(co_await waiting(l, "viewer", "P1"));
        held.push_back(co_await open(l));
        PUT(held.back(), Msg::Register{session, "Desk"});
        co_await expect<Msg::Registered>(held.back());
        auto ws = co_await rc_net::signal::connect_ws(l);
        std::string out = ws ? "connected" : "refused";
        rc_net::http::Request req;
        req.url = base + "/auth/login";
        req.body = "{}";
        auto http = rc_net::http::perform(req);  // the test's own thread; the server runs on its own
        out += " | " + (http ? fmt::format("{} {}", http->status, http->body) : http.error().description);
        auto other = pair_once(a, a, "OTHER");
        out += " | " + co_await std::move(other);
        held.erase(held.begin());
        auto left = rc_test::until([&] { return st->open_sockets <= 2; });
        co_await std::move(left);
        held.push_back(co_await waiting(l, "host", "P2"));
        out += " | admitted";
        // A flood past the cap holds at most a few refusals still being told; the rest close at once.
        auto accepted = st->accepted.load();
        std::vector<asio::ip::tcp::socket> flood;
        auto ex = co_await asio::this_coro::executor;
        auto port = static_cast<std::uint16_t>(std::stoi(l.substr(l.rfind(':') + 1)));
        for (int i = 0; i < 40; ++i) {
            flood.emplace_back(ex);
            co_await flood.back().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        }
        auto all_in = rc_test::until([&] { return st->accepted >= accepted + 40; }, 2s);
        co_await std::move(all_in);
        co_await rc_test::sleep_for(200ms);
        out += fmt::format(" | {} open", st->open_sockets.load());
        co_return out;
    }(url_at(srv, lo), url_at(srv, net_a), fmt::format("http://{}:{}", lo, srv.port()), session, &srv.stats()));
    auto flood_at = got.rfind(" | ");
    EXPECT_EQ(got.substr(0, flood_at),
              "refused | 503 {\"error\":\"too many connections from your address: try again later\"} | o | admitted");
    // Loopback's three and its refusals in flight, far fewer than the flood.
    auto open_now = std::stoul(got.substr(flood_at + 3));
    EXPECT_GT(open_now, 3u) << got;
    EXPECT_LE(open_now, 3u + 16u) << got;
}

// The system's random source failing, while it lives.
class FailingRandom {
public:
    FailingRandom() : before_(RAND_get_rand_method()) { RAND_set_rand_method(&failing_); }
    ~FailingRandom() { RAND_set_rand_method(before_); }

private:
    static int fail(unsigned char*, int) { return 0; }
    const RAND_METHOD* before_;
    RAND_METHOD failing_{nullptr, fail, nullptr, nullptr, fail, nullptr};
};

// The next connect request the host's presence socket is asked to consent to.
asio::awaitable<std::string> next_request_id(Ws& host) {
    for (;;) {
        auto m = co_await rc_net::signal::recv(host);
        if (!m) throw std::runtime_error("the host's socket ended: " + m.error().message);
        if (auto* ic = m->get_if<Msg::IncomingConnect>()) co_return ic->request_id;
    }
}

TEST(RandomSource, a_failing_random_source_fails_only_the_request_that_drew_from_it) {
    InProcServer srv(limit_options());
    auto seeded = rc_test::seed(srv.accounts(), {{"acct-r", "dev-host"}, {"acct-r", "dev-view"}});
    auto code = rc_test::current_code(seeded.totp_key.at("acct-r"));
    const auto base = fmt::format("http://{}:{}", lo, srv.port());
    // A device enrolment draws its id and token; one that failed leaves its session the right to enrol.
    auto second_factor = srv.accounts().issue_session("acct-r", std::nullopt, /*may_enroll=*/true).token;
    auto enroll = [&] {
        auto r = rc_test::post_json(base, "/auth/device-enroll", {{"name", "Lap"}, {"session", second_factor}});
        return fmt::format("{}{}", r.status, r.status == 200 ? "" : " " + r.body.value("error", ""));
    };
    std::string failed;
    {
        FailingRandom broken;
        failed = enroll();
    }
    EXPECT_EQ(failed, "500 internal error");
    EXPECT_EQ(enroll(), "200");
    // An own-device connect draws its request id: its viewer is told, the
    // host stays, and the 2FA code is still unused for the next connect.
    Client cl;
    auto got = cl.run([](std::string u, std::string host_s, std::string view_s, std::string totp) -> asio::awaitable<std::string> {
        Ws host = co_await open(u);
        PUT(host, Msg::Register{host_s, "Desk"});
        co_await expect<Msg::Registered>(host);
        co_await expect<Msg::Config>(host);
        Ws v = co_await open(u);
        std::string out;
        {
            FailingRandom broken;
            PUT(v, Msg::Connect{view_s, "Lap", "dev-host", totp, {}});
            out = co_await outcome(v);
        }
        Ws again = co_await open(u);
        PUT(again, Msg::Connect{view_s, "Lap", "dev-host", totp, {}});
        // Refused (the code spent, say), the connect never reaches the host.
        auto either = expect<Msg::IncomingConnect>(host) || rc_test::sleep_for(5s);
        auto first = co_await std::move(either);
        if (first.index() == 1) co_return out + " | " + co_await outcome(again);
        PUT(host, Msg::Consent{std::get<0>(first).request_id, true});
        auto got_result = expect<Msg::ConnectResult>(again);
        auto result = co_await std::move(got_result);
        out += fmt::format(" | connect-result:{}", result.ok ? "ok" : result.reason);
        if (!result.ticket) co_return out;
        // The host's consent draws the next ticket: that viewer is told, the host's presence stays.
        Ws third = co_await open(u);
        PUT(third, Msg::Connect{view_s, "Lap", "dev-host", "", result.ticket});
        auto ask3 = next_request_id(host);
        std::string asked = co_await std::move(ask3);
        {
            FailingRandom broken;
            PUT(host, Msg::Consent{asked, true});
            auto told = outcome(third);
            out += " | " + co_await std::move(told);
        }
        Ws fourth = co_await open(u);
        PUT(fourth, Msg::Connect{view_s, "Lap", "dev-host", "", result.ticket});
        auto ask4 = next_request_id(host);
        asked = co_await std::move(ask4);
        PUT(host, Msg::Consent{asked, true});
        auto told = outcome(fourth);
        out += " | " + co_await std::move(told);
        co_return out;
    }(url_at(srv, lo), seeded.session.at("dev-host"), seeded.session.at("dev-view"), code));
    EXPECT_EQ(got, "error:internal error | connect-result:ok | connect-result:internal error | connect-result:ok");
}

long rss_kib(pid_t pid) {
    std::istringstream in(rc_test::slurp(fmt::format("/proc/{}/status", pid)));
    for (std::string l; std::getline(in, l);)
        if (l.starts_with("VmRSS:")) return std::stol(l.substr(6));
    return -1;
}

// What the limits told a flood: each text once, without its waiting time.
using Told = std::set<std::string>;

void note(Told& told, std::string text) { told.insert(text.substr(0, text.find(": try again"))); }

asio::awaitable<void> note_next(Told& told, Ws& ws) {
    auto m = co_await rc_net::signal::recv(ws);
    if (m && m->get_if<Msg::Error>()) note(told, m->get_if<Msg::Error>()->reason);
}

// Honest pairs, from one source: they must pair, every round.
asio::awaitable<int> honest(std::string url, std::string tag) {
    int paired = 0;
    for (int i = 0; i < 3; ++i) {
        try {
            auto p = pair_once(url, url, fmt::format("{}-{}", tag, i));
            paired += co_await std::move(p) == "o";
        } catch (const std::exception&) {
        }
    }
    co_return paired;
}

// Squatters from every source, past the source's and then the server's
// waiting cap; then bare sockets, past the source's and then the server's
// connection cap; all held past the room lifetime and the hello deadline,
// which the server ends them at.
asio::awaitable<void> squat(std::vector<std::string> urls, Told* told) {
    std::vector<Ws> squatters, bare;
    for (std::size_t k = 0; k < urls.size(); ++k)
        for (int i = 0; i < 12; ++i) {
            auto ws = co_await rc_net::signal::connect_ws(urls[k]);
            if (!ws) continue;
            Msg hello = Msg::Hello{"host", fmt::format("S{}-{}", k, i)};
            co_await rc_net::signal::send(*ws, hello);
            auto m = co_await rc_net::signal::recv(*ws);
            if (m && m->get_if<Msg::Config>()) squatters.push_back(std::move(*ws));
            else if (m && m->get_if<Msg::Error>()) note(*told, m->get_if<Msg::Error>()->reason);
        }
    for (const auto& u : urls) {
        for (int i = 0; i < 30; ++i)
            if (auto ws = co_await rc_net::signal::connect_ws(u)) bare.push_back(std::move(*ws));
        // The refusal's text, as a plain request from the same source reads it.
        rc_net::http::Request req;
        req.url = "http" + u.substr(2, u.size() - 5) + "/auth/login";
        req.body = "{}";
        if (auto r = rc_net::http::perform(req); r && r->status == 503) note(*told, nlohmann::json::parse(r->body).value("error", ""));
    }
    if (!squatters.empty()) co_await note_next(*told, squatters.front());
    if (!bare.empty()) co_await note_next(*told, bare.front());
    co_await rc_test::sleep_for(300ms);  // the rest are ended too
}

// Wrong codes past the miss limit: admitted, then refused while blocked.
asio::awaitable<void> guess(std::string url, std::string tag, int n, Told* told) {
    for (int i = 0; i < n; ++i) {
        auto ws = co_await rc_net::signal::connect_ws(url);
        if (!ws) continue;
        Msg hello = Msg::Hello{"viewer", fmt::format("{}-G{}", tag, i)};
        co_await rc_net::signal::send(*ws, hello);
        co_await note_next(*told, *ws);
    }
}

// A round from three sources; the honest pairs made in it and what the limits told.
asio::awaitable<std::pair<int, Told>> round_of_abuse(std::string port, int guesses) {
    std::vector<std::string> urls;
    for (const char* addr : {lo, net_a, net_b}) urls.push_back(fmt::format("ws://{}:{}/ws", addr, port));
    Told told;
    auto pairs = co_await (honest(urls[0], "lo") && honest(urls[1], "a") && honest(urls[2], "b"));
    co_await squat(urls, &told);
    co_await (guess(urls[0], "lo", guesses, &told) && guess(urls[1], "a", guesses, &told) &&
              guess(urls[2], "b", guesses, &told));
    co_await rc_test::sleep_for(2200ms);  // the longest block ends
    int paired = std::get<0>(pairs) + std::get<1>(pairs) + std::get<2>(pairs);
    co_return std::pair<int, Told>{paired, std::move(told)};
}

TEST(ShareCodeLimits, the_servers_memory_stays_flat_under_a_flood_of_guesses_squatters_and_connections) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("rc-signal-flood-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto log = (dir / "out.log").string();
    // Under AddressSanitizer freed memory waits in a quarantine: none, so that RSS shows what is held.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env{fmt::format("ASAN_OPTIONS={}{}quarantine_size_mb=0:thread_local_quarantine_size_kb=0",
                                             asan ? asan : "", asan && *asan ? ":" : "")};
    // Every limit small enough to be met by each source in every round, and
    // the blocks short enough to end within one.
    ql_test::Child srv({RC_SIGNAL_BIN, "--listen", "0.0.0.0", "--port", "0", "--threads", "2",
                        "--max-connections", "60", "--max-connections-per-source", "30", "--room-lifetime", "1",
                        "--hello-timeout", "1", "--max-waiting-per-source", "8", "--max-waiting", "16",
                        "--max-misses", "20", "--miss-window", "3", "--first-block", "1", "--max-block", "2"},
                       env, log);
    std::string url = rc_test::announced_url(log);
    ASSERT_FALSE(url.empty()) << rc_test::slurp(log);
    auto port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 4);
    Client cl;
    const Told every_limit{"no hello within the time limit",
                           "nobody joined with this share code within 1 s",
                           "too many connections",
                           "too many connections from your address",
                           "too many share codes that nobody answered from your address",
                           "too many share codes waiting from your address (at most 8)",
                           "too many share codes waiting on this server"};
    // A first round brings the server to its working size.
    auto warm = cl.run(round_of_abuse(port, 100), 120s);
    EXPECT_EQ(warm.first, 9);
    long before = rss_kib(srv.pid());
    for (int round = 0; round < 4; ++round) {
        auto [paired, told] = cl.run(round_of_abuse(port, 250), 120s);
        EXPECT_EQ(paired, 9) << round;
        EXPECT_EQ(told, every_limit) << round;
    }
    long after = rss_kib(srv.pid());
    ASSERT_GT(before, 0);
    std::fprintf(stderr, "rc-signal VmRSS: %ld KiB before the flood, %ld KiB after\n", before, after);
    EXPECT_LT(after - before, 4 * 1024) << "VmRSS " << before << " KiB before, " << after << " KiB after";
    // And it still serves.
    EXPECT_EQ(cl.run(try_hello(fmt::format("ws://{}:{}/ws", lo, port), "ALIVE")), "config");
    srv.stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
