// wss:// against rc-signal with certificates from a throw-away CA, trusted
// only through SSL_CERT_FILE as the system's trust would be.
#include <cstdlib>
#include <filesystem>

#include "rc_net/signal.hpp"
#include "test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using rc_net::signal::Msg;
using rc_test::Client;
using rc_test::InProcServer;

void sh(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Two CAs; server certificates for localhost/127.0.0.1 from the trusted one,
// for a wrong name from the trusted one, and for localhost from the other.
class TestPki {
public:
    TestPki() {
        char tmpl[] = "/tmp/rc-signal-pki-XXXXXX";
        dir_ = mkdtemp(tmpl);
        for (const char* ca : {"ca", "other-ca"})
            sh(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN={0} -keyout {1}/{0}.key "
                           "-out {1}/{0}.pem",
                           ca, dir_));
        leaf("good", "ca", "DNS:localhost,IP:127.0.0.1");
        leaf("wrong-name", "ca", "DNS:wrong.example");
        leaf("unknown-ca", "other-ca", "DNS:localhost,IP:127.0.0.1");
    }
    ~TestPki() { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    void leaf(const std::string& name, const std::string& ca, const std::string& san) {
        sh(fmt::format("openssl req -newkey rsa:2048 -nodes -subj /CN=rc-signal -keyout {0}/{1}.key -out {0}/{1}.csr",
                       dir_, name));
        sh(fmt::format("printf 'subjectAltName={3}\\n' > {0}/{1}.ext && openssl x509 -req -in {0}/{1}.csr -CA "
                       "{0}/{2}.pem -CAkey {0}/{2}.key -CAcreateserial -days 2 -extfile {0}/{1}.ext -out {0}/{1}.pem",
                       dir_, name, ca, san));
    }
    std::string dir_;
};

rc_signal::ServerOptions tls_options(const TestPki& pki, const std::string& leaf) {
    rc_signal::ServerOptions o;
    o.cert_file = pki.path(leaf + ".pem");
    o.key_file = pki.path(leaf + ".key");
    return o;
}

// "config" after hello, or the error text.
std::string hello_over(Client& cl, const std::string& url) {
    return cl.run([](std::string u) -> asio::awaitable<std::string> {
        auto ws = co_await rc_net::signal::connect_ws(u);
        if (!ws) co_return "refused: " + ws.error().message;
        Msg hello = Msg::Hello{"viewer", "TLS1"};
        auto sent = co_await rc_net::signal::send(*ws, hello);
        if (!sent) co_return "send: " + sent.error().message;
        auto m = co_await rc_net::signal::recv(*ws);
        co_return m ? std::string(m->type()) : "recv: " + m.error().message;
    }(url));
}

TEST(SignalTls, wss_verifies_chain_and_host_name_against_the_trust_store) {
    TestPki pki;
    setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
    Client cl(1);
    {
        InProcServer srv(tls_options(pki, "good"));
        auto port = std::to_string(srv.port());
        EXPECT_EQ(hello_over(cl, "wss://localhost:" + port + "/ws"), "config");
        EXPECT_EQ(hello_over(cl, "wss://127.0.0.1:" + port + "/ws"), "config");
    }
    for (const char* leaf : {"wrong-name", "unknown-ca"}) {
        SCOPED_TRACE(leaf);
        InProcServer srv(tls_options(pki, leaf));
        auto r = hello_over(cl, "wss://localhost:" + std::to_string(srv.port()) + "/ws");
        EXPECT_EQ(r.rfind("refused: ", 0), 0u) << r;
        EXPECT_NE(r.find("certificate verify failed"), std::string::npos) << r;
    }
    unsetenv("SSL_CERT_FILE");
}

}  // namespace

namespace {

// The closing handshake over TLS, from the server: its close frame, the
// client's reply, then close_notify both ways before the TCP connection ends.
TEST(SignalTls, a_refusal_over_wss_closes_the_socket_on_both_sides) {
    TestPki pki;
    setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
    Client cl(1);
    InProcServer srv(tls_options(pki, "good"));
    auto got = cl.run([](std::string u) -> asio::awaitable<std::string> {
        auto ws = co_await rc_net::signal::connect_ws(u);
        if (!ws) co_return "refused: " + ws.error().message;
        Msg hello = Msg::Hello{"boss", "TLS2"};
        if (auto sent = co_await rc_net::signal::send(*ws, hello); !sent) co_return "send: " + sent.error().message;
        auto refusal = co_await rc_net::signal::recv(*ws);
        if (!refusal || !refusal->get_if<Msg::Error>()) co_return "no refusal";
        auto end = co_await rc_net::signal::recv(*ws);
        co_return refusal->get_if<Msg::Error>()->reason + "|" + (end ? std::string(end->type()) : end.error().message);
    }("wss://localhost:" + std::to_string(srv.port()) + "/ws"));
    EXPECT_EQ(got, "role must be host or viewer|signaling connection closed by server");
    EXPECT_TRUE(rc_test::eventually([&] { return srv.stats().open_sockets == 0; }));
    unsetenv("SSL_CERT_FILE");
}

}  // namespace
