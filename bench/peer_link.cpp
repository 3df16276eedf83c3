// Host-to-viewer link in one process over the test network's veth pair:
// 1080p VP8 frames at 30 and 60 frames/s through two real sessions.
// Reports delivered frames/s, latency from send_video to Incoming::Frame
// (median, p99) and process CPU time per frame (both sides together: they
// share the process).
//
// Run by hand, inside the test network:
//   scripts/netns-run build/net-glue/bench/peer_link [seconds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>

#include "rc_codec/vp8.hpp"
#include "rc_net/session.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
    return asio::co_spawn(io, std::move(aw), asio::use_future).get();
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Pre-encoded 1080p frames (encoding is not what is measured): a moving
// pattern with noise, at a screen-sharing bit rate.
std::vector<std::vector<uint8_t>> make_frames(int fps, int count) {
    const unsigned w = 1920, h = 1080;
    rc_codec::EncoderOpts opts;
    opts.cpu_used = 8;
    opts.fps = fps;
    auto enc = rc_codec::Vp8Encoder::with_opts(w, h, 8000, opts);
    if (!enc) {
        std::fprintf(stderr, "encoder: %s\n", enc.error().message.c_str());
        std::exit(1);
    }
    std::vector<uint8_t> i420(w * h * 3 / 2, 128);
    std::vector<std::vector<uint8_t>> frames;
    uint32_t seed = 1;
    for (int n = 0; static_cast<int>(frames.size()) < count; ++n) {
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                i420[y * w + x] = static_cast<uint8_t>(((x + n * 4) ^ y) + ((seed >> 28) & 7));
            }
        auto f = enc->encode(i420, n, n == 0);
        if (f && !f->data.empty()) frames.push_back(std::move(f->data));
    }
    return frames;
}

void one_run(asio::io_context& io, int fps, int seconds) {
    auto frames = make_frames(fps, fps * 2);
    std::size_t bytes = 0;
    for (auto& f : frames) bytes += f.size();

    auto offer = run(io, rc_net::Session::offer({}));
    auto answer = run(io, rc_net::Session::answer(offer->sdp, {}));
    (void)run(io, offer->session->set_answer(answer->sdp));
    run(io, offer->session->wait_open());
    run(io, answer->session->wait_open());
    auto host = offer->session;

    std::mutex mu;
    std::deque<Clock::time_point> sent_at;
    std::vector<double> latency_ms;
    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    auto rx = std::make_shared<rc_net::IncomingReceiver>(std::move(answer->incoming));
    auto reader = asio::co_spawn(
        io,
        [&, rx]() -> asio::awaitable<void> {
            while (!stop) {
                auto v = co_await rx->recv();
                if (!v) break;
                if (!v->is<rc_net::Incoming::Frame>()) continue;
                auto now = Clock::now();
                std::lock_guard lk(mu);
                if (!sent_at.empty()) {
                    latency_ms.push_back(std::chrono::duration<double, std::milli>(now - sent_at.front()).count());
                    sent_at.pop_front();
                }
                ++received;
            }
        },
        asio::use_future);

    const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
    // Warm up until the first keyframe is through, then measure.
    for (int i = 0; received == 0 && i < fps * 5; ++i) {
        {
            std::lock_guard lk(mu);
            sent_at.clear();
        }
        (void)run(io, host->send_video(frames[0], period));
        std::this_thread::sleep_for(period);
    }
    {
        std::lock_guard lk(mu);
        latency_ms.clear();
        sent_at.clear();
    }
    received = 0;
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    auto next = t0;
    int sent = 0;
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
        const auto& f = frames[sent % frames.size()];
        {
            std::lock_guard lk(mu);
            sent_at.push_back(Clock::now());
        }
        (void)run(io, host->send_video(f, period));
        ++sent;
        next += period;
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(300ms);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;

    std::vector<double> lat;
    {
        std::lock_guard lk(mu);
        lat = latency_ms;
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, std::size_t(p * lat.size()))]; };
    std::printf("1080p %d fps: sent %d, delivered %d (%.1f frames/s), mean frame %.1f KB, latency median %.2f ms "
                "p99 %.2f ms, CPU %.2f ms/frame (host+viewer, one process)\n",
                fps, sent, received.load(), received / wall, bytes / 1024.0 / frames.size(), pct(0.5), pct(0.99),
                cpu * 1000.0 / std::max(1, sent));
    std::fflush(stdout);

    stop = true;
    (void)run(io, host->close());
    (void)run(io, answer->session->close());
    reader.wait_for(5s);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (int fps : {30, 60}) one_run(io, fps, seconds);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
}
