// Browser sign-in: the URL, form and redirect pieces by table, and the whole
// flow against rc-signal's stand-in identity provider with a scripted
// browser as the opener.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <rc_net/web_crypto.hpp>

#include "account/account.hpp"
#include "account/google_auth.hpp"
#include "command_call.hpp"
#include "ql_test/prerequisite.hpp"
#include "ql_test/process.hpp"
#include "ql_test/runtime.hpp"
#include "ql_test/support.hpp"
#include "test_server.hpp"

using namespace quorlink_desktop;
using namespace quorlink_desktop::google_auth;
using namespace std::chrono_literals;

TEST(GoogleAuth, encoding_and_decoding_of_query_values) {
    EXPECT_EQ(q("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(q("openid email profile"), "openid%20email%20profile");
    EXPECT_EQ(q("é"), "%C3%A9");
    EXPECT_EQ(q("http://127.0.0.1:5/callback"), "http%3A%2F%2F127.0.0.1%3A5%2Fcallback");
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"a+b", "a b"},     {"%41", "A"},          {"%2F", "/"},       {"%e2%80%94", "—"},
        {"50%", "50%"},     {"5%4", "5%4"},        {"%zzA", "%A"},     {"%FF", "\xEF\xBF\xBD"},
        {"", ""},           {"plain", "plain"},
    };
    for (const auto& r : rows) EXPECT_EQ(urldecode(r.in), r.out) << r.in;
}

TEST(GoogleAuth, the_consent_address_and_the_token_form) {
    auto [verifier, challenge] = gen_pkce();
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(challenge, rc_net::web::base64url(rc_net::web::sha256(verifier)));
    EXPECT_NE(gen_pkce().first, verifier);
    EXPECT_EQ(build_auth_url("https://idp.example/o/oauth2/v2/auth", "id 1", "http://127.0.0.1:5/callback", "CH", "ST"),
              "https://idp.example/o/oauth2/v2/auth?response_type=code&client_id=id%201&redirect_uri=http%3A%2F%2F127.0.0.1"
              "%3A5%2Fcallback&scope=openid%20email%20profile&code_challenge=CH&code_challenge_method=S256"
              "&access_type=offline&prompt=consent&state=ST");
    using Form = std::vector<std::pair<std::string, std::string>>;
    Form five{{"code", "c"}, {"client_id", "id"}, {"redirect_uri", "r"}, {"grant_type", "authorization_code"},
              {"code_verifier", "v"}};
    EXPECT_EQ(token_form("c", "id", std::nullopt, "r", "v"), five);
    EXPECT_EQ(token_form("c", "id", std::string(""), "r", "v"), five);
    Form six = five;
    six.emplace_back("client_secret", "s");
    EXPECT_EQ(token_form("c", "id", std::string("s"), "r", "v"), six);
}

TEST(GoogleAuth, the_redirect_is_read_from_the_request_line) {
    struct Row {
        const char* request;
        const char* code;
        const char* state;
    } rows[] = {
        {"GET /callback?code=4%2F0Ab&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n", "4/0Ab", "xyz"},
        {"GET /callback?state=s&error=access_denied HTTP/1.1\r\n", "", "s"},
        {"GET /favicon.ico HTTP/1.1\r\n", "", ""},
        {"GET /callback?code&state=s&x=1 HTTP/1.1\r\n", "", "s"},
        {"GET /callback?code=&state=s HTTP/1.1\r\n", "", "s"},
        {"GET /callback?code=a&code=b&state=s?code=c HTTP/1.1\r\n", "b", "s"},
        {"POST   /anything?state=%E2%80%94\tHTTP/1.1\r\n", "", "—"},
        {"", "", ""},
        {"GARBAGE", "", ""},
    };
    for (const auto& r : rows) {
        auto got = parse_redirect(r.request);
        EXPECT_EQ(got.code, r.code) << r.request;
        EXPECT_EQ(got.state, r.state) << r.request;
    }
    std::string page = reply_page();
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 103\r\n\r\n", 0), 0u);
    EXPECT_EQ(page.size() - page.find("\r\n\r\n") - 4, 103u);
}

namespace {

// rc-signal with its stand-in identity provider, and the program's settings pointed at it.
class SignIn : public ::testing::Test {
protected:
    rc_test::InProcServer srv{rc_test::stand_in_options()};
    ql_test::TempHome home;
    ql_test::TempDir tmp;
    ql_test::ScopedEnv signal{"RC_SIGNAL_URL", srv.url()};
    ql_test::ScopedEnv client{"RC_GOOGLE_CLIENT_ID", rc_test::test_client_id};
    ql_test::ScopedEnv auth{"RC_GOOGLE_AUTH_URL", srv.http_base() + "/idp/authorize"};
    ql_test::ScopedEnv token{"RC_GOOGLE_TOKEN_URL", srv.http_base() + "/idp/token"};
    ql_test::ScopedEnv opener{"RC_URL_OPENER", QL_FAKE_BROWSER};
    ql_test::ScopedEnv browser_log{"FAKE_BROWSER_LOG", (tmp.path() / "browser.log").string()};
    ql_test::Runtime rt{2};
    AppHandle h{std::make_shared<App>(), &rt.io(), nullptr, nullptr};

    std::string sign_in(const char* mode) {
        ql_test::ScopedEnv m("FAKE_BROWSER_MODE", mode);
        return ql_test::call(h, "auth_sign_in", nlohmann::json::object())->get(60s);
    }
};

}  // namespace

TEST_F(SignIn, each_outcome_of_the_browser_flow) {
    QL_REQUIRE(ql_test::on_path("curl"), "curl (package curl)");
    // A session from before is dropped by every sign-in that succeeds.
    h.state->auth.with([](AuthStore& a) { a.session = "older"; });
    struct Row {
        const char* mode;
        const char* answer;
    } rows[] = {
        {"wrong-state", "error: Google sign-in failed: oauth state mismatch — aborting (possible CSRF)"},
        {"deny", "error: Google sign-in failed: no authorization code returned (consent denied?)"},
        {"no-code", "error: Google sign-in failed: no authorization code returned (consent denied?)"},
        {"bad-code",
         "error: Google sign-in failed: token exchange rejected (400 Bad Request): "
         R"({"error":"invalid_grant","error_description":"the code is unknown, used or expired"})"},
        {"allow", R"({"signed_in":true,"email":"ana@example.com","enrolled":false,"has_session":false,"advertising":false})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mode);
        EXPECT_EQ(sign_in(r.mode), r.answer);
        if (std::string_view(r.mode) != "allow") {
            EXPECT_EQ(h.state->auth.get().session, "older");  // unchanged
        }
    }
    auto a = h.state->auth.get();
    EXPECT_FALSE(a.session);
    ASSERT_TRUE(a.id_token);

    // The browser was shown the program's page after the redirect, and the
    // consent address carried everything the provider needs.
    auto log = ql_test::read_file(tmp.path() / "browser.log");
    EXPECT_NE(log.find("You can close this tab and return to Quorlink."), std::string::npos) << log;
    auto first = log.substr(0, log.find('\n'));
    auto u = boost::urls::parse_uri(first);
    ASSERT_TRUE(u) << first;
    EXPECT_EQ(u->path(), "/idp/authorize");
    std::map<std::string, std::string> params;
    for (auto p : u->params()) params[p.key] = p.value;
    EXPECT_EQ(params["client_id"], rc_test::test_client_id);
    EXPECT_EQ(params["code_challenge_method"], "S256");
    EXPECT_EQ(params["scope"], "openid email profile");
    EXPECT_EQ(params["state"].size(), 22u);
    EXPECT_EQ(params["redirect_uri"].rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_TRUE(params["redirect_uri"].ends_with("/callback"));
}

TEST_F(SignIn, failures_outside_the_browser) {
    // The server refuses the provider's token: its text, without the prefix.
    {
        ql_test::ScopedEnv other_client("RC_GOOGLE_CLIENT_ID", "another-client");
        EXPECT_EQ(sign_in("allow"), "error: invalid Google token");
    }
    {
        ql_test::ScopedEnv no_opener("RC_URL_OPENER", "/nonexistent/opener");
        EXPECT_EQ(sign_in("allow"), "error: Google sign-in failed: open browser for Google consent");
    }
    {
        ql_test::ScopedEnv dead("RC_GOOGLE_TOKEN_URL", "http://127.0.0.1:1/token");
        EXPECT_EQ(sign_in("allow"), "error: Google sign-in failed: token exchange");
    }
    EXPECT_FALSE(h.state->auth.get().id_token);
}

TEST_F(SignIn, a_browser_that_never_comes_back_ends_the_wait) {
    ql_test::ScopedEnv m("FAKE_BROWSER_MODE", "ignore");
    auto settings = settings_from_environment();
    settings.redirect_wait = 1s;
    auto started = std::chrono::steady_clock::now();
    auto r = rt.run(run_loopback_flow(rc_test::test_client_id, std::nullopt, settings), 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no browser redirect within 1 s");
    EXPECT_EQ(settings_from_environment().redirect_wait, 300s);
}
