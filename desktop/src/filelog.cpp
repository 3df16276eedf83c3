#include "filelog.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quorlink_desktop::filelog {

namespace fs = std::filesystem;

namespace {

// Set once by init() before other threads start, only read afterwards.
std::optional<fs::path> g_path;
int g_fd = -1;
std::mutex g_mutex;

std::optional<fs::path> default_folder() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return fs::path(home) / "Library" / "Logs" / "Quorlink";
}

void write_all(int fd, const char* data, size_t len) noexcept {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace

void init() {
    std::optional<fs::path> path;
    if (const char* env = std::getenv("RC_LOG_FILE")) {
        fs::path p(env);
        std::error_code ec;
        if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
        if (!ec) path = p;
    } else if (auto folder = default_folder()) {
        std::error_code ec;
        fs::create_directories(*folder, ec);
        if (!ec) {
            path = *folder / "quorlink.log";
            auto size = fs::file_size(*path, ec);
            if (!ec && size > rotate_over_bytes) {
                fs::rename(*path, *folder / "quorlink.log.old", ec);  // failure ignored
            }
        }
    }
    if (g_fd >= 0) ::close(g_fd);  // only tests start the log twice
    g_fd = -1;
    if (path) {
        g_fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    g_path = path;
}

std::string format_line(std::chrono::system_clock::time_point now, std::string_view message) {
    using namespace std::chrono;
    auto since = now.time_since_epoch();
    if (since.count() < 0) since = {};
    auto ms_total = duration_cast<milliseconds>(since).count();
    long long secs = ms_total / 1000;
    return fmt::format("[{:02}:{:02}:{:02}.{:03}Z] {}\n", (secs / 3600) % 24, (secs / 60) % 60, secs % 60,
                       ms_total % 1000, message);
}

void write(std::string_view message) {
    if (g_fd < 0) return;
    std::string line = format_line(std::chrono::system_clock::now(), message);
    std::lock_guard lock(g_mutex);
    write_all(g_fd, line.data(), line.size());
}

void write_signal_safe(const char* message) noexcept {
    if (g_fd < 0) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long secs = ts.tv_sec < 0 ? 0 : ts.tv_sec;
    long ms = ts.tv_sec < 0 ? 0 : ts.tv_nsec / 1'000'000;
    char buf[1024];
    size_t n = 0;
    auto two = [&](long long v) {
        buf[n++] = static_cast<char>('0' + v / 10);
        buf[n++] = static_cast<char>('0' + v % 10);
    };
    buf[n++] = '[';
    two((secs / 3600) % 24);
    buf[n++] = ':';
    two((secs / 60) % 60);
    buf[n++] = ':';
    two(secs % 60);
    buf[n++] = '.';
    buf[n++] = static_cast<char>('0' + ms / 100);
    buf[n++] = static_cast<char>('0' + (ms / 10) % 10);
    buf[n++] = static_cast<char>('0' + ms % 10);
    buf[n++] = 'Z';
    buf[n++] = ']';
    buf[n++] = ' ';
    for (const char* p = message; *p && n < sizeof buf - 1; ++p) buf[n++] = *p;
    buf[n++] = '\n';
    // No lock: a handler must not wait on a mutex the faulting thread may hold.
    write_all(g_fd, buf, n);
}

std::string path_string() { return g_path ? g_path->string() : std::string(); }

bool marker_on(std::string_view name) {
    auto folder = default_folder();
    if (!folder) return false;
    std::error_code ec;
    return fs::exists(*folder / fs::path(name), ec);
}

void write_both(std::string_view message) {
    write(message);
    std::string line = fmt::format("{}\n", message);
    std::lock_guard lock(g_mutex);
    write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace quorlink_desktop::filelog
