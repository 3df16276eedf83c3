// Test harness: rc-signal in-process on 127.0.0.1 (its own thread and
// io_context), a client io_context on which test coroutines run, and the
// account half as the program meets it: the stand-in identity provider's
// sign-in, JSON posts, accounts seeded straight into the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ql_test/poll.hpp"
#include "ql_test/runtime.hpp"
#include "signal_server.hpp"

namespace rc_test {

namespace asio = boost::asio;

class InProcServer {
public:
    explicit InProcServer(rc_signal::ServerOptions opts = {});
    ~InProcServer();
    std::uint16_t port() const { return port_; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
    std::string http_base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const rc_signal::ServerStats& stats() const { return server_.stats(); }
    rc_signal::Accounts& accounts() { return server_.accounts(); }

private:
    static constexpr int server_threads = 2;
    asio::io_context ioc_{server_threads};
    rc_signal::Server server_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// A file's whole text; empty when it cannot be read.
std::string slurp(const std::string& path);

// The ws:// URL an rc-signal process announced in its log `log_path`
// ("listening on …"); empty when it announced none within 5 s.
std::string announced_url(const std::string& log_path);

// The client side's runtime is the tests' one.
using Client = ql_test::Runtime;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d);
// The coroutine form of `eventually`: polls `done` without holding the
// client's thread, until it holds or `limit` passes. Whether it held.
asio::awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(5));

using ql_test::eventually;

// An account whose second factor is set up, put straight into the store;
// the code of the current time step is left unused. Gives the TOTP key.
std::string seed_account(rc_signal::Accounts& accounts, const std::string& sub, const std::string& email);

// Accounts with sessions for named devices, put straight into the store.
struct Seeded {
    std::map<std::string, std::string> session;   // by device id
    std::map<std::string, std::string> totp_key;  // by account
};
Seeded seed(rc_signal::Accounts& accounts, const std::vector<std::pair<std::string, std::string>>& account_device);
// The TOTP code of the current time step.
std::string current_code(const std::string& totp_key);

// Options of a server that signs in through its own stand-in identity provider.
inline constexpr const char* test_client_id = "test-client.apps.example";
rc_signal::ServerOptions stand_in_options();

// A sign-in at the stand-in identity provider of the server at `base`, as
// the program's browser and token exchange do it: the ID token.
std::string stand_in_id_token(const std::string& base, const std::string& email,
                              const std::string& client_id = test_client_id);

struct Posted {
    long status = 0;
    nlohmann::json body;  // discarded when the answer is not JSON
};
// POST of a JSON body to base + path.
Posted post_json(const std::string& base, const std::string& path, const nlohmann::json& body);

// A TOTP code from oathtool, the independent oracle, `steps_ahead` steps of
// 30 s from now; empty when oathtool is missing.
std::string oathtool_code(const std::string& secret_base32, int steps_ahead = 0);

}  // namespace rc_test
