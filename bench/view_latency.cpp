// Capture-to-JPEG latency over the whole road, host and viewer in one process
// (one clock) inside the test network: synthetic pictures, each stamped with
// its index as a row of black and white blocks in the top-left corner and the
// instant it was captured kept in a table -> the encode thread (capture_loop,
// 30 frames/s pacing) -> video-send task -> rc_net::Session -> veth -> the
// viewer's session -> spawn_frame_pump (decode thread, JPEG ladder) -> the
// JpegFrameSlot. A reader empties the slot every millisecond like take_frame,
// decodes the JPEG (TurboJPEG, grey, half size) and reads the stamp back.
//
// Latency = the slot's stored_ms (wall clock) minus the capture instant on
// the same clock. Figures per height: median and p99, the median of the first
// and of the last third of the run (a growing backlog shows as a rise),
// pictures taken from the slot per second, stamps read, and CPU per frame of
// the decode thread (the one thread spawn_frame_pump starts) and of the whole
// process (host and viewer together).
//
// Run by hand inside the test network (each height in a child process):
//   scripts/netns-run build/bench/view_latency [--seconds 15] [--height 720|1080|1440|all]
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app.hpp"
#include "host/capture/capture_loop.hpp"
#include "host/capture/frame_source.hpp"
#include "host/capture/frame_stamp.hpp"
#include "host/capture/synth_source.hpp"
#include "loop_support.hpp"
#include "viewer/frame_pump.hpp"

namespace qh = quorlink_desktop::host;
using namespace std::chrono_literals;
using bench::Clock;

namespace {

// The stamp: 16 bits of the frame index and their complement, one row of
// 24 px blocks.
constexpr std::uint32_t stamp_block_px = 24;
constexpr unsigned stamp_bits = 16;
constexpr std::size_t stamp_slots = 1u << stamp_bits;

// Capture instants by stamp index, on both clocks.
struct CaptureTable {
    struct Entry {
        std::atomic<std::int64_t> wall_us{0};
        std::atomic<std::int64_t> steady_ns{0};
    };
    std::vector<Entry> at = std::vector<Entry>(stamp_slots);
    std::atomic<std::uint64_t> captured{0};
};

bool keep_running(const qh::CaptureArgs& a) {
    if (a.stop->load(std::memory_order_acquire)) return false;
    return a.host_gen->load(std::memory_order_acquire) == a.own_gen;
}

// The synthetic source with a stamp on every picture, on its own thread.
void stamped_synth_capture(qh::CaptureArgs a, CaptureTable& table) {
    bench::name_thread("capture");
    qh::SynthCanvas canvas("", a.capture_height);
    const auto interval = std::chrono::microseconds(1'000'000 / a.fps);
    for (std::uint64_t i = 0; keep_running(a); ++i) {
        auto f = canvas.frame(i);
        auto index = static_cast<std::uint32_t>(i % stamp_slots);
        qh::write_stamp(f, index, stamp_bits, stamp_block_px);
        auto& e = table.at[index];
        e.wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
        e.steady_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        ++table.captured;
        a.slot->store(std::move(f));
        std::this_thread::sleep_for(interval);
    }
}

// take_frame's take: the slot's picture, leaving none.
template <class Jpeg>
std::vector<std::uint8_t> take_picture(Jpeg& jpeg) {
    std::vector<std::uint8_t> out;
    if constexpr (requires { jpeg.has_value(); }) {
        if (jpeg) out = std::move(*jpeg);
        jpeg.reset();
    } else {
        out.swap(jpeg);
    }
    return out;
}

struct Sample {
    double at_s;        // since the measurement began
    double stored_ms;   // capture -> stored in the slot (wall clock)
    double taken_ms;    // capture -> taken by the reader (steady clock)
};

int run_height(std::uint32_t height, int seconds, bool verbose) {
    ::setenv("RC_FPS", "30", 1);
    const qh::SynthSize size = qh::synth_size(height);

    bench::Runtime rt;
    auto pair = bench::open_pair(rt.io);
    auto host = pair.host;

    // The host's side of the data channel: receiver reports and keyframe
    // requests from the viewer, as the viewer-request task would take them.
    auto host_rx = std::make_shared<rc_net::IncomingReceiver>(std::move(pair.host_rx));
    auto host_done = boost::asio::co_spawn(
        rt.io,
        [host_rx, host]() -> boost::asio::awaitable<void> {
            while (auto v = co_await host_rx->recv())
                if (auto in = v->get_if<rc_net::Incoming::Input>(); in && in->msg.is<rc_net::InputMsg::Kf>())
                    host->note_keyframe_request();
        },
        boost::asio::use_future);

    auto slot = std::make_shared<quorlink_desktop::JpegFrameSlot>();
    // The decode thread is the thread that spawn_frame_pump starts before it
    // returns. It carries no name of its own, which tells it from GStreamer's
    // streaming threads that may start at the same moment.
    auto comm = [](pid_t t) {
        std::ifstream in("/proc/self/task/" + std::to_string(t) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    };
    const std::string unnamed = comm(bench::self_tid());
    auto before = bench::thread_ids();
    quorlink_desktop::spawn_frame_pump(rt.io.get_executor(), pair.viewer, std::move(pair.viewer_rx), slot);
    std::vector<pid_t> pump_threads;
    for (pid_t t : bench::thread_ids())
        if (!before.contains(t) && comm(t) == unnamed) pump_threads.push_back(t);
    auto pump_cpu = [&] {
        double s = 0;
        for (pid_t t : pump_threads) s += bench::thread_cpu_seconds(t).value_or(0);
        return s;
    };

    auto [video, video_rx] = qh::make_video_channel();
    auto send_stats = std::make_shared<bench::SendStats>();
    auto send_done = boost::asio::co_spawn(rt.io, bench::video_send_task(std::move(video_rx), host, send_stats), boost::asio::use_future);

    auto gen = std::make_shared<std::atomic<std::uint64_t>>(1);
    CaptureTable table;
    std::atomic<bool> capture_done{true};
    qh::CaptureLoopArgs a;
    a.host_gen = gen;
    a.own_gen = 1;
    a.requested_height = std::make_shared<std::atomic<std::uint32_t>>(height);
    a.feedback = host->sink;
    a.keyframe_requested = host->keyframe_requested;
    a.video = video;
    a.log = [verbose](std::string_view line) {
        if (verbose) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    a.start_capture = [&table, &capture_done](qh::CaptureArgs c) {
        capture_done = false;
        std::thread([&table, &capture_done, c = std::move(c)] {
            stamped_synth_capture(c, table);
            capture_done = true;
        }).detach();
    };
    std::thread encode([a = std::move(a)]() mutable {
        bench::name_thread("encode");
        qh::capture_loop(std::move(a));
    });

    // The reader: take_frame's work, every millisecond.
    tjhandle tj = tjInitDecompress();
    std::vector<std::uint8_t> grey;
    std::mutex samples_mu;
    std::vector<Sample> samples;
    std::atomic<bool> measuring{false}, stop_reader{false};
    std::atomic<std::uint64_t> taken{0}, unreadable{0}, repeats{0}, decoded_any{0};
    Clock::time_point t0{};
    std::thread reader([&] {
        bench::name_thread("reader");
        std::optional<std::uint32_t> last;
        while (!stop_reader) {
            std::vector<std::uint8_t> jpeg;
            std::uint64_t stored_ms = 0;
            slot->pulled_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::system_clock::now().time_since_epoch())
                                                             .count());
            {
                std::lock_guard lock(slot->mutex);
                jpeg = take_picture(slot->jpeg);
                stored_ms = slot->stored_ms.load();
            }
            auto now = Clock::now();
            if (jpeg.empty()) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            ++decoded_any;
            int w = 0, h = 0, sub = 0, cs = 0;
            if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) != 0) {
                ++unreadable;
                continue;
            }
            tjscalingfactor half{1, 2};
            int gw = TJSCALED(w, half), gh = TJSCALED(h, half);
            grey.resize(static_cast<std::size_t>(gw) * gh);
            if (tjDecompress2(tj, jpeg.data(), jpeg.size(), grey.data(), gw, 0, gh, TJPF_GRAY, TJFLAG_FASTDCT) != 0) {
                ++unreadable;
                continue;
            }
            if (!measuring) continue;
            ++taken;
            auto index = qh::read_stamp(grey, gw, gh, double(stamp_block_px) * gw / size.width, stamp_bits);
            if (!index) {
                ++unreadable;
                continue;
            }
            if (last == index) {
                // The same picture again (a refinement re-encode).
                ++repeats;
                continue;
            }
            last = index;
            const auto& e = table.at[*index];
            double stored = static_cast<double>(stored_ms) - static_cast<double>(e.wall_us.load()) / 1000.0;
            double took = static_cast<double>(now.time_since_epoch().count() - e.steady_ns.load()) / 1e6;
            std::lock_guard lock(samples_mu);
            samples.push_back(Sample{std::chrono::duration<double>(now - t0).count(), stored, took});
        }
    });

    // Warm up until pictures arrive, then one more second.
    for (int i = 0; i < 200 && decoded_any < 3; ++i) std::this_thread::sleep_for(50ms);
    int rc = 0;
    if (decoded_any < 3) {
        std::fprintf(stderr, "no JPEG reached the slot within 10 s\n");
        rc = 1;
    } else {
        std::this_thread::sleep_for(1s);
    }

    double cpu0 = bench::process_cpu_seconds(), pump0 = pump_cpu();
    std::uint64_t sent0 = send_stats->frames, captured0 = table.captured;
    auto rx0 = pair.viewer->stats();
    t0 = Clock::now();
    measuring = true;
    if (rc == 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
    measuring = false;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = bench::process_cpu_seconds() - cpu0, pump = pump_cpu() - pump0;
    double sent = static_cast<double>(send_stats->frames - sent0);
    double captured = static_cast<double>(table.captured - captured0);
    auto rx1 = pair.viewer->stats();

    stop_reader = true;
    reader.join();
    tjDestroy(tj);
    gen->store(2);
    encode.join();
    for (int i = 0; i < 200 && !capture_done; ++i) std::this_thread::sleep_for(10ms);
    send_done.wait_for(5s);
    bench::close_pair(rt.io, pair);
    host_done.wait_for(5s);
    // Let the pump's tasks and thread see the close before the runtime goes.
    std::this_thread::sleep_for(300ms);
    if (rc != 0) return rc;

    std::vector<double> stored, took, first, last;
    for (auto& s : samples) {
        stored.push_back(s.stored_ms);
        took.push_back(s.taken_ms);
        if (s.at_s < wall / 3) first.push_back(s.stored_ms);
        if (s.at_s >= 2 * wall / 3) last.push_back(s.stored_ms);
    }
    double n = static_cast<double>(samples.size());
    std::printf("| %up (%ux%u) | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %llu | %llu | "
                "%.2f | %.2f | %.2f | %llu |\n",
                height, size.width, size.height, bench::quantile(stored, 0.5), bench::quantile(stored, 0.99), bench::quantile(first, 0.5),
                bench::quantile(last, 0.5), bench::quantile(took, 0.5), bench::quantile(took, 0.99), captured / wall, sent / wall,
                static_cast<double>(taken) / wall, n / wall, static_cast<unsigned long long>(unreadable.load()),
                static_cast<unsigned long long>(repeats.load()), pump * 1000.0 / std::max(sent, 1.0),
                pump * 1000.0 / std::max(n, 1.0), cpu * 1000.0 / std::max(sent, 1.0),
                static_cast<unsigned long long>(rx1.lost - rx0.lost));
    if (pump_threads.size() != 1)
        std::printf("  (decode CPU summed over %zu unnamed threads that appeared with the pump)\n", pump_threads.size());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = std::atoi(bench::option(argc, argv, "--seconds").value_or("15").c_str());
    if (seconds < 1 || seconds > 60) seconds = 15;
    std::string height = bench::option(argc, argv, "--height").value_or("all");
    bool verbose = bench::flag(argc, argv, "--verbose");
    ::setenv("RC_SYNTH_CAPTURE", "", 1);
    if (bench::flag(argc, argv, "--one")) return run_height(static_cast<std::uint32_t>(std::stoul(height)), seconds, verbose);

    std::printf("| height | median ms | p99 ms | median, first third | median, last third | taken median ms | "
                "taken p99 ms | captured/s | sent/s | JPEGs taken/s | new pictures/s | unreadable | repeats | "
                "decode thread CPU ms/frame | decode thread CPU ms/picture | process CPU ms/frame | packets lost |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    for (std::string h : {"720", "1080", "1440"}) {
        if (height != "all" && height != h) continue;
        std::vector<std::string> args{"--one", "--height", h, "--seconds", std::to_string(seconds)};
        if (verbose) args.push_back("--verbose");
        if (bench::rerun_self(args) != 0) {
            std::printf("| %sp | failed |\n", h.c_str());
            ++failures;
        }
    }
    return failures ? 1 : 0;
}
