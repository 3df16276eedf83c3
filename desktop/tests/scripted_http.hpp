// A scripted HTTP server on loopback for the account client's tests. Each
// request gets the bytes scripted for its path, else the default ones
// (none: the connection is kept open and silent until the client gives
// up). A path can be held: its answers then wait until let go, one by one.
// Every connection has a thread of its own, so a held answer holds no other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace ql_test {

inline std::string http_response(int status, std::string_view reason, std::string_view type, std::string_view body) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status, reason, type, body.size(), body);
}

class ScriptedHttp {
public:
    explicit ScriptedHttp(std::string reply, std::map<std::string, std::string> by_path = {})
        : reply_(std::move(reply)), by_path_(std::move(by_path)) {
        namespace asio = boost::asio;
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        accepting_ = std::thread([this] { accept_all(); });
    }
    ~ScriptedHttp() {
        {
            std::lock_guard l(mu_);
            stop_ = true;
            // Connections still reading or kept silent end now.
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        cv_.notify_all();
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        accepting_.join();
        for (auto& t : connections_) t.join();
    }
    ScriptedHttp(const ScriptedHttp&) = delete;
    ScriptedHttp& operator=(const ScriptedHttp&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string last_request() {
        std::lock_guard l(mu_);
        return last_;
    }
    // From now on the answers of `path` wait for release, one each.
    void hold(const std::string& path) {
        std::lock_guard l(mu_);
        held_[path] = 0;
    }
    void release(const std::string& path) {
        {
            std::lock_guard l(mu_);
            ++held_[path];
        }
        cv_.notify_all();
    }
    // Whether `n` requests of `path` have come within `limit`.
    bool wait_for(const std::string& path, std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, limit, [&] { return count_[path] >= n; });
    }
    std::size_t count(const std::string& path) {
        std::lock_guard l(mu_);
        return count_[path];
    }

private:
    void accept_all() {
        for (;;) {
            auto s = std::make_shared<boost::asio::ip::tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*s, ec);
            std::lock_guard l(mu_);
            if (ec || stop_) return;
            open_.insert(s->native_handle());
            connections_.emplace_back([this, s] { answer(*s); });
        }
    }

    void answer(boost::asio::ip::tcp::socket& s) {
        namespace asio = boost::asio;
        boost::system::error_code ec;
        std::string req;
        asio::read_until(s, asio::dynamic_buffer(req), "\r\n\r\n", ec);
        auto cl = req.find("Content-Length: ");
        if (!ec && cl != std::string::npos) {
            std::size_t len = std::stoul(req.substr(cl + 16));
            std::size_t have = req.size() - (req.find("\r\n\r\n") + 4);
            if (have < len) asio::read(s, asio::dynamic_buffer(req), asio::transfer_exactly(len - have), ec);
        }
        // "POST /auth/devices HTTP/1.1"
        auto from = req.find(' ') + 1, to = req.find(' ', from);
        std::string path = from == 0 || to == std::string::npos ? "" : req.substr(from, to - from);
        std::string reply;
        {
            std::unique_lock l(mu_);
            last_ = req;
            ++count_[path];
            cv_.notify_all();
            if (held_.contains(path)) {
                cv_.wait(l, [&] { return stop_ || held_[path] > 0; });
                if (!stop_) --held_[path];
            }
            auto it = by_path_.find(path);
            reply = it != by_path_.end() ? it->second : reply_;
            // A silent answer keeps the connection open until the server ends.
            if (reply.empty()) cv_.wait(l, [&] { return stop_; });
            if (stop_) reply.clear();
            open_.erase(s.native_handle());
        }
        if (!reply.empty()) asio::write(s, asio::buffer(reply), ec);
        s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }

    std::string reply_;
    std::map<std::string, std::string> by_path_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::thread accepting_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::string last_;
    std::map<std::string, std::size_t> count_;
    std::map<std::string, std::size_t> held_;  // answers let go and not yet sent
    std::set<int> open_;                       // connections not yet answered
    std::vector<std::thread> connections_;
};

}  // namespace ql_test
