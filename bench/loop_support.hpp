// Helpers shared by the host-loop and view-latency benchmarks: a real session
// pair in one process, the video-send task that feeds the host's track from
// the encode thread's channel, per-thread and per-process CPU clocks, a
// private Xvfb with a painter that changes the whole screen every frame, and
// small statistics and option helpers. Run only inside the test network.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "host/capture/capture_loop.hpp"
#include "rc_net/session.hpp"

namespace bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
    return asio::co_spawn(io, std::move(aw), asio::use_future).get();
}

// An io_context with its worker threads, named "io" so that their CPU time
// is told apart from the pipeline's threads.
class Runtime {
public:
    explicit Runtime(int threads = 4);
    ~Runtime();
    asio::io_context io;

private:
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// Host and viewer sessions over the veth pair, both data channels open.
struct SessionPair {
    std::shared_ptr<rc_net::Session> host;
    rc_net::IncomingReceiver host_rx;
    std::shared_ptr<rc_net::Session> viewer;
    rc_net::IncomingReceiver viewer_rx;
};
// Fails (message on stderr, exit 1) when the pair does not come up.
SessionPair open_pair(asio::io_context& io);
void close_pair(asio::io_context& io, SessionPair& pair);

// What the video-send task saw: frames taken from the channel and sent.
struct SendStats {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> errors{0};
    std::atomic<std::uint64_t> send_ns{0};  // time inside send_video
    std::atomic<std::uint64_t> send_max_ns{0};
};
// Takes frames from `video` and sends them on the host session until the
// channel closes or the session does. Completes then.
asio::awaitable<void> video_send_task(quorlink_desktop::host::VideoReceiver video,
                                      std::shared_ptr<rc_net::Session> host, std::shared_ptr<SendStats> stats);

// --- CPU clocks ---

pid_t self_tid();
void name_thread(const char* name);
// CPU seconds of one thread of this process (by kernel thread id), or none
// once it has ended.
std::optional<double> thread_cpu_seconds(pid_t tid);
double process_cpu_seconds();
// CPU seconds of another process (from /proc), or none.
std::optional<double> other_process_cpu_seconds(pid_t pid);
// The kernel ids of this process's threads right now.
std::set<pid_t> thread_ids();

// --- Xvfb ---

// A private Xvfb (-displayfd, no TCP, no unix socket: only the abstract
// socket, which is private to the test network's namespace). DISPLAY points
// at it while it runs.
class Xvfb {
public:
    Xvfb(int width, int height);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Repaints the whole screen with a moving grid every `period`, so that every
// capture finds a changed picture.
class Painter {
public:
    Painter(int width, int height, std::chrono::milliseconds period);
    ~Painter();
    pid_t tid() const { return tid_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

// --- statistics and options ---

// The p-quantile (0..1) of `v`, which it sorts; 0 when empty.
double quantile(std::vector<double>& v, double p);

// "--name value" from argv, or none.
std::optional<std::string> option(int argc, char** argv, std::string_view name);
bool flag(int argc, char** argv, std::string_view name);
// Runs this executable again with `args` and waits; its exit status.
int rerun_self(const std::vector<std::string>& args);

}  // namespace bench
