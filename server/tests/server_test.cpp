// rc-signal on its own: pairing by code, own-device connect, presence, and
// the bad inputs a server facing the internet must survive.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "credentials.hpp"
#include "rc_net/any_stream.hpp"
#include "rc_net/http_client.hpp"
#include "rc_net/signal_ws.hpp"
#include "signal_client.hpp"
#include "test_server.hpp"

namespace {

namespace asio = boost::asio;
using rc_net::signal::Msg;
using rc_net::signal::Ws;
using rc_test::Client;
using rc_test::InProcServer;
using rc_test::expect;
using rc_test::open;
using rc_test::outcome;
using rc_test::put;
using awaitable_str = asio::awaitable<std::string>;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

rc_signal::ServerOptions test_options() {
    rc_signal::ServerOptions o;
    o.hello_timeout = 300ms;
    o.ice.stun_urls = {"stun:10.203.0.1:3478"};
    o.ice.turn_urls = {"turn:10.203.0.1:3478?transport=udp"};
    o.ice.turn_secret = "s3cret";
    return o;
}

// Session tokens of the seeded accounts, by device (tok.at("tok-a1") speaks for
// dev-a1 of acct-a), and acct-t's TOTP key.
std::map<std::string, std::string> tok;
std::string t_key;

// rc-signal with accounts a (devices a1, a2), b (b1) and t (t1, t2, t3).
struct TestServer : InProcServer {
    explicit TestServer(rc_signal::ServerOptions o = test_options()) : InProcServer(std::move(o)) {
        for (std::string a : {"a", "b", "t"}) {
            auto key = rc_test::seed_account(accounts(), "acct-" + a, a + "@example.com");
            if (a == "t") t_key = key;
        }
        for (std::string d : {"a1", "a2", "b1", "t1", "t2", "t3"})
            tok["tok-" + d] = accounts().issue_session("acct-" + d.substr(0, 1), "dev-" + d).token;
    }
};

// One frame as given, of what send() never writes.
asio::awaitable<void> raw_frame(Ws& ws, std::string payload, bool binary = false) {
    auto ec = co_await rc_net::signal::write_frame(ws.stream(), std::move(payload), binary);
    if (ec) throw std::runtime_error(ec.message());
}

std::string current_totp() { return rc_test::current_code(t_key); }

// A host and a viewer that are bound to each other on `code`.
asio::awaitable<std::pair<Ws, Ws>> paired(const std::string& url, const std::string& code) {
    Ws h = co_await open(url);
    PUT(h, Msg::Hello{"host", code});
    co_await expect<Msg::Config>(h);
    Ws v = co_await open(url);
    PUT(v, Msg::Hello{"viewer", code});
    co_await expect<Msg::Config>(v);
    co_await expect<Msg::PeerJoined>(h);
    PUT(h, Msg::Offer{"o"});
    co_await expect<Msg::Offer>(v);
    co_return std::pair<Ws, Ws>{std::move(h), std::move(v)};
}

struct BadCase {
    const char* name;
    std::function<awaitable_str(std::string)> script;
    const char* expect;
};

TEST(RcSignal, refuses_or_closes_on_bad_input_and_keeps_serving) {
    TestServer srv(test_options());
    Client cl;
    const BadCase cases[] = {
        {"malformed JSON", [](std::string u) -> awaitable_str {
             Ws ws = co_await open(u);
             co_await raw_frame(ws, "{not json");
             co_return co_await outcome(ws);
         }, "error:malformed message"},
        {"unknown type", [](std::string u) -> awaitable_str {
             Ws ws = co_await open(u);
             co_await raw_frame(ws, R"({"type":"bye"})");
             co_return co_await outcome(ws);
         }, "error:malformed message"},
        {"not an object", [](std::string u) -> awaitable_str {
             Ws ws = co_await open(u);
             co_await raw_frame(ws, R"(["hello","host","X"])");
             co_return co_await outcome(ws);
         }, "error:malformed message"},
        {"offer before hello", [](std::string u) -> awaitable_str {
             Ws ws = co_await open(u);
             PUT(ws, Msg::Offer{"x"});
             co_return co_await outcome(ws);
         }, "error:expected hello, register or connect"},
        {"bad role", [](std::string u) -> awaitable_str {
             Ws ws = co_await open(u);
             PUT(ws, Msg::Hello{"boss", "C1"});
             co_return co_await outcome(ws);
         }, "error:role must be host or viewer"},
        {"empty code", [](std::string u) -> awaitable_str {
             Ws ws = co_await open(u);
             PUT(ws, Msg::Hello{"host", ""});
             co_return co_await outcome(ws);
         }, "error:invalid share code"},
        {"oversized frame", [](std::string u) -> awaitable_str {
             Ws ws = co_await open(u);
             std::string big = rc_net::signal::encode(Msg::Offer{std::string(70000, 'a')});
             // The server may close before the whole frame is out: the write fails then.
             auto ec = co_await rc_net::signal::write_frame(ws.stream(), big);
             if (ec) co_return "failed:" + ec.message();
             co_return co_await outcome(ws);
         }, "failed:*"},  // closed by the server; the client may see its reply fail
        {"idle before hello", [](std::string u) -> awaitable_str {
             Ws ws = co_await open(u);
             co_return co_await outcome(ws);
         }, "error:no hello within the time limit"},
        {"binary frame is passed over", [](std::string u) -> awaitable_str {
             Ws ws = co_await open(u);
             co_await raw_frame(ws, "\x01\x02", true);
             PUT(ws, Msg::Hello{"viewer", "BIN1"});
             co_return co_await outcome(ws);
         }, "config"},
        {"second host on a code", [](std::string u) -> awaitable_str {
             Ws a = co_await open(u);
             PUT(a, Msg::Hello{"host", "C2"});
             co_await expect<Msg::Config>(a);
             Ws b = co_await open(u);
             PUT(b, Msg::Hello{"host", "C2"});
             co_return co_await outcome(b);
         }, "error:share code in use"},
        {"third socket on a paired code", [](std::string u) -> awaitable_str {
             auto [h, v] = co_await paired(u, "C3");
             Ws third = co_await open(u);
             PUT(third, Msg::Hello{"viewer", "C3"});
             auto r1 = co_await outcome(third);
             Ws fourth = co_await open(u);
             PUT(fourth, Msg::Hello{"host", "C3"});
             auto r2 = co_await outcome(fourth);
             co_return r1 + "|" + r2;
         }, "error:share code in use|error:share code in use"},
        {"code reused after the answer while still open", [](std::string u) -> awaitable_str {
             auto [h, v] = co_await paired(u, "C4");
             PUT(v, Msg::Answer{"a"});
             co_await expect<Msg::Answer>(h);
             Ws late = co_await open(u);
             PUT(late, Msg::Hello{"viewer", "C4"});
             co_return co_await outcome(late);
         }, "error:share code in use"},
        {"viewer speaking for the host", [](std::string u) -> awaitable_str {
             Ws v = co_await open(u);
             PUT(v, Msg::Hello{"viewer", "C5"});
             co_await expect<Msg::Config>(v);
             PUT(v, Msg::Offer{"x"});
             co_return co_await outcome(v);
         }, "error:unexpected message \"offer\""},
        {"register with an unknown token", [](std::string u) -> awaitable_str {
             Ws ws = co_await open(u);
             PUT(ws, Msg::Register{"nope", "Desk"});
             co_return co_await outcome(ws);
         }, "error:invalid session"},
        {"connect with an unknown token", [](std::string u) -> awaitable_str {
             Ws ws = co_await open(u);
             PUT(ws, Msg::Connect{"nope", "Lap", "dev-a1", "", {}});
             co_return co_await outcome(ws);
         }, "connect-result:invalid session"},
        {"connect to another account's device", [](std::string u) -> awaitable_str {
             Ws host = co_await open(u);
             PUT(host, Msg::Register{tok.at("tok-b1"), "B desk"});
             co_await expect<Msg::Registered>(host);
             Ws ws = co_await open(u);
             PUT(ws, Msg::Connect{tok.at("tok-a1"), "Lap", "dev-b1", "", {}});
             co_return co_await outcome(ws);
         }, "connect-result:device not available"},
        {"connect to an offline device", [](std::string u) -> awaitable_str {
             Ws ws = co_await open(u);
             PUT(ws, Msg::Connect{tok.at("tok-a1"), "Lap", "dev-a2", "", {}});
             co_return co_await outcome(ws);
         }, "connect-result:device not available"},
        {"connect without the 2FA code", [](std::string u) -> awaitable_str {
             Ws host = co_await open(u);
             PUT(host, Msg::Register{tok.at("tok-t1"), "T desk"});
             co_await expect<Msg::Registered>(host);
             Ws ws = co_await open(u);
             PUT(ws, Msg::Connect{tok.at("tok-t2"), "Lap", "dev-t1", "", {}});
             auto r1 = co_await outcome(ws);
             Ws ws2 = co_await open(u);
             PUT(ws2, Msg::Connect{tok.at("tok-t2"), "Lap", "dev-t1", "000000", "forged-ticket"});
             auto r2 = co_await outcome(ws2);
             co_return r1 + "|" + r2;
         }, "connect-result:2FA code required|connect-result:invalid 2FA code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = cl.run(c.script(srv.url()));
        std::string want = c.expect;
        if (want.ends_with('*')) EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1));
        else EXPECT_EQ(got, want);
    }
    // Every socket above is gone, so nothing of it may remain.
    EXPECT_TRUE(rc_test::eventually([&] {
        return srv.stats().open_sockets == 0 && srv.stats().rooms == 0 && srv.stats().devices == 0 &&
               srv.stats().pending_connects == 0;
    })) << "open " << srv.stats().open_sockets << " rooms " << srv.stats().rooms << " devices "
        << srv.stats().devices;
    // And it still pairs.
    cl.run([](std::string u) -> asio::awaitable<void> { co_await paired(u, "AFTER"); }(srv.url()));
}

TEST(RcSignal, closes_a_reader_that_does_not_keep_up) {
    auto opts = test_options();
    opts.send_queue_max = 4;
    TestServer srv(opts);
    Client cl;
    // The host says hello and then never reads again.
    auto flood = [](std::string u) -> asio::awaitable<void> {
        auto [h, v] = co_await paired(u, "SLOW");
        std::string big(60000, 'x');
        for (int i = 0; i < 400; ++i) {
            Msg m = Msg::Answer{big};
            if (!co_await rc_net::signal::send(v, m)) break;
        }
    };
    // Megabytes fill the loopback's buffers before the server's queue grows;
    // masking them in a client under the sanitizers on two cores took more
    // than half a minute.
    cl.run(flood(srv.url()), 120s);
    // The server still reads what the flood left queued before it sees the
    // sockets close: under the sanitizers on two cores, more than 5 s.
    EXPECT_TRUE(rc_test::eventually([&] { return srv.stats().closed_slow == 1; }, 60s));
    EXPECT_TRUE(rc_test::eventually([&] { return srv.stats().open_sockets == 0 && srv.stats().rooms == 0; }, 60s));
}

TEST(RcSignal, answers_plain_http_with_not_found) {
    TestServer srv(test_options());
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
    std::string req = "GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string resp;
    boost::system::error_code ec;
    char buf[512];
    for (;;) {
        auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        resp.append(buf, n);
    }
    EXPECT_EQ(resp.rfind("HTTP/1.1 404", 0), 0u) << resp;
}

TEST(RcSignal, pairs_by_code_in_either_join_order) {
    TestServer srv(test_options());
    Client cl;
    for (bool host_first : {true, false}) {
        SCOPED_TRACE(host_first ? "host first" : "viewer first");
        cl.run([](std::string u, bool host_first) -> asio::awaitable<void> {
            Ws h, v;
            auto join = [&](Ws& ws, const char* role) -> asio::awaitable<void> {
                ws = co_await open(u);
                PUT(ws, Msg::Hello{role, "ORDER"});
                auto c = co_await expect<Msg::Config>(ws);
                EXPECT_EQ(c.ice_servers.size(), 2u);
            };
            if (host_first) {
                co_await join(h, "host");
                PUT(h, Msg::Offer{"offer-sdp"});  // before the viewer is there
                co_await join(v, "viewer");
            } else {
                co_await join(v, "viewer");
                co_await join(h, "host");
                PUT(h, Msg::Offer{"offer-sdp"});
            }
            // The host may see "peer-joined" first; the viewer gets the offer.
            { auto got_ = co_await expect<Msg::Offer>(v); EXPECT_EQ(got_.sdp, "offer-sdp"); }
            PUT(v, Msg::Answer{"answer-sdp"});
            for (;;) {
                auto m = co_await rc_net::signal::recv(h);
                EXPECT_TRUE(m) << m.error().message;
                if (!m) break;
                if (auto* a = m->get_if<Msg::Answer>()) {
                    EXPECT_EQ(a->sdp, "answer-sdp");
                    break;
                }
                EXPECT_TRUE(m->get_if<Msg::PeerJoined>()) << m->type();
            }
        }(srv.url(), host_first));
        EXPECT_TRUE(rc_test::eventually([&] { return srv.stats().rooms == 0; }));
    }
}

TEST(RcSignal, tells_the_remaining_side_when_its_peer_leaves_mid_rendezvous) {
    TestServer srv(test_options());
    Client cl;
    auto r = cl.run([](std::string u) -> awaitable_str {
        auto [h, v] = co_await paired(u, "LEAVE");
        { Ws gone = std::move(v); }  // the viewer drops before answering
        co_return co_await outcome(h);
    }(srv.url()));
    EXPECT_EQ(r, "error:peer-gone");
}

TEST(RcSignal, own_device_connect_runs_the_whole_sequence) {
    TestServer srv(test_options());
    Client cl;
    cl.run([](std::string u) -> asio::awaitable<void> {
        Ws host = co_await open(u);
        PUT(host, Msg::Register{tok.at("tok-t1"), "Desk"});
        { auto got_ = co_await expect<Msg::Registered>(host); EXPECT_EQ(got_.device_id, "dev-t1"); }
        auto cfg = co_await expect<Msg::Config>(host);
        if (cfg.ice_servers.size() != 2u) throw std::runtime_error("expected STUN and TURN entries");
        // coturn's REST form: "expiry:user" and base64(HMAC-SHA1(secret, username)).
        const auto& turn = cfg.ice_servers[1];
        if (!turn.username || !turn.credential) throw std::runtime_error("TURN entry without credentials");
        EXPECT_EQ(turn.username->substr(turn.username->find(':')), ":quorlink");
        auto expiry = std::stoll(turn.username->substr(0, turn.username->find(':')));
        EXPECT_EQ(*turn.credential, rc_signal::turn_credential("s3cret", "quorlink", expiry).credential);

        std::optional<std::string> ticket;
        for (int round = 0; round < 2; ++round) {
            Ws viewer = co_await open(u);
            // The first connect proves the second factor; the second uses the ticket.
            PUT(viewer, Msg::Connect{tok.at("tok-t2"), "Laptop", "dev-t1", round == 0 ? current_totp() : "", ticket});
            auto inc = co_await expect<Msg::IncomingConnect>(host);
            EXPECT_EQ(inc.from, "Laptop");
            PUT(host, Msg::Consent{inc.request_id, true});
            auto res = co_await expect<Msg::ConnectResult>(viewer);
            EXPECT_TRUE(res.ok) << res.reason;
            EXPECT_TRUE(res.ticket);
            ticket = res.ticket;
            co_await expect<Msg::Config>(viewer);
            co_await expect<Msg::Config>(host);
            co_await expect<Msg::PeerJoined>(host);
            PUT(host, Msg::Offer{"host-offer"});
            { auto got_ = co_await expect<Msg::Offer>(viewer); EXPECT_EQ(got_.sdp, "host-offer"); }
            PUT(viewer, Msg::Answer{"viewer-answer"});
            { auto got_ = co_await expect<Msg::Answer>(host); EXPECT_EQ(got_.sdp, "viewer-answer"); }
            { Ws gone = std::move(viewer); }
            { auto got_ = co_await expect<Msg::Error>(host); EXPECT_EQ(got_.reason, "peer-gone"); }
        }
        // A refusal reaches the viewer with the host's decision.
        Ws viewer = co_await open(u);
        PUT(viewer, Msg::Connect{tok.at("tok-t2"), "Laptop", "dev-t1", "", ticket});
        auto inc = co_await expect<Msg::IncomingConnect>(host);
        PUT(host, Msg::Consent{inc.request_id, false});
        auto refused = co_await outcome(viewer);
        EXPECT_EQ(refused, "connect-result:the host declined the connection");
    }(srv.url()));
}

}  // namespace

namespace {

// dev-t1 online: registered, with its configuration read.
asio::awaitable<Ws> online_host(std::string url) {
    Ws host = co_await open(url);
    PUT(host, Msg::Register{tok.at("tok-t1"), "Desk"});
    co_await expect<Msg::Registered>(host);
    co_await expect<Msg::Config>(host);
    co_return host;
}

// g++ 12 misreads reference parameters of some coroutines: the socket comes by pointer.
asio::awaitable<void> answer_after(Ws* v, std::chrono::milliseconds d) {
    co_await rc_test::sleep_for(d);
    PUT(*v, Msg::Answer{"late answer"});
}

// The viewer's next message; then the host's socket is dropped, which ends
// the host's read. Cancelling that read instead may not end it: a
// cancellation that comes while Beast answers a ping is lost, and the read
// goes on for as long as the server pings.
asio::awaitable<std::string> outcome_then_drop(Ws* v, Ws* host) {
    auto heard = co_await outcome(*v);
    host->stream().next_layer().tcp().close();
    co_return heard;
}

std::string totp_at_offset(int steps) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return rc_signal::totp_at(t_key, now.count() + 30 * steps);
}

}  // namespace

TEST(RcSignal, overlapping_connects_to_one_host_each_get_their_own_offer) {
    TestServer srv(test_options());
    Client cl;
    cl.run([](std::string u) -> asio::awaitable<void> {
        Ws host = co_await online_host(u);
        // Two devices of the account connect before the host has offered to either.
        Ws a = co_await open(u);
        PUT(a, Msg::Connect{tok.at("tok-t2"), "A", "dev-t1", totp_at_offset(0), {}});
        auto ia = co_await expect<Msg::IncomingConnect>(host);
        PUT(host, Msg::Consent{ia.request_id, true});
        co_await expect<Msg::ConnectResult>(a);
        co_await expect<Msg::Config>(a);
        co_await expect<Msg::Config>(host);
        co_await expect<Msg::PeerJoined>(host);
        Ws b = co_await open(u);
        PUT(b, Msg::Connect{tok.at("tok-t3"), "B", "dev-t1", totp_at_offset(1), {}});
        auto ib = co_await expect<Msg::IncomingConnect>(host);
        PUT(host, Msg::Consent{ib.request_id, true});
        co_await expect<Msg::ConnectResult>(b);
        co_await expect<Msg::Config>(b);

        // The host offers once: it reaches the first connect only.
        PUT(host, Msg::Offer{"offer-A"});
        { auto got_ = co_await expect<Msg::Offer>(a); EXPECT_EQ(got_.sdp, "offer-A"); }
        PUT(a, Msg::Answer{"answer-A"});
        { auto got_ = co_await expect<Msg::Answer>(host); EXPECT_EQ(got_.sdp, "answer-A"); }
        // Then the second connect's turn.
        co_await expect<Msg::Config>(host);
        co_await expect<Msg::PeerJoined>(host);
        PUT(host, Msg::Offer{"offer-B"});
        { auto got_ = co_await expect<Msg::Offer>(b); EXPECT_EQ(got_.sdp, "offer-B"); }
        PUT(b, Msg::Answer{"answer-B"});
        { auto got_ = co_await expect<Msg::Answer>(host); EXPECT_EQ(got_.sdp, "answer-B"); }
        { auto got_ = co_await expect<Msg::Error>(a); EXPECT_EQ(got_.reason, "replaced by a newer connection"); }
    }(srv.url()));
}

TEST(RcSignal, a_viewer_holding_an_offer_stays_past_the_idle_limit_until_the_answer_wait) {
    auto opts = test_options();
    opts.idle_timeout = 400ms;
    opts.answer_wait = 2s;
    TestServer srv(opts);
    Client cl;
    auto got = cl.run([](std::string u) -> awaitable_str {
        Ws host = co_await online_host(u);
        std::string out;
        for (int round = 0; round < 2; ++round) {
            Ws v = co_await open(u);
            PUT(v, Msg::Connect{tok.at("tok-t2"), "Lap", "dev-t1", totp_at_offset(round), {}});
            auto inc = co_await expect<Msg::IncomingConnect>(host);
            PUT(host, Msg::Consent{inc.request_id, true});
            co_await expect<Msg::ConnectResult>(v);
            co_await expect<Msg::Config>(v);
            co_await expect<Msg::Config>(host);
            co_await expect<Msg::PeerJoined>(host);
            PUT(host, Msg::Offer{"offer"});
            co_await expect<Msg::Offer>(v);
            if (round == 0) {
                // Reads nothing for three idle limits, as a page building its answer does,
                // while the host keeps reading.
                auto a = co_await (answer_after(&v, 1200ms) && expect<Msg::Answer>(host));
                out += a.sdp + "|";
                { Ws gone = std::move(v); }
                co_await expect<Msg::Error>(host);  // peer-gone
            } else {
                // Never answers: closed at the answer wait. The host reads meanwhile, answering
                // pings, until the viewer has heard; both on one strand, so that dropping the
                // host's socket never meets its read halfway.
                auto strand = asio::make_strand(co_await asio::this_coro::executor);
                auto [heard, host_heard] = co_await asio::co_spawn(
                    strand, outcome_then_drop(&v, &host) && outcome(host), asio::use_awaitable);
                out += host_heard.starts_with("failed:") ? heard : "the host heard " + host_heard;
            }
        }
        co_return out;
    }(srv.url()), 20s);
    EXPECT_EQ(got, "late answer|error:no answer within the time limit");
}

TEST(RcSignal, a_late_offer_for_a_connect_that_left_is_dropped_and_the_line_of_accepted_connects_is_capped) {
    auto opts = test_options();
    opts.max_pending_connects_per_host = 2;
    TestServer srv(opts);
    Client cl;
    cl.run([](std::string u) -> asio::awaitable<void> {
        Ws host = co_await online_host(u);
        // g++ 12 misreads reference parameters of some coroutines: the socket comes by pointer.
        auto accepted = [&](Ws* v, Msg ask) -> asio::awaitable<std::optional<std::string>> {
            *v = co_await open(u);
            co_await put(*v, ask);
            auto inc = co_await expect<Msg::IncomingConnect>(host);
            PUT(host, Msg::Consent{inc.request_id, true});
            auto res = co_await expect<Msg::ConnectResult>(*v);
            co_await expect<Msg::Config>(*v);
            co_return res.ticket;
        };
        Ws a, b;
        Msg ask_a = Msg::Connect{tok.at("tok-t2"), "A", "dev-t1", totp_at_offset(0), {}};
        auto ticket = co_await accepted(&a, ask_a);
        co_await expect<Msg::Config>(host);
        co_await expect<Msg::PeerJoined>(host);
        Msg ask_b = Msg::Connect{tok.at("tok-t3"), "B", "dev-t1", totp_at_offset(1), {}};
        co_await accepted(&b, ask_b);

        // A negotiating and B in line: a third connect is refused at once.
        Ws c = co_await open(u);
        PUT(c, Msg::Connect{tok.at("tok-t2"), "C", "dev-t1", "", ticket});
        auto busy = co_await outcome(c);
        EXPECT_EQ(busy, "connect-result:the device is busy, try again");

        // A leaves while the host is still making its offer: B's turn.
        { Ws gone = std::move(a); }
        co_await expect<Msg::Config>(host);
        co_await expect<Msg::PeerJoined>(host);
        // The offer made for A comes late; only the next one is B's.
        PUT(host, Msg::Offer{"offer-for-A"});
        PUT(host, Msg::Offer{"offer-for-B"});
        { auto got_ = co_await expect<Msg::Offer>(b); EXPECT_EQ(got_.sdp, "offer-for-B"); }
        PUT(b, Msg::Answer{"answer-B"});
        { auto got_ = co_await expect<Msg::Answer>(host); EXPECT_EQ(got_.sdp, "answer-B"); }
    }(srv.url()));
}

// A device online keeps its presence while its connection answers: a second
// registration for it (with a copied token's session, say) is refused and
// the owner's connects still reach the owner. A closed one gives way at once.
TEST(RcSignal, a_device_online_keeps_its_presence_while_its_connection_answers) {
    TestServer srv(test_options());
    auto copied = srv.accounts().issue_session("acct-t", "dev-t1").token;
    Client cl;
    auto got = cl.run([](std::string u, std::string copied) -> awaitable_str {
        Ws owner = co_await online_host(u);
        Ws other, viewer;
        // The owner reads on, and so answers the server's ping, meanwhile.
        auto refused_then_connect = [&]() -> awaitable_str {
            other = co_await open(u);
            PUT(other, Msg::Register{copied, "Impostor"});
            std::string out = co_await outcome(other);
            viewer = co_await open(u);
            PUT(viewer, Msg::Connect{tok.at("tok-t2"), "Lap", "dev-t1", current_totp(), {}});
            co_return out;
        };
        auto both = co_await (refused_then_connect() && expect<Msg::IncomingConnect>(owner));
        std::string out = std::get<0>(both) + " | incoming from " + std::get<1>(both).from;
        // Gone, it is replaced at once.
        { Ws gone = std::move(owner); }
        Ws again = co_await open(u);
        PUT(again, Msg::Register{copied, "Desk"});
        out += " | " + co_await outcome(again);
        co_return out;
    }(srv.url(), copied));
    EXPECT_EQ(got, "error:this device is online from another connection that still answers | incoming from Lap | registered");
}

TEST(RcSignal, a_connect_refused_as_busy_leaves_its_2fa_code_unspent) {
    auto opts = test_options();
    opts.max_pending_connects_per_host = 1;
    TestServer srv(opts);
    Client cl;
    auto got = cl.run([](std::string u, const InProcServer* s) -> awaitable_str {
        Ws host = co_await online_host(u);
        std::string first = totp_at_offset(0), second = totp_at_offset(1);
        Ws a = co_await open(u);
        PUT(a, Msg::Connect{tok.at("tok-t2"), "A", "dev-t1", first, {}});
        co_await expect<Msg::IncomingConnect>(host);  // not answered: the host is busy with it
        Ws b = co_await open(u);
        PUT(b, Msg::Connect{tok.at("tok-t3"), "B", "dev-t1", second, {}});
        std::string out = co_await outcome(b);
        { Ws gone = std::move(a); }
        co_await rc_test::until([s] { return s->stats().pending_connects == 0; });
        Ws c = co_await open(u);
        PUT(c, Msg::Connect{tok.at("tok-t3"), "B", "dev-t1", second, {}});
        auto asked = co_await expect<Msg::IncomingConnect>(host);
        co_return out + " | then asked for " + asked.from;
    }(srv.url(), &srv));
    EXPECT_EQ(got, "connect-result:the device is busy, try again | then asked for B");
}

TEST(RcSignal, a_ticket_lasts_its_lifetime) {
    auto opts = test_options();
    opts.ticket_ttl = 1s;
    TestServer srv(opts);
    Client cl;
    auto paired = [&] {
        auto d = rc_test::post_json(srv.http_base(), "/auth/devices", {{"session", tok.at("tok-t2")}});
        return d.body["devices"].size() == 1 && d.body["devices"][0]["paired"] == true;
    };
    auto got = cl.run([](std::string u, std::function<bool()> paired) -> awaitable_str {
        Ws host = co_await online_host(u);
        Ws v = co_await open(u);
        PUT(v, Msg::Connect{tok.at("tok-t2"), "Lap", "dev-t1", current_totp(), {}});
        auto inc = co_await expect<Msg::IncomingConnect>(host);
        PUT(host, Msg::Consent{inc.request_id, true});
        auto res = co_await expect<Msg::ConnectResult>(v);
        std::string out = paired() ? "paired" : "not paired";
        // Past its lifetime the ticket pairs nothing and opens nothing.
        bool lapsed = co_await rc_test::until([&] { return !paired(); });
        out += lapsed ? " | then not" : " | still paired";
        Ws again = co_await open(u);
        PUT(again, Msg::Connect{tok.at("tok-t2"), "Lap", "dev-t1", "", res.ticket});
        co_return out + " | " + co_await outcome(again);
    }(srv.url(), paired));
    EXPECT_EQ(got, "paired | then not | connect-result:2FA code required");
}

// A request body over the limit is answered, and the client reads the
// answer: the server reads on what still comes before it closes.
TEST(RcSignal, a_body_over_the_limit_is_answered_413_and_read_by_the_client) {
    TestServer srv(test_options());
    const std::string big(4 << 20, 'x');
    const std::string want = R"x(413 {"error":"request body too large (at most 65536 bytes)"})x";
    // libcurl, the program's client, asks to go on before so large a body.
    rc_net::http::Request r;
    r.url = srv.http_base() + "/auth/login";
    r.body = big;
    r.content_type = "application/json";
    auto answered = rc_net::http::perform(r);
    ASSERT_TRUE(answered) << answered.error().description;
    EXPECT_EQ(fmt::format("{} {}", answered->status, answered->body), want);
    // A client that sends the whole body at once.
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
    std::string req = fmt::format("POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: {}\r\n\r\n",
                                  big.size());
    boost::system::error_code ec;
    asio::write(s, asio::buffer(req + big), ec);
    EXPECT_FALSE(ec) << ec.message();
    std::string resp;
    char buf[4096];
    for (;;) {
        auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        resp.append(buf, n);
    }
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 413")) << resp;
    EXPECT_TRUE(resp.ends_with(want.substr(4))) << resp;
}
