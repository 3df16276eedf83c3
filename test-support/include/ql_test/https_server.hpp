// A tiny HTTPS server on 127.0.0.1 with a fixed table of paths, one request
// at a time, for the update tests: its certificate comes from a throw-away
// CA of the test (see make_test_ca). A route may be served slowly, as a
// long download is.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ql_test {

class HttpsServer {
public:
    HttpsServer(const std::filesystem::path& cert, const std::filesystem::path& key);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::string url(const std::string& path) const;
    void set(const std::string& path, std::string body);
    // The body's length is announced at once; the bytes come `chunk` at a
    // time with `pause` between, as a slow link delivers them.
    void set_slow(const std::string& path, std::string body, std::size_t chunk, std::chrono::milliseconds pause);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A CA and a server certificate for localhost and 127.0.0.1 in `dir`
// (ca.pem, srv.pem, srv.key); false when openssl failed.
bool make_test_ca(const std::filesystem::path& dir);

}  // namespace ql_test
