// The host loop end to end in one process: frames from the synthetic source
// or from X11 capture of a private Xvfb whose whole screen a painter changes
// every 10 ms, through the encode thread (scaling, I420 conversion, VP8) and
// a video-send task into a real rc_net::Session, received by a real viewer
// session over the test network's veth pair.
//
// Two modes:
//   paced    the real encode thread (capture_loop) at its 30 (or RC_FPS=60)
//            frames/s pacing, fed by the real capture thread;
//   unpaced  the loop's per-frame work (EncodeStage, FrameHandover) back to
//            back on one thread, the capture done on that thread too: the
//            frame rate one core can sustain.
//
// Figures per configuration: frames/s, per-stage time per frame (capture,
// scale, I420 conversion, encode with hand-over, send_video), CPU per frame
// of the encode thread, the capture thread, the Xvfb server and the whole
// process (host and viewer together: they share it).
//
// Run by hand inside the test network (each configuration runs in a child
// process of its own, so that process CPU figures stay apart):
//   scripts/netns-run build/bench/host_loop [--seconds 8] [--source synth|x11|all]
//       [--height 1080|1440|all] [--mode paced|unpaced|all] [--fps 30|60] [--verbose]
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "host/capture/capture_loop.hpp"
#include "host/capture/frame_source.hpp"
#include "host/capture/synth_source.hpp"
#include "host/encode_policy.hpp"
#include "loop_support.hpp"
#include "platform/x11_capture.hpp"

namespace qh = quorlink_desktop::host;
using namespace std::chrono_literals;
using bench::Clock;

namespace {

struct Config {
    std::string source;  // "synth" or "x11"
    std::uint32_t height = 1080;
    bool paced = true;
    std::uint32_t fps = 30;
    int seconds = 8;
    bool verbose = false;
};

// The encode loop's own 5-second statistics lines, collected after a mark.
class LoopLog {
public:
    explicit LoopLog(bool verbose) : verbose_(verbose) {}
    qh::LogFn sink() {
        return [this](std::string_view line) {
            if (verbose_) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
            std::lock_guard lock(mu_);
            if (line.find("backing off") != std::string_view::npos) backoff_ = std::string(line);
            unsigned long long dropped = 0;
            if (std::sscanf(std::string(line).c_str(), "[host] video send backlog: %llu", &dropped) == 1)
                dropped_ = dropped;
            if (!measuring_) return;
            Window w;
            std::string text(line);
            if (std::sscanf(text.c_str(),
                            "[capture] pulled=%lf/s encoded=%lf/s ds_avg=%lfms i420_avg=%lfms enc_avg=%lfms "
                            "enc_max=%lfms size=%ux%u",
                            &w.pulled, &w.encoded, &w.ds, &w.i420, &w.enc, &w.enc_max, &w.width, &w.height) == 8)
                windows_.push_back(w);
        };
    }
    void start_measuring() {
        std::lock_guard lock(mu_);
        measuring_ = true;
    }
    struct Window {
        double pulled = 0, encoded = 0, ds = 0, i420 = 0, enc = 0, enc_max = 0;
        unsigned width = 0, height = 0;
    };
    std::vector<Window> windows() {
        std::lock_guard lock(mu_);
        return windows_;
    }
    std::string backoff() {
        std::lock_guard lock(mu_);
        return backoff_;
    }
    // Frames the hand-over discarded so far (as of its last line).
    unsigned long long dropped() {
        std::lock_guard lock(mu_);
        return dropped_;
    }

private:
    bool verbose_;
    std::mutex mu_;
    bool measuring_ = false;
    std::vector<Window> windows_;
    std::string backoff_;
    unsigned long long dropped_ = 0;
};

struct Threads {
    std::atomic<pid_t> encode{0};
    std::atomic<pid_t> capture{0};
    std::atomic<bool> capture_done{true};
    std::shared_ptr<qh::FrameSlot> slot;  // of the capture thread (paced)
    std::mutex mu;
};

// Unpaced: what the encode thread measured itself.
struct UnpacedStats {
    std::atomic<bool> measuring{false};
    std::mutex mu;
    std::vector<double> process_ms;  // per frame while measuring
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> capture_ns{0};
    std::atomic<std::uint64_t> process_ns{0};
};

struct Snapshot {
    Clock::time_point at;
    double process_cpu = 0, encode_cpu = 0, capture_cpu = 0, xvfb_cpu = 0, painter_cpu = 0;
    std::uint64_t sent = 0, send_ns = 0, bytes = 0, received = 0, delivered = 0, unpaced_frames = 0;
    std::uint64_t capture_ns = 0, process_ns = 0;
    unsigned long long dropped = 0;
};

void unpaced_loop(const Config& cfg, std::shared_ptr<std::atomic<std::uint64_t>> gen,
                  qh::VideoSender video, std::shared_ptr<rc_net::Session> host, qh::LogFn log,
                  Threads& threads, UnpacedStats& stats) {
    bench::name_thread("encode");
    threads.encode = bench::self_tid();
    const auto start = Clock::now();
    qh::FrameHandover handover(video, log, start);
    qh::EncodeStage stage(qh::EncodeSettings{cfg.fps, qh::cpu_used_setting()},
                          qh::EncodeStage::Shared{host->keyframe_requested, nullptr, nullptr, host->sink.get()},
                          nullptr, handover, log, start);
    auto slot = std::make_shared<qh::FrameSlot>();
    stage.restart_capture(slot, start);

    std::optional<qh::SynthCanvas> canvas;
    std::unique_ptr<quorlink_desktop::platform::X11ScreenCapture> x11;
    if (cfg.source == "synth") {
        canvas.emplace("", cfg.height);
    } else {
        auto built = quorlink_desktop::platform::X11ScreenCapture::build(qh::platform_output_height(cfg.height));
        if (!built) {
            std::fprintf(stderr, "capture: %s\n", built.error().message.c_str());
            std::exit(1);
        }
        x11 = std::move(*built);
    }
    for (std::uint64_t i = 0; gen->load() == 1; ++i) {
        auto t0 = Clock::now();
        if (canvas) {
            slot->store(canvas->frame(i));
        } else {
            auto img = x11->grab();
            if (!img) {
                std::fprintf(stderr, "grab: %s\n", img.error().message.c_str());
                break;
            }
            slot->store(qh::Frame{img->width, img->height, std::move(img->bytes)});
        }
        auto frame = slot->take();
        auto t1 = Clock::now();
        if (!stage.tick(t1)) continue;
        if (!stage.process(*frame, cfg.height, t1)) break;
        auto t2 = Clock::now();
        stats.capture_ns += static_cast<std::uint64_t>(std::chrono::nanoseconds(t1 - t0).count());
        stats.process_ns += static_cast<std::uint64_t>(std::chrono::nanoseconds(t2 - t1).count());
        if (stats.measuring) {
            std::lock_guard lock(stats.mu);
            stats.process_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
        ++stats.frames;
    }
    stage.release_encoder();
    handover.close();
}

int run_config(const Config& cfg) {
    const int sw = cfg.height == 1440 ? 2560 : 1920, sh = cfg.height == 1440 ? 1440 : 1080;
    std::optional<bench::Xvfb> xvfb;
    std::optional<bench::Painter> painter;
    if (cfg.source == "x11") {
        ::unsetenv("RC_SYNTH_CAPTURE");
        xvfb.emplace(sw, sh);
        if (!xvfb->running()) return 1;
        painter.emplace(sw, sh, 10ms);
    } else {
        ::setenv("RC_SYNTH_CAPTURE", "", 1);  // the smooth test picture
    }
    ::setenv("RC_FPS", std::to_string(cfg.fps).c_str(), 1);

    bench::Runtime rt;
    auto pair = bench::open_pair(rt.io);
    auto host = pair.host;

    std::atomic<std::uint64_t> received{0};
    auto viewer_rx = std::make_shared<rc_net::IncomingReceiver>(std::move(pair.viewer_rx));
    auto viewer_done = boost::asio::co_spawn(
        rt.io,
        [&received, viewer_rx]() -> boost::asio::awaitable<void> {
            while (auto v = co_await viewer_rx->recv())
                if (v->is<rc_net::Incoming::Frame>()) ++received;
        },
        boost::asio::use_future);
    auto host_rx = std::make_shared<rc_net::IncomingReceiver>(std::move(pair.host_rx));
    auto host_done = boost::asio::co_spawn(
        rt.io,
        [host_rx]() -> boost::asio::awaitable<void> {
            while (co_await host_rx->recv()) {
            }
        },
        boost::asio::use_future);

    auto [video, video_rx] = qh::make_video_channel();
    auto send_stats = std::make_shared<bench::SendStats>();
    auto send_done = boost::asio::co_spawn(rt.io, bench::video_send_task(std::move(video_rx), host, send_stats), boost::asio::use_future);

    auto gen = std::make_shared<std::atomic<std::uint64_t>>(1);
    auto height = std::make_shared<std::atomic<std::uint32_t>>(cfg.height);
    LoopLog log(cfg.verbose);
    Threads threads;
    UnpacedStats unpaced;
    std::thread encode;
    if (cfg.paced) {
        qh::CaptureLoopArgs a;
        a.host_gen = gen;
        a.own_gen = 1;
        a.requested_height = height;
        a.feedback = host->sink;
        a.keyframe_requested = host->keyframe_requested;
        a.video = video;
        a.log = log.sink();
        a.start_capture = [&threads](qh::CaptureArgs c) {
            {
                std::lock_guard lock(threads.mu);
                threads.slot = c.slot;
            }
            threads.capture_done = false;
            std::thread([&threads, c = std::move(c)] {
                bench::name_thread("capture");
                threads.capture = bench::self_tid();
                qh::capture_thread(c);
                threads.capture_done = true;
            }).detach();
        };
        encode = std::thread([&threads, a = std::move(a)]() mutable {
            bench::name_thread("encode");
            threads.encode = bench::self_tid();
            qh::capture_loop(std::move(a));
        });
    } else {
        encode = std::thread(unpaced_loop, std::cref(cfg), gen, video, host, log.sink(), std::ref(threads),
                             std::ref(unpaced));
    }

    // Warm up: until the viewer has the first frames, then one more second.
    for (int i = 0; i < 200 && received < 3; ++i) std::this_thread::sleep_for(50ms);
    if (received < 3) {
        std::fprintf(stderr, "no frames reached the viewer within 10 s\n");
        gen->store(2);
        encode.join();
        bench::close_pair(rt.io, pair);
        return 1;
    }
    std::this_thread::sleep_for(1s);

    auto snap = [&] {
        Snapshot s;
        s.at = Clock::now();
        s.process_cpu = bench::process_cpu_seconds();
        s.encode_cpu = bench::thread_cpu_seconds(threads.encode).value_or(0);
        if (threads.capture) s.capture_cpu = bench::thread_cpu_seconds(threads.capture).value_or(0);
        if (xvfb) s.xvfb_cpu = bench::other_process_cpu_seconds(xvfb->pid()).value_or(0);
        if (painter) s.painter_cpu = bench::thread_cpu_seconds(painter->tid()).value_or(0);
        s.sent = send_stats->frames;
        s.send_ns = send_stats->send_ns;
        s.bytes = send_stats->bytes;
        s.received = received;
        {
            std::lock_guard lock(threads.mu);
            if (threads.slot) s.delivered = threads.slot->delivered();
        }
        s.unpaced_frames = unpaced.frames;
        s.dropped = log.dropped();
        s.capture_ns = unpaced.capture_ns;
        s.process_ns = unpaced.process_ns;
        return s;
    };
    log.start_measuring();
    unpaced.measuring = true;
    Snapshot a = snap();
    std::this_thread::sleep_for(std::chrono::seconds(cfg.seconds));
    Snapshot b = snap();
    unpaced.measuring = false;

    gen->store(2);
    encode.join();
    for (int i = 0; i < 200 && !threads.capture_done; ++i) std::this_thread::sleep_for(10ms);
    send_done.wait_for(5s);
    bench::close_pair(rt.io, pair);
    viewer_done.wait_for(5s);
    host_done.wait_for(5s);

    const double wall = std::chrono::duration<double>(b.at - a.at).count();
    const double sent = static_cast<double>(b.sent - a.sent);
    const double per = sent > 0 ? 1000.0 / sent : 0;  // seconds -> ms per sent frame
    // Frames the encoder turned out: unpaced counts them itself; paced ones
    // are the frames queued for sending (drops are reported apart).
    auto windows = log.windows();
    // Paced: every encoded frame was either queued for sending or dropped
    // by the hand-over (frames libvpx's rate control skipped are not counted).
    const double encoded = cfg.paced ? sent + static_cast<double>(b.dropped - a.dropped)
                                     : static_cast<double>(b.unpaced_frames - a.unpaced_frames);
    const double per_enc = encoded > 0 ? 1000.0 / encoded : 0;
    const double delivered = static_cast<double>(b.delivered - a.delivered);

    LoopLog::Window avg;
    for (auto& w : windows) {
        avg.ds += w.ds / windows.size();
        avg.i420 += w.i420 / windows.size();
        avg.enc += w.enc / windows.size();
        avg.enc_max = std::max(avg.enc_max, w.enc_max);
        avg.width = w.width;
        avg.height = w.height;
    }
    std::string capture_col;
    if (cfg.paced) {
        double d = delivered > 0 ? 1000.0 / delivered : 0;
        capture_col = fmt::format("{:.2f} cpu", (b.capture_cpu - a.capture_cpu) * d);
    } else {
        capture_col = fmt::format("{:.2f} wall", static_cast<double>(b.capture_ns - a.capture_ns) / 1e6 / encoded);
    }
    std::printf("| %s | %up | %s | %ux%u | %s | %.1f | %.1f | %.1f | %s | %.2f | %.2f | %.2f | %.1f | %.2f | %.2f | %.0f%% | %s | "
                "%.2f | %.2f | %.0f%% | %.1f | %llu |\n",
                cfg.source.c_str(), cfg.height, cfg.paced ? fmt::format("paced {}", cfg.fps).c_str() : "unpaced",
                avg.width, avg.height,
                cfg.paced ? fmt::format("{:.1f}", delivered / wall).c_str() : "-", encoded / wall, sent / wall, static_cast<double>(b.received - a.received) / wall,
                capture_col.c_str(), avg.ds, avg.i420, avg.enc, avg.enc_max,
                static_cast<double>(b.send_ns - a.send_ns) / 1e6 / std::max(sent, 1.0),
                (b.encode_cpu - a.encode_cpu) * per_enc, 100.0 * (b.encode_cpu - a.encode_cpu) / wall,
                cfg.source == "x11" ? fmt::format("{:.2f}", (b.xvfb_cpu - a.xvfb_cpu) * per).c_str() : "-",
                (b.process_cpu - a.process_cpu - (b.painter_cpu - a.painter_cpu)) * per,
                (b.process_cpu - a.process_cpu) * per, 100.0 * (b.process_cpu - a.process_cpu) / wall,
                static_cast<double>(b.bytes - a.bytes) / 1024.0 / std::max(sent, 1.0),
                b.dropped - a.dropped);
    if (!cfg.paced) {
        std::lock_guard lock(unpaced.mu);
        auto& v = unpaced.process_ms;
        std::printf("  (convert+encode+hand-over per frame: median %.1f ms, p99 %.1f ms, max %.1f ms over %zu frames)\n",
                    bench::quantile(v, 0.5), bench::quantile(v, 0.99), bench::quantile(v, 1.0), v.size());
    }
    if (auto line = log.backoff(); !line.empty()) std::printf("  (%s)\n", line.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Config base;
    base.seconds = std::atoi(bench::option(argc, argv, "--seconds").value_or("8").c_str());
    base.fps = bench::option(argc, argv, "--fps").value_or("30") == "60" ? 60 : 30;
    base.verbose = bench::flag(argc, argv, "--verbose");
    std::string source = bench::option(argc, argv, "--source").value_or("all");
    std::string height = bench::option(argc, argv, "--height").value_or("all");
    std::string mode = bench::option(argc, argv, "--mode").value_or("all");
    if (base.seconds < 1 || base.seconds > 60) base.seconds = 8;

    if (bench::flag(argc, argv, "--one")) {
        base.source = source;
        base.height = static_cast<std::uint32_t>(std::stoul(height));
        base.paced = mode == "paced";
        return run_config(base);
    }

    std::printf("| source | height | mode | encoded size | captured/s | encoded/s | sent/s | viewer frames/s | capture ms/frame | "
                "scale ms | i420 ms | enc+handover ms | enc max ms | send ms | encode thread CPU ms/frame | "
                "encode thread load | Xvfb CPU ms/frame | process CPU ms/frame (no painter) | process CPU ms/frame | "
                "process load | KB/frame | hand-over drops |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    for (std::string s : {"synth", "x11"}) {
        if (source != "all" && source != s) continue;
        for (std::string h : {"1080", "1440"}) {
            if (height != "all" && height != h) continue;
            for (std::string m : {"paced", "unpaced"}) {
                if (mode != "all" && mode != m) continue;
                std::vector<std::string> args{"--one", "--source", s, "--height", h, "--mode", m,
                                              "--seconds", std::to_string(base.seconds), "--fps",
                                              std::to_string(base.fps)};
                if (base.verbose) args.push_back("--verbose");
                if (bench::rerun_self(args) != 0) {
                    std::printf("| %s | %sp | %s | failed |\n", s.c_str(), h.c_str(), m.c_str());
                    ++failures;
                }
            }
        }
    }
    return failures ? 1 : 0;
}
