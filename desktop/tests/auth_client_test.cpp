// The account-server client: what each kind of answer becomes, and the
// records it decodes, against a scripted HTTP server on loopback.
#include <gtest/gtest.h>

#include "account/auth_client.hpp"
#include "ql_test/https_server.hpp"
#include "ql_test/prerequisite.hpp"
#include "ql_test/process.hpp"
#include "ql_test/runtime.hpp"
#include "scripted_http.hpp"
#include "ql_test/support.hpp"
#include "test_server.hpp"

using namespace quorlink_desktop;
using namespace std::chrono_literals;

namespace {

using ql_test::http_response;
using ql_test::ScriptedHttp;

template <class T>
std::string outcome(ql_test::Runtime& rt, std::uint16_t port, AuthBody body = {{"session", "s"}},
                    std::chrono::milliseconds limit = auth_request_limit) {
    ql_test::ScopedEnv url("RC_SIGNAL_URL", fmt::format("ws://127.0.0.1:{}/ws", port));
    auto r = rt.run(auth_post<T>("/auth/devices", std::move(body), limit), 40s);
    return r ? std::string("ok") : r.error().message;
}

}  // namespace

TEST(AuthClient, each_kind_of_failure_gives_its_text) {
    ql_test::Runtime rt(2);
    struct Row {
        const char* name;
        std::string reply;
        const char* text;  // a trailing '*' compares the beginning only
    } rows[] = {
        {"2xx with a required key missing", http_response(200, "OK", "application/json", R"({"devices":[{"device_id":"d"}]})"),
         "bad server response: error decoding response body"},
        {"2xx not JSON", http_response(200, "OK", "text/html", "<html>hi</html>"),
         "bad server response: error decoding response body"},
        {"2xx empty", http_response(200, "OK", "application/json", ""), "bad server response: error decoding response body"},
        {"error string", http_response(401, "Unauthorized", "application/json", R"({"error":"invalid Google token"})"),
         "invalid Google token"},
        {"empty error string", http_response(400, "Bad Request", "application/json", R"({"error":""})"), ""},
        {"401 with no body", http_response(401, "Unauthorized", "text/plain", ""), "HTTP 401 Unauthorized"},
        {"error that is a number", http_response(500, "Oops", "application/json", R"({"error":5})"),
         "HTTP 500 Internal Server Error"},
        {"503 with HTML", http_response(503, "Service Unavailable", "text/html", "<h1>down</h1>"),
         "HTTP 503 Service Unavailable"},
        {"status without a reason phrase", http_response(599, "Whatever", "text/plain", ""), "HTTP 599 <unknown status code>"},
        {"registered status the HTTP library has no phrase for", http_response(425, "Early", "text/plain", ""),
         "HTTP 425 Too Early"},
        {"a redirect is not followed",
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "HTTP 302 Found"},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"devices\":",
         "bad server response: error reading response body: *"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedHttp srv(r.reply);
        std::string got = outcome<DevicesResp>(rt, srv.port());
        std::string want = r.text;
        if (want.ends_with('*')) EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << got;
        else EXPECT_EQ(got, want);
    }

    // Nothing listens: the port's digits say nothing of a refusal.
    auto closed = ql_test::closed_port(40100);
    std::string unreachable = outcome<DevicesResp>(rt, closed);
    EXPECT_EQ(unreachable.rfind(fmt::format("cannot reach the sign-in server: error sending request for url "
                                            "(http://127.0.0.1:{}/auth/devices): ",
                                            closed),
                                0),
              0u)
        << unreachable;

    // A server that takes the request and never answers is given up on.
    ScriptedHttp silent("");
    auto started = std::chrono::steady_clock::now();
    std::string timed_out = outcome<DevicesResp>(rt, silent.port(), {{"session", "s"}}, 700ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(timed_out.rfind("cannot reach the sign-in server: ", 0), 0u) << timed_out;
}

// rc-signal over TLS with a certificate of the test's own CA: trusted
// through SSL_CERT_FILE, refused by the system's roots.
TEST(AuthClient, https_is_trusted_through_ssl_cert_file_only) {
    QL_REQUIRE(ql_test::on_path("openssl"), "openssl (package openssl)");
    ql_test::TempDir certs;
    ASSERT_TRUE(ql_test::make_test_ca(certs.path()));
    auto opts = rc_test::stand_in_options();
    opts.cert_file = (certs.path() / "srv.pem").string();
    opts.key_file = (certs.path() / "srv.key").string();
    rc_test::InProcServer srv(opts);
    ql_test::ScopedEnv url("RC_SIGNAL_URL", fmt::format("wss://127.0.0.1:{}/ws", srv.port()));
    ql_test::Runtime rt(2);
    auto ask = [&] {
        auto r = rt.run(auth_post<DevicesResp>("/auth/devices", {{"session", "nope"}}), 40s);
        return r ? std::string("ok") : r.error().message;
    };
    {
        ql_test::ScopedEnv ca("SSL_CERT_FILE", (certs.path() / "ca.pem").string());
        // The server itself answers: the connection was trusted, the session is not.
        EXPECT_EQ(ask(), "invalid session");
    }
    ql_test::ScopedEnv system_roots("SSL_CERT_FILE", std::nullopt);
    auto refused = ask();
    EXPECT_EQ(refused.rfind(fmt::format("cannot reach the sign-in server: error sending request for url "
                                        "(https://127.0.0.1:{}/auth/devices): ",
                                        srv.port()),
                            0),
              0u)
        << refused;
    EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;
}

TEST(AuthClient, rejection_is_told_by_the_answer_never_by_digits_in_the_text) {
    struct Row {
        AuthError e;
        bool rejects;
    } rows[] = {
        {{"HTTP 401 Unauthorized", 401}, true},
        {{"anything", 401}, true},
        {{"invalid Google token", 403}, true},
        {{"invalid device token", 400}, true},
        {{"cannot reach the sign-in server: error sending request for url (http://401.example:4010/auth): refused",
          std::nullopt},
         false},
        {{"HTTP 503 Service Unavailable", 503}, false},
        {{"invalid Google token", 503}, false},
        {{"error 401 from upstream", 502}, false},
    };
    for (const auto& r : rows) EXPECT_EQ(r.e.rejects_credential(), r.rejects) << r.e.message;
}

TEST(AuthClient, records_decode_as_their_keys_say) {
    using nlohmann::json;
    auto s = decode_answer<SessionResp>(json::parse(R"({"session":"t","email":"e","expires_in":3600,"x":1})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->expires_in, 3600u);
    EXPECT_FALSE(s->device_id);
    EXPECT_FALSE(decode_answer<SessionResp>(json::parse(R"({"session":"t","email":"e","expires_in":3600,"device_id":null})"))
                     ->device_id);
    EXPECT_EQ(decode_answer<SessionResp>(json::parse(R"({"session":"t","email":"e","expires_in":1,"device_id":"d"})"))
                  ->device_id,
              "d");
    for (const char* bad : {R"({"session":"t","email":"e"})", R"({"session":"t","email":"e","expires_in":-1})",
                            R"({"session":"t","email":null,"expires_in":1})", R"({"session":"t","email":"e","expires_in":1.5})",
                            R"({"session":"t","email":"e","expires_in":1,"device_id":5})", R"([])"})
        EXPECT_FALSE(decode_answer<SessionResp>(json::parse(bad))) << bad;

    auto d = decode_answer<DevicesResp>(json::parse(R"({"devices":[{"device_id":"a","name":"A"},{"device_id":"b","name":"B","paired":true}]})"));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->devices.size(), 2u);
    EXPECT_FALSE(d->devices[0].paired);
    EXPECT_TRUE(d->devices[1].paired);
    EXPECT_TRUE(decode_answer<DevicesResp>(json::parse(R"({"devices":[]})")));
    EXPECT_FALSE(decode_answer<DevicesResp>(json::parse(R"({"devices":[{"device_id":"a"}]})")));
    EXPECT_FALSE(decode_answer<LoginResp>(json::parse(R"({"sub":"s","email":"e","enrolled":"yes"})")));
    EXPECT_TRUE(decode_answer<ListResp>(json::parse(R"({"devices":[{"id":"i","name":"n"}]})")));
    EXPECT_EQ(to_json(DeviceInfo{"d", "<img onerror=x>", false}).dump(),
              R"({"device_id":"d","name":"<img onerror=x>","paired":false})");
}

TEST(AuthClient, the_body_is_json_with_keys_in_ascending_order) {
    ql_test::Runtime rt(2);
    ScriptedHttp srv(http_response(200, "OK", "application/json", "{}"));
    EXPECT_EQ(outcome<AnyJson>(rt, srv.port(), {{"session", "s\"1"}, {"id", "é"}}), "ok");
    auto req = srv.last_request();
    EXPECT_EQ(req.rfind("POST /auth/devices HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.find("Authorization"), std::string::npos);
    EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), R"({"id":"é","session":"s\"1"})");
}
