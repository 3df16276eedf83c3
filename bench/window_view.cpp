// The picture in the viewer's window under a live session, end to end with
// the real programs: rc-signal on loopback, a host (quorlink --autohost) on
// one Xvfb capturing that display, a viewer (quorlink) with its window on
// another Xvfb, connected by the share code typed into its page. On the host's display this program keeps a large
// window of text-like content moving at 60 steps/s, so that every captured
// frame is new.
//
//   drawn/s      distinct pictures seen in the viewer's window: a strip of
//                the viewer's screen inside the picture, read every 2 ms
//   dec/s disp/s the viewer's decode thread: VP8 frames taken and JPEG
//                pictures stored ("[viewer] pump/5s" lines)
//   pointer      after Control is switched on (a click on the session bar),
//                the pointer moves over the viewer's picture every 150 ms;
//                the delay until the host's pointer moves: p50, p95, and the
//                moves that never arrived within 2 s
//
// Run by hand from a Release or RelWithDebInfo build, inside the test network:
//   scripts/netns-run build/release/bench/window_view [--seconds N] [--busy K] [--exe PATH]
// N (default 20) is the measured span; --busy K keeps K threads spinning
// beside the programs (pin the whole run with taskset to see them compete);
// --exe runs another build's program (to compare before and after); --still
// keeps the host's screen still, so the pointer's delay is measured without
// pictures to carry and draw.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "ql_test/poll.hpp"
#include "ql_test/process.hpp"
#include "ql_test/support.hpp"
#include "ql_test/xvfb.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int screen_w = 1920, screen_h = 1080;
// The session bar's Control switch in the viewer's 980x680 window, which
// sits at the origin of a display without a window manager.
constexpr int control_x = 432, control_y = 23;
// Two spots over the picture, inside the moving window's image.
constexpr int spot_a_x = 380, spot_a_y = 260, spot_b_x = 600, spot_b_y = 420;
// The strip of the viewer's screen that is read for new pictures.
constexpr int strip_x = 300, strip_y = 330, strip_w = 400, strip_h = 8;

// Moving text-like rows in a window over most of the host's screen: a wide
// pixmap drawn once, shown each step from a new offset (a copy inside the X
// server, so the mover costs little).
class Mover {
public:
    explicit Mover(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_) return;
        const int scr = DefaultScreen(dpy_);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = WhitePixel(dpy_, scr);
        win_ = XCreateWindow(dpy_, RootWindow(dpy_, scr), x_, y_, w_, h_, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        pix_ = XCreatePixmap(dpy_, win_, w_ + period_, h_, DefaultDepth(dpy_, scr));
        gc_ = XCreateGC(dpy_, pix_, 0, nullptr);
        XSetForeground(dpy_, gc_, 0xf0f0f0);
        XFillRectangle(dpy_, pix_, gc_, 0, 0, w_ + period_, h_);
        // "Words" of varied length and shade on 18-pixel lines.
        unsigned seed = 7;
        for (int y = 4; y + 12 < h_; y += 18)
            for (int x = 0; x < w_ + period_;) {
                seed = seed * 1103515245u + 12345u;
                int len = 12 + int(seed >> 16) % 70;
                XSetForeground(dpy_, gc_, 0x101010 + ((seed >> 8) & 0x3f) * 0x010101);
                XFillRectangle(dpy_, pix_, gc_, x, y, unsigned(len), 11);
                x += len + 8;
            }
        XMapRaised(dpy_, win_);
        XSync(dpy_, False);
    }
    ~Mover() {
        if (!dpy_) return;
        XFreeGC(dpy_, gc_);
        XFreePixmap(dpy_, pix_);
        XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    void step() {
        off_ = (off_ + 5) % period_;
        XCopyArea(dpy_, pix_, win_, gc_, off_, 0, unsigned(w_), unsigned(h_), 0, 0);
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
    Window win_ = 0;
    Pixmap pix_ = 0;
    GC gc_ = nullptr;
    int x_ = 120, y_ = 90, w_ = 1680, h_ = 900, period_ = 400, off_ = 0;
};

// A display seen as a person's hands and eyes: pointer moves and clicks
// through XTest, the pointer's place, a strip of the screen.
class Seat {
public:
    explicit Seat(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    ~Seat() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    void move(int x, int y) {
        XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
        XFlush(dpy_);
    }
    void click(int x, int y) {
        move(x, y);
        XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
        XFlush(dpy_);
    }
    std::pair<int, int> pointer() {
        Window root, child;
        int rx = 0, ry = 0, wx, wy;
        unsigned mask;
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }
    std::uint64_t strip_hash() {
        XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), strip_x, strip_y, strip_w, strip_h, AllPlanes, ZPixmap);
        if (!img) return 0;
        std::uint64_t h = 1469598103934665603ull;
        for (int y = 0; y < strip_h; ++y)
            for (int x = 0; x < strip_w; ++x) h = (h ^ XGetPixel(img, x, y)) * 1099511628211ull;
        XDestroyImage(img);
        return h;
    }

private:
    Display* dpy_;
};

struct Pump {
    double dec = 0, disp = 0;
};
std::vector<Pump> pump_lines(const std::string& text) {
    static const std::regex re(R"(\[viewer\] pump/5s: dec=([\d.]+)/s disp=([\d.]+)/s)");
    std::vector<Pump> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20, busy = 0;
    bool still = false;
    std::string exe = QL_EXE;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--still") {
            still = true;
            continue;
        }
        if (a == "--help" || i + 1 >= argc) {
            std::printf("usage: scripts/netns-run window_view [--seconds N] [--busy THREADS] [--exe PATH] [--still]\n");
            return a == "--help" ? 0 : 2;
        }
        if (a == "--seconds") seconds = std::max(5, std::atoi(argv[++i]));
        else if (a == "--busy") busy = std::max(0, std::atoi(argv[++i]));
        else if (a == "--exe") exe = argv[++i];
        else {
            std::fprintf(stderr, "window_view: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // Two programs pairing gather every interface's address: only inside
    // the private test network does their traffic stay there.
    if (const char* in = std::getenv("QL_IN_NETNS"); !in || std::string_view(in) != "1") {
        std::fprintf(stderr, "window_view: run it inside the test network (scripts/netns-run)\n");
        return 2;
    }
    auto dir = fs::temp_directory_path() / ("window_view." + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string screen = std::to_string(screen_w) + "x" + std::to_string(screen_h) + "x24";
    ql_test::Xvfb host_x(dir / "xvfb-host.log", {.screen = screen});
    ql_test::Xvfb viewer_x(dir / "xvfb-viewer.log", {.screen = screen});
    if (!host_x.running() || !viewer_x.running()) return std::fprintf(stderr, "no Xvfb\n"), 1;

    ql_test::Child signal({RC_SIGNAL_EXE, "--port", "0"}, {}, (dir / "signal.out").string());
    std::string url;
    if (!ql_test::eventually([&] {
            std::smatch m;
            auto t = ql_test::read_file(dir / "signal.out");
            if (!std::regex_search(t, m, std::regex(R"(listening on (ws://127\.0\.0\.1:\d+/ws))"))) return false;
            url = m[1];
            return true;
        }, 10s, 50ms))
        return std::fprintf(stderr, "rc-signal did not start\n"), 1;

    Mover mover(host_x.display());
    if (!mover.ok()) return std::fprintf(stderr, "cannot draw on the host's display\n"), 1;
    std::atomic<bool> stop{false}, first_picture{false};
    std::thread moving([&] {
        auto next = Clock::now();
        while (!stop) {
            if (!still || !first_picture) mover.step();
            next += 16667us;
            std::this_thread::sleep_until(next);
        }
    });
    std::vector<std::thread> spinners;
    for (int i = 0; i < busy; ++i)
        spinners.emplace_back([&] {
            volatile std::uint64_t n = 0;
            while (!stop) n = n + 1;
        });

    auto env_for = [&](const std::string& name, const std::string& display) {
        auto home = dir / name;
        fs::create_directories(home);
        return std::vector<std::string>{"DISPLAY=" + display, "HOME=" + home.string(),
                                        "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                        "RC_LOG_FILE=" + (home / "quorlink.log").string(), "RC_SIGNAL_URL=" + url,
                                        "WEBKIT_DISABLE_COMPOSITING_MODE=1", "-WAYLAND_DISPLAY", "-RC_DIAG",
                                        "-RC_AUTOHOST", "-RC_AUTOVIEW", "-RC_SYNTH_CAPTURE", "-RC_SYNTH_SIZE",
                                        "-RC_DEMO_REPORT", "-RC_DEMO_SNAPSHOT"};
    };
    ql_test::Child host({exe, "--autohost", "WV7K2Q"}, env_for("host", host_x.display()), (dir / "host.out").string());
    ql_test::Child viewer({exe}, env_for("viewer", viewer_x.display()), (dir / "viewer.out").string());
    auto finish = [&](int rc) {
        stop = true;
        moving.join();
        for (auto& t : spinners) t.join();
        viewer.stop();
        host.stop();
        signal.stop();
        std::fflush(stdout);
        return rc;
    };
    auto shot = [&](const std::string& display, const char* name) {
        std::system(("import -display " + display + " -window root " + (dir / name).string() + " 2>/dev/null").c_str());
    };
    // The person at the viewer: the "Connect to a screen" tab, the code, Connect.
    auto xdo = [&](const std::string& args) {
        std::system(("DISPLAY=" + viewer_x.display() + " timeout 10 xdotool " + args + " >/dev/null 2>&1").c_str());
        std::this_thread::sleep_for(700ms);
    };
    if (!ql_test::eventually([&] { return ql_test::read_file(dir / "host.out").find("[harness] autohost: sharing") != std::string::npos; },
                             30s, 100ms) ||
        !ql_test::eventually([&] { return ql_test::read_file(dir / "viewer.out").find("[boot]") != std::string::npos; }, 30s, 100ms)) {
        std::fprintf(stderr, "the programs did not start; see %s\n", dir.c_str());
        return finish(1);
    }
    std::this_thread::sleep_for(3s);  // the page painted
    xdo("mousemove 490 82 click 1");
    xdo("mousemove 228 183 click 1");
    xdo("type --delay 120 WV7K2Q");
    xdo("mousemove 252 272 click 1");

    Seat viewer_seat(viewer_x.display()), host_seat(host_x.display());
    if (!viewer_seat.ok() || !host_seat.ok()) return finish(1);
    // The picture first, then control on.
    auto first = viewer_seat.strip_hash();
    if (!ql_test::eventually([&] { return viewer_seat.strip_hash() != first; }, 60s, 50ms)) {
        shot(viewer_x.display(), "viewer.png");
        std::fprintf(stderr, "no picture in the viewer's window; see %s\n", dir.c_str());
        return finish(1);
    }
    first_picture = true;
    std::this_thread::sleep_for(3s);  // past the session's start-up
    viewer_seat.click(control_x, control_y);
    std::this_thread::sleep_for(1s);

    // Pictures: distinct strips per second, read as fast as the X server answers.
    auto pump_before = pump_lines(ql_test::read_file(dir / "viewer.out")).size();
    std::uint64_t last = viewer_seat.strip_hash();
    long changes = 0;
    auto t0 = Clock::now(), end = t0 + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        auto h = viewer_seat.strip_hash();
        if (h != last) ++changes, last = h;
        std::this_thread::sleep_for(2ms);
    }
    double span = std::chrono::duration<double>(Clock::now() - t0).count();
    shot(viewer_x.display(), "viewer.png");
    shot(host_x.display(), "host.png");
    auto pumps = pump_lines(ql_test::read_file(dir / "viewer.out"));

    // Pointer: a move over the picture, then the host's pointer watched.
    std::vector<double> delays;
    int lost = 0;
    bool at_a = false;
    end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        auto before = host_seat.pointer();
        at_a = !at_a;
        auto sent = Clock::now();
        viewer_seat.move(at_a ? spot_a_x : spot_b_x, at_a ? spot_a_y : spot_b_y);
        bool arrived = false;
        while (Clock::now() - sent < 2s) {
            if (host_seat.pointer() != before) {
                arrived = true;
                break;
            }
            std::this_thread::sleep_for(500us);
        }
        if (arrived) delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        else ++lost;
        std::this_thread::sleep_until(sent + 150ms);
    }

    Pump sum;
    int n = 0;
    for (std::size_t i = pump_before; i < pumps.size(); ++i, ++n) sum.dec += pumps[i].dec, sum.disp += pumps[i].disp;
    std::printf("window view at %dx%d, %d busy thread(s), %s%s\n", screen_w, screen_h, busy, still ? "still screen, " : "",
                exe.c_str());
    std::printf("%9s %9s %9s %12s %12s %9s\n", "drawn/s", "dec/s", "disp/s", "pointer p50", "pointer p95", "lost");
    std::printf("%9.1f %9.1f %9.1f %12.1f %12.1f %6d/%zu\n", double(changes) / span, n ? sum.dec / n : -1.0,
                n ? sum.disp / n : -1.0, bench::percentile(delays, 50), bench::percentile(delays, 95), lost, delays.size() + std::size_t(lost));
    std::printf("screens and logs in %s\n", dir.c_str());
    return finish(0);
}
