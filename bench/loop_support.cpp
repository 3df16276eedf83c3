#include "loop_support.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace bench {

Runtime::Runtime(int threads) : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            name_thread("io");
            io.run();
        });
}

Runtime::~Runtime() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
}

SessionPair open_pair(asio::io_context& io) {
    auto offer = run(io, rc_net::Session::offer({}));
    if (!offer) {
        std::fprintf(stderr, "offer: %s\n", offer.error().message.c_str());
        std::exit(1);
    }
    auto answer = run(io, rc_net::Session::answer(offer->sdp, {}));
    if (!answer) {
        std::fprintf(stderr, "answer: %s\n", answer.error().message.c_str());
        std::exit(1);
    }
    if (auto r = run(io, offer->session->set_answer(answer->sdp)); !r) {
        std::fprintf(stderr, "set_answer: %s\n", r.error().message.c_str());
        std::exit(1);
    }
    // wait_open has no deadline of its own; 20 s is far beyond a veth link.
    auto host_open = asio::co_spawn(io, offer->session->wait_open(), asio::use_future);
    auto viewer_open = asio::co_spawn(io, answer->session->wait_open(), asio::use_future);
    if (host_open.wait_for(std::chrono::seconds(20)) != std::future_status::ready ||
        viewer_open.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "data channel did not open within 20 s\n");
        std::exit(1);
    }
    return SessionPair{offer->session, std::move(offer->incoming), answer->session, std::move(answer->incoming)};
}

void close_pair(asio::io_context& io, SessionPair& pair) {
    (void)run(io, pair.host->close());
    (void)run(io, pair.viewer->close());
}

asio::awaitable<void> video_send_task(quorlink_desktop::host::VideoReceiver video,
                                      std::shared_ptr<rc_net::Session> host, std::shared_ptr<SendStats> stats) {
    for (;;) {
        auto got = co_await video.recv();
        if (!got || host->is_closed()) break;
        auto& item = *got;
        std::span<const std::uint8_t> bytes(item.bytes);
        auto t0 = Clock::now();
        auto sent = co_await host->send_video(bytes, item.duration);
        auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        stats->send_ns += ns;
        std::uint64_t max = stats->send_max_ns.load();
        while (ns > max && !stats->send_max_ns.compare_exchange_weak(max, ns)) {
        }
        if (sent) {
            ++stats->frames;
            stats->bytes += item.bytes.size();
        } else {
            ++stats->errors;
        }
    }
}

pid_t self_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

std::optional<double> thread_cpu_seconds(pid_t tid) {
    // The kernel's per-thread scheduler clock of any thread of this process:
    // ((~tid) << 3) | CPUCLOCK_PERTHREAD | CPUCLOCK_SCHED.
    clockid_t id = static_cast<clockid_t>((~static_cast<unsigned>(tid)) << 3) | 6;
    timespec ts{};
    if (::clock_gettime(id, &ts) != 0) return std::nullopt;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::optional<double> other_process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the command name: state is field 3; utime and stime are 14 and 15.
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) stime = std::stod(f);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::set<pid_t> thread_ids() {
    std::set<pid_t> ids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
    return ids;
}

// --- Xvfb ---

Xvfb::Xvfb(int width, int height) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) ::dup2(devnull, 2);
        std::string fd = std::to_string(fds[1]);
        std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        // -noreset: the server would otherwise reset (and refuse clients)
        // whenever its last client leaves.
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                 "-nolisten", "unix", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    auto until = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < until) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
        std::fprintf(stderr, "Xvfb reported no display number\n");
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return;
    }
    display_ = ":" + number;
    for (int i = 0; i < 200; ++i) {
        if (Display* d = XOpenDisplay(display_.c_str())) {
            XCloseDisplay(d);
            ::setenv("DISPLAY", display_.c_str(), 1);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "Xvfb %s accepts no connection\n", display_.c_str());
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

Xvfb::~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

Painter::Painter(int width, int height, std::chrono::milliseconds period) {
    thread_ = std::thread([this, width, height, period] {
        name_thread("painter");
        tid_ = self_tid();
        Display* d = XOpenDisplay(nullptr);
        if (!d) return;
        Window root = DefaultRootWindow(d);
        GC gc = XCreateGC(d, root, 0, nullptr);
        auto next = Clock::now();
        for (unsigned i = 0; !stop_; ++i) {
            for (int y = 0; y < height; y += 120)
                for (int x = 0; x < width; x += 160) {
                    XSetForeground(d, gc, (i * 2654435761u + static_cast<unsigned>(x * 31 + y * 7)) & 0xffffff);
                    XFillRectangle(d, root, gc, x, y, 160, 120);
                }
            // Some fine detail too, so the encoder has more than flat blocks.
            XSetForeground(d, gc, 0x000000);
            for (int k = 0; k < 200; ++k) {
                int x = static_cast<int>((i * 37 + static_cast<unsigned>(k) * 97) % static_cast<unsigned>(width));
                int y = static_cast<int>((i * 11 + static_cast<unsigned>(k) * 53) % static_cast<unsigned>(height));
                XDrawLine(d, root, gc, x, y, x + 60, y + 8);
            }
            XSync(d, False);
            next += period;
            std::this_thread::sleep_until(next);
        }
        XFreeGC(d, gc);
        XCloseDisplay(d);
    });
    while (tid_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Painter::~Painter() {
    stop_ = true;
    thread_.join();
}

// --- statistics and options ---

double quantile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size()));
    return v[std::min(v.size() - 1, i)];
}

std::optional<std::string> option(int argc, char** argv, std::string_view name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (name == argv[i]) return std::string(argv[i + 1]);
    return std::nullopt;
}

bool flag(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i)
        if (name == argv[i]) return true;
    return false;
}

int rerun_self(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/proc/self/exe"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return 127;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace bench
