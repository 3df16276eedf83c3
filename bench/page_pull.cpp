// The page's picture pull through the real window: the product's start-up,
// shell and embedded page, with pictures put into the frame slot the way
// the native viewer's decode thread puts them, at a fixed rate per phase and
// then as fast as the page takes them, for two kinds of picture. The page measures, per picture, the
// time from its take_frame call until the picture is on the canvas.
// Run by hand from a Release or RelWithDebInfo build, on an X display:
//   xvfb-run -s '-screen 0 1920x1200x24' build/release/bench/page_pull [seconds per phase, default 10] [--message]
// --message pulls through the script message with base64, the road pictures
// took before they were fetched from the scheme.
// Beside it, bench/viewer_pump gives the decode thread's own JPEG rate.
#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/embedded.hpp"
#include "startup.hpp"
#include "viewer/decode_thread.hpp"
#include "viewer/jpegctl.hpp"

using namespace quorlink_desktop;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int width = 1920, height = 1080;

// Wraps the page's pull so that each drawn picture reports its time, and
// starts the pull once the page is up. The page itself is unchanged.
constexpr std::string_view probe = R"js(
<script>
(() => {
  const send = (line) => window.__QUORLINK__.invoke('bench_report', { line });
  const pull = invokeWithTimeout, draw = drawFrameBytes;
  // The script-message road with base64, as the bridge took it before
  // pictures were fetched from the scheme.
  const viaMessage = BRIDGE_MESSAGE;
  const asBytes = (s) => {
    if (Uint8Array.fromBase64) return Uint8Array.fromBase64(s);
    const bin = atob(s), out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  };
  const message = () => window.webkit.messageHandlers.quorlink.postMessage({ cmd: 'take_frame', args: {} })
    .then((r) => (r && typeof r === 'object' && 'bytes' in r ? asBytes(r.bytes) : null));
  // Per picture: the decode's and the draw's share of the page's time.
  let decodeMs = 0, drawMs = 0;
  const decode = decodePicture;
  decodePicture = (...a) => {
    const t = performance.now();
    return decode(...a).then((b) => { decodeMs = performance.now() - t; return b; });
  };
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...a) {
    const t = performance.now();
    drawImage.apply(this, a);
    drawMs = performance.now() - t;
  };
  let asked = 0, got = 0;
  invokeWithTimeout = (cmd, ms) => {
    if (cmd !== 'take_frame') return pull(cmd, ms);
    asked = performance.now();
    const p = viaMessage ? withTimeout(message(), ms, 'ipc-timeout') : pull(cmd, ms);
    return p.then((b) => { got = performance.now(); return b; });
  };
  drawFrameBytes = async (bytes, ...rest) => {
    const t0 = asked, t1 = got;
    await draw(bytes, ...rest);
    send(`drawn ${(performance.now() - t0).toFixed(2)} ${(t1 - t0).toFixed(2)} ${decodeMs.toFixed(2)} ${drawMs.toFixed(2)}`);
  };
  window.addEventListener('load', () => setTimeout(() => { send(`ready native base64 decoder: ${Uint8Array.fromBase64 ? 'yes' : 'no'}`); startCanvasPull(); }, 500));
})();
</script>
)js";

// Moving text-like content, so that each picture is new: over the whole
// screen (the worst case for JPEG), or in one window on a flat desktop.
std::vector<unsigned char> picture(int n, bool whole) {
    std::vector<unsigned char> rgb(std::size_t{width} * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            bool in_window = whole || (x > 300 && x < 1300 && y > 150 && y < 750);
            bool ink = in_window && ((x + n * 7) / 6 + y / 9) % 3 == 0;
            auto* p = &rgb[(std::size_t{static_cast<unsigned>(y)} * width + x) * 3];
            p[0] = ink ? 20 : in_window ? 240 : 40;
            p[1] = ink ? 20 : in_window ? 240 : 70;
            p[2] = ink ? 40 : in_window ? 240 : static_cast<unsigned char>(90 + (y * 60) / height);
        }
    return rgb;
}

struct Pictures {
    std::vector<std::vector<std::uint8_t>> jpegs;
    double compress_ms = 0;
};

Pictures make_pictures(int count, bool whole) {
    Pictures out;
    tjhandle tj = tjInitCompress();
    double total = 0;
    for (int i = 0; i < count; ++i) {
        auto rgb = picture(i, whole);
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        auto t = Clock::now();
        if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &buf, &size, TJSAMP_420,
                        jpegctl::ladder_rungs[0].quality, 0) != 0) {
            fmt::print(stderr, "jpeg: {}\n", tjGetErrorStr2(tj));
            std::exit(1);
        }
        total += std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        out.jpegs.emplace_back(buf, buf + size);
        tjFree(buf);
    }
    tjDestroy(tj);
    out.compress_ms = total / count;
    return out;
}

struct Phase {
    const char* name;
    int set;   // 0: text over the whole screen, 1: one window of text
    int rate;  // pictures per second; 0: a new one whenever the last was taken
};
constexpr Phase phases[] = {{"30/s", 0, 30}, {"60/s", 0, 60}, {"as taken", 0, 0},
                            {"30/s", 1, 30}, {"60/s", 1, 60}, {"as taken", 1, 0}};
constexpr const char* set_names[] = {"text over the whole screen", "one window of text on a desktop"};

struct Figures {
    std::mutex mu;
    std::vector<double> drawn_ms;  // take_frame called -> picture on the canvas
    std::vector<double> bytes_ms;  // take_frame called -> its bytes in the page
    std::vector<double> decode_ms; // decodePicture called -> decoded
    std::vector<double> draw_ms;   // drawImage
    std::uint64_t offered = 0;
};

struct Bench {
    Pictures pics[2];
    int seconds = 10;
    bool via_message = false;
    std::atomic<bool> ready{false};
    std::atomic<int> phase{-1};
    Figures fig[std::size(phases)];
};

Bench* bench = nullptr;

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::ranges::sort(v);
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void print_results() {
    fmt::print("page pull at {}x{}, pictures through {}\n", width, height,
               bench->via_message ? "the script message (base64)" : "a fetch from the scheme");
    for (int set = 0; set < 2; ++set) {
        auto& pics = bench->pics[set];
        fmt::print("\n{}: JPEG {:.0f} KiB, {:.1f} ms to compress one here\n", set_names[set],
                   static_cast<double>(pics.jpegs[0].size()) / 1024.0, pics.compress_ms);
        fmt::print("{:>10} {:>9} {:>9} {:>9} {:>9} {:>9} {:>11} {:>11} {:>9}\n", "offered", "offered/s", "drawn/s",
                   "p50 ms", "p95 ms", "max ms", "bytes p50", "decode p50", "draw p50");
        for (std::size_t i = 0; i < std::size(phases); ++i) {
            if (phases[i].set != set) continue;
            auto& f = bench->fig[i];
            std::lock_guard lk(f.mu);
            double s = bench->seconds;
            fmt::print("{:>10} {:>9.1f} {:>9.1f} {:>9.2f} {:>9.2f} {:>9.2f} {:>11.2f} {:>11.2f} {:>9.2f}\n",
                       phases[i].name, static_cast<double>(f.offered) / s,
                       static_cast<double>(f.drawn_ms.size()) / s, pct(f.drawn_ms, 0.5), pct(f.drawn_ms, 0.95),
                       pct(f.drawn_ms, 1.0), pct(f.bytes_ms, 0.5), pct(f.decode_ms, 0.5), pct(f.draw_ms, 0.5));
        }
    }
    std::fflush(stdout);
}

asio::awaitable<void> produce(std::shared_ptr<JpegFrameSlot> slot) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!bench->ready.load()) {
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
    }
    std::size_t n = 0;
    for (std::size_t p = 0; p < std::size(phases); ++p) {
        bench->phase.store(static_cast<int>(p));
        auto& f = bench->fig[p];
        const auto end = Clock::now() + std::chrono::seconds(bench->seconds);
        auto next = Clock::now();
        while (Clock::now() < end) {
            bool empty = [&] {
                std::lock_guard lk(slot->mutex);
                return !slot->jpeg.has_value();
            }();
            if (phases[p].rate > 0 || empty) {
                auto& jpegs = bench->pics[phases[p].set].jpegs;
                store_jpeg(*slot, jpegs[n++ % jpegs.size()]);
                std::lock_guard lk(f.mu);
                ++f.offered;
            }
            if (phases[p].rate > 0) {
                next += std::chrono::microseconds(1'000'000 / phases[p].rate);
                timer.expires_at(next);
            } else {
                timer.expires_after(std::chrono::milliseconds(1));
            }
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    bench->phase.store(-1);
    print_results();
    std::quick_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    Bench b;
    bench = &b;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--message") b.via_message = true;
        else b.seconds = std::max(2, std::atoi(argv[i]));
    }
    b.pics[0] = make_pictures(24, true);
    b.pics[1] = make_pictures(24, false);

    auto embedded = shell::embedded_source();
    shell::FileSource files = [embedded](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
        auto f = embedded(path == "/" ? "/index.html" : path);
        if (!f || (path != "/" && path != "/index.html")) return f;
        std::string html(f->begin(), f->end());
        auto at = html.rfind("</body>");
        std::string script(probe);
        script.replace(script.find("BRIDGE_MESSAGE"), 14, bench->via_message ? "true" : "false");
        html.insert(at == std::string::npos ? html.size() : at, script);
        return std::vector<std::uint8_t>(html.begin(), html.end());
    };
    auto extra = [](const AppHandle& h, shell::Invocation& inv) {
        if (inv.cmd != "bench_report") return false;
        std::string line = inv.args.value("line", "");
        if (line.rfind("ready", 0) == 0 && !bench->ready.exchange(true)) {
            fmt::print("{}\n", line);
            asio::co_spawn(*h.runtime, produce(h.state->frame_slot), asio::detached);
        }
        int p = bench->phase.load();
        if (line.rfind("drawn ", 0) == 0 && p >= 0) {
            std::lock_guard lk(bench->fig[p].mu);
            char* rest = nullptr;
            auto& f = bench->fig[p];
            f.drawn_ms.push_back(std::strtod(line.c_str() + 6, &rest));
            f.bytes_ms.push_back(std::strtod(rest, &rest));
            f.decode_ms.push_back(std::strtod(rest, &rest));
            f.draw_ms.push_back(std::strtod(rest, nullptr));
        }
        inv.reply->resolve(nullptr);
        return true;
    };
    return main_entry(1, argv, {files, extra});
}
