// Small helpers of the tests: a private HOME and scoped environment values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ql_test {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) a variable and restores it at scope end.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh temporary folder, removed at scope end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ql-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A private HOME for one test.
class TempHome {
public:
    TempHome() : env_("HOME", dir_.path().string()) {}
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv env_;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A loopback port that nothing listens on: bound by the test and let go
// again. With `first`, the first free one of first … first + 99, so that
// its digits are known.
inline std::uint16_t closed_port(std::uint16_t first = 0) {
    unsigned last = first ? first + 99u : 0u;
    for (unsigned p = first; p <= last; ++p) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(p));
        socklen_t len = sizeof a;
        bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        if (fd >= 0) ::close(fd);
        if (bound) return ntohs(a.sin_port);
    }
    throw std::runtime_error("no free loopback port");
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Thread-safe capture of log lines given to a sink.
struct LogLines {
    std::mutex mu;
    std::vector<std::string> lines;

    std::function<void(std::string_view)> sink() {
        return [this](std::string_view l) {
            std::lock_guard lock(mu);
            lines.emplace_back(l);
        };
    }
    std::size_t count(std::string_view needle) {
        std::lock_guard lock(mu);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }
    bool has(std::string_view exact) {
        std::lock_guard lock(mu);
        return std::find(lines.begin(), lines.end(), exact) != lines.end();
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mu);
        return lines;
    }
    void clear() {
        std::lock_guard lock(mu);
        lines.clear();
    }
    std::vector<std::string> starting(std::string_view prefix) {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (auto& l : lines)
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }
};

}  // namespace ql_test
