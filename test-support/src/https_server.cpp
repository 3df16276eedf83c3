#include "ql_test/https_server.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "ql_test/process.hpp"

namespace ql_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct HttpsServer::Impl {
    struct Route {
        std::string body;
        std::size_t chunk = 0;  // 0: all at once
        std::chrono::milliseconds pause{0};
    };
    Impl(const std::filesystem::path& cert, const std::filesystem::path& key) : ssl(asio::ssl::context::tls_server) {
        ssl.use_certificate_chain_file(cert.string());
        ssl.use_private_key_file(key.string(), asio::ssl::context::pem);
        asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
        acceptor.open(ep.protocol());
        acceptor.bind(ep);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        accept();
        thread = std::thread([this] { io.run(); });
    }
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket sock) {
            if (ec) return;
            serve(std::move(sock));  // one request at a time is all the client does
            accept();
        });
    }
    void serve(asio::ip::tcp::socket sock) {
        boost::system::error_code ec;
        asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), ssl);
        s.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(s, buf, req, ec);
        if (ec) return;
        Route r;
        bool found;
        {
            std::lock_guard lock(mutex);
            auto it = routes.find(std::string(req.target()));
            found = it != routes.end();
            if (found) r = it->second;
        }
        if (!found || r.chunk == 0) {
            http::response<http::string_body> res;
            res.result(found ? http::status::ok : http::status::not_found);
            res.body() = found ? r.body : "missing";
            res.keep_alive(false);
            res.prepare_payload();
            http::write(s, res, ec);
        } else {
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.body.size()) +
                               "\r\nConnection: close\r\n\r\n";
            asio::write(s, asio::buffer(head), ec);
            for (std::size_t at = 0; !ec && at < r.body.size() && !stopping; at += r.chunk) {
                asio::write(s, asio::buffer(r.body.data() + at, std::min(r.chunk, r.body.size() - at)), ec);
                std::this_thread::sleep_for(r.pause);
            }
        }
        s.shutdown(ec);
    }

    asio::io_context io;
    asio::ssl::context ssl;
    asio::ip::tcp::acceptor acceptor{io};
    unsigned short port = 0;
    std::thread thread;
    std::mutex mutex;
    std::map<std::string, Route> routes;
    std::atomic<bool> stopping{false};
};

HttpsServer::HttpsServer(const std::filesystem::path& cert, const std::filesystem::path& key)
    : impl_(std::make_unique<Impl>(cert, key)) {}

HttpsServer::~HttpsServer() {
    impl_->stopping = true;
    asio::post(impl_->io, [im = impl_.get()] { im->acceptor.close(); });
    impl_->io.stop();
    impl_->thread.join();
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://localhost:" + std::to_string(impl_->port) + path;
}

void HttpsServer::set(const std::string& path, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[path] = Impl::Route{std::move(body), 0, {}};
}

void HttpsServer::set_slow(const std::string& path, std::string body, std::size_t chunk, std::chrono::milliseconds pause) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[path] = Impl::Route{std::move(body), chunk, pause};
}

bool make_test_ca(const std::filesystem::path& dir) {
    std::string cmd = "cd '" + dir.string() +
                      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ql-test-ca"
                      " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost"
                      " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
                      " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
                      " -extfile ext.cnf && echo CERTS-OK";
    return run_capture(cmd + " 2>&1").find("CERTS-OK") != std::string::npos;
}

}  // namespace ql_test
